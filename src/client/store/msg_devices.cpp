/* The own devices known and the ones still new. */
#include "msg_devices.h"

#include <string.h>

#include "store_id_list.h"

namespace {

const ms_id_list_file KNOWN_FILE = {"devices.dat", "kestrune own devices v1", MS_OWN_DEVICES_MAX};
const ms_id_list_file NEW_FILE = {"devices-new.dat", "kestrune new devices v1", MS_OWN_DEVICES_MAX};

bool listed_in(const uint8_t (*ids)[16], size_t n, const uint8_t id[16]) {
    for (size_t i = 0; i < n; i++)
        if (memcmp(ids[i], id, 16) == 0) return true;
    return false;
}

}  // namespace

int ms_own_devices_update(ms_store *s, const uint8_t (*listed)[16], size_t count, const uint8_t self[16],
                          uint8_t (*fresh)[16], size_t max) {
    if (!s || !listed || !self) return -1;
    if (!fresh) max = 0;
    uint8_t known[MS_OWN_DEVICES_MAX][16];
    const size_t had = ms_id_list_copy(s, &KNOWN_FILE, nullptr, known, MS_OWN_DEVICES_MAX);
    for (size_t i = 0; i < had; i++) {
        if (listed_in(listed, count, known[i])) continue;
        (void)ms_id_list_remove(s, &NEW_FILE, known[i]);
        (void)ms_id_list_remove(s, &KNOWN_FILE, known[i]);
    }
    int n = 0;
    for (size_t i = 0; i < count; i++) {
        if (listed_in(known, had, listed[i])) continue;
        /* Not written: it is taken again with the next record. */
        if (ms_id_list_add(s, &KNOWN_FILE, listed[i], MS_ID_LIST_DROP_OLDEST) != 0) continue;
        if (had == 0 || memcmp(listed[i], self, 16) == 0) continue;
        (void)ms_id_list_add(s, &NEW_FILE, listed[i], MS_ID_LIST_DROP_OLDEST);
        if ((size_t)n < max) memcpy(fresh[n], listed[i], 16);
        n++;
    }
    return n;
}

int ms_own_device_is_new(const ms_store *s, const uint8_t id[16]) { return ms_id_list_has(s, &NEW_FILE, id); }

int ms_own_device_seen(ms_store *s, const uint8_t id[16]) { return ms_id_list_remove(s, &NEW_FILE, id); }
