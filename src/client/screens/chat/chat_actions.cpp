#include "chat_actions.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "chat_composer.h"
#include "chat_view.h"
#include "emoji_picker_screen.h"
#include "kestrune_client_events.h"
#include "kestrune_client_jobs.h"
#include "platform/q_platform_process.h"
#include "q_hex.h"
#include "q_log.h"
#include "q_markdown.h"
#include "secure_bytes.h"

namespace {

/* Room for "Looking up %s…". */
constexpr size_t kLookingSize = 96;
constexpr size_t kConvLinkDigits = ID_HEX_LEN;

void wipe_chat_start(app_ctx *app) {
    chat_actions_state *rs = chat_actions_of(app);
    rs->chat_start_request = 0;
    rs->chat_start_time = 0.0;
    rs->chat_start_held = 0;
    rs->chat_start_result = 0;
    rs->chat_start_held_time = 0.0;
    secure_wipe(&rs->chat_start_record, sizeof rs->chat_start_record);
}

/* Refuses a chat start while another start or any other look-up runs. */
bool chat_start_refused(app_ctx *app) {
    if (chat_actions_of(app)->chat_start_request) {
        status_set(app, STATUS_ERROR, "Already starting a chat — one moment.");
        return true;
    }
    if (lookup_busy(app)) {
        status_set(app, STATUS_INFO, LOOKUP_BUSY_TEXT);
        return true;
    }
    return false;
}

/* True with the conversation when text is a conversation link: the prefix
 * and exactly its id's lower-case hex digits. */
bool conv_link_decode(const char *text, conv_id *out) {
    const size_t prefix = sizeof CONV_LINK_PREFIX - 1;
    if (strncmp(text, CONV_LINK_PREFIX, prefix) != 0) return false;
    const char *hex = text + prefix;
    if (strlen(hex) != kConvLinkDigits) return false;
    for (size_t i = 0; i < kConvLinkDigits; i++) {
        const unsigned char c = (unsigned char)hex[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return conv_id::parse(hex, out);
}

void link_failed(app_ctx *app) { status_set(app, STATUS_WARNING, "Could not open the link."); }

/* Creates the direct conversation with the looked-up user, or opens the
 * one that exists. */
void finish_chat_start(app_ctx *app, const kestrune_user_record &rec) {
    chat_actions_state *rs = chat_actions_of(app);
    conv_id conv;
    const int started = kestrune_client_start_chat(app->client, &rec, rs->chat_start_name, &conv);
    if (started == KC_NEW_CONV_NO_KEY) {
        status_set(app, STATUS_ERROR, "Could not generate a conversation key.");
        return;
    }
    if (started < 0) {
        status_set(app, STATUS_ERROR, "Could not start the chat.");
        return;
    }
    chat_open(app, conv.b, rs->chat_start_name);
}

}  // namespace

chat_actions_state *chat_actions_of(app_ctx *app) {
    if (!app) return nullptr;
    /* Out of memory: a zeroed stand-in, so that no caller dereferences
     * NULL. */
    static chat_actions_state stand_in;
    chat_state *c = chat_of(app);
    return c ? &c->chat_actions : &stand_in;
}

/* Making the record on first use changes nothing a reader sees. */
const chat_actions_state *chat_actions_of(const app_ctx *app) { return chat_actions_of(const_cast<app_ctx *>(app)); }

void chat_start_forget(app_ctx *app) {
    if (app) wipe_chat_start(app);
}

int chat_open(app_ctx *app, const uint8_t conv[16], const char *title) {
    if (!app || !conv) return -1;
    app->status_text[0] = 0;
    app->conv_open = 1;
    app->open_conv = conv_id::from(conv);
    screen_copy_cut(app->open_conv_title, sizeof app->open_conv_title, title);
    /* Without a title of its own (a direct chat someone else started), the
     * best name this device knows for it. */
    if (!app->open_conv_title[0] && app->client &&
        kestrune_client_conv_name(app->client, app->open_conv, app->open_conv_title, sizeof app->open_conv_title) < 0)
        app->open_conv_title[0] = 0;
    app->open_conv_seen = 0;
    unread_mark_dirty(app);
    /* A new conversation starts at its newest end with nothing of the last
     * one: no reaction, reply or edit target, an empty focused composer,
     * and the older-history and vanish-timer state asked afresh. A text
     * queued while joining stays queued. */
    chat_view_reset(app, app->open_conv);
    memset(&emoji_picker_of(app)->reaction_target, 0, sizeof emoji_picker_of(app)->reaction_target);
    chat_composer_reset(app);
    chat_of(app)->chat_composer.focused = 1;
    emoji_picker_of(app)->picker.search.focused = 0;
    /* The sidebar shows where the conversation lives. */
    screens_conv_opened(app, app->open_conv);
    app->screen = SCREEN_CHAT;
    if (!app->client) return -1;
    return kestrune_client_announce_profile(app->client, app->open_conv.b);
}

int chat_start_named(app_ctx *app, const char *name) {
    chat_actions_state *rs = chat_actions_of(app);
    if (!app || !app->client || !name) return -1;
    if (chat_start_refused(app)) return -1;
    screen_copy_cut(rs->chat_start_name, sizeof rs->chat_start_name, name);
    if (kestrune_client_lookup_user_for_chat(app->client, rs->chat_start_name) != 0) {
        status_not_connected(app, 0);
        return -1;
    }
    rs->chat_start_request = kestrune_client_last_request(app->client);
    rs->chat_start_time = app_clock();
    char text[kLookingSize];
    snprintf(text, sizeof text, "Looking up %s…", rs->chat_start_name);
    status_set(app, STATUS_INFO, text);
    return 0;
}

int chat_start_waiting(const app_ctx *app) { return app && chat_actions_of(app)->chat_start_request ? 1 : 0; }

int chat_start_direct(app_ctx *app, const uint8_t user[16], const char *name) {
    chat_actions_state *rs = chat_actions_of(app);
    if (!app || !app->client || !user) return -1;
    if (app->signed_in && app->own_user_id.is(user)) return -1;
    conv_id existing;
    if (kestrune_client_find_dm_conv(app->client, user, existing.b) == 1) {
        chat_open(app, existing.b, name);
        return 0;
    }
    if (chat_start_refused(app)) return -1;
    screen_copy_cut(rs->chat_start_name, sizeof rs->chat_start_name, name);
    if (kestrune_client_lookup_user_by_id(app->client, user) != 0) {
        status_not_connected(app, 0);
        return -1;
    }
    rs->chat_start_request = kestrune_client_last_request(app->client);
    rs->chat_start_time = app_clock();
    return 0;
}

void vanish_notice_text(uint32_t days, char out[VANISH_NOTICE_SIZE]) {
    if (!out) return;
    constexpr uint32_t kDaysPerYear = 365;
    if (days == 0)
        snprintf(out, VANISH_NOTICE_SIZE, "Messages no longer vanish.");
    else if (days % kDaysPerYear == 0)
        snprintf(out, VANISH_NOTICE_SIZE, "Messages now vanish after %u year%s.", (unsigned)(days / kDaysPerYear),
                 days == kDaysPerYear ? "" : "s");
    else
        snprintf(out, VANISH_NOTICE_SIZE, "Messages now vanish after %u day%s.", (unsigned)days, days == 1 ? "" : "s");
}

int vanish_set(app_ctx *app, const conv_id &conv, uint32_t days) {
    if (!app || !app->client) return -1;
    if (kestrune_client_set_vanish_timer(app->client, conv.b, days) != 0) return -1;
    char notice[VANISH_NOTICE_SIZE];
    vanish_notice_text(days, notice);
    (void)kestrune_client_send_notice(app->client, conv.b, notice);
    return 0;
}

int link_open(app_ctx *app, const char *text) {
    if (!app || !text) return LINK_REFUSED;
    conv_id conv;
    if (conv_link_decode(text, &conv)) {
        char name[APP_CONV_TITLE_SIZE] = "";
        if (app->client) (void)kestrune_client_conv_display_name(app->client, conv.b, name, sizeof name);
        chat_open(app, conv.b, name);
        return LINK_CONV;
    }
    /* An option-looking or empty text never reaches the opener, whatever the
     * address check says. */
    if (!text[0] || text[0] == '-' || md_link_openable(text, nullptr) != 1) return LINK_REFUSED;
    link_child *children = chat_actions_of(app)->link_children;
    int slot = -1;
    for (int i = 0; i < APP_LINK_CHILDREN; i++) {
        if (children[i].pid == 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        link_failed(app);
        return LINK_START_FAILED;
    }
    char program[] = "xdg-open";
    char *argv[] = {program, const_cast<char *>(text), nullptr};
    pid_t pid = 0;
    const int err = q_proc_spawn(&pid, argv, Q_PROC_DEVNULL, Q_PROC_DEVNULL, Q_PROC_DEVNULL, 0);
    if (err != 0) {
        q_log(LOG_WARNING, "links: xdg-open could not be started (%s)", strerror(err));
        link_failed(app);
        return LINK_START_FAILED;
    }
    children[slot].pid = pid;
    children[slot].handle = q_proc_handle(pid);
    return LINK_OPENED;
}

void link_children_poll(app_ctx *app) {
    if (!app) return;
    for (link_child &child : chat_actions_of(app)->link_children) {
        if (child.pid == 0) continue;
        int code = 0;
        const int done = q_proc_wait_for(child.pid, child.handle, 0, &code);
        if (done == 0) continue;
        if (child.handle >= 0) close(child.handle);
        child.pid = 0;
        child.handle = -1;
        if (done < 0 || code != 0) link_failed(app);
    }
}

int link_children_running(const app_ctx *app) {
    if (!app) return 0;
    int running = 0;
    for (const link_child &child : chat_actions_of(app)->link_children)
        if (child.pid != 0) running++;
    return running;
}

void chat_start_poll(app_ctx *app) {
    chat_actions_state *rs = chat_actions_of(app);
    if (!app || !rs->chat_start_request) return;
    if (rs->chat_start_time > 0.0 && app_clock() - rs->chat_start_time > CHAT_START_TIMEOUT) {
        wipe_chat_start(app);
        status_set(app, STATUS_ERROR, "No answer from the server — try again.");
        return;
    }
    if (!rs->chat_start_held || !app->client) return;
    /* An answer about anyone but the user themselves (a "no such user"
     * too) is used once this session's catch-up came (it may bring the
     * conversation with them), or when it has not come within the hold, as
     * the client's single slot held it. */
    const kestrune_user_record &rec = rs->chat_start_record;
    const bool own = app->signed_in && rec.valid && app->own_user_id == rec.user_id;
    if (rs->chat_start_result != KC_RESULT_NOT_SENT && !own && !kestrune_client_lookup_pending(app->client) &&
        app_clock() - rs->chat_start_held_time < KC_LOOKUP_HOLD_MS / 1000.0)
        return;
    if (rs->chat_start_result == KC_RESULT_NOT_SENT)
        status_set(app, STATUS_ERROR, "No answer from the server — try again.");
    else if (!rec.valid)
        no_such_user(app, rs->chat_start_name, 0);
    else
        finish_chat_start(app, rec);
    wipe_chat_start(app);
}

int chat_start_take(app_ctx *app, kc_event *ev) {
    if (!app || !ev) return 0;
    chat_actions_state *rs = chat_actions_of(app);
    if (!answers_lookup(ev, rs->chat_start_request) || rs->chat_start_held) return 0;
    /* Kept for the poll, which runs on the screens it serves only: the chat
     * opens there, not over the screen shown now. */
    if (const kestrune_user_record *rec = lookup_found(ev)) rs->chat_start_record = *rec;
    rs->chat_start_result = ev->result;
    rs->chat_start_held = 1;
    rs->chat_start_held_time = app_clock();
    kc_event_release(ev);
    return 1;
}
