/*
 * Keeps a fixed-size ring of change stamps in one sealed file, found by linear search on the
 * target's key. Nothing stays in memory between calls: the check and the note each read the whole
 * table, and the note seals it whole again. Noting does not compare, it overwrites what the target
 * had, so a caller has to ask ms_stamp_is_newer first.
 */
#include "change_stamps.h"
#include "store_internal.h"

#include <stdlib.h>
#include <string.h>

#include "bytes.h"
#include "store_aside.h"
#include "store_envelope.h"

namespace {

const size_t ENTRY = MS_STAMP_KEY + 16;
const size_t HEAD = 8; /* count, next slot */

struct table {
    uint32_t count = 0, next = 0;
    uint8_t *entries = nullptr; /* MS_STAMPS_MAX * ENTRY */
};

const ms_file_ref STAMPS_REF = {MS_KIND_STAMPS, nullptr, nullptr, 0};

/* The table from its file; an absent or damaged file reads as empty
 * (damaged, when given, set for one that is there and does not read). NULL
 * entries when memory is short. */
table read_table(ms_store *s, bool *damaged = nullptr) {
    table t;
    if (damaged) *damaged = false;
    // Room for the full table whatever the file holds, so that a note can fill a new slot without
    // growing it.
    t.entries = (uint8_t *)calloc(MS_STAMPS_MAX, ENTRY);
    if (!t.entries) return t;
    size_t len = 0;
    int status = MS_FILE_OK;
    uint8_t *plain = ms_open_ref(s, &STAMPS_REF, &len, &status);
    if (damaged) *damaged = status == MS_FILE_DAMAGED;
    if (!plain) return t;
    bool read = false;
    if (len >= HEAD) {
        uint32_t n = be_get32(plain), next = be_get32(plain + 4);
        // The length must match the count exactly: 3 entries of 32 bytes need 8 + 96 = 104 bytes.
        if (n <= MS_STAMPS_MAX && next < MS_STAMPS_MAX && len == HEAD + (size_t)n * ENTRY) {
            memcpy(t.entries, plain + HEAD, (size_t)n * ENTRY);
            t.count = n;
            t.next = next;
            read = true;
        }
    }
    // Also covers a file that opened but whose count, next slot or length does not fit.
    if (damaged && !read) *damaged = true;
    ms_buffer_free(plain, len);
    return t;
}

long find(const table &t, const uint8_t key[MS_STAMP_KEY]) {
    for (uint32_t i = 0; i < t.count; i++)
        if (memcmp(t.entries + (size_t)i * ENTRY, key, MS_STAMP_KEY) == 0) return (long)i;
    return -1;
}

}  // namespace

int ms_stamp_is_newer(ms_store *s, const uint8_t key[MS_STAMP_KEY], uint64_t seq, uint64_t msg_id) {
    if (!s || !key) return -1;
    table t = read_table(s);
    int newer = 1;
    long at = t.entries ? find(t, key) : -1;
    if (at >= 0) {
        const uint8_t *e = t.entries + (size_t)at * ENTRY + MS_STAMP_KEY;
        uint64_t old_seq = be_get64(e), old_id = be_get64(e + 8);
        // An equal change is not newer, so a replay gives 0. With (seq 9, id 50) recorded, a
        // change (seq 0, id 60) is judged by id and is newer.
        newer = seq && old_seq ? seq > old_seq : msg_id > old_id;
    }
    free(t.entries);
    return newer;
}

int ms_stamp_note(ms_store *s, const uint8_t key[MS_STAMP_KEY], uint64_t seq, uint64_t msg_id) {
    if (!s || !key) return -1;
    bool damaged = false;
    table t = read_table(s, &damaged);
    if (!t.entries) return -1;
    char path[MS_FILE_PATH_SIZE];
    /* a table that did not read goes aside before a new one replaces it */
    if (damaged && (ms_file_path(s, &STAMPS_REF, path, sizeof path) != 0 ||
                    ms_keep_damaged(path, "the table of change stamps") != 0)) {
        free(t.entries);
        return -1;
    }
    long at = find(t, key);
    // A known target keeps its slot; a new one takes the next. In a full table with next at 2047,
    // slot 2047 is overwritten, next wraps to 0 and the count stays 2048.
    if (at < 0) {
        at = (long)t.next;
        t.next = (t.next + 1) % MS_STAMPS_MAX;
        if (t.count < MS_STAMPS_MAX) t.count++;
    }
    uint8_t *e = t.entries + (size_t)at * ENTRY;
    memcpy(e, key, MS_STAMP_KEY);
    be_put64(e + MS_STAMP_KEY, seq);
    be_put64(e + MS_STAMP_KEY + 8, msg_id);
    size_t len = HEAD + (size_t)t.count * ENTRY;
    uint8_t *plain = (uint8_t *)malloc(len);
    int rc = -1;
    if (plain) {
        be_put32(plain, t.count);
        be_put32(plain + 4, t.next);
        memcpy(plain + HEAD, t.entries, (size_t)t.count * ENTRY);
        rc = ms_seal_ref(s, &STAMPS_REF, plain, len) == 0 ? 0 : -1;
        free(plain);
    }
    free(t.entries);
    return rc;
}
