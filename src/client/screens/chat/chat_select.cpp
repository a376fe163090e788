/* Selecting and acting on one message of the chat view: the text
 * selection with its handles and toolbar, the hover bar beside a bubble,
 * the action menu and the reply swipe. The requests of the main loop come
 * in through app_ctx and live one frame; what acts on a click clears it.
 *
 * Copies of message records kept here (the selection's, the menu's, the
 * swipe's) are plain texts the user can already see; they hold no blob
 * keys (file and link records are decoded and wiped where they are used). */
#include "chat_select.h"

#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "chat_actions.h"
#include "chat_composer.h"
#include "chat_view.h"
#include "content_records.h"
#include "draw_kit.h"
#include "emoji_atlas.h"
#include "emoji_picker_screen.h"
#include "md_render.h"
#include "md_resolver.h"
#include "message_records.h"
#include "msg_copy_text.h"
#include "pack_store.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "screen_kit.h"
#include "theme.h"
#include "wire_kinds.h"

namespace {

/* The hover bar's labels. */
constexpr char kReact[] = "+";
constexpr char kReply[] = "\xE2\x86\xA9";
constexpr char kPlusOne[] = "+1";
constexpr char kDelete[] = "\xC3\x97";
constexpr char kEdit[] = "\xE2\x9C\x8E";
constexpr char kAt[] = "@";
/* The hover bar's buttons show glyphs: their names, said in their
 * tooltips and to the keyboard. */
constexpr char kReactTip[] = "React";
constexpr char kReplyTip[] = "Reply";
constexpr char kQuickTip[] = "Quick reaction";
constexpr char kDeleteTip[] = "Delete";
constexpr char kEditTip[] = "Edit";
constexpr char kAtTip[] = "Message the sender";
/* The menu's labels by action number (the quick reaction has none). */
constexpr const char *kMenuLabels[CHAT_MENU_ITEMS] = {"Copy", "Reply", "React", "", "Edit", "Delete", "Message"};
/* The quick-reaction item's width beyond its 40 s (times s). */
constexpr float kQuickItemExtra = 12.0f;
/* A member name's buffer (64 bytes and the terminator). */
constexpr size_t kNameSize = 65;

// Gives 0 without a loaded font or with a null text, so bar and menu layouts can still be
// computed.
float text_width(const app_ctx *app, const char *text) {
    return app->fonts.font && text ? (float)q_gui_text_width(app->fonts.font, text) : 0.0f;
}

// A message is identified by conversation, sender, sender's device and id together; a match on
// fewer of these could pick another message.
bool is_msg(const chat_delete_target &key, const ms_msg_view *msg) {
    return key.msg_id == msg->msg_id && key.conv == msg->conv_id && key.sender == msg->sender &&
           memcmp(key.device, msg->sender_device, 32) == 0;
}

bool same_msg(const ms_msg_view *a, const ms_msg_view *b) {
    return a->msg_id == b->msg_id && a->conv_id == b->conv_id && a->sender == b->sender &&
           memcmp(a->sender_device, b->sender_device, 32) == 0;
}

chat_delete_target key_of(const ms_msg_view *msg) {
    chat_delete_target k;
    k.conv = msg->conv_id;
    k.sender = msg->sender;
    memcpy(k.device, msg->sender_device, 32);
    k.msg_id = msg->msg_id;
    return k;
}

// All four edges count as inside, so a point on the border shared by two rectangles is in both.
// Callers clear a press once it is taken so that only one item acts on it.
bool in_rect(float x, float y, float w, float h, float px, float py) {
    return px >= x && px <= x + w && py >= y && py <= y + h;
}

// Width 0 is the mark for "no handle": the press test and the overlay registration both skip such
// a rectangle.
void hide_handles(app_ctx *app) {
    for (auto &r : chat_of(app)->sel_handle_rects)
        r[2] = 0.0f;
}

// Clears the left and the context click together, so nothing run later in the same frame acts on
// them again.
void use_click(app_ctx *app) {
    app->ui_mouse.clicked = 0;
    app->ui_mouse.context_click = 0;
}

// Sets up a render context in the caller's storage, for measuring and copying the selected text
// outside the list pass, where no context is handed in.
md_ctx *renderer(app_ctx *app, md_ctx *md) {
    memset(md, 0, sizeof *md);
    return md_ctx_init(md, app, md_state_get(app));
}

/* Makes msg the selection with both ends at index; the action menu
 * closes. */
void take_selection(app_ctx *app, const ms_msg_view *msg, int own, int markup, const char *text, float bubble_y,
                    uint64_t index) {
    chat_of(app)->sel_active = 1;
    chat_of(app)->sel_dragging = 0;
    chat_of(app)->sel_key = key_of(msg);
    chat_of(app)->sel_markup = markup;
    // This copy is what later passes compare with the bubble's current text to notice an edit, and
    // what copying reads after the list has been drawn.
    screen_copy_cut(chat_of(app)->sel_text, sizeof chat_of(app)->sel_text, text);
    chat_of(app)->sel_msg = *msg;
    chat_of(app)->sel_own = own;
    chat_of(app)->sel_bubble_y = bubble_y;
    // Equal ends mean an empty selection. The caller then widens it to a word or the whole text,
    // or lets a drag move sel_end.
    chat_of(app)->sel_anchor = chat_of(app)->sel_end = index;
    chat_of(app)->action_menu_open = 0;
}

void open_menu(app_ctx *app, const ms_msg_view *msg, int own, float anchor_y) {
    // The menu keeps its own copy of the record, since it is drawn and run after the list pass, in
    // later frames too.
    chat_of(app)->action_menu_msg = *msg;
    chat_of(app)->action_menu_own = own;
    chat_of(app)->action_menu_anchor_y = anchor_y;
    // Remembered so that chat_action_menu can close the menu once the list has scrolled away from
    // the place where it was opened.
    chat_of(app)->action_menu_scroll = chat_of(app)->chat_scroll;
    chat_of(app)->action_menu_open = 1;
}

void react_with_picker(app_ctx *app, const ms_msg_view *msg) {
    emoji_reaction_target &t = emoji_picker_of(app)->reaction_target;
    t.active = 1;
    t.conv = msg->conv_id;
    t.sender = msg->sender;
    memcpy(t.device, msg->sender_device, 32);
    t.msg_id = msg->msg_id;
    // The call is a toggle: without this test a picker that is already open would be closed
    // instead of taking the new target.
    if (!emoji_picker_is_open(app)) emoji_picker_toggle(app);
}

/* Adds or takes back the user's quick reaction. */
void quick_toggle(app_ctx *app, const ms_msg_view *msg) {
    if (!app->client || !app->quick_reaction[0]) return;
    // The present state is read first because the request carries its opposite: reacted 0 sends 1
    // to add, reacted 1 sends 0 to take back.
    const int reacted = chat_quick_reacted(app, msg);
    (void)kestrune_client_send_reaction(app->client, msg->conv_id.b, msg->sender.b, msg->sender_device, msg->msg_id,
                                        app->quick_reaction, !reacted);
}

void ask_delete(app_ctx *app, const ms_msg_view *msg) {
    const chat_delete_target target = key_of(msg);
    chat_ask_delete_message(app, &target);
}

/* The row the chat list is drawing when msg is its message (what the
 * bubble shows beside it was read with it), else NULL. */
const kestrune_chat_row *list_row(const app_ctx *app, const ms_msg_view *msg) {
    // Compares addresses, not contents. The copies kept for the menu and the swipe therefore never
    // match, and their callers ask the client instead.
    const kestrune_chat_row *row = chat_of(app)->chat_row;
    return row && &row->msg == msg ? row : nullptr;
}

bool may_delete(app_ctx *app, const ms_msg_view *msg) {
    if (!app->client) return false;
    // While the list draws, the answer read with the row is used, which spares a client call for
    // each hovered bubble. The menu's copy has no row and takes the call below.
    if (const kestrune_chat_row *row = list_row(app, msg)) return row->may_modify == 1;
    return kestrune_client_can_modify_message(app->client, msg->conv_id.b, msg->sender.b) == 1;
}

bool may_edit(const ms_msg_view *msg, int own) {
    // The length test guarantees that a reply holds its whole head, which start_edit skips to
    // reach the reply's own text.
    return own && (msg->type == CONTENT_TEXT || (msg->type == CONTENT_REPLY && msg->text_len >= CHAT_REPLY_HEAD));
}

/* Edits an own text message or reply in the composer: its text (a reply's
 * own, without what it quotes) with the cursor at the end, a reply in
 * progress dropped, the composer focused. */
void start_edit(app_ctx *app, const ms_msg_view *msg) {
    chat_of(app)->edit_active = 1;
    memcpy(chat_of(app)->edit_device_key, msg->sender_device, sizeof chat_of(app)->edit_device_key);
    chat_of(app)->edit_msg_id = msg->msg_id;
    // The composer serves either an edit or a reply, so starting the one ends the other.
    chat_of(app)->reply_active = 0;
    char text[MS_TEXT_MAX + 1];
    (void)chat_stored_text(msg, msg->type == CONTENT_REPLY ? CHAT_REPLY_HEAD : 0, text);
    composer_set_text(&chat_of(app)->chat_composer, text);
    chat_of(app)->chat_composer.focused = 1;
}

/* The quick reaction's pack entry, or NULL. */
const pack_entry *quick_entry(const app_ctx *app) {
    // Callers have a fallback for NULL: the hover bar shows a text label and the menu measures the
    // reaction's code as text.
    if (!app->pack_emoji || !app->quick_reaction[0]) return nullptr;
    return pack_lookup(app->pack_emoji, app->quick_reaction);
}

/* Runs a menu item on the menu's message. */
void menu_run(app_ctx *app, int action) {
    // The menu is already closed when this runs. Closing only clears the open flag, so the record
    // and the own flag are still valid here.
    const ms_msg_view *msg = &chat_of(app)->action_menu_msg;
    const int own = chat_of(app)->action_menu_own;
    switch (action) {
        case CHAT_MENU_COPY:
            chat_copy_message(app, msg);
            break;
        case CHAT_MENU_REPLY:
            chat_set_reply(app, msg, own);
            break;
        case CHAT_MENU_REACT:
            react_with_picker(app, msg);
            break;
        case CHAT_MENU_QUICK:
            quick_toggle(app, msg);
            break;
        case CHAT_MENU_EDIT:
            start_edit(app, msg);
            break;
        case CHAT_MENU_DELETE:
            ask_delete(app, msg);
            break;
        case CHAT_MENU_MESSAGE:
            chat_message_sender(app, msg);
            break;
        default:
            break;
    }
}

// Shared by the selection toolbar and the action menu. The corners grow with the scale s, the
// border stays 1 wide.
void draw_bar_panel(float x, float y, float w, float h, float s) {
    al_draw_filled_rounded_rectangle(x, y, x + w, y + h, 8 * s, 8 * s, theme_al_color(theme_slot::panel));
    al_draw_rounded_rectangle(x, y, x + w, y + h, 8 * s, 8 * s, theme_al_color(theme_slot::rule), 1);
}

}  // namespace

/* ---- from the main loop ---- */

int chat_select_press(app_ctx *app, int x, int y, double now) {
    // Returns 1 when the selection takes the press, 0 when it is left to the caller. An open menu
    // or a pending back question keeps the text beneath from being selected.
    if (!app || chat_of(app)->action_menu_open || app->back_ask != BACK_ASK_NONE) return 0;
    if (chat_of(app)->sel_active) {
        // Handles are tested before the overlay rectangles below, because they are registered
        // there themselves and would otherwise be refused as covered.
        for (int i = 0; i < 2; i++) {
            const float *r = chat_of(app)->sel_handle_rects[i];
            if (r[2] <= 0 || !in_rect(r[0], r[1], r[2], r[3], (float)x, (float)y)) continue;
            chat_of(app)->sel_dragging = 1;
            chat_of(app)->sel_press_on_text = 1;
            /* Handle 0 stands at the start, 1 at the end: the grabbed one
             * becomes the moving end. */
            const uint64_t lo = std::min(chat_of(app)->sel_anchor, chat_of(app)->sel_end);
            const uint64_t hi = std::max(chat_of(app)->sel_anchor, chat_of(app)->sel_end);
            // With anchor 12 and end 5, grabbing handle 0 keeps 12 fixed and moves 5; grabbing
            // handle 1 keeps 5 fixed and moves 12. The order in which the text was first selected
            // does not matter.
            chat_of(app)->sel_anchor = i == 0 ? hi : lo;
            chat_of(app)->sel_end = i == 0 ? lo : hi;
            // The handle hangs below its line, so the distance from the middle of that line is
            // kept and subtracted during the drag. With a line height of 20 and a point at y 100,
            // the rectangle starts at 120 and the middle is 110; a press at 130 gives 20, and the
            // lookup starts at 110.
            chat_of(app)->sel_handle_offset = (float)y - (r[1] - screen_line_height(app) / 2);
            return 1;
        }
    }
    // The rectangles tested here were collected by the latest list pass. Text lying under a
    // toolbar or menu does not take the press.
    if (!hitrects_contains(&chat_of(app)->sel_text_rects, x, y) ||
        hitrects_contains(&chat_of(app)->overlay_rects, x, y))
        return 0;
    const bool again = now - chat_of(app)->sel_count_time < CHAT_CLICK_INTERVAL &&
                       abs(x - chat_of(app)->sel_count_x) <= CHAT_CLICK_SLOP &&
                       abs(y - chat_of(app)->sel_count_y) <= CHAT_CLICK_SLOP;
    // Quick presses count 1, 2, 3 and then stay at 3, so a fourth one keeps selecting the whole
    // text instead of starting over.
    chat_of(app)->sel_click_count = again ? std::min(chat_of(app)->sel_click_count, 2) + 1 : 1;
    // The press is only noted here. chat_text_select turns it into a character index in the list
    // pass, where the text's position and wrap width are known.
    chat_of(app)->sel_press = 1;
    chat_of(app)->sel_press_x = (float)x;
    chat_of(app)->sel_press_y = (float)y;
    chat_of(app)->sel_press_on_text = 1;
    chat_of(app)->sel_handle_offset = 0.0f;
    // Each press becomes the reference for the next, so time and distance are measured from the
    // latest press and not from the first of a series.
    chat_of(app)->sel_count_time = now;
    chat_of(app)->sel_count_x = x;
    chat_of(app)->sel_count_y = y;
    return 1;
}

/* ---- inside the list pass ---- */

void chat_select_list_begin(app_ctx *app) {
    if (!app) return;
    // The drag reads this copy, taken before any item runs, so a change to ui_mouse during the
    // pass does not move the selection's end.
    chat_of(app)->sel_real_x = app->ui_mouse.x;
    chat_of(app)->sel_real_y = app->ui_mouse.y;
    hitrects_clear(&chat_of(app)->sel_text_rects);
    // Only the selected bubble sets this again when it is drawn. If it is scrolled out of the
    // pass, the selection survives but its handles and toolbar are not shown.
    chat_of(app)->sel_visible = 0;
    if (chat_of(app)->sel_active && chat_of(app)->sel_key.conv != app->open_conv) chat_selection_end(app);
    /* A menu left open on another conversation's message would reply to
     * it (or edit it) from this one. */
    if (chat_of(app)->action_menu_open && !app->open_conv.is(chat_of(app)->action_menu_msg.conv_id.b))
        chat_of(app)->action_menu_open = 0;
    if (chat_of(app)->swipe_reply_due) {
        // Cleared before the conversation is checked, so a swipe that no longer fits the open
        // conversation is dropped and does not fire later.
        chat_of(app)->swipe_reply_due = 0;
        if (app->client && app->open_conv.is(chat_of(app)->swipe_msg.conv_id.b))
            chat_set_reply(app, &chat_of(app)->swipe_msg, chat_of(app)->swipe_own);
    }
}

void chat_select_list_end(app_ctx *app) {
    if (!app) return;
    // Presses that no item took during the pass are dropped here; otherwise a bubble drawn in a
    // later frame at that spot would take them.
    chat_of(app)->menu_press = 0;
    chat_of(app)->sel_press = 0;
    chat_of(app)->sel_long_press = 0;
}

// Runs for each text the list draws: it registers the text's area, lets it take a pending press,
// and then, for the selected message alone, follows the drag, draws the highlight and places the
// handles. The later steps use the selection that the press has just made, so the order matters.
void chat_text_select(app_ctx *app, const ms_msg_view *msg, int own, const md_ctx *md, int markup, float x, float y,
                      float width, float height, const char *text, float bubble_y, float wrap) {
    if (!app || !msg || !md || !text) return;
    hitrects_add(&chat_of(app)->sel_text_rects, x, y, width, height);
    const emoji_pack *pack = app->pack_emoji;
    if (chat_of(app)->sel_press && in_rect(x, y, width, height, chat_of(app)->sel_press_x, chat_of(app)->sel_press_y)) {
        // Taken before anything else, so a neighbouring text whose edge touches the same point
        // cannot start a second selection.
        chat_of(app)->sel_press = 0;
        const uint64_t index =
            md_index_at(md, x, y, wrap, text, pack, markup, chat_of(app)->sel_press_x, chat_of(app)->sel_press_y);
        take_selection(app, msg, own, markup, text, bubble_y, index);
        if (chat_of(app)->sel_click_count >= 3) {
            chat_of(app)->sel_anchor = 0;
            // The end index is exclusive: for a text of 10 characters the whole is 0 to 10.
            chat_of(app)->sel_end = md_char_count(md, text, pack, markup);
        } else if (chat_of(app)->sel_click_count == 2) {
            uint64_t start = 0, end = 0;
            // When there is no word at the index, both ends stay where take_selection put them and
            // the selection is empty.
            if (md_word_at(md, text, pack, markup, index, &start, &end)) {
                chat_of(app)->sel_anchor = start;
                chat_of(app)->sel_end = end;
            }
        } else {
            // Only a single press goes on as a drag; a selected word or whole text must not shrink
            // to the pointer while the button is still down.
            chat_of(app)->sel_dragging = 1;
        }
    }
    if (chat_of(app)->sel_long_press &&
        in_rect(x, y, width, height, chat_of(app)->sel_long_press_x, chat_of(app)->sel_long_press_y)) {
        chat_of(app)->sel_long_press = 0;
        uint64_t index = md_index_at(md, x, y, wrap, text, pack, markup, chat_of(app)->sel_long_press_x,
                                     chat_of(app)->sel_long_press_y);
        take_selection(app, msg, own, markup, text, bubble_y, index);
        uint64_t start = 0, end = 0;
        if (md_word_at(md, text, pack, markup, index, &start, &end)) {
            chat_of(app)->sel_anchor = start;
            chat_of(app)->sel_end = end;
        } else {
            const uint64_t count = md_char_count(md, text, pack, markup);
            // A press past the end of a 10-character text gives index 10, which becomes 9, and 9
            // to 10 is selected. The test for 0 matters because count is unsigned and count - 1
            // would wrap around.
            if (count > 0) {
                index = std::min(index, count - 1);
                chat_of(app)->sel_anchor = index;
                chat_of(app)->sel_end = index + 1;
            }
        }
        // Counts as a single press, so a handle drag that closes the range to nothing ends the
        // selection on release.
        chat_of(app)->sel_click_count = 1;
    }
    if (!chat_of(app)->sel_active || !is_msg(chat_of(app)->sel_key, msg)) return;
    if (strcmp(text, chat_of(app)->sel_text) != 0) {
        /* The author edited it (or it went): what was selected is gone. */
        chat_selection_end(app);
        return;
    }
    if (chat_of(app)->sel_dragging) {
        // The release is noticed here, in the selected bubble's next pass. A plain click that
        // selected nothing then ends the selection.
        if (!app->ui_mouse.down) {
            chat_of(app)->sel_dragging = 0;
            if (chat_of(app)->sel_anchor == chat_of(app)->sel_end && chat_of(app)->sel_click_count <= 1) {
                chat_selection_end(app);
                return;
            }
        } else {
            // Only sel_end moves and it may pass the anchor; readers that need an order take the
            // minimum and maximum themselves.
            chat_of(app)->sel_end = md_index_at(md, x, y, wrap, text, pack, markup, (float)chat_of(app)->sel_real_x,
                                                (float)chat_of(app)->sel_real_y - chat_of(app)->sel_handle_offset);
        }
    }
    chat_of(app)->sel_visible = 1;
    chat_of(app)->sel_bubble_y = bubble_y;
    if (chat_of(app)->sel_anchor == chat_of(app)->sel_end) {
        hide_handles(app);
        return;
    }
    const uint64_t lo = std::min(chat_of(app)->sel_anchor, chat_of(app)->sel_end),
                   hi = std::max(chat_of(app)->sel_anchor, chat_of(app)->sel_end);
    md_draw_selection(md, x, y, wrap, text, pack, markup, lo, hi,
                      theme_al_color(own ? theme_slot::selection_own : theme_slot::selection));
    float p[2][2];
    if (!md_index_pos(md, x, y, wrap, text, pack, markup, lo, &p[0][0], &p[0][1]) ||
        !md_index_pos(md, x, y, wrap, text, pack, markup, hi, &p[1][0], &p[1][1])) {
        hide_handles(app);
        return;
    }
    const float s = app->ui_scale, lh = screen_line_height(app), side = CHAT_HANDLE_SIDE * s;
    for (int i = 0; i < 2; i++) {
        chat_of(app)->sel_points[i][0] = p[i][0];
        chat_of(app)->sel_points[i][1] = p[i][1];
        float *r = chat_of(app)->sel_handle_rects[i];
        // The grab area is centred under the point and starts one line below it. With a side of 24
        // and a line height of 20, the point (100, 50) gives a square from (88, 70) to (112, 94).
        r[0] = p[i][0] - side / 2;
        r[1] = p[i][1] + lh;
        r[2] = side;
        r[3] = side;
    }
    // The toolbar is placed from the start of the range, which is the upper end whichever way the
    // user dragged.
    chat_of(app)->sel_toolbar_anchor[0] = p[0][0];
    chat_of(app)->sel_toolbar_anchor[1] = p[0][1];
}

void chat_bubble_hover_bar(app_ctx *app, const ms_msg_view *msg, float row_x, float row_w, float bubble_x,
                           float bubble_y, float bubble_h, float bubble_w, int own, float scale) {
    if (!app || !msg || !app->client || app->back_ask != BACK_ASK_NONE) return;
    ui_pointer &mouse = app->ui_mouse;
    // A pending menu press opens the menu of the bubble under it and is cleared at once, so that
    // one press opens one menu.
    if (chat_of(app)->menu_press &&
        in_rect(bubble_x, bubble_y, bubble_w, bubble_h, chat_of(app)->menu_press_x, chat_of(app)->menu_press_y)) {
        chat_of(app)->menu_press = 0;
        open_menu(app, msg, own, bubble_y);
    }
    const bool in_bubble = in_rect(bubble_x, bubble_y, bubble_w, bubble_h, (float)mouse.x, (float)mouse.y);
    if (mouse.context_click && in_bubble) {
        chat_copy_message(app, msg);
        // Cleared so that no item drawn later copies its own message over this one in the same
        // frame.
        mouse.context_click = 0;
    }
    /* The message the keyboard chose opens its menu by Enter, and shows
     * its bar as the pointer's does. */
    chat_state *st = chat_of(app);
    if (st->kb_row_open) {
        st->kb_row_open = 0;
        open_menu(app, msg, own, bubble_y);
    }
    // The bar shows for the whole row's width at the bubble's height, so the pointer can travel
    // from the bubble to the buttons beside it without the bar vanishing.
    if (!st->kb_row_selected && !in_rect(row_x, bubble_y, row_w, bubble_h, (float)mouse.x, (float)mouse.y)) return;
    const float m = CHAT_HOVER_SIDE * scale, y = bubble_y + (bubble_h - m) / 2;
    const ALLEGRO_FONT *font = app->fonts.font;
    int slot = 0;
    /* Draws the next slot's button; true when it was clicked. */
    auto button = [&](const char *label, const char *tip, int active, bool *drawn) {
        // Own bubbles start at slot 1, because slot 0 would lie on the bubble's own left edge; the
        // others start at slot 0, already past the right edge.
        const float x = chat_hover_slot_x(own, bubble_x, bubble_w, own ? slot + 1 : slot, m);
        // Advances even if the button does not fit in the row, so the next one does not move into
        // the place of a hidden one.
        slot++;
        *drawn = x >= row_x && x + m <= row_x + row_w;
        if (!*drawn) return false;
        if (!ui_button_tip(font, x, y, m, m, label, tip, &mouse, active)) return false;
        use_click(app);
        return true;
    };
    bool drawn = false;
    if (button(kReact, kReactTip, 0, &drawn)) react_with_picker(app, msg);
    if (button(kReply, kReplyTip, 0, &drawn)) chat_set_reply(app, msg, own);
    const pack_entry *entry = quick_entry(app);
    // Computed before the button call, which advances the slot; the emoji must be drawn at the
    // place of this button and not of the next.
    const float quick_x = chat_hover_slot_x(own, bubble_x, bubble_w, own ? slot + 1 : slot, m);
    if (button(entry ? "" : kPlusOne, kQuickTip, chat_quick_reacted(app, msg), &drawn)) quick_toggle(app, msg);
    if (drawn && entry) emoji_draw_cell(app->atlas_emoji, entry, quick_x + 3, y + 3, m - 6);
    // The permission is tested first, so a button that does not apply uses no slot and leaves no
    // gap in the bar.
    if (may_delete(app, msg) && button(kDelete, kDeleteTip, 0, &drawn)) ask_delete(app, msg);
    // Edit and the sender button share the last place: editing requires an own message, while
    // chat_can_message_sender refuses those.
    if (may_edit(msg, own)) {
        if (button(kEdit, kEditTip, 0, &drawn)) start_edit(app, msg);
    } else if (chat_can_message_sender(app, msg, own)) {
        if (button(kAt, kAtTip, 0, &drawn)) chat_message_sender(app, msg);
    }
}

// Returns 1 only when it has shifted the transform and filled saved. Then chat_swipe_item_end must
// follow the item's drawing; after a 0 saved is untouched and must not be restored.
int chat_swipe_item_begin(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, int own, float y, float body,
                          ALLEGRO_TRANSFORM *saved) {
    if (!app || !g || !msg || !saved) return 0;
    const float s = g->s, lh = g->lh;
    float h = -1.0f;
    /* The item's height as the list measures it: name row, block with its
     * reactions, gap. */
    auto item_height = [&] {
        // A negative h means not measured yet. The height is worked out at most once per call, and
        // only if a test or the arrow needs it.
        if (h >= 0) return h;
        h = chat_measure_item(app, msg, body >= 0 ? body : chat_measure_body(app, msg, g->TW), lh, nullptr);
        return h;
    };
    // The cheap tests come first, so the height is measured only while a swipe is looking for its
    // item. The lower edge is excluded, so of two adjoining items only one can claim the press.
    if (chat_of(app)->swipe_msg_index < 0 && app->ui_mouse.down && app->drag_target == DRAG_CHAT &&
        msg->type != CONTENT_NOTICE && msg->type != CONTENT_DELETE && (float)app->press_y >= y &&
        (float)app->press_y < y + item_height()) {
        /* The list does not hand items their index: the copy names it. */
        chat_of(app)->swipe_msg_index = 0;
        chat_of(app)->swipe_msg = *msg;
        chat_of(app)->swipe_own = own;
    }
    if (chat_of(app)->swipe_msg_index < 0 || chat_of(app)->swipe_dx <= 0.5f || !same_msg(&chat_of(app)->swipe_msg, msg))
        return 0;
    const float reach = CHAT_SWIPE_REPLY * s, dx = chat_of(app)->swipe_dx;
    ALLEGRO_COLOR colour = theme_al_color(theme_slot::accent);
    if (dx < reach) {
        // The arrow fades in with the distance: 20 of a reach of 80 gives a quarter of the muted
        // colour. All four components are scaled because Allegro's default blending expects
        // premultiplied alpha. At full reach the accent colour shows that a release will count.
        const float f = dx / reach;
        const ALLEGRO_COLOR muted = theme_al_color(theme_slot::text_muted);
        colour = al_map_rgba_f(muted.r * f, muted.g * f, muted.b * f, muted.a * f);
    }
    if (app->fonts.font)
        q_gui_draw_text(app->fonts.font, colour, 16 * s + dx / 2, y + (item_height() - lh) / 2, ALLEGRO_ALIGN_CENTRE,
                        kReply);
    al_copy_transform(saved, al_get_current_transform());
    ALLEGRO_TRANSFORM shifted;
    al_copy_transform(&shifted, saved);
    // Added on top of the current transform, so a shift or scale the caller has already set stays
    // in force.
    al_translate_transform(&shifted, dx, 0);
    al_use_transform(&shifted);
    return 1;
}

void chat_swipe_item_end(const ALLEGRO_TRANSFORM *saved) {
    if (saved) al_use_transform(saved);
}

/* ---- after the list ---- */

void chat_draw_selection_ui(app_ctx *app, float list_left, float list_width, float list_top, float list_bottom) {
    if (!app || !chat_of(app)->sel_active) return;
    if (!chat_of(app)->sel_visible) {
        // The bubble was not drawn in this pass, so the old handle rectangles must not catch
        // presses at places where nothing is shown.
        hide_handles(app);
        return;
    }
    const float s = app->ui_scale, lh = screen_line_height(app);
    ui_pointer &mouse = app->ui_mouse;
    if (chat_of(app)->sel_anchor != chat_of(app)->sel_end) {
        for (const auto &p : chat_of(app)->sel_points) {
            const float x = p[0], y = p[1], bottom = y + lh + 7 * s;
            al_draw_line(x, y, x, bottom, theme_al_color(theme_slot::handle_shadow), 4 * s);
            al_draw_line(x, y, x, bottom, theme_al_color(theme_slot::selection_outline), 2 * s);
            al_draw_filled_circle(x, bottom, 9.5f * s, theme_al_color(theme_slot::handle_shadow));
            al_draw_filled_circle(x, bottom, 8.5f * s, theme_al_color(theme_slot::selection_outline));
            al_draw_filled_circle(x, bottom, 7 * s, theme_al_color(theme_slot::accent));
        }
        // Registered as overlays so that a press on a handle is not taken as a press on the text
        // beneath it.
        for (const auto &r : chat_of(app)->sel_handle_rects)
            if (r[2] > 0) hitrects_add(&chat_of(app)->overlay_rects, r[0], r[1], r[2], r[3]);
    }
    // While an end is being dragged the toolbar stays away; it returns in the frame after the
    // release is seen.
    if (chat_of(app)->sel_dragging) return;

    const char *labels[3] = {CHAT_BAR_COPY, CHAT_BAR_ALL, CHAT_BAR_MORE};
    float widths[3], w = CHAT_BAR_PAD * s;
    for (int i = 0; i < 3; i++) {
        widths[i] = text_width(app, labels[i]) + CHAT_BAR_PAD * s;
        w += widths[i];
    }
    float x = 0, y = 0;
    chat_toolbar_place(w, s, lh, chat_of(app)->sel_toolbar_anchor[0], chat_of(app)->sel_toolbar_anchor[1],
                       chat_of(app)->sel_points[1][1], list_left, list_width, list_top, list_bottom, &x, &y);
    const float h = CHAT_BAR_H * s;
    hitrects_add(&chat_of(app)->overlay_rects, x, y, w, h);
    draw_bar_panel(x, y, w, h, s);
    float bx = x + CHAT_BAR_GAP * s;
    // The choice is only noted in the loop and acted on afterwards, because the actions change the
    // selection whose bar is still being drawn.
    int hit = -1;
    for (int i = 0; i < 3; i++) {
        if (ui_button(app->fonts.font, bx, y + CHAT_BAR_GAP * s, widths[i], CHAT_BAR_BUTTON_H * s, labels[i], &mouse,
                      0))
            hit = i;
        bx += widths[i] + CHAT_BAR_GAP * s;
    }
    if (hit >= 0) use_click(app);
    if (hit == 0) {
        if (chat_of(app)->sel_anchor != chat_of(app)->sel_end) (void)chat_copy_selection(app);
        chat_selection_end(app);
    } else if (hit == 1) {
        md_ctx md;
        // The selection stays open on the whole text; the highlight and the handles follow in the
        // next list pass.
        chat_of(app)->sel_anchor = 0;
        chat_of(app)->sel_end =
            md_char_count(renderer(app, &md), chat_of(app)->sel_text, app->pack_emoji, chat_of(app)->sel_markup);
    } else if (hit == 2) {
        const ms_msg_view *msg = &chat_of(app)->sel_msg;
        // Ending the selection clears only its flags, so msg, which points into sel_msg, can still
        // be copied by open_menu.
        chat_selection_end(app);
        open_menu(app, msg, chat_of(app)->sel_own, chat_of(app)->sel_bubble_y);
    } else if (mouse.clicked && !chat_of(app)->sel_press_on_text) {
        chat_selection_end(app);
    }
}

void chat_action_menu(app_ctx *app, float list_left, float list_width, float list_top, float list_bottom) {
    if (!app || !chat_of(app)->action_menu_open) return;
    // The menu stands at a fixed height from when it was opened, so it closes once the list has
    // moved further than the slack.
    if (fabsf(chat_of(app)->chat_scroll - chat_of(app)->action_menu_scroll) > CHAT_MENU_SCROLL_SLACK) {
        chat_of(app)->action_menu_open = 0;
        return;
    }
    const float s = app->ui_scale;
    const ms_msg_view *msg = &chat_of(app)->action_menu_msg;
    const int own = chat_of(app)->action_menu_own;
    char copy[CHAT_COPY_MESSAGE_MAX + 1];
    int actions[CHAT_MENU_ITEMS];
    float widths[CHAT_MENU_ITEMS];
    int n = 0;
    auto add = [&](int action) {
        // This item shows the reaction and has no label to measure, so its width comes from
        // constants alone.
        actions[n] = action;
        widths[n] = action == CHAT_MENU_QUICK ? (kQuickItemExtra + CHAT_BAR_BUTTON_H) * s
                                              : text_width(app, kMenuLabels[action]) + CHAT_BAR_PAD * s;
        n++;
    };
    // Offered only if the message has text to copy. The text itself is not used here;
    // chat_copy_message makes it anew when the item is run.
    if (msg_preview_text(msg, copy, sizeof copy)) add(CHAT_MENU_COPY);
    // The order of these calls is the order on screen. Each action is added at most once, which
    // keeps n within the arrays.
    add(CHAT_MENU_REPLY);
    add(CHAT_MENU_REACT);
    add(CHAT_MENU_QUICK);
    if (may_edit(msg, own)) add(CHAT_MENU_EDIT);
    if (may_delete(app, msg)) add(CHAT_MENU_DELETE);
    if (chat_can_message_sender(app, msg, own)) add(CHAT_MENU_MESSAGE);
    chat_menu_layout l;
    chat_menu_place(actions, widths, n, s, chat_of(app)->action_menu_anchor_y, list_left, list_width, list_top,
                    list_bottom, &l);
    hitrects_add(&chat_of(app)->overlay_rects, l.mx, l.my, l.mw, l.mh);
    draw_bar_panel(l.mx, l.my, l.mw, l.mh, s);
    ui_pointer &mouse = app->ui_mouse;
    const float iy = l.my + CHAT_BAR_GAP * s, ih = CHAT_BAR_BUTTON_H * s;
    const int reacted = chat_quick_reacted(app, msg);
    int hit = -1;
    /* The menu holds the keys while open: the arrows go from item to item,
     * Enter runs one, Escape closes it; its first item has the focus. */
    ui_focus_layer_begin(&app->focus);
    for (int i = 0; i < l.count; i++) {
        const int action = l.action[i];
        const int active = action == CHAT_MENU_QUICK && reacted;
        if (ui_button_tip(app->fonts.font, l.x[i], iy, l.w[i], ih, kMenuLabels[action],
                          action == CHAT_MENU_QUICK ? kQuickTip : nullptr, &mouse, active))
            hit = action;
        if (i == 0) ui_focus_mark_default(&app->focus, 0);
        if (action == CHAT_MENU_QUICK && app->quick_reaction[0] && app->fonts.font) {
            char code[APP_QUICK_REACTION_SIZE + 2];
            snprintf(code, sizeof code, ":%s:", app->quick_reaction);
            const float lh = screen_line_height(app);
            // An emoji from the pack takes a square one line high; without an entry the code is
            // drawn as text and measured as such. In an item 52 wide, a line height of 20 leaves
            // 16 on each side.
            const float cw = quick_entry(app) ? lh : text_width(app, code);
            const theme_rgb t = theme_color(theme_slot::text);
            text_wrap_draw_emoji(app->fonts.font, l.x[i] + (l.w[i] - cw) / 2, iy + (ih - lh) / 2, l.w[i], t.r, t.g, t.b,
                                 code, app->pack_emoji, app->atlas_emoji);
        }
    }
    ui_focus_layer_end(&app->focus);
    if (hit >= 0) {
        use_click(app);
        // Closed before the action runs, so whatever the action opens does not share the screen
        // with the menu.
        chat_of(app)->action_menu_open = 0;
        menu_run(app, hit);
        return;
    }
    if (!mouse.clicked) return;
    // A click between the items keeps the menu open, one outside closes it. Both are used up, so
    // neither reaches what is handled later in the frame.
    if (!in_rect(l.mx, l.my, l.mw, l.mh, (float)mouse.x, (float)mouse.y)) chat_of(app)->action_menu_open = 0;
    use_click(app);
}

/* ---- actions ---- */

int chat_copy_selection(app_ctx *app) {
    if (!app || !chat_of(app)->sel_active) return 0;
    md_ctx md;
    char out[CHAT_COPY_SIZE];
    const size_t n =
        md_copy_range(renderer(app, &md), chat_of(app)->sel_text, app->pack_emoji, chat_of(app)->sel_markup,
                      chat_of(app)->sel_anchor, chat_of(app)->sel_end, out, sizeof out);
    // With nothing to copy the clipboard keeps its content and no notice is shown.
    if (n == 0 || !out[0]) return 0;
    clipboard_set(app, out);
    chat_toast(app, CHAT_COPIED_TEXT, 0);
    return 1;
}

void chat_copy_message(app_ctx *app, const ms_msg_view *msg) {
    if (!app || !msg) return;
    char out[CHAT_COPY_MESSAGE_MAX + 1];
    if (!msg_preview_text(msg, out, sizeof out)) return;
    clipboard_set(app, out);
    chat_toast(app, CHAT_COPIED_TEXT, 0);
}

int chat_copy_shortcut(app_ctx *app) {
    // An empty range gives 0, which tells the caller that the shortcut copied nothing.
    if (!app || !chat_of(app)->sel_active || chat_of(app)->sel_anchor == chat_of(app)->sel_end) return 0;
    return chat_copy_selection(app);
}

void chat_message_sender(app_ctx *app, const ms_msg_view *msg) {
    if (!app || !msg) return;
    char name[kNameSize] = "";
    if (app->client) kestrune_client_member_name(app->client, msg->conv_id.b, msg->sender.b, name, sizeof name);
    name[sizeof name - 1] = 0;
    // A missing name, or one that is not valid UTF-8 (for instance cut inside a character), is
    // replaced by the first four bytes of the sender's id in hex: 0a 1b 2c 3d becomes "0a1b2c3d".
    if (!name[0] || !q_utf8_valid(name, strlen(name)))
        snprintf(name, sizeof name, "%02x%02x%02x%02x", msg->sender.b[0], msg->sender.b[1], msg->sender.b[2],
                 msg->sender.b[3]);
    (void)chat_start_direct(app, msg->sender.b, name);
}

int chat_can_message_sender(app_ctx *app, const ms_msg_view *msg, int own) {
    if (!app || !msg || own || !app->client) return 0;
    const kestrune_chat_row *row = list_row(app, msg);
    // In a direct conversation there is nowhere further to go. The kind comes from the list's row
    // when there is one and from the client otherwise.
    if ((row ? row->conv_kind : kestrune_client_conv_kind(app->client, msg->conv_id.b)) == CONV_DIRECT) return 0;
    // Catches the user's own messages by user id even when own was passed as 0.
    if (app->signed_in && app->own_user_id == msg->sender) return 0;
    return 1;
}

void chat_selection_end(app_ctx *app) {
    if (!app) return;
    // Text, ends and the message copy are left in place; the toolbar's last button still reads
    // them after this call.
    chat_of(app)->sel_active = 0;
    chat_of(app)->sel_dragging = 0;
}

/* ---- geometry ---- */

float chat_hover_slot_x(int own, float bubble_x, float bubble_w, int slot, float m) {
    // Own slots run leftwards: with bubble_x 300, m 30 and a gap of 6, slot 1 is at 264 and slot 2
    // at 228. For the others, a right edge at 200 puts slot 0 at 206.
    if (own) return bubble_x - (float)slot * (m + CHAT_HOVER_GAP_OWN);
    return bubble_x + bubble_w + CHAT_HOVER_GAP_OWN + (float)slot * (m + CHAT_HOVER_GAP_OTHER);
}

void chat_menu_place(const int *actions, const float *widths, int count, float s, float anchor_y, float list_left,
                     float list_width, float list_top, float list_bottom, chat_menu_layout *out) {
    if (!out) return;
    memset(out, 0, sizeof *out);
    // A missing array counts as no items, and the clamp keeps the loops within the fixed arrays of
    // the layout.
    count = actions && widths ? std::clamp(count, 0, (int)CHAT_MENU_ITEMS) : 0;
    out->count = count;
    const float gaps = (float)(count + 1) * CHAT_BAR_GAP * s;
    float w = gaps;
    for (int i = 0; i < count; i++) {
        out->action[i] = actions[i];
        out->w[i] = widths[i];
        w += widths[i];
    }
    if (w > list_width && w > gaps) {
        // Only the items shrink, the gaps keep their size. With a list 300 wide, gaps of 20 and
        // items of 200, 200 and 160, k is 280 / 560 = 0.5 and the items become 100, 100 and 80.
        // The test w > gaps rules out a division by zero.
        const float k = std::max(0.0f, list_width - gaps) / (w - gaps);
        for (int i = 0; i < count; i++)
            out->w[i] *= k;
        w = list_width;
    }
    out->mw = w;
    out->mh = CHAT_BAR_H * s;
    out->mx = list_left + (list_width - w) / 2;
    float y = anchor_y - out->mh - CHAT_BAR_GAP * s;
    // Above the anchor is preferred, below it is the fallback. With anchor 100, height 48, gap 4
    // and list top 60, y would be 48 and becomes 104. The bottom limit comes last and so wins over
    // both.
    if (y < list_top) y = anchor_y + CHAT_BAR_GAP * s;
    if (y + out->mh > list_bottom) y = list_bottom - out->mh;
    out->my = y;
    float x = out->mx + CHAT_BAR_GAP * s;
    for (int i = 0; i < count; i++) {
        out->x[i] = x;
        x += out->w[i] + CHAT_BAR_GAP * s;
    }
}

void chat_toolbar_place(float w, float s, float lh, float anchor_x, float anchor_y, float end_y, float list_left,
                        float list_width, float list_top, float list_bottom, float *x, float *y) {
    if (!x || !y) return;
    // Centred on the anchor, then held inside the list. In a list from 0 to 400, a bar 200 wide
    // goes to 0 for anchor 50 and to 200 for anchor 380.
    float bx = std::max(list_left, anchor_x - w / 2);
    if (bx + w > list_left + list_width) bx = list_left + list_width - w;
    float by = anchor_y - CHAT_BAR_BUTTON_H * s - 12 * s - 4 * s;
    // Without room above, the bar goes below the range's end. The handle drawn there reaches 16.5
    // s below the line, so 24 s leaves it uncovered.
    if (by < list_top) by = end_y + lh + 24 * s;
    if (by + CHAT_BAR_H * s > list_bottom) by = list_bottom - CHAT_BAR_H * s;
    *x = bx;
    *y = by;
}
