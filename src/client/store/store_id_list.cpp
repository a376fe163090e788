/* The sealed lists of 16-byte ids. */
#include "store_id_list.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "store_envelope.h"
#include "store_internal.h"

static int list_path(const ms_store *s, const ms_id_list_file *f, char *out, size_t size) {
    int n = snprintf(out, size, "%s/%s", s->path, f->name);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

/* The ids as stored (missing, unreadable or malformed file: none). */
static std::vector<uint8_t> list_read(const ms_store *s, const ms_id_list_file *f) {
    std::vector<uint8_t> ids;
    char path[MS_FILE_PATH_SIZE];
    if (list_path(s, f, path, sizeof(path)) != 0) return ids;
    size_t len = 0;
    uint8_t *p = ms_open_file(s, path, f->aad, strlen(f->aad), &len);
    if (!p) return ids;
    if (len % 16 == 0 && len <= f->max * 16) ids.assign(p, p + len);
    ms_buffer_free(p, len);
    return ids;
}

static size_t find_id(const std::vector<uint8_t> &ids, const uint8_t id[16]) {
    for (size_t i = 0; i + 16 <= ids.size(); i += 16)
        if (memcmp(ids.data() + i, id, 16) == 0) return i;
    return SIZE_MAX;
}

static int list_write(ms_store *s, const ms_id_list_file *f, const std::vector<uint8_t> &ids) {
    char path[MS_FILE_PATH_SIZE];
    if (list_path(s, f, path, sizeof(path)) != 0) return -1;
    static const uint8_t none = 0;
    return ms_seal_file(s, path, f->aad, strlen(f->aad), ids.empty() ? &none : ids.data(), ids.size());
}

int ms_id_list_has(const ms_store *s, const ms_id_list_file *f, const uint8_t id[16]) {
    if (!s || !f || !id) return 0;
    return find_id(list_read(s, f), id) != SIZE_MAX ? 1 : 0;
}

int ms_id_list_add(ms_store *s, const ms_id_list_file *f, const uint8_t id[16], ms_id_list_full full) {
    if (!s || !f || !id) return -1;
    std::vector<uint8_t> ids = list_read(s, f);
    if (find_id(ids, id) != SIZE_MAX) return 0;
    if (ids.size() >= f->max * 16) {
        if (full != MS_ID_LIST_DROP_OLDEST || ids.empty()) return -1;
        ids.erase(ids.begin(), ids.begin() + 16);
    }
    ids.insert(ids.end(), id, id + 16);
    return list_write(s, f, ids);
}

int ms_id_list_remove(ms_store *s, const ms_id_list_file *f, const uint8_t id[16]) {
    if (!s || !f || !id) return -1;
    std::vector<uint8_t> ids = list_read(s, f);
    size_t at = find_id(ids, id);
    if (at == SIZE_MAX) return 0;
    ids.erase(ids.begin() + (ptrdiff_t)at, ids.begin() + (ptrdiff_t)at + 16);
    return list_write(s, f, ids);
}

size_t ms_id_list_copy(const ms_store *s, const ms_id_list_file *f, int (*keep)(const ms_store *, const uint8_t *),
                       uint8_t (*out)[16], size_t max) {
    if (!s || !f || !out) return 0;
    std::vector<uint8_t> ids = list_read(s, f);
    size_t n = 0;
    for (size_t i = 0; i + 16 <= ids.size() && n < max; i += 16)
        if (!keep || keep(s, ids.data() + i)) memcpy(out[n++], ids.data() + i, 16);
    return n;
}
