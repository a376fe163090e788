/*
 * Lists the signed-in user's devices, renames this one, revokes others and asks about newly
 * signed-in ones. A frame posts a look-up when the list is marked as not requested, the take hook
 * stores the matching answer, and later frames draw rows from that stored copy. Changes to the
 * account do not edit the copy: they mark it stale so that the next frame fetches it again.
 * Revokes pass through a confirming question that carries the device's keys as plain bytes, so the
 * answer does not depend on the list still being loaded. New-device notices wait in a queue that
 * the poll step empties one question at a time, whatever screen shows.
 */
#include "devices.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "account_frame.h"
#include "draw_kit.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "text_rules.h"
#include "theme.h"

namespace {

constexpr char kTitle[] = "Devices";
constexpr char kRevokeExplanation[] = "It is signed out and cannot sign in again.";
constexpr char kNoticeExplanation[] = "If it was not you, revoke it and change your password.";
/* "05 Mar 14:02" and its NUL, with room for any locale's month. */
constexpr size_t kWhenSize = 32;
/* The longest name the field takes, in bytes (the client cuts a name to 63). */
constexpr size_t kNameFieldMax = 63;
/* What a revoke's question carries: the device's two keys and its name. */
struct revoke_target {
    uint8_t keys[64];
    char name[DEVICES_NAME_SIZE];
};
static_assert(sizeof(revoke_target) <= APP_QUESTION_DATA_SIZE, "a revoke's target fits its question");
void ask_revoke(app_ctx *app, const revoke_target &target);
revoke_target target_of(const kestrune_device_entry &d);

app_ctx *app_of(void *user_data) { return static_cast<app_ctx *>(user_data); }

int window_of(const app_ctx *app) { return app->screen_window[SCREEN_DEVICES]; }

bool built(const app_ctx *app) { return app->gui && window_of(app) >= 0; }

// Shared by the header that is built and the header that is only measured in header_bottom, so
// both come to the same height.
const ui_header_action kRefresh = {"Refresh", UI_BUTTON_SECONDARY, devices_refresh_cb};

/* The y under the header. */
float header_bottom(const app_ctx *app) {
    const ui_frame_metrics m = account_metrics(app);
    ui_header_layout l;
    ui_header_compute(&m, 1, kTitle, &kRefresh, 1, &l);
    return l.bottom;
}

/* The name field's block under the header: its label, the field and
 * "Save name", then the name's message when there is one; the y under it. */
float name_block(app_ctx *app, bool place) {
    const ui_frame_metrics m = account_metrics(app);
    ui_column c;
    ui_column_begin(&c, &m, header_bottom(app));
    devices_state *st = devices_of(app);
    // Both branches must move the column by the same amount. The first places real widgets; the
    // second only measures, for drawing code that needs the y below the block and for the time
    // before the window exists. A widget added to one branch needs its counterpart in the other,
    // or the rows overlap the field.
    if (place && built(app)) {
        ui_column_place_field(&c, app->gui, st->devices_name_label, st->devices_name_field, 0);
        ui_column_place_buttons(&c, app->gui, &st->devices_save_button, 1, 0);
    } else {
        ui_rect label;
        (void)ui_column_field(&c, 0, &label);
        const char *labels[] = {"Save name"};
        ui_rect b;
        (void)ui_column_buttons(&c, labels, 1, 0, &b);
    }
    return c.y;
}

void devices_build(app_ctx *app) {
    const int win = screen_window_add(app, SCREEN_DEVICES, "devices");
    if (win < 0) return;
    devices_state *st = devices_of(app);
    (void)ui_header_build(&st->devices_header, app->gui, win, devices_back_cb, &kRefresh, 1, app);
    st->devices_title_label = st->devices_header.title;
    st->devices_back_button = st->devices_header.back;
    st->devices_refresh_button = st->devices_header.actions[0];
    st->devices_name_label = ui_frame_add_text(app->gui, win, "This device's name", UI_STYLE_MUTED);
    // The rectangle is a placeholder; devices_layout at the end of this function gives the field
    // its real place.
    st->devices_name_field = q_gui_add_textarea(app->gui, win, 0, 0, 10, 10, 0, kNameFieldMax, nullptr, app);
    screen_widget_style(app, st->devices_name_field, UI_STYLE_INPUT);
    st->devices_save_button =
        ui_frame_add_button(app->gui, win, "Save name", UI_BUTTON_SECONDARY, devices_save_name_cb, app);
    devices_layout(app);
}

void draw_muted(const app_ctx *app, float y, const char *text) {
    const ui_frame_metrics m = account_metrics(app);
    ui_column c;
    ui_column_begin(&c, &m, y);
    (void)ui_column_draw_text(&c, (unsigned)theme_slot::text_muted, text);
}

/* The kind of the revoke message: success for a revoke done. */
int result_kind(int result) { return result == DEVICES_RESULT_REVOKED ? UI_STATUS_SUCCESS : UI_STATUS_ERROR; }

/* Posts the own account's look-up while no other look-up is pending and
 * the connection is up (one posted while it is down would be answered only
 * after the reconnect, when the wait for it ran out long ago); marks the
 * list requested all the same when the client refuses it. */
void request_list(app_ctx *app) {
    // devices_requested is a latch: without it each frame would post another look-up. When another
    // look-up is pending or the client is not signed in, the latch stays open and the next frame
    // tries again.
    if (devices_of(app)->devices_requested || lookup_busy(app) || !client_signed_in_now(app->client)) return;
    if (kestrune_client_refresh_own_devices(app->client) == 0) {
        devices_of(app)->devices_lookup_request = kestrune_client_last_request(app->client);
        devices_of(app)->devices_lookup_time = app_clock();
        // Asks for a frame at the moment the wait runs out, so that devices_lookup_poll gets to
        // end it even when no input causes a frame.
        app_frame_at(app, devices_of(app)->devices_lookup_time + CHAT_START_TIMEOUT);
    }
    devices_of(app)->devices_requested = 1;
}

/* The list is asked for again on the next frame. */
void list_again(devices_state *st) {
    st->devices_requested = 0;
    // Clearing this is what lets the next answer in: devices_take stores a record only while none
    // is loaded.
    st->devices_loaded = 0;
    st->devices_seen_posted = 0;
}

/* The device's time as "05 Mar 14:02" of the local clock; "" when it does
 * not convert. */
void format_when(uint64_t seconds, char out[kWhenSize]) {
    const time_t t = (time_t)seconds;
    struct tm tm;
    // The cast back catches seconds that do not fit time_t. The other two tests catch a time with
    // no calendar form and a text that does not fit, after which strftime leaves the buffer's
    // contents undefined, so it is emptied here.
    if ((uint64_t)t != seconds || !localtime_r(&t, &tm) || strftime(out, kWhenSize, "%d %b %H:%M", &tm) == 0)
        out[0] = 0;
}

/* Appends " · " and part to the line (nothing for an empty part). */
void join(char *line, size_t size, const char *part) {
    if (!part || !part[0]) return;
    const size_t n = strlen(line);
    // With no room for even one more character the line stays as it is. The separator is written
    // only after existing text: "New" and "primary" give "New · primary", while "primary" on an
    // empty line stands alone.
    if (n + 1 >= size) return;
    (void)snprintf(line + n, size - n, "%s%s", n ? " · " : "", part);
}

/* The second line of a row. */
void row_detail(const kestrune_device_entry &d, const char *second, bool mine, char *out, size_t size) {
    // The parts run from mark to role to dates, for example "New · added 05 Mar 14:02 · online
    // now". Absent parts are skipped by join, so no stray separator appears.
    out[0] = 0;
    if (d.is_new) join(out, size, "New");
    join(out, size, second);
    char when[kWhenSize], added[kWhenSize + 8] = "";
    format_when(d.added, when);
    // An added time of 0 means there is none to show; without this test the row would give the
    // start of the epoch as its date.
    if (d.added && when[0]) (void)snprintf(added, sizeof added, "added %s", when);
    join(out, size, added);
    if (mine) return; /* this device is here now */
    char seen[48] = "";
    if (d.online)
        join(out, size, "online now");
    else if (d.last_seen &&
             format_last_seen((int64_t)d.last_seen, (int64_t)(kestrune_client_wall_ms() / 1000), seen, sizeof seen))
        join(out, size, seen);
}

/* The new devices the loaded list shows are seen now: the client is told
 * once per load (the marks stay on this copy of the list). */
void report_seen(app_ctx *app) {
    devices_state *st = devices_of(app);
    // This runs after each drawing of the rows, so the flag keeps it to one report per load.
    // list_again resets it, since a fresh list may hold new marks.
    if (st->devices_seen_posted || !st->devices_loaded) return;
    uint8_t keys[DEVICES_ROWS_MAX][64];
    size_t n = 0;
    const uint64_t count = std::min<uint64_t>(st->devices_record.device_count, DEVICES_ROWS_MAX);
    for (uint64_t i = 0; i < count; i++) {
        const kestrune_device_entry &d = st->devices_record.devices[i];
        if (!d.is_new) continue;
        // Same order as in revoke_target: device key first, signing key second, 64 bytes per
        // device with no gap.
        memcpy(keys[n], d.device_key, 32);
        memcpy(keys[n] + 32, d.signing_key, 32);
        n++;
    }
    // Set even when no device is new, so the list is not searched again on each frame.
    st->devices_seen_posted = 1;
    if (n) (void)kestrune_client_own_devices_seen(app->client, keys, n);
}

void draw_rows(app_ctx *app, const uint8_t *own_key, float y) {
    const ui_frame_metrics fm = account_metrics(app);
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = fm.margin;
    const float w = (float)app->display_w - 2 * fm.margin;
    devices_row rows[DEVICES_ROWS_MAX];
    const int n = devices_rows(app, own_key, y, rows, DEVICES_ROWS_MAX);
    const theme_rgb t = theme_color(theme_slot::text), m = theme_color(theme_slot::text_muted);
    const theme_rgb fresh = theme_color(theme_slot::warning);
    for (int i = 0; i < n; i++) {
        const devices_row &r = rows[i];
        draw_panel(x0, r.y, w, r.h);
        // Leaves 12 of padding on the left, 12 before the button, the button's 100 * s, and 12 on
        // the right. With s = 1 and w = 600 the text gets 464 and ends at 476, while the button
        // starts at 488.
        const float text_w = r.revoke ? w - 36 - 100 * s : w - 24;
        draw_text_fit(app->fonts.font, x0 + 12, r.y + 8, text_w, t.r, t.g, t.b, r.name);
        const theme_rgb &c = r.is_new ? fresh : m;
        draw_text_fit(app->fonts.font, x0 + 12, r.y + 8 + lh, text_w, c.r, c.g, c.b, r.detail);
        // While a revoke waits for its answer no row offers a button, so a second one cannot
        // replace the request id that devices_take is waiting for.
        if (!r.revoke || devices_of(app)->devices_revoke_request) continue;
        if (!ui_button_kind(app->fonts.font, r.revoke_x, r.revoke_y, 100 * s, fm.button_h, "Revoke", &app->ui_mouse,
                            UI_BUTTON_DANGER))
            continue;
        // The click is used up here, so that nothing drawn later in this frame, such as the
        // question it opens, takes it as its own.
        app->ui_mouse.clicked = 0;
        revoke_target target = target_of(devices_of(app)->devices_record.devices[r.index]);
        // Replaces the plain display name, so that for two devices of the same name the question
        // shows the key start that told their rows apart.
        screen_copy_cut(target.name, sizeof target.name, r.name); /* as the row names it */
        ask_revoke(app, target);
    }
    report_seen(app);
}

/* Fills the name field with this device's name from the loaded list, once
 * per opening, unless the user is typing in it. */
void fill_name(app_ctx *app, const uint8_t *own_key) {
    devices_state *st = devices_of(app);
    if (st->devices_name_filled || !st->devices_loaded || !own_key || !built(app)) return;
    // Returns without setting the filled flag, so the name is put in on a later frame once the
    // field has lost the keyboard, and what the user is typing is not overwritten.
    if (q_gui_get_focus(app->gui) == st->devices_name_field) return;
    const uint64_t count = std::min<uint64_t>(st->devices_record.device_count, DEVICES_ROWS_MAX);
    for (uint64_t i = 0; i < count; i++)
        if (memcmp(st->devices_record.devices[i].device_key, own_key, 32) == 0)
            (void)q_gui_textarea_set_text(app->gui, st->devices_name_field, st->devices_record.devices[i].name);
    st->devices_name_filled = 1;
}

void revoke_answer(app_ctx *app, const uint8_t *data) {
    revoke_target target;
    // Copied rather than cast, because the question's data is a bare byte buffer with no promise
    // of alignment for the struct.
    memcpy(&target, data, sizeof target);
    devices_state *st = devices_of(app);
    // Checked again at the answer, because the client may have gone or another revoke may have
    // been posted while the question was open.
    if (!app->client || st->devices_revoke_request) return;
    if (kestrune_client_revoke_device(app->client, target.keys, target.keys + 32) != 0) {
        status_not_connected(app, 1);
        return;
    }
    st->devices_revoke_request = kestrune_client_last_request(app->client);
    // The message of an earlier revoke goes away now, so it is not read as the outcome of this
    // one.
    st->devices_result = DEVICES_RESULT_NONE;
}

/* "Revoke <name>?" about the target: the devices screen's own question
 * there, else one over whatever screen shows. */
void ask_revoke(app_ctx *app, const revoke_target &target) {
    char title[APP_QUESTION_TEXT_SIZE];
    (void)snprintf(title, sizeof title, "Revoke %s?", target.name);
    app_ask(app, title, kRevokeExplanation, nullptr, "Revoke", UI_BUTTON_DANGER,
            app->screen == SCREEN_DEVICES ? SCREEN_DEVICES : -1, revoke_answer, &target, sizeof target);
}

revoke_target target_of(const kestrune_device_entry &d) {
    revoke_target target;
    memcpy(target.keys, d.device_key, 32);
    memcpy(target.keys + 32, d.signing_key, 32);
    devices_display_name(&d, target.name);
    return target;
}

/* "Revoke…" of a notice: the revoke's own question. */
void notice_answer(app_ctx *app, const uint8_t *data) {
    // Choosing revoke in a notice only opens the confirming question with the same target; nothing
    // is sent to the client until that one is answered too.
    revoke_target target;
    memcpy(&target, data, sizeof target);
    ask_revoke(app, target);
}

/* The oldest new device not asked about yet, as a question over whatever
 * screen shows, when no other question is open. */
void notice_step(app_ctx *app) {
    devices_state *st = devices_of(app);
    /* What was announced belongs to the session of the client that told it. */
    if (st->devices_notice_client != app->client) st->devices_notice_count = 0;
    // An open question holds the queue back. Entries stay in place and are tried again at the next
    // poll.
    if (!app->signed_in || !st->devices_notice_count || app->back_ask != BACK_ASK_NONE) return;
    // Copied out before the shift, which overwrites slot 0. With three notices waiting, two
    // entries move down and the count becomes 2; with one, the move covers zero bytes.
    const kestrune_device_entry d = st->devices_notices[0];
    memmove(&st->devices_notices[0], &st->devices_notices[1],
            (size_t)(st->devices_notice_count - 1) * sizeof st->devices_notices[0]);
    st->devices_notice_count--;
    char title[APP_QUESTION_TEXT_SIZE];
    devices_notice_text(&d, kestrune_client_wall_ms() / 1000, title, sizeof title);
    const revoke_target target = target_of(d);
    app_ask(app, title, kNoticeExplanation, "OK", "Revoke…", UI_BUTTON_DANGER, -1, notice_answer, &target,
            sizeof target);
}

// With ids left at 0 an unbuilt widget would look like a real one, since zero and above counts as
// built.
void devices_init(app_ctx *app) {
    devices_state *st = devices_of(app);
    st->devices_header.window = st->devices_header.back = st->devices_header.title = -1;
    for (int &id : st->devices_header.actions)
        id = -1;
    st->devices_title_label = -1;
    st->devices_back_button = -1;
    st->devices_refresh_button = -1;
    st->devices_name_label = st->devices_name_field = st->devices_save_button = -1;
    st->devices_result = DEVICES_RESULT_NONE;
}

}  // namespace

devices_state *devices_of(app_ctx *app) {
    return static_cast<devices_state *>(app_screen_state(app, SCREEN_DEVICES, sizeof(devices_state)));
}

// The const is cast away because even a reader may be the first to ask for the record, which is
// made on first use.
const devices_state *devices_of(const app_ctx *app) { return devices_of(const_cast<app_ctx *>(app)); }

int devices_lookup_pending(const app_ctx *app) {
    const devices_state *st = devices_of(app);
    return st && st->devices_lookup_request ? 1 : 0;
}

void devices_lookup_forget(app_ctx *app) {
    // Only the id is dropped. An answer that still comes no longer matches in devices_take and is
    // left untouched there.
    if (devices_state *st = devices_of(app)) st->devices_lookup_request = 0;
}

const char *devices_result_text(int result) {
    switch (result) {
        case DEVICES_RESULT_REVOKED:
            return "Device revoked.";
        case DEVICES_RESULT_NO_SUCH:
            return "No such device (already revoked?).";
        case DEVICES_RESULT_REFUSED:
            return "That device cannot be revoked.";
        default:
            // Covers "no result yet" and unknown codes alike. Callers take the null as "no
            // message": no line is drawn, no height is added for it and no notice is raised.
            return nullptr;
    }
}

void devices_display_name(const kestrune_device_entry *d, char out[DEVICES_NAME_SIZE]) {
    if (!out) return;
    out[0] = 0;
    if (!d) return;
    // The name's length is bounded by its array, so a name that fills it without a NUL is not read
    // past its end. A nameless device is called by its first four key bytes: 0a 1b 2c 3d gives
    // "Device 0a1b2c3d".
    if (d->name[0])
        screen_copy_cut(out, DEVICES_NAME_SIZE, d->name, strnlen(d->name, sizeof d->name));
    else
        (void)snprintf(out, DEVICES_NAME_SIZE, "Device %02x%02x%02x%02x", d->device_key[0], d->device_key[1],
                       d->device_key[2], d->device_key[3]);
}

void devices_notice_text(const kestrune_device_entry *d, uint64_t now_s, char *out, size_t size) {
    if (!d || !out || !size) return;
    char name[DEVICES_NAME_SIZE], when[kWhenSize];
    devices_display_name(d, name);
    // A device without an added time is dated with the caller's present time, as the notice is
    // about a sign-in that was just announced.
    format_when(d->added ? d->added : now_s, when);
    if (when[0])
        (void)snprintf(out, size, "New device signed in: %s, %s", name, when);
    else
        (void)snprintf(out, size, "New device signed in: %s", name);
}

void devices_ask_revoke(app_ctx *app, const kestrune_device_entry *d) {
    if (!app || !d) return;
    ask_revoke(app, target_of(*d));
}

void devices_save_name(app_ctx *app) {
    if (!app || !built(app)) return;
    devices_state *st = devices_of(app);
    const char *typed = q_gui_textarea_get_text(app->gui, st->devices_name_field);
    // A missing client counts as a failure with -1, which ends in the "Not connected." note.
    // Whether a name is acceptable is left to the client, so an empty field is passed on as "".
    const int rc = app->client ? kestrune_client_set_device_name(app->client, typed ? typed : "") : -1;
    const char *note = rc == 0                        ? "Name saved."
                       : rc == KC_DEVICE_NAME_INVALID ? "Give this device a name."
                                                      : "Not connected.";
    screen_copy_cut(st->devices_name_note, sizeof st->devices_name_note, note);
    st->devices_name_note_kind = rc == 0 ? STATUS_SUCCESS : STATUS_ERROR;
    if (rc == 0) {
        list_again(st);
        // Lets fill_name put the name from the reloaded list back into the field, so the user sees
        // it as it was stored, for example if it was shortened.
        st->devices_name_filled = 0;
    }
}

void devices_save_name_cb(int id, void *user_data) {
    (void)id;
    devices_save_name(app_of(user_data));
}

void devices_open(app_ctx *app) {
    if (!app) return;
    devices_state *st = devices_of(app);
    list_again(st);
    st->devices_revoke_request = 0;
    st->devices_result = DEVICES_RESULT_NONE;
    st->devices_name_filled = 0;
    st->devices_name_note[0] = 0;
    app->screen = SCREEN_DEVICES;
}

void devices_layout(app_ctx *app) {
    if (!app || !built(app)) return;
    q_gui_window_set_rect(app->gui, window_of(app), 0, 0, (float)app->display_w, (float)app->display_h);
    const ui_frame_metrics m = account_metrics(app);
    (void)ui_header_place(&devices_of(app)->devices_header, app->gui, &m, kTitle);
    (void)name_block(app, true);
}

void devices_back_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (app) app->screen = SCREEN_SETTINGS;
}

void devices_refresh_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    list_again(devices_of(app));
}

void devices_lookup_poll(app_ctx *app) {
    if (!app) return;
    // Notices come first because the returns below concern only the look-up, and a question must
    // come up even when no list was asked for.
    notice_step(app);
    /* Nothing answers a revoke of a client that is gone. */
    if (!app->client) devices_of(app)->devices_revoke_request = 0;
    if (!devices_of(app)->devices_lookup_request) return;
    if (!app->client || app_clock() - devices_of(app)->devices_lookup_time > CHAT_START_TIMEOUT) {
        // After a timeout devices_requested stays 1, so the list is not asked for again by itself;
        // Refresh or opening the screen again does that. Losing the connection, handled below,
        // does reopen the request.
        devices_of(app)->devices_lookup_request = 0;
    } else if (!client_signed_in_now(app->client)) {
        /* The connection that was to answer it is gone: the list is asked
         * for again once the next one is signed in. */
        devices_of(app)->devices_lookup_request = 0;
        if (!devices_of(app)->devices_loaded) devices_of(app)->devices_requested = 0;
    }
}

int devices_take(app_ctx *app, kc_event *ev) {
    if (!app || !ev) return 0;
    devices_state *st = devices_of(app);
    if (!st) return 0;
    if (ev->kind == KC_EVENT_NEW_DEVICE) {
        /* Asked about one at a time (the poll); the oldest wait first. */
        const auto *d = static_cast<const kestrune_device_entry *>(ev->data);
        // The queue is emptied when the client has changed, before the new owner is noted: entries
        // of an earlier session must not mix with those of this one.
        if (st->devices_notice_client != app->client) st->devices_notice_count = 0;
        st->devices_notice_client = app->client;
        // Stops at the queue's limit, so when it is full the later devices of the event get no
        // question. The null test covers an event without data.
        for (size_t i = 0; d && i < ev->count && st->devices_notice_count < DEVICES_NOTICES_MAX; i++)
            st->devices_notices[st->devices_notice_count++] = d[i];
        /* Its marks on the list shown are the client's now. */
        if (app->screen == SCREEN_DEVICES) list_again(st);
        kc_event_release(ev);
        return 1;
    }
    if (st->devices_revoke_request && ev->kind == KC_EVENT_DEVICE_REVOKE && ev->request == st->devices_revoke_request) {
        /* Also while another screen shows: the list is fetched again when
         * the screen is next drawn, and the answer shows there too. */
        st->devices_revoke_request = 0;
        // Reloads on a failed revoke as well: for a device that was already gone, the list on
        // screen is what was out of date.
        list_again(st);
        st->devices_result = ev->result;
        kc_event_release(ev);
        if (app->screen != SCREEN_DEVICES && devices_result_text(st->devices_result))
            status_notice(app, result_kind(st->devices_result) == UI_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_ERROR,
                          devices_result_text(st->devices_result));
        return 1;
    }
    if (!st->devices_lookup_request || ev->kind != KC_EVENT_LOOKUP || ev->request != st->devices_lookup_request)
        return 0;
    st->devices_lookup_request = 0;
    // Only a successful answer with exactly one record is used; the cast is not made for anything
    // else.
    const kc_event_lookup *found = ev->result == 0 && ev->count == 1 ? (const kc_event_lookup *)ev->data : nullptr;
    // The record must be the signed-in user's own, so an answer for another account cannot fill
    // this list.
    if (found && !st->devices_loaded && found->record.valid && app->signed_in &&
        app->own_user_id == found->record.user_id) {
        // The whole record is copied, because the event that holds it is released below.
        st->devices_record = found->record;
        st->devices_loaded = 1;
    }
    /* The connection ended before the answer: asked again on the next. */
    if (ev->result == KC_RESULT_NOT_SENT && !st->devices_loaded) st->devices_requested = 0;
    kc_event_release(ev);
    return 1;
}

float devices_content_top(const app_ctx *app) {
    if (!app) return 0.0f;
    const float y = name_block(const_cast<app_ctx *>(app), false);
    const devices_state *st = devices_of(app);
    if (!st->devices_name_note[0]) return y;
    const ui_frame_metrics m = account_metrics(app);
    // The wrap width must equal the one devices_frame passes to ui_status_draw, or the space kept
    // differs from the text drawn. A note of two lines with line_h 20 and spacing 8 moves the
    // content down by 48.
    const int lines = ui_wrap_lines(m.font, m.display_w - 2 * m.margin, st->devices_name_note, nullptr, 0);
    return y + (float)lines * m.line_h + m.spacing;
}

float devices_list_top(const app_ctx *app) {
    if (!app) return 0.0f;
    // Builds on devices_content_top, so the name's note and the revoke message stack when both
    // show.
    const float y = devices_content_top(app);
    const char *message = devices_result_text(devices_of(app)->devices_result);
    if (!message) return y;
    const ui_frame_metrics m = account_metrics(app);
    const int lines = ui_wrap_lines(m.font, m.display_w - 2 * m.margin, message, nullptr, 0);
    return y + (float)lines * m.line_h + m.spacing;
}

int devices_rows(const app_ctx *app, const uint8_t *own_key, float y, devices_row *out, int max) {
    if (!app || !out || max <= 0 || !devices_of(app)->devices_loaded) return 0;
    const ui_frame_metrics fm = account_metrics(app);
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = fm.margin;
    const float w = (float)app->display_w - 2 * fm.margin;
    const kestrune_user_record &rec = devices_of(app)->devices_record;
    const int count = (int)std::min<uint64_t>(rec.device_count, DEVICES_ROWS_MAX);
    int n = 0;
    for (int i = 0; i < count && n < max; i++) {
        const kestrune_device_entry &d = rec.devices[i];
        const bool mine = own_key && memcmp(own_key, d.device_key, 32) == 0;
        // The first entry of the record is treated as the primary device. The texts are literals,
        // so r.second stays valid after this call.
        const char *second = i == 0 ? (mine ? "primary, this device" : "primary") : (mine ? "this device" : nullptr);
        // The taller of two text lines and the button with its padding. With lh = 20 and s = 1
        // that is max(56, 48) = 56, and the next row starts 60 lower because of the gap of 4.
        const float h = std::max(2 * lh + 16, 40 * s + 8);
        /* The screen does not scroll: a row that would cross the bottom is
         * left out, and every row after it. */
        if (y + h > (float)app->display_h) break;
        devices_row &r = out[n++];
        r.index = i;
        r.y = y;
        r.h = h;
        devices_display_name(&d, r.name);
        /* Two devices of one name (hosts both called "vm") are told apart
         * by the start of their keys. */
        for (int j = 0; j < count; j++) {
            // Compares with the whole list and not just the rows that fit, so a name's suffix does
            // not depend on the window's height. Two devices named "vm", one with a key starting
            // a1 b2, give "vm (a1b2)" for that one.
            char other[DEVICES_NAME_SIZE];
            devices_display_name(&rec.devices[j], other);
            if (j == i || strcmp(other, r.name) != 0) continue;
            char told[DEVICES_NAME_SIZE + 8];
            snprintf(told, sizeof told, "%s (%02x%02x)", r.name, d.device_key[0], d.device_key[1]);
            screen_copy_cut(r.name, sizeof r.name, told);
            break;
        }
        r.second = second;
        row_detail(d, second, mine, r.detail, sizeof r.detail);
        r.is_new = d.is_new ? 1 : 0;
        // The primary device and this device get no button. When own_key is null no row counts as
        // this device, so only the primary is exempt.
        r.revoke = i != 0 && !mine;
        r.revoke_x = x0 + w - 100 * s - 12;
        r.revoke_y = y + 4;
        y += h + 4;
    }
    return n;
}

void devices_frame(app_ctx *app) {
    if (!app) return;
    uint8_t own_key[32];
    // own_key is filled only when this call succeeds, so it is passed on below only together with
    // own_known and as null otherwise.
    const bool own_known = app->client && kestrune_client_get_own_device_keys(app->client, own_key, nullptr) == 0;
    if (app->gui && window_of(app) < 0) devices_build(app);
    if (built(app)) {
        q_gui_draw(app->gui);
        const ui_frame_metrics m = account_metrics(app);
        ui_header_draw_rule(app->gui, window_of(app), &m);
    }
    devices_state *st = devices_of(app);
    const ui_frame_metrics m = account_metrics(app);
    if (st->devices_name_note[0]) {
        // Measured and not placed: the note starts right under the name block, and
        // devices_content_top then adds the note's height for what follows.
        const float ny = name_block(app, false);
        (void)ui_status_draw(&m, m.margin, ny, m.display_w - 2 * m.margin,
                             st->devices_name_note_kind == STATUS_SUCCESS ? UI_STATUS_SUCCESS : UI_STATUS_ERROR,
                             st->devices_name_note);
    }
    float y = devices_content_top(app);
    if (!app->client) {
        draw_muted(app, y, "Not connected.");
        return;
    }
    // The order lets one frame do the most: a look-up is posted if needed, an outdated wait is
    // ended, and the name is filled from a list that has arrived since the last frame.
    request_list(app);
    devices_lookup_poll(app);
    fill_name(app, own_known ? own_key : nullptr);
    const int result = st->devices_result;
    if (const char *message = devices_result_text(result)) {
        (void)ui_status_draw(&m, m.margin, y, m.display_w - 2 * m.margin, result_kind(result), message);
        y = devices_list_top(app);
    }
    if (!st->devices_loaded)
        draw_muted(app, y, "Loading…");
    else if (st->devices_record.device_count == 0)
        draw_muted(app, y, "No devices.");
    else
        draw_rows(app, own_known ? own_key : nullptr, y);
}

namespace {

void back_settings(app_ctx *app) { app->screen = SCREEN_SETTINGS; }

/* Enter saves the name while its field has the keyboard. */
void enter_name(app_ctx *app) {
    // The focus test keeps Enter from saving a half-edited name when the keyboard is elsewhere on
    // this screen.
    if (built(app) && q_gui_get_focus(app->gui) == devices_of(app)->devices_name_field) devices_save_name(app);
}

// Without a client or a sign-in nothing is on its way, so the screen does not count as loading
// then, even though it has no list.
int devices_loading(app_ctx *app) { return app->client && app->signed_in && !devices_of(app)->devices_loaded; }

}  // namespace

// devices_lookup_poll is hooked here as well as called from the frame, so that notices are asked
// about and waits end while another screen shows.
const screen_module devices_module = {
    .screen = SCREEN_DEVICES,
    .goto_name = "devices",
    .window_name = "devices",
    .window_owner = SCREEN_DEVICES,
    .is_form = 0,
    .open = devices_open,
    .frame = devices_frame,
    .layout = devices_layout,
    .enter = enter_name,
    .back = back_settings,
    .escape = nullptr,
    .key = nullptr,
    .poll = devices_lookup_poll,
    .take = devices_take,
    .init = devices_init,
    .release = nullptr,
    .loading = devices_loading,
    .lookup_pending = devices_lookup_pending,
    .lookup_forget = devices_lookup_forget,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
