#include "dir_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

/* Each level holds one descriptor open: the bound keeps a hostile or
 * runaway tree from exhausting them. */
constexpr int kMaxDepth = 128;
/* Listings of one directory: entries created while it is emptied get a few
 * more chances before they count as left. */
constexpr int kMaxPasses = 4;

struct listed_entry {
    std::string name;
    unsigned char type;
};

bool gone(int err) { return err == ENOENT; }

/* The names in dirfd, read from the start; false when it cannot be listed. */
bool list_dir(int dirfd, std::vector<listed_entry> *out) {
    out->clear();
    int listed = dup(dirfd);
    if (listed < 0) return false;
    DIR *d = fdopendir(listed);
    if (!d) {
        close(listed);
        return false;
    }
    rewinddir(d); /* the offset is shared with dirfd: start at the top */
    while (struct dirent *de = readdir(d)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
        out->push_back({de->d_name, de->d_type});
    }
    closedir(d);
    return true;
}

int empty_dir_fd(int dirfd, dev_t dev, int depth);

/* Removes the directory name inside dirfd with its content; entries left. */
int remove_subdir_at(int dirfd, const char *name, const struct stat &st, dev_t dev, int depth) {
    if (st.st_dev != dev || depth >= kMaxDepth) return 1; /* a mount point, or too deep: not entered */
    int sub = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return gone(errno) ? 0 : 1;
    /* Replaced between the look and the open: what was opened is not it. */
    struct stat opened;
    if (fstat(sub, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        close(sub);
        return 1;
    }
    int left = empty_dir_fd(sub, dev, depth + 1);
    close(sub);
    if (left) return left + 1;
    return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || gone(errno) ? 0 : 1;
}

/* Removes one entry of dirfd; entries left. */
int remove_entry_at(int dirfd, const listed_entry &e, dev_t dev, int depth) {
    const char *name = e.name.c_str();
    /* Most entries are files: one call removes them (a link as itself). */
    if (e.type != DT_DIR && e.type != DT_UNKNOWN) {
        if (unlinkat(dirfd, name, 0) == 0 || gone(errno)) return 0;
        if (errno != EISDIR && errno != EPERM) return 1;
    }
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return gone(errno) ? 0 : 1;
    if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0) == 0 || gone(errno) ? 0 : 1;
    return remove_subdir_at(dirfd, name, st, dev, depth);
}

int empty_dir_fd(int dirfd, dev_t dev, int depth) {
    std::vector<listed_entry> entries;
    int left = 0;
    for (int pass = 0; pass < kMaxPasses; pass++) {
        if (!list_dir(dirfd, &entries)) return 1;
        if (entries.empty()) return 0;
        left = 0;
        int removed = 0;
        for (const listed_entry &e : entries) {
            int n = remove_entry_at(dirfd, e, dev, depth);
            left += n;
            if (!n) removed++;
        }
        if (!removed) break; /* another listing would fail the same way */
    }
    return left;
}

}  // namespace

int empty_dir_at(int dirfd) {
    struct stat st;
    if (fstat(dirfd, &st) != 0 || !S_ISDIR(st.st_mode)) return 1;
    return empty_dir_fd(dirfd, st.st_dev, 0);
}

int remove_dir_tree(const char *path) {
    if (!path || !path[0]) return 1;
    /* "link/" would resolve the link: the name itself is what is removed. */
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return gone(errno) ? 0 : 1;
    if (!S_ISDIR(st.st_mode)) return unlink(p.c_str()) == 0 || gone(errno) ? 0 : 1;
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return gone(errno) ? 0 : 1;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        close(fd);
        return 1;
    }
    int left = empty_dir_fd(fd, st.st_dev, 1);
    close(fd);
    if (left) return left + 1;
    return rmdir(p.c_str()) == 0 || gone(errno) ? 0 : 1;
}
