/*
 * Runs two screens: one shows the state of the encrypted backups and takes a typed recovery key,
 * the other shows the key and asks the user to confirm it was saved. Button handlers call the
 * client and keep the number of the request; backup_take matches later events to those numbers and
 * updates the status line. The frame functions build their window on first use, refresh its
 * contents and draw it. The key text sits in a secure block, filled by fetch_key and wiped on
 * leaving the key screen or signing out, while a copy on the clipboard is tracked by its digest
 * alone.
 */
#include "backup.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "account_frame.h"
#include "form.h"
#include "q_clipboard.h"
#include "q_digest.h"
#include "q_gui_text.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "theme.h"

namespace {

constexpr char kBackupTitle[] = "Backups";
constexpr char kRkshowTitle[] = "Your recovery key";
constexpr char kBackupParagraph[] =
    "Your conversations and group keys are backed up to the server, encrypted with your recovery key: the server "
    "cannot read them. A new device restores them with that key. Pictures and files are not in the backup; they come "
    "back for as long as the server keeps them. Direct messages are included only if you turn them on.";
constexpr char kRkshowParagraph[] =
    "This key opens your backups. Save it in your password manager, or write it down and keep it safe. Without it a "
    "new device cannot restore your history, and nobody — not the server's operator either — can get it back for you.";
constexpr char kRejected[] = "That key does not open this account's backups.";
// backup_poll compares the whole status line with this text, kRestoring and kKeyAccepted to decide
// whether the line is out of date. Set those messages through the constants, or the poll will no
// longer recognise and clear them.
constexpr char kRestorePrompt[] =
    "Restore your history: enter the recovery key you saved when you created your account.";
constexpr char kNewKeyFailed[] = "The server could not take the new key. Your recovery key did not change.";
constexpr char kRestoring[] = "Restoring…";
constexpr char kKeyAccepted[] = "Key accepted. Restoring your history…";

app_ctx *app_of(void *user_data) { return static_cast<app_ctx *>(user_data); }

int backup_win(const app_ctx *app) { return app->screen_window[SCREEN_BACKUP]; }
int rkshow_win(const app_ctx *app) { return app->screen_window[SCREEN_RKSHOW]; }
bool backup_built(const app_ctx *app) { return app->gui && backup_win(app) >= 0; }
bool rkshow_built(const app_ctx *app) { return app->gui && rkshow_win(app) >= 0; }

/* The secure block of the key shown, made at first use; NULL when the
 * allocator refused it. */
char *key_block(app_ctx *app) {
    // The block is made once and then reused: wipe_key overwrites it but leaves it allocated until
    // rkshow_release. A non-null pointer therefore does not mean a key is held, which is why the
    // copy and confirm handlers test the first character as well.
    if (!rkshow_of(app)->rkshow_key_text) {
        rkshow_of(app)->rkshow_key_text = static_cast<char *>(secure_alloc(APP_RKSHOW_KEY_SIZE));
        if (rkshow_of(app)->rkshow_key_text) memset(rkshow_of(app)->rkshow_key_text, 0, APP_RKSHOW_KEY_SIZE);
    }
    return rkshow_of(app)->rkshow_key_text;
}

/* Fills the key block from the client: true when the device holds a key. */
bool fetch_key(app_ctx *app) {
    if (!app->client) return false;
    char *key = key_block(app);
    if (!key) return false;
    // The client is given no size, so the block must hold the longest text it writes. A key of 14
    // groups of 4 with 13 dashes between them and a terminator takes 56 + 13 + 1 = 70 bytes.
    static_assert(APP_RKSHOW_KEY_SIZE >= 70, "the client writes up to 70 bytes");
    if (kestrune_client_recovery_key_text(app->client, key) != 1) {
        // Whatever the failed call left in the block is overwritten, along with the key of an
        // earlier fetch.
        secure_wipe(key, APP_RKSHOW_KEY_SIZE);
        return false;
    }
    // The last byte is forced to zero so that strlen and the line splitter stop inside the block.
    key[APP_RKSHOW_KEY_SIZE - 1] = 0;
    return true;
}

void wipe_key(app_ctx *app) {
    if (rkshow_of(app)->rkshow_key_text) secure_wipe(rkshow_of(app)->rkshow_key_text, APP_RKSHOW_KEY_SIZE);
}

/* The key's label and the confirm field overwritten and emptied, then the
 * toolkit's copies of short texts. */
void wipe_rkshow_widgets(app_ctx *app) {
    if (rkshow_built(app)) {
        form_wipe_widget(app, rkshow_of(app)->rkshow_key_label);
        form_wipe_widget(app, rkshow_of(app)->rkshow_confirm_field);
    }
    // This runs even when the window was not built, because the toolkit's text cache is not tied
    // to this one window.
    q_gui_text_cache_wipe();
}

void key_digest(const char *text, uint8_t out[64]) {
    if (q_digest_blake2b512(text, strlen(text), out) != 0) memset(out, 0, 64);
}

/* Empties the clipboard when it still holds the key copied (told by its
 * digest); forgets the copy either way. */
void clipboard_take_back(app_ctx *app) {
    if (!rkshow_of(app)->rkshow_clip_pending) return;
    // The pending mark goes first, so the copy is forgotten on every path below, also when there
    // is no display to read the clipboard from.
    rkshow_of(app)->rkshow_clip_pending = 0;
    rkshow_of(app)->rkshow_clip_deadline = 0;
    char *now = app->display ? q_clipboard_get(0) : nullptr;
    if (now) {
        uint8_t digest[64];
        key_digest(now, digest);
        // The digests are compared instead of the texts, so no second plain copy of the key has to
        // be kept for this. Something else the user copied in the meantime gives another digest
        // and stays on the clipboard.
        if (secure_equal(digest, rkshow_of(app)->rkshow_clip_digest, sizeof digest)) (void)q_clipboard_set(0, "");
        secure_wipe(digest, sizeof digest);
        // The text just read may be the key itself, so this heap copy is overwritten before it is
        // freed. The length has to be taken while the text is still intact.
        secure_wipe(now, strlen(now));
        free(now);
    }
    secure_wipe(rkshow_of(app)->rkshow_clip_digest, sizeof rkshow_of(app)->rkshow_clip_digest);
}

// Unlike backup_open, this leaves the status line and the Back target alone: backup_poll sets the
// target before the call and the prompt after it.
void go_backup_screen(app_ctx *app) {
    backup_of(app)->backup_newkey_armed = 0;
    backup_of(app)->backup_clear_key_field = 1;
    app->screen = SCREEN_BACKUP;
}

void set_visible(app_ctx *app, int id, bool on) {
    if (app->gui && id >= 0) q_gui_widget_set_visible(app->gui, id, on ? 1 : 0);
}

int add_button(app_ctx *app, int win, const char *text, Q_GUI_BUTTON_CB cb, bool primary) {
    return ui_frame_add_button(app->gui, win, text, primary ? UI_BUTTON_PRIMARY : UI_BUTTON_SECONDARY, cb, app);
}

int add_field(app_ctx *app, int win, size_t max) {
    // The rectangle given here does not last: the build functions end with a layout, which places
    // the field in its column.
    const int id = q_gui_add_textarea(app->gui, win, 0, 0, 10, 10, 0, max, nullptr, app);
    screen_widget_style(app, id, UI_STYLE_INPUT);
    return id;
}

int add_label(app_ctx *app, int win, const char *text, unsigned style) {
    return ui_frame_add_text(app->gui, win, text, style);
}

void draw_rule(app_ctx *app, int window) {
    const ui_frame_metrics m = account_metrics(app);
    ui_header_draw_rule(app->gui, window, &m);
}

// Creates the widgets once, in the order they stand on the screen, then runs the first layout.
// When the window pair cannot be made it returns before touching the record, whose handles keep
// the -1 set by backup_init.
void backup_build(app_ctx *app) {
    int header_win = -1;
    const int win = account_pinned_form(app, SCREEN_BACKUP, "backup", &header_win);
    if (win < 0) return;
    backup_state *st = backup_of(app);
    (void)ui_header_build(&st->backup_header, app->gui, header_win, backup_back_cb, nullptr, 0, app);
    st->backup_title = st->backup_header.title;
    st->backup_back = st->backup_header.back;
    st->backup_para = add_label(app, win, kBackupParagraph, UI_STYLE_MUTED);
    for (int i = 0; i < 3; i++) {
        st->backup_state_lines[i] = add_label(app, win, "", i < 2 ? UI_STYLE_TITLE : UI_STYLE_MUTED);
        // The kept texts start empty to match the empty labels just made; backup_status_text fills
        // them and passes them on through backup_layout.
        st->backup_state_texts[i][0] = 0;
    }
    st->backup_key_label = add_label(app, win, "Recovery key", UI_STYLE_MUTED);
    st->backup_key_field = add_field(app, win, BACKUP_KEY_FIELD_MAX);
    st->backup_use_button = add_button(app, win, "Use this key", backup_use_key_cb, true);
    st->backup_now_button = add_button(app, win, "Back up now", backup_now_cb, true);
    st->backup_dm_button = add_button(app, win, "Include direct messages: off", backup_dm_toggle_cb, false);
    st->backup_show_button = add_button(app, win, "Show recovery key", backup_show_key_cb, false);
    st->backup_newkey_button = add_button(app, win, "New recovery key…", backup_new_key_cb, false);
    st->backup_restore_button = add_button(app, win, "Restore from backup", backup_restore_cb, false);
    st->backup_status_label = add_label(app, win, "", UI_STYLE_MUTED);
    // -1 equals neither 0 nor 1, so the first backup_status_text sees a change, stores the real
    // value and lays the screen out again. Until then backup_layout leaves out the key field and
    // its button.
    st->backup_shown_entry = -1;
    backup_layout(app);
}

// Same pattern as backup_build. The header's back button and the Later button share one handler,
// so both ways out wipe the key through rkshow_leave.
void rkshow_build(app_ctx *app) {
    int header_win = -1;
    const int win = account_pinned_form(app, SCREEN_RKSHOW, "rkshow", &header_win);
    if (win < 0) return;
    rkshow_state *st = rkshow_of(app);
    (void)ui_header_build(&st->rkshow_header, app->gui, header_win, rkshow_later_cb, nullptr, 0, app);
    st->rkshow_title = st->rkshow_header.title;
    st->rkshow_back = st->rkshow_header.back;
    st->rkshow_para = add_label(app, win, kRkshowParagraph, UI_STYLE_MUTED);
    st->rkshow_key_label = q_gui_add_label(app->gui, win, "", 0, 0, 10, 10, 1);
    screen_widget_style(app, st->rkshow_key_label, UI_STYLE_TITLE);
    st->rkshow_copy_button = add_button(app, win, "Copy", rkshow_copy_cb, false);
    st->rkshow_confirm_label = add_label(app, win, "Type its last group to confirm", UI_STYLE_MUTED);
    st->rkshow_confirm_field = add_field(app, win, RKSHOW_CONFIRM_FIELD_MAX);
    st->rkshow_saved_button = add_button(app, win, "I have saved it", rkshow_saved_cb, true);
    st->rkshow_later_button = add_button(app, win, "Later", rkshow_later_cb, false);
    st->rkshow_status_label = add_label(app, win, "", UI_STYLE_MUTED);
    rkshow_layout(app);
}

/* The key's lines in its one label, a blank line between two: the toolkit
 * puts the lines of one label a line height apart, so they share one
 * baseline pitch, where single-line labels are each centred by their own
 * ink and a line without descenders would sit lower than one with them. */
void fill_key_lines(app_ctx *app) {
    char line[RKSHOW_LINE_SIZE];
    // Room for the worst case: a line holds at most RKSHOW_LINE_SIZE - 1 characters, two newlines
    // stand between neighbours, and one terminator ends the text. The two extra bytes per line
    // cover the newlines.
    char text[RKSHOW_LINES * (RKSHOW_LINE_SIZE + 2)];
    size_t n = 0;
    // Without a key block the lines come out empty, and the label is set to bare newlines instead
    // of reading a null pointer.
    const char *key = rkshow_of(app)->rkshow_key_text ? rkshow_of(app)->rkshow_key_text : "";
    for (int i = 0; i < RKSHOW_LINES; i++) {
        rkshow_key_line(key, i, line);
        if (i > 0) {
            text[n++] = '\n';
            text[n++] = '\n';
        }
        const size_t len = strlen(line);
        memcpy(text + n, line, len);
        n += len;
    }
    text[n] = 0;
    q_gui_label_set_text(app->gui, rkshow_of(app)->rkshow_key_label, text);
    // Both stack buffers held the key in plain text. The label still shows it until
    // wipe_rkshow_widgets overwrites that too.
    secure_wipe(line, sizeof line);
    secure_wipe(text, sizeof text);
}

/* The status line now says a backup runs, asked for by the call just
 * made: it is cleared once that backup ended (backup_take). */
void backup_progress_begin(app_ctx *app) {
    // Call this straight after the client call it belongs to: another request made in between
    // would be the last one, and backup_take would then wait for the wrong answer.
    backup_of(app)->backup_progress_request = kestrune_client_last_request(app->client);
}

void header_none(ui_header *h) {
    h->window = h->back = h->title = -1;
    for (int &id : h->actions)
        id = -1;
}

// Sets the widget handles to -1, the value for "not made". Zero would not do, because set_visible
// and account_place_status take any handle from 0 up as a real widget. A handle added to the
// record needs a place in this list too.
void backup_init(app_ctx *app) {
    backup_state *st = backup_of(app);
    header_none(&st->backup_header);
    int *ids[] = {&st->backup_title,         &st->backup_back,           &st->backup_para,
                  &st->backup_key_label,     &st->backup_key_field,      &st->backup_use_button,
                  &st->backup_now_button,    &st->backup_dm_button,      &st->backup_show_button,
                  &st->backup_newkey_button, &st->backup_restore_button, &st->backup_status_label,
                  &st->backup_shown_entry};
    for (int *id : ids)
        *id = -1;
    for (int &id : st->backup_state_lines)
        id = -1;
}

void rkshow_init(app_ctx *app) {
    rkshow_state *st = rkshow_of(app);
    header_none(&st->rkshow_header);
    int *ids[] = {&st->rkshow_title,         &st->rkshow_back,         &st->rkshow_para,
                  &st->rkshow_key_label,     &st->rkshow_copy_button,  &st->rkshow_confirm_label,
                  &st->rkshow_confirm_field, &st->rkshow_saved_button, &st->rkshow_later_button,
                  &st->rkshow_status_label};
    for (int *id : ids)
        *id = -1;
}

}  // namespace

backup_state *backup_of(app_ctx *app) {
    return static_cast<backup_state *>(app_screen_state(app, SCREEN_BACKUP, sizeof(backup_state)));
}

rkshow_state *rkshow_of(app_ctx *app) {
    return static_cast<rkshow_state *>(app_screen_state(app, SCREEN_RKSHOW, sizeof(rkshow_state)));
}

void backup_expect_key_check(app_ctx *app) {
    // The check made at sign-in has no request number known here, so a marker is stored, which
    // answers() matches with an event whose request is 0. The marker itself must not be 0, since
    // that means nothing is awaited.
    if (backup_state *st = backup_of(app)) st->backup_key_check_request = BACKUP_CHECK_AT_SIGNIN;
}

/* ---- pure parts ---- */

void backup_state_line(const kestrune_backup_status *st, int have_client, char *out, size_t size, int *entry,
                       int *actions) {
    kestrune_backup_status zero;
    memset(&zero, 0, sizeof zero);
    // A null status is read as one with every field zero, so the tests below need no null checks
    // of their own.
    if (!st) st = &zero;
    const char *line = "Recovery key: checking…";
    const char *suffix = "";
    bool show_entry = true;
    if (!have_client) {
        line = "Recovery key: not signed in";
    } else if (!st->recovery_key_present) {
        // Not having a key is reported only once the server answered; before that the default text
        // stands, though the entry field is already asked for.
        if (st->escrow_answered) line = "Recovery key: not on this device";
    } else if (!st->escrow_verified) {
        if (st->escrow_answered) line = "Recovery key: replaced on another device — enter the new one";
    } else {
        show_entry = false;
        if (st->escrow_answered) {
            line = "Recovery key: on this device";
            if (st->write_down_pending) suffix = " — not saved yet";
        }
    }
    char text[BACKUP_LINE_SIZE];
    snprintf(text, sizeof text, "%s%s", line, suffix);
    screen_copy_cut(out, size, text);
    if (entry) *entry = show_entry ? 1 : 0;
    if (actions) *actions = show_entry ? 0 : 1;
}

// Each unit runs to just under two of the next, so the smallest number printed is 2 and no
// singular form is needed. 119999 ms gives "just now", 120000 gives "2 min ago", 7199999 gives
// "119 min ago", 7200000 gives "2 h ago" and 172800000 gives "2 days ago".
void backup_age_text(uint64_t backup_ms, uint64_t now_ms, char *out, size_t size) {
    if (!out || !size) return;
    // A backup time ahead of the local clock counts as age zero. Subtracting it directly would
    // wrap the unsigned value and show an enormous number of days.
    const uint64_t d = backup_ms >= now_ms ? 0 : now_ms - backup_ms;
    if (backup_ms >= now_ms || d <= 119999)
        snprintf(out, size, "just now");
    else if (d <= 7199999)
        snprintf(out, size, "%" PRIu64 " min ago", d / 60000);
    else if (d <= 172799999)
        snprintf(out, size, "%" PRIu64 " h ago", d / 3600000);
    else
        snprintf(out, size, "%" PRIu64 " days ago", d / 86400000);
}

void backup_last_line(const kestrune_backup_status *st, uint64_t now_ms, char *out, size_t size) {
    if (!out || !size) return;
    kestrune_backup_status zero;
    memset(&zero, 0, sizeof zero);
    if (!st) st = &zero;
    char age[BACKUP_AGE_SIZE] = "never";
    // A time of 0 means no backup was made from this device, and the text stays "never".
    if (st->last_backup_ms) backup_age_text(st->last_backup_ms, now_ms, age, sizeof age);
    char tail[BACKUP_LINE_SIZE] = "";
    // A running backup hides the failure of the one before it: the error and the retry time appear
    // only when nothing is in progress.
    if (st->busy) {
        snprintf(tail, sizeof tail, " (working…)");
    } else if (st->last_result < 0) {
        /* why, in the log's words, and when it is tried again */
        char why[KC_BACKUP_ERROR_SIZE + 2] = "";
        // The precision stops the read inside last_error. The buffer fits exactly: 2 bytes for ":
        // ", up to KC_BACKUP_ERROR_SIZE - 1 of text, and the terminator.
        if (st->last_error[0]) snprintf(why, sizeof why, ": %.*s", KC_BACKUP_ERROR_SIZE - 1, st->last_error);
        // A retry time already reached gives 0 and the wording "trying again soon". Otherwise the
        // wait is rounded up to whole minutes, so it does not read "0 min": 1 ms left gives 1, and
        // 60001 ms gives (60001 + 59999) / 60000 = 2.
        const uint64_t left = st->retry_ms > now_ms ? st->retry_ms - now_ms : 0;
        if (left > 0)
            snprintf(tail, sizeof tail, " (the last try failed%s; trying again in %llu min)", why,
                     (unsigned long long)((left + 59999) / 60000));
        else
            snprintf(tail, sizeof tail, " (the last try failed%s; trying again soon)", why);
    }
    char line[BACKUP_LINE_SIZE];
    snprintf(line, sizeof line, "Last backup from this device: %s%s", age, tail);
    screen_copy_cut(out, size, line);
}

// The result of a finished restore takes precedence over the number of backups listed. With
// imported 1 and failed 2 the line reads "Restored 1 backup, some could not be opened."; with no
// restore finished and nothing listed it is empty.
void backup_third_line(const kestrune_backup_status *st, char *out, size_t size) {
    if (!out || !size) return;
    kestrune_backup_status zero;
    memset(&zero, 0, sizeof zero);
    if (!st) st = &zero;
    char line[BACKUP_LINE_SIZE] = "";
    if (st->restore_finished)
        snprintf(line, sizeof line, "Restored %d backup%s%s%s.", (int)st->imported, st->imported == 1 ? "" : "s",
                 st->failed ? ", some could not be opened" : "", st->skipped ? ", some are from before a reset" : "");
    else if (st->listed >= 1)
        snprintf(line, sizeof line, "%d backup%s on the server.", (int)st->listed, st->listed == 1 ? "" : "s");
    screen_copy_cut(out, size, line);
}

// Cuts one display line of up to four groups out of the key and widens each dash inside it to two
// spaces. For "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF", index 0 gives the first four groups; index 1 skips
// four dashes, starts at position 20 and gives "EEEE  FFFF".
void rkshow_key_line(const char *key, int index, char out[RKSHOW_LINE_SIZE]) {
    if (!out) return;
    out[0] = 0;
    if (!key || index < 0 || index >= RKSHOW_LINES) return;
    /* Walk to the start of the line: every fourth "-" ends one. */
    size_t pos = 0;
    for (int line = 0; line < index; line++) {
        int dashes = 0;
        while (key[pos] && dashes < 4)
            if (key[pos++] == '-') dashes++;
        // The key ended before this line began, so the output stays the empty string set at the
        // top.
        if (!key[pos]) return;
    }
    size_t n = 0;
    int dashes = 0;
    for (; key[pos]; pos++) {
        if (key[pos] == '-') {
            // The fourth dash ends the line and is not copied, so no line carries trailing spaces.
            if (++dashes == 4) break;
            // Two spaces and the terminator must still fit; otherwise the line is cut here instead
            // of running past out.
            if (n + 2 >= RKSHOW_LINE_SIZE) break;
            out[n++] = ' ';
            out[n++] = ' ';
        } else {
            if (n + 1 >= RKSHOW_LINE_SIZE) break;
            out[n++] = key[pos];
        }
    }
    out[n] = 0;
}

// Compares what the user typed with the text after the key's last dash, forgiving the usual slips
// of copying by hand. For a last group "7K10", typing " 7k-lo" drops the space and the dash,
// raises the letters and turns L into 1 and O into 0, which matches. The key's own group is
// compared as it stands, so it has to be in that upper-case form already.
int rkshow_check_group(const char *key, const char *typed) {
    if (!key) key = "";
    if (!typed) typed = "";
    const char *dash = strrchr(key, '-');
    // A key without a dash counts as a single group and is compared from its start.
    const char *group = dash ? dash + 1 : key;
    char expected[RKSHOW_GROUP_MAX + 1], got[RKSHOW_GROUP_MAX + 1];
    size_t ne = strnlen(group, RKSHOW_GROUP_MAX);
    memcpy(expected, group, ne);
    expected[ne] = 0;
    size_t ng = 0;
    for (const char *p = typed; *p && ng < RKSHOW_GROUP_MAX; p++) {
        char c = *p;
        if (c == ' ' || c == '-') continue;
        // Case is folded first, because the replacements below look for capitals only: a typed "l"
        // becomes "L" here and then "1".
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        if (c == 'I' || c == 'L') c = '1';
        if (c == 'O') c = '0';
        got[ng++] = c;
    }
    got[ng] = 0;
    int result = RKSHOW_GROUP_MATCH;
    // Empty input is ruled out before the comparison. With an empty or null key, the expected
    // group is empty too, and the two would otherwise count as a match.
    if (ng == 0)
        result = RKSHOW_GROUP_EMPTY;
    else if (strcmp(got, expected) != 0)
        result = RKSHOW_GROUP_MISMATCH;
    // Both buffers hold part of the key, or an attempt at it, so they are overwritten whatever the
    // result.
    secure_wipe(expected, sizeof expected);
    secure_wipe(got, sizeof got);
    return result;
}

/* ---- the backups screen ---- */

void backup_open(app_ctx *app, int from_settings) {
    if (!app) return;
    // Remembered for backup_back_cb, which returns to the settings screen or to the roster
    // depending on it.
    backup_of(app)->backup_from_settings = from_settings ? 1 : 0;
    backup_of(app)->backup_newkey_armed = 0;
    // The field is only marked here, as its window may not exist yet; backup_frame wipes it on the
    // next draw.
    backup_of(app)->backup_clear_key_field = 1;
    app->status_text[0] = 0;
    app->screen = SCREEN_BACKUP;
}

void backup_back_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    // Leaving the screen cancels a first tap on the new-key button, so coming back later starts
    // again with the warning.
    backup_of(app)->backup_newkey_armed = 0;
    app->screen = backup_of(app)->backup_from_settings ? SCREEN_SETTINGS : SCREEN_ROSTER;
}

// Places the widgets from top to bottom with one running column, so the height of each block
// decides where the next begins. It reads the kept texts and backup_shown_entry, which must be up
// to date before the call.
void backup_layout(app_ctx *app) {
    if (!app || !backup_built(app)) return;
    Q_GUI_CTX *gui = app->gui;
    backup_state *st = backup_of(app);
    const ui_frame_metrics m = account_metrics(app);
    account_place_pinned(app, app->header_window[SCREEN_BACKUP], backup_win(app), &m);
    (void)ui_header_place(&st->backup_header, gui, &m, kBackupTitle);
    ui_column c;
    ui_column_begin(&c, &m, m.margin);
    (void)ui_column_place_text(&c, gui, st->backup_para, kBackupParagraph);
    /* A state line with nothing to say (no backups listed, no restore
     * done) takes no room: the next block stands one spacing under the
     * last line shown, not under an empty band. */
    for (int i = 0; i < 3; i++) {
        const float before = c.y;
        (void)ui_column_place_text(&c, gui, st->backup_state_lines[i], st->backup_state_texts[i]);
        if (!st->backup_state_texts[i][0]) c.y = before;
    }
    if (st->backup_shown_entry == 1) {
        ui_column_place_field(&c, gui, st->backup_key_label, st->backup_key_field, 0);
        ui_column_place_buttons(&c, gui, &st->backup_use_button, 1, 0);
    }
    const int buttons[] = {st->backup_now_button, st->backup_dm_button, st->backup_show_button,
                           st->backup_newkey_button, st->backup_restore_button};
    ui_column_place_buttons(&c, gui, buttons, 5, 0);
    // Kept for backup_frame, which places the status line anew on each draw without repeating the
    // whole layout.
    st->backup_status_top = c.y;
    account_place_status(app, st->backup_status_label, c.y);
}

// Reads the client's status, rewrites the three state lines, shows or hides the controls, and lays
// the screen out again if something that affects it changed. backup_frame calls it on each draw,
// before it decides on the focus.
void backup_status_text(app_ctx *app) {
    if (!app) return;
    kestrune_backup_status st;
    // Without a client the status stays zeroed, and the first line then reads "Recovery key: not
    // signed in".
    memset(&st, 0, sizeof st);
    if (app->client) kestrune_client_backup_status(app->client, &st);
    char line[BACKUP_LINE_SIZE];
    int entry = 1, actions = 0;
    backup_state_line(&st, app->client != nullptr, line, sizeof line, &entry, &actions);
    char texts[3][BACKUP_LINE_SIZE];
    memcpy(texts[0], line, sizeof texts[0]);
    // Integer division drops the milliseconds: 5999 becomes 5000. The age and the retry time are
    // thus worked out from a clock that moves in whole seconds.
    backup_last_line(&st, kestrune_client_wall_ms() / 1000 * 1000, texts[1], sizeof texts[1]);
    backup_third_line(&st, texts[2], sizeof texts[2]);
    const bool lines_changed = memcmp(texts, backup_of(app)->backup_state_texts, sizeof texts) != 0;
    if (lines_changed) memcpy(backup_of(app)->backup_state_texts, texts, sizeof texts);
    if (backup_built(app)) {
        snprintf(line, sizeof line, "Include direct messages: %s", st.include_dms ? "on" : "off");
        q_gui_button_set_label(app->gui, backup_of(app)->backup_dm_button, line);
        for (int id :
             {backup_of(app)->backup_key_label, backup_of(app)->backup_key_field, backup_of(app)->backup_use_button})
            set_visible(app, id, entry);
        for (int id : {backup_of(app)->backup_now_button, backup_of(app)->backup_newkey_button,
                       backup_of(app)->backup_restore_button})
            set_visible(app, id, actions);
        // This button follows the presence of a key, not the actions flag: a key that was replaced
        // on another device can still be shown here while the new one is asked for.
        set_visible(app, backup_of(app)->backup_show_button, st.recovery_key_present != 0);
        set_visible(app, backup_of(app)->backup_dm_button, true);
    }
    const int has_key = st.recovery_key_present ? 1 : 0;
    if (entry != backup_of(app)->backup_shown_entry || has_key != backup_of(app)->backup_shown_has_key ||
        lines_changed) {
        // Must be stored before the layout runs, because backup_layout reads backup_shown_entry to
        // decide whether the key field gets a place.
        backup_of(app)->backup_shown_entry = entry;
        backup_of(app)->backup_shown_has_key = has_key;
        backup_layout(app);
    }
    // The client keeps reporting the rejected key on later frames, so the error is written only
    // into an empty status line and does not replace a newer message.
    if (st.typed_restore_result < 0 && !app->status_text[0]) status_set(app, STATUS_ERROR, kRejected);
}

namespace {

/* Whether ev answers the request kept in *request (then forgotten). */
bool answers(const kc_event *ev, uint32_t kind, uint64_t *request) {
    // A stored request of 0 means nothing is awaited. With 7 stored, an event numbered 6 is turned
    // down and the 7 stays; the matching event clears it, so a repeated answer is not taken twice.
    if (ev->kind != kind || !*request) return false;
    if (ev->request != (*request == BACKUP_CHECK_AT_SIGNIN ? 0 : *request)) return false;
    *request = 0;
    return true;
}

// Matches the opening words of an information message, so that an answer clears just the line its
// own request put up and not an error shown since. The callers' words must agree with the texts
// set in the button handlers: rewording "Backing up…" there alone would leave the line standing.
bool status_starts(const app_ctx *app, const char *text) {
    return app->status_kind == STATUS_INFO && strncmp(app->status_text, text, strlen(text)) == 0;
}

}  // namespace

// Takes the events that answer this module's own requests. It returns 1 when the event was used
// and released, and 0 when it is left untouched for someone else.
int backup_take(app_ctx *app, kc_event *ev) {
    if (!app || !ev) return 0;
    backup_state *st = backup_of(app);
    if (!st) return 0;
    // Read up front, because each branch releases the event before it looks at the result.
    const int32_t result = ev->result;
    if (answers(ev, KC_EVENT_BACKUP, &st->backup_progress_request)) {
        kc_event_release(ev);
        /* The state lines say how it went. */
        if (status_starts(app, "Backing up") || status_starts(app, "Deleting every backup"))
            status_set(app, STATUS_INFO, nullptr);
        return 1;
    }
    // A key that checks out starts the restore whichever screen is open; only the message depends
    // on the backups screen being shown, since the screen is tested last in the condition.
    if (answers(ev, KC_EVENT_RECOVERY_KEY_CHECK, &st->backup_key_check_request)) {
        kc_event_release(ev);
        /* A key that opens nothing is told by the state (backup_status_text). */
        if (result == 0 && app->client && kestrune_client_restore_begin(app->client) == 0 &&
            app->screen == SCREEN_BACKUP)
            status_set(app, STATUS_INFO, kKeyAccepted);
        return 1;
    }
    if (answers(ev, KC_EVENT_RECOVERY_KEY, &st->backup_newkey_request)) {
        kc_event_release(ev);
        // Tells whether the line set by backup_new_key_cb still stands. A failure is also reported
        // without it when the backups screen is open.
        const bool announced = status_starts(app, "Making a new recovery key");
        if (result == 0) {
            // The new key has not been shown yet. Clearing this mark lets backup_poll open the key
            // screen again once the client reports that the key still has to be written down.
            rkshow_of(app)->rkshow_prompted = 0;
            /* The key's state line says it is not saved yet. */
            if (announced) status_set(app, STATUS_INFO, nullptr);
        } else if (announced || app->screen == SCREEN_BACKUP) {
            /* The state lines read as before the tap, so only this line
             * tells the user the tap came to nothing. */
            status_set(app, STATUS_ERROR, kNewKeyFailed);
        }
        return 1;
    }
    return 0;
}

// The order matters: the field is wiped first, the state text is refreshed next because it decides
// whether the field shows, and the focus follows from that. The rule is drawn last, over both
// windows.
void backup_frame(app_ctx *app) {
    if (!app) return;
    if (app->gui && backup_win(app) < 0) backup_build(app);
    if (!backup_built(app)) return;
    /* Opened afresh (from settings, home or the restore prompt): the key
     * field starts empty. */
    const bool entered = backup_of(app)->backup_clear_key_field != 0;
    if (entered) {
        form_wipe_widget(app, backup_of(app)->backup_key_field);
        backup_of(app)->backup_clear_key_field = 0;
    }
    backup_status_text(app);
    /* Asked for the key, the user types or pastes it at once, as on the
     * other forms; the field shows only while it is asked for. */
    if (entered && backup_of(app)->backup_shown_entry == 1) q_gui_set_focus(app->gui, backup_of(app)->backup_key_field);
    // The status text can change between two layouts, so its label is placed again on each draw.
    account_place_status(app, backup_of(app)->backup_status_label, backup_of(app)->backup_status_top);
    q_gui_draw(app->gui);
    draw_rule(app, app->header_window[SCREEN_BACKUP]);
}

// Shared by the button and the Enter key. The client first checks the form of the key; whether it
// opens this account's backups comes later as an event, which backup_take picks up.
void backup_use_key(app_ctx *app) {
    if (!app || !backup_built(app) || !app->client) return;
    /* Enter asks for the key only while its field is shown: without it
     * "Type or paste your recovery key." names a field nobody can see. */
    if (backup_of(app)->backup_shown_entry != 1) return;
    const char *text = q_gui_textarea_get_text(app->gui, backup_of(app)->backup_key_field);
    if (!text[0]) {
        status_set(app, STATUS_ERROR, "Type or paste your recovery key.");
        return;
    }
    const int r = kestrune_client_set_recovery_key(app->client, text);
    // -2 is a key of the right shape with a mistake in it; other non-zero results mean the text is
    // no recovery key at all. The field is left as it is in both cases, so the user can correct
    // it.
    if (r == -2) {
        status_set(app, STATUS_ERROR, "That key has a typo: check each group of four.");
    } else if (r != 0) {
        status_set(app, STATUS_ERROR, "That is not a recovery key: it has 14 groups of 4.");
    } else {
        // The client has the key now, so the typed copy is overwritten in the field and dropped
        // from the toolkit's text cache.
        form_wipe_widget(app, backup_of(app)->backup_key_field);
        q_gui_text_cache_wipe();
        // With this number kept, backup_take recognises the answer and starts the restore.
        backup_of(app)->backup_key_check_request = kestrune_client_last_request(app->client);
        status_set(app, STATUS_INFO, "Checking the key…");
    }
}

void backup_use_key_cb(int id, void *user_data) {
    (void)id;
    backup_use_key(app_of(user_data));
}

void backup_now_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app || !app->client) return;
    // The message and the request number are set only if the client accepted the call, so no
    // "Backing up…" is left waiting for an event that will not come.
    if (kestrune_client_backup_now(app->client) == 0) {
        backup_progress_begin(app);
        status_set(app, STATUS_INFO, "Backing up…");
    }
}

void backup_dm_toggle_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app || !app->client) return;
    kestrune_backup_status st;
    // The switch is read from the client and not from the button's label. st keeps the value from
    // before the change, so the message below goes by the old setting: include_dms 1 means it is
    // now being turned off.
    kestrune_client_backup_status(app->client, &st);
    /* The engine takes the switch from any client it was given. */
    (void)kestrune_client_set_backup_dms(app->client, st.include_dms ? 0 : 1);
    backup_progress_begin(app);
    status_set(app, STATUS_INFO,
               st.include_dms ? "Deleting every backup that held direct messages, then backing up without them. A "
                                "copy someone already took cannot be deleted."
                              : "Backing up with direct messages…");
}

void backup_show_key_cb(int id, void *user_data) {
    (void)id;
    rkshow_open(app_of(user_data));
}

// Takes two taps: the first arms the button and shows the warning, the second makes the request.
// Opening the screen or going back disarms it.
void backup_new_key_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app || !app->client) return;
    if (!backup_of(app)->backup_newkey_armed) {
        backup_of(app)->backup_newkey_armed = 1;
        status_set(app, STATUS_WARNING,
                   "Tap again for a new key: the old one stops opening new backups, and you must save the new one. "
                   "Copies of old backups someone kept still open with the old key.");
        return;
    }
    // Disarmed before the request goes out, so another new key needs the warning and two taps
    // again, whether or not this call succeeds.
    backup_of(app)->backup_newkey_armed = 0;
    if (kestrune_client_request_new_recovery_key(app->client) != 0) return;
    backup_of(app)->backup_newkey_request = kestrune_client_last_request(app->client);
    status_set(app, STATUS_INFO, "Making a new recovery key…");
}

void backup_restore_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app || !app->client) return;
    if (kestrune_client_restore_begin(app->client) == 0) status_set(app, STATUS_INFO, kRestoring);
}

/* ---- the recovery-key screen ---- */

void rkshow_open(app_ctx *app) {
    if (!app || !fetch_key(app)) return;
    // Opening the key screen while it already shows must not alter the way back. From the backups
    // screen it returns there, from anywhere else to the roster.
    if (app->screen != SCREEN_RKSHOW)
        rkshow_of(app)->rkshow_return = app->screen == SCREEN_BACKUP ? SCREEN_BACKUP : SCREEN_ROSTER;
    rkshow_of(app)->rkshow_refresh = 1;
    app->screen = SCREEN_RKSHOW;
}

void rkshow_layout(app_ctx *app) {
    if (!app || !rkshow_built(app)) return;
    Q_GUI_CTX *gui = app->gui;
    rkshow_state *st = rkshow_of(app);
    const ui_frame_metrics m = account_metrics(app);
    account_place_pinned(app, app->header_window[SCREEN_RKSHOW], rkshow_win(app), &m);
    (void)ui_header_place(&st->rkshow_header, gui, &m, kRkshowTitle);
    ui_column c;
    ui_column_begin(&c, &m, m.margin);
    (void)ui_column_place_text(&c, gui, st->rkshow_para, kRkshowParagraph);
    // The key label holds RKSHOW_LINES lines with a blank one between neighbours, as
    // fill_key_lines writes them: four lines would need 2 * 4 - 1 = 7 line heights.
    ui_column_place(&c, gui, st->rkshow_key_label, (float)(2 * RKSHOW_LINES - 1) * m.line_h);
    ui_column_place_buttons(&c, gui, &st->rkshow_copy_button, 1, 0);
    ui_column_place_field(&c, gui, st->rkshow_confirm_label, st->rkshow_confirm_field, 0);
    const int row[] = {st->rkshow_saved_button, st->rkshow_later_button};
    ui_column_place_buttons(&c, gui, row, 2, 0);
    st->rkshow_status_top = c.y;
    account_place_status(app, st->rkshow_status_label, c.y);
}

void rkshow_frame(app_ctx *app) {
    if (!app) return;
    if (app->gui && rkshow_win(app) < 0) rkshow_build(app);
    if (!rkshow_built(app)) return;
    // Runs once for each opening. Repeating it on every frame would wipe the confirm field while
    // the user is typing in it.
    if (rkshow_of(app)->rkshow_refresh) {
        fill_key_lines(app);
        form_wipe_widget(app, rkshow_of(app)->rkshow_confirm_field);
        /* What the screen asks of the user is its last group: the keyboard
         * goes there, as on the other forms. */
        q_gui_set_focus(app->gui, rkshow_of(app)->rkshow_confirm_field);
        app->status_text[0] = 0;
        rkshow_of(app)->rkshow_refresh = 0;
    }
    account_place_status(app, rkshow_of(app)->rkshow_status_label, rkshow_of(app)->rkshow_status_top);
    q_gui_draw(app->gui);
    draw_rule(app, app->header_window[SCREEN_RKSHOW]);
}

void rkshow_copy_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app || !rkshow_of(app)->rkshow_key_text || !rkshow_of(app)->rkshow_key_text[0]) return;
    // The key goes to the clipboard in plain text, and only its digest is kept beside it. Copying
    // again replaces the digest and moves the deadline forward.
    clipboard_set(app, rkshow_of(app)->rkshow_key_text);
    key_digest(rkshow_of(app)->rkshow_key_text, rkshow_of(app)->rkshow_clip_digest);
    rkshow_of(app)->rkshow_clip_pending = 1;
    // backup_clipboard_tick compares this with the same clock and takes the copy back once it is
    // reached.
    rkshow_of(app)->rkshow_clip_deadline = app_clock() + RKSHOW_CLIPBOARD_SECONDS;
    app_frame_at(app, rkshow_of(app)->rkshow_clip_deadline); /* taken back on time, the window idle or not */
    status_set(app, STATUS_INFO, "Copied. Paste it into your password manager, then type the last group below.");
}

// Compares the typed group with the key in the block. A wrong or empty entry leaves the screen as
// it is apart from the message, so the user can look at the key and try again.
void rkshow_confirm(app_ctx *app) {
    if (!app || !rkshow_built(app) || !rkshow_of(app)->rkshow_key_text || !rkshow_of(app)->rkshow_key_text[0]) return;
    switch (rkshow_check_group(rkshow_of(app)->rkshow_key_text,
                               q_gui_textarea_get_text(app->gui, rkshow_of(app)->rkshow_confirm_field))) {
        case RKSHOW_GROUP_EMPTY:
            status_set(app, STATUS_ERROR, "Type the last group of four characters above to confirm you saved the key.");
            return;
        case RKSHOW_GROUP_MISMATCH:
            status_set(app, STATUS_ERROR, "That is not the last group of your key. Check what you saved.");
            return;
        default:
            break;
    }
    if (app->client) kestrune_client_recovery_key_saved(app->client);
    // Leaving blanks the status line, so the success notice has to come after it.
    rkshow_leave(app);
    status_notice(app, STATUS_SUCCESS, "Recovery key saved.");
}

void rkshow_saved_cb(int id, void *user_data) {
    (void)id;
    rkshow_confirm(app_of(user_data));
}

// The single way out for Later, Back and a confirmed key: it wipes the block, the label and the
// confirm field before the screen changes. A copy on the clipboard is not touched here and can
// still be pasted until its deadline.
void rkshow_leave(app_ctx *app) {
    if (!app) return;
    wipe_key(app);
    wipe_rkshow_widgets(app);
    status_set(app, STATUS_INFO, "");
    app->screen = rkshow_of(app)->rkshow_return == SCREEN_BACKUP ? SCREEN_BACKUP : SCREEN_ROSTER;
}

void rkshow_later_cb(int id, void *user_data) {
    (void)id;
    rkshow_leave(app_of(user_data));
}

/* ---- the poll, sign-out and exit ---- */

void backup_poll(app_ctx *app, const kestrune_backup_status *status) {
    if (!app || !app->client || !status) return;
    const kestrune_backup_status &st = *status;
    /* Another of the user's devices handed the key over after the prompt:
     * there is nothing left to type, and the prompt would ask for it on
     * every screen the line shows on. */
    if (st.recovery_key_present && app->status_kind == STATUS_INFO && strcmp(app->status_text, kRestorePrompt) == 0)
        status_set(app, STATUS_INFO, nullptr);
    /* A restore that ended is told by the third state line; the line
     * saying it runs would stay behind it for good. The frame's status was
     * read before this frame's answers and clicks, which may have started
     * a new restore since (that clears the finished flag at once): only
     * the state read now counts. */
    if (st.restore_finished && app->status_kind == STATUS_INFO &&
        (strcmp(app->status_text, kRestoring) == 0 || strcmp(app->status_text, kKeyAccepted) == 0)) {
        kestrune_backup_status now;
        kestrune_client_backup_status(app->client, &now);
        if (now.restore_finished) status_set(app, STATUS_INFO, nullptr);
    }
    app->backup_restorable =
        st.escrow_answered && st.escrow_present && !st.recovery_key_present && !st.restore_finished ? 1 : 0;
    // Prompts open from the roster only, so they do not pull the user out of another screen; the
    // upkeep above runs on whatever screen is open.
    if (app->screen != SCREEN_ROSTER || !app->backup_prompts_enabled) return;
    if (st.write_down_pending && !rkshow_of(app)->rkshow_prompted) {
        // Marked before the key is fetched, so the prompt is tried once; a new key or signing out
        // clears the mark.
        rkshow_of(app)->rkshow_prompted = 1;
        if (fetch_key(app)) {
            rkshow_of(app)->rkshow_return = SCREEN_ROSTER;
            rkshow_of(app)->rkshow_refresh = 1;
            app->screen = SCREEN_RKSHOW;
        }
        // Returning here keeps the restore prompt from being handled in the same call.
        return;
    }
    if (st.escrow_answered && !st.recovery_key_present && st.escrow_present &&
        !backup_of(app)->backup_restore_prompted) {
        // Asked once per sign-in: backup_sign_out clears the mark for the next account.
        backup_of(app)->backup_restore_prompted = 1;
        (void)kestrune_client_restore_decline(app->client);
        // The user came from the roster, so Back must lead there and not to the settings screen of
        // an earlier visit.
        backup_of(app)->backup_from_settings = 0;
        go_backup_screen(app);
        status_set(app, STATUS_INFO, kRestorePrompt);
    }
}

void backup_clipboard_tick(app_ctx *app) {
    if (!app || !rkshow_of(app)->rkshow_clip_pending || app_clock() < rkshow_of(app)->rkshow_clip_deadline) return;
    clipboard_take_back(app);
}

// Drops what belongs to the account: awaited requests, prompt marks, the key and its copies. It
// covers the key screen as well, so rkshow_module needs no sign-out entry of its own.
void backup_sign_out(app_ctx *app) {
    if (!app) return;
    // With the three numbers at 0, late answers to this account's requests are no longer matched
    // by backup_take.
    backup_of(app)->backup_key_check_request = 0;
    backup_of(app)->backup_newkey_request = 0;
    backup_of(app)->backup_progress_request = 0;
    backup_of(app)->backup_restore_prompted = 0;
    app->backup_restorable = 0;
    rkshow_of(app)->rkshow_prompted = 0;
    // Called directly and not through the tick, so a copied key is taken back now even if its
    // deadline lies ahead.
    clipboard_take_back(app);
    wipe_key(app);
    /* A key typed for a restore and never used belongs to this account. */
    if (backup_built(app)) form_wipe_widget(app, backup_of(app)->backup_key_field);
    wipe_rkshow_widgets(app);
}

// Exit needs the same wiping as sign-out. The emptied block itself is freed later by
// rkshow_release.
void backup_shutdown(app_ctx *app) {
    if (!app) return;
    backup_sign_out(app);
}

namespace {

/* The record goes: the key's block (wiped by then) with it. */
void rkshow_release(app_ctx *app) {
    rkshow_state *st = rkshow_of(app);
    if (!st) return;
    if (st->rkshow_key_text) secure_free(st->rkshow_key_text);
    // Set to null so that a later key_block would allocate a new block and not write into freed
    // memory.
    st->rkshow_key_text = nullptr;
}

}  // namespace

namespace {

// The callback ignores the widget id, so -1 serves when no button was tapped.
void back_backup(app_ctx *app) { backup_back_cb(-1, app); }
/* The table's opener (a --goto, the restore offered in an empty chat):
 * Back returns to the settings screen only when it was opened there. */
void backup_open_here(app_ctx *app) { backup_open(app, app->screen == SCREEN_SETTINGS); }

/* Signed in and the server has not yet said whether the recovery key it
 * keeps is this device's: the screen still reads "Recovery key: checking…". */
int backup_loading(app_ctx *app) {
    // Without a client no answer is on its way, so the screen does not count as loading.
    if (!app || !app->client) return 0;
    kestrune_backup_status st;
    memset(&st, 0, sizeof st);
    kestrune_client_backup_status(app->client, &st);
    return st.escrow_answered ? 0 : 1;
}

}  // namespace

// Connects the backups screen to the app's screen table. Its take entry also handles the answer to
// a new-key request, which resets the prompt of the key screen. backup_poll is not entered here,
// as it needs a status besides the app.
const screen_module backup_module = {
    .screen = SCREEN_BACKUP,
    .goto_name = "backup",
    .window_name = "backup",
    .window_owner = SCREEN_BACKUP,
    .is_form = 1,
    .open = backup_open_here,
    .frame = backup_frame,
    .layout = backup_layout,
    .enter = backup_use_key,
    .back = back_backup,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = backup_take,
    .init = backup_init,
    .release = nullptr,
    .loading = backup_loading,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = backup_sign_out,
    .conv_opened = nullptr,
    .open_about = nullptr,
};

// Connects the key screen. Enter confirms the typed group and Back leaves through the wipe. It has
// a release entry because its record owns the secure block, which would otherwise stay allocated.
const screen_module rkshow_module = {
    .screen = SCREEN_RKSHOW,
    .goto_name = "rkshow",
    .window_name = "rkshow",
    .window_owner = SCREEN_RKSHOW,
    .is_form = 1,
    .open = rkshow_open,
    .frame = rkshow_frame,
    .layout = rkshow_layout,
    .enter = rkshow_confirm,
    .back = rkshow_leave,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = rkshow_init,
    .release = rkshow_release,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
