/*
 * Exercises the file helpers on real files: atomic writes, bounded reads, content comparison,
 * verified copies, directory scans and small path helpers. The write and copy tests plant files or
 * links at the temporary names, target plus .tmp or .part, then look at the target, at what the
 * link pointed to and at any leftovers. Refusals are checked through the return value, and in
 * places through reset outputs and text in the log.
 */
#include "q_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "log_support.h"
#include "test_support.h"

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

class FilesTest : public testsupport::LogFileTest {
protected:
    TempDir dir_;
};

// Uses lstat, so a link counts even when its target is gone. A plain stat would miss a dangling
// link left at a temporary name.
bool lexists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

TEST_F(FilesTest, AtomicWriteReplacesPrivatelyAndLeavesNoTemporary) {
    std::string target = dir_.file("prefs");
    ASSERT_TRUE(write_file(target, "old content"));
    chmod(target.c_str(), 0644);
    ASSERT_TRUE(q_file_write_atomic(target.c_str(), "new", 3));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(lexists(target + ".tmp"));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_TRUE(q_file_write_atomic(target.c_str(), nullptr, 0));
    EXPECT_EQ(read_file(target), "");
    EXPECT_TRUE(file_exists(target));

    ASSERT_TRUE(write_file(target, "keep"));
    EXPECT_FALSE(q_file_write_atomic(target.c_str(), nullptr, 5));
    EXPECT_NE(log().find("q_file_write_atomic: NULL data with len 5"), std::string::npos);
    EXPECT_EQ(read_file(target), "keep");

    std::string shared = dir_.file("shared");
    // The mask is process-wide, so it is put back right after the call. That call uses EXPECT
    // because a failing ASSERT would return early and leave 022 in force.
    mode_t old_mask = umask(022);
    EXPECT_TRUE(q_file_write_atomic_mode(shared.c_str(), "x", 1, 0640));
    umask(old_mask);
    ASSERT_EQ(stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FilesTest, AtomicWriteDoesNotFollowAStaleTemporaryLink) {
    std::string canary = dir_.file("canary");
    ASSERT_TRUE(write_file(canary, "canary"));
    std::string target = dir_.file("key");
    ASSERT_EQ(symlink(canary.c_str(), (target + ".tmp").c_str()), 0);
    ASSERT_TRUE(q_file_write_atomic(target.c_str(), "secret", 6));
    EXPECT_EQ(read_file(canary), "canary");
    EXPECT_EQ(read_file(target), "secret");
    struct stat st;
    // lstat looks at the target itself: had the planted link been renamed into place, it would
    // show up here as a link and not a regular file.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_FALSE(lexists(target + ".tmp"));

    /* A stale regular temporary with other content is replaced, not appended to. */
    ASSERT_TRUE(write_file(target + ".tmp", "stale stale stale"));
    ASSERT_TRUE(q_file_write_atomic(target.c_str(), "ab", 2));
    EXPECT_EQ(read_file(target), "ab");
}

TEST_F(FilesTest, AtomicWriteFailingCommitKeepsOldTargetAndRemovesTemporary) {
    /* A target that cannot be replaced (a non-empty directory): the move fails. */
    std::string target = dir_.file("occupied");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(target + "/inside", "x"));
    EXPECT_FALSE(q_file_write_atomic(target.c_str(), "data", 4));
    EXPECT_FALSE(lexists(target + ".tmp"));
    EXPECT_EQ(read_file(target + "/inside"), "x");
}

/* Runs fn in a child without the right to write the directory. As root the
 * child drops to an unprivileged user, because root ignores permissions. */
int in_unprivileged_child(const std::function<int()> &fn) {
    // The child leaves through _exit, which skips the exit handlers and buffered output inherited
    // from the parent. The result of fn travels as the exit status, so it must fit 0 to 255; that
    // leaves -1 to report a failed fork or wait, or a child that did not exit normally.
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(FilesTest, AtomicWriteInReadOnlyDirectoryKeepsOldContent) {
    chmod(dir_.path().c_str(), 0755);
    std::string ro = dir_.file("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    std::string target = ro + "/prefs";
    ASSERT_TRUE(write_file(target, "old"));
    // The file is writable by everyone and only its directory is closed, so writing in place would
    // succeed. The expected failure therefore shows that the helper needs the directory and does
    // not fall back to overwriting.
    chmod(target.c_str(), 0666);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    set_log_verbosity(LOG_OFF);
    int rc = in_unprivileged_child([&] { return q_file_write_atomic(target.c_str(), "new", 3) ? 1 : 0; });
    chmod(ro.c_str(), 0755);
    EXPECT_EQ(rc, 0) << "the write must fail";
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(lexists(target + ".tmp"));
}

TEST_F(FilesTest, BoundedReadAtTheCap) {
    std::string f = dir_.file("f");
    ASSERT_TRUE(write_file(f, "0123456789"));
    unsigned char *buf = (unsigned char *)1;
    size_t len = 99;
    // The cap is inclusive: 10 bytes pass a cap of 10 and fail a cap of 9. Building a string from
    // the bare pointer also relies on a NUL stored after the data and not counted in len.
    ASSERT_TRUE(q_file_read_bounded(f.c_str(), 10, &buf, &len));
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(std::string((char *)buf), "0123456789");
    free(buf);
    EXPECT_FALSE(q_file_read_bounded(f.c_str(), 9, &buf, &len));
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_NE(log().find("is 10 bytes, over the 9 cap"), std::string::npos);

    std::string empty = dir_.file("empty");
    ASSERT_TRUE(write_file(empty, ""));
    ASSERT_TRUE(q_file_read_bounded(empty.c_str(), 0, &buf, nullptr));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[0], 0);
    free(buf);

    EXPECT_FALSE(q_file_read_bounded(dir_.path().c_str(), 1 << 20, &buf, &len)) << "a directory is not a file";
    std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer appears, and there is none here,
    // so a plain open would hang the test.
    EXPECT_FALSE(q_file_read_bounded(fifo.c_str(), 1 << 20, &buf, &len)) << "a pipe neither hangs nor reads";
    EXPECT_FALSE(q_file_same_content(fifo.c_str(), fifo.c_str()));
    EXPECT_FALSE(q_file_read_bounded(dir_.file("missing").c_str(), 10, &buf, &len));
    EXPECT_NE(log().find("q_file_read_bounded: cannot open"), std::string::npos);
}

TEST_F(FilesTest, SameContent) {
    std::string block2(2 * Q_FILE_BLOCK_SIZE, 'a');
    std::string other = block2;
    // Only the last byte of the second block differs, so comparing just the first block would
    // report equality.
    other.back() = 'b';
    struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {"", "", true},        {block2, block2, true}, {block2, other, false}, {block2, block2 + "x", false},
        {"abc", "abd", false},
    };
    for (auto &c : cases) {
        ASSERT_TRUE(write_file(dir_.file("a"), c.a));
        ASSERT_TRUE(write_file(dir_.file("b"), c.b));
        EXPECT_EQ(q_file_same_content(dir_.file("a").c_str(), dir_.file("b").c_str()), c.same)
            << c.a.size() << " vs " << c.b.size();
    }
    EXPECT_FALSE(q_file_same_content(dir_.file("a").c_str(), dir_.file("missing").c_str()));
}

TEST_F(FilesTest, VerifiedCopyNeverReplacesTheDestination) {
    std::string src = dir_.file("src");
    std::string data(Q_FILE_BLOCK_SIZE, 'q');
    data[12345] = 'z';
    ASSERT_TRUE(write_file(src, data));
    std::string dst = dir_.file("dst");
    size_t copied = 1;
    ASSERT_TRUE(q_file_copy_verified(src.c_str(), dst.c_str(), &copied));
    EXPECT_EQ(copied, data.size());
    EXPECT_EQ(read_file(dst), data);
    EXPECT_FALSE(lexists(dst + ".part"));

    ASSERT_TRUE(write_file(dst, "precious"));
    // copied still holds the size from the first copy, so the 0 below shows that a refusal resets
    // it.
    EXPECT_FALSE(q_file_copy_verified(src.c_str(), dst.c_str(), &copied));
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(read_file(dst), "precious");
    EXPECT_NE(log().find("exists, not replaced"), std::string::npos);

    /* An unreadable destination (here a dangling link) also counts as present. */
    std::string link_dst = dir_.file("link");
    ASSERT_EQ(symlink(dir_.file("nowhere").c_str(), link_dst.c_str()), 0);
    EXPECT_FALSE(q_file_copy_verified(src.c_str(), link_dst.c_str(), nullptr));
    EXPECT_FALSE(lexists(dir_.file("nowhere")));

    /* A link planted as the part file is removed, never written through. */
    std::string canary = dir_.file("canary");
    ASSERT_TRUE(write_file(canary, "canary"));
    std::string dst2 = dir_.file("dst2");
    ASSERT_EQ(symlink(canary.c_str(), (dst2 + ".part").c_str()), 0);
    ASSERT_TRUE(q_file_copy_verified(src.c_str(), dst2.c_str(), nullptr));
    EXPECT_EQ(read_file(canary), "canary");
    EXPECT_EQ(read_file(dst2), data);

    EXPECT_FALSE(q_file_copy_verified(dir_.file("absent").c_str(), dir_.file("dst3").c_str(), nullptr));
    EXPECT_FALSE(lexists(dir_.file("dst3.part")));
}

void set_mtime(const std::string &p, time_t t) {
    // The first entry is the access time, the second the modification time. The zero nanoseconds
    // are what scan checks in mtime_nsec.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Returns paths relative to dir, in list order, copied out before the list is destroyed. Cutting
// dir.size() + 1 characters removes the directory and one separator, so root/sub/d becomes sub/d.
// If dir already ends in a slash the cut falls one character later, and only the number of entries
// should be compared.
std::vector<std::string> scan(const std::string &dir, int recurse) {
    LIST *l = new_generic_list(0);
    std::vector<std::string> out;
    EXPECT_TRUE(q_scan_dir(dir.c_str(), l, recurse));
    for (LIST_NODE *n = l->start; n; n = n->next) {
        std::string p = ((Q_FILE_INFO *)n->item_ptr)->path;
        out.push_back(p.substr(dir.size() + 1));
        EXPECT_EQ(((Q_FILE_INFO *)n->item_ptr)->mtime_nsec, 0);
    }
    list_destroy(&l);
    return out;
}

TEST_F(FilesTest, ScanSortsByTimeAndStaysInsideTheTree) {
    const std::string root = dir_.file("tree");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
    TempDir outside;
    ASSERT_TRUE(write_file(outside.file("secret"), "s"));
    struct {
        const char *name;
        time_t mtime;
    } files[] = {{"c", 300}, {"a", 100}, {"b", 200}, {"sub/d", 150}, {"e", 200}, {"d2", 200}};
    for (auto &f : files) {
        ASSERT_TRUE(write_file(root + "/" + f.name, "x"));
        set_mtime(root + "/" + f.name, f.mtime);
    }
    // The three links lead to a directory outside, back up to the root, and to a file. None may
    // appear in the results, and following sub/loop could recurse without end.
    ASSERT_EQ(symlink(outside.path().c_str(), (root + "/out").c_str()), 0);
    ASSERT_EQ(symlink(root.c_str(), (root + "/sub/loop").c_str()), 0);
    ASSERT_EQ(symlink((root + "/a").c_str(), (root + "/alink").c_str()), 0);

    /* Equal times (b, d2, e at 200) come out in name order on every file system. */
    EXPECT_EQ(scan(root, 0), (std::vector<std::string>{"a", "b", "d2", "e", "c"}));
    // With recursion sub/d, at 150, falls between a at 100 and the group at 200: the sort spans
    // the whole tree, not each directory separately.
    EXPECT_EQ(scan(root, 1), (std::vector<std::string>{"a", "sub/d", "b", "d2", "e", "c"}));
    EXPECT_EQ(scan(root + "/", 0).size(), 5u);

    LIST *l = new_generic_list(0);
    EXPECT_FALSE(q_scan_dir(dir_.file("missing").c_str(), l, 1));
    EXPECT_NE(log().find("cannot open directory"), std::string::npos);
    list_destroy(&l);
}

TEST_F(FilesTest, SmallHelpers) {
    struct {
        const char *dir, *name, *want;
    } joins[] = {{"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a\\", "b", "a\\b"}, {"", "b", "b"}};
    // A separator is added only when dir is non-empty and does not already end in a slash or
    // backslash. The caller frees the result.
    for (auto &j : joins) {
        char *p = path_join(j.dir, j.name);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, j.want);
        free(p);
    }
    EXPECT_EQ(path_join(nullptr, "b"), nullptr);
    Q_FILE_INFO x = {nullptr, 5, 1}, y = {nullptr, 5, 2}, z = {nullptr, 6, 0};
    // Seconds decide first, nanoseconds break ties: x and y share second 5, so 1 against 2 gives
    // -1, while z wins with second 6 despite 0 nanoseconds. A NULL entry sorts first.
    EXPECT_EQ(compare_file_info(&x, &y), -1);
    EXPECT_EQ(compare_file_info(&z, &y), 1);
    EXPECT_EQ(compare_file_info(&x, &x), 0);
    EXPECT_EQ(compare_file_info(nullptr, &x), -1);
    EXPECT_EQ(compare_file_info(&x, nullptr), 1);
    uint64_t free_bytes = 1;
    EXPECT_TRUE(q_file_free_space(dir_.path().c_str(), &free_bytes));
    EXPECT_GT(free_bytes, 0u);
    EXPECT_FALSE(q_file_free_space(dir_.file("missing").c_str(), &free_bytes));
    EXPECT_EQ(free_bytes, 0u);
    EXPECT_NE(log().find("cannot read the free space of"), std::string::npos);
}

}  // namespace
