/* zlib and LZ4 payload framing. */
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "log_support.h"
#include "q_lz4.h"
#include "q_zlib.h"
#include "test_support.h"

using testsupport::to_hex;

namespace {

// The base class supplies logged(), which lets a test check the reason given for a refusal as well
// as the null result.
class FramingTest : public testsupport::LogFileTest {};

// Frees its string at the end of the scope, also when an ASSERT leaves the test early. Null is
// allowed, since refused calls return it. A holder must not be copied: both copies would free the
// same string.
struct QStrHolder {
    Q_STR *s;
    explicit QStrHolder(Q_STR *p) : s(p) {}
    ~QStrHolder() {
        if (s) _free_qstr(&s);
    }
};

// Copies by count, so zero bytes in the payload survive. The buffer is asked for one byte larger
// than the payload, which keeps length and written apart.
Q_STR *raw_qstr(const std::string &bytes) {
    Q_STR *s = new_qstr(bytes.size() + 1);
    memcpy(s->data, bytes.data(), bytes.size());
    s->written = bytes.size();
    return s;
}

std::string header(const Q_STR *s) { return to_hex(s->data, 4); }

TEST_F(FramingTest, HeadersAndRoundTrips) {
    QStrHolder hello(char_to_qstr("hello"));
    ASSERT_NE(hello.s, nullptr);
    QStrHolder z(zip_qstr(hello.s)), z4(zip4_qstr(hello.s));
    ASSERT_NE(z.s, nullptr);
    ASSERT_NE(z4.s, nullptr);
    EXPECT_EQ(header(z.s), "00000006");  /* the buffer size */
    EXPECT_EQ(header(z4.s), "00000005"); /* the byte count */
    QStrHolder u(unzip_qstr(z.s)), u4(unzip4_qstr(z4.s));
    ASSERT_NE(u.s, nullptr);
    ASSERT_NE(u4.s, nullptr);
    // The zlib frame carries the buffer size, so both numbers come back: length 6, written 5. The
    // LZ4 frame carries only the byte count, so both are 5 there, and its text is read by count
    // instead of up to a terminator.
    EXPECT_EQ(u.s->length, hello.s->length);
    EXPECT_EQ(u.s->written, hello.s->written);
    EXPECT_EQ(std::string(u.s->data), "hello");
    EXPECT_EQ(u4.s->length, 5u);
    EXPECT_EQ(u4.s->written, 5u);
    EXPECT_EQ(std::string(u4.s->data, u4.s->written), "hello");

    /* Incompressible and repetitive payloads of awkward sizes. */
    std::mt19937 rng(3);
    // The odd sizes stay all 'a' and compress well; 16384 and 1048576 are filled with random
    // bytes. The fixed seed repeats the same bytes on each run.
    for (size_t n : {1u, 16383u, 16384u, 65537u, 1048576u}) {
        std::string data(n, 'a');
        if (n % 2 == 0)
            for (char &c : data)
                c = (char)rng();
        QStrHolder src(raw_qstr(data));
        QStrHolder zz(zip_qstr(src.s)), zz4(zip4_qstr(src.s));
        ASSERT_NE(zz.s, nullptr) << n;
        ASSERT_NE(zz4.s, nullptr) << n;
        QStrHolder back(unzip_qstr(zz.s)), back4(unzip4_qstr(zz4.s));
        ASSERT_NE(back.s, nullptr) << n;
        ASSERT_NE(back4.s, nullptr) << n;
        EXPECT_EQ(std::string(back.s->data, back.s->written), data);
        EXPECT_EQ(std::string(back4.s->data, back4.s->written), data);
    }
}

TEST_F(FramingTest, PayloadIsAPlainZlibStreamForPython) {
    QStrHolder src(raw_qstr("Payload that python3 reads back. Payload that python3 reads back."));
    QStrHolder z(zip_qstr(src.s));
    ASSERT_NE(z.s, nullptr);
    // Skips the four size bytes, leaving the bare zlib stream; hex carries it through stdin as
    // text.
    std::string hex = to_hex(z.s->data + 4, z.s->written - 4);
    std::string out;
    ASSERT_EQ(testsupport::run_command({testsupport::debian_python(), "-c",
                                        "import sys, zlib; sys.stdout.buffer.write(zlib.decompress("
                                        "bytes.fromhex(sys.stdin.read())))"},
                                       hex, &out),
              0);
    EXPECT_EQ(out, std::string(src.s->data, src.s->written));
}

TEST_F(FramingTest, EmptyAndOversizedSourcesAreRefused) {
    // Has room for 8 bytes but none written: the refusal goes by written, not by length.
    QStrHolder empty(new_qstr(8));
    EXPECT_EQ(zip_qstr(empty.s), nullptr);
    EXPECT_EQ(zip4_qstr(empty.s), nullptr);
    EXPECT_TRUE(logged("written of src == 0"));

    /* Writers refuse what the readers would refuse (checked before any byte is read). */
    char byte = 'x';
    // One over the limit of 268435456 (2^28). The zlib writer is tested on length, with written at
    // 1; the LZ4 writer below on written. Both strings point at a single local byte, so they stay
    // out of QStrHolder.
    Q_STR big = {&byte, 268435457, 1};
    EXPECT_EQ(zip_qstr(&big), nullptr);
    Q_STR big4 = {&byte, 268435458, 268435457};
    EXPECT_EQ(zip4_qstr(&big4), nullptr);
}

// Puts the size in front, high byte first: 100 becomes 00 00 00 64.
Q_STR *frame(uint32_t size, const std::string &payload) {
    std::string bytes = {(char)(size >> 24), (char)(size >> 16), (char)(size >> 8), (char)size};
    return raw_qstr(bytes + payload);
}

// n goes in as the room available and comes back as the compressed size.
std::string zlib_of(const std::string &s) {
    std::vector<unsigned char> out(compressBound(s.size()));
    uLongf n = out.size();
    compress2(out.data(), &n, (const Bytef *)s.data(), s.size(), Z_DEFAULT_COMPRESSION);
    return std::string((char *)out.data(), n);
}

std::string lz4_of(const std::string &s) {
    std::string out(LZ4_compressBound((int)s.size()), '\0');
    int n = LZ4_compress_default(s.data(), out.data(), (int)s.size(), (int)out.size());
    out.resize(n);
    return out;
}

TEST_F(FramingTest, DeclaredSizeLimits) {
    const std::string z = zlib_of("hello"), l = lz4_of("hello");
    struct {
        uint32_t size;
        // 5 is the exact size and 268435456 the largest accepted; one more is refused, as is zero.
        bool ok;
    } cases[] = {{0, false}, {5, true}, {268435456u, true}, {268435457u, false}, {0xFFFFFFFFu, false}};
    for (auto &c : cases) {
        QStrHolder fz(frame(c.size, z)), fl(frame(c.size, l));
        QStrHolder uz(unzip_qstr(fz.s)), ul(unzip4_qstr(fl.s));
        EXPECT_EQ(uz.s != nullptr, c.ok) << c.size;
        EXPECT_EQ(ul.s != nullptr, c.ok) << c.size;
        if (c.ok) {
            EXPECT_EQ(uz.s->length, c.size);
            EXPECT_EQ(uz.s->written, 5u);
            EXPECT_EQ(ul.s->written, 5u); /* a block shorter than declared is accepted */
        }
    }
    EXPECT_TRUE(logged("decompressed size too large: 268435457"));
    EXPECT_TRUE(logged("lz4 frame declares absurd original_size 268435457"));
    EXPECT_TRUE(logged("lz4 frame declares original_size == 0"));
}

TEST_F(FramingTest, MalformedFramesAreRefused) {
    // Expands to 1000 bytes, while each frame below declares 100.
    const std::string text(1000, 'k');
    struct {
        const char *what;
        std::string z, l;
    } cases[] = {
        {"header only", "", ""},
        {"expands beyond the header", zlib_of(text), lz4_of(text)},
        {"truncated", zlib_of(text).substr(0, 5), lz4_of(text).substr(0, 3)},
        {"garbage", std::string(20, '\x7f'), std::string(20, '\xff')},
    };
    for (auto &c : cases) {
        QStrHolder fz(frame(100, c.z)), fl(frame(100, c.l));
        // The temporary holder frees the result if a frame is accepted unexpectedly.
        EXPECT_EQ(QStrHolder(unzip_qstr(fz.s)).s, nullptr) << c.what;
        EXPECT_EQ(QStrHolder(unzip4_qstr(fl.s)).s, nullptr) << c.what;
    }
    QStrHolder shorty(raw_qstr("abc"));
    EXPECT_EQ(unzip_qstr(shorty.s), nullptr);
    EXPECT_EQ(unzip4_qstr(shorty.s), nullptr);
    EXPECT_TRUE(logged("compressed data too short (3 bytes)"));
    EXPECT_TRUE(logged("unable to unzip string"));
}

TEST_F(FramingTest, OneShotFunctions) {
    unsigned char out[64], back[64];
    const unsigned char in[] = "one shot one shot one shot";
    // sizeof counts the terminating zero, so 27 bytes go in and must come back.
    size_t n = CompressData(in, sizeof(in), out, sizeof(out));
    ASSERT_GT(n, 0u);
    EXPECT_EQ(UncompressData(out, n, back, sizeof(back)), sizeof(in));
    EXPECT_EQ(memcmp(in, back, sizeof(in)), 0);
    EXPECT_EQ(UncompressData(out, n, back, 4), 0u) << "destination too small";
    EXPECT_EQ(CompressData(in, sizeof(in), out, 4), 0u);
    EXPECT_EQ(CompressData(in, 0, out, sizeof(out)), 0u);
    EXPECT_TRUE(logged("nLenSrc == 0"));
    EXPECT_EQ(CompressData(nullptr, 1, out, sizeof(out)), 0u);
    // Six bytes for the stream plus five for each block of 16384 begun: 16385 bytes need two
    // blocks, so 10 + 6.
    EXPECT_EQ(zlib_stored_bound(0), 6u);
    EXPECT_EQ(zlib_stored_bound(16384), 16384u + 5 + 6);
    EXPECT_EQ(zlib_stored_bound(16385), 16385u + 10 + 6);
}

}  // namespace
