/* The members of a conversation: at most 64 per conversation, each with
 * user id, identity key, box key, role, muted mark, display name and up to
 * five devices. The server's lists replace the stored ones as a whole;
 * display names learned from profiles survive a new list. The same data
 * answers who may modify a message and gives a group's safety number.
 * Setters write "convs.dat" and return that result (0 / -1) when they
 * changed something. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "store_types.h"
#include "wire_kinds.h"

/* Replaces the member list (n entries: 16-byte user ids, 32-byte identity
 * and box keys, role bytes; n above 64 is cut to 64). Every identity key is
 * offered to the trust-on-first-use list. A member who stays keeps its
 * display name; devices and muted marks are dropped until set again.
 * 0 when nothing changed; -1 for a missing argument or unknown conversation. */
int ms_conv_set_members(ms_store *s, const uint8_t conv_id[16], const uint8_t *user_ids, const uint8_t *identity_keys,
                        const uint8_t *box_keys, const uint8_t *roles, size_t n);

/* Replaces a member's devices: n pairs (X25519 key, signing key, 32 bytes
 * each) with the identity's 64-byte signature over each pair; n above 5 is
 * cut to 5. A pair is stored only when its signature verifies under the
 * member's stored identity key; the others are left out, order kept.
 * 0 when nothing changed; -1 for a missing argument, an unknown conversation
 * or a user who is not a member. */
int ms_conv_member_set_devices(ms_store *s, const uint8_t conv_id[16], const uint8_t user_id[16],
                               const uint8_t *x25519_keys, const uint8_t *signing_keys, const uint8_t *signatures,
                               size_t n);

/* Each member takes the flag of the first entry with its user id (absent:
 * not muted); n = 0 unmutes everyone. 0 when nothing changed. */
int ms_conv_set_members_muted(ms_store *s, const uint8_t conv_id[16], const uint8_t *user_ids, const uint8_t *flags,
                              size_t n);
/* 1 when the member at index exists and is muted, else 0. */
int ms_conv_member_muted(const ms_store *s, const uint8_t conv_id[16], uint32_t index);

/* Marks the members whose identity key the server offered was refused (it
 * differed from the one this device trusts for them, which their entry
 * kept): each member takes the flag of the first entry with its user id
 * (absent: not refused); n = 0 clears every mark. 0 when nothing changed. */
int ms_conv_set_identities_refused(ms_store *s, const conv_id &conv, const uint8_t *user_ids, const uint8_t *flags,
                                   size_t n);
/* 1 when the user is a member whose offered identity key was refused, else 0
 * (also for a NULL store or an unknown conversation). */
int ms_conv_member_identity_refused(const ms_store *s, const conv_id &conv, const user_id &user);

/* Copies up to capacity device pairs into the outputs given (32 bytes per
 * key); the number copied, 0 for a missing argument or a non-member. */
size_t ms_conv_member_devices(const ms_store *s, const uint8_t conv_id[16], const uint8_t user_id[16],
                              uint8_t *x25519_out, uint8_t *signing_out, size_t capacity);

uint32_t ms_conv_member_count(const ms_store *s, const uint8_t conv_id[16]);
/* 0 with the outputs given filled; -1 for an unknown conversation or index. */
int ms_conv_member_at(const ms_store *s, const uint8_t conv_id[16], uint32_t index, uint8_t user_id_out[16],
                      uint8_t identity_out[32], uint8_t box_out[32], uint8_t *role_out);

/* 1 when the acting user wrote the message or is an admin or moderator of
 * the conversation; else 0. */
int ms_conv_may_modify(const ms_store *s, const uint8_t conv_id[16], const uint8_t acting[16],
                       const uint8_t author[16]);

/* The 71-character group safety number over the members in member order;
 * 0, or -1 for a size below 72, an unknown or empty conversation or a
 * failed computation. */
int ms_conv_group_safety_number(const ms_store *s, const uint8_t conv_id[16], char *out, size_t size);

/* Sets a member's display name (at most 64 bytes, NULL empties it): the
 * write's result; 0 when the user is not a member. */
int ms_conv_member_set_name(ms_store *s, const uint8_t conv_id[16], const uint8_t user_id[16], const char *name);
/* 1 when the member has a non-empty display name, 0 when empty (copied,
 * cut to fit, either way); -1 for a missing argument, size 0, an unknown
 * conversation or a non-member. out is emptied first when given. */
int ms_conv_member_name(const ms_store *s, const uint8_t conv_id[16], const uint8_t user_id[16], char *out,
                        size_t size);

/* The best name this store knows for a user, to show a person rather than
 * an id: the user's member name in conv (when given and the user is a
 * member there), else the peer profile of a direct conversation with the
 * user, else the user's member name in any other conversation, else the
 * local name of that direct conversation (the name looked up to start it).
 * Each of these came from the user's own profile or from the user of this
 * device; the store does not know its own user. 1 with the name copied (cut
 * on a character to fit); 0 with out emptied when nothing is known; -1 for
 * a missing store or out, or size 0. conv may be NULL (no conversation). */
int ms_user_known_name(const ms_store *s, const conv_id *conv, const user_id &user, char *out, size_t size);
