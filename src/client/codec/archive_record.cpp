/*
 * Packs a conversation's messages into one flat record and reads them back one at a time without
 * copying their texts. The writer measures everything first, asks archive_size whether the result
 * is within the limits, and only then fills the buffer. Reading starts with archive_open, which
 * checks the header and sets a cursor, and goes on with archive_next until it returns 0 or -1. The
 * cursor and the entries it yields borrow the record, which must stay in place and unchanged while
 * they are used.
 */
#include "archive_record.h"

#include <string.h>

#include "bytes.h"
#include "ids.h"

/* The header: magic, version, three zero bytes, the conversation, the
 * entry count. An entry: order time, message id, sender time, sender,
 * sender device, type, edited, two zero bytes, text length; its text
 * follows it. */
enum : size_t { ARCHIVE_MAGIC_SIZE = 4, ARCHIVE_PAD_SIZE = 3, ARCHIVE_ENTRY_PAD_SIZE = 2 };
static const uint8_t ARCHIVE_MAGIC[ARCHIVE_MAGIC_SIZE] = {'K', 'S', 'S', 'I'};
// archive_open refuses any other value, so a change of layout needs a new number here.
static const uint8_t ARCHIVE_VERSION = 1;

uint64_t load_be64(const uint8_t *p) { return p ? be_get64(p) : 0; }

size_t archive_size(uint64_t count, uint64_t text_bytes) {
    // Both parts are bounded before the sum, so the 64-bit total cannot wrap. Two messages with 10
    // text bytes between them give 28 + 160 + 10 = 198. A valid size is at least 28, which leaves
    // 0 free to mean refusal.
    if (count > ARCHIVE_MAX_ENTRIES || text_bytes > ARCHIVE_MAX_SIZE) return 0;
    uint64_t total = ARCHIVE_HEADER_SIZE + ARCHIVE_ENTRY_SIZE * count + text_bytes;
    if (total > ARCHIVE_MAX_SIZE) return 0;
    return (size_t)total;
}

// Writes 4 + 1 + 3 + 16 + 4 = 28 bytes, the size archive_open expects before the first entry.
static void write_header(byte_writer &w, const conv_id &conv, uint32_t count) {
    w.put(ARCHIVE_MAGIC, ARCHIVE_MAGIC_SIZE);
    w.u8(ARCHIVE_VERSION);
    w.zeros(ARCHIVE_PAD_SIZE);
    w.put(conv.b, ID_LEN);
    w.u32(count);
}

// Works in two passes, measuring and then writing, so a bad entry is found before the buffer is
// touched. The entries may be NULL only when the count is 0, and the result is then a bare header.
int archive_write(const uint8_t conv_id[16], const archive_entry *entries, size_t count, uint8_t *out, size_t out_size,
                  size_t *out_len) {
    if (!conv_id || !out || !out_len || (!entries && count != 0) || count > ARCHIVE_MAX_ENTRIES) return -1;
    if (count == 0) {
        if (out_size < ARCHIVE_HEADER_SIZE) return -1;
        byte_writer w = byte_writer_over(out, ARCHIVE_HEADER_SIZE);
        write_header(w, ::conv_id::from(conv_id), 0);
        *out_len = ARCHIVE_HEADER_SIZE;
        return 0;
    }
    uint64_t text_total = 0;
    for (size_t i = 0; i < count; i++) {
        const archive_entry *e = &entries[i];
        if (e->text_len > ARCHIVE_MAX_TEXT || (e->text_len != 0 && !e->text)) return -1;
        text_total += e->text_len;
        // Checked on each round, since 20000 texts of the longest size would come to far more than
        // the record limit.
        if (text_total > ARCHIVE_MAX_SIZE) return -1;
    }
    size_t total = archive_size(count, text_total);
    if (total == 0 || total > out_size) return -1;

    byte_writer w = byte_writer_over(out, total);
    write_header(w, ::conv_id::from(conv_id), (uint32_t)count);
    for (size_t i = 0; i < count; i++) {
        const archive_entry *e = &entries[i];
        w.u64(e->order_time);
        w.u64(e->msg_id);
        w.u64(e->sender_time);
        w.put(e->sender.b, ID_LEN);
        w.put(e->sender_device, KEY32_LEN);
        w.u8(e->type);
        w.u8(e->edited);
        w.zeros(ARCHIVE_ENTRY_PAD_SIZE);
        w.u32((uint32_t)e->text_len);
        if (e->text_len) w.put(e->text, (size_t)e->text_len);
    }
    // The bytes written must match the size worked out beforehand. An entry field added without
    // raising ARCHIVE_ENTRY_SIZE (8 + 8 + 8 + 16 + 32 + 1 + 1 + 2 + 4 = 80) ends here as a
    // failure.
    if (w.overflow || w.n != total) return -1;
    *out_len = total;
    return 0;
}

int archive_open(const uint8_t *record, size_t len, archive_cursor *cur) {
    if (!record || !cur) return -1;
    // Cleared before the checks, so after a failed opening the cursor has no entries and
    // archive_next returns 0.
    memset(cur, 0, sizeof(*cur));
    if (len < ARCHIVE_HEADER_SIZE || len > ARCHIVE_MAX_SIZE) return -1;
    byte_reader r = byte_reader_over(record, ARCHIVE_HEADER_SIZE);
    const uint8_t *magic = r.take(ARCHIVE_MAGIC_SIZE);
    uint8_t version = 0, pad[ARCHIVE_PAD_SIZE];
    conv_id conv;
    uint32_t count = 0;
    if (!magic || memcmp(magic, ARCHIVE_MAGIC, ARCHIVE_MAGIC_SIZE) != 0 || !r.u8(&version) ||
        version != ARCHIVE_VERSION || !r.take(pad, sizeof pad) || pad[0] || pad[1] || pad[2] ||
        !r.take(conv.b, ID_LEN) || !r.u32(&count))
        return -1;
    if (count > ARCHIVE_MAX_ENTRIES) return -1;
    cur->pos = record + ARCHIVE_HEADER_SIZE;
    cur->end = record + len;
    cur->conv_id = conv;
    cur->remaining = count;
    return 0;
}

// The cursor and the output change only on success, so a damaged entry gives -1 again on each
// further call.
int archive_next(archive_cursor *cur, archive_entry *out) {
    if (!cur || !out) return -1;
    if (cur->remaining == 0) return 0;
    if (!cur->pos || !cur->end || cur->pos > cur->end) return -1;
    size_t left = (size_t)(cur->end - cur->pos);
    if (left < ARCHIVE_ENTRY_SIZE) return -1;
    const uint8_t *p = cur->pos;
    byte_reader r = byte_reader_over(p, ARCHIVE_ENTRY_SIZE);
    archive_entry e;
    uint8_t pad[ARCHIVE_ENTRY_PAD_SIZE];
    uint32_t n = 0;
    if (!r.u64(&e.order_time) || !r.u64(&e.msg_id) || !r.u64(&e.sender_time) || !r.take(e.sender.b, ID_LEN) ||
        !r.take(e.sender_device, KEY32_LEN) || !r.u8(&e.type) || !r.u8(&e.edited) || !r.take(pad, sizeof pad) ||
        !r.u32(&n))
        return -1;
    // The subtraction cannot wrap, because at least one entry's size was found left above.
    if (pad[0] || pad[1] || n > ARCHIVE_MAX_TEXT || n > left - ARCHIVE_ENTRY_SIZE) return -1;
    // Points into the record and has no closing NUL; an empty text is NULL.
    e.text = n ? p + ARCHIVE_ENTRY_SIZE : NULL;
    e.text_len = n;
    *out = e;
    cur->pos = p + ARCHIVE_ENTRY_SIZE + n;
    cur->remaining--;
    return 1;
}

uint32_t archive_count(const archive_cursor *cur) { return cur ? cur->remaining : 0; }
