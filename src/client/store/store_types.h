/* The message store's records: the open store, a conversation and a member.
 * The store record and the conversation array live in the crypto core's
 * locked area (they hold the store key and every conversation key); the
 * message and reaction arrays of a conversation belong to the message
 * files module and are ordinary heap memory. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define MS_PATH_SIZE 512 /* store directory, at most 511 characters */
#define MS_MAX_CONVS 4096
#define MS_MAX_IDENTS 2048
#define MS_MAX_MEMBERS 64
#define MS_MAX_DEVICES 5
#define MS_MAX_OLD_KEYS 7
#define MS_NAME_MAX 63 /* local name and title */
#define MS_DISPLAY_NAME_MAX 64
#define MS_ABOUT_MAX 128
#define MS_AVATAR_MAX 560
#define MS_DRAFT_MAX 4096

struct ms_msg;      /* one stored message (message files) */
struct ms_reaction; /* one reaction (message files) */

typedef struct ms_member {
    uint8_t user_id[16];
    uint8_t identity_key[32];
    uint8_t box_key[32];
    uint8_t role;  /* 1 admin, 2 moderator, else a plain member */
    uint8_t muted; /* 0 or 1 */
    char name[MS_DISPLAY_NAME_MAX + 1];
    uint8_t device_count;                /* 0..5 */
    uint8_t devices[MS_MAX_DEVICES][64]; /* X25519 public key, then signing public key */
} ms_member;

typedef struct ms_conv {
    uint8_t id[16];
    uint8_t key[32];
    uint8_t has_key;
    uint8_t kind; /* kind + 1; 0 not recorded */
    uint64_t read_upto;
    uint8_t notify_pref;                   /* 0 default, 1 on, 2 off */
    uint8_t old_keys[MS_MAX_OLD_KEYS][32]; /* newest first */
    uint8_t old_key_count;
    uint64_t out_seq;
    char name[MS_NAME_MAX + 1];
    uint8_t peer_user_id[16];
    uint8_t peer_identity_key[32];
    uint8_t has_peer_identity;
    uint8_t verification; /* 0 not verified, 1 verified, 2 changed after verification */
    uint64_t seen_upto;
    uint8_t has_peer_profile;
    char peer_name[MS_DISPLAY_NAME_MAX + 1];
    char peer_about[MS_ABOUT_MAX + 1];
    uint8_t mute_pref; /* 0 default, 1 muted, 2 not muted */
    uint8_t blocked;
    uint8_t peer_avatar[MS_AVATAR_MAX];
    uint16_t peer_avatar_len;
    char title[MS_NAME_MAX + 1];
    uint8_t group_avatar[MS_AVATAR_MAX];
    uint16_t group_avatar_len;
    ms_member members[MS_MAX_MEMBERS];
    uint8_t member_count;
    struct ms_msg *msgs;
    uint32_t msg_count, msg_cap;
    struct ms_reaction *reactions;
    uint32_t reaction_count, reaction_cap;
    uint32_t revision;
    uint64_t newest_received;
    uint8_t received_frozen; /* run-time only */
    uint8_t cleared;
    uint64_t cleared_at;
    uint32_t retention_days;
    uint64_t history_count; /* run-time only */
    uint8_t lost;           /* run-time only: MS_LOST_* marks set when a file of this conversation was kept aside */
} ms_conv;

/* What became of a conversation's files that did not open (ms_conv.lost).
 * The interface shows the loss; the bytes wait beside the store as
 * "<file>.bad-<seconds>" (or ".unreadable-") for a later repair. */
enum {
    MS_LOST_WINDOW = 1,  /* the message file was kept aside: the recent messages are missing */
    MS_LOST_ARCHIVE = 2, /* the archive was kept aside: older messages are missing */
    MS_LOST_HELD = 4,    /* the message file could not be moved aside: it stays and is never replaced */
};

typedef struct ms_ident {
    uint8_t user_id[16];
    uint8_t key[32];
} ms_ident;

/* How a store file was found when the store was opened. A file that was
 * there but unreadable is never replaced by a save of the same session. */
enum {
    MS_FILE_OK = 0,
    MS_FILE_MISSING = 1,
    MS_FILE_UNREADABLE = 2, /* I/O error, not a regular file, out of memory */
    MS_FILE_DAMAGED = 3,    /* too short, or does not authenticate (damage, other key, other name) */
};

typedef struct ms_store {
    char path[MS_PATH_SIZE];
    uint8_t store_key[32];
    ms_conv *convs; /* in the locked area; see ms_convs_reserve */
    uint32_t conv_count, conv_cap;
    char own_name[MS_DISPLAY_NAME_MAX + 1];
    char own_about[MS_ABOUT_MAX + 1];
    uint8_t own_avatar[MS_AVATAR_MAX];
    uint16_t own_avatar_len;
    uint64_t profile_version;
    uint64_t msg_limit;
    int dirty;
    ms_ident *idents;
    uint32_t ident_count;
    uint8_t mute_defaults;
    uint8_t notify_off_defaults;
    uint8_t pref_level;
    uint8_t options;
    /* State of the store files module. */
    uint8_t convs_version; /* version ms_save_convs writes: 19..22; 0 means 22 */
    uint8_t convs_state;   /* MS_FILE_* of "convs.dat" at open */
    uint8_t convs_held;    /* 1: never replace "convs.dat" (unreadable, or its partial copy could not be kept) */
    uint8_t idents_state;  /* MS_FILE_* of "idents.dat" at open */
    uint8_t profile_state; /* MS_FILE_* of "profile.dat" at open */
    uint8_t idents_lost;   /* 1: the pinned identity keys were lost (see ms_idents_accept_loss) */
    void *ext;             /* free for the open/close module's own state */
} ms_store;
