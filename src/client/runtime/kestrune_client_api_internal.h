/* The client record's state of the interface's calls; part of the record,
 * guarded by the client's mutex like the rest of it. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "client_session.h"
#include "ids.h"
#include "kestrune_client_api.h"

#define KC_ANNOUNCED_MAX 128
#define KC_MEMBER_LIST_MAX 64
#define KC_UNREAD_MEMO_SLOTS 256

/* What kestrune_client_conv_unread found for one conversation, with
 * everything its answer depends on: while none of it changed the answer is
 * the same, and a window of thousands of unread messages is not read again
 * (and their texts searched for a mention) on every frame. */
struct kc_unread_memo {
    const void *store; /* the store it was read from (NULL: an empty slot) */
    conv_id conv;
    user_id own;
    uint32_t removals, revision, msg_count;
    uint64_t read_upto, newest_id, newest_time;
    uint32_t count;
    uint8_t mention_known, mention;
    char name[65]; /* the name a mention was looked for (when known) */
};

/* A conversation the home list's read found new, and when (engine wall
 * clock, ms). */
#define KC_HOME_NEW_MAX 64
struct kc_home_new {
    conv_id conv;
    uint64_t at;
};

struct kc_api {
    /* Conversations the profile was announced to in this run. */
    conv_id announced[KC_ANNOUNCED_MAX];
    uint32_t announced_count;
    /* Time in ms of the last WIRE_FRAME_SYNC_END or WIRE_FRAME_REFRESH_END of the current session (0
     * before one arrived); the run loop sets it through
     * kc_api_note_contact_locked. */
    uint64_t contact_ms;
    /* Set when the share-presence option changed: the run loop sends it and
     * clears the flag. */
    uint32_t presence_unsent;
    /* Tests only: a replacement of the millisecond clock (NULL: the wall
     * clock in whole seconds times 1000). */
    uint64_t (*clock_ms)(void);
    /* The member list the interface asked for: the conversation, whether
     * its answer is awaited, and the answer's entries with one reset-account
     * mark each (the member list's reply hook fills it through
     * kc_api_members_answer_locked). */
    conv_id members_conv;
    uint32_t members_waiting, members_ready, member_count;
    kestrune_member_entry members[KC_MEMBER_LIST_MAX];
    uint8_t member_reset[KC_MEMBER_LIST_MAX];
    /* kestrune_client_conv_unread's answers, a slot per conversation by a
     * hash of its id (a clash only costs a reading again). */
    kc_unread_memo unread_memo[KC_UNREAD_MEMO_SLOTS];
    /* kestrune_client_home_rows: the store its first read saw (what that
     * store held then counts as old), how many conversations the last read
     * found, and the newest KC_HOME_NEW_MAX conversations found since (a
     * ring from home_new_next) with the time given to the last of them: a
     * conversation without messages is as new as when it appeared. */
    const void *home_store;
    uint32_t home_seen;
    kc_home_new home_new[KC_HOME_NEW_MAX];
    uint32_t home_new_count, home_new_next;
    uint64_t home_new_last;
};

/* ---- engine side (mutex held) ---- */

/* The run loop: arrived 1 when WIRE_FRAME_SYNC_END or WIRE_FRAME_REFRESH_END came, 0 at a new session. */
void kc_api_note_contact_locked(kestrune_client *c, int arrived);
/* A member list as it is read (named: the conversation it names, NULL for
 * none; members and reset marks, count of each): it becomes the interface's
 * list when that is awaited for the conversation named (or none is named)
 * and no newer request is still queued. NULL arrays with count 0 accepted. */
void kc_api_members_answer_locked(kestrune_client *c, const conv_id *named, const kestrune_member_entry *members,
                                  const uint8_t *reset, size_t count);
/* The API's clock in ms (whole seconds times 1000, or the test clock). */
uint64_t kc_api_now_ms_locked(const kestrune_client *c);
/* kestrune_client_peer_typing's answer with the mutex held (also the view
 * snapshot's typing mark), from the typing record
 * (kestrune_client_typing.cpp). */
int kc_typing_shown_locked(kestrune_client *c, const conv_id &conv);
/* kestrune_client_conv_name's answer for a conversation without a display
 * name (out, size > 0, gets its text): a direct chat's peer by the best
 * name known (1, or 0 with the unknown member's form), a group by its
 * other members (1, or 0 and "" while none is listed), -1 and "" for no
 * store or an unknown one. */
int kc_conv_fallback_name_locked(kestrune_client *c, const conv_id &conv, char *out, size_t size);
/* The other user of a direct conversation into peer: its peer identity, or
 * else the one member who is not us; false when neither is known or the
 * conversation is not direct (mutex held, a store open). */
bool kc_direct_peer_locked(kestrune_client *c, const conv_id &conv, user_id &peer);
/* The locked bodies of kestrune_client_rekey_without, add_member and
 * member_devices (same results). */
int kc_rekey_without_locked(kestrune_client *c, const conv_id &conv, const user_id &user);
int kc_add_member_locked(kestrune_client *c, const conv_id &conv, const kestrune_member_entry *member);
int kc_member_devices_locked(kestrune_client *c, const conv_id &conv, uint32_t mask, const kc_role_entry *accounts,
                             size_t account_count, kc_member_changes *out);
/* kestrune_client_conv_successor under the client's mutex. */
int kc_conv_successor_locked(kestrune_client *c, const conv_id &conv, user_id *out);
size_t kestrune_client_list_members_locked(kestrune_client *c, const conv_id &conv, const user_id *excluded,
                                           kestrune_member_entry *out, size_t capacity);
int kestrune_client_conv_own_role_locked(kestrune_client *c, const conv_id &conv);
/* kestrune_client_user_name's answer with the mutex held (out not NULL,
 * size not 0; conv NULL names the user without a conversation's member
 * name). */
int kc_user_name_locked(kestrune_client *c, const user_id &user, const conv_id *conv, char *out, size_t size);
/* kestrune_client_member_name's answer with the mutex held (out not NULL,
 * size not 0). */
int kc_member_name_locked(kestrune_client *c, const conv_id &conv, const user_id &user, char *out, size_t size);
int kestrune_client_conv_is_quiet_locked(kestrune_client *c, const conv_id &conv);
