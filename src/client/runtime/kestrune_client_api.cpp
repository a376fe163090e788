/* The interface's posters: each checks its arguments, fills a command and
 * queues it for the worker. Those that read state first read it and queue
 * in one critical section, so that the worker never sees a command built
 * from state that changed in between. */
#include "kestrune_client_api.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_hidden.h"
#include "msg_members.h"
#include "msg_prefs.h"
#include "record_codec.h"
#include "text_rules.h"

namespace {

/* Length of text when it holds 1 to max bytes, else 0. */
size_t bounded(const char *text, size_t max) {
    if (!text) return 0;
    // Reading stops at max + 1 bytes, enough to tell a text that fits from one too long: with max
    // 4, "abcd" gives 4, while "abcde" gives 5 and so 0. NULL, empty and overlong text all end as
    // 0, so callers need a single test.
    size_t n = strnlen(text, max + 1);
    return n <= max ? n : 0;
}

/* A command of that kind about id (the conversation, instance or invite
 * the kind names, its ID_LEN bytes; NULL: none); NULL when memory is
 * short. */
kestrune_client_cmd *conv_command(uint32_t kind, const uint8_t *id) {
    // A NULL from here may be passed on as it is: push and post_key_locked both turn it into -1,
    // so builders can be nested in the call that posts.
    kestrune_client_cmd *cmd = kestrune_client_command_new(kind);
    if (cmd && id) memcpy(cmd->conv, id, ID_LEN);
    return cmd;
}

/* The same with a copy of text (n bytes). */
kestrune_client_cmd *text_command(uint32_t kind, const uint8_t *id, const char *text, size_t n) {
    kestrune_client_cmd *cmd = conv_command(kind, id);
    if (!cmd) return NULL;
    // The extra byte holds the terminating zero. Only n bytes are taken from text, so a caller may
    // pass a shorter n to cut it, and n of 0 gives an empty string rather than a NULL text.
    cmd->text = (char *)malloc(n + 1);
    if (!cmd->text) {
        q_log(LOG_ERR, "client: no memory for a command's text");
        kestrune_client_command_free(cmd);
        return NULL;
    }
    memcpy(cmd->text, text, n);
    cmd->text[n] = 0;
    return cmd;
}

// For callers that do not hold the mutex; code already inside a critical section uses
// kestrune_client_command_push_locked. After either push no poster here frees the command, even
// when the post is refused: ownership goes with the call.
int push(kestrune_client *c, kestrune_client_cmd *cmd) {
    if (!cmd) return -1;
    return kestrune_client_command_push(c, cmd);
}

/* Our own entry: our id, this device's X25519 key, and the devices of our
 * account from the last own look-up. -1 unless signed in with keys. */
int own_entry_locked(kestrune_client *c, kestrune_member_entry *out) {
    if (c->status.code != KC_STATUS_SIGNED_IN || !c->signin.keys) return -1;
    memset(out, 0, sizeof(*out));
    out->user_id = c->status.user_id;
    memcpy(out->key, c->signin.keys->dh_pub, 32);
    // The count is capped at CS_USER_DEVICES so that the loop below stays inside out->devices
    // whatever the look-up stored.
    uint64_t n = c->own.own_device_count < CS_USER_DEVICES ? c->own.own_device_count : CS_USER_DEVICES;
    out->device_count = n;
    for (uint64_t i = 0; i < n; i++) {
        // Each stored device is 64 bytes: the first 32 go to slot 0, the last 32 to slot 1. This
        // is the layout kestrune_cs_lookup_to_member writes, device key first and signing key
        // second.
        memcpy(out->devices[i][0], c->own.own_devices[i], 32);
        memcpy(out->devices[i][1], c->own.own_devices[i] + 32, 32);
    }
    return 0;
}

/* Gives cmd our entry followed by count given entries. -1 (cmd kept) when
 * not signed in or memory is short. */
int key_members_locked(kestrune_client *c, kestrune_client_cmd *cmd, const kestrune_member_entry *given, size_t count) {
    // One entry more than given, because slot 0 is ours: three given members make a command of
    // four.
    kestrune_member_entry *m = (kestrune_member_entry *)calloc(count + 1, sizeof(*m));
    if (!m) return -1;
    if (own_entry_locked(c, &m[0]) != 0) {
        free(m);
        return -1;
    }
    // With count 0 the given pointer may be NULL, so the copy is skipped.
    if (count) memcpy(&m[1], given, count * sizeof(*m));
    // From here the array belongs to the command. It is a copy, so the caller stays free to
    // release its own list after the post.
    cmd->members = m;
    cmd->member_count = count + 1;
    return 0;
}

// Uses up cmd on every path: queued on success, freed when our own entry cannot be built. A NULL
// cmd from a failed builder is accepted and gives -1. The mutex must be held, as the entry is read
// from the sign-in state and queued in one go.
int post_key_locked(kestrune_client *c, kestrune_client_cmd *cmd, const kestrune_member_entry *given, size_t count) {
    if (!cmd || key_members_locked(c, cmd, given, count) != 0) {
        kestrune_client_command_free(cmd);
        return -1;
    }
    return kestrune_client_command_push_locked(c, cmd);
}

/* Whether the store lists the user among the conversation's members. */
bool listed_member_locked(kestrune_client *c, const conv_id &conv, const user_id &user) {
    // Without a store the count is 0, so nobody is listed and the answer is false.
    const uint32_t n = c->config.store ? ms_conv_member_count(c->config.store, conv.b) : 0;
    for (uint32_t i = 0; i < n; i++) {
        user_id id;
        // A member the store fails to read is passed over, and the search goes on with the next
        // one.
        if (ms_conv_member_at(c->config.store, conv.b, i, id.b, NULL, NULL, NULL) == 0 && id == user) return true;
    }
    return false;
}

// Makes a fresh random key for the conversation and posts it to the members. The list names the
// others only, since post_key_locked puts our own entry in front. If no key can be made, nothing
// is queued.
int post_rekey_locked(kestrune_client *c, const conv_id &conv, const kestrune_member_entry *members, size_t count) {
    kestrune_client_cmd *cmd = conv_command(KC_CMD_REKEY, conv.b);
    if (cmd && crypto_random_key(cmd->key) != 0) {
        kestrune_client_command_free(cmd);
        return -1;
    }
    return post_key_locked(c, cmd, members, count);
}

/* Posters of the commands about one conversation (and one of its members);
 * the public callers refuse a NULL id before they type it. 0 or -1. */
int text_poster(kestrune_client *c, uint32_t kind, const conv_id &conv, const char *text, size_t max) {
    if (!c) return -1;
    // bounded refuses NULL, empty and overlong text alike, so nothing is cut silently on this
    // path.
    size_t n = bounded(text, max);
    if (!n) return -1;
    return push(c, text_command(kind, conv.b, text, n));
}

int conv_poster(kestrune_client *c, uint32_t kind, const conv_id &conv) {
    if (!c) return -1;
    return push(c, conv_command(kind, conv.b));
}

// What flag and value mean depends on the kind: flag carries the posting right or the level, value
// the cutoff of a purge. Callers pass 0 for the one their kind does not use.
int user_poster(kestrune_client *c, uint32_t kind, const conv_id &conv, const user_id &user, uint8_t flag,
                uint64_t value) {
    if (!c) return -1;
    kestrune_client_cmd *cmd = conv_command(kind, conv.b);
    if (!cmd) return -1;
    cmd->user = user;
    cmd->flag = flag;
    cmd->value = value;
    return push(c, cmd);
}

/* Takes a result slot under the mutex. */
template <typename R>
int take_result(kestrune_client *c, R kestrune_client::*record, uint32_t R::*ready, uint8_t R::*value, uint8_t *out) {
    // The pointers to members let one function serve records of different types, here kc_slots and
    // kc_signin, as long as each pairs a ready mark with a one-byte value.
    if (!c) return 0;
    kc_lock(c);
    R &r = c->*record;
    int taken = (r.*ready) != 0;
    if (taken) {
        if (out) *out = r.*value;
        // Clearing the mark hands each result out once: a second call returns 0 and leaves out
        // untouched until a new result is ready. A NULL out still uses the result up.
        r.*ready = 0;
    }
    kc_unlock(c);
    return taken;
}

int is_remembered_locked(const kestrune_client *c, const conv_id &conv) {
    for (uint32_t i = 0; i < c->api.announced_count; i++)
        if (c->api.announced[i] == conv) return 1;
    return 0;
}

// Posts our profile to a conversation at most once while it is remembered, and returns 0 both for
// a new post and for one already made. Once KC_ANNOUNCED_MAX conversations are remembered, a
// further one is still posted but not noted. kestrune_client_save_profile empties the memory, so
// that a changed profile goes out again.
int announce_profile_locked(kestrune_client *c, const conv_id &id) {
    if (!c->config.store) return -1;
    if (is_remembered_locked(c, id)) return 0;
    kestrune_client_cmd *cmd = conv_command(KC_CMD_ANNOUNCE_PROFILE, id.b);
    if (!cmd || kestrune_client_command_push_locked(c, cmd) != 0) return -1;
    /* Remembered only once queued: a refused post is tried again later. */
    if (c->api.announced_count < KC_ANNOUNCED_MAX) c->api.announced[c->api.announced_count++] = id;
    return 0;
}

}  // namespace

/* ---- clock and contact ---- */

uint64_t kc_api_now_ms_locked(const kestrune_client *c) {
    // A clock set in api.clock_ms takes precedence and is used unrounded.
    if (c && c->api.clock_ms) return c->api.clock_ms();
    /* Whole seconds of the engine's wall clock, so that a test pinning the
     * engine's clock pins this one too. */
    return engine_wall_ms() / 1000u * 1000u;
}

void kc_api_note_contact_locked(kestrune_client *c, int arrived) {
    if (!c) return;
    kc_assert_locked(c);
    // contact_ms is a time and a flag in one: 0 means no contact, and both
    // kestrune_client_take_lookup_result and kestrune_client_lookup_pending test it that way.
    // Hence an arrival must never be stored as 0.
    c->api.contact_ms = arrived ? kc_api_now_ms_locked(c) : 0;
    if (arrived && !c->api.contact_ms) c->api.contact_ms = 1; /* "arrived" even on a clock at 0 */
}

/* ---- look-ups, devices and account ---- */

int kestrune_client_lookup_user(kestrune_client *c, const char *name) {
    return kestrune_client_post_lookup(c, name, 0);
}

int kestrune_client_lookup_user_for_chat(kestrune_client *c, const char *name) {
    return kestrune_client_post_lookup(c, name, 1);
}

int kestrune_client_lookup_user_by_id(kestrune_client *c, const uint8_t user_id[16]) {
    if (!c || !user_id) return -1;
    kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_LOOKUP_BY_ID);
    if (!cmd) return -1;
    cmd->user = user_id::from(user_id);
    return push(c, cmd);
}

// Returns 1 and fills out when a result is handed over, else 0 with out untouched. A result that
// is being held stays ready, so the caller simply asks again later.
int kestrune_client_take_lookup_result(kestrune_client *c, kestrune_user_record *out) {
    if (!c || !out) return 0;
    kc_lock(c);
    int taken = 0;
    const kc_lookup_kept *looked = &c->slots.lookup;
    if (looked->ready) {
        uint64_t now = kc_api_now_ms_locked(c);
        // Only a look-up meant to start a chat with somebody else is held, and only until a
        // contact is noted or KC_LOOKUP_HOLD_MS has passed. If the hold were 5000, a result of
        // time 10000 would be kept back at 14000 and given out at 15000. A look-up of ourselves is
        // given out at once.
        int held = looked->start_chat && looked->record.user_id != c->status.user_id && c->api.contact_ms == 0 &&
                   now < looked->time + KC_LOOKUP_HOLD_MS;
        if (!held) {
            *out = looked->record;
            c->slots.lookup.ready = 0;
            taken = 1;
        }
    }
    kc_unlock(c);
    return taken;
}

// Answers 1 once a contact has been noted through kc_api_note_contact_locked, and 0 before that or
// after it was reset.
int kestrune_client_lookup_pending(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    int r = c->api.contact_ms != 0;
    kc_unlock(c);
    return r;
}

void kestrune_cs_lookup_to_member(kestrune_member_entry *out, const kestrune_user_record *rec) {
    if (!out || !rec) return;
    memset(out, 0, sizeof(*out));
    out->user_id = rec->user_id;
    memcpy(out->key, rec->device_key, 32);
    // A count beyond the array is neither followed nor cut: the entry then keeps its user and key,
    // with device_count 0 from the memset above.
    if (rec->device_count > CS_USER_DEVICES) return;
    out->device_count = rec->device_count;
    for (uint64_t i = 0; i < rec->device_count; i++) {
        memcpy(out->devices[i][0], rec->devices[i].device_key, 32);
        memcpy(out->devices[i][1], rec->devices[i].signing_key, 32);
    }
}

int kestrune_client_refresh_own_devices(kestrune_client *c) {
    if (!c) return -1;
    return kestrune_client_post_lookup(c, c->config.user, 0); /* the user name is set at start, never changed */
}

// Either output may be NULL when the caller wants just the other key. Without loaded keys the
// result is -1 and the buffers are left as they were.
int kestrune_client_get_own_device_keys(kestrune_client *c, uint8_t x25519_out[32], uint8_t signing_out[32]) {
    if (!c) return -1;
    kc_lock(c);
    int r = -1;
    if (c->signin.keys && c->signin.keys_loaded) {
        if (x25519_out) memcpy(x25519_out, c->signin.keys->dh_pub, 32);
        if (signing_out) memcpy(signing_out, c->signin.keys->sign_pub, 32);
        r = 0;
    }
    kc_unlock(c);
    return r;
}

int kestrune_client_revoke_device(kestrune_client *c, const uint8_t x25519[32], const uint8_t signing[32]) {
    if (!c || !x25519 || !signing) return -1;
    kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_REVOKE_DEVICE);
    if (!cmd) return -1;
    // The device is named by both its keys, the X25519 key in reference and the signing key in
    // second_device_key; kestrune_client_rekey_without_device fills the same two fields.
    memcpy(cmd->reference, x25519, 32);
    memcpy(cmd->second_device_key, signing, 32);
    return push(c, cmd);
}

int kestrune_client_set_device_name(kestrune_client *c, const char *name) {
    if (!c || !name) return -1;
    char kept[CS_DEVICE_NAME_SIZE];
    // The name is converted first and checked afterwards, so the text that passes name_is_valid is
    // exactly the text that is sent. A name of which nothing remains counts as invalid.
    const size_t n = display_text_copy(name, strnlen(name, KC_TEXT_MAX), kept, sizeof kept);
    if (!n || !name_is_valid(kept, n)) return KC_DEVICE_NAME_INVALID;
    return push(c, text_command(KC_CMD_SET_DEVICE_NAME, NULL, kept, n));
}

int kestrune_client_own_devices_seen(kestrune_client *c, const uint8_t (*keys)[64], size_t count) {
    if (!c || !keys || !count || count > CS_USER_DEVICES) return -1;
    kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_OWN_DEVICES_SEEN);
    if (!cmd) return -1;
    // Room for one 16-byte id per key given; id_count below says how many of the slots are filled.
    cmd->id_list = (uint8_t(*)[16])calloc(count, 16);
    if (!cmd->id_list) {
        kestrune_client_command_free(cmd);
        return -1;
    }
    // id_count moves on only after a successful derivation, so a failed slot is written again by
    // the next key and the list has no gaps. With three keys of which the second fails, the
    // command holds two ids, the first and the third.
    for (size_t i = 0; i < count; i++)
        if (device_id_derive(keys[i], keys[i] + 32, cmd->id_list[cmd->id_count]) == 0) cmd->id_count++;
    return push(c, cmd);
}

int kestrune_client_take_device_result(kestrune_client *c, uint8_t *result) {
    return take_result(c, &kestrune_client::slots, &kc_slots::device_ready, &kc_slots::device_result, result);
}

int kestrune_client_take_delete_result(kestrune_client *c, uint8_t *result) {
    return take_result(c, &kestrune_client::slots, &kc_slots::delete_ready, &kc_slots::delete_result, result);
}

int kestrune_client_take_password_result(kestrune_client *c, uint8_t *result) {
    return take_result(c, &kestrune_client::signin, &kc_signin::password_change_ready,
                       &kc_signin::password_change_result, result);
}

int kestrune_client_delete_account(kestrune_client *c, const char *password) {
    size_t n = bounded(password, KC_PASSWORD_MAX);
    if (!c || !n) return -1;
    kestrune_client_cmd *cmd = text_command(KC_CMD_DELETE_ACCOUNT, NULL, password, n);
    if (!cmd) return -1;
    kc_lock(c);
    // An answer still waiting from an earlier request is dropped in the same critical section as
    // the post. Clearing it after the unlock could wipe the new answer, and not clearing it would
    // let the caller take the old one for the new.
    c->slots.delete_ready = 0;
    int r = kestrune_client_command_push_locked(c, cmd);
    kc_unlock(c);
    return r;
}

int kestrune_client_change_password(kestrune_client *c, const char *old_password, const char *new_password) {
    size_t n_old = bounded(old_password, KC_PASSWORD_MAX), n_new = bounded(new_password, KC_PASSWORD_MAX);
    if (!c || !n_old || !n_new) return -1;
    // The old password travels as the command's text and the new one as second_text; both lengths
    // were checked above, so the strdup below is bounded.
    kestrune_client_cmd *cmd = text_command(KC_CMD_CHANGE_PASSWORD, NULL, old_password, n_old);
    if (!cmd) return -1;
    cmd->second_text = strdup(new_password);
    if (!cmd->second_text) {
        kestrune_client_command_free(cmd);
        return -1;
    }
    kc_lock(c);
    // Cleared together with the post, as in kestrune_client_delete_account, so that the next
    // result taken belongs to this change.
    c->signin.password_change_ready = 0;
    int r = kestrune_client_command_push_locked(c, cmd);
    kc_unlock(c);
    return r;
}

int kestrune_client_post_string_request(kestrune_client *c, const char *text) {
    if (!c) return -1;
    // An empty search is allowed here, so bounded cannot be used: its 0 would not tell empty text
    // from text that is too long. NULL counts as empty.
    const char *t = text ? text : "";
    size_t n = strnlen(t, KC_USER_SEARCH_MAX + 1);
    if (n > KC_USER_SEARCH_MAX) return -1;
    kestrune_client_cmd *cmd = text_command(KC_CMD_SEARCH_USERS, NULL, t, n);
    if (!cmd) return -1;
    kc_lock(c);
    c->pass.user_search_done = 0; /* until the end of this one */
    int r = kestrune_client_command_push_locked(c, cmd);
    kc_unlock(c);
    return r;
}

// 1 when the user search posted last has ended, 0 while it is under way.
// kestrune_client_post_string_request sets it back to 0.
int kestrune_client_get_state(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    int r = c->pass.user_search_done ? 1 : 0;
    kc_unlock(c);
    return r;
}

/* ---- key distribution ---- */

int kestrune_client_create_group(kestrune_client *c, const uint8_t conv[16], const uint8_t key[32],
                                 const kestrune_member_entry *members, size_t count) {
    // A NULL member list is accepted only with a count of 0, which makes a group with our own
    // entry alone.
    if (!c || !conv || !key || (count && !members)) return -1;
    kestrune_client_cmd *cmd = conv_command(KC_CMD_CREATE_GROUP, conv);
    // cmd may be NULL here when memory is short; the test guards this copy, and post_key_locked
    // then returns -1.
    if (cmd) memcpy(cmd->key, key, 32);
    kc_lock(c);
    int r = post_key_locked(c, cmd, members, count);
    kc_unlock(c);
    return r;
}

int kestrune_client_create_channel(kestrune_client *c, const uint8_t conv[16], const uint8_t key[32],
                                   uint8_t visibility, const kestrune_member_entry *members, size_t count,
                                   const uint8_t instance_id[16]) {
    if (!c || !conv || !key || (count && !members)) return -1;
    kestrune_client_cmd *cmd = conv_command(KC_CMD_CREATE_CHANNEL, conv);
    if (cmd) {
        memcpy(cmd->key, key, 32);
        cmd->small_value = visibility;
        if (instance_id) {
            cmd->instance = instance_id::from(instance_id);
            // Set only when an instance id was given, so that the command itself says whether its
            // instance field counts.
            cmd->instance_present = 1;
        }
    }
    kc_lock(c);
    int r = post_key_locked(c, cmd, members, count);
    kc_unlock(c);
    return r;
}

int kestrune_client_post_rekey(kestrune_client *c, const uint8_t conv[16], const kestrune_member_entry *members,
                               size_t count) {
    // The caller gives the list of members but not the key: post_rekey_locked draws a new one for
    // each call.
    if (!c || !conv || (count && !members)) return -1;
    kc_lock(c);
    int r = post_rekey_locked(c, conv_id::from(conv), members, count);
    kc_unlock(c);
    return r;
}

int kc_rekey_without_locked(kestrune_client *c, const conv_id &conv, const user_id &user) {
    kestrune_member_entry *snap = (kestrune_member_entry *)calloc(KC_REKEY_MEMBERS_MAX, sizeof(*snap));
    if (!snap) return -1;
    // The list leaves out the user being removed. One place of KC_REKEY_MEMBERS_MAX is kept for
    // our own entry, which post_key_locked adds, so the command never exceeds that maximum. When
    // nobody is left, the rekey goes ahead only if the store lists the user as a member.
    size_t n = kestrune_client_list_members_locked(c, conv, &user, snap, KC_REKEY_MEMBERS_MAX - 1);
    /* The last other member goes as any other does: the new key is ours
     * alone (as our own leave names nobody), and she reads nothing after it. */
    int r = n || listed_member_locked(c, conv, user) ? post_rekey_locked(c, conv, snap, n) : -1;
    // Released whether or not the post succeeded, as the command carries its own copy.
    free(snap);
    return r;
}

int kestrune_client_rekey_without(kestrune_client *c, const uint8_t conv[16], const uint8_t user_id[16]) {
    if (!c || !conv || !user_id) return -1;
    kc_lock(c);
    int r = kc_rekey_without_locked(c, conv_id::from(conv), user_id::from(user_id));
    kc_unlock(c);
    return r;
}

kestrune_client_cmd *kc_person_notice_locked(kestrune_client *c, const conv_id &conv, const char *format,
                                             const user_id &first, const user_id *second) {
    // The text has room for two full names and about one more name's length for the words of the
    // format.
    char a[KC_PERSON_NAME_SIZE], b[KC_PERSON_NAME_SIZE] = "", text[3 * KC_PERSON_NAME_SIZE];
    (void)kc_user_name_locked(c, first, &conv, a, sizeof a);
    if (second) (void)kc_user_name_locked(c, *second, &conv, b, sizeof b);
    // format must take one string when second is NULL and two otherwise. snprintf returns the
    // length it wanted, not the length it wrote, so the next line limits n: in a buffer of 300
    // bytes a wanted 350 becomes 299.
    const int n = second ? snprintf(text, sizeof text, format, a, b) : snprintf(text, sizeof text, format, a);
    return n > 0 ? text_command(KC_CMD_SEND_NOTICE, conv.b, text, std::min<size_t>((size_t)n, sizeof text - 1)) : NULL;
}

int kestrune_client_remove_member(kestrune_client *c, const conv_id &conv, const user_id &user) {
    if (!c) return -1;
    /* The notice naming who removed whom goes once the server's answer
     * shows the removal (kc_removals_locked), under the new key. */
    const kc_removal_notice wish{conv, user};
    kc_lock(c);
    const int r = kc_rekey_without_locked(c, wish.conv, wish.user);
    // The wish is kept only when the rekey was queued, and under the same lock, so the worker
    // cannot get to the removal before the wish is there.
    if (r == 0) {
        // A full list gives up its oldest wish. With room for three, A B C becomes B C, and the
        // new D makes it B C D.
        if (c->roster.removal_notice_count == KC_REMOVAL_NOTICES_MAX) {
            memmove(&c->roster.removal_notices[0], &c->roster.removal_notices[1],
                    sizeof c->roster.removal_notices[0] * (KC_REMOVAL_NOTICES_MAX - 1));
            c->roster.removal_notice_count--;
        }
        c->roster.removal_notices[c->roster.removal_notice_count++] = wish;
    }
    kc_unlock(c);
    return r;
}

int kc_add_member_locked(kestrune_client *c, const conv_id &conv, const kestrune_member_entry *member) {
    // A conversation without any stored member is refused, since there would be no list to send
    // the key to.
    if (!c->config.store || ms_conv_member_count(c->config.store, conv.b) == 0) return -1;
    kestrune_member_entry *m = (kestrune_member_entry *)calloc(KC_ADD_MEMBER_SNAPSHOT + 1, sizeof(*m));
    if (!m) return -1;
    const user_id added = member->user_id;
    // The newcomer is left out of the stored list and appended once below, so adding somebody
    // already listed does not name her twice. The array has one extra slot for this. Three others
    // give n = 4, and the command ends with five entries, ours first.
    size_t n = kestrune_client_list_members_locked(c, conv, &added, m, KC_ADD_MEMBER_SNAPSHOT);
    m[n++] = *member;
    int r = post_key_locked(c, conv_command(KC_CMD_ADD_MEMBER, conv.b), m, n);
    free(m);
    return r;
}

int kestrune_client_add_member(kestrune_client *c, const uint8_t conv[16], const kestrune_member_entry *member) {
    if (!c || !conv || !member) return -1;
    kc_lock(c);
    int r = kc_add_member_locked(c, conv_id::from(conv), member);
    kc_unlock(c);
    return r;
}

int kestrune_client_approve_join_request(kestrune_client *c, const uint8_t conv[16],
                                         const kestrune_member_entry *member) {
    /* the addition itself tells every member, the newcomer too */
    return kestrune_client_add_member(c, conv, member);
}

int kestrune_client_rekey_without_device(kestrune_client *c, const uint8_t conv[16],
                                         const kestrune_member_entry *members, size_t count, const uint8_t x25519[32],
                                         const uint8_t signing[32]) {
    // Unlike the other key posters this one needs at least one member, because the list is sent as
    // given, without our own entry put in front.
    if (!c || !conv || !members || count == 0 || count > KC_REKEY_MEMBERS_MAX || !x25519 || !signing) return -1;
    kestrune_client_cmd *cmd = conv_command(KC_CMD_REKEY_WITHOUT_DEVICE, conv);
    if (!cmd) return -1;
    cmd->members = (kestrune_member_entry *)malloc(count * sizeof(*members));
    if (!cmd->members) {
        kestrune_client_command_free(cmd);
        return -1;
    }
    memcpy(cmd->members, members, count * sizeof(*members));
    cmd->member_count = count;
    memcpy(cmd->reference, x25519, 32);
    memcpy(cmd->second_device_key, signing, 32);
    return push(c, cmd);
}

int kestrune_client_leave_conv(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return -1;
    const conv_id left = conv_id::from(conv);
    kestrune_client_cmd *cmd = conv_command(KC_CMD_LEAVE, left.b);
    kestrune_member_entry *snap = (kestrune_member_entry *)calloc(KC_REKEY_MEMBERS_MAX, sizeof(*snap));
    // Everything that can fail without the client's state is done before the lock, so a failure
    // here leaves the queue untouched.
    if (!cmd || !snap || crypto_random_key(cmd->key) != 0) {
        kestrune_client_command_free(cmd);
        free(snap);
        return -1;
    }
    kc_lock(c);
    // The full maximum may be used, as no entry of our own is added to a leave.
    size_t n = kestrune_client_list_members_locked(c, left, NULL, snap, KC_REKEY_MEMBERS_MAX);
    kestrune_client_cmd *notice = NULL;
    if (n) {
        cmd->members = snap;
        cmd->member_count = n;
        // The array now belongs to cmd. Setting snap to NULL turns the free at the end into a
        // no-op; otherwise the members would be freed while the command still points to them.
        snap = NULL;
        /* The others are told who left, under the key they still share. */
        notice = kc_person_notice_locked(c, left, KC_LEFT_NOTICE_FORMAT, c->status.user_id, NULL);
    } else {
        crypto_wipe(cmd->key, 32); /* alone: the leave carries no key */
    }
    /* The only admin hands the role over first: the group is never left
     * without one (kestrune_client_conv_successor says to whom). */
    user_id heir;
    int r = 0;
    // The queue order matters: first the admin role, then the notice, last the leave, since the
    // first two need us to be still in the group. A refused post stops those after it.
    if (n && kc_conv_successor_locked(c, left, &heir) == 1) {
        kestrune_client_cmd *hand = conv_command(KC_CMD_SET_MEMBER_LEVEL, left.b);
        if (hand) {
            hand->user = heir;
            hand->flag = ROLE_ADMIN;
        }
        // A command that could not be made counts as a refused post, so the leave does not go out
        // without the handover.
        r = hand ? kestrune_client_command_push_locked(c, hand) : -1;
    }
    if (r != 0) {
        kestrune_client_command_free(notice);
        notice = NULL;
    }
    // A notice that could not be built does not hold up the leave: a NULL notice is skipped and r
    // stays 0.
    if (r == 0 && notice) r = kestrune_client_command_push_locked(c, notice);
    if (r == 0)
        r = kestrune_client_command_push_locked(c, cmd);
    else
        kestrune_client_command_free(cmd);
    kc_unlock(c);
    free(snap);
    return r;
}

/* ---- messages ---- */

int kestrune_client_send_text(kestrune_client *c, const uint8_t conv[16], const char *text) {
    size_t n = bounded(text, KC_TEXT_MAX);
    if (!c || !conv || !n) return -1;
    kestrune_client_cmd *cmd = text_command(KC_CMD_SEND_TEXT, conv, text, n);
    if (!cmd) return -1;
    cmd->value = engine_wall_ms(); /* the time the chat shows while it waits */
    kc_lock(c);
    int r;
    // The identity mark is read in the same critical section as the post, so it cannot change in
    // between. While it is set, sending text fails with -1; with no store there is nothing to
    // check.
    if (c->config.store && ms_conv_identity_changed(c->config.store, conv) == 1) {
        kestrune_client_command_free(cmd);
        r = -1;
    } else {
        r = kestrune_client_command_push_locked(c, cmd);
    }
    kc_unlock(c);
    return r;
}

int kestrune_client_send_notice(kestrune_client *c, const uint8_t conv[16], const char *text) {
    return conv ? text_poster(c, KC_CMD_SEND_NOTICE, conv_id::from(conv), text, KC_TEXT_MAX) : -1;
}

int kestrune_client_send_sticker(kestrune_client *c, const uint8_t conv[16], const char *name, uint32_t pack_version) {
    size_t n = bounded(name, KC_STICKER_NAME_MAX);
    if (!c || !conv || !n) return -1;
    kestrune_client_cmd *cmd = conv_command(KC_CMD_SEND_STICKER, conv);
    if (!cmd) return -1;
    memcpy(cmd->name, name, n);
    cmd->second_value = pack_version;
    return push(c, cmd);
}

int kestrune_client_send_reply(kestrune_client *c, const uint8_t conv[16], const uint8_t quoted_sender[16],
                               uint64_t quoted_id, const char *text) {
    // The limit for a reply is KC_QUOTED_TEXT_MAX, not the KC_TEXT_MAX of a plain message; edits
    // use the same one. The quoted message is named by its sender in user and its id in value.
    size_t n = bounded(text, KC_QUOTED_TEXT_MAX);
    if (!c || !conv || !quoted_sender || !n) return -1;
    kestrune_client_cmd *cmd = text_command(KC_CMD_REPLY, conv, text, n);
    if (!cmd) return -1;
    cmd->user = user_id::from(quoted_sender);
    cmd->value = quoted_id;
    return push(c, cmd);
}

int kestrune_client_edit_message(kestrune_client *c, const uint8_t conv[16], const uint8_t device[32], uint64_t msg_id,
                                 const char *text) {
    size_t n = bounded(text, KC_QUOTED_TEXT_MAX);
    if (!c || !conv || !n) return -1;
    kestrune_client_cmd *cmd = text_command(KC_CMD_EDIT, conv, text, n);
    if (!cmd) return -1;
    // device is optional: with NULL the reference stays as the new command has it. Deletions and
    // reactions treat it the same way.
    if (device) memcpy(cmd->reference, device, 32);
    cmd->value = msg_id;
    return push(c, cmd);
}

int kestrune_client_delete_message(kestrune_client *c, const uint8_t conv[16], const uint8_t sender[16],
                                   const uint8_t device[32], uint64_t msg_id) {
    if (!c || !conv || !sender) return -1;
    kestrune_client_cmd *cmd = conv_command(KC_CMD_DELETE_MESSAGE, conv);
    if (!cmd) return -1;
    cmd->user = user_id::from(sender);
    if (device) memcpy(cmd->reference, device, 32);
    cmd->value = msg_id;
    return push(c, cmd);
}

int kestrune_client_send_reaction(kestrune_client *c, const uint8_t conv[16], const uint8_t sender[16],
                                  const uint8_t device[32], uint64_t msg_id, const char *name, int add) {
    size_t n = bounded(name, KC_REACTION_MAX);
    if (!c || !conv || !sender || !n) return -1;
    kestrune_client_cmd *cmd = text_command(KC_CMD_REACTION, conv, name, n);
    if (!cmd) return -1;
    cmd->user = user_id::from(sender);
    if (device) memcpy(cmd->reference, device, 32);
    cmd->value = msg_id;
    // Any nonzero add becomes 1, so the flag holds just 1 for adding and 0 for taking back.
    cmd->flag = add ? 1 : 0;
    return push(c, cmd);
}

int kestrune_client_reset_dm(kestrune_client *c, const uint8_t conv[16]) {
    return conv ? conv_poster(c, KC_CMD_RESET_DM, conv_id::from(conv)) : -1;
}

int kestrune_client_rename_conv(kestrune_client *c, const uint8_t conv[16], const char *title) {
    if (!c || !conv || !title) return -1;
    // strnlen cuts a title at KC_TEXT_MAX bytes where bounded would refuse it, and an empty title
    // is posted too.
    return push(c, text_command(KC_CMD_RENAME, conv, title, strnlen(title, KC_TEXT_MAX)));
}

int kestrune_client_set_conv_title_local(kestrune_client *c, const uint8_t conv[16], const char *text) {
    if (!c || !conv || !text) return -1;
    return push(c, text_command(KC_CMD_SET_TITLE_LOCAL, conv, text, strnlen(text, KC_TEXT_MAX)));
}

int kestrune_client_set_dm_peer(kestrune_client *c, const uint8_t conv[16], const uint8_t peer[16],
                                const uint8_t identity_key[32]) {
    if (!c || !conv || !peer || !identity_key) return -1;
    kestrune_client_cmd *cmd = conv_command(KC_CMD_SET_DM_PEER, conv);
    if (!cmd) return -1;
    cmd->user = user_id::from(peer);
    memcpy(cmd->key, identity_key, 32);
    return push(c, cmd);
}

int kestrune_client_send_typing(kestrune_client *c, const uint8_t conv[16]) {
    return conv ? conv_poster(c, KC_CMD_TYPING, conv_id::from(conv)) : -1;
}

int kestrune_client_mark_read(kestrune_client *c, const uint8_t conv[16]) {
    return conv ? conv_poster(c, KC_CMD_MARK_READ, conv_id::from(conv)) : -1;
}

int kestrune_client_request_sync(kestrune_client *c) {
    if (!c) return -1;
    return push(c, kestrune_client_command_new(KC_CMD_SYNC));
}

int kestrune_client_announce_profile(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return -1;
    kc_lock(c);
    int r = announce_profile_locked(c, conv_id::from(conv));
    kc_unlock(c);
    return r;
}

// Gives a conversation a local title only if it has none. Returns 1 when a title was queued, 0
// when a name is already there, and -1 on bad arguments or a refused post.
int kestrune_client_ensure_conv_title(kestrune_client *c, const uint8_t conv[16], const char *text) {
    if (!c || !conv || !text || !text[0]) return -1;
    kestrune_client_cmd *cmd = text_command(KC_CMD_SET_TITLE_LOCAL, conv, text, strnlen(text, KC_TEXT_MAX));
    if (!cmd) return -1;
    kc_lock(c);
    char name[64];
    int r;
    // The buffer only serves to see whether a name exists, so it does not matter if a long one
    // does not fit. Testing and posting under one lock keeps a name stored meanwhile from being
    // replaced.
    if (c->config.store && ms_conv_name(c->config.store, conv, name, sizeof(name)) >= 0 && name[0]) {
        kestrune_client_command_free(cmd);
        r = 0;
    } else {
        r = kestrune_client_command_push_locked(c, cmd) == 0 ? 1 : -1;
    }
    kc_unlock(c);
    return r;
}

// Returns 1 when a position was queued, 0 when there is nothing to send or the store is busy, and
// -1 on failure. Since a busy store counts as 0, the caller just tries again at a later frame.
int kestrune_client_send_read_marker(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return -1;
    kestrune_client_cmd *cmd = conv_command(KC_CMD_SEND_READ_POSITION, conv);
    if (!cmd) return -1;
    /* Called by the frame: it does not wait for a commit's disk write. */
    if (!kc_lock_store_write_try(c)) {
        kestrune_client_command_free(cmd);
        return 0;
    }
    int r = -1;
    if (c->config.store) {
        uint64_t newest = 0;
        uint32_t unread = ms_conv_unread_count(c->config.store, conv, c->status.user_id.b, &newest);
        uint64_t position = newest, mark = ms_conv_sync_mark(c->config.store, conv);
        // The position is the later of the newest message and the sync mark. With newest 40, mark
        // 45 and 42 already read, 45 is sent; with newest 40, mark 30 and 40 already read, nothing
        // is.
        if (mark > position) position = mark;
        if (unread == 0 || newest == 0 || position <= ms_conv_read_upto(c->config.store, conv)) {
            r = 0;
        } else {
            /* Queue first: a refused post leaves the mark where it was, so
             * that the next call sends the position. */
            cmd->value = position;
            r = kestrune_client_command_push_locked(c, cmd) == 0 ? 1 : -1;
            // The queue owns the command now, so the pointer is cleared to keep the free at the
            // end from touching it. On the paths that posted nothing, that free releases it.
            cmd = NULL;
            /* the window's thread: stored with the worker's next flush */
            if (r == 1) (void)ms_conv_note_read_upto(c->config.store, conv_id::from(conv), position);
        }
    }
    kc_unlock(c);
    kestrune_client_command_free(cmd);
    return r;
}

int kestrune_client_save_profile(kestrune_client *c, const char *name, const char *about) {
    if (!c || !name || !about) return -1;
    conv_id *ids = (conv_id *)calloc(KC_ANNOUNCED_MAX, sizeof(conv_id));
    if (!ids) return -1;
    kc_lock_store_write(c);
    int r = -1;
    uint32_t n = 0;
    if (c->config.store) {
        int stored = ms_set_profile(c->config.store, name, about);
        // Forgetting who was told must come before the announcements below, or
        // announce_profile_locked would skip every conversation that had the former profile.
        c->api.announced_count = 0;
        if (stored >= 0 && ms_profile_bump_version(c->config.store, kc_api_now_ms_locked(c)) >= 0) {
            /* not to one the server removed: the user is no longer in it */
            n = std::min<uint32_t>(ms_scope_convs(c->config.store, MS_CONVS_JOINED, ids, KC_ANNOUNCED_MAX),
                                   KC_ANNOUNCED_MAX);
            r = 0;
        }
    }
    // The mutex is released before the loop because kestrune_client_announce_profile takes it for
    // each conversation. The return value tells whether the profile was stored, not whether each
    // post was accepted.
    kc_unlock(c);
    /* A conversation whose post is refused stays unremembered, so that a
     * later announcement sends it. */
    for (uint32_t i = 0; i < n; i++)
        (void)kestrune_client_announce_profile(c, ids[i].b);
    free(ids);
    return r;
}

/* ---- members and conversation settings ---- */

int kestrune_client_set_member_can_post(kestrune_client *c, const uint8_t conv[16], const uint8_t user_id[16],
                                        uint8_t can_post) {
    return conv && user_id
               ? user_poster(c, KC_CMD_SET_MEMBER_CAN_POST, conv_id::from(conv), user_id::from(user_id), can_post, 0)
               : -1;
}

int kestrune_client_set_member_level(kestrune_client *c, const uint8_t conv[16], const uint8_t user_id[16],
                                     uint32_t level) {
    // Tested before the value is narrowed to a byte: 256 would otherwise become 0 and pass for a
    // valid level.
    if (level > 3) return -1;
    return conv && user_id
               ? user_poster(c, KC_CMD_SET_MEMBER_LEVEL, conv_id::from(conv), user_id::from(user_id), (uint8_t)level, 0)
               : -1;
}

int kestrune_client_purge_member_messages(kestrune_client *c, const uint8_t conv[16], const uint8_t user_id[16],
                                          uint64_t cutoff) {
    return conv && user_id
               ? user_poster(c, KC_CMD_PURGE_MEMBER_MESSAGES, conv_id::from(conv), user_id::from(user_id), 0, cutoff)
               : -1;
}

int kestrune_client_delete_conv_for_all(kestrune_client *c, const uint8_t conv[16]) {
    return conv ? conv_poster(c, KC_CMD_DELETE_CONV_FOR_ALL, conv_id::from(conv)) : -1;
}

int kestrune_client_deny_join_request(kestrune_client *c, const uint8_t conv[16], const uint8_t user_id[16]) {
    return conv && user_id ? user_poster(c, KC_CMD_DENY_JOIN_REQUEST, conv_id::from(conv), user_id::from(user_id), 0, 0)
                           : -1;
}

int kestrune_client_set_conv_title(kestrune_client *c, const uint8_t conv[16], const char *title) {
    if (!c || !conv) return -1;
    const char *t = title ? title : "";
    size_t n = strnlen(t, KC_TEXT_MAX);
    // An empty title, or NULL, skips the name rules and is posted as empty text; anything else
    // must pass name_is_valid.
    if (n && !name_is_valid(t, n)) return -1;
    return push(c, text_command(KC_CMD_SET_CONV_TITLE, conv, t, n));
}

int kestrune_client_join_channel(kestrune_client *c, const uint8_t conv[16]) {
    return conv ? conv_poster(c, KC_CMD_JOIN_CHANNEL, conv_id::from(conv)) : -1;
}

int kestrune_client_conv_is_quiet_locked(kestrune_client *c, const conv_id &conv) {
    kc_assert_locked(c);
    if (!c->config.store) return 1;
    // Both answers are needed: not 1 with the last argument 0, yet 1 with the last argument 1. So
    // 0 and 1 count as quiet, while 1 and 1, or 0 and 0, do not. Without a store every
    // conversation is quiet.
    return ms_conv_notify_effective(c->config.store, conv.b, 0) != 1 &&
           ms_conv_notify_effective(c->config.store, conv.b, 1) == 1;
}
