/*
 * Checks the files that hold pair states, their earlier slots, the ring of answered preamble
 * digests and the prekey bundle, along with the removal of backup directories. The tests call the
 * storage functions on a bare store record that has just a path and a random key, without opening
 * a full store. Most read back what was saved, then try the limits: short buffers, foreign names,
 * bad slots, a full ring. The later tests cover state kept in memory, where a batch holds writes
 * until its commit and device listings are reused between calls.
 */
#include "pair_sessions.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "crypto_core.h"
#include "store_batch.h"
#include "store_envelope.h"
#include "store_internal.h"
#include "test_support.h"

using testsupport::file_exists;
using testsupport::TempDir;

namespace {

/* A store record over a temporary directory with a random store key. */
struct Store {
    // Declared before s, so the directory exists when the constructor reads its path and is
    // removed only after the destructor body has closed the stream.
    TempDir dir;
    ms_store *s;
    Store() {
        // Zeroed memory leaves dir_stream null, which the destructor relies on when no listing
        // opened it.
        s = (ms_store *)calloc(1, sizeof(ms_store));
        snprintf(s->path, sizeof s->path, "%s", dir.path().c_str());
        crypto_random_bytes(s->store_key, 32);
    }
    ~Store() {
        if (s->dir_stream) closedir(s->dir_stream);
        ms_pair_lists_free(s);
        // The wipe erases the store key before the memory is returned. It also clears the pointers
        // in the record, so the stream and the lists have to be released first.
        crypto_wipe(s, sizeof *s);
        free(s);
    }
};

std::array<uint8_t, 16> user(int n) {
    std::array<uint8_t, 16> u{};
    u[0] = (uint8_t)n;
    return u;
}
std::array<uint8_t, 32> device(int n) {
    std::array<uint8_t, 32> d{};
    // The number sits in the last byte, so devices sort by number in their hex names. The 0xD0 in
    // front puts a letter into the hex, without which the upper-case name in the listing test
    // would equal the valid one.
    d[31] = (uint8_t)n;
    d[0] = 0xD0;
    return d;
}

TEST(PairSessions, StateBelongsToItsPair) {
    Store st;
    auto u1 = user(1), u2 = user(2);
    auto d1 = device(1), d2 = device(2);
    std::vector<uint8_t> state(3000, 0x5A);
    ASSERT_EQ(ms_save_ratchet(st.s, u1.data(), d1.data(), state.data(), state.size()), 0);
    std::vector<uint8_t> out(MS_RATCHET_STATE_MAX);
    EXPECT_EQ(ms_load_ratchet(st.s, u1.data(), d1.data(), out.data(), out.size()), state.size());
    // A buffer that is too small gives 0, not a shortened state.
    EXPECT_EQ(ms_load_ratchet(st.s, u1.data(), d1.data(), out.data(), state.size() - 1), 0u) << "one byte short";

    /* The same bytes moved under another pair's name do not open. */
    char from[600], to[600];
    snprintf(from, sizeof from, "%s/r_%s_%s.dat", st.s->path, testsupport::to_hex(u1.data(), 16).c_str(),
             testsupport::to_hex(d1.data(), 32).c_str());
    // Each copy changes one half of the pair, first the user and then the device, so the seal must
    // cover both.
    for (auto [u, d] : {std::pair{u2, d1}, std::pair{u1, d2}}) {
        snprintf(to, sizeof to, "%s/r_%s_%s.dat", st.s->path, testsupport::to_hex(u.data(), 16).c_str(),
                 testsupport::to_hex(d.data(), 32).c_str());
        ASSERT_TRUE(testsupport::write_file(to, testsupport::read_file(from)));
        // Asked before the load, since a load that fails can move the file aside, after which the
        // pair counts as absent.
        EXPECT_EQ(ms_has_ratchet(st.s, u.data(), d.data()), 1) << "present even though it does not decrypt";
        EXPECT_EQ(ms_load_ratchet(st.s, u.data(), d.data(), out.data(), out.size()), 0u);
    }
    ms_remove_ratchet(st.s, u1.data(), d1.data());
    EXPECT_EQ(ms_has_ratchet(st.s, u1.data(), d1.data()), 0);
}

TEST(PairSessions, ListingIsStrictAndSorted) {
    Store st;
    auto u = user(7);
    uint8_t b = 1;
    // Saved from 5 down to 1, so the ascending order expected below cannot come from the order of
    // creation.
    for (int i = 5; i >= 1; i--) {
        auto d = device(i);
        ASSERT_EQ(ms_save_ratchet(st.s, u.data(), d.data(), &b, 1), 0);
    }
    std::string uhex = testsupport::to_hex(u.data(), 16);
    std::string upper = testsupport::to_hex(device(9).data(), 32);
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    // Neither the upper-case name nor the unfinished ".dat.tmp" one may be counted as a device.
    testsupport::write_file(st.s->path + std::string("/r_") + uhex + "_" + upper + ".dat", "x");
    testsupport::write_file(
        st.s->path + std::string("/r_") + uhex + "_" + testsupport::to_hex(device(8).data(), 32) + ".dat.tmp", "x");
    uint8_t keys[2][32];
    // The result is the number of devices found, 5, even though there is room for 2 keys; the
    // array receives the first two in name order.
    EXPECT_EQ(ms_list_ratchet_devices(st.s, u.data(), keys, 2), 5u);
    EXPECT_EQ(keys[0][31], 1) << "listed in name order";
    EXPECT_EQ(keys[1][31], 2);
}

TEST(PairSessions, EarlierSlots) {
    Store st;
    auto u = user(1);
    auto d = device(1);
    std::vector<uint8_t> state(100, 3), out(200);
    uint64_t t = 0;
    // The time is larger than 32 bits can hold, so a field cut to that size would fail the
    // comparison.
    ASSERT_EQ(ms_save_ratchet_prev(st.s, u.data(), d.data(), 1, 1234567890123ULL, state.data(), state.size()), 0);
    EXPECT_EQ(ms_load_ratchet_prev(st.s, u.data(), d.data(), 1, &t, out.data(), out.size()), 100u);
    EXPECT_EQ(t, 1234567890123ULL);
    // Slots 0 and 1 are independent: filling slot 1 leaves slot 0 empty. Slot 2 is out of range,
    // so saving fails, loading gives 0 and removing it must not disturb slot 1.
    EXPECT_EQ(ms_load_ratchet_prev(st.s, u.data(), d.data(), 0, &t, out.data(), out.size()), 0u);
    EXPECT_EQ(ms_save_ratchet_prev(st.s, u.data(), d.data(), 2, 1, state.data(), state.size()), -1);
    EXPECT_EQ(ms_load_ratchet_prev(st.s, u.data(), d.data(), 2, &t, out.data(), out.size()), 0u);
    ms_remove_ratchet_prev(st.s, u.data(), d.data(), 2);
    EXPECT_EQ(ms_load_ratchet_prev(st.s, u.data(), d.data(), 1, &t, out.data(), out.size()), 100u);
    ms_remove_ratchet_prev(st.s, u.data(), d.data(), 1);
    EXPECT_EQ(ms_load_ratchet_prev(st.s, u.data(), d.data(), 1, &t, out.data(), out.size()), 0u);
}

TEST(PairSessions, RemovingADeviceRemovesItsFilesForEveryUser) {
    Store st;
    auto gone = device(4), kept = device(5);
    uint8_t b = 9;
    for (int n = 1; n <= 3; n++) {
        auto u = user(n);
        ms_save_ratchet(st.s, u.data(), gone.data(), &b, 1);
        ms_save_ratchet_prev(st.s, u.data(), gone.data(), 0, 1, &b, 1);
        ms_save_ratchet_prev(st.s, u.data(), gone.data(), 1, 2, &b, 1);
        ms_save_ratchet(st.s, u.data(), kept.data(), &b, 1);
    }
    // Three users with one current state and two earlier slots each make 9 files; the states of
    // the kept device are not counted.
    EXPECT_EQ(ms_remove_device_ratchets(st.s, gone.data()), 9);
    for (int n = 1; n <= 3; n++) {
        auto u = user(n);
        EXPECT_EQ(ms_has_ratchet(st.s, u.data(), gone.data()), 0);
        EXPECT_EQ(ms_has_ratchet(st.s, u.data(), kept.data()), 1);
    }
}

TEST(PairSessions, ReplayRing) {
    Store st;
    auto digest = [](int i) {
        std::array<uint8_t, 16> d{};
        d[0] = (uint8_t)i;
        // The second byte keeps numbers above 255 apart: 299 is 0x012B and would otherwise give
        // the same digest as 43.
        d[1] = (uint8_t)(i >> 8);
        d[15] = 0xEE;
        return d;
    };
    EXPECT_EQ(ms_rinit_seen(st.s, digest(1).data()), 0);
    ASSERT_EQ(ms_rinit_add(st.s, digest(0).data()), 0);
    uint8_t buf[MS_RINIT_MAX];
    unsigned next, count;
    // One digest takes a 4-byte header plus 16 bytes, hence 20.
    EXPECT_EQ(ms_read_rinit(st.s, buf, &next, &count), 20u);
    EXPECT_EQ(next, 1u);
    EXPECT_EQ(count, 1u) << "the count is the written slot + 1";
    for (int i = 1; i < 300; i++)
        ASSERT_EQ(ms_rinit_add(st.s, digest(i).data()), 0);
    EXPECT_EQ(ms_read_rinit(st.s, buf, &next, &count), (size_t)MS_RINIT_MAX);
    // After 300 digests in 256 slots the next slot is 300 - 256 = 44. Digests 256 to 299 have
    // replaced 0 to 43, so exactly 44 to 299 are still known.
    EXPECT_EQ(next, 44u);
    EXPECT_EQ(count, 256u);
    for (int i = 0; i < 44; i++)
        EXPECT_EQ(ms_rinit_seen(st.s, digest(i).data()), 0) << i;
    for (int i = 44; i < 300; i++)
        EXPECT_EQ(ms_rinit_seen(st.s, digest(i).data()), 1) << i;

    /* A ring whose length does not match its count reads as empty, and the
     * next digest starts a new ring. */
    uint8_t bad[4 + 16 * 3] = {0, 2, 0, 2};
    ms_file_ref ref = {MS_KIND_RINIT, nullptr, nullptr, 0};
    ASSERT_EQ(ms_seal_ref(st.s, &ref, bad, sizeof bad), 0);
    EXPECT_EQ(ms_read_rinit(st.s, buf, &next, &count), 0u);
    ASSERT_EQ(ms_rinit_add(st.s, digest(1).data()), 0);
    EXPECT_EQ(ms_read_rinit(st.s, buf, &next, &count), 20u);
    EXPECT_EQ(next, 1u);
}

TEST(PairSessions, PrekeysAndBackups) {
    Store st;
    std::vector<uint8_t> bundle(4074, 0x11), out(4074);
    ASSERT_EQ(ms_save_prekeys(st.s, bundle.data(), bundle.size()), 0);
    EXPECT_EQ(ms_load_prekeys(st.s, out.data(), out.size()), 4074u);
    EXPECT_EQ(ms_load_prekeys(st.s, out.data(), 4073), 0u);

    std::string store = st.dir.file("msgstore");
    mkdir((store + ".pre-reset").c_str(), 0700);
    // The backup holds files, so removing it means emptying the directory first.
    testsupport::write_file(store + ".pre-reset/m_1.dat", "x");
    testsupport::write_file(store + ".pre-reset/convs.dat", "y");
    /* A link in place of a backup directory is not followed. */
    std::string outside = st.dir.file("outside");
    mkdir(outside.c_str(), 0700);
    testsupport::write_file(outside + "/keep.dat", "keep");
    ASSERT_EQ(symlink(outside.c_str(), (store + ".pre-recreate").c_str()), 0);
    // One real directory was removed; the link does not count, and what it points to stays.
    EXPECT_EQ(ms_remove_backups(store.c_str()), 1);
    EXPECT_FALSE(file_exists(store + ".pre-reset"));
    EXPECT_TRUE(file_exists(outside + "/keep.dat"));
    EXPECT_EQ(ms_remove_backups(std::string(600, 'x').c_str()), 0);
}

/* Inside a batch the bundle without a used one-time prekey and the answered
 * preamble are held, seen by the batch's own reads, and reach the disk only
 * at its commit, after the pair state: a crash before it (the disk as a
 * second record over the same directory reads it) leaves the preamble
 * answerable. A failed commit forgets them with the pair records. */
TEST(PairSessions, ABatchWritesTheBundleAndTheAnsweredRecordAtItsCommit) {
    Store st;
    // Shares the path and key but not the batch, so it sees what is in the files, as a process
    // started after a crash would.
    ms_store *disk = (ms_store *)calloc(1, sizeof(ms_store));
    ASSERT_NE(disk, nullptr);
    memcpy(disk->path, st.s->path, sizeof disk->path);
    memcpy(disk->store_key, st.s->store_key, 32);
    // The three bundles differ in length, so the size a load returns tells which one was read.
    std::vector<uint8_t> before(300, 0x11), after(299, 0x22), other(298, 0x33), out(600);
    std::array<uint8_t, 16> answered{}, forgotten{}, answered_too{};
    answered.fill(0x42);
    forgotten.fill(0x43);
    answered_too.fill(0x44);
    auto u = user(1);
    auto d = device(1);
    std::vector<uint8_t> state(500, 0x5A);
    ASSERT_EQ(ms_save_prekeys(st.s, before.data(), before.size()), 0);

    ASSERT_EQ(ms_batch_begin(st.s), 0);
    ASSERT_EQ(ms_save_ratchet(st.s, u.data(), d.data(), state.data(), state.size()), 0);
    ASSERT_EQ(ms_save_prekeys(st.s, after.data(), after.size()), 0);
    ASSERT_EQ(ms_rinit_add(st.s, answered.data()), 0);
    ASSERT_EQ(ms_rinit_add(st.s, answered_too.data()), 0);
    // The batch's own record sees the held bundle and digest, while the second record still reads
    // the old bundle and no digest.
    EXPECT_EQ(ms_load_prekeys(st.s, out.data(), out.size()), after.size());
    EXPECT_EQ(ms_rinit_seen(st.s, answered.data()), 1);
    EXPECT_EQ(ms_load_prekeys(disk, out.data(), out.size()), before.size()) << "on disk before the commit";
    EXPECT_EQ(ms_rinit_seen(disk, answered.data()), 0);
    ASSERT_EQ(ms_batch_end(st.s), 0);
    EXPECT_EQ(ms_load_prekeys(disk, out.data(), out.size()), after.size());
    EXPECT_EQ(out[0], 0x22);
    EXPECT_EQ(ms_rinit_seen(disk, answered.data()), 1);
    EXPECT_EQ(ms_rinit_seen(disk, answered_too.data()), 1) << "every held answer is written, not only the first";
    EXPECT_EQ(ms_load_ratchet(disk, u.data(), d.data(), out.data(), out.size()), state.size());

    ASSERT_EQ(ms_batch_begin(st.s), 0);
    ASSERT_EQ(ms_save_prekeys(st.s, other.data(), other.size()), 0);
    ASSERT_EQ(ms_rinit_add(st.s, forgotten.data()), 0);
    // Drops the held bundle and digest, so reads fall back to the last committed ones and the
    // following commit has nothing of them to write.
    ms_batch_forget_ratchets(st.s);
    EXPECT_EQ(ms_load_prekeys(st.s, out.data(), out.size()), after.size());
    EXPECT_EQ(ms_rinit_seen(st.s, forgotten.data()), 0);
    ASSERT_EQ(ms_batch_end(st.s), 0);
    EXPECT_EQ(ms_rinit_seen(disk, forgotten.data()), 0);

    /* Without a batch both are written at once. */
    ASSERT_EQ(ms_rinit_add(st.s, forgotten.data()), 0);
    EXPECT_EQ(ms_rinit_seen(disk, forgotten.data()), 1);
    // Called here because the Store destructor does not release the batch.
    ms_batch_release(st.s);
    free(disk);
}

}  // namespace

/* A listing is kept for reuse, but each one sees what the store changed
 * since the last: a pair saved, another conversation's pairs listed and
 * changed in between, one pair removed, and every pair of a device
 * removed. */
TEST(PairSessions, EachListingSeesThePairsTheStoreChangedSinceTheLast) {
    Store st;
    auto u = user(3), other = user(4);
    uint8_t b = 1, keys[4][32];
    // Listing before anything is saved makes the kept result an empty one, which the first save
    // has to outdate.
    EXPECT_EQ(ms_list_ratchet_devices(st.s, u.data(), keys, 4), 0u);
    ASSERT_EQ(ms_save_ratchet(st.s, u.data(), device(2).data(), &b, 1), 0);
    EXPECT_EQ(ms_list_ratchet_devices(st.s, u.data(), keys, 4), 1u);
    EXPECT_EQ(ms_list_ratchet_devices(st.s, u.data(), nullptr, 0), 1u); /* the kept listing, counted only */
    EXPECT_EQ(ms_list_ratchet_devices(st.s, other.data(), keys, 4), 0u);
    ASSERT_EQ(ms_save_ratchet(st.s, other.data(), device(1).data(), &b, 1), 0);
    // Saved after device 2 but expected in front of it, so a new pair must be put in name order,
    // not appended.
    ASSERT_EQ(ms_save_ratchet(st.s, u.data(), device(1).data(), &b, 1), 0);
    ASSERT_EQ(ms_list_ratchet_devices(st.s, u.data(), keys, 4), 2u);
    EXPECT_EQ(keys[0][31], 1);
    EXPECT_EQ(keys[1][31], 2);
    ASSERT_EQ(ms_list_ratchet_devices(st.s, other.data(), keys, 4), 1u);
    EXPECT_EQ(keys[0][31], 1);
    ms_remove_ratchet(st.s, u.data(), device(2).data());
    ASSERT_EQ(ms_list_ratchet_devices(st.s, u.data(), keys, 4), 1u);
    EXPECT_EQ(keys[0][31], 1);
    // Device 1 is paired with both users, so 2 files go; both were listed before, and neither kept
    // listing may still show it.
    EXPECT_EQ(ms_remove_device_ratchets(st.s, device(1).data()), 2);
    EXPECT_EQ(ms_list_ratchet_devices(st.s, other.data(), keys, 4), 0u);
    EXPECT_EQ(ms_list_ratchet_devices(st.s, u.data(), keys, 4), 0u);
}
