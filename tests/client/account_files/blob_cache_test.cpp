/*
 * Drives an on-disk blob store through put, read, size, prune and clear, then checks the directory
 * tree itself as well as the return values. A blob is keyed by a 16-byte id and lands as one file
 * in a "small" or "large" subdirectory, named by the id in hex. Where eviction order matters, file
 * times are set by hand between the calls, because pruning picks what to remove by size class and
 * then by age. Every test has its own temporary directory, so no state passes from one to the
 * next.
 */
#include "blob_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "test_support.h"

using testsupport::file_exists;
using testsupport::TempDir;

namespace {

// Only the last byte varies, so ids are distinct for n from 0 to 255; 256 would wrap round to the
// id of 0.
std::array<uint8_t, 16> id_of(int n) {
    std::array<uint8_t, 16> id{};
    id[15] = (uint8_t)n;
    id[0] = 0xA0;
    return id;
}

std::string entry_path(const std::string &cache, const char *cls, int n) {
    // Sixteen bytes make 32 hex digits, plus one byte for the terminator.
    char hex[33];
    hex16(id_of(n).data(), hex);
    return cache + "/" + cls + "/" + hex;
}

void set_time(const std::string &path, time_t sec, long nsec) {
    // The first element is the access time, the second the modification time. Both get the same
    // value, so the order holds whichever of the two is compared.
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(BlobCache, SizeClassBoundaryAndReadBack) {
    TempDir dir;
    std::string cache = dir.file("store-blobs");
    // 524288 bytes (512 KiB) is the largest size filed as small; one byte more goes to large.
    // Together they take 1048577 bytes, under the limit of 4194304, so neither put evicts the
    // other.
    std::vector<uint8_t> at(524288, 1), over(524289, 2);
    ASSERT_EQ(blobcache_put(cache.c_str(), id_of(1).data(), at.data(), at.size(), 1 << 22), 0);
    ASSERT_EQ(blobcache_put(cache.c_str(), id_of(2).data(), over.data(), over.size(), 1 << 22), 0);
    EXPECT_TRUE(file_exists(entry_path(cache, "small", 1)));
    EXPECT_TRUE(file_exists(entry_path(cache, "large", 2)));
    struct stat st;
    ASSERT_EQ(stat(entry_path(cache, "large", 2).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(blobcache_size(cache.c_str()), 524288u + 524289u);

    std::vector<uint8_t> buf(524289);
    size_t n = 0;
    ASSERT_EQ(blobcache_read(cache.c_str(), id_of(2).data(), buf.data(), buf.size(), &n), 0);
    EXPECT_EQ(n, over.size());
    EXPECT_EQ(buf[0], 2);
    // A buffer one byte short is a failure, not a truncated read.
    EXPECT_EQ(blobcache_read(cache.c_str(), id_of(2).data(), buf.data(), buf.size() - 1, &n), -1);
    EXPECT_EQ(blobcache_read(cache.c_str(), id_of(9).data(), buf.data(), buf.size(), &n), -1);

    /* An id present in both classes reads from "small". */
    ASSERT_TRUE(testsupport::write_file(entry_path(cache, "small", 2), "tiny"));
    ASSERT_EQ(blobcache_read(cache.c_str(), id_of(2).data(), buf.data(), buf.size(), &n), 0);
    EXPECT_EQ(n, 4u);
}

TEST(BlobCache, PruneLargeFirstThenOldestToTheNanosecond) {
    TempDir dir;
    std::string cache = dir.file("c");
    std::vector<uint8_t> small(1000, 1), large(600000, 2);
    // Far above the 1203000 bytes stored below, so the puts prune nothing and the explicit prune
    // calls do all the removing.
    const uint64_t big_limit = 1ull << 30;
    for (int i = 1; i <= 3; i++)
        ASSERT_EQ(blobcache_put(cache.c_str(), id_of(i).data(), small.data(), small.size(), big_limit), 0);
    for (int i = 4; i <= 5; i++)
        ASSERT_EQ(blobcache_put(cache.c_str(), id_of(i).data(), large.data(), large.size(), big_limit), 0);
    /* Small files are older than the large ones, yet the large go first. */
    set_time(entry_path(cache, "small", 1), 1000, 5);
    set_time(entry_path(cache, "small", 2), 1000, 4); /* same second, earlier nanosecond */
    set_time(entry_path(cache, "small", 3), 3000, 0);
    set_time(entry_path(cache, "large", 4), 5000, 0);
    set_time(entry_path(cache, "large", 5), 4000, 0);
    /* A stranger with a short name is neither counted nor removed. */
    ASSERT_TRUE(testsupport::write_file(cache + "/small/notes.txt", std::string(5000, 'x')));

    // The entries total 1203000 against a limit of 603000. Dropping large 5 leaves exactly 603000,
    // and meeting the limit is enough, so the count is 1.
    EXPECT_EQ(blobcache_prune(cache.c_str(), 600000 + 3000), 1);
    EXPECT_FALSE(file_exists(entry_path(cache, "large", 5))) << "the older large blob goes first";
    EXPECT_TRUE(file_exists(entry_path(cache, "large", 4)));
    // From 603000, removing large 4 leaves 3000, still over 2000, so the oldest small file goes as
    // well and the count is 2.
    EXPECT_EQ(blobcache_prune(cache.c_str(), 2000), 2);
    EXPECT_FALSE(file_exists(entry_path(cache, "large", 4)));
    EXPECT_FALSE(file_exists(entry_path(cache, "small", 2))) << "nanoseconds order the same second";
    EXPECT_TRUE(file_exists(entry_path(cache, "small", 1)));
    EXPECT_TRUE(file_exists(entry_path(cache, "small", 3)));
    EXPECT_TRUE(file_exists(cache + "/small/notes.txt"));
    EXPECT_EQ(blobcache_size(cache.c_str()), 2000u);
}

TEST(BlobCache, TwoLargeBlobsUnderOneMebibyteKeepTheNewer) {
    TempDir dir;
    std::string cache = dir.file("c");
    // Each blob is 614400 bytes: one fits in 1048576, but two make 1228800.
    std::vector<uint8_t> blob(600 * 1024, 7);
    ASSERT_EQ(blobcache_put(cache.c_str(), id_of(1).data(), blob.data(), blob.size(), 1 << 20), 0);
    // Back-dated so that the first blob is plainly the older one, however quickly the second put
    // follows.
    set_time(entry_path(cache, "large", 1), 1000, 0);
    ASSERT_EQ(blobcache_put(cache.c_str(), id_of(2).data(), blob.data(), blob.size(), 1 << 20), 0);
    EXPECT_FALSE(file_exists(entry_path(cache, "large", 1)));
    EXPECT_TRUE(file_exists(entry_path(cache, "large", 2)));
}

TEST(BlobCache, OverTheLimitAndZeroLimit) {
    TempDir dir;
    std::string cache = dir.file("c");
    std::vector<uint8_t> blob(5000, 3);
    ASSERT_EQ(blobcache_put(cache.c_str(), id_of(1).data(), blob.data(), blob.size(), 100000), 0);
    EXPECT_EQ(blobcache_put(cache.c_str(), id_of(2).data(), blob.data(), blob.size(), 4999), -1);
    EXPECT_TRUE(file_exists(entry_path(cache, "small", 1))) << "a refused blob leaves the cache as it was";
    EXPECT_FALSE(file_exists(entry_path(cache, "small", 2)));
    EXPECT_EQ(blobcache_put(cache.c_str(), id_of(3).data(), blob.data(), 0, 100000), -1);
    // A limit of 0 refuses the new blob and also drops entry 1, which the refusals before it had
    // left alone.
    EXPECT_EQ(blobcache_put(cache.c_str(), id_of(3).data(), blob.data(), blob.size(), 0), -1);
    EXPECT_EQ(blobcache_size(cache.c_str()), 0u) << "a limit of 0 empties the cache";
}

TEST(BlobCache, LinksAreNeitherFollowedNorCounted) {
    TempDir dir;
    std::string cache = dir.file("c");
    std::vector<uint8_t> blob(100, 1);
    ASSERT_EQ(blobcache_put(cache.c_str(), id_of(1).data(), blob.data(), blob.size(), 100000), 0);
    std::string canary = dir.file("canary");
    ASSERT_TRUE(testsupport::write_file(canary, std::string(50000, 'c')));
    // The link carries a well-formed entry name, so only its file type can rule it out.
    ASSERT_EQ(symlink(canary.c_str(), entry_path(cache, "small", 2).c_str()), 0);
    EXPECT_EQ(blobcache_size(cache.c_str()), 100u);
    std::vector<uint8_t> buf(100000);
    size_t n;
    EXPECT_EQ(blobcache_read(cache.c_str(), id_of(2).data(), buf.data(), buf.size(), &n), -1);
    blobcache_clear(cache.c_str());
    // Clearing must not reach through the link: the target keeps its 50000 bytes.
    EXPECT_EQ(testsupport::read_file(canary).size(), 50000u);
    EXPECT_FALSE(file_exists(entry_path(cache, "small", 1)));

    /* A cache path that is a link to a directory elsewhere is refused. */
    std::string elsewhere = dir.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), dir.file("linked").c_str()), 0);
    EXPECT_EQ(blobcache_put(dir.file("linked").c_str(), id_of(1).data(), blob.data(), blob.size(), 100000), -1);
}

}  // namespace
