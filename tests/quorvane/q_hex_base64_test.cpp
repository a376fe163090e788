/*
 * Tests the hex and Base64 converters and the ASCII character helpers against fixed vectors, round
 * trips and bad input. Two small wrappers turn the Base64 functions into string-to-string calls
 * and release the buffers, so that many checks there compare plain strings. The allocating hex
 * decoder skips white space and rejects bad digits, whereas the Base64 decoder stops at the first
 * character outside its alphabet and keeps what it has.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "crypto_support.h"
#include "q_base64.h"
#include "q_hex.h"

using cryptotest::LogCapture;

namespace {

Q_STR *qs(const std::string &s) { return char_to_qstr(s.c_str()); }

std::string b64(const std::string &in) {
    Q_STR *src = nullptr;
    // Passes the length, because the input may hold zero bytes that would end a C string early.
    char_to_qstr_ex(in.data(), in.size(), &src);
    Q_STR *enc = q_base64_encode(src);
    // "<null>" keeps a failed call apart from an empty result.
    std::string out = enc ? std::string(enc->data, enc->written) : "<null>";
    free_qstr(&src);
    if (enc) free_qstr(&enc);
    return out;
}

std::string unb64(const std::string &in) {
    Q_STR *src = qs(in);
    Q_STR *dec = q_base64_decode(src);
    std::string out = dec ? std::string(dec->data, dec->written) : "<null>";
    free_qstr(&src);
    if (dec) free_qstr(&dec);
    return out;
}

TEST(Hex, EncodeLowercaseAndSizes) {
    const unsigned char in[] = {0x00, 0xAB, 0xFF};
    Q_STR *s = q_hex_encode(in, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->data, "00abff");
    EXPECT_EQ(s->written, 6u);
    // length counts the terminator: 3 bytes give 6 digits plus 1.
    EXPECT_EQ(s->length, 7u);
    free_qstr(&s);

    s = q_hex_encode(nullptr, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->written, 0u);
    free_qstr(&s);
}

TEST(Hex, EncodeErrors) {
    LogCapture log;
    EXPECT_EQ(q_hex_encode(nullptr, 4), nullptr);
    EXPECT_TRUE(log.has("q_hex_encode: NULL data with len 4"));
    const unsigned char b = 1;
    // Doubling this size would wrap to 0 in size_t, so it must be refused by size alone; just one
    // byte stands behind the pointer.
    EXPECT_EQ(q_hex_encode(&b, SIZE_MAX / 2 + 1), nullptr);
    EXPECT_TRUE(log.has("too large"));
}

TEST(Hex, EncodeToNeedsRoomForTerminator) {
    const unsigned char in[] = {0x12, 0x34};
    char buf[5];
    LogCapture log;
    // Two bytes need 4 digits and a terminator, so 4 is one short and 5 is an exact fit.
    EXPECT_EQ(q_hex_encode_to(buf, 4, in, 2), 0u);
    EXPECT_TRUE(log.has("q_hex_encode_to: buffer 4 too small for 2 bytes"));
    EXPECT_EQ(q_hex_encode_to(buf, 5, in, 2), 4u);
    EXPECT_STREQ(buf, "1234");
}

TEST(Hex, DecodeTable) {
    struct Case {
        const char *text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"", true, ""},
        {"00abFF", true, std::string("\x00\xab\xff", 3)},
        {" 0 1\n\t2 3 ", true, "\x01\x23"},
        {"a\nb", true, "\xab"},
        {"   \n ", true, ""},
        {"abc", false, ""},
        {"12zz", false, ""},
    };
    for (const Case &c : cases) {
        // Starts at 99 so that a failed decode has to be seen setting it to 0.
        size_t len = 99;
        unsigned char *out = q_hex_decode(c.text, &len);
        EXPECT_EQ(out != nullptr, c.ok) << c.text;
        if (out) {
            EXPECT_EQ(std::string((char *)out, len), c.bytes) << c.text;
            EXPECT_EQ(out[len], 0);
            free(out);
        } else {
            EXPECT_EQ(len, 0u);
        }
    }
}

TEST(Hex, DecodeMessages) {
    LogCapture log;
    EXPECT_EQ(q_hex_decode("12 3g", nullptr), nullptr);
    // The offset counts the space: '1', '2', ' ' and '3' fill 0 to 3, and 'g', 0x67, is at 4.
    EXPECT_TRUE(log.has("q_hex_decode: invalid hex character 0x67 at offset 4"));
    EXPECT_EQ(q_hex_decode("123", nullptr), nullptr);
    EXPECT_TRUE(log.has("q_hex_decode: odd hex digit count 3"));
}

TEST(Hex, DecodeTo) {
    unsigned char out[4] = {0};
    EXPECT_TRUE(q_hex_decode_to(out, 4, "deadBEEF", 4));
    EXPECT_EQ(memcmp(out, "\xde\xad\xbe\xef", 4), 0);
    EXPECT_FALSE(q_hex_decode_to(out, 4, "de ad", 2)); /* no white space here */
    EXPECT_FALSE(q_hex_decode_to(out, 4, "de", 2));    /* text too short */
    LogCapture log;
    EXPECT_FALSE(q_hex_decode_to(out, 1, "dead", 2));
    EXPECT_TRUE(log.has("q_hex_decode_to: buffer 1 too small for 2 bytes"));
}

TEST(Base64, Rfc4648Vectors) {
    const char *pairs[][2] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
    for (auto &p : pairs) {
        EXPECT_EQ(b64(p[0]), p[1]);
        EXPECT_EQ(unb64(p[1]), p[0]);
    }
}

TEST(Base64, RoundTripEveryLengthUpTo300) {
    std::string data;
    for (size_t len = 0; len <= 300; len++) {
        std::string enc = b64(data);
        // Each started group of 3 bytes gives 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
        ASSERT_EQ(enc.size(), (len + 2) / 3 * 4);
        ASSERT_EQ(unb64(enc), data) << "length " << len;
        // Varies the bytes and brings in a zero: 145 * 37 + 11 = 5376, a multiple of 256.
        data.push_back((char)(len * 37 + 11));
    }
}

TEST(Base64, ForgivingDecoder) {
    EXPECT_EQ(unb64("Zm9v\nYmFy"), "foo"); /* stops at the line break */
    EXPECT_EQ(unb64("Zm8=Zm9v"), "fo");    /* stops at padding */
    EXPECT_EQ(unb64("Zm9"), "fo");         /* unpadded: 3 chars, 2 bytes */
    EXPECT_EQ(unb64("Zg"), "f");           /* 2 chars, 1 byte */
    EXPECT_EQ(unb64("Z"), "");             /* a single char gives nothing */
    EXPECT_EQ(unb64("*Zm9v"), "");         /* empty run is not a failure */
}

TEST(Base64, Lengths) {
    Q_STR *s = qs("Zm9vYg==");
    // Gives room to decode into, not the exact size: 6 here, while the text holds 4 bytes.
    EXPECT_EQ(q_base64_decode_len(s), 6u);
    Q_STR *d = q_base64_decode(s);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->written, 4u);
    // Four bytes encode to 8 characters, and the terminator makes 9.
    EXPECT_EQ(q_base64_encode_len(d), 9u);
    free_qstr(&s);
    free_qstr(&d);
    LogCapture log;
    EXPECT_EQ(q_base64_encode_len(nullptr), 0u);
    EXPECT_EQ(q_base64_encode(nullptr), nullptr);
    EXPECT_EQ(q_base64_decode(nullptr), nullptr);
    EXPECT_TRUE(log.has("bufcoded"));
}

TEST(Base64, NoTerminatorInsideBuffer) {
    /* A string whose alphabet run fills the whole buffer has no detectable end. */
    Q_STR fake;
    // No zero byte follows the four letters, so reading past length would leave the array; the
    // struct lives on the stack and must not go to free_qstr.
    char data[4] = {'Z', 'm', '9', 'v'};
    fake.data = data;
    fake.length = 4;
    fake.written = 4;
    LogCapture log;
    EXPECT_EQ(q_base64_decode(&fake), nullptr);
    EXPECT_TRUE(log.has("could not detect end of bufcoded string"));
    EXPECT_EQ(q_base64_decode_len(&fake), 0u);
    EXPECT_TRUE(log.has("could not detect end of encoded string"));
}

TEST(Ascii, ClassesAndCaseIgnoreLocale) {
    // Runs over each byte value, so codes above 127 are proved to be no letters.
    for (int c = 0; c < 256; c++) {
        bool up = c >= 'A' && c <= 'Z', low = c >= 'a' && c <= 'z';
        EXPECT_EQ(ascii_is_upper((unsigned char)c), up ? 1 : 0);
        EXPECT_EQ(ascii_is_lower((unsigned char)c), low ? 1 : 0);
        EXPECT_EQ(ascii_is_alpha((unsigned char)c), (up || low) ? 1 : 0);
        EXPECT_EQ(ascii_to_upper((unsigned char)c), low ? c - 32 : c);
        EXPECT_EQ(ascii_to_lower((unsigned char)c), up ? c + 32 : c);
    }
    // 0xE9 is a letter in Latin-1, which a locale-aware toupper could change.
    EXPECT_EQ(ascii_to_upper(0xE9), 0xE9);
    EXPECT_EQ(ascii_to_upper('1'), '1');
}

}  // namespace
