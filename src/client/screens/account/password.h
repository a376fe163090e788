/* The three password screens, full-display forms built on the form
 * routines: change password ("chpass", reached from the settings screen),
 * password changed on another device ("keystale", shown by the status step
 * when this device's keys still need the previous password) and forgot
 * password ("recover", reached from the sign-in card). Each window is built
 * on the first frame of its screen.
 *
 * The new password of a running change lives in chpass_new_password, a
 * block from the secure allocator, until the change's result arrives; it
 * and the passwords typed into the change and keep forms are wiped once the
 * client is gone (sign-out, a failed connection) and at exit. Passwords are
 * never logged.
 *
 * User-interface thread only; every function accepts a NULL app (the
 * callbacks a NULL user_data) and then does nothing. */
#pragma once

#include "app_ctx.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "wire_results.h"

/* Bytes of the block that keeps a running change's new password; the
 * longest password a change takes is one byte less. */
#define CHPASS_PASSWORD_SIZE 256

/* The screens' own records (chpass_of, keystale_of, recover_of): their
 * headers, toolkit ids (-1 until their window is built) and where their
 * status line starts.
 * Change password: its fresh-start marker; the new password of a running
 * change (CHPASS_PASSWORD_SIZE bytes from the secure allocator, made at the
 * first change, wiped when its result arrives, at sign-out and at exit;
 * NULL before); the frame that last drew the form, plus two (a frame that
 * follows another screen empties the form); the request id of the change
 * awaiting its answer (0: none); and whether the change or keep form may still hold typed passwords,
 * wiped once the client is gone.
 * Password changed: its fresh-start marker and the client's message it was
 * opened for.
 * Forgot password: its fresh-start marker. */
typedef struct chpass_state {
    ui_header chpass_header;
    float chpass_status_top;
    int chpass_title, chpass_back, chpass_para;
    int chpass_labels[3], chpass_fields[3], chpass_submit_button, chpass_status_label;
    int chpass_reset;
    char *chpass_new_password;
    int chpass_last_frame;
    uint64_t chpass_request;
    int password_fields_live;
} chpass_state;

typedef struct keystale_state {
    ui_header keystale_header;
    float keystale_status_top;
    int keystale_title, keystale_back, keystale_para, keystale_label, keystale_field;
    int keystale_keep_button, keystale_relink_button, keystale_cancel_button, keystale_status_label;
    int keystale_reset;
    char keystale_message[KC_STATUS_TEXT_SIZE];
} keystale_state;

typedef struct recover_state {
    ui_header recover_header;
    float recover_status_top;
    int recover_title, recover_back, recover_para, recover_account_label;
    int recover_user_label, recover_user_field;
    int recover_labels[3], recover_fields[3], recover_reset_button, recover_email_button, recover_status_label;
    int recover_reset;
} recover_state;

/* The records, made on first use; NULL only for a NULL app or when out of
 * memory. */
chpass_state *chpass_of(app_ctx *app);
keystale_state *keystale_of(app_ctx *app);
recover_state *recover_of(app_ctx *app);

/* ---- change password (SCREEN_CHPASS) ---- */

/* Results of a change as the client hands them; any other value means the
 * server did not change the password. */
enum {
    CHPASS_RESULT_CHANGED = 0,
    CHPASS_RESULT_WRONG_PASSWORD = WIRE_PASSWORD_WRONG,
    CHPASS_RESULT_TOO_MANY = WIRE_PASSWORD_TOO_MANY_ATTEMPTS,
    /* Changed on the server, but this device's key file kept the old one. */
    CHPASS_RESULT_NOT_SAVED = 254,
};

/* Builds the window when missing; on the fresh-start marker empties the
 * three fields, focuses the first and clears the status text; shows the
 * status text in the status label; draws. */
void chpass_frame(app_ctx *app);
void chpass_layout(app_ctx *app);
/* Checks the three fields and posts the change: refusals as status lines
 * (kind 1), the fields left as typed; a posted change empties them, keeps
 * the new password and the request's id (chpass_request) and shows
 * "Changing your password…".
 * Nothing without the window or while a change runs. */
void chpass_submit(app_ctx *app);
void chpass_submit_cb(int id, void *user_data);
/* Back to the settings screen, refused while a change runs on a connected
 * client (the answer cannot be lost then); with the connection down, Back
 * works and the result is still taken later (chpass_take). */
void chpass_back(app_ctx *app);
void chpass_back_cb(int id, void *user_data);
/* The module's take hook: 1 when ev answers the change that runs (ev
 * released), whose result shows (on whatever screen; results 0 and 254 put
 * the new password into the sign-in card), ending the change and wiping
 * the new password; else 0 with ev untouched. A change whose client is
 * gone ends silently (password_tick). */
int chpass_take(app_ctx *app, kc_event *ev);

/* ---- password changed on another device (SCREEN_KEYSTALE) ---- */

void keystale_frame(app_ctx *app);
void keystale_layout(app_ctx *app);
/* "Keep this device": hands the previous password to the client ("Enter
 * your previous password." for an empty field; a refused one changes
 * nothing), then empties the field and shows "Checking…". */
void keystale_submit(app_ctx *app);
void keystale_keep_cb(int id, void *user_data);
/* "Link this device again": "Linking this device again…" when the client
 * takes the request; nothing otherwise. */
void keystale_relink_cb(int id, void *user_data);
/* Opens the screen with an emptied field and status (the client's
 * message says why it shows): the status step's and --goto keystale's way
 * in. */
void keystale_open(app_ctx *app);
/* Cancel (and Back): signs out. */
void keystale_cancel_cb(int id, void *user_data);

/* ---- forgot password (SCREEN_RECOVER) ---- */

void recover_frame(app_ctx *app);
void recover_layout(app_ctx *app);
/* Reads the code field as a recovery key, a six-digit e-mailed code or a
 * reset code and starts the matching recovery with the new password (the
 * fields are emptied after a start); refusals as status lines (kind 1).
 * Parsed proofs are wiped at once. */
void recover_submit(app_ctx *app);
void recover_reset_cb(int id, void *user_data);
void recover_email_cb(int id, void *user_data);
/* Opens the screen afresh (the account line from the sign-in values, the
 * fields emptied, the first focused, the status emptied on its next
 * frame): the sign-in card's "Forgot password" and --goto recover. */
void recover_open(app_ctx *app);
/* Clears the status text and returns to the sign-in card. */
void recover_back(app_ctx *app);
void recover_back_cb(int id, void *user_data);

/* ---- lifetime ---- */

/* Every frame, before the status step: once the client is gone, a change
 * that still runs ends and its password is wiped, and the change and keep
 * forms' password fields are overwritten and emptied. */
void password_tick(app_ctx *app);
/* Exit, before the toolkit goes: as password_tick without a client, and
 * every form's typed passwords wiped. The new password's block (wiped here)
 * is freed with the screen's record (its module's release). */
void password_shutdown(app_ctx *app);

/* The screens' rows of the shell's table. */
extern const screen_module chpass_module;
extern const screen_module keystale_module;
extern const screen_module recover_module;
