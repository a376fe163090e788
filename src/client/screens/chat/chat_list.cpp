/* The chat view's list: its toolkit window with the "< Back" button, the
 * window of messages laid out (the newest CHAT_WINDOW_SIZE, growing towards
 * older ones as its first message comes into view), the height cache that
 * keeps each message measured once, the paging in of older history and
 * the day separators. The items themselves are drawn by chat_draw_item. */
#include <allegro5/allegro.h>
#include <allegro5/allegro_primitives.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "attachments.h"
#include "chat_view.h"

#include "chat_frame_internal.h"
#include "content_records.h"
#include "draw_kit.h"
#include "kestrune_client_api.h"
#include "kestrune_client_jobs.h"
#include "list_view.h"
#include "md_render.h"
#include "md_resolver.h"
#include "message_records.h"
#include "pack_store.h"
#include "q_gui.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "text_rules.h"
#include "theme.h"

/* The heights of the messages measured so far, by their stamp (what sets
 * their look apart), for what they were measured at: a new message, an
 * edit or a reaction is measured alone, the rest of the window keeps its
 * heights. Emptied when the width, the line height, the conversation or the
 * packs change, or when the height cache is marked invalid (a picture came
 * or went). The rows buffer holds the frame's drawn rows (wiped after). */
struct chat_measure_memo {
    struct heights {
        float body, reactions, height; /* height without a day separator */
    };
    std::unordered_map<uint64_t, heights> items;
    /* The widths of the reply quotes' lines drawn, by what they show. */
    std::unordered_map<uint64_t, float> quote_widths;
    float width = -1, lh = -1;
    conv_id conv{};
    int emoji_version = 0, sticker_version = 0;
    const void *emoji_pack = nullptr, *sticker_pack = nullptr;
    std::vector<kestrune_message_stamp> stamps;
    std::vector<kestrune_chat_row> rows;
    std::vector<ms_msg_view> views;
    /* The frame's one read (chat_frame_read): what it answered, its rows
     * (wiped after the frame), the window's stamps and what they were
     * read at, and the items the last frame drew. */
    kestrune_chat_frame frame{};
    uint64_t frame_serial = 0;
    conv_id frame_conv{};
    std::vector<kestrune_chat_row> frame_rows;
    std::vector<kestrune_message_stamp> frame_stamps;
    bool drawn = false;
    uint64_t drawn_first = 0, drawn_last = 0;
};

namespace {

/* A reply's text follows its quoted head of this many bytes. */
constexpr uint64_t kReplyHead = CHAT_REPLY_HEAD;
/* A sticker's name is 1 to this many bytes. */
constexpr uint64_t kStickerNameMax = 32;
/* The day label's format and its buffer (with the terminator). */
constexpr char kDayFormat[] = "%a %d %b";
constexpr size_t kDayLabelSize = 24;
/* The cache's first capacity (entries). */
constexpr uint64_t kCacheFirst = 64;
/* How long a message search opened stays marked (seconds). */
constexpr double kMarkSeconds = 4.0;
/* The message list's name in the keyboard's order. */
constexpr char kMessageListName[] = "Messages";

bool is_own(const app_ctx *app, const ms_msg_view *m) { return app->signed_in && app->own_user_id == m->sender; }

/* The picture a file message shows (NULL: its card) when it decodes, is
 * a picture or carries a thumbnail, and the image cache holds it. The
 * cache's arrival and eviction of a picture mark the height cache
 * invalid, so that the item is measured again. */
ALLEGRO_BITMAP *inline_image_cached(app_ctx *app, const ms_msg_view *m) {
    media_desc desc;
    memset(&desc, 0, sizeof desc);
    const uint64_t n = std::min<uint64_t>(m->text_len, MS_TEXT_MAX);
    const bool image = kestrune_content_file((const uint8_t *)m->text, (size_t)n, &desc) == 0 &&
                       mime_is_image_or(desc.mime_type, desc.has_thumbnail);
    secure_wipe(&desc, sizeof desc);
    return image ? image_cache_find(app, m->conv_id.b, m->msg_id) : nullptr;
}

/* The text a message's body shows, NUL-terminated inside the view: empty
 * for types without text, after the quoted head for a reply. */
const char *body_text(const ms_msg_view *m, size_t *len) {
    *len = 0;
    switch (m->type) {
        case CONTENT_NOTICE:
        case CONTENT_FILE:
        case CONTENT_DELETE:
        case CONTENT_VOICE:
        case CONTENT_LINK:
            return "";
        default:
            break;
    }
    const uint64_t n = std::min<uint64_t>(m->text_len, MS_TEXT_MAX);
    if (m->type == CONTENT_REPLY) {
        if (n <= kReplyHead) return "";
        *len = (size_t)(n - kReplyHead);
        return m->text + kReplyHead;
    }
    *len = (size_t)n;
    return m->text;
}

float measure_body(app_ctx *app, const md_ctx *md, const ms_msg_view *m, float width) {
    size_t len = 0;
    const char *text = body_text(m, &len);
    if (len == 0) return 0.0f;
    if (m->type != CONTENT_STICKER && message_has_markup(m->type, text, len))
        return md_height(md, width, text, app->pack_emoji);
    if (m->type == CONTENT_STICKER) return text_wrap_height_emoji(app->fonts.font, width, text, app->pack_emoji);
    return md_plain_height(md, width, text, app->pack_emoji);
}

bool sticker_known(const app_ctx *app, const ms_msg_view *m) {
    if (!app->pack_sticker || m->text_len < 1 || m->text_len > kStickerNameMax) return false;
    char name[kStickerNameMax + 1];
    memcpy(name, m->text, (size_t)m->text_len);
    name[m->text_len] = 0;
    return pack_lookup(app->pack_sticker, name) != nullptr;
}

bool link_has_image(const ms_msg_view *m) {
    link_preview lp;
    memset(&lp, 0, sizeof lp);
    const uint64_t n = std::min<uint64_t>(m->text_len, MS_TEXT_MAX);
    const bool has = kestrune_content_link((const uint8_t *)m->text, (size_t)n, &lp) == 0 && lp.has_image;
    secure_wipe(&lp, sizeof lp);
    return has;
}

/* What one item adds to the list: its measured body and reaction row and
 * its whole height; last_key is the key of the last dated message above it
 * and becomes this message's key when it is dated. */
struct item_size {
    float body, reactions, height;
};

/* The day separator above a message dated sender_time: its height when
 * its day differs from the one above (last_key, which then becomes its). */
float separator_height(uint64_t sender_time, float lh, int32_t *last_key) {
    if (sender_time == 0) return 0;
    const int32_t key = chat_day_key(sender_time);
    if (key == *last_key) return 0;
    *last_key = key;
    return 12 + lh;
}

/* chat_measure_item with the reactions known: reacted 1 when the message
 * has at least one. */
float item_height(app_ctx *app, const ms_msg_view *msg, float body, float lh, bool reacted, float *reactions) {
    const float row = reacted ? 8 * app->ui_scale + lh : 0.0f;
    if (reactions) *reactions = row;
    const float name_row = is_own(app, msg) || msg->type == CONTENT_NOTICE ? 0.0f : lh;
    return name_row + chat_measure_extras(app, msg, body, row, lh) + 8;
}

item_size measure_item(app_ctx *app, const md_ctx *md, const ms_msg_view *m, float width, float lh, int32_t *last_key) {
    item_size out;
    out.body = measure_body(app, md, m, width);
    out.height = chat_measure_item(app, m, out.body, lh, &out.reactions);
    out.height += separator_height(m->sender_time, lh, last_key);
    return out;
}

locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return loc;
}

bool local_day(uint64_t ms, struct tm *out) {
    const time_t t = (time_t)(ms / 1000);
    return localtime_r(&t, out) != nullptr;
}

/* Moves the window back by a window's worth, or asks for older history
 * when it already starts at the first message. */
void window_back(app_ctx *app, uint64_t ws, uint64_t count) {
    if (ws > 0)
        chat_of(app)->chat_window_start = sat_sub(ws, CHAT_WINDOW_SIZE);
    else
        chat_request_older(app, count);
}

void draw_separator(app_ctx *app, const chat_geom *g, const ms_msg_view *m, float y) {
    if (!(y + g->lh + 12 >= g->list_top - g->lh && y <= g->list_bottom + g->lh)) return;
    char label[kDayLabelSize];
    chat_day_label(m->sender_time, (uint64_t)(g->now * 1000.0), label);
    if (!label[0]) return;
    const theme_rgb c = theme_color(theme_slot::text_muted);
    draw_text_pill(app->fonts.font, 16 * g->s + g->W / 2, y + 6, c.r, c.g, c.b, 1, label);
}

/* The "< Back" button: nothing while the window's question is open. */
void chat_back_cb(int id, void *user) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user);
    if (!app || app->back_ask != BACK_ASK_NONE) return;
    app->conv_open = 0;
    app->screen = SCREEN_ROSTER;
}

}  // namespace

void chat_build(app_ctx *app) {
    if (!app || !app->gui || chat_of(app)->chat_window >= 0) return;
    const int win = screen_window_add(app, SCREEN_CHAT, "chat");
    chat_of(app)->chat_window = win;
    if (win < 0) return;
    chat_of(app)->chat_back_button =
        ui_frame_add_button(app->gui, win, UI_BACK_LABEL, UI_BUTTON_SECONDARY, chat_back_cb, app);
    chat_layout(app);
}

void chat_layout(app_ctx *app) {
    if (!app || !app->gui || chat_of(app)->chat_window < 0) return;
    q_gui_window_set_rect(app->gui, chat_of(app)->chat_window, 0, 0, (float)app->display_w, (float)app->display_h);
    /* "< Back" where the frame's header has it; the frame draws the rest of
     * the header. */
    const ui_frame_metrics m = chat_frame_metrics(app);
    chat_header_geom h;
    chat_header_layout(&m, 0, nullptr, 0, &h);
    if (chat_of(app)->chat_back_button >= 0)
        q_gui_widget_set_rect(app->gui, chat_of(app)->chat_back_button, h.back.x, h.back.y, h.back.w, h.back.h);
}

void chat_cache_free(app_ctx *app) {
    if (!app) return;
    chat_layout_cache_rec &c = chat_of(app)->chat_cache;
    free(c.body_h);
    free(c.reaction_h);
    free(c.item_h);
    free(c.day_key);
    c = chat_layout_cache_rec{};
    if (chat_of(app)->chat_memo) {
        for (kestrune_chat_row &row : chat_of(app)->chat_memo->rows)
            secure_wipe(&row, sizeof row);
        for (kestrune_chat_row &row : chat_of(app)->chat_memo->frame_rows)
            secure_wipe(&row, sizeof row);
        delete chat_of(app)->chat_memo;
        chat_of(app)->chat_memo = nullptr;
    }
}

namespace {

/* Grows the four arrays to hold count entries; false when one could not
 * grow (those that did keep their new size; the capacity stays the
 * smallest they all hold). */
bool cache_reserve(chat_layout_cache_rec &c, uint64_t count) {
    if (c.capacity >= count) return true;
    uint64_t cap = c.capacity ? c.capacity : kCacheFirst;
    while (cap < count)
        cap *= 2;
    if (cap > SIZE_MAX / sizeof(float)) return false;
    bool ok = true;
    auto grow = [&](auto *&array) {
        void *p = realloc(array, (size_t)cap * sizeof *array);
        if (p)
            array = static_cast<std::remove_reference_t<decltype(array)>>(p);
        else
            ok = false;
    };
    grow(c.body_h);
    grow(c.reaction_h);
    grow(c.item_h);
    grow(c.day_key);
    if (ok) c.capacity = cap;
    return ok;
}

/* The list's items: the stored messages, then the texts still waiting to
 * go out (shown at once, as "Sending…"). */
uint64_t item_count(app_ctx *app) {
    return (uint64_t)kestrune_client_message_count(app->client, app->open_conv.b) +
           kestrune_client_waiting_text_count(app->client, app->open_conv);
}

/* Item i into m: 0, or -1 past the end. A text sent since the count was
 * read is the stored message at the same place. */
int item_at(app_ctx *app, uint64_t i, ms_msg_view *m) {
    if (kestrune_client_message_at(app->client, app->open_conv.b, (uint32_t)i, m) == 0) return 0;
    const uint64_t stored = kestrune_client_message_count(app->client, app->open_conv.b);
    if (i < stored) return -1;
    return kestrune_client_waiting_text_at(app->client, app->open_conv, (uint32_t)(i - stored), m);
}

/* The view read for the list's passes: one buffer, off the stack (4 KiB of
 * text), wiped after each pass. */
ms_msg_view *scratch_msg() {
    static ms_msg_view msg;
    return &msg;
}

/* The index of the message search's "Open" asked for, UINT64_MAX when
 * this device does not hold it (an older hit). */
uint64_t target_index(app_ctx *app, uint64_t count) {
    ms_msg_view *m = scratch_msg();
    uint64_t at = UINT64_MAX;
    for (uint64_t i = count; i-- > 0 && at == UINT64_MAX;)
        if (kestrune_client_message_at(app->client, app->open_conv.b, (uint32_t)i, m) == 0 &&
            m->msg_id == chat_of(app)->chat_target_msg_id && chat_of(app)->chat_target_sender.is(m->sender.b))
            at = i;
    secure_wipe(m, sizeof *m);
    return at;
}

bool marked(const app_ctx *app, const ms_msg_view *m) {
    return chat_of(app)->chat_mark_until > 0 && app_clock() < chat_of(app)->chat_mark_until &&
           m->msg_id == chat_of(app)->chat_target_msg_id && chat_of(app)->chat_target_sender.is(m->sender.b);
}

/* Messages read at once for the heights of those not measured yet: the
 * whole window (plain copies, so that the hold stays short). */
constexpr size_t kRowChunk = CHAT_WINDOW_SIZE;
/* The most of those copies kept for the next measure. */
constexpr size_t kViewsKept = 16;

}  // namespace

namespace {

chat_measure_memo *memo_of(app_ctx *app) {
    if (!chat_of(app)->chat_memo) chat_of(app)->chat_memo = new (std::nothrow) chat_measure_memo;
    return chat_of(app)->chat_memo;
}

/* The most quote widths kept: a few windows' worth of replies. */
constexpr size_t kQuoteWidthsMax = 4 * CHAT_WINDOW_SIZE;

/* Rows the frame's read asks for before any frame drew, and beyond each
 * end of what the last frame drew (a scroll of a few items stays inside). */
constexpr size_t kFrameRowsFirst = 40;
constexpr uint64_t kFrameRowsSlack = 8;
/* Stamps room beyond the window's last size. */
constexpr size_t kStampsSlack = 64;

/* Item i as the frame's read (serial) copied it, with what its bubble
 * shows beside it; NULL when that read did not copy it. */
const kestrune_chat_row *frame_row_of(app_ctx *app, uint64_t serial, uint64_t i) {
    const chat_measure_memo *memo = chat_of(app)->chat_memo;
    if (serial == 0 || !memo || memo->frame_serial != serial || memo->frame_conv != app->open_conv) return nullptr;
    const kestrune_chat_frame &f = memo->frame;
    if (i < f.rows_at || i - f.rows_at >= f.rows_read) return nullptr;
    return &memo->frame_rows[(size_t)(i - f.rows_at)];
}

/* The window's stamps from start as the frame's read holds them (*got set
 * to their number), NULL when it holds no whole set of them. */
const kestrune_message_stamp *frame_stamps_of(app_ctx *app, uint64_t serial, uint64_t start, size_t *got) {
    const chat_measure_memo *memo = chat_of(app)->chat_memo;
    if (serial == 0 || !memo || memo->frame_serial != serial || memo->frame_conv != app->open_conv) return nullptr;
    const kestrune_chat_frame &f = memo->frame;
    if (!f.stamps_held || f.stamps_at != start || f.stamps_needed > memo->frame_stamps.size()) return nullptr;
    *got = f.stamps_needed;
    return memo->frame_stamps.data();
}

/* The memo's key of a stamp: the stamp's every field and whether the
 * message is our own (the name row). */
uint64_t stamp_key(const app_ctx *app, const kestrune_message_stamp *st) {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const void *p, size_t n) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        for (size_t i = 0; i < n; i++)
            h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(st->sender.b, sizeof st->sender.b);
    mix(st->sender_device, 32);
    mix(&st->msg_id, 8);
    mix(&st->sender_time, 8);
    mix(&st->text_len, 8);
    mix(&st->text_hash, 8);
    const uint8_t small[4] = {st->type, st->edited, st->reacted,
                              (uint8_t)(app->signed_in && app->own_user_id == st->sender)};
    mix(small, sizeof small);
    return h;
}

bool view_is(const ms_msg_view *m, const kestrune_message_stamp *st) {
    return m->msg_id == st->msg_id && m->sender == st->sender && memcmp(m->sender_device, st->sender_device, 32) == 0 &&
           m->text_len == st->text_len && m->type == st->type && m->edited == st->edited;
}

bool row_is(const kestrune_chat_row *row, const kestrune_message_stamp *st) { return view_is(&row->msg, st); }

/* Empties the memo when what its heights were measured at changed. */
void memo_check(app_ctx *app, chat_measure_memo *memo, bool invalidated, float width, float lh) {
    if (invalidated || memo->width != width || memo->lh != lh || memo->conv != app->open_conv ||
        memo->emoji_version != app->emoji_version_seen || memo->sticker_version != app->sticker_version_seen ||
        memo->emoji_pack != app->pack_emoji || memo->sticker_pack != app->pack_sticker) {
        memo->items.clear();
        memo->quote_widths.clear();
        memo->width = width;
        memo->lh = lh;
        memo->conv = app->open_conv;
        memo->emoji_version = app->emoji_version_seen;
        memo->sticker_version = app->sticker_version_seen;
        memo->emoji_pack = app->pack_emoji;
        memo->sticker_pack = app->pack_sticker;
    }
}

/* chat_layout_cache at the conversation's revision rev, as read with
 * count. */
void layout_cache_at(app_ctx *app, uint64_t count, int32_t rev, float width, float lh, uint64_t ws, uint64_t serial) {
    chat_layout_cache_rec &c = chat_of(app)->chat_cache;
    const uint64_t start = ws <= count ? ws : 0;
    if (c.valid && c.count == count && c.revision == rev && c.width == width && c.start == start &&
        app->open_conv == c.conv)
        return;
    const bool invalidated = !c.valid;
    c.valid = 0;
    if (!cache_reserve(c, count)) return;
    chat_measure_memo *memo = memo_of(app);
    if (memo) memo_check(app, memo, invalidated, width, lh);
    md_ctx md;
    memset(&md, 0, sizeof md);
    md_ctx_init(&md, app, md_state_get(app));
    ms_msg_view *m = scratch_msg();
    /* The stamps of the window's stored messages, read at once; those not
     * measured yet are read in rows of a few, the rest keep their heights. */
    size_t got = 0;
    const kestrune_message_stamp *stamps = frame_stamps_of(app, serial, start, &got);
    if (!stamps && memo && app->client && count > start) {
        try {
            memo->stamps.resize((size_t)(count - start));
            got = kestrune_client_message_stamps(app->client, app->open_conv, (uint32_t)start, memo->stamps.data(),
                                                 memo->stamps.size(), nullptr);
            stamps = memo->stamps.data();
        } catch (const std::bad_alloc &) {
            got = 0;
        }
    }
    if (got > count - start) got = (size_t)(count - start);
    std::unordered_map<uint64_t, chat_measure_memo::heights> kept;
    int32_t last_key = -1;
    float total = 0;
    for (uint64_t i = start; i < count; i++) {
        c.day_key[i] = last_key;
        c.body_h[i] = c.reaction_h[i] = c.item_h[i] = 0;
        if (!app->client) continue;
        const kestrune_chat_row *copied = frame_row_of(app, serial, i);
        if (i - start < got) {
            const kestrune_message_stamp *st = &stamps[(size_t)(i - start)];
            const uint64_t key = stamp_key(app, st);
            auto found = memo->items.find(key);
            bool have = found != memo->items.end();
            chat_measure_memo::heights h{};
            if (have) {
                h = found->second;
            } else if (copied) {
                /* read with the frame's header */
                h.body = measure_body(app, &md, &copied->msg, width);
                h.height = item_height(app, &copied->msg, h.body, lh, copied->reaction_count > 0, &h.reactions);
                have = true;
                if (row_is(copied, st)) {
                    try {
                        memo->items[key] = h;
                    } catch (const std::bad_alloc &) {
                    }
                }
            } else {
                /* this one and the next ones not measured (up to the rows
                 * the frame's read copied), read together in one hold */
                uint64_t run = 1;
                while (run < kRowChunk && i - start + run < got && !frame_row_of(app, serial, i + run) &&
                       memo->items.find(stamp_key(app, &stamps[(size_t)(i - start + run)])) == memo->items.end())
                    run++;
                try {
                    /* grown (its pages touched) before the lock is taken */
                    memo->views.resize(std::max<size_t>(memo->views.size(), (size_t)run));
                } catch (const std::bad_alloc &) {
                    memo->views.clear();
                }
                const size_t n = memo->views.empty()
                                     ? 0
                                     : kestrune_client_messages_at(app->client, app->open_conv, (uint32_t)i,
                                                                   memo->views.data(), (size_t)run);
                for (size_t k = 0; k < n; k++) {
                    const kestrune_message_stamp *sk = &stamps[(size_t)(i - start + k)];
                    const ms_msg_view *v = &memo->views[k];
                    /* a message that came in between moved the rest: measured
                     * as read (its reactions asked), kept only when it is the
                     * one stamped (the revision has moved, the next frame
                     * measures again) */
                    const bool stamped = view_is(v, sk);
                    if (!stamped && k > 0) continue;
                    chat_measure_memo::heights mh;
                    mh.body = measure_body(app, &md, v, width);
                    if (stamped) {
                        mh.height = item_height(app, v, mh.body, lh, sk->reacted != 0, &mh.reactions);
                        try {
                            memo->items[stamp_key(app, sk)] = mh;
                        } catch (const std::bad_alloc &) {
                        }
                    } else {
                        mh.height = chat_measure_item(app, v, mh.body, lh, &mh.reactions);
                    }
                    if (k == 0) {
                        h = mh;
                        have = true;
                    }
                }
                for (size_t k = 0; k < n; k++)
                    secure_wipe(&memo->views[k], sizeof memo->views[k]);
                if (n == 0) {
                    /* read alone, as the list did */
                    if (item_at(app, i, m) == 0) {
                        h.body = measure_body(app, &md, m, width);
                        h.height = chat_measure_item(app, m, h.body, lh, &h.reactions);
                        have = true;
                    }
                }
            }
            if (!have) continue;
            try {
                kept[key] = h;
            } catch (const std::bad_alloc &) {
            }
            c.body_h[i] = h.body;
            c.reaction_h[i] = h.reactions;
            c.item_h[i] = h.height + separator_height(st->sender_time, lh, &last_key);
            total += c.item_h[i];
            continue;
        }
        /* a text still waiting to go out (or no stamps): as the frame's
         * read copied it, else read alone */
        item_size sz;
        if (copied) {
            sz.body = measure_body(app, &md, &copied->msg, width);
            sz.height = item_height(app, &copied->msg, sz.body, lh, copied->reaction_count > 0, &sz.reactions) +
                        separator_height(copied->msg.sender_time, lh, &last_key);
        } else {
            if (item_at(app, i, m) != 0) continue;
            sz = measure_item(app, &md, m, width, lh, &last_key);
        }
        c.body_h[i] = sz.body;
        c.reaction_h[i] = sz.reactions;
        c.item_h[i] = sz.height;
        total += sz.height;
    }
    secure_wipe(m, sizeof *m);
    /* only the window's messages stay; an opening's many copies (wiped)
     * are let go */
    if (memo) memo->items.swap(kept);
    if (memo && memo->views.size() > kViewsKept) std::vector<ms_msg_view>().swap(memo->views);
    c.count = count;
    c.revision = rev;
    c.start = start;
    c.width = width;
    c.conv = app->open_conv;
    c.total = total;
    c.valid = 1;
}

}  // namespace

void chat_layout_cache(app_ctx *app, uint64_t count, float width, float lh, uint64_t ws) {
    if (!app) return;
    const int32_t rev = app->client ? (int32_t)kestrune_client_conv_revision(app->client, app->open_conv.b) : 0;
    layout_cache_at(app, count, rev, width, lh, ws, 0);
}

float chat_quote_need(app_ctx *app, float s, const char *prefix, const char *preview, int markup) {
    if (!app) return 0.0f;
    if (!prefix) prefix = "";
    if (!preview) preview = "";
    /* 64-bit FNV-1a over what the line shows: the same quote measures once. */
    uint64_t key = 14695981039346656037ull;
    auto mix = [&key](const char *p, size_t n) {
        for (size_t i = 0; i < n; i++)
            key = (key ^ (uint8_t)p[i]) * 1099511628211ull;
    };
    mix(prefix, strlen(prefix) + 1);
    mix(preview, strlen(preview) + 1);
    const char flag = markup ? 1 : 0;
    mix(&flag, 1);
    chat_measure_memo *memo = memo_of(app);
    if (memo) {
        auto found = memo->quote_widths.find(key);
        if (found != memo->quote_widths.end()) return 6 * s + found->second;
    }
    md_ctx md;
    memset(&md, 0, sizeof md);
    md_ctx_init(&md, app, md_state_get(app));
    const float width = md_line_width(&md, prefix, preview, markup, app->pack_emoji);
    if (memo) {
        if (memo->quote_widths.size() >= kQuoteWidthsMax) memo->quote_widths.clear();
        try {
            memo->quote_widths[key] = width;
        } catch (const std::bad_alloc &) {
        }
    }
    return 6 * s + width;
}

float chat_measure_body(app_ctx *app, const ms_msg_view *msg, float width) {
    if (!app || !msg) return 0.0f;
    md_ctx md;
    memset(&md, 0, sizeof md);
    md_ctx_init(&md, app, md_state_get(app));
    return measure_body(app, &md, msg, width);
}

float chat_measure_extras(app_ctx *app, const ms_msg_view *msg, float body, float reactions, float lh) {
    if (!app || !msg) return 0.0f;
    const float s = app->ui_scale;
    const float dated = msg->sender_time != 0 ? lh : 0.0f;
    switch (msg->type) {
        case CONTENT_NOTICE:
            return lh + 12;
        case CONTENT_DELETE:
            return lh + 20;
        case CONTENT_FILE: {
            const float dated = msg->sender_time != 0 ? lh : 0; /* the time line */
            if (ALLEGRO_BITMAP *picture = inline_image_cached(app, msg))
                return lh + 20 + 4 + chat_picture_band(s, picture) + dated + reactions;
            return 2 * (lh + 4) + 20 + 40 * s + dated + reactions;
        }
        case CONTENT_VOICE:
            return std::max(30 * s, lh) + 20 + reactions;
        case CONTENT_LINK:
            return 3 * lh + 20 + (link_has_image(msg) ? 6 * s + 150 * s : 0.0f) + reactions;
        case CONTENT_STICKER:
            return (sticker_known(app, msg) ? 4 * lh : body + 20) + dated + reactions;
        case CONTENT_REPLY:
            return body + lh + 4 + 20 + dated + reactions;
        default:
            return body + 20 + dated + reactions;
    }
}

float chat_measure_item(app_ctx *app, const ms_msg_view *msg, float body, float lh, float *reactions) {
    if (reactions) *reactions = 0.0f;
    if (!app || !msg) return 0.0f;
    ms_reaction_count counts[CHAT_REACTIONS_MAX];
    const size_t n = app->client
                         ? kestrune_client_get_reactions(app->client, msg->conv_id.b, msg->sender.b, msg->sender_device,
                                                         msg->msg_id, counts, CHAT_REACTIONS_MAX)
                         : 0;
    return item_height(app, msg, body, lh, n > 0, reactions);
}

void chat_request_older(app_ctx *app, uint64_t count) {
    if (!app || !app->client) return;
    chat_state *c = chat_of(app);
    if (c->history_request != 0 || c->history_exhausted) return;
    const double now = app_clock();
    if (c->history_request_time > 0 && now - c->history_request_time < CHAT_HISTORY_INTERVAL) return;
    c->history_request_count = count;
    c->history_request_time = now;
    if (kestrune_client_fetch_older_history(app->client, app->open_conv.b) == 0)
        c->history_request = kestrune_client_last_request(app->client);
    if (c->history_request == 0) c->history_request_count = 0;
}

int chat_history_take(app_ctx *app, const kc_event *ev) {
    if (!app || !ev || ev->kind != KC_EVENT_HISTORY_PAGE) return 0;
    chat_state *c = chat_of(app);
    if (!c || ev->request == 0 || ev->request != c->history_request) return 0;
    c->history_request = 0;
    /* A page of a conversation left since it was asked changes nothing
     * here. */
    if (!app->conv_open || !app->open_conv.is(ev->subject)) {
        c->history_request_count = 0;
        return 1;
    }
    // Older messages that arrived in front keep the window on the same messages.
    const uint64_t count = app->client ? item_count(app) : 0;
    if (c->history_request_count != 0 && c->history_request_count < count && count >= c->chat_window_start)
        c->chat_window_start += count - c->history_request_count;
    c->history_request_count = 0;
    const kc_event_history *page = ev->count >= 1 ? (const kc_event_history *)ev->data : nullptr;
    c->history_exhausted = page && !page->more ? 1 : 0;
    return 1;
}

namespace {

/* Draws message m (number index, height item_h when known, else 0) at
 * *y_io with its day separator when its day differs from *prev_key's, and
 * its mark when a search opened it; *y_io moves below it. It is a row of
 * the keyboard's message list. */
void draw_one(app_ctx *app, const chat_geom *g, const ms_msg_view *m, uint64_t index, float item_h, float cached_body,
              int32_t *prev_key, float *y_io);

/* The message list's selection after the keys moved it out of the drawn
 * items: within the laid-out window, and scrolled into view from the
 * heights kept (first..last - 1 drawn of count, the window from ws). */
void follow_selection(app_ctx *app, const chat_geom *g, uint64_t ws, uint64_t count, uint64_t first, uint64_t last);

}  // namespace

void chat_list_draw(app_ctx *app, const chat_geom *g) {
    if (!app || !g) return;
    const float lh = g->lh;
    /* A conversation other than the one laid out last: its paging starts
     * afresh (a page still on its way for the last one is not waited for). */
    if (!(app->open_conv == chat_of(app)->chat_cache.conv)) {
        chat_of(app)->history_request = 0;
        chat_of(app)->history_request_time = 0;
        chat_of(app)->history_request_count = 0;
        chat_of(app)->history_exhausted = 0;
    }
    // 1. The conversation's size and revision, as the frame's header read
    // them in one hold of the client's lock. (2. Older messages that came
    // in front moved the window when their page's answer was taken.)
    const uint64_t count = app->client ? (uint64_t)g->head.message_count + g->head.waiting_texts : 0;
    const bool loading = chat_of(app)->history_request != 0, exhausted = chat_of(app)->history_exhausted != 0;
    // 3. The window (around a message search asked for).
    uint64_t target = UINT64_MAX;
    if (chat_of(app)->chat_target_pending && app->client) {
        chat_of(app)->chat_target_pending = 0;
        target = target_index(app, count);
        if (target != UINT64_MAX) {
            chat_of(app)->chat_window_start = sat_sub(target, CHAT_WINDOW_SIZE / 2);
            chat_of(app)->chat_scroll = std::max(chat_of(app)->chat_scroll, 1.0f); /* not following the end */
            chat_of(app)->chat_mark_until = app_clock() + kMarkSeconds;
            app_frame_at(app, chat_of(app)->chat_mark_until);
        }
    }
    const uint64_t ws =
        msg_window_start(count, chat_of(app)->chat_window_start, CHAT_WINDOW_SIZE, chat_of(app)->chat_scroll < 1);
    chat_of(app)->chat_window_start = ws;
    // 4. The heights.
    layout_cache_at(app, count, (int32_t)g->head.revision, g->TW, lh, ws, g->frame_read);
    // 5. The view and the top row.
    const float VH = std::max(lh, g->list_bottom - g->list_top);
    if (target != UINT64_MAX && target >= ws && chat_of(app)->chat_cache.valid &&
        chat_of(app)->chat_cache.start == ws) {
        /* The message in the middle of the view: the scroll counts from
         * the newest end. */
        float after = 0;
        for (uint64_t i = target + 1; i < count; i++)
            after += chat_of(app)->chat_cache.item_h[i];
        chat_of(app)->chat_scroll = std::max(1.0f, after + chat_of(app)->chat_cache.item_h[target] / 2 - VH / 2);
    }
    float TR = 0;
    if (ws == 0 && count > 0 && (loading || exhausted)) TR = 12 + lh;
    const chat_layout_cache_rec &c = chat_of(app)->chat_cache;
    bool cached = false;
    uint64_t first = ws, last = count; /* drawn: first .. last - 1 */
    float y0;
    int32_t prev_key = -1;
    if (c.valid && c.count == count && c.start == ws && ws < count) {
        // 7. From the cached heights.
        cached = true;
        const float T = c.total + TR;
        chat_of(app)->chat_scroll_max = VH < T ? T - VH : 0.0f;
        chat_of(app)->chat_scroll = std::clamp(chat_of(app)->chat_scroll, 0.0f, chat_of(app)->chat_scroll_max);
        vlist_result r;
        vlist_layout(c.item_h + ws, (size_t)(count - ws), VH, chat_of(app)->chat_scroll, TR, &r);
        first = ws + r.first;
        last = first + r.count;
        y0 = g->list_top + r.first_y;
        prev_key = c.day_key[first];
        if (r.first == 0) window_back(app, ws, count);
    } else {
        // 8. Measured, every message of the window.
        float S = 0;
        if (ws < count) {
            md_ctx md;
            memset(&md, 0, sizeof md);
            md_ctx_init(&md, app, md_state_get(app));
            ms_msg_view *m = scratch_msg();
            int32_t key = -1;
            for (uint64_t i = ws; i < count; i++)
                if (item_at(app, i, m) == 0) S += measure_item(app, &md, m, g->TW, lh, &key).height;
            secure_wipe(m, sizeof *m);
        }
        const float T = TR + S;
        if (VH < T) {
            chat_of(app)->chat_scroll_max = T - VH;
            chat_of(app)->chat_scroll = std::clamp(chat_of(app)->chat_scroll, 0.0f, chat_of(app)->chat_scroll_max);
            if (chat_of(app)->chat_scroll >= chat_of(app)->chat_scroll_max - 1) window_back(app, ws, count);
            y0 = g->list_top + VH - S + chat_of(app)->chat_scroll;
        } else {
            chat_of(app)->chat_scroll_max = 0;
            chat_of(app)->chat_scroll = 0;
            window_back(app, ws, count);
            y0 = g->list_top + TR;
        }
    }
    // 9. The top row above message 0.
    if (first == 0 && first < last && TR > 0) {
        const theme_rgb col = theme_color(theme_slot::text_muted);
        draw_text_pill(app->fonts.font, 16 * g->s + g->W / 2, y0 - TR + 6, col.r, col.g, col.b, 0,
                       loading ? "Loading older messages…" : "Beginning of conversation");
    }
    // 10. The items with their day separators: the stored ones read at
    // once with what their bubbles show beside them, the waiting ones alone.
    chat_measure_memo *memo = memo_of(app);
    if (memo) {
        /* what the next frame's read copies */
        memo->drawn = true;
        memo->drawn_first = first;
        memo->drawn_last = std::max(first, last);
    }
    chat_of(app)->kb_list = 0;
    if (!app->client || first >= last) return;
    /* One stop of the keyboard's: the arrows choose a message (the newest
     * first), Enter opens its menu, Tab reaches its bar's buttons. */
    chat_of(app)->kb_list = ui_focus_list(&app->focus, kMessageListName, 16 * g->s, g->list_top, g->W, VH, 1);
    ms_msg_view *m = scratch_msg();
    /* The frame's read copied them (all of them, or they are read here). */
    const bool copied = frame_row_of(app, g->frame_read, first) && frame_row_of(app, g->frame_read, last - 1);
    const kestrune_chat_row *row_base = copied ? frame_row_of(app, g->frame_read, first) : nullptr;
    size_t rows = copied ? (size_t)(last - first) : 0;
    if (copied) {
        chat_of(app)->chat_row_seen_upto = memo->frame.seen_upto;
    } else if (memo) {
        try {
            memo->rows.resize(std::max<size_t>(memo->rows.size(), (size_t)(last - first)));
            rows = kestrune_client_chat_rows(app->client, app->open_conv, (uint32_t)first, memo->rows.data(),
                                             (size_t)(last - first), &chat_of(app)->chat_row_seen_upto);
            row_base = memo->rows.data();
        } catch (const std::bad_alloc &) {
            rows = 0;
        }
    }
    float y = y0;
    chat_of(app)->chat_mark_rect[3] = 0;
    for (uint64_t i = first; i < last; i++) {
        chat_of(app)->chat_row = nullptr;
        const ms_msg_view *shown = m;
        if (i - first < rows) {
            chat_of(app)->chat_row = &row_base[(size_t)(i - first)];
            shown = &chat_of(app)->chat_row->msg;
        } else if (item_at(app, i, m) != 0) {
            continue;
        }
        draw_one(app, g, shown, i, cached ? c.item_h[i] : 0.0f, cached ? c.body_h[i] : -1.0f, &prev_key, &y);
    }
    chat_of(app)->chat_row = nullptr;
    if (chat_of(app)->kb_list) {
        /* The scroll follows the selection the keys moved. */
        const float move = ui_focus_list_end(&app->focus, chat_of(app)->kb_list, (int)count);
        chat_of(app)->chat_scroll =
            std::clamp(chat_of(app)->chat_scroll - move, 0.0f, std::max(0.0f, chat_of(app)->chat_scroll_max));
        if (cached) follow_selection(app, g, ws, count, first, last);
    }
    if (!copied)
        for (size_t k = 0; k < rows; k++)
            secure_wipe(&memo->rows[k], sizeof memo->rows[k]);
    secure_wipe(m, sizeof *m);
}

void chat_frame_wipe(app_ctx *app) {
    chat_measure_memo *memo = app ? chat_of(app)->chat_memo : nullptr;
    if (!memo) return;
    for (size_t k = 0; k < memo->frame.rows_read && k < memo->frame_rows.size(); k++)
        secure_wipe(&memo->frame_rows[k], sizeof memo->frame_rows[k]);
    memo->frame.rows_read = 0;
    secure_wipe(&memo->frame.head, sizeof memo->frame.head);
}

void chat_frame_read(app_ctx *app, chat_geom *g) {
    if (!app || !g) return;
    memset(&g->head, 0, sizeof g->head);
    g->frame_read = 0;
    if (!app->client) return;
    chat_measure_memo *memo = memo_of(app);
    if (!memo) {
        (void)kestrune_client_chat_header(app->client, app->open_conv, &g->head);
        return;
    }
    chat_state *st = chat_of(app);
    kestrune_chat_frame &f = memo->frame;
    /* The last read's rows stay until this read replaces them: a read that
     * finds the worker busy draws them again rather than wait. */
    const size_t kept = std::min(f.rows_read, memo->frame_rows.size());
    bool may_skip = kept > 0;
    if (memo->frame_conv != app->open_conv) {
        chat_frame_wipe(app);
        memo->frame_conv = app->open_conv;
        f.stamps_held = 0;
        memo->drawn = false;
        may_skip = false;
    }
    /* The rows: those the last frame drew and a few around them, the
     * newest while the list follows its end. */
    const bool following = st->chat_scroll < 1;
    const uint64_t drawn = memo->drawn ? memo->drawn_last - memo->drawn_first : 0;
    size_t want = (size_t)std::min<uint64_t>(drawn + 2 * kFrameRowsSlack, CHAT_WINDOW_SIZE);
    f.rows_first = KC_CHAT_NEWEST;
    if (!memo->drawn) {
        want = std::max(want, kFrameRowsFirst);
    } else if (memo->drawn_first < KC_CHAT_NEWEST) {
        f.rows_first = (uint32_t)sat_sub(memo->drawn_first, kFrameRowsSlack);
        /* Following the end: from there to the newest, so that what came
         * in since the last frame is copied in the same hold, for its
         * measuring too (only the rows there are are read). */
        if (following) want = CHAT_WINDOW_SIZE;
    }
    /* The window, as the list will place it (msg_window_start). */
    f.window_first =
        following || st->chat_window_start >= KC_CHAT_NEWEST ? KC_CHAT_NEWEST : (uint32_t)st->chat_window_start;
    f.window_size = CHAT_WINDOW_SIZE;
    try {
        if (memo->frame_rows.size() < want) {
            chat_frame_wipe(app); /* a move would leave the texts behind */
            may_skip = false;
            memo->frame_rows.resize(want);
        }
        const size_t room = std::max<size_t>(CHAT_WINDOW_SIZE, f.stamps_needed) + kStampsSlack;
        if (memo->frame_stamps.size() < room) memo->frame_stamps.resize(room);
    } catch (const std::bad_alloc &) {
        want = std::min(want, memo->frame_rows.size());
    }
    f.rows = memo->frame_rows.data();
    f.rows_capacity = want;
    f.stamps = memo->frame_stamps.data();
    f.stamps_capacity = memo->frame_stamps.size();
    f.may_skip = may_skip ? 1 : 0;
    const int read = kestrune_client_chat_frame(app->client, app->open_conv, &f);
    if (read == KC_FRAME_BUSY) {
        g->head = f.head;
        g->frame_read = memo->frame_serial;
        return;
    }
    /* those of the last read this one did not write over */
    for (size_t k = std::min(f.rows_read, kept); k < kept && k < memo->frame_rows.size(); k++)
        secure_wipe(&memo->frame_rows[k], sizeof memo->frame_rows[k]);
    if (read != 0) return;
    if (f.stamps_read) {
        f.stamps_held = f.stamps_count == f.stamps_needed ? 1 : 0;
        f.held_first = f.stamps_at;
        f.held_count = f.head.message_count;
        f.held_revision = f.head.revision;
    }
    g->head = f.head;
    g->frame_read = ++memo->frame_serial;
}

const ms_msg_view *chat_frame_message(app_ctx *app, const chat_geom *g, uint64_t index) {
    if (!app || !g || index >= g->head.message_count) return nullptr;
    const kestrune_chat_row *row = frame_row_of(app, g->frame_read, index);
    return row ? &row->msg : nullptr;
}

namespace {

void draw_one(app_ctx *app, const chat_geom *g, const ms_msg_view *m, uint64_t index, float item_h, float cached_body,
              int32_t *prev_key, float *y_io) {
    const float lh = g->lh;
    float y = *y_io;
    {
        if (m->sender_time != 0) {
            const int32_t key = chat_day_key(m->sender_time);
            if (key != *prev_key) {
                draw_separator(app, g, m, y);
                *prev_key = key;
                y += 12 + lh;
            }
        }
        const float top = y;
        chat_state *st = chat_of(app);
        const int keyed =
            st->kb_list ? ui_focus_row(&app->focus, st->kb_list, (int)index, 16 * g->s, top, g->W, item_h) : 0;
        st->kb_row_selected = (keyed & UI_ROW_SELECTED) ? 1 : 0;
        st->kb_row_open = (keyed & UI_STOP_PRESSED) ? 1 : 0;
        y = chat_draw_item(app, g, m, y, cached_body);
        st->kb_row_selected = st->kb_row_open = 0;
        if (st->kb_list && item_h <= 0) ui_focus_row_bottom(&app->focus, st->kb_list, (int)index, y);
        if (marked(app, m)) {
            const float x = 16 * g->s, s = g->s;
            al_draw_rounded_rectangle(x, top, x + g->W, y, 6 * s, 6 * s, theme_al_color(theme_slot::accent), 2 * s);
            chat_of(app)->chat_mark_rect[0] = x;
            chat_of(app)->chat_mark_rect[1] = top;
            chat_of(app)->chat_mark_rect[2] = g->W;
            chat_of(app)->chat_mark_rect[3] = y - top;
        }
    }
    *y_io = y;
}

}  // namespace

namespace {

void follow_selection(app_ctx *app, const chat_geom *g, uint64_t ws, uint64_t count, uint64_t first, uint64_t last) {
    chat_state *st = chat_of(app);
    const chat_layout_cache_rec &c = st->chat_cache;
    const int selected = ui_focus_list_selected(&app->focus, st->kb_list);
    if (selected < 0 || count == 0) return;
    uint64_t sel = (uint64_t)selected;
    if (sel < ws || sel >= count) {
        /* Older than the laid-out window: its first message, whose
         * coming into view lays out older ones. */
        sel = std::clamp(sel, ws, count - 1);
        ui_focus_list_select(&app->focus, st->kb_list, (int)sel);
    }
    if (sel >= first && sel < last) {
        (void)ui_focus_list_take_follow(&app->focus, st->kb_list);
        return;
    }
    if (!ui_focus_list_take_follow(&app->focus, st->kb_list) || !c.valid || c.start != ws || c.count != count) return;
    /* The scroll counts up from the newest end: a message below the view
     * ends at its bottom, one above starts at its top. */
    float after = 0;
    for (uint64_t i = sel + 1; i < count; i++)
        after += c.item_h[i];
    const float view = std::max(g->lh, g->list_bottom - g->list_top);
    const float to = sel >= last ? after : after + c.item_h[sel] - view;
    st->chat_scroll = std::clamp(to, 0.0f, std::max(0.0f, st->chat_scroll_max));
    app->redraw = 1;
}

}  // namespace

int32_t chat_day_key(uint64_t ms) {
    if (ms == 0) return -1;
    struct tm tm;
    if (!local_day(ms, &tm)) return -1;
    return (int32_t)tm.tm_year * 400 + tm.tm_yday;
}

void chat_day_label(uint64_t ms, uint64_t now_ms, char out[24]) {
    if (!out) return;
    out[0] = 0;
    struct tm when, today;
    if (ms == 0 || !local_day(ms, &when) || !local_day(now_ms, &today)) return;
    if (when.tm_year == today.tm_year && when.tm_yday == today.tm_yday) {
        snprintf(out, kDayLabelSize, "Today");
        return;
    }
    /* The calendar day before today, by the local calendar (noon keeps a
     * daylight-saving change from moving it). */
    struct tm before = today;
    before.tm_mday -= 1;
    before.tm_hour = 12;
    before.tm_min = before.tm_sec = 0;
    before.tm_isdst = -1;
    if (mktime(&before) != (time_t)-1 && when.tm_year == before.tm_year && when.tm_yday == before.tm_yday) {
        snprintf(out, kDayLabelSize, "Yesterday");
        return;
    }
    const locale_t loc = c_locale();
    const size_t n =
        loc ? strftime_l(out, kDayLabelSize, kDayFormat, &when, loc) : strftime(out, kDayLabelSize, kDayFormat, &when);
    out[n < kDayLabelSize ? n : 0] = 0;
}
