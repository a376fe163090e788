#include "store_id_list.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "msg_conv.h"
#include "msg_hidden.h"
#include "msg_left.h"
#include "msgstore_support.h"
#include "store_envelope.h"

using msgtest::id;
using msgtest::StoreDir;

namespace {

const ms_id_list_file kSmall = {"ids.dat", "kestrune ids test", 3};

/* The plaintext of a sealed list file ("" when it does not open). */
std::string opened(const ms_store *s, const std::string &path, const char *aad) {
    size_t len = 0;
    uint8_t *p = ms_open_file(s, path.c_str(), aad, strlen(aad), &len);
    if (!p) return "";
    std::string plain((const char *)p, len);
    ms_buffer_free(p, len);
    return plain;
}

std::string ids_of(std::initializer_list<uint8_t> values) {
    std::string out;
    for (uint8_t v : values)
        out.append((const char *)id(v), 16);
    return out;
}

TEST(StoreIdList, FullListRefusesOrDropsTheOldest) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    for (uint8_t v : {1, 2, 3})
        ASSERT_EQ(ms_id_list_add(st.s, &kSmall, id(v), MS_ID_LIST_REFUSE), 0);
    EXPECT_EQ(ms_id_list_add(st.s, &kSmall, id(2), MS_ID_LIST_REFUSE), 0);  // already there: no change
    EXPECT_EQ(ms_id_list_add(st.s, &kSmall, id(4), MS_ID_LIST_REFUSE), -1);
    EXPECT_EQ(opened(st.s, st.file("ids.dat"), kSmall.aad), ids_of({1, 2, 3}));

    ASSERT_EQ(ms_id_list_add(st.s, &kSmall, id(4), MS_ID_LIST_DROP_OLDEST), 0);
    EXPECT_EQ(opened(st.s, st.file("ids.dat"), kSmall.aad), ids_of({2, 3, 4}));
    EXPECT_EQ(ms_id_list_has(st.s, &kSmall, id(1)), 0);
    EXPECT_EQ(ms_id_list_has(st.s, &kSmall, id(4)), 1);

    ASSERT_EQ(ms_id_list_remove(st.s, &kSmall, id(3)), 0);
    EXPECT_EQ(ms_id_list_remove(st.s, &kSmall, id(9)), 0);
    EXPECT_EQ(opened(st.s, st.file("ids.dat"), kSmall.aad), ids_of({2, 4}));
    uint8_t out[3][16];
    ASSERT_EQ(ms_id_list_copy(st.s, &kSmall, nullptr, out, 3), 2u);
    EXPECT_EQ(memcmp(out[0], id(2), 16), 0);
    EXPECT_EQ(memcmp(out[1], id(4), 16), 0);
    EXPECT_EQ(ms_id_list_copy(st.s, &kSmall, nullptr, out, 1), 1u);
}

TEST(StoreIdList, MalformedFileReadsAsEmpty) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    std::string path = st.file("ids.dat");
    std::string odd = ids_of({1}) + "x";
    std::string long_list = ids_of({1, 2, 3, 4});
    for (const std::string *plain : {&odd, &long_list}) {
        ASSERT_EQ(ms_seal_file(st.s, path.c_str(), kSmall.aad, strlen(kSmall.aad), plain->data(), plain->size()), 0);
        EXPECT_EQ(ms_id_list_has(st.s, &kSmall, id(1)), 0);
        uint8_t out[4][16];
        EXPECT_EQ(ms_id_list_copy(st.s, &kSmall, nullptr, out, 4), 0u);
    }
    /* The next change writes a fresh list over it. */
    ASSERT_EQ(ms_id_list_add(st.s, &kSmall, id(5), MS_ID_LIST_REFUSE), 0);
    EXPECT_EQ(opened(st.s, path, kSmall.aad), ids_of({5}));
}

TEST(StoreIdList, NullArgumentsRefused) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    uint8_t out[1][16];
    EXPECT_EQ(ms_id_list_add(nullptr, &kSmall, id(1), MS_ID_LIST_REFUSE), -1);
    EXPECT_EQ(ms_id_list_add(st.s, nullptr, id(1), MS_ID_LIST_REFUSE), -1);
    EXPECT_EQ(ms_id_list_add(st.s, &kSmall, nullptr, MS_ID_LIST_REFUSE), -1);
    EXPECT_EQ(ms_id_list_remove(st.s, &kSmall, nullptr), -1);
    EXPECT_EQ(ms_id_list_has(st.s, nullptr, id(1)), 0);
    EXPECT_EQ(ms_id_list_copy(st.s, &kSmall, nullptr, nullptr, 1), 0u);
    EXPECT_EQ(ms_id_list_copy(nullptr, &kSmall, nullptr, out, 1), 0u);
}

/* The leave and hidden marks keep their files: the ids back to back, sealed
 * with their own associated data. */
TEST(StoreIdList, LeaveAndHiddenFilesKeepTheirLayout) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    ASSERT_EQ(ms_conv_mark_left(st.s, id(7)), 0);
    ASSERT_EQ(ms_conv_mark_left(st.s, id(8)), 0);
    EXPECT_EQ(opened(st.s, st.file("left.dat"), "kestrune left v1"), ids_of({7, 8}));

    for (uint8_t v : {1, 2})
        ASSERT_EQ(ms_conv_add(st.s, id(v)), 0);
    ASSERT_EQ(ms_conv_set_hidden(st.s, id(2), 1), 0);
    ASSERT_EQ(ms_conv_set_hidden(st.s, id(1), 1), 0);
    EXPECT_EQ(opened(st.s, st.file("hidden.dat"), "kestrune hidden v1"), ids_of({2, 1}));
    EXPECT_EQ(ms_conv_set_hidden(st.s, id(3), 1), -1);  // not in the store
    uint8_t out[2][16];
    ASSERT_EQ(ms_hidden_convs(st.s, out, 2), 2u);
    EXPECT_EQ(memcmp(out[0], id(2), 16), 0);
}

}  // namespace
