/* The client's worker thread: the pre-sign-in e-mail requests, the password
 * reset by recovery key or e-mailed code, opening or making the device keys
 * (or adding this device to its account), opening the store and the packs,
 * then one connection after another through kestrune_client_run, spacing
 * failed attempts by a randomised back-off. The interface learns what the
 * worker does only from the status record; every status change goes
 * through the mutex, and no wait holds it. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <system_error>
#include <thread>

#include "account_keys.h"
#include "client_session_requests.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "kestrune_client_internal.h"
#include "kestrune_client_outbox.h"
#include "msg_conv.h"
#include "msg_prefs.h"
#include "msg_store.h"
#include "pack_store.h"
#include "q_platform_mem.h"
#include "wire_results.h"

#define KC_FRESH_CONNECTION_MS 30000u
#define KC_NETWORK_POLL_MS 500u
#define KC_CHOICE_POLL_MS 100u
#define KC_PIN_POLL_MS 200u
#define KC_RENAMED_PATH_MAX 600u

static int stopped(kestrune_client *c) {
    kc_lock(c);
    int r = c->conn.stop ? 1 : 0;
    kc_unlock(c);
    return r;
}

static uint32_t random16(void) {
    uint8_t r[2] = {0, 0};
    (void)crypto_random_bytes(r, sizeof(r));
    return ((uint32_t)r[0] << 8) | r[1];
}

/* d/4 + r mod (d/2 + 1), in 64 bits. */
static uint64_t jitter(uint64_t d) { return d / 4 + random16() % (d / 2 + 1); }

static uint32_t doubled(const kestrune_client *c, uint32_t d) {
    uint64_t twice = 2ull * d;
    return twice < c->conn.reconnect_max_ms ? (uint32_t)twice : c->conn.reconnect_max_ms;
}

static uint32_t whole_seconds(uint64_t ms) { return (uint32_t)((ms + 999u) / 1000u); }

static void sleep_ms(kestrune_client *c, uint64_t ms) {
    while (ms > 0) {
        uint32_t part = ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : (uint32_t)ms;
        kestrune_client_sleep(c, part);
        ms -= part;
        if (stopped(c)) return;
    }
}

void kestrune_client_wait_network(kestrune_client *c) {
    kc_lock(c);
    while (c->conn.no_network && !c->conn.stop) {
        kc_set_status_locked(c, KC_STATUS_RECONNECTING, "%s", "No network connection. Waiting for one…");
        kc_wait_locked(c, KC_NETWORK_POLL_MS);
    }
    kc_unlock(c);
}

/* At the attempt limit while the server was never reached: status 8, 0. */
static int count_attempt(kestrune_client *c) {
    kc_lock(c);
    int go_on = 1;
    if (!c->conn.server_reached && c->conn.attempt_limit > 0 &&
        ++c->conn.failed_attempts >= (uint32_t)c->conn.attempt_limit) {
        kc_set_status_locked(c, KC_STATUS_UNREACHABLE, "Can't reach the server: %.100s. Check the address and port.",
                             c->slots.last_error[0] ? c->slots.last_error : "no answer");
        go_on = 0;
    }
    kc_unlock(c);
    return go_on;
}

int kestrune_client_backoff(kestrune_client *c, uint32_t *delay) {
    kc_lock(c);
    int offline = c->conn.no_network;
    kc_unlock(c);
    if (offline) {
        kestrune_client_wait_network(c);
        *delay = c->conn.reconnect_base_ms;
        return 1;
    }
    if (!count_attempt(c)) return 0;
    sleep_ms(c, jitter(*delay));
    *delay = doubled(c, *delay);
    return 1;
}

/* ---- Texts by result code ---- */

static const char *email_code_text(uint8_t code) {
    switch (code) {
        case WIRE_EMAIL_NOT_SENT:
            return "This server sends no email; the person who runs it can switch it on.";
        case WIRE_EMAIL_WRONG_CODE:
            return "That code is not right (or this account has no reset pending).";
        case WIRE_EMAIL_CODE_EXPIRED:
            return "That code has expired. Ask for a new one.";
        case WIRE_EMAIL_TOO_MANY_ATTEMPTS:
            return "Too many attempts — try again later.";
        case WIRE_EMAIL_TOO_EARLY:
            return "Too early: the code works 24 hours after you asked for it, so your devices have time to cancel it.";
        default:
            return "The server refused it.";
    }
}

static const char *recovery_refused_text(uint8_t code) {
    switch (code) {
        case WIRE_RECOVERY_NO_ACCOUNT:
            return "No account with that username.";
        case WIRE_RECOVERY_NO_KEY:
            return "This account has no recovery key on the server.";
        case WIRE_RECOVERY_TOO_MANY_ATTEMPTS:
            return "Too many attempts — try again later.";
        case WIRE_RECOVERY_REVOKED:
            return "This account has been revoked.";
        case CS_RESULT_KEY_MATERIAL:
            return "That recovery key does not open this account.";
        default:
            return "The server refused the reset. Nothing changed.";
    }
}

/* A device of the account revoked this one (sign-in and registration
 * refused as a removed device): the server has no other way to remove it. */
#define KC_DEVICE_REMOVED_TEXT                                                                                     \
    "This device was removed from your account on another device. To use it again, remove its old data below and " \
    "sign in as a new device."
/* The server no longer knows the account whose keys this device holds. */
#define KC_ACCOUNT_GONE_TEXT "This account no longer exists on the server: it was deleted."

static const char *signin_refused_text(uint8_t code) {
    switch (code) {
        case WIRE_SIGNIN_WRONG_PASSWORD:
            return "Incorrect password.";
        case WIRE_SIGNIN_REVOKED:
            return "This account has been revoked.";
        case WIRE_SIGNIN_NO_ACCOUNT:
            return "No account with that username.";
        case WIRE_SIGNIN_DEVICE_REMOVED:
            return KC_DEVICE_REMOVED_TEXT;
        default:
            return "Login failed.";
    }
}

static const char *registration_refused_text(uint8_t code) {
    switch (code) {
        case WIRE_REGISTER_TOO_MANY_DEVICES:
            return "This account has the maximum number of devices. Remove one in Settings > Devices, then sign in "
                   "again.";
        case WIRE_REGISTER_DEVICE_REMOVED:
            return KC_DEVICE_REMOVED_TEXT;
        default:
            return "Registration was rejected.";
    }
}

static const char *fetch_refused_text(uint8_t code) {
    switch (code) {
        case WIRE_ACCOUNT_KEY_WRONG_PASSWORD:
            return "Incorrect password.";
        case WIRE_ACCOUNT_KEY_NO_ACCOUNT:
            return "No account with that username.";
        case WIRE_ACCOUNT_KEY_TOO_MANY_ATTEMPTS:
            return "Too many attempts — try again later.";
        case WIRE_ACCOUNT_KEY_TOO_OLD:
            return "This account was created before the current version and cannot add a new device. Ask the "
                   "operator.";
        case WIRE_ACCOUNT_KEY_REVOKED:
            return "This account has been revoked.";
        case CS_RESULT_KEY_MATERIAL:
            return "The server sent account keys that do not match this account. Do not continue; tell the operator.";
        default:
            return "Login failed.";
    }
}

/* ---- Sessions outside the run loop ---- */

static void fill_common(kestrune_client *c, kestrune_cs_params *p) {
    memset(p, 0, sizeof(*p));
    p->host = c->config.host;
    p->port = c->config.port;
    p->password = c->config.password;
    p->pin_file = c->config.pin_file;
    p->user_name = c->config.user;
    kc_params_let_go_slow(c, p);
}

/* Steps until the state is one of mask's bits; -1 when stopped (the
 * session freed). The first step (resolver, connect start) runs without the
 * mutex: it touches only the session. */
static int step_until(kestrune_client *c, cs_session *s, uint32_t mask) {
    for (;;) {
        uint32_t st = kestrune_cs_state(s);
        if (st < 32 && (mask >> st) & 1u) return (int)st;
        if (stopped(c)) {
            kestrune_cs_free(s);
            return -1;
        }
        kc_session_step_and_pause(c, s);
    }
}

#define BIT(x) (1u << (x))

/* A failure that no retry mends, said with its cause: the pinned server
 * key file damaged or unreadable (the session's text, as logged). 1 when
 * the status was set (the worker ends), 0 for any other failure. */
static int pin_file_failed(kestrune_client *c, uint8_t result, const char *err) {
    if (result != CS_RESULT_PIN_FILE) return 0;
    kc_set_status(c, KC_STATUS_FATAL,
                  "This server cannot be checked: %.80s. Remove that file only if you trust this server.",
                  err ? err : "the pinned server key file cannot be read");
    return 1;
}

/* Shared endings of a session outside the run: state 9 stores the error
 * text, frees and backs off (1 try again, 0 end); state 8 is fatal here. */
static int session_failed(kestrune_client *c, cs_session *s, uint32_t *delay) {
    const char *err = kestrune_cs_error_text(s);
    kc_lock(c);
    snprintf(c->slots.last_error, sizeof(c->slots.last_error), "%s", err ? err : "");
    kc_unlock(c);
    const int fatal = pin_file_failed(c, kestrune_cs_result_code(s), err);
    kestrune_cs_free(s);
    if (fatal || stopped(c)) return 0;
    return kestrune_client_backoff(c, delay);
}

static void key_changed_fatal(kestrune_client *c, cs_session *s) {
    kestrune_cs_free(s);
    kc_set_status(c, KC_STATUS_FATAL, "%s",
                  "The server's identity key CHANGED. Do not continue unless you verified it out of band.");
}

int kestrune_client_oneshot(kestrune_client *c, int kind, const char *user, const char *code) {
    uint32_t delay = c->conn.reconnect_base_ms;
    for (;;) {
        if (stopped(c)) return 0;
        kestrune_client_wait_network(c);
        kestrune_cs_params p;
        fill_common(c, &p);
        p.user_name = user;
        p.email_mode = kind;
        p.email_code = code;
        cs_session *s = kestrune_cs_new(&p);
        if (!s) {
            kc_set_status(c, KC_STATUS_FATAL, "%s", "Out of memory.");
            return 0;
        }
        int st = step_until(c, s, BIT(CS_STATE_EMAIL_READY) | BIT(CS_STATE_KEY_CHANGED) | BIT(CS_STATE_FAILED));
        if (st < 0) return 0;
        if (st == CS_STATE_EMAIL_READY) {
            kc_lock(c);
            /* the take returns 0 when it copied the answer */
            c->signin.email_result_ready =
                kestrune_cs_take_email_result(s, &c->signin.secrets->email_result) == 0 ? 1 : 0;
            kc_unlock(c);
            kestrune_cs_free(s);
            return 1;
        }
        if (st == CS_STATE_KEY_CHANGED) {
            key_changed_fatal(c, s);
            return 0;
        }
        if (!session_failed(c, s, &delay)) return 0;
    }
}

/* The e-mailed code: 1 with the reset code held, 0 the worker ends. */
static int redeem_email_code(kestrune_client *c) {
    int ok = kestrune_client_oneshot(c, CS_EMAIL_CONFIRM_CODE, c->config.user, c->signin.email_code);
    kc_lock(c);
    if (c->signin.email_code) {
        crypto_wipe(c->signin.email_code, strlen(c->signin.email_code));
        q_mem_secure_free(c->signin.email_code);
        c->signin.email_code = NULL;
    }
    kc_unlock(c);
    if (!ok) return 0;
    kestrune_cs_email_result r;
    kc_lock(c);
    r = c->signin.secrets->email_result;
    int ready = c->signin.email_result_ready;
    crypto_wipe(&c->signin.secrets->email_result, sizeof(c->signin.secrets->email_result));
    c->signin.email_result_ready = 0;
    kc_unlock(c);
    int go_on = 0;
    if (!ready) {
        kc_set_status(c, KC_STATUS_FATAL, "%s", "The server refused it.");
    } else if (r.status != 0) {
        kc_set_status(c, KC_STATUS_FATAL, "%s", email_code_text(r.status));
    } else if (!r.reset_code_present) {
        kc_set_status(c, KC_STATUS_FATAL, "%s", "The server refused it.");
    } else {
        kc_lock(c);
        memcpy(c->signin.secrets->reset_code, r.reset_code, sizeof(r.reset_code));
        c->signin.reset_code_given = 1;
        kc_unlock(c);
        go_on = 1;
    }
    crypto_wipe(&r, sizeof(r));
    return go_on;
}

/* The password reset by recovery key: 1 done, 0 the worker ends. */
static int recovery_reset(kestrune_client *c) {
    uint32_t delay = c->conn.reconnect_base_ms;
    for (;;) {
        if (stopped(c)) return 0;
        kestrune_client_wait_network(c);
        kc_set_status(c, KC_STATUS_CONNECTING, "%s", "Resetting your password…");
        kestrune_cs_params p;
        fill_common(c, &p);
        p.recovery_reset = 1;
        p.recovery_key = c->signin.secrets->recovery_key;
        cs_session *s = kestrune_cs_new(&p);
        if (!s) {
            kc_set_status(c, KC_STATUS_FATAL, "%s", "Out of memory.");
            return 0;
        }
        int st = step_until(c, s,
                            BIT(CS_STATE_RECOVERED) | BIT(CS_STATE_RECOVERY_REFUSED) | BIT(CS_STATE_KEY_CHANGED) |
                                BIT(CS_STATE_FAILED));
        if (st < 0) return 0;
        if (st == CS_STATE_RECOVERY_REFUSED) {
            uint8_t code = kestrune_cs_result_code(s);
            kestrune_cs_free(s);
            kc_set_status(c, KC_STATUS_FATAL, "%s", recovery_refused_text(code));
            return 0;
        }
        if (st == CS_STATE_RECOVERED) {
            kestrune_cs_free(s);
            kc_lock(c);
            memcpy(c->signin.secrets->typed_recovery_key, c->signin.secrets->recovery_key, 32);
            /* the escrowed keys are opened with it after the next sign-in */
            c->jobs.typed_restore_pending = 1;
            c->jobs.typed_restore_result = 0;
            c->signin.recovery_reset_done = 1;
            crypto_wipe(c->signin.secrets->recovery_key, 32);
            kc_unlock(c);
            return 1;
        }
        if (st == CS_STATE_KEY_CHANGED) {
            key_changed_fatal(c, s);
            return 0;
        }
        if (!session_failed(c, s, &delay)) return 0;
    }
}

/* Swaps a new device-key record in under the mutex; the old one is freed. */
static void swap_keys(kestrune_client *c, device_keys *k) {
    kc_lock(c);
    device_keys *old = c->signin.keys;
    c->signin.keys = k;
    kc_unlock(c);
    devkeys_free(old);
}

/* Waits for the interface's choice while the status is
 * KC_STATUS_PREVIOUS_PASSWORD; KC_PREVIOUS_NONE when stopped. */
static kc_previous_choice wait_choice(kestrune_client *c, const char *text) {
    kc_set_status(c, KC_STATUS_PREVIOUS_PASSWORD, "%s", text);
    kc_lock(c);
    while (!c->conn.stop && c->signin.previous_choice == KC_PREVIOUS_NONE)
        kc_wait_locked(c, KC_CHOICE_POLL_MS);
    kc_previous_choice choice = c->conn.stop ? KC_PREVIOUS_NONE : c->signin.previous_choice;
    kc_unlock(c);
    return choice;
}

/* New device keys from the account key, swapped in: 1, or 0 (status 4). */
static int keys_from_account(kestrune_client *c, const uint8_t account_key[32]) {
    device_keys *k = devkeys_new(); /* locked area */
    if (!k || devkeys_generate(account_key, k) != 0) {
        devkeys_free(k);
        kc_set_status(c, KC_STATUS_FATAL, "%s", "Could not build this device's keys.");
        return 0;
    }
    swap_keys(c, k);
    return 1;
}

/* The password did not open the key file: the previous password or a new
 * link. 1 with device keys, 0 the worker ends. */
static int previous_or_relink(kestrune_client *c, const uint8_t account_key[32]) {
    uint8_t account_pub[32];
    if (crypto_ed25519_public(account_key, account_pub) != 0) {
        kc_set_status(c, KC_STATUS_FATAL, "%s", "Could not read the account.");
        return 0;
    }
    const char *text =
        "Your password was changed on another device. Enter your PREVIOUS password once to keep this device, or "
        "link it again.";
    for (;;) {
        kc_lock(c);
        int relink = c->signin.recovery_reset_done;
        kc_unlock(c);
        kc_previous_choice choice = relink ? KC_PREVIOUS_LINK_AGAIN : wait_choice(c, text);
        if (choice == KC_PREVIOUS_NONE) return 0;
        if (choice == KC_PREVIOUS_LINK_AGAIN) {
            uint8_t dh[32], sig[32];
            if (devkeys_read_pub(c->config.key_file, dh, sig) == 0) {
                kc_lock(c);
                memcpy(c->signin.old_device_keys[0], dh, 32);
                memcpy(c->signin.old_device_keys[1], sig, 32);
                c->signin.revoke_old_device = 1;
                kc_unlock(c);
            }
            if (!keys_from_account(c, account_key)) return 0;
            kc_lock(c);
            c->signin.keys_loaded = 1;
            c->signin.rewrite_key_file = 1;
            c->signin.password_did_not_open = 0;
            c->signin.add_device_needed = 0;
            c->signin.new_device_keys = 1;
            c->signin.add_device_state = KC_ADD_DEVICE_ADDING;
            c->signin.previous_choice = KC_PREVIOUS_NONE;
            kc_unlock(c);
            return 1;
        }
        kc_lock(c);
        char *previous = c->signin.previous_password;
        c->signin.previous_password = NULL;
        c->signin.previous_choice = KC_PREVIOUS_NONE;
        kc_unlock(c);
        device_keys *k = devkeys_new();
        int rc = k && previous ? devkeys_load(c->config.key_file, previous, k) : -1;
        if (previous) {
            crypto_wipe(previous, strlen(previous));
            q_mem_secure_free(previous);
        }
        if (rc != 0) {
            devkeys_free(k);
            text = "That is not the previous password either. Try again, or link this device again.";
            continue;
        }
        if (!crypto_equal(k->identity_pub, account_pub, 32)) {
            devkeys_free(k);
            text = "This device's keys belong to another identity of this account. Link it again.";
            continue;
        }
        /* The keys are ours: the key file moves to the current password. */
        if (devkeys_rewrite_file(c->config.key_file, c->config.password, k) != 0) {
            devkeys_free(k);
            kc_set_status(c, KC_STATUS_FATAL, "%s", "Could not save this device's keys.");
            return 0;
        }
        if (devkeys_write_pub(c->config.key_file, k) != 0) q_log(LOG_WARNING, "client: the public key file failed");
        swap_keys(c, k);
        kc_lock(c);
        c->signin.keys_loaded = 1;
        c->signin.password_did_not_open = 0;
        c->signin.add_device_state = KC_ADD_DEVICE_EXISTING_KEYS;
        c->signin.add_device_needed = 0;
        kc_unlock(c);
        return 1;
    }
}

int kestrune_client_add_device(kestrune_client *c) {
    uint32_t delay = c->conn.reconnect_base_ms;
    for (;;) {
        if (stopped(c)) return 0;
        kestrune_client_wait_network(c);
        kc_set_status(c, KC_STATUS_CONNECTING, "%s", "Connecting…");
        kestrune_cs_params p;
        fill_common(c, &p);
        p.fetch_account_key = 1;
        cs_session *s = kestrune_cs_new(&p);
        if (!s) {
            kc_set_status(c, KC_STATUS_FATAL, "%s", "Out of memory.");
            return 0;
        }
        int st = step_until(
            c, s,
            BIT(CS_STATE_KEY_READY) | BIT(CS_STATE_KEY_REFUSED) | BIT(CS_STATE_KEY_CHANGED) | BIT(CS_STATE_FAILED));
        if (st < 0) return 0;
        if (st == CS_STATE_KEY_REFUSED) {
            uint8_t code = kestrune_cs_result_code(s);
            kestrune_cs_free(s);
            kc_lock(c);
            int not_opened = c->signin.password_did_not_open;
            kc_unlock(c);
            kc_set_status(
                c, KC_STATUS_FATAL, "%s",
                not_opened && code == WIRE_ACCOUNT_KEY_WRONG_PASSWORD ? "Wrong password." : fetch_refused_text(code));
            return 0;
        }
        if (st == CS_STATE_KEY_CHANGED) {
            key_changed_fatal(c, s);
            return 0;
        }
        if (st == CS_STATE_FAILED) {
            if (!session_failed(c, s, &delay)) return 0;
            continue;
        }
        uint8_t *account_key = (uint8_t *)q_mem_secure_alloc(32);
        int took = account_key && kestrune_cs_take_account_key(s, account_key) == 0;
        const char *err = kestrune_cs_error_text(s);
        kc_lock(c);
        snprintf(c->slots.last_error, sizeof(c->slots.last_error), "%s", err ? err : "");
        int not_opened = c->signin.password_did_not_open;
        kc_unlock(c);
        kestrune_cs_free(s);
        if (!took) {
            q_mem_secure_free(account_key);
            if (!kestrune_client_backoff(c, &delay)) return 0;
            continue;
        }
        int ok;
        if (!not_opened) {
            ok = keys_from_account(c, account_key);
            if (ok) {
                kc_lock(c);
                c->slots.last_error[0] = 0;
                c->signin.add_device_needed = 0;
                c->signin.keys_loaded = 1;
                c->signin.new_device_keys = 1;
                c->signin.add_device_state = KC_ADD_DEVICE_ADDING;
                kc_unlock(c);
            }
        } else {
            ok = previous_or_relink(c, account_key);
        }
        q_mem_secure_free(account_key); /* wipes */
        return ok;
    }
}

/* ---- Device keys, store and packs ---- */

/* 1 when the key file matches none of the checksums kept for it (nor
 * those of a password change's file moved in); 0 when it matches, or when
 * there is none to tell by. */
static int key_file_damaged(const char *key_file) {
    char pending[1024];
    int n = snprintf(pending, sizeof(pending), "%s%s", key_file, CS_KEYFILE_PENDING_SUFFIX);
    return devkeys_file_intact(key_file, n > 0 && (size_t)n < sizeof(pending) ? pending : NULL) == 0;
}

/* Opens or makes the device keys, or adds this device. 1 go on with the
 * register flag in *reg, 0 the worker ends (its status set). */
static int device_keys_step(kestrune_client *c, int *reg) {
    device_keys *k = devkeys_new();
    if (!k) {
        kc_set_status(c, KC_STATUS_FATAL, "%s", "Out of memory.");
        return 0;
    }
    if (keyfile_exists(c->config.key_file) && !c->signin.reset_code_given) {
        int rc = devkeys_load(c->config.key_file, c->config.password, k);
        if (rc == -2 && c->signin.create_account) {
            devkeys_free(k);
            kc_set_status(c, KC_STATUS_FATAL, "%s", "Wrong password.");
            return 0;
        }
        /* A file that does not open under the password is damaged when its
         * checksum says it changed since it was written: no password opens
         * it, and no password changed. */
        if (rc == -2 && key_file_damaged(c->config.key_file)) rc = -3;
        if (rc == -2) {
            devkeys_free(k);
            kc_lock(c);
            c->signin.password_did_not_open = 1;
            c->signin.add_device_needed = 1;
            kc_unlock(c);
        } else if (rc != 0) {
            devkeys_free(k);
            const char *why = rc == -1 ? "this device's key file cannot be read" : "this device's key file is damaged";
            q_log(LOG_ERR, "client: %s (%s)", why, c->config.key_file);
            kc_set_status(c, KC_STATUS_FATAL,
                          "Could not open the key store: %s (the password is not the cause). Move it away to link "
                          "this device again.",
                          why);
            return 0;
        } else {
            /* a file from before checksums were kept gets one now */
            if (devkeys_note_sum(c->config.key_file) != 0)
                q_log(LOG_WARNING, "client: the key file's checksum could not be written");
            if (devkeys_write_pub(c->config.key_file, k) != 0) q_log(LOG_WARNING, "client: the public key file failed");
            swap_keys(c, k);
            kc_lock(c);
            if (!c->signin.create_account) c->signin.add_device_state = KC_ADD_DEVICE_EXISTING_KEYS;
            c->signin.keys_loaded = 1;
            kc_unlock(c);
        }
    } else if (c->signin.create_account) {
        int rc = devkeys_generate(NULL, k);
        if (rc == 0) rc = crypto_random_bytes(k->recovery_key, 32) == 0 ? 0 : -1;
        if (rc != 0) {
            devkeys_free(k);
            kc_set_status(c, KC_STATUS_FATAL, "%s", rc == -2 ? "Wrong password." : "Could not open the key store.");
            return 0;
        }
        k->has_recovery_key = 1;
        swap_keys(c, k);
        kc_lock(c);
        c->signin.new_device_keys = 1;
        c->signin.rewrite_key_file = c->signin.reset_code_given && keyfile_exists(c->config.key_file);
        c->backup_prefs.recovery_key_unwritten = 1;
        c->signin.keys_loaded = 1;
        kc_unlock(c);
    } else {
        devkeys_free(k);
        kc_lock(c);
        c->signin.add_device_needed = 1;
        kc_unlock(c);
    }
    if (c->signin.add_device_needed) {
        if (!kestrune_client_add_device(c)) return 0;
        *reg = c->signin.add_device_state == KC_ADD_DEVICE_ADDING ? 1 : 0;
    }
    return 1;
}

/* Moves the store directory aside as "<path><suffix>": 0, or -1 when the
 * name is too long or the move fails (an absent directory is no failure). */
static int move_store_aside(const char *path, const char *suffix) {
    char aside[KC_RENAMED_PATH_MAX];
    int n = snprintf(aside, sizeof(aside), "%s%s", path, suffix);
    if (n < 0 || (size_t)n >= sizeof(aside)) return -1;
    if (rename(path, aside) != 0 && errno != ENOENT) {
        q_log(LOG_ERR, "client: moving the store aside failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

/* The status names the cause, in the words the log has. */
static int store_failed(kestrune_client *c, const char *why) {
    kc_set_status(c, KC_STATUS_FATAL, "Could not open the message store: %.120s.", why);
    return 0;
}

/* Opens the store (after moving it aside for a reset) and the packs: 1, or
 * 0 with status 4 when a configured store does not open. */
static int open_store_and_packs(kestrune_client *c) {
    if (c->config.store_path) {
        if (c->signin.reset_code_given && move_store_aside(c->config.store_path, ".pre-reset") != 0)
            return store_failed(c, "the old store could not be moved aside");
        int reason = 0;
        ms_store *st = ms_open_ex(c->config.store_path, c->signin.keys, &reason);
        if (!st) {
            q_log(LOG_ERR, "client: the message store did not open: %s", ms_open_reason_text(reason));
            return store_failed(c, ms_open_reason_text(reason));
        }
        /* What the last run left "sending" (it was killed or crashed before
         * its connection ended) shows "not confirmed", as at a connection's
         * end; a text among it goes out again after the next catch-up. */
        if (ms_msg_unconfirm_sent(st) < 0)
            q_log(LOG_WARNING, "client: texts the last run left unanswered could not be marked not confirmed");
        (void)ms_expire_messages(st, engine_wall_ms());
        /* a trim's archive write beside the texts that follow, not before them */
        ms_set_trim_thread(st, 1);
        ms_outbox_text *kept = NULL;
        size_t kept_count = 0;
        kc_outbox_take(st, &kept, &kept_count);
        kc_lock(c);
        c->config.store = st;
        c->status.store_rebuilt = ms_convs_rebuilt(st) ? 1 : 0;
        /* ahead of anything posted from now on */
        kc_outbox_queue_locked(c, kept, kept_count);
        char name[64] = {0}, about[8] = {0};
        if (ms_profile(st, name, sizeof(name), about, sizeof(about)) == 0 && name[0] == 0)
            (void)ms_profile_update(st, c->config.user, NULL, ms_profile_version(st));
        kc_unlock(c);
    }
    const char *paths[2] = {c->config.emoji_pack_path, c->config.sticker_pack_path};
    for (int i = 0; i < 2; i++) {
        if (!paths[i]) continue;
        emoji_pack *pk = pack_open(paths[i]);
        kc_lock(c);
        (i ? c->config.sticker_pack : c->config.emoji_pack) = pk;
        kc_unlock(c);
    }
    return 1;
}

/* Derives the password's key once (again after a password change), without
 * the mutex, so that no session step pays for it. */
static void derive_auth_key(kestrune_client *c) {
    kc_lock(c);
    int ready = c->signin.secrets->auth_key_ready;
    kc_unlock(c);
    if (ready || stopped(c)) return;
    uint8_t auth[32];
    if (crypto_password_key(c->config.password, c->config.user, auth) == 0) {
        kc_lock(c);
        memcpy(c->signin.secrets->auth_key, auth, 32);
        c->signin.secrets->auth_key_ready = 1;
        kc_unlock(c);
    }
    crypto_wipe(auth, sizeof(auth));
}

/* The password's key derived on a thread of its own beside the device
 * keys and the store's open, which it does not touch: each of the three
 * is a noticeable part of a start. The thread is joined when this goes
 * out of scope (every way out of the worker's start), and before the
 * first connection reads the key. */
struct auth_key_beside {
    std::thread t;
    explicit auth_key_beside(kestrune_client *c) {
        try {
            t = std::thread(derive_auth_key, c);
        } catch (const std::system_error &) {
            /* no thread: the worker derives it after the store opened */
        }
    }
    void join() {
        if (t.joinable()) t.join();
    }
    ~auth_key_beside() { join(); }
    auth_key_beside(const auth_key_beside &) = delete;
    auth_key_beside &operator=(const auth_key_beside &) = delete;
};

/* The server key changed: status 5 until accepted (pinned) or stopped. */
static int key_change_decision(kestrune_client *c) {
    kc_set_status(c, KC_STATUS_KEY_CHANGED, "%s",
                  "The server's identity key CHANGED. Do not continue unless you verified it out of band.");
    kc_lock(c);
    while (!c->conn.stop && !c->conn.server_key_accepted)
        kc_wait_locked(c, KC_PIN_POLL_MS);
    int go_on = !c->conn.stop;
    if (go_on) {
        c->conn.server_key_accepted = 0;
        if (server_pin_store(c->config.pin_file, c->conn.pending_server_key) != 0)
            q_log(LOG_ERR, "client: the accepted server key could not be pinned");
        c->conn.server_key_pending = 0;
    }
    kc_unlock(c);
    return go_on;
}

/* A registration refused while this device was being re-added. 1 connect
 * again (register flag in *reg), 0 the worker ends. */
static int readd_after_refusal(kestrune_client *c, int *reg) {
    uint8_t kept[32];
    kc_lock(c);
    memcpy(kept, c->signin.keys->identity_pub, 32);
    c->signin.adding_after_refusal = 0;
    c->signin.keys_loaded = 0;
    kc_unlock(c);
    if (!kestrune_client_add_device(c)) return 0;
    *reg = c->signin.add_device_state == KC_ADD_DEVICE_ADDING ? 1 : 0;
    kc_lock(c);
    int same = crypto_equal(kept, c->signin.keys->identity_pub, 32);
    kc_unlock(c);
    if (same) {
        kc_lock(c);
        c->signin.new_device_keys = 0;
        kc_set_status_locked(c, KC_STATUS_FATAL, "%s",
                             c->signin.add_device_state == KC_ADD_DEVICE_ADDING ? "Incorrect password."
                                                                                : "That username is already taken.");
        kc_unlock(c);
        return 0;
    }
    kc_lock(c);
    c->signin.rewrite_key_file = 1;
    ms_store *old = c->config.store;
    c->config.store = NULL;
    kc_unlock(c);
    if (c->config.store_path) {
        ms_close(old);
        if (move_store_aside(c->config.store_path, ".pre-recreate") != 0)
            return store_failed(c, "the old store could not be moved aside");
        int reason = 0;
        ms_store *st = ms_open_ex(c->config.store_path, c->signin.keys, &reason);
        if (!st) {
            q_log(LOG_ERR, "client: the message store did not open: %s", ms_open_reason_text(reason));
            return store_failed(c, ms_open_reason_text(reason));
        }
        ms_set_trim_thread(st, 1);
        kc_lock(c);
        c->config.store = st;
        kc_unlock(c);
    }
    kc_set_status(c, KC_STATUS_CONNECTING, "%s", "Adding this device to your account…");
    return 1;
}

/* The server refused this device's keys as removed by another device:
 * the window offers to clear its data here (status.device_removed). */
static void mark_device_removed(kestrune_client *c) {
    kc_lock(c);
    c->status.device_removed = 1;
    kc_unlock(c);
}

static int registration_refused(kestrune_client *c, uint8_t reason, int *reg) {
    kc_lock(c);
    int adding = c->signin.adding_after_refusal, state2 = c->signin.add_device_state == KC_ADD_DEVICE_ADDING,
        fresh = c->signin.new_device_keys;
    kc_unlock(c);
    if (adding && reason == WIRE_REGISTER_NAME_TAKEN) return readd_after_refusal(c, reg);
    const char *text;
    if (adding)
        text = registration_refused_text(reason);
    else if (state2)
        text = reason == WIRE_REGISTER_NAME_TAKEN ? "Incorrect password." : registration_refused_text(reason);
    else if (reason == WIRE_REGISTER_NAME_TAKEN)
        text = fresh ? "That username is already taken. If it is yours, use Log in instead."
                     : "That username is already taken.";
    else
        text = registration_refused_text(reason);
    if (reason == WIRE_REGISTER_DEVICE_REMOVED) mark_device_removed(c);
    kc_set_status(c, KC_STATUS_FATAL, "%s", text);
    return 0;
}

static void approval_wait(kestrune_client *c) {
    kc_set_status(c, KC_STATUS_AWAITING_APPROVAL, "%s", "Your account is awaiting approval.");
    kestrune_client_sleep(c, c->conn.approval_retry_ms);
}

/* Tries the new password of an unanswered change once (the server may hold
 * it): 1 when a retry was set up. */
static int try_unanswered_password(kestrune_client *c) {
    kc_lock(c);
    int go = c->signin.password_change_unanswered && c->signin.pending_new_password && !c->signin.trying_new_password;
    if (go) {
        char *old = c->config.password;
        c->config.password = c->signin.pending_new_password;
        c->signin.pending_new_password = old;
        c->signin.trying_new_password = 1;
        c->signin.secrets->auth_key_ready = 0;
    }
    kc_unlock(c);
    if (go) derive_auth_key(c);
    return go;
}

/* The retry with the new password was refused too: back to the old one. */
static void give_up_new_password(kestrune_client *c) {
    kc_lock(c);
    if (c->signin.trying_new_password) {
        char *fresh = c->config.password;
        c->config.password = c->signin.pending_new_password;
        c->signin.pending_new_password = fresh;
        c->signin.trying_new_password = 0;
        c->signin.password_change_unanswered = 0;
        c->signin.secrets->auth_key_ready = 0;
        crypto_wipe(c->signin.pending_new_password, strlen(c->signin.pending_new_password));
        q_mem_secure_free(c->signin.pending_new_password);
        c->signin.pending_new_password = NULL;
        c->signin.password_change_result = KC_RESULT_NOT_SENT;
        c->signin.password_change_ready = 1;
        kc_event_answer_locked(c, KC_EVENT_PASSWORD_CHANGE, KC_RESULT_NOT_SENT, NULL, NULL, 0);
    }
    kc_unlock(c);
    (void)kestrune_keyfile_discard_pending(c->config.key_file);
    derive_auth_key(c);
}

void *kestrune_client_thread(void *arg) {
    kestrune_client *c = (kestrune_client *)arg;
    kc_lock(c);
    c->waits.worker_id = pthread_self(); /* the store's I/O gate lets the mutex go on this thread only */
    c->waits.worker_id_set = 1;
    kc_unlock(c);
    if (c->signin.email_action) {
        const int done = kestrune_client_oneshot(c, c->signin.email_action, c->config.user, NULL);
        kc_lock(c);
        if (done && c->signin.email_result_ready) {
            const kestrune_cs_email_result *r = &c->signin.secrets->email_result;
            void *copy = kc_event_copy(r, sizeof(*r));
            (void)kc_event_answer_locked(c, KC_EVENT_EMAIL_ERRAND, r->status, NULL, copy, copy ? 1 : 0);
        } else {
            kc_request_fail_locked(c, c->signin.email_errand_request);
        }
        kc_unlock(c);
        if (done) kc_set_status(c, KC_STATUS_EMAIL_DONE, "%s", "");
        return NULL;
    }
    uint32_t d = c->conn.reconnect_base_ms;
    int reg = c->signin.create_account;
    /* Set once the server created the account: the sign-in that follows at
     * once says so instead of "Connecting…". */
    int just_created = 0;
    if (c->signin.email_code) {
        if (!redeem_email_code(c)) return NULL;
        reg = 1;
    }
    if (c->signin.recovery_key_given && !recovery_reset(c)) return NULL;
    {
        auth_key_beside beside(c);
        if (!device_keys_step(c, &reg)) return NULL;
        if (!open_store_and_packs(c)) return NULL;
    }
    derive_auth_key(c); /* when the thread could not start */

    for (;;) {
        if (stopped(c)) return NULL;
        kc_lock(c);
        c->conn.last_result = 0;
        kc_unlock(c);
        kestrune_client_wait_network(c);
        if (stopped(c)) return NULL;
        derive_auth_key(c);
        kc_lock(c);
        if (just_created)
            kc_set_status_locked(c, KC_STATUS_CONNECTING, "%s", "Account created. Signing in…");
        else if (c->slots.last_error[0])
            kc_set_status_locked(c, KC_STATUS_CONNECTING, "Trying again… last try: %.110s.", c->slots.last_error);
        else
            kc_set_status_locked(c, KC_STATUS_CONNECTING, "%s", "Connecting…");
        kc_unlock(c);
        just_created = 0;
        uint8_t result = 0;
        uint32_t st = kestrune_client_run(c, reg, &result);
        if (stopped(c)) return NULL;
        kc_lock(c);
        c->conn.last_result = result;
        int save_failed = c->signin.key_save_failed;
        if (st != CS_STATE_FAILED) {
            c->conn.server_reached = 1;
            c->conn.failed_attempts = 0;
        }
        kc_unlock(c);
        if (save_failed) {
            kc_set_status(c, KC_STATUS_FATAL, "%s",
                          "Could not save this device's keys — check free disk space, then sign in again.");
            return NULL;
        }
        if (st == CS_STATE_REFUSED && result == WIRE_SIGNIN_WRONG_PASSWORD && try_unanswered_password(c)) continue;
        if (st == CS_STATE_REFUSED) give_up_new_password(c);
        switch (st) {
            case CS_STATE_SIGNED_IN: {
                kc_lock(c);
                if (engine_mono_ms() - c->conn.connected_since_ms >= KC_FRESH_CONNECTION_MS)
                    d = c->conn.reconnect_base_ms;
                kc_set_status_locked(c, KC_STATUS_RECONNECTING, "%s", "Reconnecting…");
                kc_unlock(c);
                sleep_ms(c, jitter(d));
                d = doubled(c, d);
                reg = 0;
                break;
            }
            case CS_STATE_CREATED:
                if (c->signin.add_device_state == KC_ADD_DEVICE_ADDING) {
                    kc_lock(c);
                    c->signin.add_device_state = KC_ADD_DEVICE_NONE;
                    kc_unlock(c);
                    kestrune_client_sleep(c, 200);
                } else {
                    /* Whether the new account waits for an operator is the
                     * sign-in's answer (a refusal with reason 0), not the
                     * registration's: sign in at once. */
                    kc_lock(c);
                    just_created = c->signin.reset_code_given ? 0 : 1; /* a reset made no account */
                    /* The user name this account starts with is its name,
                     * for the contacts too: a version tells it from the
                     * one a later device holds until it learns the name. */
                    if (just_created && c->config.store && ms_profile_version(c->config.store) == 0 &&
                        ms_profile_bump_version(c->config.store, engine_wall_ms()) < 0)
                        q_log(LOG_WARNING, "client: the new account's profile could not be stored");
                    kc_unlock(c);
                }
                reg = 0;
                break;
            case CS_STATE_REFUSED:
                if (result == WIRE_SIGNIN_WRONG_PASSWORD && c->signin.add_device_state == KC_ADD_DEVICE_EXISTING_KEYS) {
                    kc_lock(c);
                    c->signin.add_device_state = KC_ADD_DEVICE_ADDING;
                    c->signin.adding_after_refusal = 1;
                    kc_unlock(c);
                    kc_set_status(c, KC_STATUS_CONNECTING, "%s", "Adding this device to your account…");
                    reg = 1;
                } else if (result == WIRE_SIGNIN_AWAITING_APPROVAL) {
                    approval_wait(c);
                    reg = 0;
                } else if (result == WIRE_SIGNIN_TOO_MANY_ATTEMPTS) {
                    uint64_t h = c->conn.reconnect_max_ms;
                    h = h + h / 16 + random16() % (h / 8 + 1);
                    kc_set_status(c, KC_STATUS_RECONNECTING, "The server is limiting sign-ins. Trying again in %u s…",
                                  whole_seconds(h));
                    sleep_ms(c, h);
                    reg = 0;
                } else if (result == WIRE_SIGNIN_NO_ACCOUNT && c->config.key_file &&
                           keyfile_exists(c->config.key_file) == 1) {
                    /* This device holds the account's keys: it existed here
                     * and was deleted (by another of its devices). */
                    kc_lock(c);
                    c->status.account_gone = 1;
                    kc_unlock(c);
                    kc_set_status(c, KC_STATUS_FATAL, "%s", KC_ACCOUNT_GONE_TEXT);
                    return NULL;
                } else {
                    if (result == WIRE_SIGNIN_DEVICE_REMOVED) mark_device_removed(c);
                    kc_set_status(c, KC_STATUS_FATAL, "%s", signin_refused_text(result));
                    return NULL;
                }
                break;
            case CS_STATE_REGISTRATION_REFUSED:
                if (!registration_refused(c, result, &reg)) return NULL;
                break;
            case CS_STATE_KEY_CHANGED:
                if (!key_change_decision(c)) return NULL;
                d = c->conn.reconnect_base_ms;
                break;
            default: {
                kc_lock(c);
                char err[sizeof(c->slots.last_error)];
                snprintf(err, sizeof(err), "%s", c->slots.last_error);
                int offline = c->conn.no_network;
                kc_unlock(c);
                if (pin_file_failed(c, result, err)) return NULL;
                if (offline) {
                    d = c->conn.reconnect_base_ms;
                    break;
                }
                if (!count_attempt(c)) return NULL;
                uint64_t wait = jitter(d);
                kc_lock(c);
                if (c->slots.last_error[0])
                    kc_set_status_locked(c, KC_STATUS_RECONNECTING, "Can't reach the server: %.100s. Retrying in %u s…",
                                         c->slots.last_error, whole_seconds(wait));
                else
                    kc_set_status_locked(c, KC_STATUS_RECONNECTING, "%s", "Reconnecting…");
                kc_unlock(c);
                sleep_ms(c, wait);
                d = doubled(c, d);
                break;
            }
        }
    }
}
