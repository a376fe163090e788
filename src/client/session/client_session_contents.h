/* The session's handling of an opened content (shared by the session's own
 * files): the rules of each content type, the store changes they make, the
 * notification ring and the counters they raise. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to the session: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "envelope.h"

struct cs_session;

/* What the delivering path knows about an opened envelope. */
typedef struct cs_delivered {
    const envelope_header *header;
    uint8_t device[32]; /* the sending device key; zeros when unknown */
    uint64_t seq;       /* server sequence; 0 when absent */
    int history;        /* from a history page */
    int pair;           /* opened through the pair of a device listed for the sender */
} cs_delivered;

/* Applies one opened content (at most CS_CONTENT_MAX bytes) to the store by
 * its type. A content that does not decode or that its sender may not send
 * is dropped (logged); nothing is reported. All arguments must be given. */
void cs_apply_content(struct cs_session *s, const cs_delivered *d, const uint8_t *content, size_t length);

/* A member change (CONTENT_MEMBER_CHANGE) as the notice this device keeps,
 * worded into out (size bytes): 0; CS_NOTICE_MALFORMED when it does not
 * decode; CS_NOTICE_DROPPED (logged) when it came live naming someone the
 * conversation's list does not show. */
#define CS_NOTICE_MALFORMED (-1)
#define CS_NOTICE_DROPPED (-2)
int cs_member_change_text(struct cs_session *s, const cs_delivered *d, const uint8_t *content, size_t length, char *out,
                          size_t size);
/* An account's goodbye (CONTENT_ACCOUNT_GONE): kept as a notice at once
 * when the conversation no longer lists its sender, else once it does not
 * (cs_member_notices_settle), asking the server for a sync meanwhile. One
 * that does not decode, or our own, is dropped. */
void cs_apply_account_gone(struct cs_session *s, const cs_delivered *d, const uint8_t *content, size_t length);

/* Wipes and frees the edits and deletes still waiting for their message
 * (the session's end); s must not be NULL. */
void cs_waiting_changes_free(struct cs_session *s);

/* 1 when our stored profile is only what the sign-in put in while this
 * device knew no other: the user name (in any letter case) with no status,
 * never chosen here nor taken from another own device (no version); 0
 * otherwise, also without a store or user name. */
int cs_own_profile_is_placeholder(const struct cs_session *s);
