/* The home screen (window "roster"): the header with the product name, the
 * signed-in user name and the search, settings and sign-out buttons, the
 * "New chat" field with its button and the plus menu, the status line and
 * the conversation list. Redrawn every frame in immediate mode on top of a
 * few toolkit widgets (its window is screen_window[SCREEN_ROSTER], built on
 * the first frame). Only the rows in view are drawn.
 *
 * User-interface thread only; every function accepts a NULL app and then
 * does nothing (returns 0). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app_ctx.h"
#include "screen_kit.h"

struct ms_msg_view;

/* The longest name the "New chat" field takes (bytes). */
#define ROSTER_NAME_FIELD_MAX 120
/* Seconds between approval requests, and the absence after which a
 * pending one is forgotten. */
#define APPROVALS_POLL_SECONDS 60.0
#define APPROVALS_AWAY_SECONDS 1.0
/* The most waiting accounts counted. */
#define APPROVALS_MAX 64
/* The reply's quoted head a preview skips (bytes). */
#define PREVIEW_REPLY_HEAD 25
#define PREVIEW_SIZE 256

/* The frame of screen 3: builds the window on first use, draws the header,
 * the list and the plus menu and acts on their clicks. */
void roster_frame(app_ctx *app);
/* Places the widgets for the display's size (nothing while not built). */
void roster_layout(app_ctx *app);
/* Enter on the home screen, and the "New chat" button: the field's text
 * goes to new_chat_lookup, and the field shows the line afterwards (empty
 * once the look-up started). */
void roster_new_chat(app_ctx *app);

/* One conversation's row in x, y, w, h: 1 when it was clicked this frame
 * (the profile button's click is not a row click), else 0. */
int roster_draw_row(app_ctx *app, const uint8_t conv[16], float x, float y, float w, float h);
/* The name a row shows (size bytes): kestrune_client_conv_name's (a direct
 * chat someone else started: its peer's name), else "Conversation %02x%02x"
 * of the id's first two bytes (a group without a title). Nothing for a
 * NULL argument or size 0. */
void roster_row_name(app_ctx *app, const uint8_t conv[16], char *out, size_t size);

/* The instance footer's buttons for the user's role in inst and own_role
 * (the server-wide role): Invite unless the instance lets only admins and
 * moderators invite and the user is neither (nor a server admin); Manage
 * for admins; Leave unless the instance cannot be left. 0 for NULL. */
enum {
    ROSTER_FOOTER_INVITE = 1,
    ROSTER_FOOTER_MANAGE = 2,
    ROSTER_FOOTER_LEAVE = 4,
};
int roster_footer_actions(const instance_descriptor *inst, uint8_t own_role);

/* A footer button labelled label at (*x, *y), height high and as wide as
 * its label (cut to right - left): it moves to a new row at left when it
 * would pass right, and *x advances past it. Drawn only when it fits above
 * the display's bottom. 1 when clicked this frame (the caller clears the
 * click); 0 for NULL arguments. */
int roster_action_button(app_ctx *app, float *x, float *y, float left, float right, float height, const char *label,
                         int accent);

/* The approval poll of a server admin: asks for the waiting accounts every
 * APPROVALS_POLL_SECONDS while signed in, at once after an absence from
 * the screen; others get pending_approvals -1. */
void poll_join_requests(app_ctx *app);

/* The one-line preview of a last message into out (PREVIEW_SIZE bytes):
 * by content type, with *markup set when it is drawn as markdown (markup
 * may be NULL). Empty for a NULL message. */
void roster_preview(const struct ms_msg_view *msg, char out[PREVIEW_SIZE], int *markup);

/* The text of an unread pill: the count, or "99+" above 99 (out: 8 bytes). */
void roster_count_text(uint32_t count, char out[8]);

/* The screen's row of the shell's table. */
extern const screen_module roster_module;
