/*
 * Checks the text forms of a 32-byte recovery key and a 10-byte short code against a model written
 * in Python. The comparing tests build all their request lines first, run the interpreter once and
 * match the answers by position, so the order of input lines has to stay the order of the keys or
 * codes. The other tests need no interpreter: they alter a text that should parse and look at the
 * result code, where 0 is accepted, -1 malformed and -2 a failed check value. Buffers filled with
 * 0xEE beforehand show that a refused parse left them alone.
 */
#include "recovery_text.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto_core.h"
#include "test_support.h"

using namespace testsupport;

namespace {

/* Python's RFC 4648 base32 mapped onto Crockford's alphabet, grouped by
 * four; the recovery check value is BLAKE2b-512(label || key)[0..3). Input
 * lines: "R <label hex> <key hex>" or "S <code hex>"; one output line each. */
const char *ORACLE = R"PY(
import base64, hashlib, sys
STD = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
CRO = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
tr = str.maketrans(STD, CRO)
def text(b):
    s = base64.b32encode(b).decode().rstrip("=").translate(tr)
    return "-".join(s[i:i+4] for i in range(0, len(s), 4))
for line in sys.stdin:
    f = line.split()
    if f[0] == "R":
        label, key = bytes.fromhex(f[1]), bytes.fromhex(f[2])
        check = hashlib.blake2b(label + key, digest_size=64).digest()[:3]
        print(text(key + check))
    else:
        code = bytes.fromhex(f[1])
        print(text(code), hashlib.blake2b(code, digest_size=64).digest()[:32].hex())
)PY";

// A non-zero exit is reported with EXPECT, since ASSERT returns no value and would not compile in
// a function that returns a vector. The callers' check of the line count then stops the test.
std::vector<std::string> run_oracle(const std::string &input) {
    std::string out;
    int rc = run_command({debian_python(), "-c", ORACLE}, input, &out);
    EXPECT_EQ(rc, 0);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        // A last line without a newline is kept as well: the end of the output takes the newline's
        // place, and start becomes size + 1, which ends the loop.
        if (nl == std::string::npos) nl = out.size();
        lines.push_back(out.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

/* 16 zero bytes then the pattern 00001 00001 ..., so the text holds both
 * 0s and 1s to replace with their look-alikes. */
void sample_key(uint8_t key[32]) {
    static const uint8_t ones[5] = {0x08, 0x42, 0x10, 0x84, 0x21};
    memset(key, 0, 16);
    for (int i = 16; i < 32; i++)
        key[i] = ones[(i - 16) % 5];
}

// 32 key bytes and 3 check bytes are 280 bits, which make 56 symbols of five bits. In groups of
// four that is 14 groups with 13 hyphens, 69 characters, so RECOVERY_TEXT_LENGTH has to be 69 for
// the length and the oracle comparison to agree.
TEST(RecoveryText, MatchesPythonBase32Oracle) {
    std::vector<std::vector<uint8_t>> keys;
    std::string input;
    for (int k = 0; k < 8; k++) {
        std::vector<uint8_t> key(32);
        for (int i = 0; i < 32; i++)
            key[i] = (uint8_t)(k * 37 + i * 11 + (k == 7 ? 0xFF : 0));
        // Keys 0 and 1 replace the pattern with the two extremes, all bits clear and all bits set.
        // The others keep it: key 2 runs 74, 85, 96 and so on, modulo 256.
        if (k == 0) key.assign(32, 0);
        if (k == 1) key.assign(32, 0xFF);
        keys.push_back(key);
        // The label travels from the C header to the script in the request, so both sides hash the
        // same bytes even after the label changes.
        input += "R " + to_hex(CRYPTO_LABEL_RECOVERY_CHECK, CRYPTO_LABEL_RECOVERY_CHECK_LEN) + " " +
                 to_hex(key.data(), 32) + "\n";
    }
    std::vector<std::string> expect = run_oracle(input);
    // Stops before expect[k] could be read past its end when the script printed too little.
    ASSERT_EQ(expect.size(), keys.size());
    for (size_t k = 0; k < keys.size(); k++) {
        char text[RECOVERY_TEXT_SIZE];
        ASSERT_EQ(recovery_key_format(keys[k].data(), text), 0);
        EXPECT_EQ(strlen(text), (size_t)RECOVERY_TEXT_LENGTH);
        EXPECT_EQ(std::string(text), expect[k]);
        uint8_t back[32];
        ASSERT_EQ(recovery_key_parse(text, back), 0);
        EXPECT_EQ(memcmp(back, keys[k].data(), 32), 0);
    }
}

TEST(RecoveryText, ForgivingParses) {
    uint8_t key[32];
    sample_key(key);
    char text[RECOVERY_TEXT_SIZE];
    ASSERT_EQ(recovery_key_format(key, text), 0);
    const std::string t = text;
    ASSERT_NE(t.find('0'), std::string::npos);
    ASSERT_NE(t.find('1'), std::string::npos);

    // fn returns a string for each character, so a variant can drop, replace or widen it; the
    // hyphen is dropped by an empty string.
    auto map = [&](auto fn) {
        std::string s;
        for (char c : t)
            s += fn(c);
        return s;
    };
    auto lower = [](char c) { return std::string(1, (char)((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c)); };
    std::string no_hyphens = map([](char c) { return c == '-' ? std::string() : std::string(1, c); });
    std::string lines;
    // Breaks the 56 symbols into lines of 20 with both line endings: i = 19 gives CR LF, since 19
    // % 40 is 19, and i = 39 gives a bare LF.
    for (size_t i = 0; i < no_hyphens.size(); i++) {
        lines += no_hyphens[i];
        if (i % 20 == 19) lines += (i % 40 == 19) ? "\r\n" : "\n";
    }
    // The first five cases change letter case or separators, the last four swap in look-alikes.
    // Together those cover O and o for 0, and I, i, L and l for 1.
    const std::string cases[] = {
        map(lower),
        no_hyphens,
        map([](char c) { return c == '-' ? std::string(" ") : std::string(1, c); }),
        map([](char c) { return c == '-' ? std::string("\t -") : std::string(1, c); }),
        "  \n" + lines + "\n",
        map([](char c) { return c == '0'   ? std::string("O")
                                : c == '1' ? std::string("I")
                                           : std::string(1, c); }),
        map([](char c) { return c == '0'   ? std::string("o")
                                : c == '1' ? std::string("l")
                                           : std::string(1, c); }),
        map([](char c) { return c == '0'   ? std::string("O")
                                : c == '1' ? std::string("i")
                                           : std::string(1, c); }),
        map([](char c) { return c == '1' ? std::string("L") : std::string(1, c); }),
    };
    for (const auto &c : cases) {
        // Zeros differ from the second half of the sample key, so a parse that wrote nothing could
        // not pass the comparison.
        uint8_t back[32] = {0};
        EXPECT_EQ(recovery_key_parse(c.c_str(), back), 0) << c;
        EXPECT_EQ(memcmp(back, key, 32), 0) << c;
    }
}

TEST(RecoveryText, SymbolValues) {
    EXPECT_EQ(crockford_value('0'), 0);
    EXPECT_EQ(crockford_value('O'), 0);
    EXPECT_EQ(crockford_value('o'), 0);
    for (char c : {'1', 'I', 'i', 'L', 'l'})
        EXPECT_EQ(crockford_value(c), 1) << c;
    EXPECT_EQ(crockford_value('Z'), 31);
    EXPECT_EQ(crockford_value('z'), 31);
    // T and V are neighbours, 26 and 27, because the alphabet leaves out U as well as I, L and O;
    // that leaves 10 digits and 22 letters, with Z at 31.
    EXPECT_EQ(crockford_value('T'), 26);
    EXPECT_EQ(crockford_value('V'), 27);
    // 0xC3 is negative where char is signed, so a table indexed by the plain char would be read
    // outside its bounds. The terminating zero must not count as a symbol either.
    for (char c : {'U', 'u', '-', ' ', '*', '\0', (char)0xC3})
        EXPECT_EQ(crockford_value(c), -1) << (int)c;
}

TEST(RecoveryText, OneChangedSymbolFailsTheCheck) {
    uint8_t key[32];
    sample_key(key);
    char text[RECOVERY_TEXT_SIZE];
    ASSERT_EQ(recovery_key_format(key, text), 0);
    // The walk covers the check value too. The key's 256 bits end one bit into the 52nd symbol, so
    // the symbols from there on carry check bits.
    for (size_t i = 0; i < RECOVERY_TEXT_LENGTH; i++) {
        if (text[i] == '-') continue;
        std::string t = text;
        t[i] = t[i] == 'Z' ? 'Y' : (t[i] == '9' ? 'A' : (char)(t[i] + 1));
        if (t[i] == 'I' || t[i] == 'L' || t[i] == 'O' || t[i] == 'U') t[i] = (char)(t[i] + 1);
        uint8_t back[32];
        memset(back, 0xEE, sizeof back);
        EXPECT_EQ(recovery_key_parse(t.c_str(), back), -2) << i;
        /* Nothing is handed out on a failed check. */
        EXPECT_EQ(back[0], 0xEE);
    }
}

TEST(RecoveryText, MalformedTexts) {
    uint8_t key[32];
    sample_key(key);
    char text[RECOVERY_TEXT_SIZE];
    ASSERT_EQ(recovery_key_format(key, text), 0);
    std::string t = text;
    // One symbol short and one too many, 55 and 57 against the 56 needed, so the count fails
    // before a check value comes into it.
    std::string t55 = t.substr(0, t.size() - 1);
    std::string t57 = t + "0";
    std::string with_u = t;
    with_u[0] = 'U';
    std::string with_dot = t;
    // Index 4 is the first hyphen. A dot there is not one of the separators the parser skips.
    with_dot[4] = '.';
    uint8_t back[32];
    for (const std::string &s : {t55, t57, with_u, with_dot, std::string(""), std::string(" - \n"), t + "-0"})
        EXPECT_EQ(recovery_key_parse(s.c_str(), back), -1) << s;
    EXPECT_EQ(recovery_key_parse(nullptr, back), -1);
    EXPECT_EQ(recovery_key_parse(text, nullptr), -1);
    EXPECT_EQ(recovery_key_format(nullptr, text), -1);
    EXPECT_EQ(recovery_key_format(key, nullptr), -1);
}

// 10 bytes are 80 bits, 16 symbols in four groups, 19 characters with the hyphens. A short code
// carries no check value; the script answers with the text and the first 32 bytes of the code's
// hash.
TEST(ShortCode, OracleRoundTripAndHash) {
    std::vector<std::vector<uint8_t>> codes;
    std::string input;
    for (int k = 0; k < 4; k++) {
        std::vector<uint8_t> c(10);
        if (k == 0) {
            c.assign(10, 0);
        } else if (k == 1) {
            c.assign(10, 0xFF);
        } else {
            ASSERT_EQ(short_code_generate(c.data()), 0);
        }
        codes.push_back(c);
        input += "S " + to_hex(c.data(), 10) + "\n";
    }
    std::vector<std::string> expect = run_oracle(input);
    ASSERT_EQ(expect.size(), codes.size());
    for (size_t k = 0; k < codes.size(); k++) {
        char text[SHORT_CODE_SIZE];
        ASSERT_EQ(short_code_format(codes[k].data(), text), 0);
        EXPECT_EQ(strlen(text), (size_t)SHORT_CODE_LENGTH);
        uint8_t hash[32];
        ASSERT_EQ(short_code_hash(codes[k].data(), hash), 0);
        EXPECT_EQ(std::string(text) + " " + to_hex(hash, 32), expect[k]);

        std::string regrouped; /* any grouping, any case */
        // The length tested includes the spaces already added, so the first group gets three
        // symbols and the following ones two, each group ending in the lower-cased symbol. The
        // 16th symbol is left alone at the end.
        for (char ch : std::string(text))
            if (ch != '-')
                regrouped += (regrouped.size() % 3 == 2) ? std::string(1, (char)tolower((unsigned char)ch)) + " "
                                                         : std::string(1, ch);
        uint8_t back[10];
        ASSERT_EQ(short_code_parse(regrouped.c_str(), back), 0) << regrouped;
        EXPECT_EQ(memcmp(back, codes[k].data(), 10), 0);
    }
    // For uniformly random codes, two draws of 80 bits are equal with a chance of 2^-80, so equal
    // ones mean that the generator repeats itself.
    uint8_t a[10], b[10];
    ASSERT_EQ(short_code_generate(a), 0);
    ASSERT_EQ(short_code_generate(b), 0);
    EXPECT_NE(memcmp(a, b, 10), 0);
}

// With no check value in a short code, the symbol count and the alphabet are what a parse can
// refuse. The 0xEE marker has to survive the refusals, and the same kind of text in lower case
// without hyphens is then accepted.
TEST(ShortCode, WrongSymbolCounts) {
    uint8_t out[10];
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(short_code_parse("0123-4567-89AB-CDE", out), -1);    /* 15 */
    EXPECT_EQ(short_code_parse("0123-4567-89AB-CDEF-G", out), -1); /* 17 */
    EXPECT_EQ(short_code_parse("0123-4567-89AB-CDEU", out), -1);
    EXPECT_EQ(short_code_parse("", out), -1);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(short_code_parse("0123456789abcdef", out), 0);
    EXPECT_EQ(short_code_parse(nullptr, out), -1);
    EXPECT_EQ(short_code_generate(nullptr), -3);
    EXPECT_EQ(short_code_hash(nullptr, out), -3);
    char text[SHORT_CODE_SIZE];
    EXPECT_EQ(short_code_format(nullptr, text), -1);
}

}  // namespace
