/* The image viewer (SCREEN_GALLERY): one message's image fitted into the
 * window on a fixed near-black background, under the frame's header:
 * "< Back" to the chat, the file's name, "Save" and "Delete". */
#include <allegro5/allegro_primitives.h>
#include <string.h>

#include <memory>

#include "attachments.h"
#include "chat_media_internal.h"
#include "draw_kit.h"
#include "kestrune_client_api.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "text_rules.h"
#include "theme.h"

namespace {

/* The viewer's fixed background (not a theme colour). */
constexpr unsigned char kBackground[3] = {10, 10, 14};
/* The image's corner radius, in units of ui_scale. */
constexpr float kCorner = 10;

app_ctx *app_of(void *user_data) { return static_cast<app_ctx *>(user_data); }

/* The record that stands in when the chat media's record cannot be made. */
chat_media_state g_fallback;

/* The media's steps of the frame, in this order: the chooser, the link
 * preview's thread, the voice messages, then the attachments' sealing
 * thread, opener and progress line. */
void gallery_poll(app_ctx *app) {
    chooser_poll(app);
    link_preview_poll(app);
    voice_poll(app);
    attachments_poll(app);
}

/* The end of the chat media's transfer in flight, whatever screen shows. */
int gallery_take(app_ctx *app, kc_event *ev) { return attachments_take(app, ev); }

/* At shutdown, before audio and the queue go: the attachments (a second
 * time is harmless), the sample, the recorder and the preview thread. */
void gallery_release(app_ctx *app) {
    attachments_release(app);
    voice_shutdown(app);
}

void leave(app_ctx *app) {
    secure_wipe(&attachments_of(app)->viewer_desc, sizeof attachments_of(app)->viewer_desc);
    attachments_of(app)->viewer_open = 0;
    app->screen = SCREEN_CHAT;
}

}  // namespace

chat_media_state *chat_media_of(const app_ctx *app) {
    if (!app) return nullptr;
    app_ctx *a = const_cast<app_ctx *>(app);
    void *rec = app_screen_state(a, SCREEN_GALLERY, sizeof(chat_media_state));
    if (rec) return static_cast<chat_media_state *>(rec);
    return &g_fallback;
}

attachments_state *attachments_of(const app_ctx *app) {
    chat_media_state *m = chat_media_of(app);
    return m ? &m->attachments : nullptr;
}

voice_state *voice_of(const app_ctx *app) {
    chat_media_state *m = chat_media_of(app);
    return m ? &m->voice : nullptr;
}

link_preview_state *link_preview_of(const app_ctx *app) {
    chat_media_state *m = chat_media_of(app);
    return m ? &m->preview : nullptr;
}

emoji_picker_rec *emoji_picker_of(const app_ctx *app) {
    chat_media_state *m = chat_media_of(app);
    return m ? &m->picker : nullptr;
}

void gallery_open(app_ctx *app, const media_desc *desc, const uint8_t conv[16], const uint8_t sender[16],
                  const uint8_t device[32], uint64_t msg_id) {
    if (!app || !desc || !conv || !sender) return;
    attachments_of(app)->viewer_conv = conv_id::from(conv);
    attachments_of(app)->viewer_sender = user_id::from(sender);
    if (device)
        memcpy(attachments_of(app)->viewer_device, device, 32);
    else
        memset(attachments_of(app)->viewer_device, 0, 32);
    attachments_of(app)->viewer_msg_id = msg_id;
    secure_wipe(&attachments_of(app)->viewer_desc, sizeof attachments_of(app)->viewer_desc);
    attachments_of(app)->viewer_desc = *desc;
    attachments_of(app)->viewer_delete_armed = 0;
    attachments_of(app)->viewer_open = 1;
    /* The chat's last status line is not the viewer's to show. */
    status_set(app, STATUS_INFO, nullptr);
    image_view_load(app, &attachments_of(app)->viewer_desc, conv, msg_id);
    app->screen = SCREEN_GALLERY;
}

void gallery_build(app_ctx *app) {
    if (!app || !app->gui || app->screen_window[SCREEN_GALLERY] >= 0) return;
    const ALLEGRO_COLOR c = al_map_rgb(kBackground[0], kBackground[1], kBackground[2]);
    Q_GUI_THEME theme = q_gui_make_theme(c, c, c, c, c, c, c, c, c, 0, 0, 0);
    q_gui_set_theme(app->gui, &theme);
    const int win = q_gui_add_window(app->gui, "gallery", 0, 0, (float)app->display_w, (float)app->display_h);
    app->screen_window[SCREEN_GALLERY] = win;
    if (win < 0) return;
    q_gui_window_set_flags(app->gui, win, 0xC0);
}

void gallery_layout(app_ctx *app) {
    if (!app || !app->gui || app->screen_window[SCREEN_GALLERY] < 0) return;
    q_gui_window_set_rect(app->gui, app->screen_window[SCREEN_GALLERY], 0, 0, (float)app->display_w,
                          (float)app->display_h);
}

int gallery_header_actions(const app_ctx *app, ui_header_action out[GALLERY_ACTIONS]) {
    if (!app || !out) return 0;
    const attachments_state *a = attachments_of(app);
    if (!a->viewer_open) return 0;
    out[GALLERY_SAVE] = {"Save", UI_BUTTON_SECONDARY, nullptr};
    if (!app->client || !kestrune_client_can_modify_message(app->client, a->viewer_conv.b, a->viewer_sender.b))
        return 1;
    out[GALLERY_DELETE] = {a->viewer_delete_armed ? "Confirm?" : "Delete", UI_BUTTON_DANGER, nullptr};
    return 2;
}

void gallery_close_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    attachments_of(app)->viewer_delete_armed = 0;
    leave(app);
}

void gallery_back(app_ctx *app) {
    if (app) leave(app);
}

void gallery_frame(app_ctx *app) {
    if (!app) return;
    const ui_frame_metrics fm = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    const float w = fm.display_w, h = fm.display_h, margin = fm.margin, s = app->ui_scale;
    al_clear_to_color(al_map_rgb(kBackground[0], kBackground[1], kBackground[2]));
    gallery_build(app);
    if (app->gui) q_gui_draw(app->gui);
    attachments_state *a = attachments_of(app);
    /* The header stands on the theme's ground, as on every screen, so that
     * its title (in the theme's text colour) is readable in a light theme;
     * the picture keeps its dark ground under the rule. */
    ui_header_layout hl;
    ui_header_compute(&fm, 1, nullptr, nullptr, 0, &hl);
    al_draw_filled_rectangle(0, 0, w, hl.rule_y, theme_al_color(theme_slot::window));
    /* The frame's header, as on every screen: "< Back" to the chat, the
     * file name as the title; while an image is shown "Save" and, when the
     * user may modify the message, "Delete" (armed by a first press:
     * "Confirm?"). */
    ui_header_action actions[GALLERY_ACTIONS];
    const int count = gallery_header_actions(app, actions);
    const int clicked =
        ui_header_draw(&fm, 1, a->viewer_open ? a->viewer_desc.file_name : "", actions, count, &app->ui_mouse);
    if (clicked == UI_HEADER_BACK) {
        gallery_close_cb(-1, app);
        return;
    }
    /* Any other action than the second press of "Delete" disarms it, so a
     * later press asks again. */
    if (clicked == GALLERY_SAVE) {
        a->viewer_delete_armed = 0;
        if (app->client) attachment_download(app, &a->viewer_desc, 0);
    }
    if (clicked == GALLERY_DELETE) {
        if (!a->viewer_delete_armed) {
            a->viewer_delete_armed = 1;
        } else {
            (void)kestrune_client_delete_message(app->client, a->viewer_conv.b, a->viewer_sender.b, a->viewer_device,
                                                 a->viewer_msg_id);
            a->viewer_delete_armed = 0;
            leave(app);
            return;
        }
    }
    const ALLEGRO_FONT *font = app->fonts.font;
    ALLEGRO_BITMAP *bitmap = image_cache_find(app, a->viewer_conv.b, a->viewer_msg_id);
    const float lh = font ? (float)al_get_font_line_height(font) : 0;
    const float top = hl.bottom, left = margin;
    /* What the viewer's own actions said ("Saved to …") shows under the
     * image, where the user is; an error without an image shows in its
     * place instead. */
    const bool said = a->viewer_open && app->status_text[0] && (bitmap || app->status_kind != STATUS_ERROR);
    const float foot = said ? lh + margin : 0;
    const float area_w = w - 2 * margin, area_h = h - margin - top - foot;
    if (said) {
        const theme_rgb c = theme_color(status_slot(app->status_kind));
        draw_text_fit(font, left, h - margin - lh, area_w, c.r, c.g, c.b, app->status_text);
    }
    if (bitmap && area_w > 0 && area_h > 0) {
        const float bw = (float)al_get_bitmap_width(bitmap), bh = (float)al_get_bitmap_height(bitmap);
        const float scale = area_w / bw < area_h / bh ? area_w / bw : area_h / bh;
        const float dw = bw * scale, dh = bh * scale;
        draw_bitmap_rounded(bitmap, 0, 0, bw, bh, left + (area_w - dw) / 2, top + (area_h - dh) / 2, dw, dh,
                            kCorner * s);
        return;
    }
    const theme_rgb muted = theme_color(theme_slot::text_muted);
    const char *label = app->status_kind == STATUS_ERROR && app->status_text[0] ? app->status_text : "Loading…";
    draw_text_align(font, left + area_w / 2, top + area_h / 2 - lh / 2, muted.r, muted.g, muted.b, DRAW_ALIGN_CENTRE,
                    label);
}

void attachments_automation(app_ctx *app) {
    if (!app || app->screen != SCREEN_CHAT || !app->conv_open) return;
    attachments_state *a = attachments_of(app);
    if (app->opt.attach && !a->auto_attach_done) {
        a->auto_attach_count = app->client ? kestrune_client_message_count(app->client, app->open_conv.b) : 0;
        attachment_send_file(app, app->opt.attach);
        a->auto_attach_done = 1;
    }
}

void gallery_automation(app_ctx *app) {
    if (!app || app->screen != SCREEN_CHAT || !app->conv_open) return;
    if (!app->auto_goto || strcmp(app->auto_goto, "gallery") != 0 || !app->client) return;
    const uint32_t count = kestrune_client_message_count(app->client, app->open_conv.b);
    auto m = std::make_unique<ms_msg_view>();
    for (uint32_t i = count; i-- > 0;) {
        if (kestrune_client_message_at(app->client, app->open_conv.b, i, m.get()) != 0 || m->type != CONTENT_FILE)
            continue;
        media_desc desc;
        memset(&desc, 0, sizeof desc);
        const size_t length = (size_t)(m->text_len < MS_TEXT_MAX ? m->text_len : MS_TEXT_MAX);
        const bool image =
            kestrune_content_file((const uint8_t *)m->text, length, &desc) == 0 && mime_is_image(desc.mime_type);
        if (image) {
            gallery_open(app, &desc, m->conv_id.b, m->sender.b, m->sender_device, m->msg_id);
            app->auto_goto = nullptr;
        }
        secure_wipe(&desc, sizeof desc);
        if (image) break;
    }
    secure_wipe(m.get(), sizeof *m);
}

namespace {

/* A capture of the viewer waits for the full image, or for the error shown
 * in its place; a thumbnail the chat cached first is not yet the picture. */
int gallery_loading(app_ctx *app) {
    const attachments_state *a = attachments_of(app);
    if (!a->viewer_open || app->status_kind == STATUS_ERROR) return 0;
    return !image_cache_find(app, a->viewer_conv.b, a->viewer_msg_id) ||
           image_cache_flag(app, a->viewer_conv.b, a->viewer_msg_id);
}

}  // namespace

const screen_module gallery_module = {
    .screen = SCREEN_GALLERY,
    .goto_name = nullptr,
    .window_name = "gallery",
    .window_owner = SCREEN_GALLERY,
    .is_form = 0,
    .open = nullptr,
    .frame = gallery_frame,
    .layout = gallery_layout,
    .enter = nullptr,
    .back = gallery_back,
    .escape = nullptr,
    .key = nullptr,
    .poll = gallery_poll,
    .take = gallery_take,
    .init = nullptr,
    .release = gallery_release,
    .loading = gallery_loading,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
