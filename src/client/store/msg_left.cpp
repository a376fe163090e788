/* The leave marks: a sealed list of 16-byte conversation ids, oldest first. */
#include "msg_left.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "store_envelope.h"
#include "store_internal.h"

static const char LEFT_AAD[] = "kestrune left v1";

static int left_path(const ms_store *s, char *out, size_t size) {
    int n = snprintf(out, size, "%s/left.dat", s->path);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

/* The marked ids as stored (missing or unreadable file: none). */
static std::vector<uint8_t> left_read(const ms_store *s) {
    std::vector<uint8_t> ids;
    char path[MS_FILE_PATH_SIZE];
    if (left_path(s, path, sizeof(path)) != 0) return ids;
    size_t len = 0;
    uint8_t *p = ms_open_file(s, path, LEFT_AAD, sizeof(LEFT_AAD) - 1, &len);
    if (!p) return ids;
    if (len % 16 == 0 && len <= (size_t)MS_LEFT_MAX * 16) ids.assign(p, p + len);
    ms_buffer_free(p, len);
    return ids;
}

static size_t find_id(const std::vector<uint8_t> &ids, const uint8_t id[16]) {
    for (size_t i = 0; i + 16 <= ids.size(); i += 16)
        if (memcmp(ids.data() + i, id, 16) == 0) return i;
    return SIZE_MAX;
}

static int left_write(ms_store *s, const std::vector<uint8_t> &ids) {
    char path[MS_FILE_PATH_SIZE];
    if (left_path(s, path, sizeof(path)) != 0) return -1;
    static const uint8_t none = 0;
    return ms_seal_file(s, path, LEFT_AAD, sizeof(LEFT_AAD) - 1, ids.empty() ? &none : ids.data(), ids.size());
}

int ms_conv_mark_left(ms_store *s, const uint8_t id[16]) {
    if (!s || !id) return -1;
    std::vector<uint8_t> ids = left_read(s);
    if (find_id(ids, id) != SIZE_MAX) return 0;
    if (ids.size() >= (size_t)MS_LEFT_MAX * 16) ids.erase(ids.begin(), ids.begin() + 16);
    ids.insert(ids.end(), id, id + 16);
    return left_write(s, ids);
}

int ms_conv_clear_left(ms_store *s, const uint8_t id[16]) {
    if (!s || !id) return -1;
    std::vector<uint8_t> ids = left_read(s);
    size_t at = find_id(ids, id);
    if (at == SIZE_MAX) return 0;
    ids.erase(ids.begin() + (ptrdiff_t)at, ids.begin() + (ptrdiff_t)at + 16);
    return left_write(s, ids);
}

int ms_conv_was_left(const ms_store *s, const uint8_t id[16]) {
    if (!s || !id) return 0;
    return find_id(left_read(s), id) != SIZE_MAX ? 1 : 0;
}
