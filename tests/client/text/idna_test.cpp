/* Punycode against the sample strings of RFC 3492 (section 7.1), and hosts
 * turned into their ASCII ("xn--") form for showing where a link goes. */
#include "idna.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "q_utf8.h"

namespace {

std::vector<uint32_t> code_points(const std::string &utf8) {
    std::vector<uint32_t> out;
    const unsigned char *p = (const unsigned char *)utf8.data();
    size_t left = utf8.size();
    while (left > 0) {
        uint32_t cp = 0;
        const int n = q_utf8_decode(p, left, &cp);
        if (n <= 0) return {};
        out.push_back(cp);
        p += n;
        left -= (size_t)n;
    }
    return out;
}

/* The RFC writes some samples with upper-case letters as mixed-case
 * annotations, which this encoder does not make: those are given here in
 * lower case. Basic code points keep their case. */
TEST(Punycode, RfcSampleStrings) {
    const struct {
        const char *what;
        std::vector<uint32_t> input;
        const char *want;
    } cases[] = {
        {"(A) Arabic (Egyptian)",
         {0x0644, 0x064A, 0x0647, 0x0645, 0x0627, 0x0628, 0x062A, 0x0643, 0x0644, 0x0645, 0x0648, 0x0634, 0x0639,
          0x0631, 0x0628, 0x064A, 0x061F},
         "egbpdaj6bu4bxfgehfvwxn"},
        {"(B) Chinese (simplified)",
         {0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587},
         "ihqwcrb4cv8a8dqg056pqjye"},
        {"(C) Chinese (traditional)",
         {0x4ED6, 0x5011, 0x7232, 0x4EC0, 0x9EBD, 0x4E0D, 0x8AAA, 0x4E2D, 0x6587},
         "ihqwctvzc91f659drss3x8bo0yb"},
        {"(D) Czech",
         {0x0050, 0x0072, 0x006F, 0x010D, 0x0070, 0x0072, 0x006F, 0x0073, 0x0074, 0x011B, 0x006E,
          0x0065, 0x006D, 0x006C, 0x0075, 0x0076, 0x00ED, 0x010D, 0x0065, 0x0073, 0x006B, 0x0079},
         "Proprostnemluvesky-uyb24dma41a"},
        {"(E) Hebrew",
         {0x05DC, 0x05DE, 0x05D4, 0x05D4, 0x05DD, 0x05E4, 0x05E9, 0x05D5, 0x05D8, 0x05DC, 0x05D0,
          0x05DE, 0x05D3, 0x05D1, 0x05E8, 0x05D9, 0x05DD, 0x05E2, 0x05D1, 0x05E8, 0x05D9, 0x05EA},
         "4dbcagdahymbxekheh6e0a7fei0b"},
        {"(G) Japanese",
         {0x306A, 0x305C, 0x307F, 0x3093, 0x306A, 0x65E5, 0x672C, 0x8A9E, 0x3092, 0x8A71, 0x3057, 0x3066, 0x304F,
          0x308C, 0x306A, 0x3044, 0x306E, 0x304B},
         "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
        {"(I) Russian", code_points("почемужеонинеговорятпорусски"), "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
        {"(J) Spanish", code_points("PorquénopuedensimplementehablarenEspañol"),
         "PorqunopuedensimplementehablarenEspaol-fmd56a"},
        {"(K) Vietnamese", code_points("TạisaohọkhôngthểchỉnóitiếngViệt"),
         "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
        {"(L) 3<nen>B<gumi><kinpachi><sensei>",
         {0x0033, 0x5E74, 0x0042, 0x7D44, 0x91D1, 0x516B, 0x5148, 0x751F},
         "3B-ww4c5e180e575a65lsy2b"},
        {"(M) <amuro><namie>-with-SUPER-MONKEYS", code_points("安室奈美恵-with-SUPER-MONKEYS"),
         "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
        {"(O) <hitotsu><yane><no><shita>2", code_points("ひとつ屋根の下2"), "2-u9tlzr9756bt3uc0v"},
        {"(P) Maji<de>Koi<suru>5<byou><mae>",
         {0x004D, 0x0061, 0x006A, 0x0069, 0x3067, 0x004B, 0x006F, 0x0069, 0x3059, 0x308B, 0x0035, 0x79D2, 0x524D},
         "MajiKoi5-783gue6qz075azm5e"},
        {"(Q) <pafii>de<runba>",
         {0x30D1, 0x30D5, 0x30A3, 0x30FC, 0x0064, 0x0065, 0x30EB, 0x30F3, 0x30D0},
         "de-jg4avhby1noc0d"},
        {"(R) <sono><supiido><de>", {0x305D, 0x306E, 0x30B9, 0x30D4, 0x30FC, 0x30C9, 0x3067}, "d9juau41awczczp"},
        {"(S) -> $1.00 <-",
         {0x002D, 0x003E, 0x0020, 0x0024, 0x0031, 0x002E, 0x0030, 0x0030, 0x0020, 0x003C, 0x002D},
         "-> $1.00 <--"},
        {"a code point above the BMP", {0x1F600}, "e28h"},
    };
    for (const auto &c : cases) {
        ASSERT_FALSE(c.input.empty()) << c.what;
        char out[128];
        size_t length = 0;
        ASSERT_EQ(punycode_encode(c.input.data(), c.input.size(), out, sizeof out, &length), IDNA_OK) << c.what;
        EXPECT_EQ(std::string(out), c.want) << c.what;
        EXPECT_EQ(length, strlen(c.want)) << c.what;
    }
}

TEST(Punycode, RefusesWhatItCannotEncode) {
    const uint32_t japanese[] = {0x306A, 0x305C, 0x307F};
    char out[64];
    size_t length = 99;
    /* "c9j1a2d" needs 8 bytes with its terminator: 7 are too few, and the
     * output is left empty. */
    EXPECT_EQ(punycode_encode(japanese, 3, out, 7, &length), IDNA_ERR_SPACE);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(punycode_encode(japanese, 3, out, 8, &length), IDNA_OK);
    EXPECT_STREQ(out, "c9j1a2d");
    EXPECT_EQ(length, 7u);
    const uint32_t surrogate[] = {0x61, 0xD800};
    EXPECT_EQ(punycode_encode(surrogate, 2, out, sizeof out, nullptr), IDNA_ERR_INPUT);
    const uint32_t beyond[] = {0x110000};
    EXPECT_EQ(punycode_encode(beyond, 1, out, sizeof out, nullptr), IDNA_ERR_INPUT);
    EXPECT_EQ(punycode_encode(nullptr, 1, out, sizeof out, nullptr), IDNA_ERR_ARG);
    EXPECT_EQ(punycode_encode(japanese, 3, nullptr, 8, nullptr), IDNA_ERR_ARG);
    EXPECT_EQ(punycode_encode(japanese, 3, out, 0, nullptr), IDNA_ERR_ARG);
    EXPECT_EQ(punycode_encode(japanese, 0, out, sizeof out, &length), IDNA_OK);
    EXPECT_STREQ(out, "");
    EXPECT_STRNE(idna_text(IDNA_ERR_SPACE), idna_text(IDNA_ERR_INPUT));
    EXPECT_NE(idna_text(12345), nullptr);
}

/* A host as a link confirmation shows it: every label holding a non-ASCII
 * character as "xn--" and its punycode, so that a look-alike letter can
 * not pass for the ASCII one. */
TEST(IdnaHost, LookAlikeHostsShowTheirAsciiForm) {
    const struct {
        const char *host;
        const char *want;
    } cases[] = {
        {"yourbank.example", "yourbank.example"},
        {"p\xD0\xB0ypal.com", "xn--pypal-4ve.com"}, /* Cyrillic a */
        {"www.b\xC3\xBC"
         "cher.example",
         "www.xn--bcher-kva.example"}, /* u with diaeresis */
        {"\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", "xn--r8jz45g.xn--zckzah"},
        {"paypal\xE2\x80\x8B.com", "xn--paypal-gf0c.com"}, /* a zero-width space in the label */
        {"bank\xE3\x80\x82"
         "example",
         "bank.example"}, /* an ideographic full stop is a dot */
        /* ASCII letters are lowered; other letters are encoded as they are */
        {"B\xC3\x9C"
         "CHER.Example",
         "xn--bcher-2pa.example"},
        {"YourBank.Example", "yourbank.example"},
        {"2001:db8::1", "2001:db8::1"},
        {"a..b", "a..b"},
    };
    for (const auto &c : cases) {
        char out[IDNA_HOST_ASCII_SIZE];
        ASSERT_EQ(idna_host_ascii(c.host, out, sizeof out), IDNA_OK) << c.host;
        EXPECT_EQ(std::string(out), c.want) << c.host;
    }
}

TEST(IdnaHost, RefusesBrokenTextAndShortOutput) {
    char out[64];
    EXPECT_EQ(idna_host_ascii("bad\xC3.example", out, sizeof out), IDNA_ERR_INPUT);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(idna_host_ascii("p\xD0\xB0ypal.com", out, 10), IDNA_ERR_SPACE);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(idna_host_ascii("p\xD0\xB0ypal.com", out, 18), IDNA_OK); /* 17 bytes and the terminator */
    EXPECT_STREQ(out, "xn--pypal-4ve.com");
    EXPECT_EQ(idna_host_ascii(nullptr, out, sizeof out), IDNA_ERR_ARG);
    EXPECT_EQ(idna_host_ascii("a.example", nullptr, 8), IDNA_ERR_ARG);
}

}  // namespace
