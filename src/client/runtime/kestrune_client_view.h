/* What the window draws of the open conversation, as one immutable
 * snapshot: the messages of the range the window shows (with their
 * delivery state and reactions), the title, the peer's profile, the
 * verification and typing state. The worker publishes a new snapshot after
 * each signed-in pass that changed any of it (or the range asked for); the
 * window takes the newest one without the client's mutex (a pointer copy
 * under a small lock of the view's own), so a frame never waits for a pass
 * and draws one consistent state. A snapshot stays valid, unchanged, until
 * its taker releases it, however many newer ones are published meanwhile.
 * Texts in a snapshot are wiped when its last holder releases it. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kestrune_client.h"

#define KC_VIEW_MESSAGES_MAX 256u  /* the most messages one snapshot holds */
#define KC_VIEW_REACTIONS_MAX 32u  /* the most reaction names kept per message */
#define KC_VIEW_NEWEST 0xFFFFFFFFu /* first: the newest `count` messages */

/* One reaction name on a message with how many reacted with it. */
typedef struct kc_view_reaction {
    char name[33];
    uint32_t count;
    uint32_t own; /* 1 when we reacted with this name */
} kc_view_reaction;

/* One message of the range, as the store holds it. */
typedef struct kc_view_message {
    uint8_t sender[16];
    uint8_t sender_device[32];
    uint64_t msg_id;
    uint64_t sender_time;
    uint64_t order_time;
    uint8_t type;
    uint8_t edited;
    uint8_t state;    /* delivery state of an own message (store's MS_STATE_*) */
    const char *text; /* text_len bytes and a NUL, inside the snapshot */
    uint32_t text_len;
    uint32_t reaction_first; /* index into kc_view_snapshot.reactions */
    uint32_t reaction_count;
} kc_view_message;

typedef struct kc_view_snapshot {
    uint64_t version; /* grows by one with every snapshot the client publishes */
    uint64_t request; /* the kestrune_client_view_set call it answers (its result) */
    uint8_t conv[16];
    int known;      /* 1 when the store holds the conversation; else only conv is set */
    int kind;       /* the store's conversation kind, -1 when unknown */
    uint32_t total; /* messages of the conversation in the store's window */
    uint32_t first; /* window index of messages[0] */
    uint32_t count; /* messages held: at most the count asked for */
    const kc_view_message *messages;
    const kc_view_reaction *reactions;
    uint32_t reaction_total;
    char title[65];       /* shared title, else the peer's name, else the local name */
    char group_title[64]; /* the shared title alone */
    char peer_name[65];   /* a direct conversation's peer profile */
    char peer_about[129];
    int verified;                /* 1 when the peer's identity was verified */
    int identity_changed;        /* 1 when a verified peer's identity key changed */
    int peer_typing;             /* 1 while the peer's typing notice is shown */
    uint32_t message_generation; /* kestrune_client_message_generation when made */
    uint32_t conv_generation;    /* kestrune_client_conv_generation when made */
} kc_view_snapshot;

/* Tells the worker which conversation the window shows (NULL: none, no
 * snapshot is made) and which range: count messages (1 to
 * KC_VIEW_MESSAGES_MAX, more is cut to it) from window index first, or the
 * newest count with KC_VIEW_NEWEST. Never takes the client's mutex and
 * never waits for a pass: the next pass publishes the snapshot. Returns the
 * request's number (a snapshot whose `request` is at least it shows this
 * range), or 0 for a NULL client or a count of 0 (nothing changes). */
uint64_t kestrune_client_view_set(kestrune_client *c, const uint8_t conv[16], uint32_t first, uint32_t count);

/* The newest snapshot, held for the caller until kestrune_client_view_release;
 * NULL when none was published yet (or for NULL). Never takes the client's
 * mutex: only the view's own lock, for a pointer copy. */
const kc_view_snapshot *kestrune_client_view_acquire(kestrune_client *c);

/* Lets a snapshot go (the last holder frees it, its texts wiped). NULL is
 * ignored; a snapshot must be released once for each acquire, before the
 * client is freed. */
void kestrune_client_view_release(kestrune_client *c, const kc_view_snapshot *snap);

/* Makes and publishes a snapshot of the current request at once, under the
 * client's mutex (one short locked copy): for a window whose worker runs no
 * signed-in passes (offline). 0, or -1 for NULL, no request, no store or
 * no memory (nothing published). */
int kestrune_client_view_build(kestrune_client *c);
