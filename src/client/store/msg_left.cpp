/* The leave marks: a sealed list of 16-byte conversation ids, oldest first. */
#include "msg_left.h"

#include "store_id_list.h"

static const ms_id_list_file LEFT_FILE = {"left.dat", "kestrune left v1", MS_LEFT_MAX};

int ms_conv_mark_left(ms_store *s, const uint8_t id[16]) {
    return ms_id_list_add(s, &LEFT_FILE, id, MS_ID_LIST_DROP_OLDEST);
}

int ms_conv_clear_left(ms_store *s, const uint8_t id[16]) { return ms_id_list_remove(s, &LEFT_FILE, id); }

int ms_conv_was_left(const ms_store *s, const uint8_t id[16]) { return ms_id_list_has(s, &LEFT_FILE, id); }
