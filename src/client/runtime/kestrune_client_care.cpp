/* The store's care: writes that fail, and what damaged files took
 * (kestrune_client_care.h). */
#include "kestrune_client_care.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "client_session.h"
#include "client_session_requests.h"
#include "engine_clock.h"
#include "kestrune_client_internal.h"
#include "kestrune_client_outbox.h"
#include "msg_files.h"
#include "pair_sessions.h"
#include "store_aside.h"
#include "store_batch.h"

namespace {

/* What a conversation shows where a pair with one of its devices was lost. */
const char kPairLost[] = "A secure session could not be read: a new one is being set up";

void set_store_text(kestrune_client *c, const char *text) {
    snprintf(c->status.store_text, sizeof c->status.store_text, "%s", text ? text : "");
    c->window.window_changed = 1;
}

/* The store is known not to be written by a second try: said in the status
 * (why, as far as the last try told) and, once, in the log. */
void say_blocked(kestrune_client *c) {
    if (!c->care.said)
        q_log(LOG_ERR, "client: the message store cannot be written (%s): what would be sent waits",
              c->care.cause ? strerror(c->care.cause) : "its writes fail");
    c->care.said = 1;
    set_store_text(c, kc_store_cause_text(c->care.cause));
}

}  // namespace

const char *kc_store_cause_text(int err) {
    switch (err) {
        case ENOSPC:
        case EDQUOT:
            return "Can't save messages: the disk is full";
        case EROFS:
        case EACCES:
        case EPERM:
            return "Can't save messages: the folder is read-only";
        default:
            return "Can't save messages: the folder cannot be written";
    }
}

void kc_store_failed_locked(kestrune_client *c) {
    kc_assert_locked(c);
    if (!c->config.store) return;
    const uint64_t now = engine_mono_ms();
    if (!c->care.blocked) {
        /* Held from now on; the worker's next pass finds out why (a store
         * write from here could meet one of the worker's commits). */
        c->care.blocked = 1;
        c->care.cause = 0;
        c->care.retry_ms = now;
    } else {
        /* The folder took a file of its own, but the store's writes still
         * fail: said as such. */
        if (c->care.probe_ok) say_blocked(c);
        c->care.retry_ms = now + KC_STORE_RETRY_MS;
    }
    c->care.probe_ok = 0;
    kc_due_locked(c, c->care.retry_ms);
}

void kc_store_committed_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    if (!c->care.blocked || !c->care.probe_ok) return;
    c->care.blocked = 0;
    c->care.probe_ok = 0;
    if (c->care.said) q_log(LOG_NOTICE, "client: the message store can be written again: what waited goes out");
    c->care.said = 0;
    set_store_text(c, "");
    /* the texts queued meanwhile into the log now; what a failed commit
     * left "not confirmed" goes first, then the queue */
    kc_outbox_keep(c);
    kestrune_cs_resend_again(s);
}

int kc_store_blocked_locked(const kestrune_client *c) { return c->care.blocked ? 1 : 0; }

int kc_care_renewing_locked(const kestrune_client *c, const conv_id &conv) {
    for (uint32_t i = 0; i < c->care.renew_count; i++)
        if (c->care.renew[i] == conv) return 1;
    return 0;
}

void kc_care_pass_locked(kestrune_client *c, cs_session *s, uint64_t now) {
    kc_assert_locked(c);
    ms_store *st = c->config.store;
    if (!st) return;
    if (c->care.blocked && !c->care.probe_ok) {
        if (now < c->care.retry_ms) {
            kc_due_locked(c, c->care.retry_ms);
        } else {
            /* The folder is tried with a file of its own; the commit that
             * ends this pass tries what waits (kc_store_committed_locked,
             * or kc_store_failed_locked again). */
            const int err = ms_write_probe(st);
            if (err == 0) {
                c->care.probe_ok = 1;
            } else {
                c->care.cause = err;
                say_blocked(c);
                c->care.retry_ms = now + KC_STORE_RETRY_MS;
                kc_due_locked(c, c->care.retry_ms);
            }
        }
    }
    /* A pair whose record was lost: said where it was, and opened again by
     * the next fetch of the peer's record (which its own envelopes, under
     * the lost pair, cannot be opened without). */
    conv_id conv;
    while (ms_take_lost_pair(st, &conv)) {
        if (ms_add_store_notice(st, conv, kPairLost, engine_wall_ms()) != 0)
            q_log(LOG_WARNING, "client: the notice of a lost pair could not be stored");
        if (!kc_care_renewing_locked(c, conv) && c->care.renew_count < KC_RENEW_MAX)
            c->care.renew[c->care.renew_count++] = conv;
        c->dm.dm_fetch_next_ms = 0; /* the fetch looks now */
        c->dm.dm_fetch_retry_ms = 0;
    }
    for (uint32_t i = 0; i < c->care.renew_count;) {
        uint8_t any[1][32];
        if (ms_list_ratchet_devices(st, c->care.renew[i].b, any, 1) > 0) {
            c->care.renew[i] = c->care.renew[--c->care.renew_count]; /* opened again */
            continue;
        }
        i++;
    }
    /* A prekey bundle lost: fresh prekeys, numbered past every one handed
     * out before, so that a peer's first message can be answered again. */
    const uint32_t lost = (uint32_t)ms_prekeys_lost(st);
    if (lost > c->care.prekeys_answered && kestrune_cs_upload_prekeys(s) == 0) c->care.prekeys_answered = lost;
}
