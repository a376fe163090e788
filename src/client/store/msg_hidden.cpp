/* The hidden marks: a sealed list of 16-byte conversation ids. */
#include "msg_hidden.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "msg_conv.h"
#include "store_envelope.h"
#include "store_internal.h"

static const char HIDDEN_AAD[] = "kestrune hidden v1";

static int hidden_path(const ms_store *s, char *out, size_t size) {
    int n = snprintf(out, size, "%s/hidden.dat", s->path);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

/* The marked ids as stored (missing file: none). */
static std::vector<uint8_t> hidden_read(const ms_store *s) {
    std::vector<uint8_t> ids;
    char path[MS_FILE_PATH_SIZE];
    if (hidden_path(s, path, sizeof(path)) != 0) return ids;
    size_t len = 0;
    uint8_t *p = ms_open_file(s, path, HIDDEN_AAD, sizeof(HIDDEN_AAD) - 1, &len);
    if (!p) return ids;
    if (len % 16 == 0 && len <= (size_t)MS_HIDDEN_MAX * 16) ids.assign(p, p + len);
    ms_buffer_free(p, len);
    return ids;
}

static size_t find_id(const std::vector<uint8_t> &ids, const uint8_t id[16]) {
    for (size_t i = 0; i + 16 <= ids.size(); i += 16)
        if (memcmp(ids.data() + i, id, 16) == 0) return i;
    return SIZE_MAX;
}

int ms_conv_set_hidden(ms_store *s, const uint8_t id[16], int hidden) {
    if (!s || !id) return -1;
    if (hidden && !ms_conv_lookup(s, id)) return -1;
    std::vector<uint8_t> ids = hidden_read(s);
    size_t at = find_id(ids, id);
    if ((at != SIZE_MAX) == (hidden != 0)) return 0;
    if (hidden) {
        if (ids.size() >= (size_t)MS_HIDDEN_MAX * 16) return -1;
        ids.insert(ids.end(), id, id + 16);
    } else {
        ids.erase(ids.begin() + (ptrdiff_t)at, ids.begin() + (ptrdiff_t)at + 16);
    }
    char path[MS_FILE_PATH_SIZE];
    if (hidden_path(s, path, sizeof(path)) != 0) return -1;
    static const uint8_t none = 0;
    return ms_seal_file(s, path, HIDDEN_AAD, sizeof(HIDDEN_AAD) - 1, ids.empty() ? &none : ids.data(), ids.size());
}

int ms_conv_is_hidden(const ms_store *s, const uint8_t id[16]) {
    if (!s || !id || !ms_conv_lookup(s, id)) return 0;
    return find_id(hidden_read(s), id) != SIZE_MAX ? 1 : 0;
}

size_t ms_hidden_convs(const ms_store *s, uint8_t (*out)[16], size_t max) {
    if (!s || !out) return 0;
    std::vector<uint8_t> ids = hidden_read(s);
    size_t n = 0;
    for (size_t i = 0; i + 16 <= ids.size() && n < max; i += 16)
        if (ms_conv_lookup(s, ids.data() + i)) memcpy(out[n++], ids.data() + i, 16);
    return n;
}
