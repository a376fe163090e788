#include "joininst.h"

#include <string.h>

#include <string>
#include <string_view>

#include "invite_link.h"
#include "kestrune_client_jobs.h"
#include "q_gui_text.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "signin_start.h"
#include "theme.h"

namespace {

constexpr char kTitle[] = "Join an instance";
constexpr char kPrompt[] = "Paste an invite link or code";
constexpr char kJoinMarker[] = "/join/";

int window_of(const app_ctx *app) { return app->screen_window[SCREEN_JOININST]; }

/* The host as compared: without the brackets of an IPv6 address. */
void bare_host(const char *host, char out[SIGNIN_HOST_SIZE]) { signin_resolver_host(host, out); }

/* Host names compare without regard to the case of ASCII letters (and
 * whatever the locale says). */
bool same_host(const char *a, const char *b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c; };
    for (; *a && *b; a++, b++)
        if (lower((unsigned char)*a) != lower((unsigned char)*b)) return false;
    return *a == *b;
}

/* Splits a link's authority as the sign-in card's server is split; false
 * when a part is too long for the split to keep whole (it cannot be ours). */
bool split_whole(const std::string &authority, char host[SIGNIN_HOST_SIZE], char port[SIGNIN_PORT_SIZE]) {
    if (authority.find('\0') != std::string::npos) return false;
    split_host_port(authority.c_str(), host, port);
    const size_t colon = authority.rfind(':');
    const bool has_port = colon != std::string::npos && colon != 0;
    const size_t host_len = has_port ? colon : authority.size();
    const size_t port_len = has_port ? authority.size() - colon - 1 : 0;
    return strlen(host) == host_len && (port_len == 0 || strlen(port) == port_len);
}

void joininst_build(app_ctx *app) {
    const int win = screen_window_add(app, SCREEN_JOININST, "joininst");
    if (win < 0) return;
    Q_GUI_CTX *gui = app->gui;
    app->joininst_title_label = q_gui_add_label(gui, win, kTitle, 0, 0, 10, 10, 0);
    screen_widget_style(app, app->joininst_title_label, UI_STYLE_TITLE);
    app->joininst_cancel_button = q_gui_add_button(gui, win, "Cancel", 0, 0, 10, 10, 1, joininst_cancel_cb, app);
    screen_widget_style(app, app->joininst_cancel_button, UI_STYLE_SECONDARY);
    app->joininst_prompt_label = q_gui_add_label(gui, win, kPrompt, 0, 0, 10, 10, 0);
    screen_widget_style(app, app->joininst_prompt_label, UI_STYLE_MUTED);
    app->joininst_field = q_gui_add_textarea(gui, win, 0, 0, 10, 10, 0, JOININST_FIELD_MAX, nullptr, app);
    screen_widget_style(app, app->joininst_field, UI_STYLE_INPUT);
    app->joininst_join_button = q_gui_add_button(gui, win, "Join", 0, 0, 10, 10, 1, joininst_join_cb, app);
    screen_widget_style(app, app->joininst_join_button, UI_STYLE_PRIMARY);
    app->joininst_status_label = q_gui_add_label(gui, win, "", 0, 0, 10, 10, 0);
    screen_widget_style(app, app->joininst_status_label, UI_STYLE_MUTED);
    joininst_layout(app);
}

/* The header's bottom: the title one line high at 16 s, Cancel 40 s high
 * 6 s above it. */
float header_bottom(const app_ctx *app) {
    const float s = app->ui_scale;
    return layout_bottom(16 * s, screen_line_height(app), 40 * s, s, 16 * s);
}

}  // namespace

int joininst_link_matches(const char *text, const char *server) {
    if (!text || !server) return 0;
    const char *join = strstr(text, kJoinMarker);
    if (!join) return 1; /* a bare code: for the signed-in server */
    const char *start = text;
    while (start < join && (*start == ' ' || *start == '\t' || *start == '\n' || *start == '\r'))
        start++;
    std::string_view before(start, (size_t)(join - start));
    const size_t scheme = before.find("://");
    if (scheme != std::string_view::npos) before.remove_prefix(scheme + 3);
    const std::string authority(before.substr(0, before.find('/')));

    char link_host[SIGNIN_HOST_SIZE], link_port[SIGNIN_PORT_SIZE];
    char own_host[SIGNIN_HOST_SIZE], own_port[SIGNIN_PORT_SIZE];
    if (!split_whole(authority, link_host, link_port)) return 0;
    split_host_port(server, own_host, own_port);
    char a[SIGNIN_HOST_SIZE], b[SIGNIN_HOST_SIZE];
    bare_host(link_host, a);
    bare_host(own_host, b);
    return a[0] && same_host(a, b) && strcmp(link_port, own_port) == 0 ? 1 : 0;
}

void joininst_submit(app_ctx *app) {
    if (!app || !app->gui || window_of(app) < 0 || !app->client || app->joininst_busy) return;
    const char *text = q_gui_textarea_get_text(app->gui, app->joininst_field);
    uint8_t token[16];
    if (invite_link_parse(text, token) != 0) {
        status_set(app, STATUS_ERROR, JOININST_BAD_TEXT);
        return;
    }
    if (!joininst_link_matches(text, text_line_str(&app->login_server))) {
        secure_wipe(token, sizeof token);
        status_set(app, STATUS_ERROR, JOININST_OTHER_SERVER_TEXT);
        return;
    }
    const int posted = kestrune_client_join_instance(app->client, token);
    secure_wipe(token, sizeof token);
    if (posted != 0) {
        status_set(app, STATUS_ERROR, JOININST_NOT_CONNECTED_TEXT);
        return;
    }
    app->joininst_busy = 1;
    status_set(app, STATUS_INFO, JOININST_JOINING_TEXT);
}

void joininst_join_cb(int id, void *user_data) {
    (void)id;
    joininst_submit(static_cast<app_ctx *>(user_data));
}

void joininst_cancel_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    if (!app) return;
    app->joininst_busy = 0;
    app->screen = SCREEN_ROSTER;
}

void joininst_layout(app_ctx *app) {
    if (!app || !app->gui || window_of(app) < 0) return;
    Q_GUI_CTX *gui = app->gui;
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = 16 * s;
    const float W = (float)app->display_w, w = W - 32 * s;
    window_fill_display(gui, window_of(app), W, (float)app->display_h, 0, 0);
    const float title_w = app->fonts.font ? (float)q_gui_text_width(app->fonts.font, kTitle) : 0.0f;
    q_gui_widget_set_rect(gui, app->joininst_title_label, x0, x0, title_w + 16, lh);
    q_gui_widget_set_rect(gui, app->joininst_cancel_button, x0 + w - 120 * s, x0 - 6 * s, 120 * s, 40 * s);
    const float prompt_y = header_bottom(app) + 16 * s, field_y = prompt_y + lh + 4;
    const float join_y = field_y + 40 * s + 16 * s, status_y = join_y + 40 * s + 6;
    q_gui_widget_set_rect(gui, app->joininst_prompt_label, x0, prompt_y, w, lh);
    q_gui_widget_set_rect(gui, app->joininst_field, x0, field_y, w, 40 * s);
    q_gui_widget_set_rect(gui, app->joininst_join_button, x0, join_y, 180 * s, 40 * s);
    q_gui_widget_set_rect(gui, app->joininst_status_label, x0, status_y, w, lh);
}

void joininst_frame(app_ctx *app) {
    if (!app || !app->gui) return;
    if (window_of(app) < 0) joininst_build(app);
    if (window_of(app) < 0) return;
    if (app->joininst_reset) {
        q_gui_textarea_set_text(app->gui, app->joininst_field, "");
        q_gui_set_focus(app->gui, app->joininst_field);
        app->joininst_reset = 0;
    }
    (void)screen_status_label(app, app->joininst_status_label, app->status_text);
    q_gui_draw(app->gui);
    const float s = app->ui_scale;
    draw_header_rule(app->gui, window_of(app), 16 * s, (float)app->display_w - 32 * s, header_bottom(app));
}

namespace {

void joininst_open(app_ctx *app) {
    app->joininst_reset = 1;
    app->status_text[0] = 0;
    app->screen = SCREEN_JOININST;
}

}  // namespace

const screen_module joininst_module = {
    .screen = SCREEN_JOININST,
    .goto_name = "joininstance",
    .window_name = "joininst",
    .window_owner = SCREEN_JOININST,
    .is_form = 1,
    .open = joininst_open,
    .frame = joininst_frame,
    .layout = joininst_layout,
    .enter = joininst_submit,
    .back = screen_back_home,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = nullptr,
    .release = nullptr,
};
