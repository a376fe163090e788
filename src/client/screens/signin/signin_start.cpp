#include "signin_start.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_paths.h"
#include "connect_dialogs.h"
#include "datadir.h"
#include "home_screen.h"
#include "loginprefs.h"
#include "pack_install.h"
#include "q_log.h"
#include "q_platform_fs.h"
#include "q_utf8.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "server_address.h"
#include "shipped_data.h"
#include "signin_card.h"
#include "store_fs.h"
#include "text_emoji.h"
#include "text_rules.h"
#include "theme.h"

namespace {

/* Room for the user name as typed, before it is normalised. */
constexpr size_t kTypedUserSize = 129;
/* The second pack's cache path ("%s-noto") must fit in this. */
constexpr size_t kNotoPathSize = 1100;
constexpr size_t kPrefsPathSize = 600;

bool fits(int written, size_t size) { return written >= 0 && (size_t)written < size; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void set_user_field(app_ctx *app, const char *text) {
    signin_state *si = signin_of(app);
    text_line_set(&app->login_user, text);
    if (si && app->gui && si->login.window >= 0 && si->login.user >= 0)
        q_gui_textarea_set_text(app->gui, si->login.user, text);
}

/* The display name a new account starts with: the card's display-name
 * field, else the typed user name when it has capitals (the account name
 * is lower case, the display name keeps them). */
void choose_pending_display_name(app_ctx *app, const char *typed_user) {
    signin_state *si = signin_of(app);
    if (!si) return;
    si->pending_display_name[0] = 0;
    const char *field = app->gui && si->login.window >= 0 && si->login.name >= 0
                            ? q_gui_textarea_get_text(app->gui, si->login.name)
                            : "";
    const char *text = field;
    while (is_blank(*text))
        text++;
    if (text[0]) {
        size_t n = q_utf8_cut(text, strlen(text), sizeof si->pending_display_name - 1);
        n = q_utf8_cut(text, n, SIGNIN_DISPLAY_NAME_MAX);
        while (n > 0 && is_blank(text[n - 1]))
            n--;
        memcpy(si->pending_display_name, text, n);
        si->pending_display_name[n] = 0;
        return;
    }
    if (!has_upper_ascii(typed_user)) return;
    const char *start = typed_user;
    while (is_blank(*start))
        start++;
    size_t n = strlen(start);
    while (n > 0 && is_blank(start[n - 1]))
        n--;
    n = q_utf8_cut(start, n, sizeof si->pending_display_name - 1);
    memcpy(si->pending_display_name, start, n);
    si->pending_display_name[n] = 0;
}

/* A window without any emoji pack draws every emoji as text: it says why,
 * once a run. */
void say_when_no_emoji(const app_ctx *app, const char *source) {
    static bool said = false;
    if (said || pack_parsed(app->pack_emoji) || pack_parsed(app->pack_noto)) return;
    said = true;
    if (source[0])
        q_log(LOG_WARNING, "No emoji packs were found in %s: emoji are shown as text.", source);
    else
        q_log(LOG_WARNING, "No emoji packs were found beside the program (looked in %s): emoji are shown as text.",
              shipped_data_places());
}

/* Opens the pack at path into *pack for holder, which stops naming the
 * pack it had first. */
void reopen_pack(emoji_pack **pack, emoji_atlas *holder, const char *path, const char *what) {
    (void)emoji_atlas_load(holder, nullptr);
    pack_free(*pack);
    *pack = pack_open(path);
    if (emoji_atlas_load(holder, *pack) != EMOJI_ATLAS_OK)
        q_log(LOG_WARNING, "sign-in: the %s pictures cannot be drawn", what);
}

/* The shipped packs copied into the account's caches: before the client
 * starts, whose worker opens those copies. */
void install_packs(app_ctx *app) {
    const char *source = app->pack_source_dir ? app->pack_source_dir : shipped_data_dir();
    if (!source[0]) return;
    int own = 0, second = 0;
    const int rc = emoji_packs_install(source, app->account_dir, &own, &second);
    if (rc != 0) q_log(LOG_WARNING, "sign-in: emoji packs: %s", emoji_pack_install_text(rc));
}

/* The account's packs, installed before, opened and drawn from (their
 * pages decoded when first drawn); the sticker pack as the server left
 * it. After the client started: reading them overlaps its worker's
 * start instead of delaying it. */
void open_packs(app_ctx *app) {
    const char *source = app->pack_source_dir ? app->pack_source_dir : shipped_data_dir();
    if (app->atlas_emoji) reopen_pack(&app->pack_emoji, app->atlas_emoji, app->emoji_cache_path, "emoji");
    char noto[kNotoPathSize];
    if (app->emoji_cache_path[0] &&
        fits(snprintf(noto, sizeof noto, "%s%s", app->emoji_cache_path, PACK_INSTALL_SECOND_SUFFIX), sizeof noto)) {
        /* The shipped second pack was installed (or replaced) above. */
        if (app->atlas_emoji) emoji_atlas_set_fallback(app->atlas_emoji, nullptr, nullptr);
        if (!app->atlas_noto) app->atlas_noto = emoji_atlas_new();
        if (app->atlas_noto) reopen_pack(&app->pack_noto, app->atlas_noto, noto, "second emoji pack's");
        emoji_style_apply(app);
    }
    say_when_no_emoji(app, source);
    text_emoji_changed();

    app->sticker_version_seen = 0;
    if (app->atlas_sticker) reopen_pack(&app->pack_sticker, app->atlas_sticker, app->sticker_cache_path, "sticker");
}

/* The pin path of the server and its ".resolve" key file for the short
 * clients that act before a sign-in; false when either does not fit. */
bool pre_signin_paths(app_ctx *app, const char *host, const char *port, char *data, char *pin, char *resolve) {
    if (data_dir(app, data, APP_DATA_PATH_SIZE) != 0) return false;
    if (datadir_pin_path(data, host, port, pin, SIGNIN_PATH_SIZE) != 0) return false;
    return fits(snprintf(resolve, SIGNIN_PATH_SIZE, "%s.resolve", pin), SIGNIN_PATH_SIZE);
}

void replace_client(app_ctx *app, kestrune_client *next) {
    app_client_unlisten(app);
    kestrune_client_destroy(app->client);
    app->client = next;
    app_client_listen(app);
    app->signed_in = 0;
    if (signin_state *si = signin_of(app)) si->serverkey_accepted = 0;
}

/* What is wrong with the server line, as the card says it; NULL when it
 * names a host and a port the sign-in can use. */
const char *server_problem(const char *text) {
    if (!text[0]) return "Type the server's address, as host:port.";
    if (strpbrk(text, " \t")) return "A server address has no spaces.";
    char host[SIGNIN_HOST_SIZE], port[SIGNIN_PORT_SIZE];
    split_host_port(text, host, port);
    if (strspn(port, "0123456789") != strlen(port)) return "The server's port is not a number.";
    const long number = strtol(port, nullptr, 10);
    if (strlen(port) > 5 || number < 1 || number > 65535) return "The server's port must be from 1 to 65535.";
    return nullptr;
}

/* The server line without the blanks a paste brings at either end (the
 * card's field shows it so), then checked; false, with the reason in the
 * status line, when it cannot be used. */
bool take_server_line(app_ctx *app) {
    const char *line = text_line_str(&app->login_server);
    size_t start = strspn(line, " \t"), end = strlen(line);
    while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t'))
        end--;
    if (start > 0 || end < strlen(line)) {
        const std::string trimmed(line + start, end - start);
        text_line_set(&app->login_server, trimmed.c_str());
        signin_state *si = signin_of(app);
        if (si && app->gui && si->login.server >= 0)
            q_gui_textarea_set_text(app->gui, si->login.server, trimmed.c_str());
    }
    const char *problem = server_problem(text_line_str(&app->login_server));
    if (problem) status_set(app, STATUS_ERROR, problem);
    return problem == nullptr;
}

/* A user name holding "@": look up the account name of that address
 * first. */
void start_email_lookup(app_ctx *app, int create) {
    signin_state *si = signin_of(app);
    if (!si) return;
    if (create && !si->reset_code_text[0] && !si->email_code_text[0]) {
        app_wipe_recovery_inputs(app);
        status_set(app, STATUS_ERROR, "Choose a username; add an email in Settings later.");
        return;
    }
    char host[SIGNIN_HOST_SIZE], port[SIGNIN_PORT_SIZE], resolver[SIGNIN_HOST_SIZE];
    char data[APP_DATA_PATH_SIZE], pin[SIGNIN_PATH_SIZE], resolve[SIGNIN_PATH_SIZE], server[SIGNIN_PATH_SIZE];
    split_host_port(text_line_str(&app->login_server), host, port);
    if (!pre_signin_paths(app, host, port, data, pin, resolve) ||
        datadir_server_path(data, host, port, server, sizeof server) != 0) {
        app_wipe_recovery_inputs(app);
        status_set(app, STATUS_ERROR, "That server address is too long.");
        return;
    }
    if (!make_private_dirs_below(data, server)) q_log(LOG_WARNING, "sign-in: could not create %s", server);
    signin_resolver_host(host, resolver);
    kestrune_client_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.host = resolver;
    cfg.port = port;
    cfg.user = text_line_str(&app->login_user);
    cfg.password = text_line_str(&app->login_pass);
    cfg.key_file = resolve;
    cfg.pin_file = pin;
    cfg.max_attempts = SIGNIN_ATTEMPTS;
    cfg.email_action = KC_EMAIL_LOOKUP;
    replace_client(app, kestrune_client_start(&cfg));
    if (!app->client) {
        app_wipe_recovery_inputs(app);
        status_set(app, STATUS_ERROR, "Could not start the connection.");
        return;
    }
    si->email_lookup = kestrune_client_last_request(app->client);
    si->email_lookup_create = create;
    status_set(app, STATUS_INFO, "Looking up your address…");
    app->screen = SCREEN_CONNECTING;
}

/* A regular file name of the moved directory that names an old pin. */
bool harvestable(int dirfd, const char *name) {
    if (strncmp(name, "pin_", 4) != 0 || strlen(name) > MIGRATE_PIN_NAME_MAX) return false;
    struct stat st;
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

/* Moves a pin file, replacing what is there; across file systems by a
 * durable copy and an unlink. */
bool move_pin(const char *from, const char *to) {
    if (rename(from, to) == 0) return q_platform_fs_sync_parent(to) != 0;
    if (errno != EXDEV) return false;
    unsigned char *bytes = nullptr;
    size_t len = 0;
    if (store_read_whole(from, 4096, &bytes, &len) != STORE_READ_OK) return false;
    const bool copied = store_write_replace(to, bytes, len) == 0;
    free(bytes);
    return copied && unlink(from) == 0;
}

/* Re-files the pins of the servers the older account knew: at most
 * MIGRATE_PINS_MAX names, in name order (listing order is the file
 * system's hash order). */
void migrate_harvest_pins(const char *data_dir, const char *moved) {
    int fd = open(moved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir))
        if (harvestable(dirfd(dir), e->d_name)) names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    if (names.size() > MIGRATE_PINS_MAX) names.resize(MIGRATE_PINS_MAX);
    for (const std::string &name : names) {
        char host[SIGNIN_HOST_SIZE], port[SIGNIN_PORT_SIZE], server[SIGNIN_PATH_SIZE], pin[SIGNIN_PATH_SIZE];
        char from[SIGNIN_PATH_SIZE];
        if (datadir_parse_legacy_pin_name(name.c_str(), host, sizeof host, port, sizeof port) != 0) continue;
        if (datadir_server_path(data_dir, host, port, server, sizeof server) != 0 ||
            datadir_pin_path(data_dir, host, port, pin, sizeof pin) != 0)
            continue;
        struct stat st;
        if (lstat(pin, &st) == 0) continue; /* this layout already pins that server */
        if (!fits(snprintf(from, sizeof from, "%s/%s", moved, name.c_str()), sizeof from)) continue;
        if (!make_private_dirs_below(data_dir, server) || !move_pin(from, pin))
            q_log(LOG_ERR, "datadir: could not re-file a legacy server pin");
    }
}

}  // namespace

bool make_private_dirs_below(const char *base, const char *path) {
    if (!base || !path) return false;
    const size_t base_len = strlen(base);
    if (strncmp(path, base, base_len) != 0 || (path[base_len] != '/' && path[base_len] != 0)) return false;
    std::string p = path;
    for (size_t at = base_len + 1; at <= p.size(); at++) {
        if (at < p.size() && p[at] != '/') continue;
        if (store_mkdir_private(p.substr(0, at).c_str()) != 0) return false;
    }
    return true;
}

void emoji_style_apply(app_ctx *app) {
    if (!app) return;
    emoji_style_apply(app->pack_emoji, app->atlas_emoji, app->pack_noto, app->atlas_noto, app->emoji_style);
    text_emoji_changed();
}

int migrate_legacy_account(const char *data_dir, const char *host, const char *port, const char *account,
                           const char *account_dir) {
    if (!data_dir || !host || !port || !account || !account_dir) return MIGRATE_NOTHING;
    char legacy[SIGNIN_PATH_SIZE], pin_name[SIGNIN_PATH_SIZE], pin[SIGNIN_PATH_SIZE], server[SIGNIN_PATH_SIZE];
    if (datadir_legacy_account_path(data_dir, account, legacy, sizeof legacy) != 0) return MIGRATE_NOTHING;
    struct stat st;
    if (lstat(legacy, &st) != 0 || !S_ISDIR(st.st_mode)) return MIGRATE_NOTHING;
    if (datadir_legacy_pin_name(host, port, pin_name, sizeof pin_name) != 0 ||
        !fits(snprintf(pin, sizeof pin, "%s/%s", legacy, pin_name), sizeof pin) || lstat(pin, &st) != 0 ||
        !S_ISREG(st.st_mode))
        return MIGRATE_NOTHING;
    if (datadir_server_path(data_dir, host, port, server, sizeof server) != 0) return MIGRATE_NOTHING;
    /* A file system without a no-replace rename falls back to a hard link,
     * which cannot move a directory: that, too, is a failed move. */
    if (!make_private_dirs_below(data_dir, server) || !q_platform_fs_rename_noreplace(legacy, account_dir)) {
        q_log(LOG_ERR, "datadir: could not migrate the legacy account dir; starting fresh for this server");
        return MIGRATE_FAILED;
    }
    q_log(LOG_INFO, "datadir: migrated the legacy account store to the per-server layout");
    migrate_harvest_pins(data_dir, account_dir);
    return MIGRATE_MOVED;
}

void app_save_prefs(app_ctx *app) {
    signin_state *si = signin_of(app);
    if (!si) return;
    /* A capture is a run for a picture: the theme --theme chose for it, the
     * server it signed in to are not the person's choices to keep. */
    if (app->shot_path) return;
    loginprefs_rec rec;
    memset(&rec, 0, sizeof rec);
    const char *server = text_line_str(&app->login_server);
    snprintf(rec.server, sizeof rec.server, "%s", server);
    rec.server[q_utf8_cut(rec.server, strlen(rec.server), sizeof rec.server - 1)] = 0;
    const char *user = text_line_str(&app->login_user);
    memcpy(rec.user, user, q_utf8_cut(user, strlen(user), sizeof rec.user - 1));
    rec.remember_me = si->remember_me;
    rec.remember_password = si->remember_password;
    snprintf(rec.password, sizeof rec.password, "%s", text_line_str(&app->login_pass));
    rec.link_previews = app->link_previews;
    rec.share_presence = app->share_presence;
    rec.client_option = app->client_option;
    rec.theme = (int)theme_get();
    rec.emoji_style = app->emoji_style;
    rec.auto_sign_in = si->remember_password ? si->auto_sign_in : 0;
    rec.signed_out = si->signed_out;
    snprintf(rec.quick_reaction, sizeof rec.quick_reaction, "%s", app->quick_reaction);
    const int count = std::clamp(si->recent_count, 0, LOGINPREFS_RECENT);
    for (int i = 0; i < count; i++)
        memcpy(rec.recent[i], si->recent_servers[i], sizeof rec.recent[i]);
    rec.recent_count = count;
    /* Only an address that signed in is worth offering again: a typo or a
     * server that never answered is not. */
    if (app->signed_in) loginprefs_remember_recent(&rec, rec.server);
    si->recent_count = std::clamp(rec.recent_count, 0, APP_RECENT_MAX);
    for (int i = 0; i < si->recent_count; i++)
        memcpy(si->recent_servers[i], rec.recent[i], APP_RECENT_SIZE);

    char data[APP_DATA_PATH_SIZE], path[kPrefsPathSize];
    if (data_dir(app, data, sizeof data) != 0 || datadir_loginprefs_path(data, path, sizeof path) != 0) path[0] = 0;
    /* Each sign-in saves them twice (as it starts and once in), mostly
     * unchanged: an unchanged file is not written again, which spares the
     * start, and the frame that shows home, its syncs. */
    if (path[0] && loginprefs_write_changed(path, &rec) != 0) q_log(LOG_DEBUG, "sign-in preferences: not written");
    loginprefs_wipe(&rec);
}

void signin_take_prefs(app_ctx *app, loginprefs_rec *rec) {
    signin_state *si = signin_of(app);
    if (!si || !rec) return;
    si->remember_me = rec->remember_me ? 1 : 0;
    si->remember_password = rec->remember_password ? 1 : 0;
    si->auto_sign_in = rec->auto_sign_in && si->remember_password ? 1 : 0;
    si->signed_out = rec->signed_out ? 1 : 0;
    const int count = std::clamp(rec->recent_count, 0, APP_RECENT_MAX);
    for (int i = 0; i < count; i++) {
        memcpy(si->recent_servers[i], rec->recent[i], APP_RECENT_SIZE);
        si->recent_servers[i][APP_RECENT_SIZE - 1] = 0;
    }
    si->recent_count = count;
    rec->server[sizeof rec->server - 1] = 0;
    rec->user[sizeof rec->user - 1] = 0;
    rec->password[sizeof rec->password - 1] = 0;
    if (rec->server[0]) text_line_set(&app->login_server, rec->server);
    if (si->remember_me && rec->user[0]) text_line_set(&app->login_user, rec->user);
    if (si->remember_password && rec->password[0]) text_line_set(&app->login_pass, rec->password);
    si->focus_field = app->login_user.len == 0 ? FOCUS_USER : FOCUS_PASSWORD;
}

void login_set_user(app_ctx *app, const char *text) {
    if (app && text) set_user_field(app, text);
}

int login_account_held(app_ctx *app) {
    if (!app || server_problem(text_line_str(&app->login_server))) return 0;
    char typed[kTypedUserSize], user[USERNAME_MAX + 1];
    const char *line = text_line_str(&app->login_user);
    const size_t tl = q_utf8_cut(line, strlen(line), sizeof typed - 1);
    memcpy(typed, line, tl);
    typed[tl] = 0;
    if (strchr(typed, '@') || !username_normalize(typed, user, sizeof user)) return 0;
    char host[SIGNIN_HOST_SIZE], port[SIGNIN_PORT_SIZE], data[APP_DATA_PATH_SIZE];
    char account[APP_ACCOUNT_DIR_SIZE], keys[SIGNIN_PATH_SIZE];
    split_host_port(text_line_str(&app->login_server), host, port);
    if (data_dir(app, data, sizeof data) != 0 ||
        datadir_account_path(data, host, port, user, account, sizeof account) != 0 ||
        !fits(snprintf(keys, sizeof keys, "%s/device.keys", account), sizeof keys))
        return 0;
    struct stat st;
    return lstat(keys, &st) == 0 ? 1 : 0;
}

void login_start(app_ctx *app, int create) {
    signin_state *si = signin_of(app);
    if (!si) return;
    si->recovering = 0; /* a recovery marks itself once its client started */
    /* The card's status label shows whatever this ends with. */
    struct Refresh {
        app_ctx *app;
        ~Refresh() { status_refresh(app); }
    } refresh{app};

    if (app->login_user.len == 0) {
        status_set(app, STATUS_ERROR, "Enter a username.");
        return;
    }
    if (app->login_pass.len == 0) {
        status_set(app, STATUS_ERROR, "Enter a password.");
        return;
    }
    /* Only a new account's password is held to the minimum: one already in
     * use still signs in. */
    if (create && password_too_short(text_line_str(&app->login_pass))) {
        status_set(app, STATUS_ERROR, PASSWORD_TOO_SHORT_TEXT);
        return;
    }
    if (!take_server_line(app)) return;
    if (strchr(text_line_str(&app->login_user), '@')) {
        start_email_lookup(app, create);
        return;
    }
    char typed[kTypedUserSize], user[USERNAME_MAX + 1];
    const char *line = text_line_str(&app->login_user);
    size_t tl = q_utf8_cut(line, strlen(line), sizeof typed - 1);
    memcpy(typed, line, tl);
    typed[tl] = 0;
    if (!username_normalize(typed, user, sizeof user)) {
        status_set(app, STATUS_ERROR, "Username: 3-32 letters, digits, . _ -");
        return;
    }
    if (create)
        choose_pending_display_name(app, typed);
    else
        si->pending_display_name[0] = 0;
    set_user_field(app, user);
    si->signed_out = 0;
    app_save_prefs(app);

    char host[SIGNIN_HOST_SIZE], port[SIGNIN_PORT_SIZE], data[APP_DATA_PATH_SIZE];
    char account[APP_ACCOUNT_DIR_SIZE], pin[SIGNIN_PATH_SIZE];
    split_host_port(text_line_str(&app->login_server), host, port);
    if (data_dir(app, data, sizeof data) != 0 ||
        datadir_account_path(data, host, port, user, account, sizeof account) != 0) {
        status_set(app, STATUS_ERROR, "That server address is too long.");
        return;
    }
    struct stat st;
    if (lstat(account, &st) != 0) (void)migrate_legacy_account(data, host, port, user, account);
    if (!make_private_dirs_below(data, account)) q_log(LOG_WARNING, "sign-in: could not create the account directory");
    if (datadir_pin_path(data, host, port, pin, sizeof pin) != 0) {
        status_set(app, STATUS_ERROR, "That server address is too long.");
        return;
    }
    char keys[SIGNIN_PATH_SIZE], store[SIGNIN_PATH_SIZE], emoji[SIGNIN_PATH_SIZE], sticker[SIGNIN_PATH_SIZE];
    if (!fits(snprintf(keys, sizeof keys, "%s/device.keys", account), sizeof keys) ||
        !fits(snprintf(store, sizeof store, "%s/msgstore", account), sizeof store) ||
        !fits(snprintf(emoji, sizeof emoji, PACK_INSTALL_CACHE_FORMAT, account), sizeof emoji) ||
        !fits(snprintf(sticker, sizeof sticker, "%s/sticker-cache", account), sizeof sticker)) {
        status_set(app, STATUS_ERROR, "That server address is too long.");
        return;
    }
    memcpy(app->account_dir, account, sizeof app->account_dir);
    memcpy(app->emoji_cache_path, emoji, sizeof app->emoji_cache_path);
    memcpy(app->sticker_cache_path, sticker, sizeof app->sticker_cache_path);

    if (si->pending_display_name[0]) {
        char path[SIGNIN_PATH_SIZE];
        if (fits(snprintf(path, sizeof path, "%s/display_name.pending", account), sizeof path) &&
            store_write_replace(path, si->pending_display_name, strlen(si->pending_display_name)) != 0)
            q_log(LOG_WARNING, "sign-in: the chosen display name could not be kept for later");
    }
    char muted[SIGNIN_PATH_SIZE];
    sidebar_muted_load(app,
                       fits(snprintf(muted, sizeof muted, "%s/instmute", account), sizeof muted) ? muted : nullptr);
    roster_sign_out(app);
    app->emoji_version_seen = 0;
    install_packs(app);

    char resolver[SIGNIN_HOST_SIZE];
    signin_resolver_host(host, resolver);
    kestrune_client_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.host = resolver;
    cfg.port = port;
    cfg.user = user;
    cfg.password = text_line_str(&app->login_pass);
    cfg.key_file = keys;
    cfg.pin_file = pin;
    cfg.store_path = store;
    cfg.emoji_pack_path = emoji;
    cfg.sticker_pack_path = sticker;
    cfg.create_account = create ? 1 : 0;
    cfg.approval_retry_ms = si->approval_retry_ms;
    cfg.max_attempts = SIGNIN_ATTEMPTS;
    cfg.recovery_key_text = si->recovery_key_text[0] ? si->recovery_key_text : nullptr;
    cfg.reset_code_text = si->reset_code_text[0] ? si->reset_code_text : nullptr;
    cfg.email_code = si->email_code_text[0] ? si->email_code_text : nullptr;
    cfg.presence_off = app->share_presence ? 0 : 1;
    cfg.option_off = app->client_option ? 0 : 1;
    replace_client(app, kestrune_client_start(&cfg));
    app_wipe_recovery_inputs(app);
    open_packs(app);
    if (!app->client) {
        status_set(app, STATUS_ERROR, "Could not start the connection.");
        return;
    }
    kestrune_client_set_share_presence(app->client, app->share_presence);
    kestrune_client_set_option_flag(app->client, app->client_option);
    status_set(app, STATUS_INFO, "");
    app->screen = SCREEN_CONNECTING;
}

namespace {

/* The e-mail look-up answered: sign in under the account name found,
 * while the card keeps showing the address that was typed. */
void finish_email_lookup(app_ctx *app, signin_state *si, bool took, const kestrune_cs_email_result &res) {
    si->email_lookup = 0;
    if (!took || !res.user_name[0]) {
        app_wipe_recovery_inputs(app);
        app->screen = SCREEN_LOGIN;
        status_set(app, STATUS_ERROR, "Could not look it up.");
        return;
    }
    char typed[TEXT_LINE_SIZE];
    screen_copy_cut(typed, sizeof typed, text_line_str(&app->login_user));
    char found[sizeof res.user_name];
    memcpy(found, res.user_name, sizeof found);
    found[sizeof found - 1] = 0;
    text_line_set(&app->login_user, found);
    app->screen = SCREEN_LOGIN;
    login_start(app, si->email_lookup_create);
    if (app->gui && si->login.window >= 0 && si->login.user >= 0)
        q_gui_textarea_set_text(app->gui, si->login.user, typed);
    secure_wipe(typed, sizeof typed);
    secure_wipe(found, sizeof found);
}

void finish_reset_request(app_ctx *app, signin_state *si, bool took, const kestrune_cs_email_result &res) {
    si->email_reset_request = 0;
    app->screen = SCREEN_RECOVER;
    if (took && res.status == 0)
        status_set(app, STATUS_SUCCESS,
                   "If the account has a verified address, a code is on its way. It works in 24 hours: come back "
                   "then and type it here.");
    else if (took && res.status == 1)
        status_set(app, STATUS_ERROR, "This server sends no email; the person who runs it can switch it on.");
    else
        status_set(app, STATUS_ERROR, "The server refused. Try again later.");
}

}  // namespace

int signin_email_take(app_ctx *app, kc_event *ev) {
    signin_state *si = signin_of(app);
    if (!si || !ev || ev->kind != KC_EVENT_EMAIL_ERRAND || ev->request == 0) return 0;
    const bool lookup = ev->request == si->email_lookup;
    if (!lookup && ev->request != si->email_reset_request) return 0;
    kestrune_cs_email_result res;
    memset(&res, 0, sizeof res);
    const bool took = ev->data && ev->count == 1;
    if (took) memcpy(&res, ev->data, sizeof res);
    kc_event_release(ev);
    /* The short-lived client has done its one errand. */
    app_client_unlisten(app);
    kestrune_client_destroy(app->client);
    app->client = nullptr;
    app->signed_in = 0;
    if (lookup)
        finish_email_lookup(app, si, took, res);
    else
        finish_reset_request(app, si, took, res);
    secure_wipe(&res, sizeof res);
    return 1;
}
