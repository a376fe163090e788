/*
 * Checks the wire codec at three levels: the 8-byte header, the items inside a payload, and the
 * reassembly of frames from a stream. Input is mostly produced by the codec's own builders and
 * then parsed back, with one frame compared to literal bytes so that a matching mistake in builder
 * and parser would still show. The failing cases tell apart input that is merely short, input that
 * is malformed and input that states too large a payload.
 */
#include <gtest/gtest.h>

#include "ts_codec.h"

using namespace ts;

TEST(TestServerCodec, HeaderLimitsMagicAndVersions) {
    uint8_t version = 0, type = 0;
    uint32_t len = 0;
    Bytes h = header_build(7, TS_MAX_PAYLOAD);
    EXPECT_EQ(header_parse(h.data(), h.size(), &version, &type, &len), 0);
    EXPECT_EQ(len, TS_MAX_PAYLOAD);
    EXPECT_EQ(type, 7);
    // The builder does not refuse an oversized length, which lets the test hand the parser one
    // byte over the limit. The null outputs show that callers may ask for the status alone.
    h = header_build(7, TS_MAX_PAYLOAD + 1);
    EXPECT_EQ(header_parse(h.data(), h.size(), nullptr, nullptr, nullptr), TS_TOO_LONG);
    EXPECT_EQ(header_parse(h.data(), 7, nullptr, nullptr, nullptr), TS_MORE);
    // The header parser accepts these versions and just reports them, so rejecting an unsupported
    // one is left to its caller.
    for (int v : {0, 1, 255}) {
        h = header_build(3, 0, (uint8_t)v);
        ASSERT_EQ(header_parse(h.data(), h.size(), &version, nullptr, nullptr), 0);
        EXPECT_EQ(version, v);
    }
    for (const char *magic : {"VR", "QV", "\0\0"}) {
        h = header_build(3, 0, 1, magic);
        EXPECT_EQ(header_parse(h.data(), h.size(), nullptr, nullptr, nullptr), TS_MALFORMED) << magic;
    }
    /* The bytes exactly as the format gives them. */
    Bytes f = frame_build(0x81, Writer().u8(10, 3).bytes());
    // Magic, version 1, type 0x81, then the payload length 6 in big-endian order. The payload is
    // one item: type 10, a 4-byte length of 1 and the value 3, so 1 + 4 + 1 = 6.
    Bytes want = {'V', 'Q', 1, 0x81, 0, 0, 0, 6, 10, 0, 0, 0, 1, 3};
    EXPECT_EQ(f, want);
}

TEST(TestServerCodec, ItemsParseInOrderAndRejectOverruns) {
    Bytes p = Writer().put(1, std::string("al")).u32(48, 0x01020304).put(1, std::string("bo")).put(9, Bytes()).bytes();
    Frame f;
    Bytes whole = frame_build(2, p);
    ASSERT_EQ(frame_parse(whole.data(), whole.size(), &f), 0);
    ASSERT_TRUE(f.items_ok);
    ASSERT_EQ(f.items.size(), 4u);
    EXPECT_EQ(f.text(1), "al"); /* the first of two */
    EXPECT_EQ(f.all(1).size(), 2u);
    uint32_t v = 0;
    EXPECT_TRUE(f.u32(48, &v));
    EXPECT_EQ(v, 0x01020304u);
    uint64_t w = 0;
    EXPECT_FALSE(f.u64(48, &w)); /* a 4-byte value is not a 64-bit one */
    EXPECT_TRUE(f.find(9) && f.find(9)->value.empty());

    Bytes bad = Writer().u8(1, 5).raw("\x02\x00\x00\x00\x03zz", 7).bytes(); /* states one byte more than remains */
    std::vector<Item> items;
    EXPECT_EQ(items_parse(bad.data(), bad.size(), &items), TS_MALFORMED);
    // The item before the broken one stays in the output, so callers must go by the return code
    // and not by whether items is empty.
    EXPECT_EQ(items.size(), 1u);
    // Only 3 of the 5 bytes of an item head are present.
    Bytes head_cut = Writer().u8(1, 5).raw("\x02\x00\x00", 3).bytes();
    EXPECT_EQ(items_parse(head_cut.data(), head_cut.size(), nullptr), TS_MALFORMED);
    EXPECT_EQ(items_parse(nullptr, 0, &items), 0);
    Bytes lying = frame_build(2, p);
    // The header still states the full payload length. A whole-frame parse treats the missing byte
    // as malformed, while a short header alone gives TS_MORE.
    lying.pop_back();
    EXPECT_EQ(frame_parse(lying.data(), lying.size(), &f), TS_MALFORMED);
}

TEST(TestServerCodec, ReassemblerByteByByteAndBrokenStreams) {
    Bytes a = frame_build(129, Writer().put(7, Bytes(32, 0xaa)).bytes());
    Bytes b = frame_build(139, Bytes());
    Reassembler r;
    Bytes out;
    // Stops one byte early: no prefix of the frame may yield output, and the final byte must
    // complete it.
    for (size_t i = 0; i + 1 < a.size(); i++) {
        r.feed(&a[i], 1);
        ASSERT_EQ(r.next(&out), 0) << i;
    }
    r.feed(&a.back(), 1);
    ASSERT_EQ(r.next(&out), 1);
    EXPECT_EQ(out, a);

    // Two frames arriving in one feed must come out one per call to next, in order, and then 0
    // once the buffer is drained.
    Bytes two = a;
    two.insert(two.end(), b.begin(), b.end());
    r.feed(two.data(), two.size());
    ASSERT_EQ(r.next(&out), 1);
    EXPECT_EQ(out, a);
    ASSERT_EQ(r.next(&out), 1);
    EXPECT_EQ(out, b);
    EXPECT_EQ(r.next(&out), 0);

    Reassembler bad;
    Bytes junk = header_build(1, 0, 1, "XQ");
    bad.feed(junk.data(), junk.size());
    EXPECT_EQ(bad.next(&out), TS_MALFORMED);
    bad.feed(b.data(), b.size());
    EXPECT_EQ(bad.next(&out), TS_MALFORMED); /* stays broken */
    Reassembler big;
    // Only the header is fed, so the limit must be enforced from the stated length before any
    // payload arrives.
    Bytes h = header_build(10, TS_MAX_PAYLOAD + 1);
    big.feed(h.data(), h.size());
    EXPECT_EQ(big.next(&out), TS_TOO_LONG);
}
