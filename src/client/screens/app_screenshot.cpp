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
#include "kestrune_client_api.h"
#include "q_files.h"
#include "q_log.h"
#include "screen_table.h"
#include "sidebar.h"
#include "theme.h"

namespace {

/* The picker check decides when the picture is taken for this many frames. */
constexpr int SHOT_PICK_FRAMES = 1200;
/* The invite link waited for at most this many frames. */
constexpr int SHOT_INVITE_FRAMES = 1200;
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

/* A capture after an automatic sign-in waits for the screen it is about. */
bool autoconnect_ready(const app_options &o, const shot_view &v) {
    if (o.chat || o.say || o.attach || o.verify || o.groupinfo) {
        if (v.frame_count > SHOT_CHAT_FRAMES) return true;
        if (o.verify) return v.screen == SCREEN_VERIFY && v.conv_open && v.safety_number_ready;
        if (o.groupinfo) return v.screen == SCREEN_GROUPINFO && v.conv_open && v.member_count != 0 && !v.screen_loading;
        /* The viewer a chat's --goto opened, once it shows its picture. */
        if (v.screen == SCREEN_GALLERY) return !v.screen_loading;
        if (v.screen != SCREEN_CHAT || !v.conv_open) return false;
        /* The chat once what it shows has come, with the picker its --goto
         * opens. */
        if (v.screen_loading || v.goto_pending) return false;
        /* A sticker still in the engine's queue would be dropped when the
         * program ends. */
        if (o.sticker && (!v.sticker_sent || v.conv_messages <= v.sticker_before)) return false;
        /* So would a file still being sealed or sent. */
        if (o.attach && (!v.attach_sent || v.conv_messages <= v.attach_before)) return false;
        return !o.say || v.conv_messages > 0;
    }
    bool ready;
    switch (v.screen) {
        case SCREEN_ROSTER:
            ready = v.conv_count > 0 ? v.frame_count > SHOT_HOME_FRAMES : v.frame_count > SHOT_WAIT_FRAMES;
            break;
        case SCREEN_AWAITING:
        case SCREEN_CHAT:
            ready = true;
            break;
        default:
            if (v.screen == SCREEN_LOGIN && v.status_error) {
                ready = true;
                break;
            }
            /* A start screen named by --goto is used from the start, once
             * what it first shows has come (on a slow machine an answer
             * can take longer than the frames it is given). */
            ready = o.go_to && !v.goto_pending
                        ? v.frame_count > SHOT_GOTO_FRAMES && (!v.screen_loading || v.frame_count > SHOT_CHAT_FRAMES)
                        : v.frame_count > SHOT_WAIT_FRAMES;
            break;
    }
    if (v.frame_count <= SHOT_WAIT_FRAMES && o.inst != -1 &&
        (!v.inst_done || v.instance_selected != o.inst || v.frame_count <= SHOT_INST_FRAMES))
        return false;
    /* The link is the server's answer: on a loaded machine it can take more
     * frames than the screens' own wait. */
    if (o.invite && v.invite_state != INVITE_STATE_SHOWN && v.frame_count <= SHOT_INVITE_FRAMES) return false;
    return ready;
}

shot_view shot_view_of(const app_ctx *app) {
    shot_view v;
    memset(&v, 0, sizeof v);
    v.screen = app->screen;
    v.frame_count = (int)app->frame_count;
    v.conv_open = app->conv_open;
    v.sticker_sent = emoji_picker_of(app)->auto_sticker_done;
    v.sticker_before = emoji_picker_of(app)->auto_sticker_count;
    v.attach_sent = attachments_of(app)->auto_attach_done;
    v.attach_before = attachments_of(app)->auto_attach_count;
    v.status_error = app->status_kind == STATUS_ERROR;
    v.goto_pending = app->auto_goto != nullptr;
    v.inst_done = auto_inst_done(app);
    v.instance_selected = sidebar_selected(app);
    const screen_module *row = screen_module_of(app->screen);
    v.screen_loading = row && row->loading ? row->loading(const_cast<app_ctx *>(app)) : 0;
    v.invite_state = sidebar_invite_state(app);
    kestrune_client *c = app->client;
    if (!c) return v;
    v.conv_count = kestrune_client_convs(c, KC_CONVS_LISTED, nullptr, 0);
    if (!app->conv_open) return v;
    v.conv_messages = kestrune_client_message_count(c, app->open_conv);
    v.member_count = kestrune_client_conv_member_count(c, app->open_conv);
    if (app->opt.verify && app->screen == SCREEN_VERIFY) {
        char number[VERIFY_NUMBER_SIZE];
        v.safety_number_ready = kestrune_client_dm_safety_number(c, app->open_conv, number, sizeof number) == 0;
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

int shot_ready(const app_options *opt, const shot_view *v) {
    if (!opt || !v) return 0;
    const bool ready = opt->autoconnect ? autoconnect_ready(*opt, *v) : v->frame_count > SHOT_READY_FRAMES;
    if (!ready) return 0;
    if (opt->shot_frames > 0 && v->frame_count < opt->shot_frames) return 0;
    return 1;
}

int app_screenshot_ready(const app_ctx *app) {
    if (!app || !app->shot_path) return 0;
    const shot_view v = shot_view_of(app);
    return shot_ready(&app->opt, &v);
}

void app_screenshot_step(app_ctx *app) {
    if (!app || !app->shot_path) return;
    if (app->opt.status && app->screen == SCREEN_CHAT) status_set(app, STATUS_WARNING, app->opt.status);
    /* The picker check decides, while it has the frames for it: the
     * picture of its picks, then the end once it has printed. */
    if (app->opt.pick > 0 && app->frame_count <= SHOT_PICK_FRAMES) {
        if (emoji_picker_of(app)->pick_state == PICK_STATE_PICKED) {
            if (app_screenshot(app, app->shot_path) != SHOT_OK) app->exit_code = 1;
            emoji_picker_of(app)->pick_state = PICK_STATE_REOPENING;
        } else if (emoji_picker_of(app)->pick_state == PICK_STATE_FINISHED) {
            app->running = 0;
        }
        return;
    }
    if (!app_screenshot_ready(app)) return;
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
