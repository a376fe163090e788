/*
 * Turns the store's conversation list, pinned identity keys, own profile and last session into the
 * plaintext of their sealed files and back. A save builds the bytes with a byte_writer and hands
 * them to ms_seal_ref; a load takes the plaintext from ms_open_ref, parses it into the store or
 * the caller's outputs, and frees the buffer. The loads of conversations, pins and profile also
 * leave state in the store (convs_held, idents_state, idents_lost, profile_state), and the
 * matching saves refuse to write while it says the file on disk must not be replaced. Run a load
 * before the first save, or that protection is not set. The array helpers own the conversation
 * slots and each slot's separately allocated member list.
 */
#include "store_files.h"
#include "store_internal.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "bytes.h"
#include "crypto_core.h"
#include "q_log.h"
#include "store_aside.h"
#include "store_envelope.h"
#include "store_fs.h"

namespace {

// These files exist once per store, so the reference carries no id, device or slot.
const ms_file_ref CONVS_REF = {MS_KIND_CONVS, NULL, NULL, 0};
const ms_file_ref IDENTS_REF = {MS_KIND_IDENTS, NULL, NULL, 0};
/* "idents.dat": a version byte and a count, then each pinned user's id and
 * identity key. */
enum : uint8_t { IDENTS_VERSION = 1 };
// With 16-byte ids and 32-byte keys the head is 5 bytes and a record 48, so three pins make 5 + 3
// * 48 = 149 bytes.
enum : size_t { IDENTS_HEAD = 1 + 4, IDENT_RECORD = ID_LEN + KEY32_LEN };
/* "session.dat": a version byte, the flag, the open conversation (zeros:
 * none), the scroll position and the draft behind its 16-bit length. */
enum : uint8_t { SESSION_VERSION = 1 };
enum : size_t { SESSION_HEAD = 1 + 1 + ID_LEN + 4 + 2 };
const ms_file_ref PROFILE_REF = {MS_KIND_PROFILE, NULL, NULL, 0};
const ms_file_ref SESSION_REF = {MS_KIND_SESSION, NULL, NULL, 0};

// Applied to counts and lengths before they are written, so that a record never announces more
// than conv_record_read accepts.
size_t clamp(size_t v, size_t max) { return v < max ? v : max; }

// The version ms_save_convs writes: one chosen through ms_set_convs_version when it is 19 to 22,
// otherwise, as for a field still 0, MS_CONVS_VERSION.
int write_version(const ms_store *s) {
    int v = s->convs_version;
    return (v >= 19 && v <= 22) ? v : MS_CONVS_VERSION;
}

// How many store-wide settings bytes follow the last record: none at version 19, two at 20, three
// at 21, four from 22 on. ms_convs_parse reads them by the same steps, so both must change
// together.
size_t store_bytes_for(int version) { return version >= 22 ? 4 : version == 21 ? 3 : version == 20 ? 2 : 0; }

/* Version 23: the members' refused identities and the admissions
 * (msg_admits.h). */
void admits_write(byte_writer &w, const ms_conv *c) {
    // The order here is the file format: admits_read takes the same fields in the same order, and
    // nothing in the bytes marks where one ends.
    const ms_admits *a = &c->admits;
    // No count goes before these flags; the reader uses the member count it has already read
    // earlier in the same record.
    for (size_t i = 0; i < clamp(c->member_count, MS_MAX_MEMBERS); i++)
        w.u8(c->members[i].identity_refused ? 1 : 0);
    w.u8(a->known);
    w.u8(a->count);
    for (size_t i = 0; i < a->count; i++) {
        w.put(a->ids[i].b, ID_LEN);
        w.put(a->since[i], MS_KEY_TAG_SIZE);
    }
    w.u8(a->gone_count);
    w.put(a->gone, sizeof(user_id) * a->gone_count);
    w.u8(a->box_count);
    // The digests lie row after row in one array, so the used rows are written as a single run.
    w.put(&a->boxes[0][0], MS_BOX_DIGEST_SIZE * (size_t)a->box_count);
    w.u8(a->pending);
    w.put(a->pending_key, MS_KEY_TAG_SIZE);
    w.u8(a->pending_out_count);
    w.put(a->pending_out, sizeof(user_id) * a->pending_out_count);
}

// Runs last in conv_record_read, once the member list is in place, because the first loop fills a
// flag in each member. False means the record is cut short or a count is over its limit; the
// caller then drops the whole record.
bool admits_read(byte_reader &r, ms_conv *c) {
    ms_admits *a = &c->admits;
    for (size_t i = 0; i < c->member_count; i++) {
        if (!r.u8(&c->members[i].identity_refused)) return false;
        c->members[i].identity_refused = c->members[i].identity_refused ? 1 : 0;
    }
    // The count is checked before the loop below uses it as an index into ids and since.
    if (!r.u8(&a->known) || !r.u8(&a->count) || a->count > MS_MAX_MEMBERS) return false;
    for (size_t i = 0; i < a->count; i++)
        if (!r.take(a->ids[i].b, ID_LEN) || !r.take(a->since[i], MS_KEY_TAG_SIZE)) return false;
    // The order of the tests matters: the take runs only after the count has passed its limit,
    // otherwise a large count would write past the end of gone. The box and pending_out reads
    // below follow the same pattern.
    if (!r.u8(&a->gone_count) || a->gone_count > MS_ADMIT_GONE_MAX || !r.take(a->gone, sizeof(user_id) * a->gone_count))
        return false;
    if (!r.u8(&a->box_count) || a->box_count > MS_ADMIT_BOXES ||
        !r.take(&a->boxes[0][0], MS_BOX_DIGEST_SIZE * (size_t)a->box_count))
        return false;
    if (!r.u8(&a->pending) || !r.take(a->pending_key, MS_KEY_TAG_SIZE) || !r.u8(&a->pending_out_count) ||
        a->pending_out_count > MS_PENDING_OUT_MAX || !r.take(a->pending_out, sizeof(user_id) * a->pending_out_count))
        return false;
    // Flags from the file may hold any byte; they are brought to 0 or 1 for the code that uses
    // them.
    a->known = a->known ? 1 : 0;
    a->pending = a->pending ? 1 : 0;
    return true;
}

/* One record as written (members always in the version-19 form). */
void conv_record_write(byte_writer &w, const ms_conv *c, int version) {
    // Stands in for the key of a conversation without one. The 32 bytes are written either way, so
    // the fields after them keep their place, and the has_key byte further down tells the two
    // cases apart.
    static const uint8_t zeros[32] = {0};
    w.put(c->id.b, ID_LEN);
    w.put(c->has_key ? c->key : zeros, 32);
    w.u64(c->out_seq);
    w.u8(c->has_peer_identity);
    w.u8(c->verification);
    w.u8(c->has_peer_profile);
    w.u8(c->mute_pref);
    w.u8(c->blocked);
    w.u64(c->seen_upto);
    w.put(c->peer_user_id.b, ID_LEN);
    w.put(c->peer_identity_key, 32);
    w.field8(c->name, MS_NAME_MAX);
    w.field8(c->peer_name, MS_DISPLAY_NAME_MAX);
    w.field8(c->peer_about, MS_ABOUT_MAX);
    // The length is clamped before it is narrowed to 16 bits, and the same clamped value sizes the
    // bytes that follow, so length and content agree.
    size_t av = clamp(c->peer_avatar_len, MS_AVATAR_MAX);
    w.u16((uint16_t)av);
    w.put(c->peer_avatar, av);
    size_t ok = clamp(c->old_key_count, MS_MAX_OLD_KEYS);
    w.u8((uint8_t)ok);
    for (size_t i = 0; i < ok; i++)
        w.put(c->old_keys[i], 32);
    w.field8(c->title, MS_NAME_MAX);
    // The clamped count is both written and used as the loop's end; the reader relies on finding
    // exactly that many members.
    size_t mc = clamp(c->member_count, MS_MAX_MEMBERS);
    w.u8((uint8_t)mc);
    for (size_t i = 0; i < mc; i++) {
        const ms_member *m = &c->members[i];
        w.put(m->user_id.b, ID_LEN);
        w.put(m->identity_key, 32);
        w.put(m->box_key, 32);
        w.u8(m->role);
        w.field8(m->name, MS_DISPLAY_NAME_MAX);
        size_t dc = clamp(m->device_count, MS_MAX_DEVICES);
        w.u8((uint8_t)dc);
        for (size_t d = 0; d < dc; d++)
            w.put(m->devices[d], 64);
        w.u8(m->muted ? 1 : 0);
    }
    size_t gv = clamp(c->group_avatar_len, MS_AVATAR_MAX);
    w.u16((uint16_t)gv);
    w.put(c->group_avatar, gv);
    w.u8(c->cleared);
    w.u64(c->cleared_at);
    w.u64(c->newest_received);
    w.u32(c->retention_days);
    // Comes long after the key because fields are added at the end of the record; versions before
    // 18 did not have it.
    w.u8(c->has_key ? 1 : 0);
    // A version 19 file leaves these three out, and reading it back gives them the zeros of a
    // fresh slot.
    if (version >= 20) {
        w.u8(c->kind);
        w.u64(c->read_upto);
        w.u8(c->notify_pref);
    }
    // Versions 19 to 22 carry no refused identities and no admissions, so writing one of them
    // leaves that state out of the file.
    if (version >= 23) admits_write(w, c);
}

/* One record of the given version into c; false at the first failed check. */
bool conv_record_read(byte_reader &r, ms_conv *c, int version) {
    // The fields up to peer_identity_key take 117 bytes (16 + 32 + 8 + 5 + 8 + 16 + 32) and the
    // name's length byte makes 118. No record is shorter, so a smaller rest is refused at once.
    if (r.left < 118) return false;
    if (!r.take(c->id.b, ID_LEN) || !r.take(c->key, 32) || !r.u64(&c->out_seq) || !r.u8(&c->has_peer_identity) ||
        !r.u8(&c->verification) || !r.u8(&c->has_peer_profile) || !r.u8(&c->mute_pref) || !r.u8(&c->blocked) ||
        !r.u64(&c->seen_upto) || !r.take(c->peer_user_id.b, ID_LEN) || !r.take(c->peer_identity_key, 32))
        return false;
    if (!r.text8(c->name, MS_NAME_MAX) || !r.text8(c->peer_name, MS_DISPLAY_NAME_MAX) ||
        !r.text8(c->peer_about, MS_ABOUT_MAX) || !r.bytes16(c->peer_avatar, &c->peer_avatar_len, MS_AVATAR_MAX))
        return false;
    // Checked before the loop, as the count indexes the fixed old_keys array.
    if (!r.u8(&c->old_key_count) || c->old_key_count > MS_MAX_OLD_KEYS) return false;
    for (size_t i = 0; i < c->old_key_count; i++)
        if (!r.take(c->old_keys[i], 32)) return false;
    if (!r.text8(c->title, MS_NAME_MAX)) return false;
    if (!r.u8(&c->member_count) || c->member_count > MS_MAX_MEMBERS) return false;
    // The count is already set while the list has no room for it yet. When the allocation fails it
    // goes back to 0, so that nobody walks members that do not exist.
    if (ms_members_room(c, c->member_count) != 0) {
        c->member_count = 0;
        return false;
    }
    for (size_t i = 0; i < c->member_count; i++) {
        ms_member *m = &c->members[i];
        if (!r.take(m->user_id.b, ID_LEN) || !r.take(m->identity_key, 32) || !r.take(m->box_key, 32) ||
            !r.u8(&m->role) || !r.text8(m->name, MS_DISPLAY_NAME_MAX))
            return false;
        // Files before version 15 have no device lists; device_count then stays 0, because
        // ms_members_room hands out zeroed members.
        if (version >= 15) {
            if (!r.u8(&m->device_count) || m->device_count > MS_MAX_DEVICES) return false;
            for (size_t d = 0; d < m->device_count; d++)
                if (!r.take(m->devices[d], 64)) return false;
        }
        if (version >= 19) {
            if (!r.u8(&m->muted)) return false;
            m->muted = m->muted ? 1 : 0;
        }
    }
    if (!r.bytes16(c->group_avatar, &c->group_avatar_len, MS_AVATAR_MAX)) return false;
    // Before version 18 the file had no such flag, and its records count as having a key. From 18
    // on the byte read below replaces this default, so the line must stay ahead of it.
    c->has_key = 1;
    // From here each field is read only from the version that added it. For an older file the
    // field keeps the zero that ms_conv_append put there.
    if (version >= 14) {
        if (!r.u8(&c->cleared) || !r.u64(&c->cleared_at)) return false;
    }
    if (version >= 16 && !r.u64(&c->newest_received)) return false;
    if (version >= 17 && !r.u32(&c->retention_days)) return false;
    if (version >= 18) {
        if (!r.u8(&c->has_key)) return false;
        c->has_key = c->has_key ? 1 : 0;
    }
    if (version >= 20) {
        if (!r.u8(&c->kind) || !r.u64(&c->read_upto) || !r.u8(&c->notify_pref)) return false;
    }
    if (version >= 23 && !admits_read(r, c)) return false;
    // A preference outside its range falls back to 0 and an unknown kind to
    // MS_CONV_KIND_UNRECORDED; neither costs the conversation, unlike a count over its limit.
    if (c->mute_pref > 2) c->mute_pref = 0;
    if (c->notify_pref > 2) c->notify_pref = 0;
    if (c->kind > MS_CONV_KIND_BYTE_MAX) c->kind = MS_CONV_KIND_UNRECORDED;
    c->out_used = c->out_seq; /* the whole lease on disk counts as used */
    return true;
}

/* Keeps the sealed bytes of a file that was read only partly beside it. */
int keep_copy(const char *path) { return store_keep_copy(path, "bad", NULL, 0) == 0 ? 0 : -1; }

/* True when "<path>.bad-..." exists beside path. */
bool aside_copy_exists(const char *path) {
    // Splits the path into folder and name: for "/s/idents.dat" the folder "/s" is searched for
    // names starting with "idents.dat.bad-". A path without a slash is looked up in the current
    // folder.
    const char *slash = strrchr(path, '/');
    std::string dir = slash ? std::string(path, (size_t)(slash - path)) : std::string(".");
    std::string prefix = std::string(slash ? slash + 1 : path) + ".bad-";
    DIR *d = opendir(dir.c_str());
    // A folder that does not open counts as holding no copy.
    if (!d) return false;
    bool found = false;
    struct dirent *e;
    while (!found && (e = readdir(d)) != NULL)
        found = strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0;
    closedir(d);
    return found;
}

}  // namespace

/* ---- conversation array ---- */

int ms_convs_reserve(ms_store *s, uint32_t n) {
    // Makes room for n conversations in all, not n more. Growth moves the array, so every ms_conv
    // pointer taken earlier is stale afterwards.
    if (!s) return -1;
    // A larger request is cut to MS_MAX_CONVS and can still return 0, so success does not promise
    // n slots; ms_conv_append checks the limit itself.
    if (n > MS_MAX_CONVS) n = MS_MAX_CONVS;
    if (n <= s->conv_cap) return 0;
    ms_conv *grown = (ms_conv *)crypto_secure_alloc((size_t)n * sizeof(ms_conv));
    if (!grown) return -1;
    // A plain byte copy: the member lists are not duplicated, their pointers simply move to the
    // new slots. The old array is therefore freed without ms_members_free.
    if (s->conv_count) memcpy(grown, s->convs, (size_t)s->conv_count * sizeof(ms_conv));
    crypto_secure_free(s->convs); /* wipes the old copy and gives its pages back */
    s->convs = grown;
    s->conv_cap = n;
    return 0;
}

// Hands out the next slot, zeroed except for the id and msgs_state; NULL at the limit or without
// memory. The pointer holds only until the array grows again.
ms_conv *ms_conv_append(ms_store *s, const conv_id &id) {
    if (!s || s->conv_count >= MS_MAX_CONVS) return NULL;
    // Capacity goes 0, 16, 32, 64 and so on; ms_convs_reserve cuts the last doubling to
    // MS_MAX_CONVS.
    if (s->conv_count == s->conv_cap && ms_convs_reserve(s, s->conv_cap ? s->conv_cap * 2 : 16) != 0) return NULL;
    ms_conv *c = &s->convs[s->conv_count++];
    memset(c, 0, sizeof(*c));
    c->id = id;
    c->msgs_state = MS_MSGS_IN; /* no files yet; the open reads those of its records itself */
    return c;
}

// Makes room for n members in all; it does not touch member_count. Growth moves the list, so
// member pointers taken before are stale. On -1 the old list is still in place.
int ms_members_room(ms_conv *c, size_t n) {
    if (!c) return -1;
    if (n > MS_MAX_MEMBERS) n = MS_MAX_MEMBERS;
    if (n <= c->member_cap) return 0;
    /* Doubling from 4, as lists grow a member at a time. */
    size_t cap = c->member_cap ? (size_t)c->member_cap * 2 : 4;
    // A request beyond the doubling is met exactly: from room for 4, asking for 5 gives 8, asking
    // for 20 gives 20, within MS_MAX_MEMBERS.
    if (cap < n) cap = n;
    if (cap > MS_MAX_MEMBERS) cap = MS_MAX_MEMBERS;
    ms_member *grown = (ms_member *)calloc(cap, sizeof(ms_member));
    if (!grown) return -1;
    if (c->members) {
        // Copies by capacity, not by member_count: conv_record_read raises the count before it
        // asks for room, and copying by it could read past the old list.
        memcpy(grown, c->members, (size_t)c->member_cap * sizeof(ms_member));
        // realloc could leave the old members behind in freed memory, so the list is moved by hand
        // and wiped before the free.
        crypto_wipe(c->members, (size_t)c->member_cap * sizeof(ms_member));
        free(c->members);
    }
    c->members = grown;
    c->member_cap = (uint8_t)cap;
    return 0;
}

// Leaves the list empty with its pointer cleared, so a second call does nothing and a later
// ms_members_room starts afresh.
void ms_members_free(ms_conv *c) {
    if (!c || !c->members) return;
    crypto_wipe(c->members, (size_t)c->member_cap * sizeof(ms_member));
    free(c->members);
    c->members = NULL;
    c->member_count = c->member_cap = 0;
}

void ms_convs_release(ms_store *s) {
    if (!s) return;
    // The lists go first: freeing the array releases the slots but not the memory their members
    // pointers refer to.
    for (uint32_t i = 0; i < s->conv_count; i++)
        ms_members_free(&s->convs[i]);
    crypto_secure_free(s->convs); /* wipes */
    s->convs = NULL;
    s->conv_count = s->conv_cap = 0;
}

/* ---- convs.dat ---- */

int ms_set_convs_version(ms_store *s, int version) {
    // Returns the version that will really be written: 20 gives 20, while 18 gives
    // MS_CONVS_VERSION. A NULL store still gets the answer.
    int v = (version >= 19 && version <= 22) ? version : MS_CONVS_VERSION;
    if (s) s->convs_version = (uint8_t)v;
    return v;
}

// The result holds the conversation keys, so the caller must wipe it on release, as ms_save_convs
// does through ms_buffer_free. NULL means no memory or a failed write, and *out_len is then not
// set.
uint8_t *ms_convs_serialize(const ms_store *s, int version, size_t *out_len) {
    if (!s || !out_len) return NULL;
    /* The same writer measures first (no buffer), then writes. */
    auto write_all = [&](byte_writer &w) {
        w.u8((uint8_t)version);
        w.u32(s->conv_count);
        for (uint32_t i = 0; i < s->conv_count; i++)
            conv_record_write(w, &s->convs[i], version);
        // New settings may only be added at the end: an older version writes a shorter front part
        // of this array.
        const uint8_t prefs[4] = {s->mute_defaults, s->notify_off_defaults, s->pref_level, s->options};
        w.put(prefs, store_bytes_for(version));
    };
    byte_writer count = byte_writer_over(NULL, 0);
    write_all(count);
    if (!count.ok()) return NULL;
    uint8_t *buf = (uint8_t *)malloc(count.n);
    if (!buf) return NULL;
    byte_writer w = byte_writer_over(buf, count.n);
    write_all(w);
    // Both passes must come to the same size. If they differ, the half-trusted bytes, which
    // include keys, are wiped and nothing is returned.
    if (!w.ok() || w.n != count.n) {
        crypto_wipe(buf, count.n);
        free(buf);
        return NULL;
    }
    *out_len = w.n;
    return buf;
}

int ms_save_convs(ms_store *s) {
    // convs_held means that the file on disk holds something the store could not take in or copy
    // aside; refusing here keeps it from being overwritten.
    if (!s || s->convs_held) return -1;
    size_t len = 0;
    uint8_t *buf = ms_convs_serialize(s, write_version(s), &len);
    if (!buf) return -1;
    int rc = ms_seal_ref(s, &CONVS_REF, buf, len);
    ms_buffer_free(buf, len);
    return rc;
}

// Appends the file's records to the store. Returns 1 when all were read, 0 when the file is cut,
// damaged or of an unsupported version, and -1 when memory ran out. Records read before the stop
// stay in the store in the last two cases as well.
int ms_convs_parse(ms_store *s, const uint8_t *p, size_t len) {
    if (!s || !p || len <= 4) return 0;
    int version = p[0];
    if (version < 13 || version > MS_CONVS_VERSION) return 0;
    byte_reader r{p + 1, len - 1};
    uint32_t count;
    // Needs no check: len is above 4, so at least the four bytes of the count follow the version
    // byte.
    r.u32(&count);
    /* One allocation of the size the file announces (each record takes at
     * least 118 bytes, so a forged count cannot ask for more than the file
     * could hold); growth after that doubles. */
    uint32_t plausible = (uint32_t)((r.left / 118) < count ? r.left / 118 : count);
    if (ms_convs_reserve(s, s->conv_count + plausible) != 0) return -1;
    /* Each record is read in place, into a slot appended for it; a record
     * that does not read whole gives its slot back. */
    uint32_t done = 0;
    int rc = 1;
    for (; done < count; done++) {
        // Reaching MS_MAX_CONVS also ends the loop early and thus reports the file as read in
        // part, which makes ms_load_convs keep a copy.
        if (s->conv_count >= MS_MAX_CONVS || r.left < 118) break;
        ms_conv *c = ms_conv_append(s, conv_id{});
        if (!c) {
            rc = -1;
            break;
        }
        if (!conv_record_read(r, c, version)) {
            // The members must be freed before the wipe clears the pointer to them.
            ms_members_free(c);
            crypto_wipe(c, sizeof(*c));
            s->conv_count--;
            break;
        }
    }
    if (rc < 0) return -1;
    // Where a broken record ends is unknown, so neither later records nor the settings bytes can
    // be found. With 10 announced and the sixth broken, five stay and the result is 0.
    if (done < count) return 0;
    uint8_t b;
    if (version >= 20) {
        // A missing settings byte keeps the store's present value and does not make the file
        // partial. Bits outside the masks are dropped.
        if (r.u8(&b)) s->mute_defaults = b & 7;
        if (r.u8(&b)) s->notify_off_defaults = b & 7;
        if (version >= 21 && r.u8(&b)) s->pref_level = b & 7;
        if (version >= 22 && r.u8(&b)) s->options = b & 1;
    }
    return 1;
}

int ms_load_convs(ms_store *s) {
    if (!s) return MS_FILE_UNREADABLE;
    size_t len = 0;
    int status;
    uint8_t *p = ms_open_ref(s, &CONVS_REF, &len, &status);
    s->convs_state = (uint8_t)status;
    // A file that could not be read may still be good, so saves are blocked until a later load
    // succeeds.
    s->convs_held = status == MS_FILE_UNREADABLE;
    if (!p) return status;
    int whole = ms_convs_parse(s, p, len);
    ms_buffer_free(p, len);
    // Running out of memory says nothing about the file, so it is treated like one that could not
    // be read: the store may hold only part of the list and must not save it.
    if (whole < 0) {
        s->convs_state = MS_FILE_UNREADABLE;
        s->convs_held = 1;
        return MS_FILE_UNREADABLE;
    }
    // The store now holds less than the file did, and the next save would replace the rest. Saving
    // stays allowed only if the copy was made.
    if (whole == 0) {
        char path[MS_FILE_PATH_SIZE];
        if (ms_file_path(s, &CONVS_REF, path, sizeof(path)) != 0 || keep_copy(path) != 0) s->convs_held = 1;
    }
    return MS_FILE_OK;
}

/* ---- idents.dat ---- */

int ms_save_idents(ms_store *s) {
    // While the pins are unreadable or lost, a save would put an incomplete list in place of the
    // file. ms_idents_accept_loss is the way out of the lost state.
    if (!s || s->idents_state == MS_FILE_UNREADABLE || s->idents_lost) return -1;
    size_t len = IDENTS_HEAD + IDENT_RECORD * (size_t)s->ident_count;
    uint8_t *buf = (uint8_t *)malloc(len);
    if (!buf) return -1;
    byte_writer w = byte_writer_over(buf, len);
    w.u8(IDENTS_VERSION);
    w.u32(s->ident_count);
    for (uint32_t i = 0; i < s->ident_count; i++) {
        w.put(s->idents[i].user_id.b, ID_LEN);
        w.put(s->idents[i].key, KEY32_LEN);
    }
    int rc = w.ok() ? ms_seal_ref(s, &IDENTS_REF, buf, len) : -1;
    free(buf);
    return rc;
}

// Pins the first key seen for a user and compares later ones against it. A different key gives
// MS_IDENT_CONFLICT and leaves the stored pin as it was.
int ms_ident_remember(ms_store *s, const uint8_t user_id[16], const uint8_t key[32]) {
    if (!s || !user_id || !key) return MS_IDENT_FAILED;
    /* With the pins lost, a key seen now is not a first use. */
    if (s->idents_lost) return MS_IDENT_PINS_LOST;
    for (uint32_t i = 0; i < s->ident_count; i++) {
        if (s->idents[i].user_id.is(user_id))
            return crypto_equal(s->idents[i].key, key, 32) ? MS_IDENT_KNOWN : MS_IDENT_CONFLICT;
    }
    if (s->ident_count >= MS_MAX_IDENTS) return MS_IDENT_FAILED;
    ms_ident *grown = (ms_ident *)realloc(s->idents, ((size_t)s->ident_count + 1) * sizeof(ms_ident));
    if (!grown) return MS_IDENT_FAILED;
    // Stored at once, since realloc may have moved the list and the old pointer is then invalid,
    // whatever happens below.
    s->idents = grown;
    grown[s->ident_count].user_id = user_id::from(user_id);
    memcpy(grown[s->ident_count].key, key, 32);
    s->ident_count++;
    if (ms_save_idents(s) != 0) {
        // A pin that did not reach the disk is taken back from memory too, so the caller is not
        // told it is known on the next call and the save is tried again.
        s->ident_count--;
        return MS_IDENT_FAILED;
    }
    return MS_IDENT_STORED;
}

// Returns 1 with the key in out, 0 when no pin is held, -1 on a NULL argument. After a loss 0 does
// not mean the user is new; ms_idents_lost tells that.
int ms_ident_pinned(const ms_store *s, const user_id &user, uint8_t out[32]) {
    if (!s || !out) return -1;
    for (uint32_t i = 0; i < s->ident_count; i++)
        if (s->idents[i].user_id == user) {
            memcpy(out, s->idents[i].key, 32);
            return 1;
        }
    return 0;
}

// Replaces the list as a whole or not at all: 1 when replaced, 0 when the bytes do not fit the
// format, -1 without memory. Unlike the conversations, a cut file yields no pins.
int ms_idents_parse(ms_store *s, const uint8_t *p, size_t len) {
    if (!s || !p) return 0;
    byte_reader r = byte_reader_over(p, len);
    uint8_t version = 0;
    uint32_t n = 0;
    if (!r.u8(&version) || version != IDENTS_VERSION || !r.u32(&n)) return 0;
    // A larger count is cut to the limit, and the length check below then covers only the records
    // that will be read.
    if (n > MS_MAX_IDENTS) n = MS_MAX_IDENTS;
    if (r.left < IDENT_RECORD * (size_t)n) return 0;
    // Handled apart because malloc(0) may return NULL, which would look like a lack of memory.
    if (n == 0) {
        free(s->idents);
        s->idents = NULL;
        s->ident_count = 0;
        return 1;
    }
    ms_ident *list = (ms_ident *)malloc((size_t)n * sizeof(ms_ident));
    if (!list) return -1;
    for (uint32_t i = 0; i < n; i++) { /* the length was checked: every take succeeds */
        r.take(list[i].user_id.b, ID_LEN);
        r.take(list[i].key, KEY32_LEN);
    }
    free(s->idents);
    s->idents = list;
    s->ident_count = n;
    return 1;
}

int ms_load_idents(ms_store *s) {
    if (!s) return MS_FILE_UNREADABLE;
    size_t len = 0;
    int status;
    uint8_t *p = ms_open_ref(s, &IDENTS_REF, &len, &status);
    if (p) {
        int whole = ms_idents_parse(s, p, len);
        // Without memory the file itself may be fine: as unreadable it stays where it is and
        // blocks saves, while bytes that do not parse count as damaged.
        if (whole < 0) status = MS_FILE_UNREADABLE;
        if (whole == 0) status = MS_FILE_DAMAGED;
    }
    ms_buffer_free(p, len);
    s->idents_state = (uint8_t)status;
    char path[MS_FILE_PATH_SIZE];
    if (ms_file_path(s, &IDENTS_REF, path, sizeof(path)) != 0) return status;
    if (status == MS_FILE_DAMAGED) {
        /* Read as empty and saved over, the pins would be gone and a changed
         * key taken as a first use: keep the bytes aside, mark the loss. */
        if (s->idents) crypto_wipe(s->idents, (size_t)s->ident_count * sizeof(ms_ident));
        free(s->idents);
        s->idents = NULL;
        s->ident_count = 0;
        s->idents_lost = 1;
        char aside[MS_FILE_PATH_SIZE + 48];
        if (store_keep_aside(path, "bad", aside, sizeof(aside)) == 0)
            q_log(LOG_ERR, "message store: the identity keys file %s is damaged; kept as %s", path, aside);
        else
            q_log(LOG_ERR, "message store: the identity keys file %s is damaged and cannot be moved aside", path);
    } else if (status == MS_FILE_MISSING && aside_copy_exists(path)) {
        /* Kept aside at an earlier open and the loss not yet accepted. */
        s->idents_lost = 1;
    }
    return status;
}

int ms_convs_rebuilt(const ms_store *s) { return s && s->convs_rebuilt ? 1 : 0; }

int ms_idents_lost(const ms_store *s) { return s && s->idents_lost ? 1 : 0; }

int ms_idents_accept_loss(ms_store *s) {
    // An unreadable file may still hold the pins, so their loss cannot be accepted.
    if (!s || s->idents_state == MS_FILE_UNREADABLE) return -1;
    if (!s->idents_lost) return 0;
    char path[MS_FILE_PATH_SIZE];
    if (ms_file_path(s, &IDENTS_REF, path, sizeof(path)) != 0) return -1;
    // The load already tried to move the damaged file. It is tried again here because the save
    // below would otherwise replace bytes that are still in place.
    if (s->idents_state == MS_FILE_DAMAGED && store_keep_aside(path, "bad", NULL, 0) < 0) return -1;
    // Cleared before the save because ms_save_idents refuses while it is set, and set again if the
    // save fails. Once written, the new file also stops ms_load_idents from reporting the loss
    // again: it looks for a kept copy only when the file is missing.
    s->idents_lost = 0;
    if (ms_save_idents(s) != 0) {
        s->idents_lost = 1;
        return -1;
    }
    s->idents_state = MS_FILE_OK;
    return 0;
}

/* ---- profile.dat ---- */

int ms_save_profile(ms_store *s) {
    if (!s || s->profile_state == MS_FILE_UNREADABLE) return -1;
    // Sized for the longest name, about text and avatar with their length fields, plus the version
    // byte and the 8-byte profile_version.
    uint8_t buf[1 + 1 + MS_DISPLAY_NAME_MAX + 1 + MS_ABOUT_MAX + 2 + MS_AVATAR_MAX + 8];
    byte_writer w = byte_writer_over(buf, sizeof(buf));
    w.u8(2);
    w.field8(s->own_name, MS_DISPLAY_NAME_MAX);
    w.field8(s->own_about, MS_ABOUT_MAX);
    size_t av = clamp(s->own_avatar_len, MS_AVATAR_MAX);
    w.u16((uint16_t)av);
    w.put(s->own_avatar, av);
    w.u64(s->profile_version);
    int rc = w.ok() ? ms_seal_ref(s, &PROFILE_REF, buf, w.n) : -1;
    crypto_wipe(buf, sizeof(buf));
    return rc;
}

// Fills the fields in file order and stops at the first that does not read, so a cut file leaves
// the earlier ones set. No result is returned, and ms_load_profile still reports the file as
// opened.
void ms_profile_parse(ms_store *s, const uint8_t *p, size_t len) {
    if (!s || !p || len <= 2 || p[0] != 2) return;
    size_t name_len = p[1];
    // At least one byte must follow the name: a 5-byte name needs len 8 or more.
    if (name_len > MS_DISPLAY_NAME_MAX || name_len + 2 >= len) return;
    byte_reader r{p + 1, len - 1};
    if (!r.text8(s->own_name, MS_DISPLAY_NAME_MAX)) return;
    if (!r.text8(s->own_about, MS_ABOUT_MAX)) return;
    if (!r.bytes16(s->own_avatar, &s->own_avatar_len, MS_AVATAR_MAX)) return;
    // The result is not checked: a profile that ends before this number is still accepted.
    r.u64(&s->profile_version);
}

// Returns what opening the file gave, while profile_state may be stricter: a damaged file that
// cannot be moved aside is returned as damaged but recorded as unreadable, which makes
// ms_save_profile refuse.
int ms_load_profile(ms_store *s) {
    if (!s) return MS_FILE_UNREADABLE;
    size_t len = 0;
    int status;
    uint8_t *p = ms_open_ref(s, &PROFILE_REF, &len, &status);
    if (p) ms_profile_parse(s, p, len);
    ms_buffer_free(p, len);
    s->profile_state = (uint8_t)status;
    /* damage goes aside before a save replaces it (the profile itself is
     * the server's too); one that cannot be moved is never replaced */
    if (status == MS_FILE_DAMAGED) {
        char path[MS_FILE_PATH_SIZE];
        if (ms_file_path(s, &PROFILE_REF, path, sizeof path) != 0 || ms_keep_damaged(path, "the own profile") != 0)
            s->profile_state = MS_FILE_UNREADABLE;
    }
    return status;
}

/* ---- session.dat ---- */

int ms_save_session(ms_store *s, int flag, const uint8_t conv_id[16], int32_t scroll, const char *draft) {
    if (!s) return -1;
    // A NULL draft is stored as an empty one, and a longer one is cut to MS_DRAFT_MAX bytes, the
    // room the buffer has for it.
    size_t dlen = draft ? strnlen(draft, MS_DRAFT_MAX) : 0;
    uint8_t buf[SESSION_HEAD + MS_DRAFT_MAX];
    byte_writer w = byte_writer_over(buf, sizeof(buf));
    w.u8(SESSION_VERSION);
    w.u8(flag ? 1 : 0);
    if (conv_id)
        w.put(conv_id, ID_LEN);
    else
        w.zeros(ID_LEN);
    // The cast keeps the bits, so a negative position survives: -1 is stored as 0xFFFFFFFF and the
    // load casts it back to -1.
    w.u32((uint32_t)scroll);
    w.u16((uint16_t)dlen);
    w.put(draft, dlen);
    int rc = w.ok() ? ms_seal_ref(s, &SESSION_REF, buf, w.n) : -1;
    crypto_wipe(buf, sizeof(buf));
    return rc;
}

int ms_load_session(ms_store *s, int *flag, uint8_t conv_id[16], int32_t *scroll, char *draft, size_t draft_size) {
    // Every output is optional and is set to its empty value first, so after -1 the caller finds
    // no flag, no conversation, position 0 and an empty draft.
    if (flag) *flag = 0;
    if (conv_id) memset(conv_id, 0, ID_LEN);
    if (scroll) *scroll = 0;
    if (draft && draft_size) draft[0] = 0;
    if (!s) return -1;
    size_t len = 0;
    int status = MS_FILE_MISSING;
    uint8_t *p = ms_open_ref(s, &SESSION_REF, &len, &status);
    if (!p && status == MS_FILE_DAMAGED) {
        char path[MS_FILE_PATH_SIZE];
        // Whether the move worked does not matter to this call: there is no plaintext, and it
        // returns -1 either way.
        if (ms_file_path(s, &SESSION_REF, path, sizeof path) == 0)
            (void)ms_keep_damaged(path, "the open chat and draft");
    }
    if (!p) return -1;
    byte_reader r = byte_reader_over(p, len);
    // The type in the next declaration is written ::conv_id because the parameter of the same name
    // hides it here.
    uint8_t version = 0, on = 0;
    ::conv_id open;
    uint32_t at = 0;
    uint16_t dlen = 0;
    // All fixed fields must read before an output is touched, so a short file or another version
    // leaves the empty values in place.
    if (!r.u8(&version) || version != SESSION_VERSION || !r.u8(&on) || !r.take(open.b, ID_LEN) || !r.u32(&at) ||
        !r.u16(&dlen)) {
        ms_buffer_free(p, len);
        return -1;
    }
    if (flag) *flag = on ? 1 : 0;
    if (conv_id) open.to(conv_id);
    if (scroll) *scroll = (int32_t)at;
    if (draft && draft_size) {
        // The smallest of three limits wins: the stored length, the bytes really left, and the
        // caller's buffer less its final zero. A 500-byte draft read into 256 bytes gives 255 and
        // the terminator.
        size_t n = dlen;
        if (n > r.left) n = r.left;
        if (n > draft_size - 1) n = draft_size - 1;
        memcpy(draft, r.p, n);
        draft[n] = 0;
    }
    ms_buffer_free(p, len);
    return 0;
}
