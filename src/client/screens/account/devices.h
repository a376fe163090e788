/* The devices screen (window "devices"): the devices of the signed-in
 * account, each by the name it gave itself (its host name, or one the user
 * gave on it; "Device 1a2b3c4d" while none is known), when the server first
 * listed it and when it was last connected, the first marked as the primary
 * one, this device marked too, and a device announced as new marked until
 * the screen showed it. Every other device has a "Revoke" button (in the
 * danger colours), which asks first. Above the list, this device's name can
 * be changed.
 *
 * The list is the answer to a look-up of the own account: the screen posts
 * it only while signed in and no other look-up of the screens is pending
 * (so that it loads by itself once a lost connection is back), keeps its
 * request id (devices_lookup_request, which lookup_busy counts), and its
 * module's take hook takes the look-up event of that id. A revoke goes
 * through the client as well: its request id is kept, and its answer is
 * taken by the same hook on whatever screen shows; after each revoke result
 * the list is fetched again. The window holds the header (title, Back,
 * Refresh) and the name field with its button; rows, buttons and messages
 * are drawn each frame.
 *
 * A device that signs in to the account elsewhere is announced on every
 * screen as it comes (the client's new-device event, taken by the module's
 * take hook): "New device signed in: <name>, <time>" with "Revoke…" at
 * hand, one question at a time.
 *
 * User-interface thread only; every function accepts a NULL app (or user
 * data) and then does nothing (returns 0 or the neutral value named). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app_ctx.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "wire_results.h"

/* Results of a revoke, as the client hands them out, and "none". */
enum {
    DEVICES_RESULT_NONE = -1,
    DEVICES_RESULT_REVOKED = 0,
    DEVICES_RESULT_NO_SUCH = WIRE_DEVICE_NO_SUCH,
    DEVICES_RESULT_REFUSED = WIRE_DEVICE_REFUSED,
};

/* The most rows the record can hold (the look-up lists at most 5). */
#define DEVICES_ROWS_MAX 5
/* A device's name as shown, NUL included. */
#define DEVICES_NAME_SIZE 64
/* The second line of a row, NUL included. */
#define DEVICES_DETAIL_SIZE 160
/* The most new-device notices waiting to be shown. */
#define DEVICES_NOTICES_MAX 5

/* One row of the list as the frame draws it. */
typedef struct devices_row {
    int index;                    /* the device's place in devices_record */
    float y, h;                   /* the panel's top and height */
    char name[DEVICES_NAME_SIZE]; /* its name, else "Device %02x%02x%02x%02x" of its first key */
    const char *second;           /* "primary", "primary, this device", "this device" or NULL */
    /* The second line as drawn: "New" while the device is new, the marks of
     * second, "added DATE", then "online now" or the last-seen wording,
     * joined by " · ". */
    char detail[DEVICES_DETAIL_SIZE];
    int is_new;
    int revoke;               /* 1: offers "Revoke" (drawn while no revoke is outstanding) */
    float revoke_x, revoke_y; /* the button's place (100 s wide, one button height) */
} devices_row;

/* The screen's own record (devices_of): the header ("< Back", the title and
 * Refresh) and its toolkit ids (-1 until the window is built); the list
 * state: the own account's look-up posted, its answer copied into
 * devices_record, and the last revoke's result (DEVICES_RESULT_NONE: none);
 * the request id of the screen's own look-up (0: none) with when it was
 * posted (app_clock seconds); and the request id of the revoke awaited (0:
 * none). */
typedef struct devices_state {
    ui_header devices_header;
    int devices_title_label, devices_back_button, devices_refresh_button;
    int devices_requested, devices_loaded, devices_result;
    kestrune_user_record devices_record;
    uint64_t devices_lookup_request;
    double devices_lookup_time;
    uint64_t devices_revoke_request;
    /* This device's name: the label, the field and "Save name" (toolkit
     * ids), whether the field was filled from the loaded list, and the last
     * message about the name ("" none) with its status kind. */
    int devices_name_label, devices_name_field, devices_save_button;
    int devices_name_filled;
    char devices_name_note[64];
    int devices_name_note_kind;
    /* The new devices of the loaded list were reported seen. */
    int devices_seen_posted;
    /* New devices announced by the client and not asked about yet, oldest
     * first. */
    kestrune_device_entry devices_notices[DEVICES_NOTICES_MAX];
    int devices_notice_count;
    const kestrune_client *devices_notice_client; /* the client that announced them (a token, never used) */
} devices_state;

/* The screen's record, made on first use; NULL only for a NULL app or when
 * out of memory. */
devices_state *devices_of(app_ctx *app);
const devices_state *devices_of(const app_ctx *app);

/* Whether the screen's look-up waits for its answer (0 for a NULL app),
 * and forgetting it (the client went away). */
int devices_lookup_pending(const app_ctx *app);
void devices_lookup_forget(app_ctx *app);

/* The message drawn for a revoke result; NULL for DEVICES_RESULT_NONE and
 * any value but 0, 1 and 2. */
const char *devices_result_text(int result);

/* The name a device is shown by: its own, else "Device 1a2b3c4d" of its
 * first key (out holds DEVICES_NAME_SIZE). */
void devices_display_name(const kestrune_device_entry *d, char out[DEVICES_NAME_SIZE]);
/* The notice of a new device: "New device signed in: <name>, <time>" with
 * the time the server listed it (else now_s), as "05 Mar 14:02" of the
 * local clock. out may be NULL with size 0. */
void devices_notice_text(const kestrune_device_entry *d, uint64_t now_s, char *out, size_t size);
/* Asks "Revoke <name>?" ("It is signed out and cannot sign in again.",
 * Cancel first) about the device; on the devices screen the question
 * belongs to it, from a notice to whatever screen shows. Yes sends the
 * revoke and keeps its request for the answer. */
void devices_ask_revoke(app_ctx *app, const kestrune_device_entry *d);
/* Saves the name typed for this device (the screen's Enter and "Save
 * name"): posted when signed in and the name is valid, with a message
 * either way; the list is fetched again. */
void devices_save_name(app_ctx *app);
void devices_save_name_cb(int id, void *user_data);

/* Resets the list state (nothing requested or loaded, no revoke awaited,
 * no message) and switches to the screen: the settings screen's link. */
void devices_open(app_ctx *app);

/* Draws the screen (see the file comment); builds the window on the first
 * frame with a toolkit. Without a client only "Not connected." shows. */
void devices_frame(app_ctx *app);
/* Places the window and its header widgets; nothing until built. */
void devices_layout(app_ctx *app);
/* Back: the settings screen. Refresh: the list is fetched again. */
void devices_back_cb(int id, void *user_data);
void devices_refresh_cb(int id, void *user_data);

/* The screen's step of the poll (its module's poll hook, and its frame):
 * gives its own look-up up after CHAT_START_TIMEOUT seconds (the list
 * then reads "Loading…" until Refresh), or when the client is gone; one
 * waiting when the connection is down is given up and asked again once
 * signed in. */
void devices_lookup_poll(app_ctx *app);
/* Its module's take hook: 1 when ev is the look-up event of the screen's
 * request (the record kept only when it is the signed-in account's own
 * and the list is not loaded yet) or the answer to its revoke (its result
 * kept, the list to be fetched again; a look-up the ended connection
 * left unanswered is asked again), ev released; else 0 with ev
 * untouched. */
int devices_take(app_ctx *app, kc_event *ev);

/* Where the list's content starts under the header, and where the rows
 * start under the revoke message (wrapped, one spacing under it) when one
 * is shown. */
float devices_content_top(const app_ctx *app);
float devices_list_top(const app_ctx *app);

/* The rows of devices_record from y that fit above the display's bottom,
 * into out (at most max): own_key is this device's X25519 key, or NULL when
 * it cannot be read (then no row is this device's). The rows written; 0
 * when the record is not loaded or out is NULL. */
int devices_rows(const app_ctx *app, const uint8_t *own_key, float y, devices_row *out, int max);

/* The screen's row of the shell's table. */
extern const screen_module devices_module;
