/*
 * Checks the framing and the tagged items of the wire format. A frame is an 8-byte header, with
 * magic, version, type and a big-endian payload length, followed by the payload; an item is a tag
 * byte, a 4-byte length and a value. The header and item tests probe sizes on either side of each
 * limit and make sure that errors persist. The reader tests feed streams cut at many places to one
 * frame_reader, which takes bytes from the caller's pointer and count and hands back one whole
 * frame per successful call.
 */
#include "wire_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Writes the bytes by hand so that the tests can make headers with a wrong magic or an oversized
// length, which the parser must refuse.
std::vector<uint8_t> header(const char *magic, uint8_t version, uint8_t type, uint32_t len) {
    std::vector<uint8_t> h(8);
    h[0] = (uint8_t)magic[0];
    h[1] = (uint8_t)magic[1];
    h[2] = version;
    h[3] = type;
    be_put32(h.data() + 4, len);
    return h;
}

TEST(FrameHeader, ParseTable) {
    struct Case {
        std::vector<uint8_t> bytes;
        size_t available;
        int rc;
    };
    // The payload limit is 1048576 bytes inclusive, and one more gives -4. The version is passed
    // through unchecked, the magic is case-sensitive, and 7 available bytes are too few for a
    // header, whatever they hold.
    const Case cases[] = {
        {header("VQ", 1, 7, 1048576), 8, 0},     {header("VQ", 1, 7, 1048577), 8, -4},
        {header("VQ", 1, 7, 0xFFFFFFFF), 8, -4}, {header("VQ", 0, 7, 0), 8, 0},
        {header("VQ", 255, 7, 3), 8, 0},         {header("VQ", 1, 7, 3), 7, -2},
        {header("QV", 1, 7, 3), 8, -3},          {header("Vq", 1, 7, 3), 8, -3},
    };
    for (const Case &c : cases) {
        frame_header h{};
        EXPECT_EQ(frame_header_parse(c.bytes.data(), c.available, &h), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(h.version, c.bytes[2]);
            EXPECT_EQ(h.type, 7);
            EXPECT_EQ(h.payload_length, be_get32(c.bytes.data() + 4));
        }
    }
}

TEST(FrameHeader, Build) {
    std::vector<uint8_t> big(1048577, 1);
    uint8_t small[16];
    size_t n = 0;
    // This call breaks two limits at once, as the payload does not fit in 16 bytes either. The
    // size error has to win over the space error.
    EXPECT_EQ(frame_header_build(3, big.data(), 1048577, small, sizeof small, &n), WIRE_ERR_TOO_BIG)
        << "size is checked first";
    // Header and payload need 8 + 4 = 12 bytes, so 11 is one short.
    EXPECT_EQ(frame_header_build(3, (const uint8_t *)"abcd", 4, small, 11, &n), WIRE_ERR_SPACE);
    ASSERT_EQ(frame_header_build(3, (const uint8_t *)"abcd", 4, small, 12, &n), 0);
    EXPECT_EQ(n, 12u);
    // The explicit length keeps the zero bytes, at which a plain C string would end. The literal
    // is split after \x04 because the letters a to d are hex digits and would be read as part of
    // the escape.
    EXPECT_EQ(std::string((char *)small, 12), std::string("VQ\x01\x03\x00\x00\x00\x04"
                                                          "abcd",
                                                          12));
    ASSERT_EQ(frame_header_build(9, nullptr, 0, small, 8, &n), 0);
    EXPECT_EQ(n, 8u);
}

TEST(Tlv, WriterOverflowIsSticky) {
    uint8_t buf[11];
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof buf);
    ASSERT_EQ(tlv_put_u8(&w, 1, 9), 0); /* 6 bytes, 5 left */
    EXPECT_EQ(tlv_put_u8(&w, 2, 9), WIRE_ERR_MALFORMED);
    // An empty item takes 5 bytes, exactly what is left, so it would fit if the earlier overflow
    // were not remembered.
    EXPECT_EQ(tlv_put(&w, 3, nullptr, 0), WIRE_ERR_MALFORMED) << "once overflowed, every put fails";
    // The odd starting value shows that a failed finish leaves the caller's size untouched.
    size_t n = 77;
    EXPECT_EQ(tlv_writer_finish(&w, &n), WIRE_ERR_MALFORMED);
    EXPECT_EQ(n, 77u);

    // Another init on the same writer clears the overflow.
    tlv_writer_init(&w, buf, 6);
    EXPECT_EQ(tlv_put_u8(&w, 1, 9), 0) << "an item that exactly fills the buffer fits";
    ASSERT_EQ(tlv_writer_finish(&w, &n), 0);
    EXPECT_EQ(n, 6u);

    tlv_writer_init(&w, buf, sizeof buf);
    ASSERT_EQ(tlv_put(&w, 4, nullptr, 0), 0);
    ASSERT_EQ(tlv_writer_finish(&w, &n), 0);
    EXPECT_EQ(n, 5u);
}

TEST(Tlv, RoundTripOfEveryWidth) {
    uint8_t buf[256];
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof buf);
    // The results of the puts are not checked one by one: an overflow sticks, so finish would
    // report it.
    tlv_put_u8(&w, 1, 0xAB);
    tlv_put_u16(&w, 2, 0xBEEF);
    tlv_put_u32(&w, 3, 0xDEADBEEF);
    tlv_put_u64(&w, 4, 0x0102030405060708ULL);
    tlv_put(&w, 5, "text", 4);
    tlv_put_u8(&w, 1, 0xCD);
    size_t n;
    ASSERT_EQ(tlv_writer_finish(&w, &n), 0);
    // Each item costs 5 bytes plus its value, so a 64-bit item takes 13. The total is 50.
    EXPECT_EQ(n, 6u + 7 + 9 + 13 + 9 + 6);

    const uint8_t *v;
    uint32_t len;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    ASSERT_EQ(tlv_find(buf, n, 1, &v, &len), 0);
    ASSERT_EQ(tlv_get_u8(v, len, &u8), 0);
    EXPECT_EQ(u8, 0xAB) << "the first of two items with one tag";
    ASSERT_EQ(tlv_find(buf, n, 2, &v, &len), 0);
    ASSERT_EQ(tlv_get_u16(v, len, &u16), 0);
    EXPECT_EQ(u16, 0xBEEF);
    ASSERT_EQ(tlv_find(buf, n, 3, &v, &len), 0);
    ASSERT_EQ(tlv_get_u32(v, len, &u32), 0);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    ASSERT_EQ(tlv_find(buf, n, 4, &v, &len), 0);
    ASSERT_EQ(tlv_get_u64(v, len, &u64), 0);
    EXPECT_EQ(u64, 0x0102030405060708ULL);
    // v and len still describe the item with tag 4 here.
    EXPECT_EQ(tlv_get_u32(v, len, &u32), WIRE_ERR_MALFORMED) << "an 8-byte value is no 32-bit integer";
    ASSERT_EQ(tlv_find_exact(buf, n, 5, 4, &v), 0);
    EXPECT_EQ(std::string((const char *)v, 4), "text");
    // The tag exists but its value has 4 bytes, so the answer is malformed and not absent.
    EXPECT_EQ(tlv_find_exact(buf, n, 5, 5, &v), WIRE_ERR_MALFORMED);
    EXPECT_EQ(tlv_find(buf, n, 99, &v, &len), WIRE_ERR_ABSENT);
    EXPECT_EQ(tlv_find(buf, 0, 1, &v, &len), WIRE_ERR_ABSENT);

    /* Bounds that only the second item with the tag satisfies: no fallback. */
    EXPECT_EQ(tlv_find_bounded(buf, n, 1, 2, 2, &v, &len), WIRE_ERR_MALFORMED);
}

TEST(Tlv, TruncatedLastItem) {
    uint8_t buf[64];
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof buf);
    tlv_put(&w, 1, "ab", 2);
    tlv_put(&w, 2, "cdef", 4);
    size_t n;
    ASSERT_EQ(tlv_writer_finish(&w, &n), 0);
    // The first item takes 5 + 2 = 7 bytes, so the second begins at offset 7 and its length field
    // follows the tag at offset 8.
    be_put32(buf + 7 + 1, 5); /* the last item claims one byte more than remains */

    tlv_reader r;
    tlv_reader_init(&r, buf, n);
    uint8_t tag;
    const uint8_t *v;
    uint32_t len;
    ASSERT_EQ(tlv_reader_next(&r, &tag, &v, &len), 0);
    EXPECT_EQ(tlv_reader_next(&r, &tag, &v, &len), WIRE_ERR_MALFORMED);
    EXPECT_EQ(tlv_reader_next(&r, &tag, &v, &len), WIRE_ERR_MALFORMED) << "the position does not move on an error";
    // The search stops at the first match, before the broken item. A search for tag 3 has to walk
    // onto it, and so reports malformed instead of absent.
    EXPECT_EQ(tlv_find(buf, n, 1, &v, &len), 0);
    EXPECT_EQ(tlv_find(buf, n, 3, &v, &len), WIRE_ERR_MALFORMED);

    /* A length near 2^32 must not wrap the bounds check. */
    be_put32(buf + 1, 0xFFFFFFFE);
    tlv_reader_init(&r, buf, n);
    EXPECT_EQ(tlv_reader_next(&r, &tag, &v, &len), WIRE_ERR_MALFORMED);
    tlv_reader_init(&r, buf, 4);
    EXPECT_EQ(tlv_reader_next(&r, &tag, &v, &len), WIRE_ERR_MALFORMED) << "fewer than 5 bytes";
}

// The generator is passed by reference so that successive frames get different bytes. The build
// result is not checked, so payload must stay within the 1 MiB limit.
std::vector<uint8_t> make_frame(uint8_t type, size_t payload, std::mt19937 &rng) {
    std::vector<uint8_t> p(payload);
    for (auto &b : p)
        b = (uint8_t)rng();
    std::vector<uint8_t> f(payload + 8);
    size_t n;
    frame_header_build(type, p.data(), (uint32_t)payload, f.data(), f.size(), &n);
    return f;
}

TEST(FrameReader, ByteAtATimeAndTwoInOneBuffer) {
    std::mt19937 rng(1);
    auto f1 = make_frame(1, 20, rng);
    auto f2 = make_frame(2, 0, rng);
    frame_reader fr;
    frame_reader_init(&fr);
    const uint8_t *frame;
    size_t flen;
    // Each call offers a single byte, so the reader has to keep both the partial header and the
    // partial payload between calls.
    for (size_t i = 0; i < f1.size(); i++) {
        const uint8_t *p = &f1[i];
        size_t avail = 1;
        int rc = frame_reader_feed(&fr, &p, &avail, &frame, &flen);
        EXPECT_EQ(avail, 0u);
        if (i + 1 < f1.size()) {
            ASSERT_EQ(rc, WIRE_ERR_MORE) << i;
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(std::vector<uint8_t>(frame, frame + flen), f1);
        }
    }
    std::vector<uint8_t> both = f2;
    both.insert(both.end(), f1.begin(), f1.end());
    const uint8_t *p = both.data();
    size_t avail = both.size();
    // The same reader goes on without a new init, so a finished frame must leave it ready for the
    // next header. Of the 36 bytes offered, 8 are taken and 28 remain.
    ASSERT_EQ(frame_reader_feed(&fr, &p, &avail, &frame, &flen), 0);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + flen), f2);
    EXPECT_EQ(avail, f1.size()) << "the second frame stays with the caller";
    ASSERT_EQ(frame_reader_feed(&fr, &p, &avail, &frame, &flen), 0);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + flen), f1);
    EXPECT_EQ(frame_reader_feed(&fr, &p, &avail, &frame, &flen), WIRE_ERR_MORE) << "no bytes left";
    frame_reader_free(&fr);
}

TEST(FrameReader, AnySplitGivesTheSameFrames) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; round++) {
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint8_t> stream;
        int count = 1 + (int)(rng() % 12);
        for (int i = 0; i < count; i++) {
            // About one frame in four may be as long as 69999 bytes and the rest stay under 300,
            // including empty ones.
            size_t size = rng() % 4 == 0 ? rng() % 70000 : rng() % 300;
            frames.push_back(make_frame((uint8_t)i, size, rng));
            stream.insert(stream.end(), frames.back().begin(), frames.back().end());
        }
        const size_t trailing = rng() % 7; /* a partial header after the last frame */
        for (size_t i = 0; i < trailing; i++)
            stream.push_back("VQ\x01\x02\x00\x00"[i % 6]);

        frame_reader fr;
        frame_reader_init(&fr);
        size_t pos = 0, next = 0;
        while (pos < stream.size()) {
            // Short chunks of up to 17 bytes cut through headers, while long ones can carry
            // several frames at once.
            size_t chunk = 1 + rng() % (rng() % 2 ? 17 : 40000);
            if (chunk > stream.size() - pos) chunk = stream.size() - pos;
            const uint8_t *p = stream.data() + pos;
            size_t avail = chunk;
            // One chunk can complete several frames, so the reader is called until it asks for
            // more bytes. Each frame is compared before the next call.
            for (;;) {
                const uint8_t *frame;
                size_t flen;
                int rc = frame_reader_feed(&fr, &p, &avail, &frame, &flen);
                if (rc == -2) break;
                ASSERT_EQ(rc, 0);
                ASSERT_LT(next, frames.size());
                ASSERT_EQ(std::vector<uint8_t>(frame, frame + flen), frames[next]) << "frame " << next;
                next++;
            }
            // Asking for more means that the whole chunk was taken, so pos can move on by its full
            // length.
            ASSERT_EQ(avail, 0u);
            pos += chunk;
        }
        EXPECT_EQ(next, frames.size());
        // At most 6 trailing bytes are added, fewer than a header's 8, so they stay counted in
        // header_have and no further frame comes out.
        EXPECT_EQ(fr.header_have, trailing) << "trailing bytes wait for the rest of their header";
        frame_reader_free(&fr);
    }
}

TEST(FrameReader, BadHeaderSticks) {
    for (auto bad : {header("XX", 1, 1, 0), header("VQ", 1, 1, 2000000)}) {
        frame_reader fr;
        frame_reader_init(&fr);
        std::vector<uint8_t> data = bad;
        // The 20 extra bytes show how far the reader goes: it takes the 8 header bytes and nothing
        // after them.
        data.insert(data.end(), 20, 0);
        const uint8_t *p = data.data();
        size_t avail = data.size();
        const uint8_t *frame;
        size_t flen;
        int first = frame_reader_feed(&fr, &p, &avail, &frame, &flen);
        EXPECT_TRUE(first == -3 || first == -4);
        EXPECT_EQ(avail, 20u);
        // Later calls must repeat the same error. Reading on would take payload bytes for a new
        // header, as the start of the next frame is no longer known.
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(frame_reader_feed(&fr, &p, &avail, &frame, &flen), first);
            EXPECT_EQ(avail, 20u) << "no bytes are taken after a bad header";
        }
        frame_reader_free(&fr);
    }
}

}  // namespace
