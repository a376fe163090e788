/*
 * Exercises the growable byte string Q_STR through its life: creation, copying in, appending,
 * resizing, formatted writing, file transfer and release. The tests drive the public functions and
 * then read length, written and data directly, with one shared helper checking how these fields
 * must agree. Strings carry an explicit byte count, so contents with zero bytes are compared
 * through written, not as C strings. Functions that may create or release a string take the
 * address of its pointer.
 */
#include "q_str.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_support.h"

namespace {

// With a buffer, written must stay strictly below length, which leaves room for the terminator:
// "hello" gives written 5 and length 6. ASSERT_NE returns from this helper alone, so the calling
// test carries on after a null string.
void expect_invariant(const Q_STR *s) {
    ASSERT_NE(s, nullptr);
    if (!s->data) {
        EXPECT_EQ(s->length, 0u);
        EXPECT_EQ(s->written, 0u);
        return;
    }
    EXPECT_LT(s->written, s->length);
    EXPECT_EQ(s->data[s->written], 0);
}

TEST(QStr, CreateAndFree) {
    Q_STR *empty = new_qstr(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->data, nullptr);
    expect_invariant(empty);
    ASSERT_NE(qstrcat_bytes_ex(&empty, "hello", 5), nullptr);
    EXPECT_EQ(empty->length, 6u);
    EXPECT_EQ(empty->written, 5u);
    expect_invariant(empty);
    EXPECT_TRUE(_free_qstr(&empty));
    EXPECT_EQ(empty, nullptr);
    EXPECT_FALSE(_free_qstr(&empty));
    EXPECT_TRUE(free_qstr_quiet(&empty));
    // A buffer takes length + 1 bytes, and for SIZE_MAX that sum wraps to 0, so creation has to be
    // refused.
    EXPECT_EQ(new_qstr(SIZE_MAX), nullptr);
    free_qstr_cb(nullptr);

    Q_STR *abc = char_to_qstr("abc");
    ASSERT_NE(abc, nullptr);
    EXPECT_EQ(abc->written, 3u);
    EXPECT_EQ(abc->length, 4u);
    EXPECT_EQ(abc->data[4], 0) << "the buffer holds length + 1 bytes";
    EXPECT_TRUE(empty_qstr(abc));
    EXPECT_EQ(abc->written, 0u);
    free_qstr_cb(abc);
}

TEST(QStr, CopyInRefusesUsedDestinationAndKeepsZeros) {
    const char bytes[] = {'a', 0, 'b', 0, 'c'};
    Q_STR *s = nullptr;
    ASSERT_TRUE(char_to_qstr_ex(bytes, sizeof bytes, &s));
    EXPECT_EQ(s->written, 5u);
    EXPECT_EQ(std::string(s->data, s->written), std::string(bytes, 5));
    // Keeps the old pointer to show that a refused copy neither replaces the string nor alters its
    // bytes.
    Q_STR *before = s;
    EXPECT_FALSE(char_to_qstr_ex("secret", 6, &s));
    EXPECT_EQ(s, before);
    EXPECT_EQ(std::string(s->data, s->written), std::string(bytes, 5));

    Q_STR *dup = qstrdup(s);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->length, s->length);
    EXPECT_EQ(std::string(dup->data, dup->written), std::string(bytes, 5));
    free_qstr(&dup);
    free_qstr(&s);

    Q_STR *nodata = new_qstr(0);
    EXPECT_EQ(qstrdup(nodata), nullptr);
    free_qstr(&nodata);

    // The text must come from the heap because the Q_STR takes over this very pointer and
    // free_qstr releases it; a separate free here would be a second one.
    char *heap = strdup("owned");
    Q_STR *own = char_to_qstr_nocopy(heap);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->data, heap);
    EXPECT_EQ(own->length, 6u);
    free_qstr(&own);
}

TEST(QStr, AppendGrowsExactlyOrRefuses) {
    struct Case {
        size_t length, written, add;
        int resize;
        bool ok;
        size_t new_length;
    };
    const Case cases[] = {
        {10, 6, 3, 0, true, 10},  /* fits exactly: 6 + 3 + 1 = 10 */
        {10, 6, 4, 0, false, 10}, /* one byte too many, no resizing */
        {8, 6, 5, 1, true, 12},   /* grows to exactly what it needs */
        {8, 6, 1, 1, true, 8},
    };
    for (const Case &c : cases) {
        Q_STR *s = new_qstr(c.length);
        // Fills the used part without a terminator. After a refused append the invariant check
        // still needs a zero at data[written], and that zero can come only from new_qstr.
        memset(s->data, 'x', c.written);
        s->written = c.written;
        std::string add(c.add, 'y');
        Q_STR *r = qstrcat_ex(&s, add.data(), add.size(), c.resize);
        EXPECT_EQ(r != nullptr, c.ok) << c.length << "/" << c.written << "+" << c.add;
        ASSERT_NE(s, nullptr) << "a refused append keeps the destination";
        EXPECT_EQ(s->length, c.new_length);
        EXPECT_EQ(s->written, c.ok ? c.written + c.add : c.written);
        expect_invariant(s);
        free_qstr(&s);
    }
    Q_STR *none = nullptr;
    EXPECT_EQ(qstrcat_ex(&none, "a", 1, 0), nullptr);
    EXPECT_EQ(qstrcat_bytes_ex(&none, "a", 0), nullptr);
    // SIZE_MAX - 1 plus a terminator reaches SIZE_MAX, a length new_qstr refuses. The source is
    // far shorter, so the refusal must come before any bytes are copied.
    EXPECT_EQ(qstrcat_ex(&none, "a", SIZE_MAX - 1, 1), nullptr);
    EXPECT_EQ(none, nullptr);
}

TEST(QStr, ResizeZeroFillsAndZeroFrees) {
    Q_STR *s = char_to_qstr("abc");
    ASSERT_TRUE(resize_qstr(s, 64));
    EXPECT_EQ(s->length, 64u);
    // Starts at 3 to cover the old terminator as well as the newly added bytes.
    for (size_t i = 3; i < 64; i++)
        ASSERT_EQ(s->data[i], 0);
    ASSERT_TRUE(resize_qstr(s, 0));
    EXPECT_EQ(s->data, nullptr);
    expect_invariant(s);
    ASSERT_TRUE(resize_qstr(s, 0)); /* no buffer: only a debug note */
    ASSERT_TRUE(resize_qstr(s, 5));
    EXPECT_EQ(s->length, 5u);
    free_qstr(&s);
}

TEST(QStr, PrintfReplaceAndAppend) {
    Q_STR *s = nullptr;
    ASSERT_NE(qstrprintf_cat_ex(&s, "%d-%s", 12, "ab"), nullptr);
    EXPECT_STREQ(s->data, "12-ab");
    ASSERT_NE(qstrprintf_cat_ex(&s, "+%c", 'z'), nullptr);
    EXPECT_STREQ(s->data, "12-ab+z");
    EXPECT_EQ(s->written, 7u);
    expect_invariant(s);
    ASSERT_TRUE(resize_qstr(s, 100));
    ASSERT_NE(qstrprintf_ex(&s, "%s", "x"), nullptr);
    EXPECT_EQ(s->length, 100u) << "a larger string keeps its size";
    EXPECT_EQ(s->written, 1u);
    EXPECT_STREQ(s->data, "x");
    std::string big(1000, 'w');
    ASSERT_NE(qstrprintf_ex(&s, "%s", big.c_str()), nullptr);
    EXPECT_EQ(s->written, 1000u);
    expect_invariant(s);
    free_qstr(&s);
    Q_STR *n = nullptr;
    ASSERT_NE(qstrprintf_ex(&n, "%05d", 42), nullptr);
    EXPECT_STREQ(n->data, "00042");
    free_qstr(&n);
}

TEST(QStr, WriteAndFit) {
    char *buf = nullptr;
    size_t size = 0, written = 0;
    ASSERT_TRUE(write_and_fit_str(&buf, &size, &written, "hello"));
    // The first fit allocates the text, its terminator and 8 spare bytes, 14 in all. The next
    // write needs 11 + 1 = 12 bytes, which that buffer already holds.
    EXPECT_EQ(size, 5u + 1 + 8);
    EXPECT_EQ(written, 5u);
    ASSERT_TRUE(write_and_fit(&buf, &size, &written, " world", 6, 0));
    EXPECT_STREQ(buf, "hello world");
    EXPECT_TRUE(write_and_fit(&buf, &size, &written, "ignored", 0, 0));
    EXPECT_TRUE(write_and_fit_str(&buf, &size, &written, ""));
    EXPECT_EQ(written, 11u);
    // With 11 bytes written, 11 + (SIZE_MAX - 5) wraps to 5, which would seem to fit in the buffer
    // unless overflow is checked first.
    EXPECT_FALSE(write_and_fit_ex(&buf, &size, &written, "x", SIZE_MAX - 5, 0));
    free(buf);
}

TEST(QStr, FileRoundTripKeepsEmbeddedZeros) {
    testsupport::TempDir dir;
    // The explicit count is needed because the literal contains zeros; without it the string would
    // end after "a".
    std::string bytes("a\0b\0\xff\x01", 6);
    Q_STR *s = nullptr;
    ASSERT_TRUE(char_to_qstr_ex(bytes.data(), bytes.size(), &s));
    std::string path = dir.file("f.bin");
    ASSERT_TRUE(qstr_to_file(s, path.c_str()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Q_STR *back = file_to_qstr(path.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back->data, back->written), bytes);
    expect_invariant(back);
    free_qstr(&back);
    free_qstr(&s);

    ASSERT_TRUE(testsupport::write_file(dir.file("empty"), ""));
    Q_STR *empty = file_to_qstr(dir.file("empty").c_str());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->written, 0u);
    // An empty file still yields a buffer holding just the terminator, unlike new_qstr(0), whose
    // data is null.
    EXPECT_EQ(empty->length, 1u);
    free_qstr(&empty);

    EXPECT_EQ(file_to_qstr(dir.file("missing").c_str()), nullptr);
    EXPECT_EQ(file_to_qstr(nullptr), nullptr);
}

TEST(QStr, WritingToAFullDeviceFails) {
    Q_STR *s = char_to_qstr("some bytes that never reach the disk");
    // On Linux this device opens normally but fails writes for lack of space, so the error must be
    // noticed after a successful open, possibly as late as the flush or close.
    EXPECT_FALSE(qstr_to_file(s, "/dev/full"));
    free_qstr(&s);
}

}  // namespace
