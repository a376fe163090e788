/*
 * Writes archive records in memory, reads them back and checks what the writer and the reader
 * refuse. A record is a 28-byte header followed by entries of 80 bytes plus their text. The
 * helpers build entries and size the buffer with archive_size before archive_write fills it;
 * archive_open then sets up a cursor that archive_next moves on, giving 1 for an entry, 0 at the
 * end and -1 for damage. Entries borrow their text on both sides, so the strings and the record
 * must outlive them.
 */
#include "archive_record.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "wire_codec.h"

namespace {

const uint8_t kConv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Derives every field from i, so that neighbouring entries differ and a mixed-up order or field
// shows. The entry points into text without copying it, so the caller's string must outlive the
// entry.
archive_entry make_entry(uint64_t i, const std::string &text) {
    archive_entry e;
    memset(&e, 0, sizeof(e));
    for (int k = 0; k < 16; k++)
        e.sender.b[k] = (uint8_t)(i + k);
    for (int k = 0; k < 32; k++)
        e.sender_device[k] = (uint8_t)(i * 3 + k);
    e.order_time = 1000000 + i;
    e.msg_id = i + 1;
    e.sender_time = 1700000000000ull + i;
    e.type = (uint8_t)(i % 7);
    e.edited = (uint8_t)(i & 1);
    // An empty text becomes null, the same form in which the reader returns it, so "" may be
    // passed as a temporary.
    e.text = text.empty() ? nullptr : (const uint8_t *)text.data();
    e.text_len = text.size();
    return e;
}

std::vector<uint8_t> write_record(const std::vector<archive_entry> &entries) {
    uint64_t text = 0;
    for (auto &e : entries)
        text += e.text_len;
    size_t size = archive_size(entries.size(), text);
    // archive_size gives 0 for a record over the limits; the one spare byte keeps data() a usable
    // pointer, and the write below then reports the failure.
    std::vector<uint8_t> out(size ? size : 1);
    size_t len = 0;
    EXPECT_EQ(archive_write(kConv, entries.data(), entries.size(), out.data(), out.size(), &len), 0);
    out.resize(len);
    return out;
}

// Two entries with 10 bytes of text take 28 + 2 * 80 + 10 = 198 bytes. A result of 0 can only mean
// refusal, as even an empty record takes 28. 20001 entries would need just 1,600,108 bytes, so
// there it is the count that is refused.
TEST(ArchiveRecord, SizeLimits) {
    EXPECT_EQ(archive_size(2, 10), 198u);
    EXPECT_EQ(archive_size(0, 0), 28u);
    EXPECT_EQ(archive_size(20000, 16777216), 0u);
    EXPECT_EQ(archive_size(20001, 0), 0u);
    EXPECT_EQ(archive_size(0, 16777216 - 28), 16777216u);
    EXPECT_EQ(archive_size(0, 16777216 - 27), 0u);
}

TEST(ArchiveRecord, EmptyRecord) {
    uint8_t out[28];
    size_t len = 0;
    ASSERT_EQ(archive_write(kConv, nullptr, 0, out, sizeof(out), &len), 0);
    EXPECT_EQ(len, 28u);
    EXPECT_EQ(archive_write(kConv, nullptr, 0, out, 27, &len), -1);
    archive_cursor cur;
    ASSERT_EQ(archive_open(out, len, &cur), 0);
    EXPECT_EQ(memcmp(cur.conv_id.b, kConv, 16), 0);
    EXPECT_EQ(archive_count(&cur), 0u);
    archive_entry e;
    EXPECT_EQ(archive_next(&cur, &e), 0);
    EXPECT_EQ(archive_count(nullptr), 0u);
}

TEST(ArchiveRecord, RoundTripTwentyThousand) {
    // Given its full length up front because the entries point into these strings: growing the
    // vector would move them, and short strings keep their characters inside the object.
    std::vector<std::string> texts(20000);
    std::vector<archive_entry> entries;
    for (size_t i = 0; i < texts.size(); i++) {
        // Lengths run from 0 to 49, so every fiftieth entry has no text.
        texts[i] = std::string(i % 50, (char)('a' + i % 26));
        entries.push_back(make_entry(i, texts[i]));
    }
    std::vector<uint8_t> rec = write_record(entries);
    archive_cursor cur;
    ASSERT_EQ(archive_open(rec.data(), rec.size(), &cur), 0);
    EXPECT_EQ(archive_count(&cur), 20000u);
    archive_entry e;
    for (size_t i = 0; i < entries.size(); i++) {
        ASSERT_EQ(archive_next(&cur, &e), 1) << i;
        const archive_entry &w = entries[i];
        ASSERT_EQ(e.order_time, w.order_time);
        ASSERT_EQ(e.msg_id, w.msg_id);
        ASSERT_EQ(e.sender_time, w.sender_time);
        ASSERT_EQ(e.sender, w.sender);
        ASSERT_EQ(memcmp(e.sender_device, w.sender_device, 32), 0);
        ASSERT_EQ(e.type, w.type);
        ASSERT_EQ(e.edited, w.edited);
        ASSERT_EQ(e.text_len, w.text_len);
        if (w.text_len == 0) {
            ASSERT_EQ(e.text, nullptr);
        } else {
            ASSERT_EQ(memcmp(e.text, w.text, w.text_len), 0);
            /* entries point into the record */
            ASSERT_TRUE(e.text >= rec.data() && e.text < rec.data() + rec.size());
        }
    }
    EXPECT_EQ(archive_next(&cur, &e), 0);
}

TEST(ArchiveRecord, WriterRefusals) {
    std::string t4170(4170, 'x'), t4171(4171, 'x');
    std::vector<archive_entry> ok = {make_entry(0, t4170)};
    std::vector<uint8_t> rec = write_record(ok);
    EXPECT_EQ(rec.size(), 28u + 80u + 4170u);

    archive_entry bad = make_entry(0, t4171);
    uint8_t buf[8192];
    size_t len;
    EXPECT_EQ(archive_write(kConv, &bad, 1, buf, sizeof(buf), &len), -1);
    archive_entry no_text = make_entry(0, "");
    // A length without a text pointer must be refused before anything is copied.
    no_text.text_len = 5;
    EXPECT_EQ(archive_write(kConv, &no_text, 1, buf, sizeof(buf), &len), -1);
    // Null entries are refused only because the count is 1; with a count of 0 they are accepted,
    // as the empty record shows.
    EXPECT_EQ(archive_write(kConv, nullptr, 1, buf, sizeof(buf), &len), -1);
    EXPECT_EQ(archive_write(nullptr, ok.data(), 1, buf, sizeof(buf), &len), -1);
    EXPECT_EQ(archive_write(kConv, ok.data(), 1, buf, sizeof(buf), nullptr), -1);

    /* Exactly the size archive_size gives succeeds; one byte less fails. */
    size_t need = archive_size(1, 4170);
    EXPECT_EQ(archive_write(kConv, ok.data(), 1, buf, need, &len), 0);
    EXPECT_EQ(archive_write(kConv, ok.data(), 1, buf, need - 1, &len), -1);

    std::vector<archive_entry> many(20001, make_entry(0, ""));
    // Room for 28 + 20001 * 80 bytes, just what these entries would need, so the refusal comes
    // from the count and not from a short buffer.
    std::vector<uint8_t> big(archive_size(20000, 0) + 80);
    EXPECT_EQ(archive_write(kConv, many.data(), many.size(), big.data(), big.size(), &len), -1);
}

TEST(ArchiveRecord, TotalOverSixteenMiBRefused) {
    /* 4100 entries of 4096 bytes: each text is fine, the whole is too big. */
    std::string t(4096, 'q');
    // The texts alone make 4100 * 4096 = 16,793,600 bytes, above the limit of 16,777,216. All
    // entries share the one string.
    std::vector<archive_entry> entries(4100, make_entry(1, t));
    std::vector<uint8_t> out(ARCHIVE_MAX_SIZE);
    size_t len;
    EXPECT_EQ(archive_write(kConv, entries.data(), entries.size(), out.data(), out.size(), &len), -1);
}

TEST(ArchiveRecord, HeaderRefusals) {
    // The temporary string lives until the end of this statement, long enough for write_record to
    // copy it into the record.
    std::vector<uint8_t> rec = write_record({make_entry(0, "hi")});
    archive_cursor cur;
    struct Case {
        const char *what;
        size_t off;
        uint8_t value;
    } cases[] = {{"magic", 0, 'X'}, {"version", 4, 2}, {"pad5", 5, 1}, {"pad6", 6, 1}, {"pad7", 7, 1}};
    for (const Case &c : cases) {
        // Starts from a good record each time, so the one changed byte is the only reason for
        // refusal.
        std::vector<uint8_t> r = rec;
        r[c.off] = c.value;
        EXPECT_EQ(archive_open(r.data(), r.size(), &cur), -1) << c.what;
    }
    std::vector<uint8_t> r = rec;
    // The number of entries is a big-endian 32-bit value at offset 24 of the header.
    be_put32(r.data() + 24, 20001);
    EXPECT_EQ(archive_open(r.data(), r.size(), &cur), -1);
    EXPECT_EQ(archive_open(rec.data(), 27, &cur), -1);
    // The length passed is far more than rec holds, so it has to be refused before any read relies
    // on it.
    EXPECT_EQ(archive_open(rec.data(), (size_t)ARCHIVE_MAX_SIZE + 1, &cur), -1);
    EXPECT_EQ(archive_open(nullptr, 28, &cur), -1);
    EXPECT_EQ(archive_open(rec.data(), rec.size(), nullptr), -1);
}

TEST(ArchiveRecord, DamagedEntriesStopTheWalk) {
    std::string t(4170, 'x');
    std::vector<uint8_t> rec = write_record({make_entry(0, "first"), make_entry(1, t)});
    // Offset of the second entry: the header, the first entry's fixed part and the 5 bytes of
    // "first".
    size_t second = 28 + 80 + 5;
    archive_entry e;
    archive_cursor cur;

    /* Accepted as written: 4170 is the longest text. */
    ASSERT_EQ(archive_open(rec.data(), rec.size(), &cur), 0);
    ASSERT_EQ(archive_next(&cur, &e), 1);
    ASSERT_EQ(archive_next(&cur, &e), 1);
    EXPECT_EQ(e.text_len, 4170u);

    // Expects the header and the first entry to be accepted and returns the result for the second:
    // damage further in is found by archive_next, not by archive_open.
    auto walk_second = [&](const std::vector<uint8_t> &r) {
        archive_cursor c;
        archive_entry x;
        EXPECT_EQ(archive_open(r.data(), r.size(), &c), 0);
        EXPECT_EQ(archive_next(&c, &x), 1);
        return archive_next(&c, &x);
    };
    std::vector<uint8_t> r = rec;
    // The text length sits at byte 76 of an entry. The byte added below makes the record really
    // hold 4171 bytes of text, so only the limit can refuse it.
    be_put32(r.data() + second + 76, 4171);
    r.push_back(0);
    EXPECT_EQ(walk_second(r), -1) << "text length 4171";
    r = rec;
    r[second + 74] = 1;
    EXPECT_EQ(walk_second(r), -1) << "byte 74";
    r = rec;
    r[second + 75] = 1;
    EXPECT_EQ(walk_second(r), -1) << "byte 75";
    r = rec;
    r.pop_back();
    EXPECT_EQ(walk_second(r), -1) << "text past the end";
    // Keeps 79 of the second entry's 80 fixed bytes.
    r.assign(rec.begin(), rec.begin() + (long)second + 79);
    EXPECT_EQ(walk_second(r), -1) << "entry head cut short";

    /* A count promising more than is there: the held entries, then -1;
     * bytes after the last counted entry are ignored. */
    r = rec;
    // archive_open does not compare the count with the bytes present, so the shortage shows only
    // when the third entry is asked for.
    be_put32(r.data() + 24, 3);
    ASSERT_EQ(archive_open(r.data(), r.size(), &cur), 0);
    EXPECT_EQ(archive_next(&cur, &e), 1);
    EXPECT_EQ(archive_next(&cur, &e), 1);
    EXPECT_EQ(archive_next(&cur, &e), -1);
    r = rec;
    be_put32(r.data() + 24, 1);
    ASSERT_EQ(archive_open(r.data(), r.size(), &cur), 0);
    EXPECT_EQ(archive_next(&cur, &e), 1);
    EXPECT_EQ(archive_next(&cur, &e), 0);
}

}  // namespace
