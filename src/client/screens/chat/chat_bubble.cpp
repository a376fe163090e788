/* The items of the chat list: the sender's name row, the block of each
 * content type, the time line with its receipt, the quote above a reply,
 * the reaction chips, and the clicks on them.
 *
 * Decoded file, voice, link and reply records hold blob keys: each is
 * wiped before the item's drawing returns. Pictures come from the image
 * cache: while a file's picture is not there its fetch is asked for in
 * every frame the item is drawn (the cache decides whether one starts)
 * and the card shows meanwhile. */
#include <allegro5/allegro_primitives.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "attachments.h"
#include "chat_actions.h"
#include "chat_frame_internal.h"
#include "chat_select.h"
#include "chat_view.h"
#include "composer_tokens.h"
#include "content_records.h"
#include "draw_kit.h"
#include "idna.h"
#include "md_render.h"
#include "md_resolver.h"
#include "message_records.h"
#include "q_gui_text.h"
#include "q_markdown.h"
#include "q_url.h"
#include "q_utf8.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "text_rules.h"
#include "theme.h"
#include "voice.h"
#include "wire_kinds.h"

namespace {

constexpr char kDeleted[] = "message deleted";
constexpr char kOriginal[] = "original message";
constexpr char kYou[] = "You";
constexpr char kFileUnreadable[] = "Attachment (unreadable)";
constexpr char kVoiceUnreadable[] = "Voice (unreadable)";
constexpr char kLinkUnreadable[] = "Link (unreadable)";
constexpr char kSeparator[] = " \xC2\xB7 ";
constexpr char kEdited[] = "(edited)";
constexpr char kVideoPrefix[] = "Video \xC2\xB7 ";
/* the time, a receipt (the longest says why a full disk holds the text back) and "(edited)" */
constexpr size_t kTimeLineSize = 40 + KC_STATUS_TEXT_SIZE;
constexpr size_t kNameSize = KC_PERSON_NAME_SIZE;
constexpr size_t kVoiceTimeSize = 40;
constexpr uint64_t kKiB = 1024ull;
constexpr uint64_t kMiB = 1024ull * 1024ull;
constexpr uint64_t kGiB = 1024ull * 1024ull * 1024ull;
/* Table-scroll keys: 64-bit FNV-1a. */
constexpr uint64_t kFnvStart = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

/* What the attachment buttons ask for. */
enum attachment_action {
    ATTACH_VIEW = 0,
    ATTACH_SAVE = 1,
    ATTACH_OPEN = 2,
};

float text_width(const ALLEGRO_FONT *font, const char *text) {
    return font && text ? (float)q_gui_text_width(font, text) : 0.0f;
}

void draw_line(const app_ctx *app, float x, float y, unsigned slot, int align, const char *text) {
    const theme_rgb c = theme_color(slot);
    draw_text_align(app->fonts.font, x, y, c.r, c.g, c.b, align, text);
}

bool is_own(const app_ctx *app, const ms_msg_view *msg) { return app->signed_in && app->own_user_id == msg->sender; }

/* The block's rectangle, lh beyond it above and below, meets the list. */
bool visible(const chat_geom *g, float top, float height) {
    return top + height >= g->list_top - g->lh && top <= g->list_bottom + g->lh;
}

/* The pointer is over the rectangle and inside the list's band (parts of
 * an item under the header or the composer take no pointer), and no
 * overlay of the last frame covers it. */
bool pointer_in(const app_ctx *app, const chat_geom *g, float x, float y, float w, float h) {
    const int px = app->ui_mouse.x, py = app->ui_mouse.y;
    if ((float)py < g->list_top || (float)py > g->list_bottom) return false;
    if (hitrects_contains(&chat_of(app)->overlay_rects, px, py)) return false;
    return point_in_rect(x, y, w, h, px, py);
}

void ask_hand(app_ctx *app) {
    if (app->ui_mouse.cursor == CURSOR_DEFAULT) app->ui_mouse.cursor = CURSOR_HAND;
}

void consume_click(app_ctx *app) {
    app->ui_mouse.clicked = 0;
    app->ui_mouse.context_click = 0;
}

size_t stored_length(const ms_msg_view *msg) { return (size_t)std::min<uint64_t>(msg->text_len, MS_TEXT_MAX); }

/* "%H:%M" of the local time of ms; empty when undated or not formed. */
void clock_text(uint64_t ms, char out[8]) {
    out[0] = 0;
    if (ms == 0) return;
    const time_t t = (time_t)(ms / 1000);
    struct tm tm;
    if (!localtime_r(&t, &tm) || strftime(out, 8, "%H:%M", &tm) == 0) out[0] = 0;
}

void append(char *out, size_t size, const char *text) {
    const size_t used = strlen(out);
    if (used + 1 >= size) return;
    const size_t n = q_utf8_cut(text, strlen(text), size - 1 - used);
    memcpy(out + used, text, n);
    out[used + n] = 0;
}

/* The row the chat list is drawing when msg is its message: what the
 * bubble shows beside the message was read with it. NULL otherwise (the
 * client is asked). */
const kestrune_chat_row *frame_row(const app_ctx *app, const ms_msg_view *msg) {
    return chat_of(app)->chat_row && &chat_of(app)->chat_row->msg == msg ? chat_of(app)->chat_row : nullptr;
}

/* The time line under a text bubble: the time, then the receipt of an own
 * message and "(edited)", joined by " · " after a time. */
void time_line(app_ctx *app, const ms_msg_view *msg, int own, char out[kTimeLineSize]) {
    clock_text(msg->sender_time, out);
    if (own) {
        if (out[0]) append(out, kTimeLineSize, kSeparator);
        append(out, kTimeLineSize, chat_own_receipt(app, msg));
    }
    if (msg->edited) {
        if (out[0]) append(out, kTimeLineSize, kSeparator);
        append(out, kTimeLineSize, kEdited);
    }
}

/* The key under which the message's wide tables keep their offsets. */
uint64_t table_seed(const ms_msg_view *msg) {
    uint64_t h = kFnvStart;
    auto mix = [&h](const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            h ^= p[i];
            h *= kFnvPrime;
        }
    };
    mix(msg->sender.b, sizeof msg->sender.b);
    mix(msg->sender_device, sizeof msg->sender_device);
    uint8_t id[8];
    for (int i = 0; i < 8; i++)
        id[i] = (uint8_t)(msg->msg_id >> (8 * i));
    mix(id, sizeof id);
    return h;
}

/* The colours of a bubble. */
struct bubble_colours {
    unsigned fill, main, secondary;
};

bubble_colours colours_for(int own, int mention) {
    if (own) return {theme_slot::accent, theme_slot::on_accent, theme_slot::on_own_bubble};
    return {mention ? (unsigned)theme_slot::mention_bg : (unsigned)theme_slot::panel, theme_slot::text,
            theme_slot::text_muted};
}

void fill_bubble(float x, float y, float w, float h, float s, unsigned slot) {
    al_draw_filled_rounded_rectangle(x, y, x + w, y + h, 8 * s, 8 * s, theme_al_color(slot));
}

/* What a card's button or a click on a picture asks for: the viewer, a
 * download kept in downloads/, or a download opened with the system's
 * program. */
void attachment_request(app_ctx *app, const ms_msg_view *msg, const media_desc *desc, int action) {
    switch (action) {
        case ATTACH_VIEW:
            gallery_open(app, desc, msg->conv_id.b, msg->sender.b, msg->sender_device, msg->msg_id);
            break;
        case ATTACH_SAVE:
            attachment_save(app, desc);
            break;
        case ATTACH_OPEN:
            attachment_open(app, desc);
            break;
        default:
            break;
    }
}

/* The block of one item: where it stands and how tall it is. */
struct block {
    float x, w, h;
};

/* ---- Text bubbles ---- */

void open_link(app_ctx *app, const chat_geom *g, const char *target, int confirm, int secondary) {
    if (secondary) {
        clipboard_set(app, target);
        return;
    }
    if (!confirm) {
        chat_of(app)->pending_link[0] = 0;
        link_open(app, target);
        return;
    }
    if (chat_of(app)->pending_link[0] && strcmp(chat_of(app)->pending_link, target) == 0 &&
        g->now - chat_of(app)->pending_link_time < CHAT_LINK_CONFIRM_SECONDS) {
        chat_of(app)->pending_link[0] = 0;
        link_open(app, target);
        return;
    }
    snprintf(chat_of(app)->pending_link, sizeof chat_of(app)->pending_link, "%s", target);
    chat_of(app)->pending_link_time = g->now;
    char toast[CHAT_TOAST_SIZE];
    HTTP_URL url;
    /* The host in its ASCII form: a look-alike letter shows as "xn--". */
    char host[IDNA_HOST_ASCII_SIZE];
    if (url_parse(target, strlen(target), &url) && idna_host_ascii(url.host, host, sizeof host) == IDNA_OK)
        snprintf(toast, sizeof toast, "Link goes to %.100s - tap again to open", host);
    else
        snprintf(toast, sizeof toast, "Tap again to open the link");
    chat_toast(app, toast, CHAT_LINK_CONFIRM_SECONDS);
}

/* The links of the text at (x, y): the pointing hand over one, and what a
 * click or a secondary click on one does. */
void text_links(app_ctx *app, const chat_geom *g, const md_ctx *md, const char *text, int markdown, float x, float y,
                float h) {
    if (!pointer_in(app, g, x, y, g->TW, h)) return;
    const float px = (float)app->ui_mouse.x, py = (float)app->ui_mouse.y;
    char target[CHAT_LINK_SIZE];
    int differs = 0, found;
    if (markdown)
        found = md_link_at(md, x, y, g->TW, text, app->pack_emoji, px, py, target, sizeof target, &differs);
    else
        found = md_plain_link_at(md, x, y, g->TW, text, app->pack_emoji, px, py, target, sizeof target);
    if (!found) return;
    ask_hand(app);
    const int secondary = markdown && app->ui_mouse.context_click;
    if (!app->ui_mouse.clicked && !secondary) return;
    open_link(app, g, target, markdown && differs, secondary);
    consume_click(app);
}

/* What a reply's quote shows: "%s: " with its author, then the quoted
 * message's line (markdown when markup is set). Holds decrypted text:
 * wiped after use. */
struct quote_shown {
    char prefix[kNameSize + 2];
    char preview[CHAT_PREVIEW_SIZE];
    int markup;
};
bool quote_read(app_ctx *app, const ms_msg_view *msg, quote_shown *out);
void quote_draw(app_ctx *app, const chat_geom *g, const quote_shown &q, float x, float y, float width, unsigned kind);

block text_bubble(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float y, int own, float cached_body) {
    const float s = g->s, lh = g->lh;
    const int reply = msg->type == CONTENT_REPLY;
    const int sticker = msg->type == CONTENT_STICKER;
    char text[MS_TEXT_MAX + 1];
    const size_t length = chat_stored_text(msg, reply ? CHAT_REPLY_HEAD : 0, text);
    const float quote = reply ? lh + 4 : 0;
    const float body = cached_body >= 0 ? cached_body : chat_measure_body(app, msg, g->TW);
    const int dated = msg->sender_time != 0;
    char line[kTimeLineSize];
    time_line(app, msg, own, line);
    block b;
    b.h = quote + body + 20 + (dated ? lh : 0);
    b.w = g->BW;
    const bool one_line = body <= lh + 1;
    const bool shown = visible(g, y, b.h);
    /* A one-line reply is as wide as the wider of its text and its quote,
     * so its quote is read before the bubble is placed. */
    quote_shown q;
    const bool quoted = reply && (one_line || shown) && quote_read(app, msg, &q);
    if (one_line) {
        float wide = std::max(text_width(app->fonts.font, text), text_width(app->fonts.font, line));
        if (quoted) wide = std::max(wide, chat_quote_need(app, s, q.prefix, q.preview, q.markup));
        b.w = std::min(g->BW, wide + 20);
    }
    b.x = own ? g->R - b.w : 16 * s;
    if (!shown) {
        if (quoted) secure_wipe(&q, sizeof q);
        return b;
    }

    const int mention = !own && text_mentions(text, g->own_name);
    const bubble_colours c = colours_for(own, mention);
    const unsigned kind = own ? BUBBLE_OWN : (mention ? BUBBLE_MENTION : BUBBLE_OTHER);
    /* Its colours as they read on its fill: a mention's fill is darker or
     * lighter than the panel the slots were chosen for. */
    const bubble_palette p = theme_bubble_palette(theme_get(), kind);
    fill_bubble(b.x, y, b.w, b.h, s, c.fill);
    if (quoted) {
        quote_draw(app, g, q, b.x + 10, y + 10, b.w - 20, kind);
        secure_wipe(&q, sizeof q);
    }

    const float tx = b.x + 10, ty = y + 10 + quote;
    md_app_state *state = md_state_get(app);
    if (state) state->tables.seed = table_seed(msg);
    md_ctx md;
    memset(&md, 0, sizeof md);
    md_ctx_init(&md, app, state);
    md_ctx_set_surface(&md, p.fill);
    /* Text on the own bubble takes the theme's ink for its accent: white
     * would vanish on a light accent. */
    const theme_rgb ink = p.ink;
    const int markdown = !sticker && message_has_markup(msg->type, text, length);
    chat_text_select(app, msg, own, &md, markdown, tx, ty, b.w - 20, body, text, y, g->TW);
    if (sticker) {
        text_wrap_draw_emoji(app->fonts.font, tx, ty, g->TW, ink.r, ink.g, ink.b, text, app->pack_emoji,
                             app->atlas_emoji);
    } else {
        if (markdown)
            md_draw(&md, tx, ty, g->TW, ink.r, ink.g, ink.b, text, app->pack_emoji, app->atlas_emoji);
        else
            md_plain_draw(&md, tx, ty, g->TW, ink.r, ink.g, ink.b, text, app->pack_emoji, app->atlas_emoji);
        text_links(app, g, &md, text, markdown, tx, ty, body);
    }
    draw_text_align(app->fonts.font, b.x + b.w - 10, ty + body, p.secondary.r, p.secondary.g, p.secondary.b,
                    DRAW_ALIGN_RIGHT, line);
    return b;
}

/* ---- Other blocks ---- */

block notice_block(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float y) {
    const float s = g->s;
    block b = {16 * s, g->W, g->lh + 12};
    if (!visible(g, y, b.h)) return b;
    char text[MS_TEXT_MAX + 1], shown[MS_TEXT_MAX + 1];
    if (chat_stored_text(msg, 0, text) == 0) return b;
    chat_notice_shown(app, msg, text, shown, sizeof shown); /* people named as this device names them */
    const theme_rgb c = theme_color(theme_slot::text_muted);
    draw_text_pill(app->fonts.font, 16 * s + g->W / 2, y + 6, c.r, c.g, c.b, 1, shown);
    return b;
}

block deleted_block(app_ctx *app, const chat_geom *g, float y, int own) {
    const float s = g->s;
    block b;
    b.w = text_width(app->fonts.font, kDeleted) + 20;
    b.h = g->lh + 20;
    b.x = own ? g->R - b.w : 16 * s;
    if (!visible(g, y, b.h)) return b;
    const float r = ui_radius();
    al_draw_rounded_rectangle(b.x, y, b.x + b.w, y + b.h, r, r, theme_al_color(theme_slot::rule), 1);
    draw_line(app, b.x + 10, y + 10, theme_slot::text_muted, DRAW_ALIGN_LEFT, kDeleted);
    return b;
}

/* The sticker pack's entry for the message's name, or NULL. */
const pack_entry *sticker_entry(const app_ctx *app, const ms_msg_view *msg) {
    const size_t length = stored_length(msg);
    if (!app->pack_sticker || !pack_parsed(app->pack_sticker) || length < 1 || length > STICKER_NAME_MAX)
        return nullptr;
    char name[STICKER_NAME_MAX + 1];
    memcpy(name, msg->text, length);
    name[length] = 0;
    if (strlen(name) != length) return nullptr;
    return pack_lookup(app->pack_sticker, name);
}

block sticker_block(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, const pack_entry *entry, float y,
                    int own) {
    const float s = g->s, lh = g->lh, side = 4 * lh;
    block b;
    b.w = side;
    b.x = own ? g->R - side : 16 * s;
    b.h = side + (msg->sender_time ? lh : 0);
    if (!visible(g, y, b.h)) return b;
    emoji_draw_cell(app->atlas_sticker, entry, b.x, y, side);
    char clock[8];
    clock_text(msg->sender_time, clock);
    if (clock[0])
        draw_line(app, own ? b.x + side : b.x, y + side, theme_slot::text_muted,
                  own ? DRAW_ALIGN_RIGHT : DRAW_ALIGN_LEFT, clock);
    return b;
}

void card_buttons(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, const media_desc *desc, const block &b,
                  float y, int image) {
    const float s = g->s;
    const char *first = image ? "View" : "Download";
    const char *second = image ? "Save" : "Open";
    const ALLEGRO_FONT *font = app->fonts.font;
    float w1 = std::max(90 * s, text_width(font, first) + 32 * s);
    float w2 = std::max(90 * s, text_width(font, second) + 32 * s);
    if (w1 + w2 > g->TW - 6 * s) w1 = w2 = (g->TW - 6 * s) / 2;
    const float h = 40 * s, by = y + b.h - 10 - h;
    const float x1 = b.x + b.w - 10 - w1, x2 = x1 - 6 * s - w2;
    const int act1 = image ? ATTACH_VIEW : ATTACH_SAVE;
    const int act2 = image ? ATTACH_SAVE : ATTACH_OPEN;
    ui_pointer *mouse1 = pointer_in(app, g, x1, by, w1, h) ? &app->ui_mouse : nullptr;
    if (ui_button(font, x1, by, w1, h, first, mouse1, 0)) {
        attachment_request(app, msg, desc, act1);
        consume_click(app);
    }
    ui_pointer *mouse2 = pointer_in(app, g, x2, by, w2, h) ? &app->ui_mouse : nullptr;
    if (ui_button(font, x2, by, w2, h, second, mouse2, 0)) {
        attachment_request(app, msg, desc, act2);
        consume_click(app);
    }
}

/* The play mark over a video's picture: a dark disc and a white
 * triangle pointing right. */
void play_mark(float cx, float cy, float s) {
    const float r = 18 * s;
    al_draw_filled_circle(cx, cy, r, al_map_rgba(0, 0, 0, 140));
    al_draw_filled_triangle(cx - 0.4f * r, cy - 0.55f * r, cx - 0.4f * r, cy + 0.55f * r, cx + 0.6f * r, cy,
                            al_map_rgb(255, 255, 255));
}

/* The width a file's picture is drawn at: scaled down into the band and
 * the text width, never up; 0 for an empty bitmap. */
float picture_width(const chat_geom *g, ALLEGRO_BITMAP *bitmap) {
    const float iw = (float)al_get_bitmap_width(bitmap), ih = (float)al_get_bitmap_height(bitmap);
    if (iw < 1 || ih < 1) return 0;
    return iw * std::min({180 * g->s / ih, g->TW / iw, 1.0f});
}

/* The picture of a file in the band under its name, scaled down to fit
 * and never up, centred in the bubble; a click plays a video with the
 * system's program and shows any other picture in the viewer. */
void file_picture(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, const media_desc *desc,
                  ALLEGRO_BITMAP *bitmap, const block &b, float y) {
    const float s = g->s, band = chat_picture_band(s, bitmap), top = y + 10 + g->lh + 4;
    const float iw = (float)al_get_bitmap_width(bitmap), ih = (float)al_get_bitmap_height(bitmap);
    if (iw < 1 || ih < 1) return;
    const float k = std::min({band / ih, g->TW / iw, 1.0f});
    const float dw = iw * k, dh = ih * k;
    const float dx = b.x + 10 + (b.w - 20 - dw) / 2, dy = top + (band - dh) / 2;
    draw_bitmap_rounded(bitmap, 0, 0, iw, ih, dx, dy, dw, dh, 8 * s);
    const int video = mime_is_video(desc->mime_type);
    if (video) play_mark(dx + dw / 2, dy + dh / 2, s);
    if (!pointer_in(app, g, dx, dy, dw, dh)) return;
    ask_hand(app);
    if (!app->ui_mouse.clicked) return;
    attachment_request(app, msg, desc, video ? ATTACH_OPEN : ATTACH_VIEW);
    consume_click(app);
}

/* Asks for the file's picture while it is not cached: its thumbnail when
 * it has one, else the image itself for an image type; one more thing the
 * frame shows still to come while it will. */
void file_fetch(app_ctx *app, const ms_msg_view *msg, const media_desc *desc) {
    int due = 0;
    if (desc->has_thumbnail)
        due = image_thumb_fetch(app, desc, msg->conv_id.b, msg->msg_id);
    else if (mime_is_image(desc->mime_type))
        due = image_inline_fetch(app, desc, msg->conv_id.b, msg->msg_id);
    chat_of(app)->shown_due += due;
}

block file_block(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float y, int own) {
    const float s = g->s, lh = g->lh;
    block b;
    b.w = g->BW;
    media_desc desc;
    memset(&desc, 0, sizeof desc);
    const int ok = kestrune_content_file((const uint8_t *)msg->text, stored_length(msg), &desc) == 0;
    /* The list measures the picture form by the same test. */
    ALLEGRO_BITMAP *picture = ok && mime_is_image_or(desc.mime_type, desc.has_thumbnail)
                                  ? image_cache_find(app, msg->conv_id.b, msg->msg_id)
                                  : nullptr;
    char line[kTimeLineSize];
    time_line(app, msg, own, line);
    /* A picture's bubble is as wide as the widest of the picture, its name
     * and its time line, as a one-line text's is as wide as its text; only
     * a name wider than the widest bubble is cut. */
    if (picture)
        b.w = std::min(g->BW, std::max({picture_width(g, picture), text_width(app->fonts.font, desc.file_name),
                                        text_width(app->fonts.font, line)}) +
                                  20);
    b.x = own ? g->R - b.w : 16 * s;
    /* Under it, as under a text, its time and an own file's receipt. */
    const float dated = msg->sender_time != 0 ? lh : 0;
    b.h = (picture ? lh + 20 + 4 + chat_picture_band(s, picture) : 2 * (lh + 4) + 20 + 40 * s) + dated;
    if (!visible(g, y, b.h)) {
        secure_wipe(&desc, sizeof desc);
        return b;
    }
    const bubble_colours c = colours_for(own, 0);
    fill_bubble(b.x, y, b.w, b.h, s, c.fill);
    if (!ok) {
        draw_line(app, b.x + 10, y + 10, theme_slot::text_muted, DRAW_ALIGN_LEFT, kFileUnreadable);
        secure_wipe(&desc, sizeof desc);
        return b;
    }
    const theme_rgb main = theme_color(c.main);
    draw_line(app, b.x + b.w - 10, y + b.h - 10 - lh, c.secondary, DRAW_ALIGN_RIGHT, line);
    block card = b;
    card.h -= dated;
    if (picture) {
        draw_text_fit(app->fonts.font, b.x + 10, y + 10, b.w - 20, main.r, main.g, main.b, desc.file_name);
        file_picture(app, g, msg, &desc, picture, card, y);
        secure_wipe(&desc, sizeof desc);
        return b;
    }
    file_fetch(app, msg, &desc);
    draw_text_fit(app->fonts.font, b.x + 10, y + 10, g->TW, main.r, main.g, main.b, desc.file_name);
    char size_line[64];
    chat_size_text(desc.ref.plaintext_size, mime_is_video(desc.mime_type), size_line, sizeof size_line);
    draw_line(app, b.x + 10, y + 10 + lh + 4, c.secondary, DRAW_ALIGN_LEFT, size_line);
    card_buttons(app, g, msg, &desc, card, y, mime_is_image(desc.mime_type));
    secure_wipe(&desc, sizeof desc);
    return b;
}

/* The waveform; while playing (progress 0 to 1, else negative) the bars
 * already heard are in the main colour and the rest in the secondary. */
void voice_wave(const voice_desc &vd, float left, float right, float cy, float bh, unsigned slot, unsigned rest,
                double progress) {
    const int n = vd.waveform_length;
    const float width = right - left;
    if (n < 1 || n > VOICE_WAVE_MAX || width <= 4) return;
    const float p = width / (float)n;
    const ALLEGRO_COLOR colour = theme_al_color(slot), later = theme_al_color(rest);
    for (int i = 0; i < n; i++) {
        const float bx = left + (float)i * p, bw = 1 + 0.6f * p;
        const float hh = std::max(2.0f, (float)vd.waveform[i] / 255.0f * (bh - 20)) / 2;
        const float r = std::min(bw / 2, hh);
        const bool heard = progress < 0 || (double)n * progress >= (double)i + 0.5;
        al_draw_filled_rounded_rectangle(bx, cy - hh, bx + bw, cy + hh, r, r, heard ? colour : later);
    }
}

block voice_block(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float y, int own) {
    const float s = g->s, lh = g->lh;
    block b;
    b.w = g->BW;
    b.x = own ? g->R - b.w : 16 * s;
    b.h = std::max(30 * s, lh) + 20;
    if (!visible(g, y, b.h)) return b;
    const bubble_colours c = colours_for(own, 0);
    fill_bubble(b.x, y, b.w, b.h, s, c.fill);
    voice_desc vd;
    memset(&vd, 0, sizeof vd);
    if (kestrune_content_voice((const uint8_t *)msg->text, stored_length(msg), &vd) != 0) {
        draw_line(app, b.x + 10, y + 10, theme_slot::text_muted, DRAW_ALIGN_LEFT, kVoiceUnreadable);
        secure_wipe(&vd, sizeof vd);
        return b;
    }
    const float cy = y + b.h / 2, cx = b.x + 10;
    const unsigned voice_main = own ? theme_slot::on_accent : theme_slot::text;
    double position = 0, length = 0;
    const int state = voice_play_state(app, msg->conv_id.b, msg->msg_id, &position, &length);
    if (state == VOICE_PLAYING) {
        al_draw_filled_rounded_rectangle(cx, cy - 6 * s, cx + 12 * s, cy + 6 * s, 2 * s, 2 * s,
                                         theme_al_color(voice_main));
    } else {
        al_draw_filled_triangle(cx, cy - 6 * s, cx, cy + 6 * s, cx + 10.8f * s, cy,
                                theme_al_color(state == VOICE_LOADING ? c.secondary : voice_main));
    }
    const unsigned seconds = vd.duration_ms / 1000;
    char duration[16];
    snprintf(duration, sizeof duration, "%u:%02u", seconds / 60, seconds % 60);
    char time_text[kVoiceTimeSize];
    if (state == VOICE_PLAYING) {
        const unsigned at = (unsigned)position;
        snprintf(time_text, sizeof time_text, "%u:%02u / %s", at / 60, at % 60, duration);
    } else if (state == VOICE_LOADING) {
        snprintf(time_text, sizeof time_text, "\xE2\x80\xA6 / %s", duration);
    } else {
        snprintf(time_text, sizeof time_text, "%s", duration);
    }
    const float right = b.x + b.w - 10;
    draw_line(app, right, y + (b.h - lh) / 2, own ? theme_slot::on_accent : theme_slot::text_muted, DRAW_ALIGN_RIGHT,
              time_text);
    char widest[kVoiceTimeSize];
    snprintf(widest, sizeof widest, "0:00 / %s", duration);
    const double progress = state == VOICE_PLAYING && length > 0 ? position / length : -1.0;
    voice_wave(vd, cx + 12 * s + 8 * s, right - text_width(app->fonts.font, widest) - 8 * s, cy, b.h, voice_main,
               c.secondary, progress);
    if (pointer_in(app, g, b.x, y, b.w, b.h) && app->ui_mouse.clicked) {
        consume_click(app);
        voice_play_toggle(app, &vd, msg->conv_id.b, msg->msg_id);
    }
    secure_wipe(&vd, sizeof vd);
    return b;
}

/* Clips to the intersection of the current clip and the rectangle; the
 * clip before goes to old (x, y, w, h). */
void clip_push(float x, float y, float w, float h, int old[4]) {
    al_get_clipping_rectangle(&old[0], &old[1], &old[2], &old[3]);
    const int x0 = std::max(old[0], (int)x), y0 = std::max(old[1], (int)y);
    const int x1 = std::min(old[0] + old[2], (int)(x + w)), y1 = std::min(old[1] + old[3], (int)(y + h));
    al_set_clipping_rectangle(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0));
}

/* A link preview's picture band: the cached picture fitted into it, else
 * the empty band while the picture is asked for. */
void preview_picture(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, const link_preview *lp, float x,
                     float y) {
    const float s = g->s, band = 150 * s;
    al_draw_filled_rounded_rectangle(x, y, x + g->TW, y + band, 6 * s, 6 * s, theme_al_color(theme_slot::rule));
    ALLEGRO_BITMAP *bitmap = image_cache_find(app, msg->conv_id.b, msg->msg_id);
    if (!bitmap) {
        chat_of(app)->shown_due += image_preview_fetch(app, &lp->image, msg->conv_id, msg->msg_id);
        return;
    }
    const float iw = (float)al_get_bitmap_width(bitmap), ih = (float)al_get_bitmap_height(bitmap);
    if (iw < 1 || ih < 1) return;
    const float k = std::min({band / ih, g->TW / iw, 1.0f});
    const float dw = iw * k, dh = ih * k;
    draw_bitmap_rounded(bitmap, 0, 0, iw, ih, x + (g->TW - dw) / 2, y + (band - dh) / 2, dw, dh, 6 * s);
}

block link_block(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float y, int own) {
    const float s = g->s, lh = g->lh;
    link_preview record;
    memset(&record, 0, sizeof record);
    link_preview *lp = &record;
    const int ok = kestrune_content_link((const uint8_t *)msg->text, stored_length(msg), lp) == 0;
    block b;
    b.w = g->BW;
    b.x = own ? g->R - b.w : 16 * s;
    b.h = 3 * lh + 20 + (ok && lp->has_image ? 6 * s + 150 * s : 0);
    if (visible(g, y, b.h)) {
        const bubble_colours c = colours_for(own, 0);
        fill_bubble(b.x, y, b.w, b.h, s, c.fill);
        if (!ok) {
            draw_line(app, b.x + 10, y + 10, theme_slot::text_muted, DRAW_ALIGN_LEFT, kLinkUnreadable);
        } else {
            int old[4];
            clip_push(b.x + 10, g->list_top, g->TW, g->list_bottom - g->list_top, old);
            float ty = y + 10;
            if (lp->has_image) {
                preview_picture(app, g, msg, lp, b.x + 10, ty);
                ty += 150 * s + 6 * s;
            }
            /* The sender's texts, shown as every text of a peer is: no
             * line breaks, direction overrides or zero-width characters. */
            char title[LINK_TITLE_MAX + 1], description[LINK_DESCRIPTION_MAX + 1], address[LINK_URL_MAX + 1];
            display_text_copy(lp->title, sizeof lp->title, title, sizeof title);
            display_text_copy(lp->description, sizeof lp->description, description, sizeof description);
            display_text_copy(lp->url, sizeof lp->url, address, sizeof address);
            draw_line(app, b.x + 10, ty, c.main, DRAW_ALIGN_LEFT, title[0] ? title : address);
            draw_line(app, b.x + 10, ty + lh, theme_slot::text_muted, DRAW_ALIGN_LEFT, description);
            draw_line(app, b.x + 10, ty + 2 * lh, theme_slot::text_muted, DRAW_ALIGN_LEFT, address);
            al_set_clipping_rectangle(old[0], old[1], old[2], old[3]);
            /* Only an address a link in a message could open is opened: a
             * conversation link or another scheme is not the sender's to
             * give here. */
            if (pointer_in(app, g, b.x, y, b.w, b.h) && md_link_openable(lp->url, nullptr) == 1) {
                ask_hand(app);
                /* The bold line is the sender's to choose: it may read as
                 * another address than the one opened, so a card asks as
                 * a link whose text differs from its target. */
                if (app->ui_mouse.clicked) {
                    open_link(app, g, lp->url, 1, 0);
                    consume_click(app);
                }
            }
            secure_wipe(title, sizeof title);
            secure_wipe(description, sizeof description);
            secure_wipe(address, sizeof address);
        }
    }
    secure_wipe(&record, sizeof record);
    return b;
}

/* ---- The name row and the chips ---- */

void name_row(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float y) {
    const float s = g->s, lh = g->lh;
    if (!visible(g, y, lh)) return;
    char name[kNameSize];
    name[0] = 0;
    const kestrune_chat_row *row = frame_row(app, msg);
    if (row)
        snprintf(name, sizeof name, "%s", row->member_name);
    else
        kestrune_client_member_name(app->client, msg->conv_id.b, msg->sender.b, name, sizeof name);
    if (!name[0] && !g->group && app->open_conv_title[0]) snprintf(name, sizeof name, "%s", app->open_conv_title);
    /* Nothing known: the unknown-member text (read with the row when it
     * was), the id only without a client. */
    if (!name[0] && row && app->client)
        snprintf(name, sizeof name, "%s", row->user_name);
    else if (!name[0])
        (void)kestrune_client_user_name(app->client, msg->sender, &msg->conv_id, name, sizeof name);
    if (!name[0])
        snprintf(name, sizeof name, "%02x%02x%02x%02x", msg->sender.b[0], msg->sender.b[1], msg->sender.b[2],
                 msg->sender.b[3]);
    const float x = 16 * s + 10;
    const float name_w =
        draw_text_span_emoji(app->fonts.font, name, 0, strlen(name), x, y, theme_al_color(theme_slot::text_muted),
                             app->pack_emoji, app->atlas_emoji, lh);
    if (!pointer_in(app, g, x, y, name_w, lh)) return;
    ask_hand(app);
    if (app->ui_mouse.clicked) {
        consume_click(app);
        screen_open_about(app, SCREEN_PROFILE, msg->sender, &app->open_conv);
    }
}

void draw_chips(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, const ms_reaction_count *r, size_t n, float x,
                float width, float y) {
    const float s = g->s, lh = g->lh;
    const ALLEGRO_FONT *font = app->fonts.font;
    float cx = x;
    for (size_t i = 0; i < n; i++) {
        char count[16];
        snprintf(count, sizeof count, "%u", r[i].count);
        char name[MS_REACTION_NAME_MAX + 1];
        snprintf(name, sizeof name, "%s", r[i].name);
        const float fixed = 6 * s + 4 + text_width(font, count) + 6 * s;
        /* A reaction no pack draws shows its name, and its chip is as wide
         * as that name: the first chip's name is cut to fit the row. */
        const pack_entry *entry = app->pack_emoji ? pack_lookup(app->pack_emoji, name) : nullptr;
        char code[MS_REACTION_NAME_MAX + 3];
        snprintf(code, sizeof code, ":%.*s:", (int)MS_REACTION_NAME_MAX, name);
        if (!entry && i == 0) {
            const float room = x + width - cx - fixed;
            if (room > 0)
                text_shorten(font, code, sizeof code, room, nullptr);
            else
                code[0] = 0;
        }
        const float mark_w = entry ? lh : text_width(font, code);
        const float cw = mark_w + fixed;
        if (i > 0 && cx + cw > x + width) break;
        const int mine = r[i].own != 0;
        al_draw_filled_rounded_rectangle(cx, y, cx + cw, y + lh + 4, 6, 6,
                                         theme_al_color(mine ? theme_slot::accent : theme_slot::panel));
        theme_rgb backing;
        if (entry &&
            theme_emoji_backing(theme_get(), theme_color(mine ? theme_slot::accent : theme_slot::panel), &backing))
            theme_draw_emoji_backing(cx + 6 * s, y + 2, lh, backing);
        if (entry)
            emoji_draw_cell(app->atlas_emoji, entry, cx + 6 * s, y + 2, lh);
        else
            draw_line(app, cx + 6 * s, y + 2, mine ? theme_slot::on_accent : theme_slot::text_muted, DRAW_ALIGN_LEFT,
                      code);
        draw_line(app, cx + 6 * s + mark_w + 4, y + 2, mine ? theme_slot::on_accent : theme_slot::text_muted,
                  DRAW_ALIGN_LEFT, count);
        if (pointer_in(app, g, cx, y, cw, lh + 4)) {
            ask_hand(app);
            if (app->ui_mouse.clicked) {
                kestrune_client_send_reaction(app->client, msg->conv_id.b, msg->sender.b, msg->sender_device,
                                              msg->msg_id, name, !mine);
                consume_click(app);
            }
        }
        cx += cw + 4;
    }
}

size_t read_reactions(app_ctx *app, const ms_msg_view *msg, ms_reaction_count out[CHAT_REACTIONS_MAX]) {
    if (const kestrune_chat_row *row = frame_row(app, msg)) {
        const size_t n = std::min<size_t>(row->reaction_count, CHAT_REACTIONS_MAX);
        std::copy(row->reactions, row->reactions + n, out);
        return n;
    }
    return kestrune_client_get_reactions(app->client, msg->conv_id.b, msg->sender.b, msg->sender_device, msg->msg_id,
                                         out, CHAT_REACTIONS_MAX);
}

}  // namespace

float chat_picture_band(float s, ALLEGRO_BITMAP *bitmap) {
    const float ih = bitmap ? (float)al_get_bitmap_height(bitmap) : 0.0f;
    return ih < 1 ? 0.0f : std::min(180 * s, ih);
}

size_t chat_stored_text(const ms_msg_view *msg, size_t offset, char out[MS_TEXT_MAX + 1]) {
    const size_t length = (size_t)std::min<uint64_t>(msg->text_len, MS_TEXT_MAX);
    size_t n = 0;
    if (length > offset) n = strnlen(msg->text + offset, length - offset);
    memcpy(out, msg->text + offset, n);
    out[n] = 0;
    return n;
}

float chat_draw_item(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float y, float body) {
    if (!app || !g || !msg) return y;
    const float s = g->s, lh = g->lh;
    const int own = is_own(app, msg);
    /* A text still waiting to go out has no number yet: nothing can refer
     * to it (reply, reaction, edit, delete) before it is sent. */
    const bool waiting = own && msg->msg_id == 0;
    /* A bubble swiped sideways is drawn shifted, with the reply mark. */
    ALLEGRO_TRANSFORM unshifted;
    const int shifted = waiting ? 0 : chat_swipe_item_begin(app, g, msg, own, y, body, &unshifted);
    struct unshift {
        const ALLEGRO_TRANSFORM *t;
        ~unshift() {
            if (t) chat_swipe_item_end(t);
        }
    } restore{shifted ? &unshifted : nullptr};
    if (!own && msg->type != CONTENT_NOTICE && lh > 0) {
        name_row(app, g, msg, y);
        y += lh;
    }
    block b;
    const pack_entry *sticker = nullptr;
    switch (msg->type) {
        case CONTENT_NOTICE:
            b = notice_block(app, g, msg, y);
            return y + b.h + 8;
        case CONTENT_DELETE:
            b = deleted_block(app, g, y, own);
            return y + b.h + 8;
        case CONTENT_FILE:
            b = file_block(app, g, msg, y, own);
            break;
        case CONTENT_VOICE:
            b = voice_block(app, g, msg, y, own);
            break;
        case CONTENT_LINK:
            b = link_block(app, g, msg, y, own);
            break;
        case CONTENT_STICKER:
            sticker = sticker_entry(app, msg);
            b = sticker ? sticker_block(app, g, msg, sticker, y, own) : text_bubble(app, g, msg, y, own, body);
            break;
        default:
            b = text_bubble(app, g, msg, y, own, body);
            break;
    }
    if (!waiting) chat_bubble_hover_bar(app, msg, 16 * s, g->W, b.x, y, b.h, b.w, own, s);
    y += b.h;
    ms_reaction_count reactions[CHAT_REACTIONS_MAX];
    const size_t n = read_reactions(app, msg, reactions);
    if (n > 0) {
        const float row = 8 * s + lh;
        if (visible(g, y, row)) draw_chips(app, g, msg, reactions, n, b.x, b.w, y + 2 * s);
        y += row;
    }
    return y + 8;
}

void chat_draw_reactions(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float x, float width, float y) {
    if (!app || !g || !msg) return;
    ms_reaction_count reactions[CHAT_REACTIONS_MAX];
    const size_t n = read_reactions(app, msg, reactions);
    draw_chips(app, g, msg, reactions, n, x, width, y);
}

int chat_quick_reacted(app_ctx *app, const ms_msg_view *msg) {
    if (!app || !msg || !app->quick_reaction[0]) return 0;
    ms_reaction_count reactions[CHAT_REACTIONS_MAX];
    const size_t n = read_reactions(app, msg, reactions);
    for (size_t i = 0; i < n; i++)
        if (reactions[i].own && strncmp(reactions[i].name, app->quick_reaction, sizeof reactions[i].name) == 0)
            return 1;
    return 0;
}

namespace {

void preview_of(uint8_t type, const char *text, size_t length, char out[CHAT_PREVIEW_SIZE], int *markup);

/* chat_quote_author; row: the frame's row of a reply quoting sender in
 * conv, whose names and conversation kind were read with it (NULL: the
 * client is asked). */
void quote_author(app_ctx *app, const kestrune_chat_row *row, const conv_id &conv, const user_id &sender, char *out,
                  size_t size) {
    out[0] = 0;
    if (app->signed_in && sender == app->own_user_id) {
        snprintf(out, size, "%s", kYou);
        return;
    }
    if (row && app->client)
        screen_copy_cut(out, size, row->quote_member_name);
    else if (app->client && kestrune_client_member_name(app->client, conv.b, sender.b, out, size) < 0)
        out[0] = 0;
    /* Nothing known of the other user of the open direct chat: the chat's
     * title names them, as on their messages. */
    if (!out[0] && app->client && conv == app->open_conv && app->open_conv_title[0] &&
        (row ? row->conv_kind : kestrune_client_conv_kind(app->client, conv.b)) == CONV_DIRECT)
        screen_copy_cut(out, size, app->open_conv_title);
    if (!out[0] && row && app->client)
        screen_copy_cut(out, size, row->quote_user_name);
    else if (!out[0] && app->client && kestrune_client_user_name(app->client, sender, &conv, out, size) < 0)
        out[0] = 0;
    if (!out[0]) snprintf(out, size, "%02x%02x", sender.b[0], sender.b[1]);
}

}  // namespace

void chat_quote_author(app_ctx *app, const conv_id &conv, const user_id &sender, char *out, size_t size) {
    if (!app || !out || size == 0) return;
    quote_author(app, nullptr, conv, sender, out, size);
}

void chat_draw_quote(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float x, float y, float width, int own) {
    if (!app || !g || !msg) return;
    quote_shown q;
    if (!quote_read(app, msg, &q)) return;
    quote_draw(app, g, q, x, y, width, own ? BUBBLE_OWN : BUBBLE_OTHER);
    secure_wipe(&q, sizeof q);
}

namespace {

/* The quote of reply msg (false, out untouched, when its head does not
 * decode): from the frame's row when the list is drawing it, else asked
 * of the client. */
bool quote_read(app_ctx *app, const ms_msg_view *msg, quote_shown *out) {
    user_id sender;
    uint64_t id = 0;
    const char *rest = nullptr;
    size_t rest_length = 0;
    if (kestrune_content_reply((const uint8_t *)msg->text, stored_length(msg), &sender, &id, &rest, &rest_length) != 0)
        return false;
    /* the quote as the frame's read copied it with the reply, else asked */
    const kestrune_chat_row *row = frame_row(app, msg);
    if (row && !row->quote_read) row = nullptr;
    char author[kNameSize];
    quote_author(app, row, msg->conv_id, sender, author, sizeof author);
    snprintf(out->prefix, sizeof out->prefix, "%s: ", author);
    out->markup = 0;
    if (row) {
        if (row->quote_found)
            preview_of(row->quote_type, row->quote_text, row->quote_text_len, out->preview, &out->markup);
        else
            snprintf(out->preview, sizeof out->preview, "%s", kOriginal);
    } else {
        ms_msg_view quoted;
        if (kestrune_client_find_message(app->client, msg->conv_id.b, sender.b, id, &quoted) == 0)
            message_preview_text(&quoted, out->preview, &out->markup);
        else
            snprintf(out->preview, sizeof out->preview, "%s", kOriginal);
        secure_wipe(&quoted, sizeof quoted);
    }
    return true;
}

/* The bar, then the quote's line cut to width, in the secondary colour of
 * the bubble (BUBBLE_*) it stands in. */
void quote_draw(app_ctx *app, const chat_geom *g, const quote_shown &q, float x, float y, float width, unsigned kind) {
    const float s = g->s, lh = g->lh;
    const bool own = kind == BUBBLE_OWN;
    al_draw_filled_rounded_rectangle(x, y, x + 3 * s, y + lh, 1.5f * s, 1.5f * s,
                                     theme_al_color(own ? theme_slot::on_accent : theme_slot::accent));
    md_ctx md;
    memset(&md, 0, sizeof md);
    md_ctx_init(&md, app, md_state_get(app));
    const bubble_palette p = theme_bubble_palette(theme_get(), kind);
    md_ctx_set_surface(&md, p.fill);
    const theme_rgb c = p.secondary;
    md_draw_line(&md, x + 6 * s, y, width - 6 * s, c.r, c.g, c.b, q.prefix, q.preview, q.markup, app->pack_emoji,
                 app->atlas_emoji);
}

/* message_preview_text of a message of this type from what stands for it
 * (text, length bytes): a text's text, a reply's own text, a file's name
 * (empty: it has none or does not decode); unread for the other types. A
 * line cut to CHAT_PREVIEW_SIZE - 1 bytes on a character looks at most 3
 * bytes past that, within what the frame's rows keep of a quoted text. */
static_assert(KC_ROW_QUOTE_MAX >= CHAT_PREVIEW_SIZE + 3, "the rows keep what a preview line reads");
void preview_of(uint8_t type, const char *text, size_t length, char out[CHAT_PREVIEW_SIZE], int *markup) {
    if (markup) *markup = 0;
    out[0] = 0;
    auto put = [out](const char *from, size_t n) {
        n = q_utf8_cut(from, strnlen(from, n), CHAT_PREVIEW_SIZE - 1);
        memcpy(out, from, n);
        out[n] = 0;
    };
    switch (type) {
        case CONTENT_TEXT:
        case CONTENT_REPLY:
            put(text, length);
            break;
        case CONTENT_FILE:
            if (length > 0 && text[0])
                put(text, length);
            else
                put("attachment", strlen("attachment"));
            break;
        case CONTENT_DELETE:
            put(kDeleted, strlen(kDeleted));
            break;
        case CONTENT_VOICE:
            put("voice message", strlen("voice message"));
            break;
        case CONTENT_LINK:
            put("link", strlen("link"));
            break;
        case CONTENT_STICKER:
            put("sticker", strlen("sticker"));
            break;
        default:
            put(text, length);
            break;
    }
    if (markup && (type == CONTENT_TEXT || type == CONTENT_REPLY)) *markup = message_has_markup(type, out, strlen(out));
}

}  // namespace

const char *message_preview_text(const ms_msg_view *msg, char out[CHAT_PREVIEW_SIZE], int *markup) {
    if (markup) *markup = 0;
    if (!out) return out;
    out[0] = 0;
    if (!msg) return out;
    const size_t length = stored_length(msg);
    switch (msg->type) {
        case CONTENT_REPLY:
            if (length > CHAT_REPLY_HEAD)
                preview_of(msg->type, msg->text + CHAT_REPLY_HEAD, length - CHAT_REPLY_HEAD, out, markup);
            else
                preview_of(msg->type, "", 0, out, markup);
            break;
        case CONTENT_FILE: {
            media_desc desc;
            memset(&desc, 0, sizeof desc);
            const bool named = kestrune_content_file((const uint8_t *)msg->text, length, &desc) == 0;
            preview_of(msg->type, desc.file_name, named ? strnlen(desc.file_name, sizeof desc.file_name) : 0, out,
                       markup);
            secure_wipe(&desc, sizeof desc);
            break;
        }
        default:
            preview_of(msg->type, msg->text, length, out, markup);
            break;
    }
    return out;
}

const char *chat_own_receipt(app_ctx *app, const ms_msg_view *msg) {
    const kestrune_chat_row *row = frame_row(app, msg);
    const int receipt = row ? row->receipt : kestrune_client_message_receipt(app->client, msg->conv_id.b, msg->msg_id);
    const uint64_t seen =
        row ? chat_of(app)->chat_row_seen_upto : kestrune_client_conv_seen_upto(app->client, msg->conv_id.b);
    /* one left "not confirmed" that the connection sends again is on its way */
    /* While the store cannot be written nothing goes out: a text waiting
     * to go, or left "not confirmed" by the commit that failed, says why. */
    if (app->store_text[0] && receipt != 1 &&
        (msg->state == MS_STATE_UNCONFIRMED || (msg->state == MS_STATE_SENT && msg->order_time == 0)))
        return app->store_text;
    const int resending =
        msg->state == MS_STATE_UNCONFIRMED && (row ? row->resending : kestrune_client_resending(app->client));
    return chat_receipt_text(resending ? (int)MS_STATE_SENT : (int)msg->state, receipt, seen, msg->order_time);
}

const char *chat_receipt_text(int state, int receipt, uint64_t seen_upto, uint64_t order_time) {
    /* A refused text never reached anyone: a later text's seen mark
     * passing its place must not make it read as delivered. */
    if (receipt == 0 || state == MS_STATE_REFUSED) return "Not sent";
    /* order_time 0: a text still waiting to go out, or whose place the
     * server has not told yet, which nobody has seen */
    if (order_time != 0 && seen_upto != 0 && seen_upto >= order_time) return "Read";
    if (receipt == 1) return "Sent";
    if (state == MS_STATE_SENT) return "Sending\xE2\x80\xA6";
    /* The server never confirmed this message: saying "Sent" would claim
     * a delivery nobody saw. */
    if (state == MS_STATE_UNCONFIRMED) return "Not confirmed";
    return "Sent";
}

void chat_size_text(uint64_t size, int video, char *out, size_t out_size) {
    if (!out || out_size == 0) return;
    const char *prefix = video ? kVideoPrefix : "";
    if (size < kKiB)
        snprintf(out, out_size, "%s%llu B", prefix, (unsigned long long)size);
    else if (size < kMiB)
        snprintf(out, out_size, "%s%.1f KiB", prefix, (double)size / (double)kKiB);
    else if (size > kGiB - 1)
        snprintf(out, out_size, "%s%.1f GiB", prefix, (double)size / (double)kGiB);
    else
        snprintf(out, out_size, "%s%.1f MiB", prefix, (double)size / (double)kMiB);
}
