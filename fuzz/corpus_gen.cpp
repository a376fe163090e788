/* Writes the seed corpora of the fuzz targets under a directory (argument 1,
 * default fuzz/corpus): one folder per target, each seed made with the
 * project's own encoders so that the search starts from well-formed input.
 *   fuzz_corpus_gen fuzz/corpus */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive_record.h"
#include "content_codec.h"
#include "crypto_core.h"
#include "crypto_ratchet.h"
#include "device_keys.h"
#include "device_link.h"
#include "msg_members.h"
#include "msg_store.h"
#include "q_lz4.h"
#include "q_zlib.h"
#include "record_codec.h"
#include "store_envelope.h"
#include "store_internal.h"
#include "wire_codec.h"

namespace {

// main sets this before the first seed is written; seed() builds its paths from it.
std::string g_root;
int g_written = 0;

// Writes one file, replacing one of the same name; other files in the folder stay. A failure ends
// the program, so callers check nothing and a run that reaches its final count has written each
// seed it counted.
void seed(const std::string &target, const std::string &name, const void *data, size_t len) {
    std::string dir = g_root + "/" + target;
    std::filesystem::create_directories(dir);
    FILE *f = fopen((dir + "/" + name).c_str(), "wb");
    // An empty seed skips fwrite and still leaves an empty file. fclose is checked too, because
    // buffered bytes may fail to reach the disk only then.
    if (!f || (len && fwrite(data, 1, len, f) != len) || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
        exit(1);
    }
    g_written++;
}

// Passes the string's size, so zero bytes inside it are kept; the markdown and ratchet seeds
// contain them.
void seed(const std::string &target, const std::string &name, const std::string &bytes) {
    seed(target, name, bytes.data(), bytes.size());
}

void archive_seeds() {
    uint8_t conv[16];
    memset(conv, 0x11, 16);
    // The empty second text puts an entry with text_len 0 in the three-entry record.
    const char *texts[] = {"first", "", "a longer message with some words in it"};
    std::vector<archive_entry> e(3);
    for (size_t i = 0; i < e.size(); i++) {
        memset(&e[i], 0, sizeof(e[i]));
        memset(e[i].sender.b, (int)(0x20 + i), 16);
        e[i].msg_id = 100 + i;
        e[i].order_time = 1700000000000ull + i;
        e[i].sender_time = e[i].order_time - 5;
        e[i].type = 1;
        // The entry only points at the literal, which lives as long as the program, so nothing is
        // freed here.
        e[i].text = (const uint8_t *)texts[i];
        e[i].text_len = strlen(texts[i]);
    }
    // One set of entries gives three records: the first n are written, and n = 0 makes a record
    // with a header and no entries.
    for (size_t n : {(size_t)0, (size_t)1, (size_t)3}) {
        std::vector<uint8_t> out(64 * 1024);
        size_t len = 0;
        if (archive_write(conv, e.data(), n, out.data(), out.size(), &len) == 0)
            seed("archive_fuzz", "entries-" + std::to_string(n), out.data(), len);
    }
}

// One seed for each encoder called. An encoder's result is the length it wrote, and 0 leaves that
// seed out. The buffer can be shared because seed() has written the file before the next encoder
// runs.
void content_seeds() {
    uint8_t out[4096], who[16];
    memset(who, 0x33, 16);
    size_t n;
    if ((n = content_encode_text("hello there", 11, out, sizeof out))) seed("content_fuzz", "text", out, n);
    if ((n = content_encode_notice("joined", 6, out, sizeof out))) seed("content_fuzz", "notice", out, n);
    if ((n = content_encode_profile("Ann", 3, "away", 4, out, sizeof out))) seed("content_fuzz", "profile", out, n);
    if ((n = content_encode_rename("Team", 4, out, sizeof out))) seed("content_fuzz", "rename", out, n);
    if ((n = content_encode_delete(who, 42, out, sizeof out))) seed("content_fuzz", "delete", out, n);
    if ((n = content_encode_reaction(who, 42, 1, "thumbsup", out, sizeof out)))
        seed("content_fuzz", "reaction", out, n);
    if ((n = content_encode_reply(who, 42, "yes", 3, out, sizeof out))) seed("content_fuzz", "reply", out, n);
    if ((n = content_encode_edit(who, 42, "fixed", 5, out, sizeof out))) seed("content_fuzz", "edit", out, n);
}

void framing_seeds() {
    const char *text = "a text that compresses: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    // The capacity has one byte more than the text, but written leaves it out, so no terminator is
    // compressed.
    Q_STR *in = new_qstr(strlen(text) + 1);
    if (!in) return;
    memcpy(in->data, text, strlen(text));
    in->written = strlen(text);
    // The same text goes through both compressors: zip_qstr in the first round, zip4_qstr in the
    // second.
    for (int lz4 = 0; lz4 < 2; lz4++) {
        Q_STR *out = lz4 ? zip4_qstr(in) : zip_qstr(in);
        if (out) seed("framing_fuzz", lz4 ? "lz4" : "zlib", out->data, out->written);
        free_qstr(&out);
    }
    free_qstr(&in);
}

void text_seeds() {
    seed("http_head_fuzz", "response",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: https://example.test/next\r\nContent-Type: text/html\r\n"
         "Content-Length: 0\r\n\r\n");
    seed("http_head_fuzz", "request", "GET /path?q=1 HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n");
    seed("markdown_fuzz", "basic",
         std::string("\x01\x3f", 2) +
             "# Title\n\n*em* **strong** `code` [link](https://example.test) ~~gone~~\n\n"
             "- one\n- two\n\n> quote\n\n```\nblock\n```\n");
    // The first byte is zero, so the prefix is given with its length; built from a plain literal,
    // the string would end before it began.
    seed("markdown_fuzz", "mentions", std::string("\x00\x10", 2) + "hi @ann and #general :smile: ||spoiler||\n");
    // The literals with hex digits join into a single field of 128 digits; a space or line break
    // between them would split it.
    seed("pack_manifest_fuzz", "manifest",
         "kestrune-emoji-pack-v1\nversion 3\ncell 16\npage a.png "
         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff 2 2\n"
         "entry smile 0 0 face happy\nentry !hidden 0 1 -\n");
}

// Fields are filled with a different byte each, which makes them easy to tell apart in a dump. The
// signature is filler as well: the encoder is used for its layout, not to make a bundle that
// verifies.
void record_seeds() {
    published_prekeys pk;
    memset(&pk, 0, sizeof pk);
    memset(pk.device_key, 1, 32);
    memset(pk.signed_prekey, 2, 32);
    memset(pk.signature, 3, 64);
    pk.signed_prekey_id = 7;
    uint8_t buf[1024];
    size_t len = 0;
    if (prekey_bundle_encode(&pk, buf, sizeof buf, &len) == 0) seed("record_fuzz", "prekeys", buf, len);
    // The same bundle again with the optional one-time prekey, so that both shapes are in the
    // corpus.
    pk.has_one_time = 1;
    memset(pk.one_time_prekey, 4, 32);
    pk.one_time_prekey_id = 9;
    if (prekey_bundle_encode(&pk, buf, sizeof buf, &len) == 0) seed("record_fuzz", "prekeys-one-time", buf, len);

    static instance_descriptor d;
    memset(&d, 0, sizeof d);
    memset(d.id.b, 5, 16);
    d.role = INSTANCE_ROLE_ADMIN;
    d.flags = INSTANCE_FLAG_OPEN;
    snprintf(d.name, sizeof d.name, "Guild");
    snprintf(d.description, sizeof d.description, "a place");
    d.category_count = 1;
    snprintf(d.category_name[0], sizeof d.category_name[0], "Talk");
    d.channel_count = 2;
    memset(d.channel_id[0], 6, 16);
    memset(d.channel_id[1], 7, 16);
    d.channel_flags[0] = INSTANCE_CHANNEL_DEFAULT;
    // Channel 0 keeps category 0 from the memset and channel 1 has none, so one descriptor covers
    // both cases.
    d.channel_category[1] = INSTANCE_CATEGORY_NONE;
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof buf);
    // The descriptor is written twice with one writer, so the seed holds a list of two rather than
    // a single record.
    if (descriptor_encode(&w, &d) == 0 && descriptor_encode(&w, &d) == 0 && tlv_writer_finish(&w, &len) == 0)
        seed("record_fuzz", "descriptors", buf, len);
}

void wire_seeds() {
    uint8_t payload[256], frames[1024];
    tlv_writer w;
    tlv_writer_init(&w, payload, sizeof payload);
    tlv_put_u8(&w, 1, 7);
    tlv_put_u32(&w, 2, 123456);
    tlv_put_u64(&w, 3, 1700000000000ull);
    tlv_put(&w, 4, "name", 4);
    size_t plen = 0, at = 1, n = 0;
    if (tlv_writer_finish(&w, &plen) != 0) return;
    // This byte comes before the first frame, which is why at starts at 1.
    frames[0] = 7; /* split step */
    // Three frames with the same payload follow one another; n is the length of the one just built
    // and moves at to the next. A frame that cannot be built leaves the seed out rather than
    // writing a shorter one.
    for (uint8_t type : {1, 42, 130}) {
        if (frame_header_build(type, payload, (uint32_t)plen, frames + at, sizeof frames - at, &n) != 0) return;
        at += n;
    }
    seed("wire_fuzz", "three-frames", frames, at);
}

/* A store with conversations, members, messages, reactions, pinned keys and
 * a profile in a temporary directory; its plaintexts seed the store targets. */
void store_seeds() {
    char tmpl[] = "/tmp/kestrune-corpus-XXXXXX";
    // Without a temporary folder the store seeds are left out, and the ratchet seeds are still
    // made.
    if (!mkdtemp(tmpl)) return;
    // The store gets a folder inside the temporary one, so removing tmpl at the end takes
    // everything with it.
    std::string dir = std::string(tmpl) + "/store";
    device_keys *dk = devkeys_new();
    memset(dk->identity_seed, 1, 32);
    ms_store *s = ms_open(dir.c_str(), dk);
    if (!s) {
        fprintf(stderr, "cannot open a store in %s\n", dir.c_str());
        exit(1);
    }
    uint8_t dm[16], group[16], peer[16], key[32];
    memset(dm, 0xd1, 16);
    memset(group, 0x61, 16);
    memset(peer, 0x77, 16);
    memset(key, 0x55, 32);
    ms_conv_add(s, dm);
    ms_conv_set_name(s, dm, "Ann");
    ms_conv_set_identity(s, dm, peer, key);
    ms_conv_add(s, group);
    ms_conv_set_title(s, group, "Team");
    uint8_t users[2][16], idkeys[2][32], boxes[2][32], roles[2] = {1, 0};
    // Both members get the same bytes, then the first byte of the second is changed: the ids
    // become 81 81 ... and 82 81 ..., distinct as two members must be. The keys and boxes below
    // are made the same way.
    memset(users, 0x81, sizeof users);
    users[1][0] = 0x82;
    memset(idkeys, 0x91, sizeof idkeys);
    idkeys[1][0] = 0x92;
    memset(boxes, 0xa1, sizeof boxes);
    ms_conv_set_members(s, group, &users[0][0], &idkeys[0][0], &boxes[0][0], roles, 2);
    ms_set_profile(s, "Me", "around");
    // Messages 1 and 3 go to the direct chat from peer, 2 and 4 to the group from its second
    // member. Message 4 has order_time 0, the others 10 more than their sender_time, so the
    // group's seed holds both forms.
    for (uint64_t m = 1; m <= 4; m++) {
        ms_msg_view v;
        memset(&v, 0, sizeof v);
        memcpy(v.conv_id.b, m % 2 ? dm : group, 16);
        memcpy(v.sender.b, m % 2 ? peer : users[1], 16);
        v.msg_id = m;
        v.sender_time = 1700000000000ull + m;
        v.order_time = m == 4 ? 0 : v.sender_time + 10;
        v.type = 1;
        v.text_len = (uint64_t)snprintf(v.text, sizeof v.text, "message %u", (unsigned)m);
        ms_add_message(s, &v);
    }
    ms_conv *c = ms_conv_find(s, conv_id::from(dm));
    // The append is given the conversation but not the store, so saving is a call of its own; it
    // must come before the store's files are read back below.
    ms_reactions_append(c, peer, NULL, 1, users[0], "smile");
    ms_save_msgs(s, c);

    // One seed for each layout from version 19 to the current one, so the older ones are reached
    // too. When MS_CONVS_VERSION grows, the new version gets its seed without a change here.
    for (int version = 19; version <= MS_CONVS_VERSION; version++) {
        size_t len = 0;
        uint8_t *p = ms_convs_serialize(s, version, &len);
        if (p) seed("store_convs_fuzz", std::string("v").append(std::to_string(version)), p, len);
        free(p);
    }
    for (uint8_t *id : {dm, group}) {
        size_t len = 0;
        uint8_t *p = ms_msgs_serialize(ms_conv_find(s, conv_id::from(id)), &len);
        // Comparing pointers is enough: id is one of the two array addresses in the loop's list.
        if (p) seed("store_msgs_fuzz", id == dm ? "dm" : "group", p, len);
        free(p);
    }
    // These two are opened through the store by their kind instead of being serialised from
    // memory, so they hold what the calls above have saved.
    struct {
        ms_file_kind kind;
        const char *target;
    } files[] = {{MS_KIND_IDENTS, "store_idents_fuzz"}, {MS_KIND_PROFILE, "store_profile_fuzz"}};
    for (auto &f : files) {
        ms_file_ref ref = {f.kind, NULL, NULL, 0};
        size_t len = 0;
        uint8_t *p = ms_open_ref(s, &ref, &len, NULL);
        if (p) seed(f.target, "saved", p, len);
        free(p);
    }
    // The first round exports with all = 0 and names the seed groups, the second with all = 1.
    for (int all = 0; all < 2; all++) {
        size_t len = 0;
        uint8_t *p = ms_export(s, all, &len);
        if (p) seed("device_link_fuzz", all ? "all" : "groups", p, len);
        // An export goes back through ms_buffer_free with its length, not through free() like the
        // buffers above.
        ms_buffer_free(p, len);
    }
    // The store was opened with dk, so it is closed before the keys are freed, and its folder is
    // removed last.
    ms_close(s);
    devkeys_free(dk);
    std::filesystem::remove_all(tmpl);
}

// Sets up both ends of one session from the same secret and ad, and has the initiator encrypt one
// message. The key pair is made anew each time, so the bytes of these seeds differ from run to
// run.
void ratchet_seeds() {
    uint8_t spk_priv[32], spk_pub[32], secret[32], ad[64];
    if (crypto_x25519_keypair(spk_priv, spk_pub) != 0) return;
    memset(secret, 0x5e, 32);
    memset(ad, 0xad, 64);
    std::vector<uint8_t> a(RATCHET_BLOB_MAX), b(RATCHET_BLOB_MAX), next(RATCHET_BLOB_MAX), msg(256);
    size_t la = 0, lb = 0, ln = 0, lm = 0;
    // The encryption puts the advanced state in next and reads the old one from a, so a still
    // holds the state from before the message when it is used below.
    if (ratchet_blob_init_initiator(secret, ad, spk_pub, a.data(), a.size(), &la) != 0 ||
        ratchet_blob_init_responder(secret, ad, spk_priv, spk_pub, b.data(), b.size(), &lb) != 0 ||
        ratchet_blob_encrypt(a.data(), la, (const uint8_t *)"first words", 11, next.data(), next.size(), &ln,
                             msg.data(), msg.size(), &lm) != 0)
        return;
    // Joins a state and a message into one input: two bytes of state length, high byte first, then
    // the state, then the message up to the end. A length of 300 becomes 01 2c; the state must
    // stay below 65,536 bytes.
    auto input = [](const std::vector<uint8_t> &blob, size_t blob_len, const std::vector<uint8_t> &m, size_t m_len) {
        std::string s;
        s += (char)(blob_len >> 8);
        s += (char)(blob_len & 0xff);
        s.append((const char *)blob.data(), blob_len);
        s.append((const char *)m.data(), m_len);
        return s;
    };
    // The responder's state with the message meant for it, then the initiator's state with the
    // message it sent itself: a matching pair and a mismatched one.
    seed("ratchet_fuzz", "responder-first-message", input(b, lb, msg, lm));
    seed("ratchet_fuzz", "initiator-own-message", input(a, la, msg, lm));
}

}  // namespace

int main(int argc, char **argv) {
    // Set before the calls below, which can run in any order because each builds its own data.
    g_root = argc > 1 ? argv[1] : "fuzz/corpus";
    archive_seeds();
    content_seeds();
    framing_seeds();
    text_seeds();
    record_seeds();
    wire_seeds();
    store_seeds();
    ratchet_seeds();
    printf("%d seeds written under %s\n", g_written, g_root.c_str());
    return 0;
}
