#include "device_link.h"
#include "store_internal.h"

#include <stdlib.h>
#include <string.h>

#include <array>
#include <map>
#include <set>

#include "bytes.h"
#include "crypto_core.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "store_files.h"

namespace {

const size_t HEAD_SIZE = 5;
const size_t RECORD_FIXED = 58 + 4; /* id, key, k, out_seq, m, message count */
const size_t RECORD_KEYS = 49;      /* id, key, k */
const size_t MEMBER_FIXED = 82;
const size_t MESSAGE_FIXED = 70;

bool included(const ms_conv *c, int all) { return all || !c->has_peer_identity; }

size_t name_len(const ms_member *m) { return strnlen(m->name, MS_DISPLAY_NAME_MAX); }
size_t text_len(const ms_msg *m) { return m->text ? (size_t)m->text_len : 0; }
uint8_t old_count(const ms_conv *c) { return c->old_key_count < MS_MAX_OLD_KEYS ? c->old_key_count : MS_MAX_OLD_KEYS; }

/* Adds n to total unless that passes the cap. */
bool grow(size_t *total, size_t n) {
    if (n > DEVICE_LINK_MAX_SIZE - *total) return false;
    *total += n;
    return true;
}

/* The exact snapshot size, or 0 when it would pass the cap. */
size_t export_size(const ms_store *s, int all) {
    size_t total = HEAD_SIZE;
    for (uint32_t i = 0; i < s->conv_count; i++) {
        if (!included(&s->convs[i], all)) continue;
        const ms_conv *c = ms_conv_msgs_at(s, i); /* put_conv then finds them in memory */
        if (!grow(&total, RECORD_FIXED + 32 * (size_t)old_count(c))) return 0;
        for (uint32_t k = 0; k < c->member_count && k < MS_MAX_MEMBERS; k++)
            if (!grow(&total, MEMBER_FIXED + name_len(&c->members[k]))) return 0;
        for (uint32_t k = 0; k < c->msg_count; k++)
            if (!grow(&total, MESSAGE_FIXED + text_len(&c->msgs[k]))) return 0;
    }
    return total;
}

uint8_t *put(uint8_t *p, const void *src, size_t n) {
    if (n) memcpy(p, src, n);
    return p + n;
}

uint8_t *put_conv(uint8_t *p, const ms_conv *c) {
    p = put(p, c->id.b, ID_LEN);
    if (c->has_key)
        p = put(p, c->key, 32);
    else {
        memset(p, 0, 32);
        p += 32;
    }
    uint8_t k = old_count(c);
    *p++ = k;
    p = put(p, c->old_keys, 32 * (size_t)k);
    be_put64(p, c->out_seq);
    p += 8;
    uint8_t m = c->member_count < MS_MAX_MEMBERS ? c->member_count : MS_MAX_MEMBERS;
    *p++ = m;
    for (uint32_t i = 0; i < m; i++) {
        const ms_member *mb = &c->members[i];
        p = put(p, mb->user_id.b, ID_LEN);
        p = put(p, mb->identity_key, 32);
        p = put(p, mb->box_key, 32);
        *p++ = mb->role;
        size_t n = name_len(mb);
        *p++ = (uint8_t)n;
        p = put(p, mb->name, n);
    }
    be_put32(p, c->msg_count);
    p += 4;
    for (uint32_t i = 0; i < c->msg_count; i++) {
        const ms_msg *msg = &c->msgs[i];
        size_t n = text_len(msg);
        p = put(p, msg->sender.b, ID_LEN);
        p = put(p, msg->sender_device, 32);
        be_put64(p, msg->msg_id);
        be_put64(p + 8, msg->sender_time);
        p[16] = msg->type;
        p[17] = msg->edited;
        be_put32(p + 18, (uint32_t)n);
        p = put(p + 22, msg->text, n);
    }
    return p;
}

bool all_zero(const uint8_t *key) {
    uint8_t acc = 0;
    for (int i = 0; i < 32; i++)
        acc |= key[i];
    return acc == 0;
}

/* The snapshot's outgoing counter: every number up to it may have been
 * used by the device that made it, so this one goes on after it, and after
 * its own lease (a lower counter would reuse message ids). */
void take_out_seq(ms_conv *c, uint64_t out_seq) {
    if (out_seq > c->out_used) c->out_used = out_seq;
    if (c->out_used > c->out_seq) c->out_seq = c->out_used;
}

/* Adds the keys of the record that the conversation does not hold yet
 * after its own previous keys, up to seven. */
void merge_old_keys(ms_conv *c, const uint8_t *keys, uint8_t k) {
    for (uint8_t i = 0; i < k && c->old_key_count < MS_MAX_OLD_KEYS; i++) {
        const uint8_t *key = keys + 32 * (size_t)i;
        bool known = c->has_key && crypto_equal(c->key, key, 32);
        for (uint8_t j = 0; j < c->old_key_count && !known; j++)
            known = crypto_equal(c->old_keys[j], key, 32);
        if (!known) memcpy(c->old_keys[c->old_key_count++], key, 32);
    }
}

/* A message as the snapshot names it: id, sender, device. */
typedef std::array<uint8_t, 56> msg_name;

msg_name name_of(uint64_t msg_id, const uint8_t *sender, const uint8_t *device) {
    msg_name n;
    be_put64(n.data(), msg_id);
    memcpy(n.data() + 8, sender, 16);
    memcpy(n.data() + 24, device, 32);
    return n;
}

/* Finds or adds the conversation and makes the record's key current, the
 * current one moving into the history; a record key of zeros leaves the
 * local key alone. Memory only: the import writes "convs.dat" once at the
 * end rather than once per conversation. */
ms_conv *take_key(ms_store *s, const uint8_t *id, const uint8_t *key) {
    ms_conv *c = ms_conv_msgs_find(s, id);
    if (!c) c = ms_conv_append(s, id);
    if (!c || all_zero(key)) return c;
    if (c->has_key) {
        if (crypto_equal(c->key, key, 32)) return c;
        memmove(c->old_keys[1], c->old_keys[0], (MS_MAX_OLD_KEYS - 1) * 32);
        memcpy(c->old_keys[0], c->key, 32);
        if (c->old_key_count < MS_MAX_OLD_KEYS) c->old_key_count++;
    }
    memcpy(c->key, key, 32);
    c->has_key = 1;
    return c;
}

bool import_members(byte_reader &r, ms_conv *c) {
    const uint8_t *mp = r.take(1);
    if (!mp || *mp > MS_MAX_MEMBERS) return false;
    uint8_t m = *mp;
    if (ms_members_room(c, m) != 0) return false;
    c->member_count = 0;
    for (uint8_t i = 0; i < m; i++) {
        const uint8_t *e = r.take(MEMBER_FIXED);
        if (!e || e[81] > MS_DISPLAY_NAME_MAX) return false;
        const uint8_t *name = r.take(e[81]);
        if (!name) return false;
        ms_member *slot = &c->members[i];
        /* Devices and the muted mark belong to the user (and identity key)
         * they were verified for; a slot taken over starts without them. */
        if (!slot->user_id.is(e) || memcmp(slot->identity_key, e + 16, 32) != 0) {
            memset(slot->devices, 0, sizeof(slot->devices));
            slot->device_count = 0;
            slot->muted = 0;
        }
        slot->user_id = user_id::from(e);
        memcpy(slot->identity_key, e + 16, 32);
        memcpy(slot->box_key, e + 48, 32);
        slot->role = e[80];
        memset(slot->name, 0, sizeof(slot->name));
        memcpy(slot->name, name, e[81]);
        c->member_count = (uint8_t)(i + 1);
    }
    return true;
}

/* A notice held under the name of a message that is no notice stood in
 * for a message this device could not open (one from a device its
 * conversation no longer lists): the message itself takes its place, and
 * keeps the server's place the notice had. false when out of memory. */
bool take_stand_in(ms_msg *m, const uint8_t *e, const uint8_t *text, uint32_t n) {
    char *copy = (char *)malloc((size_t)n + 1);
    if (!copy) return false;
    if (n) memcpy(copy, text, n);
    copy[n] = 0;
    if (m->text) ms_buffer_free(m->text, (size_t)m->text_len + 1);
    m->text = copy;
    m->text_len = n;
    m->sender_time = be_get64(e + 56);
    m->type = e[64];
    m->edited = e[65];
    m->state = MS_STATE_NONE;
    return true;
}

bool import_messages(byte_reader &r, ms_conv *c) {
    const uint8_t *cp = r.take(4);
    if (!cp) return false;
    uint32_t count = be_get32(cp);
    try {
        std::set<msg_name> held;
        std::map<msg_name, uint32_t> notices;
        for (uint32_t i = 0; i < c->msg_count; i++) {
            const msg_name name = name_of(c->msgs[i].msg_id, c->msgs[i].sender.b, c->msgs[i].sender_device);
            held.insert(name);
            if (c->msgs[i].type == CONTENT_NOTICE) notices[name] = i;
        }
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t *e = r.take(MESSAGE_FIXED);
            if (!e) return false;
            uint32_t n = be_get32(e + 66);
            if (n > MS_TEXT_MAX) return false;
            const uint8_t *text = r.take(n);
            if (!text) return false;
            uint64_t msg_id = be_get64(e + 48);
            const msg_name name = name_of(msg_id, e, e + 16);
            if (!held.insert(name).second) {
                auto stand_in = notices.find(name);
                if (stand_in != notices.end() && e[64] != CONTENT_NOTICE) {
                    if (!take_stand_in(&c->msgs[stand_in->second], e, text, n)) return false;
                    notices.erase(stand_in);
                }
                continue;
            }
            if (ms_msgs_insert(c, e, e + 16, msg_id, be_get64(e + 56), 0, e[64], e[65], MS_STATE_NONE,
                               (const char *)text, n, NULL) != 0)
                return false;
        }
    } catch (...) {
        return false; /* out of memory */
    }
    return true;
}

/* Merges one record; false when it is malformed or cannot be stored. */
bool import_record(ms_store *s, byte_reader &r) {
    if (r.left < RECORD_KEYS) return false;
    uint8_t k = r.p[48];
    if (k > MS_MAX_OLD_KEYS || r.left < 58 + 32 * (size_t)k) return false;
    const uint8_t *id = r.take(16);
    const uint8_t *key = r.take(32);
    r.take(1);
    const uint8_t *old_keys = r.take(32 * (size_t)k);
    uint64_t out_seq = be_get64(r.take(8));

    ms_conv *c = take_key(s, id, key);
    if (!c) return false;
    merge_old_keys(c, old_keys, k);
    take_out_seq(c, out_seq);

    if (!import_members(r, c) || !import_messages(r, c)) return false;
    bool saved = ms_save_msgs(s, c) == 0;
    ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
    return saved;
}

}  // namespace

uint8_t *ms_export_convs(ms_store *s, int all, size_t *out_len) {
    if (!s || !out_len) return NULL;
    *out_len = 0;
    size_t total = export_size(s, all);
    if (total == 0) return NULL;
    uint8_t *buf = (uint8_t *)malloc(total);
    if (!buf) return NULL;
    uint8_t *p = buf;
    *p++ = DEVICE_LINK_VERSION;
    uint8_t *count_at = p;
    p += 4;
    uint32_t count = 0;
    for (uint32_t i = 0; i < s->conv_count; i++) {
        if (!included(&s->convs[i], all)) continue;
        p = put_conv(p, &s->convs[i]);
        count++;
    }
    be_put32(count_at, count);
    *out_len = (size_t)(p - buf);
    return buf;
}

uint8_t *ms_export_sync(ms_store *s, size_t *out_len) {
    if (!s || !out_len) return NULL;
    return ms_export_convs(s, 1, out_len);
}

uint8_t *ms_export(ms_store *s, int all, size_t *out_len) {
    if (!s || !out_len) return NULL;
    return ms_export_convs(s, all, out_len);
}

/* Walks a snapshot's records through one record importer. */
static int import_snapshot(ms_store *s, const uint8_t *snapshot, size_t len,
                           bool (*import)(ms_store *, byte_reader &)) {
    if (!s || !snapshot || len <= 4 || snapshot[0] != DEVICE_LINK_VERSION) return -1;
    byte_reader r{snapshot + 1, len - 1};
    const uint8_t *cp = r.take(4);
    if (!cp) return -1;
    uint32_t records = be_get32(cp);
    for (uint32_t i = 0; i < records; i++) {
        if (!import(s, r)) {
            /* what was merged reaches "convs.dat" with the next flush or close */
            ms_conv_changed(s, NULL, MS_CHANGE_LATER);
            return -1;
        }
    }
    return ms_conv_changed(s, NULL, MS_CHANGE_NOW); /* a failed write stays dirty */
}

int ms_import(ms_store *s, const uint8_t *snapshot, size_t len) {
    return import_snapshot(s, snapshot, len, import_record);
}

namespace {

/* A record merged additively: its keys join the history, the current key
 * and the members stay (members only where none are held), messages are
 * added once and the outgoing counter never goes down. */
bool import_record_additive(ms_store *s, byte_reader &r) {
    if (r.left < RECORD_KEYS) return false;
    uint8_t k = r.p[48];
    if (k > MS_MAX_OLD_KEYS || r.left < 58 + 32 * (size_t)k) return false;
    const uint8_t *id = r.take(16);
    const uint8_t *key = r.take(32);
    r.take(1);
    const uint8_t *old_keys = r.take(32 * (size_t)k);
    uint64_t out_seq = be_get64(r.take(8));

    ms_conv *c = ms_conv_msgs_find(s, id);
    if (!c) c = ms_conv_append(s, id);
    if (!c) return false;
    if (!all_zero(key)) {
        if (c->has_key) {
            merge_old_keys(c, key, 1);
        } else {
            memcpy(c->key, key, 32);
            c->has_key = 1;
        }
    }
    merge_old_keys(c, old_keys, k);
    take_out_seq(c, out_seq);

    if (c->member_count > 0) {
        /* Read past the record's members without taking them. */
        ms_conv scratch;
        memset(&scratch, 0, sizeof scratch);
        bool ok = import_members(r, &scratch);
        ms_members_free(&scratch);
        crypto_wipe(&scratch, sizeof scratch);
        if (!ok) return false;
    } else if (!import_members(r, c)) {
        return false;
    }
    if (!import_messages(r, c)) return false;
    bool saved = ms_save_msgs(s, c) == 0;
    ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
    return saved;
}

}  // namespace

int ms_import_additive(ms_store *s, const uint8_t *snapshot, size_t len) {
    return import_snapshot(s, snapshot, len, import_record_additive);
}
