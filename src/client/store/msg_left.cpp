/* The leave and removal marks: sealed lists of 16-byte conversation ids,
 * oldest first. */
#include "msg_left.h"

#include "msg_conv.h"
#include "store_id_list.h"
#include "store_internal.h"

#include <stdlib.h>

static const ms_id_list_file LEFT_FILE = {"left.dat", "kestrune left v1", MS_LEFT_MAX};
static const ms_id_list_file REMOVED_FILE = {"removed.dat", "kestrune removed v1", MS_LEFT_MAX};

// The conversation is not looked up, because the mark has to work after it is deleted.
int ms_conv_mark_left(ms_store *s, const conv_id &id) {
    return ms_id_list_add(s, &LEFT_FILE, id, MS_ID_LIST_DROP_OLDEST);
}

int ms_conv_clear_left(ms_store *s, const conv_id &id) { return ms_id_list_remove(s, &LEFT_FILE, id); }

int ms_conv_was_left(const ms_store *s, const conv_id &id) { return ms_id_list_has(s, &LEFT_FILE, id); }

int ms_conv_mark_removed(ms_store *s, const conv_id &id) {
    if (!s) return -1;
    // Tested first so that 1 is returned for a new mark only.
    if (ms_id_list_has(s, &REMOVED_FILE, id)) return 0;
    if (ms_id_list_add(s, &REMOVED_FILE, id, MS_ID_LIST_DROP_OLDEST) != 0) return -1;
    // The flag in memory follows the file, so a failed write leaves it as it was. The result of
    // ms_conv_changed is dropped because the mark itself is already recorded.
    if (ms_conv *c = ms_conv_find(s, id)) {
        c->removed = 1;
        (void)ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
    }
    return 1;
}

int ms_conv_clear_removed(ms_store *s, const conv_id &id) {
    if (!s) return -1;
    ms_conv *c = ms_conv_find(s, id);
    // Here memory goes first: the flag is down even when removing the mark from the file then
    // returns -1.
    if (c && c->removed) {
        c->removed = 0;
        (void)ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
    }
    return ms_id_list_remove(s, &REMOVED_FILE, id);
}

// Answers from the flag that ms_removed_marks_load sets at open and the mark and clear calls keep
// up to date.
int ms_conv_was_removed(const ms_store *s, const conv_id &id) {
    const ms_conv *c = ms_conv_lookup(s, id);
    return c && c->removed ? 1 : 0;
}

void ms_removed_marks_load(ms_store *s) {
    if (!s) return;
    conv_id *ids = (conv_id *)calloc(MS_LEFT_MAX, sizeof(conv_id));
    if (!ids) return;
    const size_t n = ms_id_list_copy(s, &REMOVED_FILE, nullptr, ids, MS_LEFT_MAX);
    // Marks whose conversation is not in the store are passed over.
    for (size_t i = 0; i < n; i++)
        if (ms_conv *c = ms_conv_find(s, ids[i])) c->removed = 1;
    free(ids);
}
