#include "pack_install.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pack_manifest.h"
#include "pack_store.h"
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

int emoji_pack_install(const char *data_dir, const char *name, const char *destination, int flags) {
    if (!data_dir || !data_dir[0] || !name || !name[0] || !destination || !destination[0]) return PACK_INSTALL_ERR_ARG;
    const std::string dest(destination);
    const std::string dest_manifest = dest + "/pack";
    const std::string source = std::string(data_dir) + "/" + name;
    if (dest_manifest.size() >= kManifestPathMax || source.size() + 5 >= kManifestPathMax)
        return fail(name, PACK_INSTALL_ERR_ARG);

    struct stat st;
    bool installed = lstat(dest_manifest.c_str(), &st) == 0;
    if (installed && !(flags & PACK_INSTALL_REPLACE)) return PACK_INSTALL_PRESENT;

    owned_bytes shipped;
    int rc = store_read_whole((source + "/pack").c_str(), PACK_MANIFEST_MAX, &shipped.p, &shipped.len);
    if (rc == STORE_READ_MISSING) return PACK_INSTALL_NOT_SHIPPED;
    if (rc != STORE_READ_OK) return fail(name, PACK_INSTALL_ERR_SOURCE);

    if (installed) {
        owned_bytes current;
        if (store_read_whole(dest_manifest.c_str(), PACK_MANIFEST_MAX, &current.p, &current.len) == STORE_READ_OK &&
            same_bytes(current, shipped))
            return PACK_INSTALL_PRESENT;
    }

    /* The parser refuses page names that could leave "pages". */
    pack_manifest *m = pack_manifest_parse((const char *)shipped.p, shipped.len);
    if (!m) return fail(name, PACK_INSTALL_ERR_MANIFEST);

    int result = PACK_INSTALL_DONE;
    if (store_mkdir_private(dest.c_str()) != 0 || store_mkdir_private((dest + "/pages").c_str()) != 0)
        result = PACK_INSTALL_ERR_WRITE;
    for (size_t i = 0; result == PACK_INSTALL_DONE && i < m->page_count; i++) {
        const char *page = m->pages[i].name;
        std::string from = source + "/pages/" + page, to = dest + "/pages/" + page;
        if (from.size() >= kPagePathMax || to.size() >= kPagePathMax) {
            result = PACK_INSTALL_ERR_ARG;
            break;
        }
        owned_bytes image;
        if (store_read_whole(from.c_str(), PACK_PAGE_MAX_BYTES, &image.p, &image.len) != STORE_READ_OK) {
            result = PACK_INSTALL_ERR_PAGE;
            break;
        }
        if (store_write_replace(to.c_str(), image.p, image.len) != 0) result = PACK_INSTALL_ERR_WRITE;
    }
    pack_manifest_free(m);
    /* The sequences file goes with the manifest it names entries of. */
    if (result == PACK_INSTALL_DONE) {
        const std::string from = source + "/" PACK_SEQUENCES_FILE, to = dest + "/" PACK_SEQUENCES_FILE;
        owned_bytes sequences;
        const int read = store_read_whole(from.c_str(), PACK_SEQUENCES_MAX_BYTES, &sequences.p, &sequences.len);
        if (read == STORE_READ_OK) {
            if (store_write_replace(to.c_str(), sequences.p, sequences.len) != 0) result = PACK_INSTALL_ERR_WRITE;
        } else if (read == STORE_READ_MISSING) {
            if (unlink(to.c_str()) != 0 && errno != ENOENT) result = PACK_INSTALL_ERR_WRITE;
        } else {
            result = PACK_INSTALL_ERR_PAGE;
        }
    }
    if (result == PACK_INSTALL_DONE && store_write_replace(dest_manifest.c_str(), shipped.p, shipped.len) != 0)
        result = PACK_INSTALL_ERR_WRITE;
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
        default:
            return "unknown result";
    }
}
