/* The own devices known and the ones still new. */
#include "msg_devices.h"

#include <string.h>

#include "ids.h"
#include "store_id_list.h"

namespace {

const ms_id_list_file KNOWN_FILE = {"devices.dat", "kestrune own devices v1", MS_OWN_DEVICES_MAX};
const ms_id_list_file NEW_FILE = {"devices-new.dat", "kestrune new devices v1", MS_OWN_DEVICES_MAX};

bool listed_in(const uint8_t (*ids)[ID_LEN], size_t n, const device_id &id) {
    for (size_t i = 0; i < n; i++)
        if (id.is(ids[i])) return true;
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
        if (listed_in(listed, count, device_id::from(known[i]))) continue;
        (void)ms_id_list_remove(s, &NEW_FILE, known[i]);
        (void)ms_id_list_remove(s, &KNOWN_FILE, known[i]);
    }
    int n = 0;
    for (size_t i = 0; i < count; i++) {
        if (listed_in(known, had, device_id::from(listed[i]))) continue;
        /* Not written: it is taken again with the next record. */
        if (ms_id_list_add(s, &KNOWN_FILE, listed[i], MS_ID_LIST_DROP_OLDEST) != 0) continue;
        if (had == 0 || memcmp(listed[i], self, ID_LEN) == 0) continue;
        (void)ms_id_list_add(s, &NEW_FILE, listed[i], MS_ID_LIST_DROP_OLDEST);
        if ((size_t)n < max) memcpy(fresh[n], listed[i], ID_LEN);
        n++;
    }
    return n;
}

int ms_own_device_is_new(const ms_store *s, const uint8_t id[16]) { return ms_id_list_has(s, &NEW_FILE, id); }

int ms_own_device_seen(ms_store *s, const uint8_t id[16]) { return ms_id_list_remove(s, &NEW_FILE, id); }
