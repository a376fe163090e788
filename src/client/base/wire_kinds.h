#ifndef KESTRUNE_WIRE_KINDS_H
#define KESTRUNE_WIRE_KINDS_H

/* The kinds of conversation and the role bytes, as the server sends them,
 * the store keeps them and the window shows them. Constants only: the
 * client's layers and the test server read and write them, each with its
 * own logic. */

#include <stdint.h>

/* A conversation's kind: ms_conv_kind's answer, the kind byte of a created
 * conversation and of a conversation listing; -1 where a conversation is
 * unknown. */
enum wire_conv_kind : int {
    CONV_DIRECT = 0,
    CONV_GROUP = 1,
    CONV_CHANNEL = 2,
};

/* A role byte: a conversation member's, an instance member's and the
 * account's own server-wide role (there an admin moderates every message).
 * Any other value reads as a plain member. */
enum wire_role : uint8_t {
    ROLE_MEMBER = 0,
    ROLE_ADMIN = 1,
    ROLE_MODERATOR = 2,
};

/* The kind of pack a pack manifest, file or change speaks of
 * (WIRE_TAG_PACK_KIND). */
enum wire_pack_kind : uint8_t {
    PACK_KIND_EMOJI = 0,
    PACK_KIND_STICKER = 1,
};

/* Which accounts an account list holds (WIRE_TAG_ACCOUNT_LIST_KIND). */
enum wire_account_list_kind : uint8_t {
    WIRE_ACCOUNT_LIST_ALL = 0,
    WIRE_ACCOUNT_LIST_PENDING = 1, /* those waiting for approval */
};

/* 1 for a role that may moderate others' messages (admin or moderator). */
inline bool role_moderates(int role) { return role == ROLE_ADMIN || role == ROLE_MODERATOR; }

#endif
