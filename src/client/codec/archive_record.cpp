#include "archive_record.h"

#include <string.h>

#include "bytes.h"

static const uint8_t ARCHIVE_MAGIC[4] = {'K', 'S', 'S', 'I'};

uint64_t load_be64(const uint8_t *p) { return p ? be_get64(p) : 0; }

size_t archive_size(uint64_t count, uint64_t text_bytes) {
    if (count > ARCHIVE_MAX_ENTRIES || text_bytes > ARCHIVE_MAX_SIZE) return 0;
    uint64_t total = ARCHIVE_HEADER_SIZE + ARCHIVE_ENTRY_SIZE * count + text_bytes;
    if (total > ARCHIVE_MAX_SIZE) return 0;
    return (size_t)total;
}

static void write_header(uint8_t *out, const uint8_t conv_id[16], uint32_t count) {
    memcpy(out, ARCHIVE_MAGIC, 4);
    out[4] = 1;
    out[5] = out[6] = out[7] = 0;
    memcpy(out + 8, conv_id, 16);
    be_put32(out + 24, count);
}

int archive_write(const uint8_t conv_id[16], const archive_entry *entries, size_t count, uint8_t *out, size_t out_size,
                  size_t *out_len) {
    if (!conv_id || !out || !out_len || (!entries && count != 0) || count > ARCHIVE_MAX_ENTRIES) return -1;
    if (count == 0) {
        if (out_size < ARCHIVE_HEADER_SIZE) return -1;
        write_header(out, conv_id, 0);
        *out_len = ARCHIVE_HEADER_SIZE;
        return 0;
    }
    uint64_t text_total = 0;
    for (size_t i = 0; i < count; i++) {
        const archive_entry *e = &entries[i];
        if (e->text_len > ARCHIVE_MAX_TEXT || (e->text_len != 0 && !e->text)) return -1;
        text_total += e->text_len;
        if (text_total > ARCHIVE_MAX_SIZE) return -1;
    }
    size_t total = archive_size(count, text_total);
    if (total == 0 || total > out_size) return -1;

    write_header(out, conv_id, (uint32_t)count);
    uint8_t *p = out + ARCHIVE_HEADER_SIZE;
    for (size_t i = 0; i < count; i++) {
        const archive_entry *e = &entries[i];
        be_put64(p, e->order_time);
        be_put64(p + 8, e->msg_id);
        be_put64(p + 16, e->sender_time);
        memcpy(p + 24, e->sender, 16);
        memcpy(p + 40, e->sender_device, 32);
        p[72] = e->type;
        p[73] = e->edited;
        p[74] = p[75] = 0;
        be_put32(p + 76, (uint32_t)e->text_len);
        p += ARCHIVE_ENTRY_SIZE;
        if (e->text_len) memcpy(p, e->text, (size_t)e->text_len);
        p += e->text_len;
    }
    *out_len = total;
    return 0;
}

int archive_open(const uint8_t *record, size_t len, archive_cursor *cur) {
    if (!record || !cur) return -1;
    memset(cur, 0, sizeof(*cur));
    if (len < ARCHIVE_HEADER_SIZE || len > ARCHIVE_MAX_SIZE) return -1;
    if (memcmp(record, ARCHIVE_MAGIC, 4) != 0 || record[4] != 1 || record[5] || record[6] || record[7]) return -1;
    uint32_t count = be_get32(record + 24);
    if (count > ARCHIVE_MAX_ENTRIES) return -1;
    cur->pos = record + ARCHIVE_HEADER_SIZE;
    cur->end = record + len;
    memcpy(cur->conv_id, record + 8, 16);
    cur->remaining = count;
    return 0;
}

int archive_next(archive_cursor *cur, archive_entry *out) {
    if (!cur || !out) return -1;
    if (cur->remaining == 0) return 0;
    if (!cur->pos || !cur->end || cur->pos > cur->end) return -1;
    size_t left = (size_t)(cur->end - cur->pos);
    if (left < ARCHIVE_ENTRY_SIZE) return -1;
    const uint8_t *p = cur->pos;
    uint32_t n = be_get32(p + 76);
    if (p[74] || p[75] || n > ARCHIVE_MAX_TEXT || n > left - ARCHIVE_ENTRY_SIZE) return -1;
    out->order_time = be_get64(p);
    out->msg_id = be_get64(p + 8);
    out->sender_time = be_get64(p + 16);
    memcpy(out->sender, p + 24, 16);
    memcpy(out->sender_device, p + 40, 32);
    out->type = p[72];
    out->edited = p[73];
    out->text = n ? p + ARCHIVE_ENTRY_SIZE : NULL;
    out->text_len = n;
    cur->pos = p + ARCHIVE_ENTRY_SIZE + n;
    cur->remaining--;
    return 1;
}

uint32_t archive_count(const archive_cursor *cur) { return cur ? cur->remaining : 0; }
