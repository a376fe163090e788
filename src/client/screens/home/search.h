/* The search screen (window "search"): a query area searched as the user
 * types, first in what this device holds (the client's local search, run
 * once per change of the query, so that its hits stay put while the user
 * scrolls) and then, on request, in older messages only the server still
 * keeps (the client's one history search session, which this screen starts,
 * stops and frames). Each hit is a card with its kind, its conversation and
 * a one-line snippet, and an "Open" button that opens the conversation.
 *
 * Queries are cut to SEARCH_QUERY_KEEP bytes on a character before they
 * are searched or kept, and to SEARCH_QUERY_MAX bytes on a character before
 * they reach the history search. Nothing here logs a query or a hit.
 *
 * User-interface thread only; every function accepts a NULL app (or user
 * data) and then does nothing. */
#pragma once

#include <stddef.h>

#include "app_ctx.h"
#include "screen_frame.h"
#include "screen_kit.h"

/* The search screen's record (SCREEN_SEARCH; its window is
 * screen_window[SCREEN_SEARCH]), reached with search_of: its header (the
 * frame's, whose back and title ids are search_back_button and
 * search_title_label) and widget ids, valid while the window is built, and
 * where its list of hits starts (below the query area); the query the local hits belong to (at
 * most SEARCH_QUERY_KEEP bytes, cut on a character) and the hits; how many
 * local searches were started (only rises); the local search the client
 * runs for that query beside its worker (its request id, 0: none; its
 * events come to the take hook) and what its last event told (running,
 * messages and conversations searched), and whether Enter waits for its
 * first hit; the older-messages search: the hits
 * last copied from the client, the query this screen started it for (cut
 * as the other; "" when none was started or it was forgotten), the
 * request id of the search while it runs (0: none; its events come to the
 * screen's take hook) and what its last event told (running, counts). What the last frame drew of the older-messages
 * section, which the tests read: its line (the progress or the label), its
 * footer ("" when not drawn) and its button (x, y, w, h; h 0: none), and
 * the local search's progress line ("" when not drawn). The
 * client and account the hits came from: hits of another sign-in are never
 * shown. */
#define SEARCH_QUERY_KEEP 127
#define SEARCH_HITS_HELD 64
#define SEARCH_LINE_SIZE 320
typedef struct search_state {
    ui_header search_header;
    int search_title_label, search_back_button, search_query_area;
    float search_list_top;
    char search_last_query[SEARCH_QUERY_KEEP + 1];
    search_hit search_local_hits[SEARCH_HITS_HELD];
    uint64_t search_local_count;
    uint64_t search_local_runs;
    uint64_t search_local_request;
    uint8_t search_local_running;
    uint64_t search_local_examined;
    uint32_t search_local_convs_done, search_local_convs_total;
    uint8_t search_enter_pending;
    char search_local_line[SEARCH_LINE_SIZE];
    search_hit search_older_hits[SEARCH_HITS_HELD];
    uint64_t search_older_count;
    char search_older_query[SEARCH_QUERY_KEEP + 1];
    uint64_t search_older_request;
    kc_event_search search_older_progress;
    char search_section_line[SEARCH_LINE_SIZE], search_footer_line[SEARCH_LINE_SIZE];
    float search_older_button[4];
    const kestrune_client *search_client;
    user_id search_user;
} search_state;

/* The search screen's record, made on first use (widget ids -1); never
 * NULL: a NULL app or a record that could not be made gets a zeroed
 * stand-in. */
search_state *search_of(app_ctx *app);

/* Room of the lines the screen formats. */
#define SEARCH_NAME_SIZE 64
#define SEARCH_CARD_LINE_SIZE 128
#define SEARCH_OLDER_CARD_LINE_SIZE 160
#define SEARCH_PROGRESS_SIZE SEARCH_LINE_SIZE
#define SEARCH_STATUS_SIZE 160
/* The longest text the query area takes (bytes). */
#define SEARCH_AREA_MAX 200
/* What the local and the older-messages search look through: what
 * messages show (texts, replies, link cards, attachment names), and
 * conversation and member names. */
#define SEARCH_FLAGS (SEARCH_SCOPE_TEXT | SEARCH_SCOPE_FILES | SEARCH_SCOPE_NAMES)

/* Empties the query area (when built) and gives it the focus, forgets the
 * hits of both searches and the started older search, empties the status
 * line and shows SCREEN_SEARCH. */
void search_open(app_ctx *app);

/* Enter on the screen: opens the first hit of what the query area holds
 * (this device's hits first, else the older ones of this query), at its
 * message, as its "Open" does; while this device's search of the query
 * still runs without a hit, its first hit opens once it ended; nothing
 * without a hit. NULL is ignored. */
void search_enter(app_ctx *app);

/* Puts text into the query area, cut as search_query_cut, which the screen
 * then searches as if typed: 1 when put, 0 while its window is not built
 * or for a NULL text. */
int search_set_query(app_ctx *app, const char *text);

/* The frame of SCREEN_SEARCH: builds the window on first use, starts the
 * local search when the query changed (the hits come as its events, to
 * the take hook), draws its progress while it runs and the hits so far,
 * the older-messages section and its hits, and acts on "Open", "Search
 * older…" and "Stop". */
void search_frame(app_ctx *app);
/* Places the window and its widgets for the display size (nothing while
 * not built). */
void search_layout(app_ctx *app);
/* "Back": the home screen. */
void search_back_cb(int id, void *user_data);
/* The screen's take hook: 1 when ev is a progress or end event of a
 * search it started (ev released): of the local search, its counts and
 * hits kept (and at its end the first hit opened when Enter waits for
 * it); of the
 * older-messages search, its counts kept and, for a search not forgotten,
 * its hits read again; else 0 with ev untouched. */
int search_take(app_ctx *app, kc_event *ev);

/* The query as the screen searches it: text (NULL: empty) cut to at most
 * SEARCH_QUERY_KEEP bytes without splitting a character, into out. */
void search_query_cut(const char *text, char out[SEARCH_QUERY_KEEP + 1]);
/* The query as the history search gets it: query (NULL: empty) cut to at
 * most SEARCH_QUERY_MAX bytes without splitting a character, into out. */
void search_older_cut(const char *query, char out[SEARCH_QUERY_MAX + 1]);
/* The conversation's name as kestrune_client_conv_name gives it into out,
 * or "Chat %02x%02x" from the id's first two bytes without a client or a
 * name (a group without a title). Nothing for a NULL conv or out. */
void search_chat_name(app_ctx *app, const uint8_t conv[16], char out[SEARCH_NAME_SIZE]);
/* The word a hit's kind shows: "message", "file", "chat", else "?". */
const char *search_kind_word(uint32_t kind);
/* The older-messages footer: from the hits held, the matches the client
 * found and its status text (NULL: empty), into out (SEARCH_PROGRESS_SIZE
 * bytes). */
void search_older_footer(size_t held, size_t matched, const char *status, char out[SEARCH_PROGRESS_SIZE]);
/* Draws the hit's snippet on one line at (x, y), at most width wide, in
 * text_muted; as markdown only for a message hit whose text carries markup.
 * Nothing for a NULL hit or without fonts. */
void search_draw_snippet(app_ctx *app, const search_hit *hit, float x, float y, float width);

/* The screen's row of the shell's table. */
extern const screen_module search_module;
