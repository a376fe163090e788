/* The hidden marks: a sealed list of 16-byte conversation ids. */
#include "msg_hidden.h"

#include "store_id_list.h"
#include "store_internal.h"

static const ms_id_list_file HIDDEN_FILE = {"hidden.dat", "kestrune hidden v1", MS_HIDDEN_MAX};

/* A mark counts only while its conversation is in the store. */
static int conv_present(const ms_store *s, const uint8_t *id) { return ms_conv_lookup(s, id) ? 1 : 0; }

int ms_conv_set_hidden(ms_store *s, const uint8_t id[16], int hidden) {
    if (!s || !id) return -1;
    if (!hidden) return ms_id_list_remove(s, &HIDDEN_FILE, id);
    if (!conv_present(s, id)) return -1;
    return ms_id_list_add(s, &HIDDEN_FILE, id, MS_ID_LIST_REFUSE);
}

int ms_conv_is_hidden(const ms_store *s, const uint8_t id[16]) {
    if (!s || !id || !conv_present(s, id)) return 0;
    return ms_id_list_has(s, &HIDDEN_FILE, id);
}

size_t ms_hidden_convs(const ms_store *s, uint8_t (*out)[16], size_t max) {
    return ms_id_list_copy(s, &HIDDEN_FILE, conv_present, out, max);
}
