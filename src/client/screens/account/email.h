/* The e-mail screen (window "email") and the reset notice of the status
 * poll.
 *
 * The screen shows the account's verified address and one waiting for its
 * code, sends a six-character code to a new address (the password is asked
 * again), confirms the code, removes the address (password again) and
 * cancels a password reset by e-mail that someone asked for. Every request
 * goes through the client engine; its answer comes back later as one result
 * code, which the screen's frame turns into the status line. The password
 * field is overwritten before it is emptied, so that no copy stays in the
 * toolkit's widget.
 *
 * User-interface thread only; every function accepts a NULL app (or user
 * data) and then does nothing. Without a client no request is sent. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app_ctx.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "session_records.h"

/* The longest address the address field takes, the password field, and
 * the code field (bytes); a code is exactly EMAIL_CODE_LEN bytes. */
#define EMAIL_ADDRESS_FIELD_MAX 254
#define EMAIL_PASSWORD_FIELD_MAX 255
#define EMAIL_CODE_LEN 6
/* The address state (bytes, NUL included) and the reset notice. */
#define EMAIL_STATE_SIZE 350
#define EMAIL_NOTICE_SIZE 201

/* The engine's e-mail result codes; 10 and above read as EMAIL_RESULT_FAILED. */
enum {
    EMAIL_RESULT_DONE = 0,
    EMAIL_RESULT_NO_MAIL = 1,
    EMAIL_RESULT_BAD_ADDRESS = 2,
    EMAIL_RESULT_ADDRESS_TAKEN = 3,
    EMAIL_RESULT_WRONG_PASSWORD = 4,
    EMAIL_RESULT_WRONG_CODE = 5,
    EMAIL_RESULT_CODE_EXPIRED = 6,
    EMAIL_RESULT_TOO_MANY = 7,
    EMAIL_RESULT_FAILED = 8,
    EMAIL_RESULT_NOTHING_PENDING = 9,
};

/* The screen's own record (email_of): the header, toolkit ids (-1 until
 * the window is built) and where the status line starts; the password and
 * code fields to empty on the next frame; the address state and whether the
 * cancel button showed when the layout was computed (-1 before the first);
 * the once-per-sign-in reset notice; and the request awaited, whose answer
 * comes as an event to the module's take hook and is shown by the next
 * frame of the screen. */
/* The row of buttons the status line stands under: the one whose action it
 * answers (email_status_row). */
enum {
    EMAIL_ROW_SEND = 0, /* the address and password's "Send code" */
    EMAIL_ROW_CANCEL,   /* the address state's cancel of a reset */
    EMAIL_ROW_CODE,     /* the code's confirm and the remove */
};

typedef struct email_state {
    ui_header email_header;
    float email_status_top;
    /* The row the line stands under, and the line as the layout placed it
     * (a change lays the form out again: the line takes room only while it
     * says something). */
    int email_status_row;
    int email_status_laid_row, email_status_laid_kind;
    char email_status_laid[STATUS_TEXT_SIZE];
    int email_title, email_back_button, email_para, email_state_label;
    int email_cancel_button, email_address_label, email_address_field, email_password_label;
    int email_password_field, email_send_button, email_code_label, email_code_field;
    int email_confirm_button, email_remove_button, email_status_label;
    int email_clear_fields;
    char email_state_text[EMAIL_STATE_SIZE];
    int email_cancel_shown;
    int email_reset_notice_shown;
    uint64_t email_request;                      /* the request awaited (its id); 0: none */
    const kestrune_client *email_request_client; /* the client it was posted to */
    int email_answer_ready;                      /* its answer came (email_answer) and is to be shown */
    uint8_t email_answer;
} email_state;

/* The screen's record, made on first use; NULL only for a NULL app or when
 * out of memory. */
email_state *email_of(app_ctx *app);

/* ---- pure parts ---- */

/* The status text of a result code for a user of server role own_role (1:
 * administers the server), with its status kind in *kind (NULL: skipped).
 * Never NULL. */
const char *email_result_text(uint8_t code, uint8_t own_role, int *kind);
/* The address state: "Address: %s (verified)" or "No address." (also for
 * NULL info), with "  Waiting for the code sent to %s." after it when an
 * address waits; cut on a character to fit size (EMAIL_STATE_SIZE is
 * enough). NULL out or size 0: nothing. */
void email_state_text(const kestrune_email_info *info, char *out, size_t size);
/* The reset notice for a reset that works from reset_ms (milliseconds since
 * the epoch), the time in local time as "%d %b %H:%M"; the text without
 * the time when the time cannot be converted or the text does not fit in
 * size. NULL out or size 0: nothing. */
void email_notice_text(uint64_t reset_ms, char *out, size_t size);
/* Whether code is one the screen hands over: exactly EMAIL_CODE_LEN bytes
 * (only the length is checked; the server judges the rest). NULL: 0. */
int email_code_valid(const char *code);

/* ---- the screen ---- */

/* Opens the screen: the password and code fields are emptied on the next
 * frame and the status text is emptied. */
void email_open(app_ctx *app);
/* The frame of SCREEN_EMAIL: builds the window on first use, takes the
 * engine's result code into the status line, fills the address state and
 * shows the cancel and remove buttons, and draws. */
void email_frame(app_ctx *app);
/* Places the widgets for the display size (nothing while not built). */
void email_layout(app_ctx *app);
/* Enter: confirms the code when the code field holds text, else sends a
 * code (only with the toolkit and the window). */
void email_submit(app_ctx *app);
/* Back and Escape: empties the password field and returns to the settings
 * screen. */
void email_back(app_ctx *app);
/* The buttons (user data: the app). Input checks come before any engine
 * call and keep the fields as typed; a refused request changes nothing. */
void email_back_cb(int id, void *user_data);
void email_send_code(int id, void *user_data);
void email_confirm_code(int id, void *user_data);
void email_remove_cb(int id, void *user_data);
void email_cancel_reset_cb(int id, void *user_data);

/* Sign-out: the password and code fields overwritten and emptied (a
 * password typed and never sent must not wait there for the next account).
 * NULL is ignored; nothing happens before the screen was built. */
void email_sign_out(app_ctx *app);

/* The status poll's step while the client reports that it is signed in, on
 * the account's e-mail information the frame's read of the client gave
 * (NULL: none known yet): once per sign-in, and only from home, a reset by
 * e-mail that is pending sends the user to this screen with a warning
 * naming when it would work. */
void email_reset_notice(app_ctx *app, const kestrune_email_info *info);

/* The screen's row of the shell's table. */
extern const screen_module email_module;
