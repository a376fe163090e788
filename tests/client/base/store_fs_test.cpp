/* Placing a staged file while keeping the one it replaces open, and the
 * thread that closes such descriptors later: the kept descriptor is the
 * replaced file (its blocks still held, its name already the new
 * content's), a failed place keeps nothing and leaves the old content, and
 * every descriptor handed to the closer is closed by its end at the
 * latest, also without a thread and past its queue's bound. */
#include "store_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

ino_t inode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

TEST(StoreFs, APlaceKeepsTheReplacedFileOpenAndNothingElse) {
    const struct {
        const char *name;
        bool old_file, staged;
        int result;
    } cases[] = {
        {"over an existing file", true, true, 0},
        {"onto a free name", false, true, 0},
        {"without a temporary", true, false, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string path = tmp.file("r.dat");
        if (c.old_file) {
            ASSERT_TRUE(write_file(path, "old"));
        }
        const ino_t old_inode = inode_of(path);
        if (c.staged) {
            ASSERT_EQ(0, store_write_staged(path.c_str(), "new", 3));
        }
        int kept = 12345;
        EXPECT_EQ(c.result, store_place_staged_keeping(path.c_str(), &kept));
        EXPECT_FALSE(file_exists(path + ".tmp"));
        if (c.result != 0 || !c.old_file) {
            EXPECT_EQ(-1, kept);
            EXPECT_EQ(c.old_file ? "old" : "new", read_file(path));
            continue;
        }
        ASSERT_GE(kept, 0);
        EXPECT_EQ("new", read_file(path));
        struct stat st;
        ASSERT_EQ(0, fstat(kept, &st));
        EXPECT_EQ(old_inode, st.st_ino) << "the kept descriptor is the replaced file";
        EXPECT_EQ(0u, st.st_nlink) << "and that file has no name any more";
        EXPECT_EQ(0, close(kept));
    }
    int kept = 0;
    EXPECT_EQ(-1, store_place_staged_keeping(nullptr, &kept));
    EXPECT_EQ(-1, kept);
}

TEST(StoreFs, EveryDescriptorHandedToTheCloserIsClosedByItsEnd) {
    const struct {
        const char *name;
        bool thread;
        unsigned count;
    } cases[] = {
        {"a few, on its thread", true, 3},
        {"more than its queue holds", true, STORE_CLOSER_QUEUE_MAX + 8},
        {"without a thread: at once", false, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        ASSERT_TRUE(write_file(tmp.file("f"), "x"));
        store_closer *closer = c.thread ? store_closer_new() : nullptr;
        if (c.thread) {
            ASSERT_NE(nullptr, closer);
        }
        std::vector<int> fds;
        for (unsigned i = 0; i < c.count; i++) {
            const int fd = open(tmp.file("f").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            store_closer_put(closer, fd);
        }
        store_closer_put(closer, -1); /* ignored */
        for (int fd : fds)
            if (!c.thread) {
                EXPECT_FALSE(is_open(fd)) << fd;
            }
        store_closer_free(closer);
        for (int fd : fds)
            EXPECT_FALSE(is_open(fd)) << fd;
    }
    store_closer_free(nullptr);
}
