#include "app_poll.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app_auto.h"
#include "attachments.h"
#include "backup.h"
#include "chat_composer.h"
#include "connect_dialogs.h"
#include "conv_actions.h"
#include "delacct.h"
#include "devices.h"
#include "email.h"
#include "emoji_picker_screen.h"
#include "kestrune_client_jobs.h"
#include "link_preview.h"
#include "password.h"
#include "q_log.h"
#include "q_utf8.h"
#include "screen_table.h"
#include "secure_bytes.h"
#include "settings.h"
#include "sidebar.h"
#include "signin_start.h"
#include "store_fs.h"
#include "text_rules.h"
#include "voice.h"

namespace {

/* Bytes of the own profile's name and status as the store keeps them. */
constexpr size_t kProfileNameSize = 65;
constexpr size_t kProfileStatusSize = 129;
/* The pending display name: the most bytes taken from its file. */
constexpr size_t kPendingNameMax = 64;
constexpr size_t kPendingFileCap = 4096;
/* Status texts of a name refused at sign-up start with this. */
constexpr char kNameTaken[] = "That username is already taken";
constexpr size_t kNameTakenCompare = 30;
/* The user name a variant is built in, and the first variant number. */
constexpr size_t kUsernameSize = 33;
constexpr int kFirstVariant = 2;
/* The conversation's display name as a restored chat gets it. */
constexpr size_t kRestoreNameSize = 65;

void drop_client(app_ctx *app) {
    kestrune_client_destroy(app->client);
    app->client = nullptr;
    app->signed_in = 0;
}

/* A profile stored twice UTF-8 encoded (by an older client) is put right
 * once, at sign-in. */
void repair_double_encoded_profile(app_ctx *app) {
    char name[kProfileNameSize] = "", status[kProfileStatusSize] = "";
    if (kestrune_client_get_profile(app->client, name, sizeof name, status, sizeof status) != 0) return;
    char fixed_name[kProfileNameSize], fixed_status[kProfileStatusSize];
    const int name_changed = repair_double_utf8(name, fixed_name, sizeof fixed_name);
    const int status_changed = repair_double_utf8(status, fixed_status, sizeof fixed_status);
    if (!name_changed && !status_changed) return;
    const char *new_name = name_changed ? fixed_name : name;
    const char *new_status = status_changed ? fixed_status : status;
    if (kestrune_client_save_profile(app->client, new_name, new_status) != 0) return;
    text_line_set(&app->profile_name, new_name);
    text_line_set(&app->profile_status, new_status);
    q_log(LOG_INFO, "profile: repaired a double-encoded name/status");
}

/* A display name chosen at sign-up waits in the account directory until
 * the account exists; it is applied once, and the file goes either way. */
void apply_pending_display_name(app_ctx *app) {
    char path[SIGNIN_PATH_SIZE];
    const int n = snprintf(path, sizeof path, "%s/display_name.pending", app->account_dir);
    if (n < 0 || (size_t)n >= sizeof path) return;
    unsigned char *bytes = nullptr;
    size_t len = 0;
    const int read = store_read_whole(path, kPendingFileCap, &bytes, &len);
    if (read == STORE_READ_MISSING) return;
    char pending[kPendingNameMax + 1] = "";
    if (read == STORE_READ_OK) {
        size_t keep = len < kPendingNameMax ? len : kPendingNameMax;
        keep = q_utf8_cut(bytes, keep, keep);
        if (q_utf8_valid(bytes, keep) && !memchr(bytes, 0, keep)) {
            memcpy(pending, bytes, keep);
            pending[keep] = 0;
        }
    }
    free(bytes);
    if (unlink(path) != 0) q_log(LOG_WARNING, "sign-in: could not remove %s", path);
    if (!pending[0]) return;
    char name[kProfileNameSize] = "", status[kProfileStatusSize] = "";
    if (kestrune_client_get_profile(app->client, name, sizeof name, status, sizeof status) != 0) return;
    if (name[0] && strcmp(name, text_line_str(&app->login_user)) != 0) return;
    if (kestrune_client_save_profile(app->client, pending, status) == 0) text_line_set(&app->profile_name, pending);
}

void on_signed_in(app_ctx *app, const kestrune_client_status &st) {
    if (app->signed_in) {
        /* A key accepted after the sign-in reconnects through the
         * connecting dialog: back home once the client is in again. */
        if (app->screen == SCREEN_CONNECTING) app->screen = SCREEN_ROSTER;
        return;
    }
    app->screen = SCREEN_ROSTER;
    app->signed_in = 1;
    app->restore_state = RESTORE_NOT_TRIED;
    /* Nothing of another account's instances (nor its invite link) is
     * shown to this one. */
    sidebar_reset(app);
    app->own_role = st.role;
    memcpy(app->own_user_id, st.user_id, sizeof app->own_user_id);
    app->sync_time = 0.0;
    /* The address signed in: one of the recent servers from now on. */
    app_save_prefs(app);
    if (!app->account_dir[0]) return;
    repair_double_encoded_profile(app);
    apply_pending_display_name(app);
}

/* Creating an account whose suggested name is taken: the next numbered
 * variant of the suggestion, unless the user typed a name of their own. */
void propose_name_variant(app_ctx *app) {
    if (!app->create_account || !app->gui || app->login.user < 0 || !app->name_suggestion[0]) return;
    if (strcmp(q_gui_textarea_get_text(app->gui, app->login.user), app->name_suggestion) != 0) return;
    const int number = app->name_variant < kFirstVariant ? kFirstVariant : app->name_variant + 1;
    char variant[kUsernameSize];
    if (!username_numbered(app->name_suggestion_base, number, variant, sizeof variant)) return;
    app->name_variant = number;
    q_gui_textarea_set_text(app->gui, app->login.user, variant);
    text_line_set(&app->login_user, variant);
    memcpy(app->name_suggestion, variant, sizeof app->name_suggestion);
    status_set(app, STATUS_WARNING, "Username taken: try the one above.");
}

void on_failed(app_ctx *app, const kestrune_client_status &st) {
    app_end_client(app);
    app->screen = SCREEN_LOGIN;
    status_set(app, STATUS_ERROR, st.text);
    if (strncmp(st.text, kNameTaken, kNameTakenCompare) == 0) propose_name_variant(app);
}

void on_previous_password(app_ctx *app, const kestrune_client_status &st) {
    if (app->screen != SCREEN_KEYSTALE) {
        app->keystale_reset = 1;
        screen_copy_cut(app->keystale_message, sizeof app->keystale_message, st.text);
        app->screen = SCREEN_KEYSTALE;
    } else if (strcmp(st.text, app->keystale_message) != 0) {
        status_set(app, STATUS_WARNING, st.text);
        screen_copy_cut(app->keystale_message, sizeof app->keystale_message, st.text);
    }
}

/* The e-mail look-up answered: sign in under the account name found,
 * while the card keeps showing the address that was typed. */
void finish_email_lookup(app_ctx *app, bool took, const kestrune_cs_email_result &res) {
    app->email_lookup = 0;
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
    login_start(app, app->email_lookup_create);
    if (app->gui && app->login.window >= 0 && app->login.user >= 0)
        q_gui_textarea_set_text(app->gui, app->login.user, typed);
    secure_wipe(typed, sizeof typed);
    secure_wipe(found, sizeof found);
}

void finish_reset_request(app_ctx *app, bool took, const kestrune_cs_email_result &res) {
    app->email_reset_request = 0;
    app->recover_reset = 0;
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

void on_email_done(app_ctx *app) {
    kestrune_cs_email_result res;
    memset(&res, 0, sizeof res);
    const bool took = kestrune_client_take_email_result(app->client, &res) == 0;
    drop_client(app);
    if (app->email_lookup)
        finish_email_lookup(app, took, res);
    else if (app->email_reset_request)
        finish_reset_request(app, took, res);
    secure_wipe(&res, sizeof res);
}

/* The chat that was open at the last quit comes back once per sign-in, as
 * soon as its conversation shows in the client's list; one left meanwhile
 * never does, and the wait ends after RESTORE_SECONDS. */
void restore_step(app_ctx *app) {
    if (!app->client || !app->signed_in || app->restore_state == RESTORE_DONE) return;
    /* The command line asks for something on the home screen. */
    if (app_auto_wants_home(app)) {
        app->restore_state = RESTORE_DONE;
        return;
    }
    if (app->restore_state == RESTORE_NOT_TRIED) {
        int open = 0;
        int32_t scroll = 0;
        /* The stored draft is not taken up here: the chat's composer is
         * not built yet. */
        static char draft[KC_TEXT_MAX + 1];
        const int rc =
            kestrune_client_load_session(app->client, &open, app->restore_conv, &scroll, draft, sizeof draft);
        secure_wipe(draft, sizeof draft);
        if (rc != 0 || !open) {
            app->restore_state = RESTORE_DONE;
            return;
        }
        app->restore_scroll = scroll < 0 ? 0 : scroll;
        app->restore_state = RESTORE_WAITING;
        app->restore_deadline = app->frame_time + RESTORE_SECONDS;
    }
    if (app->screen == SCREEN_ROSTER) {
        const uint32_t count = kestrune_client_conv_count(app->client);
        for (uint32_t i = 0; i < count; i++) {
            uint8_t id[16];
            if (kestrune_client_conv_id_at(app->client, i, id) != 0 || memcmp(id, app->restore_conv, 16) != 0) continue;
            char name[kRestoreNameSize] = "";
            if (kestrune_client_conv_display_name(app->client, id, name, sizeof name) != 0) name[0] = 0;
            (void)chat_open(app, id, name);
            app->chat_scroll = (float)app->restore_scroll;
            app->redraw = 1;
            app->restore_state = RESTORE_DONE;
            return;
        }
    }
    if (app->frame_time >= app->restore_deadline) app->restore_state = RESTORE_DONE;
}

/* The open chat at its newest end is read: a read marker at most every
 * READ_MARKER_SECONDS, and with read receipts on, the conversation marked
 * read whenever its count of messages changed. */
void read_marker_step(app_ctx *app) {
    if (!app->client || app->screen != SCREEN_CHAT || !app->conv_open || app->halted) return;
    if (app->chat_scroll >= 1.0f || app->frame_time < app->read_marker_time) return;
    if (kestrune_client_send_read_marker(app->client, app->open_conv) > 0) app->unread_dirty = 1;
    app->read_marker_time = app->frame_time + READ_MARKER_SECONDS;
    if (kestrune_client_get_send_receipts(app->client) <= 0) return;
    const uint32_t count = kestrune_client_message_count(app->client, app->open_conv);
    if (count == app->read_count_seen) return;
    (void)kestrune_client_mark_read(app->client, app->open_conv);
    app->read_count_seen = count;
}

}  // namespace

int screen_polls_client(int screen) {
    switch (screen) {
        case SCREEN_LOGIN:
        case SCREEN_NONE_15:
        case SCREEN_DEVICES:
        case SCREEN_DELACCT:
        case SCREEN_CHPASS:
        case SCREEN_RECOVER:
            return 0;
        default:
            /* The password-changed screen waits on the poll's sign-in
             * after "Keep this device", so it is polled too. */
            return screen > SCREEN_LOGIN && screen < SCREEN_COUNT;
    }
}

void app_status_step(app_ctx *app, char *text) {
    if (text) text[0] = 0;
    if (!app) return;
    app->last_status_code = -1;
    backup_clipboard_tick(app);
    password_tick(app);
    /* A password change waits for its answer there: a lost or ended client
     * must reach it (and Back must know the connection is down). */
    const bool change_waits = app->screen == SCREEN_CHPASS && app->chpass_busy;
    /* So does a delete; its answer is taken before the status is read (the
     * connection of a deleted account ends). */
    if (app->screen == SCREEN_DELACCT) delacct_poll(app);
    const bool delete_waits = app->screen == SCREEN_DELACCT && app->delacct_busy;
    if (!app->client || !(screen_polls_client(app->screen) || change_waits || delete_waits)) return;
    kestrune_client_status st;
    memset(&st, 0, sizeof st);
    kestrune_client_get_status(app->client, &st);
    st.text[sizeof st.text - 1] = 0;
    app->last_status_code = (int)st.code;
    if (st.code != KC_STATUS_KEY_CHANGED) app->serverkey_accepted = 0;
    if (text) memcpy(text, st.text, sizeof st.text);
    /* A change's result is taken before a failure ends the client. */
    chpass_poll(app);
    switch (st.code) {
        case KC_STATUS_SIGNED_IN:
            on_signed_in(app, st);
            break;
        case KC_STATUS_AWAITING_APPROVAL:
            app->screen = SCREEN_AWAITING;
            break;
        case KC_STATUS_FATAL:
        case KC_STATUS_UNREACHABLE:
            on_failed(app, st);
            break;
        case KC_STATUS_KEY_CHANGED:
            /* An accepted key reads as changed until the client takes it
             * up: the connecting card stays. */
            if (app->screen != SCREEN_SERVERKEY && !app->serverkey_accepted) {
                status_set(app, STATUS_WARNING, st.text);
                app->screen = SCREEN_SERVERKEY;
            }
            break;
        case KC_STATUS_PREVIOUS_PASSWORD:
            on_previous_password(app, st);
            break;
        case KC_STATUS_EMAIL_DONE:
            on_email_done(app);
            break;
        default:
            break;
    }
    secure_wipe(&st, sizeof st);
    chpass_poll(app); /* the client may be gone now */
    app_poll(app);
    if (app->last_status_code == KC_STATUS_SIGNED_IN) {
        backup_poll(app);
        email_reset_notice(app);
    }
    app_pack_reload(app);
    app_drain_notifications(app);
    unread_cache_refresh(app);
    if (app->client) {
        const uint32_t generation = kestrune_client_conv_generation(app->client);
        if (generation != app->conv_generation_seen) {
            app->conv_generation_seen = generation;
            /* Someone added the user to a conversation: the profile is read
             * again (a field being typed into keeps its text). */
            if (app->screen == SCREEN_SETTINGS) settings_open(app);
        }
    }
}

/* The client's answers, once a frame: each goes to the screen that waits
 * for it, the rest are let go, so that the queue never fills up with
 * answers nobody reads. */
static void take_answers(app_ctx *app) {
    if (!app->client) return;
    kc_event ev;
    while (kestrune_client_take_event(app->client, &ev)) {
        /* The screen shown first: it is the one most likely to wait. */
        const screen_module *shown = screen_module_of(app->screen);
        int taken = shown && shown->take ? shown->take(app, &ev) : 0;
        for (int s = 0; s < SCREEN_COUNT && !taken; s++) {
            const screen_module *m = screen_module_of(s);
            if (m && m != shown && m->take) taken = m->take(app, &ev);
        }
        if (!taken) kc_event_release(&ev);
    }
}

void app_poll(app_ctx *app) {
    if (!app) return;
    take_answers(app);
    /* In this order, each while its marker is set: the file chooser, the
     * link preview, the restore of the last chat (with their screens), the
     * open conversation check, a direct-chat start, the instance requests
     * (with the sidebar), the devices look-up, the sync pacing, the
     * transfer in progress and the automation steps; then each screen's own
     * steps (the new-group and group-information look-ups, the role sync). */
    chooser_poll(app);
    link_preview_poll(app);
    restore_step(app);
    open_conv_check(app);
    chat_start_poll(app);
    instance_requests_poll(app);
    devices_lookup_poll(app);
    /* The group's screen too: a role given or a join request approved there
     * shows in its member list without leaving it. */
    if (app->client &&
        (app->screen == SCREEN_ROSTER || app->screen == SCREEN_CHAT || app->screen == SCREEN_GROUPINFO) &&
        app->frame_time - app->sync_time > SYNC_PACE_SECONDS) {
        (void)kestrune_client_request_sync(app->client);
        app->sync_time = app->frame_time;
    }
    read_marker_step(app);
    /* A voice message's fetch, a recording's or a preview's send: theirs to
     * end (the attachments' step would take them for a sent file). */
    voice_poll(app);
    if (!voice_transfer_busy(app)) attachments_poll(app);
    link_children_poll(app);
    for (int s = 0; s < SCREEN_COUNT; s++) {
        const screen_module *m = screen_module_of(s);
        if (m && m->poll) m->poll(app);
    }
    app_auto_step(app);
}

void app_pack_reload(app_ctx *app) {
    if (!app || !app->client) return;
    if (app->atlas_emoji && app->emoji_cache_path[0]) {
        const int version = kestrune_client_emoji_pack_version(app->client);
        if (version != 0 && version != app->emoji_version_seen) {
            app->emoji_version_seen = version;
            if (!app->pack_emoji)
                app->pack_emoji = pack_open(app->emoji_cache_path);
            else if (pack_reload(app->pack_emoji) != 0)
                q_log(LOG_WARNING, "packs: the emoji pack could not be read again");
            if (emoji_atlas_load(app->atlas_emoji, app->pack_emoji) != EMOJI_ATLAS_OK)
                q_log(LOG_WARNING, "packs: the emoji pictures could not be rebuilt");
            emoji_style_apply(app);
        }
    }
    if (app->atlas_sticker && app->sticker_cache_path[0]) {
        const int version = kestrune_client_sticker_pack_version(app->client);
        if (version != 0 && version != app->sticker_version_seen) {
            app->sticker_version_seen = version;
            if (!app->pack_sticker)
                app->pack_sticker = pack_open(app->sticker_cache_path);
            else if (pack_reload(app->pack_sticker) != 0)
                q_log(LOG_WARNING, "packs: the sticker pack could not be read again");
            if (emoji_atlas_load(app->atlas_sticker, app->pack_sticker) != EMOJI_ATLAS_OK)
                q_log(LOG_WARNING, "packs: the sticker pictures could not be rebuilt");
        }
    }
}

void app_drain_notifications(app_ctx *app) {
    if (!app || !app->client) return;
    kestrune_notification n;
    while (kestrune_client_pop_notification(app->client, &n) == 1)
        app->unread_dirty = 1;
    /* The last one held a preview of a message. */
    secure_wipe(&n, sizeof n);
}

void unread_cache_refresh(app_ctx *app) {
    if (!app || !app->client) return;
    kestrune_client *c = app->client;
    const uint32_t generation = kestrune_client_message_generation(c);
    if (!app->unread_dirty && generation == app->unread_msg_generation &&
        app->frame_time - app->unread_refresh_time < UNREAD_REFRESH_SECONDS)
        return;
    app->unread_msg_generation = generation;
    app->unread_refresh_time = app->frame_time;
    app->unread_dirty = 0;
    int filled = 0;
    const uint32_t total = kestrune_client_conv_count(c);
    for (uint32_t i = 0; i < total && filled < UNREAD_CACHE_MAX; i++) {
        uint8_t id[16];
        if (kestrune_client_conv_id_at(c, i, id) != 0) continue;
        if (kestrune_client_conv_notify_effective(c, id, 0) == 1) continue;
        int mention = 0;
        const uint32_t count = kestrune_client_conv_unread(c, id, &mention);
        if (count == 0) continue;
        unread_entry *e = &app->unread_cache[filled++];
        memcpy(e->conv, id, sizeof e->conv);
        e->mention = mention ? 1 : 0;
        e->group = kestrune_client_conv_kind(c, id) == 1 ? 1 : 0;
        e->count = e->group ? 0 : count;
    }
    app->unread_count = filled;
}
