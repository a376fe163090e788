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
#include "msg_unreadable.h"
#include "q_log.h"
#include "store_files.h"

namespace {

/* The snapshot: its version and the count of records. A record: the
 * conversation's id, its key (zeros: none), the count k of old keys and
 * the k keys, the outgoing counter, the members behind their count, the
 * messages behind theirs. */
const size_t HEAD_SIZE = 1 + 4;
const size_t RECORD_FIXED = ID_LEN + KEY32_LEN + 1 + 8 + 1 + 4; /* without the old keys, members, messages */
/* A member: user id, identity key, box key, role, then the name behind its length. */
const size_t MEMBER_FIXED = ID_LEN + KEY32_LEN + KEY32_LEN + 1 + 1;
/* A message: sender, sending device, id, sender's time, type, edited, then the text behind its length. */
const size_t MESSAGE_FIXED = ID_LEN + KEY32_LEN + 8 + 8 + 1 + 1 + 4;

bool included(const ms_conv *c, int all) { return all || !c->has_peer_identity; }

size_t name_len(const ms_member *m) { return strnlen(m->name, MS_DISPLAY_NAME_MAX); }
size_t text_len(const ms_msg *m) { return m->text ? (size_t)m->text_len : 0; }
uint8_t old_count(const ms_conv *c) { return c->old_key_count < MS_MAX_OLD_KEYS ? c->old_key_count : MS_MAX_OLD_KEYS; }
/* The first message a record carries: the newest DEVICE_LINK_CONV_MSGS_MAX go. */
uint32_t first_sent(const ms_conv *c) {
    return c->msg_count > DEVICE_LINK_CONV_MSGS_MAX ? c->msg_count - DEVICE_LINK_CONV_MSGS_MAX : 0;
}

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
        if (!grow(&total, RECORD_FIXED + KEY32_LEN * (size_t)old_count(c))) return 0;
        for (uint32_t k = 0; k < c->member_count && k < MS_MAX_MEMBERS; k++)
            if (!grow(&total, MEMBER_FIXED + name_len(&c->members[k]))) return 0;
        for (uint32_t k = first_sent(c); k < c->msg_count; k++)
            if (!grow(&total, MESSAGE_FIXED + text_len(&c->msgs[k]))) return 0;
    }
    return total;
}

void put_conv(byte_writer &w, const ms_conv *c) {
    w.put(c->id.b, ID_LEN);
    if (c->has_key)
        w.put(c->key, KEY32_LEN);
    else
        w.zeros(KEY32_LEN);
    uint8_t k = old_count(c);
    w.u8(k);
    w.put(c->old_keys, KEY32_LEN * (size_t)k);
    w.u64(c->out_seq);
    uint8_t m = c->member_count < MS_MAX_MEMBERS ? c->member_count : MS_MAX_MEMBERS;
    w.u8(m);
    for (uint32_t i = 0; i < m; i++) {
        const ms_member *mb = &c->members[i];
        w.put(mb->user_id.b, ID_LEN);
        w.put(mb->identity_key, KEY32_LEN);
        w.put(mb->box_key, KEY32_LEN);
        w.u8(mb->role);
        w.text8(mb->name, name_len(mb));
    }
    w.u32(c->msg_count - first_sent(c));
    for (uint32_t i = first_sent(c); i < c->msg_count; i++) {
        const ms_msg *msg = &c->msgs[i];
        size_t n = text_len(msg);
        w.put(msg->sender.b, ID_LEN);
        w.put(msg->sender_device, KEY32_LEN);
        w.u64(msg->msg_id);
        w.u64(msg->sender_time);
        w.u8(msg->type);
        w.u8(msg->edited);
        w.u32((uint32_t)n);
        w.put(msg->text, n);
    }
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
        const uint8_t *key = keys + KEY32_LEN * (size_t)i;
        bool known = c->has_key && crypto_equal(c->key, key, 32);
        for (uint8_t j = 0; j < c->old_key_count && !known; j++)
            known = crypto_equal(c->old_keys[j], key, 32);
        if (!known) memcpy(c->old_keys[c->old_key_count++], key, 32);
    }
}

/* A message as the snapshot names it: id, sender, device. */
typedef std::array<uint8_t, 8 + ID_LEN + KEY32_LEN> msg_name;

msg_name name_of(uint64_t msg_id, const user_id &sender, const uint8_t *device) {
    msg_name n;
    byte_writer w = byte_writer_over(n.data(), n.size());
    w.u64(msg_id);
    w.put(sender.b, ID_LEN);
    w.put(device, KEY32_LEN);
    return n;
}

/* A record's head: the conversation, its key, its old keys and the
 * outgoing counter (the key and old keys in the snapshot's bytes). */
struct record_head {
    conv_id id;
    const uint8_t *key;
    uint8_t k;
    const uint8_t *old_keys;
    uint64_t out_seq;
};

/* False for a head cut short, also one without the member count after
 * it: such a record changes nothing. */
bool read_head(byte_reader &r, record_head *h) {
    return r.take(h->id.b, ID_LEN) && (h->key = r.take(KEY32_LEN)) != NULL && r.u8(&h->k) && h->k <= MS_MAX_OLD_KEYS &&
           (h->old_keys = r.take(KEY32_LEN * (size_t)h->k)) != NULL && r.u64(&h->out_seq) && r.left >= 1;
}

/* One message of a record, its device and text in the snapshot's bytes. */
struct snap_msg {
    user_id sender;
    const uint8_t *device;
    uint64_t msg_id, sender_time;
    uint8_t type, edited;
    uint32_t n;
    const uint8_t *text;
};

bool read_msg(byte_reader &r, snap_msg *m) {
    return r.take(m->sender.b, ID_LEN) && (m->device = r.take(KEY32_LEN)) != NULL && r.u64(&m->msg_id) &&
           r.u64(&m->sender_time) && r.u8(&m->type) && r.u8(&m->edited) && r.u32(&m->n) && m->n <= MS_TEXT_MAX &&
           (m->text = r.take(m->n)) != NULL;
}

/* One member of a record, its keys and name in the snapshot's bytes. */
struct snap_member {
    user_id who;
    const uint8_t *identity_key, *box_key, *name;
    uint8_t role, name_n;
};

bool read_member(byte_reader &r, snap_member *m) {
    return r.take(m->who.b, ID_LEN) && (m->identity_key = r.take(KEY32_LEN)) != NULL &&
           (m->box_key = r.take(KEY32_LEN)) != NULL && r.u8(&m->role) && r.u8(&m->name_n) &&
           m->name_n <= MS_DISPLAY_NAME_MAX && (m->name = r.take(m->name_n)) != NULL;
}

/* The whole snapshot walked once before anything is merged: a record cut
 * short or past a limit must not leave the records before it merged, nor
 * its own key and members half taken over what the store held. */
bool snapshot_sound(const uint8_t *snapshot, size_t len, uint32_t *records) {
    if (len < HEAD_SIZE || snapshot[0] != DEVICE_LINK_VERSION) return false;
    byte_reader r{snapshot + 1, len - 1};
    if (!r.u32(records)) return false;
    for (uint32_t i = 0; i < *records; i++) {
        record_head h;
        uint8_t members = 0;
        if (!read_head(r, &h) || !r.u8(&members) || members > MS_MAX_MEMBERS) return false;
        for (uint8_t m = 0; m < members; m++) {
            snap_member e;
            if (!read_member(r, &e)) return false;
        }
        uint32_t count = 0;
        if (!r.u32(&count) || count > DEVICE_LINK_CONV_MSGS_MAX) return false;
        for (uint32_t k = 0; k < count; k++) {
            snap_msg e;
            if (!read_msg(r, &e)) return false;
        }
    }
    return true;
}

bool import_members(byte_reader &r, ms_conv *c) {
    const uint8_t *mp = r.take(1);
    if (!mp || *mp > MS_MAX_MEMBERS) return false;
    uint8_t m = *mp;
    if (ms_members_room(c, m) != 0) return false;
    c->member_count = 0;
    for (uint8_t i = 0; i < m; i++) {
        snap_member e;
        if (!read_member(r, &e)) return false;
        ms_member *slot = &c->members[i];
        /* Devices and the muted mark belong to the user (and identity key)
         * they were verified for; a slot taken over starts without them. */
        if (slot->user_id != e.who || memcmp(slot->identity_key, e.identity_key, KEY32_LEN) != 0) {
            memset(slot->devices, 0, sizeof(slot->devices));
            slot->device_count = 0;
            slot->muted = 0;
        }
        slot->user_id = e.who;
        memcpy(slot->identity_key, e.identity_key, KEY32_LEN);
        memcpy(slot->box_key, e.box_key, KEY32_LEN);
        slot->role = e.role;
        memset(slot->name, 0, sizeof(slot->name));
        memcpy(slot->name, e.name, e.name_n);
        c->member_count = (uint8_t)(i + 1);
    }
    return true;
}

/* A notice held under the name of a message that is no notice stood in
 * for a message this device could not open (one from a device its
 * conversation no longer lists): the message itself takes its place, and
 * keeps the server's place the notice had. false when out of memory. */
bool take_stand_in(ms_msg *m, const snap_msg &e, uint8_t state) {
    char *copy = (char *)malloc((size_t)e.n + 1);
    if (!copy) return false;
    if (e.n) memcpy(copy, e.text, e.n);
    copy[e.n] = 0;
    if (m->text) ms_buffer_free(m->text, (size_t)m->text_len + 1);
    m->text = copy;
    m->text_len = e.n;
    m->sender_time = e.sender_time;
    m->type = e.type;
    m->edited = e.edited;
    m->state = state;
    return true;
}

bool import_messages(byte_reader &r, ms_conv *c, uint8_t state) {
    uint32_t count = 0;
    if (!r.u32(&count)) return false;
    try {
        std::set<msg_name> held;
        std::map<msg_name, uint32_t> notices;
        for (uint32_t i = 0; i < c->msg_count; i++) {
            const msg_name name = name_of(c->msgs[i].msg_id, c->msgs[i].sender, c->msgs[i].sender_device);
            held.insert(name);
            if (c->msgs[i].type == CONTENT_NOTICE) notices[name] = i;
        }
        for (uint32_t i = 0; i < count; i++) {
            snap_msg e;
            if (!read_msg(r, &e)) return false;
            const msg_name name = name_of(e.msg_id, e.sender, e.device);
            if (!held.insert(name).second) {
                auto stand_in = notices.find(name);
                if (stand_in != notices.end() && e.type != CONTENT_NOTICE) {
                    if (!take_stand_in(&c->msgs[stand_in->second], e, state)) return false;
                    notices.erase(stand_in);
                }
                continue;
            }
            if (ms_msgs_insert(c, e.sender.b, e.device, e.msg_id, e.sender_time, 0, e.type, e.edited, state,
                               (const char *)e.text, e.n, NULL) != 0)
                return false;
        }
    } catch (...) {
        return false; /* out of memory */
    }
    return true;
}

}  // namespace

uint8_t *ms_export_convs(ms_store *s, int all, size_t *out_len) {
    if (!s || !out_len) return NULL;
    *out_len = 0;
    size_t total = export_size(s, all);
    if (total == 0) return NULL;
    uint8_t *buf = (uint8_t *)malloc(total);
    if (!buf) return NULL;
    uint32_t count = 0;
    for (uint32_t i = 0; i < s->conv_count; i++)
        if (included(&s->convs[i], all)) count++;
    byte_writer w = byte_writer_over(buf, total);
    w.u8(DEVICE_LINK_VERSION);
    w.u32(count);
    for (uint32_t i = 0; i < s->conv_count; i++)
        if (included(&s->convs[i], all)) put_conv(w, &s->convs[i]);
    *out_len = w.n;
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
                           bool (*import)(ms_store *, byte_reader &, uint8_t), uint8_t state) {
    uint32_t records = 0;
    if (!s || !snapshot) return -1;
    if (!snapshot_sound(snapshot, len, &records)) {
        q_log(LOG_WARNING, "store: a snapshot that is cut short or malformed was refused; nothing was merged");
        return -1;
    }
    byte_reader r{snapshot + HEAD_SIZE, len - HEAD_SIZE};
    for (uint32_t i = 0; i < records; i++) {
        if (!import(s, r, state)) {
            /* what was merged reaches "convs.dat" with the next flush or close */
            ms_conv_changed(s, NULL, MS_CHANGE_LATER);
            return -1;
        }
    }
    return ms_conv_changed(s, NULL, MS_CHANGE_NOW); /* a failed write stays dirty */
}

namespace {

/* A record merged additively: its keys join the history, the current key
 * and the members stay (members only where none are held), messages are
 * added once with the given state and the outgoing counter never goes
 * down. A snapshot from another device or a backup may be older than what
 * the store holds: it never revives a key or a member that a later change
 * removed. */
bool import_record_additive(ms_store *s, byte_reader &r, uint8_t state) {
    record_head h;
    if (!read_head(r, &h)) return false;
    ms_conv *c = ms_conv_msgs_find(s, h.id);
    if (!c) c = ms_conv_append(s, h.id);
    if (!c) return false;
    if (!all_zero(h.key)) {
        if (c->has_key) {
            merge_old_keys(c, h.key, 1);
        } else {
            memcpy(c->key, h.key, KEY32_LEN);
            c->has_key = 1;
        }
    }
    merge_old_keys(c, h.old_keys, h.k);
    take_out_seq(c, h.out_seq);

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
    const uint32_t held = c->msg_count;
    if (!import_messages(r, c, state)) return false;
    /* Its history came back: the chat no longer tells of messages it
     * could not read. */
    if (c->msg_count > held && c->unreadable && ms_conv_clear_unreadable(s, h.id) != 0) return false;
    bool saved = ms_save_msgs(s, c) == 0;
    ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
    return saved;
}

}  // namespace

int ms_import(ms_store *s, const uint8_t *snapshot, size_t len) {
    return import_snapshot(s, snapshot, len, import_record_additive, MS_STATE_COPIED);
}

int ms_import_additive(ms_store *s, const uint8_t *snapshot, size_t len) {
    return import_snapshot(s, snapshot, len, import_record_additive, MS_STATE_NONE);
}
