#include "store_id_list.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>

#include "msg_conv.h"
#include "msg_devices.h"
#include "msg_hidden.h"
#include "msg_left.h"
#include "msg_ops.h"
#include "msgstore_support.h"
#include "store_envelope.h"

using msgtest::cid;
using msgtest::did;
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
        ASSERT_EQ(ms_id_list_add(st.s, &kSmall, cid(v), MS_ID_LIST_REFUSE), 0);
    EXPECT_EQ(ms_id_list_add(st.s, &kSmall, cid(2), MS_ID_LIST_REFUSE), 0);  // already there: no change
    EXPECT_EQ(ms_id_list_add(st.s, &kSmall, cid(4), MS_ID_LIST_REFUSE), -1);
    EXPECT_EQ(opened(st.s, st.file("ids.dat"), kSmall.aad), ids_of({1, 2, 3}));

    ASSERT_EQ(ms_id_list_add(st.s, &kSmall, cid(4), MS_ID_LIST_DROP_OLDEST), 0);
    EXPECT_EQ(opened(st.s, st.file("ids.dat"), kSmall.aad), ids_of({2, 3, 4}));
    EXPECT_EQ(ms_id_list_has(st.s, &kSmall, cid(1)), 0);
    EXPECT_EQ(ms_id_list_has(st.s, &kSmall, cid(4)), 1);

    ASSERT_EQ(ms_id_list_remove(st.s, &kSmall, cid(3)), 0);
    EXPECT_EQ(ms_id_list_remove(st.s, &kSmall, cid(9)), 0);
    EXPECT_EQ(opened(st.s, st.file("ids.dat"), kSmall.aad), ids_of({2, 4}));
    conv_id out[3];
    ASSERT_EQ(ms_id_list_copy(st.s, &kSmall, nullptr, out, 3), 2u);
    EXPECT_EQ(out[0], cid(2));
    EXPECT_EQ(out[1], cid(4));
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
        EXPECT_EQ(ms_id_list_has(st.s, &kSmall, cid(1)), 0);
        conv_id out[4];
        EXPECT_EQ(ms_id_list_copy(st.s, &kSmall, nullptr, out, 4), 0u);
    }
    /* The next change writes a fresh list over it. */
    ASSERT_EQ(ms_id_list_add(st.s, &kSmall, cid(5), MS_ID_LIST_REFUSE), 0);
    EXPECT_EQ(opened(st.s, path, kSmall.aad), ids_of({5}));
}

TEST(StoreIdList, NullArgumentsRefused) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    conv_id out[1];
    EXPECT_EQ(ms_id_list_add(nullptr, &kSmall, cid(1), MS_ID_LIST_REFUSE), -1);
    EXPECT_EQ(ms_id_list_add(st.s, nullptr, cid(1), MS_ID_LIST_REFUSE), -1);
    EXPECT_EQ(ms_id_list_remove(nullptr, &kSmall, cid(1)), -1);
    EXPECT_EQ(ms_id_list_remove(st.s, nullptr, cid(1)), -1);
    EXPECT_EQ(ms_id_list_has(st.s, nullptr, cid(1)), 0);
    EXPECT_EQ(ms_id_list_copy(st.s, &kSmall, nullptr, static_cast<conv_id *>(nullptr), 1), 0u);
    EXPECT_EQ(ms_id_list_copy(nullptr, &kSmall, nullptr, out, 1), 0u);
}

/* The leave and hidden marks keep their files: the ids back to back, sealed
 * with their own associated data. */
TEST(StoreIdList, LeaveAndHiddenFilesKeepTheirLayout) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    ASSERT_EQ(ms_conv_mark_left(st.s, cid(7)), 0);
    ASSERT_EQ(ms_conv_mark_left(st.s, cid(8)), 0);
    EXPECT_EQ(opened(st.s, st.file("left.dat"), "kestrune left v1"), ids_of({7, 8}));

    for (uint8_t v : {1, 2})
        ASSERT_EQ(ms_conv_add(st.s, id(v)), 0);
    ASSERT_EQ(ms_conv_set_hidden(st.s, cid(2), 1), 0);
    ASSERT_EQ(ms_conv_set_hidden(st.s, cid(1), 1), 0);
    EXPECT_EQ(opened(st.s, st.file("hidden.dat"), "kestrune hidden v1"), ids_of({2, 1}));
    EXPECT_EQ(ms_conv_set_hidden(st.s, cid(3), 1), -1);  // not in the store
    conv_id out[2];
    ASSERT_EQ(ms_hidden_convs(st.s, out, 2), 2u);
    EXPECT_EQ(out[0], cid(2));
}

/* The own devices: the first record seen names none as new, a later one
 * each device it adds (never this one); a device the account no longer
 * lists leaves both lists; a new one stays new until seen. Both files keep
 * the device ids back to back. */
TEST(StoreIdList, OwnDevicesBecomeNewUntilSeen) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    const device_id self = did(5); /* this device, first listed by the later record */
    device_id fresh[4];
    const device_id first[] = {did(1), did(2)};
    EXPECT_EQ(ms_own_devices_update(st.s, first, 2, self, fresh, 4), 0) << "what the first record lists was there";
    const device_id later[] = {did(1), did(2), did(3), did(4), did(5)};
    ASSERT_EQ(ms_own_devices_update(st.s, later, 5, self, fresh, 1), 2) << "the count passes max";
    EXPECT_EQ(fresh[0], did(3));
    EXPECT_EQ(ms_own_devices_update(st.s, later, 5, self, fresh, 4), 0) << "known by now";
    const struct {
        uint8_t v;
        int is_new;
    } news[] = {{1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 0}, {9, 0}};
    for (const auto &k : news)
        EXPECT_EQ(ms_own_device_is_new(st.s, did(k.v)), k.is_new) << "device " << (int)k.v;
    ASSERT_EQ(ms_own_device_seen(st.s, did(3)), 0);
    EXPECT_EQ(ms_own_device_is_new(st.s, did(3)), 0);

    /* 4 revoked: gone from both lists */
    const device_id now[] = {did(1), did(2), did(3), did(5)};
    EXPECT_EQ(ms_own_devices_update(st.s, now, 4, self, nullptr, 0), 0);
    EXPECT_EQ(ms_own_device_is_new(st.s, did(4)), 0);
    EXPECT_EQ(opened(st.s, st.file("devices.dat"), "kestrune own devices v1"), ids_of({1, 2, 3, 5}));
    EXPECT_EQ(opened(st.s, st.file("devices-new.dat"), "kestrune new devices v1"), "");
    EXPECT_EQ(ms_own_devices_update(nullptr, now, 3, self, nullptr, 0), -1);
    EXPECT_EQ(ms_own_devices_update(st.s, nullptr, 0, self, nullptr, 0), -1);
}

/* A new device whose announcement waits is known no more, but new: the
 * next record takes it as new again (it is announced then), and one
 * revoked while it waited leaves the new list too. */
TEST(StoreIdList, AnUnannouncedDeviceIsTakenAsNewAgain) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    const device_id self = did(1);
    device_id fresh[4];
    const device_id first[] = {did(1)};
    ASSERT_EQ(ms_own_devices_update(st.s, first, 1, self, fresh, 4), 0);
    const device_id later[] = {did(1), did(2), did(3)};
    ASSERT_EQ(ms_own_devices_update(st.s, later, 3, self, fresh, 4), 2);
    ASSERT_EQ(ms_own_device_unannounced(st.s, did(2)), 0);
    ASSERT_EQ(ms_own_device_unannounced(st.s, did(3)), 0);
    EXPECT_EQ(opened(st.s, st.file("devices.dat"), "kestrune own devices v1"), ids_of({1}));
    EXPECT_EQ(ms_own_device_is_new(st.s, did(2)), 1);

    /* 3 revoked meanwhile; 2 comes again */
    const device_id now[] = {did(1), did(2)};
    ASSERT_EQ(ms_own_devices_update(st.s, now, 2, self, fresh, 4), 1);
    EXPECT_EQ(fresh[0], did(2));
    EXPECT_EQ(opened(st.s, st.file("devices.dat"), "kestrune own devices v1"), ids_of({1, 2}));
    EXPECT_EQ(opened(st.s, st.file("devices-new.dat"), "kestrune new devices v1"), ids_of({2}));
    EXPECT_EQ(ms_own_device_unannounced(nullptr, did(2)), -1);
}

/* A removal mark: read from memory, kept across a reopen, dropped when
 * the member is added again; a conversation the store does not hold is
 * recorded but never reads as removed. */
TEST(StoreIdList, RemovalMarksAreKeptAndReadFromMemory) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    ASSERT_EQ(ms_conv_add(st.s, id(1)), 0);
    EXPECT_EQ(ms_conv_was_removed(st.s, cid(1)), 0);
    EXPECT_EQ(ms_conv_mark_removed(st.s, cid(1)), 1);
    EXPECT_EQ(ms_conv_mark_removed(st.s, cid(1)), 0) << "already recorded";
    EXPECT_EQ(ms_conv_mark_removed(st.s, cid(9)), 1);
    EXPECT_EQ(ms_conv_was_removed(st.s, cid(1)), 1);
    EXPECT_EQ(ms_conv_was_removed(st.s, cid(9)), 0) << "not in the store";
    EXPECT_EQ(opened(st.s, st.file("removed.dat"), "kestrune removed v1"), ids_of({1, 9}));
    st.reopen();
    EXPECT_EQ(ms_conv_was_removed(st.s, cid(1)), 1);
    ASSERT_EQ(ms_conv_clear_removed(st.s, cid(1)), 0);
    EXPECT_EQ(ms_conv_was_removed(st.s, cid(1)), 0);
    st.reopen();
    EXPECT_EQ(ms_conv_was_removed(st.s, cid(1)), 0);
    EXPECT_EQ(ms_conv_mark_removed(nullptr, cid(1)), -1);
    EXPECT_EQ(ms_conv_was_removed(nullptr, cid(1)), 0);
}

/* A hidden conversation is in neither scope and a cleared one only among
 * the joined; unhiding brings it back. Each walk reads the marks as they
 * are now and keeps the store's order. */
TEST(StoreIdList, ScopesLeaveHiddenOutAndListedAlsoCleared) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    /* 1 plain, 2 hidden, 3 cleared, 4 hidden and cleared, 5 plain */
    for (uint8_t v : {1, 2, 3, 4, 5})
        ASSERT_EQ(ms_conv_add(st.s, id(v)), 0);
    for (uint8_t v : {4, 2})
        ASSERT_EQ(ms_conv_set_hidden(st.s, cid(v), 1), 0);
    for (uint8_t v : {3, 4})
        ASSERT_EQ(ms_conv_clear_history(st.s, id(v)), 0);

    auto walk = [&](ms_conv_scope scope, uint32_t max) {
        conv_id out[8];
        std::string ids;
        const uint32_t n = ms_scope_convs(st.s, scope, out, max);
        for (uint32_t i = 0; i < std::min(n, max); i++)
            ids.append((const char *)out[i].b, 16);
        return std::make_pair(n, ids);
    };
    const struct {
        ms_conv_scope scope;
        std::string ids;
        int in[6]; /* ms_conv_in_scope of ids 0 (not in the store) to 5 */
    } cases[] = {
        {MS_CONVS_JOINED, ids_of({1, 3, 5}), {0, 1, 0, 1, 0, 1}},
        {MS_CONVS_LISTED, ids_of({1, 5}), {0, 1, 0, 0, 0, 1}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.scope);
        const uint32_t total = (uint32_t)(k.ids.size() / 16);
        EXPECT_EQ(walk(k.scope, 8), std::make_pair(total, k.ids));
        EXPECT_EQ(walk(k.scope, 1), std::make_pair(total, k.ids.substr(0, 16))) << "the count passes max";
        EXPECT_EQ(ms_scope_convs(st.s, k.scope, nullptr, 0), total);
        for (uint8_t v = 0; v <= 5; v++)
            EXPECT_EQ(ms_conv_in_scope(st.s, cid(v), k.scope), k.in[v]) << "id " << (int)v;
    }

    /* Added again: listed again, in its place. */
    ASSERT_EQ(ms_conv_set_hidden(st.s, cid(2), 0), 0);
    EXPECT_EQ(walk(MS_CONVS_LISTED, 8), std::make_pair(3u, ids_of({1, 2, 5})));
    EXPECT_EQ(walk(MS_CONVS_JOINED, 8), std::make_pair(4u, ids_of({1, 2, 3, 5})));
    EXPECT_EQ(ms_conv_in_scope(st.s, cid(2), MS_CONVS_LISTED), 1);

    /* A hidden file that does not open hides nothing. */
    const std::string junk = "x";
    ASSERT_EQ(ms_seal_file(st.s, st.file("hidden.dat").c_str(), "kestrune hidden v1", 18, junk.data(), junk.size()), 0);
    EXPECT_EQ(walk(MS_CONVS_JOINED, 8).first, 5u);

    EXPECT_EQ(ms_scope_convs(nullptr, MS_CONVS_JOINED, nullptr, 0), 0u);
    EXPECT_EQ(ms_scope_convs(st.s, 7, nullptr, 0), 0u);
    EXPECT_EQ(ms_conv_in_scope(nullptr, cid(1), MS_CONVS_JOINED), 0);
    EXPECT_EQ(ms_conv_in_scope(st.s, cid(1), 7), 0);
}

}  // namespace
