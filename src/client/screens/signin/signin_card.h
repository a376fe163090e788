/* The sign-in card: the first screen, one toolkit window "login" centred in
 * the display, where the user types a server, a user name and a password
 * and signs in or creates an account. Two modes (sign in, create account)
 * differ in four texts and two extra rows (display name, confirmation).
 * Three check boxes decide what the sign-in preferences keep, a combo box
 * offers the servers used before, and a button leads to the forgot-password
 * screen or, when creating an account, suggests a password.
 *
 * Every function takes the application record (the callbacks get it as
 * their user data); a NULL record, or a missing toolkit context or window,
 * makes a call do nothing. User-interface thread only. */
#pragma once

#include <stdint.h>

#include "app_ctx.h"
#include "screen_kit.h"

/* Which sign-in field has the keyboard. */
enum {
    FOCUS_SERVER = 0,
    FOCUS_USER = 1,
    FOCUS_PASSWORD = 2,
};

/* The sign-in card's toolkit ids, each -1 while not built (the window is
 * also the table's screen_window entry of the card). */
typedef struct login_card {
    int window;
    int title, subtitle;
    int recent_label, recent_combo;
    int server_label, server;
    int user_label, user;
    int pass_label, pass;
    int confirm_label, confirm;
    int name_label, name;
    int remember_me, remember_password, auto_sign_in;
    int forgot;
    int submit;
    int mode;
    int status;
    int remove_data; /* shown while an account the server deleted left its data here */
    int bottom;      /* blank: holds the bottom margin when the card scrolls */
    float status_h;  /* the status line's height as last wrapped; 0 before */
} login_card;

/* The connection dialogs' toolkit ids (one window for SCREEN_CONNECTING, SCREEN_AWAITING and
 * SCREEN_SERVERKEY), each -1 while not built: the title, the paragraph (one label, its
 * lines broken at '\n'), the server key's lines and the two actions. */
typedef struct modal_card {
    int title;
    int text;
    int key; /* the server key's two lines, shown on the key card only */
    int primary, secondary;
} modal_card;

#define APP_RECENT_MAX 8
#define APP_RECENT_SIZE 128
#define APP_DISPLAY_NAME_SEEN_SIZE 257
#define APP_PENDING_NAME_SIZE 129
#define APP_RECOVERY_KEY_SIZE 128
#define APP_RESET_CODE_SIZE 64
#define APP_EMAIL_CODE_SIZE 8

/* What the sign-in screens share (the card, the connection dialogs, the
 * sign-in and recovery starts): one record of the area, kept under the
 * card's screen. */
typedef struct signin_state {
    login_card login;
    /* What the sign-in preferences keep besides the three sign-in lines. */
    int remember_me, remember_password, auto_sign_in, signed_out;
    char recent_servers[APP_RECENT_MAX][APP_RECENT_SIZE];
    int recent_count;
    int focus_field;
    int refocus_password; /* set by login_refocus_password, done by the card's frame */
    int create_account;
    /* Account creation: the user name suggested from the display name until
     * the user types one. */
    char name_seen[APP_DISPLAY_NAME_SEEN_SIZE];
    char name_suggestion[APP_USERNAME_SIZE];
    char name_suggestion_base[APP_USERNAME_SIZE];
    int name_variant;
    /* The user name field had the keyboard in the last frame: when it gets
     * it while it holds the suggestion, the suggestion is selected, so that
     * what is typed replaces it instead of being appended to it. */
    int user_focus_seen;
    char pending_display_name[APP_PENDING_NAME_SIZE];
    /* A short-lived client's e-mail errand, by its request id (0: none):
     * the account name of an address (and whether to create the account
     * then), or a reset code for the card's user name. */
    uint64_t email_lookup;
    int email_lookup_create;
    uint64_t email_reset_request;
    /* The sign-in under way recovers the account (a key or a code from the
     * forgot-password form, with the new password on the card): a failure
     * goes back to that form and takes the new password off the card. */
    int recovering;
    /* Proofs of a password recovery, for the next client start only. */
    char recovery_key_text[APP_RECOVERY_KEY_SIZE];
    char reset_code_text[APP_RESET_CODE_SIZE];
    char email_code_text[APP_EMAIL_CODE_SIZE];
    /* The wait after an account is created or while it awaits approval,
     * before signing in again (ms); 0 keeps the client's own. Tests that
     * sign up through the window shorten it. */
    uint32_t approval_retry_ms;
    /* The connection dialogs; serverkey_accepted: the user accepted the
     * server's new key and the client has not moved on from it yet;
     * serverkey_by_goto: opened by --goto, showing a sample key. */
    modal_card modal;
    int serverkey_accepted;
    int serverkey_by_goto;
    /* The account the server no longer knows though this device holds its
     * keys (deleted from another device): its directory here and its user
     * name, while the card offers to remove them ("" none). */
    char gone_dir[APP_ACCOUNT_DIR_SIZE];
    char gone_user[APP_USERNAME_SIZE];
    int gone_why; /* LOGIN_DATA_* */
} signin_state;

/* The area's record; NULL for a NULL app or when out of memory. */
signin_state *signin_of(app_ctx *app);

/* The card's widest, in units of ui_scale; its margins, spacing and button
 * and field heights are the screen frame's. */
#define LOGIN_CARD_MAX_W 360.0f
/* Characters a field of the card takes. */
#define LOGIN_FIELD_MAX 120
/* The mask shown for every byte of a password field. */
#define LOGIN_MASK_CHAR '*'

/* Every toolkit id of the card to -1 (after the context is destroyed). */
void login_card_reset(login_card *card);

/* The card's window size and place for the current display, mode and
 * recent servers: inside the frame's margin, its content scrolling when it
 * is taller. Out pointers may be NULL. */
void login_card_metrics(const app_ctx *app, float *w, float *h, float *x, float *y);
/* Creates the window and every widget, places them, fills the fields from
 * the three sign-in lines, sets the mode texts and the focus. */
void login_build(app_ctx *app);
/* Places every widget for the current mode and size. */
void login_layout(app_ctx *app);
/* Moves and sizes the window only (widgets keep their places in it). */
void login_resize_window(app_ctx *app);
/* The subtitle, submit, mode and forgot/suggest texts of the current mode. */
void login_set_mode_texts(app_ctx *app);
/* Copies the server, user-name and password fields into the three lines. */
void login_read_fields(app_ctx *app);
/* Adds a caption label and a single-line field (masked: shown as '*');
 * the field's id, -1 when the toolkit refused it. label_id may be NULL. */
int login_add_field(app_ctx *app, const char *label, int masked, int *label_id);

/* The submit action (button and Enter): reads the fields and, after the
 * card's own checks, hands the sign-in over. */
void login_submit(app_ctx *app);

/* Toolkit callbacks; user_data is the app_ctx. */
void login_submit_cb(int id, void *user_data);
void login_toggle_mode_cb(int id, void *user_data);
void login_forgot_cb(int id, void *user_data);
void login_recent_server_cb(int id, int index, void *user_data);
void login_remember_me_cb(int id, int checked, void *user_data);
void login_remember_password_cb(int id, int checked, void *user_data);
void login_auto_signin_cb(int id, int checked, void *user_data);

/* Creating an account: while the user name is empty or still the one
 * suggested, it follows the display name typed (username_suggest). Once a
 * frame on the card. */
void login_suggest_user_name(app_ctx *app);
/* Creating an account whose suggested name is taken: the next numbered
 * variant of the suggestion goes into the user-name field and line, with
 * "Username taken: try the one above.", unless the user typed a name of
 * their own. */
void login_propose_name_variant(app_ctx *app);
/* A sign-in that failed: the card's next frame gives the password field
 * the keyboard with its text selected, so that typing replaces it (the
 * connection's dialog had taken the focus). Nothing for NULL. */
void login_refocus_password(app_ctx *app);

/* Recolours the sign-in card's status label by status_kind and sets its
 * text; nothing while the toolkit or the label is missing. */
void status_refresh(app_ctx *app);

/* Why the card offers to remove an account's data from this device. */
enum {
    LOGIN_DATA_ACCOUNT_GONE = 0,   /* the server no longer has the account */
    LOGIN_DATA_DEVICE_REMOVED = 1, /* another device of the account removed this one */
};
/* The sign-in failed because the server no longer has the account whose
 * keys this device holds, or because another of its devices removed this
 * one (why: LOGIN_DATA_*): the card offers "Remove its data from this
 * device…" for the account directory in use, which asks first and then
 * removes it as a deletion from this device does; a removed device then
 * signs in again as a new one. The offer goes with the next sign-in or
 * once done. */
void login_offer_data_removal(app_ctx *app, int why);
void login_remove_data_cb(int id, void *user_data);

/* The screen's row of the shell's table. */
extern const screen_module signin_module;
