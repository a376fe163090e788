/*
 * Checks that conversations, known identities, the own profile and the last session survive being
 * encoded, sealed to disk and read back. Older conversation layouts are built byte by byte and
 * handed straight to the parser, so decoding is tested apart from the file layer. Save and load
 * cases mostly write through one store and read through a second on the same temporary directory,
 * so no value can carry over in memory. Damaged, cut short, oversized and missing input is covered
 * too, with what is kept of it and whether a later save may replace the file.
 */
#include "store_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store_envelope.h"
#include "store_internal.h"
#include "test_support.h"
#include "wire_codec.h"

using testsupport::TempDir;

namespace {

// A store built by hand, without any file being read: zeroed memory, a path and a fixed key. The
// key is the same in every Store, which lets a second one open what the first sealed in the same
// directory.
struct Store {
    ms_store *s;
    explicit Store(const std::string &dir) {
        s = (ms_store *)calloc(1, sizeof(ms_store));
        snprintf(s->path, sizeof(s->path), "%s", dir.c_str());
        memset(s->store_key, 0x42, 32);
    }
    // The conversations are released while s is still valid; the identity array is a separate
    // allocation and goes before the store that points to it.
    ~Store() {
        ms_convs_release(s);
        free(s->idents);
        free(s);
    }
};

/* An encoder of the older layouts, written from the format table. */
struct Bytes {
    std::string b;
    void u8(unsigned v) { b.push_back((char)v); }
    // Integers are written high byte first. u8 keeps the low 8 bits of what it gets, so u16 needs
    // no mask: u32(5000), 0x1388, gives 00 00 13 88.
    void u16(unsigned v) { u8(v >> 8), u8(v); }
    void u32(uint32_t v) { u16(v >> 16), u16(v & 0xffff); }
    void u64(uint64_t v) { u32((uint32_t)(v >> 32)), u32((uint32_t)v); }
    void raw(const void *p, size_t n) { b.append((const char *)p, n); }
    void fill(size_t n, unsigned v) { b.append(n, (char)v); }
    // The length is a single byte, so a string must stay within 255 bytes to be encoded correctly.
    void str8(const std::string &s) { u8((unsigned)s.size()), raw(s.data(), s.size()); }
};

// Writes one conversation in the layout of version v. Later versions add fields without moving the
// order of the earlier ones, so each addition is a condition at its place in the stream. The
// values differ from field to field so that a misplaced read shows up; tag fills the id and tells
// the records apart.
void legacy_record(Bytes &o, int v, unsigned tag, uint8_t mute, uint8_t kind) {
    o.fill(16, tag);  /* id */
    o.fill(32, 0x30); /* key */
    o.u64(77);        /* out_seq */
    o.u8(1);          /* has_peer_identity */
    o.u8(2);          /* verification */
    o.u8(1);          /* has_peer_profile */
    o.u8(mute);       /* mute_pref */
    o.u8(1);          /* blocked */
    o.u64(88);        /* seen_upto */
    o.fill(16, 0x51); /* peer user id */
    o.fill(32, 0x52); /* peer identity key */
    o.str8("local name");
    o.str8("Peer");
    o.str8("about peer");
    o.u16(3), o.raw("AVA", 3);
    // Two former keys after their count; the second, 0x62, is the one the version test looks at.
    o.u8(2), o.fill(32, 0x61), o.fill(32, 0x62);
    o.str8("title");
    o.u8(2);
    for (int m = 0; m < 2; m++) {
        o.fill(16, 0x70 + m), o.fill(32, 0x71), o.fill(32, 0x72);
        o.u8(1 + m);
        o.str8(m ? "bob" : "alice");
        // The device list sits inside the member, between name and mute byte, so a reader that
        // gets the version wrong loses its place from the first member on.
        if (v >= 15) {
            o.u8(2);
            o.fill(64, 0x81), o.fill(64, 0x82);
        }
        if (v >= 19) o.u8(m ? 9 : 0); /* non-zero reads as 1 */
    }
    o.u16(2), o.raw("GA", 2);
    // The comma keeps both writes in one statement under the condition; a semicolon there would
    // write the time in every version.
    if (v >= 14) o.u8(1), o.u64(1234);
    if (v >= 16) o.u64(5678);
    if (v >= 17) o.u32(30);
    if (v >= 18) o.u8(0); /* has_key stored as 0 */
    if (v >= 20) o.u8(kind), o.u64(999), o.u8(7);
}

// A whole file: version byte, four-byte record count, the records, then the store-wide bytes.
// Those number 2 in version 20, 3 in 21 and 4 in 22, and are 0xff so that the tests see how
// unknown bits are reduced.
std::string legacy_file(int v, int records, uint8_t mute = 1, uint8_t kind = 2) {
    Bytes o;
    o.u8(v);
    o.u32(records);
    for (int i = 0; i < records; i++)
        legacy_record(o, v, 0xa0 + i, mute, kind);
    int extra = v >= 22 ? 4 : v == 21 ? 3 : v == 20 ? 2 : 0;
    o.fill(extra, 0xff);
    return o.b;
}

// Gives 1 when the whole input was read and 0 otherwise; after a 0 the store may still hold the
// records completed before the failure.
int parse(ms_store *s, const std::string &b) { return ms_convs_parse(s, (const uint8_t *)b.data(), b.size()); }

// Fields a version lacks must come out at their defaults, and those it has at the written values,
// or reduced when out of range.
TEST(StoreFilesConvs, EveryVersionReadsNormalised) {
    for (int v = 13; v <= 22; v++) {
        SCOPED_TRACE("version " + std::to_string(v));
        Store st("/unused");
        ASSERT_EQ(parse(st.s, legacy_file(v, 2)), 1);
        ASSERT_EQ(st.s->conv_count, 2u);
        // The second record is the one checked: its fields are right only if the first was
        // consumed to its exact length.
        const ms_conv &c = st.s->convs[1];
        EXPECT_EQ(c.id.b[0], 0xa1);
        EXPECT_EQ(c.out_seq, 77u);
        EXPECT_EQ(c.verification, 2);
        EXPECT_EQ(c.mute_pref, 1);
        EXPECT_EQ(c.blocked, 1);
        EXPECT_EQ(c.seen_upto, 88u);
        EXPECT_STREQ(c.name, "local name");
        EXPECT_STREQ(c.peer_name, "Peer");
        EXPECT_STREQ(c.peer_about, "about peer");
        EXPECT_EQ(c.peer_avatar_len, 3);
        EXPECT_EQ(c.old_key_count, 2);
        EXPECT_EQ(c.old_keys[1][0], 0x62);
        EXPECT_STREQ(c.title, "title");
        ASSERT_EQ(c.member_count, 2);
        EXPECT_STREQ(c.members[1].name, "bob");
        EXPECT_EQ(c.members[1].role, 2);
        EXPECT_EQ(c.group_avatar_len, 2);
        EXPECT_EQ(c.members[1].device_count, v >= 15 ? 2 : 0);
        EXPECT_EQ(c.members[1].muted, v >= 19 ? 1 : 0);
        EXPECT_EQ(c.members[0].muted, 0);
        EXPECT_EQ(c.cleared, v >= 14 ? 1 : 0);
        EXPECT_EQ(c.cleared_at, v >= 14 ? 1234u : 0u);
        EXPECT_EQ(c.newest_received, v >= 16 ? 5678u : 0u);
        EXPECT_EQ(c.retention_days, v >= 17 ? 30u : 0u);
        // Before version 18 there is no such byte and a key is taken as present; from 18 on the
        // stored 0 counts.
        EXPECT_EQ(c.has_key, v >= 18 ? 0 : 1);
        EXPECT_EQ(c.kind, v >= 20 ? 2 : 0);
        EXPECT_EQ(c.read_upto, v >= 20 ? 999u : 0u);
        EXPECT_EQ(c.notify_pref, 0) << "7 reads as default";
        EXPECT_EQ(st.s->mute_defaults, v >= 20 ? 7 : 0);
        EXPECT_EQ(st.s->notify_off_defaults, v >= 20 ? 7 : 0);
        EXPECT_EQ(st.s->pref_level, v >= 21 ? 7 : 0);
        EXPECT_EQ(st.s->options, v >= 22 ? 1 : 0);
    }
}

TEST(StoreFilesConvs, OutOfRangeValuesNormalised) {
    Store st("/unused");
    ASSERT_EQ(parse(st.s, legacy_file(22, 1, /*mute*/ 3, /*kind*/ 7)), 1);
    EXPECT_EQ(st.s->convs[0].mute_pref, 0);
    EXPECT_EQ(st.s->convs[0].kind, 0);
    Store other("/unused");
    EXPECT_EQ(parse(other.s, legacy_file(12, 1)), 0);
    EXPECT_EQ(parse(other.s, legacy_file(23, 1)), 0);
    // 0x16 is version 22, followed by three of the four count bytes. The explicit length is needed
    // because the string holds zero bytes.
    EXPECT_EQ(parse(other.s, std::string("\x16\0\0\0", 4)), 0);
    EXPECT_EQ(other.s->conv_count, 0u);
}

TEST(StoreFilesConvs, CutShortKeepsCompleteRecords) {
    std::string f = legacy_file(22, 5);
    // Takes off the 5 header and 4 trailing bytes: (3454 - 5 - 4) / 5 = 689. The division is exact
    // because the records differ in their id bytes but not in length.
    size_t rec = (f.size() - 5 - 4) / 5;
    // Two whole records and half of the third: 5 + 1378 + 344 = 1727 bytes.
    std::string cut = f.substr(0, 5 + 2 * rec + rec / 2);
    Store st("/unused");
    st.s->mute_defaults = 0;
    EXPECT_EQ(parse(st.s, cut), 0);
    EXPECT_EQ(st.s->conv_count, 2u);
    EXPECT_EQ(st.s->mute_defaults, 0) << "store-wide bytes only after every record";
    /* A length beyond its bound ends the reading too. */
    std::string bad = f;
    // 117 is what precedes the name: id 16, key 32, out_seq 8, five single bytes, seen_upto 8,
    // peer id 16 and peer key 32. A field added or resized before the name in legacy_record moves
    // this offset.
    bad[5 + rec + 117] = 64; /* second record's name length */
    Store st2("/unused");
    EXPECT_EQ(parse(st2.s, bad), 0);
    EXPECT_EQ(st2.s->conv_count, 1u);
}

TEST(StoreFilesConvs, AtMost4096Conversations) {
    std::string one = legacy_file(22, 1);
    std::string rec = one.substr(5, one.size() - 5 - 4);
    Bytes o;
    o.u8(22);
    // One more than the limit, with all 4097 records really present, so the bound stops the
    // reading and not a lack of bytes.
    o.u32(4097);
    for (int i = 0; i < 4097; i++)
        o.raw(rec.data(), rec.size());
    o.fill(4, 0xff);
    Store st("/unused");
    EXPECT_EQ(parse(st.s, o.b), 0);
    EXPECT_EQ(st.s->conv_count, 4096u);
    EXPECT_EQ(st.s->mute_defaults, 0);
    // The limit holds for appending as well: a full store gives no new slot.
    EXPECT_EQ(ms_conv_append(st.s, conv_id::from((const uint8_t *)"0123456789abcdef")), nullptr);
}

// Sets values other than zero across the record so that a field lost in saving is noticed. It
// returns void because ASSERT_EQ leaves the function by a plain return.
void fill_conv(ms_conv *c) {
    c->has_key = 1;
    memset(c->key, 0x33, 32);
    c->kind = 3;
    c->read_upto = 17;
    c->notify_pref = 2;
    c->old_key_count = 1;
    memset(c->old_keys[0], 0x44, 32);
    strcpy(c->name, "n");
    strcpy(c->title, "t");
    // Room for the member must be made before members[0] is written.
    ASSERT_EQ(0, ms_members_room(c, 1));
    c->member_count = 1;
    c->members[0].device_count = 1;
    c->members[0].muted = 1;
    strcpy(c->members[0].name, "member");
    c->retention_days = 7;
    c->newest_received = 55;
    c->members[0].identity_refused = 1;
    ms_admits &a = c->admits;
    a.known = 1;
    a.count = 2;
    memset(a.ids[1].b, 0x55, 16);
    memset(a.since[1], 0x66, MS_KEY_TAG_SIZE);
    a.gone_count = 1;
    memset(a.gone[0].b, 0x77, 16);
    a.box_count = 1;
    memset(a.boxes[0], 0x88, MS_BOX_DIGEST_SIZE);
    a.pending = 1;
    memset(a.pending_key, 0x99, MS_KEY_TAG_SIZE);
    a.pending_out_count = 1;
    memset(a.pending_out[0].b, 0x77, 16);
}

TEST(StoreFilesConvs, SaveAndLoadEachWrittenVersion) {
    TempDir dir;
    for (int v : {13, 19, 20, 21, 22, 23, 99}) {
        SCOPED_TRACE(v);
        Store st(dir.path());
        int chosen = ms_set_convs_version(st.s, v);
        // Versions 19 to 22 are taken as asked; anything else falls back to 23, so both 13 and 99
        // write 23.
        EXPECT_EQ(chosen, (v >= 19 && v <= 22) ? v : 23);
        uint8_t id[16] = {9};
        fill_conv(ms_conv_append(st.s, conv_id::from(id)));
        st.s->mute_defaults = 5;
        st.s->notify_off_defaults = 3;
        st.s->pref_level = 6;
        st.s->options = 1;
        ASSERT_EQ(ms_save_convs(st.s), 0);

        // The reader is given no version; it has to take it from the file.
        Store back(dir.path());
        ASSERT_EQ(ms_load_convs(back.s), MS_FILE_OK);
        ASSERT_EQ(back.s->conv_count, 1u);
        const ms_conv &c = back.s->convs[0];
        EXPECT_EQ(c.has_key, 1);
        EXPECT_EQ(c.key[0], 0x33);
        EXPECT_EQ(c.members[0].muted, 1);
        EXPECT_EQ(c.retention_days, 7u);
        EXPECT_EQ(c.kind, chosen >= 20 ? 3 : 0);
        EXPECT_EQ(c.notify_pref, chosen >= 20 ? 2 : 0);
        EXPECT_EQ(back.s->mute_defaults, chosen >= 20 ? 5 : 0);
        EXPECT_EQ(back.s->pref_level, chosen >= 21 ? 6 : 0);
        EXPECT_EQ(back.s->options, chosen >= 22 ? 1 : 0);
        /* who was admitted to the key, and a refused identity, from 23 on */
        const size_t admits_size = sizeof(ms_admits);
        if (chosen >= 23) {
            // Compares the whole struct, so array slots beyond the counts must match too.
            EXPECT_EQ(memcmp(&c.admits, &st.s->convs[0].admits, admits_size), 0);
            EXPECT_EQ(c.members[0].identity_refused, 1);
        } else {
            EXPECT_EQ(c.admits.known, 0);
            EXPECT_EQ(c.members[0].identity_refused, 0);
        }
        EXPECT_FALSE(testsupport::file_exists(dir.file("convs.dat.tmp")));
    }
    /* The version is the store's own: another store still writes 23. */
    Store a(dir.path()), b(dir.path());
    ms_set_convs_version(a.s, 19);
    size_t len;
    uint8_t *p = ms_convs_serialize(b.s, 22, &len);
    ASSERT_NE(p, nullptr);
    // No conversations: 1 version byte, 4 count bytes and the 4 store-wide bytes of version 22.
    // The version passed in applies to this call and is not stored.
    EXPECT_EQ(len, 9u);
    free(p);
    EXPECT_EQ(b.s->convs_version, 0);
}

TEST(StoreFilesConvs, Version13RewrittenAsTheCurrentOne) {
    TempDir dir;
    Store st(dir.path());
    ASSERT_EQ(parse(st.s, legacy_file(13, 3)), 1);
    ASSERT_EQ(ms_save_convs(st.s), 0);
    ms_file_ref ref{MS_KIND_CONVS, nullptr, nullptr, 0};
    size_t len;
    uint8_t *p = ms_open_ref(st.s, &ref, &len, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], MS_CONVS_VERSION);
    Store back(dir.path());
    EXPECT_EQ(ms_convs_parse(back.s, p, len), 1);
    // Freed before the comparison, so the loaded records must hold their own copies.
    free(p);
    ASSERT_EQ(back.s->conv_count, 3u);
    /* The record as written and read again: its fields, its members. */
    const ms_conv &a = back.s->convs[2], &b = st.s->convs[2];
    // The record is compared in parts, since members and msgs lie outside the plain bytes: first
    // what precedes members, then the members by content, then from member_count up to msgs.
    // Fields placed after msgs would not be checked.
    EXPECT_EQ(memcmp(&a, &b, offsetof(ms_conv, members)), 0);
    ASSERT_EQ(a.member_count, b.member_count);
    EXPECT_EQ(memcmp(a.members, b.members, a.member_count * sizeof(ms_member)), 0);
    EXPECT_EQ(memcmp(&a.member_count, &b.member_count, offsetof(ms_conv, msgs) - offsetof(ms_conv, member_count)), 0);
}

TEST(StoreFilesConvs, PartlyReadFileIsKeptAside) {
    TempDir dir;
    Store st(dir.path());
    std::string f = legacy_file(22, 5);
    // Removes the 4 store-wide bytes and 196 bytes of the fifth 689-byte record, leaving four
    // complete.
    f.resize(f.size() - 200);
    ms_file_ref ref{MS_KIND_CONVS, nullptr, nullptr, 0};
    ASSERT_EQ(ms_seal_ref(st.s, &ref, f.data(), f.size()), 0);
    std::string sealed = testsupport::read_file(dir.file("convs.dat"));

    Store open(dir.path());
    // A partly read file still loads as OK, and saving stays possible because the original bytes
    // were copied aside first.
    EXPECT_EQ(ms_load_convs(open.s), MS_FILE_OK);
    EXPECT_EQ(open.s->conv_count, 4u);
    std::vector<std::string> copies;
    for (auto &e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("convs.dat.bad-", 0) == 0) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(testsupport::read_file(copies[0]), sealed);
    struct stat sb;
    ASSERT_EQ(stat(copies[0].c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(ms_save_convs(open.s), 0);
}

// A file that exists but cannot be read blocks saving, since writing would destroy what it holds.
// A missing file has nothing to lose, so the save goes through.
TEST(StoreFilesConvs, UnreadableFileNeverReplaced) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("convs.dat").c_str(), 0700), 0); /* exists, cannot be read as a file */
    Store st(dir.path());
    EXPECT_EQ(ms_load_convs(st.s), MS_FILE_UNREADABLE);
    uint8_t id[16] = {1};
    ms_conv_append(st.s, conv_id::from(id));
    EXPECT_EQ(ms_save_convs(st.s), -1);

    TempDir empty;
    Store fresh(empty.path());
    EXPECT_EQ(ms_load_convs(fresh.s), MS_FILE_MISSING);
    ms_conv_append(fresh.s, conv_id::from(id));
    EXPECT_EQ(ms_save_convs(fresh.s), 0);
}

TEST(StoreFilesIdents, BoundsAndTrustOnFirstUse) {
    TempDir dir;
    Store st(dir.path());
    Bytes o;
    o.u8(1);
    o.u32(5000);
    for (uint32_t i = 0; i < 5000; i++) {
        uint8_t uid[16] = {0};
        // The index in the first four bytes makes every user id distinct, so no entry is a repeat
        // of another.
        be_put32(uid, i);
        o.raw(uid, 16);
        o.fill(32, i & 0xff);
    }
    ms_file_ref ref{MS_KIND_IDENTS, nullptr, nullptr, 0};
    ASSERT_EQ(ms_seal_ref(st.s, &ref, o.b.data(), o.b.size()), 0);
    EXPECT_EQ(ms_load_idents(st.s), MS_FILE_OK);
    // Surplus entries are dropped and the load still succeeds.
    EXPECT_EQ(st.s->ident_count, 2048u);
    uint8_t uid[16] = {0}, key[32];
    // 9999 is not among the ids 0 to 4999, so remembering it would need a new slot.
    be_put32(uid, 9999);
    memset(key, 1, 32);
    EXPECT_EQ(ms_ident_remember(st.s, uid, key), MS_IDENT_FAILED) << "2048 held";

    TempDir d2;
    Store s2(d2.path());
    EXPECT_EQ(ms_load_idents(s2.s), MS_FILE_MISSING);
    EXPECT_EQ(ms_ident_remember(s2.s, uid, key), MS_IDENT_STORED);
    EXPECT_EQ(ms_ident_remember(s2.s, uid, key), MS_IDENT_KNOWN);
    uint8_t other[32];
    memset(other, 2, 32);
    EXPECT_EQ(ms_ident_remember(s2.s, uid, other), MS_IDENT_CONFLICT);
    // No save was called: remembering wrote the file itself. The key read back is the first one,
    // so the conflict replaced nothing.
    Store back(d2.path());
    ASSERT_EQ(ms_load_idents(back.s), MS_FILE_OK);
    ASSERT_EQ(back.s->ident_count, 1u);
    EXPECT_EQ(back.s->idents[0].key[0], 1);

    /* A failed write takes the new entry back. */
    snprintf(s2.s->path, sizeof(s2.s->path), "%s", d2.file("no/such/dir").c_str());
    uint8_t uid2[16] = {7};
    EXPECT_EQ(ms_ident_remember(s2.s, uid2, key), MS_IDENT_FAILED);
    EXPECT_EQ(s2.s->ident_count, 1u);

    /* Fewer bytes than announced: nothing is loaded. */
    Store s3(d2.path());
    // Ten whole entries of the 5000 announced. Unlike conversations, identities are not kept in
    // part.
    std::string short_list = o.b.substr(0, 5 + 48 * 10);
    EXPECT_EQ(ms_idents_parse(s3.s, (const uint8_t *)short_list.data(), short_list.size()), 0);
    EXPECT_EQ(s3.s->ident_count, 0u);
}

TEST(StoreFilesProfile, RoundTripAndPartial) {
    TempDir dir;
    Store st(dir.path());
    strcpy(st.s->own_name, std::string(64, 'N').c_str());
    strcpy(st.s->own_about, "about me");
    st.s->own_avatar_len = 560;
    memset(st.s->own_avatar, 0xab, 560);
    st.s->profile_version = 41;
    ASSERT_EQ(ms_save_profile(st.s), 0);
    Store back(dir.path());
    ASSERT_EQ(ms_load_profile(back.s), MS_FILE_OK);
    EXPECT_EQ(std::string(back.s->own_name), std::string(64, 'N'));
    EXPECT_STREQ(back.s->own_about, "about me");
    EXPECT_EQ(back.s->own_avatar_len, 560);
    EXPECT_EQ(back.s->profile_version, 41u);

    // Ends after the two strings: the fields read so far are kept and the rest stay zero.
    Bytes o;
    o.u8(2);
    o.str8("name");
    o.str8("about");
    Store partial(dir.path());
    ms_profile_parse(partial.s, (const uint8_t *)o.b.data(), o.b.size());
    EXPECT_STREQ(partial.s->own_name, "name");
    EXPECT_STREQ(partial.s->own_about, "about");
    EXPECT_EQ(partial.s->own_avatar_len, 0);
    EXPECT_EQ(partial.s->profile_version, 0u);
}

TEST(StoreFilesSession, DraftBoundsAndClearing) {
    TempDir dir;
    Store st(dir.path());
    int flag = 5;
    uint8_t id[16];
    int32_t scroll = 5;
    char draft[100] = "junk";
    // With no session file the call fails, yet the flag and draft are cleared, so the earlier junk
    // cannot pass for a saved draft.
    EXPECT_EQ(ms_load_session(st.s, &flag, id, &scroll, draft, sizeof(draft)), -1);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(draft[0], 0);

    std::string long_draft(5000, 'd');
    // Varying letters reveal a draft read from the wrong offset, which a run of one letter would
    // hide.
    for (size_t i = 0; i < long_draft.size(); i++)
        long_draft[i] = (char)('a' + i % 26);
    uint8_t conv[16] = {3, 1, 4};
    ASSERT_EQ(ms_save_session(st.s, 7, conv, -12, long_draft.c_str()), 0);
    ASSERT_EQ(ms_load_session(st.s, &flag, id, &scroll, draft, sizeof(draft)), 0);
    // Any non-zero flag comes back as 1, here 7.
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(memcmp(id, conv, 16), 0);
    EXPECT_EQ(scroll, -12);
    // A 100-byte buffer takes 99 characters and the terminator.
    EXPECT_EQ(std::string(draft), long_draft.substr(0, 99));
    std::vector<char> big(5000);
    ASSERT_EQ(ms_load_session(st.s, &flag, id, &scroll, big.data(), big.size()), 0);
    // This buffer could hold more, so the cut at 4096 is the limit of the stored draft.
    EXPECT_EQ(std::string(big.data()), long_draft.substr(0, 4096));

    // Null for the conversation and the draft is accepted and reads back as an empty draft,
    // replacing the long one.
    ASSERT_EQ(ms_save_session(st.s, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(ms_load_session(st.s, &flag, id, &scroll, draft, sizeof(draft)), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(draft[0], 0);
    EXPECT_EQ(ms_save_session(nullptr, 0, nullptr, 0, nullptr), -1);
}

}  // namespace
