/* The client record: start, free, the status record and the small locked
 * accessors through which the interface steers the sign-in. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "crypto_core.h"
#include "device_keys.h"
#include "kestrune_client_internal.h"
#include "kestrune_client_jobs_internal.h"
#include "kestrune_client_outbox.h"
#include "msg_conv.h"
#include "msg_store.h"
#include "pack_store.h"
#include "q_platform_mem.h"
#include "recovery_text.h"

static_assert(sizeof(pthread_t) == sizeof(unsigned long), "the owner field holds a pthread_t");

/* ---- The mutex ---- */

[[noreturn]] static void kc_lock_failed(const char *what, int rc) {
    q_log(LOG_CRITICAL, "client mutex: %s failed: %s", what, strerror(rc));
    fprintf(stderr, "kestrune: client mutex %s failed: %s\n", what, strerror(rc));
    abort();
}

static uint64_t mono_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Set on the client's own threads other than the worker. */
static thread_local bool waits_not_counted;

void kc_lock_waits_not_counted(void) { waits_not_counted = true; }

/* Counts a wait of a thread other than the worker (with the mutex held,
 * or after a wait that ran out). */
static void note_wait_locked(kestrune_client *c, uint64_t since) {
    if (waits_not_counted || (c->waits.worker_id_set && pthread_equal(pthread_self(), c->waits.worker_id))) return;
    const uint64_t waited = mono_ns() - since;
    __atomic_fetch_add(&c->locks.lock_wait_total_ns, waited, __ATOMIC_RELAXED);
    uint64_t longest = __atomic_load_n(&c->locks.lock_wait_max_ns, __ATOMIC_RELAXED);
    while (waited > longest && !__atomic_compare_exchange_n(&c->locks.lock_wait_max_ns, &longest, waited, false,
                                                            __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

#ifdef KESTRUNE_TEST_HOOKS
/* The takes of a client's mutex by this thread. */
static thread_local uint64_t lock_takes_here;
#endif

void kc_lock(kestrune_client *c) {
    int rc = pthread_mutex_trylock(&c->mutex);
    if (rc == EBUSY) {
        /* Taken: the wait is measured (the window's frames must not wait for a pass). */
        const uint64_t t0 = mono_ns();
        __atomic_add_fetch(&c->locks.lock_waiters, 1u, __ATOMIC_RELAXED);
        rc = pthread_mutex_lock(&c->mutex);
        __atomic_sub_fetch(&c->locks.lock_waiters, 1u, __ATOMIC_RELAXED);
        if (rc == 0) note_wait_locked(c, t0);
    }
    if (rc != 0) kc_lock_failed("lock", rc);
    __atomic_store_n(&c->owner, (unsigned long)pthread_self(), __ATOMIC_RELAXED);
#ifdef KESTRUNE_TEST_HOOKS
    lock_takes_here++;
#endif
}

void kc_lock_read(kestrune_client *c) {
    kc_lock(c);
    c->window.reading = 1;
    c->window.change_told = 0; /* what changes from here on wakes the window again */
}

int kc_lock_within(kestrune_client *c, uint64_t budget_ns) {
#ifdef KESTRUNE_TEST_HOOKS
    lock_takes_here++; /* a go for the lock, had or not */
#endif
    int rc = pthread_mutex_trylock(&c->mutex);
    if (rc == EBUSY) {
        const uint64_t t0 = mono_ns();
        /* the mutex's own timed wait counts on the wall clock; a step of
         * that clock only makes this one wait shorter or longer */
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        const uint64_t ns = (uint64_t)until.tv_nsec + budget_ns;
        until.tv_sec += (time_t)(ns / 1000000000u);
        until.tv_nsec = (long)(ns % 1000000000u);
        __atomic_add_fetch(&c->locks.lock_waiters, 1u, __ATOMIC_RELAXED);
        rc = pthread_mutex_timedlock(&c->mutex, &until);
        __atomic_sub_fetch(&c->locks.lock_waiters, 1u, __ATOMIC_RELAXED);
        if (rc == 0 || rc == ETIMEDOUT) note_wait_locked(c, t0);
        if (rc == ETIMEDOUT) {
            /* The holder's unlock tells the window to read again; one that
             * let go just now is not waited for: the mutex is taken after
             * all. */
            __atomic_store_n(&c->window.window_missed, 1u, __ATOMIC_SEQ_CST);
            rc = pthread_mutex_trylock(&c->mutex);
            if (rc == EBUSY) {
                __atomic_add_fetch(&c->locks.lock_misses, 1u, __ATOMIC_RELAXED);
                return 0;
            }
            if (rc == 0) __atomic_store_n(&c->window.window_missed, 0u, __ATOMIC_SEQ_CST);
        }
    }
    if (rc != 0) kc_lock_failed("lock", rc);
    __atomic_store_n(&c->owner, (unsigned long)pthread_self(), __ATOMIC_RELAXED);
    c->window.reading = 1; /* a frame's read: it asks the worker for nothing */
    c->window.change_told = 0;
    return 1;
}

#ifdef KESTRUNE_TEST_HOOKS
uint64_t kestrune_client_lock_takes_here(void) { return lock_takes_here; }

void kestrune_client_hold_lock(kestrune_client *c, int hold) {
    if (!c) return;
    if (hold)
        kc_lock(c);
    else
        kc_unlock(c);
}
#endif

void kc_lock_waits_take(kestrune_client *c, uint64_t *total_ns, uint64_t *max_ns) {
    *total_ns = __atomic_exchange_n(&c->locks.lock_wait_total_ns, 0, __ATOMIC_RELAXED);
    *max_ns = __atomic_exchange_n(&c->locks.lock_wait_max_ns, 0, __ATOMIC_RELAXED);
}

uint64_t kc_lock_misses_take(kestrune_client *c) {
    return __atomic_exchange_n(&c->locks.lock_misses, 0, __ATOMIC_RELAXED);
}

void kc_unlock(kestrune_client *c) {
    if (!kc_held(c)) kc_lock_failed("unlock by a thread that does not hold it", EPERM);
    const bool status_changed = kc_status_publish_locked(c) != 0;
    const bool worker = c->waits.worker_id_set && pthread_equal(pthread_self(), c->waits.worker_id);
    /* What another thread set (a job's flag, a request) is taken up by the
     * pass that follows: the worker's idle wait has no timer for it. */
    if (!c->window.reading && !worker) c->window.poked = 1;
    /* The window sleeps until told: a new status, an answer queued, a
     * change the worker's pass flagged, a store write or a job's result. Told under the mutex and called after it, so
     * the window's read that follows the call finds the change; the window's own reads and changes tell it nothing (it
     * knows, and a frame that woke itself would never rest). */
    void (*change_cb)(void *) = nullptr;
    void *change_user = nullptr;
    const bool tells =
        c->window.change_cb && !c->window.reading && !pthread_equal(pthread_self(), c->window.change_thread);
    /* A frame that gave up waiting for this hold reads again once told,
     * even when it was told before it read. */
    if (tells && __atomic_exchange_n(&c->window.window_missed, 0u, __ATOMIC_SEQ_CST)) {
        c->window.change_told = 0;
        c->window.window_changed = 1;
    }
    if (tells) {
        /* A job's result, a store write: told whichever thread made it;
         * a hold that only read (another thread's count) tells nothing. */
        const uint32_t conv = c->config.store ? ms_conv_change_count(c->config.store) : 0;
        const uint32_t msg = c->config.store ? ms_msg_change_count(c->config.store) : 0;
        const uint32_t jobs = c->jobs.search_generation + c->jobs.history_generation + c->jobs.directory_generation +
                              c->jobs.instance_avatar_generation;
        if (conv != c->window.told_conv_changes || msg != c->window.told_msg_changes ||
            jobs != c->window.told_jobs_generations)
            c->window.window_changed = 1;
        c->window.told_conv_changes = conv;
        c->window.told_msg_changes = msg;
        c->window.told_jobs_generations = jobs;
    }
    if (tells && (status_changed || c->window.window_changed)) {
        c->window.window_changed = 0;
        if (!c->window.change_told) {
            c->window.change_told = 1;
            change_cb = c->window.change_cb;
            change_user = c->window.change_user;
        }
    }
    c->window.reading = 0;
    kc_wake_waiter_locked(c);
    __atomic_store_n(&c->owner, 0ul, __ATOMIC_RELAXED);
    int rc = pthread_mutex_unlock(&c->mutex);
    if (rc != 0) kc_lock_failed("unlock", rc);
    if (change_cb) change_cb(change_user);
}

void kc_lock_store_write(kestrune_client *c) {
    kc_lock(c);
    const uint64_t t0 = c->waits.store_syncing ? mono_ns() : 0;
    while (c->waits.store_syncing) {
        if (!c->waits.sync_cond_ready) {
            /* no condition variable: let the worker finish in short slices */
            kc_unlock(c);
            struct timespec slice = {0, 200000L};
            nanosleep(&slice, NULL);
            kc_lock(c);
            continue;
        }
        __atomic_store_n(&c->owner, 0ul, __ATOMIC_RELAXED);
        int rc = pthread_cond_wait(&c->waits.sync_cond, &c->mutex);
        if (rc != 0) kc_lock_failed("wait", rc);
        __atomic_store_n(&c->owner, (unsigned long)pthread_self(), __ATOMIC_RELAXED);
    }
    if (t0) note_wait_locked(c, t0); /* a change waits for the worker's commit too */
}

int kc_lock_store_write_try(kestrune_client *c) {
    kc_lock(c);
    if (!c->waits.store_syncing) return 1;
    kc_unlock(c);
    return 0;
}

int kc_held(const kestrune_client *c) {
    return __atomic_load_n(&c->owner, __ATOMIC_RELAXED) == (unsigned long)pthread_self();
}

void kc_check_held(const kestrune_client *c, const char *func) {
    if (!kc_held(c)) {
        q_log(LOG_CRITICAL, "%s: called without the client mutex", func);
        fprintf(stderr, "kestrune: %s called without the client mutex\n", func);
        abort();
    }
}

static void status_vset(kestrune_client *c, uint32_t code, const char *format, va_list ap) {
    c->status.code = code;
    char text[KC_STATUS_TEXT_SIZE];
    vsnprintf(text, sizeof(text), format, ap);
    snprintf(c->status.text, sizeof(c->status.text), "%s", text);
}

void kc_set_status_locked(kestrune_client *c, uint32_t code, const char *format, ...) {
    kc_assert_locked(c);
    va_list ap;
    va_start(ap, format);
    status_vset(c, code, format, ap);
    va_end(ap);
}

void kc_set_status(kestrune_client *c, uint32_t code, const char *format, ...) {
    kc_lock(c);
    va_list ap;
    va_start(ap, format);
    status_vset(c, code, format, ap);
    va_end(ap);
    kc_unlock(c);
}

/* ---- Copies ---- */

static char *copy_text(const char *s) { return s ? strdup(s) : NULL; }

/* A copy in the locked arena (passwords, codes); NULL for NULL or no memory. */
static char *secret_copy(const char *s) {
    if (!s) return NULL;
    size_t n = strlen(s);
    char *p = (char *)q_mem_secure_alloc(n + 1);
    if (p) memcpy(p, s, n + 1);
    return p;
}

static void secret_free(char **p) {
    q_mem_secure_free(*p); /* wipes the whole block */
    *p = NULL;
}

/* "%s<suffix>" of a text, or NULL. */
static char *with_suffix(const char *s, const char *suffix) {
    char *out = NULL;
    if (s && q_asprintf(&out, "%s%s", s, suffix) < 0) out = NULL;
    return out;
}

static int six_digits(const char *s) {
    for (int i = 0; i < 6; i++)
        if (s[i] < '0' || s[i] > '9') return 0;
    return s[6] == 0;
}

/* "<dir of store_path>/instavatars", or "instavatars" without a '/'. */
static char *instavatar_dir_of(const char *store_path) {
    const char *slash = strrchr(store_path, '/');
    char *out = NULL;
    if (!slash) return strdup("instavatars");
    if (q_asprintf(&out, "%.*s/instavatars", (int)(slash - store_path), store_path) < 0) return NULL;
    return out;
}

/* ---- Start and free ---- */

kestrune_client *kestrune_client_start(const kestrune_client_config *cfg) {
    q_assert(cfg, return NULL);
    q_assert(cfg->host && cfg->port && cfg->user && cfg->password && cfg->key_file && cfg->pin_file, return NULL);

    kestrune_client *c;
    q_calloc(c, kestrune_client, 1);
    if (!c) return NULL;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#ifndef NDEBUG
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
#endif
    int rc = pthread_mutex_init(&c->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        q_log(LOG_ERR, "client: mutex: %s", strerror(rc));
        free(c);
        return NULL;
    }
    c->signin.secrets = (kc_secrets *)q_mem_secure_alloc(sizeof(kc_secrets));
    kc_wait_init(c);
    c->locks.status_lock_ready = pthread_mutex_init(&c->locks.status_lock, NULL) == 0;

    c->config.host = copy_text(cfg->host);
    c->config.port = copy_text(cfg->port);
    c->config.user = copy_text(cfg->user);
    c->config.password = secret_copy(cfg->password);
    c->config.key_file = copy_text(cfg->key_file);
    c->config.pin_file = copy_text(cfg->pin_file);
    c->config.store_path = copy_text(cfg->store_path);
    c->config.emoji_pack_path = copy_text(cfg->emoji_pack_path);
    c->config.sticker_pack_path = copy_text(cfg->sticker_pack_path);
    c->signin.create_account = cfg->create_account ? 1 : 0;
    c->config.share_presence = cfg->presence_off ? 0 : 1;
    c->config.option_on = cfg->option_off ? 0 : 1;
    c->conn.reconnect_base_ms = cfg->reconnect_base_ms ? cfg->reconnect_base_ms : KC_DEFAULT_RECONNECT_BASE_MS;
    c->conn.reconnect_max_ms = cfg->reconnect_max_ms ? cfg->reconnect_max_ms : KC_DEFAULT_RECONNECT_MAX_MS;
    c->conn.approval_retry_ms = cfg->approval_retry_ms ? cfg->approval_retry_ms : KC_DEFAULT_APPROVAL_RETRY_MS;
    c->conn.attempt_limit = cfg->max_attempts >= 0 ? cfg->max_attempts : 0;
    c->conn.pair_timeout_ms = cfg->pair_timeout_ms;
    c->signin.email_action = cfg->email_action;

    int ok = c->signin.secrets != NULL;
    if (ok && c->config.store_path) {
        c->config.instavatar_dir = instavatar_dir_of(c->config.store_path);
        if (c->config.instavatar_dir && mkdir(c->config.instavatar_dir, 0700) != 0 && errno != EEXIST)
            q_log(LOG_WARNING, "client: cannot create %s: %s", c->config.instavatar_dir, strerror(errno));
        c->config.blob_dir = with_suffix(c->config.store_path, "-blobs");
        ok = c->config.instavatar_dir && c->config.blob_dir;
    }
    c->config.blob_cache_limit = cfg->blob_cache_limit ? cfg->blob_cache_limit : KC_DEFAULT_BLOB_CACHE_LIMIT;

    if (ok && cfg->email_code) {
        if (!six_digits(cfg->email_code)) {
            q_log(LOG_WARNING, "client: the e-mail code must be exactly six digits");
            ok = 0;
        } else {
            c->signin.email_code = secret_copy(cfg->email_code);
            c->signin.create_account = 1;
            ok = c->signin.email_code != NULL;
        }
    }
    if (ok && cfg->reset_code_text) {
        if (short_code_parse(cfg->reset_code_text, c->signin.secrets->reset_code) != 0) {
            q_log(LOG_WARNING, "client: the reset code does not parse");
            ok = 0;
        } else {
            c->signin.reset_code_given = 1;
            c->signin.create_account = 1;
        }
    }
    if (ok && cfg->recovery_key_text) {
        if (recovery_key_parse(cfg->recovery_key_text, c->signin.secrets->recovery_key) != 0) {
            q_log(LOG_WARNING, "client: the recovery key does not parse");
            ok = 0;
        } else {
            c->signin.recovery_key_given = 1;
            c->signin.create_account = 0;
        }
    }
    if (ok) {
        c->backup_prefs.backup_settings_path = with_suffix(c->config.key_file, ".bk");
        ok = c->backup_prefs.backup_settings_path != NULL;
        if (ok) kc_load_backup_settings(c);
    }
    c->status.code = KC_STATUS_CONNECTING;
    ok = ok && c->config.host && c->config.port && c->config.user && c->config.password && c->config.key_file &&
         c->config.pin_file;
    if (ok && c->signin.email_action) {
        /* The errand is the client's one request: its answer is an event. */
        kc_lock(c);
        c->signin.email_errand_request = kc_request_new_locked(c, KC_EVENT_EMAIL_ERRAND, NULL, KC_REQUEST_JOB);
        kc_unlock(c);
    }
    if (ok) {
        rc = pthread_create(&c->thread, NULL, kestrune_client_thread, c);
        if (rc != 0) {
            q_log(LOG_ERR, "client: cannot start the worker: %s", strerror(rc));
            ok = 0;
        } else {
            c->started = 1;
        }
    }
    if (!ok) {
        kestrune_client_free(c);
        return NULL;
    }
    return c;
}

void kestrune_client_destroy(kestrune_client *c) {
    if (c) kestrune_client_free(c);
}

void kestrune_client_free(kestrune_client *c) {
    if (!c) return;
    if (c->started && pthread_equal(c->thread, pthread_self())) {
        q_log(LOG_ERR, "client: kestrune_client_free called on the client's own worker thread; refused");
        return;
    }
    /* The worker needs the mutex to see the flag: set it, let go, then join. */
    kc_lock(c);
    c->conn.stop = 1;
    c->conn.wake = 1;
    kc_unlock(c);
    if (c->started) {
        int rc = pthread_join(c->thread, NULL);
        if (rc != 0) q_log(LOG_ERR, "client: joining the worker failed: %s", strerror(rc));
    }
    kc_search_job_free(c); /* it reads the store */
    /* The worker has ended: nobody else touches the record. The texts still
     * queued are in the store's log (those not yet taken in are put there
     * now): they go out at the next sign-in. */
    kc_outbox_keep(c);
    kc_queue_free(c);
    kc_jobs_free(c);
    kc_events_free(c); /* answers nobody took: payloads wiped and freed */

    q_mem_secure_free(c->signin.secrets); /* recovery keys, reset code, e-mail result */
    c->signin.secrets = NULL;
    secret_free(&c->signin.email_code);
    secret_free(&c->signin.email_request_text[0]);
    secret_free(&c->signin.email_request_text[1]);

    free(c->backup_prefs.backup_settings_path);
    free(c->revoke.rekey_list); /* a rekey after a revoke may still be listed */
    ms_close(c->config.store);
    pack_free(c->config.emoji_pack);
    pack_free(c->config.sticker_pack);
    crypto_wipe(&c->slots.lookup, sizeof(c->slots.lookup));
    crypto_wipe(&c->dm.dm_fetch_answer, sizeof(c->dm.dm_fetch_answer));
    crypto_wipe(&c->own.own_record, sizeof(c->own.own_record));
    devkeys_free(c->signin.keys); /* wipes */

    secret_free(&c->signin.pending_new_password);
    secret_free(&c->signin.changed_password);
    secret_free(&c->signin.previous_password);
    secret_free(&c->config.password);
    free(c->config.host);
    free(c->config.port);
    free(c->config.user);
    free(c->config.key_file);
    free(c->config.pin_file);
    free(c->config.store_path);
    free(c->config.blob_dir);
    free(c->config.emoji_pack_path);
    free(c->config.sticker_pack_path);
    free(c->config.instavatar_dir);

    pthread_mutex_destroy(&c->mutex);
    if (c->locks.status_lock_ready) pthread_mutex_destroy(&c->locks.status_lock);
    kc_wait_destroy(c);
    crypto_wipe(c, sizeof(*c)); /* previews, receipts, keys: every byte */
    free(c);
}

/* ---- Accessors ---- */

void kestrune_client_get_status(kestrune_client *c, kestrune_client_status *out) {
    q_assert(c, return );
    q_assert(out, return );
    if (c->locks.status_lock_ready) {
        /* The copy: a reader never waits for a pass that holds the mutex. */
        pthread_mutex_lock(&c->locks.status_lock);
        *out = c->locks.status_copy;
        pthread_mutex_unlock(&c->locks.status_lock);
        return;
    }
    kc_lock(c);
    *out = c->status;
    kc_unlock(c);
}

int kc_pack_version_locked(const kestrune_client *c, int sticker) {
    const emoji_pack *p = sticker ? c->config.sticker_pack : c->config.emoji_pack;
    return p ? pack_version(p) : 0;
}

static int pack_version_of(kestrune_client *c, int sticker) {
    if (!c) return 0;
    kc_lock(c);
    const int v = kc_pack_version_locked(c, sticker);
    kc_unlock(c);
    return v;
}

int kestrune_client_emoji_pack_version(kestrune_client *c) { return pack_version_of(c, 0); }

int kestrune_client_sticker_pack_version(kestrune_client *c) { return pack_version_of(c, 1); }

int kestrune_client_pending_pin(kestrune_client *c, uint8_t out[32]) {
    if (!c || !out) return 0;
    kc_lock(c);
    int r = c->conn.server_key_pending ? 1 : 0;
    if (r) memcpy(out, c->conn.pending_server_key, 32);
    kc_unlock(c);
    return r;
}

int kestrune_client_accept_server_key(kestrune_client *c) {
    if (!c) return -1;
    kc_lock(c);
    int r = -1;
    if (c->conn.server_key_pending) {
        c->conn.server_key_accepted = 1;
        r = 0;
    }
    kc_unlock(c);
    return r;
}

/* The previous-password prompt is open: status 6 and the password did not
 * open the key file. */
static int previous_prompt_open(const kestrune_client *c) {
    return c->status.code == KC_STATUS_PREVIOUS_PASSWORD && c->signin.password_did_not_open;
}

int kestrune_client_previous_password(kestrune_client *c, const char *text) {
    if (!c || !text) return -1;
    size_t n = strnlen(text, KC_PASSWORD_MAX + 1);
    if (n == 0 || n > KC_PASSWORD_MAX) return -1;
    kc_lock(c);
    int r = -1;
    if (previous_prompt_open(c)) {
        char *copy = secret_copy(text);
        if (copy) {
            secret_free(&c->signin.previous_password);
            c->signin.previous_password = copy;
            c->signin.previous_choice = KC_PREVIOUS_PASSWORD_GIVEN;
            r = 0;
        }
    }
    kc_unlock(c);
    return r;
}

int kestrune_client_relink_device(kestrune_client *c) {
    if (!c) return -1;
    kc_lock(c);
    int r = -1;
    if (previous_prompt_open(c)) {
        c->signin.previous_choice = KC_PREVIOUS_LINK_AGAIN;
        r = 0;
    }
    kc_unlock(c);
    return r;
}

void kestrune_client_wake(kestrune_client *c) {
    if (!c) return;
    kc_lock(c);
    c->conn.wake = 1;
    kc_unlock(c);
}

void kestrune_client_set_network(kestrune_client *c, int up) {
    if (!c) return;
    kc_lock(c);
    if (c->conn.no_network && up) c->conn.wake = 1;
    c->conn.no_network = up ? 0 : 1;
    kc_unlock(c);
}

int kestrune_client_network_down(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    int r = c->conn.no_network ? 1 : 0;
    kc_unlock(c);
    return r;
}

uint16_t kestrune_client_join_requests(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return 0;
    const conv_id id = conv_id::from(conv);
    kc_lock(c);
    uint16_t r = 0;
    for (const kc_join_count &j : c->slots.join_requests)
        if (j.used && j.conv == id) {
            r = j.count;
            break;
        }
    kc_unlock(c);
    return r;
}

/* ---- The status copy ---- */

int kc_status_publish_locked(kestrune_client *c) {
    if (!c->locks.status_lock_ready) return 0;
    /* Only the holder of the mutex writes the copy, so reading it here
     * without the small lock is safe. */
    if (memcmp(&c->locks.status_copy, &c->status, sizeof(c->status)) == 0) return 0;
    pthread_mutex_lock(&c->locks.status_lock);
    c->locks.status_copy = c->status;
    pthread_mutex_unlock(&c->locks.status_lock);
    return 1;
}
