/* The instances sidebar of the home screen: a column of square tiles (Home,
 * one per joined instance with its icon or initials and an unread badge,
 * and "+" to join another), the copy of the instance list and its
 * selection in the shared record (read through instance_list.h), the
 * selected instance's channel rows, the
 * screen's tooltip bubble, QR codes, and the per-frame collection of
 * instance requests (join, invite, leave, management).
 *
 * A right click on an instance tile mutes or unmutes it; the muted list is
 * written to "instmute" of the account directory at once.
 *
 * User-interface thread only; every function accepts a NULL app and then
 * does nothing (returns 0, or NULL where it returns a pointer). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app_ctx.h"
#include "instance_list.h"
#include "kestrune_client_events.h"
#include "wire_results.h"

/* The instances sidebar's tables: the joined instances kept, the channel
 * rows of the selected one, an instance's icon, the tooltip and the invite
 * link (bytes, NUL included), and the most instances muted. */
#define INSTANCES_MAX 32
#define CATEGORY_ROWS_MAX 144
#define TOOLTIP_TEXT_SIZE 95
#define INVITE_LINK_SIZE 200
#define APP_MUTED_MAX 32
typedef struct instance_icon {
    instance_id instance;
    ALLEGRO_BITMAP *bitmap;
} instance_icon;

/* What sidebar_hover holds: no tile, Home, the join tile; 0 and up are
 * instance indexes. */
enum {
    SIDEBAR_HOVER_NONE = -2,
    SIDEBAR_HOVER_HOME = -1,
    SIDEBAR_HOVER_JOIN = -3,
};

/* invite_state. */
enum {
    INVITE_STATE_NONE = 0,
    INVITE_STATE_CREATING = 1,
    INVITE_STATE_SHOWN = 2,
};

/* The instance request an answer belongs to (the order in which pending
 * ones are answered). */
enum {
    INSTANCE_REQUEST_JOIN = 0,
    INSTANCE_REQUEST_INVITE = 1,
    INSTANCE_REQUEST_LEAVE = 2,
    INSTANCE_REQUEST_MANAGE = 3,
};

/* Result codes of an instance request as the server gives them. */
enum {
    INSTANCE_RESULT_DONE = 0,
    INSTANCE_RESULT_UNKNOWN_INVITE = WIRE_INSTANCE_UNKNOWN_INVITE,
    INSTANCE_RESULT_NOT_ALLOWED = WIRE_INSTANCE_NOT_ALLOWED,
    INSTANCE_RESULT_EXPIRED = WIRE_INSTANCE_EXPIRED,
    INSTANCE_RESULT_USED_UP = WIRE_INSTANCE_USED_UP,
    INSTANCE_RESULT_NO_ROOM = WIRE_INSTANCE_NO_ROOM,
};

/* Seconds a tile must be hovered before its tooltip shows. */
#define SIDEBAR_TOOLTIP_DELAY 0.25
/* The largest instance icon file loaded (bytes). */
#define SIDEBAR_ICON_FILE_MAX (8u << 20)
/* The most channel rows a category header may add to the collapsed mask:
 * categories are numbered modulo this. */
#define SIDEBAR_COLLAPSE_BITS 32

/* Reloads the instance list when the client's directory generation moved:
 * at most INSTANCES_MAX entries; the selection follows its id and falls
 * back to Home when the instance is gone; the icons are loaded again on
 * the next draw and the row cache is dropped. Nothing without a client. */
void instances_refresh(app_ctx *app);
/* The sidebar's width: 52 ui units with at least one instance, else 0. */
float sidebar_width(const app_ctx *app);
/* The selected instance's rows (cached until the list or the selection
 * changes) in *rows (always set, NULL app aside); 0 for Home or an
 * instance whose id is all zero (none). */
size_t instance_categories(app_ctx *app, const channel_row **rows);
/* Selects instance index (-1 Home): an index below -1, at or past the
 * count, or equal to the selection is ignored. Clears the collapsed mask
 * and drops the row cache. */
void instance_select(app_ctx *app, int index);
/* Selects the instance conv lives in (Home for one in none): the home
 * screen's conv_opened hook, so that the sidebar shows where an opened
 * conversation lives. Nothing for a NULL app. */
void instance_select_conv(app_ctx *app, const conv_id &conv);

/* 1 when the point lies in the home screen's sidebar column (from the
 * list's top down) while the sidebar shows, else 0. */
int sidebar_contains(const app_ctx *app, int x, int y);
/* Draws and runs the sidebar at x between top and bottom (nothing without
 * instances): tiles, badges, selection, mute by right click, the join
 * tile, and the tooltip request. */
void sidebar_draw(app_ctx *app, float x, float top, float bottom);
/* One tile of side size: 1 when clicked this frame (a click that ends a
 * long press is used up and reports none). label may be NULL (none). */
int sidebar_tile(app_ctx *app, float x, float y, float size, int selected, const char *label, int hover_id);
/* The badge in the tile's lower right corner: the count ("99+" from 100),
 * else a dot when dot is set, else nothing; the badge colour when
 * mention is set, else the accent. */
void sidebar_draw_badge(app_ctx *app, float x, float y, float size, uint32_t count, int mention, int dot);
/* Draws the requested tooltip once, kept inside the display, and clears
 * the request. */
void draw_toast(app_ctx *app);

/* The text of a sidebar badge (out: 8 bytes; NULL: nothing): the unread
 * pill's text, "%u", or "99+" from 100. */
void sidebar_count_text(uint32_t count, char out[8]);
/* Toggles instance in the muted list (a 33rd is not added) and, when
 * account_dir is set, writes the list to its "instmute" (the file goes
 * when the list empties). 0, or -1 when the file could not be written (the
 * list in memory stays changed) or for a NULL app. */
int sidebar_toggle_mute(app_ctx *app, const instance_id &instance);
/* 1 when instance is in the muted list; 0 for a NULL app. */
int sidebar_is_muted(const app_ctx *app, const instance_id &instance);

/* Draws text as a QR code (error correction medium, versions 1 to 10)
 * filling a white square of side at (x, y) with four modules of quiet
 * zone, modules snapped to whole pixels and the symbol centred. 1 when
 * drawn; 0 for a NULL or empty text, a text that does not fit version 10,
 * or a side too small for one pixel a module. */
int draw_qr_code(const char *text, float x, float y, float side);

/* The message and status kind of the answer to request with code (code 0
 * of an invite creation is left to the poll: NULL). */
const char *instance_result_text(int request, int code, int *kind);
/* An instance request's answer (KC_EVENT_INSTANCE_RESULT): the join's
 * (joininst_request) and the management command's (instmanage_request) by
 * their request ids, as are the home screen's invite and leave. The answer is reported in the status
 * line, a created invite becomes the shown link, the instance list is read
 * again, and 1 is returned (the event released); 0 for any other event (or
 * NULL arguments), left to the others. */
int instance_result_take(app_ctx *app, kc_event *ev);

/* The home screen's invite state (INVITE_STATE_*); INVITE_STATE_NONE for
 * NULL. */
int sidebar_invite_state(const app_ctx *app);
/* Asks the client for an invite to the selected instance (no limits) when
 * none is being made or shown: 0 when asked (the invite then shows as it
 * would after "Invite…"), -1 otherwise. */
int sidebar_invite_create(app_ctx *app);
/* Asks the client to leave the instance id and keeps the request for its
 * answer: 0, or -1 for a NULL app, or when refused or not connected. */
int sidebar_leave(app_ctx *app, const instance_id &id);
/* Reads the muted instances from path ("instmute" of the account
 * directory): none when the file is missing or unreadable. */
void sidebar_muted_load(app_ctx *app, const char *path);

/* Back to Home with no instances, no rows, no icons, no invite and no
 * pending instance request (the link wiped); at sign-out. */
void sidebar_reset(app_ctx *app);
