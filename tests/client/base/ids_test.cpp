/*
 * Checks at compile time that different kinds of id stay apart, and at run time that an id
 * survives the way to hex and back while a refused parse leaves its output alone.
 */
#include "ids.h"

#include <gtest/gtest.h>

#include <type_traits>

// Two kinds of id never mix: neither converts to the other nor compares with it.
template <typename A, typename B>
concept comparable = requires(const A &a, const B &b) {
    a == b;
};
static_assert(!std::is_convertible_v<conv_id, user_id> && !comparable<conv_id, user_id>);
// An id is exactly its raw bytes, without padding, and may be copied as such.
static_assert(sizeof(conv_id) == ID_LEN && sizeof(key32) == KEY32_LEN && std::is_trivially_copyable_v<conv_id>);

TEST(Ids, HexRoundTripsAndParseRefusesAnythingButExactDigits) {
    conv_id a{};
    for (size_t i = 0; i < ID_LEN; i++)
        a.b[i] = (uint8_t)(0xa0 + i);
    char hex[ID_HEX_LEN + 1];
    a.hex(hex);
    EXPECT_STREQ(hex, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    conv_id back{};
    ASSERT_TRUE(conv_id::parse(hex, &back));
    EXPECT_EQ(back, a);
    EXPECT_TRUE(back.is(a.b));
    EXPECT_FALSE(back.zero());

    const conv_id untouched = conv_id::from(a.b);
    // The last two have the right length of 32, so only the check of each character can refuse
    // them.
    const char *bad[] = {nullptr,
                         "",
                         "a0a1",
                         "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf00",
                         "a0a1a2a3a4a5a6a7a8a9aaabacadaeaZ",
                         "a0a1a2a3a4a5a6a7 8a9aaabacadaeaf"};
    for (const char *text : bad) {
        conv_id out = untouched;
        EXPECT_FALSE(conv_id::parse(text, &out)) << (text ? text : "(null)");
        EXPECT_EQ(out, untouched);
    }
    EXPECT_TRUE(conv_id{}.zero());
}
