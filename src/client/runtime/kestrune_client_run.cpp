/* The run loop of one connection: connect and sign in, the once-after-sign-in
 * work, then passes under the client's mutex (commands, jobs, the session
 * step, the collection of every result into the client record) with an
 * adaptive wait between them, and at the end the settling of whatever died
 * with the connection. Also the worker's waits and the send-ring room rule. */
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "client_session_requests.h"
#include "client_session_room.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "kestrune_client_outbox.h"
#include "msg_conv.h"
#include "msg_left.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "msg_prefs.h"
#include "msg_store.h"
#include "pair_sessions.h"
#include "q_files.h"
#include "q_platform_mem.h"

#define KC_STEP_PAUSE_US 500u
#define KC_IDLE_MIN_US 2000u
#define KC_IDLE_MAX_US 50000u
/* The longest idle wait with nothing due: only a guard, since every timed
 * piece of work asks for its own pass (kc_due_locked, kestrune_cs_next_due). */
#define KC_IDLE_GUARD_MS 60000u
#define KC_EXPIRY_EVERY_MS 300000u
#define KC_FRAMES_CONTENT 10
#define KC_FRAMES_PROFILE 20

/* ---- Waits ---- */

void kc_wait_init(kestrune_client *c) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return;
    int ok =
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&c->waits.wait_cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    c->waits.wait_cond_ready = ok ? 1 : 0;
    c->waits.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    c->waits.wake_fd_ready = c->waits.wake_fd >= 0 ? 1 : 0;
    c->waits.sync_cond_ready = pthread_cond_init(&c->waits.sync_cond, NULL) == 0 ? 1 : 0;
}

void kc_wait_destroy(kestrune_client *c) {
    if (c->waits.wait_cond_ready) pthread_cond_destroy(&c->waits.wait_cond);
    c->waits.wait_cond_ready = 0;
    if (c->waits.wake_fd_ready) close(c->waits.wake_fd);
    c->waits.wake_fd_ready = 0;
    if (c->waits.sync_cond_ready) pthread_cond_destroy(&c->waits.sync_cond);
    c->waits.sync_cond_ready = 0;
}

/* ---- Commits without the mutex ---- */

/* The store's I/O gate during the worker's passes: the mutex is let go
 * while a sealed file is written and synced (a commit's, and every other
 * durable write of the pass: a ratchet, the change stamps, the names), so
 * that the interface's short reads never wait for a disk; changes wait
 * (kc_lock_store_write). The worker writes only between whole changes, so
 * what a reader finds there is a state the store may be left in. */
static void gate_leave(void *user) {
    kestrune_client *c = (kestrune_client *)user;
    /* only the worker's own writes: another thread's write keeps the mutex */
    if (!c->waits.worker_id_set || !pthread_equal(pthread_self(), c->waits.worker_id)) return;
    if (!kc_held(c)) return; /* a write past the gate already, or without the mutex */
    c->waits.store_syncing = 1;
    kc_unlock(c);
}

static void gate_enter(void *user) {
    kestrune_client *c = (kestrune_client *)user;
    if (!c->waits.store_syncing || !pthread_equal(pthread_self(), c->waits.worker_id)) return;
    kc_lock(c);
    c->waits.store_syncing = 0;
    if (c->waits.sync_cond_ready) pthread_cond_broadcast(&c->waits.sync_cond);
}

void kc_yield_locked(kestrune_client *c) {
    if (__atomic_load_n(&c->locks.lock_waiters, __ATOMIC_RELAXED) == 0) return;
    gate_leave(c);
    if (!c->waits.store_syncing) return; /* not the worker: the mutex stays held */
    /* until they have the mutex (a reader's short copy), not past 2 ms:
     * the worker takes it back after them */
    struct timespec t0, t;
    clock_gettime(CLOCK_MONOTONIC, &t0); /* the real clock: a test may pin the engine's */
    do {
        sched_yield();
        clock_gettime(CLOCK_MONOTONIC, &t);
    } while (__atomic_load_n(&c->locks.lock_waiters, __ATOMIC_RELAXED) > 0 &&
             (t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) < 2000000L);
    gate_enter(c);
}

/* Every step runs with the mutex held: a reader waits at most one frame's
 * handling, not a step's share of sixteen. */
static void yield_between_frames(void *user, cs_session *) {
    kestrune_client *c = (kestrune_client *)user;
    if (__atomic_load_n(&c->locks.lock_waiters, __ATOMIC_RELAXED) == 0) return; /* nobody to let in */
    kc_yield_locked(c);
}

void kc_slow_begin(kestrune_client *c) {
    if (kc_held(c)) gate_leave(c); /* the connect step runs without it */
}

void kc_slow_end(kestrune_client *c) { gate_enter(c); }

static void slow_begin(void *user) { kc_slow_begin((kestrune_client *)user); }

static void slow_end(void *user) { kc_slow_end((kestrune_client *)user); }

void kc_params_let_go_slow(kestrune_client *c, kestrune_cs_params *p) {
    p->slow_begin = slow_begin;
    p->slow_end = slow_end;
    p->slow_user = c;
}

/* Only the pass's wait ends on a new command: a back-off or another wait
 * of the worker ends on stop, wake or a change of the network flag. */
static int wait_over_locked(const kestrune_client *c) {
    return c->conn.stop || c->conn.wake ||
           (c->waits.wait_on_commands && ((c->queue.queue_count > 0 && c->queue.queue_count != c->waits.queue_seen) ||
                                          (c->waits.wait_on_pokes && c->window.poked))) ||
           c->conn.no_network != c->waits.no_network_seen;
}

void kc_due_locked(kestrune_client *c, uint64_t when_ms) {
    if (when_ms != 0 && (c->waits.next_due_ms == 0 || when_ms < c->waits.next_due_ms)) c->waits.next_due_ms = when_ms;
}

void kc_wake_waiter_locked(kestrune_client *c) {
    if (c->waits.wait_cond_ready && c->waits.waiter_sleeping && wait_over_locked(c))
        pthread_cond_signal(&c->waits.wait_cond);
    if (c->waits.waiter_polling && !c->waits.poll_woken && wait_over_locked(c)) {
        uint64_t one = 1;
        /* a full counter (it cannot be: the poll drains it) still wakes the poll */
        if (write(c->waits.wake_fd, &one, sizeof(one)) == (ssize_t)sizeof(one) || errno == EAGAIN)
            c->waits.poll_woken = 1;
    }
}

void kc_wait_locked(kestrune_client *c, uint32_t ms) { kc_wait_for_locked(c, ms, 0); }

void kc_window_tell_locked(kestrune_client *c) {
    kc_assert_locked(c);
    if (!c->window.change_cb || pthread_equal(pthread_self(), c->window.change_thread)) return;
    if (__atomic_exchange_n(&c->window.window_missed, 0u, __ATOMIC_SEQ_CST)) {
        c->window.change_told = 0;
        c->window.window_changed = 1;
    }
    if (!c->window.window_changed) return;
    c->window.window_changed = 0;
    if (c->window.change_told) return;
    c->window.change_told = 1;
    c->window.change_cb(c->window.change_user);
}

void kc_wait_for_locked(kestrune_client *c, uint32_t ms, int on_commands) {
    kc_assert_locked(c);
    /* The wait releases the mutex without kc_unlock: readers of the status
     * copy must see what was set before it, and the window must hear of
     * it: told here, under the mutex, as no unlock follows. */
    if (kc_status_publish_locked(c)) c->window.window_changed = 1;
    kc_window_tell_locked(c);
    c->waits.wait_on_commands = on_commands ? 1 : 0;
    c->waits.queue_seen = c->queue.queue_count;
    c->waits.no_network_seen = c->conn.no_network;
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    uint64_t ns = (uint64_t)end.tv_nsec + (uint64_t)ms * 1000000ull;
    end.tv_sec += (time_t)(ns / 1000000000ull);
    end.tv_nsec = (long)(ns % 1000000000ull);
    while (!wait_over_locked(c)) {
        if (!c->waits.wait_cond_ready) {
            /* No condition variable: a plain sleep in short slices. */
            kc_unlock(c);
            struct timespec slice = {0, 2000000L};
            nanosleep(&slice, NULL);
            kc_lock(c);
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) break;
            continue;
        }
        c->waits.waiter_sleeping = 1;
        __atomic_store_n(&c->owner, 0ul, __ATOMIC_RELAXED);
        int rc = pthread_cond_timedwait(&c->waits.wait_cond, &c->mutex, &end);
        __atomic_store_n(&c->owner, (unsigned long)pthread_self(), __ATOMIC_RELAXED);
        c->waits.waiter_sleeping = 0;
        if (rc == ETIMEDOUT) break;
    }
    if (!c->conn.stop) c->conn.wake = 0;
    c->waits.wait_on_commands = 0;
    kc_window_tell_locked(c); /* a frame's read that gave up during the wait's last hold */
}

int kc_wait_io_locked(kestrune_client *c, uint32_t ms, int fd) {
    if (!c->waits.wake_fd_ready || fd < 0 || ms == 0) {
        kc_wait_for_locked(c, ms, 1);
        return 0;
    }
    kc_assert_locked(c);
    c->waits.wait_on_commands = 1;
    c->waits.queue_seen = c->queue.queue_count;
    c->waits.no_network_seen = c->conn.no_network;
    int quiet = 0;
    c->waits.socket_woke = 0;
    if (!wait_over_locked(c)) {
        /* From here on whoever ends the wait writes the descriptor (under
         * the mutex), so nothing set between the unlock and the poll is
         * missed. */
        c->waits.waiter_polling = 1;
        c->waits.poll_woken = 0;
        kc_unlock(c);
        struct pollfd fds[2];
        fds[0].fd = fd;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = c->waits.wake_fd;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        int ready;
        while ((ready = poll(fds, 2, (int)ms)) < 0 && errno == EINTR) {
        }
        quiet = ready >= 0 && fds[0].revents == 0;
        c->waits.socket_woke = ready > 0 && fds[0].revents != 0;
        kc_lock(c);
        c->waits.waiter_polling = 0;
        uint64_t drained = 0;
        /* also a write of the window's view request, made without the mutex */
        if ((fds[1].revents & POLLIN) && read(c->waits.wake_fd, &drained, sizeof(drained)) < 0) {
            /* nothing to drain (EAGAIN): the next poll starts empty anyway */
        }
        c->waits.poll_woken = 0;
    }
    if (!c->conn.stop) c->conn.wake = 0;
    c->waits.wait_on_commands = 0;
    return quiet;
}

void kestrune_client_sleep(kestrune_client *c, uint32_t ms) {
    if (ms == 0) return;
    kc_lock(c);
    kc_wait_locked(c, ms);
    kc_unlock(c);
}

static void pause_us(uint64_t us) {
    struct timespec ts = {(time_t)(us / 1000000u), (long)(us % 1000000u) * 1000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void kc_session_step_and_pause(kestrune_client *c, cs_session *s) {
    if (kestrune_cs_state(s) == CS_STATE_NEW) {
        /* The resolver and the connect start touch only the session. */
        kestrune_cs_step(s);
    } else {
        kc_lock(c);
        kestrune_cs_step(s);
        kc_unlock(c);
    }
    pause_us(KC_STEP_PAUSE_US);
}

/* ---- Room in the send ring ---- */

int kc_command_cost(uint32_t kind) {
    switch (kind) {
        case KC_CMD_SEND_TEXT:
        case KC_CMD_RENAME:
        case KC_CMD_SEND_NOTICE:
        case KC_CMD_DELETE_MESSAGE:
        case KC_CMD_REACTION:
        case KC_CMD_REPLY:
        case KC_CMD_EDIT:
        case KC_CMD_SEND_STICKER:
            return KC_FRAMES_CONTENT;
        case KC_CMD_ANNOUNCE_PROFILE:
            return KC_FRAMES_PROFILE;
        case KC_CMD_CREATE_GROUP:
        case KC_CMD_CREATE_CHANNEL:
        case KC_CMD_REKEY:
        case KC_CMD_REKEY_WITHOUT_DEVICE:
        case KC_CMD_LEAVE:
        case KC_CMD_ADD_MEMBER:
            return CS_KEY_FRAMES;
        case KC_CMD_SET_TITLE_LOCAL:
        case KC_CMD_SET_DM_PEER:
        case KC_CMD_OWN_DEVICES_SEEN:
            return 0;
        default:
            if (kind >= KC_CMD_NONE_FIRST && kind <= KC_CMD_NONE_LAST) return 0;
            return 1;
    }
}

int kc_command_fits_locked(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    kc_assert_locked(c);
    if (!cmd) return 0;
    int cost = kc_command_cost(cmd->kind);
    /* A text takes one seal: as many frames as the conversation has pairs
     * now, one under its key; a group text reserving ten would let only six
     * go out (and be committed) per pass. */
    if (cmd->kind == KC_CMD_SEND_TEXT || cmd->kind == KC_CMD_REPLY) {
        int frames = kestrune_cs_content_frames(s, conv_id::from(cmd->conv));
        if (frames < cost) cost = frames;
    }
    if (cost > 0 && kestrune_cs_send_room(s) < cost) return 0;
    /* Requests whose answer the interface waits for: if the connection ends
     * before it comes, the end of the run settles them as not sent. */
    if (cmd->kind == KC_CMD_DELETE_ACCOUNT) c->slots.delete_waiting = 1;
    if (cmd->kind == KC_CMD_REVOKE_DEVICE) c->slots.device_waiting = 1;
    return 1;
}

/* ---- Rings ---- */

static void push_receipt_locked(kestrune_client *c, const kestrune_cs_ack *a) {
    if (c->rings.receipts_count == KC_RECEIPT_RING) {
        c->rings.receipts_head = (c->rings.receipts_head + 1) % KC_RECEIPT_RING;
        c->rings.receipts_count--;
    }
    kestrune_receipt *r = &c->rings.receipts[(c->rings.receipts_head + c->rings.receipts_count) % KC_RECEIPT_RING];
    r->conv = a->conv;
    r->message_id = a->message_id;
    r->accepted = a->accepted ? 1 : 0;
    memcpy(r->sender_device, a->sender_device, 32);
    c->rings.receipts_count++;
}

static_assert(KC_NOTIFY_RING >= CS_NOTIFY_RING, "a pass's notifications fit the client's ring");

static void push_notification_locked(kestrune_client *c, const kestrune_notification *n) {
    if (c->rings.notifications_count == KC_NOTIFY_RING) {
        c->rings.notifications_head = (c->rings.notifications_head + 1) % KC_NOTIFY_RING;
        c->rings.notifications_count--;
    }
    c->rings.notifications[(c->rings.notifications_head + c->rings.notifications_count) % KC_NOTIFY_RING] = *n;
    c->rings.notifications_count++;
    c->window.window_changed = 1;
}

/* ---- Keys written after sign-in ---- */

/* Writes the key file of keys made for this run; on failure key-save-failed
 * is set and the run ends before anything is sent in the account's name. */
static void save_new_keys(kestrune_client *c) {
    kc_lock(c);
    int needed = c->signin.new_device_keys, rewrite = c->signin.rewrite_key_file;
    kc_unlock(c);
    if (!needed) return;
    /* The key file's derivation is slow: done without the mutex; the keys
     * are the worker's own while it connects. */
    int rc = rewrite ? devkeys_rewrite_file(c->config.key_file, c->config.password, c->signin.keys)
                     : devkeys_create_file(c->config.key_file, c->config.password, c->signin.keys);
    kc_lock(c);
    if (rc != 0) {
        c->signin.key_save_failed = 1;
    } else {
        c->signin.new_device_keys = 0;
        c->signin.rewrite_key_file = 0;
        c->own.device_unnamed = 1;
    }
    kc_unlock(c);
    if (rc == 0 && devkeys_write_pub(c->config.key_file, c->signin.keys) != 0)
        q_log(LOG_WARNING, "client: the public key file could not be written");
}

static void free_secret_text(char **p) {
    if (!*p) return;
    crypto_wipe(*p, strlen(*p));
    q_mem_secure_free(*p);
    *p = NULL;
}

/* A password change whose answer the last connection lost, settled by this
 * sign-in: with the new password it took (its key file replaces ours,
 * result 0); with the old one it did not (result 4). */
static void settle_unanswered_password(kestrune_client *c) {
    kc_lock(c);
    int unanswered = c->signin.password_change_unanswered, with_new = c->signin.trying_new_password;
    kc_unlock(c);
    if (!unanswered) return;
    uint8_t result = KC_RESULT_NOT_SENT;
    if (with_new) {
        int rc = kestrune_keyfile_commit_pending(c->config.key_file);
        /* No temporary left: re-encrypt under the new password (slow: no mutex). */
        if (rc == 1) rc = devkeys_rewrite_file(c->config.key_file, c->config.password, c->signin.keys);
        result = rc == 0 ? 0 : 0xFE;
    } else {
        (void)kestrune_keyfile_discard_pending(c->config.key_file);
    }
    kc_lock(c);
    free_secret_text(&c->signin.pending_new_password); /* with_new: the old password */
    c->signin.trying_new_password = 0;
    c->signin.password_change_unanswered = 0;
    c->signin.password_change_result = result;
    c->signin.password_change_ready = 1;
    kc_event_answer_locked(c, KC_EVENT_PASSWORD_CHANGE, result, NULL, NULL, 0);
    kc_unlock(c);
}

/* ---- Revoke fan-out ---- */

#define KC_MEMBERS_MAX 64

/* The conversation's members with their devices, from the store; the count. */
size_t kc_members_from_store(ms_store *st, const conv_id &conv, kestrune_member_entry *out) {
    uint32_t n = ms_conv_member_count(st, conv.b);
    size_t count = 0;
    for (uint32_t i = 0; i < n && count < KC_MEMBERS_MAX; i++) {
        kestrune_member_entry *m = &out[count];
        memset(m, 0, sizeof(*m));
        uint8_t identity[32], role = 0;
        if (ms_conv_member_at(st, conv.b, i, m->user_id.b, identity, m->key, &role) != 0) continue;
        /* not the second key the server lists: nothing vouches for it */
        memcpy(m->key, identity, 32);
        uint8_t x[CS_USER_DEVICES][32], sig[CS_USER_DEVICES][32];
        size_t d = ms_conv_member_devices(st, conv.b, m->user_id.b, &x[0][0], &sig[0][0], CS_USER_DEVICES);
        for (size_t k = 0; k < d; k++) {
            memcpy(m->devices[k][0], x[k], 32);
            memcpy(m->devices[k][1], sig[k], 32);
        }
        m->device_count = d;
        count++;
    }
    return count;
}

/* Lists every conversation with more than one member once, then rekeys a
 * few per pass without the revoked device; rekey-pending is cleared after
 * the last one went out, so a lost connection resumes the list. */
static void rekey_after_revoke_locked(kestrune_client *c, cs_session *s) {
    if (!c->revoke.rekey_pending || !c->revoke.rekey_confirmed || !c->config.store) return;
    if (!c->revoke.rekey_listed) {
        uint32_t n = ms_conv_count(c->config.store);
        free(c->revoke.rekey_list);
        c->revoke.rekey_list = n ? (conv_id *)calloc(n, sizeof(conv_id)) : NULL;
        c->revoke.rekey_count = 0;
        c->revoke.rekey_next = 0;
        for (uint32_t i = 0; i < n && c->revoke.rekey_list; i++) {
            conv_id id;
            if (ms_conv_id_at(c->config.store, i, &id) == 0 && ms_conv_member_count(c->config.store, id.b) > 1)
                c->revoke.rekey_list[c->revoke.rekey_count++] = id;
        }
        if (n && !c->revoke.rekey_list) return; /* out of memory: try again next pass */
        c->revoke.rekey_listed = 1;
    }
    while (c->revoke.rekey_next < c->revoke.rekey_count && kestrune_cs_send_room(s) >= CS_KEY_FRAMES) {
        const conv_id &conv = c->revoke.rekey_list[c->revoke.rekey_next];
        kestrune_member_entry *members = (kestrune_member_entry *)calloc(KC_MEMBERS_MAX, sizeof(*members));
        if (!members) return;
        size_t count = kc_members_from_store(c->config.store, conv, members);
        int rc = count ? kestrune_cs_rekey_without_device(s, conv.b, members, count, c->revoke.revoked_device_keys) : 0;
        free(members);
        if (rc != 0) return; /* not queued: the same conversation next pass */
        c->revoke.rekey_next++;
    }
    /* Done once the last key distribution has left: frames still queued
     * when the connection ends are lost, and the list is made again after
     * the next sign-in only while rekey-pending is set. */
    if (c->revoke.rekey_next >= c->revoke.rekey_count && kestrune_cs_send_queued(s) == 0) {
        free(c->revoke.rekey_list);
        c->revoke.rekey_list = NULL;
        c->revoke.rekey_count = c->revoke.rekey_next = 0;
        c->revoke.rekey_listed = 0;
        c->revoke.rekey_pending = 0;
        c->revoke.rekey_confirmed = 0;
    }
}

/* ---- Result collection ---- */

/* The account's answers, each by the reply hook in the step that read it. */
void kc_delete_reply_locked(kestrune_client *c, cs_session *s) {
    uint8_t r = 0;
    if (!kestrune_cs_take_delete_result(s, &r)) return;
    c->slots.delete_result = r;
    c->slots.delete_ready = 1;
    c->slots.delete_waiting = 0;
    kc_event_answer_locked(c, KC_EVENT_ACCOUNT_DELETE, r, NULL, NULL, 0);
}

void kc_password_reply_locked(kestrune_client *c, cs_session *s) {
    uint8_t r = 0;
    if (kestrune_cs_take_password_result(s, &r)) {
        if (r == 0) {
            /* The server holds the new password: its key file replaces ours,
             * and later connections use it. */
            if (kestrune_keyfile_commit_pending(c->config.key_file) < 0) r = 0xFE;
            if (c->signin.pending_new_password) {
                free_secret_text(&c->signin.changed_password);
                c->signin.changed_password = c->signin.pending_new_password;
                c->signin.pending_new_password = NULL;
            }
        } else {
            (void)kestrune_keyfile_discard_pending(c->config.key_file);
            free_secret_text(&c->signin.pending_new_password);
        }
        c->signin.password_change_unanswered = 0;
        c->signin.password_change_result = r;
        c->signin.password_change_ready = 1;
        kc_event_answer_locked(c, KC_EVENT_PASSWORD_CHANGE, r, NULL, NULL, 0);
    }
}

void kc_device_reply_locked(kestrune_client *c, cs_session *s) {
    uint8_t r = 0;
    device_id dev;
    if (kestrune_cs_take_device_result(s, &r, dev.b)) {
        c->slots.device_result = r;
        c->slots.device_ready = 1;
        c->slots.device_waiting = 0;
        kc_event_answer_locked(c, KC_EVENT_DEVICE_REVOKE, r, NULL, NULL, 0);
        /* only a revoke the server carried out is followed by the rekey */
        if (c->revoke.rekey_pending && r == 0)
            c->revoke.rekey_confirmed = 1;
        else if (c->revoke.rekey_pending && !c->revoke.rekey_confirmed)
            c->revoke.rekey_pending = 0;
    }
}

static void collect_lists_locked(kestrune_client *c, cs_session *s) {
    /* the lists, the vanish timer, the option mask, the role refusals,
     * presence and the change notices reach the client by the reply hook */
    c->pass.conv_changes = kestrune_cs_conv_change_count(s);
}

int kc_profile_sent_note_locked(kestrune_client *c, const conv_id &conv) {
    for (uint32_t i = 0; i < c->pass.profile_sent_count; i++)
        if (c->pass.profile_sent[i] == conv) return 0;
    if (c->pass.profile_sent_count < KC_PROFILE_SENT_MAX) c->pass.profile_sent[c->pass.profile_sent_count++] = conv;
    return 1;
}

/* A peer sent its profile: ours goes back once per conversation. */
static void answer_profiles_locked(kestrune_client *c, cs_session *s) {
    conv_id conv;
    while (kestrune_cs_take_profile_change(s, conv.b)) {
        if (!kc_profile_sent_note_locked(c, conv)) continue;
        (void)kestrune_cs_send_profile(s, conv.b);
        (void)kestrune_cs_send_avatar(s, conv.b);
    }
    /* another own device still shows the user name: ours goes there again */
    while (kestrune_cs_take_own_profile_answer(s, &conv)) {
        (void)kestrune_cs_send_profile(s, conv.b);
        (void)kestrune_cs_send_avatar(s, conv.b);
    }
}

/* ---- Keys and names ---- */

#define KC_KEY_REQUEST_EVERY_MS 15000u
#define KC_REANNOUNCE_TRIES 20u
#define KC_REANNOUNCE_MARKER "names-reannounced.v1"

/* A conversation that lacks its key and was not asked for on this
 * connection (nor left). */
static int key_to_request(kestrune_client *c) {
    uint32_t n = ms_conv_count(c->config.store);
    for (uint32_t i = 0; i < n; i++) {
        conv_id id;
        if (ms_conv_id_at(c->config.store, i, &id) != 0 || !ms_conv_lacks_key(c->config.store, id.b)) continue;
        if (ms_conv_was_left(c->config.store, id) == 1) continue;
        int known = 0;
        for (uint32_t k = 0; k < c->pass.key_requested_count && !known; k++)
            known = c->pass.key_requested[k] == id;
        if (!known) return 1;
    }
    return 0;
}

/* Every 15 s: ask for the key of each conversation that lacks it, once per
 * connection each, at most 64. */
static void request_missing_keys_locked(kestrune_client *c, cs_session *s, uint64_t now) {
    if (!c->config.store || c->pass.key_requested_count >= KC_KEY_REQUESTS_MAX) return;
    if (now < c->pass.next_key_request_ms) {
        /* the next round only when it has something to ask for */
        if (key_to_request(c)) kc_due_locked(c, c->pass.next_key_request_ms);
        return;
    }
    c->pass.next_key_request_ms = now + KC_KEY_REQUEST_EVERY_MS;
    uint32_t n = ms_conv_count(c->config.store);
    for (uint32_t i = 0; i < n && c->pass.key_requested_count < KC_KEY_REQUESTS_MAX; i++) {
        conv_id id;
        if (ms_conv_id_at(c->config.store, i, &id) != 0 || !ms_conv_lacks_key(c->config.store, id.b)) continue;
        if (ms_conv_was_left(c->config.store, id) == 1) continue; /* a group we left is not asked for */
        int known = 0;
        for (uint32_t k = 0; k < c->pass.key_requested_count && !known; k++)
            known = c->pass.key_requested[k] == id;
        if (known || kestrune_cs_send_room(s) < 1) continue;
        /* a key that just came waits for its vouch, which follows it */
        if (kestrune_cs_key_waits_vouch(s, id.b, now > KC_KEY_REQUEST_EVERY_MS ? now - KC_KEY_REQUEST_EVERY_MS : 0))
            continue;
        if (kestrune_cs_request_conv_key(s, id.b) == 0) c->pass.key_requested[c->pass.key_requested_count++] = id;
    }
}

/* Our member role in the conversation; 0 when we are not listed. */
static uint8_t own_role(ms_store *st, const uint8_t conv[16], const uint8_t own[16]) {
    uint32_t n = ms_conv_member_count(st, conv);
    for (uint32_t i = 0; i < n; i++) {
        user_id uid;
        uint8_t identity[32], box[32], role = 0;
        if (ms_conv_member_at(st, conv, i, uid.b, identity, box, &role) == 0 && uid.is(own)) return role;
    }
    return 0;
}

/* Sends the titles and group avatars of the conversations we administer once
 * per store, a few per pass as the send ring has room; the marker file is
 * written after the last. 1 done or not needed, 0 try again later. */
static int reannounce_names_locked(kestrune_client *c, cs_session *s) {
    const uint8_t *own = kestrune_cs_user_id(s);
    if (!c->config.store || !c->config.store_path || !own) return 1;
    char marker[1024];
    int len = snprintf(marker, sizeof(marker), "%s/%s", c->config.store_path, KC_REANNOUNCE_MARKER);
    if (len < 0 || (size_t)len >= sizeof(marker) || access(marker, F_OK) == 0) return 1;
    uint32_t n = ms_conv_count(c->config.store);
    if (c->pass.reannounce_next == 0) {
        /* A conversation whose members are not known yet: too early. */
        for (uint32_t i = 0; i < n; i++) {
            conv_id id;
            char title[64];
            if (ms_conv_id_at(c->config.store, i, &id) == 0 && !ms_conv_lacks_key(c->config.store, id.b) &&
                ms_conv_title(c->config.store, id.b, title, sizeof(title)) == 1 &&
                ms_conv_member_count(c->config.store, id.b) == 0)
                return 0;
        }
    }
    while (c->pass.reannounce_next < n) {
        conv_id id;
        if (ms_conv_id_at(c->config.store, c->pass.reannounce_next, &id) != 0) break;
        uint8_t role = ms_conv_lacks_key(c->config.store, id.b) ? 0 : own_role(c->config.store, id.b, own);
        if (role_moderates(role)) {
            if (kestrune_cs_send_room(s) < 2 * KC_FRAMES_CONTENT) return 0; /* resumes here next pass */
            char title[64];
            media_desc avatar;
            if (ms_conv_title(c->config.store, id.b, title, sizeof(title)) == 1)
                (void)kestrune_cs_send_rename(s, id.b, title);
            if (ms_conv_group_avatar(c->config.store, id.b, &avatar) == 1)
                (void)kestrune_cs_send_group_avatar(s, id.b, &avatar);
        }
        c->pass.reannounce_next++;
    }
    if (!q_file_write_atomic(marker, "1\n", 2)) return 0;
    c->pass.reannounce_next = 0;
    return 1;
}

/* ---- One connection ---- */

static void once_after_signin_locked(kestrune_client *c, cs_session *s) {
    c->conn.connected_since_ms = engine_mono_ms();
    c->status.code = KC_STATUS_SIGNED_IN;
    c->status.text[0] = 0;
    c->status.user_id = user_id::from(kestrune_cs_user_id(s));
    c->status.role = kestrune_cs_account_role(s);
    if (kestrune_cs_set_keepalive(s) != 0) q_log(LOG_WARNING, "client: the connection's keep-alive was refused");
    if (c->signin.revoke_old_device) {
        c->signin.revoke_old_device = 0;
        if (kestrune_cs_revoke_device(s, c->signin.old_device_keys[0], c->signin.old_device_keys[1]) == 0) {
            memcpy(c->revoke.revoked_device_key, c->signin.old_device_keys[0], 32);
            memcpy(c->revoke.revoked_device_keys, c->signin.old_device_keys[0], 32);
            memcpy(c->revoke.revoked_device_keys + 32, c->signin.old_device_keys[1], 32);
            c->revoke.rekey_pending = 1;
            c->revoke.rekey_listed = 0;
        }
    }
    if (!c->pass.prekeys_uploaded && kestrune_cs_upload_prekeys(s) == 0) {
        c->pass.prekeys_uploaded = 1;
        /* a bundle lost before it was read for this upload is answered by it */
        c->care.prekeys_answered = c->config.store ? (uint32_t)ms_prekeys_lost(c->config.store) : 0;
    }
    c->own.device_name_checked = 0;
    /* A device signing in for the first time names itself before it asks
     * the others for anything: the devices that are told of it show its
     * name. */
    const int first_signin = c->own.device_unnamed ? 1 : 0;
    if (c->own.device_unnamed) {
        kc_name_new_device_locked(c, s);
        c->own.device_unnamed = 0;
    }
    c->pass.key_requested_count = 0;
    c->pass.next_key_request_ms = 0;
    kc_steps_after_signin_locked(c, s);
    (void)kestrune_cs_request_after_signin(s);
    (void)kestrune_cs_request_email_info(s);
    c->jobs.email_info_stale = 0; /* asked for just now */
    kc_jobs_after_signin_locked(c, s);
    c->own.own_lookup_pending = 1;
    (void)kestrune_cs_lookup_user(s, c->config.user);
    if (kestrune_cs_set_share_presence(s, c->config.share_presence ? 1 : 0) == 0) c->api.presence_unsent = 0;
    kc_api_note_contact_locked(c, 0); /* no catch-up reply in this session yet */
    (void)kestrune_cs_send_sync(s);
    /* The account's other devices are asked for their data when this
     * device signs in for the first time (its keys were made for this run,
     * or its store holds nothing yet), never because a key box did not open:
     * the server can make any box fail. */
    if (!c->pass.key_bundle_requested && c->config.store && (first_signin || ms_conv_count(c->config.store) == 0) &&
        kestrune_cs_request_key_bundle(s) == 0) {
        c->pass.key_bundle_requested = 1;
        c->pass.link_asks_sent = 0;
    }
}

/* The request's fresh value goes to each own device the account's record
 * lists, once the record has come: an own device answers only such an ask,
 * which the server passes on unread. */
static void send_link_asks_locked(kestrune_client *c, cs_session *s) {
    if (c->pass.link_asks_sent || !c->own.own_record_ready || !kestrune_cs_key_bundle_pending(s)) return;
    int rc = 0;
    for (uint32_t i = 0; i < c->own.own_device_count; i++)
        rc |= kestrune_cs_send_link_ask(s, c->own.own_devices[i], c->own.own_devices[i] + 32);
    if (rc == 0) c->pass.link_asks_sent = 1; /* else again next pass */
}

/* The server's answers the step brought (delivery states, and the server
 * time an accepted text learns from its answer when no copy of it comes
 * back) are committed with the batch the caller opened, with the texts the
 * pass sealed; the receipts and notifications go out after that commit,
 * and the texts it made durable leave the log of accepted texts. Also
 * after the step that read the connection's end: what the server answered
 * before closing is not settled as "not confirmed" with the rest. */
static void take_answers_locked(kestrune_client *c, cs_session *s, uint32_t *notes) {
    kestrune_cs_ack a, acks[CS_ACK_RING]; /* the receipts wait for the commit */
    uint32_t taken = 0;
    while (taken < CS_ACK_RING && kestrune_cs_take_ack(s, &a)) {
        if (c->config.store) {
            /* by the sending device too: another device of ours numbers
             * its messages on its own and may have used the same id */
            const user_id own = user_id::from(kestrune_cs_user_id(s));
            (void)ms_msg_set_state_from(c->config.store, a.conv, own, a.sender_device, a.message_id,
                                        a.accepted ? MS_STATE_ACCEPTED : MS_STATE_REFUSED);
            if (a.accepted && a.server_seq)
                (void)ms_msg_learn_order_time_from(c->config.store, a.conv, own, a.sender_device, a.message_id,
                                                   a.server_seq);
        }
        acks[taken++] = a;
    }
    /* the texts' copies are on disk: the log of accepted texts lets them go */
    const int committed = kestrune_cs_batch_end(s) == 0;
    kc_outbox_commit_locked(c, committed);
    if (committed)
        kc_store_committed_locked(c, s);
    else
        kc_store_failed_locked(c); /* what follows waits, and the store is tried */
    for (uint32_t i = 0; i < taken; i++)
        push_receipt_locked(c, &acks[i]);
    kestrune_notification n;
    while (kestrune_cs_take_notification(s, &n)) {
        push_notification_locked(c, &n);
        (*notes)++;
    }
}

/* One pass; its result: 1 busy, and the notification count in *notes. */
static int pass_body_locked(kestrune_client *c, cs_session *s, uint32_t *notes) {
    int busy = c->queue.queue_count > 0 || kc_jobs_busy_locked(c);
    /* One commit for the pass: the texts queued since the last pass (their
     * own copies, counters and pair records), what the step received and
     * the server's answers it brought (delivery states, server times), all
     * durable before the first frame leaves and before the notifications
     * go to the interface. Each commit costs its fdatasyncs whatever it
     * holds: one per pass, not one for the sends and one for the step. */
    kestrune_cs_batch_begin(s);
    kestrune_client_run_commands(c, s);
    if (c->slots.delete_ready) c->slots.delete_waiting = 0;
    if (c->slots.device_ready) c->slots.device_waiting = 0;
    kc_yield_locked(c); /* a frame that waits reads between the steps, not after the pass */
    kestrune_cs_step(s);
    kc_yield_locked(c);
    if (kestrune_cs_frames_waiting(s) > 0) busy = 1; /* more than one step's share came */
    if (kestrune_cs_state(s) != CS_STATE_SIGNED_IN) {
        take_answers_locked(c, s, notes); /* the jobs wait for the next connection */
        return busy;
    }
    uint64_t now = engine_mono_ms();
    kc_care_pass_locked(c, s, now);
    kestrune_client_dm_fetch_pass(c, s, now);
    kestrune_client_dm_sync_pass(c, s, now);
    /* what follows the look-up answers the reply hook took for the run
     * loop's own flows */
    kc_own_answer_pass_locked(c, s);
    kc_dm_fetch_answer_pass_locked(c, s, now);
    kc_held_devices_step_locked(c, s, now);
    send_link_asks_locked(c, s);
    kc_link_shares_locked(c, s);
    kc_key_requests_locked(c, s);
    kc_removals_locked(c, s);
    answer_profiles_locked(c, s);
    rekey_after_revoke_locked(c, s);
    collect_lists_locked(c, s);
    kc_role_sync_pass_locked(c, s, now);
    kc_instances_locked(c, s, now);
    kc_member_scan_locked(c, s, now);
    if (c->config.store && now >= c->pass.next_expiry_ms) {
        (void)ms_expire_messages(c->config.store, engine_wall_ms());
        c->pass.next_expiry_ms = now + KC_EXPIRY_EVERY_MS;
    }
    if (c->config.store) kc_due_locked(c, c->pass.next_expiry_ms);
    request_missing_keys_locked(c, s, now);
    /* texts an earlier connection left "not confirmed" go out again */
    (void)kestrune_cs_resend_unconfirmed(s);
    c->pass.resending = kestrune_cs_resend_waiting(s);
    if (c->api.presence_unsent && kestrune_cs_set_share_presence(s, c->config.share_presence ? 1 : 0) == 0)
        c->api.presence_unsent = 0;
    uint64_t refresh = kestrune_cs_last_refresh_time(s);
    if (refresh) {
        if (c->api.contact_ms == 0 || refresh != c->pass.last_refresh_time) kc_api_note_contact_locked(c, 1);
        c->pass.last_refresh_time = refresh;
        kc_remove_store_backups_locked(c);
        if (!c->pass.names_reannounced && c->pass.reannounce_tries < KC_REANNOUNCE_TRIES) {
            if (reannounce_names_locked(c, s))
                c->pass.names_reannounced = 1;
            else if (c->pass.reannounce_next == 0)
                c->pass.reannounce_tries++;
        }
    }
    kc_yield_locked(c);
    take_answers_locked(c, s, notes);
    kc_yield_locked(c);
    /* after the commit: a job's own writes go through, not into the batch */
    kc_jobs_pass_locked(c, s);
    if (c->config.store) (void)ms_flush(c->config.store);
    return busy;
}

/* The pass with the store's gate open: its session and store are the
 * worker's, and only readers run while it writes. */
static int pass_locked(kestrune_client *c, cs_session *s, uint32_t *notes) {
    if (c->config.store) ms_set_io_gate(c->config.store, gate_leave, gate_enter, c);
    int busy = pass_body_locked(c, s, notes);
    if (c->config.store) ms_set_io_gate(c->config.store, NULL, NULL, NULL);
    return busy;
}

/* The idle wait once the short ones after the last activity ran out: until
 * the earliest deadline of the pass's timed work and the session's (0
 * when one is due already), else the guard. On a test's clock the
 * deadlines cannot be waited for in real time: the longest short wait. */
static uint32_t idle_wait_ms(kestrune_client *c, cs_session *s) {
    uint64_t due = c->waits.next_due_ms;
    const uint64_t session_due = kestrune_cs_next_due(s);
    if (session_due != 0 && (due == 0 || session_due < due)) due = session_due;
    uint64_t ms = KC_IDLE_GUARD_MS;
    if (due != 0) {
        const uint64_t now = engine_mono_ms();
        ms = due <= now ? 0 : due - now;
        if (ms > KC_IDLE_GUARD_MS) ms = KC_IDLE_GUARD_MS;
    }
    if (engine_clock_overridden() && ms > KC_IDLE_MAX_US / 1000u) ms = KC_IDLE_MAX_US / 1000u;
    return (uint32_t)ms;
}

/* The passes while signed in; each followed by the idle wait. */
static void signed_in_passes(kestrune_client *c, cs_session *s) {
    uint32_t idle = KC_IDLE_MIN_US;
    uint64_t seen = 0;
    kc_lock(c);
    for (;;) {
        if (c->conn.stop || kestrune_cs_state(s) != CS_STATE_SIGNED_IN) break;
        uint32_t notes = 0;
        /* what other threads set from here on ends the next wait */
        c->window.poked = 0;
        c->waits.next_due_ms = 0;
        int busy = pass_locked(c, s, &notes);
        uint64_t activity = kestrune_cs_tx_count(s);
        /* The window hears of a pass that brought something it shows: what
         * the server sent (a peer's typing, presence, an answer), a store
         * change (a text sent or stored, a vanish deadline's deletion).
         * Answers and the status tell it where they are set. A pass that
         * only sent (a typing notice, a keep-alive) or had nothing to do
         * (another thread's poke, a frame's read-marker check) tells it
         * nothing, so the window's frame and the worker never wake each
         * other in turn. */
        const uint32_t conv_changes = c->config.store ? ms_conv_change_count(c->config.store) : 0;
        const uint32_t msg_changes = c->config.store ? ms_msg_change_count(c->config.store) : 0;
        if (notes || c->waits.socket_woke || conv_changes != c->pass.pass_conv_changes ||
            msg_changes != c->pass.pass_msg_changes)
            c->window.window_changed = 1;
        c->pass.pass_conv_changes = conv_changes;
        c->pass.pass_msg_changes = msg_changes;
        c->waits.socket_woke = 0;
        if (notes) {
            /* The callback is copied under the mutex and called without it. */
            void (*cb)(void *) = c->rings.notify_cb;
            void *user = c->rings.notify_user;
            kc_unlock(c);
            if (cb) cb(user);
            kc_lock(c);
            idle = KC_IDLE_MIN_US;
        } else if (busy || activity != seen) {
            idle = KC_IDLE_MIN_US;
        } else if (idle < KC_IDLE_MAX_US && (idle *= 2) > KC_IDLE_MAX_US) {
            idle = KC_IDLE_MAX_US;
        } else if (idle >= KC_IDLE_MAX_US) {
            idle = KC_IDLE_MAX_US + 1; /* the short waits ran out: sleep until something is due */
        }
        seen = activity;
        if (c->conn.stop || kestrune_cs_state(s) != CS_STATE_SIGNED_IN) break;
        /* Whole milliseconds: 2, 4, 8, 16, 32, 50 after activity, then
         * until the next deadline: no pass runs on a timer of its own. A
         * push, a frame, another thread's change, wake or stop cuts it.
         * With frames already waiting (read from the socket with the last
         * ones), only the mutex is let go: the socket may stay quiet for
         * the whole wait while they sit in the ring, and a sender's burst
         * beyond a step's share would wait that long. */
        uint32_t wait_ms = kestrune_cs_frames_waiting(s) > 0 ? 0
                           : idle > KC_IDLE_MAX_US           ? idle_wait_ms(c, s)
                                                             : idle / 1000u;
        c->waits.idle_wait_until_ms = idle > KC_IDLE_MAX_US ? engine_mono_ms() + wait_ms : 0;
        /* The server's frames end the wait as a command does: a text that
         * arrives is read at once, not after the rest of the idle wait. */
        /* An idle wake-up (the time is up, a command, a wake) whose wait
         * saw nothing at the socket does not read it: a read that finds
         * nothing costs a system call and TLS's work every 50 ms. */
        c->waits.wait_on_pokes = 1;
        if (kc_wait_io_locked(c, wait_ms, kestrune_cs_socket(s))) kestrune_cs_note_quiet(s);
        c->waits.wait_on_pokes = 0;
        c->waits.idle_wait_until_ms = 0;
    }
    kc_unlock(c);
}

/* Settles what died with the connection; mutex held. */
static void connection_end_locked(kestrune_client *c, cs_session *s, uint32_t state) {
    /* an answer that came was taken by the reply hook, which ended the wait */
    if (c->slots.delete_waiting) {
        c->slots.delete_result = KC_RESULT_NOT_SENT;
        c->slots.delete_ready = 1;
    }
    c->slots.delete_waiting = 0;
    if (c->slots.device_waiting) {
        c->slots.device_result = KC_RESULT_NOT_SENT;
        c->slots.device_ready = 1;
        /* the server may have revoked the device: rekey after the next sign-in */
        if (c->revoke.rekey_pending) c->revoke.rekey_confirmed = 1;
    }
    c->slots.device_waiting = 0;
    /* A rekey list cut short is made again after the next sign-in. */
    c->revoke.rekey_listed = 0;
    if (c->signin.pending_new_password) c->signin.password_change_unanswered = 1;
    c->slots.history_page_pending = 0;
    c->dm.dm_fetch_pending = 0;
    /* a fetch's answer read in the last step is lost with the connection,
     * as the fetch asks again on the next one; so is a host name to send,
     * as the next connection's own record asks for it again */
    c->dm.dm_fetch_answered = 0;
    crypto_wipe(&c->dm.dm_fetch_answer, sizeof(c->dm.dm_fetch_answer));
    c->own.device_name_wanted = 0;
    kc_steps_connection_end_locked(c);
    kc_jobs_connection_end_locked(c);
    kc_role_sync_connection_end_locked(c);
    kc_events_connection_end_locked(c); /* after the jobs: a search ends as its own event */
    if (state == CS_STATE_SIGNED_IN) {
        (void)kestrune_cs_mark_unconfirmed(s);
        kestrune_cs_member_notices_end(s);
    }
    c->pass.resending = 0;
    if (c->signin.changed_password) {
        /* The server took a new password during this connection. */
        free_secret_text(&c->config.password);
        c->config.password = c->signin.changed_password;
        c->signin.changed_password = NULL;
        c->signin.secrets->auth_key_ready = 0;
    }
    if (c->config.store) (void)ms_flush_all(c->config.store);
}

uint32_t kestrune_client_run(kestrune_client *c, int register_flag, uint8_t *result) {
    kestrune_cs_params p;
    memset(&p, 0, sizeof(p));
    kc_lock(c);
    p.host = c->config.host;
    p.port = c->config.port;
    p.user_name = c->config.user;
    p.password = c->config.password;
    p.pin_file = c->config.pin_file;
    p.keys = c->signin.keys;
    p.create_account = register_flag;
    p.reset_code = register_flag && c->signin.reset_code_given ? c->signin.secrets->reset_code : NULL;
    p.store = c->config.store;
    p.emoji_pack = c->config.emoji_pack;
    p.sticker_pack = c->config.sticker_pack;
    p.pair_area = &c->conn.pairs;
    p.key_shares = &c->conn.key_shares;
    p.auth_key = c->signin.secrets->auth_key_ready ? c->signin.secrets->auth_key : NULL;
    p.catch_up_follows = 1; /* the steps after sign-in send a sync */
    p.between_frames = yield_between_frames;
    p.between_frames_user = c;
    kc_params_let_go_slow(c, &p);
    kc_unlock(c);
    *result = 0;
    cs_session *s = kestrune_cs_new(&p);
    if (!s) return CS_STATE_FAILED;
    /* Each answer becomes an event as soon as it is read, also one the
     * server sent right behind its sign-in answer, which the step that
     * signs in reads with it: the hook is there before that step. */
    kestrune_cs_set_reply_hook(s, kc_reply_hook, c);

    uint32_t st;
    for (;;) {
        kc_lock(c);
        st = kestrune_cs_state(s);
        int done = c->conn.stop || (st >= CS_STATE_SIGNED_IN && st <= CS_STATE_FAILED) || kestrune_cs_is_final(st);
        kc_unlock(c);
        if (done) break;
        kc_session_step_and_pause(c, s);
    }
    int stopped_now;
    kc_lock(c);
    stopped_now = c->conn.stop;
    kc_unlock(c);
    if ((st == CS_STATE_SIGNED_IN || st == CS_STATE_CREATED) && !stopped_now) save_new_keys(c);
    if (st == CS_STATE_SIGNED_IN && !stopped_now) settle_unanswered_password(c);
    kc_lock(c);
    int save_failed = c->signin.key_save_failed;
    if (st == CS_STATE_SIGNED_IN && !c->conn.stop && !save_failed) {
        once_after_signin_locked(c, s);
        kc_unlock(c);
        signed_in_passes(c, s);
        kc_lock(c);
        /* The worker sees a signed-in connection that ended as state 4. */
        st = CS_STATE_SIGNED_IN;
    }
    connection_end_locked(c, s, st);
    *result = kestrune_cs_result_code(s);
    const char *err = kestrune_cs_error_text(s);
    snprintf(c->slots.last_error, sizeof(c->slots.last_error), "%s", err ? err : "");
    if (st == CS_STATE_KEY_CHANGED && kestrune_cs_server_key(s, c->conn.pending_server_key))
        c->conn.server_key_pending = 1;
    kc_unlock(c);
    kestrune_cs_free(s);
    return st;
}
