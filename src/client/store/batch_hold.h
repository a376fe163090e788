/* The open batch's holding side: whether a batch is open, and the records
 * the store's writers hand it to keep until the batch's commit
 * (store_batch.h) writes them in its order: pair records replaced by
 * ms_save_ratchet (ms_load_ratchet reads them here), the prekey bundle and
 * the digests of answered preambles. Held pair records and the bundle live
 * in the crypto core's locked area. Nothing here writes but the held pair
 * records themselves (ms_batch_write_ratchets), which the commit calls
 * after the received messages; the held bundle and answered preambles are
 * written by ms_batch_write_preambles (pair_sessions.h), which takes them
 * from here. Not thread-safe, like the rest of the store. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "store_types.h"

/* The most bytes of a pair record (a device pair's session state): what
 * the store saves and loads, and the size of the locked buffer the batch
 * holds one in. */
#define MS_RATCHET_STATE_MAX 68319

/* How often "convs.dat" is written for the marks that move with every
 * frame (newest received) alone. A mark on disk that lags only brings
 * envelopes again after a crash (taken once by the duplicate rule); one
 * ahead of the messages would lose them, which the commit's order rules
 * out. */
#define MS_MARKS_EVERY_MS 1000u

/* Opens a batch, or nests one in the open batch (only the outermost end
 * commits). 0, or -1 for NULL or when memory runs out (no batch then). */
int ms_batch_begin(ms_store *s);
/* 1 while a batch is open, else 0 (also for NULL). */
int ms_batch_active(const ms_store *s);
/* Closes the innermost open batch: 1 when that was the outermost one (the
 * caller commits what it held: ms_batch_end), 0 for an inner one, -1 for
 * NULL or no batch open (nothing changes). */
int ms_batch_leave(ms_store *s);

/* The batch's copy of a pair record. Holding: 0, or -1 when memory runs
 * out or no batch is open (nothing held). Reading: the record's length
 * copied into out, 0 when the batch holds none (or it does not fit).
 * Dropping: a removed pair (user NULL: every user of that device). */
int ms_batch_hold_ratchet(ms_store *s, const user_id &user, const uint8_t device[32], const uint8_t *bytes,
                          size_t length);
[[nodiscard]] size_t ms_batch_held_ratchet(const ms_store *s, const user_id &user, const uint8_t device[32],
                                           uint8_t *out, size_t capacity, int *held);
void ms_batch_drop_ratchets(ms_store *s, const user_id *user, const uint8_t device[32]);
/* Forgets every held pair record, and the held prekey bundle and answered
 * preambles with them (a failed commit: the states on disk stay the
 * current ones, and a preamble whose answer is forgotten can be answered
 * again). NULL is ignored. */
void ms_batch_forget_ratchets(ms_store *s);
/* Replaces the held pair records on disk: each new content made durable
 * beside its file, then all of them renamed into place and the store's
 * folder synced once for all. Then they are durable and the batch lets
 * them go. 0 (also when none is held or s is NULL), or -1 at the first
 * failure: every record stays held (the next commit writes it again) and
 * no temporary is left. */
int ms_batch_write_ratchets(ms_store *s);
/* The first half of ms_batch_write_ratchets, for a commit that writes the
 * new contents before the messages they follow are durable: each held
 * record's new content written and synced beside its file, nothing put in
 * place. 0 (also when none is held, they are already staged, or s is
 * NULL), or -1 with no temporary left. ms_batch_write_ratchets then places
 * them; ms_batch_unstage_ratchets removes them instead (nothing when none
 * is staged, or for NULL), as does any change of the held records. */
int ms_batch_stage_ratchets(ms_store *s);
void ms_batch_unstage_ratchets(ms_store *s);

/* The prekey bundle and the digests of answered preambles, held while a
 * batch is open and written by its commit after the pair records: a crash
 * before the messages and the pair state a preamble opened are durable
 * leaves its one-time prekey and no answered record, so the server's
 * delivery again is answered again. Holding: 0, or -1 when no batch is open
 * or memory runs out (nothing held). Reading the bundle: its length copied
 * into out, 0 when none is held (or it does not fit); *held says which.
 * ms_batch_rinit_held: 1 when the digest is held, else 0. */
int ms_batch_hold_prekeys(ms_store *s, const uint8_t *bytes, size_t length);
[[nodiscard]] size_t ms_batch_held_prekeys(const ms_store *s, uint8_t *out, size_t capacity, int *held);
int ms_batch_hold_rinit(ms_store *s, const uint8_t digest[MS_RINIT_DIGEST_SIZE]);
int ms_batch_rinit_held(const ms_store *s, const uint8_t digest[MS_RINIT_DIGEST_SIZE]);
/* For their writer (ms_batch_write_preambles): the held bundle, its length
 * in *length, and the oldest held digest, each NULL when none is held (or
 * for NULL); the pointer stays good until the batch changes. The
 * _written calls let the one just written go (nothing when none is held,
 * or for NULL). */
const uint8_t *ms_batch_prekeys_to_write(const ms_store *s, size_t *length);
void ms_batch_prekeys_written(ms_store *s);
const uint8_t *ms_batch_rinit_to_write(const ms_store *s);
void ms_batch_rinit_written(ms_store *s);

/* Wipes and frees the batch record (held pair records included); the store
 * calls it at close, after its last commit. NULL is ignored. */
void ms_batch_release(ms_store *s);
