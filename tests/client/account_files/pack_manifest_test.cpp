/*
 * Pins down the grammar of the emoji pack manifest, the values the parser yields, and the two
 * checks that tie a manifest to its signer and to its page images. The small helpers build a
 * manifest text around a valid header, so a test adds just the lines it is about. Parsing,
 * signature and page digest are separate steps: the parser accepts a made-up page hash, and the
 * signature is checked on the raw text without parsing it.
 */
#include "pack_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "q_digest.h"
#include "q_ecc.h"
#include "test_support.h"

namespace {

// The 64-byte digest becomes 128 lower-case hex digits, the form a page line requires.
std::string hash_of(const std::string &image) {
    uint8_t d[64];
    q_digest_blake2b512(image.data(), image.size(), d);
    return testsupport::to_hex(d, 64);
}

// Well formed but not the digest of a real image, which is enough because parsing does not compare
// it with one.
const std::string H = std::string(128, 'a');

// Version 3 and cell 32 are already given here, so a body that repeats either one tests the rule
// against duplicates.
std::string manifest(const std::string &body) { return "kestrune-emoji-pack-v1\nversion 3\ncell 32\n" + body; }

pack_manifest *parse(const std::string &text) { return pack_manifest_parse(text.data(), text.size()); }

// A refused text gives a null pointer, which is passed to pack_manifest_free as well.
bool accepted(const std::string &text) {
    pack_manifest *m = parse(text);
    pack_manifest_free(m);
    return m != nullptr;
}

TEST(PackManifest, RuleTable) {
    // A page of 4 by 4 has sixteen cells, so index 15 is the last one accepted and 16 is refused.
    const std::string page = "page p0 " + H + " 4 4\n";
    struct Case {
        const char *what;
        std::string text;
        bool ok;
    };
    // Limits are tested from both sides where they matter: cell 256 and 257, names of 32 and 33,
    // version 4294967295 and one more. At cell 256, 8 columns make a page 2048 pixels wide and
    // pass, while 9 make 2304 and fail. The mark "!" is not part of a name, so "!x" and "x" count
    // as duplicates.
    const Case cases[] = {
        {"header alone", "kestrune-emoji-pack-v1\n", false},
        {"minimal", manifest(""), true},
        {"no cell", "kestrune-emoji-pack-v1\nversion 1\n", false},
        {"byte-order mark", "\xef\xbb\xbf" + manifest(""), false},
        {"leading blank lines", "\n  \n" + manifest(""), true},
        {"cell 0", "kestrune-emoji-pack-v1\nversion 1\ncell 0\n", false},
        {"cell 256", "kestrune-emoji-pack-v1\nversion 1\ncell 256\n", true},
        {"cell 257", "kestrune-emoji-pack-v1\nversion 1\ncell 257\n", false},
        {"second cell", manifest("cell 32\n"), false},
        {"second version", manifest("version 3\n"), false},
        {"version too large for 32 bits", "kestrune-emoji-pack-v1\nversion 4294967296\ncell 1\n", false},
        {"version max", "kestrune-emoji-pack-v1\nversion 4294967295\ncell 1\n", true},
        {"signed number", "kestrune-emoji-pack-v1\nversion +3\ncell 1\n", false},
        {"page before cell", "kestrune-emoji-pack-v1\nversion 1\n" + page + "cell 32\n", false},
        {"page after entry", manifest(page + "entry a 0 0 -\n" + "page p1 " + H + " 1 1\n"), false},
        {"cols 9 at cell 256", "kestrune-emoji-pack-v1\nversion 1\ncell 256\npage p " + H + " 9 1\n", false},
        {"cols 8 at cell 256", "kestrune-emoji-pack-v1\nversion 1\ncell 256\npage p " + H + " 8 1\n", true},
        {"capital hex", manifest("page p " + std::string(127, 'a') + "A 1 1\n"), false},
        {"127 hex digits", manifest("page p " + std::string(127, 'a') + " 1 1\n"), false},
        {"page name of dots", manifest("page .. " + H + " 1 1\n"), false},
        {"page name .tmp", manifest("page a.tmp " + H + " 1 1\n"), false},
        {"duplicate page name", manifest(page + page), false},
        {"page name with slash", manifest("page a/b " + H + " 1 1\n"), false},
        {"entry on missing page", manifest(page + "entry a 1 0 -\n"), false},
        {"index = cols x rows", manifest(page + "entry a 0 16 -\n"), false},
        {"index last cell", manifest(page + "entry a 0 15 -\n"), true},
        {"keyword hyphen", manifest(page + "entry a 0 0 a-b\n"), false},
        {"keyword capital", manifest(page + "entry a 0 0 Smile\n"), false},
        {"four tokens", manifest(page + "entry a 0 0\n"), false},
        {"six tokens", manifest(page + "entry a 0 0 x y\n"), false},
        {"duplicate with hidden", manifest(page + "entry !x 0 0 -\nentry x 0 1 -\n"), false},
        {"name of 33", manifest(page + "entry " + std::string(33, 'n') + " 0 0 -\n"), false},
        {"name of 32", manifest(page + "entry " + std::string(32, 'n') + " 0 0 -\n"), true},
        {"unknown line", manifest("colour red\n"), false},
        {"CRLF", "kestrune-emoji-pack-v1\r\nversion 3\r\ncell 32\r\n", false},
        {"tab separator", manifest("page\tp " + H + " 1 1\n"), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(accepted(c.text), c.ok) << c.what;
}

TEST(PackManifest, ParsedFieldsAndSpacingDoNotMatter) {
    std::string body =
        "page p0 " + H + " 4 2\npage p1 " + H + " 1 1\nentry smile 0 7 face,happy\nentry !secret 1 0 -\n";
    std::string a = manifest(body);
    // Says the same as the first text, but with blank lines, runs of spaces and no newline at the
    // end. One set of expectations has to hold for both.
    std::string b = "kestrune-emoji-pack-v1\n\n   \nversion  3\ncell 32\n\npage p0   " + H + " 4 2\npage p1 " + H +
                    " 1 1\nentry smile 0 7 face,happy\n\nentry !secret 1 0 -";
    for (const std::string &text : {a, b}) {
        pack_manifest *m = parse(text);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(pack_manifest_version(m), 3u);
        EXPECT_EQ(pack_manifest_cell(m), 32u);
        ASSERT_EQ(pack_manifest_page_count(m), 2u);
        EXPECT_EQ(pack_manifest_page(m, 0)->columns, 4);
        EXPECT_EQ(pack_manifest_page(m, 0)->rows, 2);
        // The first two hex digits "aa" become the byte 0xaa.
        EXPECT_EQ(pack_manifest_page(m, 0)->hash[0], 0xaa);
        ASSERT_EQ(pack_manifest_entry_count(m), 2u);
        const pack_entry *e = pack_manifest_entry(m, 0);
        EXPECT_STREQ(e->name, "smile");
        EXPECT_EQ(e->cell_index, 7);
        EXPECT_STREQ(e->keywords, "face,happy");
        const pack_entry *hidden = pack_manifest_entry(m, 1);
        ASSERT_NE(hidden, nullptr);
        EXPECT_EQ(hidden->hidden, 1);
        // A keyword field of "-" stands for none and is stored as an empty string.
        EXPECT_STREQ(hidden->keywords, "");
        // The same pointer is expected, so the lookup hands out the manifest's own entry, which
        // lives until pack_manifest_free.
        EXPECT_EQ(pack_manifest_find(m, "smile"), e);
        EXPECT_EQ(pack_manifest_find(m, "secret"), nullptr) << "hidden entries are not found by name";
        EXPECT_EQ(pack_manifest_entry(m, 2), nullptr);
        pack_manifest_free(m);
    }
    EXPECT_EQ(pack_manifest_version(nullptr), 0u);
    EXPECT_EQ(pack_manifest_find(nullptr, "x"), nullptr);
    EXPECT_EQ(pack_manifest_parse(a.data(), 0), nullptr);
    // Blank lines are allowed, so this text is refused for its size: PACK_MANIFEST_MAX newlines
    // plus the header go over the limit.
    std::string huge = manifest(std::string(PACK_MANIFEST_MAX, '\n'));
    EXPECT_EQ(parse(huge), nullptr);
}

TEST(PackManifest, SignatureAndPageDigest) {
    uint8_t seed[32], pub[32], sig[64];
    ASSERT_EQ(q_ed25519_keypair(seed, pub), 0);
    // The digest check looks at bytes alone, so the image need not be a real PNG.
    std::string image = "pretend this is a PNG";
    std::string text = manifest("page p " + hash_of(image) + " 1 1\n");
    ASSERT_EQ(q_ed25519_sign(seed, text.data(), text.size(), sig), 0);
    EXPECT_EQ(pack_manifest_verify(text.data(), text.size(), sig, pub), 1);
    sig[10] ^= 1;
    EXPECT_EQ(pack_manifest_verify(text.data(), text.size(), sig, pub), 0);
    EXPECT_EQ(pack_manifest_verify(text.data(), 0, sig, pub), 0);

    pack_manifest *m = parse(text);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(pack_page_hash_ok(pack_manifest_page(m, 0), image.data(), image.size()), 1);
    image[0] ^= 1;
    EXPECT_EQ(pack_page_hash_ok(pack_manifest_page(m, 0), image.data(), image.size()), 0);
    pack_manifest_free(m);
}

TEST(PackManifest, ParseUintMax) {
    uint32_t v = 0;
    EXPECT_EQ(parse_uint_max("256", 256, &v), 1);
    EXPECT_EQ(v, 256u);
    EXPECT_EQ(parse_uint_max("257", 256, &v), 0);
    EXPECT_EQ(parse_uint_max("", 256, &v), 0);
    EXPECT_EQ(parse_uint_max("1 ", 256, &v), 0);
    EXPECT_EQ(parse_uint_max("-1", 256, &v), 0);
    // Twenty digits overflow 64 bits as well as 32, so a sum that silently wrapped round could not
    // be relied on here.
    EXPECT_EQ(parse_uint_max("99999999999999999999", UINT32_MAX, &v), 0);
    // Leading zeros are accepted: thirteen characters, but the value is still exactly the maximum.
    EXPECT_EQ(parse_uint_max("0004294967295", UINT32_MAX, &v), 1);
}

}  // namespace
