/*
 * Exercises the content encoders and decoders with contents whose lengths sit at their limits. One
 * table of named samples, built by good_contents, feeds three of the tests: one checks sizes and
 * round trips, one decodes chosen fields, and one damages copies of the samples at fixed offsets.
 * Those offsets follow from the byte layouts, so changing a sample or a layout affects several
 * tests at once. An encoder returns the number of bytes written and 0 for a refusal, while a
 * decoder's status is 0 on success, so the two results read in opposite ways.
 */
#include "content_codec.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "content_support.h"
#include "q_utf8.h"
#include "test_support.h"
#include "wire_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The sixteen bytes all differ, so an id that arrives shifted or cut does not compare equal.
const uint8_t kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// No two bytes are alike, so a wrong byte order or a cut to 32 bits changes the value.
const uint64_t kMsg = 0x0102030405060708ull;

// The pattern depends on seed and position, so swapped or shifted fields are noticed: with seed 3,
// byte 40 gets 3 + 280 = 283, cut to 27. The two integers are overwritten afterwards, so they are
// the same for every seed.
void fill_ref(media_ref &r, uint8_t seed) {
    uint8_t *bytes = (uint8_t *)&r;
    for (size_t i = 0; i < sizeof r; i++)
        bytes[i] = (uint8_t)(seed + i * 7);
    r.chunk_count = 0xA1B2C3D4u;
    r.plaintext_size = 0x123456789Aull; /* above 2^32: all 64 bits must travel */
}

// Builds a descriptor whose strings have exactly the given lengths. Their terminators come from
// the memset, so a length must stay below the size of its field. The thumbnail gets another seed
// than the main reference, so a codec that mixed up the two would be caught; 65535 is the largest
// width that fits 16 bits.
media_desc media(size_t mime_len, size_t name_len, bool thumb) {
    media_desc d;
    memset(&d, 0, sizeof d);
    fill_ref(d.ref, 3);
    memset(d.mime_type, 'm', mime_len);
    memset(d.file_name, 'f', name_len);
    if (thumb) {
        d.has_thumbnail = 1;
        fill_ref(d.thumbnail, 9);
        d.thumbnail_width = 65535;
        d.thumbnail_height = 1;
    }
    return d;
}

// Compares field by field, so padding between the fields, if there is any, has no say in the
// result.
bool ref_eq(const media_ref &a, const media_ref &b) {
    return a.server_blob_id == b.server_blob_id && a.blob_id == b.blob_id && !memcmp(a.blob_key, b.blob_key, 32) &&
           !memcmp(a.salt, b.salt, 16) && a.chunk_count == b.chunk_count && a.plaintext_size == b.plaintext_size &&
           !memcmp(a.digest, b.digest, 64);
}

// Runs an encoder on a buffer with room for the longest sample, 4097 bytes, and shrinks it to the
// length returned. A refusal returns 0 and so gives an empty vector, which the length check in
// RoundTripAtTheBounds reports.
template <typename F>
Bytes build(F f) {
    Bytes out(4200);
    size_t n = f(out.data(), out.size());
    out.resize(n);
    return out;
}

// Keeps two answers apart: the return value says whether the bytes were accepted, while a round
// trip that goes wrong fails the test at once. Rejected input still counts as a good round trip,
// with accepted left false.
bool decodes_somewhere(const Bytes &b) {
    bool accepted = false;
    EXPECT_TRUE(contentcheck::roundtrip_ok(b.data(), b.size(), &accepted));
    return accepted;
}

/* Contents at their bounds; each must have its expected length, decode under
 * its own type only and re-encode to the same bytes. */
struct Good {
    // Serves as the key for lookups in the later tests, which take the first match, so names have
    // to stay distinct.
    const char *name;
    Bytes bytes;
    // Stated apart from the encoder's result, so a change of layout shows up as a failure instead
    // of being followed silently.
    size_t length;
    bool fixed_total; /* one byte more or less is malformed */
};

// Encodes the whole table anew at each call. The lengths are sums over the layout: a file has 1
// type byte, a 156-byte reference and 2 length bytes, which makes 159; a thumbnail adds a flag,
// another 156 bytes and two 16-bit sizes, which makes 320. The string lengths come on top.
std::vector<Good> good_contents() {
    std::string long_text(4096, 'x');
    std::string name64(64, 'n'), status128(128, 's'), name63(63, 'r');
    voice_desc v;
    memset(&v, 0, sizeof v);
    fill_ref(v.media.ref, 5);
    v.duration_ms = 61000;
    v.sample_rate = 48000;
    v.waveform_length = 100;
    for (int i = 0; i < 100; i++)
        v.waveform[i] = (uint8_t)(i * 2);
    // The copy keeps its 100 waveform bytes and changes just the count, so the expected 166 bytes
    // show that the count decides what is written.
    voice_desc v0 = v;
    v0.waveform_length = 0;
    // Static objects keep their contents between calls, so both are cleared before they are filled
    // again.
    static link_preview l, l_img;
    memset(&l, 0, sizeof l);
    memset(l.url, 'u', LINK_URL_MAX);
    // The encoder refuses an address that is no web page, so the first 20 of the 1024 bytes are
    // replaced with a proper start. The length stays at the limit.
    memcpy(l.url, "https://example.org/", 20);
    memset(l.title, 't', LINK_TITLE_MAX);
    memset(l.description, 'd', LINK_DESCRIPTION_MAX);
    memset(&l_img, 0, sizeof l_img);
    strcpy(l_img.url, "https://example.org/");
    l_img.has_image = 1;
    fill_ref(l_img.image.ref, 11);
    // Preview image sizes travel in 32 bits, unlike the 16-bit thumbnail sizes, so 70000 is valid
    // here.
    l_img.image_width = 70000;
    l_img.image_height = 0xFFFFFFFFu;
    sticker_ref st = {0xDEADBEEFu, {}};
    memset(st.name, 'z', 32);
    sticker_ref st12 = {7, "cat_waving_2"};
    media_desc full = media(127, 255, true), empty = media(0, 0, false);
    uint8_t key[32];
    memset(key, 0x42, sizeof key);
    // The delete and the edit are used twice, as samples and as the inner content of the targeted
    // ones. Those add a type byte and a 32-byte key: 33 + 25 = 58 and 33 + 28 = 61.
    Bytes del = build([&](uint8_t *o, size_t c) { return content_encode_delete(kId, kMsg, o, c); });
    Bytes edit = build([&](uint8_t *o, size_t c) { return content_encode_edit(kId, kMsg, "new", 3, o, c); });

    // More of the sums: profile 1 + 1 + 64 + 1 + 128 = 195, voice 1 + 156 + 4 + 4 + 1 + 100 = 266,
    // link image 8 + 20 + 156 + 4 + 4 = 192. Entries marked false end in a part without a length
    // field of its own, so the check with a byte more or less is not run on them.
    return {
        {"empty text", build([](uint8_t *o, size_t c) { return content_encode_text(nullptr, 0, o, c); }), 1, false},
        {"long text", build([&](uint8_t *o, size_t c) { return content_encode_text(long_text.data(), 4096, o, c); }),
         4097, false},
        {"notice", build([](uint8_t *o, size_t c) { return content_encode_notice("joined", 6, o, c); }), 7, false},
        {"profile max", build([&](uint8_t *o, size_t c) {
             return content_encode_profile(name64.data(), 64, status128.data(), 128, o, c);
         }),
         195, true},
        {"profile empty",
         build([](uint8_t *o, size_t c) { return content_encode_profile(nullptr, 0, nullptr, 0, o, c); }), 3, true},
        {"file empty", build([&](uint8_t *o, size_t c) { return content_encode_file(&empty, o, c); }), 159, true},
        {"file full", build([&](uint8_t *o, size_t c) { return content_encode_file(&full, o, c); }), 320 + 127 + 255,
         true},
        {"avatar drops thumbnail", build([&](uint8_t *o, size_t c) { return content_encode_avatar(&full, o, c); }),
         159 + 127 + 255, true},
        {"group avatar", build([&](uint8_t *o, size_t c) { return content_encode_group_avatar(&empty, o, c); }), 159,
         true},
        {"rename 63", build([&](uint8_t *o, size_t c) { return content_encode_rename(name63.data(), 63, o, c); }), 65,
         true},
        {"rename empty", build([](uint8_t *o, size_t c) { return content_encode_rename(nullptr, 0, o, c); }), 2, true},
        {"delete", del, 25, true},
        {"reaction 32", build([](uint8_t *o, size_t c) {
             // The name has 26 letters, an underscore and 5 digits, 32 characters in all. Passing
             // 5 for add shows that the wire holds a plain 0 or 1.
             return content_encode_reaction(kId, kMsg, 5, "abcdefghijklmnopqrstuvwxyz_01234", o, c);
         }),
         59, true},
        {"reaction 1", build([](uint8_t *o, size_t c) { return content_encode_reaction(kId, 0, 0, "x", o, c); }), 28,
         true},
        {"reply empty", build([](uint8_t *o, size_t c) { return content_encode_reply(kId, kMsg, nullptr, 0, o, c); }),
         25, false},
        {"edit", edit, 28, false},
        {"voice 100", build([&](uint8_t *o, size_t c) { return content_encode_voice(&v, o, c); }), 266, true},
        {"voice 0", build([&](uint8_t *o, size_t c) { return content_encode_voice(&v0, o, c); }), 166, true},
        {"link max", build([&](uint8_t *o, size_t c) { return content_encode_link(&l, o, c); }), 8 + 1724, true},
        {"link image", build([&](uint8_t *o, size_t c) { return content_encode_link(&l_img, o, c); }), 172 + 20, true},
        {"targeted delete",
         build([&](uint8_t *o, size_t c) { return content_encode_targeted(key, del.data(), del.size(), o, c); }), 58,
         false},
        {"targeted edit",
         build([&](uint8_t *o, size_t c) { return content_encode_targeted(key, edit.data(), edit.size(), o, c); }), 61,
         false},
        {"sticker 32", build([&](uint8_t *o, size_t c) { return content_encode_sticker(&st, o, c); }), 38, true},
        {"sticker 12", build([&](uint8_t *o, size_t c) { return content_encode_sticker(&st12, o, c); }), 18, true},
        {"member added",
         build([](uint8_t *o, size_t c) { return content_encode_member_change(MEMBER_CHANGE_ADDED, kId, o, c); }), 18,
         true},
        {"member added back",
         build([](uint8_t *o, size_t c) { return content_encode_member_change(MEMBER_CHANGE_ADDED_BACK, kId, o, c); }),
         18, true},
        {"account gone", build([](uint8_t *o, size_t c) { return content_encode_account_gone(o, c); }), 1, true},
    };
}

}  // namespace

TEST(ContentCodec, RoundTripAtTheBounds) {
    for (const Good &g : good_contents()) {
        SCOPED_TRACE(g.name);
        // This must end the test and not just record a failure: a refused sample is empty, and the
        // code below writes to its first byte.
        ASSERT_EQ(g.bytes.size(), g.length);
        EXPECT_TRUE(decodes_somewhere(g.bytes));
        Bytes wrong = g.bytes;
        wrong[0] = (uint8_t)(wrong[0] == CONTENT_TEXT ? CONTENT_NOTICE : CONTENT_TEXT);
        if (g.bytes[0] != CONTENT_TEXT && g.bytes[0] != CONTENT_NOTICE) {
            /* Under another type byte only text and notice (which take
             * anything) may accept it. */
            wrong[0] = CONTENT_RENAME == g.bytes[0] ? CONTENT_STICKER : CONTENT_RENAME;
            // Take the empty profile, three bytes long: read as a rename it states a name of 0
            // bytes, which calls for 2 bytes in all, so the third makes it malformed.
            EXPECT_FALSE(decodes_somewhere(wrong));
        }
        if (g.fixed_total) {
            Bytes longer = g.bytes, shorter = g.bytes;
            longer.push_back(0);
            shorter.pop_back();
            EXPECT_FALSE(decodes_somewhere(longer));
            EXPECT_FALSE(decodes_somewhere(shorter));
        }
        /* An encoder given one byte too little room writes nothing. */
        Bytes small(g.length - 1 ? g.length - 1 : 1);
        long flag_at;
        // One-byte samples are left out, as one byte less is no room at all; EncodersRefuse tries
        // that for account gone. For the others the block has exactly length - 1 bytes, so a write
        // past the stated room would also leave the block.
        if (g.length > 1) {
            EXPECT_EQ(contentcheck::reencode(g.bytes[0], g.bytes.data(), g.bytes.size(), small.data(), g.length - 1,
                                             &flag_at),
                      contentcheck::ENCODE_FAILED);
        }
    }
}

TEST(ContentCodec, DecodedFields) {
    auto goods = good_contents();
    // Returns a reference into goods, which therefore has to outlive its use. An unknown name
    // records a failure and yields an empty static vector, so the reference is valid even then.
    auto find = [&](const char *name) -> const Bytes & {
        for (auto &g : goods)
            if (!strcmp(g.name, name)) return g.bytes;
        static Bytes none;
        ADD_FAILURE() << name;
        return none;
    };
    const char *t = nullptr;
    // Starts at a value other than 0, so the check below proves that the decoder wrote the length.
    size_t tl = 99;
    const Bytes &e = find("empty text");
    EXPECT_EQ(content_decode_text(e.data(), e.size(), &t, &tl), 0);
    EXPECT_EQ(tl, 0u);

    media_desc d;
    const Bytes &f = find("file full");
    ASSERT_EQ(content_decode_file(f.data(), f.size(), &d), 0);
    // Built with the same arguments as the sample, and so with the same seeds, which is what makes
    // the references comparable.
    media_desc want = media(127, 255, true);
    EXPECT_TRUE(ref_eq(d.ref, want.ref));
    EXPECT_EQ(d.ref.plaintext_size, 0x123456789Aull);
    EXPECT_EQ(strlen(d.mime_type), 127u);
    EXPECT_EQ(strlen(d.file_name), 255u);
    EXPECT_EQ(d.has_thumbnail, 1);
    EXPECT_TRUE(ref_eq(d.thumbnail, want.thumbnail));
    EXPECT_EQ(d.thumbnail_width, 65535u);
    EXPECT_EQ(d.thumbnail_height, 1u);

    uint8_t id[16];
    uint64_t mid = 0;
    int add = -1;
    char name33[33], name32[32];
    const Bytes &r = find("reaction 32");
    EXPECT_EQ(content_decode_reaction(r.data(), r.size(), id, &mid, &add, name33, sizeof name33), 0);
    EXPECT_STREQ(name33, "abcdefghijklmnopqrstuvwxyz_01234");
    EXPECT_EQ(add, 1); /* any nonzero add is written as 1 */
    EXPECT_EQ(mid, kMsg);
    EXPECT_EQ(memcmp(id, kId, 16), 0);
    // With its terminator the name needs 33 bytes. A buffer of 32 is refused; the name is not cut
    // to fit.
    EXPECT_EQ(content_decode_reaction(r.data(), r.size(), id, &mid, &add, name32, sizeof name32), -3);

    voice_desc v;
    const Bytes &vb = find("voice 100");
    ASSERT_EQ(content_decode_voice(vb.data(), vb.size(), &v), 0);
    // The MIME type and the empty file name come from the decoder: the reference, the numbers and
    // the waveform already account for all 266 bytes.
    EXPECT_STREQ(v.media.mime_type, "audio/x-adpcm");
    EXPECT_EQ(v.media.file_name[0], 0);
    EXPECT_EQ(v.duration_ms, 61000u);
    EXPECT_EQ(v.sample_rate, 48000u);
    EXPECT_EQ(v.waveform_length, 100);
    // The last sample is 99 * 2 = 198, so the waveform arrived whole and in unsigned bytes.
    EXPECT_EQ(v.waveform[99], 198);

    static link_preview l;
    const Bytes &lb = find("link image");
    ASSERT_EQ(content_decode_link(lb.data(), lb.size(), &l), 0);
    EXPECT_STREQ(l.url, "https://example.org/");
    EXPECT_EQ(l.has_image, 1);
    // This too is supplied by the decoder, as the 192 bytes of the sample leave no room for a MIME
    // type.
    EXPECT_STREQ(l.image.mime_type, "image/png");
    EXPECT_EQ(l.image_width, 70000u);
    EXPECT_EQ(l.image_height, 0xFFFFFFFFu);

    sticker_ref s;
    const Bytes &sb = find("sticker 12");
    ASSERT_EQ(content_decode_sticker(sb.data(), sb.size(), &s), 0);
    EXPECT_EQ(s.pack_version, 7u);
    EXPECT_STREQ(s.name, "cat_waving_2");

    uint8_t key[32];
    const uint8_t *inner = nullptr;
    size_t il = 0;
    const Bytes &tb = find("targeted edit");
    ASSERT_EQ(content_decode_targeted(tb.data(), tb.size(), key, &inner, &il), 0);
    // The inner content is not copied: the pointer leads into the input, behind the type byte and
    // the 32-byte key, so it is valid no longer than the input buffer.
    EXPECT_EQ(inner, tb.data() + 33);
    EXPECT_EQ(il, 28u);
    EXPECT_EQ(key[31], 0x42);

    uint8_t change = 0, who[16];
    const Bytes &mb = find("member added back");
    ASSERT_EQ(content_decode_member_change(mb.data(), mb.size(), &change, who), 0);
    EXPECT_EQ(change, MEMBER_CHANGE_ADDED_BACK);
    EXPECT_EQ(memcmp(who, kId, 16), 0);
}

TEST(ContentCodec, EncodersRefuse) {
    uint8_t out[4200];
    std::string name65(65, 'n'), status129(129, 's'), rename64(64, 'r');
    // One character above the limit of 64; the next line does the same for the status limit of
    // 128.
    EXPECT_EQ(content_encode_profile(name65.data(), 65, nullptr, 0, out, sizeof out), 0u);
    EXPECT_EQ(content_encode_profile(nullptr, 0, status129.data(), 129, out, sizeof out), 0u);
    // Two one-character strings need 1 + 1 + 1 + 1 + 1 = 5 bytes, one more than offered.
    EXPECT_EQ(content_encode_profile("a", 1, "b", 1, out, 4), 0u);
    EXPECT_EQ(content_encode_rename(rename64.data(), 64, out, sizeof out), 0u);
    EXPECT_EQ(content_encode_text("ab", 2, out, 2), 0u);
    // A null pointer is refused because its length is not 0. With length 0 it is accepted, as the
    // empty text sample shows.
    EXPECT_EQ(content_encode_text(nullptr, 2, out, 9), 0u);
    EXPECT_EQ(content_encode_delete(kId, 1, out, 24), 0u);
    // Reaction names have 1 to 32 characters and no capitals; this and the next two lines break
    // the lower limit, the character rule and the upper limit in turn.
    EXPECT_EQ(content_encode_reaction(kId, 1, 1, "", out, sizeof out), 0u);
    EXPECT_EQ(content_encode_reaction(kId, 1, 1, "Thumbs", out, sizeof out), 0u);
    EXPECT_EQ(content_encode_reaction(kId, 1, 1, "abcdefghijklmnopqrstuvwxyz_012345", out, sizeof out), 0u);
    EXPECT_EQ(content_encode_reply(nullptr, 1, "x", 1, out, sizeof out), 0u);
    EXPECT_EQ(content_encode_edit(kId, 1, nullptr, 1, out, sizeof out), 0u);
    EXPECT_EQ(content_encode_member_change(3, kId, out, sizeof out), 0u);
    EXPECT_EQ(content_encode_member_change(MEMBER_CHANGE_ADDED, nullptr, out, sizeof out), 0u);
    EXPECT_EQ(content_encode_member_change(MEMBER_CHANGE_ADDED, kId, out, CONTENT_MEMBER_CHANGE_SIZE - 1), 0u);
    EXPECT_EQ(content_encode_account_gone(out, 0), 0u);

    /* Thumbnail sizes that do not fit 16 bits are refused, not cut. */
    media_desc d = media(9, 4, true);
    // Cut to 16 bits, 65536 would turn into 0, and 0x10001 further down into 1, which looks like a
    // valid size.
    d.thumbnail_width = 65536;
    EXPECT_EQ(content_encode_file(&d, out, sizeof out), 0u);
    d.thumbnail_width = 1;
    d.thumbnail_height = 0x10001;
    EXPECT_EQ(content_encode_file(&d, out, sizeof out), 0u);
    EXPECT_EQ(content_encode_avatar(&d, out, sizeof out), 159u + 13); /* no thumbnail travels */
    d.thumbnail_height = 65535;
    // The strings take 9 + 4 = 13 bytes, so the file needs 333: 332 is refused and 333 is just
    // enough.
    EXPECT_EQ(content_encode_file(&d, out, 320 + 13 - 1), 0u);
    EXPECT_EQ(content_encode_file(&d, out, 320 + 13), 320u + 13);

    voice_desc v;
    memset(&v, 0, sizeof v);
    // The rest of the struct is zero, which the encoder accepts below, so the refusal is due to
    // the waveform count alone.
    v.waveform_length = 101;
    EXPECT_EQ(content_encode_voice(&v, out, sizeof out), 0u);
    /* Rates voice is never recorded at, and previews whose address would
     * open something else than a web page. */
    v.waveform_length = 0;
    // The comma expression stores the rate first and then hands over the same struct.
    for (uint32_t rate : {1u, VOICE_RATE_MIN - 1, VOICE_RATE_MAX + 1, 0xFFFFFFFFu})
        EXPECT_EQ(content_encode_voice((v.sample_rate = rate, &v), out, sizeof out), 0u) << rate;
    // Zero is accepted although it lies below VOICE_RATE_MIN, so the range check must make an
    // exception for it.
    for (uint32_t rate : {0u, VOICE_RATE_MIN, 16000u, VOICE_RATE_MAX})
        EXPECT_EQ(content_encode_voice((v.sample_rate = rate, &v), out, sizeof out), (size_t)VOICE_CONTENT_MIN) << rate;
    static link_preview lp;
    // Besides other schemes the list has an empty address, and web addresses spoilt by a space or
    // a line break.
    for (const char *url : {"kestrune-conv:000102030405060708090a0b0c0d0e0f", "", "javascript:alert(1)",
                            "file:///etc/passwd", "https://exa mple.org/", "https://example.org/\nx"}) {
        memset(&lp, 0, sizeof lp);
        snprintf(lp.url, sizeof lp.url, "%s", url);
        EXPECT_EQ(content_encode_link(&lp, out, sizeof out), 0u) << url;
    }

    uint8_t key[32] = {0};
    uint8_t text[3] = {CONTENT_TEXT, 'h', 'i'};
    // The samples wrap a delete and an edit; a text may not be wrapped, and neither may an empty
    // content.
    EXPECT_EQ(content_encode_targeted(key, text, 3, out, sizeof out), 0u);
    EXPECT_EQ(content_encode_targeted(key, text, 0, out, sizeof out), 0u);

    // A hyphen is not allowed in a sticker name, while the underscore is, as cat_waving_2 shows.
    sticker_ref s = {1, "bad-name"};
    EXPECT_EQ(content_encode_sticker(&s, out, sizeof out), 0u);
    s = {1, ""};
    EXPECT_EQ(content_encode_sticker(&s, out, sizeof out), 0u);
}

/* A link text that fills its whole field (no terminator inside it) is cut to
 * the limit, and never inside a UTF-8 character. */
TEST(ContentCodec, LinkCutsOnCharacterBoundaries) {
    static link_preview l, back;
    memset(&l, 0, sizeof l);
    /* 199 ASCII bytes then a 2-byte character: 201 bytes, the limit is 200. */
    std::string title(199, 'a');
    title += "\xC3\xA9";
    // The copy fills the whole field, so the string has to be at least as long as the field, or
    // memcpy would read past its end.
    memcpy(l.title, title.data(), sizeof l.title);
    /* 125 four-byte characters: the cut at 500 falls on a boundary. */
    std::string desc;
    for (int i = 0; i < 125; i++)
        desc += "\xF0\x9F\x98\x80";
    desc += "z";
    memcpy(l.description, desc.data(), sizeof l.description);
    /* URL: 1022 bytes then a 3-byte character straddling the limit. */
    std::string url = "https://example.org/" + std::string(1002, 'u');
    url += "\xE2\x82\xAC";
    memcpy(l.url, url.data(), sizeof l.url);
    uint8_t out[2000];
    size_t n = content_encode_link(&l, out, sizeof out);
    // The title loses both bytes of its last character, since byte 200 would be half of it. The
    // description loses just the z. The URL has 20 + 1002 = 1022 bytes before a character that
    // would end at 1025, past the limit of 1024, so it stops at 1022.
    ASSERT_EQ(n, 8u + 1022 + 199 + 500);
    ASSERT_EQ(content_decode_link(out, n, &back), 0);
    EXPECT_EQ(strlen(back.title), 199u);
    EXPECT_EQ(strlen(back.description), 500u);
    EXPECT_EQ(strlen(back.url), 1022u);
    EXPECT_TRUE(q_utf8_valid(back.title, strlen(back.title)));
    EXPECT_TRUE(q_utf8_valid(back.description, strlen(back.description)));
    EXPECT_EQ(content_encode_link(&l, out, n - 1), 0u);
}

TEST(ContentCodec, MalformedInputs) {
    auto goods = good_contents();
    // Returns a copy, so a case can damage its bytes without touching the sample that later cases
    // start from.
    auto get = [&](const char *name) {
        for (auto &g : goods)
            if (!strcmp(g.name, name)) return g.bytes;
        return Bytes();
    };
    struct Bad {
        // Owns its text, because some names are put together at run time from a rate or an
        // address.
        std::string name;
        Bytes bytes;
    };
    std::vector<Bad> bad;
    bad.push_back({"empty input", {}});
    Bytes b = get("file empty");
    // Byte 157 follows the type byte and the 156-byte reference and holds the MIME length. The
    // record is extended to match the new length, so it is not simply cut short.
    b[157] = 128;
    b.resize(159 + 128);
    bad.push_back({"MIME length 128", b});
    b = get("file empty");
    b.resize(157);
    bad.push_back({"file without MIME length", b});
    b = get("file empty");
    // A file without a thumbnail ends after its strings. A flag of 0 would be a second way to
    // write the same file, so it is rejected.
    b.push_back(0);
    bad.push_back({"file with flag byte 0", b});
    b = get("file full");
    b[159 + 127 + 255] = 0;
    bad.push_back({"file thumbnail flag 0", b});
    b = get("file full");
    b[0] = CONTENT_AVATAR;
    bad.push_back({"avatar with thumbnail", b});
    b = get("file empty");
    // The decoded strings end at their first zero byte, so this MIME type would shrink to one
    // character and could not be encoded to the same bytes again.
    b[157] = 2;
    b.insert(b.begin() + 158, {'a', 0});
    bad.push_back({"MIME with a NUL", b});
    b = get("reaction 1");
    // In a reaction byte 25 is the add flag, byte 26 the name length and byte 27 the first
    // character, after 1 + 16 + 8 bytes of type, id and message number.
    b[25] = 2;
    bad.push_back({"reaction flag 2", b});
    b = get("reaction 1");
    b[27] = 'X';
    bad.push_back({"reaction capital", b});
    b = get("reaction 1");
    b[26] = 0;
    b.pop_back();
    bad.push_back({"reaction empty name", b});
    b = get("reaction 32");
    // The added character keeps the total in step with the stated length, which leaves the limit
    // of 32 as the broken rule.
    b[26] = 33;
    b.push_back('a');
    bad.push_back({"reaction 33", b});
    b = get("delete");
    b.push_back(0);
    bad.push_back({"delete 26", b});
    b = get("voice 100");
    // Byte 165 is the waveform count, behind the reference and two 4-byte numbers. One more byte
    // is added so that the total fits the count of 101.
    b[165] = 101;
    b.push_back(0);
    bad.push_back({"voice waveform 101", b});
    b = get("voice 0");
    b.resize(100);
    bad.push_back({"voice short", b});
    /* A rate of 1 Hz played a second of samples for hours. */
    for (uint32_t rate : {1u, VOICE_RATE_MIN - 1, VOICE_RATE_MAX + 1}) {
        b = get("voice 0");
        // The rate sits at 1 + 156 + 4 = 161, behind the duration.
        be_put32(b.data() + 161, rate);
        bad.push_back({"voice at " + std::to_string(rate) + " Hz", b});
    }
    /* A preview's address that a tap would open as another conversation,
     * or as no web page at all. */
    for (const std::string url : {"kestrune-conv:000102030405060708090a0b0c0d0e0f", "javascript:alert(1)", "",
                                  "https://example.org/\nsecond line"}) {
        // Built by hand because the encoder refuses these addresses. The length takes two bytes,
        // high byte first: the 19 characters of javascript:alert(1) give 0 and 19.
        b = {CONTENT_LINK, (uint8_t)(url.size() >> 8), (uint8_t)url.size()};
        b.insert(b.end(), url.begin(), url.end());
        // Five zero bytes finish the record: the lengths of an empty title and description, and
        // the image flag.
        b.insert(b.end(), {0, 0, 0, 0, 0});
        bad.push_back({"link to " + url, b});
    }
    b = get("link image");
    b.resize(28);
    b.push_back(0);
    bad.push_back({"link flag 0 with trailing byte", b});
    b = get("link image");
    b.pop_back();
    bad.push_back({"link image short", b});
    b = get("link max");
    be_put16(b.data() + 1, 1025);
    b.push_back(0);
    bad.push_back({"link URL 1025", b});
    // States an address of 5 bytes but holds one, so the decoder has to check the length against
    // what is left.
    b = {CONTENT_LINK, 0, 5, 'a'};
    bad.push_back({"link URL past the end", b});
    b = get("profile empty");
    b[1] = 65;
    // The zero status length stays behind the inserted name, so the record is whole except for the
    // name being one too long.
    b.insert(b.begin() + 2, 65, 'n');
    bad.push_back({"profile name 65", b});
    // Ends right after the name, where the status length byte is due.
    b = {CONTENT_PROFILE, 2, 'a', 'b'};
    bad.push_back({"profile no status length", b});
    b = {CONTENT_RENAME, 64};
    b.insert(b.end(), 64, 'r');
    bad.push_back({"rename 64", b});
    b = get("targeted delete");
    // Byte 33 is the type of the inner content, which may not be a text.
    b[33] = CONTENT_TEXT;
    bad.push_back({"targeted text", b});
    b = get("targeted delete");
    b.resize(33);
    bad.push_back({"targeted no inner", b});
    b = get("sticker 12");
    // The name starts at byte 6, after type, version and length, so this hits its third character.
    b[8] = '-';
    bad.push_back({"sticker hyphen", b});
    b = get("sticker 12");
    b[5] = 0;
    b.resize(6);
    bad.push_back({"sticker empty name", b});
    // A reply needs 1 + 16 + 8 = 25 bytes before its text; this is one short.
    bad.push_back({"reply short", Bytes(24, CONTENT_REPLY)});
    bad.push_back({"device-key prefix", Bytes(40, CONTENT_DEVICE_KEY)});
    bad.push_back({"type 0", {0}});
    bad.push_back({"type 17", {17, 1}});
    for (const uint8_t change : {0, 3}) {
        b = get("member added");
        b[1] = change;
        bad.push_back({"member change 0 or 3", b});
    }
    b = get("account gone");
    b.push_back(0);
    bad.push_back({"account gone with a byte more", b});
    for (const Bad &x : bad) {
        SCOPED_TRACE(x.name);
        /* Copy into an exact-size heap block so any read past the end
         * shows under the address sanitizer. */
        std::unique_ptr<uint8_t[]> exact(new uint8_t[x.bytes.empty() ? 1 : x.bytes.size()]);
        if (!x.bytes.empty()) memcpy(exact.get(), x.bytes.data(), x.bytes.size());
        // Starts out true, so the check below fails unless the call sets it to false.
        bool accepted = true;
        // Empty input is passed as a null pointer with size 0, which has to be rejected without
        // being read.
        EXPECT_TRUE(contentcheck::roundtrip_ok(x.bytes.empty() ? nullptr : exact.get(), x.bytes.size(), &accepted));
        EXPECT_FALSE(accepted);
    }

    /* A link preview whose flag is any nonzero value carries an image. */
    b = get("link image");
    b[28] = 7;
    static link_preview l;
    EXPECT_EQ(content_decode_link(b.data(), b.size(), &l), 0);
    EXPECT_EQ(l.has_image, 1);
    bool accepted = false;
    EXPECT_TRUE(contentcheck::roundtrip_ok(b.data(), b.size(), &accepted));
    EXPECT_TRUE(accepted);
}

TEST(ContentCodec, MediaReference) {
    media_desc d = media(3, 3, true), back;
    uint8_t block[MEDIA_REF_SIZE];
    media_ref_encode(block, &d);
    // The fixed offsets pin the layout down, which a round trip alone would not: two codecs wrong
    // in the same way would still agree. Both numbers are stored with the high byte first.
    EXPECT_EQ(be_get32(block + 80), 0xA1B2C3D4u);
    EXPECT_EQ(be_get64(block + 84), 0x123456789Aull);
    // Fills the target with a known byte, so a decoder that wrote outside the reference would be
    // noticed.
    memset(&back, 0x5A, sizeof back);
    media_ref_decode(block, &back);
    EXPECT_TRUE(ref_eq(back.ref, d.ref));
    EXPECT_EQ((uint8_t)back.mime_type[0], 0x5A); /* nothing else touched */
    EXPECT_EQ(testsupport::to_hex(block + 16, 4), testsupport::to_hex(d.ref.blob_id.b, 4));
}
