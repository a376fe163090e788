/* The message store's records, private to the store's own files and their
 * tests: the open store, a conversation, a member, a trusted identity key, a
 * stored message and a reaction. The store record and the conversation
 * array live in the crypto core's locked area (they hold the store key and
 * every conversation key); the message and reaction arrays of a
 * conversation belong to the message files module and are ordinary heap
 * memory. Code outside the store changes them only through the store's
 * functions. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "msg_admits.h"
#include "msg_files.h"
#include "store_types.h"
#include "wire_kinds.h"

/* Conversations noted at once whose pair records did not open. */
enum : uint8_t { MS_LOST_PAIRS_MAX = 16 };

/* A journal's generation: random bytes naming one whole message file and
 * the journal that extends it (msg_files.h). */
enum : size_t { MS_JOURNAL_GEN_SIZE = 16 };

struct ms_member {
    ::user_id user_id;
    uint8_t identity_key[32];
    uint8_t box_key[32];
    uint8_t role;  /* 1 admin, 2 moderator, else a plain member */
    uint8_t muted; /* 0 or 1 */
    /* 1: the server offered another identity key than the one this device
     * trusts for the user; the trusted one stays (ms_conv_set_identities_refused) */
    uint8_t identity_refused;
    char name[MS_DISPLAY_NAME_MAX + 1];
    uint8_t device_count;                /* 0..5 */
    uint8_t devices[MS_MAX_DEVICES][64]; /* X25519 public key, then signing public key */
};

/* One member's seen mark (run-time only), and the place their present
 * stay in the conversation began at: what was placed up to it was sent
 * while they were not in it, so it is not theirs to read (0: everything
 * counts). */
struct ms_seen_mark {
    ::user_id user_id;
    uint64_t mark;
    uint64_t from;
};

/* Who this device saw admitted to the conversation's key (msg_admits.h). */
struct ms_admits {
    uint8_t known; /* 0: not yet (an earlier store, or no key yet) */
    uint8_t count;
    user_id ids[MS_MAX_MEMBERS];
    uint8_t since[MS_MAX_MEMBERS][MS_KEY_TAG_SIZE]; /* zeros: every key */
    uint8_t gone_count;
    user_id gone[MS_ADMIT_GONE_MAX]; /* oldest first */
    uint8_t box_count;
    uint8_t boxes[MS_ADMIT_BOXES][MS_BOX_DIGEST_SIZE]; /* oldest first */
    uint8_t pending;
    uint8_t pending_key[MS_KEY_TAG_SIZE];
    uint8_t pending_out_count;
    user_id pending_out[MS_PENDING_OUT_MAX]; /* oldest first */
};

struct ms_conv {
    conv_id id;
    uint8_t key[32];
    uint8_t has_key;
    uint8_t kind; /* kind + 1; 0 not recorded */
    uint64_t read_upto;
    uint8_t notify_pref;                   /* 0 default, 1 on, 2 off */
    uint8_t old_keys[MS_MAX_OLD_KEYS][32]; /* newest first */
    uint8_t old_key_count;
    uint64_t out_seq;
    char name[MS_NAME_MAX + 1];
    user_id peer_user_id;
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
    /* The members, member_count of them in room for member_cap (at most
     * MS_MAX_MEMBERS; slots past the count are zero or an earlier member's):
     * grown by ms_members_room, freed by ms_members_free. Most
     * conversations have a few members: the whole list in every record
     * held 30 KiB per conversation in locked memory. */
    ms_member *members;
    uint8_t member_count, member_cap;
    ms_admits admits;
    /* The window and the reactions (msg_files.h); read from the files only
     * through ms_conv_msgs_ensure, which msgs_state says whether to do
     * (MS_MSGS_*; run-time). */
    struct ms_msg *msgs;
    uint32_t msg_count, msg_cap;
    struct ms_reaction *reactions;
    uint32_t reaction_count, reaction_cap;
    uint8_t msgs_state;
    /* Run-time: while the window is unread, what "heads.dat" says of it
     * (msg_heads.h; NULL when nothing does); seen_checked: its seen marks
     * were checked at open from that summary, not again at its reading. */
    struct ms_head *head;
    uint8_t seen_checked;
    /* Run-time: a reader read the window (ms_conv_msgs_read) and left what
     * only the owner may do for the next ms_conv_msgs_ensure: keeping aside
     * the file it found in settle_status (MS_FILE_*), the trim. */
    uint8_t settle_due;
    uint8_t settle_status;
    uint32_t revision;
    uint64_t newest_received;
    uint8_t received_frozen; /* run-time only */
    uint8_t frozen_syncs;    /* run-time only: syncs sent while the mark was frozen */
    uint8_t cleared;
    uint64_t cleared_at;
    uint32_t retention_days;
    uint64_t history_count; /* run-time only */
    /* run-time only: the archive's entries after this run's last trim (0
     * until one): sizes the next trim batch (MS_TRIM_SHARE) */
    uint32_t archived;
    uint8_t lost;    /* run-time only: MS_LOST_* marks set when a file of this conversation was kept aside */
    uint8_t removed; /* run-time: another member removed us (the mark of "removed.dat", msg_left.h) */
    /* run-time: envelopes that did not open here and the range of server
     * sequences counted ("unreadable.dat", msg_unreadable.h) */
    uint32_t unreadable;
    uint64_t unreadable_low, unreadable_high;
    /* the first server sequence this device received live here (0: none
     * yet); a history envelope from before it is history from before this
     * device, one after it was seen live (msg_unreadable.h) */
    uint64_t live_from;
    /* run-time only: message changes (delivery states, server times) that
     * the next ms_flush writes */
    uint8_t msgs_unsaved;
    /* The message file's journal (see msg_files.h): the generation of the
     * whole file its records extend, how many records and bytes of it are
     * on disk, and the records not yet appended (run-time). */
    uint8_t jnl_gen[MS_JOURNAL_GEN_SIZE];
    uint32_t jnl_count;
    uint64_t jnl_bytes;
    /* Run-time: the journal ends in records written without an fdatasync
     * of their own (delivery states of texts; ms_journal_sync), since
     * jnl_unsynced_ms on the monotonic clock. */
    uint8_t jnl_unsynced;
    uint64_t jnl_unsynced_ms;
    /* Run-time: the journal was read past damage (records that did not
     * open with good ones after them, or an end that is no torn end):
     * jnl_lost of its records were lost (0: not known how many), the
     * window's newest server time then being jnl_lost_at. Until the journal
     * is copied aside and the whole file written (ms_save_msgs), nothing is
     * appended to it. lost_noticed: the notice of a loss read at this open
     * stands in the window. */
    uint8_t jnl_damaged;
    uint8_t lost_noticed;
    uint32_t jnl_lost;
    uint64_t jnl_lost_at;
    /* Run-time: the message count the last summary of the window gave
     * ("heads.dat"), when one was there but no longer matched its files (0:
     * none): how many a message file that does not open held. */
    uint32_t summed_count;
    struct ms_pending *pending;
    /* Run-time: folding the journal on the fold's thread (msg_files.h).
     * fold_due: the message file should be written again (a trim's messages
     * left the window; the file and its journal on disk still make a whole
     * state). folding: a fold of this conversation is under way (the
     * records appended meanwhile are kept for the carry). carry: its file is
     * on disk, a file of generation carry_gen over the journal up to the
     * record it was taken at; the next journal write moves the records
     * after it into a journal of carry_gen. */
    uint8_t fold_due;
    uint8_t folding;
    uint8_t carry;
    uint8_t carry_gen[MS_JOURNAL_GEN_SIZE];
    uint64_t out_used; /* run-time: the last outgoing number handed out (out_seq is its durable lease) */
    /* Run-time: each member's seen mark as it came (ms_conv_note_seen),
     * seeded at open with seen_upto for the members listed then;
     * seen_upto is the lowest of the other listed members' marks. */
    ms_seen_mark seen_by[MS_MAX_MEMBERS];
    uint8_t seen_by_count;
};

struct ms_ident {
    ::user_id user_id;
    uint8_t key[32];
};

struct ms_msg {
    user_id sender;
    uint8_t sender_device[32]; /* zeros when not known */
    uint64_t msg_id;
    uint64_t sender_time; /* ms since 1970 */
    uint64_t order_time;  /* server time; 0 until known */
    uint8_t type;
    uint8_t edited;
    uint8_t state;
    char *text; /* owned, NUL-terminated; NULL when text_len is 0 */
    uint64_t text_len;
};

struct ms_reaction {
    user_id sender;            /* the reacted message's */
    uint8_t sender_device[32]; /* zeros match any device */
    uint64_t msg_id;
    user_id reactor;
    char name[MS_REACTION_NAME_MAX + 1];
};

struct ms_store {
    char path[MS_PATH_SIZE];
    /* The I/O gate (ms_set_io_gate): called around each durable write. */
    void (*io_leave)(void *user);
    void (*io_enter)(void *user);
    void *io_user;
    uint8_t store_key[32];
    ms_conv *convs; /* in the locked area; see ms_convs_reserve */
    uint32_t conv_count, conv_cap;
    /* Run-time: the store directory's stream for listing pair records,
     * opened at the first listing and closed with the store (NULL until). */
    DIR *dir_stream;
    /* Run-time: the pair devices listed last for a few conversations, each
     * good while pair_files_gen stays as it was; every write or removal of
     * a pair record moves it. NULL until the first listing. */
    struct ms_pair_lists *pair_lists;
    uint64_t pair_files_gen;
    /* Run-time: the thread that closes the replaced pair records the
     * commit kept open (ms_retire_replaced); NULL until the first. */
    struct store_closer *closer;
    /* The index ms_conv_lookup found last, tried first, then the one after
     * it: a reader takes many fields of one conversation in a row, and a
     * list doing so for each of hundreds in order would otherwise scan the
     * array for every field. Only a guess, checked before use; readers may
     * run at once, so it is read and written as a relaxed atomic. */
    uint32_t lookup_hint;
    /* The people table (msg_people.h); NULL until loaded. */
    struct ms_people *people;
    char own_name[MS_DISPLAY_NAME_MAX + 1];
    char own_about[MS_ABOUT_MAX + 1];
    /* Run-time: the name the unread mentions were last asked for
     * (ms_conv_unread_mentions), the one the summaries at close are taken for. */
    char mention_name[MS_DISPLAY_NAME_MAX + 1];
    uint8_t own_avatar[MS_AVATAR_MAX];
    uint16_t own_avatar_len;
    uint64_t profile_version;
    uint64_t msg_limit;
    uint32_t trim_batch; /* MS_TRIM_BATCH; tests of the trim itself set 0 to trim at every insertion */
    /* Run-time: 1 when a trim's archive write runs on a thread of its own
     * (ms_set_trim_thread), and the one such write under way or done but
     * not yet applied to its window (at most one per store). */
    uint8_t trim_thread;
    struct ms_trim_job *trim_job;
    /* Run-time: "sending.dat", the log of accepted texts, from
     * ms_sending_open to ms_sending_close (msg_outbox.h); NULL until. */
    struct ms_sending_log *sending;
    /* Run-time: with trim_thread, the one fold of a journal under way on
     * its own thread (or done, not yet applied), and the journal's records
     * at which a fold starts (MS_JOURNAL_FOLD_RECORDS; tests of the fold set
     * fewer). */
    struct ms_fold_job *fold_job;
    uint32_t fold_records;
    /* Run-time: the last fold's buffer, wiped, for the next fold's copy. */
    uint8_t *fold_spare;
    size_t fold_spare_cap;
    int dirty;
    ms_ident *idents;
    uint32_t ident_count;
    uint8_t mute_defaults;
    uint8_t notify_off_defaults;
    uint8_t pref_level;
    uint8_t options;
    /* State of the store files module. */
    uint8_t convs_version; /* version ms_save_convs writes: 19..23; 0 means 23 */
    uint8_t convs_state;   /* MS_FILE_* of "convs.dat" at open */
    uint8_t convs_held;    /* 1: never replace "convs.dat" (unreadable, or its partial copy could not be kept) */
    uint8_t idents_state;  /* MS_FILE_* of "idents.dat" at open */
    uint8_t profile_state; /* MS_FILE_* of "profile.dat" at open */
    uint8_t idents_lost;   /* 1: the pinned identity keys were lost (see ms_idents_accept_loss) */
    uint8_t convs_rebuilt; /* run-time: "convs.dat" did not open and was rebuilt from the files (ms_convs_rebuilt) */
    uint8_t prekeys_lost;  /* run-time: bundles in "prekeys.dat" that did not open, kept aside (ms_prekeys_lost) */
    /* Run-time: conversations whose pair record did not open (ms_take_lost_pair). */
    uint8_t lost_pair_count;
    conv_id lost_pairs[MS_LOST_PAIRS_MAX];
    void *ext; /* free for the open/close module's own state */
    /* Run-time only: bumped by every ms_conv_changed, messages and
     * reactions in msg_changes, everything else (records added, removed or
     * changed, store-wide preferences) in conv_changes. */
    uint32_t conv_changes, msg_changes;
    /* Run-time only: conversation records removed (ms_conv_removal_count). */
    uint32_t conv_removals;
    /* Run-time only: read positions moved (ms_read_mark_change_count). */
    uint32_t read_mark_changes;
    /* Run-time: the open batch and the pair records it holds (batch_hold.h). */
    struct ms_batch *batch;
    /* Run-time: a change of "convs.dat" that must be written at the next
     * commit (dirty alone: only marks, written at most every
     * MS_MARKS_EVERY_MS), and when it was last written (monotonic ms). */
    uint8_t dirty_now;
    uint64_t convs_written_ms;
};

/* How a change to a conversation reaches the disk (see msg_conv.h). */
enum {
    MS_CHANGE_NOW = 0,      /* a field of "convs.dat": the file is written at once */
    MS_CHANGE_LATER = 1,    /* a mark that moves with every frame: written by ms_flush or ms_close */
    MS_CHANGE_MESSAGES = 2, /* messages or reactions, already in their own files: "convs.dat" untouched */
};

/* The one way a conversation's record changes: bumps c's revision once and
 * applies the save policy of `change` (MS_CHANGE_*). With MS_CHANGE_NOW or
 * LATER the store is marked dirty; with NOW "convs.dat" is written at once
 * and a successful write clears the mark. 0, or -1 when the write failed:
 * the change stays in memory and the dirty mark stays set, so the next
 * ms_flush or ms_close writes it again. c may be NULL for a store-wide
 * preference (nothing to bump). s must not be NULL. */
int ms_conv_changed(ms_store *s, ms_conv *c, int change);

/* Whether a conversation's messages are in memory: not yet read from its
 * files (a record read at open), read (or a record new to this run, which
 * has no files yet), or read once and let go since (ms_conv_msgs_drop). */
enum { MS_MSGS_UNREAD = 0, MS_MSGS_IN = 1, MS_MSGS_DROPPED = 2 };

/* The one way to a conversation's messages and reactions: reads its message
 * file and journal into the window when they are not in memory, as the
 * open does (a file that does not open is kept aside and marked lost, the
 * seen marks checked against the messages the first time, the window
 * trimmed to the store's limit); nothing when they are. Every store path
 * that reads or changes c->msgs, c->reactions or the journal state goes
 * through it or through one of the finders below. Neither argument may be
 * NULL. */
void ms_conv_msgs_ensure(ms_store *s, ms_conv *c);
/* The reader's way to c's messages: reads its message file and journal
 * when they are not in memory, and only reads. What the reading owes the
 * files is left to the owner's next ms_conv_msgs_ensure (c->settle_due): a
 * file that did not open stays in place, marked MS_LOST_WINDOW and
 * MS_LOST_HELD so that no save replaces it meanwhile, and a window over the
 * limit waits for its trim. The seen marks are checked as by the ensure.
 * The store's lock rule holds: under the client's mutex, also while the
 * owner writes a commit's files without it (the windows it reads are not
 * those being written). Neither argument may be NULL. */
void ms_conv_msgs_read(const ms_store *s, ms_conv *c);
/* ms_conv_find / ms_conv_lookup with the messages in memory (NULL when
 * absent or the store is NULL). The reader's form reads through a const
 * store (ms_conv_msgs_read): the window is the store's own cache of its
 * files, the same under every reader whether read now or at open. */
ms_conv *ms_conv_msgs_find(ms_store *s, const conv_id &id);
const ms_conv *ms_conv_msgs_lookup(const ms_store *s, const conv_id &id);
/* The conversation at index (below s->conv_count, s not NULL) with its
 * messages in memory, for the owner's walks over every conversation (it
 * reads as ms_conv_msgs_ensure does). */
ms_conv *ms_conv_msgs_at(const ms_store *s, uint32_t index);
/* Lets go of c's messages when its files hold all of them (nothing waits
 * for the journal or a whole-file write, no fold or trim runs, no batch is
 * open, no history was paged in above the limit and nothing was kept
 * aside); the next ms_conv_msgs_ensure reads them again. 1 let go, 0 kept.
 * Neither argument may be NULL. */
int ms_conv_msgs_drop(ms_store *s, ms_conv *c);

/* Seen marks (msg_conv.cpp) around the store's own steps: at open, after
 * c's messages were read, a seen_upto above every server sequence the
 * record and its messages know is dropped (it cannot be a reading anyone
 * did) and the members listed then start from it; when an own message
 * learns its place seq at run time, a mark at or above it came before the
 * message was there to read, and is taken back below it. */
void ms_conv_seen_loaded(ms_store *s, ms_conv *c);
/* The same check against the highest server time of c's window given
 * (its summary's, before the window is read). */
void ms_conv_seen_check(ms_store *s, ms_conv *c, uint64_t window_newest);
void ms_conv_seen_placed(ms_store *s, ms_conv *c, uint64_t seq);
/* c's member list changed from the n users in old (16-byte ids back to
 * back): a user it lists now who was not among them while it listed
 * anyone (one added, or added back) starts unheard from, and reads only
 * what is placed after now (the newest place c knows); c's window is read
 * first, as the marks stand on it. */
void ms_conv_seen_members_changed(ms_store *s, ms_conv *c, const ::user_id *old, uint32_t n);

/* The first conversation with this id, read-only; NULL when absent or the store is NULL. */
const ms_conv *ms_conv_lookup(const ms_store *s, const conv_id &id);
/* The same look-ups from the raw id a function of the written design takes
 * (its 16-byte parameter stays): a NULL id finds nothing, so those functions
 * answer for it as for an unknown conversation. */
inline const ms_conv *ms_conv_lookup_bytes(const ms_store *s, const uint8_t id[16]) {
    return id ? ms_conv_lookup(s, conv_id::from(id)) : NULL;
}
inline ms_conv *ms_conv_find_bytes(ms_store *s, const uint8_t id[16]) {
    return const_cast<ms_conv *>(ms_conv_lookup_bytes(s, id));
}

/* Around a durable write of buffers the store no longer needs to read: the
 * gate's owner may let other threads read the store meanwhile. */
inline void ms_io_leave(const ms_store *s) {
    if (s && s->io_leave) s->io_leave(s->io_user);
}
inline void ms_io_enter(const ms_store *s) {
    if (s && s->io_enter) s->io_enter(s->io_user);
}

/* The record's kind byte: the conversation's kind plus one, so that 0
 * stays "not recorded" (the kind is then read from the members and title). */
enum { MS_CONV_KIND_UNRECORDED = 0, MS_CONV_KIND_BYTE_MAX = CONV_CHANNEL + 1 };
inline uint8_t ms_conv_kind_byte(int kind) { return (uint8_t)(kind + 1); }

/* The conversation's kind as ms_conv_kind gives it, from the record itself
 * (for walks over every conversation); c must not be NULL. */
int ms_conv_record_kind(const ms_conv *c);

/* Frees the pair listings kept for reuse (at the store's release); NULL or
 * none kept: nothing. */
void ms_pair_lists_free(ms_store *s);
