/* Who this device saw admitted to a conversation's key. The server's member
 * list says who is in a conversation, but a key goes only to a member whose
 * addition reached this device with a key frame of a member (or was its
 * own doing), never to one the server's list alone names. Kept with the
 * conversation in "convs.dat":
 *
 * - the admitted users, each with the key its present stay began with
 *   (none: every key), so that a member removed or who left and was added
 *   again gets no key of the time they were out;
 * - the users that were admitted and dropped out, so that a return is told
 *   from a first addition;
 * - digests of the last key boxes this device opened or sealed for itself:
 *   a box seen before is no key frame of a member;
 * - our own new key while the server has not answered it, with the users
 *   that frame left out: until the answer no longer lists them the removal
 *   waits, and a frame lost with the connection or with the program is sent
 *   again to the same users.
 *
 * A conversation from a store written before these were kept has none; it
 * takes its stored member list as admitted at its first use. A key is
 * named here by its tag: the first bytes of its BLAKE2b-512 digest. Setters
 * follow the save policy of msg_conv.h (0, or -1 when the write failed). */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "store_types.h"

#define MS_KEY_TAG_SIZE 8
#define MS_ADMIT_GONE_MAX 64
#define MS_ADMIT_BOXES 8
#define MS_PENDING_OUT_MAX 8
#define MS_BOX_DIGEST_SIZE 16

/* The tag of a key: 0, or -1 when the digest failed or for NULL. */
int ms_key_tag(const uint8_t key[32], uint8_t out[MS_KEY_TAG_SIZE]);

/* Makes a conversation's admissions known from its stored member list when
 * they are not yet and it holds a key and members (every member admitted,
 * for every key). 1 when they are known afterwards, 0 when still not, -1
 * for NULL, an unknown conversation or a failed write. */
int ms_admit_from_members(ms_store *s, const conv_id &conv);
/* The admissions become exactly these n users (16-byte ids back to back, as
 * member lists come; NULL only with n 0), each for every key, and nobody
 * gone: a conversation this device made, or learned with its first key.
 * n above 64 is cut to 64. */
int ms_admit_set(ms_store *s, const conv_id &conv, const uint8_t *ids, size_t n);
/* 1 when the user is admitted; 0 when not, for NULL or when unknown. */
int ms_admit_has(const ms_store *s, const conv_id &conv, const user_id &user);
/* 1 when the user was admitted and dropped out (left or was removed) and
 * is not admitted again; 0 otherwise or for NULL. */
int ms_admit_was_gone(const ms_store *s, const conv_id &conv, const user_id &user);
/* Admits the user: one who was admitted before and dropped out begins a
 * new stay with the conversation's current key, one never admitted takes
 * every key. 0 (also when admitted already, when the admissions are not
 * known, or when the list is full: the user then stays out), -1 for NULL,
 * an unknown conversation or a failed write. */
int ms_admit_add(ms_store *s, const conv_id &conv, const user_id &user);
/* A member list after a key frame (n users, packed as for ms_admit_set):
 * admitted users it does not name drop out; with newcomers, the users it
 * names that are not admitted are admitted (as ms_admit_add), except those
 * a pending removal of ours left out. The users dropped go to dropped (may be NULL; at most cap),
 * their number to *dropped_n (may be NULL). Nothing for unknown
 * admissions (0). -1 for NULL arguments, an unknown conversation or a
 * failed write. */
int ms_admit_follow(ms_store *s, const conv_id &conv, const uint8_t *ids, size_t n, int newcomers, user_id *dropped,
                    size_t cap, size_t *dropped_n);
/* The members of a vouch (n users, packed as for ms_admit_set) that are not
 * admitted yet are admitted (as ms_admit_add), except those a pending
 * removal of ours left out; nobody drops out. Nothing for unknown
 * admissions (0). -1 for NULL arguments, an unknown conversation or a
 * failed write. */
int ms_admit_vouched(ms_store *s, const conv_id &conv, const uint8_t *ids, size_t n);
/* The admitted users, up to capacity into out: their number (0 for unknown
 * admissions, NULL or an unknown conversation). */
size_t ms_admit_list(const ms_store *s, const conv_id &conv, user_id *out, size_t capacity);
/* The keys the user may be sent, current first: the conversation's keys
 * back to the one the user's present stay began with (only the current one
 * when that key is no longer held). Their number, at most capacity; 0 for
 * a user not admitted, unknown admissions, NULL or no key. */
size_t ms_admit_keys(const ms_store *s, const conv_id &conv, const user_id &user, uint8_t (*out)[32], size_t capacity);
/* Whether this device saw the key box with this digest before: 1 when it
 * did; 0 when not (it is remembered now, the oldest of MS_ADMIT_BOXES going
 * when full); -1 for NULL, an unknown conversation or a failed write. */
int ms_admit_box_seen(ms_store *s, const conv_id &conv, const uint8_t digest[MS_BOX_DIGEST_SIZE]);

/* Our new key went out: it waits for the server's answer, and the n users
 * in left_out (dropped by it) join those its removal waits for (at most
 * MS_PENDING_OUT_MAX, the oldest going; left_out may be NULL with n 0).
 * 0, or -1 for NULL, an unknown conversation or a failed write. */
int ms_admit_set_pending(ms_store *s, const conv_id &conv, const uint8_t key[32], const user_id *left_out, size_t n);
/* 1 when a new key of ours waits for the answer, with its tag in tag (may
 * be NULL); 0 when none, for NULL or an unknown conversation. */
int ms_admit_pending(const ms_store *s, const conv_id &conv, uint8_t tag[MS_KEY_TAG_SIZE]);
/* The users the waiting key left out, up to capacity into out (may be NULL
 * with capacity 0): how many there are (which may pass capacity); 0 when
 * nothing waits. */
size_t ms_admit_pending_out(const ms_store *s, const conv_id &conv, user_id *out, size_t capacity);
/* 1 when the user's removal waits for the server's answer, else 0. */
int ms_admit_removal_pending(const ms_store *s, const conv_id &conv, const user_id &user);
/* The answer came (or the removal ended otherwise): nothing waits. */
int ms_admit_clear_pending(ms_store *s, const conv_id &conv);
