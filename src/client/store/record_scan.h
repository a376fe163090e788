/* Reading a log of sealed records: the store's append-only files (a
 * conversation's journal, the log of texts waiting to go out) are a head
 * and then records, each a BE32 length n and n sealed bytes (salt ||
 * ciphertext || tag) whose associated data names the record's index in the
 * log. Appends only ever add at the end, so a crash leaves at most a torn
 * end: bytes after the last good record that are no whole record. Damage
 * (bits flipped, a run of bytes zeroed) is different: a record that does
 * not open with good records after it. The scan tells the two apart and
 * reads past damage: every record after it that opens is taken, and how
 * many were lost is counted (from the indexes of the records on either
 * side). A torn end is only a last record cut short (fewer bytes than its
 * length says) or part of a length: whole records at the end that do not
 * open, after records that did, are damage too. Nothing here logs, writes
 * or allocates. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

/* The shape of one log's records. */
struct ms_scan_shape {
    size_t start;      /* offset of the first record (after the head) */
    size_t min_sealed; /* the fewest sealed bytes a record of this log has */
    size_t max_sealed; /* the most */
};

/* Tries to open the sealed bytes as the record of this index and, when they
 * open, takes the record: true. Called at most once per record taken (never
 * again for one that opened), possibly many times for bytes that do not
 * open. */
typedef bool (*ms_scan_open_fn)(void *user, uint32_t index, const uint8_t *sealed, size_t len);

struct ms_scan_result {
    uint32_t opened;     /* records taken */
    uint32_t next_index; /* the index after the last record taken (first_index when none) */
    size_t good_end;     /* the offset after it (shape.start when none): where appends go on */
    uint32_t lost;       /* records that did not open, with a record taken after them */
    uint32_t lost_first; /* index of the first of them (when lost) */
    uint32_t gaps;       /* places where records were lost */
    uint32_t tail_lost;  /* whole records after the last one taken that did not open (in a log where
                            some did): damage at the end, not a torn end */
    bool broken_end;     /* the bytes after the last record taken are no torn end (no chain of records,
                            or too long to search through): damage, though nothing after it opened */
};

/* Reads the records of p (len bytes) from shape->start, the first as index
 * first_index, through open. When a record does not open, the records after
 * it are looked for: first along the lengths as they stand (each tried at
 * the index its place gives), and when those lengths run into bytes that
 * are no record, byte by byte, each candidate tried at the indexes the
 * bytes skipped could have held (within a fixed bound of tries). p may be
 * NULL only with len 0; shape and open may not be NULL. */
ms_scan_result ms_scan_records(const uint8_t *p, size_t len, const ms_scan_shape *shape, uint32_t first_index,
                               ms_scan_open_fn open, void *user);

/* 1 when the scan found damage: records lost before a good one, whole
 * records at the end that did not open, or an end that is no torn end. */
inline int ms_scan_damaged(const ms_scan_result &r) { return r.lost || r.tail_lost || r.broken_end ? 1 : 0; }
