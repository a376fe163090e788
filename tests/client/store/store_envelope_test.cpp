/*
 * Checks how the store seals its files and places them on disk, working against real files in
 * temporary directories. The envelope tests build a bare store in memory, seal plaintext for a
 * file reference, then read the raw bytes or open them again, altered or under another name. The
 * file tests call the lower layer directly: atomic writes, exclusive creation, private
 * directories, staged replacement and deferred closing of descriptors. Injected faults and a
 * file-size limit make writes fail part way, and after each failure the old content must still be
 * there with no temporary left.
 */
#include "store_envelope.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault_shim.h"
#include "store_fs.h"
#include "store_internal.h"
#include "test_support.h"

using testsupport::TempDir;

namespace {

// A store built by hand: calloc zeroes it, and only the path and the 32-byte key are filled in.
// The directory is not created or checked, so a made-up path will do for tests that only form
// names. The struct owns s and frees it, so pass st.s on and do not copy a Store, or both copies
// would free the same pointer.
struct Store {
    ms_store *s;
    explicit Store(const std::string &dir, uint8_t key_byte = 7) {
        s = (ms_store *)calloc(1, sizeof(ms_store));
        snprintf(s->path, sizeof(s->path), "%s", dir.c_str());
        memset(s->store_key, key_byte, 32);
    }
    ~Store() { free(s); }
};

// Returns the sealed bytes as they lie on disk, not the plaintext, so callers can measure, compare
// or alter them. The checks are EXPECT because gtest's ASSERT macros need a function returning
// void.
std::string seal_and_read(const ms_store *s, const ms_file_ref &ref, const std::string &plain) {
    EXPECT_EQ(ms_seal_ref(s, &ref, plain.data(), plain.size()), 0);
    char path[MS_FILE_PATH_SIZE];
    EXPECT_EQ(ms_file_path(s, &ref, path, sizeof(path)), 0);
    return testsupport::read_file(path);
}

// The two conversation ids differ in their first byte alone, as do the two device ids below, so a
// swap test fails only if the whole id counts.
const uint8_t kConvA[16] = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kConvB[16] = {0xb0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The bytes not listed are zero, so in hex this id is 11 followed by thirty zeros.
const uint8_t kUser[16] = {0x11};
const uint8_t kDevA[32] = {0xd1};
const uint8_t kDevB[32] = {0xd2};

TEST(StoreEnvelope, NamesFollowTheLayout) {
    Store st("/s");
    char p[MS_FILE_PATH_SIZE];
    ms_file_ref convs{MS_KIND_CONVS, nullptr, nullptr, 0};
    ASSERT_EQ(ms_file_path(st.s, &convs, p, sizeof(p)), 0);
    EXPECT_STREQ(p, "/s/convs.dat");
    ms_file_ref m{MS_KIND_MESSAGES, kConvA, nullptr, 0};
    ASSERT_EQ(ms_file_path(st.s, &m, p, sizeof(p)), 0);
    EXPECT_STREQ(p, "/s/m_a00102030405060708090a0b0c0d0e0f.dat");
    ms_file_ref rp{MS_KIND_PAIR_PREV, kUser, kDevA, 1};
    ASSERT_EQ(ms_file_path(st.s, &rp, p, sizeof(p)), 0);
    // The first 42 characters are 7 for "/s/rp1_", 32 for the user id in hex, 1 underscore and the
    // first 2 of the device id. The 1 after rp is the slot number.
    EXPECT_EQ(std::string(p).substr(0, 42), "/s/rp1_11000000000000000000000000000000_d1");
    EXPECT_EQ(strlen(p), strlen("/s/rp1_") + 32 + 1 + 64 + 4);
    // Slots 0 and 1 are valid; 2 is the first one refused, and no name is formed for it.
    rp.slot = 2;
    EXPECT_EQ(ms_file_path(st.s, &rp, p, sizeof(p)), -1);

    uint8_t aad[MS_AAD_MAX];
    // Indexed by the kind's own enum value, so the entries must stay in enum order, and a new kind
    // needs its length added here.
    size_t lens[] = {10, 11, 11, 10, 10, 13, 26, 26, 61, 60};
    for (int k = MS_KIND_IDENTS; k <= MS_KIND_PAIR_PREV; k++) {
        ms_file_ref r{(ms_file_kind)k, kConvA, kDevA, 0};
        EXPECT_EQ(ms_file_aad(&r, aad), lens[k]) << k;
    }
}

TEST(StoreEnvelope, SealOpenRoundTrip) {
    TempDir dir;
    Store st(dir.path());
    ms_file_ref ref{MS_KIND_PROFILE, nullptr, nullptr, 0};
    std::string a = seal_and_read(st.s, ref, "hello store");
    std::string b = seal_and_read(st.s, ref, "hello store");
    // The envelope adds 32 bytes to the plaintext, so 11 bytes become 43.
    EXPECT_EQ(a.size(), 11u + 32u);
    EXPECT_NE(a, b) << "a fresh salt every write";
    size_t len = 0;
    int status = -1;
    // The returned buffer is on the heap and belongs to the caller. The length given back is that
    // of the plaintext, without the envelope.
    uint8_t *p = ms_open_ref(st.s, &ref, &len, &status);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(status, MS_FILE_OK);
    EXPECT_EQ(std::string((char *)p, len), "hello store");
    free(p);

    /* Empty plaintext: a 32-byte file that opens to length 0. */
    std::string e = seal_and_read(st.s, ref, "");
    EXPECT_EQ(e.size(), 32u);
    p = ms_open_ref(st.s, &ref, &len, &status);
    // Even an empty plaintext gives a non-null pointer, so null can be kept to mean failure.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 0u);
    free(p);

    struct stat sb;
    char path[MS_FILE_PATH_SIZE];
    ms_file_path(st.s, &ref, path, sizeof(path));
    ASSERT_EQ(stat(path, &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(StoreEnvelope, TamperingReadsAsDamaged) {
    TempDir dir;
    Store st(dir.path());
    // Same directory, different key: both stores form the same paths, so only the key can make an
    // open fail.
    Store other_key(dir.path(), 8);
    ms_file_ref ma{MS_KIND_MESSAGES, kConvA, nullptr, 0}, mb{MS_KIND_MESSAGES, kConvB, nullptr, 0};
    ms_file_ref aa{MS_KIND_ARCHIVE, kConvA, nullptr, 0};
    ms_file_ref pa{MS_KIND_PAIR, kUser, kDevA, 0}, pb{MS_KIND_PAIR, kUser, kDevB, 0};
    ms_file_ref p0{MS_KIND_PAIR_PREV, kUser, kDevA, 0}, p1{MS_KIND_PAIR_PREV, kUser, kDevA, 1};
    ms_file_ref convs{MS_KIND_CONVS, nullptr, nullptr, 0}, profile{MS_KIND_PROFILE, nullptr, nullptr, 0};

    std::string sealed = seal_and_read(st.s, ma, "messages of A");
    // Puts the given bytes under the name that belongs to ref and opens them as ref, which
    // imitates a file copied over another. Status starts at -1, so a failed open that sets no
    // status cannot pass for a known one.
    auto opens_as = [&](const ms_store *s, const ms_file_ref &ref, const std::string &bytes) {
        char path[MS_FILE_PATH_SIZE];
        ms_file_path(s, &ref, path, sizeof(path));
        testsupport::write_file(path, bytes);
        size_t len;
        int status = -1;
        uint8_t *p = ms_open_ref(s, &ref, &len, &status);
        free(p);
        return p ? MS_FILE_OK : status;
    };
    // Flips one bit in each byte in turn, so every part of the file, envelope included, must be
    // covered by the check. For the 13-byte plaintext that is 45 positions.
    for (size_t i = 0; i < sealed.size(); i++) {
        std::string t = sealed;
        t[i] ^= 0x01;
        ASSERT_EQ(opens_as(st.s, ma, t), MS_FILE_DAMAGED) << "byte " << i;
    }
    // The control case: the untouched bytes open through the same helper, so the failures above
    // come from the flipped bit and not from the rewriting.
    EXPECT_EQ(opens_as(st.s, ma, sealed), MS_FILE_OK);
    // One byte less than the envelope alone needs; the next case has the full 32 bytes but was
    // never sealed.
    EXPECT_EQ(opens_as(st.s, ma, sealed.substr(0, 31)), MS_FILE_DAMAGED);
    EXPECT_EQ(opens_as(st.s, ma, std::string(32, '\0')), MS_FILE_DAMAGED);
    EXPECT_EQ(opens_as(st.s, mb, sealed), MS_FILE_DAMAGED) << "another conversation's name";
    EXPECT_EQ(opens_as(st.s, aa, sealed), MS_FILE_DAMAGED) << "another kind";
    EXPECT_EQ(opens_as(other_key.s, ma, sealed), MS_FILE_DAMAGED) << "another store key";

    std::string pair = seal_and_read(st.s, pa, "ratchet");
    EXPECT_EQ(opens_as(st.s, pb, pair), MS_FILE_DAMAGED) << "another device's name";
    // Same user, device and kind; the slot alone differs, so it must be bound into the sealed file
    // as well.
    std::string prev = seal_and_read(st.s, p0, "older");
    EXPECT_EQ(opens_as(st.s, p1, prev), MS_FILE_DAMAGED) << "another slot";
    std::string c = seal_and_read(st.s, convs, "conversations");
    EXPECT_EQ(opens_as(st.s, profile, c), MS_FILE_DAMAGED) << "convs under the profile's name";
}

TEST(StoreEnvelope, MissingUnreadableDamagedApart) {
    TempDir dir;
    Store st(dir.path());
    size_t len;
    int status = -1;
    EXPECT_EQ(ms_open_file_status(st.s, dir.file("nothing.dat").c_str(), "t", 1, &len, &status), nullptr);
    EXPECT_EQ(status, MS_FILE_MISSING);
    // A directory exists under the name but cannot be read as a file, so it must not be reported
    // as missing.
    ASSERT_EQ(mkdir(dir.file("adir.dat").c_str(), 0700), 0);
    EXPECT_EQ(ms_open_file_status(st.s, dir.file("adir.dat").c_str(), "t", 1, &len, &status), nullptr);
    EXPECT_EQ(status, MS_FILE_UNREADABLE);
    // Root ignores permission bits and could read the file, so this case runs only for other
    // users. The 40 bytes exceed the 32-byte envelope, so shortness is not what is being tested.
    if (geteuid() != 0) {
        testsupport::write_file(dir.file("locked.dat"), std::string(40, 'x'));
        chmod(dir.file("locked.dat").c_str(), 0);
        EXPECT_EQ(ms_open_file_status(st.s, dir.file("locked.dat").c_str(), "t", 1, &len, &status), nullptr);
        EXPECT_EQ(status, MS_FILE_UNREADABLE);
    }
    // The link itself is refused: the expected status does not depend on whether its target exists
    // or what it holds.
    ASSERT_EQ(symlink("/etc/hostname", dir.file("link.dat").c_str()), 0);
    EXPECT_EQ(ms_open_file_status(st.s, dir.file("link.dat").c_str(), "t", 1, &len, &status), nullptr);
    EXPECT_EQ(status, MS_FILE_UNREADABLE);
}

TEST(StoreEnvelope, FailedWritesKeepTheOldFile) {
    TempDir dir;
    Store st(dir.path());
    ms_file_ref ref{MS_KIND_SESSION, nullptr, nullptr, 0};
    std::string old = seal_and_read(st.s, ref, "old content");
    char path[MS_FILE_PATH_SIZE];
    ms_file_path(st.s, &ref, path, sizeof(path));
    std::string tmp = std::string(path) + ".tmp";
    std::string big(100000, 'n');

    // The fault is cleared straight after the call, so that the checks and later writes run
    // undisturbed.
    fault::arm(fault::FSYNC, 0, -1);
    EXPECT_EQ(ms_seal_ref(st.s, &ref, big.data(), big.size()), -1) << "fsync";
    fault::clear();
    EXPECT_EQ(testsupport::read_file(path), old);
    EXPECT_FALSE(testsupport::file_exists(tmp));

    // Here the new content has been fully written and only the last step fails, so the finished
    // temporary must be removed too.
    fault::arm(fault::RENAME, 0, -1);
    EXPECT_EQ(ms_seal_ref(st.s, &ref, big.data(), big.size()), -1) << "rename";
    fault::clear();
    EXPECT_EQ(testsupport::read_file(path), old);
    EXPECT_FALSE(testsupport::file_exists(tmp));

    /* A short write: the file-size limit makes write() fail with EFBIG. */
    struct rlimit saved, small = {4096, 4096};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Keeps the hard limit as it was. An unprivileged process cannot raise a lowered hard limit
    // again, so the restore below would fail.
    small.rlim_max = saved.rlim_max;
    // By default SIGXFSZ ends the process; ignored, it lets write() return an error instead.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = ms_seal_ref(st.s, &ref, big.data(), big.size());
    // Restored before any check, since the limit holds for the whole process, including test
    // output sent to a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(rc, -1) << "write";
    EXPECT_EQ(testsupport::read_file(path), old);
    EXPECT_FALSE(testsupport::file_exists(tmp));

    /* Nothing was disturbed: a normal write still works. */
    EXPECT_EQ(ms_seal_ref(st.s, &ref, "new", 3), 0);
    size_t len;
    uint8_t *p = ms_open_ref(st.s, &ref, &len, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string((char *)p, len), "new");
    free(p);
}

TEST(StoreEnvelope, OverlongTemporaryNameRefused) {
    TempDir dir;
    /* Build a directory chain so that the file name itself stays short. */
    std::string base = dir.path();
    // Each round adds 61 characters and the loop stops at 700 or more, so a base that started
    // shorter ends between 700 and 760. That leaves 10 to 70 characters for the file name, well
    // below the usual limit of 255.
    while (base.size() < 700) {
        base += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    }
    std::string longest = base + "/" + std::string(771 - base.size() - 1, 'f'); /* ".tmp" makes 775 */
    std::string over = longest + "g";
    ASSERT_EQ(longest.size(), 771u);
    // The name itself would be 772 characters and its temporary 776, one past the longest
    // accepted. It must be refused before anything is created.
    EXPECT_EQ(ms_write_file_atomic(over.c_str(), "x", 1), -1);
    EXPECT_FALSE(testsupport::file_exists(over));
    EXPECT_FALSE(testsupport::file_exists(over + ".tmp"));
    EXPECT_EQ(ms_write_file_atomic(longest.c_str(), "x", 1), 0);
}

TEST(StoreFs, CreateNewNeverReplaces) {
    TempDir dir;
    std::string p = dir.file("once");
    EXPECT_EQ(store_create_new(p.c_str(), "first", 5, 0600), 0);
    EXPECT_EQ(store_create_new(p.c_str(), "second", 6, 0600), 1);
    EXPECT_EQ(testsupport::read_file(p), "first");
    struct stat sb;
    ASSERT_EQ(stat(p.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    /* A dangling symbolic link is a name that exists too. */
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    // A check that followed the link would find nothing and might create the target; the result
    // must be 1 and the target must stay absent.
    EXPECT_EQ(store_create_new(dir.file("dangling").c_str(), "x", 1, 0600), 1);
    EXPECT_FALSE(testsupport::file_exists(dir.file("nowhere")));

    EXPECT_EQ(store_mkdir_private(dir.file("d").c_str()), 0);
    ASSERT_EQ(stat(dir.file("d").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    // Making a directory that already exists counts as success, so the call can be repeated; a
    // file or a link of that name does not.
    EXPECT_EQ(store_mkdir_private(dir.file("d").c_str()), 0);
    EXPECT_EQ(store_mkdir_private(p.c_str()), -1) << "a file of that name";
    ASSERT_EQ(symlink(dir.file("d").c_str(), dir.file("dl").c_str()), 0);
    EXPECT_EQ(store_mkdir_private(dir.file("dl").c_str()), -1) << "a link to a directory";
}

// Uses lstat, so a link would give its own inode and not its target's. Returns 0 when nothing has
// that name.
ino_t inode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Only EBADF means the descriptor is closed; any other error still counts as open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

/* Placing a staged file while keeping the one it replaces open: the kept
 * descriptor is the replaced file (its blocks still held, its name already
 * the new content's); a failed place keeps nothing and leaves the old
 * content. */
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
            ASSERT_TRUE(testsupport::write_file(path, "old"));
        }
        // Must be taken before the place, because afterwards the path leads to the new file.
        const ino_t old_inode = inode_of(path);
        if (c.staged) {
            ASSERT_EQ(0, store_write_staged(path.c_str(), "new", 3));
        }
        // Starts at a value that is neither -1 nor a likely descriptor, so the -1 expected below
        // proves that the call wrote it.
        int kept = 12345;
        EXPECT_EQ(c.result, store_place_staged(path.c_str(), &kept));
        EXPECT_FALSE(testsupport::file_exists(path + ".tmp"));
        // Nothing is kept when the place failed or replaced nothing. Onto a free name the content
        // is "new"; without a temporary it is still "old".
        if (c.result != 0 || !c.old_file) {
            EXPECT_EQ(-1, kept);
            EXPECT_EQ(c.old_file ? "old" : "new", testsupport::read_file(path));
            continue;
        }
        ASSERT_GE(kept, 0);
        EXPECT_EQ("new", testsupport::read_file(path));
        struct stat st;
        ASSERT_EQ(0, fstat(kept, &st));
        EXPECT_EQ(old_inode, st.st_ino) << "the kept descriptor is the replaced file";
        // The open descriptor keeps the inode in use though its last name is gone, so its number
        // cannot have been given to another file. The caller must close it.
        EXPECT_EQ(0u, st.st_nlink) << "and that file has no name any more";
        EXPECT_EQ(0, close(kept));
    }
    // 0 is a valid descriptor number, so even a null path must overwrite it with -1, or a caller
    // might close standard input.
    int kept = 0;
    EXPECT_EQ(-1, store_place_staged(nullptr, &kept));
    EXPECT_EQ(-1, kept);
}

/* Every descriptor handed to the closer is closed by its end at the
 * latest, also without a thread and past its queue's bound. */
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
        ASSERT_TRUE(testsupport::write_file(tmp.file("f"), "x"));
        store_closer *closer = c.thread ? store_closer_new() : nullptr;
        if (c.thread) {
            ASSERT_NE(nullptr, closer);
        }
        std::vector<int> fds;
        for (unsigned i = 0; i < c.count; i++) {
            const int fd = open(tmp.file("f").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            // Hands over ownership: the test must not close fd itself. Once it is closed, the next
            // open may get the same number, so fds can hold duplicates.
            store_closer_put(closer, fd);
        }
        store_closer_put(closer, -1); /* ignored */
        // Only a null closer promises closing within the call. With a thread the moment is open,
        // so checking here would race with it.
        if (!c.thread) {
            for (int fd : fds)
                EXPECT_FALSE(is_open(fd)) << "closed at once: " << fd;
        }
        // Returns only when the queued descriptors are closed, which is why the check for both
        // modes comes after it.
        store_closer_free(closer);
        for (int fd : fds)
            EXPECT_FALSE(is_open(fd)) << fd;
    }
    store_closer_free(nullptr);
}

}  // namespace
