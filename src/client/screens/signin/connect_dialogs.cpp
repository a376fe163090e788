/*
 * Draws the connecting, approval and server-key cards and takes an account's state down again when
 * its client ends. Each frame, modal_frame builds the shared window if needed, picks the texts for
 * app->screen and lays the card out afresh. Buttons and Back only change app->screen, the status
 * line and the client, so the next frame shows the result. The ways out to the sign-in card all
 * pass through app_end_client, except kestrune_app_forget_account, which leaves the client alone.
 * Sign-out stores what needs the client first, ends it, and only then resets the interface and
 * saves the preferences.
 */
#include "connect_dialogs.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "attachments.h"
#include "conv_actions.h"
#include "dir_tree.h"
#include "form.h"
#include "home_screen.h"
#include "newgroup.h"
#include "q_log.h"
#include "q_utf8.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "sidebar.h"
#include "signin_card.h"
#include "signin_start.h"
#include "theme.h"

/* Any fixed value does; this one reads as a pattern at a glance. */
const uint8_t MODAL_SAMPLE_KEY[32] = {0x5a, 0x1e, 0x3c, 0x7d, 0x90, 0x21, 0xb4, 0x68, 0xc3, 0x0f, 0xe2,
                                      0x47, 0x86, 0xd9, 0x2b, 0x51, 0xa7, 0x3e, 0x64, 0xf0, 0x18, 0xcb,
                                      0x95, 0x72, 0x0d, 0xe6, 0x49, 0xb1, 0x8c, 0x33, 0x5f, 0xa0};

namespace {

app_ctx *app_of(void *user_data) { return (app_ctx *)user_data; }

// Writes 16 bytes as 32 lowercase digits, high nibble first, and a terminating zero, so out needs
// 33 chars: 0x5a becomes "5a". A 32-byte key takes two calls, the second starting at key + 16.
void hex_half(const uint8_t *bytes, char *out) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 15];
    }
    out[32] = 0;
}

int modal_window(const app_ctx *app) { return app->screen_window[SCREEN_CONNECTING]; }

// Makes the window and its widgets with empty texts and a placeholder size; modal_frame gives them
// their real texts and places in the same frame. The handle is stored even when it is negative, so
// a failed build is tried again on the next frame.
void modal_build(app_ctx *app) {
    signin_state *si = signin_of(app);
    if (!si) return;
    Q_GUI_THEME window_theme;
    ui_widget_style(UI_STYLE_WINDOW, &window_theme);
    q_gui_set_theme(app->gui, &window_theme);
    const int win = q_gui_add_window(app->gui, "modal", 0, 0, 100, 100);
    app->screen_window[SCREEN_CONNECTING] = win;
    if (win < 0) return;
    q_gui_window_set_flags(app->gui, win, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
    modal_card *m = &si->modal;
    m->title = ui_frame_add_text(app->gui, win, "", UI_STYLE_TITLE);
    m->text = ui_frame_add_text(app->gui, win, "", UI_STYLE_MUTED);
    m->key = ui_frame_add_text(app->gui, win, "", UI_STYLE_MUTED);
    // The callbacks are fixed here for all three screens, so serverkey_accept_cb has to look at
    // app->screen to know what the primary button means.
    m->primary = ui_frame_add_button(app->gui, win, "", UI_BUTTON_PRIMARY, serverkey_accept_cb, app);
    m->secondary = ui_frame_add_button(app->gui, win, "", UI_BUTTON_SECONDARY, serverkey_reject_cb, app);
}

/* The texts of the current screen's card. */
struct Content {
    const char *title = "";
    std::string text; /* the card's paragraph: its lines broken at '\n' */
    bool has_key = false;
    std::string key; /* the server key's halves, a line each, below the paragraph */
    const char *primary = "";
    const char *secondary = nullptr;
};

// Chooses the texts from app->screen; any screen other than the two tested gets the connecting
// card. Fields left untouched keep their defaults, and a null secondary or a false has_key makes
// modal_frame hide that widget.
void fill_content(app_ctx *app, const char *client_status, Content *c) {
    if (app->screen == SCREEN_AWAITING) {
        c->title = "Awaiting approval";
        c->text = "An admin must approve your account.\nKeep waiting, or go back to sign in.";
        c->primary = "Back to sign in";
    } else if (app->screen == SCREEN_SERVERKEY) {
        c->title = "Server identity key changed";
        uint8_t key[32];
        // key is filled only when have is nonzero; it is uninitialized otherwise and must not be
        // read.
        int have = app->client ? kestrune_client_pending_pin(app->client, key) : 0;
        const signin_state *si = signin_of(app);
        // The sample key stands in only when there is no client at all, so a real client without a
        // pending key shows empty halves, never the sample.
        if (!app->client && si && si->serverkey_by_goto) {
            memcpy(key, MODAL_SAMPLE_KEY, sizeof key);
            have = 1;
        }
        /* The key's halves a line each (empty without a key). */
        char halves[2][33] = {"", ""};
        if (have) {
            hex_half(key, halves[0]);
            hex_half(key + 16, halves[1]);
        }
        c->text = "Verify this key out of band before accepting.";
        c->has_key = true;
        c->key = std::string(halves[0]) + "\n" + halves[1];
        c->primary = "Accept new key";
        c->secondary = "Cancel (stay disconnected)";
    } else {
        c->title = "Connecting…";
        c->text = client_status && client_status[0] ? client_status : "Reaching the server…";
        c->primary = "Cancel";
    }
}

}  // namespace

void modal_frame(app_ctx *app, const char *client_status) {
    signin_state *si = signin_of(app);
    if (!si || !app->gui) return;
    // The handle is read again after the build, because modal_build hands it over through
    // screen_window rather than returning it.
    if (modal_window(app) < 0) modal_build(app);
    const int win = modal_window(app);
    if (win < 0) return;
    Content content;
    fill_content(app, client_status, &content);
    modal_card *card = &si->modal;
    Q_GUI_CTX *g = app->gui;

    /* One column of the screen frame inside the card. */
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    // The card is as wide as the display less a margin on each side, up to the scaled maximum.
    // With a margin of 20 and a scale of 1, a 1000 wide display gives min(960, 360) = 360 and a
    // 300 wide one 260, whose column is then 220. The outer max keeps a tiny display from giving a
    // negative width.
    const float w = std::max(0.0f, std::min(m.display_w - 2.0f * m.margin, MODAL_CARD_MAX_W * m.scale));
    ui_column col;
    ui_column_begin(&col, &m, m.margin);
    col.x = m.margin;
    col.w = std::max(0.0f, w - 2.0f * m.margin);

    // The title's style is fetched anew each frame, so the warning colour of the server-key card
    // does not stay on the shared label when another screen follows.
    Q_GUI_THEME title;
    ui_widget_style(UI_STYLE_TITLE, &title);
    if (app->screen == SCREEN_SERVERKEY)
        title.text_normal = title.text_hover = title.text_active = theme_al_color(theme_slot::warning);
    q_gui_widget_set_theme(g, card->title, &title);
    q_gui_widget_set_font(g, card->title, m.heading);
    q_gui_label_set_text(g, card->title, content.title);
    const float heading_h = m.heading ? (float)al_get_font_line_height(m.heading) : m.line_h;
    // The label is widened by its own padding on both sides, so that its text, not its box, lines
    // up with the column's edge.
    q_gui_widget_set_rect(g, card->title, col.x - UI_FRAME_LABEL_PAD, col.y, col.w + 2.0f * UI_FRAME_LABEL_PAD,
                          heading_h);
    col.y += heading_h + m.spacing;
    (void)ui_column_place_text(&col, g, card->text, content.text.c_str());
    /* The key a block of its own, the frame's spacing below the warning. */
    q_gui_widget_set_visible(g, card->key, content.has_key ? 1 : 0);
    if (content.has_key) (void)ui_column_place_text(&col, g, card->key, content.key.c_str());
    q_gui_button_set_label(g, card->primary, content.primary);
    // Set on every frame in both directions: the button is shared, and one shown for the server
    // key must disappear on the connecting card.
    q_gui_widget_set_visible(g, card->secondary, content.secondary != nullptr);
    if (content.secondary) q_gui_button_set_label(g, card->secondary, content.secondary);
    /* The actions full width, one a line, the main one first. */
    ui_column_place_buttons(&col, g, &card->primary, 1, 1);
    ui_column_place_buttons(&col, g, &card->secondary, 1, 1);
    // The column leaves a spacing after its last part; that is taken back and the bottom margin
    // put in its place.
    const float h = col.y - m.spacing + m.margin;
    // Centred, but never above the top margin: on a 600 high display a 200 high card starts at
    // 200, while a 700 high one would start at -50 and is put at the margin instead.
    q_gui_window_set_rect_axes(g, win, (m.display_w - w) / 2.0f, std::max(m.margin, (m.display_h - h) / 2.0f), w, h, 0,
                               0);
    q_gui_draw(g);
}

void app_wipe_recovery_inputs(app_ctx *app) {
    signin_state *si = signin_of(app);
    if (!si) return;
    // The whole buffers are wiped, not just the text up to its terminator, so remains of a longer
    // earlier entry go too.
    secure_wipe(si->recovery_key_text, sizeof si->recovery_key_text);
    secure_wipe(si->reset_code_text, sizeof si->reset_code_text);
    secure_wipe(si->email_code_text, sizeof si->email_code_text);
}

// The order matters: sealing threads and the listener use the client, so both are let go before it
// is destroyed. The pointer is cleared at once because other code, such as fill_content and
// serverkey_accept_cb, takes a non-null client as a live one.
void app_end_client(app_ctx *app) {
    signin_state *si = signin_of(app);
    if (!si) return;
    /* A file may be being sealed through the client on a thread of its own. */
    attachments_release(app);
    app_client_unlisten(app);
    kestrune_client_destroy(app->client);
    app->client = nullptr;
    app->signed_in = 0;
    app->store_text[0] = 0;
    app->store_rebuilt_said = 0;
    si->email_lookup = 0;
    si->email_reset_request = 0;
    si->serverkey_accepted = 0;
    lookups_reset(app);
    app_wipe_recovery_inputs(app);
}

void serverkey_accept_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    signin_state *si = signin_of(app);
    if (!si) return;
    if (app->screen == SCREEN_SERVERKEY) {
        // When there is no client or it refuses the key, nothing changes and the dialog stays open
        // for another try or a cancel.
        if (app->client && kestrune_client_accept_server_key(app->client) == 0) {
            // Set before the screen changes to connecting: without it, the next status that still
            // reports a changed key would make serverkey_key_changed open the dialog again.
            si->serverkey_accepted = 1;
            app->screen = SCREEN_CONNECTING;
            status_set(app, STATUS_WARNING, "Re-pinned. Reconnecting…");
        }
        return;
    }
    // On the connecting and approval cards this same button means cancel, so it gives up the
    // attempt.
    app_end_client(app);
    app->screen = SCREEN_LOGIN;
}

void serverkey_reject_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    app_end_client(app);
    app->screen = SCREEN_LOGIN;
    status_set(app, STATUS_WARNING, "Did not accept the new server key.");
}

void serverkey_status_seen(app_ctx *app, int code) {
    // The sign-in record is looked up directly because signin_of would create it when missing.
    // This test has to come before the signin_of call below.
    if (code == KC_STATUS_KEY_CHANGED || !app || !app->screen_state[SCREEN_LOGIN]) return;
    signin_of(app)->serverkey_accepted = 0;
}

// The screen test makes this act once per change, although the status may be reported on many
// frames. After an accept it stays quiet until serverkey_status_seen meets a different code and
// clears the flag; a later key change then opens the dialog again.
void serverkey_key_changed(app_ctx *app, const char *text) {
    signin_state *si = signin_of(app);
    if (!si) return;
    /* An accepted key reads as changed until the client takes it up: the
     * connecting card stays. */
    if (app->screen != SCREEN_SERVERKEY && !si->serverkey_accepted) {
        status_set(app, STATUS_WARNING, text);
        app->screen = SCREEN_SERVERKEY;
    }
}

/* Nothing typed while signed in stays in a form for the next account: the
 * account form goes back to the sign-in form, the names the card offered
 * and the profile lines are forgotten, and every toolkit form is made anew
 * (after the current event: a button's callback may be running), the
 * sign-in card from its server, user and password lines. */
static void forget_typed_fields(app_ctx *app) {
    signin_state *si = signin_of(app);
    if (!si) return;
    // Cleared before the layout calls at the end, which read it to choose the button texts and to
    // hide the name and confirmation rows.
    si->create_account = 0;
    si->pending_display_name[0] = 0;
    // The name seen and the suggestion are cleared together: login_suggest_user_name compares the
    // fields with them, and a leftover would be matched against the next account's typing.
    si->name_seen[0] = 0;
    si->name_suggestion[0] = 0;
    si->name_suggestion_base[0] = 0;
    text_line_clear(&newgroup_of(app)->newgroup_name_line);
    text_line_clear(&newgroup_of(app)->newgroup_user_line);
    if (!app->gui) return;
    /* Until then the card shows the sign-in form with empty extra rows. */
    if (si->login.confirm >= 0) form_wipe_widget(app, si->login.confirm);
    if (si->login.name >= 0) q_gui_textarea_set_text(app->gui, si->login.name, "");
    login_set_mode_texts(app);
    login_layout(app);
    login_resize_window(app);
    app->gui_rebuild = 1;
}

void app_sign_out(app_ctx *app) {
    signin_state *si = signin_of(app);
    if (!si) return;
    // Has to run before app_end_client, which destroys the client and clears signed_in.
    if (app->client && app->signed_in) {
        const conv_id none{};
        (void)kestrune_client_save_session(app->client, 0, none.b, 0, "");
    }
    // Stays off until the next submit from the sign-in card, where hand_over sets it again.
    app->backup_prompts_enabled = 0;
    screens_sign_out(app);
    app_end_client(app);
    /* The instances, their icons and an invite link shown belong to this
     * account. */
    sidebar_reset(app);
    app->conv_open = 0;
    app->open_conv = {};
    roster_sign_out(app);
    // Both copies are cleared, the line and the text field, since login_read_fields copies the
    // field back into the line on the next submit. This comes before the preferences are saved and
    // the card is rebuilt from its lines.
    if (!si->remember_password) {
        text_line_clear(&app->login_pass);
        if (app->gui && si->login.pass >= 0) q_gui_textarea_set_text(app->gui, si->login.pass, "");
    }
    // Set before app_save_prefs, so that the saved preferences carry it.
    si->signed_out = 1;
    app_save_prefs(app);
    forget_typed_fields(app);
    app->screen = SCREEN_LOGIN;
    status_set(app, STATUS_INFO, "Signed out.");
}

// Does not end the client; kestrune_app_account_deleted signs out first, and remove_data_answer
// goes on only without a client. The latter also puts the user name back afterwards when only the
// device was removed.
int kestrune_app_forget_account(app_ctx *app, const char *dir) {
    signin_state *si = signin_of(app);
    if (!si) return 0;
    const int left = dir && dir[0] ? remove_dir_tree(dir) : 0;
    if (left > 0) q_log(LOG_ERR, "account deleted, but its local directory could not be fully removed");
    app->account_dir[0] = 0;
    text_line_clear(&app->login_pass);
    text_line_clear(&app->login_user);
    // The flags and both lines are cleared before the save, so the preferences are written from
    // the emptied state.
    si->remember_password = 0;
    si->auto_sign_in = 0;
    app_save_prefs(app);
    if (app->gui && si->login.window >= 0) {
        if (si->login.user >= 0) q_gui_textarea_set_text(app->gui, si->login.user, "");
        if (si->login.pass >= 0) q_gui_textarea_set_text(app->gui, si->login.pass, "");
    }
    app->screen = SCREEN_LOGIN;
    return left > 0 ? left : 0;
}

void kestrune_app_account_deleted(app_ctx *app) {
    if (!signin_of(app)) return;
    char dir[APP_ACCOUNT_DIR_SIZE];
    // A copy, so that the path to remove does not depend on what signing out does to
    // app->account_dir. The last byte is forced to zero to end the string in any case.
    memcpy(dir, app->account_dir, sizeof dir);
    dir[sizeof dir - 1] = 0;
    // Signing out first destroys the client before the account's directory is deleted.
    app_sign_out(app);
    (void)kestrune_app_forget_account(app, dir);
    // Set last, because app_sign_out has just written "Signed out." to the same line.
    status_set(app, STATUS_SUCCESS, "Your account was deleted from the server and this device.");
}

namespace {

void back_dialog(app_ctx *app) {
    app_end_client(app);
    app->screen = SCREEN_LOGIN;
}

// Does the same as serverkey_reject_cb, so Back and the secondary button leave the dialog alike; a
// change to one belongs in the other.
void back_serverkey(app_ctx *app) {
    app_end_client(app);
    app->screen = SCREEN_LOGIN;
    status_set(app, STATUS_WARNING, "Did not accept the new server key.");
}

}  // namespace

/* The three dialogs share one window, kept in SCREEN_CONNECTING's entry; the shell
 * draws them with the client's status text (modal_frame). */
const screen_module connecting_module = {
    .screen = SCREEN_CONNECTING,
    .goto_name = nullptr,
    .window_name = "modal",
    .window_owner = SCREEN_CONNECTING,
    .is_form = 0,
    .open = nullptr,
    .frame = nullptr,
    .layout = nullptr,
    .enter = nullptr,
    .back = back_dialog,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = signin_email_take,
    .init = nullptr,
    .release = nullptr,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};

// The window owner is the connecting screen, whose entry modal_build fills; this screen has no
// window handle of its own here. Unlike connecting_module it has no take hook.
const screen_module awaiting_module = {
    .screen = SCREEN_AWAITING,
    .goto_name = nullptr,
    .window_name = "modal",
    .window_owner = SCREEN_CONNECTING,
    .is_form = 0,
    .open = nullptr,
    .frame = nullptr,
    .layout = nullptr,
    .enter = nullptr,
    .back = back_dialog,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = nullptr,
    .release = nullptr,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};

// Back goes through back_serverkey instead of back_dialog, so that leaving also tells the user the
// key was not accepted.
const screen_module serverkey_module = {
    .screen = SCREEN_SERVERKEY,
    .goto_name = nullptr,
    .window_name = "modal",
    .window_owner = SCREEN_CONNECTING,
    .is_form = 0,
    .open = nullptr,
    .frame = nullptr,
    .layout = nullptr,
    .enter = nullptr,
    .back = back_serverkey,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = nullptr,
    .release = nullptr,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
