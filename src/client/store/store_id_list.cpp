/* The sealed lists of 16-byte ids. */
#include "store_id_list.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "store_aside.h"
#include "store_envelope.h"
#include "store_internal.h"

// Returns 0 only when the whole path fits. snprintf gives the length it wanted to write, so a
// result equal to size already means the end was cut off, and a cut path could name another file.
static int list_path(const ms_store *s, const ms_id_list_file *f, char *out, size_t size) {
    int n = snprintf(out, size, "%s/%s", s->path, f->name);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

/* The ids as stored (missing, unreadable or malformed file: none): their
 * bytes back to back, as the file holds them. damaged (optional): set when
 * the file is there and does not open or is malformed. */
static std::vector<uint8_t> list_read(const ms_store *s, const ms_id_list_file *f, bool *damaged = nullptr) {
    std::vector<uint8_t> ids;
    char path[MS_FILE_PATH_SIZE];
    if (list_path(s, f, path, sizeof(path)) != 0) return ids;
    size_t len = 0;
    int status = MS_FILE_OK;
    uint8_t *p = ms_open_file_status(s, path, f->aad, strlen(f->aad), &len, &status);
    // Set before the NULL check so that a caller also learns of a file that did not open. One that
    // opened can still be malformed: 40 bytes leave 8 over after two 16-byte ids.
    if (damaged) *damaged = status == MS_FILE_DAMAGED || (p && (len % ID_LEN != 0 || len > f->max * ID_LEN));
    if (!p) return ids;
    if (len % ID_LEN == 0 && len <= f->max * ID_LEN) ids.assign(p, p + len);
    ms_buffer_free(p, len);
    return ids;
}

/* Before a change is written over a list that did not read: its bytes go
 * aside. 0, or -1 when they cannot (nothing is written then). */
static int keep_before_write(const ms_store *s, const ms_id_list_file *f, bool damaged) {
    if (!damaged) return 0;
    char path[MS_FILE_PATH_SIZE];
    if (list_path(s, f, path, sizeof(path)) != 0) return -1;
    return ms_keep_damaged(path, f->name);
}

// Returns a byte offset into ids, not an index: the third id is at 32. Stepping by whole ids keeps
// a match from straddling two neighbours.
template <typename Id>
static size_t find_id(const std::vector<uint8_t> &ids, const Id &id) {
    for (size_t i = 0; i + ID_LEN <= ids.size(); i += ID_LEN)
        if (id.is(ids.data() + i)) return i;
    return SIZE_MAX;
}

static int list_write(ms_store *s, const ms_id_list_file *f, const std::vector<uint8_t> &ids) {
    char path[MS_FILE_PATH_SIZE];
    if (list_path(s, f, path, sizeof(path)) != 0) return -1;
    // data() of an empty vector may be NULL, so an emptied list is sealed from a valid pointer
    // with length 0.
    static const uint8_t none = 0;
    return ms_seal_file(s, path, f->aad, strlen(f->aad), ids.empty() ? &none : ids.data(), ids.size());
}

// Nothing is cached: each call opens and reads the file again.
template <typename Id>
int ms_id_list_has(const ms_store *s, const ms_id_list_file *f, const Id &id) {
    if (!s || !f) return 0;
    return find_id(list_read(s, f), id) != SIZE_MAX ? 1 : 0;
}

// The duplicate check comes before the full check, so adding an id that a full list already holds
// still returns 0 and drops nothing.
template <typename Id>
int ms_id_list_add(ms_store *s, const ms_id_list_file *f, const Id &id, ms_id_list_full full) {
    if (!s || !f) return -1;
    bool damaged = false;
    std::vector<uint8_t> ids = list_read(s, f, &damaged);
    if (find_id(ids, id) != SIZE_MAX) return 0;
    if (keep_before_write(s, f, damaged) != 0) return -1;
    if (ids.size() >= f->max * ID_LEN) {
        // Sizes are in bytes: with max 3, 48 bytes are full, dropping the first id leaves 32 and
        // the append makes 48 again. The empty check covers a max of 0, where there is no id to
        // erase.
        if (full != MS_ID_LIST_DROP_OLDEST || ids.empty()) return -1;
        ids.erase(ids.begin(), ids.begin() + ID_LEN);
    }
    ids.insert(ids.end(), id.b, id.b + ID_LEN);
    return list_write(s, f, ids);
}

template <typename Id>
int ms_id_list_remove(ms_store *s, const ms_id_list_file *f, const Id &id) {
    if (!s || !f) return -1;
    bool damaged = false;
    std::vector<uint8_t> ids = list_read(s, f, &damaged);
    size_t at = find_id(ids, id);
    if (at == SIZE_MAX) return 0;
    if (keep_before_write(s, f, damaged) != 0) return -1;
    // Closes the gap and keeps the others in order, so the first id is still the oldest for
    // MS_ID_LIST_DROP_OLDEST.
    ids.erase(ids.begin() + (ptrdiff_t)at, ids.begin() + (ptrdiff_t)(at + ID_LEN));
    return list_write(s, f, ids);
}

// Id is deduced from out and the list file's ids, not from keep: type_identity_t takes that
// parameter out of deduction, so NULL can be passed for it.
template <typename Id>
size_t ms_id_list_copy(const ms_store *s, const ms_id_list_file *f,
                       int (*keep)(const ms_store *, const std::type_identity_t<Id> &), Id *out, size_t max) {
    if (!s || !f || !out) return 0;
    std::vector<uint8_t> ids = list_read(s, f);
    size_t n = 0;
    // max limits the ids kept, not those looked at: ids that keep rejects use up no room in out.
    for (size_t i = 0; i + ID_LEN <= ids.size() && n < max; i += ID_LEN) {
        const Id id = Id::from(ids.data() + i);
        if (!keep || keep(s, id)) out[n++] = id;
    }
    return n;
}

/* The kinds of id the store keeps in such lists. */
template int ms_id_list_has(const ms_store *, const ms_id_list_file *, const conv_id &);
// The template bodies are visible only in this source file, so other files link against these
// instantiations; another id type needs its own set here.
template int ms_id_list_add(ms_store *, const ms_id_list_file *, const conv_id &, ms_id_list_full);
template int ms_id_list_remove(ms_store *, const ms_id_list_file *, const conv_id &);
template size_t ms_id_list_copy(const ms_store *, const ms_id_list_file *, int (*)(const ms_store *, const conv_id &),
                                conv_id *, size_t);
template int ms_id_list_has(const ms_store *, const ms_id_list_file *, const device_id &);
template int ms_id_list_add(ms_store *, const ms_id_list_file *, const device_id &, ms_id_list_full);
template int ms_id_list_remove(ms_store *, const ms_id_list_file *, const device_id &);
template size_t ms_id_list_copy(const ms_store *, const ms_id_list_file *, int (*)(const ms_store *, const device_id &),
                                device_id *, size_t);
