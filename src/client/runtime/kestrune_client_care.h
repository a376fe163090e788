/* The client's care of its store when the disk goes wrong: a store that
 * cannot be written (a full disk, a folder that cannot be written) is
 * found out, said in the status (kestrune_client_status.store_text) and on
 * the texts it holds back, and left behind by itself once writes work
 * again, everything held back then going in the order typed; and what a
 * damaged file took is made good where it can be (a pair with a device
 * opened again, fresh prekeys published). Owned by
 * kestrune_client_care.cpp; the record is the client's kc_care.
 *
 * Lock rule: every field under the client's mutex, written by the worker
 * (and by a push that met a failed write of the log of texts). */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "ids.h"

struct kestrune_client;
struct cs_session;

/* How often a store that cannot be written is tried again (monotonic ms). */
#define KC_STORE_RETRY_MS 1000u
/* Conversations whose lost pair is being opened again at once. */
#define KC_RENEW_MAX 16

struct kc_care {
    /* 1 while the store cannot be written: the queue waits, and the next
     * try is due at retry_ms. probe_ok: the folder took a file of its own
     * in this pass, the commit that ends it decides. said: the status and
     * the log say so. */
    uint8_t blocked;
    uint8_t probe_ok;
    uint8_t said;
    int cause; /* errno of the last try that failed (0: not known) */
    uint64_t retry_ms;
    /* Conversations with a device whose pair record was lost: the fetch of
     * the peer's record, which opens the pair again, looks at them too. */
    conv_id renew[KC_RENEW_MAX];
    uint32_t renew_count;
    /* The prekey bundles lost that a fresh upload answered. */
    uint32_t prekeys_answered;
};

/* A write of the store failed (a commit, the log of texts): the client
 * holds back what it would send, and the worker's next pass tries the
 * store (mutex held; never writes itself). */
void kc_store_failed_locked(kestrune_client *c);
/* The commit that ends a pass went through: a store held since a failure,
 * and tried in this pass, is written again; what it held goes, the texts
 * left "not confirmed" meanwhile first (worker, mutex held). */
void kc_store_committed_locked(kestrune_client *c, cs_session *s);
/* 1 while the store cannot be written (mutex held). */
int kc_store_blocked_locked(const kestrune_client *c);
/* Once per signed-in pass: a held store tried again when due (its folder
 * with a file of its own, what waits by the commit that ends the pass);
 * the lost pairs said in their conversations and opened again; a lost
 * prekey bundle answered by fresh prekeys (mutex held). */
void kc_care_pass_locked(kestrune_client *c, cs_session *s, uint64_t now);
/* 1 while a pair of conv is being opened again after its record was lost. */
int kc_care_renewing_locked(const kestrune_client *c, const conv_id &conv);
/* The status line's text for a store that cannot be written, errno err. */
const char *kc_store_cause_text(int err);
