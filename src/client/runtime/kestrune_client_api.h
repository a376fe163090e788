/* The client API the screens call: posters that queue a command for the
 * worker (0 when queued, -1 otherwise, never the outcome), takers that
 * consume a finished result (1 taken, 0 none), and readers of the record and
 * of the local store. Every function takes the client's mutex itself; none
 * may be called with it held (the *_locked forms are for the engine's own
 * nested calls). A NULL client or a missing required argument is refused
 * with the function's failure value (-1 for posters and status results, 0
 * for counts, flags and sizes unless noted). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "content_records.h"
#include "ids.h"
#include "kestrune_client.h"
#include "message_records.h"

struct ms_msg_view;
struct ms_reaction_count;
struct kestrune_channel_entry;

#define KC_TEXT_MAX 4096
#define KC_QUOTED_TEXT_MAX 4071 /* replies and edits: the 4096 of a content less their head */
#define KC_REACTION_MAX 32
#define KC_STICKER_NAME_MAX 32
#define KC_USER_SEARCH_MAX 512
#define KC_REKEY_MEMBERS_MAX 64
#define KC_ADD_MEMBER_SNAPSHOT 63
#define KC_TYPING_MS 6000u
#define KC_LOOKUP_HOLD_MS 10000u
#define KC_SAFETY_NUMBER_MIN 72
/* The notices of membership changes, each naming the people as
 * kestrune_client_user_name does: one approved joined, a member left, we
 * removed a member. */
#define KC_LEFT_NOTICE_FORMAT "%s left"
#define KC_REMOVED_NOTICE_FORMAT "%s removed %s"

/* ---- look-ups, devices and account ---- */

/* Look-up by name (1 to 32 bytes); the _for_chat form asks to open a chat
 * with the answer. -1 for NULL arguments, a bad length or a refused push. */
int kestrune_client_lookup_user(kestrune_client *c, const char *name);
int kestrune_client_lookup_user_for_chat(kestrune_client *c, const char *name);
/* Look-up by 16-byte user id: 0 or -1 (NULL arguments, refused push). */
int kestrune_client_lookup_user_by_id(kestrune_client *c, const uint8_t user_id[16]);
/* Copies the look-up answer and consumes it: 1; 0 when none is ready or a
 * start-chat answer about another user is held back (until WIRE_FRAME_SYNC_END or WIRE_FRAME_REFRESH_END
 * of this session arrived, at most 10 s). NULL arguments: 0. */
[[nodiscard]] int kestrune_client_take_lookup_result(kestrune_client *c, kestrune_user_record *out);
/* 1 once this session received WIRE_FRAME_SYNC_END or WIRE_FRAME_REFRESH_END; 0 otherwise or for NULL. */
int kestrune_client_lookup_pending(kestrune_client *c);
/* Turns a look-up answer into a member entry (out zeroed first; devices only
 * when the record lists at most 5). Nothing for NULL arguments. */
void kestrune_cs_lookup_to_member(kestrune_member_entry *out, const kestrune_user_record *rec);
/* Looks up our own account so that the run loop refreshes the own device
 * list: 0 or -1. */
int kestrune_client_refresh_own_devices(kestrune_client *c);
/* This device's X25519 and signing public keys (either output may be NULL):
 * 0, or -1 without device keys or a client. */
int kestrune_client_get_own_device_keys(kestrune_client *c, uint8_t x25519_out[32], uint8_t signing_out[32]);
/* Revokes another device of the account by its two public keys: 0 or -1. */
int kestrune_client_revoke_device(kestrune_client *c, const uint8_t x25519[32], const uint8_t signing[32]);
/* Names this device for the account's devices: the name is kept as a
 * peer's name is (control and format characters dropped, cut to 63 bytes
 * on a character) and sealed under the account key for the server. 0 when
 * posted; KC_DEVICE_NAME_INVALID when nothing valid is left of it (empty,
 * only blanks); -1 for a NULL argument or a refused post. */
#define KC_DEVICE_NAME_INVALID (-2)
int kestrune_client_set_device_name(kestrune_client *c, const char *name);
/* The devices (each by its two public keys, X25519 then Ed25519) were
 * shown on the devices screen: they are new no more (written by the
 * worker). 0 when posted, -1 for NULL arguments, a count of 0 or over
 * CS_USER_DEVICES, or a refused post. */
int kestrune_client_own_devices_seen(kestrune_client *c, const uint8_t (*keys)[64], size_t count);
/* Takers of the revocation, account deletion and password change results
 * (result may be NULL): 1 taken, 0 none or NULL client. */
int kestrune_client_take_device_result(kestrune_client *c, uint8_t *result);
int kestrune_client_take_delete_result(kestrune_client *c, uint8_t *result);
int kestrune_client_take_password_result(kestrune_client *c, uint8_t *result);
/* Deletes the account (password 1 to 1024 bytes), clearing the old result in
 * the same critical section: 0 or -1. The worker first tells each
 * conversation the account shares with others (at most 32) that it goes;
 * their members' devices say so once the server no longer lists it. */
int kestrune_client_delete_account(kestrune_client *c, const char *password);
/* Changes the password (both 1 to 1024 bytes), clearing the old result in
 * the same critical section: 0 or -1. */
int kestrune_client_change_password(kestrune_client *c, const char *old_password, const char *new_password);
/* User search with a text of at most 512 bytes (NULL: empty): 0 or -1. Its
 * end comes as a KC_EVENT_USER_SEARCH event. */
int kestrune_client_post_string_request(kestrune_client *c, const char *text);
/* 1 when the newest user search has ended; 0 before, otherwise or for NULL. */
int kestrune_client_get_state(kestrune_client *c);

/* ---- new conversations: the id and the key are drawn here ---- */

/* Results of the three below besides 0: no random bytes for the id or key,
 * a channel without a name, and (-1) a post that was refused. */
#define KC_NEW_CONV_NO_KEY (-2)
#define KC_NEW_CONV_NO_NAME (-3)
/* What a result of the three below means, in words; never NULL. */
const char *kestrune_client_new_conv_text(int result);
/* A group of the given members (1 to 63 entries, ours goes first) named
 * name (NULL or empty: none): 0 with its id in conv_out (not NULL). Signed
 * in only. */
int kestrune_client_new_group(kestrune_client *c, const kestrune_member_entry *members, size_t count, const char *name,
                              conv_id *conv_out);
/* A channel (visibility 1 public) of the instance (NULL: none) named name,
 * with the shared title title (NULL or empty: none; a private channel gets
 * none, as it is not listed): 0 with its id in conv_out (not NULL). A NULL,
 * empty or all-space name is refused with KC_NEW_CONV_NO_NAME before
 * anything is drawn. */
int kestrune_client_new_channel(kestrune_client *c, uint8_t visibility, const instance_id *instance, const char *name,
                                const char *title, conv_id *conv_out);
/* A direct chat with the looked-up user: 1 with the id of the direct
 * conversation that exists (its local name set when it has none), 0 with
 * the id of a new one (local name, when given, and the peer's identity set),
 * -1 or KC_NEW_CONV_NO_KEY. rec must be a valid look-up answer and conv_out
 * not NULL. */
int kestrune_client_start_chat(kestrune_client *c, const kestrune_user_record *rec, const char *local_name,
                               conv_id *conv_out);

/* ---- the role sync ---- */

/* Brings the members of conv in line with the holders of the roles in mask
 * (the conversation's auto-join roles; role-1 members and we stay) on the
 * worker: it asks for the account list, then makes one change a run, a
 * removal (a rekey without that member) or else the addition of one holder
 * (looked up by id, 20 s at most). Its end comes as KC_EVENT_ROLE_SYNC with
 * this call's request id. 0 started; -1 for NULL arguments, while a run is
 * on, or when the account list could not be asked for. */
#define KC_ROLE_SYNC_TIMEOUT_MS 20000u
int kestrune_client_sync_roles(kestrune_client *c, const conv_id &conv, uint32_t mask);

/* ---- conversations and messages (posters unless noted) ---- */

/* The key posters: refused (-1) unless the status is signed in. Our own
 * entry goes first, the caller's entries after it; a fresh key is drawn
 * for a rekey. members may be NULL when count is 0. */
int kestrune_client_create_group(kestrune_client *c, const uint8_t conv[16], const uint8_t key[32],
                                 const kestrune_member_entry *members, size_t count);
/* instance_id may be NULL. */
int kestrune_client_create_channel(kestrune_client *c, const uint8_t conv[16], const uint8_t key[32],
                                   uint8_t visibility, const kestrune_member_entry *members, size_t count,
                                   const uint8_t instance_id[16]);
int kestrune_client_post_rekey(kestrune_client *c, const uint8_t conv[16], const kestrune_member_entry *members,
                               size_t count);
/* Rekeys with the members of the store less us and user_id: -1 also when
 * nobody remains. */
int kestrune_client_rekey_without(kestrune_client *c, const uint8_t conv[16], const uint8_t user_id[16]);
/* Removes a member: kestrune_client_rekey_without; once the server's
 * answer shows the removal (KC_EVENT_REMOVAL, result 0) the notice
 * KC_REMOVED_NOTICE_FORMAT with our name and theirs goes under the new key
 * (the removed member does not read it). 0 when the re-key was queued; -1
 * for a NULL argument or when the re-key was refused (nothing queued). */
int kestrune_client_remove_member(kestrune_client *c, const conv_id &conv, const user_id &user);
/* Shares the key with our entry, up to 63 current members and the new one
 * last (a member added back gets a new key); the worker then tells every
 * member, the newcomer too, who was added (or added back) by whom, in a
 * content each device words as its notice. -1 without an open store or
 * members. */
int kestrune_client_add_member(kestrune_client *c, const uint8_t conv[16], const kestrune_member_entry *member);
/* A join request approved: add_member. */
int kestrune_client_approve_join_request(kestrune_client *c, const uint8_t conv[16],
                                         const kestrune_member_entry *member);
/* 1 to 64 entries and the device's two keys: 0 or -1. */
int kestrune_client_rekey_without_device(kestrune_client *c, const uint8_t conv[16],
                                         const kestrune_member_entry *members, size_t count, const uint8_t x25519[32],
                                         const uint8_t signing[32]);
/* With others the notice KC_LEFT_NOTICE_FORMAT with our name goes first,
 * then the worker sends them a fresh key; alone, a key frame that names
 * nobody tells the server we left. Then it deletes the conversation. The
 * only admin of a group first makes kestrune_client_conv_successor's
 * member admin. 0 or -1 (nothing queued). */
int kestrune_client_leave_conv(kestrune_client *c, const uint8_t conv[16]);
/* Who takes the admin role when we leave: 1 with that member in *out (may
 * be NULL) when we are the only admin of a group or channel that has
 * others (the first moderator listed, else the member listed longest, one
 * whose removal is on its way skipped); 0 when leaving hands nothing over
 * (another admin stays, we are no admin, nobody can take over, or it is a
 * direct chat); -1 for a NULL client, no store or not signed in. */
int kestrune_client_conv_successor(kestrune_client *c, const conv_id &conv, user_id *out);
/* Texts and notices of 1 to 4096 bytes; a text is refused while the
 * conversation's verified peer identity has changed. A text accepted (0)
 * is in the account's store at once, waits in the chat as "Sending…"
 * (kestrune_client_waiting_text_at) and goes out in the order typed, also
 * after a close or a kill; one refused (-1: 256 commands wait, or the
 * store could not take it) is not kept, and the caller still holds it. */
int kestrune_client_send_text(kestrune_client *c, const uint8_t conv[16], const char *text);
int kestrune_client_send_notice(kestrune_client *c, const uint8_t conv[16], const char *text);
/* Sticker name of 1 to 32 bytes. */
int kestrune_client_send_sticker(kestrune_client *c, const uint8_t conv[16], const char *name, uint32_t pack_version);
/* Reply text of 1 to 4071 bytes. */
int kestrune_client_send_reply(kestrune_client *c, const uint8_t conv[16], const uint8_t quoted_sender[16],
                               uint64_t quoted_id, const char *text);
/* Edit of our message (text 1 to 4071 bytes); device may be NULL (zero). */
int kestrune_client_edit_message(kestrune_client *c, const uint8_t conv[16], const uint8_t device[32], uint64_t msg_id,
                                 const char *text);
int kestrune_client_delete_message(kestrune_client *c, const uint8_t conv[16], const uint8_t sender[16],
                                   const uint8_t device[32], uint64_t msg_id);
/* Reaction name of 1 to 32 bytes; add non-zero adds, zero removes. */
int kestrune_client_send_reaction(kestrune_client *c, const uint8_t conv[16], const uint8_t sender[16],
                                  const uint8_t device[32], uint64_t msg_id, const char *name, int add);
int kestrune_client_reset_dm(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_rename_conv(kestrune_client *c, const uint8_t conv[16], const char *title);
int kestrune_client_set_conv_title_local(kestrune_client *c, const uint8_t conv[16], const char *text);
int kestrune_client_set_dm_peer(kestrune_client *c, const uint8_t conv[16], const uint8_t peer[16],
                                const uint8_t identity_key[32]);
int kestrune_client_send_typing(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_mark_read(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_request_sync(kestrune_client *c);
/* Once per conversation and run: 0 queued or already announced, -1 without
 * a store or when refused (then a later call tries again). */
int kestrune_client_announce_profile(kestrune_client *c, const uint8_t conv[16]);
/* 0 when the conversation has a local name, 1 when the name was queued, -1
 * when refused (also for an empty text). */
int kestrune_client_ensure_conv_title(kestrune_client *c, const uint8_t conv[16], const char *text);
/* 1 when the read position was queued and the read mark raised, 0 when
 * there was nothing to mark or the worker was writing a commit (never
 * waits for one: the next call marks it), -1 when refused (the mark stays). */
int kestrune_client_send_read_marker(kestrune_client *c, const uint8_t conv[16]);
/* Stores name and about, bumps the profile version and announces it to
 * every conversation (at most 128): 0, or -1 when the store refused. */
int kestrune_client_save_profile(kestrune_client *c, const char *name, const char *about);
/* Reactions on one message (device may be NULL): their number, at most
 * capacity; 0 without a store. */
size_t kestrune_client_get_reactions(kestrune_client *c, const uint8_t conv[16], const uint8_t sender[16],
                                     const uint8_t device[32], uint64_t msg_id, struct ms_reaction_count *out,
                                     size_t capacity);

/* ---- members and conversation settings ---- */

/* can_post 0 mutes, 1 lets post. */
int kestrune_client_set_member_can_post(kestrune_client *c, const uint8_t conv[16], const uint8_t user_id[16],
                                        uint8_t can_post);
/* level 0 to 3. */
int kestrune_client_set_member_level(kestrune_client *c, const uint8_t conv[16], const uint8_t user_id[16],
                                     uint32_t level);
int kestrune_client_purge_member_messages(kestrune_client *c, const uint8_t conv[16], const uint8_t user_id[16],
                                          uint64_t cutoff);
int kestrune_client_delete_conv_for_all(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_deny_join_request(kestrune_client *c, const uint8_t conv[16], const uint8_t user_id[16]);
/* NULL or empty clears the title; a non-empty one must be a valid name. */
int kestrune_client_set_conv_title(kestrune_client *c, const uint8_t conv[16], const char *title);
int kestrune_client_join_channel(kestrune_client *c, const uint8_t conv[16]);
/* Member list (KC_CMD_REQUEST_MEMBERS): empties the last list, waits for the answer for
 * conv and queues the request, all under one lock, so that a second
 * conversation's request never shows the first one's members. -1 for NULL
 * or a refused post (the list stays empty and nothing is awaited). */
int kestrune_client_request_members(kestrune_client *c, const uint8_t conv[16]);
/* 1 when the awaited member list arrived; 0 otherwise or for NULL. */
int kestrune_client_member_list_ready(kestrune_client *c);
/* Copies min(count, capacity) entries when ready: their number; 0 when not
 * ready or for NULL. Does not consume. */
size_t kestrune_client_get_member_list(kestrune_client *c, kestrune_member_entry *out, size_t capacity);
/* 1 when the list is ready and the user's entry carries the reset-account
 * mark; 0 otherwise or for NULL. */
int kestrune_client_member_was_reset(kestrune_client *c, const uint8_t user_id[16]);

/* ---- member sets ---- */

#define KC_IDSET_MAX 64

typedef struct kc_idset {
    uint8_t ids[KC_IDSET_MAX][16];
    uint32_t count;
} kc_idset;

/* An account or member with its role. */
typedef struct kc_role_entry {
    user_id user;
    uint8_t role;
} kc_role_entry;

typedef struct kc_member_changes {
    kc_idset add;
    kc_idset remove;
    int overflow; /* some set could not hold every id */
} kc_member_changes;

/* Appends id unless present; sets *overflow (may be NULL) when the set is
 * full. */
void idset_add(kc_idset *set, const uint8_t id[16], int *overflow);
/* out->add = a less b; out->remove = ids of b in neither a nor keep. */
void idset_diff(const kc_idset *a, const kc_idset *b, const kc_idset *keep, kc_member_changes *out);
/* The changes that make the members those accounts whose role bit is in
 * mask, keeping role-1 members and own_id. */
void member_changes(uint32_t mask, const kc_role_entry *accounts, size_t account_count, const kc_role_entry *members,
                    size_t member_count, const uint8_t own_id[16], kc_member_changes *out);
/* member_changes over the stored members (1 to 64) and our id: 0, or -1
 * without a store, signed-in id or members. */
int kestrune_client_member_devices(kestrune_client *c, const uint8_t conv[16], uint32_t mask,
                                   const kc_role_entry *accounts, size_t account_count, kc_member_changes *out);
/* Member entries of the store except us and excluded (may be NULL): their
 * number, at most capacity; 0 without a store. */
size_t kestrune_client_list_members(kestrune_client *c, const uint8_t conv[16], const uint8_t excluded[16],
                                    kestrune_member_entry *out, size_t capacity);

/* ---- presence, notifications, receipts ---- */

/* Sets the share-presence option; the run loop sends it on its next pass. */
void kestrune_client_set_share_presence(kestrune_client *c, int share);
/* The option; 1 without a client. */
int kestrune_client_get_share_presence(kestrune_client *c);
int kestrune_client_get_option_flag(kestrune_client *c);
void kestrune_client_set_option_flag(kestrune_client *c, int on);
/* 1 when conv is the conversation of the newest typing notice, that notice
 * is less than KC_TYPING_SHOWN_MS old, and no message or edit by its sender
 * (by any other member when the notice does not name one) has come in conv
 * since; 0 otherwise or for NULL. */
#define KC_TYPING_SHOWN_MS 6000u
int kestrune_client_peer_typing(kestrune_client *c, const uint8_t conv[16]);
/* The online byte (peer_presence) or last-seen value (peer_last_seen) of
 * the peer of a direct conversation known to the store, from the run loop's
 * presence copy (kept across connections; a lost connection turns every
 * peer offline, last seen then); 0 otherwise or for NULL. */
int kestrune_client_peer_presence(kestrune_client *c, const uint8_t conv[16]);
uint64_t kestrune_client_peer_last_seen(kestrune_client *c, const uint8_t conv[16]);
/* Queues the channel-list request (KC_CMD_LIST_CHANNELS) after clearing the last list,
 * under one lock; -1 for NULL or a refused post (the list stays cleared). */
int kestrune_client_request_channel_list(kestrune_client *c);
/* 1 when the requested channel list arrived; 0 otherwise or for NULL. */
int kestrune_client_channel_list_ready(kestrune_client *c);
/* Copies min(count, cap) entries of a ready list to out and returns their
 * number; 0 when not ready or for NULL. Does not consume the list. */
size_t kestrune_client_get_channel_list(kestrune_client *c, struct kestrune_channel_entry *out, size_t cap);
/* 1 when the list is ready and holds conv; 0 otherwise or for NULL. */
int kestrune_client_channel_listed(kestrune_client *c, const uint8_t conv[16]);
/* Vanish timer: request (KC_CMD_REQUEST_VANISH_TIMER) and set (KC_CMD_SET_VANISH_TIMER) of a conversation's
 * timer, or the account default when conv is NULL; each clears the ready
 * flag under the same lock as the post. -1 for NULL c or a refused post. */
int kestrune_client_request_vanish_timer(kestrune_client *c, const uint8_t *conv);
int kestrune_client_set_vanish_timer(kestrune_client *c, const uint8_t *conv, uint32_t value);
/* 1 when the timer's answer arrived; 0 otherwise or for NULL. */
int kestrune_client_vanish_timer_ready(kestrune_client *c);
/* 1 with the answer when ready (each output may be NULL; conv_out is written
 * only when the answer names a conversation); 0 otherwise. Does not consume. */
int kestrune_client_get_vanish_timer(kestrune_client *c, int *conv_present, uint8_t conv_out[16], uint32_t *value);
/* Option mask: request (KC_CMD_REQUEST_CONV_FLAGS) and set (KC_CMD_SET_CONV_FLAGS) of a conversation's mask;
 * each clears the ready flag under the same lock as the post. -1 for NULL
 * or a refused post. */
int kestrune_client_request_conv_flags(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_set_conv_flags(kestrune_client *c, const uint8_t conv[16], uint32_t mask);
/* 1 when the mask's answer arrived; 0 otherwise or for NULL. */
int kestrune_client_conv_flags_ready(kestrune_client *c);
/* 1 with the answer when ready (outputs may be NULL); 0 otherwise. Does not
 * consume. */
int kestrune_client_get_conv_flags(kestrune_client *c, uint8_t conv_out[16], uint32_t *mask);
/* Change counters for the screens, which reload when a value differs from
 * the one they saw last: conversations (records added, removed or changed)
 * and stored messages (added, edited, deleted, reacted to). 0 for NULL or
 * without a store. */
uint32_t kestrune_client_conv_generation(kestrune_client *c);
uint32_t kestrune_client_message_generation(kestrune_client *c);
/* Change counter of the read positions (this device's reading and the
 * marks the server moves from the account's other devices): the unread
 * counts change with it though no stored message does. 0 for NULL or
 * without a store. */
uint32_t kestrune_client_read_mark_generation(kestrune_client *c);
/* Seconds since the last WIRE_FRAME_SYNC_END or WIRE_FRAME_REFRESH_END; -1 when none arrived or for
 * NULL; 0 when that time lies ahead of the clock. */
int64_t kestrune_client_seconds_since_contact(kestrune_client *c);
/* Takes the oldest notification (out may be NULL): 1, or 0 when empty. */
int kestrune_client_pop_notification(kestrune_client *c, kestrune_notification *out);
/* Takes up to capacity of the oldest notifications under one hold of the
 * mutex (out may be NULL: they are only dropped, wiped): how many were
 * taken, 0 for NULL or when empty. A window draining many at once waits for
 * the lock once instead of once per notification. */
size_t kestrune_client_take_notifications(kestrune_client *c, kestrune_notification *out, size_t capacity);
int kestrune_client_has_notifications(kestrune_client *c);
/* The callback runs on the worker after a pass that brought notifications,
 * outside the mutex. It must not block: hand off only (an Allegro user
 * event, a flag); it may call this API but never free the client, and one
 * that waits for the interface thread deadlocks against free's join. */
void kestrune_client_set_notify_callback(kestrune_client *c, void (*cb)(void *user), void *user);
/* The window's wake: cb runs on the client's threads (the worker, a job)
 * after something the window reads may have changed (the status, the
 * store, an answer or notification waiting, a job's state, what the
 * server sent), once until the window's next per-frame read of the client
 * (kestrune_client_frame_status); never for changes made on the thread
 * that set it (the window's own). It may run with the client's mutex
 * held: it must only hand off (an Allegro user event) and never call this
 * API. cb NULL stops it. */
void kestrune_client_set_change_callback(kestrune_client *c, void (*cb)(void *user), void *user);
/* 1 accepted, 0 refused, -1 no receipt held (or NULL). */
int kestrune_client_message_receipt(kestrune_client *c, const uint8_t conv[16], uint64_t sequence);
/* 1 while the connection is signed in and sends again the own messages an
 * earlier one left "not confirmed" (its catch-up runs, or they go out a
 * few at a time): those still "not confirmed" are on their way, not
 * stuck. 0 otherwise and for NULL. */
int kestrune_client_resending(kestrune_client *c);

/* ---- conversations (store pass-throughs) ---- */

/* Every conversation the store holds, hidden ones too: what lists them to
 * the user or decides whether they are in one reads kestrune_client_convs. */
uint32_t kestrune_client_conv_count(kestrune_client *c);
int kestrune_client_conv_id_at(kestrune_client *c, uint32_t index, uint8_t out[16]);
/* The id at index and whether the conversation's history was cleared, by
 * index in one call (for lists that walk every conversation each frame): 1
 * cleared, 0 not, -1 for NULL arguments, no store or an index past the end. */
int kestrune_client_conv_id_cleared_at(kestrune_client *c, uint32_t index, conv_id *out);
/* Which conversations are the user's. One the server removed (the user
 * left it on another device, was removed, or it was deleted for everyone)
 * stays in the store with its history, hidden: it counts as neither. */
#define KC_CONVS_JOINED 0 /* every conversation the user is still in */
#define KC_CONVS_LISTED 1 /* of those, the ones the home list shows (history not cleared) */
/* The scope's conversation ids in the store's order, up to max into out (out
 * may be NULL with max 0, to count), under one hold of the mutex; how many
 * there are, which may pass max. 0 for NULL, no store or another scope. */
uint32_t kestrune_client_convs(kestrune_client *c, int scope, conv_id *out, uint32_t max);
/* 1 when the conversation is one of the scope's; 0 when not, for NULL, no
 * store or another scope. */
int kestrune_client_conv_in_scope(kestrune_client *c, const conv_id &conv, int scope);
int kestrune_client_conv_kind(kestrune_client *c, const uint8_t conv[16]);
/* The conversation's name as shown: for a direct conversation its peer as
 * kestrune_client_user_name names them (the same on every screen, however
 * the chat began; never the shared title), or, while the peer is not
 * known, the peer's display name or the local name; for others the first
 * non-empty of shared title, peer display name, local name. 0, or -1 when
 * none is known, an argument is missing or there is no store (out emptied
 * first when it is given). */
int kestrune_client_conv_display_name(kestrune_client *c, const uint8_t conv[16], char *out, size_t size);
/* 1 when another member removed us from the conversation (the server
 * said so, naming them): it stays with its history, but nothing more can
 * be sent in it until we are added again; 0 otherwise, for NULL or without
 * a store. */
int kestrune_client_conv_removed(kestrune_client *c, const conv_id &conv);
int kestrune_client_conv_local_name(kestrune_client *c, const uint8_t conv[16], char *out, size_t size);
/* 1 when the shared title is non-empty (out emptied first). */
int kestrune_client_conv_group_title(kestrune_client *c, const uint8_t conv[16], char *out, size_t size);
int kestrune_client_conv_peer_profile(kestrune_client *c, const uint8_t conv[16], char *name, size_t name_size,
                                      char *about, size_t about_size);
uint32_t kestrune_client_conv_member_count(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_conv_member(kestrune_client *c, const uint8_t conv[16], uint32_t index, uint8_t user_id[16],
                                uint8_t identity_key[32], uint8_t key[32], uint8_t *role);
int kestrune_client_conv_member_muted(kestrune_client *c, const uint8_t conv[16], uint32_t index);
/* What a member's row says beside the name (kestrune_client_member_marks):
 * our removal of them waits for the server's answer (our new key without
 * them has not been answered yet; its end comes as KC_EVENT_REMOVAL); the
 * server lists them (or our own user) with another identity key than the
 * one this device trusts for them, which was refused (the member keeps the
 * trusted key and gets no device the other one signed). */
#define KC_MEMBER_REMOVAL_PENDING 1u
#define KC_MEMBER_IDENTITY_REFUSED 2u
/* The KC_MEMBER_* marks of the user in the conversation; 0 for none, no
 * store or NULL. */
uint32_t kestrune_client_member_marks(kestrune_client *c, const conv_id &conv, const user_id &user);
/* A member's name as kestrune_client_user_name gives it: 1 with a name; 0
 * with out emptied when nothing is known; -1 for a non-member, no store or
 * a missing argument. */
int kestrune_client_member_name(kestrune_client *c, const uint8_t conv[16], const uint8_t user_id[16], char *out,
                                size_t size);
/* Room for a person's name as kestrune_client_user_name gives it, with
 * the user name that may stand beside it. */
#define KC_PERSON_NAME_SIZE 104
/* What an unknown user is called: the first four bytes of the id. */
#define KC_UNKNOWN_MEMBER_FORMAT "Member %02x%02x%02x%02x"
/* How every screen names a person (conv, when not NULL, is the
 * conversation the user is seen in): for the signed-in user our display
 * name or else the user name we signed in with; for anyone else the name
 * they last gave themselves wherever it came (a group, a direct chat), else
 * their user name as the server named them or as it was looked up, and,
 * when someone else this device knows (us too) is shown by a name that
 * could pass for theirs (names_confusable), their user name beside it in
 * brackets ("Alice (alice2)"; the first four bytes of the id when the user
 * name is not known). 1 with a name; 0 with KC_UNKNOWN_MEMBER_FORMAT when
 * nothing is known (also without a store); -1 for a NULL client or out,
 * or size 0. Names are cut on a character to fit, the name before
 * what stands beside it. */
int kestrune_client_user_name(kestrune_client *c, const user_id &user, const conv_id *conv, char *out, size_t size);
/* Who a notice that names someone by text means, as this device names
 * them now: 2 when the text is the signed-in user's user name or shown
 * name (the window says "You"); 1 with out set to kestrune_client_user_name
 * of the member of conv whose user name or shown name it is; 0 (out
 * emptied) when it names none; -1 for a missing argument or no store. A
 * join notice names the member as the approving device knew them, often
 * only by user name. */
int kestrune_client_notice_person(kestrune_client *c, const conv_id &conv, const char *text, size_t length, char *out,
                                  size_t size);
/* A conversation's name: kestrune_client_conv_display_name's when it has
 * one (1); else, for a direct conversation, its other user's name as
 * kestrune_client_user_name gives it (1, or 0 with the unknown-member text);
 * else, for a group without a title, its other members named so, the first
 * three and how many more ("Bob, Carol, Dave +2"; 1), or 0 with out emptied
 * while no other member is listed. -1 for an unknown conversation, no store
 * or a missing argument (out emptied when given). */
int kestrune_client_conv_name(kestrune_client *c, const conv_id &conv, char *out, size_t size);
/* Our role byte; -1 when not a member (also once removed from it, its
 * member list kept for the history naming us still) or no store. */
int kestrune_client_conv_own_role(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_conv_am_admin(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_conv_is_locked(kestrune_client *c, const uint8_t conv[16]);
uint32_t kestrune_client_conv_revision(kestrune_client *c, const uint8_t conv[16]);
/* The server sequence every other member read up to (0: none, also
 * without a store): an own message whose server sequence is known and at
 * or below it was read by all of them. */
uint64_t kestrune_client_conv_seen_upto(kestrune_client *c, const uint8_t conv[16]);
/* Unread count; *mention (may be NULL) 1 when an unread text or reply
 * mentions our display name (or user name). 0 without a store. */
uint32_t kestrune_client_conv_unread(kestrune_client *c, const uint8_t conv[16], int *mention);
/* One conversation with unread messages, as kestrune_client_unread_list
 * gives it: kestrune_client_conv_unread's count and mention, and
 * kestrune_client_conv_kind's kind. */
typedef struct kestrune_unread_entry {
    conv_id conv;
    uint32_t count;
    int mention;
    int kind;
} kestrune_unread_entry;
/* Every conversation of the home list (KC_CONVS_LISTED), in the store's
 * order, that has unread messages and whose notifications are not off
 * (kestrune_client_conv_notify_effective with 0 is not 1), read under one
 * hold of the mutex: at most capacity written, their number returned (0 for
 * NULL or no store). */
size_t kestrune_client_unread_list(kestrune_client *c, kestrune_unread_entry *out, size_t capacity);
/* What the home list draws of one conversation, copied with every other
 * listed one under one hold of the mutex (kestrune_client_home_rows), so
 * that its frame takes the lock once however many rows it has. Each field
 * holds what the single reader named beside it returns at that moment. */
typedef struct kestrune_home_row {
    conv_id conv;
    /* Newest activity in ms since 1970, the list's order (greater is
     * newer): the newest stored message's server time, or its sender's
     * time while the server has not ordered it yet (an own message just
     * sent). Without messages: when a read of this store first found it
     * (one made or joined since the first read), else the newest server
     * time seen for it; 0 when neither is known. */
    uint64_t activity;
    int kind;                       /* kestrune_client_conv_kind */
    uint32_t member_count;          /* kestrune_client_conv_member_count */
    int name_result;                /* kestrune_client_conv_name */
    char name[KC_PERSON_NAME_SIZE]; /* its text: a peer's whole name, with what stands beside it */
    int peer_presence;              /* kestrune_client_peer_presence */
    int notify;                     /* kestrune_client_conv_notify_effective with 0 (1: muted) */
    uint32_t muted_unread;          /* kestrune_client_conv_unread (no mention) when notify is 1, else 0 */
    int blocked;                    /* kestrune_client_is_blocked */
    int locked;                     /* kestrune_client_conv_is_locked */
    uint16_t join_requests;         /* kestrune_client_join_requests */
    uint32_t message_count;         /* kestrune_client_message_count */
    int last_result;                /* kestrune_client_message_at of the newest (-1 without messages) */
    struct ms_msg_view last;        /* the message it gave (a decrypted text) */
    int avatar_result;              /* kestrune_client_get_group_avatar_desc, else (not 1) ..._peer_avatar_desc */
    media_desc avatar;              /* the descriptor it gave */
} kestrune_home_row;
/* The home list's read: a row for each conversation the list shows (those
 * whose history was not cleared and that the server did not remove), the first capacity of them in the
 * store's order, under one hold of the mutex; only the newest message of
 * each is read. order (capacity entries) gets the rows' indices newest
 * activity first, rows of equal activity in the store's order. *total
 * (may be NULL) gets how many conversations are listed, which may pass
 * capacity: the caller asks again with more room (rows and order may be
 * NULL with capacity 0, to learn it). Returns the rows written: 0 for
 * NULL rows or order with a capacity, or no client or store (*total 0).
 * The rows hold decrypted texts: the caller wipes them. */
size_t kestrune_client_home_rows(kestrune_client *c, kestrune_home_row *rows, uint32_t *order, size_t capacity,
                                 uint32_t *total);
int kestrune_client_find_dm_conv(kestrune_client *c, const uint8_t user_id[16], uint8_t out[16]);
/* What the chat screen reads of its open conversation every frame, copied
 * under one hold of the mutex, so that a frame takes the lock once for all
 * of it and sees one consistent state. Each field holds what the single
 * reader named beside it returns at that moment (its result and, where it
 * has one, its text). */
typedef struct kestrune_chat_header {
    int name_result;                /* kestrune_client_conv_display_name */
    char name[KC_PERSON_NAME_SIZE]; /* its text (the title): a peer's whole name, with what stands beside it */
    int removed;                    /* kestrune_client_conv_removed */
    int has_group_title;            /* kestrune_client_conv_group_title */
    char group_title[64];           /* its text */
    uint32_t member_count;          /* kestrune_client_conv_member_count */
    int kind;                       /* kestrune_client_conv_kind */
    int own_role;                   /* kestrune_client_conv_own_role */
    uint32_t revision;              /* kestrune_client_conv_revision */
    int verified;                   /* kestrune_client_conv_is_verified */
    int identity_changed;           /* kestrune_client_conv_identity_changed */
    int peer_typing;                /* kestrune_client_peer_typing */
    /* While peer_typing: who types, by the name every screen gives them,
     * when the server named them (a group's notice does); else "". */
    char typing_name[KC_PERSON_NAME_SIZE];
    int peer_presence;       /* kestrune_client_peer_presence */
    uint64_t peer_last_seen; /* kestrune_client_peer_last_seen */
    int peer_profile_result; /* kestrune_client_conv_peer_profile */
    char peer_name[65];      /* its name */
    char peer_about[129];    /* its about text */
    int profile_result;      /* kestrune_client_get_profile */
    char own_name[65];       /* its name (the own about text is not copied) */
    uint32_t message_count;  /* kestrune_client_message_count */
    uint32_t waiting_texts;  /* kestrune_client_waiting_text_count */
    uint32_t unreadable;     /* envelopes of its history that did not open on this device */
    int send_receipts;       /* kestrune_client_get_send_receipts */
    int avatar_result;       /* kestrune_client_get_group_avatar_desc, else (not 1) ..._peer_avatar_desc */
    media_desc avatar;       /* the descriptor it gave */
} kestrune_chat_header;
/* Fills out for conv as above: 0; -1 for a NULL client or out (out,
 * when given, zeroed). Without a store every field is its reader's answer
 * without one. */
int kestrune_client_chat_header(kestrune_client *c, const conv_id &conv, kestrune_chat_header *out);
/* 0 only for a two-member conversation without a peer pair and without a
 * key; 1 without a client. */
int kestrune_client_conv_can_send(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_dm_ready(kestrune_client *c, const uint8_t conv[16]);
void kestrune_client_clear_dm_notice(kestrune_client *c);
int kestrune_client_conv_is_verified(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_conv_set_verified(kestrune_client *c, const uint8_t conv[16], int flag);
int kestrune_client_conv_identity_changed(kestrune_client *c, const uint8_t conv[16]);
/* 71 characters into out (size at least 72), signed in with the peer's
 * identity known: 0, else -1. */
int kestrune_client_dm_safety_number(kestrune_client *c, const uint8_t conv[16], char *out, size_t size);
int kestrune_client_group_safety_number(kestrune_client *c, const uint8_t conv[16], char *out, size_t size);
int kestrune_client_clear_conv_history(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_conv_is_cleared(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_set_blocked(kestrune_client *c, const uint8_t conv[16], int flag);
int kestrune_client_is_blocked(kestrune_client *c, const uint8_t conv[16]);

/* ---- messages ---- */

uint32_t kestrune_client_message_count(kestrune_client *c, const uint8_t conv[16]);
/* Fills out: 0, or -1 (no store, unknown index). */
[[nodiscard]] int kestrune_client_message_at(kestrune_client *c, const uint8_t conv[16], uint32_t index,
                                             struct ms_msg_view *out);
[[nodiscard]] int kestrune_client_find_message(kestrune_client *c, const uint8_t conv[16], const uint8_t sender[16],
                                               uint64_t msg_id, struct ms_msg_view *out);
/* Texts posted to conv (kestrune_client_send_text) that still wait in the
 * command queue, the connection being down or the worker not yet at them:
 * how many (0 for NULL), and the index-th oldest as our own message (0, or
 * -1 for NULL arguments or an index past the end): msg_id the id it goes
 * out under (0 for a text to a conversation the store did not hold yet,
 * numbered when it goes out), sender the signed-in user, sender_time the
 * posting time, state MS_STATE_SENT, type CONTENT_TEXT. Once the worker
 * sends one, the stored message takes its place. */
uint32_t kestrune_client_waiting_text_count(kestrune_client *c, const conv_id &conv);
[[nodiscard]] int kestrune_client_waiting_text_at(kestrune_client *c, const conv_id &conv, uint32_t index,
                                                  struct ms_msg_view *out);

/* What sets one stored message's look apart, for a list that measures each
 * message once: its name (sender, device, id), its date, its type, edit
 * mark and text (length and an FNV-1a hash of the stored bytes), and
 * whether it has a reaction. */
typedef struct kestrune_message_stamp {
    user_id sender;
    uint8_t sender_device[32];
    uint64_t msg_id;
    uint64_t sender_time;
    uint64_t text_len;
    uint64_t text_hash;
    uint8_t type;
    uint8_t edited;
    uint8_t reacted; /* 1 when at least one reaction names it */
} kestrune_message_stamp;

/* The stamps of the messages first .. first + capacity - 1 of conv's
 * window (those it has), read under one hold of the client's mutex; *total
 * (may be NULL) gets the window's message count read with them. Returns
 * how many were written: 0 for NULL arguments, no store or an unknown
 * conversation (*total 0 then). */
size_t kestrune_client_message_stamps(kestrune_client *c, const conv_id &conv, uint32_t first,
                                      kestrune_message_stamp *out, size_t capacity, uint32_t *total);

/* The stored messages first .. first + capacity - 1 of conv's window
 * (those it has), each as kestrune_client_message_at gives it, under one
 * hold of the client's mutex: how many were written (0 for NULL arguments,
 * no store or an unknown conversation). They hold decrypted texts: the
 * caller wipes them. */
size_t kestrune_client_messages_at(kestrune_client *c, const conv_id &conv, uint32_t first, struct ms_msg_view *out,
                                   size_t capacity);

/* One stored message as the chat list draws it, with what it draws beside
 * it, read with the rest of its frame: the message (as
 * kestrune_client_message_at gives it), its receipt
 * (kestrune_client_message_receipt of its id), its reactions
 * (kestrune_client_get_reactions, at most KC_ROW_REACTIONS_MAX), its
 * sender's name in the conversation (kestrune_client_member_name) and,
 * when that is empty, the best name known for them
 * (kestrune_client_user_name), whether we may change it
 * (kestrune_client_can_modify_message of its sender) and the
 * conversation's kind. A reply whose head decodes carries what its quote
 * shows: the quoted author's names as for the sender, and the quoted
 * message when it is held (kestrune_client_find_message): its type and the
 * start of what stands for it in one line (a text's text, a reply's own
 * text after its head, a file's name; empty for the other types), at most
 * KC_ROW_QUOTE_MAX bytes and not cut anywhere else, so that a line of up to
 * 255 bytes cut on a character comes out as from the whole text. */
#define KC_ROW_REACTIONS_MAX 12
#define KC_ROW_QUOTE_MAX 260
typedef struct kestrune_chat_row {
    struct ms_msg_view msg;
    int receipt;
    int resending; /* 1: an own message left "not confirmed" while kestrune_client_resending is 1 */
    uint32_t reaction_count;
    struct ms_reaction_count reactions[KC_ROW_REACTIONS_MAX];
    int member_name_rc;
    char member_name[65];
    char user_name[65]; /* only with member_name empty */
    int may_modify;
    int conv_kind;
    int quote_read; /* 1: a reply whose head decodes, the quote_ fields set */
    char quote_member_name[65];
    char quote_user_name[65]; /* only with quote_member_name empty */
    int quote_found;          /* 1: the quoted message is held */
    uint8_t quote_type;
    uint32_t quote_text_len;
    char quote_text[KC_ROW_QUOTE_MAX + 1];
} kestrune_chat_row;

/* The rows of messages first .. first + capacity - 1 of conv's window
 * (those it has) under one hold of the client's mutex, and *seen_upto (may
 * be NULL) kestrune_client_conv_seen_upto read with them. Returns how many
 * were written: 0 for NULL arguments, no store or an unknown conversation.
 * The rows hold decrypted texts: the caller wipes them. */
size_t kestrune_client_chat_rows(kestrune_client *c, const conv_id &conv, uint32_t first, kestrune_chat_row *out,
                                 size_t capacity, uint64_t *seen_upto);

/* The chat frame's one read of its open conversation: the header, the rows
 * it expects to draw and, when they moved, the stamps of its window, all
 * under one hold of the mutex, so that a frame takes the lock once and
 * draws one consistent state. Ranges count items: the stored messages,
 * then the texts still waiting to go out (a waiting text's row is its
 * kestrune_client_waiting_text_at view with what the single readers give
 * for it). KC_CHAT_NEWEST as a first, or a first past the items' end,
 * means the newest n items. */
#define KC_CHAT_NEWEST 0xFFFFFFFFu
typedef struct kestrune_chat_frame {
    /* asked by the caller */
    uint32_t rows_first;            /* the first row's item index, or KC_CHAT_NEWEST */
    kestrune_chat_row *rows;        /* room for rows_capacity rows (NULL: none read) */
    size_t rows_capacity;           /* also how many rows are asked for */
    uint32_t window_first;          /* the window's first item, or KC_CHAT_NEWEST */
    uint32_t window_size;           /* with KC_CHAT_NEWEST: the window's items */
    kestrune_message_stamp *stamps; /* room for stamps_capacity (NULL: none read) */
    size_t stamps_capacity;
    int stamps_held;        /* 1: stamps already hold those of the window */
    uint32_t held_first;    /* ... starting at this stored message */
    uint32_t held_count;    /* ... read at this stored count */
    uint32_t held_revision; /* ... and at this revision */
    int may_skip;           /* 1: a worker that keeps the mutex past the frame's budget is not waited for */
    /* answered */
    kestrune_chat_header head; /* as kestrune_client_chat_header gives it */
    uint32_t rows_at;          /* item index of rows[0] */
    size_t rows_read;          /* rows written */
    uint64_t seen_upto;        /* kestrune_client_conv_seen_upto */
    uint32_t stamps_at;        /* the window's first item (its stamps start there) */
    int stamps_read;           /* 1: stamps were written now (else left as they were) */
    size_t stamps_count;       /* with stamps_read: how many were written */
    size_t stamps_needed;      /* stored messages from stamps_at: more than capacity leaves the rest out */
} kestrune_chat_frame;
/* Fills io's answers for conv: 0; -1 for NULL arguments (the answers
 * zeroed, nothing read); KC_FRAME_BUSY, with may_skip, when the worker
 * kept the mutex past the frame's budget (io untouched, nothing read). Stamps are read only when stamps_held is 0 or
 * the window's first item, the stored count or the revision differ from the held ones. Rows hold decrypted texts: the
 * caller wipes them. */
int kestrune_client_chat_frame(kestrune_client *c, const conv_id &conv, kestrune_chat_frame *io);
/* ---- messages decoded for the window ---- */

#define KC_MESSAGE_TEXT_MAX 4096
#define KC_QUOTE_TEXT_MAX 160
#define KC_MESSAGE_REACTIONS_MAX 16
#define KC_REACTION_NAME_MAX 32

/* Delivery states of our own messages. */
enum {
    KC_DELIVERY_NONE = 0,
    KC_DELIVERY_SENT = 1, /* queued, not confirmed yet */
    KC_DELIVERY_ACCEPTED = 2,
    KC_DELIVERY_REFUSED = 3,
    /* The connection ended before the server's answer, or the run that
     * sent it ended without seeing its connection end (it is marked when
     * the store opens); a text goes out again once the next connection has
     * caught up. */
    KC_DELIVERY_UNCONFIRMED = 4,
    /* Not received by this device: taken from another device of the
     * account when this one was linked. */
    KC_DELIVERY_COPIED = 5,
};

typedef struct kc_reaction {
    char name[KC_REACTION_NAME_MAX + 1];
    uint32_t count;
    uint32_t own; /* 1 when we reacted with this name */
} kc_reaction;

/* One stored message as the window shows it. */
typedef struct kc_message {
    conv_id conv;
    user_id sender;
    uint8_t sender_device[32];
    uint64_t msg_id;
    uint64_t sender_time; /* ms since 1970, the sender's clock */
    uint64_t order_time;  /* the server's order */
    uint8_t kind;         /* CONTENT_* */
    uint8_t edited;
    uint8_t state;   /* KC_DELIVERY_* */
    uint8_t own;     /* sent by this account */
    uint8_t decoded; /* 1: a file, voice, link or reply body decoded; 0: malformed (the text is empty) */
    /* The text shown: of a text or notice, a reply's own text, a sticker's
     * name; empty for the others. NUL-terminated. */
    char text[KC_MESSAGE_TEXT_MAX + 1];
    size_t text_len;
    /* A reply: the quoted message and, when the store holds it, its kind
     * and a one-line preview of its text. */
    user_id quote_sender;
    uint64_t quote_id;
    uint8_t quote_found;
    uint8_t quote_kind;
    char quote_text[KC_QUOTE_TEXT_MAX + 1];
    media_desc file;   /* CONTENT_FILE (a picture by its mime type) */
    voice_desc voice;  /* CONTENT_VOICE */
    link_preview link; /* CONTENT_LINK */
    /* Our own message: the server's receipt (1 accepted, 0 refused, -1 none
     * held) and whether every other member's read position covers it. */
    int32_t receipt;
    uint8_t read;
    kc_reaction reactions[KC_MESSAGE_REACTIONS_MAX];
    uint32_t reaction_count;
} kc_message;

/* The message at index (oldest first) decoded into out (zeroed first; it
 * holds a file's key: wipe it when done): 0, or -1 for NULL arguments, no
 * store or an unknown index. */
[[nodiscard]] int kestrune_client_read_message(kestrune_client *c, const conv_id &conv, uint32_t index,
                                               kc_message *out);
/* The message by sender and id: 0, or -1 as above or when it is not held. */
[[nodiscard]] int kestrune_client_read_message_by_id(kestrune_client *c, const conv_id &conv, const user_id &sender,
                                                     uint64_t msg_id, kc_message *out);

/* One stored body (a message's text and stored length) of the kind named
 * decoded into the records the window reads: 0, or a negative code for a
 * malformed body or NULL arguments (out then holds nothing to use). Any
 * thread; nothing is kept. A reply's rest points into body. */
[[nodiscard]] int kestrune_content_file(const uint8_t *body, size_t length, media_desc *out);
[[nodiscard]] int kestrune_content_voice(const uint8_t *body, size_t length, voice_desc *out);
[[nodiscard]] int kestrune_content_link(const uint8_t *body, size_t length, link_preview *out);
[[nodiscard]] int kestrune_content_reply(const uint8_t *body, size_t length, user_id *sender, uint64_t *msg_id,
                                         const char **rest, size_t *rest_length);

/* 1 when the store lets us change that author's message, or our account
 * role is 1. */
int kestrune_client_can_modify_message(kestrune_client *c, const uint8_t conv[16], const uint8_t author[16]);

/* ---- profile, session file, notification settings ---- */

int kestrune_client_get_profile(kestrune_client *c, char *name, size_t name_size, char *about, size_t about_size);
int kestrune_client_save_session(kestrune_client *c, int flag, const uint8_t conv[16], int32_t scroll,
                                 const char *draft);
[[nodiscard]] int kestrune_client_load_session(kestrune_client *c, int *flag, uint8_t conv[16], int32_t *scroll,
                                               char *draft, size_t draft_size);
int kestrune_client_conv_get_notify(kestrune_client *c, const uint8_t conv[16], int which);
int kestrune_client_conv_set_notify(kestrune_client *c, const uint8_t conv[16], int which, int value);
int kestrune_client_notify_default(kestrune_client *c, int which, int kind);
int kestrune_client_set_notify_default(kestrune_client *c, int which, int kind, int flag);
int kestrune_client_conv_notify_effective(kestrune_client *c, const uint8_t conv[16], int which);
/* 1 when mute is not effective and notifications are; 1 without a client. */
int kestrune_client_conv_is_quiet(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_conv_muted(kestrune_client *c, const uint8_t conv[16]);
int kestrune_client_conv_set_muted(kestrune_client *c, const uint8_t conv[16], int flag);
/* 1 without a client or store. */
int kestrune_client_get_send_receipts(kestrune_client *c);
int kestrune_client_set_send_receipts(kestrune_client *c, int flag);
/* 0 without a client or store. */
int kestrune_client_get_pref_index(kestrune_client *c);
int kestrune_client_set_pref_index(kestrune_client *c, int level);
