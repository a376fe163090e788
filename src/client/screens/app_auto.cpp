#include "app_auto.h"

#include <stdint.h>
#include <string.h>

#include <memory>

#include "admin.h"
#include "attachments.h"
#include "backup.h"
#include "chat_composer.h"
#include "chat_view.h"
#include "content_records.h"
#include "conv_actions.h"
#include "delacct.h"
#include "devices.h"
#include "email.h"
#include "emoji_picker_screen.h"
#include "home_screen.h"
#include "kestrune_client_api.h"
#include "kestrune_client_jobs.h"
#include "message_records.h"
#include "newgroup.h"
#include "q_gui.h"
#include "q_utf8.h"
#include "screen_table.h"
#include "search.h"
#include "secure_bytes.h"
#include "settings.h"
#include "sidebar.h"
#include "text_rules.h"

namespace {

/* The --goto names the open chat takes, and those of the screens shown at
 * start (before any sign-in); the others name a screen of the table or
 * one of the administration screen's own. */
constexpr const char *kChatGotoNames[] = {"emoji", "stickers", "react", "gallery"};
constexpr const char *kStartGotoNames[] = {"pending", "pinchanged", "recover", "keystale"};

bool chat_goto(const char *name) {
    for (const char *n : kChatGotoNames)
        if (!strcmp(name, n)) return true;
    return false;
}

bool start_goto(const char *name) {
    for (const char *n : kStartGotoNames)
        if (!strcmp(name, n)) return true;
    return false;
}

/* The --goto name of the screen that manages the selected instance. */
constexpr char kInstanceGoto[] = "instmanage";

/* The name a conversation opened for --groupinfo gets when it has none. */
constexpr char kNoName[] = "Conversation";
constexpr size_t kConvNameSize = 65;

bool chat_ready(const app_ctx *app) { return app->screen == SCREEN_CHAT && app->conv_open; }

bool say_settled(const app_ctx *app) { return !app->opt.say || app->auto_say_done; }

bool makegroup_pending(const app_ctx *app) { return app->opt.makegroup && !app->auto_makegroup_done; }

/* --chat: once home and idle, the name goes through the "New chat" field's
 * own look-up. */
void chat_step(app_ctx *app) {
    if (!app->auto_chat || app->screen != SCREEN_ROSTER || chat_start_waiting(app) || app->conv_open) return;
    new_chat_start(app, app->auto_chat);
    app->auto_chat = nullptr;
}

/* --say: the text goes through the composer and its send, once. */
void say_step(app_ctx *app) {
    if (!app->opt.say || app->auto_say_done || !chat_ready(app)) return;
    char text[AUTO_SAY_MAX + 1];
    auto_say_text(app->opt.say, text);
    composer_set_text(&chat_of(app)->chat_composer, text);
    secure_wipe(text, sizeof text);
    chat_send(app);
    app->auto_say_done = 1;
}

void verify_step(app_ctx *app) {
    if (!app->opt.verify || app->auto_verify_done || !chat_ready(app) || !say_settled(app)) return;
    app->screen = SCREEN_VERIFY;
    app->auto_verify_done = 1;
}

/* Puts the next name into the member field and looks it up; false when no
 * name remains. */
bool add_next_member(app_ctx *app) {
    char name[AUTO_MEMBER_NAME_MAX + 1];
    if (!auto_next_member(&app->auto_makegroup, name)) return false;
    text_line_set(&newgroup_of(app)->newgroup_user_line, name);
    newgroup_add(app);
    return true;
}

void makegroup_step(app_ctx *app) {
    if (!makegroup_pending(app)) return;
    if (!app->auto_makegroup_started) {
        if (app->screen != SCREEN_ROSTER) return;
        app->auto_makegroup_started = 1;
        app->auto_makegroup = app->opt.makegroup;
        newgroup_open(app);
        text_line_set(&newgroup_of(app)->newgroup_name_line, AUTO_GROUP_NAME);
        (void)add_next_member(app);
        return;
    }
    if (app->screen != SCREEN_NEWGROUP || lookup_busy(app)) return;
    if (add_next_member(app)) return;
    if (newgroup_of(app)->newgroup_member_count <= 0) return;
    newgroup_create(app);
    app->auto_makegroup_done = 1;
}

void groupinfo_step(app_ctx *app) {
    if (!app->opt.groupinfo || app->auto_groupinfo_done || !app->client) return;
    if (chat_ready(app)) {
        if (!say_settled(app) || makegroup_pending(app)) return;
        groupinfo_open(app);
        app->auto_groupinfo_done = 1;
        return;
    }
    if (app->screen != SCREEN_ROSTER || app->conv_open || makegroup_pending(app) || chat_start_waiting(app)) return;
    /* The first in the store's order that the home list shows: never one
     * the user left or cleared. */
    conv_id first;
    if (kestrune_client_convs(app->client, KC_CONVS_LISTED, &first, 1) == 0) return;
    const uint8_t *id = first.b;
    char name[kConvNameSize] = "";
    if (kestrune_client_conv_display_name(app->client, id, name, sizeof name) != 0 || !name[0])
        screen_copy_cut(name, sizeof name, kNoName);
    (void)chat_open(app, id, name);
}

void inst_step(app_ctx *app) {
    if (auto_inst_done(app) || app->screen != SCREEN_ROSTER) return;
    instances_refresh(app);
    const int32_t index = app->opt.inst;
    uint64_t count = 0;
    (void)sidebar_instances(app, &count);
    if (index < 0 || (uint64_t)index >= count) return;
    instance_select(app, (int)index);
    app->auto_inst_applied = 1;
}

void invite_step(app_ctx *app) {
    if (!app->opt.invite || app->auto_invite_done || app->screen != SCREEN_ROSTER || !auto_inst_done(app)) return;
    if (sidebar_invite_create(app) == 0) app->auto_invite_done = 1;
}

/* The home screen's --goto names; any other name is used up without
 * effect. */
void goto_step(app_ctx *app) {
    const char *name = app->auto_goto;
    if (!name || app->screen != SCREEN_ROSTER || !auto_inst_done(app)) return;
    /* The chat's names wait for a chat. */
    if (chat_goto(name)) return;
    app->auto_goto = nullptr;
    if (admin_goto(app, name)) return;
    /* The management screen shows the selected instance; without one it
     * would fall back to home without a word. */
    if (!strcmp(name, kInstanceGoto) && sidebar_selected(app) < 0) {
        status_notice(app, STATUS_ERROR, "No instance is selected: --goto instmanage manages the one --inst selects.");
        return;
    }
    for (int s = 0; s < SCREEN_COUNT; s++) {
        const screen_module *m = screen_module_of(s);
        if (!m || !m->goto_name || strcmp(m->goto_name, name) != 0) continue;
        screen_open(app, s);
        return;
    }
}

/* --search: put into the search screen's query once its window is there;
 * the screen searches it as if typed. */
void search_step(app_ctx *app) {
    if (!app->opt.search || app->auto_search_done || app->screen != SCREEN_SEARCH) return;
    if (search_set_query(app, app->opt.search)) app->auto_search_done = 1;
}

}  // namespace

size_t auto_say_text(const char *text, char out[AUTO_SAY_MAX + 1]) {
    if (!out) return 0;
    const size_t len = text ? strnlen(text, AUTO_SAY_MAX + 4) : 0;
    const size_t keep = q_utf8_cut(text ? text : "", len, AUTO_SAY_MAX);
    if (keep) memcpy(out, text, keep);
    out[keep] = 0;
    return keep;
}

int auto_next_member(const char **list, char out[AUTO_MEMBER_NAME_MAX + 1]) {
    if (out) out[0] = 0;
    if (!list || !*list || !out) return 0;
    const char *p = *list;
    for (;;) {
        const char *comma = strchr(p, ',');
        const size_t len = comma ? (size_t)(comma - p) : strlen(p);
        const char *next = comma ? comma + 1 : p + len;
        if (len == 0) {
            if (!comma) {
                *list = p;
                return 0;
            }
            p = next;
            continue;
        }
        const size_t keep = q_utf8_cut(p, len, AUTO_MEMBER_NAME_MAX);
        memcpy(out, p, keep);
        out[keep] = 0;
        *list = next;
        return 1;
    }
}

int app_auto_wants_home(const app_ctx *app) {
    if (!app) return 0;
    const app_options &o = app->opt;
    if ((o.chat && o.chat[0]) || o.makegroup || o.inst != -1 || o.invite) return 1;
    if (!o.go_to) return 0;
    return chat_goto(o.go_to) || start_goto(o.go_to) ? 0 : 1;
}

int app_goto_known(const char *name) {
    if (!name) return 0;
    if (chat_goto(name) || start_goto(name) || admin_goto_known(name)) return 1;
    for (int s = 0; s < SCREEN_COUNT; s++) {
        const screen_module *m = screen_module_of(s);
        if (m && m->goto_name && !strcmp(m->goto_name, name)) return 1;
    }
    return 0;
}

const char *app_goto_missing(const app_options *opt) {
    if (!opt || !opt->go_to) return nullptr;
    if (!strcmp(opt->go_to, kInstanceGoto) && opt->inst == -1)
        return "--goto instmanage needs an instance to manage: choose it with --inst N";
    return nullptr;
}

int auto_inst_done(const app_ctx *app) { return !app || app->opt.inst == -1 || app->auto_inst_applied; }

void app_auto_step(app_ctx *app) {
    if (!app) return;
    emoji_picker_automation(app);
    gallery_automation(app);
    chat_step(app);
    emoji_sticker_automation(app);
    say_step(app);
    attachments_automation(app);
    verify_step(app);
    makegroup_step(app);
    groupinfo_step(app);
    inst_step(app);
    invite_step(app);
    goto_step(app);
    search_step(app);
}
