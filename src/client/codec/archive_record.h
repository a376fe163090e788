/* The archive record: a conversation's older messages as one "KSSI" record
 * (28-byte header, then per message an 80-byte entry followed by its text).
 * The writer builds it into a caller buffer; the cursor walks a record in
 * place and hands out entries that point into it. Pure code, no logging. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"

#define ARCHIVE_HEADER_SIZE 28
#define ARCHIVE_ENTRY_SIZE 80
#define ARCHIVE_MAX_ENTRIES 20000u
#define ARCHIVE_MAX_TEXT 4170u
#define ARCHIVE_MAX_SIZE 16777216u

/* One message of the archive. The cursor's entries point into the record
 * and own nothing. */
typedef struct archive_entry {
    user_id sender;
    uint8_t sender_device[32];
    uint64_t order_time;
    uint64_t msg_id;
    uint64_t sender_time;
    uint8_t type;
    uint8_t edited;
    const uint8_t *text;
    uint64_t text_len;
} archive_entry;

typedef struct archive_cursor {
    const uint8_t *pos;
    const uint8_t *end;
    ::conv_id conv_id;
    uint32_t remaining;
} archive_cursor;

uint64_t load_be64(const uint8_t *p);

/* 28 + 80 * count + text bytes; 0 when any limit is exceeded. */
size_t archive_size(uint64_t count, uint64_t text_bytes);

/* 0 with *out_len the record length; -1 on a bad argument, a limit or too
 * small an out buffer. */
int archive_write(const uint8_t conv_id[16], const archive_entry *entries, size_t count, uint8_t *out, size_t out_size,
                  size_t *out_len);

/* 0 when the header is sound (the cursor is then set on the first entry); -1. */
[[nodiscard]] int archive_open(const uint8_t *record, size_t len, archive_cursor *cur);

/* 1 with the next entry; 0 when none remains; -1 when the record is damaged. */
int archive_next(archive_cursor *cur, archive_entry *out);

uint32_t archive_count(const archive_cursor *cur);
