#include "app_screenshot.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_memfile.h>
#include <string.h>

#include <memory>
#include <new>

#include "app_auto.h"
#include "attachments.h"
#include "contact.h"
#include "emoji_picker_screen.h"
#include "home_screen.h"
#include "kestrune_client_api.h"
#include "q_files.h"
#include "q_log.h"
#include "screen_table.h"
#include "sidebar.h"
#include "theme.h"

namespace {

/* Room for the encoded picture beyond its raw pixels (headers, a format
 * that does not compress). */
constexpr size_t kEncodedSlack = 1u << 20;

/* The bitmap encoded by the format of path's extension into memory, then
 * replaced atomically with mode 0600. */
bool save_atomic(ALLEGRO_BITMAP *bitmap, const char *path) {
    const char *slash = strrchr(path, '/');
    const char *ext = strrchr(slash ? slash : path, '.');
    if (!ext || !ext[1]) return false;
    const size_t raw = (size_t)al_get_bitmap_width(bitmap) * (size_t)al_get_bitmap_height(bitmap) * 4;
    const size_t cap = raw + kEncodedSlack;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[cap]);
    if (!buf) return false;
    ALLEGRO_FILE *f = al_open_memfile(buf.get(), (int64_t)cap, "w");
    if (!f) return false;
    const bool encoded = al_save_bitmap_f(f, ext, bitmap);
    const int64_t written = al_ftell(f);
    al_fclose(f);
    return encoded && written > 0 && q_file_write_atomic(path, buf.get(), (size_t)written);
}

/* With --chat, --say, --attach, --verify or --groupinfo: the chat (or the
 * screen opened from it) once what it shows has come. */
const char *chat_awaited(const app_options &o, const shot_view &v) {
    if (o.verify) {
        if (v.screen != SCREEN_VERIFY || !v.conv_open) return "the contact screen of the chat";
        return v.safety_number_ready ? nullptr : "the chat's safety number";
    }
    if (o.groupinfo) {
        if (v.screen != SCREEN_GROUPINFO || !v.conv_open) return "the group information";
        if (v.member_count == 0) return "the group's members";
        return v.screen_loading ? "the group's settings from the server" : nullptr;
    }
    /* The viewer a chat's --goto opened, once it shows its picture. */
    if (v.screen == SCREEN_GALLERY) return v.screen_loading ? "the picture in the viewer" : nullptr;
    if (v.screen != SCREEN_CHAT || !v.conv_open) return "the chat to open";
    /* A chat restored from the store opens before the texts the server
     * held for this device have come. */
    if (!v.caught_up) return "the catch-up with the server";
    /* The chat once what it shows has come, with the picker its --goto
     * opens. */
    if (v.screen_loading) return "the chat's messages and pictures";
    if (v.goto_pending) return "the chat's --goto screen";
    /* A sticker still in the engine's queue would be dropped when the
     * program ends. */
    if (o.sticker && (!v.sticker_sent || v.conv_messages <= v.sticker_before)) return "the sticker to be sent";
    /* So would a file still being sealed or sent. */
    if (o.attach && (!v.attach_sent || v.conv_messages <= v.attach_before)) return "the file to be sent";
    return o.say && v.conv_messages == 0 ? "the text to be sent" : nullptr;
}

shot_view shot_view_of(const app_ctx *app) {
    shot_view v;
    memset(&v, 0, sizeof v);
    v.screen = app->screen;
    v.frame_count = (int)app->frame_count;
    v.waited = al_get_time() - app->shot_started;
    v.conv_open = app->conv_open;
    v.sticker_sent = emoji_picker_of(app)->auto_sticker_done;
    v.sticker_before = emoji_picker_of(app)->auto_sticker_count;
    v.attach_sent = attachments_of(app)->auto_attach_done;
    v.attach_before = attachments_of(app)->auto_attach_count;
    v.status_error = app->status_kind == STATUS_ERROR;
    v.goto_pending = app->auto_goto != nullptr;
    v.search_pending = app->opt.search && !app->auto_search_done;
    v.makegroup_pending = app->opt.makegroup && !app->auto_makegroup_done;
    v.inst_done = auto_inst_done(app);
    v.instance_selected = sidebar_selected(app);
    const screen_module *row = screen_module_of(app->screen);
    v.screen_loading = row && row->loading ? row->loading(const_cast<app_ctx *>(app)) : 0;
    v.invite_state = sidebar_invite_state(app);
    v.signed_in = app->signed_in;
    kestrune_client *c = app->client;
    if (!c) return v;
    v.caught_up = kestrune_client_lookup_pending(c);
    v.conv_count = kestrune_client_convs(c, KC_CONVS_LISTED, nullptr, 0);
    if (!app->conv_open) return v;
    v.conv_messages = kestrune_client_message_count(c, app->open_conv.b);
    v.member_count = kestrune_client_conv_member_count(c, app->open_conv.b);
    if (app->opt.verify && app->screen == SCREEN_VERIFY) {
        char number[VERIFY_NUMBER_SIZE];
        v.safety_number_ready = kestrune_client_dm_safety_number(c, app->open_conv.b, number, sizeof number) == 0;
    }
    return v;
}

}  // namespace

int app_screenshot(app_ctx *app, const char *path) {
    if (!app || !path || !app->display) return SHOT_NO_DISPLAY;
    al_set_target_backbuffer(app->display);
    kestrune_client_status st;
    memset(&st, 0, sizeof st);
    if (app->client) kestrune_client_get_status(app->client, &st);
    st.text[sizeof st.text - 1] = 0;
    al_clear_to_color(theme_al_color(theme_slot::window));
    app_frame_draw(app, st.text);
    const bool saved = save_atomic(al_get_backbuffer(app->display), path);
    al_flip_display();
    if (!saved) {
        q_log(LOG_ERR, "kestrune: could not save the screenshot to \"%s\"", path);
        return SHOT_SAVE_FAILED;
    }
    return SHOT_OK;
}

const char *shot_awaited(const app_options *opt, const shot_view *v) {
    if (!opt || !v || !opt->autoconnect) return nullptr;
    const app_options &o = *opt;
    if (o.chat || o.say || o.sticker || o.attach || o.verify || o.groupinfo) return chat_awaited(o, *v);
    /* The group --makegroup creates, once the server has its members (the
     * program ending before would drop what is still queued). */
    if (o.makegroup) {
        if (v->makegroup_pending) return "the group --makegroup creates";
        return v->screen == SCREEN_CHAT && v->conv_open && v->member_count > 1 ? nullptr : "the new group's members";
    }
    /* Screens a sign-in ends on: waiting for approval, the card with the
     * error that ended it, and the last chat, restored once what it shows
     * has settled (its first frame showed "Vanish: …" and "Loading older
     * messages…"). */
    if (v->screen == SCREEN_AWAITING) return nullptr;
    if (v->screen == SCREEN_CHAT) {
        if (!v->caught_up) return "the catch-up with the server";
        return v->screen_loading ? "the chat's messages and pictures" : nullptr;
    }
    if (v->screen == SCREEN_LOGIN && v->status_error) return nullptr;
    /* A start screen named by --goto shows from the start, without a
     * session to wait for. */
    if (!v->signed_in)
        return o.go_to && !v->goto_pending ? (v->screen_loading ? "the screen's answer" : nullptr) : "the sign-in";
    if (!v->caught_up) return "the catch-up with the server";
    if (v->goto_pending) return "the screen --goto names";
    if (v->search_pending) return "the search --search asks for";
    if (o.inst != -1 && (!v->inst_done || v->instance_selected != o.inst)) return "the instance --inst names";
    if (o.invite && v->invite_state != INVITE_STATE_SHOWN) return "the invite link";
    return v->screen_loading ? "what the screen asks the server for" : nullptr;
}

int shot_ready(const app_options *opt, const shot_view *v) {
    if (!opt || !v) return SHOT_WAIT;
    const bool ready = opt->autoconnect ? shot_awaited(opt, v) == nullptr : v->frame_count > SHOT_READY_FRAMES;
    if (ready && (opt->shot_frames <= 0 || v->frame_count >= opt->shot_frames)) return SHOT_READY;
    return opt->autoconnect && v->waited > SHOT_WAIT_LIMIT_SECONDS ? SHOT_GIVE_UP : SHOT_WAIT;
}

int app_screenshot_ready(const app_ctx *app) {
    if (!app || !app->shot_path) return SHOT_WAIT;
    const shot_view v = shot_view_of(app);
    return shot_ready(&app->opt, &v);
}

void app_screenshot_step(app_ctx *app) {
    if (!app || !app->shot_path) return;
    if (app->opt.status && app->screen == SCREEN_CHAT) status_set(app, STATUS_WARNING, app->opt.status);
    const shot_view v = shot_view_of(app);
    const char *gave_up_on = nullptr;
    if (app->opt.pick > 0) {
        /* The picker check decides: the picture of its picks, then the end
         * once it has printed. */
        if (v.waited <= SHOT_WAIT_LIMIT_SECONDS) {
            if (emoji_picker_of(app)->pick_state == PICK_STATE_PICKED) {
                if (app_screenshot(app, app->shot_path) != SHOT_OK) app->exit_code = 1;
                emoji_picker_of(app)->pick_state = PICK_STATE_REOPENING;
            } else if (emoji_picker_of(app)->pick_state == PICK_STATE_FINISHED) {
                app->running = 0;
            }
            return;
        }
        gave_up_on = "the emoji picker's check";
    } else {
        const int ready = shot_ready(&app->opt, &v);
        if (ready == SHOT_WAIT) return;
        if (ready == SHOT_GIVE_UP) {
            gave_up_on = shot_awaited(&app->opt, &v);
            if (!gave_up_on) gave_up_on = "the frames --shot-frames asks for";
        }
    }
    if (gave_up_on) {
        q_log(LOG_ERR, "kestrune: the screenshot waited %.0f s for %s; it shows what the window had then", v.waited,
              gave_up_on);
        app->exit_code = 1;
    }
    /* Readiness is judged after the frame's poll, and the worker may have
     * moved a read mark in between (the server's information at sign-in
     * does): the unread counts are read again for what the shot shows. */
    app->unread_dirty = 1;
    unread_cache_refresh(app);
    if (app_screenshot(app, app->shot_path) != SHOT_OK) app->exit_code = 1;
    app->running = 0;
}

const char *app_screenshot_text(int result) {
    switch (result) {
        case SHOT_OK:
            return "saved";
        case SHOT_SAVE_FAILED:
            return "the screenshot could not be saved";
        case SHOT_NO_DISPLAY:
            return "no display to capture";
        default:
            return "unknown screenshot result";
    }
}
