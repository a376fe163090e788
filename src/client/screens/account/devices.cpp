#include "devices.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "account_frame.h"
#include "conv_actions.h"
#include "draw_kit.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "theme.h"

namespace {

constexpr char kTitle[] = "Devices";

app_ctx *app_of(void *user_data) { return static_cast<app_ctx *>(user_data); }

int window_of(const app_ctx *app) { return app->screen_window[SCREEN_DEVICES]; }

bool built(const app_ctx *app) { return app->gui && window_of(app) >= 0; }

const ui_header_action kRefresh = {"Refresh", UI_BUTTON_SECONDARY, devices_refresh_cb};

/* The y under the header. */
float header_bottom(const app_ctx *app) {
    const ui_frame_metrics m = account_metrics(app);
    ui_header_layout l;
    ui_header_compute(&m, 1, kTitle, &kRefresh, 1, &l);
    return l.bottom;
}

void devices_build(app_ctx *app) {
    const int win = screen_window_add(app, SCREEN_DEVICES, "devices");
    if (win < 0) return;
    devices_state *st = devices_of(app);
    (void)ui_header_build(&st->devices_header, app->gui, win, devices_back_cb, &kRefresh, 1, app);
    st->devices_title_label = st->devices_header.title;
    st->devices_back_button = st->devices_header.back;
    st->devices_refresh_button = st->devices_header.actions[0];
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
    if (devices_of(app)->devices_requested || lookup_busy(app) || !client_signed_in_now(app->client)) return;
    if (kestrune_client_refresh_own_devices(app->client) == 0) {
        devices_of(app)->devices_lookup_request = kestrune_client_last_request(app->client);
        devices_of(app)->devices_lookup_time = app_clock();
    }
    devices_of(app)->devices_requested = 1;
}

void draw_rows(app_ctx *app, const uint8_t *own_key, float y) {
    const ui_frame_metrics fm = account_metrics(app);
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = fm.margin;
    const float w = (float)app->display_w - 2 * fm.margin;
    devices_row rows[DEVICES_ROWS_MAX];
    const int n = devices_rows(app, own_key, y, rows, DEVICES_ROWS_MAX);
    const theme_rgb t = theme_color(theme_slot::text), m = theme_color(theme_slot::text_muted);
    for (int i = 0; i < n; i++) {
        const devices_row &r = rows[i];
        draw_panel(x0, r.y, w, r.h);
        if (r.second) {
            draw_text_fit(app->fonts.font, x0 + 12, r.y + 8, w - 24, t.r, t.g, t.b, r.name);
            draw_text_fit(app->fonts.font, x0 + 12, r.y + 8 + lh, w - 24, m.r, m.g, m.b, r.second);
        } else {
            draw_text_fit(app->fonts.font, x0 + 12, r.y + (r.h - lh) / 2, w - 36 - 100 * s, t.r, t.g, t.b, r.name);
        }
        if (!r.revoke || devices_of(app)->devices_revoke_request) continue;
        if (!ui_button_kind(app->fonts.font, r.revoke_x, r.revoke_y, 100 * s, fm.button_h, "Revoke", &app->ui_mouse,
                            UI_BUTTON_DANGER))
            continue;
        app->ui_mouse.clicked = 0;
        const kestrune_device_entry &d = devices_of(app)->devices_record.devices[r.index];
        if (kestrune_client_revoke_device(app->client, d.device_key, d.signing_key) == 0) {
            devices_of(app)->devices_revoke_request = kestrune_client_last_request(app->client);
            devices_of(app)->devices_result = DEVICES_RESULT_NONE;
        }
    }
}

void devices_init(app_ctx *app) {
    devices_state *st = devices_of(app);
    st->devices_header.window = st->devices_header.back = st->devices_header.title = -1;
    for (int &id : st->devices_header.actions)
        id = -1;
    st->devices_title_label = -1;
    st->devices_back_button = -1;
    st->devices_refresh_button = -1;
    st->devices_result = DEVICES_RESULT_NONE;
}

}  // namespace

devices_state *devices_of(app_ctx *app) {
    return static_cast<devices_state *>(app_screen_state(app, SCREEN_DEVICES, sizeof(devices_state)));
}

const devices_state *devices_of(const app_ctx *app) { return devices_of(const_cast<app_ctx *>(app)); }

int devices_lookup_pending(const app_ctx *app) {
    const devices_state *st = devices_of(app);
    return st && st->devices_lookup_request ? 1 : 0;
}

void devices_lookup_forget(app_ctx *app) {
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
            return nullptr;
    }
}

void devices_open(app_ctx *app) {
    if (!app) return;
    devices_of(app)->devices_requested = 0;
    devices_of(app)->devices_loaded = 0;
    devices_of(app)->devices_revoke_request = 0;
    devices_of(app)->devices_result = DEVICES_RESULT_NONE;
    app->screen = SCREEN_DEVICES;
}

void devices_layout(app_ctx *app) {
    if (!app || !built(app)) return;
    q_gui_window_set_rect(app->gui, window_of(app), 0, 0, (float)app->display_w, (float)app->display_h);
    const ui_frame_metrics m = account_metrics(app);
    (void)ui_header_place(&devices_of(app)->devices_header, app->gui, &m, kTitle);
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
    devices_of(app)->devices_requested = 0;
    devices_of(app)->devices_loaded = 0;
}

void devices_lookup_poll(app_ctx *app) {
    if (!app) return;
    /* Nothing answers a revoke of a client that is gone. */
    if (!app->client) devices_of(app)->devices_revoke_request = 0;
    if (!devices_of(app)->devices_lookup_request) return;
    if (!app->client || app_clock() - devices_of(app)->devices_lookup_time > CHAT_START_TIMEOUT) {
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
    if (st->devices_revoke_request && ev->kind == KC_EVENT_DEVICE_REVOKE && ev->request == st->devices_revoke_request) {
        /* Also while another screen shows: the list is fetched again when
         * the screen is next drawn. */
        st->devices_revoke_request = 0;
        st->devices_requested = 0;
        st->devices_loaded = 0;
        st->devices_result = ev->result;
        kc_event_release(ev);
        return 1;
    }
    if (!st->devices_lookup_request || ev->kind != KC_EVENT_LOOKUP || ev->request != st->devices_lookup_request)
        return 0;
    st->devices_lookup_request = 0;
    const kc_event_lookup *found = ev->result == 0 && ev->count == 1 ? (const kc_event_lookup *)ev->data : nullptr;
    if (found && !st->devices_loaded && found->record.valid && app->signed_in &&
        memcmp(found->record.user_id, app->own_user_id, sizeof found->record.user_id) == 0) {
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
    return header_bottom(app);
}

float devices_list_top(const app_ctx *app) {
    if (!app) return 0.0f;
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
        const uint8_t *key = rec.devices[i].device_key;
        const bool mine = own_key && memcmp(own_key, key, 32) == 0;
        const char *second = i == 0 ? (mine ? "primary, this device" : "primary") : (mine ? "this device" : nullptr);
        const float h = second ? std::max(2 * lh + 16, 40 * s + 8) : 40 * s + 8;
        /* The screen does not scroll: a row that would cross the bottom is
         * left out, and every row after it. */
        if (y + h > (float)app->display_h) break;
        devices_row &r = out[n++];
        r.index = i;
        r.y = y;
        r.h = h;
        snprintf(r.name, sizeof r.name, "Device %02x%02x%02x%02x", key[0], key[1], key[2], key[3]);
        r.second = second;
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
    const bool own_known = app->client && kestrune_client_get_own_device_keys(app->client, own_key, nullptr) == 0;
    if (app->gui && window_of(app) < 0) devices_build(app);
    if (built(app)) {
        q_gui_draw(app->gui);
        const ui_frame_metrics m = account_metrics(app);
        ui_header_draw_rule(app->gui, window_of(app), &m);
    }
    float y = devices_content_top(app);
    if (!app->client) {
        draw_muted(app, y, "Not connected.");
        return;
    }
    request_list(app);
    devices_lookup_poll(app);
    const int result = devices_of(app)->devices_result;
    if (const char *message = devices_result_text(result)) {
        const ui_frame_metrics m = account_metrics(app);
        (void)ui_status_draw(&m, m.margin, y, m.display_w - 2 * m.margin, result_kind(result), message);
        y = devices_list_top(app);
    }
    if (!devices_of(app)->devices_loaded)
        draw_muted(app, y, "Loading…");
    else if (devices_of(app)->devices_record.device_count == 0)
        draw_muted(app, y, "No devices.");
    else
        draw_rows(app, own_known ? own_key : nullptr, y);
}

namespace {

void back_settings(app_ctx *app) { app->screen = SCREEN_SETTINGS; }

int devices_loading(app_ctx *app) { return app->client && app->signed_in && !devices_of(app)->devices_loaded; }

}  // namespace

const screen_module devices_module = {
    .screen = SCREEN_DEVICES,
    .goto_name = "devices",
    .window_name = "devices",
    .window_owner = SCREEN_DEVICES,
    .is_form = 0,
    .open = devices_open,
    .frame = devices_frame,
    .layout = devices_layout,
    .enter = nullptr,
    .back = back_settings,
    .escape = nullptr,
    .key = nullptr,
    .poll = devices_lookup_poll,
    .take = devices_take,
    .init = devices_init,
    .release = nullptr,
    .loading = devices_loading,
};
