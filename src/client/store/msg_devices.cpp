/* The own devices known and the ones still new. */
#include "msg_devices.h"

#include "ids.h"
#include "store_id_list.h"

namespace {

// KNOWN_FILE holds the ids already taken from a listing, NEW_FILE those not yet marked seen. An
// update drops ids no longer listed from both, while ms_own_device_seen clears only the second.
const ms_id_list_file KNOWN_FILE = {"devices.dat", "kestrune own devices v1", MS_OWN_DEVICES_MAX};
const ms_id_list_file NEW_FILE = {"devices-new.dat", "kestrune new devices v1", MS_OWN_DEVICES_MAX};

bool listed_in(const device_id *ids, size_t n, const device_id &id) {
    for (size_t i = 0; i < n; i++)
        if (ids[i] == id) return true;
    return false;
}

}  // namespace

int ms_own_devices_update(ms_store *s, const device_id *listed, size_t count, const device_id &self, device_id *fresh,
                          size_t max) {
    if (!s || !listed) return -1;
    if (!fresh) max = 0;
    device_id known[MS_OWN_DEVICES_MAX];
    const size_t had = ms_id_list_copy(s, &KNOWN_FILE, nullptr, known, MS_OWN_DEVICES_MAX);
    // Revoked ids leave the files but stay in the known array, which is harmless below, as only
    // listed ids are looked up there.
    for (size_t i = 0; i < had; i++) {
        if (listed_in(listed, count, known[i])) continue;
        (void)ms_id_list_remove(s, &NEW_FILE, known[i]);
        (void)ms_id_list_remove(s, &KNOWN_FILE, known[i]);
    }
    /* a device revoked while its announcement waited is new, not known */
    device_id marked[MS_OWN_DEVICES_MAX];
    // ms_own_device_unannounced can leave an id here that is no longer known, so the loop above
    // would miss it.
    const size_t marked_n = ms_id_list_copy(s, &NEW_FILE, nullptr, marked, MS_OWN_DEVICES_MAX);
    for (size_t i = 0; i < marked_n; i++)
        if (!listed_in(listed, count, marked[i])) (void)ms_id_list_remove(s, &NEW_FILE, marked[i]);
    int n = 0;
    for (size_t i = 0; i < count; i++) {
        if (listed_in(known, had, listed[i])) continue;
        /* Not written: it is taken again with the next record. */
        if (ms_id_list_add(s, &KNOWN_FILE, listed[i], MS_ID_LIST_DROP_OLDEST) != 0) continue;
        // With nothing known before, the listing is a baseline: three devices are recorded and 0
        // is returned.
        if (had == 0 || listed[i] == self) continue;
        (void)ms_id_list_add(s, &NEW_FILE, listed[i], MS_ID_LIST_DROP_OLDEST);
        // The count goes on past max: three new devices with max 2 fill two entries and return 3.
        if ((size_t)n < max) fresh[n] = listed[i];
        n++;
    }
    return n;
}

// Once forgotten, the id is reported again by the next update listing it, provided another device
// is still known.
int ms_own_device_unannounced(ms_store *s, const device_id &id) {
    if (!s) return -1;
    return ms_id_list_remove(s, &KNOWN_FILE, id);
}

int ms_own_device_is_new(const ms_store *s, const device_id &id) { return ms_id_list_has(s, &NEW_FILE, id); }

int ms_own_device_seen(ms_store *s, const device_id &id) { return ms_id_list_remove(s, &NEW_FILE, id); }
