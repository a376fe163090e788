/*
 * Shows one user as seen from a conversation and turns button clicks into client commands. Each
 * frame clears the recorded rectangles, leaves when there is no client or open profile, builds the
 * window if needed, then has profile_read gather a fresh view that the drawing helpers lay out
 * down a column. Buttons are drawn and tested in the same call, so a click acts on the state read
 * in that frame. Mute and role changes are sent to the client and nothing is updated locally; a
 * later read shows the result. The subject and the open-choices flag live in the record from
 * profile_of, which profile_open must fill before the frame has anything to show.
 */
#include "profile.h"

#include <allegro5/allegro_primitives.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "conv_actions.h"
#include "draw_kit.h"
#include "groupinfo.h"
#include "kestrune_client.h"
#include "permissions.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "text_rules.h"
#include "theme.h"

namespace {

constexpr char kTitle[] = "Profile";
constexpr char kModeration[] = "Moderation (this conversation)";
// The escaped bytes are the UTF-8 ellipsis. A hex escape swallows every hex digit after it, so
// text added behind it needs a separate literal.
constexpr char kRemove[] = "Remove from conversation\xE2\x80\xA6";
constexpr char kRemoveWarning[] = "Remove this member? Deleting messages cannot be undone.";
constexpr char kMember[] = "Member";
// Starts with a space because the name line joins its three parts without separators; the role
// marks do the same.
constexpr char kYou[] = " (you)";
/* The removal choices, in the order of their spans (REMOVE_KEEP first). */
constexpr const char *kChoices[] = {"Remove only", "Remove + delete last 24h", "Remove + delete last 7 days",
                                    "Remove + delete last 30 days", "Remove + delete ALL messages"};
// draw_removal computes a choice's slot as PROFILE_RECT_CHOICE + span, so 3 + 4 = 7 is the last
// one and Cancel follows at 8. A sixth label without a new slot would write over Cancel's
// rectangle.
static_assert(sizeof kChoices / sizeof kChoices[0] == PROFILE_RECT_CANCEL - PROFILE_RECT_CHOICE,
              "one rectangle a choice");
// The same loop counter indexes kChoices and goes to member_remove as the span; if the two orders
// drifted apart, a label would delete a different stretch of history than it names.
static_assert(REMOVE_KEEP == 0 && REMOVE_ALL == 4, "a choice's index is its span");

int window_of(const app_ctx *app) { return app->screen_window[SCREEN_PROFILE]; }

void set_rect(float out[4], float x, float y, float w, float h) {
    out[0] = x;
    out[1] = y;
    out[2] = w;
    out[3] = h;
}

/* A content button of a kind (UI_BUTTON_*): 1 when it took this frame's
 * click (used up then). */
int button(app_ctx *app, int slot, float x, float y, float w, float h, const char *label, int kind) {
    // Recorded before the click test, so the slot is filled whether or not the button was hit.
    set_rect(profile_of(app)->profile_rects[slot], x, y, w, h);
    if (!ui_button_kind(app->fonts.font, x, y, w, h, label, &app->ui_mouse, kind)) return 0;
    // Using the click up here keeps a button drawn later in the same frame from acting on it too.
    app->ui_mouse.clicked = 0;
    return 1;
}

/* A row of the column's buttons (the frame's height, as wide as their
 * labels, wrapping when narrow), each recorded in its slot; returns the
 * index clicked (the click used up) or -1. */
int button_row(app_ctx *app, ui_column *col, const int *slots, const char *const *labels, const int *kinds, int count) {
    ui_rect r[2];
    // The array of placed rectangles holds two entries, so a longer row is cut to its first two
    // buttons.
    count = count < 2 ? count : 2;
    // When nothing could be placed, the slots keep the zero height profile_frame gave them, which
    // marks them as not drawn.
    if (ui_column_buttons(col, labels, count, 0, r) <= 0) return -1;
    int clicked = -1;
    // The loop goes on after a hit so that the remaining buttons of the row are still drawn.
    for (int i = 0; i < count; i++)
        if (button(app, slots[i], r[i].x, r[i].y, r[i].w, r[i].h, labels[i], kinds[i]) && clicked < 0) clicked = i;
    return clicked;
}

/* One button on a row of its own. */
int button_line(app_ctx *app, ui_column *col, int slot, const char *label, int kind) {
    return button_row(app, col, &slot, &label, &kind, 1) == 0;
}

void profile_build(app_ctx *app) {
    const int win = screen_window_add(app, SCREEN_PROFILE, "profile");
    // Without a window the widget ids stay as they were, and profile_frame tries the build again
    // next frame.
    if (win < 0) return;
    ui_header h;
    (void)ui_header_build(&h, app->gui, win, profile_back_cb, nullptr, 0, app);
    profile_of(app)->profile_back_button = h.back;
    profile_of(app)->profile_title_label = h.title;
    profile_layout(app);
}

/* The user's display name in the conversation, whether the user is a
 * member there (role PROFILE_NO_ROLE when not) and muted there. */
void read_member(app_ctx *app, char name[PROFILE_NAME_SIZE], int *role, int *muted) {
    *role = PROFILE_NO_ROLE;
    *muted = 0;
    // Finds the user by walking the member list, since role and mute state are read by index. An
    // entry that cannot be read is skipped; when no entry matches, the role stays PROFILE_NO_ROLE
    // and muted stays 0.
    const uint32_t n = kestrune_client_conv_member_count(app->client, profile_of(app)->profile_conv.b);
    for (uint32_t i = 0; i < n; i++) {
        user_id user;
        uint8_t role_byte = 0;
        if (kestrune_client_conv_member(app->client, profile_of(app)->profile_conv.b, i, user.b, nullptr, nullptr,
                                        &role_byte) != 0)
            continue;
        if (user == profile_of(app)->profile_user) {
            *role = role_byte;
            *muted = kestrune_client_conv_member_muted(app->client, profile_of(app)->profile_conv.b, i) == 1;
            break;
        }
    }
    char stored[PROFILE_NAME_SIZE] = "";
    (void)kestrune_client_member_name(app->client, profile_of(app)->profile_conv.b, profile_of(app)->profile_user.b,
                                      stored, sizeof stored);
    // The name is looked up apart from the member list, so a user who is no member can still have
    // one; an empty result shows as "Member".
    if (!stored[0]) snprintf(stored, sizeof stored, "%s", kMember);
    /* The store's copy may have been cut anywhere by its source. */
    screen_copy_cut(name, PROFILE_NAME_SIZE, stored, strnlen(stored, sizeof stored));
}

/* The peer's status text and presence, for a conversation's other member:
 * the client keeps them per direct conversation, so they are the shown
 * user's only when that user is the peer, never on one's own profile. */
void read_peer(app_ctx *app, profile_view *out) {
    char name[PROFILE_NAME_SIZE], status[PROFILE_STATUS_SIZE];
    if (kestrune_client_conv_peer_profile(app->client, profile_of(app)->profile_conv.b, name, sizeof name, status,
                                          sizeof status) == 1)
        screen_copy_cut(out->status, sizeof out->status, status, strnlen(status, sizeof status));
    // Both buffers are wiped whether or not the read succeeded; the name is fetched because the
    // call returns both, and is not used.
    secure_wipe(status, sizeof status);
    secure_wipe(name, sizeof name);
    // Online wins: the function returns here, so a last-seen time is not looked at.
    if (kestrune_client_peer_presence(app->client, profile_of(app)->profile_conv.b) != 0) {
        out->online = 1;
        snprintf(out->presence, sizeof out->presence, "online");
        return;
    }
    // Zero means no time is known and leaves the presence empty. The clock is in milliseconds and
    // is divided by 1000 to match the stored seconds; a failed format clears whatever was partly
    // written.
    const uint64_t then = kestrune_client_peer_last_seen(app->client, profile_of(app)->profile_conv.b);
    if (then && !format_last_seen((int64_t)then, (int64_t)(kestrune_client_wall_ms() / 1000), out->presence,
                                  sizeof out->presence))
        out->presence[0] = 0;
}

/* The removal choices, Cancel and the choices' warning. */
void draw_removal(app_ctx *app, ui_column *col) {
    (void)ui_column_draw_text(col, theme_slot::warning, kRemoveWarning);
    // Span 2, for example, draws "Remove + delete last 7 days" in slot 5 and passes 2 to
    // member_remove.
    for (int span = REMOVE_KEEP; span <= REMOVE_ALL; span++) {
        /* Every choice removes the member: each is a danger button. */
        if (button_line(app, col, PROFILE_RECT_CHOICE + span, kChoices[span], UI_BUTTON_DANGER)) {
            // Local copies keep the ids stable for the whole call, whatever happens to the
            // screen's record meanwhile.
            const conv_id conv = profile_of(app)->profile_conv;
            const user_id user = profile_of(app)->profile_user;
            member_remove(app, conv.b, user.b, span);
            profile_leave(app);
            return;
        }
    }
    if (button_line(app, col, PROFILE_RECT_CANCEL, "Cancel", UI_BUTTON_SECONDARY))
        profile_of(app)->profile_panel_open = 0;
}

// Called when view->tools is set. Draws the mute toggle, the role button if there is a label for
// it, and then either the Remove button or the open choices.
void draw_tools(app_ctx *app, const profile_view *view, ui_column *col) {
    (void)ui_column_draw_text(col, theme_slot::text_muted, kModeration);
    /* One toggle by the member's state, as on Manage's rows; the label
     * turns when the server's answer changes the member list. */
    if (button_line(app, col, PROFILE_RECT_MUTE, view->muted ? GROUPINFO_UNMUTE : GROUPINFO_MUTE, UI_BUTTON_SECONDARY))
        (void)kestrune_client_set_member_can_post(app->client, profile_of(app)->profile_conv.b,
                                                  profile_of(app)->profile_user.b, view->muted ? 1 : 0);
    if (view->role_label && button_line(app, col, PROFILE_RECT_ROLE, view->role_label, UI_BUTTON_SECONDARY))
        (void)kestrune_client_set_member_level(app->client, profile_of(app)->profile_conv.b,
                                               profile_of(app)->profile_user.b, view->role_level);
    // The first Remove click removes nobody: it opens the choices, which are drawn from the next
    // frame on.
    if (!profile_of(app)->profile_panel_open) {
        if (button_line(app, col, PROFILE_RECT_REMOVE, kRemove, UI_BUTTON_DANGER))
            profile_of(app)->profile_panel_open = 1;
        return;
    }
    draw_removal(app, col);
}

}  // namespace

const char *profile_role_mark(int role) {
    switch (role) {
        case ROLE_ADMIN:
            return " (admin)";
        case ROLE_MODERATOR:
            return " (mod)";
        default:
            return "";
    }
}

// Successive clicks walk a cycle: member, moderator, admin, member. An unknown role falls through
// to the starting values and is offered "Make member".
const char *profile_role_change(int role, uint32_t *level) {
    uint32_t to = ROLE_MEMBER;
    const char *label = "Make member";
    if (role == ROLE_MEMBER) {
        to = ROLE_MODERATOR;
        label = "Make moderator";
    } else if (role == ROLE_MODERATOR) {
        to = ROLE_ADMIN;
        label = "Make admin";
    }
    if (level) *level = to;
    return label;
}

void profile_read(app_ctx *app, profile_view *out) {
    if (!out) return;
    // Zeroing and the two defaults come before any return, so every early exit leaves a complete
    // view with a closing line and no tools.
    memset(out, 0, sizeof *out);
    out->role = PROFILE_NO_ROLE;
    out->closing = PROFILE_NO_TOOLS_TEXT;
    if (!app) return;
    const uint8_t *u = profile_of(app)->profile_user.b;
    // The signed-in check comes first, so an own id is not compared while nobody is signed in.
    out->self = app->signed_in && app->own_user_id == profile_of(app)->profile_user;
    snprintf(out->id_line, sizeof out->id_line, "id %02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3], u[4], u[5]);
    char name[PROFILE_NAME_SIZE];
    snprintf(name, sizeof name, "%s", kMember);
    const bool with_conv = app->client && profile_of(app)->profile_has_conv;
    if (with_conv) read_member(app, name, &out->role, &out->muted);
    // The longest result fits the 88 bytes: a 64-byte name, 6 for " (you)", 8 for " (admin)" and
    // the terminator make 79.
    snprintf(out->name_line, sizeof out->name_line, "%s%s%s", name, out->self ? kYou : "",
             profile_role_mark(out->role));
    if (out->self) out->closing = PROFILE_SELF_TEXT;
    if (!with_conv) return;
    if (!out->self && out->role != PROFILE_NO_ROLE) read_peer(app, out);
    /* A direct chat has nobody to mute, promote or remove: its two members
     * are both its admins only by how it was made. */
    if (kestrune_client_conv_kind(app->client, profile_of(app)->profile_conv.b) == CONV_DIRECT) return;

    const int own = kestrune_client_conv_own_role(app->client, profile_of(app)->profile_conv.b);
    // A role that is zero, negative or above 255 counts as plain member. Without the range test
    // the cast would wrap, turning 300 into 44, and the permission check would judge a role nobody
    // holds.
    const uint8_t conv_role = own > 0 && own <= 255 ? (uint8_t)own : (uint8_t)ROLE_MEMBER;
    out->can_administer = perm_action_allowed(PERM_ADMINISTER, conv_role, app->own_role);
    const int can_moderate = perm_action_allowed(PERM_MODERATE, conv_role, app->own_role);
    // A moderator gets no tools against an admin of the conversation, while a viewer who may
    // administer does. Nobody gets them on their own profile.
    out->tools = !out->self && (out->can_administer || (can_moderate && out->role != ROLE_ADMIN));
    if (!out->tools) return;
    out->closing = nullptr;
    // Changing a level needs a membership to change, so a user outside the conversation gets no
    // role button even from an administrator.
    if (out->can_administer && out->role != PROFILE_NO_ROLE)
        out->role_label = profile_role_change(out->role, &out->role_level);
}

void profile_leave(app_ctx *app) {
    if (!app) return;
    // The panel is closed here so that the next profile does not open with removal choices
    // showing. The subject stays in the record; clearing profile_active is what makes the frame
    // ignore it.
    profile_of(app)->profile_panel_open = 0;
    profile_of(app)->profile_active = 0;
    app->screen = app->conv_open ? SCREEN_GROUPINFO : SCREEN_ROSTER;
}

void profile_back_cb(int id, void *user_data) {
    (void)id;
    profile_leave(static_cast<app_ctx *>(user_data));
}

void profile_layout(app_ctx *app) {
    if (!app || !app->gui || window_of(app) < 0) return;
    const float W = (float)app->display_w, H = (float)app->display_h;
    q_gui_window_set_rect(app->gui, window_of(app), 0, 0, W, H);
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, W, H);
    // The header is put together again from the stored widget ids, because the one filled in
    // profile_build was a local.
    ui_header h{};
    h.window = window_of(app);
    h.back = profile_of(app)->profile_back_button;
    h.title = profile_of(app)->profile_title_label;
    // This header has no action buttons. Zero initialisation would leave 0 in these ids, whereas
    // -1 is the value for no widget.
    for (int &id : h.actions)
        id = -1;
    (void)ui_header_place(&h, app->gui, &m, kTitle);
}

void profile_frame(app_ctx *app) {
    if (!app) return;
    // Must come before the bounce below and before any drawing: a button missing from this frame
    // then has height 0 instead of its old place.
    for (float *r : profile_of(app)->profile_rects)
        set_rect(r, 0, 0, 0, 0);
    if (!app->client || !profile_of(app)->profile_active) {
        profile_leave(app);
        return;
    }
    if (app->gui && window_of(app) < 0) profile_build(app);
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    // Tested again because the build may just have failed; the profile itself is still drawn then,
    // without the header.
    if (app->gui && window_of(app) >= 0) {
        q_gui_draw(app->gui);
        ui_header_draw_rule(app->gui, window_of(app), &m);
    }

    ui_column col;
    ui_column_begin(&col, &m, m.header_h + m.margin);

    profile_view view;
    profile_read(app, &view);
    (void)ui_column_draw_text(&col, theme_slot::text, view.name_line);
    (void)ui_column_draw_text(&col, theme_slot::text_muted, view.id_line);
    if (profile_of(app)->profile_has_conv) {
        if (view.status[0]) (void)ui_column_draw_text(&col, theme_slot::text_muted, view.status);
        if (view.presence[0])
            (void)ui_column_draw_text(&col, view.online ? theme_slot::success : theme_slot::text_muted, view.presence);
    }
    ui_column_gap(&col, m.spacing);
    if (view.tools) {
        draw_tools(app, &view, &col);
        // view.closing is NULL while the tools show, so the closing line below must not be
        // reached.
        return;
    }
    (void)ui_column_draw_text(&col, theme_slot::text_muted, view.closing);
}

namespace {

/* Back on the member screen: the removal choices close first. */
void back_profile(app_ctx *app) {
    profile_state *p = profile_of(app);
    // With choices open, the first Back closes them and the second leaves. A missing record goes
    // on to profile_leave, which ignores a NULL app.
    if (p && p->profile_panel_open) {
        p->profile_panel_open = 0;
        return;
    }
    profile_leave(app);
}

void profile_init(app_ctx *app) {
    profile_state *p = profile_of(app);
    // Marks the widgets as not built. The window's own id is kept in app->screen_window, not in
    // this record.
    if (p) p->profile_back_button = p->profile_title_label = -1;
}

/* The module's open_about: profile_open keeps the plain bytes its callers
 * hold. */
void profile_open_about(app_ctx *app, const user_id &user, const conv_id *conv) {
    profile_open(app, user.b, conv ? conv->b : nullptr);
}

}  // namespace

profile_state *profile_of(app_ctx *app) {
    return static_cast<profile_state *>(app_screen_state(app, SCREEN_PROFILE, sizeof(profile_state)));
}

// The cast is needed because asking for the record may create it, so even a const app can gain one
// through this call.
const profile_state *profile_of(const app_ctx *app) { return profile_of(const_cast<app_ctx *>(app)); }

// The back hook is back_profile, which closes open choices first, while the header's button calls
// profile_back_cb and leaves at once. There is no take or poll hook: the screen waits for no
// answer and sees changes by reading the client again. The header's extern declaration gives this
// const object external linkage, and the initialisers must keep the order of the struct's fields.
const screen_module profile_module = {
    .screen = SCREEN_PROFILE,
    .goto_name = nullptr,
    .window_name = "profile",
    .window_owner = SCREEN_PROFILE,
    .is_form = 0,
    .open = nullptr,
    .frame = profile_frame,
    .layout = profile_layout,
    .enter = nullptr,
    .back = back_profile,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = profile_init,
    .release = nullptr,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = profile_open_about,
};
