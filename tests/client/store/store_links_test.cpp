/* Links, loose modes and FIFOs where the store, the blob cache and the packs
 * keep their files: refused or tightened, nothing written outside, no hang.
 * A hang would end the program through the alarm each test sets. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blob_cache.h"
#include "msg_store.h"
#include "msgstore_support.h"
#include "pack_store.h"
#include "pair_sessions.h"
#include "store_fs.h"
#include "store_internal.h"

using msgtest::cid;
using msgtest::id;
using msgtest::StoreDir;
using msgtest::view;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

/* Ends the program if a test hangs (a FIFO opened blocking). */
struct HangGuard {
    // SIGALRM is left at its default action, which ends the process, so a blocked open cannot
    // stall the whole run. The guard is the first local of each test: it is destroyed last, and
    // the closing of stores at the end of the scope is still covered.
    HangGuard() { alarm(20); }
    // A process has a single alarm, so it must be cancelled here or it would go off in a later
    // test.
    ~HangGuard() { alarm(0); }
};

// Counts direct entries only, without "." and "..". This iterator constructor throws if the
// directory is missing, so a lost directory is not mistaken for an empty one.
size_t entries_in(const std::string &dir) {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it)
        n++;
    return n;
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    // lstat, so that a link reports itself and not its target. A failure gives 0, which matches
    // none of the modes the tests expect.
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void mkdir_loose(const std::string &path) {
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    // The umask cuts the mode given to mkdir but not the one given to chmod, so the group and
    // other write bits are certain only after this step.
    ASSERT_EQ(0, chmod(path.c_str(), 0777));
}

}  // namespace

TEST(StoreLinks, LinkAsABlobCacheClassDirectory) {
    HangGuard guard;
    for (const char *cls : {"small", "large"}) {
        SCOPED_TRACE(cls);
        TempDir tmp;
        std::string cache = tmp.file("store-blobs"), outside = tmp.file("outside");
        ASSERT_EQ(0, mkdir(cache.c_str(), 0700));
        ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
        ASSERT_EQ(0, symlink(outside.c_str(), (cache + "/" + cls).c_str()));
        uint8_t blob_id[16];
        memset(blob_id, 0xab, 16);
        char hex[33];
        hex16(blob_id, hex);
        // The size picks the class: 1000 bytes go to "small", one byte over BLOBCACHE_SMALL_MAX
        // goes to "large". With the wrong size the put would miss the linked directory and the
        // test would prove nothing.
        std::vector<uint8_t> data(strcmp(cls, "small") == 0 ? 1000 : BLOBCACHE_SMALL_MAX + 1, 0x5a);
        EXPECT_EQ(-1, blobcache_put(cache.c_str(), blob_id, data.data(), data.size(), BLOBCACHE_DEFAULT_LIMIT));
        EXPECT_EQ(0u, entries_in(outside)) << "written through the link";
        /* A blob placed outside is neither read nor counted through the link. */
        ASSERT_TRUE(write_file(outside + "/" + hex, std::string(data.begin(), data.end())));
        // As large as the blob, so the failed read below cannot be put down to a short buffer.
        std::vector<uint8_t> buf(data.size());
        size_t got = 0;
        EXPECT_EQ(-1, blobcache_read(cache.c_str(), blob_id, buf.data(), buf.size(), &got));
        EXPECT_EQ(0u, blobcache_size(cache.c_str()));
        // Clearing still reports success with the link in place; the next check shows that it did
        // not reach the file behind it.
        EXPECT_EQ(0, blobcache_clear(cache.c_str()));
        EXPECT_TRUE(file_exists(outside + "/" + hex)) << "removed through the link";
    }
}

TEST(StoreLinks, BlobCacheWorksAndAFifoBlobDoesNotHang) {
    HangGuard guard;
    TempDir tmp;
    std::string cache = tmp.file("store-blobs");
    uint8_t blob_id[16];
    memset(blob_id, 1, 16);
    std::string data(3000, 'd');
    // The cache directory does not exist yet: the put creates it along with the class directory.
    ASSERT_EQ(0, blobcache_put(cache.c_str(), blob_id, (const uint8_t *)data.data(), data.size(), 1 << 20));
    // Larger than the blob, so the length reported must be the 3000 bytes stored and not the size
    // of the buffer.
    std::vector<uint8_t> buf(4096);
    size_t got = 0;
    ASSERT_EQ(0, blobcache_read(cache.c_str(), blob_id, buf.data(), buf.size(), &got));
    EXPECT_EQ(data, std::string((char *)buf.data(), got));
    EXPECT_EQ(3000u, blobcache_size(cache.c_str()));
    char hex[33];
    hex16(blob_id, hex);
    EXPECT_EQ(0600u, mode_of(cache + "/small/" + hex));
    uint8_t fifo_id[16];
    memset(fifo_id, 2, 16);
    hex16(fifo_id, hex);
    // Opening a FIFO for reading blocks until a writer comes, unless O_NONBLOCK is given, and no
    // writer ever comes here. Mode 0600 lets the owner open it, so the refusal has to come from
    // the file's type.
    ASSERT_EQ(0, mkfifo((cache + "/small/" + hex).c_str(), 0600));
    EXPECT_EQ(-1, blobcache_read(cache.c_str(), fifo_id, buf.data(), buf.size(), &got));
}

TEST(StoreLinks, LinksAsStoreFilesAndDirectory) {
    HangGuard guard;
    TempDir tmp;
    std::string outside = tmp.file("outside.txt");
    ASSERT_TRUE(write_file(outside, "not yours"));
    device_keys *keys = msgtest::keys_with_seed(1);

    /* The store directory itself a link: refused, nothing created there. */
    std::string elsewhere = tmp.file("elsewhere");
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
    std::string linked = tmp.file("linked-store");
    ASSERT_EQ(0, symlink(elsewhere.c_str(), linked.c_str()));
    int why = 0;
    EXPECT_EQ(nullptr, ms_open_ex(linked.c_str(), keys, &why));
    EXPECT_EQ(MS_OPEN_NO_DIRECTORY, why);
    EXPECT_EQ(0u, entries_in(elsewhere));

    /* "convs.dat" a link: refused as unreadable, the target untouched. */
    {
        StoreDir d;
        // Closed before the link is made, so that the close cannot write over it and the next open
        // has to read from disk.
        ms_close(d.s);
        d.s = nullptr;
        ASSERT_EQ(0, symlink(outside.c_str(), d.file("convs.dat").c_str()));
        d.s = ms_open_ex(d.path.c_str(), d.keys, &why);
        EXPECT_EQ(nullptr, d.s);
        EXPECT_EQ(MS_OPEN_UNREADABLE, why);
        EXPECT_EQ("not yours", read_file(outside));
    }
    /* A message file, the identities and the archive as links: the store
     * opens, writes replace the link, never its target. */
    {
        StoreDir d;
        // Added before the links are made, so that convs.dat lists conversation 1 and the reopened
        // store has a reason to look for its message file.
        ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
        ms_close(d.s);
        d.s = nullptr;
        // symlink fails on a name that exists, so this also relies on an empty conversation
        // leaving none of these three files behind.
        for (const std::string &name : {d.msgs_file(1), d.archive_file(1), d.file("idents.dat")})
            ASSERT_EQ(0, symlink(outside.c_str(), name.c_str()));
        d.s = ms_open(d.path.c_str(), d.keys);
        ASSERT_TRUE(d.s);
        // An unreadable message file costs the conversation its window, not the store its opening:
        // the loss is kept as a flag on the conversation.
        EXPECT_TRUE(ms_conv_find(d.s, cid(1))->lost & MS_LOST_WINDOW);
        ms_set_history_limit(d.s, 1);
        for (uint64_t m = 1; m <= 3; m++) {
            ms_msg_view v = view(1, 2, m, 100 + m);
            EXPECT_EQ(1, ms_add_message(d.s, &v));
        }
        /* An unreadable archive is never replaced: the trim waits (the
         * notice of the lost window stands before the three). */
        EXPECT_EQ(4u, ms_conv_find(d.s, cid(1))->msg_count);
        EXPECT_EQ(-2, ms_ident_remember(d.s, id(5), id(6)));
        EXPECT_EQ("not yours", read_file(outside));
    }
    devkeys_free(keys);
}

TEST(StoreLinks, LooseDirectoriesAreTightenedOrRefused) {
    HangGuard guard;
    TempDir tmp;
    device_keys *keys = msgtest::keys_with_seed(1);
    std::string store = tmp.file("store"), cache = tmp.file("store-blobs"), pack = tmp.file("emoji-cache");
    mkdir_loose(store);
    ms_store *s = ms_open(store.c_str(), keys);
    ASSERT_TRUE(s);
    ms_close(s);
    EXPECT_EQ(0700u, mode_of(store));

    mkdir_loose(cache);
    mkdir_loose(cache + "/small");
    uint8_t blob_id[16] = {7};
    // Three bytes belong to the small class, so this one put passes through both loose
    // directories, and both must come out as 0700.
    ASSERT_EQ(0, blobcache_put(cache.c_str(), blob_id, (const uint8_t *)"abc", 3, 1 << 20));
    EXPECT_EQ(0700u, mode_of(cache));
    EXPECT_EQ(0700u, mode_of(cache + "/small"));

    mkdir_loose(pack);
    emoji_pack *p = pack_open(pack.c_str());
    ASSERT_TRUE(p);
    pack_free(p);
    EXPECT_EQ(0700u, mode_of(pack));

    /* Read-only for others is left as it is: only write access is a way in. */
    std::string readable = tmp.file("readable");
    ASSERT_EQ(0, mkdir(readable.c_str(), 0700));
    ASSERT_EQ(0, chmod(readable.c_str(), 0755));
    // 0755 gives the write bit to the owner alone, so the call succeeds and changes nothing; the
    // 0777 directories above gave it to group and others too.
    EXPECT_EQ(0, store_mkdir_private(readable.c_str()));
    EXPECT_EQ(0755u, mode_of(readable));

    /* Another user's directory is refused and left alone. */
    if (geteuid() == 0) {
        std::string theirs = tmp.file("theirs");
        mkdir_loose(theirs);
        ASSERT_EQ(0, chown(theirs.c_str(), 4242, 4242));
        int why = 0;
        EXPECT_EQ(nullptr, ms_open_ex(theirs.c_str(), keys, &why));
        EXPECT_EQ(MS_OPEN_NOT_OURS, why);
        EXPECT_STREQ("the store directory belongs to another user", ms_open_reason_text(why));
        // Root could have changed the mode, so an unchanged 0777 shows that the owner is checked
        // before anything is tightened.
        EXPECT_EQ(0777u, mode_of(theirs));
        EXPECT_EQ(0u, entries_in(theirs));
        std::string their_cache = tmp.file("their-blobs");
        mkdir_loose(their_cache);
        ASSERT_EQ(0, chown(their_cache.c_str(), 4242, 4242));
        EXPECT_EQ(-1, blobcache_put(their_cache.c_str(), blob_id, (const uint8_t *)"abc", 3, 1 << 20));
        EXPECT_EQ(0u, entries_in(their_cache));
    }
    devkeys_free(keys);
}

TEST(StoreLinks, FifoAsEachStoreFileDoesNotHang) {
    HangGuard guard;
    /* convs.dat: the open is refused at once. */
    {
        StoreDir d;
        ms_close(d.s);
        d.s = nullptr;
        ASSERT_EQ(0, mkfifo(d.file("convs.dat").c_str(), 0600));
        int why = 0;
        EXPECT_EQ(nullptr, ms_open_ex(d.path.c_str(), d.keys, &why));
        EXPECT_EQ(MS_OPEN_UNREADABLE, why);
    }
    /* Every other file: the store opens, reads and writes go on. */
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ms_close(d.s);
    d.s = nullptr;
    // mkfifo fails on a name that exists, so none of these seven files may have been written by
    // the open, the added conversation and the close before.
    for (const std::string &name : {d.msgs_file(1), d.archive_file(1), d.file("idents.dat"), d.file("profile.dat"),
                                    d.file("session.dat"), d.file("rinit.dat"), d.file("prekeys.dat")})
        ASSERT_EQ(0, mkfifo(name.c_str(), 0600));
    d.s = ms_open(d.path.c_str(), d.keys);
    ASSERT_TRUE(d.s);
    EXPECT_TRUE(ms_conv_find(d.s, cid(1))->lost & MS_LOST_WINDOW);
    // The state is kept for each file, so one unreadable file does not stop the others from being
    // used.
    EXPECT_EQ(MS_FILE_UNREADABLE, d.s->idents_state);
    EXPECT_EQ(MS_FILE_UNREADABLE, d.s->profile_state);
    int flag = 0;
    int32_t scroll = 0;
    uint8_t conv[16];
    char draft[16];
    EXPECT_EQ(-1, ms_load_session(d.s, &flag, conv, &scroll, draft, sizeof(draft)));
    uint8_t buf[64];
    EXPECT_EQ(0u, ms_load_prekeys(d.s, buf, sizeof(buf)));
    EXPECT_EQ(0, ms_rinit_seen(d.s, buf));
    ms_msg_view v = view(1, 2, 1, 100);
    // The add succeeds although a FIFO stands under the message file's name.
    EXPECT_EQ(1, ms_add_message(d.s, &v));
    // An unreadable archive is walked as an empty one: the result is 0, not an error.
    EXPECT_EQ(0u, ms_archive_foreach(d.s, id(1), nullptr, nullptr));
}

TEST(StoreLinks, BackupDirectoriesAreRemovedWholeWithoutFollowingLinks) {
    HangGuard guard;
    TempDir tmp;
    // The store directory itself is never created: its path only serves as the prefix of the
    // backup names beside it.
    std::string store = tmp.file("store"), outside = tmp.file("outside");
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    ASSERT_TRUE(write_file(outside + "/keep.txt", "keep"));
    std::string backup = store + ".pre-reset";
    ASSERT_EQ(0, mkdir(backup.c_str(), 0700));
    ASSERT_TRUE(write_file(backup + "/convs.dat", "x"));
    ASSERT_EQ(0, mkdir((backup + "/sub").c_str(), 0700));
    // Two levels deep, because rmdir takes only empty directories: "m.dat" has to go before
    // "deeper", and "deeper" before "sub".
    ASSERT_EQ(0, mkdir((backup + "/sub/deeper").c_str(), 0700));
    ASSERT_TRUE(write_file(backup + "/sub/deeper/m.dat", "y"));
    // The link sits below the top level, so the rule of removing a link and not its target must
    // hold at every depth of the walk.
    ASSERT_EQ(0, symlink(outside.c_str(), (backup + "/sub/link").c_str()));
    ASSERT_EQ(0, mkdir((store + ".pre-recreate").c_str(), 0700));
    // The result counts backup directories, not the entries in them: ".pre-reset" with its whole
    // tree is one, the empty ".pre-recreate" the other.
    EXPECT_EQ(2, ms_remove_backups(store.c_str()));
    EXPECT_FALSE(file_exists(backup));
    EXPECT_FALSE(file_exists(store + ".pre-recreate"));
    EXPECT_EQ("keep", read_file(outside + "/keep.txt"));
}
