/* What a signed-in session asks of the server, one request frame each, and
 * the contents it sends into conversations (sealed with cs_seal_send).
 *
 * Common contract of the requests: 0 when the frame was queued on the
 * connection, -1 otherwise; -1 without sending for a NULL or not signed-in
 * session (not in CS_STATE_SIGNED_IN), a missing argument, a limit below that fails, a field
 * writer overflow or a connection that refuses the frame. Each request clears
 * the result slot its reply refills before it sends. Ids are 16 bytes, keys
 * 32. Everything runs on the worker thread that steps the session. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to the session: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "client_session.h"
#include "client_session_results.h" /* CS_ESCROW_LEN */
#include "content_codec.h"

struct device_keys;

#define CS_SEARCH_TEXT_MAX 512u
#define CS_SCOPE_CONVS_MAX 32u
#define CS_CATEGORY_LINES_MAX 16u
#define CS_CATEGORY_LINE_SIZE 48u /* one line slot: at most 47 bytes, NUL-terminated */
#define CS_EMAIL_MAX 254u
#define CS_EMAIL_CODE_LEN 6u
#define CS_BACKUP_HEADER_LEN 21u
#define CS_KEY_PAYLOAD_MAX 262144u

/* ---- accounts and roles ---- */
int kestrune_cs_list_pending_accounts(cs_session *s); /* WIRE_FRAME_LIST_PENDING_ACCOUNTS */
int kestrune_cs_approve_account(cs_session *s, const uint8_t user_id[16],
                                uint8_t decision); /* WIRE_FRAME_APPROVE_ACCOUNT */
int kestrune_cs_set_account_role(cs_session *s, const uint8_t user_id[16],
                                 uint8_t role); /* WIRE_FRAME_SET_ACCOUNT_ROLE */
int kestrune_cs_list_accounts(cs_session *s);   /* WIRE_FRAME_LIST_ACCOUNTS */
/* WIRE_FRAME_SET_MODERATION_SCOPE: all non-zero ignores the list; with all 0 at most 32 conversations
 * (convs may be NULL when count is 0). */
int kestrune_cs_set_moderation_scope(cs_session *s, const uint8_t user_id[16], int all, const uint8_t (*convs)[16],
                                     size_t count);
/* WIRE_FRAME_DELETE_ACCOUNT: the password must not be empty; its key is wiped at once. */
int kestrune_cs_delete_account(cs_session *s, const char *password);

/* ---- conversations ---- */
int kestrune_cs_send_typing(cs_session *s, const uint8_t conv[16]);                  /* WIRE_FRAME_TYPING */
int kestrune_cs_send_seen(cs_session *s, const uint8_t conv[16], uint64_t sequence); /* WIRE_FRAME_SEEN */
int kestrune_cs_set_member_level(cs_session *s, const uint8_t conv[16], const uint8_t member[16], uint8_t level);
int kestrune_cs_set_member_can_post(cs_session *s, const uint8_t conv[16], const uint8_t member[16], int can_post);
int kestrune_cs_list_channels(cs_session *s);                           /* WIRE_FRAME_LIST_CHANNELS */
int kestrune_cs_join_channel(cs_session *s, const uint8_t conv[16]);    /* WIRE_FRAME_JOIN_CHANNEL */
int kestrune_cs_request_members(cs_session *s, const uint8_t conv[16]); /* WIRE_FRAME_REQUEST_MEMBERS */
int kestrune_cs_deny_join_request(cs_session *s, const uint8_t conv[16],
                                  const uint8_t user_id[16]); /* WIRE_FRAME_DENY_JOIN_REQUEST */
/* WIRE_FRAME_DELETE_CONV_FOR_ALL: once queued, the conversation is noted so that the server's answer
 * (WIRE_FRAME_CONV_DELETED) deletes it locally; a refused send keeps it. */
int kestrune_cs_delete_conv_for_all(cs_session *s, const uint8_t conv[16]);
int kestrune_cs_purge_member_messages(cs_session *s, const uint8_t conv[16], const uint8_t member[16],
                                      uint64_t cutoff); /* WIRE_FRAME_PURGE_MEMBER_MESSAGES */
/* A request built from its row of WIRE_PLAIN_REQUESTS (wire_answers.h):
 * the id it is about (NULL only where the row allows it: the account's
 * own), then the number it sets when the row has one. 0 when queued; -1
 * when not signed in, for a frame with no such row or one built by its own
 * function, for a missing id, or when the ring is full. */
int kestrune_cs_send_plain_request(cs_session *s, uint8_t request_frame, const uint8_t *subject, uint32_t value);
/* WIRE_FRAME_REQUEST_VANISH_TIMER, WIRE_FRAME_SET_VANISH_TIMER: conv NULL
 * asks for (or sets) the account default. */
int kestrune_cs_request_vanish_timer(cs_session *s, const uint8_t *conv);
int kestrune_cs_set_vanish_timer(cs_session *s, const uint8_t *conv, uint32_t value);
int kestrune_cs_request_conv_flags(cs_session *s, const uint8_t conv[16]); /* WIRE_FRAME_REQUEST_CONV_FLAGS */
int kestrune_cs_set_conv_flags(cs_session *s, const uint8_t conv[16], uint32_t mask); /* WIRE_FRAME_SET_CONV_FLAGS */
int kestrune_cs_request_conv_key(cs_session *s, const uint8_t conv[16]);              /* WIRE_FRAME_REQUEST_CONV_KEY */
/* WIRE_FRAME_SET_CONV_TITLE: an empty or NULL title sends WIRE_TAG_CONV alone; another must pass the name rule. */
int kestrune_cs_set_conv_title(cs_session *s, const uint8_t conv[16], const char *title);
/* WIRE_FRAME_READ_POSITION: position 0 is refused. */
int kestrune_cs_send_read_position(cs_session *s, const uint8_t conv[16], uint64_t position);

/* ---- conversation keys (WIRE_FRAME_SHARE_KEY, WIRE_FRAME_CREATE_CHANNEL;
 * need the store and at least one member) ----
 * The key becomes the conversation's current key only once the frame is
 * queued: a refused frame leaves the stored key as it was. A key of ours
 * goes only to our own user, the users this device saw admitted
 * (msg_admits.h) and a newcomer being added: other entries are left out.
 * A new key of ours waits for the server's answer with those it left out. */
/* WIRE_FRAME_SHARE_KEY with a new key; when our own user is listed, title and group avatar
 * follow under it. A count of 0 (members may then be NULL) is the last
 * member leaving: the frame names nobody and carries no key, so that the
 * server drops us too. 0, or -1. */
int kestrune_cs_rekey(cs_session *s, const uint8_t conv[16], const uint8_t key[32],
                      const kestrune_member_entry *members, size_t count);
/* kestrune_cs_rekey with a fresh random key and the device whose two public
 * keys are the 64 bytes of device dropped from every member's list. */
int kestrune_cs_rekey_without_device(cs_session *s, const uint8_t conv[16], const kestrune_member_entry *members,
                                     size_t count, const uint8_t device[64]);
/* WIRE_FRAME_SHARE_KEY with the current key (the store must hold one); title and group avatar follow. */
int kestrune_cs_share_key(cs_session *s, const uint8_t conv[16], const kestrune_member_entry *members, size_t count);
/* WIRE_FRAME_SHARE_KEY adding the last entry's user: the current key, or a new one when that
 * user was admitted before and dropped out (left or was removed), so that
 * no key of the time they were out reaches them; the newcomer is admitted.
 * 0, or -1 (also for a count of 0). */
int kestrune_cs_add_member(cs_session *s, const conv_id &conv, const kestrune_member_entry *members, size_t count);
/* WIRE_FRAME_CREATE_CHANNEL: WIRE_TAG_VISIBILITY the low byte of visibility; WIRE_TAG_INSTANCE_ID the instance when
 * given (may be NULL). */
int kestrune_cs_create_channel(cs_session *s, const uint8_t conv[16], const uint8_t key[32],
                               const kestrune_member_entry *members, size_t count, int visibility,
                               const uint8_t *instance_id);

/* ---- users, directory and instances ---- */
/* WIRE_FRAME_SEARCH_USERS: NULL sends an empty text; more than 512 bytes are refused. */
int kestrune_cs_search_users(cs_session *s, const char *text);
int kestrune_cs_request_directory(cs_session *s);                             /* WIRE_FRAME_REQUEST_DIRECTORY */
int kestrune_cs_join_invite(cs_session *s, const uint8_t invite_id[16]);      /* WIRE_FRAME_JOIN_INVITE */
int kestrune_cs_leave_instance(cs_session *s, const uint8_t instance_id[16]); /* WIRE_FRAME_LEAVE_INSTANCE */
/* WIRE_FRAME_CREATE_INVITE: expiry and limit go out only when non-zero. */
int kestrune_cs_create_invite(cs_session *s, const uint8_t instance_id[16], uint64_t expiry, uint32_t limit);
int kestrune_cs_list_invites(cs_session *s, const uint8_t instance_id[16]); /* WIRE_FRAME_LIST_INVITES */
int kestrune_cs_revoke_invite(cs_session *s, const uint8_t instance_id[16],
                              const uint8_t invite_key[32]); /* WIRE_FRAME_REVOKE_INVITE */
/* WIRE_FRAME_SAVE_CATEGORIES: count lines of 48-byte slots (at most 16); an empty line keeps its index. */
int kestrune_cs_save_categories(cs_session *s, const uint8_t instance_id[16],
                                const char (*lines)[CS_CATEGORY_LINE_SIZE], size_t count);
int kestrune_cs_set_channel_category(cs_session *s, const uint8_t conv[16], uint8_t index, uint8_t flag,
                                     uint8_t mode); /* WIRE_FRAME_SET_CHANNEL_CATEGORY */
int kestrune_cs_instance_moderate(cs_session *s, const uint8_t instance_id[16], const uint8_t user_id[16],
                                  uint8_t action); /* WIRE_FRAME_INSTANCE_MODERATE: 0 kick, 1 ban, 2 unban */
int kestrune_cs_instance_set_role(cs_session *s, const uint8_t instance_id[16], const uint8_t user_id[16],
                                  uint8_t role); /* WIRE_FRAME_INSTANCE_SET_ROLE */
int kestrune_cs_request_instance_image(cs_session *s,
                                       const uint8_t instance_id[16]); /* WIRE_FRAME_REQUEST_INSTANCE_IMAGE */
int kestrune_cs_request_instance_members(cs_session *s,
                                         const uint8_t instance_id[16]); /* WIRE_FRAME_REQUEST_INSTANCE_MEMBERS */
int kestrune_cs_set_share_presence(cs_session *s, int share);            /* WIRE_FRAME_SET_SHARE_PRESENCE */
/* WIRE_FRAME_LEAVE_INSTANCE, WIRE_FRAME_LIST_INVITES,
 * WIRE_FRAME_REQUEST_INSTANCE_IMAGE, WIRE_FRAME_REQUEST_INSTANCE_MEMBERS with
 * WIRE_TAG_INSTANCE_ID the instance id. */
int cs_send_instance_req(cs_session *s, uint8_t type, const uint8_t instance_id[16]);
/* WIRE_FRAME_INSTANCE_MODERATE, WIRE_FRAME_INSTANCE_SET_ROLE:
 * WIRE_TAG_INSTANCE_ID, WIRE_TAG_USER_ID and the caller's one-byte item. */
int cs_send_instance_member(cs_session *s, uint8_t type, const uint8_t instance_id[16], const uint8_t user_id[16],
                            uint8_t tag, uint8_t value);

/* ---- after sign-in, backups, escrow and e-mail ---- */
int kestrune_cs_request_after_signin(cs_session *s); /* WIRE_FRAME_AFTER_SIGNIN */
int kestrune_cs_register_backup(cs_session *s, const uint8_t blob_id[16],
                                const uint8_t header[CS_BACKUP_HEADER_LEN]);      /* WIRE_FRAME_REGISTER_BACKUP */
int kestrune_cs_list_backups(cs_session *s);                                      /* WIRE_FRAME_LIST_BACKUPS */
int kestrune_cs_query_backup(cs_session *s);                                      /* WIRE_FRAME_QUERY_BACKUP */
int kestrune_cs_store_escrow(cs_session *s, const uint8_t record[CS_ESCROW_LEN]); /* WIRE_FRAME_STORE_ESCROW */
int kestrune_cs_request_escrow(cs_session *s, int ask_devices);                   /* WIRE_FRAME_REQUEST_ESCROW */
/* WIRE_FRAME_EMAIL_SET (e-mail of 1 to 254 bytes and password),
 * WIRE_FRAME_EMAIL_CONFIRM (six-byte code), WIRE_FRAME_EMAIL_REMOVE
 * (password): the fields given, in the order e-mail, password key, code.
 * The password key is derived with the session's user name and wiped. */
int cs_send_email_change(cs_session *s, uint8_t type, const char *email, const char *password, const char *code);
int kestrune_cs_email_set(cs_session *s, const char *email, const char *password);
int kestrune_cs_email_confirm(cs_session *s, const char *code);
int kestrune_cs_email_remove(cs_session *s, const char *password);
int kestrune_cs_request_email_info(cs_session *s); /* WIRE_FRAME_REQUEST_EMAIL_INFO */
int kestrune_cs_email_cancel_reset(cs_session *s); /* WIRE_FRAME_EMAIL_CANCEL_RESET */

/* ---- password change and its key-file temporary ----
 * The key file re-encrypted under the new password waits beside the key
 * file as "<key path>.pending" until the server's answer (or a sign-in)
 * settles which password is real, so that no answer lost on the way can
 * leave a key file that no password opens. */
#define CS_KEYFILE_PENDING_SUFFIX ".pending"
/* WIRE_FRAME_CHANGE_PASSWORD: needs the device keys and both passwords non-empty; writes the
 * temporary (key_path must not be NULL) first and sends nothing when that
 * fails; a refused send removes it again. Keys and escrow are wiped. */
int kestrune_cs_change_password(cs_session *s, const char *old_password, const char *new_password,
                                const char *key_path);
/* The temporary replaces the key file (the server took the new password, or
 * a sign-in with it worked): 0 done, 1 no temporary, -1 failed (both stay). */
int kestrune_keyfile_commit_pending(const char *key_path);
/* Removes the temporary (the change was refused, or the old password signed
 * in): 0 removed, 1 none, -1 failed. */
int kestrune_keyfile_discard_pending(const char *key_path);
/* devkeys_load of the key file; when that reports a wrong password, the
 * temporary is tried with the same password. devkeys_load's result; from_pending
 * (may be NULL) is 1 when the temporary opened. */
[[nodiscard]] int kestrune_keyfile_load(const char *key_path, const char *password, struct device_keys *dk,
                                        int *from_pending);

/* ---- contents (sealed with cs_seal_send) ----
 * Results: 0 sent (and stored or applied locally where the sender keeps a
 * copy); -1 nothing sent (not signed in, no store, a missing argument, a
 * limit, a permission, a failed encoding or seal); -2 sent, but the local
 * copy could not be stored (logged at ERR). */
#define CS_SEND_OK 0
#define CS_SEND_FAILED (-1)
#define CS_SEND_NOT_STORED (-2)
const char *kestrune_cs_send_result_text(int result);

#define CS_TEXT_MAX 4096u
#define CS_QUOTED_TEXT_MAX 4071u /* replies and edits */

int kestrune_cs_send_text(cs_session *s, const uint8_t conv[16], const char *text, size_t length);
/* The same under the message id the text was given when the client took
 * it in (ms_conv_take_seq): the lease on disk is brought up to it first. */
int kestrune_cs_send_text_as(cs_session *s, const conv_id &conv, uint64_t id, const char *text, size_t length);
/* A text that could not be sealed, stored as our own under its id with
 * delivery state "refused": a failure the chat shows ("Not sent"). 0, or -1
 * when it could not be stored (not signed in, no store, a bad argument). */
int kestrune_cs_keep_unsent_text(cs_session *s, const conv_id &conv, uint64_t id, const char *text, size_t length);
/* 1 when the store holds our own message of this id in conv (from any of
 * our devices' copies this one keeps), else 0 (also for a NULL session). */
int kestrune_cs_own_message_stored(const cs_session *s, const conv_id &conv, uint64_t id);
int kestrune_cs_send_notice(cs_session *s, const uint8_t conv[16], const char *text, size_t length);
/* Tells the conversation's members that this account is being deleted
 * (CONTENT_ACCOUNT_GONE; they say so once the server no longer lists it):
 * 0, or -1 when it could not be sealed. */
int kestrune_cs_send_account_gone(cs_session *s, const conv_id &conv);
/* The pack version is the open sticker pack's, 0 without one. */
int kestrune_cs_send_sticker(cs_session *s, const uint8_t conv[16], const char *name);
int kestrune_cs_send_reply(cs_session *s, const uint8_t conv[16], const uint8_t quoted_sender[16], uint64_t quoted_id,
                           const char *text, size_t length);
/* Edits, deletes and reactions name the target by sender, message id and
 * the sending device key stored with it (NULL or all zero: none; otherwise
 * the content goes out wrapped for that device). */
int kestrune_cs_send_edit(cs_session *s, const uint8_t conv[16], uint64_t message_id, const uint8_t *device_key,
                          const char *text, size_t length);
/* Only for our own message, a conversation where we are admin or moderator,
 * or an account that moderates everything. */
int kestrune_cs_send_delete(cs_session *s, const uint8_t conv[16], const uint8_t target_sender[16], uint64_t message_id,
                            const uint8_t *device_key);
/* name: 1 to 32 bytes. */
int kestrune_cs_send_reaction(cs_session *s, const uint8_t conv[16], const uint8_t target_sender[16],
                              uint64_t message_id, const uint8_t *device_key, const char *name, int add);
int kestrune_cs_send_file(cs_session *s, const uint8_t conv[16], const media_desc *desc);
int kestrune_cs_send_voice(cs_session *s, const uint8_t conv[16], const voice_desc *voice);
int kestrune_cs_send_link_preview(cs_session *s, const uint8_t conv[16], const link_preview *link);
/* Our stored profile; 0 without sending when name and about are both empty.
 * While it is only the user name this device put in at sign-in it goes to
 * our own devices alone (it would replace the name the contacts hold), and
 * 0 also when none of them could take it. */
int kestrune_cs_send_profile(cs_session *s, const uint8_t conv[16]);
/* Our stored avatar; 0 without sending when we have none. */
int kestrune_cs_send_avatar(cs_session *s, const uint8_t conv[16]);
/* In a channel only with our role there 1 or 2. */
int kestrune_cs_send_group_avatar(cs_session *s, const uint8_t conv[16], const media_desc *desc);
/* The first 63 bytes of the title go out; in a channel only with our role ROLE_ADMIN or
 * ROLE_MODERATOR. */
int kestrune_cs_send_rename(cs_session *s, const uint8_t conv[16], const char *title);
/* Sends the stored title and group avatar again (after a key change). */
void cs_resend_conv_meta(cs_session *s, const uint8_t conv[16]);
/* When the connection ends: every own message still waiting for its
 * acknowledgement gets delivery state "not confirmed" in the store; the
 * number changed, 0 for NULL or without a store. */
uint32_t kestrune_cs_mark_unconfirmed(cs_session *s);
/* A signed-in connection ended (the store still open): our notices of
 * members added that waited for the server's list to name the newcomer
 * are kept as they can be worded now. Nothing for NULL. */
void kestrune_cs_member_notices_end(cs_session *s);
/* Once per connection, after its catch-up: the own texts left "not
 * confirmed" (by an earlier connection) are sealed again under their own
 * ids and become "sent", a few per call while the connection has room;
 * later calls go on with the rest. Returns how many went out this call; 0
 * for NULL, before sign-in or the catch-up's end, and once all were tried. */
uint32_t kestrune_cs_resend_unconfirmed(cs_session *s);
/* 1 while this connection still has own messages left "not confirmed" by
 * an earlier one to send again (kestrune_cs_resend_unconfirmed has not
 * tried them all yet, or has not started: the catch-up runs): what the
 * user says after them waits, so that peers get them in the order typed.
 * 0 once they were tried, when there are none, before sign-in and for
 * NULL. */
int kestrune_cs_resend_waiting(cs_session *s);
/* The store could not be written for a while and now can: the own texts
 * left "not confirmed" meanwhile (their frames were dropped with the commit
 * that failed) are listed and sent again as after a sign-in, before what
 * the user said after them (kestrune_cs_resend_waiting). A listing under
 * way goes on as it is. NULL: nothing. */
void kestrune_cs_resend_again(cs_session *s);
/* 1 while the catch-up after this connection's sign-in has not ended and
 * is still waited for (see the bounds in client_session.h): the texts an
 * earlier run left waiting go out after it, as those left "not confirmed"
 * do. It asks for the catch-up again while none is open. 0 otherwise and
 * for NULL. */
int kestrune_cs_catching_up(cs_session *s);
