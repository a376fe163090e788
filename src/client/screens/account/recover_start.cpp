/*
 * Starts password recovery by filling the sign-in record and then reusing the ordinary sign-in
 * start. The three proof routines differ only in which input they fill and in what they pass to
 * start_recovery, which does the shared work in a fixed order. The e-mail request goes round that
 * path: it builds its own client configuration and moves to the connecting screen itself. Both the
 * recoveries and login_set_password change the card's password through put_password.
 */
#include "recover_start.h"

#include <stdio.h>
#include <string.h>

#include "app_paths.h"
#include "backup.h"
#include "connect_dialogs.h"
#include "datadir.h"
#include "q_log.h"
#include "q_utf8.h"
#include "screen_kit.h"
#include "server_address.h"
#include "signin_card.h"
#include "signin_start.h"

namespace {

/* The password the e-mail request hands over: the start configuration
 * requires one, the request uses none. */
constexpr char kNoPassword[] = "-";

// size counts the terminating zero, so at most size - 1 bytes of text are kept. With size 8 and a
// ten-letter proof, strnlen stops at 8, the cut leaves 7 and the zero lands in input[7].
void keep_proof(char *input, size_t size, const char *proof) {
    const size_t n = q_utf8_cut(proof, strnlen(proof, size), size - 1);
    memcpy(input, proof, n);
    input[n] = 0;
}

void put_password(app_ctx *app, const char *password) {
    text_line_set(&app->login_pass, password);
    signin_state *si = signin_of(app);
    // The text line is set in any case; the toolkit field only once the card's window and field
    // exist, as their ids are negative before that.
    if (si && app->gui && si->login.window >= 0 && si->login.pass >= 0)
        q_gui_textarea_set_text(app->gui, si->login.pass, password);
}

void start_recovery(app_ctx *app, const char *new_password, int create, bool with_key) {
    put_password(app, new_password);
    // Cleared before the texts, layout and window size are redone.
    if (signin_state *si = signin_of(app)) si->create_account = 0;
    login_set_mode_texts(app);
    login_layout(app);
    login_resize_window(app);
    if (with_key) backup_expect_key_check(app);
    app->backup_prompts_enabled = 1;
    login_start(app, create);
    // Set after login_start, because only then does app->client tell whether a client exists.
    if (signin_state *si = signin_of(app)) si->recovering = app->client ? 1 : 0;
}

}  // namespace

void recover_with_key(app_ctx *app, const char *key_text, const char *new_password) {
    signin_state *si = signin_of(app);
    if (!si || !key_text || !new_password) return;
    keep_proof(si->recovery_key_text, sizeof si->recovery_key_text, key_text);
    start_recovery(app, new_password, 0, true);
}

void recover_with_reset_code(app_ctx *app, const char *code, const char *new_password) {
    signin_state *si = signin_of(app);
    if (!si || !code || !new_password) return;
    keep_proof(si->reset_code_text, sizeof si->reset_code_text, code);
    start_recovery(app, new_password, 1, false);
}

void recover_with_email_code(app_ctx *app, const char *code, const char *new_password) {
    signin_state *si = signin_of(app);
    if (!si || !code || !new_password) return;
    keep_proof(si->email_code_text, sizeof si->email_code_text, code);
    start_recovery(app, new_password, 1, false);
}

void recover_request_email(app_ctx *app) {
    signin_state *si = signin_of(app);
    if (!si) return;
    const char *user = text_line_str(&app->login_user);
    if (!user[0] || strchr(user, '@')) {
        status_set(app, STATUS_ERROR, "Type your USERNAME on the sign-in card for this.");
        return;
    }
    char host[SIGNIN_HOST_SIZE], port[SIGNIN_PORT_SIZE], resolver[SIGNIN_HOST_SIZE];
    char data[APP_DATA_PATH_SIZE], pin[SIGNIN_PATH_SIZE], resolve[SIGNIN_PATH_SIZE], server[SIGNIN_PATH_SIZE];
    split_host_port(text_line_str(&app->login_server), host, port);
    // All paths are worked out before app_end_client, so a failure up to here leaves a running
    // client untouched.
    if (data_dir(app, data, sizeof data) != 0 || datadir_pin_path(data, host, port, pin, sizeof pin) != 0) return;
    const int n = snprintf(resolve, sizeof resolve, "%s.resolve", pin);
    // snprintf returns the length it needed, so a result equal to the buffer size already means a
    // cut path.
    if (n < 0 || (size_t)n >= sizeof resolve || datadir_server_path(data, host, port, server, sizeof server) != 0)
        return;
    // A failure here is only logged and the request still goes ahead.
    if (!make_private_dirs_below(data, server)) q_log(LOG_WARNING, "recovery: could not create %s", server);
    app_end_client(app);
    signin_resolver_host(host, resolver);
    kestrune_client_config cfg;
    // Zeroes every setting not assigned below.
    memset(&cfg, 0, sizeof cfg);
    cfg.host = resolver;
    cfg.port = port;
    cfg.user = user;
    cfg.password = kNoPassword;
    cfg.key_file = resolve;
    cfg.pin_file = pin;
    cfg.max_attempts = SIGNIN_ATTEMPTS;
    cfg.email_action = KC_EMAIL_RESET_CODE;
    app->client = kestrune_client_start(&cfg);
    if (!app->client) return;
    app_client_listen(app);
    si->email_reset_request = kestrune_client_last_request(app->client);
    app->screen = SCREEN_CONNECTING;
    status_set(app, STATUS_INFO, "Asking the server…");
}

void login_set_password(app_ctx *app, const char *password) {
    if (!app || !password || !password[0]) return;
    put_password(app, password);
    app_save_prefs(app);
}
