/* The counts of envelopes that did not open: one sealed file of records
 * (conversation id, count, lowest and highest sequence counted), in the
 * order of the store's conversations. */
#include "msg_unreadable.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "bytes.h"
#include "msg_conv.h"
#include "store_envelope.h"
#include "store_internal.h"

namespace {

const char FILE_NAME[] = "unreadable.dat";
const char FILE_AAD[] = "kestrune unreadable v2";
const size_t RECORD_LEN = ID_LEN + 4 + 8 + 8 + 8;

int file_path(const ms_store *s, char *out, size_t size) {
    int n = snprintf(out, size, "%s/%s", s->path, FILE_NAME);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

/* Writes every conversation's count and first live sequence that are not 0. */
int save(ms_store *s) {
    char path[MS_FILE_PATH_SIZE];
    if (file_path(s, path, sizeof(path)) != 0) return -1;
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < s->conv_count; i++) {
        const ms_conv *c = &s->convs[i];
        if (!c->unreadable && !c->live_from) continue;
        uint8_t rec[RECORD_LEN];
        byte_writer w = byte_writer_over(rec, sizeof(rec));
        w.put(c->id.b, ID_LEN);
        w.u32(c->unreadable);
        w.u64(c->unreadable_low);
        w.u64(c->unreadable_high);
        w.u64(c->live_from);
        out.insert(out.end(), rec, rec + sizeof(rec));
    }
    static const uint8_t none = 0;
    return ms_seal_file(s, path, FILE_AAD, strlen(FILE_AAD), out.empty() ? &none : out.data(), out.size());
}

}  // namespace

int ms_conv_note_unreadable(ms_store *s, const conv_id &id, uint64_t seq) {
    if (!s) return -1;
    ms_conv *c = ms_conv_find(s, id);
    if (!c || seq == 0) return 0;
    if (c->unreadable == 0) {
        c->unreadable_low = c->unreadable_high = seq;
    } else if (seq < c->unreadable_low) {
        c->unreadable_low = seq;
    } else if (seq > c->unreadable_high) {
        c->unreadable_high = seq;
    } else {
        return 0;
    }
    if (c->unreadable < UINT32_MAX) c->unreadable++;
    (void)ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
    return save(s) == 0 ? 1 : -1;
}

int ms_conv_note_live(ms_store *s, const conv_id &id, uint64_t seq) {
    if (!s) return -1;
    ms_conv *c = ms_conv_find(s, id);
    if (!c || seq == 0 || (c->live_from != 0 && c->live_from <= seq)) return 0;
    c->live_from = seq;
    return save(s) == 0 ? 1 : -1;
}

bool ms_conv_history_before_live(const ms_store *s, const conv_id &id, uint64_t seq) {
    const ms_conv *c = s ? ms_conv_lookup(s, id) : NULL;
    if (!c) return false;
    return c->live_from == 0 || seq < c->live_from;
}

uint32_t ms_conv_unreadable(const ms_store *s, const conv_id &id) {
    const ms_conv *c = s ? ms_conv_lookup(s, id) : NULL;
    return c ? c->unreadable : 0;
}

int ms_conv_clear_unreadable(ms_store *s, const conv_id &id) {
    if (!s) return -1;
    ms_conv *c = ms_conv_find(s, id);
    if (!c || !c->unreadable) return 0;
    c->unreadable = 0;
    c->unreadable_low = c->unreadable_high = 0;
    (void)ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
    return save(s);
}

void ms_unreadable_load(ms_store *s) {
    char path[MS_FILE_PATH_SIZE];
    if (!s || file_path(s, path, sizeof(path)) != 0) return;
    size_t len = 0;
    uint8_t *p = ms_open_file(s, path, FILE_AAD, strlen(FILE_AAD), &len);
    if (!p) {
        /* kept before the first live envelope was noted (or the file is
         * gone): a conversation already received in counts no history */
        for (uint32_t i = 0; i < s->conv_count; i++)
            if (s->convs[i].newest_received != 0 && s->convs[i].live_from == 0) s->convs[i].live_from = 1;
        return;
    }
    if (len % RECORD_LEN == 0) {
        for (size_t at = 0; at < len; at += RECORD_LEN) {
            byte_reader r{p + at, RECORD_LEN};
            conv_id id;
            uint32_t count = 0;
            uint64_t low = 0, high = 0, live = 0;
            if (!r.take(id.b, ID_LEN) || !r.u32(&count) || !r.u64(&low) || !r.u64(&high) || !r.u64(&live) || low > high)
                continue;
            if (ms_conv *c = ms_conv_find(s, id)) {
                c->unreadable = count;
                c->unreadable_low = low;
                c->unreadable_high = high;
                c->live_from = live;
            }
        }
    }
    ms_buffer_free(p, len);
}
