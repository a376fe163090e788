/*
 * Reads an invite token from the text field, checks that a link names the signed-in server, and
 * posts the join to the client. Opening the screen only sets a marker, since the window may not
 * exist yet; the frame builds the window if needed, then empties and focuses the field, lays it
 * out and draws. A posted join leaves its request id in the record, and while that id is nonzero
 * further submits do nothing. Cancel clears it here, and so does the code that takes the answer.
 */
#include "joininst.h"

#include <string.h>

#include <string>
#include <string_view>

#include "form.h"
#include "invite_link.h"
#include "kestrune_client_jobs.h"
#include "q_gui_text.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "server_address.h"
#include "theme.h"

namespace {

constexpr char kTitle[] = "Join an instance";
constexpr char kPrompt[] = "Paste an invite link or code";
/* The window makes no instances: the person who reads this screen needs
 * to know where one comes from. */
constexpr char kAbout[] =
    "Instances are set up by the people who run the server, not in this window. To join one, ask one of its "
    "members for an invite link.";
// Text containing this is treated as a link and its server compared; text without it counts as a
// bare code.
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
    // The loop stops at the first NUL, so both strings must have ended: "host" against "host.lan"
    // leaves a '.' here and is unequal.
    return *a == *b;
}

/* Splits a link's authority as the sign-in card's server is split; false
 * when a part is too long for the split to keep whole (it cannot be ours). */
bool split_whole(const std::string &authority, char host[SIGNIN_HOST_SIZE], char port[SIGNIN_PORT_SIZE]) {
    // The split reads a C string, so an embedded NUL would hide the rest of the authority from the
    // comparison.
    if (authority.find('\0') != std::string::npos) return false;
    split_host_port(authority.c_str(), host, port);
    // The lengths a complete split must have, worked out from the authority itself:
    // "example.org:4433" has its colon at 11, so 11 bytes of host and 4 of port. A buffer holding
    // fewer was cut, and a cut name could match the wrong server.
    const size_t colon = authority.rfind(':');
    const bool has_port = colon != std::string::npos && colon != 0;
    const size_t host_len = has_port ? colon : authority.size();
    const size_t port_len = has_port ? authority.size() - colon - 1 : 0;
    // A port length of 0 skips the port check, so a default filled in for a missing port is not
    // mistaken for a cut one.
    return strlen(host) == host_len && (port_len == 0 || strlen(port) == port_len);
}

/* The header of the frame from the record's ids: "< Back" (the cancel)
 * and the title. */
ui_header header_of(const app_ctx *app, const joininst_state *r) {
    ui_header h{};
    h.window = window_of(app);
    h.back = r->joininst_cancel_button;
    h.title = r->joininst_title_label;
    // This header has no action buttons. The zeroed struct would leave id 0 here, while -1 is the
    // mark for no widget.
    for (int &id : h.actions)
        id = -1;
    return h;
}

void joininst_build(app_ctx *app) {
    joininst_state *r = joininst_of(app);
    if (!r) return;
    /* A short window scrolls the form, as every other form does. */
    const int win = form_window_new(app, "joininst");
    // Without a window the ids stay -1 and the frame tries to build again next time.
    if (win < 0) return;
    Q_GUI_CTX *gui = app->gui;
    ui_header h;
    (void)ui_header_build(&h, gui, win, joininst_cancel_cb, nullptr, 0, app);
    r->joininst_cancel_button = h.back;
    r->joininst_title_label = h.title;
    // Made without text: the layout hands kAbout to the column, which places it for the current
    // width.
    r->joininst_about_label = ui_frame_add_text(gui, win, nullptr, UI_STYLE_MUTED);
    r->joininst_prompt_label = ui_frame_add_text(gui, win, kPrompt, UI_STYLE_MUTED);
    r->joininst_field = q_gui_add_textarea(gui, win, 0, 0, 10, 10, 0, JOININST_FIELD_MAX, nullptr, app);
    screen_widget_style(app, r->joininst_field, UI_STYLE_INPUT);
    r->joininst_join_button = ui_frame_add_button(gui, win, "Join", UI_BUTTON_PRIMARY, joininst_join_cb, app);
    r->joininst_status_label = ui_frame_add_text(gui, win, "", UI_STYLE_MUTED);
    joininst_layout(app);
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
    // Cuts off a path standing before the marker. With no '/' find gives npos and substr keeps the
    // whole rest.
    const std::string authority(before.substr(0, before.find('/')));

    char link_host[SIGNIN_HOST_SIZE], link_port[SIGNIN_PORT_SIZE];
    char own_host[SIGNIN_HOST_SIZE], own_port[SIGNIN_PORT_SIZE];
    if (!split_whole(authority, link_host, link_port)) return 0;
    split_host_port(server, own_host, own_port);
    char a[SIGNIN_HOST_SIZE], b[SIGNIN_HOST_SIZE];
    bare_host(link_host, a);
    bare_host(own_host, b);
    // An empty link host is refused outright, so text that begins with "/join/" and names no
    // server does not pass as a link to ours.
    return a[0] && same_host(a, b) && strcmp(link_port, own_port) == 0 ? 1 : 0;
}

void joininst_submit(app_ctx *app) {
    // The window check comes before the record is read: the build makes no window unless the
    // record exists.
    if (!app || !app->gui || window_of(app) < 0 || !app->client || joininst_of(app)->joininst_request) return;
    const char *text = q_gui_textarea_get_text(app->gui, joininst_of(app)->joininst_field);
    uint8_t token[INVITE_TOKEN_SIZE];
    if (invite_link_parse(text, token) != 0) {
        status_set(app, STATUS_ERROR, JOININST_BAD_TEXT);
        return;
    }
    // Must stay between the parse and the post: a token from a link to another server is wiped
    // here before the client sees it.
    if (!joininst_link_matches(text, text_line_str(&app->login_server))) {
        secure_wipe(token, sizeof token);
        status_set(app, STATUS_ERROR, JOININST_OTHER_SERVER_TEXT);
        return;
    }
    const int posted = kestrune_client_join_instance(app->client, token);
    // Wiped before the result is looked at, so the refused and the accepted join both leave no
    // token on the stack.
    secure_wipe(token, sizeof token);
    if (posted != 0) {
        status_set(app, STATUS_ERROR, JOININST_NOT_CONNECTED_TEXT);
        return;
    }
    // Read straight after the post, while the client's last request is still this join; the answer
    // is recognised by this id.
    joininst_of(app)->joininst_request = kestrune_client_last_request(app->client);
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
    // Ends the wait only. Nothing is sent to the client, so a join already posted is not
    // withdrawn.
    joininst_of(app)->joininst_request = 0;
    app->screen = SCREEN_ROSTER;
}

void joininst_layout(app_ctx *app) {
    const joininst_state *r = joininst_of(app);
    if (!r || !app->gui || window_of(app) < 0) return;
    Q_GUI_CTX *gui = app->gui;
    const float W = (float)app->display_w, H = (float)app->display_h;
    window_fill_display(gui, window_of(app), W, H, 0, 0);
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, W, H);
    const ui_header h = header_of(app, r);
    ui_column c;
    // The header returns the y where the column starts, and the calls below run from top to
    // bottom. The status comes last, so a change in its height moves no other widget.
    ui_column_begin(&c, &m, ui_header_place(&h, gui, &m, kTitle));
    (void)ui_column_place_text(&c, gui, r->joininst_about_label, kAbout);
    ui_column_place_field(&c, gui, r->joininst_prompt_label, r->joininst_field, 0);
    ui_column_place_buttons(&c, gui, &r->joininst_join_button, 1, 0);
    (void)ui_column_place_status(&c, gui, r->joininst_status_label, app->status_kind, app->status_text);
}

void joininst_frame(app_ctx *app) {
    joininst_state *r = joininst_of(app);
    if (!r || !app->gui) return;
    if (window_of(app) < 0) joininst_build(app);
    // Tested again because the build can fail; the widget calls below need a window.
    if (window_of(app) < 0) return;
    if (r->joininst_reset) {
        q_gui_textarea_set_text(app->gui, r->joininst_field, "");
        q_gui_set_focus(app->gui, r->joininst_field);
        r->joininst_reset = 0;
    }
    /* The status line changes between frames: placed again with it. */
    joininst_layout(app);
    q_gui_draw(app->gui);
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    // Drawn after the toolkit's own drawing, which would otherwise paint over the rule.
    ui_header_draw_rule(app->gui, window_of(app), &m);
}

namespace {

void joininst_open(app_ctx *app) {
    joininst_of(app)->joininst_reset = 1;
    // The status text is shared by the whole app, so a message from another screen would otherwise
    // show up here.
    app->status_text[0] = 0;
    app->screen = SCREEN_JOININST;
}

void joininst_init(app_ctx *app) {
    joininst_state *r = joininst_of(app);
    if (!r) return;
    r->joininst_title_label = r->joininst_cancel_button = r->joininst_prompt_label = -1;
    r->joininst_field = r->joininst_join_button = r->joininst_status_label = -1;
    r->joininst_about_label = -1;
}

}  // namespace

joininst_state *joininst_of(app_ctx *app) {
    return static_cast<joininst_state *>(app_screen_state(app, SCREEN_JOININST, sizeof(joininst_state)));
}

// Goes through the same lookup as the other overload, so even a call with a const app can make the
// record.
const joininst_state *joininst_of(const app_ctx *app) { return joininst_of(const_cast<app_ctx *>(app)); }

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
    /* Every instance request's answer (this screen's join among them) is
     * taken in one place, the home screen's row (the sidebar's
     * instance_result_take), which posts or shows the others. */
    .take = nullptr,
    .init = joininst_init,
    .release = nullptr,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
