#include "search.h"

#include <allegro5/allegro_primitives.h>
#include <stdio.h>
#include <string.h>

#include "chat_view.h"
#include "content_records.h"
#include "conv_actions.h"
#include "draw_kit.h"
#include "md_resolver.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "screen_kit.h"
#include "text_rules.h"
#include "theme.h"

namespace {

constexpr char kTitle[] = "Search";
constexpr char kInvite[] = "Type to search your conversations.";
constexpr char kNoLocal[] = "No matches in what this device is holding.";
constexpr char kOlderTitle[] = "Older messages";
constexpr char kOlderOffer[] = "Not finding it? Older messages are still on the server.";
constexpr char kDirectNote[] =
    "Direct messages are not covered: they are forward-secret, so old ones cannot be read again.";

int window_of(const app_ctx *app) { return app->screen_window[SCREEN_SEARCH]; }

ui_frame_metrics metrics_of(const app_ctx *app) {
    return ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
}

void search_build(app_ctx *app) {
    const int win = screen_window_add(app, SCREEN_SEARCH, "search");
    if (win < 0) return;
    Q_GUI_CTX *gui = app->gui;
    search_state *st = search_of(app);
    /* A widget the toolkit refused stays -1 and is then never placed. */
    (void)ui_header_build(&st->search_header, gui, win, search_back_cb, nullptr, 0, app);
    st->search_title_label = st->search_header.title;
    st->search_back_button = st->search_header.back;
    st->search_query_area = q_gui_add_textarea(gui, win, 0, 0, 10, 10, 0, SEARCH_AREA_MAX, nullptr, app);
    screen_widget_style(app, st->search_query_area, UI_STYLE_INPUT);
    search_layout(app);
    q_gui_set_focus(gui, st->search_query_area);
}

/* The query area's text as searched; empty while the window is missing. */
void current_query(app_ctx *app, char out[SEARCH_QUERY_KEEP + 1]) {
    search_state *st = search_of(app);
    const bool built = app->gui && window_of(app) >= 0 && st->search_query_area >= 0;
    search_query_cut(built ? q_gui_textarea_get_text(app->gui, st->search_query_area) : nullptr, out);
}

/* The local hits go, and so does their search when it still runs. */
void forget_local(app_ctx *app) {
    search_state *st = search_of(app);
    if (st->search_local_running && app->client) kestrune_client_local_search_stop(app->client);
    st->search_local_count = 0;
    st->search_local_request = 0;
    st->search_local_running = 0;
    st->search_local_examined = 0;
    st->search_local_convs_done = st->search_local_convs_total = 0;
    st->search_enter_pending = 0;
}

/* The query's search of this device, beside the client's worker: its hits
 * come as its events (search_take). */
void run_local_search(app_ctx *app) {
    search_state *st = search_of(app);
    st->search_local_runs++;
    forget_local(app);
    if (!app->client || !st->search_last_query[0]) return;
    if (kestrune_client_local_search_start(app->client, st->search_last_query, SEARCH_FLAGS) != 0) return;
    st->search_local_request = kestrune_client_last_request(app->client);
    st->search_local_running = 1;
}

/* The query the area holds, searched on this device when it changed since
 * the last search (once per change, whatever the frames do). */
void searched_query(app_ctx *app, char out[SEARCH_QUERY_KEEP + 1]) {
    current_query(app, out);
    search_state *st = search_of(app);
    if (strcmp(out, st->search_last_query) == 0) return;
    memcpy(st->search_last_query, out, SEARCH_QUERY_KEEP + 1);
    run_local_search(app);
}

void forget_older(app_ctx *app) {
    search_state *st = search_of(app);
    st->search_older_query[0] = 0;
    st->search_older_count = 0;
}

/* The hits belong to the client and account that found them: after a
 * sign-out or another sign-in the query is searched afresh and the older
 * search forgotten, so no hit of one account shows under another. */
void forget_sign_in(app_ctx *app) {
    search_state *st = search_of(app);
    st->search_client = app->client;
    st->search_user = app->own_user_id;
    st->search_last_query[0] = 0;
    st->search_local_running = 0; /* another client's, if any */
    forget_local(app);
    st->search_older_request = 0;
    memset(&st->search_older_progress, 0, sizeof st->search_older_progress);
    forget_older(app);
}

/* "Search older…": the history search keeps SEARCH_QUERY_MAX bytes of its
 * query whatever they cut, so it gets the query cut on a character first. */
void start_older(app_ctx *app, const char *query) {
    search_state *st = search_of(app);
    char cut[SEARCH_QUERY_MAX + 1];
    search_older_cut(query, cut);
    if (kestrune_client_search_start(app->client, cut, SEARCH_FLAGS) != 0) return;
    st->search_older_request = kestrune_client_last_request(app->client);
    /* Running from now on; its first event brings the counts. */
    memset(&st->search_older_progress, 0, sizeof st->search_older_progress);
    st->search_older_progress.running = 1;
    screen_copy_cut(st->search_older_query, sizeof st->search_older_query, query);
    st->search_older_count = 0;
}

/* Opens a hit's conversation at the found message (a name hit has none:
 * the chat's end). */
void open_hit(app_ctx *app, const search_hit *hit) {
    char name[SEARCH_NAME_SIZE];
    search_chat_name(app, hit->conv.b, name);
    const conv_id &conv = hit->conv;
    (void)chat_open(app, conv.b, name); /* -1 only when the client refused the announcement */
    if (hit->kind != SEARCH_HIT_NAME) chat_show_message(app, hit->sender, hit->msg_id);
}

/* One hit's card in the scroll view; true when its "Open" opened the
 * conversation (the view must end: the screen changed). */
bool draw_card(app_ctx *app, scroll_view *view, const search_hit *hit, bool older) {
    const ui_frame_metrics fm = metrics_of(app);
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = fm.margin, w = fm.display_w - 2 * fm.margin;
    const float h = 2 * lh + 16;
    float top = 0;
    if (!scroll_view_item(view, h + 4, &top)) return false;
    draw_panel(x0, top, w, h);
    char name[SEARCH_NAME_SIZE];
    search_chat_name(app, hit->conv.b, name);
    char line[SEARCH_OLDER_CARD_LINE_SIZE];
    if (older)
        snprintf(line, SEARCH_OLDER_CARD_LINE_SIZE, "[%s \xC2\xB7 older]  %s", search_kind_word(hit->kind), name);
    else
        snprintf(line, SEARCH_CARD_LINE_SIZE, "[%s]  %s", search_kind_word(hit->kind), name);
    const float room = w - 100 * s - 36;
    const theme_rgb t = theme_color(theme_slot::text);
    draw_text_fit(app->fonts.font, x0 + 12, top + 8, room, t.r, t.g, t.b, line);
    search_draw_snippet(app, hit, x0 + 12, top + 8 + lh, room);
    const float bw = 100 * s, bh = 40 * s;
    if (!ui_button(app->fonts.font, x0 + w - bw - 12, top + h - 6 - bh, bw, bh, "Open", &app->ui_mouse, 0))
        return false;
    app->ui_mouse.clicked = 0;
    open_hit(app, hit);
    return true;
}

/* The older-messages section, its hits and its footer; true when a card
 * opened a conversation. */
bool draw_older(app_ctx *app, scroll_view *view, const char *query) {
    search_state *st = search_of(app);
    kestrune_client *c = app->client;
    const ui_frame_metrics fm = metrics_of(app);
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = fm.margin, w = fm.display_w - 2 * fm.margin;
    const kc_event_search &p = st->search_older_progress;
    const bool running = st->search_older_request && p.running;
    const uint64_t examined = p.examined, matched = p.matched, plan = p.plan_count, finished = p.plan_finished;
    if (st->search_older_query[0] && strcmp(query, st->search_older_query) != 0) forget_older(app);
    const bool started = st->search_older_query[0] != 0;

    const theme_rgb m = theme_color(theme_slot::text_muted);
    char *line = st->search_section_line;
    if (running)
        snprintf(line, SEARCH_LINE_SIZE, "Searching older messages\xE2\x80\xA6 %zu scanned, %zu found (%zu/%zu chats)",
                 (size_t)examined, (size_t)matched, (size_t)finished, (size_t)plan);
    else
        snprintf(line, SEARCH_LINE_SIZE, "%s", started ? kOlderTitle : kOlderOffer);
    const float bw = (running ? 100 : 160) * s, bh = 40 * s;
    float top = 0;
    if (scroll_view_item(view, 2 * lh + 16, &top)) {
        al_draw_line(x0, top + 6, x0 + w, top + 6, theme_al_color(theme_slot::rule), 1);
        draw_text_fit(app->fonts.font, x0, top + 14, w - bw - 16, m.r, m.g, m.b, line);
        const float button[4] = {x0 + w - bw, top + 10, bw, bh};
        memcpy(st->search_older_button, button, sizeof button);
        if (ui_button(app->fonts.font, button[0], button[1], bw, bh, running ? "Stop" : "Search older\xE2\x80\xA6",
                      &app->ui_mouse, 0)) {
            app->ui_mouse.clicked = 0;
            if (running)
                kestrune_client_search_stop(c);
            else
                start_older(app, query);
            /* The rest shows the search as it now stands from the next
             * frame on, not this frame's reading of it. */
            return false;
        }
    }
    if (!started) return false;

    for (uint64_t i = 0; i < st->search_older_count && i < SEARCH_HITS_HELD; i++)
        if (draw_card(app, view, &st->search_older_hits[i], true)) return true;

    if (running) return false;
    char status[SEARCH_STATUS_SIZE];
    kestrune_client_search_status_text(c, status, sizeof status);
    search_older_footer((size_t)st->search_older_count, (size_t)matched, status, st->search_footer_line);
    if (scroll_view_item(view, 2 * lh + 16, &top))
        draw_text_fit(app->fonts.font, x0, top + 8, w, m.r, m.g, m.b, st->search_footer_line);
    if (scroll_view_item(view, lh + 6, &top)) draw_text_fit(app->fonts.font, x0, top, w, m.r, m.g, m.b, kDirectNote);
    return false;
}

/* An event of the local search of the query shown: how far it came and
 * its hits so far (newest first), or at its end all it found. */
void take_local(app_ctx *app, const kc_event *ev) {
    search_state *st = search_of(app);
    const kc_event_local_search *p =
        ev->data && ev->count == 1 ? static_cast<const kc_event_local_search *>(ev->data) : nullptr;
    if (p) {
        const size_t n = p->hit_count < SEARCH_HITS_HELD ? p->hit_count : SEARCH_HITS_HELD;
        memcpy(st->search_local_hits, p->hits, n * sizeof(search_hit));
        st->search_local_count = n;
        st->search_local_examined = p->examined;
        st->search_local_convs_done = p->convs_done;
        st->search_local_convs_total = p->convs_total;
    }
    if (ev->kind == KC_EVENT_LOCAL_SEARCH_END) {
        st->search_local_running = 0;
        st->search_local_request = 0;
    }
    /* Enter before any hit: the first of them all once the search ended
     * (a hit found later may be newer than one found first). */
    if (st->search_enter_pending && !st->search_local_running) {
        st->search_enter_pending = 0;
        if (st->search_local_count > 0 && app->screen == SCREEN_SEARCH) open_hit(app, &st->search_local_hits[0]);
    }
}

}  // namespace

void search_query_cut(const char *text, char out[SEARCH_QUERY_KEEP + 1]) {
    screen_copy_cut(out, SEARCH_QUERY_KEEP + 1, text);
}

void search_older_cut(const char *query, char out[SEARCH_QUERY_MAX + 1]) {
    screen_copy_cut(out, SEARCH_QUERY_MAX + 1, query);
}

const char *search_kind_word(uint32_t kind) {
    switch (kind) {
        case SEARCH_HIT_TEXT:
            return "message";
        case SEARCH_HIT_FILE:
            return "file";
        case SEARCH_HIT_NAME:
            return "chat";
        default:
            return "?";
    }
}

void search_chat_name(app_ctx *app, const uint8_t conv[16], char out[SEARCH_NAME_SIZE]) {
    if (!conv || !out) return;
    out[0] = 0;
    if (app && app->client && kestrune_client_conv_name(app->client, conv_id::from(conv), out, SEARCH_NAME_SIZE) < 0)
        out[0] = 0;
    if (!out[0]) snprintf(out, SEARCH_NAME_SIZE, "Chat %02x%02x", conv[0], conv[1]);
}

void search_older_footer(size_t held, size_t matched, const char *status, char out[SEARCH_PROGRESS_SIZE]) {
    if (!out) return;
    if (!status) status = "";
    if (held > 0 && held >= matched)
        snprintf(out, SEARCH_PROGRESS_SIZE, "%s", status);
    else if (matched > 0)
        snprintf(out, SEARCH_PROGRESS_SIZE, "Showing %zu of %zu older matches. %s", held, matched, status);
    else
        snprintf(out, SEARCH_PROGRESS_SIZE, "No older matches. %s", status);
}

void search_draw_snippet(app_ctx *app, const search_hit *hit, float x, float y, float width) {
    if (!app || !hit || !app->fonts.font) return;
    char snippet[sizeof hit->snippet];
    screen_copy_cut(snippet, sizeof snippet, hit->snippet, strnlen(hit->snippet, sizeof hit->snippet));
    md_ctx md;
    memset(&md, 0, sizeof md);
    if (!md_ctx_init(&md, app, md_state_get(app))) return;
    const int markdown =
        hit->kind == SEARCH_HIT_TEXT && message_has_markup(CONTENT_TEXT, snippet, strlen(snippet)) ? 1 : 0;
    const theme_rgb m = theme_color(theme_slot::text_muted);
    md_draw_line(&md, x, y, width, m.r, m.g, m.b, nullptr, snippet, markdown, app->pack_emoji, app->atlas_emoji);
}

void search_open(app_ctx *app) {
    search_state *st = search_of(app);
    if (!app) return;
    if (app->gui && window_of(app) >= 0) {
        q_gui_textarea_set_text(app->gui, st->search_query_area, "");
        q_gui_set_focus(app->gui, st->search_query_area);
    }
    st->search_last_query[0] = 0;
    forget_local(app);
    forget_older(app);
    st->search_older_query[0] = 0;
    app->status_text[0] = 0;
    app->screen = SCREEN_SEARCH;
}

int search_take(app_ctx *app, kc_event *ev) {
    if (!app || !ev) return 0;
    search_state *st = search_of(app);
    if (st && st->search_local_request && ev->request == st->search_local_request &&
        (ev->kind == KC_EVENT_LOCAL_SEARCH_PROGRESS || ev->kind == KC_EVENT_LOCAL_SEARCH_END)) {
        take_local(app, ev);
        kc_event_release(ev);
        return 1;
    }
    if (!st || !st->search_older_request || ev->request != st->search_older_request ||
        (ev->kind != KC_EVENT_SEARCH_PROGRESS && ev->kind != KC_EVENT_SEARCH_END))
        return 0;
    if (ev->data && ev->count == 1) st->search_older_progress = *static_cast<const kc_event_search *>(ev->data);
    if (ev->kind == KC_EVENT_SEARCH_END) {
        st->search_older_progress.running = 0;
        st->search_older_request = 0;
    }
    /* A page may have brought hits. */
    if (st->search_older_query[0] && app->client)
        st->search_older_count = kestrune_client_search_results(app->client, st->search_older_hits, SEARCH_HITS_HELD);
    kc_event_release(ev);
    return 1;
}

void search_back_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    if (app) app->screen = SCREEN_ROSTER;
}

void search_layout(app_ctx *app) {
    if (!app || !app->gui || window_of(app) < 0) return;
    Q_GUI_CTX *gui = app->gui;
    search_state *st = search_of(app);
    const ui_frame_metrics m = metrics_of(app);
    q_gui_window_set_rect(gui, window_of(app), 0, 0, m.display_w, m.display_h);
    ui_column c;
    ui_column_begin(&c, &m, ui_header_place(&st->search_header, gui, &m, kTitle));
    ui_column_place(&c, gui, st->search_query_area, m.button_h);
}

void search_frame(app_ctx *app) {
    search_state *st = search_of(app);
    if (!app) return;
    const ui_frame_metrics fm = metrics_of(app);
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = fm.margin;
    const float H = (float)app->display_h, w = fm.display_w - 2 * fm.margin;
    if (app->gui && window_of(app) < 0) search_build(app);
    if (app->gui && window_of(app) >= 0) {
        q_gui_draw(app->gui);
        ui_header_draw_rule(app->gui, window_of(app), &fm);
    }
    /* The list starts where the layout's column goes on below the query
     * area (the same rectangles with or without a window). */
    ui_header_layout hl;
    ui_header_compute(&fm, 1, kTitle, nullptr, 0, &hl);
    ui_column c;
    ui_column_begin(&c, &fm, hl.bottom);
    (void)ui_column_take(&c, fm.button_h);
    st->search_list_top = c.y;
    const float top = c.y;

    st->search_section_line[0] = st->search_footer_line[0] = 0;
    memset(st->search_older_button, 0, sizeof st->search_older_button);
    if (st->search_client != app->client || st->search_user != app->own_user_id) forget_sign_in(app);
    char query[SEARCH_QUERY_KEEP + 1];
    searched_query(app, query);
    if (!query[0]) {
        const theme_rgb m = theme_color(theme_slot::text_muted);
        draw_text_fit(app->fonts.font, x0, top + 8, w, m.r, m.g, m.b, kInvite);
        app->list_scroll_max = 0.0f;
        return;
    }

    /* The cards' buttons scroll under the header and the query area: a
     * click outside the list's band belongs to none of them. */
    const int saved_click = app->ui_mouse.clicked;
    const bool withheld = (float)app->ui_mouse.y < top || (float)app->ui_mouse.y > H;
    if (withheld) app->ui_mouse.clicked = 0;

    scroll_view view;
    scroll_view_begin(&view, top, H, app->list_scroll);
    bool opened = false;
    st->search_local_line[0] = 0;
    if (st->search_local_running)
        snprintf(st->search_local_line, SEARCH_LINE_SIZE,
                 "Searching this device\xE2\x80\xA6 %zu scanned, %zu found (%u/%u chats)",
                 (size_t)st->search_local_examined, (size_t)st->search_local_count, st->search_local_convs_done,
                 st->search_local_convs_total);
    const char *lead = st->search_local_running ? st->search_local_line : st->search_local_count == 0 ? kNoLocal : "";
    if (lead[0]) {
        float y = 0;
        if (scroll_view_item(&view, 32 * s + lh, &y)) {
            const theme_rgb m = theme_color(theme_slot::text_muted);
            draw_text_fit(app->fonts.font, x0, y + 8, w, m.r, m.g, m.b, lead);
        }
    }
    for (uint64_t i = 0; !opened && i < st->search_local_count && i < SEARCH_HITS_HELD; i++)
        opened = draw_card(app, &view, &st->search_local_hits[i], false);
    if (!opened && app->client) opened = draw_older(app, &view, query);
    const float overflow = scroll_view_end(&view);
    if (!opened) app->list_scroll_max = overflow;
    if (withheld) app->ui_mouse.clicked = saved_click;
}

void search_enter(app_ctx *app) {
    search_state *st = search_of(app);
    if (!app) return;
    /* The hits of what the field holds now, even when Enter came before
     * the frame that would have started its search. */
    char query[SEARCH_QUERY_KEEP + 1];
    searched_query(app, query);
    if (!query[0]) return;
    if (st->search_local_count > 0) {
        open_hit(app, &st->search_local_hits[0]);
    } else if (st->search_older_query[0] && strcmp(query, st->search_older_query) == 0 && st->search_older_count > 0) {
        open_hit(app, &st->search_older_hits[0]);
    } else if (st->search_local_running) {
        st->search_enter_pending = 1; /* its first hit, once it ended */
    }
}

int search_set_query(app_ctx *app, const char *text) {
    if (!app || !text || !app->gui || app->screen_window[SCREEN_SEARCH] < 0) return 0;
    const search_state *st = search_of(app);
    if (st->search_query_area < 0) return 0;
    char query[SEARCH_QUERY_KEEP + 1];
    search_query_cut(text, query);
    q_gui_textarea_set_text(app->gui, st->search_query_area, query);
    return 1;
}

search_state *search_of(app_ctx *app) {
    /* No app or out of memory: a zeroed stand-in, so that no caller
     * dereferences NULL. */
    static search_state stand_in;
    if (!app) return &stand_in;
    void *s = app_screen_state(app, SCREEN_SEARCH, sizeof(search_state));
    return s ? static_cast<search_state *>(s) : &stand_in;
}

namespace {

/* While the query shown is not searched to its end: a screenshot waits for
 * its hits. */
int search_loading(app_ctx *app) {
    search_state *st = search_of(app);
    if (st->search_local_running) return 1;
    char query[SEARCH_QUERY_KEEP + 1];
    current_query(app, query);
    return strcmp(query, st->search_last_query) != 0 ? 1 : 0;
}

void search_init(app_ctx *app) {
    search_state *st = static_cast<search_state *>(app->screen_state[SCREEN_SEARCH]);
    st->search_title_label = st->search_back_button = st->search_query_area = -1;
}

}  // namespace

const screen_module search_module = {
    .screen = SCREEN_SEARCH,
    .goto_name = "search",
    .window_name = "search",
    .window_owner = SCREEN_SEARCH,
    .is_form = 0,
    .open = search_open,
    .frame = search_frame,
    .layout = search_layout,
    .enter = search_enter,
    .back = screen_back_home,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = search_take,
    .init = search_init,
    .release = nullptr,
    .loading = search_loading,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
