/* The account's flows around a sign-in: how this device signs in (a new
 * account, a new device, a reset or a recovery), the password change, the
 * e-mail requests and the device keys. Owned by kestrune_client_thread.cpp.
 *
 * Lock rule: every field under the client's mutex. The modes are set at
 * start before the worker runs; the window's answers (previous_choice,
 * previous_password, the e-mail request, the password change) are set by
 * the window's calls and taken up by the worker; everything else is
 * written by the worker: here, in its pass and reply handlers
 * (kestrune_client_run.cpp: the password change and the key file), its
 * commands (a password change queued) and its jobs (the e-mail requests,
 * a key file's rewrite). keys and the texts marked "locked arena" are
 * freed only by the worker, which reads them without the mutex while it
 * let it go for slow work (kc_params_let_go_slow). */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "session_records.h"

struct device_keys;

/* Secrets of fixed size, in one block of the locked arena. */
struct kc_secrets {
    uint8_t recovery_key[32];       /* from the configuration */
    uint8_t typed_recovery_key[32]; /* typed by the user for a restore */
    uint8_t new_recovery_key[32];   /* made for a key change */
    uint8_t reset_code[10];
    kestrune_cs_email_result email_result; /* the pre-sign-in e-mail answer */
    uint8_t auth_key[32];                  /* derived from the password once per client */
    uint8_t auth_key_ready;
};

/* Where signing this device in to an existing account stands: nothing yet,
 * the device's own keys were opened, or this device is being added with
 * keys made from the account key. */
enum kc_add_device_state : uint32_t {
    KC_ADD_DEVICE_NONE = 0,
    KC_ADD_DEVICE_EXISTING_KEYS = 1,
    KC_ADD_DEVICE_ADDING = 2,
};

/* The interface's answer at the previous-password prompt. */
enum kc_previous_choice : uint32_t {
    KC_PREVIOUS_NONE = 0,
    KC_PREVIOUS_PASSWORD_GIVEN = 1,
    KC_PREVIOUS_LINK_AGAIN = 2,
};

struct kc_signin {
    /* Sign-in mode state. */
    int32_t create_account;
    uint32_t new_device_keys;
    kc_add_device_state add_device_state;
    uint32_t add_device_needed;
    uint32_t password_change_ready;
    uint8_t password_change_result;
    char *pending_new_password; /* locked arena */
    char *changed_password;     /* locked arena */
    uint32_t password_did_not_open;
    kc_previous_choice previous_choice;
    char *previous_password; /* locked arena */
    uint32_t rewrite_key_file;
    uint32_t recovery_key_given;
    uint32_t reset_code_given;
    int32_t email_action;
    char *email_code; /* locked arena */
    /* An unanswered password change: the server may hold the new one, so the
     * next sign-in refused as a wrong password retries once with it. */
    uint32_t password_change_unanswered;
    uint32_t trying_new_password;  /* this attempt signs in with it */
    uint32_t adding_after_refusal; /* re-adding this device after a refused sign-in */

    /* E-mail requests. */
    uint32_t email_result_ready;   /* the answer is secrets->email_result */
    uint64_t email_errand_request; /* the e-mail errand's request (email_action) */
    uint32_t email_request_kind;
    char *email_request_text[2]; /* locked arena */
    uint32_t email_request_ready;
    uint8_t email_request_result;

    /* Reset and recovery (the keys and the code in secrets). */
    kc_secrets *secrets;
    uint32_t recovery_reset_done;
    uint32_t revoke_old_device;
    uint8_t old_device_keys[2][32];
    uint32_t key_save_failed;

    struct device_keys *keys; /* locked arena */
    uint32_t keys_loaded;
};
