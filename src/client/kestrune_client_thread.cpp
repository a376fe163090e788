/* The client's worker thread, in its first form: open or make the device
 * keys, open the store and the packs, then one connection after another:
 * sign in (registering first when asked), and while signed in repeat a pass
 * of the queued commands and one session step under the client's mutex,
 * with an idle sleep between passes. Failed attempts are spaced by a
 * randomised back-off. Every status change goes through the mutex. */
#include <errno.h>
#include <string.h>
#include <time.h>

#include "account_keys.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_prefs.h"
#include "msg_store.h"
#include "pack_store.h"

// Sets how late a sleeping worker notices the stop or wake flag: kc_sleep reads both once per
// slice, so about 20 ms at worst.
#define KC_SLICE_MS 20u
#define KC_STEP_PAUSE_US 500u
#define KC_IDLE_MIN_US 2000u
#define KC_IDLE_MAX_US 50000u
#define KC_FRESH_CONNECTION_MS 30000u

// The call writes the unslept remainder back into ts, so a signal only makes the loop finish the
// rest instead of starting the full pause again. It returns the error number itself, which is why
// errno is not read. For 50000 us, ts is 0 s and 50000000 ns.
static void pause_us(uint64_t us) {
    struct timespec ts = {(time_t)(us / 1000000u), (long)(us % 1000000u) * 1000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

// The answer is a snapshot: the flag can be set right after the mutex is released, so the callers
// ask again after each long step.
static int stopped(kestrune_client *c) {
    kc_lock(c);
    int r = c->stop ? 1 : 0;
    kc_unlock(c);
    return r;
}

/* Sleeps ms in 20 ms slices; before each slice returns at once when the stop
 * flag is set, or when the wake flag is set (clearing it). */
static void kc_sleep(kestrune_client *c, uint32_t ms) {
    // Whole slices are slept, so the time rounds up: 250 ms becomes 13 slices, 260 ms. With ms at
    // 0 neither flag is looked at.
    for (uint32_t slept = 0; slept < ms; slept += KC_SLICE_MS) {
        kc_lock(c);
        int out = c->stop || c->wake;
        // A wake is used up by the sleep it ends, and one set before the sleep began ends it at
        // once. When stopping, wake stays as it was, since the caller is about to leave anyway.
        if (!c->stop) c->wake = 0;
        kc_unlock(c);
        if (out) return;
        pause_us(KC_SLICE_MS * 1000u);
    }
}

// Two random bytes joined into a value from 0 to 65535, used to spread the retry times.
static uint32_t random16(void) {
    uint8_t r[2] = {0, 0};
    (void)crypto_random_bytes(r, sizeof(r));
    return ((uint32_t)r[0] << 8) | r[1];
}

/* d/4 + r mod (d/2 + 1). */
static uint32_t jitter(uint32_t d) { return d / 4 + random16() % (d / 2 + 1); }

// Returns when the network is back or when stop is set, so the caller must test stop afterwards. A
// wake only cuts the 500 ms sleep short; the loop then reads no_network again and goes on waiting
// if it is still set.
static void wait_network(kestrune_client *c) {
    for (;;) {
        kc_lock(c);
        int wait = c->no_network && !c->stop;
        if (wait) kc_set_status_locked(c, KC_STATUS_RECONNECTING, "%s", "No network connection. Waiting for one…");
        kc_unlock(c);
        if (!wait) return;
        kc_sleep(c, 500);
    }
}

/* Counts a failed attempt while the server was never reached; at the limit
 * the worker gives up with status 8. 1 go on, 0 give up. */
static int count_attempt(kestrune_client *c) {
    kc_lock(c);
    int go_on = 1;
    // The order of the tests matters: the counter moves only while the server was never reached
    // and a limit above 0 is set. With a limit of 3, the third failure returns 0; with a limit of
    // 0 or less the worker retries without end.
    if (!c->server_reached && c->attempt_limit > 0 && ++c->failed_attempts >= (uint32_t)c->attempt_limit) {
        kc_set_status_locked(c, KC_STATUS_UNREACHABLE, "Can't reach the server: %.100s. Check the address and port.",
                             c->last_error[0] ? c->last_error : "no answer");
        go_on = 0;
    }
    kc_unlock(c);
    return go_on;
}

// Reasons 0 and 2 do not get here, because the worker loop answers them by waiting and trying
// again. The reasons that do get here end the worker.
static const char *signin_refused_text(uint8_t reason) {
    switch (reason) {
        case 1:
            return "Incorrect password.";
        case 3:
            return "This account has been revoked.";
        case 4:
            return "No account with that username.";
        case 5:
            return "This device was removed from your account. Ask the operator to restore it, or reinstall the app.";
        default:
            return "Login failed.";
    }
}

static const char *registration_refused_text(const kestrune_client *c, uint8_t reason) {
    switch (reason) {
        case 1:
            // new_device_keys is still set when a registration is refused, because save_new_keys
            // clears it only after the server has accepted the keys. The hint to log in is
            // therefore shown to someone registering with freshly made keys.
            return c->new_device_keys ? "That username is already taken. If it is yours, use Log in instead."
                                      : "That username is already taken.";
        case 4:
            return "This account has the maximum number of devices. Remove one in Settings > Devices, then sign in "
                   "again.";
        case 5:
            return "This device was removed from your account. Ask the operator to restore it, or reinstall the app.";
        default:
            return "Registration was rejected.";
    }
}

/* Writes the key file of keys made for this run; key-save-failed on error. */
static void save_new_keys(kestrune_client *c) {
    // Keys read from an existing file need no writing. For new ones run_connection calls this only
    // after the server signed in or created the account, so a refused registration leaves the key
    // file on disk untouched.
    if (!c->new_device_keys) return;
    int rc = c->rewrite_key_file ? devkeys_rewrite_file(c->key_file, c->password, c->keys)
                                 : devkeys_create_file(c->key_file, c->password, c->keys);
    // The file is written before the mutex is taken, so other threads are not held up by the disk.
    // The two flags are cleared only on success; a failure sets key_save_failed, which the worker
    // loop turns into a fatal status.
    kc_lock(c);
    if (rc != 0) {
        c->key_save_failed = 1;
    } else {
        c->new_device_keys = 0;
        c->rewrite_key_file = 0;
    }
    kc_unlock(c);
    // The public key file is secondary: failing to write it is logged and does not stop the
    // sign-in.
    if (rc == 0 && devkeys_write_pub(c->key_file, c->keys) != 0)
        q_log(LOG_WARNING, "client: the public key file could not be written");
}

/* The signed-in passes: commands, then one session step, under the mutex;
 * an idle sleep without it that starts at 2 ms and doubles to 50 ms while
 * nothing moves. Ends when stopped or when the session leaves state 4. */
static void signed_in_passes(kestrune_client *c, cs_session *s) {
    uint64_t idle = KC_IDLE_MIN_US, seen = 0;
    for (;;) {
        kc_lock(c);
        if (c->stop || kestrune_cs_state(s) != CS_STATE_SIGNED_IN) {
            kc_unlock(c);
            return;
        }
        // Read before the commands run, because running them can empty the queue and the pass
        // would then look idle.
        int busy = c->queue_count > 0;
        kestrune_client_run_commands(c, s);
        kestrune_cs_step(s);
        if (c->store) (void)ms_flush(c->store);
        // The count is only compared with that of the previous pass; a change means the session
        // moved and the sleep goes back to its minimum. Without activity the sleeps run 2, 4, 8,
        // 16, 32 and then 50 ms, as 64 is cut to the maximum.
        uint64_t activity = kestrune_cs_tx_count(s);
        kc_unlock(c);
        if (busy || activity != seen)
            idle = KC_IDLE_MIN_US;
        else if ((idle *= 2) > KC_IDLE_MAX_US)
            idle = KC_IDLE_MAX_US;
        seen = activity;
        // The mutex is free during this pause, which gives other threads their chance to queue
        // commands. A command queued now waits for the pause to end, at most about 50 ms.
        pause_us(idle);
    }
}

/* One connection: the session's final state (9 when it cannot be made). */
static uint32_t run_connection(kestrune_client *c, int register_flag, uint8_t *result) {
    kestrune_cs_params p;
    memset(&p, 0, sizeof(p));
    p.host = c->host;
    p.port = c->port;
    p.user_name = c->user;
    p.password = c->password;
    p.pin_file = c->pin_file;
    p.keys = c->keys;
    p.create_account = register_flag;
    // The reset code goes along only while register_flag is set, so once the worker loop has
    // cleared that flag later connections sign in without it.
    p.reset_code = register_flag && c->reset_code_given ? c->secrets->reset_code : NULL;
    p.store = c->store;
    p.emoji_pack = c->emoji_pack;
    p.sticker_pack = c->sticker_pack;
    p.pair_area = &c->pairs;
    // NULL when the password key could not be derived at the start of the worker.
    p.auth_key = c->secrets->auth_key_ready ? c->secrets->auth_key : NULL;
    cs_session *s = kestrune_cs_new(&p);
    *result = 0;
    // No session exists to ask for an error text, so last_error keeps the text of the attempt
    // before.
    if (!s) return CS_STATE_FAILED;

    uint32_t st;
    for (;;) {
        kc_lock(c);
        st = kestrune_cs_state(s);
        // The state is read before the step, so a session that has reached a result is not stepped
        // again. Stop also ends the loop, leaving st at whatever state the handshake had reached.
        int done = c->stop || (st >= CS_STATE_SIGNED_IN && st <= CS_STATE_FAILED) || kestrune_cs_is_final(st);
        if (!done) kestrune_cs_step(s);
        kc_unlock(c);
        if (done) break;
        pause_us(KC_STEP_PAUSE_US);
    }
    if ((st == CS_STATE_SIGNED_IN || st == CS_STATE_CREATED) && !stopped(c)) save_new_keys(c);
    if (st == CS_STATE_SIGNED_IN && !stopped(c)) {
        kc_lock(c);
        c->connected_since_ms = engine_mono_ms();
        c->status.code = KC_STATUS_SIGNED_IN;
        c->status.text[0] = 0;
        // Code, user id and role change in one hold of the mutex, so a reader holding it does not
        // see the signed-in code with an older identity.
        memcpy(c->status.user_id, kestrune_cs_user_id(s), 16);
        c->status.role = kestrune_cs_account_role(s);
        // The flag is kept in the client and outlives the connection: after a successful upload
        // later connections skip it, and after a failed one the next sign-in tries again.
        if (!c->prekeys_uploaded && kestrune_cs_upload_prekeys(s) == 0) c->prekeys_uploaded = 1;
        (void)kestrune_cs_send_sync(s);
        kc_unlock(c);
        signed_in_passes(c, s);
        st = kestrune_cs_state(s);
    }
    *result = kestrune_cs_result_code(s);
    // The error text and the changed server key are copied into the client before the session is
    // freed, since both are obtained through it. An empty text clears last_error, so an old
    // failure is not shown with the next attempt.
    kc_lock(c);
    const char *err = kestrune_cs_error_text(s);
    snprintf(c->last_error, sizeof(c->last_error), "%s", err ? err : "");
    if (st == CS_STATE_KEY_CHANGED && kestrune_cs_server_key(s, c->pending_server_key)) c->server_key_pending = 1;
    kestrune_cs_free(s);
    kc_unlock(c);
    return st;
}

/* Opens the device keys from the key file, or makes new ones for a new
 * account. 1 go on, 0 the worker ends (its status set). */
static int open_device_keys(kestrune_client *c) {
    device_keys *k = devkeys_new();
    if (!k) {
        kc_set_status(c, KC_STATUS_FATAL, "%s", "Out of memory.");
        return 0;
    }
    // The client holds the key object from here on, even before it is filled. The failing returns
    // below therefore leave it in c->keys and do not free it here.
    kc_lock(c);
    c->keys = k;
    kc_unlock(c);
    // With a reset code the existing key file is passed over, even if the password would open it,
    // because the reset registers new keys.
    if (keyfile_exists(c->key_file) && !c->reset_code_given) {
        int rc = devkeys_load(c->key_file, c->password, k);
        // The load result -2 is handled as a wrong password. When creating an account it ends the
        // worker; otherwise it marks the device as one that has to be added to the account.
        if (rc == -2 && c->create_account) {
            kc_set_status(c, KC_STATUS_FATAL, "%s", "Wrong password.");
            return 0;
        }
        if (rc == -2) {
            kc_lock(c);
            c->password_did_not_open = 1;
            c->add_device_needed = 1;
            kc_unlock(c);
        } else if (rc != 0) {
            kc_set_status(c, KC_STATUS_FATAL, "%s", "Could not open the key store.");
            return 0;
        } else {
            if (devkeys_write_pub(c->key_file, k) != 0) q_log(LOG_WARNING, "client: the public key file failed");
            kc_lock(c);
            if (!c->create_account) c->add_device_state = 1;
            c->keys_loaded = 1;
            kc_unlock(c);
        }
    } else if (c->create_account) {
        int rc = devkeys_generate(NULL, k);
        // The recovery key is 32 random bytes made along with the device keys. If either step
        // fails the worker ends before has_recovery_key is set.
        if (rc == 0) rc = crypto_random_bytes(k->recovery_key, 32) == 0 ? 0 : -1;
        if (rc != 0) {
            kc_set_status(c, KC_STATUS_FATAL, "%s", rc == -2 ? "Wrong password." : "Could not open the key store.");
            return 0;
        }
        k->has_recovery_key = 1;
        kc_lock(c);
        c->new_device_keys = 1;
        // Chooses how save_new_keys will write later: replace the file if a reset finds one,
        // otherwise create it. Until then the new keys exist in memory only.
        c->rewrite_key_file = c->reset_code_given && keyfile_exists(c->key_file);
        c->recovery_key_unwritten = 1;
        c->keys_loaded = 1;
        kc_unlock(c);
    } else {
        kc_lock(c);
        c->add_device_needed = 1;
        kc_unlock(c);
    }
    if (c->add_device_needed) {
        /* Adding this device to an existing account comes with the full
         * worker; until then this attempt ends here. */
        q_log(LOG_WARNING, "client: this device has no keys of the account and cannot be added in this build");
        kc_set_status(c, KC_STATUS_FATAL, "%s", "Could not open the key store.");
        return 0;
    }
    return 1;
}

// Must run after open_device_keys, because the store is opened with those keys. A store that does
// not open is not fatal: c->store becomes NULL and the signed-in passes skip the flush.
static void open_store_and_packs(kestrune_client *c) {
    if (c->store_path) {
        ms_store *st = ms_open(c->store_path, c->keys);
        if (st) {
            (void)ms_expire_messages(st, engine_wall_ms());
        } else {
            q_log(LOG_WARNING, "client: the message store did not open; commands are refused");
        }
        // The store is published only after the expiry pass, so no other thread can use it through
        // the client while old messages are being removed.
        kc_lock(c);
        c->store = st;
        kc_unlock(c);
    }
    const char *paths[2] = {c->emoji_pack_path, c->sticker_pack_path};
    // Index 0 is the emoji pack and 1 the sticker pack. Each is opened without the mutex and only
    // its pointer is stored under it; a pack without a path is skipped.
    for (int i = 0; i < 2; i++) {
        if (!paths[i]) continue;
        emoji_pack *pk = pack_open(paths[i]);
        kc_lock(c);
        (i ? c->sticker_pack : c->emoji_pack) = pk;
        kc_unlock(c);
    }
}

/* The server key changed: wait for the user's decision (or the stop flag),
 * then pin the new key. 1 connect again, 0 the worker ends. */
static int key_change_decision(kestrune_client *c) {
    kc_set_status(c, KC_STATUS_KEY_CHANGED, "%s",
                  "The server's identity key CHANGED. Do not continue unless you verified it out of band.");
    for (;;) {
        kc_lock(c);
        // Both flags are taken in one hold. If the user accepted and stop is set as well, the key
        // is still pinned before the worker ends.
        int stop = c->stop, accepted = c->server_key_accepted;
        if (accepted) {
            c->server_key_accepted = 0;
            if (server_pin_store(c->pin_file, c->pending_server_key) != 0)
                q_log(LOG_ERR, "client: the accepted server key could not be pinned");
            c->server_key_pending = 0;
        }
        kc_unlock(c);
        if (stop) return 0;
        if (accepted) return 1;
        kc_sleep(c, 200);
    }
}

// Runs until stop is set or a final status is reached, and returns NULL either way: the outcome is
// read from the client's status. Two locals carry over between attempts: d, the current back-off
// in milliseconds, and register_flag, which says whether the next connection registers or signs
// in.
void *kestrune_client_thread(void *arg) {
    kestrune_client *c = (kestrune_client *)arg;
    if (c->email_action || c->email_code || c->recovery_key_given) {
        /* The e-mail requests and the recovery reset come with the full worker. */
        q_log(LOG_WARNING, "client: e-mail and recovery sign-in are not in this build");
        kc_set_status(c, KC_STATUS_FATAL, "%s", "The server refused it.");
        return NULL;
    }
    if (!open_device_keys(c)) return NULL;
    open_store_and_packs(c);
    /* The password's key costs a slow derivation: made once here, without
     * the mutex, instead of inside a session step on every connection. */
    uint8_t auth[32];
    if (!stopped(c) && crypto_password_key(c->password, c->user, auth) == 0) {
        kc_lock(c);
        memcpy(c->secrets->auth_key, auth, 32);
        c->secrets->auth_key_ready = 1;
        kc_unlock(c);
    }
    // The local copy is wiped whether or not the derivation worked; the copy in secrets is the one
    // the sessions use.
    crypto_wipe(auth, sizeof(auth));

    uint32_t d = c->reconnect_base_ms;
    int register_flag = c->create_account || c->reset_code_given;
    for (;;) {
        if (stopped(c)) return NULL;
        wait_network(c);
        // Asked again because wait_network also returns when stop is set, and no connection should
        // be started then.
        if (stopped(c)) return NULL;
        kc_lock(c);
        if (c->last_error[0])
            kc_set_status_locked(c, KC_STATUS_CONNECTING, "Trying again… last try: %.110s.", c->last_error);
        else
            kc_set_status_locked(c, KC_STATUS_CONNECTING, "%s", "Connecting…");
        kc_unlock(c);
        uint8_t result = 0;
        uint32_t st = run_connection(c, register_flag, &result);
        if (stopped(c)) return NULL;
        kc_lock(c);
        int save_failed = c->key_save_failed;
        // A state other than failed counts as having reached the server. From then on
        // count_attempt no longer gives up, however many later attempts fail.
        if (st != CS_STATE_FAILED) {
            c->server_reached = 1;
            c->failed_attempts = 0;
        }
        kc_unlock(c);
        if (save_failed) {
            kc_set_status(c, KC_STATUS_FATAL, "%s",
                          "Could not save this device's keys — check free disk space, then sign in again.");
            return NULL;
        }
        switch (st) {
            case CS_STATE_SIGNED_IN: {
                kc_lock(c);
                if (engine_mono_ms() - c->connected_since_ms > KC_FRESH_CONNECTION_MS - 1) d = c->reconnect_base_ms;
                kc_set_status_locked(c, KC_STATUS_RECONNECTING, "%s", "Reconnecting…");
                kc_unlock(c);
                kc_sleep(c, jitter(d));
                d = d * 2 < c->reconnect_max_ms ? d * 2 : c->reconnect_max_ms;
                register_flag = 0;
                break;
            }
            case CS_STATE_CREATED:
                kc_set_status(c, KC_STATUS_AWAITING_APPROVAL, "%s", "Your account is awaiting approval.");
                kc_sleep(c, c->approval_retry_ms);
                // The account exists now, so the next attempt must sign in; registering again
                // would ask for a name that is already taken.
                register_flag = 0;
                break;
            case CS_STATE_REFUSED:
                if (result == 0) {
                    kc_set_status(c, KC_STATUS_AWAITING_APPROVAL, "%s", "Your account is awaiting approval.");
                    kc_sleep(c, c->approval_retry_ms);
                    register_flag = 0;
                } else if (result == 2) {
                    uint32_t h = c->reconnect_max_ms;
                    // Waits longer than the normal maximum, with a random part so that clients do
                    // not all return together. With a maximum of 60000 ms this is 60000 + 3750
                    // plus 0 to 7500, so 63750 to 71250 ms.
                    h = h + h / 16 + random16() % (h / 8 + 1);
                    kc_set_status(c, KC_STATUS_RECONNECTING, "The server is limiting sign-ins. Trying again in %u s…",
                                  (h + 999) / 1000);
                    // The seconds shown are rounded up: 63750 ms reads as 64 s. The back-off d is
                    // left alone, as this wait does not depend on it.
                    kc_sleep(c, h);
                    register_flag = 0;
                } else {
                    kc_set_status(c, KC_STATUS_FATAL, "%s", signin_refused_text(result));
                    return NULL;
                }
                break;
            case CS_STATE_REGISTRATION_REFUSED:
                kc_set_status(c, KC_STATUS_FATAL, "%s", registration_refused_text(c, result));
                return NULL;
            case CS_STATE_KEY_CHANGED:
                if (!key_change_decision(c)) return NULL;
                // The wait was for the user's decision and not for the server, so the back-off
                // starts over.
                d = c->reconnect_base_ms;
                break;
            default: {
                kc_lock(c);
                int offline = c->no_network;
                kc_unlock(c);
                // A failure without a network says nothing about the server: it is not counted and
                // causes no back-off. The wait takes place in wait_network at the top of the loop.
                if (offline) {
                    d = c->reconnect_base_ms;
                    break;
                }
                if (!count_attempt(c)) return NULL;
                // Drawn once and kept, so that the seconds shown match the time slept. With d at
                // 1000 it lies between 250 and 750 ms.
                uint32_t wait = jitter(d);
                kc_lock(c);
                if (c->last_error[0])
                    kc_set_status_locked(c, KC_STATUS_RECONNECTING, "Can't reach the server: %.100s. Retrying in %u s…",
                                         c->last_error, (wait + 999) / 1000);
                else
                    kc_set_status_locked(c, KC_STATUS_RECONNECTING, "%s", "Reconnecting…");
                kc_unlock(c);
                kc_sleep(c, wait);
                // Doubles up to the maximum: from 1000 with a maximum of 5000 the values are 2000,
                // 4000, 5000 and then stay there.
                d = d * 2 < c->reconnect_max_ms ? d * 2 : c->reconnect_max_ms;
                break;
            }
        }
    }
}
