/*
 * Lets the user edit the category names of the current instance in a form and act on its members,
 * bans and invites, which are drawn by hand below that form. Opening only sets a refresh mark; the
 * next frame builds the window if needed, asks the client for the lists and fills the field. The
 * answers come back through the take hook, which matches them by request id and copies them into
 * the screen's record, and each frame draws from that record. Saving and the row buttons share one
 * awaited request id, so while it is set no further command is sent. Within a frame the layout has
 * to run before the sections are drawn, because it works out where they begin.
 */
#include "instmanage.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "draw_kit.h"
#include "instance_list.h"
#include "instance_records.h"
#include "kestrune_client_api.h"
#include "kestrune_client_jobs.h"
#include "permissions.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "text_line.h"
#include "text_rules.h"
#include "theme.h"

namespace {

constexpr char kTitle[] = "Manage instance";
constexpr char kPrompt[] = "Categories, in order (comma-separated)";
constexpr char kOpenSuffix[] = " (open: everyone belongs)";
/* Instance flag: open, everyone belongs. */
constexpr uint8_t kFlagOpen = 2;

/* Text buffers, NUL included. */
constexpr size_t kTitleSize = INSTMANAGE_TITLE_SIZE;
constexpr size_t kJoinedSize = 800;

/* The management action that stands for the instance as a whole (its
 * categories): the one the home screen offers "Manage…" for. */
constexpr int kManageInstance = 1;
constexpr char kCategoriesRefused[] = "Only an admin of the instance can change its categories.";

/* Instance moderation actions of the engine. */
constexpr uint8_t kKick = 0, kBan = 1, kUnban = 2;

// Negative until the window is built. Code that uses the widget ids tests this first.
int window_of(const app_ctx *app) { return app->screen_window[SCREEN_INSTMANAGE]; }

// Called by the frame while window_of is negative, so when no window could be added the frame
// gives up and the next one tries again.
void instmanage_build(app_ctx *app) {
    instmanage_state *r = instmanage_of(app);
    if (!r) return;
    const int win = screen_window_add(app, SCREEN_INSTMANAGE, "instmanage");
    if (win < 0) return;
    Q_GUI_CTX *gui = app->gui;
    ui_header h;
    (void)ui_header_build(&h, gui, win, instmanage_back_cb, nullptr, 0, app);
    r->instmanage_back_button = h.back;
    r->instmanage_title_label = h.title;
    r->instmanage_prompt_label = ui_frame_add_text(gui, win, kPrompt, UI_STYLE_MUTED);
    // The position and the 10 by 10 size are placeholders; instmanage_layout at the end of the
    // build gives the field its real place.
    r->instmanage_field = q_gui_add_textarea(gui, win, 0, 0, 10, 10, 0, INSTMANAGE_FIELD_MAX, nullptr, app);
    screen_widget_style(app, r->instmanage_field, UI_STYLE_INPUT);
    r->instmanage_save_button =
        ui_frame_add_button(gui, win, "Save categories", UI_BUTTON_PRIMARY, instmanage_save_cb, app);
    r->instmanage_status_label = ui_frame_add_text(gui, win, "", UI_STYLE_MUTED);
    instmanage_layout(app);
}

/* Asks for the member list and, when the user may see them, the invites;
 * the request stays pending while the client will not take it. What was
 * shown goes until the answers come. */
void request_lists(app_ctx *app, const instance_descriptor *inst) {
    instmanage_state *r = instmanage_of(app);
    if (!app->client) return;
    // A refusal returns before anything is changed: the pending mark stays set and the frame asks
    // again.
    if (kestrune_client_request_instance_members(app->client, inst->id.b) != 0) return;
    // The id has to be read before the invites are asked for below, since that call makes another
    // request the last one.
    r->instmanage_members_request = kestrune_client_last_request(app->client);
    // -1 means not known yet, which draws no list at all; 0 would mean an answer with no rows.
    r->instmanage_member_count = r->instmanage_banned_count = r->instmanage_invite_count = -1;
    // Forgets an invite request of an earlier visit, so its late answer no longer matches in
    // instmanage_take.
    r->instmanage_invites_request = 0;
    if (perm_can_manage(MANAGE_INVITES, inst->role, app->own_role) &&
        kestrune_client_request_invites(app->client, inst->id.b) == 0)
        r->instmanage_invites_request = kestrune_client_last_request(app->client);
    // Depends on the member request alone: once that is taken, the frame stops asking, whether or
    // not invites were asked for.
    r->instmanage_request_pending = 0;
}

/* The categories joined by ", " for the field; joining stops at the first
 * name that would not fit whole. Names are shown as received texts. */
void fill_categories(app_ctx *app, const instance_descriptor *inst) {
    char joined[kJoinedSize] = "";
    size_t used = 0;
    // The count comes with the descriptor, so it is held to the size of the name array before it
    // is used as a loop limit.
    const int count = inst->category_count < INSTANCE_CATEGORY_MAX ? inst->category_count : INSTANCE_CATEGORY_MAX;
    for (int i = 0; i < count; i++) {
        // Leaves room for three shown bytes for each stored byte, plus the NUL.
        char name[INSTANCE_CATEGORY_NAME_MAX * 3 + 1];
        const size_t n = descriptor_text_display(inst->category_name[i], name, sizeof name);
        const size_t sep = used ? 2 : 0;
        // The comparison is >= to keep a byte for the NUL. With 790 of the 800 bytes used and a
        // separator of 2, a name of 7 bytes ends at 799 and fits, while one of 8 reaches 800 and
        // ends the joining.
        if (used + sep + n >= sizeof joined) break;
        memcpy(joined + used, ", ", sep);
        memcpy(joined + used + sep, name, n);
        used += sep + n;
        joined[used] = 0;
    }
    // Replaces whatever is in the field, so this function may run only on a refresh; run each
    // frame, it would wipe the user's typing.
    q_gui_textarea_set_text(app->gui, instmanage_of(app)->instmanage_field, joined);
    q_gui_set_focus(app->gui, instmanage_of(app)->instmanage_field);
    // The prefix written into full takes 11 bytes and 16 are added to the name's size, so the
    // whole name fits there; shortening is left to screen_copy_cut.
    char name[INSTANCE_NAME_MAX * 3 + 1], full[sizeof name + 16], title[kTitleSize];
    descriptor_text_display(inst->name, name, sizeof name);
    snprintf(full, sizeof full, "Manage \xE2\x80\x94 %s", name);
    screen_copy_cut(title, sizeof title, full);
    screen_copy_cut(instmanage_of(app)->instmanage_title, sizeof instmanage_of(app)->instmanage_title, title);
    instmanage_layout(app);
}

/* The sections' drawing state: the next y, the bottom limit, the row
 * metrics and the permissions of this frame. */
struct sections {
    app_ctx *app;
    const instance_descriptor *inst;
    ui_frame_metrics m;
    // y moves down as each line or row is drawn, so the order of the section calls is their order
    // on the screen.
    float lh, x0, right, y, bottom, row_h, row_gap;
    bool can_role, can_ban, can_kick, can_invites;
};

// Touching the limit still fits: with y 540 and bottom 580 a height of 40 passes and 41 does not.
// There is no scrolling here; the row loops stop at the first row that fails.
bool fits(const sections &g, float h) { return g.y + h <= g.bottom; }

/* Keeps what was drawn for the tests. */
void note_drawn(sections &g, int section, int index, unsigned buttons, const char *text) {
    app_ctx *app = g.app;
    // A full record only stops the noting; the drawing itself goes on.
    if (instmanage_of(app)->instmanage_drawn_count >= INSTMANAGE_DRAWN_MAX) return;
    const int i = instmanage_of(app)->instmanage_drawn_count++;
    instmanage_of(app)->instmanage_drawn_section[i] = section;
    instmanage_of(app)->instmanage_drawn_index[i] = index;
    // Takes g.y as the top of what was drawn, so callers note a row before they move g.y past it.
    instmanage_of(app)->instmanage_drawn_y[i] = g.y;
    instmanage_of(app)->instmanage_drawn_buttons[i] = buttons;
    screen_copy_cut(instmanage_of(app)->instmanage_drawn_text[i], INSTMANAGE_DRAWN_TEXT_SIZE, text);
}

void draw_line(const sections &g, float y, theme_rgb c, const char *text) {
    draw_text_align(g.app->fonts.font, g.x0, y, c.r, c.g, c.b, DRAW_ALIGN_LEFT, text);
}

/* A header line in text_muted; false (nothing drawn) when it does not fit. */
bool header(sections &g, int section, const char *text) {
    // g.y moves only when the header was drawn, so a refused header takes no room.
    if (!fits(g, g.lh)) return false;
    draw_line(g, g.y, theme_color(theme_slot::text_muted), text);
    note_drawn(g, section, -1, 0, text);
    g.y += g.lh + g.m.label_gap;
    return true;
}

// The label also sets the button's width: shape_row measures this text and row_button draws it, so
// the drawn and the clickable area agree.
const char *button_label(unsigned button) {
    switch (button) {
        case INSTMANAGE_BUTTON_BAN:
            return "Ban";
        case INSTMANAGE_BUTTON_KICK:
            return "Kick";
        case INSTMANAGE_BUTTON_ROLE:
            return "Role";
        case INSTMANAGE_BUTTON_UNBAN:
            return "Unban";
        case INSTMANAGE_BUTTON_REVOKE:
            return "Revoke";
        default:
            return "";
    }
}

/* The row buttons as they stand from the left. */
constexpr unsigned kRowButtons[] = {INSTMANAGE_BUTTON_ROLE, INSTMANAGE_BUTTON_KICK, INSTMANAGE_BUTTON_BAN,
                                    INSTMANAGE_BUTTON_UNBAN, INSTMANAGE_BUTTON_REVOKE};
// Sizes the rectangles of row_shape, which run parallel to kRowButtons. A new button needs an
// entry there to get a place and a case in button_label to get its text and width.
constexpr int kRowButtonCount = (int)(sizeof kRowButtons / sizeof kRowButtons[0]);
/* The most of the width a row's buttons take beside its text. */
constexpr float kButtonsBesideShare = 0.6f;

/* One row's geometry for its buttons. */
struct row_shape {
    ui_rect rect[kRowButtonCount]; /* by kRowButtons; empty when not on the row */
    float text_w;                  /* the room for the text on the first line */
    float height;
};

/* A row at row_y: the buttons at the right of the text's line while they
 * leave it most of the width; else, in a narrow window, on lines of their
 * own below the text from the left margin, where they neither cover the
 * text nor run past the window's edge. */
row_shape shape_row(const app_ctx *app, float row_y, unsigned buttons) {
    // Works the metrics out from app instead of taking them from sections, so that
    // instmanage_row_button_rect can ask for the same geometry outside the drawing.
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    const float x0 = m.margin, right = m.display_w - m.margin, u = right - x0;
    row_shape r{};
    // Counts one gap per button, which includes the gap between the text and the first button.
    // Buttons of 60, 60 and 50 with a gap of 8 give 194.
    float beside = 0;
    for (unsigned b : kRowButtons)
        if (buttons & b) beside += ui_button_width(&m, button_label(b)) + m.button_gap;
    r.height = m.button_h;
    // For the same 194, a usable width of 500 allows 300 and the buttons stay beside the text,
    // which keeps 306; a width of 120 allows 72, so they go below and the text gets the full 120.
    const bool wrapped = beside > kButtonsBesideShare * u;
    r.text_w = wrapped ? u : u - beside;
    // Beside the text, the last button ends exactly at the right margin. With right 520, beside
    // 194 and gap 8 the first starts at 334, and widths of 60, 60 and 50 end at 394, 462 and 520.
    float x = wrapped ? x0 : right - beside + m.button_gap, y = wrapped ? row_y + m.button_h + m.button_gap : row_y;
    if (wrapped) r.height += m.button_h + m.button_gap;
    for (int i = 0; i < kRowButtonCount; i++) {
        // A button that is not on the row keeps the empty rectangle from the initialisation.
        if (!(buttons & kRowButtons[i])) continue;
        const float w = ui_button_width(&m, button_label(kRowButtons[i]));
        // The x > x0 test keeps a button wider than the line from leaving an empty line above it.
        // From 20 to 140 with a gap of 8, a first button of 60 ends at 80, the second would end at
        // 148 and moves down, and a third of 50 ends beside it at 138.
        if (wrapped && x > x0 && x + w > right) {
            x = x0;
            y += m.button_h + m.button_gap;
            // The height grows with each added line, since callers use it both to test the fit and
            // to step to the next row. Buttons 30 high with a gap of 8 give 30 beside the text, 68
            // with one line below it and 106 with two.
            r.height += m.button_h + m.button_gap;
        }
        r.rect[i] = ui_rect{x, y, w, m.button_h};
        x += w + m.button_gap;
    }
    return r;
}

/* The row's text on its first line, centred on a button there, cut to
 * the room the buttons leave it. */
void row_text(const sections &g, theme_rgb c, unsigned buttons, const char *text) {
    const row_shape r = shape_row(g.app, g.y, buttons);
    // A line height of 18 in a row of 30 starts the text 6 below the row's top.
    draw_text_fit(g.app->fonts.font, g.x0, g.y + (g.row_h - g.lh) / 2, r.text_w, c.r, c.g, c.b, text);
}

/* A row button of a kind (UI_BUTTON_*): true when clicked this frame and
 * no command is awaited (a click while one is awaited is taken and does
 * nothing). */
bool row_button(sections &g, unsigned buttons, unsigned button, int kind = UI_BUTTON_SECONDARY) {
    app_ctx *app = g.app;
    // Uses the rectangle function that is also offered outside, so a click aimed at its result
    // meets the drawn button. g.y must still be the top of the row.
    const ui_rect r = instmanage_row_button_rect(app, g.y, buttons, button);
    if (!ui_button_kind(app->fonts.font, r.x, r.y, r.w, r.h, button_label(button), &app->ui_mouse, kind)) return false;
    // Uses the click up, so that no control drawn later in this frame takes it as well.
    app->ui_mouse.clicked = 0;
    return !instmanage_of(app)->instmanage_request;
}

/* Keeps the request id of a command the client took: its answer is
 * awaited. */
void mark_busy(app_ctx *app, int posted) {
    // Must follow the post directly, as it reads the client's last request id. A command the
    // client refused leaves the id as it was, so the buttons go on working.
    if (posted == 0) instmanage_of(app)->instmanage_request = kestrune_client_last_request(app->client);
}

void draw_description(sections &g) {
    if (!g.inst->description[0]) return;
    char text[INSTANCE_DESCRIPTION_MAX * 3 + 1];
    descriptor_text_display(g.inst->description, text, sizeof text);
    // The text is tested again after conversion, as the converted form is what gets drawn. Without
    // text or room g.y stays put and the members begin here.
    if (!text[0] || !fits(g, g.lh)) return;
    const theme_rgb m = theme_color(theme_slot::text_muted);
    draw_text_fit(g.app->fonts.font, g.x0, g.y, g.right - g.x0, m.r, m.g, m.b, text);
    note_drawn(g, INSTMANAGE_SECTION_DESCRIPTION, -1, 0, text);
    g.y += g.lh + g.m.spacing;
}

void draw_members(sections &g, const user_id *ids, const uint8_t *roles, size_t count) {
    app_ctx *app = g.app;
    char line[96];
    // The number is that of the rows kept, so it stops at INSTMANAGE_MEMBERS_MAX however many the
    // answer held.
    snprintf(line, sizeof line, "Members \xE2\x80\x94 %zu explicit%s", count,
             (g.inst->flags & kFlagOpen) ? kOpenSuffix : "");
    header(g, INSTMANAGE_SECTION_MEMBERS_HEADER, line);
    const theme_rgb t = theme_color(theme_slot::text);
    for (size_t i = 0; i < count; i++) {
        // The own id counts only while signed in. It takes Ban and Kick off the user's own row;
        // Role stays there when the permission allows it.
        const bool own = app->signed_in && ids[i] == app->own_user_id;
        unsigned buttons = 0;
        if (g.can_ban && !own) buttons |= INSTMANAGE_BUTTON_BAN;
        if (g.can_kick && !own) buttons |= INSTMANAGE_BUTTON_KICK;
        if (g.can_role) buttons |= INSTMANAGE_BUTTON_ROLE;
        // Measured before anything is drawn, so that a row appears whole with its buttons or not
        // at all.
        const float height = shape_row(app, g.y, buttons).height;
        if (!fits(g, height)) break;
        char text[INSTMANAGE_DRAWN_TEXT_SIZE];
        instmanage_member_text(app, ids[i], roles[i], text, sizeof text);
        row_text(g, t, buttons, text);
        // The order of these three tests does not place the buttons; kRowButtons does that, with
        // Role leftmost.
        if ((buttons & INSTMANAGE_BUTTON_BAN) && row_button(g, buttons, INSTMANAGE_BUTTON_BAN, UI_BUTTON_DANGER))
            mark_busy(app, kestrune_client_instance_moderate(app->client, g.inst->id.b, ids[i].b, kBan));
        if ((buttons & INSTMANAGE_BUTTON_KICK) && row_button(g, buttons, INSTMANAGE_BUTTON_KICK, UI_BUTTON_DANGER))
            mark_busy(app, kestrune_client_instance_moderate(app->client, g.inst->id.b, ids[i].b, kKick));
        // A click asks for the role after the one shown. The row itself is not changed here and
        // shows the old role until a new list is taken.
        if ((buttons & INSTMANAGE_BUTTON_ROLE) && row_button(g, buttons, INSTMANAGE_BUTTON_ROLE))
            mark_busy(app, kestrune_client_instance_set_member_role(app->client, g.inst->id.b, ids[i].b,
                                                                    instmanage_next_role(roles[i])));
        note_drawn(g, INSTMANAGE_SECTION_MEMBER, (int)i, buttons, text);
        g.y += height + g.row_gap;
    }
}

void draw_banned(sections &g, const user_id *ids, size_t count) {
    // The header comes only with at least one row and the right to ban, unlike the members' and
    // invites' headers, which also stand over an empty list.
    if (count == 0 || !g.can_ban || !header(g, INSTMANAGE_SECTION_BANNED_HEADER, "Banned")) return;
    app_ctx *app = g.app;
    const theme_rgb m = theme_color(theme_slot::text_muted);
    for (size_t i = 0; i < count; i++) {
        const float height = shape_row(app, g.y, INSTMANAGE_BUTTON_UNBAN).height;
        if (!fits(g, height)) break;
        // Holds the first four id bytes as eight hex digits and the NUL: 0a 1b 2c 3d reads
        // "0a1b2c3d". Unban still sends the whole id.
        char text[12];
        const uint8_t *id = ids[i].b;
        snprintf(text, sizeof text, "%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
        row_text(g, m, INSTMANAGE_BUTTON_UNBAN, text);
        if (row_button(g, INSTMANAGE_BUTTON_UNBAN, INSTMANAGE_BUTTON_UNBAN))
            mark_busy(app, kestrune_client_instance_moderate(app->client, g.inst->id.b, ids[i].b, kUnban));
        note_drawn(g, INSTMANAGE_SECTION_BANNED, (int)i, INSTMANAGE_BUTTON_UNBAN, text);
        g.y += height + g.row_gap;
    }
}

void draw_invites(sections &g) {
    app_ctx *app = g.app;
    const instmanage_state *r = instmanage_of(app);
    // A count of -1 (no answer yet, or the request failed) draws nothing, while an answer without
    // invites draws the header with 0.
    if (!g.can_invites || !app->client || r->instmanage_invite_count < 0) return;
    const kestrune_invite_entry *invites = r->instmanage_invites;
    const size_t count = (size_t)std::min(r->instmanage_invite_count, INSTMANAGE_INVITES_MAX);
    char line[32];
    snprintf(line, sizeof line, "Invites \xE2\x80\x94 %zu", count);
    header(g, INSTMANAGE_SECTION_INVITES_HEADER, line);
    const theme_rgb t = theme_color(theme_slot::text);
    for (size_t i = 0; i < count; i++) {
        const float height = shape_row(app, g.y, INSTMANAGE_BUTTON_REVOKE).height;
        if (!fits(g, height)) break;
        const kestrune_invite_entry &inv = invites[i];
        // The longest text is 47 bytes: 8 digits, 3 for the ellipsis, 7 for "  uses ", 10 for the
        // count, 10 and 9 for the two notes. Revoke sends the whole key, not the four bytes shown.
        char text[64];
        snprintf(text, sizeof text, "%02x%02x%02x%02x\xE2\x80\xA6  uses %u%s%s", inv.invite_key[0], inv.invite_key[1],
                 inv.invite_key[2], inv.invite_key[3], inv.use_count, inv.use_limit ? " (limited)" : "",
                 inv.expiry ? ", expires" : "");
        row_text(g, t, INSTMANAGE_BUTTON_REVOKE, text);
        if (row_button(g, INSTMANAGE_BUTTON_REVOKE, INSTMANAGE_BUTTON_REVOKE, UI_BUTTON_DANGER))
            mark_busy(app, kestrune_client_revoke_invite(app->client, g.inst->id.b, inv.invite_key));
        note_drawn(g, INSTMANAGE_SECTION_INVITE, (int)i, INSTMANAGE_BUTTON_REVOKE, text);
        g.y += height + g.row_gap;
    }
}

void draw_sections(app_ctx *app, const instance_descriptor *inst) {
    sections g{};
    g.app = app;
    g.inst = inst;
    g.m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    g.lh = screen_line_height(app);
    g.x0 = g.m.margin;
    g.right = g.m.display_w - g.m.margin;
    /* Below the form's last line: a status of several lines pushes the
     * sections down, none is drawn over. */
    g.y = instmanage_of(app)->instmanage_form_bottom;
    g.bottom = g.m.display_h - g.m.margin;
    g.row_h = g.m.button_h;
    g.row_gap = g.m.button_gap;
    // Asked again each frame from the current roles, so a right that is lost takes its buttons
    // away with the next frame.
    g.can_role = perm_can_manage(MANAGE_ROLE, inst->role, app->own_role) != 0;
    g.can_ban = perm_can_manage(MANAGE_BAN, inst->role, app->own_role) != 0;
    g.can_kick = perm_can_manage(MANAGE_KICK, inst->role, app->own_role) != 0;
    g.can_invites = perm_can_manage(MANAGE_INVITES, inst->role, app->own_role) != 0;
    // The record covers one frame only, so it is emptied before the first section is noted.
    instmanage_of(app)->instmanage_drawn_count = 0;

    draw_description(g);
    const instmanage_state *r = instmanage_of(app);
    /* A list still held for another instance is not this one's. */
    if (app->client && r->instmanage_member_count >= 0 && r->instmanage_members_of == inst->id) {
        draw_members(g, r->instmanage_member_ids, r->instmanage_member_roles,
                     (size_t)std::min(r->instmanage_member_count, INSTMANAGE_MEMBERS_MAX));
        // The lower bound matters because of the conversion: a count of -1 turned into size_t
        // would become a huge number of rows.
        draw_banned(g, r->instmanage_banned_ids,
                    (size_t)std::clamp(r->instmanage_banned_count, 0, INSTMANAGE_BANNED_MAX));
    }
    draw_invites(g);
}

}  // namespace

// Turns the typed list into names parted by single newlines and returns their number. " News, ,
// Art " gives "News\nArt" and 2: blanks around a name and empty entries go, blanks inside a name
// stay, and repeated names are kept. A NULL field gives an empty text and 0.
size_t instmanage_categories_text(const char *field, char *out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    if (!field) return 0;
    auto separator = [](char c) { return c == ',' || c == '\n' || c == '\r'; };
    size_t names = 0, used = 0;
    const char *p = field;
    // Names past INSTMANAGE_CATEGORIES_MAX are left out without a sign in the result.
    while (*p && names < INSTMANAGE_CATEGORIES_MAX) {
        while (*p == ' ' || separator(*p))
            p++;
        const char *start = p;
        while (*p && !separator(*p))
            p++;
        size_t n = (size_t)(p - start);
        while (n > 0 && start[n - 1] == ' ')
            n--;
        // Happens only at the end of the text, after trailing blanks or separators; the loop
        // condition then ends the walk.
        if (n == 0) continue;
        // Limits one name's bytes without splitting a character. When no whole character is left,
        // the name is dropped below.
        n = q_utf8_cut(start, n, INSTMANAGE_CATEGORY_BYTES);
        if (n == 0) continue;
        const size_t sep = used ? 1 : 0;
        // A name that does not fit whole ends the list, and the names before it stay. With a size
        // of 10 and "News\nArt" (8 bytes) in place, a separator and one more letter reach 10 and
        // are refused, as the NUL needs the last byte.
        if (used + sep + n >= size) break;
        if (sep) out[used] = '\n';
        memcpy(out + used + sep, start, n);
        used += sep + n;
        out[used] = 0;
        names++;
    }
    return names;
}

// Goes round member, moderator, admin and back to member, so one button reaches each role. A role
// value unknown here also leads to member.
uint8_t instmanage_next_role(uint8_t role) {
    switch (role) {
        case ROLE_MEMBER:
            return ROLE_MODERATOR;
        case ROLE_MODERATOR:
            return ROLE_ADMIN;
        default:
            return ROLE_MEMBER;
    }
}

void instmanage_member_text(app_ctx *app, const user_id &id, uint8_t role, char *out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (!app) return;
    const char *suffix = role == ROLE_ADMIN ? " (admin)" : role == ROLE_MODERATOR ? " (mod)" : "";
    const bool own = app->signed_in && id == app->own_user_id;
    /* named as every other screen names the person */
    char name[KC_PERSON_NAME_SIZE] = "";
    // A result other than 1 empties the buffer, so that whatever the call left there is not shown
    // and the next source is tried: the typed login for the user's own row, then the first four id
    // bytes.
    if (!app->client || kestrune_client_user_name(app->client, id, nullptr, name, sizeof name) != 1) name[0] = 0;
    if (!name[0] && own) screen_copy_cut(name, sizeof name, text_line_str(&app->login_user));
    if (!name[0]) snprintf(name, sizeof name, KC_UNKNOWN_MEMBER_FORMAT, id.b[0], id.b[1], id.b[2], id.b[3]);
    char text[KC_PERSON_NAME_SIZE + 32];
    snprintf(text, sizeof text, "%s%s%s", name, own ? INSTMANAGE_YOU_SUFFIX : "", suffix);
    screen_copy_cut(out, size, text);
}

// Does nothing while another command is awaited, so a second press of the button or Enter cannot
// send the list twice.
void instmanage_save_categories(app_ctx *app) {
    if (!app || !app->gui || window_of(app) < 0 || instmanage_of(app)->instmanage_field < 0 || !app->client ||
        instmanage_of(app)->instmanage_request)
        return;
    const instance_descriptor *inst = current_instance(app);
    if (!inst) return;
    /* The role that offered this screen may have gone while it stayed
     * open: asked as the directory gives it now. */
    if (!perm_can_manage(kManageInstance, inst->role, app->own_role)) {
        status_set(app, STATUS_ERROR, kCategoriesRefused);
        return;
    }
    // An emptied field is not refused: it is sent as an empty list. The returned number of names
    // is not needed for that.
    char list[INSTMANAGE_CATEGORIES_SIZE];
    (void)instmanage_categories_text(q_gui_textarea_get_text(app->gui, instmanage_of(app)->instmanage_field), list,
                                     sizeof list);
    // When the client does not take the command, the awaited id stays 0 and the user can press the
    // button again.
    if (kestrune_client_set_instance_categories(app->client, inst->id.b, list) != 0) {
        status_set(app, STATUS_ERROR, INSTMANAGE_NOT_CONNECTED_TEXT);
        return;
    }
    // From here on the row buttons do nothing either, as they test the same id.
    instmanage_of(app)->instmanage_request = kestrune_client_last_request(app->client);
    status_set(app, STATUS_INFO, INSTMANAGE_SAVING_TEXT);
}

void instmanage_save_cb(int id, void *user_data) {
    (void)id;
    instmanage_save_categories(static_cast<app_ctx *>(user_data));
}

void instmanage_back_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    if (!app) return;
    // Stops waiting, so that the buttons are not held up on the next visit. A command the client
    // already took is not withdrawn by this.
    instmanage_of(app)->instmanage_request = 0;
    app->screen = SCREEN_ROSTER;
}

// Runs after the build, after a new title and in each frame, so it works only from stored ids and
// the current display size and may be repeated freely.
void instmanage_layout(app_ctx *app) {
    instmanage_state *r = instmanage_of(app);
    if (!r || !app->gui || window_of(app) < 0) return;
    Q_GUI_CTX *gui = app->gui;
    const float W = (float)app->display_w, H = (float)app->display_h;
    window_fill_display(gui, window_of(app), W, H, 0, 0);
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, W, H);
    // The header is put together again from the ids kept at the build; -1 marks each action slot
    // as having no button.
    ui_header h{};
    h.window = window_of(app);
    h.back = r->instmanage_back_button;
    h.title = r->instmanage_title_label;
    for (int &id : h.actions)
        id = -1;
    ui_column c;
    // The general title stands in until fill_categories has set one with the instance's name.
    ui_column_begin(&c, &m, ui_header_place(&h, gui, &m, r->instmanage_title[0] ? r->instmanage_title : kTitle));
    ui_column_place_field(&c, gui, r->instmanage_prompt_label, r->instmanage_field, 0);
    ui_column_place_buttons(&c, gui, &r->instmanage_save_button, 1, 0);
    /* An empty status line takes no room: the sections follow the form. */
    const float before = c.y;
    (void)ui_column_place_status(&c, gui, r->instmanage_status_label, app->status_kind, app->status_text);
    if (!app->status_text[0]) c.y = before;
    // draw_sections starts at this height, so a status text that grew or went moves the sections
    // in the same frame.
    r->instmanage_form_bottom = c.y;
}

// row_y is the top of the row, as kept in instmanage_drawn_y, and button is one single bit: a mask
// of two matches no entry and gives the empty rectangle.
ui_rect instmanage_row_button_rect(const app_ctx *app, float row_y, unsigned buttons, unsigned button) {
    if (!app || !(buttons & button)) return ui_rect{0, 0, 0, 0};
    const row_shape r = shape_row(app, row_y, buttons);
    for (int i = 0; i < kRowButtonCount; i++)
        if (kRowButtons[i] == button) return r.rect[i];
    return ui_rect{0, 0, 0, 0};
}

int instmanage_take(app_ctx *app, kc_event *ev) {
    instmanage_state *r = instmanage_of(app);
    // An event without a request id is turned away first, because 0 in the record means that
    // nothing is awaited and the two would compare equal.
    if (!r || !ev || !ev->request) return 0;
    if (ev->kind == KC_EVENT_INSTANCE_MEMBERS && ev->request == r->instmanage_members_request) {
        // Cleared on failure too, so that the screen stops counting as loading. The counts then
        // stay at -1 and no list is drawn.
        r->instmanage_members_request = 0;
        if (ev->result == 0) {
            const kc_event_instance_member *rows = static_cast<const kc_event_instance_member *>(ev->data);
            int members = 0, banned = 0;
            for (size_t i = 0; rows && i < ev->count; i++) {
                // Splits one answer into two lists, each filled from 0 in the order received: five
                // rows of which two are banned give three members and two bans. Rows past a list's
                // limit are dropped, while the other list can still fill.
                if (!rows[i].banned && members < INSTMANAGE_MEMBERS_MAX) {
                    r->instmanage_member_ids[members] = rows[i].user_id;
                    r->instmanage_member_roles[members++] = rows[i].role;
                } else if (rows[i].banned && banned < INSTMANAGE_BANNED_MAX) {
                    r->instmanage_banned_ids[banned++] = rows[i].user_id;
                }
            }
            // Remembers which instance the rows belong to; draw_sections compares it with the
            // current one before showing them.
            r->instmanage_members_of = instance_id::from(ev->subject);
            r->instmanage_member_count = members;
            r->instmanage_banned_count = banned;
        }
    } else if (ev->kind == KC_EVENT_INVITES && ev->request == r->instmanage_invites_request) {
        r->instmanage_invites_request = 0;
        if (ev->result == 0) {
            const size_t n = std::min<size_t>(ev->count, INSTMANAGE_INVITES_MAX);
            // Skipped for an empty answer, since memcpy must not be given a null pointer even for
            // 0 bytes.
            if (n) memcpy(r->instmanage_invites, ev->data, n * sizeof r->instmanage_invites[0]);
            r->instmanage_invite_count = (int)n;
        }
    } else {
        return 0;
    }
    // Only after the rows were copied, as the event's data is not to be used past this. The result
    // 1 tells the caller that the event is used up; with 0 it is left untouched.
    kc_event_release(ev);
    return 1;
}

void instmanage_frame(app_ctx *app) {
    if (!app) return;
    const instance_descriptor *inst = current_instance(app);
    // The current instance can go away while the screen is open, so it is looked up each frame and
    // its absence leads back to the roster.
    if (!inst) {
        app->screen = SCREEN_ROSTER;
        return;
    }
    if (!app->gui) return;
    if (window_of(app) < 0) instmanage_build(app);
    if (window_of(app) < 0) return;
    if (instmanage_of(app)->instmanage_refresh) {
        // Set before asking, so that a refusal, or having no client yet, leaves the mark for the
        // following frames.
        instmanage_of(app)->instmanage_request_pending = 1;
        request_lists(app, inst);
        fill_categories(app, inst);
        instmanage_of(app)->instmanage_refresh = 0;
    } else if (instmanage_of(app)->instmanage_request_pending) {
        // A repeated attempt asks only for the lists. The field is left alone, because the user
        // may already be typing in it.
        request_lists(app, inst);
    }
    /* The status line changes between frames: placed again with it. */
    instmanage_layout(app);
    q_gui_draw(app->gui);
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    ui_header_draw_rule(app->gui, window_of(app), &m);
    // Comes after the toolkit's drawing, since the sections are not widgets and would otherwise be
    // painted over by the window.
    draw_sections(app, inst);
}

namespace {

void instmanage_open(app_ctx *app) {
    // Only marks the work; the next frame asks for the lists and fills the field, once the window
    // is sure to exist.
    instmanage_of(app)->instmanage_refresh = 1;
    // Keeps the name of the instance shown before from appearing until the new title is set.
    instmanage_of(app)->instmanage_title[0] = 0;
    app->status_text[0] = 0;
    app->screen = SCREEN_INSTMANAGE;
}

void instmanage_init(app_ctx *app) {
    instmanage_state *r = instmanage_of(app);
    if (!r) return;
    // The ids start at -1 because the code takes a value below 0 as no widget;
    // instmanage_save_categories tests the field's id this way.
    r->instmanage_title_label = r->instmanage_back_button = r->instmanage_prompt_label = -1;
    r->instmanage_field = r->instmanage_save_button = r->instmanage_status_label = -1;
    r->instmanage_member_count = r->instmanage_banned_count = r->instmanage_invite_count = -1;
}

/* The member list and the invites it asked for, until they came. */
int instmanage_loading(app_ctx *app) {
    const instmanage_state *r = instmanage_of(app);
    // The refresh mark counts too, so the screen reads as loading between its opening and its
    // first frame. An awaited command does not count.
    return r->instmanage_refresh || r->instmanage_request_pending || r->instmanage_members_request != 0 ||
           r->instmanage_invites_request != 0;
}

}  // namespace

// Can give NULL, which the build, the layout, the take hook and the init hook test for before they
// use the record.
instmanage_state *instmanage_of(app_ctx *app) {
    return static_cast<instmanage_state *>(app_screen_state(app, SCREEN_INSTMANAGE, sizeof(instmanage_state)));
}

const instmanage_state *instmanage_of(const app_ctx *app) { return instmanage_of(const_cast<app_ctx *>(app)); }

// Enter runs the same function as the "Save categories" button, so both keep the same checks.
const screen_module instmanage_module = {
    .screen = SCREEN_INSTMANAGE,
    .goto_name = "instmanage",
    .window_name = "instmanage",
    .window_owner = SCREEN_INSTMANAGE,
    .is_form = 1,
    .open = instmanage_open,
    .frame = instmanage_frame,
    .layout = instmanage_layout,
    .enter = instmanage_save_categories,
    .back = screen_back_home,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = instmanage_take,
    .init = instmanage_init,
    .release = nullptr,
    .loading = instmanage_loading,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
