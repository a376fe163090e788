#include "pack_install.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dir_tree.h"
#include "pack_manifest.h"
#include "pack_store.h"
#include "q_files.h"
#include "q_log.h"
#include "store_fs.h"

namespace {

/* Limits of the paths involved. */
constexpr size_t kManifestPathMax = 1300;
constexpr size_t kPagePathMax = 900;
constexpr size_t kCachePathMax = 1056;
constexpr size_t kSecondPathMax = 1100;

struct owned_bytes {
    unsigned char *p = nullptr;
    size_t len = 0;
    ~owned_bytes() { free(p); }
};

int fail(const char *name, int code) {
    q_log(LOG_WARNING, "emoji pack %s not installed: %s", name, emoji_pack_install_text(code));
    return code;
}

bool same_bytes(const owned_bytes &a, const owned_bytes &b) {
    return a.len == b.len && (a.len == 0 || memcmp(a.p, b.p, a.len) == 0);
}

}  // namespace

namespace {

/* The names beside a pack directory an install works under: the new copy,
 * put in place whole once complete, and the pack it replaces, removed once
 * the new one stands. Either, found at the start of an install, is what an
 * install that stopped (a kill, a full disk) left: removed. */
const char kNewSuffix[] = ".new";
const char kOldSuffix[] = ".old";

/* Room for a pack of this many bytes: twice as much free (and the store's
 * own writes a margin), so that emoji never take the room messages need. */
constexpr uint64_t kRoomMargin = 16u << 20;

bool room_for(const std::string &dir, uint64_t bytes) {
    /* where the pack goes: its parent exists */
    const size_t slash = dir.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    uint64_t free_bytes = 0;
    if (!q_file_free_space(parent.c_str(), &free_bytes)) return true; /* not known: the copy tells */
    return free_bytes >= 2 * bytes + kRoomMargin;
}

/* The bytes of a pack's pages (0 when one cannot be examined). */
uint64_t pages_size(const std::string &source, const pack_manifest *m) {
    uint64_t total = 0;
    for (size_t i = 0; i < m->page_count; i++) {
        struct stat st;
        if (stat((source + "/pages/" + m->pages[i].name).c_str(), &st) == 0) total += (uint64_t)st.st_size;
    }
    return total;
}

/* Copies the pack at source into the new directory at `into` (created
 * 0700): every page, checked against its digest, then the sequences file,
 * then the manifest. A result code. */
int copy_pack(const std::string &source, const owned_bytes &manifest, const pack_manifest *m, const std::string &into) {
    if (store_mkdir_private(into.c_str()) != 0 || store_mkdir_private((into + "/pages").c_str()) != 0)
        return PACK_INSTALL_ERR_WRITE;
    for (size_t i = 0; i < m->page_count; i++) {
        const char *page = m->pages[i].name;
        std::string from = source + "/pages/" + page, to = into + "/pages/" + page;
        if (from.size() >= kPagePathMax || to.size() >= kPagePathMax) return PACK_INSTALL_ERR_ARG;
        owned_bytes image;
        if (store_read_whole(from.c_str(), PACK_PAGE_MAX_BYTES, &image.p, &image.len) != STORE_READ_OK ||
            !pack_page_hash_ok(&m->pages[i], image.p, image.len))
            return PACK_INSTALL_ERR_PAGE;
        if (store_write_replace(to.c_str(), image.p, image.len) != 0) return PACK_INSTALL_ERR_WRITE;
    }
    /* The sequences file goes with the manifest it names entries of. */
    const std::string from = source + "/" PACK_SEQUENCES_FILE, to = into + "/" PACK_SEQUENCES_FILE;
    owned_bytes sequences;
    const int read = store_read_whole(from.c_str(), PACK_SEQUENCES_MAX_BYTES, &sequences.p, &sequences.len);
    if (read == STORE_READ_OK && store_write_replace(to.c_str(), sequences.p, sequences.len) != 0)
        return PACK_INSTALL_ERR_WRITE;
    if (read != STORE_READ_OK && read != STORE_READ_MISSING) return PACK_INSTALL_ERR_PAGE;
    if (store_write_replace((into + "/pack").c_str(), manifest.p, manifest.len) != 0) return PACK_INSTALL_ERR_WRITE;
    return PACK_INSTALL_DONE;
}

/* The file beside a pack's manifest naming how it and each page looked
 * when all were last found whole: "<look> pack", then "<look> <page>" a
 * line each, a look being "<size> <change time ns> <inode>". */
const char kCheckedFile[] = "/pages.checked";

/* How a file looks now ("" when it cannot be examined). */
std::string look_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    char line[96];
    snprintf(line, sizeof line, "%lld %lld %llu", (long long)st.st_size,
             (long long)st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec, (unsigned long long)st.st_ino);
    return line;
}

/* How the manifest and every page of m look now ("" when one cannot be
 * examined). */
std::string looks_of(const std::string &dest, const pack_manifest *m) {
    std::string all = look_of(dest + "/pack");
    if (all.empty()) return "";
    all += " pack\n";
    for (size_t i = 0; i < m->page_count; i++) {
        const std::string look = look_of(dest + "/pages/" + m->pages[i].name);
        if (look.empty()) return "";
        all += look + " " + m->pages[i].name + "\n";
    }
    return all;
}

/* Whether the installed manifest and its pages look as they did when all
 * were last found whole: nothing of them is read or checked again then. */
bool unchanged_since_checked(const std::string &dest) {
    owned_bytes checked;
    if (store_read_whole((dest + kCheckedFile).c_str(), PACK_MANIFEST_MAX, &checked.p, &checked.len) != STORE_READ_OK)
        return false;
    const std::string text((const char *)checked.p, checked.len);
    size_t at = 0, lines = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        /* the look's three numbers, then the name */
        size_t name_at = 0;
        for (int spaces = 0; spaces < 3 && name_at != std::string::npos; spaces++)
            name_at = line.find(' ', name_at ? name_at + 1 : 0);
        if (name_at == std::string::npos) return false;
        const std::string name = line.substr(name_at + 1), look = line.substr(0, name_at);
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
        const std::string path = lines == 0 ? (name == "pack" ? dest + "/pack" : "") : dest + "/pages/" + name;
        if (path.empty() || look_of(path) != look) return false;
        lines++;
    }
    return lines > 0;
}

/* The installed pack's pages that are missing or fail their digest, taken
 * again from the shipped pack where it has a page of that name and digest:
 * a damaged page of the cache would blank its emoji for good. Once all are
 * whole, how they look is noted beside them (unchanged_since_checked). The
 * number restored; one that cannot be is logged and left. */
int repair_pages(const std::string &source, const std::string &dest, const char *name) {
    owned_bytes installed;
    if (store_read_whole((dest + "/pack").c_str(), PACK_MANIFEST_MAX, &installed.p, &installed.len) != STORE_READ_OK)
        return 0;
    pack_manifest *m = pack_manifest_parse((const char *)installed.p, installed.len);
    if (!m) return 0;
    int restored = 0;
    bool whole = true;
    for (size_t i = 0; i < m->page_count; i++) {
        const std::string to = dest + "/pages/" + m->pages[i].name;
        if (to.size() >= kPagePathMax) continue;
        owned_bytes image;
        if (store_read_whole(to.c_str(), PACK_PAGE_MAX_BYTES, &image.p, &image.len) == STORE_READ_OK &&
            pack_page_hash_ok(&m->pages[i], image.p, image.len))
            continue;
        owned_bytes shipped;
        const bool have = store_read_whole((source + "/pages/" + m->pages[i].name).c_str(), PACK_PAGE_MAX_BYTES,
                                           &shipped.p, &shipped.len) == STORE_READ_OK &&
                          pack_page_hash_ok(&m->pages[i], shipped.p, shipped.len);
        if (have && store_write_replace(to.c_str(), shipped.p, shipped.len) == 0) {
            restored++;
            q_log(LOG_WARNING, "emoji pack %s: the page %s was damaged or missing; restored from the shipped copy",
                  name, m->pages[i].name);
        } else {
            whole = false;
            q_log(LOG_WARNING,
                  "emoji pack %s: the page %s is damaged or missing, and the shipped pack has no copy of it", name,
                  m->pages[i].name);
        }
    }
    /* all whole now: how they look, so that the next sign-in reads none of them */
    const std::string after = whole ? looks_of(dest, m) : "";
    if (!after.empty()) (void)store_write_replace((dest + kCheckedFile).c_str(), after.data(), after.size());
    pack_manifest_free(m);
    return restored;
}

/* Whether the installed manifest is one a pack can load. */
bool manifest_loads(const std::string &dest) {
    owned_bytes installed;
    if (store_read_whole((dest + "/pack").c_str(), PACK_MANIFEST_MAX, &installed.p, &installed.len) != STORE_READ_OK)
        return false;
    pack_manifest *m = pack_manifest_parse((const char *)installed.p, installed.len);
    pack_manifest_free(m);
    return m != nullptr;
}

}  // namespace

int emoji_pack_install(const char *data_dir, const char *name, const char *destination, int flags) {
    if (!data_dir || !data_dir[0] || !name || !name[0] || !destination || !destination[0]) return PACK_INSTALL_ERR_ARG;
    const std::string dest(destination);
    const std::string dest_manifest = dest + "/pack";
    const std::string source = std::string(data_dir) + "/" + name;
    if (dest_manifest.size() >= kManifestPathMax || source.size() + 5 >= kManifestPathMax)
        return fail(name, PACK_INSTALL_ERR_ARG);
    const std::string fresh = dest + kNewSuffix, old = dest + kOldSuffix;
    /* what an install that stopped left: never a half pack in place */
    if (remove_dir_tree(fresh.c_str()) != 0 || remove_dir_tree(old.c_str()) != 0)
        q_log(LOG_WARNING, "emoji pack %s: what an earlier install left beside %s cannot be removed", name,
              destination);

    struct stat st;
    /* A manifest that no longer loads is no install: the shipped pack
     * comes again in its place. One found whole before, unchanged since,
     * is not read again. */
    const bool checked = unchanged_since_checked(dest);
    bool installed = lstat(dest_manifest.c_str(), &st) == 0 && (checked || manifest_loads(dest));
    if (installed && !(flags & PACK_INSTALL_REPLACE)) {
        if (!checked) (void)repair_pages(source, dest, name);
        return PACK_INSTALL_PRESENT;
    }

    owned_bytes shipped;
    int rc = store_read_whole((source + "/pack").c_str(), PACK_MANIFEST_MAX, &shipped.p, &shipped.len);
    if (rc == STORE_READ_MISSING) return PACK_INSTALL_NOT_SHIPPED;
    if (rc != STORE_READ_OK) return fail(name, PACK_INSTALL_ERR_SOURCE);

    if (installed) {
        owned_bytes current;
        if (store_read_whole(dest_manifest.c_str(), PACK_MANIFEST_MAX, &current.p, &current.len) == STORE_READ_OK &&
            same_bytes(current, shipped)) {
            if (!checked) (void)repair_pages(source, dest, name);
            return PACK_INSTALL_PRESENT;
        }
    }

    /* The parser refuses page names that could leave "pages". */
    pack_manifest *m = pack_manifest_parse((const char *)shipped.p, shipped.len);
    if (!m) return fail(name, PACK_INSTALL_ERR_MANIFEST);
    if (!room_for(dest, pages_size(source, m) + shipped.len)) {
        pack_manifest_free(m);
        return fail(name, PACK_INSTALL_ERR_ROOM);
    }
    /* Whole or not at all: the copy is made beside the pack and put in its
     * place once complete. */
    int result = copy_pack(source, shipped, m, fresh);
    if (result == PACK_INSTALL_DONE) {
        const bool had = lstat(dest.c_str(), &st) == 0;
        if ((had && rename(dest.c_str(), old.c_str()) != 0) || rename(fresh.c_str(), dest.c_str()) != 0) {
            if (had && lstat(dest.c_str(), &st) != 0) (void)rename(old.c_str(), dest.c_str());
            result = PACK_INSTALL_ERR_WRITE;
        } else {
            (void)store_sync_parent(dest.c_str());
            (void)remove_dir_tree(old.c_str());
            /* every page was checked as it was copied */
            const std::string looks = looks_of(dest, m);
            if (!looks.empty()) (void)store_write_replace((dest + kCheckedFile).c_str(), looks.data(), looks.size());
        }
    }
    pack_manifest_free(m);
    if (result != PACK_INSTALL_DONE) (void)remove_dir_tree(fresh.c_str());
    return result == PACK_INSTALL_DONE ? result : fail(name, result);
}

int emoji_packs_install(const char *data_dir, const char *account_dir, int *own_result, int *second_result) {
    if (own_result) *own_result = PACK_INSTALL_ERR_ARG;
    if (second_result) *second_result = PACK_INSTALL_ERR_ARG;
    if (!data_dir || !data_dir[0] || !account_dir || !account_dir[0]) return PACK_INSTALL_ERR_ARG;
    char cache[kCachePathMax], second[kSecondPathMax];
    int n = snprintf(cache, sizeof cache, PACK_INSTALL_CACHE_FORMAT, account_dir);
    if (n < 0 || (size_t)n >= sizeof cache) return PACK_INSTALL_ERR_ARG;
    int own = emoji_pack_install(data_dir, PACK_INSTALL_OWN, cache, 0);
    if (own_result) *own_result = own;
    n = snprintf(second, sizeof second, "%s" PACK_INSTALL_SECOND_SUFFIX, cache);
    int other = n < 0 || (size_t)n >= sizeof second
                    ? PACK_INSTALL_ERR_ARG
                    : emoji_pack_install(data_dir, PACK_INSTALL_SECOND, second, PACK_INSTALL_REPLACE);
    if (second_result) *second_result = other;
    return own < 0 ? own : other < 0 ? other : 0;
}

const char *emoji_pack_install_text(int result) {
    switch (result) {
        case PACK_INSTALL_DONE:
            return "installed";
        case PACK_INSTALL_PRESENT:
            return "already installed";
        case PACK_INSTALL_NOT_SHIPPED:
            return "not shipped";
        case PACK_INSTALL_ERR_ARG:
            return "bad argument or path too long";
        case PACK_INSTALL_ERR_SOURCE:
            return "the shipped manifest cannot be read";
        case PACK_INSTALL_ERR_MANIFEST:
            return "the shipped manifest is not valid";
        case PACK_INSTALL_ERR_PAGE:
            return "a shipped page or sequences file is missing or unreadable";
        case PACK_INSTALL_ERR_WRITE:
            return "the pack cache cannot be written";
        case PACK_INSTALL_ERR_ROOM:
            return "the disk has no room for it (the messages need it first)";
        default:
            return "unknown result";
    }
}
