/*
 * Checks the codecs for frame types, id tables, prekey bundles and instance descriptors. Many
 * payloads are put together item by item with put_item, so the decoders also meet items their
 * encoders would not write. In a descriptor payload an id item opens each descriptor;
 * descriptor_decode reads from the position it is given and moves it past one descriptor on
 * success, so repeated calls walk through the payload. The decoders return 0 on success, -3 for
 * malformed items and -5 when a required part is missing or no descriptor is left.
 */
#include "record_codec.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An item is a tag byte, a 4-byte length with the high byte first, and the value: 16 bytes get the
// head tag, 0, 0, 0, 16 and take 21 bytes in all. Nothing is checked against the tag, which lets
// the tests write wrong lengths.
void put_item(Bytes &b, uint8_t tag, const void *v, size_t n) {
    uint8_t head[5];
    head[0] = tag;
    be_put32(head + 1, (uint32_t)n);
    b.insert(b.end(), head, head + 5);
    const uint8_t *p = (const uint8_t *)v;
    b.insert(b.end(), p, p + n);
}
// Takes the length from the string object, so a zero byte inside the value is kept. A bare literal
// ends at its first zero, so such values are built with an explicit length.
void put_item(Bytes &b, uint8_t tag, const std::string &s) { put_item(b, tag, s.data(), s.size()); }

Bytes id16(uint8_t fill) { return Bytes(16, fill); }

/* A minimal descriptor: id and name. */
Bytes small_descriptor(uint8_t idfill, const std::string &name) {
    Bytes b;
    Bytes id = id16(idfill);
    // The id has to come first, because the decoder passes over items that stand before it.
    put_item(b, REC_TAG_INSTANCE_ID, id.data(), 16);
    put_item(b, REC_TAG_INSTANCE_NAME, name);
    return b;
}

TEST(FrameType, Ranges) {
    // Each pair of values straddles an edge of the two valid ranges, 1 to 83 and 129 to 188.
    const struct {
        int type, valid;
    } cases[] = {{0, 0}, {1, 1}, {83, 1}, {84, 0}, {128, 0}, {129, 1}, {188, 1}, {189, 0}, {255, 0}};
    for (auto &c : cases)
        EXPECT_EQ(frame_type_valid((uint8_t)c.type), c.valid) << c.type;
}

TEST(IdTable, FirstMatchAndPartialRecordIgnored) {
    Bytes t;
    // A table record is 24 bytes: a 16-byte id and an 8-byte value with the high byte first.
    auto add = [&](uint8_t fill, uint64_t v) {
        Bytes id = id16(fill);
        t.insert(t.end(), id.begin(), id.end());
        uint8_t be[8];
        be_put64(be, v);
        t.insert(t.end(), be, be + 8);
    };
    add(1, 0x0102030405060708ull);
    add(2, 7);
    // Repeats id 2 with another value; the lookup has to stop at the first match and return 7.
    add(2, 9);
    Bytes id1 = id16(1), id2 = id16(2), id3 = id16(3);
    EXPECT_EQ(id_table_lookup(t.data(), t.size(), id1.data()), 0x0102030405060708ull);
    EXPECT_EQ(id_table_lookup(t.data(), t.size(), id2.data()), 7u);
    // Zero stands for an id that was not found, so a stored value of 0 cannot be told from a
    // missing one.
    EXPECT_EQ(id_table_lookup(t.data(), t.size(), id3.data()), 0u);
    /* A cut last record is not read. */
    EXPECT_EQ(id_table_lookup(t.data(), 24 + 23, id2.data()), 0u);
    // With its 24th byte the second record is complete and is found; one byte earlier it was
    // ignored.
    EXPECT_EQ(id_table_lookup(t.data(), 24 + 24, id2.data()), 7u);
    EXPECT_EQ(id_table_lookup(t.data(), 23, id1.data()), 0u);
    EXPECT_EQ(id_table_lookup(nullptr, 24, id1.data()), 0u);
    EXPECT_EQ(id_table_lookup(t.data(), t.size(), nullptr), 0u);
}

// Each key gets its own fill byte, so exchanged fields are noticed. The whole struct is cleared
// first because the round trip compares it with memcmp, including what a bundle without a one-time
// key leaves unset.
published_prekeys sample_prekeys(int one_time) {
    published_prekeys pk;
    memset(&pk, 0, sizeof pk);
    memset(pk.device_key, 0x11, 32);
    memset(pk.signed_prekey, 0x22, 32);
    memset(pk.signature, 0x33, 64);
    pk.signed_prekey_id = 0xA1B2C3D4;
    if (one_time) {
        pk.has_one_time = 1;
        memset(pk.one_time_prekey, 0x44, 32);
        pk.one_time_prekey_id = 77;
    }
    return pk;
}

TEST(Prekeys, RoundTripWithAndWithoutOneTime) {
    for (int ot = 0; ot <= 1; ot++) {
        published_prekeys pk = sample_prekeys(ot), back;
        uint8_t buf[256];
        size_t n = 0;
        ASSERT_EQ(prekey_bundle_encode(&pk, buf, sizeof buf, &n), 0);
        // Each item adds 5 bytes to its value: 37 + 37 + 69 + 9 = 152 for the two keys, the
        // signature and the id. The one-time key and its id add 37 + 9 = 46, which gives 198.
        EXPECT_EQ(n, ot ? 198u : 152u);
        ASSERT_EQ(prekey_bundle_decode(buf, n, &back), 0);
        // The target was not cleared beforehand, so this also requires the decoder to zero the
        // one-time fields when the bundle has none.
        EXPECT_EQ(memcmp(&pk, &back, sizeof pk), 0);
        /* Exactly enough room works; one byte less does not and leaves the length alone. */
        size_t m = 12345;
        EXPECT_EQ(prekey_bundle_encode(&pk, buf, n, &m), 0);
        m = 12345;
        EXPECT_EQ(prekey_bundle_encode(&pk, buf, n - 1, &m), -4);
        EXPECT_EQ(m, 12345u);
    }
    published_prekeys pk = sample_prekeys(1);
    // The first key item alone takes 37 bytes, so 36 do not even hold that.
    uint8_t small[36];
    size_t n;
    EXPECT_EQ(prekey_bundle_encode(&pk, small, sizeof small, &n), -4);
    EXPECT_EQ(prekey_bundle_encode(nullptr, small, sizeof small, &n), -1);
    EXPECT_EQ(prekey_bundle_decode(nullptr, 0, &pk), -1);
}

TEST(Prekeys, DecodeErrors) {
    published_prekeys pk = sample_prekeys(0);
    uint8_t k32[32] = {1}, sig[64] = {2}, id4[4] = {0, 0, 0, 5};
    // Builds the required items by hand; leaving out the signature gives the missing-item error,
    // -5.
    auto base = [&](bool with_sig) {
        Bytes b;
        put_item(b, WIRE_TAG_DEVICE_KEY, k32, 32);
        put_item(b, WIRE_TAG_SIGNED_PREKEY, k32, 32);
        if (with_sig) put_item(b, WIRE_TAG_SIGNED_PREKEY_SIGNATURE, sig, 64);
        put_item(b, WIRE_TAG_SIGNED_PREKEY_ID, id4, 4);
        return b;
    };
    Bytes b = base(false);
    EXPECT_EQ(prekey_bundle_decode(b.data(), b.size(), &pk), -5);

    b = base(true);
    ASSERT_EQ(prekey_bundle_decode(b.data(), b.size(), &pk), 0);
    EXPECT_EQ(pk.has_one_time, 0);
    EXPECT_EQ(pk.signed_prekey_id, 5u);

    Bytes c = b; /* one-time key without its id */
    put_item(c, WIRE_TAG_ONE_TIME_PREKEY, k32, 32);
    EXPECT_EQ(prekey_bundle_decode(c.data(), c.size(), &pk), -3);
    // Now the id is there but 3 bytes long, which counts as malformed just like a missing id.
    put_item(c, WIRE_TAG_ONE_TIME_PREKEY_ID, id4, 3);
    EXPECT_EQ(prekey_bundle_decode(c.data(), c.size(), &pk), -3);

    c = b; /* one-time key of the wrong length */
    put_item(c, WIRE_TAG_ONE_TIME_PREKEY, k32, 31);
    put_item(c, WIRE_TAG_ONE_TIME_PREKEY_ID, id4, 4);
    EXPECT_EQ(prekey_bundle_decode(c.data(), c.size(), &pk), -3);

    c = b; /* a required item of the wrong length */
    // The length takes bytes 1 to 4 of the first item, so index 4 is its low byte, and 32 becomes
    // 31.
    c[1 + 3] = 31;
    EXPECT_EQ(prekey_bundle_decode(c.data(), c.size(), &pk), -3);
}

// Fills in the optional parts too. It starts from zero because the round trip compares entire
// structs, so bytes behind the strings count as well.
instance_descriptor full_descriptor() {
    instance_descriptor d;
    memset(&d, 0, sizeof d);
    memset(d.id.b, 0xAB, 16);
    // The extra high bit has to come back, so the codec must carry the flags as they are.
    d.flags = INSTANCE_FLAG_OPEN | 0x80;
    d.role = INSTANCE_ROLE_MODERATOR;
    d.value = 0xDEADBEEF;
    strcpy(d.name, "Kestrel Club");
    strcpy(d.description, "A place \x01 with bytes \xff kept");
    d.has_image = 1;
    memset(d.image_digest, 0x5A, 32);
    d.category_count = 2;
    d.category_index[0] = 0;
    strcpy(d.category_name[0], "General");
    // The index is a value of its own and not the slot number: slot 1 holds category 9.
    d.category_index[1] = 9;
    strcpy(d.category_name[1], std::string(47, 'c').c_str());
    d.channel_count = 3;
    for (int i = 0; i < 3; i++) {
        memset(d.channel_id[i], i + 1, 16);
        // The third channel belongs to no category, so the marker for that has to survive the
        // round trip.
        d.channel_category[i] = i == 2 ? INSTANCE_CATEGORY_NONE : (uint8_t)i;
        d.channel_position[i] = (uint8_t)(10 + i);
        d.channel_flags[i] = i == 0 ? INSTANCE_CHANNEL_DEFAULT : 0;
        d.channel_value[i] = 0x01020300u + (uint32_t)i;
    }
    return d;
}

TEST(Descriptor, RoundTripTwoInOnePayload) {
    instance_descriptor a = full_descriptor(), b;
    memset(&b, 0, sizeof b);
    memset(b.id.b, 0x01, 16);
    strcpy(b.name, "x");

    uint8_t buf[4096];
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof buf);
    ASSERT_EQ(descriptor_encode(&w, &a), 0);
    // Marks where the second descriptor starts; the first decode has to stop exactly there, at the
    // next id.
    size_t first_len = w.length;
    ASSERT_EQ(descriptor_encode(&w, &b), 0);
    size_t len;
    ASSERT_EQ(tlv_writer_finish(&w, &len), 0);

    instance_descriptor out;
    size_t pos = 0;
    ASSERT_EQ(descriptor_decode(buf, len, &pos, &out), 0);
    EXPECT_EQ(pos, first_len);
    EXPECT_EQ(memcmp(&a, &out, sizeof a), 0);
    // The same output struct is used again, so anything left over from the fuller first descriptor
    // would make the comparison fail.
    ASSERT_EQ(descriptor_decode(buf, len, &pos, &out), 0);
    EXPECT_EQ(pos, len);
    EXPECT_EQ(memcmp(&b, &out, sizeof b), 0);
    // At the end of the payload the result is -5 and the position stays, which lets a caller end
    // its loop. A position beyond the end is an error of its own, -3.
    EXPECT_EQ(descriptor_decode(buf, len, &pos, &out), -5);
    EXPECT_EQ(pos, len);
    pos = len + 1;
    EXPECT_EQ(descriptor_decode(buf, len, &pos, &out), -3);
}

TEST(Descriptor, EncodeErrors) {
    uint8_t buf[64];
    tlv_writer w;
    instance_descriptor d = full_descriptor();
    tlv_writer_init(&w, buf, sizeof buf);
    EXPECT_EQ(descriptor_encode(&w, &d), -3); /* overflow */
    tlv_writer_init(&w, buf, sizeof buf);
    d.name[0] = 0;
    EXPECT_EQ(descriptor_encode(&w, &d), -3);
    EXPECT_EQ(descriptor_encode(nullptr, &d), -3);
    /* Category slots with an empty name are skipped. */
    uint8_t big[4096];
    d = full_descriptor();
    d.category_name[0][0] = 0;
    tlv_writer_init(&w, big, sizeof big);
    ASSERT_EQ(descriptor_encode(&w, &d), 0);
    instance_descriptor out;
    size_t pos = 0;
    ASSERT_EQ(descriptor_decode(big, w.length, &pos, &out), 0);
    // The skipped slot leaves no gap: category 9 moves from slot 1 to slot 0 and keeps its index.
    EXPECT_EQ(out.category_count, 1);
    EXPECT_EQ(out.category_index[0], 9);
}

TEST(Descriptor, MalformedInputsKeepPosition) {
    uint8_t role3 = 3, zero = 0;
    std::vector<std::pair<const char *, Bytes>> cases;
    {
        Bytes b;
        Bytes id = id16(1);
        put_item(b, REC_TAG_INSTANCE_ID, id.data(), 16);
        cases.push_back({"no name", b});
    }
    cases.push_back({"zero in name", small_descriptor(1, std::string("a\0b", 3))});
    cases.push_back({"name of 64 bytes", small_descriptor(1, std::string(64, 'n'))});
    {
        Bytes b = small_descriptor(1, "ok");
        put_item(b, REC_TAG_INSTANCE_ROLE, &role3, 1);
        cases.push_back({"role 3", b});
    }
    {
        Bytes b = small_descriptor(1, "ok");
        // A flags item without a value has no byte to read, so the decoder must check the length
        // first.
        put_item(b, REC_TAG_INSTANCE_FLAGS, &zero, 0);
        cases.push_back({"empty flags", b});
    }
    {
        Bytes b = small_descriptor(1, "ok");
        // The value is the index byte alone, with no name behind it.
        put_item(b, REC_TAG_INSTANCE_CATEGORY, "\x01", 1);
        cases.push_back({"category without name", b});
    }
    {
        Bytes b = small_descriptor(1, "ok");
        // A channel item has 23 bytes: a 16-byte id, one byte each for category, position and
        // flags, and a 4-byte value. This one is a byte short.
        put_item(b, REC_TAG_INSTANCE_CHANNEL, Bytes(22, 1).data(), 22);
        cases.push_back({"short channel", b});
    }
    {
        Bytes b = small_descriptor(1, "ok");
        // An id item of the wrong length is an error; it is not taken as the start of another
        // descriptor.
        put_item(b, REC_TAG_INSTANCE_ID, id16(2).data(), 15);
        cases.push_back({"short second id", b});
    }
    {
        Bytes b = small_descriptor(1, "ok");
        // Four bytes cannot hold an item head, which takes five.
        b.insert(b.end(), {1, 2, 3, 4});
        cases.push_back({"four trailing bytes", b});
    }
    {
        Bytes b = small_descriptor(1, "ok");
        put_item(b, 200, "abc", 3);
        // The item states 3 bytes and has 2 left. Its tag is unknown, so the length is checked
        // even for items that are otherwise ignored.
        b.pop_back();
        cases.push_back({"cut item", b});
    }
    {
        Bytes b = small_descriptor(1, "");
        cases.push_back({"empty name item", b});
    }
    for (auto &c : cases) {
        /* Put a good descriptor in front so the position starts mid-payload. */
        Bytes payload = small_descriptor(9, "first");
        size_t start = payload.size();
        payload.insert(payload.end(), c.second.begin(), c.second.end());
        instance_descriptor out;
        size_t pos = 0;
        // The first descriptor decodes although damaged bytes follow, because decoding stops at
        // the next id. A case therefore has to begin with a whole id item, or it would be read as
        // part of this descriptor.
        ASSERT_EQ(descriptor_decode(payload.data(), payload.size(), &pos, &out), 0) << c.first;
        ASSERT_EQ(pos, start) << c.first;
        EXPECT_EQ(descriptor_decode(payload.data(), payload.size(), &pos, &out), -3) << c.first;
        // After an error the position still points at the start of the bad descriptor.
        EXPECT_EQ(pos, start) << c.first;
    }
}

TEST(Descriptor, SkipsLeadingItemsOverwritesAndIgnoresUnknown) {
    Bytes b;
    put_item(b, REC_TAG_INSTANCE_NAME, "ignored");
    put_item(b, 200, "x", 1);
    put_item(b, REC_TAG_INSTANCE_ROLE, "\x09", 1); /* bad before the start: skipped */
    Bytes d = small_descriptor(3, "the older name");
    b.insert(b.end(), d.begin(), d.end());
    put_item(b, 200, "unknown", 7);
    put_item(b, REC_TAG_INSTANCE_NAME, "new");
    // An empty description is allowed, unlike an empty name.
    put_item(b, REC_TAG_INSTANCE_DESCRIPTION, "", 0);
    instance_descriptor out;
    size_t pos = 0;
    ASSERT_EQ(descriptor_decode(b.data(), b.size(), &pos, &out), 0);
    EXPECT_STREQ(out.name, "new");
    /* Replaced whole: nothing of the longer name is left behind. */
    EXPECT_EQ(std::string(out.name, sizeof out.name), std::string("new") + std::string(sizeof out.name - 3, '\0'));
    EXPECT_EQ(out.id.b[0], 3);
    EXPECT_EQ(pos, b.size());

    /* Only items without an id: no descriptor. */
    Bytes none;
    put_item(none, REC_TAG_INSTANCE_NAME, "x");
    pos = 0;
    EXPECT_EQ(descriptor_decode(none.data(), none.size(), &pos, &out), -5);
}

TEST(Descriptor, SeventeenthCategoryAndHundredTwentyNinthChannelCheckedNotKept) {
    Bytes b = small_descriptor(1, "big");
    for (int i = 0; i < 17; i++) {
        // The first byte is the category index, written as a character, and the rest is the name.
        // For i = 0 that is a zero byte, which the string keeps.
        std::string item = std::string(1, (char)i) + "cat" + std::to_string(i);
        put_item(b, REC_TAG_INSTANCE_CATEGORY, item);
    }
    for (int i = 0; i < 129; i++) {
        uint8_t ch[23] = {0};
        ch[0] = (uint8_t)i;
        // Byte 16 follows the channel id and names the category, here from 0 to 16.
        ch[16] = (uint8_t)(i % 17);
        put_item(b, REC_TAG_INSTANCE_CHANNEL, ch, 23);
    }
    instance_descriptor out;
    size_t pos = 0;
    ASSERT_EQ(descriptor_decode(b.data(), b.size(), &pos, &out), 0);
    EXPECT_EQ(out.category_count, 16);
    EXPECT_STREQ(out.category_name[15], "cat15");
    EXPECT_EQ(out.channel_count, 128);
    // The last channel kept is number 127, so the first 128 stay and the one after them is
    // dropped.
    EXPECT_EQ(out.channel_id[127][0], 127);

    /* The dropped ones are still checked. */
    Bytes bad = small_descriptor(1, "big");
    for (int i = 0; i < 16; i++)
        put_item(bad, REC_TAG_INSTANCE_CATEGORY, std::string("\x01") + "c");
    // The name is a single zero byte. Sixteen categories came before it, so there is no slot left
    // for this one, and it still fails the decode.
    put_item(bad, REC_TAG_INSTANCE_CATEGORY, std::string("\x01\x00", 2));
    pos = 0;
    EXPECT_EQ(descriptor_decode(bad.data(), bad.size(), &pos, &out), -3);
    bad = small_descriptor(1, "big");
    for (int i = 0; i < 128; i++)
        put_item(bad, REC_TAG_INSTANCE_CHANNEL, Bytes(23, 1).data(), 23);
    // One byte longer than a channel item may be, in the position that would be dropped.
    put_item(bad, REC_TAG_INSTANCE_CHANNEL, Bytes(24, 1).data(), 24);
    pos = 0;
    EXPECT_EQ(descriptor_decode(bad.data(), bad.size(), &pos, &out), -3);
}

TEST(Descriptor, ServerTextsKeptAsBytesAndCleanedForDisplay) {
    Bytes b;
    Bytes id = id16(1);
    put_item(b, REC_TAG_INSTANCE_ID, id.data(), 16);
    put_item(b, REC_TAG_INSTANCE_NAME, "Evil\x1b[2J\xc0\x80name\xc2\x85!");
    instance_descriptor out;
    size_t pos = 0;
    ASSERT_EQ(descriptor_decode(b.data(), b.size(), &pos, &out), 0);
    EXPECT_STREQ(out.name, "Evil\x1b[2J\xc0\x80name\xc2\x85!");

    char shown[64];
    descriptor_text_display(out.name, shown, sizeof shown);
    // The escape byte and the control character C2 85 vanish. C0 80 is not valid UTF-8, so each of
    // its bytes turns into a replacement character, EF BF BD.
    EXPECT_STREQ(shown, "Evil[2J\xEF\xBF\xBD\xEF\xBF\xBDname!");

    /* Cut on a character boundary, always terminated. */
    char small[6];
    // Six bytes leave room for five and the terminator. The second two-byte character would need
    // six, so the text ends after 4 bytes, which is the length returned.
    EXPECT_EQ(descriptor_text_display("ab\xc3\xa9\xc3\xa9", small, sizeof small), 4u);
    EXPECT_STREQ(small, "ab\xc3\xa9");
    // With room for one byte just the terminator is written. A null text likewise gives an empty
    // string.
    EXPECT_EQ(descriptor_text_display("abc", small, 1), 0u);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(descriptor_text_display(nullptr, small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
}

}  // namespace
