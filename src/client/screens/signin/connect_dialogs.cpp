#include "connect_dialogs.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "attachments.h"
#include "backup.h"
#include "conv_actions.h"
#include "dir_tree.h"
#include "email.h"
#include "form.h"
#include "q_gui_text.h"
#include "q_log.h"
#include "q_utf8.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "settings.h"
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

/* Bytes of the character at text (invalid bytes one each). */
size_t char_len(const char *text, size_t left) {
    uint32_t cp = 0;
    const int n = q_utf8_decode((const unsigned char *)text, left, &cp);
    return n > 0 ? (size_t)n : 1;
}

struct Wrapper {
    const ALLEGRO_FONT *font;
    float width;
    char (*lines)[MODAL_LINE_SIZE];
    int count = 0;
    std::string line;

    bool full() const { return count >= MODAL_LINES; }
    bool fits(const std::string &text) const {
        return text.size() < MODAL_LINE_SIZE && (float)q_gui_text_width(font, text.c_str()) <= width;
    }
    void emit() {
        if (full()) return;
        memcpy(lines[count], line.data(), line.size());
        lines[count][line.size()] = 0;
        count++;
        line.clear();
    }
    /* A word too wide for a line of its own, character by character. */
    void break_word(const std::string &word) {
        size_t at = 0;
        while (at < word.size() && !full()) {
            size_t n = char_len(word.data() + at, word.size() - at);
            std::string piece = word.substr(at, n);
            at += n;
            while (at < word.size()) {
                n = char_len(word.data() + at, word.size() - at);
                if (!fits(piece + word.substr(at, n))) break;
                piece += word.substr(at, n);
                at += n;
            }
            line = piece;
            if (at < word.size()) emit();
        }
    }
    void add_text(const char *text) {
        const std::string t = text ? text : "";
        size_t at = 0;
        line.clear();
        while (at < t.size() && !full()) {
            size_t word_end = at;
            while (word_end < t.size() && t[word_end] == ' ')
                word_end++;
            const size_t spaces_end = word_end;
            while (word_end < t.size() && t[word_end] != ' ')
                word_end++;
            const std::string spaced = t.substr(at, word_end - at), bare = t.substr(spaces_end, word_end - spaces_end);
            at = word_end;
            const std::string joined = line.empty() ? bare : line + spaced;
            if (fits(joined)) {
                line = joined;
                continue;
            }
            if (!line.empty()) emit();
            if (full()) break;
            if (fits(bare))
                line = bare;
            else
                break_word(bare);
        }
        emit();
    }
};

void hex_half(const uint8_t *bytes, char *out) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 15];
    }
    out[32] = 0;
}

int modal_window(const app_ctx *app) { return app->screen_window[SCREEN_CONNECTING]; }

void modal_build(app_ctx *app) {
    Q_GUI_THEME window_theme;
    ui_widget_style(UI_STYLE_WINDOW, &window_theme);
    q_gui_set_theme(app->gui, &window_theme);
    const int win = q_gui_add_window(app->gui, "modal", 0, 0, 100, 100);
    app->screen_window[SCREEN_CONNECTING] = win;
    if (win < 0) return;
    q_gui_window_set_flags(app->gui, win, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
    modal_card *m = &app->modal;
    m->title = q_gui_add_label(app->gui, win, "", 0, 0, 10, 10, 1);
    for (int &line : m->lines) {
        line = q_gui_add_label(app->gui, win, "", 0, 0, 10, 10, 1);
        screen_widget_style(app, line, UI_STYLE_MUTED);
    }
    m->primary = q_gui_add_button(app->gui, win, "", 0, 0, 10, 10, 0, serverkey_accept_cb, app);
    screen_widget_style(app, m->primary, UI_STYLE_PRIMARY);
    m->secondary = q_gui_add_button(app->gui, win, "", 0, 0, 10, 10, 0, serverkey_reject_cb, app);
    screen_widget_style(app, m->secondary, UI_STYLE_SECONDARY);
}

/* The texts of the current screen's card. */
struct Content {
    const char *title = "";
    const char *texts[3] = {"", "", ""};
    int text_count = 0;
    const char *primary = "";
    const char *secondary = nullptr;
    char key_lines[2][33] = {"", ""};
};

void fill_content(app_ctx *app, const char *client_status, Content *c) {
    if (app->screen == SCREEN_AWAITING) {
        c->title = "Awaiting approval";
        c->texts[0] = "An admin must approve your account.";
        c->texts[1] = "Keep waiting, or go back to sign in.";
        c->text_count = 2;
        c->primary = "Back to sign in";
    } else if (app->screen == SCREEN_SERVERKEY) {
        c->title = "Server identity key changed";
        uint8_t key[32];
        int have = app->client ? kestrune_client_pending_pin(app->client, key) : 0;
        if (!app->client && app->serverkey_by_goto) {
            memcpy(key, MODAL_SAMPLE_KEY, sizeof key);
            have = 1;
        }
        if (have) {
            hex_half(key, c->key_lines[0]);
            hex_half(key + 16, c->key_lines[1]);
        }
        c->texts[0] = "Verify this key out of band before accepting.";
        c->texts[1] = c->key_lines[0];
        c->texts[2] = c->key_lines[1];
        c->text_count = 3;
        c->primary = "Accept new key";
        c->secondary = "Cancel (stay disconnected)";
    } else {
        c->title = "Connecting…";
        c->texts[0] = client_status && client_status[0] ? client_status : "Reaching the server…";
        c->text_count = 1;
        c->primary = "Cancel";
    }
}

}  // namespace

int modal_wrap(const ALLEGRO_FONT *font, float width, const char *const *texts, int count,
               char lines[MODAL_LINES][MODAL_LINE_SIZE]) {
    if (!font || !texts || !lines) return 0;
    Wrapper w{font, width, lines, 0, std::string()};
    for (int i = 0; i < count && !w.full(); i++)
        w.add_text(texts[i]);
    return w.count;
}

void modal_frame(app_ctx *app, const char *client_status) {
    if (!app || !app->gui) return;
    if (modal_window(app) < 0) modal_build(app);
    const int win = modal_window(app);
    if (win < 0) return;
    Content c;
    fill_content(app, client_status, &c);

    const float s = app->ui_scale, lh = screen_line_height(app);
    const float W = (float)app->display_w, H = (float)app->display_h;
    const float m = std::min(W - 32.0f * s, MODAL_CARD_MAX_W * s), o = m - 32.0f * s;
    char lines[MODAL_LINES][MODAL_LINE_SIZE];
    const int n = modal_wrap(app->fonts.font, o - 2.0f * app->gui->style.label_padding, c.texts, c.text_count, lines);
    float d = (float)n * lh + 32.0f * s + lh + 12.0f * s + 12.0f * s + MODAL_BUTTON_H * s;
    if (c.secondary) d += MODAL_BUTTON_H * s + 12.0f * s;
    q_gui_window_set_rect_axes(app->gui, win, (W - m) / 2.0f, std::max(16.0f * s, (H - d) / 2.0f), m, d, 0, 0);

    modal_card *card = &app->modal;
    Q_GUI_THEME title;
    ui_widget_style(UI_STYLE_TITLE, &title);
    if (app->screen == SCREEN_SERVERKEY)
        title.text_normal = title.text_hover = title.text_active = theme_al_color(theme_slot::warning);
    q_gui_widget_set_theme(app->gui, card->title, &title);
    q_gui_label_set_text(app->gui, card->title, c.title);
    q_gui_widget_set_rect(app->gui, card->title, 16.0f * s, 16.0f * s, o, lh);
    float y = 16.0f * s + lh + 12.0f * s;
    for (int i = 0; i < MODAL_LINES; i++) {
        const bool used = i < n;
        q_gui_widget_set_visible(app->gui, card->lines[i], used);
        q_gui_label_set_text(app->gui, card->lines[i], used ? lines[i] : "");
        if (used) q_gui_widget_set_rect(app->gui, card->lines[i], 16.0f * s, y + (float)i * lh, o, lh);
    }
    y += (float)n * lh + 12.0f * s;
    q_gui_button_set_label(app->gui, card->primary, c.primary);
    q_gui_widget_set_rect(app->gui, card->primary, 16.0f * s, y, o, MODAL_BUTTON_H * s);
    q_gui_widget_set_visible(app->gui, card->secondary, c.secondary != nullptr);
    if (c.secondary) {
        q_gui_button_set_label(app->gui, card->secondary, c.secondary);
        q_gui_widget_set_rect(app->gui, card->secondary, 16.0f * s, y + MODAL_BUTTON_H * s + 12.0f * s, o,
                              MODAL_BUTTON_H * s);
    }
    q_gui_draw(app->gui);
}

void app_wipe_recovery_inputs(app_ctx *app) {
    if (!app) return;
    secure_wipe(app->recovery_key_text, sizeof app->recovery_key_text);
    secure_wipe(app->reset_code_text, sizeof app->reset_code_text);
    secure_wipe(app->email_code_text, sizeof app->email_code_text);
}

void app_end_client(app_ctx *app) {
    if (!app) return;
    /* A file may be being sealed through the client on a thread of its own. */
    attachments_release(app);
    kestrune_client_destroy(app->client);
    app->client = nullptr;
    app->signed_in = 0;
    app->email_lookup = 0;
    app->email_reset_request = 0;
    app->serverkey_accepted = 0;
    lookups_reset(app);
    app_wipe_recovery_inputs(app);
}

void serverkey_accept_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    if (app->screen == SCREEN_SERVERKEY) {
        if (app->client && kestrune_client_accept_server_key(app->client) == 0) {
            app->serverkey_accepted = 1;
            app->screen = SCREEN_CONNECTING;
            status_set(app, STATUS_WARNING, "Re-pinned. Reconnecting…");
        }
        return;
    }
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

/* Nothing typed while signed in stays in a form for the next account: the
 * account form goes back to the sign-in form, the names the card offered
 * and the profile lines are forgotten, and every toolkit form is made anew
 * (after the current event: a button's callback may be running), the
 * sign-in card from its server, user and password lines. */
static void forget_typed_fields(app_ctx *app) {
    app->create_account = 0;
    app->pending_display_name[0] = 0;
    app->name_seen[0] = 0;
    app->name_suggestion[0] = 0;
    app->name_suggestion_base[0] = 0;
    settings_forget_profile(app);
    text_line_clear(&app->newgroup_name_line);
    text_line_clear(&app->newgroup_user_line);
    if (!app->gui) return;
    /* Until then the card shows the sign-in form with empty extra rows. */
    if (app->login.confirm >= 0) form_wipe_widget(app, app->login.confirm);
    if (app->login.name >= 0) q_gui_textarea_set_text(app->gui, app->login.name, "");
    login_set_mode_texts(app);
    login_layout(app);
    login_resize_window(app);
    app->gui_rebuild = 1;
}

void app_sign_out(app_ctx *app) {
    if (!app) return;
    if (app->client && app->signed_in) {
        static const uint8_t kNoConversation[16] = {0};
        (void)kestrune_client_save_session(app->client, 0, kNoConversation, 0, "");
    }
    app->backup_prompts_enabled = 0;
    backup_sign_out(app);
    email_sign_out(app);
    app_end_client(app);
    /* The instances, their icons and an invite link shown belong to this
     * account. */
    sidebar_reset(app);
    app->conv_open = 0;
    memset(app->open_conv, 0, sizeof app->open_conv);
    app->roster_menu_open = 0;
    app->unread_count = 0;
    app->unread_dirty = 1;
    if (!app->remember_password) {
        text_line_clear(&app->login_pass);
        if (app->gui && app->login.pass >= 0) q_gui_textarea_set_text(app->gui, app->login.pass, "");
    }
    app->signed_out = 1;
    app_save_prefs(app);
    forget_typed_fields(app);
    app->screen = SCREEN_LOGIN;
    status_set(app, STATUS_INFO, "Signed out.");
}

void kestrune_app_account_deleted(app_ctx *app) {
    if (!app) return;
    char dir[APP_ACCOUNT_DIR_SIZE];
    memcpy(dir, app->account_dir, sizeof dir);
    dir[sizeof dir - 1] = 0;
    app_sign_out(app);
    if (dir[0] && remove_dir_tree(dir) > 0)
        q_log(LOG_ERR, "account deleted, but its local directory could not be fully removed");
    app->account_dir[0] = 0;
    text_line_clear(&app->login_pass);
    text_line_clear(&app->login_user);
    app->remember_password = 0;
    app->auto_sign_in = 0;
    app_save_prefs(app);
    if (app->gui && app->login.window >= 0) {
        if (app->login.user >= 0) q_gui_textarea_set_text(app->gui, app->login.user, "");
        if (app->login.pass >= 0) q_gui_textarea_set_text(app->gui, app->login.pass, "");
    }
    app->screen = SCREEN_LOGIN;
    status_set(app, STATUS_SUCCESS, "Your account was deleted from the server and this device.");
}

namespace {

void back_dialog(app_ctx *app) {
    app_end_client(app);
    app->screen = SCREEN_LOGIN;
}

void back_serverkey(app_ctx *app) {
    app_end_client(app);
    app->screen = SCREEN_LOGIN;
    status_set(app, STATUS_WARNING, "Did not accept the new server key.");
}

}  // namespace

/* The three dialogs share one window, kept in screen 1's entry; the shell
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
    .take = nullptr,
    .init = nullptr,
    .release = nullptr,
};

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
};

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
};
