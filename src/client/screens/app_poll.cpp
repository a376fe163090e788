#include "app_poll.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app_auto.h"
#include "app_loop.h"
#include "backup.h"
#include "chat_composer.h"
#include "chat_view.h"
#include "connect_dialogs.h"
#include "conv_actions.h"
#include "delacct.h"
#include "devices.h"
#include "email.h"
#include "home_screen.h"
#include "kestrune_client_jobs.h"
#include "password.h"
#include "permissions.h"
#include "q_log.h"
#include "q_utf8.h"
#include "screen_table.h"
#include "secure_bytes.h"
#include "settings.h"
#include "sidebar.h"
#include "signin_card.h"
#include "signin_start.h"
#include "store_fs.h"
#include "text_rules.h"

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
/* The conversation's display name as a restored chat gets it. */
constexpr size_t kRestoreNameSize = 65;
/* What the first account of a server is told once it is made. */
constexpr char kFirstAdmin[] = "First account on this server: you are its administrator.";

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
    text_line_set(&settings_of(app)->profile_name, new_name);
    text_line_set(&settings_of(app)->profile_status, new_status);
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
    if (kestrune_client_save_profile(app->client, pending, status) == 0)
        text_line_set(&settings_of(app)->profile_name, pending);
}

void on_signed_in(app_ctx *app, const kestrune_client_status &st) {
    if (app->signed_in) {
        /* A key accepted after the sign-in reconnects through the
         * connecting dialog: back home once the client is in again. */
        if (app->screen == SCREEN_CONNECTING) app->screen = SCREEN_ROSTER;
        return;
    }
    /* The previous password or the new link was the answer the password
     * screen waited for: its "Checking…" is over, and must not stay on the
     * home screen. */
    if (app->screen == SCREEN_KEYSTALE) status_set(app, STATUS_INFO, nullptr);
    app->screen = SCREEN_ROSTER;
    app->signed_in = 1;
    signin_of(app)->recovering = 0;
    app->restore_state = RESTORE_NOT_TRIED;
    /* Nothing of another account's instances (nor its invite link) is
     * shown to this one. */
    sidebar_reset(app);
    app->own_role = st.role;
    app->own_user_id = st.user_id;
    app->sync_time = 0.0;
    /* The server makes its first account its administrator: the person
     * who made it is told (first_admin_step), not left to find out. */
    app->first_admin_untold =
        signin_of(app)->create_account && perm_action_allowed(PERM_APPROVE_ACCOUNTS, 0, app->own_role) ? 1 : 0;
    /* The address signed in: one of the recent servers from now on. */
    app_save_prefs(app);
    if (!app->account_dir[0]) return;
    repair_double_encoded_profile(app);
    apply_pending_display_name(app);
}

/* What the status says of the store: a store that cannot be written is
 * said in the status line while it lasts (and on the texts it holds back,
 * chat_own_receipt), a rebuilt conversation list once. */
/* The first account's role is said on Home once nothing else holds the
 * status line: the recovery key's prompt opens in the sign-in's frame and
 * empties the line, and "Recovery key saved." stands its time first. */
void first_admin_step(app_ctx *app) {
    if (!app->first_admin_untold || !app->signed_in || app->screen != SCREEN_ROSTER || app->status_text[0]) return;
    app->first_admin_untold = 0;
    status_set(app, STATUS_SUCCESS, kFirstAdmin);
}

void store_status_seen(app_ctx *app, const kestrune_client_status &st) {
    if (strcmp(app->store_text, st.store_text) != 0) {
        const bool ours = app->store_text[0] && strcmp(app->status_text, app->store_text) == 0;
        snprintf(app->store_text, sizeof app->store_text, "%s", st.store_text);
        if (app->store_text[0])
            status_set(app, STATUS_ERROR, app->store_text);
        else if (ours)
            status_set(app, STATUS_INFO, nullptr);
    }
    if (st.store_rebuilt && !app->store_rebuilt_said && st.code == KC_STATUS_SIGNED_IN) {
        app->store_rebuilt_said = 1;
        status_set(app, STATUS_WARNING, STORE_REBUILT_TEXT);
    }
}

void on_failed(app_ctx *app, const kestrune_client_status &st) {
    app_end_client(app);
    app->screen = SCREEN_LOGIN;
    status_set(app, STATUS_ERROR, st.text);
    /* A recovery that failed (a wrong key) goes back to its form with the
     * reason; the new password it put on the card is taken off again. */
    if (signin_of(app)->recovering) {
        signin_state *si = signin_of(app);
        si->recovering = 0;
        text_line_set(&app->login_pass, "");
        if (app->gui && si->login.window >= 0 && si->login.pass >= 0)
            q_gui_textarea_set_text(app->gui, si->login.pass, "");
        app->screen = SCREEN_RECOVER;
        return;
    }
    if (st.account_gone) login_offer_data_removal(app, LOGIN_DATA_ACCOUNT_GONE);
    if (st.device_removed) {
        /* Its keys can never sign in again: the password the card holds
         * (and keeps, when remembered) would only fail again. The card
         * says what to do instead and offers it. */
        signin_state *si = signin_of(app);
        text_line_set(&app->login_pass, "");
        if (app->gui && si->login.window >= 0 && si->login.pass >= 0)
            q_gui_textarea_set_text(app->gui, si->login.pass, "");
        app_save_prefs(app);
        login_offer_data_removal(app, LOGIN_DATA_DEVICE_REMOVED);
        return;
    }
    if (strncmp(st.text, kNameTaken, kNameTakenCompare) == 0)
        login_propose_name_variant(app);
    else
        login_refocus_password(app);
}

void on_previous_password(app_ctx *app, const kestrune_client_status &st) {
    keystale_state *ks = keystale_of(app);
    if (app->screen != SCREEN_KEYSTALE) {
        screen_copy_cut(ks->keystale_message, sizeof ks->keystale_message, st.text);
        keystale_open(app);
    } else if (strcmp(st.text, ks->keystale_message) != 0) {
        status_set(app, STATUS_WARNING, st.text);
        screen_copy_cut(ks->keystale_message, sizeof ks->keystale_message, st.text);
    }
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
            kestrune_client_load_session(app->client, &open, app->restore_conv.b, &scroll, draft, sizeof draft);
        secure_wipe(draft, sizeof draft);
        if (rc != 0 || !open) {
            app->restore_state = RESTORE_DONE;
            return;
        }
        app->restore_scroll = scroll < 0 ? 0 : scroll;
        app->restore_state = RESTORE_WAITING;
        app->restore_deadline = app->frame_time + RESTORE_SECONDS;
        app_frame_at(app, app->restore_deadline);
    }
    /* Shown in the list: not one removed or cleared meanwhile. */
    if (app->screen == SCREEN_ROSTER &&
        kestrune_client_conv_in_scope(app->client, app->restore_conv, KC_CONVS_LISTED) == 1) {
        char name[kRestoreNameSize] = "";
        if (kestrune_client_conv_display_name(app->client, app->restore_conv.b, name, sizeof name) != 0) name[0] = 0;
        (void)chat_open(app, app->restore_conv.b, name);
        chat_restore_draft(app);
        chat_of(app)->chat_scroll = (float)app->restore_scroll;
        app->redraw = 1;
        app->restore_state = RESTORE_DONE;
        return;
    }
    if (app->frame_time >= app->restore_deadline) app->restore_state = RESTORE_DONE;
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

namespace {

/* Events the frame's read of the client takes at once; more wait for
 * take_answers. */
constexpr size_t kFrameEvents = 64;

/* Seconds after the last input during which an answer keeps the window
 * drawing at the full rate: later ones answer a screen's own poll, and the
 * client's wake brings what follows them. */
constexpr double kAnswerActiveAfterInput = 10.0;

/* The answer goes to the screen that waits for it, or is let go. */
void hand_answer(app_ctx *app, kc_event *ev) {
    /* A screen that gets its answer often asks the next thing at once: the
     * window keeps drawing at the full rate for a while, when a person
     * asked. */
    const double now = app_clock();
    if (now - app->input_time < kAnswerActiveAfterInput) app->active_until = now + APP_ACTIVE_SECONDS;
    /* The screen shown first: it is the one most likely to wait. */
    const screen_module *shown = screen_module_of(app->screen);
    int taken = shown && shown->take ? shown->take(app, ev) : 0;
    for (int s = 0; s < SCREEN_COUNT && !taken; s++) {
        const screen_module *m = screen_module_of(s);
        if (m && m != shown && m->take) taken = m->take(app, ev);
    }
    if (!taken) kc_event_release(ev);
}

/* The client's answers, once a frame: each goes to the screen that waits
 * for it, the rest are let go, so that the queue never fills up with
 * answers nobody reads. */
void take_answers(app_ctx *app) {
    if (!app->client) return;
    kc_event ev;
    while (kestrune_client_take_event(app->client, &ev))
        hand_answer(app, &ev);
}

/* The answers the frame's read took from client. One that ends the client
 * (a delete's) ends its queue too: those after it are let go unseen, as
 * the ended client would have. */
void hand_answers(app_ctx *app, kestrune_client *client, kc_event *events, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (app->client == client)
            hand_answer(app, &events[i]);
        else
            kc_event_release(&events[i]);
    }
}

/* The poll's steps after the answers; kind is the open conversation's kind
 * as the frame's read gave it for conv (conv NULL: not read). */
void poll_steps(app_ctx *app, const uint8_t *conv, int kind) {
    /* In this order: the restore of the last chat (with its screen), the
     * open conversation check, the sync pacing, each screen's own steps
     * (the home screen's chat start and instance requests, the devices,
     * new-group and group-information look-ups, the role sync, the chat's
     * media) and the automation steps. */
    restore_step(app);
    /* A chat opened since the read (the restore, an answer) is read
     * itself. */
    if (conv && app->conv_open && app->open_conv.is(conv))
        open_conv_check_kind(app, kind);
    else
        open_conv_check(app);
    /* The group's screen too: a role given or a join request approved there
     * shows in its member list without leaving it. */
    if (app->client &&
        (app->screen == SCREEN_ROSTER || app->screen == SCREEN_CHAT || app->screen == SCREEN_GROUPINFO) &&
        app->frame_time - app->sync_time > SYNC_PACE_SECONDS) {
        (void)kestrune_client_request_sync(app->client);
        app->sync_time = app->frame_time;
    }
    for (int s = 0; s < SCREEN_COUNT; s++) {
        const screen_module *m = screen_module_of(s);
        if (m && m->poll) m->poll(app);
    }
    app_auto_step(app);
}

}  // namespace

void app_status_step(app_ctx *app, char *text) {
    if (text) text[0] = 0;
    if (!app) return;
    app->last_status_code = -1;
    backup_clipboard_tick(app);
    password_tick(app);
    /* A password change waits for its answer there: a lost or ended client
     * must reach it (and Back must know the connection is down). */
    const bool change_waits = app->screen == SCREEN_CHPASS && chpass_of(app)->chpass_request;
    /* So does a delete (the connection of a deleted account ends). */
    const bool delete_waits = app->screen == SCREEN_DELACCT && delacct_of(app)->delacct_request;
    /* On every screen, also those that read no status: an answer may be
     * for a screen that waits on it there (the devices' own list). */
    if (!app->client) return;
    /* What the frame needs of the client, in one hold of its lock: the
     * frame never waits for the worker more than once here. The open
     * conversation's kind is read only for a check that would run. */
    kc_event events[kFrameEvents];
    kestrune_frame_status fs;
    memset(&fs, 0, sizeof fs);
    fs.events = events;
    fs.event_capacity = kFrameEvents;
    fs.take_notifications = screen_polls_client(app->screen) || change_waits || delete_waits;
    const bool read_kind = app->conv_open && app->signed_in;
    const conv_id conv = app->open_conv;
    kestrune_client *client = app->client;
    /* The worker kept the lock past the frame's budget: the status (its own
     * copy) is still read, the rest waits for a frame that finds the lock. */
    const bool busy = kestrune_client_frame_status(client, read_kind ? &conv : nullptr, &fs) == KC_FRAME_BUSY;
    if (!busy) {
        /* What this frame shows of the store: a timer tick draws again
         * once it changed (app_tick_wants_frame). */
        app->frame_conv_generation = fs.conv_generation;
        app->frame_message_generation = fs.message_generation;
        if (read_kind) chat_failed_uploads_seen(app, fs.failed_uploads, fs.failed_upload_count);
    }
    /* Only that notifications came matters: the unread counts are read
     * again. */
    if (fs.notifications_taken > 0) unread_mark_dirty(app);
    hand_answers(app, client, events, fs.events_taken);
    if (fs.events_taken == kFrameEvents) take_answers(app);
    /* A refusal for want of a connection goes once the connection is back,
     * on every screen (also those that read no status). */
    if (app->client && app->status_offline && app->status_text[0]) {
        kestrune_client_status now;
        kestrune_client_get_status(app->client, &now);
        if (now.code == KC_STATUS_SIGNED_IN) status_set(app, STATUS_INFO, nullptr);
        secure_wipe(&now, sizeof now);
    }
    if (!app->client || !(screen_polls_client(app->screen) || change_waits || delete_waits)) return;
    kestrune_client_status st;
    memset(&st, 0, sizeof st);
    kestrune_client_get_status(app->client, &st);
    st.text[sizeof st.text - 1] = 0;
    app->last_status_code = (int)st.code;
    serverkey_status_seen(app, (int)st.code);
    store_status_seen(app, st);
    if (text) memcpy(text, st.text, sizeof st.text);
    /* A failure ends the client and its queue: what was answered before it
     * (a password change, a delete) is taken first. A delete's answer may
     * end the client itself: the user sees that answer. */
    if (st.code == KC_STATUS_FATAL || st.code == KC_STATUS_UNREACHABLE) {
        take_answers(app);
        if (!app->client) {
            secure_wipe(&st, sizeof st);
            return;
        }
    }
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
            serverkey_key_changed(app, st.text);
            break;
        case KC_STATUS_PREVIOUS_PASSWORD:
            on_previous_password(app, st);
            break;
        default:
            break;
    }
    secure_wipe(&st, sizeof st);
    if (busy) return;
    poll_steps(app, read_kind ? conv.b : nullptr, fs.conv_kind);
    if (app->last_status_code == KC_STATUS_SIGNED_IN) {
        backup_poll(app, &fs.backup);
        email_reset_notice(app, fs.email_ready ? &fs.email : nullptr);
        first_admin_step(app);
    }
    app_pack_reload(app, fs.emoji_pack_version, fs.sticker_pack_version);
    unread_cache_refresh_at(app, fs.message_generation, fs.read_mark_generation);
    /* The instances are copied again once the directory changed, whatever
     * the screen: one that acts on an instance (its management, its
     * channels) offers what the user's role there allows now, not what it
     * allowed when it opened. */
    if (app->signed_in && app->instances && fs.directory_generation != app->instances_generation)
        instances_refresh(app);
    if (app->client) {
        const uint32_t generation = fs.conv_generation;
        if (generation != app->conv_generation_seen) {
            app->conv_generation_seen = generation;
            /* Someone added the user to a conversation: the profile is read
             * again (a field being typed into keeps its text). */
            if (app->screen == SCREEN_SETTINGS) settings_open(app);
        }
    }
}

void app_poll(app_ctx *app) {
    if (!app) return;
    take_answers(app);
    poll_steps(app, nullptr, -1);
}

void app_pack_reload(app_ctx *app, int emoji_version, int sticker_version) {
    if (!app || !app->client) return;
    if (app->atlas_emoji && app->emoji_cache_path[0]) {
        const int version = emoji_version;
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
        const int version = sticker_version;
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
