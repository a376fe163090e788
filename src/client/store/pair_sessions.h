/* Per device pair: the current session state in its own sealed file, up to
 * two earlier states in numbered slots, the ring of digests of first
 * messages already answered, the device's prekey bundle, and the removal of
 * the store directory's set-aside copies. The states and the bundle are
 * opaque bytes here; the client engine builds and parses them. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "batch_hold.h" /* MS_RATCHET_STATE_MAX */
#include "ids.h"
#include "store_types.h"

#define MS_RINIT_SLOTS 256
#define MS_RINIT_MAX (4 + MS_RINIT_DIGEST_SIZE * MS_RINIT_SLOTS) /* the next slot, the count, the digests */

int ms_save_ratchet(ms_store *s, const uint8_t user[16], const uint8_t device[32], const uint8_t *bytes, size_t length);
int ms_has_ratchet(ms_store *s, const uint8_t user[16], const uint8_t device[32]);
[[nodiscard]] size_t ms_load_ratchet(ms_store *s, const uint8_t user[16], const uint8_t device[32], uint8_t *out,
                                     size_t capacity);
void ms_remove_ratchet(ms_store *s, const uint8_t user[16], const uint8_t device[32]);
/* How many devices hold a pair record of user (a conversation id), with the
 * first capacity of them in out (NULL: the count only), in name order; the
 * directory is read again only after a pair record was written or removed
 * through this store. 0 for NULL or an unreadable directory. */
size_t ms_list_ratchet_devices(ms_store *s, const uint8_t user[16], uint8_t (*out)[32], size_t capacity);
int ms_remove_device_ratchets(ms_store *s, const uint8_t device[32]);

int ms_save_ratchet_prev(ms_store *s, const uint8_t user[16], const uint8_t device[32], unsigned slot, uint64_t time,
                         const uint8_t *bytes, size_t length);
[[nodiscard]] size_t ms_load_ratchet_prev(ms_store *s, const uint8_t user[16], const uint8_t device[32], unsigned slot,
                                          uint64_t *time, uint8_t *out, size_t capacity);
void ms_remove_ratchet_prev(ms_store *s, const uint8_t user[16], const uint8_t device[32], unsigned slot);

size_t ms_read_rinit(ms_store *s, uint8_t *out, unsigned *next_slot, unsigned *count);
/* 1 when the preamble digest is answered (on disk or held by the open
 * batch), else 0 (also for NULL). */
int ms_rinit_seen(ms_store *s, const uint8_t digest[16]);
/* Records an answered preamble: held by the open batch until its commit
 * (store_batch.h), else written at once; ms_rinit_add_now always writes.
 * 0, or -1 for NULL or a failed write or hold. */
int ms_rinit_add(ms_store *s, const uint8_t digest[16]);
int ms_rinit_add_now(ms_store *s, const uint8_t digest[MS_RINIT_DIGEST_SIZE]);

/* The prekey bundle: held by the open batch until its commit, else written
 * at once (ms_save_prekeys_now always writes); 0, or -1 for NULL, an empty
 * bundle or a failed write or hold. Loading reads the held one first; its
 * length, 0 when there is none or it does not fit. */
int ms_save_prekeys(ms_store *s, const uint8_t *bytes, size_t length);
int ms_save_prekeys_now(ms_store *s, const uint8_t *bytes, size_t length);
[[nodiscard]] size_t ms_load_prekeys(ms_store *s, uint8_t *out, size_t capacity);
/* Writes the bundle the open batch holds, then the answered records it
 * holds (batch_hold.h): 0 (also when none is held or s is NULL), or -1 at
 * the first failure (the rest keeps waiting). The batch's commit calls it
 * after the pair records (store_batch.h), and so does the first save of a
 * new pair record, which is written at once. */
int ms_batch_write_preambles(ms_store *s);

/* A record that does not open (damage: too short, or it does not
 * authenticate) is moved aside ("<name>.bad-<seconds>", logged) when a load
 * or a write meets it, and reads as absent: a pair with that device is then
 * opened again, a new prekey bundle published. */

/* How many prekey bundles that did not open (kept aside) this open met
 * (0 for NULL; at most 255): the ids such a bundle handed out are not
 * known, and a new bundle starts at ms_prekeys_fresh_id instead of 1. */
int ms_prekeys_lost(const ms_store *s);
/* A first prekey id past every one a bundle of this device can have handed
 * out before (derived from the clock, at least 2^30). */
uint32_t ms_prekeys_fresh_id(void);
/* Takes the oldest conversation whose current pair record with a device
 * did not open and was kept aside (at most MS_LOST_PAIRS_MAX are noted): 1
 * with it in conv, 0 when none is left (or NULL). */
int ms_take_lost_pair(ms_store *s, conv_id *conv);

/* Removes "<store_dir>.pre-recreate" and "<store_dir>.pre-reset" whole,
 * sub-directories included, never following a link (a link is removed as a
 * name); the number of directories removed (0..2); 0 for NULL. */
int ms_remove_backups(const char *store_dir);
