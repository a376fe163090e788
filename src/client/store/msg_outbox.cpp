/* The waiting texts kept across a close: version 1 is a version byte, a
 * 16-bit count and, per text, its conversation (16), its time (BE64) and
 * its bytes behind a 16-bit length. */
#include "msg_outbox.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bytes.h"
#include "crypto_core.h"
#include "store_envelope.h"
#include "store_fs.h"
#include "store_internal.h"

namespace {

const char OUTBOX_NAME[] = "outbox.dat";
const char OUTBOX_AAD[] = "kestrune outbox v1";
const uint8_t OUTBOX_VERSION = 1;

int outbox_path(const ms_store *s, char *out, size_t size) {
    int n = snprintf(out, size, "%s/%s", s->path, OUTBOX_NAME);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

size_t text_length(const char *text) { return text ? strnlen(text, MS_OUTBOX_TEXT_MAX + 1) : 0; }

}  // namespace

int ms_outbox_save(ms_store *s, const ms_outbox_text *items, size_t count) {
    if (!s || (!items && count)) return MS_OUTBOX_BAD_ARGUMENT;
    if (count == 0) return ms_outbox_clear(s);
    if (count > MS_OUTBOX_MAX) return MS_OUTBOX_TOO_MANY;
    size_t total = 3;
    for (size_t i = 0; i < count; i++) {
        const size_t n = text_length(items[i].text);
        if (n == 0 || n > MS_OUTBOX_TEXT_MAX) return MS_OUTBOX_BAD_TEXT;
        total += 16 + 8 + 2 + n;
    }
    uint8_t *buf = (uint8_t *)malloc(total);
    if (!buf) return MS_OUTBOX_NO_MEMORY;
    byte_writer w = byte_writer_over(buf, total);
    w.u8(OUTBOX_VERSION);
    w.u16((uint16_t)count);
    for (size_t i = 0; i < count; i++) {
        w.put(items[i].conv, 16);
        w.u64(items[i].time_ms);
        w.bytes16(items[i].text, text_length(items[i].text));
    }
    char path[MS_FILE_PATH_SIZE];
    int rc = MS_OUTBOX_WRITE_FAILED;
    if (w.ok() && outbox_path(s, path, sizeof(path)) == 0 &&
        ms_seal_file(s, path, OUTBOX_AAD, strlen(OUTBOX_AAD), buf, w.n) == 0)
        rc = MS_OUTBOX_OK;
    crypto_wipe(buf, total); /* the texts in the clear */
    free(buf);
    return rc;
}

int ms_outbox_load(ms_store *s, ms_outbox_text **out, size_t *count) {
    if (out) *out = NULL;
    if (count) *count = 0;
    if (!s || !out || !count) return MS_OUTBOX_BAD_ARGUMENT;
    char path[MS_FILE_PATH_SIZE];
    if (outbox_path(s, path, sizeof(path)) != 0) return MS_OUTBOX_UNREADABLE;
    size_t len = 0;
    int status = MS_FILE_OK;
    uint8_t *p = ms_open_file_status(s, path, OUTBOX_AAD, strlen(OUTBOX_AAD), &len, &status);
    if (!p) {
        if (status == MS_FILE_MISSING) return MS_OUTBOX_OK;
        if (status != MS_FILE_DAMAGED) return MS_OUTBOX_UNREADABLE;
        /* kept for a repair, out of the way of the next save */
        (void)store_keep_aside(path, "bad", NULL, 0);
        return MS_OUTBOX_DAMAGED;
    }
    byte_reader r = byte_reader_over(p, len);
    uint8_t version = 0;
    uint16_t n = 0;
    bool whole = r.u8(&version) && version == OUTBOX_VERSION && r.u16(&n) && n <= MS_OUTBOX_MAX;
    ms_outbox_text *items = NULL;
    size_t got = 0;
    int rc = MS_OUTBOX_OK;
    if (whole && n > 0) {
        items = (ms_outbox_text *)calloc(n, sizeof(ms_outbox_text));
        if (!items) rc = MS_OUTBOX_NO_MEMORY;
    }
    for (; rc == MS_OUTBOX_OK && whole && got < n; got++) {
        ms_outbox_text *t = &items[got];
        uint16_t tlen = 0;
        const uint8_t *bytes = NULL;
        whole = r.take(t->conv, 16) && r.u64(&t->time_ms) && r.u16(&tlen) && tlen > 0 && tlen <= MS_OUTBOX_TEXT_MAX &&
                (bytes = r.take(tlen)) != NULL && !memchr(bytes, 0, tlen);
        if (!whole) break;
        t->text = (char *)malloc((size_t)tlen + 1);
        if (!t->text) {
            rc = MS_OUTBOX_NO_MEMORY;
            break;
        }
        memcpy(t->text, bytes, tlen);
        t->text[tlen] = 0;
    }
    if (whole && r.left != 0) whole = false; /* bytes after the last text: not a file this code wrote */
    ms_buffer_free(p, len);
    if (rc == MS_OUTBOX_OK && !whole) {
        (void)store_keep_aside(path, "bad", NULL, 0);
        rc = MS_OUTBOX_DAMAGED;
    }
    if (rc != MS_OUTBOX_OK) {
        ms_outbox_free(items, n);
        return rc;
    }
    *out = items;
    *count = n;
    return MS_OUTBOX_OK;
}

int ms_outbox_clear(ms_store *s) {
    if (!s) return MS_OUTBOX_BAD_ARGUMENT;
    char path[MS_FILE_PATH_SIZE];
    if (outbox_path(s, path, sizeof(path)) != 0) return MS_OUTBOX_WRITE_FAILED;
    if (unlink(path) != 0) return errno == ENOENT ? MS_OUTBOX_OK : MS_OUTBOX_WRITE_FAILED;
    /* a removal lost to a power cut would send the texts a second time */
    return store_sync_parent(path) == 0 ? MS_OUTBOX_OK : MS_OUTBOX_WRITE_FAILED;
}

void ms_outbox_free(ms_outbox_text *items, size_t count) {
    if (!items) return;
    for (size_t i = 0; i < count; i++) {
        if (!items[i].text) continue;
        crypto_wipe(items[i].text, strlen(items[i].text));
        free(items[i].text);
    }
    crypto_wipe(items, count * sizeof(ms_outbox_text));
    free(items);
}

const char *ms_outbox_error_text(int code) {
    switch (code) {
        case MS_OUTBOX_OK:
            return "no error";
        case MS_OUTBOX_BAD_ARGUMENT:
            return "a required argument is missing";
        case MS_OUTBOX_TOO_MANY:
            return "too many texts";
        case MS_OUTBOX_BAD_TEXT:
            return "a text is empty or too long";
        case MS_OUTBOX_WRITE_FAILED:
            return "the waiting texts could not be written";
        case MS_OUTBOX_UNREADABLE:
            return "the waiting texts could not be read";
        case MS_OUTBOX_DAMAGED:
            return "the file of waiting texts is damaged; it was kept aside";
        case MS_OUTBOX_NO_MEMORY:
            return "out of memory";
        default:
            return "unknown error";
    }
}
