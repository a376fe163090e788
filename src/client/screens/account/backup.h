/* The backups screen (window "backup") and the recovery-key screen (window
 * "rkshow"), and the per-frame backup step of the status poll.
 *
 * The backups screen shows the recovery key's state on this device, the
 * last backup and what was restored or is held on the server, takes a key
 * typed or pasted for a restore and offers "Back up now", the direct-message
 * switch, "Show recovery key", "New recovery key…" (two taps) and "Restore
 * from backup". The recovery-key screen shows the key in four lines, copies
 * it to the clipboard and asks for its last group to confirm that it was
 * saved. All backup work is the client engine's; these screens read its
 * backup status and post requests.
 *
 * The key shown lives in rkshow_key_text, a block from the secure allocator
 * made at first use, and only while the recovery-key screen may show it:
 * leaving the screen, sign-out and exit wipe it, and the widgets that showed
 * it are overwritten before they are emptied, with the toolkit's text cache.
 * A key put on the clipboard by Copy is taken off it again (when the
 * clipboard still holds it) 60 s later, at sign-out and at exit.
 *
 * User-interface thread only; every function accepts a NULL app (or user
 * data) and then does nothing. Without a client every button does nothing. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app_ctx.h"
#include "kestrune_client_jobs.h"
#include "screen_frame.h"
#include "screen_kit.h"

/* Bytes of the block that keeps the key shown. */
#define APP_RKSHOW_KEY_SIZE 72
/* Seconds a copied key may stay on the clipboard. */
#define RKSHOW_CLIPBOARD_SECONDS 60.0
/* The longest key text the key field takes (bytes), and the confirm
 * field. */
#define BACKUP_KEY_FIELD_MAX 127
#define RKSHOW_CONFIRM_FIELD_MAX 15
/* The most characters of a group compared by the confirmation. */
#define RKSHOW_GROUP_MAX 7
/* One line of the key as the screen shows it (bytes, NUL included). */
#define RKSHOW_LINE_SIZE 24
#define RKSHOW_LINES 4
/* The formatted lines of the backups screen (bytes, NUL included). */
#define BACKUP_LINE_SIZE 160
#define BACKUP_AGE_SIZE 32
/* backup_key_check_request of a key typed on the sign-in card: the client
 * that checks it is made by that sign-in, and answers the check unasked. */
#define BACKUP_CHECK_AT_SIGNIN UINT64_MAX

/* The backups screen's own record (backup_of): the header, toolkit ids
 * (-1 until the window is built), where the status line starts and the
 * three state lines the layout was computed for; the first tap of "New recovery key…"; the key field to
 * empty on the next frame; the key-entry visibility and has-key flag the
 * layout was computed for (-1 before the first); the request id of a
 * backup the status line says is running (0: none); the request id of a
 * typed key's check (0: none; BACKUP_CHECK_AT_SIGNIN: the check a sign-in
 * with a recovery key started, which comes as request 0) and of a new
 * recovery key asked for (0: none); the once-per-sign-in restore prompt;
 * and whether Back returns to the settings screen. */
typedef struct backup_state {
    ui_header backup_header;
    float backup_status_top;
    char backup_state_texts[3][BACKUP_LINE_SIZE];
    int backup_title, backup_back, backup_para, backup_state_lines[3];
    int backup_key_label, backup_key_field, backup_use_button, backup_now_button, backup_dm_button;
    int backup_show_button, backup_newkey_button, backup_restore_button, backup_status_label;
    int backup_newkey_armed, backup_clear_key_field, backup_shown_entry, backup_shown_has_key;
    uint64_t backup_progress_request;
    uint64_t backup_key_check_request, backup_newkey_request;
    int backup_restore_prompted;
    int backup_from_settings;
} backup_state;

/* The recovery-key screen's own record (rkshow_of): the header, toolkit
 * ids (-1 until the window is built; the key's lines are one label, a blank
 * line between two), where the status line starts; the key lines to fill on the next frame; the screen
 * Back returns to; the once-per-sign-in prompt; the key shown
 * (APP_RKSHOW_KEY_SIZE bytes from the secure allocator, made at first use;
 * NULL before); and a key Copy put on the clipboard: whether it may still be
 * there, until when (app_clock seconds) and its digest, by which it is
 * recognised. */
typedef struct rkshow_state {
    ui_header rkshow_header;
    float rkshow_status_top;
    int rkshow_title, rkshow_back, rkshow_para, rkshow_key_label, rkshow_copy_button;
    int rkshow_confirm_label, rkshow_confirm_field, rkshow_saved_button, rkshow_later_button, rkshow_status_label;
    int rkshow_refresh;
    int rkshow_return;
    int rkshow_prompted;
    char *rkshow_key_text;
    int rkshow_clip_pending;
    double rkshow_clip_deadline;
    uint8_t rkshow_clip_digest[64];
} rkshow_state;

/* The records, made on first use; NULL only for a NULL app or when out of
 * memory. */
backup_state *backup_of(app_ctx *app);
rkshow_state *rkshow_of(app_ctx *app);

/* A sign-in with a recovery key typed on the sign-in card: once signed in,
 * the backup step carries the accepted key into a restore. */
void backup_expect_key_check(app_ctx *app);

/* Results of rkshow_check_group. */
enum {
    RKSHOW_GROUP_MATCH = 0,
    RKSHOW_GROUP_EMPTY = 1,    /* nothing typed but spaces and "-" */
    RKSHOW_GROUP_MISMATCH = 2, /* not the key's last group */
};

/* ---- the backups screen ---- */

/* Opens the backups screen: from_settings 1 makes Back return to the
 * settings screen, 0 to home; disarms "New recovery key…", has the key
 * field emptied on the next frame and empties the status text (its kind
 * stays). */
void backup_open(app_ctx *app, int from_settings);
/* The frame of SCREEN_BACKUP: builds the window on first use, fills the state
 * lines and the status labels and draws the toolkit and the header rule. */
void backup_frame(app_ctx *app);
/* Places the widgets of "backup" for the display size (nothing while not
 * built). */
void backup_layout(app_ctx *app);
/* "Use this key" and Enter: hands the key field's text to the client (only
 * with the toolkit, the window and a client). */
void backup_use_key(app_ctx *app);
/* The buttons' callbacks (user data: the app). */
void backup_back_cb(int id, void *user_data);
void backup_use_key_cb(int id, void *user_data);
void backup_now_cb(int id, void *user_data);
void backup_dm_toggle_cb(int id, void *user_data);
void backup_show_key_cb(int id, void *user_data);
void backup_new_key_cb(int id, void *user_data);
void backup_restore_cb(int id, void *user_data);
/* Fills the three state lines and the switch's label from the client's
 * backup status and sets which widgets show; relays the screen out when the
 * key entry's visibility, the has-key flag or a state line changed. */
void backup_status_text(app_ctx *app);
/* The backups screen's take hook: 1 when ev is an answer the screens wait
 * for (ev released), else 0 with ev untouched. The end of the backup the
 * status line announced: the line goes, on whatever screen, unless
 * something else was said since. A typed key's check: an accepted key
 * starts the restore ("Key accepted. Restoring your history…" when the
 * backups screen is shown). A new recovery key: once in use, home offers
 * it again, and "Making a new recovery key…" goes unless something else
 * was said since; refused or unanswered, an error replaces that line (or
 * whatever the backups screen shows), and the old key stays. */
int backup_take(app_ctx *app, kc_event *ev);

/* The key state line (out: BACKUP_LINE_SIZE bytes at most, cut to size)
 * and whether the key entry and the action buttons show, for a status read
 * from a client (have_client 0: "not signed in"). NULL st counts as all
 * zero; NULL outputs are skipped. */
void backup_state_line(const kestrune_backup_status *st, int have_client, char *out, size_t size, int *entry,
                       int *actions);
/* The age of a backup made at backup_ms seen at now_ms: "just now", "%llu
 * min ago", "%llu h ago" or "%llu days ago" (out: BACKUP_AGE_SIZE bytes is
 * enough). A time later than now is "just now". */
void backup_age_text(uint64_t backup_ms, uint64_t now_ms, char *out, size_t size);
/* "Last backup from this device: …" with the age (or "never") and " (working…)"
 * or " (the last try failed: <why>; trying again in N min)" (or "…; trying
 * again soon" once that time came). NULL st counts as all zero. */
void backup_last_line(const kestrune_backup_status *st, uint64_t now_ms, char *out, size_t size);
/* The restore or server-count line, "" when neither applies. NULL st
 * counts as all zero. */
void backup_third_line(const kestrune_backup_status *st, char *out, size_t size);

/* ---- the recovery-key screen ---- */

/* Opens the recovery-key screen as "Show recovery key" does: only when the
 * client hands over its key; the return screen is the backups screen when
 * that is current, else home, and an already current recovery-key screen
 * keeps its return screen. */
void rkshow_open(app_ctx *app);
/* The frame of SCREEN_RKSHOW: builds the window on first use, fills the key
 * lines after an open, draws the status labels, the toolkit and the rule. */
void rkshow_frame(app_ctx *app);
void rkshow_layout(app_ctx *app);
/* Copy: the key (with its "-") onto the clipboard; it is taken off again
 * after RKSHOW_CLIPBOARD_SECONDS when the clipboard still holds it. */
void rkshow_copy_cb(int id, void *user_data);
/* "I have saved it" and Enter: compares the confirm field with the key's
 * last group; on a match tells the client, leaves and reports success. */
void rkshow_confirm(app_ctx *app);
void rkshow_saved_cb(int id, void *user_data);
/* "Later", Back and Escape: wipes the key, overwrites and empties the key
 * lines and the confirm field, wipes the toolkit's text cache, empties the
 * status text and returns to the backups screen or home. */
void rkshow_leave(app_ctx *app);
void rkshow_later_cb(int id, void *user_data);

/* Line index (0..3) of key as the screen shows it: up to four groups
 * separated by two spaces, the lines of a full key holding 4, 4, 4 and 2
 * groups. out holds RKSHOW_LINE_SIZE bytes; a line past the key is "".
 * NULL key: "". */
void rkshow_key_line(const char *key, int index, char out[RKSHOW_LINE_SIZE]);
/* Compares typed (spaces and "-" dropped, a-z as A-Z, "I" and "L" as "1",
 * "O" as "0", at most RKSHOW_GROUP_MAX characters kept) with the text after
 * the last "-" of key (at most RKSHOW_GROUP_MAX characters): an RKSHOW_GROUP_*
 * result. NULL texts count as "". */
int rkshow_check_group(const char *key, const char *typed);

/* ---- the poll, sign-out and exit ---- */

/* The per-frame step while the client reports that it is signed in (only
 * with a client), on the backup status the frame's read of the client gave
 * (NULL: nothing): after a sign-in the user started sends the user once
 * from home to the recovery-key screen (a new key not yet saved) or once to
 * the backups screen (backups this device cannot open). */
void backup_poll(app_ctx *app, const kestrune_backup_status *st);
/* Every frame: takes a copied key off the clipboard once its time is up
 * and the clipboard still holds it. */
void backup_clipboard_tick(app_ctx *app);
/* Sign-out: wipes the key shown, the widgets that showed it and a key left
 * typed in the backups screen's field, and takes a copied key off the
 * clipboard when it is still there. */
void backup_sign_out(app_ctx *app);
/* Exit, before the toolkit and the display go: as backup_sign_out. The
 * key's block (wiped here) is freed with the screen's record (its module's
 * release). */
void backup_shutdown(app_ctx *app);

/* The screens' rows of the shell's table. */
extern const screen_module backup_module;
extern const screen_module rkshow_module;
