/* The recovery key's accessors, the backup settings and requests, and the
 * signed-in e-mail requests with their pass step. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "account_keys.h"
#include "client_session_requests.h"
#include "crypto_blob.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "device_link.h"
#include "engine_clock.h"
#include "kestrune_client_internal.h"
#include "msg_store.h"
#include "q_platform_mem.h"
#include "recovery_text.h"
#include "store_fs.h"

/* ---- the recovery key ---- */

int kestrune_client_recovery_key_text(kestrune_client *c, char out[70]) {
    // Returns 1 only when a recovery key is held and its text form was written; out holds nothing
    // to use after a 0.
    if (!c || !out) return 0;
    kc_lock(c);
    int ok = c->signin.keys && c->signin.keys->has_recovery_key &&
             recovery_key_format(c->signin.keys->recovery_key, out) == 0;
    kc_unlock(c);
    return ok ? 1 : 0;
}

// A return of 0 means the text parsed and the check was queued, not that the key is right. The
// verdict comes later from escrow_step_locked, which tries the key on the server's escrow record
// and sets typed_restore_result to 1 or -1.
int kestrune_client_set_recovery_key(kestrune_client *c, const char *text) {
    if (!c || !text) return -1;
    uint8_t key[32];
    int rc = recovery_key_parse(text, key);
    // Both ways out wipe the parsed key. A positive code from the parser is turned into -1, so
    // callers can test for a negative value.
    if (rc != 0) {
        crypto_wipe(key, sizeof key);
        kc_request_refused(c);
        return rc < 0 ? rc : -1;
    }
    kc_lock(c);
    // The typed key has its place in the sign-in secrets. Without them there is nowhere to keep it
    // for the worker, so the request is refused.
    if (c->signin.secrets) {
        memcpy(c->signin.secrets->typed_recovery_key, key, 32);
        c->jobs.typed_restore_pending = 1;
        // 0 stands for no verdict yet, so the status does not show the result of an earlier key
        // while this one waits.
        c->jobs.typed_restore_result = 0;
        /* One key is checked: one typed before it gets no answer of its own. */
        kc_request_fail_kind_locked(c, KC_EVENT_RECOVERY_KEY_CHECK);
        (void)kc_request_new_locked(c, KC_EVENT_RECOVERY_KEY_CHECK, NULL, KC_REQUEST_JOB);
    } else {
        rc = -1;
        kc_request_refused(c);
    }
    kc_unlock(c);
    crypto_wipe(key, sizeof key);
    return rc;
}

void kestrune_client_recovery_key_saved(kestrune_client *c) {
    if (!c) return;
    kc_lock(c);
    // This ends write_down_pending in the status. The result of the save is ignored: if the write
    // fails, the flag is cleared in memory only, and loading the old file brings the reminder
    // back.
    c->backup_prefs.recovery_key_unwritten = 0;
    (void)kc_save_backup_settings_locked(c);
    kc_unlock(c);
}

int kestrune_client_request_new_recovery_key(kestrune_client *c) {
    if (!c) return -1;
    kc_lock(c);
    // Only a flag is set here. The worker draws the key in escrow_step_locked once the escrow has
    // been answered, no backup job is running and a recovery key is held. The present key stays in
    // force until the server accepts the new record.
    c->jobs.new_key_requested = 1;
    (void)kc_request_new_locked(c, KC_EVENT_RECOVERY_KEY, NULL, KC_REQUEST_JOB);
    kc_unlock(c);
    return 0;
}

/* ---- backups ---- */

void kc_load_backup_settings(kestrune_client *c) {
    // Reads what kc_save_backup_settings_locked wrote. It takes no lock, so the caller must hold
    // the mutex or run before another thread can use c. When the file is absent, short or of
    // another format, the fields keep their values.
    uint8_t b[KC_BACKUP_SETTINGS_SIZE];
    int fd = open(c->backup_prefs.backup_settings_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    size_t got = 0;
    // read may return fewer bytes than asked for, so the loop gathers them until the buffer is
    // full. An interrupted call is repeated; end of file or another error ends the loop with a
    // short count, which the size check rejects.
    for (;;) {
        ssize_t r = read(fd, b + got, sizeof(b) - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
        if (got == sizeof(b)) break;
    }
    close(fd);
    // Byte 0 is the format number, and only 1 is understood. Nothing is assigned before this
    // check, so a bad file cannot leave the settings half loaded.
    if (got != sizeof(b) || b[0] != 1) return;
    c->backup_prefs.backup_include_dms = b[1];
    // The time is stored with its highest byte first. With b[8] = 1, b[9] = 2 and the six bytes
    // before them 0, t becomes (1 << 8) | 2 = 258.
    uint64_t t = 0;
    for (int i = 0; i < 8; i++)
        t = (t << 8) | b[2 + i];
    c->backup_prefs.backup_last_ms = t;
    c->backup_prefs.recovery_key_unwritten = b[10];
}

int kc_save_backup_settings_locked(kestrune_client *c) {
    kc_assert_locked(c);
    if (!c->backup_prefs.backup_settings_path) return -1;
    // Byte 0 is the format, byte 1 the direct-message choice, bytes 2 to 9 the last backup's time
    // and byte 10 the reminder to write the key down. kc_load_backup_settings reads the same
    // positions, so both must change together, with a new format number.
    uint8_t b[KC_BACKUP_SETTINGS_SIZE];
    b[0] = 1;
    b[1] = c->backup_prefs.backup_include_dms ? 1 : 0;
    // The shift runs from 56 down to 0. For a time of 258 the last two rounds shift by 8 and by 0
    // and store 1 and 2.
    for (int i = 0; i < 8; i++)
        b[2 + i] = (uint8_t)(c->backup_prefs.backup_last_ms >> (56 - 8 * i));
    b[10] = c->backup_prefs.recovery_key_unwritten ? 1 : 0;
    return store_write_replace(c->backup_prefs.backup_settings_path, b, sizeof b) == 0 ? 0 : -1;
}

void kc_backup_status_locked(const kestrune_client *c, kestrune_backup_status *out) {
    // Clearing the whole struct first gives last_error and retry_ms their empty values when the
    // last try did not fail.
    memset(out, 0, sizeof(*out));
    const kc_jobs *j = &c->jobs;
    out->recovery_key_present = c->signin.keys && c->signin.keys->has_recovery_key ? 1 : 0;
    out->escrow_answered = j->escrow_answered;
    out->escrow_verified = j->escrow_verified;
    out->escrow_present = j->escrow_present;
    // The reminder counts only while a key is held: a flag loaded from the file before the key is
    // known asks the user for nothing.
    out->write_down_pending = out->recovery_key_present && c->backup_prefs.recovery_key_unwritten ? 1 : 0;
    out->typed_restore_result = j->typed_restore_result;
    out->include_dms = c->backup_prefs.backup_include_dms;
    out->last_backup_ms = c->backup_prefs.backup_last_ms;
    // Waiting work counts as busy too: a new key or a typed key not yet handled shows as 1 even
    // when the state is idle. A backup that is only requested does not.
    out->busy = (j->backup_state != KC_BACKUP_IDLE || j->new_key_requested) ? 1 : j->typed_restore_pending ? 1 : 0;
    out->last_result = j->backup_last_result;
    if (j->backup_last_result < 0) {
        snprintf(out->last_error, sizeof out->last_error, "%s", j->backup_last_error ? j->backup_last_error : "");
        out->retry_ms = j->backup_next_attempt_ms;
    }
    out->restore_finished = j->restore_finished;
    out->imported = j->restore_imported;
    out->failed = j->restore_failed;
    out->skipped = j->restore_skipped;
    out->listed = j->restore_listed;
    out->newest_ms = j->restore_newest_ms;
}

void kestrune_client_backup_status(kestrune_client *c, kestrune_backup_status *out) {
    if (!c || !out) return;
    kc_lock(c);
    kc_backup_status_locked(c, out);
    kc_unlock(c);
}

int kestrune_client_backup_now(kestrune_client *c) {
    if (!c) return -1;
    kc_lock(c);
    c->jobs.backup_requested = 1;
    // Zero lifts the wait after a failed try, so the worker need not sit out the rest of
    // KC_BACKUP_RETRY_MS.
    c->jobs.backup_next_attempt_ms = 0;
    // The status reports an error only for a negative result, so this also hides the message of
    // the earlier failure.
    c->jobs.backup_last_result = 0;
    (void)kc_request_new_locked(c, KC_EVENT_BACKUP, NULL, KC_REQUEST_JOB);
    kc_unlock(c);
    return 0;
}

void kestrune_client_backup_tick(kestrune_client *c, uint64_t now_ms) {
    if (!c) return;
    kc_lock(c);
    // The first test protects the unsigned subtraction: with a last backup at 5000 and a clock set
    // back to 4000, the difference would wrap to a huge number and ask for a backup on each tick.
    // Unlike kestrune_client_backup_now, a tick leaves the retry wait in place and registers no
    // request to be answered.
    if (now_ms >= c->backup_prefs.backup_last_ms && now_ms - c->backup_prefs.backup_last_ms >= KC_BACKUP_TICK_MS)
        c->jobs.backup_requested = 1;
    kc_unlock(c);
}

int kestrune_client_set_backup_dms(kestrune_client *c, int on) {
    if (!c) return -1;
    kc_lock(c);
    // Backups already on the server may hold direct messages, so turning them off also asks for a
    // removal. Both flags are set together: the worker handles the removal first, and
    // backup_requested stays set until the new backup starts.
    if (!on) c->jobs.backup_removal_requested = 1;
    c->jobs.backup_requested = 1;
    c->jobs.backup_next_attempt_ms = 0;
    c->backup_prefs.backup_include_dms = on ? 1 : 0;
    c->jobs.backup_last_result = 0;
    (void)kc_save_backup_settings_locked(c);
    /* The backup it asks for (after the removal when turned off) ends as
     * the event of this request. */
    (void)kc_request_new_locked(c, KC_EVENT_BACKUP, NULL, KC_REQUEST_JOB);
    kc_unlock(c);
    return 0;
}

int kestrune_client_restore_begin(kestrune_client *c) {
    if (!c) return -1;
    kc_lock(c);
    // The wish is only recorded. backup_machine_locked acts on it when the state is idle and a
    // recovery key has been verified, so it can be made before the user has typed the key.
    c->jobs.restore_request = KC_RESTORE_WANTED;
    c->jobs.restore_finished = 0;
    kc_unlock(c);
    return 0;
}

int kestrune_client_restore_decline(kestrune_client *c) {
    if (!c) return -1;
    kc_lock(c);
    // A decline counts only when no choice is pending, so it cannot override a restore already
    // asked for. The worker still lists the backups after a decline, to tell how many there are.
    if (c->jobs.restore_request == KC_RESTORE_NONE) c->jobs.restore_request = KC_RESTORE_DECLINED;
    kc_unlock(c);
    return 0;
}

/* ---- e-mail requests ---- */

static char *secret_copy(const char *s) {
    // NULL is returned both for an absent text and for a failed allocation. email_post tells them
    // apart by looking at its own argument again.
    if (!s) return NULL;
    size_t n = strlen(s);
    char *p = (char *)q_mem_secure_alloc(n + 1);
    if (p) memcpy(p, s, n + 1);
    return p;
}

static void email_texts_free_locked(kestrune_client *c) {
    for (int i = 0; i < 2; i++) {
        q_mem_secure_free(c->signin.email_request_text[i]); /* wipes the block */
        // Clearing the pointer lets this run again on the same slots without freeing them twice;
        // both email_post and the pass step call it.
        c->signin.email_request_text[i] = NULL;
    }
}

/* Replaces the pending request: 0, or -1 when a copy failed (nothing kept). */
static int email_post(kestrune_client *c, uint32_t kind, const char *first, const char *second) {
    // Hands one request to the worker: the texts are copied into secure memory, and the kind is
    // set once both copies exist. A kind other than 0 is what kc_jobs_email_step_locked takes as
    // work to send. A request still unsent is given up even when the new one cannot be stored,
    // since its texts are freed first.
    kc_lock(c);
    email_texts_free_locked(c);
    c->signin.email_request_ready = 0;
    c->signin.email_request_text[0] = secret_copy(first);
    c->signin.email_request_text[1] = secret_copy(second);
    int ok = (!first || c->signin.email_request_text[0]) && (!second || c->signin.email_request_text[1]);
    if (ok) {
        /* a request not sent yet is replaced: it ends unanswered */
        for (uint32_t i = 0; i < c->events.waiting_count;)
            if (c->events.waiting[i].kind == KC_EVENT_EMAIL && !c->events.waiting[i].sent)
                kc_request_fail_locked(c, c->events.waiting[i].request);
            else
                i++;
        // The loop above advances i only past entries it keeps, and so relies on
        // kc_request_fail_locked taking the failed entry out of the waiting array. It must run
        // before the new request is added, or the new one would be failed with the old.
        c->signin.email_request_kind = kind;
        (void)kc_request_new_locked(c, KC_EVENT_EMAIL, NULL, 0);
    } else {
        kc_request_refused(c);
        email_texts_free_locked(c);
        c->signin.email_request_kind = 0;
    }
    kc_unlock(c);
    return ok ? 0 : -1;
}

int kestrune_client_email_send_code(kestrune_client *c, const char *address, const char *password) {
    if (!c || !address || !password) return -1;
    return email_post(c, KC_EMAIL_SET, address, password);
}

int kestrune_client_email_confirm(kestrune_client *c, const char *code) {
    // The code must be exactly six bytes long; another length is turned down here without
    // disturbing a request that is already pending.
    if (!c || !code || strlen(code) != 6) return -1;
    return email_post(c, KC_EMAIL_CONFIRM, code, NULL);
}

int kestrune_client_email_remove(kestrune_client *c, const char *password) {
    if (!c || !password) return -1;
    // The password goes into the second slot, as it does for KC_EMAIL_SET, and the pass step reads
    // it from there. The first slot stays empty.
    return email_post(c, KC_EMAIL_REMOVE, NULL, password);
}

int kestrune_client_email_cancel_reset(kestrune_client *c) {
    if (!c) return -1;
    return email_post(c, KC_EMAIL_CANCEL_RESET, NULL, NULL);
}

int kestrune_client_email_result(kestrune_client *c, uint8_t *out) {
    if (!c) return 0;
    kc_lock(c);
    int ready = c->signin.email_request_ready ? 1 : 0;
    // The result is handed out once: reading it clears the flag, and a second call returns 0 until
    // another answer arrives. With a null out the result is dropped.
    if (ready) {
        if (out) *out = c->signin.email_request_result;
        c->signin.email_request_ready = 0;
    }
    kc_unlock(c);
    return ready;
}

int kestrune_client_take_email_result(kestrune_client *c, kestrune_cs_email_result *out) {
    if (!c || !out) return -1;
    kc_lock(c);
    // The result lives in the secrets, so the flag alone is not enough. The flag is left set, and
    // a later call can copy the same result again.
    int ready = c->signin.email_result_ready && c->signin.secrets;
    if (ready) *out = c->signin.secrets->email_result;
    kc_unlock(c);
    return ready ? 0 : -1;
}

int kestrune_client_account_email(kestrune_client *c, kestrune_email_info *out) {
    if (!c) return 0;
    kc_lock(c);
    int ready = c->jobs.email_info_ready ? 1 : 0;
    if (ready && out) *out = c->jobs.email_info;
    kc_unlock(c);
    return ready;
}

/* Pass step: the pending e-mail request goes out, and the e-mail
 * information is asked for again after an answer (the reply hook takes
 * both answers). */
void kc_jobs_email_step_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    uint32_t kind = c->signin.email_request_kind;
    if (kind) {
        // The kind is cleared before the send, so each request is tried once. A failed send is
        // reported as KC_EMAIL_NOT_SENT and is not repeated on the next pass.
        c->signin.email_request_kind = 0;
        // Slot 0 holds the address or the code and slot 1 the password, in the order email_post
        // was given them. Each case checks the texts it needs before passing them on.
        const char *a = c->signin.email_request_text[0], *b = c->signin.email_request_text[1];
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
        // The texts are wiped whether or not the send worked, and only after the switch, because a
        // and b point into these blocks.
        email_texts_free_locked(c);
        /* the request that went out (or failed) is the newest waiting one */
        uint64_t request = 0;
        for (uint32_t i = 0; i < c->events.waiting_count; i++)
            if (c->events.waiting[i].kind == KC_EVENT_EMAIL && !c->events.waiting[i].sent)
                request = c->events.waiting[i].request;
        if (rc != 0) {
            c->signin.email_request_result = KC_EMAIL_NOT_SENT;
            c->signin.email_request_ready = 1;
            kc_request_fail_locked(c, request);
        } else {
            kc_request_sent_locked(c, request);
        }
    }
    // The mark is dropped only when the question went out, so a failed send is tried again on the
    // next pass.
    if (c->jobs.email_info_stale && kestrune_cs_request_email_info(s) == 0) c->jobs.email_info_stale = 0;
}

void kc_email_reply_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    uint8_t result;
    // Without a new reply nothing is touched, so the hook may be called when there is none.
    if (!kestrune_cs_take_email_reply(s, &result)) return;
    c->signin.email_request_result = result;
    c->signin.email_request_ready = 1;
    kc_event_answer_locked(c, KC_EVENT_EMAIL, result, NULL, NULL, 0);
    c->jobs.email_info_stale = 1; /* the answer may have changed it: the pass asks (a hook sends nothing) */
}

void kc_email_info_reply_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    kestrune_email_info info;
    if (!kestrune_cs_take_email_info(s, &info)) return;
    c->jobs.email_info = info;
    c->jobs.email_info_ready = 1;
    // The local copy holds the account's e-mail details and is wiped before the stack space is
    // reused.
    crypto_wipe(&info, sizeof info);
}

/* ---- the backup job's answers, kept by the reply hooks ---- */

static_assert(CS_ESCROW_LEN == ESCROW_RECORD_LEN, "the session hands over the escrow record whole");

void kc_escrow_reply_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    kc_jobs *j = &c->jobs;
    int present = 0;
    uint8_t record[CS_ESCROW_LEN] = {0};
    // The answer is only put aside here. escrow_step_locked judges it on the worker's next pass,
    // through take_kept_escrow; a second answer arriving before that replaces the first.
    if (!kestrune_cs_take_escrow(s, &present, record)) return;
    memcpy(j->escrow_answer, record, sizeof record);
    j->escrow_answer_present = present ? 1 : 0;
    j->escrow_answer_ready = 1;
}

/* A status or a list is kept only while the job waits for one: one the
 * server sends when nothing was asked would otherwise be read by the next
 * registration or listing as its own answer. */
static int status_awaited(const kc_jobs *j) {
    // One slot serves three waiting states. escrow_step_locked reads the status after an escrow
    // was sent, and backup_machine_locked reads it after a removal or a registration. A new state
    // that waits for a status must be added here, or its answer is dropped.
    return j->backup_state == KC_BACKUP_ESCROW_SENT || j->backup_state == KC_BACKUP_REMOVAL_SENT ||
           j->backup_state == KC_BACKUP_REGISTERED;
}

void kc_backup_status_reply_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    uint8_t status = 0;
    if (!kestrune_cs_take_backup_status(s, &status)) return;
    if (!status_awaited(&c->jobs)) {
        q_log(LOG_WARNING, "client: a backup status nothing waits for (%u) is dropped", (unsigned)status);
        return;
    }
    c->jobs.backup_status = status;
    c->jobs.backup_status_ready = 1;
}

void kc_backup_list_reply_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    kc_jobs *j = &c->jobs;
    size_t count = 0;
    if (!kestrune_cs_take_backup_list(s, j->backup_list, KC_RESTORE_MAX, &count)) return;
    if (j->backup_state != KC_BACKUP_LISTING) {
        q_log(LOG_WARNING, "client: a backup list nothing waits for (%zu entries) is dropped", count);
        return; /* the slot is read only in the listing state */
    }
    // The limit holds even if the session reports more entries than it was given room for. The
    // listing state later uses this count as the length of a copy.
    j->backup_list_count = (uint32_t)(count > KC_RESTORE_MAX ? KC_RESTORE_MAX : count);
    j->backup_list_ready = 1;
}

/* 1 with the kept escrow answer (record written only when present), once. */
static int take_kept_escrow(kc_jobs *j, int *present, uint8_t record[CS_ESCROW_LEN]) {
    if (!j->escrow_answer_ready) return 0;
    j->escrow_answer_ready = 0;
    *present = j->escrow_answer_present ? 1 : 0;
    if (*present) memcpy(record, j->escrow_answer, CS_ESCROW_LEN);
    return 1;
}

/* 1 with the kept backup status, once. */
static int take_kept_backup_status(kc_jobs *j, uint8_t *status) {
    if (!j->backup_status_ready) return 0;
    j->backup_status_ready = 0;
    *status = j->backup_status;
    return 1;
}

/* ---- escrow and the recovery key on the worker ---- */

int kc_check_account_key_locked(kestrune_client *c, const uint8_t record[82], const uint8_t key[32]) {
    // Tells whether key is this account's recovery key: it must open the record, and the seed
    // inside must equal the identity seed held here. The second test matters because a record may
    // open correctly and still carry another identity. Missing device keys or a missing user give
    // 0, the same as a wrong key.
    if (!c->signin.keys || !c->config.user) return 0;
    uint8_t seed[32];
    int ok = escrow_open_recovery_key(key, c->config.user, c->signin.keys->identity_pub, record, ESCROW_RECORD_LEN,
                                      seed) == 0 &&
             crypto_equal(seed, c->signin.keys->identity_seed, 32);
    crypto_wipe(seed, sizeof seed);
    return ok ? 1 : 0;
}

/* The key file keeps the recovery key: rewritten at the end of the escrow
 * step unless new device keys are still to be written. */
static void keep_key_file_locked(kestrune_client *c) { c->jobs.key_file_stale = 1; }

/* The rewrite's derivation is slow: with the mutex let go, once the step
 * has settled every field (readers see its end; changes of the store wait).
 * Its inputs, the password and the device keys, only the worker changes. */
static void rewrite_stale_key_file_locked(kestrune_client *c) {
    if (!c->jobs.key_file_stale) return;
    // The flag is dropped even if the conditions below prevent a write, and a failed write is not
    // tried again from here; it shows only in key_save_failed.
    c->jobs.key_file_stale = 0;
    if (c->signin.new_device_keys || !c->config.key_file || !c->config.password || !c->signin.keys) return;
    kc_slow_begin(c);
    int rc = devkeys_rewrite_file(c->config.key_file, c->config.password, c->signin.keys);
    kc_slow_end(c);
    if (rc != 0) c->signin.key_save_failed = 1;
}

/* The escrowed key becomes the recovery key. */
static void adopt_escrowed_key_locked(kestrune_client *c, const uint8_t key[32]) {
    kc_jobs *j = &c->jobs;
    // Both values must be taken before the copy below overwrites the old key. A first key gives
    // had = 0 and changed = 1: the reminder is set and no backup is touched. The same key again
    // gives 1 and 0. A different key gives 1 and 1.
    int had = c->signin.keys->has_recovery_key;
    int changed = !had || !crypto_equal(c->signin.keys->recovery_key, key, 32);
    /* A new account's key was made with its device keys and waits, in
     * memory only, to be written down: the file keeps that from here, so
     * that a "Later" still asks again after the next sign-in. */
    if (changed || c->backup_prefs.recovery_key_unwritten) {
        c->backup_prefs.recovery_key_unwritten = 1;
        (void)kc_save_backup_settings_locked(c);
    }
    memcpy(c->signin.keys->recovery_key, key, 32);
    c->signin.keys->has_recovery_key = 1;
    j->escrow_present = 1;
    j->escrow_verified = 1;
    keep_key_file_locked(c);
    if (had && changed) {
        // Earlier backups were encrypted with the old key and cannot be opened with the new one,
        // so they are to be removed and a fresh one made.
        j->backup_requested = 1;
        j->backup_removal_requested = 1;
        j->backup_last_result = 0;
    }
}

/* Seals the identity under a key and sends it (WIRE_FRAME_STORE_ESCROW): 1 sent. */
static int escrow_key_locked(kestrune_client *c, cs_session *s, const uint8_t key[32]) {
    // The new key is not yet the recovery key after this call. It waits in new_recovery_key until
    // the server reports status 0, and only then does adopt_escrowed_key_locked take it over.
    // Callers must be in the idle state, since the state is overwritten; on a return of 0 nothing
    // has changed.
    uint8_t record[ESCROW_RECORD_LEN];
    if (escrow_seal_recovery_key(key, c->config.user, c->signin.keys->identity_seed, record) != 0) return 0;
    if (kestrune_cs_store_escrow(s, record) != 0) return 0;
    memcpy(c->jobs.escrow_record, record, sizeof record);
    memcpy(c->signin.secrets->new_recovery_key, key, 32);
    c->jobs.escrow_key_pending = 1;
    c->jobs.backup_state = KC_BACKUP_ESCROW_SENT;
    return 1;
}

void kc_backup_free_buffers_locked(kestrune_client *c) {
    kc_jobs *j = &c->jobs;
    // A running transfer works on these buffers, so the session's transfer must be reset before
    // this is called. The lengths are those of the allocations, so the wipe covers each block
    // whole. Calling it with no buffers does nothing.
    if (j->backup_upload) {
        crypto_wipe(j->backup_upload, j->backup_upload_len);
        free(j->backup_upload);
    }
    j->backup_upload = NULL;
    j->backup_upload_len = 0;
    if (j->restore_buffer) {
        crypto_wipe(j->restore_buffer, j->restore_size);
        free(j->restore_buffer);
    }
    j->restore_buffer = NULL;
    j->restore_size = 0;
}

void kc_backup_after_signin_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    kc_jobs *j = &c->jobs;
    // A new session must get its own escrow answer before backups, restores or new keys go on; the
    // steps below test these flags.
    j->escrow_answered = j->escrow_present = j->escrow_verified = 0;
    /* the answers kept belong to the session that ended */
    j->escrow_answer_ready = j->backup_status_ready = j->backup_list_ready = 0;
    switch (j->backup_state) {
        case KC_BACKUP_UPLOADING:
        case KC_BACKUP_REGISTERED:
            // Starting the upload cleared the request, so it is set again here. Whether the server
            // kept a registration whose answer was lost is unknown, and the backup is simply made
            // anew.
            j->backup_requested = 1;
            break;
        case KC_BACKUP_LISTING:
        case KC_BACKUP_RESTORING:
            // The interrupted choice becomes a request again: a wanted restore starts over from
            // the listing, and a declined one is listed again for its count.
            j->restore_request = j->restore_wanted ? KC_RESTORE_WANTED : KC_RESTORE_DECLINED;
            break;
        default:
            break; /* an escrow sent stays pending in escrow_key_pending */
    }
    // The transfer is stopped before the buffers it uses are freed.
    if (j->backup_transfer_running) kestrune_cs_blob_reset(s);
    j->backup_transfer_running = 0;
    kc_backup_free_buffers_locked(c);
    j->backup_state = KC_BACKUP_IDLE;
    int has = c->signin.keys && c->signin.keys->has_recovery_key;
    // A device that holds a key asks with 0 first, and escrow_step_locked asks once more with 1 if
    // that key does not open the record. A device without a key asks with 1 at once, so its second
    // question counts as already used.
    j->escrow_asked_with_flag = has ? 0 : 1;
    (void)kestrune_cs_request_escrow(s, has ? 0 : 1);
}

static int own_device_listed_locked(const kestrune_client *c, const uint8_t key[32], const uint8_t signing[32]) {
    // An entry holds the device key in its first 32 bytes and the signing key in the next 32. Both
    // must match the same entry. The second bound keeps the loop inside the table whatever the
    // count says.
    for (uint32_t i = 0; i < c->own.own_device_count && i < CS_USER_DEVICES; i++)
        if (crypto_equal(c->own.own_devices[i], key, 32) && crypto_equal(c->own.own_devices[i] + 32, signing, 32))
            return 1;
    return 0;
}

// One pass over the key work, in an order that matters: the escrow answer comes first, because the
// typed key, the device request and the new key all depend on escrow_answered or escrow_verified.
// Each block acts at most once per pass and leaves its flag set when it cannot act yet. The caller
// has checked that the device keys, the secrets and the user exist.
static void escrow_step_locked(kestrune_client *c, cs_session *s) {
    kc_jobs *j = &c->jobs;
    uint8_t record[ESCROW_RECORD_LEN];
    int present = 0;
    if (take_kept_escrow(j, &present, record)) {
        j->escrow_answered = 1;
        j->escrow_present = present ? 1 : 0;
        if (present) {
            memcpy(j->escrow_record, record, sizeof record);
            if (j->escrow_key_pending && kc_check_account_key_locked(c, record, c->signin.secrets->new_recovery_key)) {
                /* The escrow answered before a lost connection took its
                 * status: the server holds our new key. */
                adopt_escrowed_key_locked(c, c->signin.secrets->new_recovery_key);
            } else {
                // Verified means that the key held here opens the server's record. If it does not,
                // another device may have replaced the key, and the status shows a record that is
                // present but not verified.
                j->escrow_verified = c->signin.keys->has_recovery_key &&
                                     kc_check_account_key_locked(c, record, c->signin.keys->recovery_key);
                if (!j->escrow_verified && !j->escrow_asked_with_flag) {
                    j->escrow_asked_with_flag = 1;
                    (void)kestrune_cs_request_escrow(s, 1);
                }
            }
            // The record has settled the question either way: the waiting key was adopted, or the
            // server holds a different one. The copy is of no more use and is wiped.
            j->escrow_key_pending = 0;
            crypto_wipe(c->signin.secrets->new_recovery_key, 32);
        } else {
            j->escrow_verified = 0;
            // The server has no record, so one is made, from the key already held or else from a
            // fresh random one. Sending takes over backup_state, so it waits for an idle job.
            if (j->backup_state == KC_BACKUP_IDLE) {
                uint8_t key[32];
                if (c->signin.keys->has_recovery_key)
                    memcpy(key, c->signin.keys->recovery_key, 32);
                else
                    crypto_random_key(key);
                (void)escrow_key_locked(c, s, key);
                crypto_wipe(key, sizeof key);
            }
        }
    }

    uint8_t key[32];
    if (kestrune_cs_take_recovery_key_delivery(s, key, &present, record)) {
        // A delivered key is not taken on the server's word: it must open the record that came
        // with it, and the seed inside must be our own.
        if (present && kc_check_account_key_locked(c, record, key)) {
            memcpy(c->signin.keys->recovery_key, key, 32);
            c->signin.keys->has_recovery_key = 1;
            memcpy(j->escrow_record, record, sizeof record);
            j->escrow_present = j->escrow_verified = 1;
            keep_key_file_locked(c);
        }
        crypto_wipe(key, sizeof key);
    }

    /* The key goes only to a device the account's own record lists (the
     * server alone must not be able to name a device that receives it);
     * any other request stays held for the user's decision. */
    kestrune_device_request req;
    if (c->signin.keys->has_recovery_key && j->escrow_verified && kestrune_cs_peek_device_key_request(s, &req) &&
        own_device_listed_locked(c, req.device_key, req.signing_key))
        (void)kestrune_cs_answer_device_key_request(s, 1);

    // The typed key can be judged only against the server's record, so it waits for the escrow
    // answer. If the server has no record, the key counts as wrong.
    if (j->typed_restore_pending && j->escrow_answered) {
        j->typed_restore_pending = 0;
        uint8_t *typed = c->signin.secrets->typed_recovery_key;
        if (j->escrow_present && kc_check_account_key_locked(c, j->escrow_record, typed)) {
            memcpy(c->signin.keys->recovery_key, typed, 32);
            c->signin.keys->has_recovery_key = 1;
            j->escrow_verified = 1;
            keep_key_file_locked(c);
            j->typed_restore_result = 1;
        } else {
            j->typed_restore_result = -1;
        }
        crypto_wipe(typed, 32);
        // The event uses 0 for success, unlike typed_restore_result: a result of 1 is sent as 0,
        // and -1 as 1.
        kc_event_answer_locked(c, KC_EVENT_RECOVERY_KEY_CHECK, j->typed_restore_result > 0 ? 0 : 1, NULL, NULL, 0);
    }

    // The request stays set until all conditions hold. Drawing a key while an upload or a listing
    // runs would overwrite the state of that job.
    if (j->new_key_requested && j->escrow_answered && j->backup_state == KC_BACKUP_IDLE &&
        c->signin.keys->has_recovery_key) {
        j->new_key_requested = 0;
        uint8_t fresh[32];
        crypto_random_key(fresh);
        (void)escrow_key_locked(c, s, fresh);
        crypto_wipe(fresh, sizeof fresh);
    }

    uint8_t status;
    // The state is tested first, so that a status meant for a removal or a registration is not
    // taken out of the shared slot here.
    if (j->backup_state == KC_BACKUP_ESCROW_SENT && take_kept_backup_status(j, &status)) {
        j->backup_state = KC_BACKUP_IDLE;
        // With a status other than 0 the waiting key is dropped and the former recovery key, if
        // there is one, stays in use.
        if (status == 0) adopt_escrowed_key_locked(c, c->signin.secrets->new_recovery_key);
        j->escrow_key_pending = 0;
        // An account's first escrow ends here too, without anyone having asked for a new key. The
        // event is answered only when such a request waits.
        if (kc_request_kind_waiting_locked(c, KC_EVENT_RECOVERY_KEY))
            kc_event_answer_locked(c, KC_EVENT_RECOVERY_KEY, status, NULL, NULL, 0);
        crypto_wipe(c->signin.secrets->new_recovery_key, 32);
    }
}

/* ---- backups on the worker ---- */

/* A try that failed says why (logged in the same words) and is made
 * again once KC_BACKUP_RETRY_MS passed, whatever asked for it. */
static void backup_failed_locked(kestrune_client *c, uint64_t now_ms, const char *why) {
    kc_backup_free_buffers_locked(c);
    c->jobs.backup_last_result = -1;
    // Only the pointer is kept, and the status reads it later, so why must be a string that lives
    // on, such as the literals passed here.
    c->jobs.backup_last_error = why;
    kc_event_answer_locked(c, KC_EVENT_BACKUP, 1, NULL, NULL, 0);
    c->jobs.backup_next_attempt_ms = now_ms + KC_BACKUP_RETRY_MS;
    // The request was cleared when the try began. Setting it again makes the worker try once more,
    // but not before backup_next_attempt_ms.
    c->jobs.backup_requested = 1;
    c->jobs.backup_state = KC_BACKUP_IDLE;
    q_log(LOG_WARNING, "backup: the last try failed: %s; trying again in %u min", why,
          (unsigned)(KC_BACKUP_RETRY_MS / 60000u));
}

/* Exports, encrypts (mutex released) and starts the upload. */
static void backup_start_locked(kestrune_client *c, cs_session *s, uint64_t now_ms) {
    kc_jobs *j = &c->jobs;
    // Cleared before the mutex is let go below: a backup asked for during the encryption sets it
    // again and leads to another one.
    j->backup_requested = 0;
    size_t export_len = 0;
    uint8_t *exported = ms_export(c->config.store, c->backup_prefs.backup_include_dms, &export_len);
    if (!exported || export_len > BACKUP_ITEM_MAX_DATA || !kestrune_cs_user_id(s)) {
        if (exported) ms_buffer_free(exported, export_len);
        backup_failed_locked(c, now_ms,
                             !exported                           ? "the history could not be read for it"
                             : export_len > BACKUP_ITEM_MAX_DATA ? "the history is too large for one backup"
                                                                 : "not signed in");
        return;
    }
    backup_item item;
    memset(&item, 0, sizeof item);
    item.user_id = user_id::from(kestrune_cs_user_id(s));
    memcpy(item.identity_key, c->signin.keys->identity_pub, 32);
    int ok = device_id_derive(c->signin.keys->dh_pub, c->signin.keys->sign_pub, item.device_id.b) == 0;
    item.created_ms = now_ms;
    item.flag = c->backup_prefs.backup_include_dms ? 1 : 0;
    uint8_t secret[32], salt[CRYPTO_SALT_LEN];
    // The key and the salt are copied to the stack because the encryption must not read the shared
    // fields while the mutex is free.
    memcpy(secret, c->signin.keys->recovery_key, 32);
    ok = ok && backup_salt_new(salt) == 0;

    /* Encryption runs without the mutex: the buffers are the worker's. */
    kc_unlock(c);
    size_t item_len = export_len + BACKUP_ITEM_HEADER_SIZE;
    uint8_t *plain = ok ? (uint8_t *)malloc(item_len) : NULL;
    size_t sealed_size = blob_sealed_size(item_len);
    uint8_t *sealed = plain && sealed_size ? (uint8_t *)malloc(sealed_size) : NULL;
    size_t n = 0, sealed_len = 0;
    // Each stage needs the one before: without a salt or device id there is no plain buffer,
    // without that no sealed buffer, and then ok is 0. A single test after locking again covers
    // all these failures.
    ok = sealed && backup_item_encode(&item, exported, export_len, plain, item_len, &n) == 0 &&
         backup_encrypt(secret, salt, plain, n, sealed, sealed_size, &sealed_len) == 0;
    if (plain) {
        crypto_wipe(plain, item_len);
        free(plain);
    }
    crypto_wipe(secret, sizeof secret);
    kc_lock(c);
    ms_buffer_free(exported, export_len);
    if (!ok) {
        free(sealed);
        backup_failed_locked(c, now_ms, "it could not be encrypted");
        return;
    }
    // The job owns the sealed buffer from here, as the upload goes on after this function returns.
    // It is handed over before the start, so that backup_failed_locked frees it when the start
    // fails. The marker carries the salt, which a restore needs to open the backup again.
    j->backup_upload = sealed;
    j->backup_upload_len = sealed_len;
    (void)backup_marker_encode(salt, j->backup_marker);
    if (kestrune_cs_blob_upload_start(s, sealed, sealed_len, NULL) != 0) {
        backup_failed_locked(c, now_ms, "the upload could not start");
        return;
    }
    j->backup_transfer_running = 1;
    j->backup_state = KC_BACKUP_UPLOADING;
}

/* Decrypts and merges one downloaded backup (decryption off the mutex). */
static void restore_one_locked(kestrune_client *c, cs_session *s, const kestrune_backup_entry *e, size_t size) {
    kc_jobs *j = &c->jobs;
    uint8_t salt[CRYPTO_SALT_LEN], secret[32];
    // The salt comes from the marker listed with the backup. Without it the download cannot be
    // opened, so the entry counts as failed.
    if (backup_marker_decode(e->marker, sizeof e->marker, salt) != 0) {
        j->restore_failed++;
        return;
    }
    memcpy(secret, c->signin.keys->recovery_key, 32);
    // The worker reads the download through this pointer without the mutex, so restore_buffer must
    // stay allocated until the decryption is over.
    uint8_t *sealed = j->restore_buffer;
    kc_unlock(c);
    // malloc(0) may return NULL, which would look like a lack of memory; at least one byte is
    // asked for.
    uint8_t *plain = (uint8_t *)malloc(size ? size : 1);
    size_t n = 0;
    int ok = plain && backup_decrypt(secret, salt, sealed, size, plain, size, &n) == 0;
    crypto_wipe(secret, sizeof secret);
    kc_lock(c);
    backup_item item;
    size_t pos = 0, len = 0;
    if (!ok || backup_item_decode(plain, n, &item, &pos, &len) != 0) {
        j->restore_failed++;
    } else if (!crypto_equal(item.identity_key, c->signin.keys->identity_pub, 32)) {
        // A backup of another identity is skipped rather than failed: it opened correctly but does
        // not belong to the identity held here.
        j->restore_skipped++;
    } else if (!kestrune_cs_user_id(s) || !item.user_id.is(kestrune_cs_user_id(s))) {
        // With no user signed in, or an item that names another user, the entry counts as failed
        // and nothing is merged.
        j->restore_failed++;
    } else if (ms_import_additive(c->config.store, plain + pos, len) == 0) {
        j->restore_imported++;
    } else {
        j->restore_failed++;
    }
    if (plain) {
        crypto_wipe(plain, size);
        free(plain);
    }
}

static void restore_step_locked(kestrune_client *c, cs_session *s) {
    kc_jobs *j = &c->jobs;
    // The first half finishes the download that is running, the second starts the next one. A pass
    // that finds it still running changes nothing.
    if (j->backup_transfer_running) {
        int ended = 0, ok = 0;
        uint64_t size = 0;
        if (kestrune_cs_blob_poll(s, &ended, &ok, NULL, &size) && !ended) return;
        kestrune_cs_blob_reset(s);
        j->backup_transfer_running = 0;
        // The size must fit the buffer that was allocated, because restore_one_locked reads that
        // many bytes from it.
        if (ended && ok && size <= j->restore_size)
            restore_one_locked(c, s, &j->restore_list[j->restore_index], (size_t)size);
        else
            j->restore_failed++;
        kc_backup_free_buffers_locked(c);
        j->restore_index++;
    }
    // Starts the next usable entry and returns with restore_index still on it, so the finishing
    // half knows which entry the data belongs to. With sizes 0 and 5000, entry 0 counts as failed,
    // entry 1 starts downloading, and a later pass advances the index to 2 and ends the restore.
    while (j->restore_index < j->restore_count) {
        const kestrune_backup_entry *e = &j->restore_list[j->restore_index];
        size_t max = blob_sealed_size(BACKUP_MAX_PLAIN);
        // The size comes from the server's list. It is limited before the allocation and before
        // the cast to size_t.
        if (e->size == 0 || e->size > max) {
            j->restore_failed++;
            j->restore_index++;
            continue;
        }
        j->restore_buffer = (uint8_t *)malloc((size_t)e->size);
        j->restore_size = j->restore_buffer ? (size_t)e->size : 0;
        if (j->restore_buffer &&
            kestrune_cs_blob_download_start(s, e->blob_id.b, j->restore_buffer, j->restore_size) == 0) {
            j->backup_transfer_running = 1;
            return;
        }
        kc_backup_free_buffers_locked(c);
        j->restore_failed++;
        j->restore_index++;
    }
    j->backup_state = KC_BACKUP_IDLE;
    j->restore_wanted = 0;
    j->restore_finished = 1;
}

/* The worker's idle wait ends by the wall-clock time when_ms (now_ms is
 * the wall clock's now). */
static void due_at_wall_locked(kestrune_client *c, uint64_t when_ms, uint64_t now_ms) {
    // The wait runs on the monotonic clock, so only the distance is carried over: for a time of
    // 5000 at a wall clock of 2000 it ends 3000 ms from now. A time already past gives a distance
    // of 0 instead of wrapping.
    kc_due_locked(c, engine_mono_ms() + (when_ms > now_ms ? when_ms - now_ms : 0));
}

// Runs the backup and restore job one stage per pass. A state that waits for the network or the
// server returns at once until its answer is there; only the idle state chooses new work, with
// restores ahead of backups.
static void backup_machine_locked(kestrune_client *c, cs_session *s, uint64_t now_ms) {
    kc_jobs *j = &c->jobs;
    uint8_t status;
    switch (j->backup_state) {
        case KC_BACKUP_UPLOADING: {
            int ended = 0, ok = 0;
            blob_id stored;
            // The pass ends here only while a transfer is still going. If the session knows of
            // none, ended stays 0 and the try is counted as failed below.
            if (kestrune_cs_blob_poll(s, &ended, &ok, stored.b, NULL) && !ended) return;
            kestrune_cs_blob_reset(s);
            j->backup_transfer_running = 0;
            kc_backup_free_buffers_locked(c);
            // An upload alone is not yet a backup: the server must also register the blob's id
            // with its marker. The event is answered only after that status.
            if (ended && ok && kestrune_cs_register_backup(s, stored.b, j->backup_marker) == 0)
                j->backup_state = KC_BACKUP_REGISTERED;
            else
                backup_failed_locked(c, now_ms,
                                     ended && ok ? "it could not be registered" : "the upload did not finish");
            return;
        }
        case KC_BACKUP_REGISTERED:
            if (!take_kept_backup_status(j, &status)) return;
            j->backup_state = KC_BACKUP_IDLE;
            if (status == 0) {
                // The time is written only once the server has accepted the backup, so a failed
                // try does not put off the next regular one.
                c->backup_prefs.backup_last_ms = now_ms;
                j->backup_last_result = 1;
                j->backup_last_error = NULL;
                (void)kc_save_backup_settings_locked(c);
                kc_event_answer_locked(c, KC_EVENT_BACKUP, 0, NULL, NULL, 0);
            } else {
                backup_failed_locked(c, now_ms, "the server refused it");
            }
            return;
        case KC_BACKUP_REMOVAL_SENT:
            if (!take_kept_backup_status(j, &status)) return;
            j->backup_state = KC_BACKUP_IDLE;
            // backup_requested is still set after an accepted removal, so a following pass starts
            // the new backup, and that one answers the request. A refused removal keeps its flag
            // and waits for KC_BACKUP_RETRY_MS.
            if (status == 0)
                j->backup_removal_requested = 0;
            else
                j->backup_next_attempt_ms = now_ms + KC_BACKUP_RETRY_MS;
            return;
        case KC_BACKUP_LISTING: {
            if (!j->backup_list_ready) return;
            j->backup_list_ready = 0;
            // The list is copied because the reply hook may write into backup_list again during
            // the restore, while restore_list must stay as it is for restore_index.
            j->restore_count = j->backup_list_count;
            memcpy(j->restore_list, j->backup_list, j->restore_count * sizeof(j->restore_list[0]));
            j->restore_listed = j->restore_count;
            j->restore_newest_ms = 0;
            for (uint32_t i = 0; i < j->restore_count; i++)
                if (j->restore_list[i].time > j->restore_newest_ms) j->restore_newest_ms = j->restore_list[i].time;
            j->restore_index = 0;
            /* A declined restore only counts what the server holds: nothing
             * was restored, and the count is what the user is told. */
            j->backup_state = j->restore_wanted ? KC_BACKUP_RESTORING : KC_BACKUP_IDLE;
            return;
        }
        case KC_BACKUP_RESTORING:
            restore_step_locked(c, s);
            return;
        case KC_BACKUP_IDLE:
            break;
        default:
            return;
    }
    if (!j->escrow_answered || kc_jobs_busy_locked(c)) return;
    // A restore needs a verified key to decrypt anything, so it stays pending until there is one.
    // A decline only counts entries and goes ahead without a key.
    if (j->restore_request != KC_RESTORE_NONE && (j->escrow_verified || j->restore_request == KC_RESTORE_DECLINED)) {
        int wanted = j->restore_request == KC_RESTORE_WANTED && j->escrow_verified;
        j->restore_wanted = wanted ? 1 : 0;
        if (wanted) {
            // The counters are reset only for a real restore; a declined listing leaves the
            // results of an earlier one in the status.
            j->restore_imported = j->restore_failed = j->restore_skipped = j->restore_listed = 0;
            j->restore_newest_ms = 0;
        }
        j->restore_request = KC_RESTORE_NONE;
        if (kestrune_cs_list_backups(s) == 0) j->backup_state = KC_BACKUP_LISTING;
        return;
    }
    if (!j->escrow_verified || !c->config.store) return;
    if (now_ms < j->backup_next_attempt_ms) {
        // The worker is told when to wake, or the retry would wait until something else ended its
        // idle time.
        due_at_wall_locked(c, j->backup_next_attempt_ms, now_ms);
        return;
    }
    // The first backup of an account that has none is put off by a fixed delay, counted from the
    // first pass that gets this far. The time is not in the settings file, so it starts again with
    // a new client.
    if (j->backup_first_ms == 0) j->backup_first_ms = now_ms + KC_BACKUP_FIRST_DELAY_MS;
    // A backup is due when asked for, when the regular interval since the last one has passed, or,
    // with none made yet, when the first delay is over.
    int due = j->backup_requested ||
              (c->backup_prefs.backup_last_ms != 0 && now_ms - c->backup_prefs.backup_last_ms >= KC_BACKUP_EVERY_MS) ||
              (c->backup_prefs.backup_last_ms == 0 && now_ms >= j->backup_first_ms);
    if (!due) {
        due_at_wall_locked(c,
                           c->backup_prefs.backup_last_ms != 0 ? c->backup_prefs.backup_last_ms + KC_BACKUP_EVERY_MS
                                                               : j->backup_first_ms,
                           now_ms);
        return;
    }
    // The removal goes before the new backup, which it would otherwise take away as well. The pass
    // ends here with backup_requested untouched, so the backup follows once the removal is
    // accepted.
    if (j->backup_removal_requested) {
        if (kestrune_cs_query_backup(s) == 0) j->backup_state = KC_BACKUP_REMOVAL_SENT;
        return;
    }
    backup_start_locked(c, s, now_ms);
}

void kc_backup_step_locked(kestrune_client *c, cs_session *s, uint64_t now_ms) {
    kc_assert_locked(c);
    // The steps below use the device keys, the secrets and the user without testing them again, so
    // this check must stay in front.
    if (!c->signin.keys || !c->signin.secrets || !c->config.user) return;
    // The key work runs first, so a key verified in this pass already lets the backup job go on.
    // The key file is rewritten between the two, when the key fields are settled.
    escrow_step_locked(c, s);
    rewrite_stale_key_file_locked(c);
    backup_machine_locked(c, s, now_ms);
}
