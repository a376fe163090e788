#include "record_scan.h"

#include <algorithm>

#include "bytes.h"

namespace {

/* Tries spent looking byte by byte past one damaged place: a run of damage
 * as long as a whole journal is still searched through, a pathological
 * file is not searched for ever. */
const uint32_t SEARCH_TRIES_MAX = 1u << 16;

struct scan {
    const uint8_t *p;
    size_t len;
    const ms_scan_shape *shape;
    ms_scan_open_fn open;
    void *user;
    ms_scan_result r;
};

/* The sealed length the record at `at` announces when it is one a record of
 * this log can have (0 otherwise), and whether its bytes are all there. */
size_t length_at(const scan &s, size_t at, bool *fits) {
    *fits = false;
    if (s.len - at < 4) return 0;
    const size_t l = be_get32(s.p + at);
    if (l < s.shape->min_sealed || l > s.shape->max_sealed) return 0;
    *fits = l <= s.len - at - 4;
    return l;
}

/* The record at `at` (l sealed bytes) opened as index: taken. */
void taken(scan &s, size_t at, size_t l, uint32_t index) {
    s.r.opened++;
    s.r.next_index = index + 1;
    s.r.good_end = at + 4 + l;
}

/* Records were lost from index `from` up to the one taken at `index`. */
void lost(scan &s, uint32_t from, uint32_t index) {
    if (!s.r.lost) s.r.lost_first = from;
    s.r.lost += index - from;
    s.r.gaps++;
}

/* Byte by byte from `from` on: the first record that opens at an index
 * the bytes skipped since `at` could have held, taken; false when none
 * does (or the tries ran out: *spent). */
bool search_bytes(scan &s, size_t at, size_t from, uint32_t index, bool *spent) {
    const size_t min = s.shape->min_sealed;
    uint32_t tries = 0;
    for (size_t o = from; o < s.len && s.len - o >= 4 + min; o++) {
        bool fits = false;
        const size_t l = length_at(s, o, &fits);
        if (!l || !fits) continue;
        const uint64_t most = 1 + (uint64_t)(o - at) / (4 + min);
        for (uint64_t d = 1; d <= most; d++) {
            if (tries++ >= SEARCH_TRIES_MAX) {
                *spent = true;
                return false;
            }
            if (s.open(s.user, index + (uint32_t)d, s.p + o + 4, l)) {
                lost(s, index, index + (uint32_t)d);
                taken(s, o, l, index + (uint32_t)d);
                return true;
            }
        }
    }
    return false;
}

/* Past the record at `at` (index `index`) that did not open: the next one
 * that does, taken; false when none is found. */
bool search(scan &s, size_t at, uint32_t index) {
    /* Along the lengths as they stand: a record damaged inside its sealed
     * bytes leaves every length intact, and the one after it is where its
     * length says, at the next index. j counts the whole records walked
     * that did not open. */
    size_t o = at;
    bool fits = false;
    size_t l = length_at(s, o, &fits);
    uint32_t j = 0;
    for (; l && fits; j++) {
        if (j > 0 && s.open(s.user, index + j, s.p + o + 4, l)) {
            lost(s, index, index + j);
            taken(s, o, l, index + j);
            return true;
        }
        o += 4 + l;
        l = length_at(s, o, &fits);
    }
    bool spent = false;
    if (o == s.len || s.len - o < 4 || (l && !fits)) {
        /* The lengths ran to the end of the file, or into a last record cut
         * short (a torn end), unless a length damaged near the end sent them
         * there: a record of this log is then found in the last bytes. */
        const size_t tail = 2 * (4 + s.shape->max_sealed);
        if (l && !fits && search_bytes(s, at, std::max(at + 1, s.len > tail ? s.len - tail : 0), index, &spent))
            return true;
        /* Whole records that do not open after good ones are damage, not a
         * torn end (an append writes its lengths last of all). In a log
         * where none opened they are another generation's: nothing read. */
        if (s.r.opened > 0 && j > 0) {
            if (!s.r.lost) s.r.lost_first = index;
            s.r.tail_lost = j;
        }
        return false;
    }
    /* Bytes that are no record: damage. The records after it are found by
     * their lengths, each candidate tried at every index the skipped bytes
     * could have held. */
    if (search_bytes(s, at, at + 1, index, &spent)) return true;
    s.r.broken_end = true;
    return false;
}

}  // namespace

ms_scan_result ms_scan_records(const uint8_t *p, size_t len, const ms_scan_shape *shape, uint32_t first_index,
                               ms_scan_open_fn open, void *user) {
    scan s{p, len, shape, open, user, {}};
    s.r.next_index = first_index;
    s.r.good_end = shape->start;
    if (!p || len <= shape->start) return s.r;
    size_t at = shape->start;
    uint32_t index = first_index;
    while (at < len) {
        bool fits = false;
        const size_t l = length_at(s, at, &fits);
        if (l && fits && open(user, index, p + at + 4, l)) {
            taken(s, at, l, index);
        } else if (!search(s, at, index)) {
            break;
        }
        at = s.r.good_end;
        index = s.r.next_index;
    }
    return s.r;
}
