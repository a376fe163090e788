/* The recovery key's accessors, the backup settings and requests, and the
 * signed-in e-mail requests with their pass step. */
#include <stdlib.h>
#include <string.h>

#include "client_session_requests.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "kestrune_client_internal.h"
#include "q_platform_mem.h"
#include "recovery_text.h"
#include "store_fs.h"

/* ---- the recovery key ---- */

int kestrune_client_recovery_key_text(kestrune_client *c, char out[70]) {
    if (!c || !out) return 0;
    kc_lock(c);
    // The checks run left to right, so the key is read only when the key record exists and holds
    // one. The key is formatted under the lock, so it cannot change halfway.
    int ok = c->keys && c->keys->has_recovery_key && recovery_key_format(c->keys->recovery_key, out) == 0;
    kc_unlock(c);
    return ok ? 1 : 0;
}

int kestrune_client_set_recovery_key(kestrune_client *c, const char *text) {
    if (!c || !text) return -1;
    uint8_t key[32];
    int rc = recovery_key_parse(text, key);
    if (rc != 0) {
        crypto_wipe(key, sizeof key);
        // The parser's codes pass through, so the caller can tell a malformed text (-1) from a
        // wrong check value (-2).
        return rc < 0 ? rc : -1;
    }
    kc_lock(c);
    // The key is handed over through the secrets block; without that block nothing is marked as
    // pending and the call fails.
    if (c->secrets) {
        memcpy(c->secrets->typed_recovery_key, key, 32);
        c->jobs.typed_restore_pending = 1;
        // Clears the result of an earlier attempt, so that it is not taken for the answer to this
        // one.
        c->jobs.typed_restore_result = 0;
    } else {
        rc = -1;
    }
    kc_unlock(c);
    crypto_wipe(key, sizeof key);
    return rc;
}

void kestrune_client_recovery_key_saved(kestrune_client *c) {
    if (!c) return;
    kc_lock(c);
    // Cleared before saving, because the settings file carries this flag. A failed write is
    // ignored: the flag stays cleared in memory.
    c->recovery_key_unwritten = 0;
    (void)kc_save_backup_settings_locked(c);
    kc_unlock(c);
}

int kestrune_client_request_new_recovery_key(kestrune_client *c) {
    if (!c) return -1;
    kc_lock(c);
    // Only leaves a request; kestrune_client_backup_status reports busy while it stands.
    c->jobs.new_key_requested = 1;
    kc_unlock(c);
    return 0;
}

/* ---- backups ---- */

int kc_save_backup_settings_locked(kestrune_client *c) {
    kc_assert_locked(c);
    if (!c->backup_settings_path) return -1;
    uint8_t b[KC_BACKUP_SETTINGS_SIZE];
    b[0] = 1;
    b[1] = c->backup_include_dms ? 1 : 0;
    // The time is stored most significant byte first in bytes 2 to 9. A value of 258 gives b[8] =
    // 1 and b[9] = 2, with the bytes before them 0.
    for (int i = 0; i < 8; i++)
        b[2 + i] = (uint8_t)(c->backup_last_ms >> (56 - 8 * i));
    b[10] = c->recovery_key_unwritten ? 1 : 0;
    return store_write_replace(c->backup_settings_path, b, sizeof b) == 0 ? 0 : -1;
}

void kestrune_client_backup_status(kestrune_client *c, kestrune_backup_status *out) {
    if (!c || !out) return;
    memset(out, 0, sizeof(*out));
    kc_lock(c);
    const kc_jobs *j = &c->jobs;
    out->recovery_key_present = c->keys && c->keys->has_recovery_key ? 1 : 0;
    out->escrow_answered = j->escrow_answered;
    out->escrow_verified = j->escrow_verified;
    out->escrow_present = j->escrow_present;
    // A reminder to write the key down makes sense only while a key is held, so both conditions
    // must be true.
    out->write_down_pending = out->recovery_key_present && c->recovery_key_unwritten ? 1 : 0;
    out->typed_restore_result = j->typed_restore_result;
    out->include_dms = c->backup_include_dms;
    out->last_backup_ms = c->backup_last_ms;
    out->busy = (j->backup_state != KC_BACKUP_IDLE || j->new_key_requested) ? 1 : j->typed_restore_pending ? 1 : 0;
    out->last_result = j->backup_last_result;
    out->restore_finished = j->restore_finished;
    out->imported = j->restore_imported;
    out->failed = j->restore_failed;
    out->skipped = j->restore_skipped;
    out->listed = j->restore_listed;
    out->newest_ms = j->restore_newest_ms;
    kc_unlock(c);
}

int kestrune_client_backup_now(kestrune_client *c) {
    if (!c) return -1;
    kc_lock(c);
    c->jobs.backup_requested = 1;
    // Dropping the next-attempt time keeps an earlier delay from holding back a backup that the
    // user asked for.
    c->jobs.backup_next_attempt_ms = 0;
    c->jobs.backup_last_result = 0;
    kc_unlock(c);
    return 0;
}

void kestrune_client_backup_tick(kestrune_client *c, uint64_t now_ms) {
    if (!c) return;
    kc_lock(c);
    // The first comparison guards the unsigned subtraction: with now 1000 and last 5000, after the
    // clock was set back, the difference would wrap to a huge number and request a backup.
    if (now_ms >= c->backup_last_ms && now_ms - c->backup_last_ms >= KC_BACKUP_TICK_MS) c->jobs.backup_requested = 1;
    kc_unlock(c);
}

int kestrune_client_set_backup_dms(kestrune_client *c, int on) {
    if (!c) return -1;
    kc_lock(c);
    // Switching direct messages off asks for a removal as well as a new backup; switching them on
    // asks only for the backup.
    if (!on) c->jobs.backup_removal_requested = 1;
    c->jobs.backup_requested = 1;
    c->jobs.backup_next_attempt_ms = 0;
    c->backup_include_dms = on ? 1 : 0;
    c->jobs.backup_last_result = 0;
    (void)kc_save_backup_settings_locked(c);
    kc_unlock(c);
    return 0;
}

int kestrune_client_restore_begin(kestrune_client *c) {
    if (!c) return -1;
    kc_lock(c);
    c->jobs.restore_request = 1;
    c->jobs.restore_finished = 0;
    kc_unlock(c);
    return 0;
}

int kestrune_client_restore_decline(kestrune_client *c) {
    if (!c) return -1;
    kc_lock(c);
    // 1 stands for begin and 2 for decline. A decline counts only while no choice is recorded, so
    // it does not cancel a restore already requested, whereas begin replaces an earlier decline.
    if (c->jobs.restore_request == 0) c->jobs.restore_request = 2;
    kc_unlock(c);
    return 0;
}

/* ---- e-mail requests ---- */

static char *secret_copy(const char *s) {
    // NULL is returned both for a missing text and for a failed allocation; email_post tells them
    // apart by looking at the source again.
    if (!s) return NULL;
    size_t n = strlen(s);
    char *p = (char *)q_mem_secure_alloc(n + 1);
    if (p) memcpy(p, s, n + 1);
    return p;
}

static void email_texts_free_locked(kestrune_client *c) {
    for (int i = 0; i < 2; i++) {
        q_mem_secure_free(c->email_request_text[i]); /* wipes the block */
        c->email_request_text[i] = NULL;
    }
}

/* Replaces the pending request: 0, or -1 when a copy failed (nothing kept). */
static int email_post(kestrune_client *c, uint32_t kind, const char *first, const char *second) {
    kc_lock(c);
    email_texts_free_locked(c);
    // An unread result of the previous request is dropped, so that it is not taken for the answer
    // to this one.
    c->email_request_ready = 0;
    c->email_request_text[0] = secret_copy(first);
    c->email_request_text[1] = secret_copy(second);
    // A missing copy is an error only where there was a text to copy, since some kinds use one
    // slot or none.
    int ok = (!first || c->email_request_text[0]) && (!second || c->email_request_text[1]);
    if (ok) {
        // A nonzero kind is what the pass step looks for, so it is set only when the texts are
        // complete.
        c->email_request_kind = kind;
    } else {
        email_texts_free_locked(c);
        c->email_request_kind = 0;
    }
    kc_unlock(c);
    return ok ? 0 : -1;
}

int kestrune_client_email_send_code(kestrune_client *c, const char *address, const char *password) {
    if (!c || !address || !password) return -1;
    return email_post(c, KC_EMAIL_SET, address, password);
}

int kestrune_client_email_confirm(kestrune_client *c, const char *code) {
    // Only the length is checked here, six bytes; what they contain is not looked at.
    if (!c || !code || strlen(code) != 6) return -1;
    return email_post(c, KC_EMAIL_CONFIRM, code, NULL);
}

int kestrune_client_email_remove(kestrune_client *c, const char *password) {
    if (!c || !password) return -1;
    // The password goes into the second slot, as it does when an address is set; the pass step
    // reads it from there.
    return email_post(c, KC_EMAIL_REMOVE, NULL, password);
}

int kestrune_client_email_cancel_reset(kestrune_client *c) {
    if (!c) return -1;
    return email_post(c, KC_EMAIL_CANCEL_RESET, NULL, NULL);
}

int kestrune_client_email_result(kestrune_client *c, uint8_t *out) {
    if (!c) return 0;
    kc_lock(c);
    int ready = c->email_request_ready ? 1 : 0;
    if (ready) {
        if (out) *out = c->email_request_result;
        // A result can be collected once. It is used up even when out is NULL.
        c->email_request_ready = 0;
    }
    kc_unlock(c);
    return ready;
}

int kestrune_client_account_email(kestrune_client *c, kestrune_email_info *out) {
    if (!c) return 0;
    kc_lock(c);
    int ready = c->jobs.email_info_ready ? 1 : 0;
    // Unlike the request's result, the information stays available and can be read again.
    if (ready && out) *out = c->jobs.email_info;
    kc_unlock(c);
    return ready;
}

/* Pass step: the pending e-mail request goes out; its answer and the new
 * e-mail information are collected. */
void kc_jobs_email_step_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    uint32_t kind = c->email_request_kind;
    if (kind) {
        // Cleared before the send, so each request is tried once and is not repeated on the next
        // pass.
        c->email_request_kind = 0;
        const char *a = c->email_request_text[0], *b = c->email_request_text[1];
        int rc = -1;
        switch (kind) {
            case KC_EMAIL_SET:
                rc = (a && b) ? kestrune_cs_email_set(s, a, b) : -1;
                break;
            case KC_EMAIL_CONFIRM:
                rc = a ? kestrune_cs_email_confirm(s, a) : -1;
                break;
            case KC_EMAIL_REMOVE:
                rc = b ? kestrune_cs_email_remove(s, b) : -1;
                break;
            case KC_EMAIL_CANCEL_RESET:
                rc = kestrune_cs_email_cancel_reset(s);
                break;
            default:
                break;
        }
        // The texts are freed whether or not the send worked; a and b must not be used after this.
        email_texts_free_locked(c);
        if (rc != 0) {
            // No reply will come for a request that was not sent, so the failure itself is made
            // the answer.
            c->email_request_result = KC_EMAIL_NOT_SENT;
            c->email_request_ready = 1;
        }
    }
    uint8_t result;
    // A reply also triggers a new query for the e-mail information, because the request may have
    // changed it. The answer to that query is picked up below, in this pass or a later one.
    if (kestrune_cs_take_email_reply(s, &result)) {
        c->email_request_result = result;
        c->email_request_ready = 1;
        (void)kestrune_cs_request_email_info(s);
    }
    kestrune_email_info info;
    if (kestrune_cs_take_email_info(s, &info)) {
        c->jobs.email_info = info;
        c->jobs.email_info_ready = 1;
    }
}
