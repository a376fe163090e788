/* Removing a directory tree: links are removed as names and never followed
 * (also a link given as the path, with or without a trailing slash), a file
 * system mounted inside is not entered, entries that cannot go are counted,
 * and a tree of 10,000 files goes whole. */
#include "dir_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

/* A directory outside the tree that every link below points into. */
struct Outside {
    // The checks are EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow. A failed setup is still reported, but the test runs on.
    explicit Outside(const TempDir &tmp) : dir(tmp.file("outside")) {
        EXPECT_EQ(0, mkdir(dir.c_str(), 0700));
        EXPECT_EQ(0, mkdir((dir + "/sub").c_str(), 0700));
        EXPECT_TRUE(write_file(dir + "/keep.txt", "keep"));
        EXPECT_TRUE(write_file(dir + "/sub/deep.txt", "deep"));
    }
    // Reads a file at each of the two levels, so a walk that went through a link to the directory
    // or to its "sub" shows up as missing content.
    void expect_intact() const {
        EXPECT_EQ("keep", read_file(dir + "/keep.txt"));
        EXPECT_EQ("deep", read_file(dir + "/sub/deep.txt"));
    }
    std::string dir;
};

// The result is the number of entries left behind, so 0 means that everything went. The tree mixes
// nested and empty directories, files, a FIFO and links at two depths.
TEST(DirTree, RemovesTheTreeAndItsLinksWithoutFollowingThem) {
    TempDir tmp;
    Outside outside(tmp);
    std::string tree = tmp.file("account");
    ASSERT_EQ(0, mkdir(tree.c_str(), 0700));
    ASSERT_EQ(0, mkdir((tree + "/msgstore").c_str(), 0700));
    ASSERT_EQ(0, mkdir((tree + "/msgstore/a").c_str(), 0700));
    ASSERT_EQ(0, mkdir((tree + "/empty").c_str(), 0700));
    ASSERT_TRUE(write_file(tree + "/device.keys", "k"));
    ASSERT_TRUE(write_file(tree + "/msgstore/a/m.dat", "m"));
    // A plain read-only open of a FIFO blocks until a writer comes, so a walk that opened entries
    // this way would hang here.
    ASSERT_EQ(0, mkfifo((tree + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink(outside.dir.c_str(), (tree + "/dir-link").c_str()));
    ASSERT_EQ(0, symlink((outside.dir + "/sub").c_str(), (tree + "/msgstore/a/deep-link").c_str()));
    ASSERT_EQ(0, symlink((outside.dir + "/keep.txt").c_str(), (tree + "/file-link").c_str()));
    // The target does not exist, so a lookup that follows the link reports it as missing while the
    // name is still there. Left behind, that name would keep the directory from being removed.
    ASSERT_EQ(0, symlink("nowhere", (tree + "/dangling").c_str()));

    EXPECT_EQ(0, remove_dir_tree(tree.c_str()));
    EXPECT_FALSE(file_exists(tree));
    outside.expect_intact();
}

TEST(DirTree, APathThatIsALinkRemovesOnlyTheLink) {
    TempDir tmp;
    Outside outside(tmp);
    // A trailing slash makes the kernel resolve the link to its directory, so "link/" names the
    // outside directory unless the slashes are dealt with first. Each round makes the link anew,
    // which works only because the round before removed it.
    for (const char *suffix : {"", "/", "//"}) {
        std::string link = tmp.file("link");
        ASSERT_EQ(0, symlink(outside.dir.c_str(), link.c_str()));
        EXPECT_EQ(0, remove_dir_tree((link + suffix).c_str())) << suffix;
        EXPECT_FALSE(file_exists(link)) << suffix;
        outside.expect_intact();
    }
}

// A plain file is removed like a tree of one entry, and a missing path counts as nothing left. A
// null or empty path gives 1, so it cannot pass for success.
TEST(DirTree, PathsThatAreNoTree) {
    TempDir tmp;
    std::string file = tmp.file("plain.txt");
    ASSERT_TRUE(write_file(file, "x"));
    EXPECT_EQ(0, remove_dir_tree(file.c_str()));
    EXPECT_FALSE(file_exists(file));
    EXPECT_EQ(0, remove_dir_tree(tmp.file("missing").c_str()));
    EXPECT_EQ(1, remove_dir_tree(nullptr));
    EXPECT_EQ(1, remove_dir_tree(""));
    /* Under a file: cannot be examined, and is not missing either. */
    std::string under = tmp.file("f");
    ASSERT_TRUE(write_file(under, "x"));
    // The lookup fails with ENOTDIR rather than ENOENT, which is why this gives 1 and a missing
    // path gives 0.
    EXPECT_EQ(1, remove_dir_tree((under + "/x").c_str()));
    EXPECT_TRUE(file_exists(under));
}

TEST(DirTree, EmptyDirAtKeepsTheDirectoryItself) {
    TempDir tmp;
    Outside outside(tmp);
    std::string dir = tmp.file("set-aside");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0700));
    ASSERT_TRUE(write_file(dir + "/sub/x", "x"));
    ASSERT_EQ(0, symlink(outside.dir.c_str(), (dir + "/sub/link").c_str()));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, empty_dir_at(fd));
    EXPECT_EQ(0, empty_dir_at(fd)); /* already empty */
    // The descriptor stays the caller's: both calls above leave it open, and it is closed here.
    close(fd);
    EXPECT_TRUE(file_exists(dir));
    EXPECT_FALSE(file_exists(dir + "/sub"));
    outside.expect_intact();

    // An open descriptor that is no directory, and one that is not open at all, both give 1.
    int file_fd = open(tmp.file("outside/keep.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file_fd, 0);
    EXPECT_EQ(1, empty_dir_at(file_fd));
    close(file_fd);
    EXPECT_EQ(1, empty_dir_at(-1));
}

/* Sets or clears the immutable attribute; false when the file system or
 * the process cannot. */
bool set_immutable(const std::string &path, bool on) {
    // Read-only is enough for both ioctls, and an immutable file can still be opened this way,
    // which clearing the attribute depends on.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // The flags were read first so that changing this one bit keeps the file's other
        // attributes.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

TEST(DirTree, EntriesThatCannotGoAreCountedAndTheRestGoes) {
    TempDir tmp;
    std::string tree = tmp.file("tree");
    ASSERT_EQ(0, mkdir(tree.c_str(), 0700));
    ASSERT_EQ(0, mkdir((tree + "/a").c_str(), 0700));
    ASSERT_EQ(0, mkdir((tree + "/b").c_str(), 0700));
    ASSERT_TRUE(write_file(tree + "/a/stuck", "x"));
    ASSERT_TRUE(write_file(tree + "/a/free", "x"));
    ASSERT_TRUE(write_file(tree + "/b/free", "x"));
    // Setting the attribute needs a privilege and a file system that supports it, so without them
    // the test is skipped instead of failing.
    if (!set_immutable(tree + "/a/stuck", true)) GTEST_SKIP() << "no immutable attribute here";
    /* The stuck file, its directory "a" and the tree itself stay. */
    int left = remove_dir_tree(tree.c_str());
    // Cleared before the checks because the last removal expects 0 and could not unlink the file
    // while it is immutable.
    set_immutable(tree + "/a/stuck", false);
    EXPECT_EQ(3, left);
    EXPECT_TRUE(file_exists(tree + "/a/stuck"));
    EXPECT_FALSE(file_exists(tree + "/a/free"));
    EXPECT_FALSE(file_exists(tree + "/b"));
    EXPECT_EQ(0, remove_dir_tree(tree.c_str()));
    EXPECT_FALSE(file_exists(tree));
}

TEST(DirTree, AFileSystemMountedInsideIsNotEntered) {
    TempDir tmp;
    std::string tree = tmp.file("tree"), mnt = tmp.file("tree/mnt");
    ASSERT_EQ(0, mkdir(tree.c_str(), 0700));
    ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));
    ASSERT_TRUE(write_file(tree + "/x", "x"));
    // Mounting needs privileges that an ordinary test run lacks, hence the skip.
    if (mount("none", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount: " << strerror(errno);
    // The outcomes up to the unmount are kept in variables and checked afterwards, since an ASSERT
    // failing here would return with the file system still mounted.
    bool written = write_file(mnt + "/on-other-fs", "keep");
    int left = remove_dir_tree(tree.c_str());
    // Has to be read before the unmount, because the content of a tmpfs goes away with it.
    bool kept = read_file(mnt + "/on-other-fs") == "keep";
    umount2(mnt.c_str(), MNT_DETACH);
    ASSERT_TRUE(written);
    EXPECT_TRUE(kept);
    EXPECT_EQ(2, left); /* the mount point and the tree */
    EXPECT_FALSE(file_exists(tree + "/x"));
    // With the mount gone, "mnt" is an ordinary empty directory again, and the second run takes
    // what the first had to leave.
    EXPECT_EQ(0, remove_dir_tree(tree.c_str()));
}

TEST(DirTree, TenThousandFilesAndADeepChain) {
    TempDir tmp;
    std::string tree = tmp.file("many");
    ASSERT_EQ(0, mkdir(tree.c_str(), 0700));
    for (int d = 0; d < 10; d++) {
        std::string sub = tree + "/d" + std::to_string(d);
        ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
        for (int i = 0; i < 1000; i++) {
            // Each file is closed at once, so the 10,000 files never need more than one descriptor
            // at a time.
            int fd = open((sub + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }
    EXPECT_EQ(0, remove_dir_tree(tree.c_str()));
    EXPECT_FALSE(file_exists(tree));

    /* 100 levels go; beyond the walk's bound the deepest levels are left
     * and counted, never a crash or a hang. */
    for (int levels : {100, 140}) {
        // Both rounds use the same name, so the second mkdir relies on the first round having
        // removed its chain.
        std::string deep = tmp.file("deep");
        ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
        int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < levels && fd >= 0; i++) {
            ASSERT_EQ(0, mkdirat(fd, "n", 0700));
            // Each level is made relative to the descriptor of the level above, which is closed
            // once the next is open. A failed open ends the loop with a negative fd, caught by the
            // check after it.
            int next = openat(fd, "n", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        ASSERT_GE(fd, 0);
        close(fd);
        int left = remove_dir_tree(deep.c_str());
        if (levels == 100) {
            EXPECT_EQ(0, left);
            EXPECT_FALSE(file_exists(deep));
        } else {
            // A directory that still holds something cannot be removed, so one level left at the
            // bottom keeps all its parents. For 140 levels more than 120 must remain, which leaves
            // some room for where exactly the bound lies.
            EXPECT_GT(left, levels - 20); /* each directory on the way down stays */
            EXPECT_TRUE(file_exists(deep));
        }
    }
}

}  // namespace
