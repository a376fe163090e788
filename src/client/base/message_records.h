/* The plain records of stored messages as the client hands them out: one
 * message's copy and a reaction's count. Apart from the store so that the
 * window reads a message without any store header. No functions. */
#pragma once

#include <stdint.h>

#include "ids.h"

#define MS_TEXT_MAX 4096
#define MS_REACTION_NAME_MAX 32

/* Delivery state of an own message; "not confirmed" when the connection
 * ended before the server acknowledged it. */
enum { MS_STATE_NONE = 0, MS_STATE_SENT = 1, MS_STATE_ACCEPTED = 2, MS_STATE_REFUSED = 3 };
enum { MS_STATE_UNCONFIRMED = 4 };
/* Not a delivery state: a message this device did not receive itself but
 * took from another device of the account (the device link's snapshot). */
enum { MS_STATE_COPIED = 5 };

/* A caller-owned copy of one message. */
typedef struct ms_msg_view {
    ::conv_id conv_id;
    user_id sender;
    uint8_t sender_device[32];
    uint64_t msg_id;
    uint64_t sender_time;
    uint64_t order_time;
    uint8_t type;
    uint8_t edited;
    uint8_t state;
    char text[MS_TEXT_MAX + 1];
    uint64_t text_len;
} ms_msg_view;

typedef struct ms_reaction_count {
    char name[MS_REACTION_NAME_MAX + 1];
    uint32_t count;
    uint32_t own; /* 1 when the own user reacted with this name */
} ms_reaction_count;
