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

/* The header's bottom: the title one line high at 16 s, "Back" 40 s high
 * at 10 s. */
float header_bottom(const app_ctx *app) {
    const float s = app->ui_scale;
    return layout_bottom(16 * s, screen_line_height(app), 40 * s, s, 16 * s);
}

void search_build(app_ctx *app) {
    const int win = screen_window_add(app, SCREEN_SEARCH, "search");
    if (win < 0) return;
    Q_GUI_CTX *gui = app->gui;
    app->search_title_label = q_gui_add_label(gui, win, kTitle, 0, 0, 10, 10, 0);
    screen_widget_style(app, app->search_title_label, UI_STYLE_TITLE);
    app->search_back_button = q_gui_add_button(gui, win, "Back", 0, 0, 10, 10, 1, search_back_cb, app);
    screen_widget_style(app, app->search_back_button, UI_STYLE_SECONDARY);
    app->search_query_area = q_gui_add_textarea(gui, win, 0, 0, 10, 10, 0, SEARCH_AREA_MAX, nullptr, app);
    screen_widget_style(app, app->search_query_area, UI_STYLE_INPUT);
    search_layout(app);
    q_gui_set_focus(gui, app->search_query_area);
}

/* The query area's text as searched; empty while the window is missing. */
void current_query(app_ctx *app, char out[SEARCH_QUERY_KEEP + 1]) {
    const bool built = app->gui && window_of(app) >= 0 && app->search_query_area >= 0;
    search_query_cut(built ? q_gui_textarea_get_text(app->gui, app->search_query_area) : nullptr, out);
}

void run_local_search(app_ctx *app) {
    app->search_local_runs++;
    app->search_local_count = app->client
                                  ? kestrune_client_search_local(app->client, app->search_last_query, SEARCH_FLAGS,
                                                                 app->search_local_hits, SEARCH_HITS_HELD)
                                  : 0;
}

void forget_older(app_ctx *app) {
    app->search_older_started = 0;
    app->search_older_count = 0;
}

/* The hits belong to the client and account that found them: after a
 * sign-out or another sign-in the query is searched afresh and the older
 * search forgotten, so no hit of one account shows under another. */
void forget_sign_in(app_ctx *app) {
    app->search_client = app->client;
    memcpy(app->search_user, app->own_user_id, sizeof app->search_user);
    app->search_last_query[0] = 0;
    app->search_local_count = 0;
    app->search_older_generation = 0;
    forget_older(app);
}

/* "Search older…": the history search keeps SEARCH_QUERY_MAX bytes of its
 * query whatever they cut, so it gets the query cut on a character first. */
void start_older(app_ctx *app, const char *query) {
    char cut[SEARCH_QUERY_MAX + 1];
    search_older_cut(query, cut);
    if (kestrune_client_search_start(app->client, cut, SEARCH_FLAGS) != 0) return;
    screen_copy_cut(app->search_older_query, sizeof app->search_older_query, query);
    app->search_older_count = 0;
    app->search_older_generation = 0;
    app->search_older_started = 1;
}

/* One hit's card in the scroll view; true when its "Open" opened the
 * conversation (the view must end: the screen changed). */
bool draw_card(app_ctx *app, scroll_view *view, const search_hit *hit, bool older) {
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = 16 * s, w = (float)app->display_w - 32 * s;
    const float h = 2 * lh + 16;
    float top = 0;
    if (!scroll_view_item(view, h + 4, &top)) return false;
    draw_panel(x0, top, w, h);
    char name[SEARCH_NAME_SIZE];
    search_chat_name(app, hit->conv, name);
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
    uint8_t conv[16];
    memcpy(conv, hit->conv, sizeof conv);
    (void)chat_open(app, conv, name); /* -1 only when the client refused the announcement */
    /* The found message, not the chat's end (a name hit has none). */
    if (hit->kind != SEARCH_HIT_NAME) chat_show_message(app, hit->sender, hit->msg_id);
    return true;
}

/* The older-messages section, its hits and its footer; true when a card
 * opened a conversation. */
bool draw_older(app_ctx *app, scroll_view *view, const char *query) {
    kestrune_client *c = app->client;
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = 16 * s, w = (float)app->display_w - 32 * s;
    int running = 0;
    uint64_t examined = 0, matched = 0, plan = 0, finished = 0;
    uint32_t generation = 0;
    kestrune_client_search_status(c, &running, &examined, &matched, nullptr, &plan, &finished, &generation, nullptr);
    if ((int32_t)generation != app->search_older_generation) {
        app->search_older_generation = (int32_t)generation;
        app->search_older_count = kestrune_client_search_results(c, app->search_older_hits, SEARCH_HITS_HELD);
    }
    if (app->search_older_started && strcmp(query, app->search_older_query) != 0) forget_older(app);

    const theme_rgb m = theme_color(theme_slot::text_muted);
    char *line = app->search_section_line;
    if (running)
        snprintf(line, SEARCH_LINE_SIZE, "Searching older messages\xE2\x80\xA6 %zu scanned, %zu found (%zu/%zu chats)",
                 (size_t)examined, (size_t)matched, (size_t)finished, (size_t)plan);
    else
        snprintf(line, SEARCH_LINE_SIZE, "%s", app->search_older_started ? kOlderTitle : kOlderOffer);
    const float bw = (running ? 100 : 160) * s, bh = 40 * s;
    float top = 0;
    if (scroll_view_item(view, 2 * lh + 16, &top)) {
        al_draw_line(x0, top + 6, x0 + w, top + 6, theme_al_color(theme_slot::rule), 1);
        draw_text_fit(app->fonts.font, x0, top + 14, w - bw - 16, m.r, m.g, m.b, line);
        const float button[4] = {x0 + w - bw, top + 10, bw, bh};
        memcpy(app->search_older_button, button, sizeof button);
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
    if (!app->search_older_started) return false;

    for (uint64_t i = 0; i < app->search_older_count && i < SEARCH_HITS_HELD; i++)
        if (draw_card(app, view, &app->search_older_hits[i], true)) return true;

    if (running) return false;
    char status[SEARCH_STATUS_SIZE];
    kestrune_client_search_status_text(c, status, sizeof status);
    search_older_footer((size_t)app->search_older_count, (size_t)matched, status, app->search_footer_line);
    if (scroll_view_item(view, 2 * lh + 16, &top))
        draw_text_fit(app->fonts.font, x0, top + 8, w, m.r, m.g, m.b, app->search_footer_line);
    if (scroll_view_item(view, lh + 6, &top)) draw_text_fit(app->fonts.font, x0, top, w, m.r, m.g, m.b, kDirectNote);
    return false;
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
    if (app && app->client && kestrune_client_conv_name(app->client, conv, out, SEARCH_NAME_SIZE) < 0) out[0] = 0;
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
    if (!app) return;
    if (app->gui && window_of(app) >= 0) {
        q_gui_textarea_set_text(app->gui, app->search_query_area, "");
        q_gui_set_focus(app->gui, app->search_query_area);
    }
    app->search_last_query[0] = 0;
    app->search_local_count = 0;
    forget_older(app);
    app->search_older_query[0] = 0;
    app->status_text[0] = 0;
    app->screen = SCREEN_SEARCH;
}

void search_back_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    if (app) app->screen = SCREEN_ROSTER;
}

void search_layout(app_ctx *app) {
    if (!app || !app->gui || window_of(app) < 0) return;
    Q_GUI_CTX *gui = app->gui;
    const float s = app->ui_scale, lh = screen_line_height(app);
    const float W = (float)app->display_w, H = (float)app->display_h;
    q_gui_window_set_rect(gui, window_of(app), 0, 0, W, H);
    const float title_w = app->fonts.font ? (float)q_gui_text_width(app->fonts.font, kTitle) : 0.0f;
    q_gui_widget_set_rect(gui, app->search_title_label, 16 * s, 16 * s, title_w + 16, lh);
    q_gui_widget_set_rect(gui, app->search_back_button, W - 16 * s - 100 * s, 10 * s, 100 * s, 40 * s);
    q_gui_widget_set_rect(gui, app->search_query_area, 16 * s, header_bottom(app), W - 32 * s, 40 * s);
}

void search_frame(app_ctx *app) {
    if (!app) return;
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = 16 * s;
    const float W = (float)app->display_w, H = (float)app->display_h, w = W - 32 * s;
    if (app->gui && window_of(app) < 0) search_build(app);
    if (app->gui && window_of(app) >= 0) q_gui_draw(app->gui);

    const float rule = header_bottom(app) + 40 * s + 16 * s, top = rule + 16 * s;
    al_draw_line(x0, rule, x0 + w, rule, theme_al_color(theme_slot::rule), 1);

    app->search_section_line[0] = app->search_footer_line[0] = 0;
    memset(app->search_older_button, 0, sizeof app->search_older_button);
    if (app->search_client != app->client || memcmp(app->search_user, app->own_user_id, sizeof app->search_user) != 0)
        forget_sign_in(app);
    char query[SEARCH_QUERY_KEEP + 1];
    current_query(app, query);
    if (strcmp(query, app->search_last_query) != 0) {
        memcpy(app->search_last_query, query, sizeof query);
        run_local_search(app);
    }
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
    if (app->search_local_count == 0) {
        float y = 0;
        if (scroll_view_item(&view, 32 * s + lh, &y)) {
            const theme_rgb m = theme_color(theme_slot::text_muted);
            draw_text_fit(app->fonts.font, x0, y + 8, w, m.r, m.g, m.b, kNoLocal);
        }
    }
    for (uint64_t i = 0; !opened && i < app->search_local_count && i < SEARCH_HITS_HELD; i++)
        opened = draw_card(app, &view, &app->search_local_hits[i], false);
    if (!opened && app->client) opened = draw_older(app, &view, query);
    const float overflow = scroll_view_end(&view);
    if (!opened) app->list_scroll_max = overflow;
    if (withheld) app->ui_mouse.clicked = saved_click;
}

const screen_module search_module = {
    .screen = SCREEN_SEARCH,
    .goto_name = "search",
    .window_name = "search",
    .window_owner = SCREEN_SEARCH,
    .is_form = 0,
    .open = search_open,
    .frame = search_frame,
    .layout = search_layout,
    .enter = nullptr,
    .back = screen_back_home,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = nullptr,
    .release = nullptr,
};
