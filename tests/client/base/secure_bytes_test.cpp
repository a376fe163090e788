/* The wipe, random bytes, comparison and locked blocks of base/ that every
 * layer (the window included) uses for its secrets. */
#include "secure_bytes.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "q_platform_mem.h"

namespace {

// Only bytes 4 to 11 may change, and a null pointer or a zero length is accepted without effect.
TEST(SecureBytes, WipeZeroesExactlyTheRangeAndAcceptsNothing) {
    unsigned char buf[32];
    memset(buf, 0xAB, sizeof buf);
    secure_wipe(buf + 4, 8);
    for (size_t i = 0; i < sizeof buf; i++)
        EXPECT_EQ(buf[i], i >= 4 && i < 12 ? 0 : 0xAB) << i;
    secure_wipe(nullptr, 8);
    secure_wipe(buf, 0);
    EXPECT_EQ(buf[0], 0xAB);
    { secure_wipe_guard guard{buf, sizeof buf}; }
    // The guard's scope has ended, so the 24 bytes the first wipe left at 0xAB are zero now too.
    for (unsigned char b : buf)
        EXPECT_EQ(b, 0);
}

TEST(SecureBytes, RandomBytesDifferEachDrawAndRefuseNoBuffer) {
    std::set<std::string> draws;
    for (int i = 0; i < 16; i++) {
        unsigned char key[32];
        // Cleared each time, so draws that wrote nothing would be equal and collapse to one
        // element in the set.
        memset(key, 0, sizeof key);
        ASSERT_EQ(secure_random(key, sizeof key), 0);
        draws.insert(std::string((const char *)key, sizeof key));
    }
    EXPECT_EQ(draws.size(), 16u);
    EXPECT_EQ(secure_random(nullptr, 0), 0);
    EXPECT_EQ(secure_random(nullptr, 16), -1);
}

// The arrays differ only in their fourth byte, so they are equal over 3 bytes and unequal over 4.
// Null against a real range is unequal, and a zero length is equal.
TEST(SecureBytes, EqualComparesWholeRangesOnly) {
    const unsigned char a[] = {1, 2, 3, 4}, b[] = {1, 2, 3, 5};
    struct Row {
        const void *x, *y;
        size_t n;
        int equal;
    } rows[] = {
        {a, a, 4, 1}, {a, b, 4, 0}, {a, b, 3, 1}, {a, nullptr, 4, 0}, {nullptr, b, 4, 0}, {a, b, 0, 1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(secure_equal(r.x, r.y, r.n), r.equal) << r.n;
}

TEST(SecureBytes, LockedBlocksComeZeroedAndGoBack) {
    unsigned char *p = (unsigned char *)secure_alloc(64);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(p[i], 0);
    // At least 64, since the arena may round a block up.
    EXPECT_GE(q_mem_secure_size(p), 64u);
    memset(p, 0x5C, 64);
    secure_free(p);
    EXPECT_EQ(q_mem_secure_size(p), 0u) << "returned to the arena";
    EXPECT_EQ(secure_alloc(0), nullptr);
    secure_free(nullptr);
}

}  // namespace
