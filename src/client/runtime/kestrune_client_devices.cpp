/* The account's own devices as the client tells the user of them: their
 * names, which are new, and this device's own name at the server. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "kestrune_client_internal.h"
#include "msg_devices.h"
#include "q_common.h"
#include "text_rules.h"

namespace {

/* This device's first name: the host name and the first two bytes of its
 * key ("desk (1a2b)"), so that two devices on hosts of one name (every
 * virtual machine called "vm") can be told apart where the person gave
 * them no names of their own. "" when the platform has no host name. */
void host_name(const uint8_t device_key[32], char out[CS_DEVICE_NAME_SIZE]) {
    char raw[256] = "";
    out[0] = 0;
    if (!get_computer_name(raw, sizeof raw)) return;
    char host[CS_DEVICE_NAME_SIZE];
    /* the host cut to leave room for " (1a2b)" */
    const size_t n = display_text_copy(raw, strnlen(raw, sizeof raw), host, CS_DEVICE_NAME_SIZE - 8);
    if (n == 0 || !name_is_valid(host, n)) return;
    char named[CS_DEVICE_NAME_SIZE + 16];
    const int k = snprintf(named, sizeof named, "%s (%02x%02x)", host, device_key[0], device_key[1]);
    if (k <= 0 || (size_t)k >= CS_DEVICE_NAME_SIZE || !name_is_valid(named, (size_t)k)) return;
    memcpy(out, named, (size_t)k + 1);
}

/* A new device listed without a name is looked up again after this long,
 * twice as long each time after; its announcement waits for the name at
 * most HELD_BOUND_MS, and then names it by its id. */
constexpr uint64_t HELD_FIRST_DELAY_MS = 2000;
constexpr uint64_t HELD_BOUND_MS = 30000;

bool listed_in(const device_id *ids, size_t n, const device_id &id) {
    for (size_t i = 0; i < n; i++)
        if (ids[i] == id) return true;
    return false;
}

int held_index(const kestrune_client *c, const device_id &id) {
    for (uint32_t h = 0; h < c->own.held_device_count; h++)
        if (c->own.held_devices[h].id == id) return (int)h;
    return -1;
}

void held_drop(kestrune_client *c, uint32_t h) {
    memmove(&c->own.held_devices[h], &c->own.held_devices[h + 1],
            (c->own.held_device_count - h - 1) * sizeof(c->own.held_devices[0]));
    c->own.held_device_count--;
}

/* Holds a new nameless device back from its announcement: true, or false
 * when the table is full (it is announced at once, as it is). */
bool hold(kestrune_client *c, const device_id &id, uint64_t now) {
    if (c->own.held_device_count >= KC_HELD_DEVICES_MAX) return false;
    kc_held_device *h = &c->own.held_devices[c->own.held_device_count++];
    h->id = id;
    h->bound_ms = now + HELD_BOUND_MS;
    h->delay_ms = HELD_FIRST_DELAY_MS;
    h->next_ms = now + HELD_FIRST_DELAY_MS;
    return true;
}

}  // namespace

void kc_held_devices_step_locked(kestrune_client *c, cs_session *s, uint64_t now) {
    kc_assert_locked(c);
    if (!c->own.held_device_count || c->own.own_lookup_pending || kc_lookups_open_locked(c, s)) return;
    bool due = false;
    for (uint32_t h = 0; h < c->own.held_device_count; h++)
        due = due || now >= c->own.held_devices[h].next_ms;
    if (due && kc_lookup_self_locked(c, s) == 0) {
        for (uint32_t h = 0; h < c->own.held_device_count; h++) {
            kc_held_device *d = &c->own.held_devices[h];
            if (now < d->next_ms) continue;
            d->delay_ms *= 2;
            d->next_ms = now + d->delay_ms < d->bound_ms ? now + d->delay_ms : d->bound_ms;
        }
    }
    /* an idle worker sleeps until its next deadline: the next look-up is one */
    for (uint32_t h = 0; h < c->own.held_device_count; h++)
        kc_due_locked(
            c, c->own.held_devices[h].next_ms > now ? c->own.held_devices[h].next_ms : now + HELD_FIRST_DELAY_MS);
}

namespace {

void own_record_locked(kestrune_client *c, const cs_session *s, kestrune_user_record *rec) {
    if (!c->signin.keys) return;
    kestrune_cs_open_device_names(s, rec);
    const uint64_t n = rec->device_count < CS_USER_DEVICES ? rec->device_count : CS_USER_DEVICES;
    device_id ids[CS_USER_DEVICES], self;
    if (device_id_derive(c->signin.keys->dh_pub, c->signin.keys->sign_pub, self.b) != 0) return;
    int mine = -1;
    for (uint64_t i = 0; i < n; i++) {
        if (device_id_derive(rec->devices[i].device_key, rec->devices[i].signing_key, ids[i].b) != 0)
            ids[i] = device_id{};
        if (ids[i] == self) mine = (int)i;
    }
    if (c->config.store) {
        device_id fresh[CS_USER_DEVICES];
        const int count = ms_own_devices_update(c->config.store, ids, (size_t)n, self, fresh, CS_USER_DEVICES);
        const size_t fresh_n = count < 0 ? 0 : count < CS_USER_DEVICES ? (size_t)count : CS_USER_DEVICES;
        const uint64_t now = engine_mono_ms();
        /* a held device the account no longer lists (revoked) is let go */
        for (uint32_t h = c->own.held_device_count; h-- > 0;)
            if (!listed_in(ids, (size_t)n, c->own.held_devices[h].id)) held_drop(c, h);
        kestrune_device_entry *announced =
            n ? (kestrune_device_entry *)calloc((size_t)n, sizeof(kestrune_device_entry)) : NULL;
        size_t k = 0;
        for (uint64_t i = 0; i < n; i++) {
            rec->devices[i].is_new = ms_own_device_is_new(c->config.store, ids[i]) == 1 ? 1 : 0;
            const device_id &id = ids[i];
            const int held = held_index(c, id);
            if (held < 0 && !listed_in(fresh, fresh_n, id)) continue;
            /* A new device names itself right after it signed in: until
             * its name comes (or the bound passes) it waits, so the user
             * is told who signed in, not an id. */
            if (!rec->devices[i].name[0] && (held >= 0 ? now < c->own.held_devices[held].bound_ms : hold(c, id, now))) {
                /* Held only in memory: the store forgets it knew the
                 * device, so that a quit before the announcement leaves it
                 * to the next start's first record. */
                (void)ms_own_device_unannounced(c->config.store, id);
                continue;
            }
            if (held >= 0) held_drop(c, (uint32_t)held);
            if (announced) announced[k++] = rec->devices[i];
        }
        if (announced && k) {
            for (size_t i = 0; i < k; i++)
                q_log(LOG_NOTICE, "client: a new device of this account signed in (%02x%02x%02x%02x)",
                      announced[i].device_key[0], announced[i].device_key[1], announced[i].device_key[2],
                      announced[i].device_key[3]);
            (void)kc_event_answer_locked(c, KC_EVENT_NEW_DEVICE, 0, NULL, announced, k);
        } else {
            free(announced);
        }
    }
    /* A device that has no name yet takes its host name, once per
     * connection; a name the user gave is never replaced. The name goes to
     * the server from the pass (no frame leaves while an answer is read);
     * the record shows it already. */
    if (mine >= 0 && !rec->devices[mine].name[0] && !c->own.device_name_checked) {
        char name[CS_DEVICE_NAME_SIZE];
        host_name(c->signin.keys->dh_pub, name);
        if (name[0]) {
            c->own.device_name_wanted = 1;
            memcpy(rec->devices[mine].name, name, sizeof name);
        }
    } else if (mine >= 0) {
        c->own.device_name_checked = 1;
    }
}

}  // namespace

int kc_own_answer_locked(kestrune_client *c, cs_session *s, kestrune_user_record *rec) {
    kc_assert_locked(c);
    const uint8_t *own = kestrune_cs_user_id(s);
    if (!own || !rec->valid || !rec->user_id.is(own)) return 0;
    own_record_locked(c, s, rec);
    c->own.own_record = *rec;
    c->own.own_record_ready = 1;
    c->own.own_record_time = engine_mono_ms();
    const uint64_t n = rec->device_count < CS_USER_DEVICES ? rec->device_count : CS_USER_DEVICES;
    c->own.own_device_count = (uint8_t)n;
    for (uint64_t i = 0; i < n; i++) {
        memcpy(c->own.own_devices[i], rec->devices[i].device_key, 32);
        memcpy(c->own.own_devices[i] + 32, rec->devices[i].signing_key, 32);
    }
    kestrune_cs_set_multi_device(s, n > 1);
    const int asked = c->own.own_lookup_pending ? 1 : 0;
    c->own.own_lookup_pending = 0;
    return asked;
}

void kc_own_answer_pass_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    if (!c->own.device_name_wanted) return;
    c->own.device_name_wanted = 0;
    if (!c->own.device_name_checked) kc_name_new_device_locked(c, s);
}

void kc_name_new_device_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    if (!c->signin.keys) return;
    char name[CS_DEVICE_NAME_SIZE];
    host_name(c->signin.keys->dh_pub, name);
    if (name[0] && kestrune_cs_set_device_name(s, name, strlen(name)) == 0) c->own.device_name_checked = 1;
}

int kc_set_device_name_locked(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    kc_assert_locked(c);
    if (!cmd->text) return -1;
    if (kestrune_cs_set_device_name(s, cmd->text, strlen(cmd->text)) != 0) return -1;
    c->own.device_name_checked = 1;
    return 0;
}

int kc_own_devices_seen_locked(kestrune_client *c, const kestrune_client_cmd *cmd) {
    kc_assert_locked(c);
    if (!c->config.store || !cmd->id_list) return -1;
    int rc = 0;
    for (uint64_t i = 0; i < cmd->id_count; i++)
        if (ms_own_device_seen(c->config.store, device_id::from(cmd->id_list[i])) != 0) rc = -1;
    return rc;
}
