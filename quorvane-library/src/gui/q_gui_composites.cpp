/* The key-value table and the section list: caller-owned records that
 * create basic widgets in one window and keep them arranged. The widgets
 * cannot be removed from their window, so destroying a record clears the
 * callbacks that point back at it. */
#include "q_gui_composites.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "q_gui_internal.h"

namespace {

// Accepts a negative id, so cleanup after a failed widget creation can pass ids without checking
// them. Only buttons and split panes are handled; a widget of another type is left as it is.
void clear_callback(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WIDGET *wg = id >= 0 ? q_gui_get_widget(ctx, id) : NULL;
    if (!wg || !wg->data) return;
    if (wg->type == Q_GUI_TYPE_BUTTON) {
        Q_GUI_BUTTON_DATA *bd = (Q_GUI_BUTTON_DATA *)wg->data;
        bd->callback = NULL;
        bd->user_data = NULL;
    } else if (wg->type == Q_GUI_TYPE_SPLITPANE) {
        Q_GUI_SPLITPANE_DATA *sd = (Q_GUI_SPLITPANE_DATA *)wg->data;
        sd->callback = NULL;
        sd->user_data = NULL;
    }
}

void set_y(Q_GUI_CTX *ctx, int id, float y) {
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    if (wg) q_gui_widget_set_rect(ctx, id, wg->x, y, wg->w, wg->h);
}

/* ---- key-value table ---------------------------------------------------- */

struct RowText {
    // Holds copies of a row's contents, so two rows can be read in full before either is
    // overwritten.
    std::string key, value, desc;
    int enabled;
};

// Returns slots in ascending index order, which is also the order on screen because kv_layout
// walks the slots the same way. An entry's position in this list can differ from its slot number
// once rows have been removed.
std::vector<int> active_slots(const Q_GUI_KVTABLE *t) {
    std::vector<int> s;
    for (int i = 0; i < t->slot_count; i++)
        if (t->rows[i].active) s.push_back(i);
    return s;
}

std::string text_of(Q_GUI_CTX *ctx, int id) {
    const char *s = q_gui_textarea_get_text(ctx, id);
    return s ? s : "";
}

RowText read_row(const Q_GUI_KVTABLE *t, int slot) {
    const Q_GUI_KVTABLE_ROW &r = t->rows[slot];
    return {text_of(t->context, r.key), text_of(t->context, r.value), text_of(t->context, r.desc),
            q_gui_checkbox_is_checked(t->context, r.enabled)};
}

// Rows are reordered by moving contents between slots, while the widgets and their ids stay with
// their slot.
void write_row(Q_GUI_KVTABLE *t, int slot, const RowText &rt) {
    const Q_GUI_KVTABLE_ROW &r = t->rows[slot];
    q_gui_textarea_set_text(t->context, r.key, rt.key.c_str());
    q_gui_textarea_set_text(t->context, r.value, rt.value.c_str());
    q_gui_textarea_set_text(t->context, r.desc, rt.desc.c_str());
    q_gui_checkbox_set_checked(t->context, r.enabled, rt.enabled);
}

void refresh_move_buttons(Q_GUI_KVTABLE *t) {
    std::vector<int> s = active_slots(t);
    for (size_t i = 0; i < s.size(); i++) {
        // The limits depend on the position among active rows, not on the slot number. With a
        // single active row both buttons are disabled.
        q_gui_widget_set_enabled(t->context, t->rows[s[i]].move_up, i > 0);
        q_gui_widget_set_enabled(t->context, t->rows[s[i]].move_down, i + 1 < s.size());
    }
}

// One callback serves the four buttons of a row, so the clicked id has to be searched for to find
// its slot.
int slot_of_button(const Q_GUI_KVTABLE *t, int id) {
    for (int i = 0; i < t->slot_count; i++) {
        const Q_GUI_KVTABLE_ROW &r = t->rows[i];
        if (r.remove == id || r.move_up == id || r.move_down == id || r.duplicate == id) return i;
    }
    return -1;
}

void on_add_button(int, void *user) { q_gui_kvtable_add_row((Q_GUI_KVTABLE *)user, NULL, NULL, NULL, 1); }

void on_row_button(int id, void *user) {
    Q_GUI_KVTABLE *t = (Q_GUI_KVTABLE *)user;
    int slot = slot_of_button(t, id);
    if (slot < 0) return;
    const Q_GUI_KVTABLE_ROW &r = t->rows[slot];
    if (id == r.remove) {
        // The row is already inactive and the table laid out again when on_remove runs. The
        // callback is tied to the button: calling q_gui_kvtable_remove_row directly does not
        // trigger it.
        q_gui_kvtable_remove_row(t, slot);
        if (t->on_remove) t->on_remove(slot, t->user);
    } else if (id == r.move_up) {
        q_gui_kvtable_move_row(t, slot, -1);
    } else if (id == r.move_down) {
        q_gui_kvtable_move_row(t, slot, 1);
    } else {
        q_gui_kvtable_duplicate_row(t, slot);
    }
}

// The key column is always counted, so the result is between 1 and 3.
int text_columns(const Q_GUI_KVTABLE *t) { return 1 + (t->show_value ? 1 : 0) + (t->show_desc ? 1 : 0); }

void on_divider1(int, float a, void *user) {
    Q_GUI_KVTABLE *t = (Q_GUI_KVTABLE *)user;
    int n = text_columns(t);
    if (n < 2) return;
    // The divider reports the first column boundary as a share of the text area. With three
    // columns the sum of the first two shares is kept, so the second boundary stays put: shares
    // 0.3, 0.3, 0.4 with a = 0.2 become 0.2, 0.4, 0.4.
    float sum = n == 3 ? t->ratios[0] + t->ratios[1] : 1.0f;
    t->ratios[0] = a;
    t->ratios[1] = sum - a;
    q_gui_kvtable_relayout(t);
}

void on_divider2(int, float a, void *user) {
    Q_GUI_KVTABLE *t = (Q_GUI_KVTABLE *)user;
    if (text_columns(t) != 3) return;
    // Here a is the second boundary measured from the left edge of the text area, not a column
    // width. Shares 0.3, 0.3, 0.4 with a = 0.7 become 0.3, 0.4, 0.3.
    t->ratios[1] = a - t->ratios[0];
    t->ratios[2] = 1 - a;
    q_gui_kvtable_relayout(t);
}

// A widget is shown only if its row is on and its own column or tool option is too, so an inactive
// slot disappears whatever the options are.
void show_row_widgets(Q_GUI_KVTABLE *t, const Q_GUI_KVTABLE_ROW &r, int on) {
    Q_GUI_CTX *c = t->context;
    q_gui_widget_set_visible(c, r.key, on);
    q_gui_widget_set_visible(c, r.value, on && t->show_value);
    q_gui_widget_set_visible(c, r.desc, on && t->show_desc);
    q_gui_widget_set_visible(c, r.enabled, on && t->show_enabled);
    q_gui_widget_set_visible(c, r.remove, on);
    q_gui_widget_set_visible(c, r.move_up, on && t->row_tools);
    q_gui_widget_set_visible(c, r.move_down, on && t->row_tools);
    q_gui_widget_set_visible(c, r.duplicate, on && t->row_tools);
}

// Computes all positions from the current window size and the table's settings, so it can be
// called again after any change. It does not touch the enabled state of the move buttons;
// relayout_changed adds that.
void kv_layout(Q_GUI_KVTABLE *t) {
    Q_GUI_CTX *c = t->context;
    Q_GUI_WINDOW *win = q_gui_get_window(c, t->window);
    if (!win) return;
    // Horizontal sizes scale with the window width relative to the width at creation. Vertical
    // sizes scale only under the conditions in vscale; otherwise m stays 1 and rows keep their
    // height.
    float e = t->orig_w > 0 ? win->w / t->orig_w : 1;
    int vscale = t->orig_h > 0 && (win->resize_policy == 2 || (win->native_display && (win->detach_flags & 2)));
    float m = vscale ? win->h / t->orig_h : 1;
    float label_h = vscale ? std::max(1.0f, 18 * m) : 18;
    float inset = vscale ? 4 * m : 4;

    float tm = t->margin * e, f = 6 * e;
    // At scale 1 both d and l equal row_h - 4, which makes the row controls square. They stretch
    // separately, d with the width and l with the height.
    float d = std::max(1.0f, (t->row_h - 4) * e);
    float l = std::max(1.0f, t->row_h * m - inset);
    float A = std::max(0.0f, win->w - 2 * tm);
    // Width reserved at the right for the row controls, each preceded by a gap f. It must match
    // the placement in the row loop below. With d = 20 and f = 6, the checkbox and remove button
    // take 52, and the three row tools raise that to 130.
    float C = (t->show_enabled ? d + f : 0) + f + d + (t->row_tools ? 3 * (d + f) : 0);
    float G = std::max(0.0f, A - C);

    int n = text_columns(t);
    // A different number of text columns discards the dragged widths and starts again with equal
    // shares. Swapping one column for another keeps them. The first layout also passes here,
    // because ratio_cols starts at zero.
    if (n != t->ratio_cols) {
        for (int i = 0; i < 3; i++)
            t->ratios[i] = i < n ? 1.0f / n : 0;
        t->ratio_cols = n;
    }
    float h = 0.1f;
    if (G > 0) {
        // h is the minimum share used for the limits, 40 scaled units wide. With G = 400 and e = 1
        // it is 0.1. In a narrow table it is capped so that the n minimums take at most 0.9
        // together: G = 100 with three columns gives 0.4, which is cut to 0.3.
        h = 40 * e / G;
        if (n * h > 0.9f) h = 0.9f / n;
    }
    float p = 5 * e, *r = t->ratios, M = 1;
    float cx[3] = {tm, 0, 0}, cw[3] = {G, 0, 0};
    if (n == 3) {
        // M is the boundary between the second and third columns, capped so the third keeps at
        // least h. With h = 0.1, shares 0.5, 0.45, 0.05 give M = 0.9 and become 0.5, 0.4, 0.1. The
        // results are written back into t->ratios, so the next layout starts from them.
        M = std::min(1 - h, r[0] + r[1]);
        r[0] = std::min(M - h, std::max(h, r[0]));
        r[1] = M - r[0];
        r[2] = 1 - M;
        cw[0] = r[0] * G - p;
        cx[1] = tm + r[0] * G + p;
        cw[1] = tm + M * G - p - cx[1];
        cx[2] = tm + M * G + p;
        cw[2] = tm + G - cx[2];
    } else if (n == 2) {
        r[0] = std::min(1 - h, std::max(h, r[0]));
        r[1] = 1 - r[0];
        // Each column stops p short of a boundary and the next starts p after it, leaving a gap
        // for the divider. With tm = 10, G = 400, p = 5 and equal shares, the columns start at 10
        // and 215 and are both 195 wide.
        cw[0] = r[0] * G - p;
        cx[1] = tm + r[0] * G + p;
        cw[1] = tm + G - cx[1];
    }
    // In a very narrow window the gaps can use up more than a column's share, so widths are held
    // at 1 or more.
    for (float &w : cw)
        w = std::max(1.0f, w);
    int vcol = t->show_value ? 1 : -1;
    // The description moves into the second column when the value is hidden. An index of -1 marks
    // a column that is not shown, and the checks below rely on it before indexing cx and cw.
    int dcol = t->show_desc ? (t->show_value ? 2 : 1) : -1;

    float yh = (t->top + t->margin) * m;
    q_gui_widget_set_rect(c, t->key_label, cx[0], yh, cw[0], label_h);
    q_gui_widget_set_visible(c, t->value_label, vcol > 0);
    if (vcol > 0) q_gui_widget_set_rect(c, t->value_label, cx[vcol], yh, cw[vcol], label_h);
    q_gui_widget_set_visible(c, t->desc_label, dcol > 0);
    if (dcol > 0) q_gui_widget_set_rect(c, t->desc_label, cx[dcol], yh, cw[dcol], label_h);
    q_gui_widget_set_visible(c, t->on_label, t->show_enabled);
    q_gui_widget_set_rect(c, t->on_label, tm + G + f, yh, d, label_h);

    float y = yh + 20 * m;
    for (int s = 0; s < t->slot_count; s++) {
        const Q_GUI_KVTABLE_ROW &row = t->rows[s];
        show_row_widgets(t, row, row.active);
        // An inactive slot is hidden and does not advance y, so the remaining rows close up.
        if (!row.active) continue;
        q_gui_widget_set_rect(c, row.key, cx[0], y, cw[0], l);
        if (vcol > 0) q_gui_widget_set_rect(c, row.value, cx[vcol], y, cw[vcol], l);
        if (dcol > 0) q_gui_widget_set_rect(c, row.desc, cx[dcol], y, cw[dcol], l);
        // From here x is the right edge of the last control placed, and each control adds its gap
        // first. Skipping an optional control therefore leaves no hole before the remove button,
        // which comes last.
        float x = tm + G;
        if (t->show_enabled) {
            x += f;
            q_gui_widget_set_rect(c, row.enabled, x, y, d, l);
            x += d;
        }
        if (t->row_tools)
            for (int id : {row.move_up, row.move_down, row.duplicate}) {
                x += f;
                q_gui_widget_set_rect(c, id, x, y, d, l);
                x += d;
            }
        q_gui_widget_set_rect(c, row.remove, x + f, y, d, l);
        y += t->row_h * m;
    }
    // y is now just below the last active row, or where the first row would go if there is none.
    q_gui_widget_set_rect(c, t->add_button, tm, y, 30 * e, l);

    float dh = std::max(1.0f, y - yh);
    // Both dividers cover the full text area, so their ratios are shares of G measured from its
    // left edge, the same units as t->ratios.
    q_gui_widget_set_rect(c, t->divider1, tm, yh, G, dh);
    q_gui_widget_set_rect(c, t->divider2, tm, yh, G, dh);
    q_gui_widget_set_visible(c, t->divider1, n > 1 && G > 1);
    q_gui_widget_set_visible(c, t->divider2, n == 3 && G > 1);
    if (n == 3) {
        // Each divider's limits depend on the other boundary, so they are renewed on every layout.
        // With h = 0.1, r[0] = 0.5 and M = 0.9, the first gets 0.1 to 0.8 and the second 0.6 to
        // 0.9.
        q_gui_splitpane_set_limits(c, t->divider1, h, M - h);
        q_gui_splitpane_set_limits(c, t->divider2, h + r[0], 1 - h);
        q_gui_splitpane_set_ratio(c, t->divider2, M);
    } else {
        q_gui_splitpane_set_limits(c, t->divider1, h, 1 - h);
    }
    q_gui_splitpane_set_ratio(c, t->divider1, r[0]);
}

// Appends one inactive slot with its eight widgets and returns its index, or -1. The caller must
// have checked that slot_count is below Q_GUI_KVTABLE_MAX_ROWS, and must mark the slot active and
// lay the table out; the 10 by 10 rectangles are only placeholders.
int new_slot(Q_GUI_KVTABLE *t) {
    Q_GUI_CTX *c = t->context;
    int w = t->window;
    Q_GUI_KVTABLE_ROW r;
    r.key = q_gui_add_textarea(c, w, 0, 0, 10, 10, 0, 256, NULL, NULL);
    r.value = q_gui_add_textarea(c, w, 0, 0, 10, 10, 0, 1024, NULL, NULL);
    r.desc = q_gui_add_textarea(c, w, 0, 0, 10, 10, 0, 256, NULL, NULL);
    r.enabled = q_gui_add_checkbox(c, w, "", 0, 0, 10, 10, 1, NULL, NULL);
    r.remove = q_gui_add_button(c, w, "x", 0, 0, 10, 10, 1, on_row_button, t);
    r.move_up = q_gui_add_button(c, w, "Move up", 0, 0, 10, 10, 1, on_row_button, t);
    r.move_down = q_gui_add_button(c, w, "Move down", 0, 0, 10, 10, 1, on_row_button, t);
    r.duplicate = q_gui_add_button(c, w, "Duplicate", 0, 0, 10, 10, 1, on_row_button, t);
    r.active = 0;
    // If any widget could not be created, the others remain in the window. Their buttons are
    // detached from the table and they are hidden, and slot_count is not raised, so the partial
    // row never becomes a slot.
    if (r.key < 0 || r.value < 0 || r.desc < 0 || r.enabled < 0 || r.remove < 0 || r.move_up < 0 || r.move_down < 0 ||
        r.duplicate < 0) {
        for (int id : {r.remove, r.move_up, r.move_down, r.duplicate})
            clear_callback(c, id);
        for (int id : {r.key, r.value, r.desc, r.enabled, r.remove, r.move_up, r.move_down, r.duplicate})
            q_gui_widget_set_visible(c, id, 0);
        return -1;
    }
    q_gui_button_set_icon(c, r.move_up, 1);
    q_gui_button_set_icon(c, r.move_down, 2);
    q_gui_button_set_icon(c, r.duplicate, 8);
    q_gui_widget_set_tooltip(c, r.move_up, "Move up");
    q_gui_widget_set_tooltip(c, r.move_down, "Move down");
    q_gui_widget_set_tooltip(c, r.duplicate, "Duplicate");
    // Rows created later must match the look that q_gui_kvtable_set_row_tools gives to existing
    // ones.
    if (t->row_tools) {
        q_gui_button_set_icon(c, r.remove, 7);
        q_gui_widget_set_tooltip(c, r.remove, "Remove");
    }
    if (t->key_placeholder) q_gui_textarea_set_placeholder(c, r.key, t->key_placeholder);
    if (t->value_placeholder) q_gui_textarea_set_placeholder(c, r.value, t->value_placeholder);
    t->rows[t->slot_count] = r;
    return t->slot_count++;
}

// For changes to the set of active rows or to the row tools, since both affect which move buttons
// must be enabled.
void relayout_changed(Q_GUI_KVTABLE *t) {
    kv_layout(t);
    if (t->row_tools) refresh_move_buttons(t);
}

/* ---- section list ------------------------------------------------------- */

void set_header_label(Q_GUI_SECTIONLIST *sl, int s) {
    char label[80];
    // The buffer is fixed, and snprintf cuts a longer label to fit.
    snprintf(label, sizeof label, "%s %s", sl->sections[s].collapsed ? "+" : "-", sl->sections[s].name);
    q_gui_button_set_label(sl->context, sl->sections[s].header, label);
}

void on_header(int id, void *user) {
    Q_GUI_SECTIONLIST *sl = (Q_GUI_SECTIONLIST *)user;
    for (int s = 0; s < sl->section_count; s++) {
        if (sl->sections[s].header != id) continue;
        sl->sections[s].collapsed = !sl->sections[s].collapsed;
        // The new layout is in place before on_toggle runs, so the callback can read the new state
        // and q_gui_sectionlist_bottom.
        q_gui_sectionlist_relayout(sl);
        if (sl->on_toggle) sl->on_toggle(s, sl->sections[s].collapsed, sl->user);
        return;
    }
}

// Also does the argument checks for its callers: a null list or a bad section gives -1, just like
// a widget that is not a member. If a widget was added twice, the first entry is returned.
int member_index(const Q_GUI_SECTIONLIST *sl, int section, int widget_id) {
    if (!sl || section < 0 || section >= sl->section_count) return -1;
    const Q_GUI_SECTION &s = sl->sections[section];
    for (int i = 0; i < s.member_count; i++)
        if (s.members[i] == widget_id) return i;
    return -1;
}

}  // namespace

/* ---- key-value table ---------------------------------------------------- */

Q_GUI_KVTABLE *q_gui_kvtable_create(Q_GUI_CTX *ctx, int window_id, float row_h, float margin,
                                    Q_GUI_KVTABLE_REMOVE_CB on_remove, void *user) {
    q_assert(ctx, return NULL);
    Q_GUI_KVTABLE *table = NULL;
    q_calloc(table, Q_GUI_KVTABLE, 1);
    if (!table) return NULL;
    Q_GUI_KVTABLE *t = table;
    t->context = ctx;
    t->window = window_id;
    t->row_h = row_h;
    t->margin = margin;
    t->header_h = 20;
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, window_id);
    if (win) {
        // The size at creation is the reference for all later scaling, so row_h, margin and top
        // are in units of this window size.
        t->orig_w = win->w;
        t->orig_h = win->h;
    }
    t->on_remove = on_remove;
    t->user = user;
    t->show_value = t->show_desc = t->show_enabled = 1;
    float d = std::max(1.0f, row_h - 4);
    t->divider1 = q_gui_add_splitpane(ctx, window_id, 0, 0, 10, 10, 0, 0.5f, on_divider1, t);
    t->divider2 = q_gui_add_splitpane(ctx, window_id, 0, 0, 10, 10, 0, 0.5f, on_divider2, t);
    t->key_label = q_gui_add_label(ctx, window_id, "Key", 0, 0, 100, 18, 0);
    t->value_label = q_gui_add_label(ctx, window_id, "Value", 0, 0, 100, 18, 0);
    t->desc_label = q_gui_add_label(ctx, window_id, "Description", 0, 0, 100, 18, 0);
    t->on_label = q_gui_add_label(ctx, window_id, "On", 0, 0, d, 18, 0);
    t->add_button = q_gui_add_button(ctx, window_id, "+", 0, 0, 30, d, 1, on_add_button, t);
    kv_layout(t);
    return t;
}

int q_gui_kvtable_add_row(Q_GUI_KVTABLE *t, const char *key, const char *value, const char *desc, int enabled) {
    if (!t) return -1;
    int slot = -1;
    // The lowest inactive slot is reused before new widgets are made, because old ones stay in the
    // window. The new row is therefore not always last: with slots 0, 1 and 2 and slot 1 removed,
    // it appears between the other two.
    for (int i = 0; i < t->slot_count && slot < 0; i++)
        if (!t->rows[i].active) slot = i;
    if (slot < 0) {
        if (t->slot_count >= Q_GUI_KVTABLE_MAX_ROWS) return -1;
        slot = new_slot(t);
        if (slot < 0) return -1;
    }
    Q_GUI_KVTABLE_ROW &r = t->rows[slot];
    // Writing all the fields also replaces whatever a reused slot still held from its removed row.
    write_row(t, slot, {key ? key : "", value ? value : "", desc ? desc : "", enabled ? 1 : 0});
    r.active = 1;
    t->active_count++;
    relayout_changed(t);
    return slot;
}

void q_gui_kvtable_remove_row(Q_GUI_KVTABLE *t, int slot) {
    // Ignoring a slot that is already inactive keeps active_count from being lowered twice.
    if (!t || slot < 0 || slot >= t->slot_count || !t->rows[slot].active) return;
    t->rows[slot].active = 0;
    t->active_count--;
    relayout_changed(t);
}

// Keeps the slots and their widgets for reuse by q_gui_kvtable_add_row, and does not call
// on_remove. With no active rows there are no move buttons to refresh, so a plain layout is
// enough.
void q_gui_kvtable_clear(Q_GUI_KVTABLE *t) {
    if (!t) return;
    for (int i = 0; i < t->slot_count; i++)
        t->rows[i].active = 0;
    t->active_count = 0;
    kv_layout(t);
}

// The key column cannot be hidden. Hiding a column changes only visibility; its contents still
// travel with the row when rows are moved or duplicated.
void q_gui_kvtable_set_columns(Q_GUI_KVTABLE *t, int show_value, int show_desc, int show_enabled) {
    if (!t) return;
    t->show_value = show_value ? 1 : 0;
    t->show_desc = show_desc ? 1 : 0;
    t->show_enabled = show_enabled ? 1 : 0;
    kv_layout(t);
}

// top is unscaled; kv_layout multiplies it by the vertical scale.
void q_gui_kvtable_set_top(Q_GUI_KVTABLE *t, float top) {
    if (!t) return;
    t->top = top;
    kv_layout(t);
}

void q_gui_kvtable_relayout(Q_GUI_KVTABLE *t) {
    if (t) kv_layout(t);
}

void q_gui_kvtable_set_row_tools(Q_GUI_KVTABLE *t, int flag) {
    if (!t) return;
    t->row_tools = flag ? 1 : 0;
    for (int i = 0; i < t->slot_count; i++) {
        q_gui_button_set_icon(t->context, t->rows[i].remove, t->row_tools ? 7 : 0);
        q_gui_widget_set_tooltip(t->context, t->rows[i].remove, t->row_tools ? "Remove" : "");
    }
    q_gui_button_set_icon(t->context, t->add_button, t->row_tools ? 5 : 0);
    q_gui_widget_set_tooltip(t->context, t->add_button, t->row_tools ? "Add row" : "");
    // Move buttons are not refreshed while the tools are off, so their enabled state has to be
    // brought up to date here.
    relayout_changed(t);
}

// Swaps contents with the nearest active row and returns the slot that now holds the moved row, or
// -1 at either end. Only the sign of direction counts. With slots 0 and 2 active, moving slot 2 up
// returns 0. No layout is needed because the active slots stay the same.
int q_gui_kvtable_move_row(Q_GUI_KVTABLE *t, int slot, int direction) {
    if (!t || direction == 0 || slot < 0 || slot >= t->slot_count || !t->rows[slot].active) return -1;
    std::vector<int> s = active_slots(t);
    size_t pos = std::find(s.begin(), s.end(), slot) - s.begin();
    if ((direction < 0 && pos == 0) || (direction > 0 && pos + 1 >= s.size())) return -1;
    int other = s[direction < 0 ? pos - 1 : pos + 1];
    RowText a = read_row(t, slot), b = read_row(t, other);
    write_row(t, slot, b);
    write_row(t, other, a);
    return other;
}

// Returns the slot holding the copy, placed right after the source row. Rows below it shift to
// other slots, so slot numbers a caller kept for them no longer match their contents.
int q_gui_kvtable_duplicate_row(Q_GUI_KVTABLE *t, int slot) {
    if (!t || slot < 0 || slot >= t->slot_count || !t->rows[slot].active) return -1;
    std::vector<int> before = active_slots(t);
    std::vector<RowText> texts;
    for (int s : before)
        texts.push_back(read_row(t, s));
    size_t src = std::find(before.begin(), before.end(), slot) - before.begin();
    // The new row may land in any free slot, so the contents are read beforehand and written back
    // over all active slots in order. Duplicating slot 0 of A, B, C adds slot 3, writes A, A, B, C
    // and returns 1. If the table is full, nothing has been changed yet.
    if (q_gui_kvtable_add_row(t, NULL, NULL, NULL, 1) < 0) return -1;
    texts.insert(texts.begin() + (ptrdiff_t)src + 1, texts[src]);
    std::vector<int> after = active_slots(t);
    for (size_t i = 0; i < after.size() && i < texts.size(); i++)
        write_row(t, after[i], texts[i]);
    return after[src + 1];
}

// Keeps its own copies so that rows created later get the same placeholders. The old copies are
// freed first, so the arguments must not be the table's stored strings. NULL clears a placeholder,
// on existing rows too.
void q_gui_kvtable_set_placeholders(Q_GUI_KVTABLE *t, const char *key, const char *value) {
    if (!t) return;
    free(t->key_placeholder);
    free(t->value_placeholder);
    t->key_placeholder = key ? strdup(key) : NULL;
    t->value_placeholder = value ? strdup(value) : NULL;
    for (int i = 0; i < t->slot_count; i++) {
        q_gui_textarea_set_placeholder(t->context, t->rows[i].key, t->key_placeholder ? t->key_placeholder : "");
        q_gui_textarea_set_placeholder(t->context, t->rows[i].value, t->value_placeholder ? t->value_placeholder : "");
    }
}

int q_gui_kvtable_count(const Q_GUI_KVTABLE *t) { return t ? t->active_count : 0; }

void q_gui_kvtable_destroy(Q_GUI_KVTABLE **tp) {
    if (!tp || !*tp) return;
    Q_GUI_KVTABLE *t = *tp;
    Q_GUI_CTX *c = t->context;
    // Text areas and checkboxes are absent from these loops because they were created without a
    // callback.
    for (int id : {t->divider1, t->divider2, t->add_button})
        clear_callback(c, id);
    for (int i = 0; i < t->slot_count; i++)
        for (int id : {t->rows[i].remove, t->rows[i].move_up, t->rows[i].move_down, t->rows[i].duplicate})
            clear_callback(c, id);
    free(t->key_placeholder);
    free(t->value_placeholder);
    free(t);
    *tp = NULL;
}

/* ---- section list ------------------------------------------------------- */

Q_GUI_SECTIONLIST *q_gui_sectionlist_create(Q_GUI_CTX *ctx, int window_id, float x, float y, float width,
                                            float header_h, float spacing, Q_GUI_SECTION_TOGGLE_CB on_toggle,
                                            void *user) {
    q_assert(ctx, return NULL);
    Q_GUI_SECTIONLIST *sl = NULL;
    q_calloc(sl, Q_GUI_SECTIONLIST, 1);
    if (!sl) return NULL;
    sl->context = ctx;
    sl->window = window_id;
    sl->x = x;
    sl->y = y;
    sl->width = width;
    sl->header_h = header_h;
    sl->spacing = spacing;
    sl->on_toggle = on_toggle;
    sl->user = user;
    return sl;
}

// Returns the section's index, which stays the same when the display order changes. The header
// sits at header_y until the next relayout, and that position is the base for measuring member
// offsets.
int q_gui_sectionlist_add_section(Q_GUI_SECTIONLIST *sl, const char *name, float header_y, int collapsed) {
    if (!sl || !name || sl->section_count >= Q_GUI_SECTIONLIST_MAX) return -1;
    int s = sl->section_count;
    Q_GUI_SECTION *sec = &sl->sections[s];
    memset(sec, 0, sizeof *sec);
    _gui_copy_text(sec->name, sizeof sec->name, name);
    sec->collapsed = collapsed ? 1 : 0;
    char label[80];
    snprintf(label, sizeof label, "%s %s", sec->collapsed ? "+" : "-", sec->name);
    sec->header =
        q_gui_add_button(sl->context, sl->window, label, sl->x, header_y, sl->width, sl->header_h, 1, on_header, sl);
    // order must remain a permutation of all section indices; appending the new index keeps it so
    // and puts the section last.
    sl->order[s] = s;
    sl->hidden[s] = 0;
    sl->section_count++;
    return s;
}

int q_gui_sectionlist_add_widget(Q_GUI_SECTIONLIST *sl, int section, int widget_id) {
    if (!sl || section < 0 || section >= sl->section_count) return -1;
    Q_GUI_SECTION *sec = &sl->sections[section];
    if (sec->member_count >= Q_GUI_SECTION_MAX_MEMBERS) {
        q_log(LOG_ERR, "section %s is full (%d members), widget %d not added", sec->name, Q_GUI_SECTION_MAX_MEMBERS,
              widget_id);
        return -1;
    }
    Q_GUI_WIDGET *wg = q_gui_get_widget(sl->context, widget_id);
    Q_GUI_WIDGET *hd = q_gui_get_widget(sl->context, sec->header);
    if (!wg || !hd) return -1;
    // The offset is taken from the positions at this moment, so header and widget must already
    // stand in their intended relation. A header at 100 with header_h 24 and spacing 4 puts the
    // content top at 128, and a widget at 140 gets offset 12.
    float offset = wg->y - (hd->y + sl->header_h + sl->spacing);
    int i = sec->member_count++;
    sec->members[i] = widget_id;
    sec->offsets[i] = offset;
    sec->member_hidden[i] = 0;
    sec->content_h = std::max(sec->content_h, offset + wg->h);
    return 0;
}

// Takes effect at the next relayout.
void q_gui_sectionlist_set_widget_offset(Q_GUI_SECTIONLIST *sl, int section, int widget_id, float offset) {
    int i = member_index(sl, section, widget_id);
    if (i >= 0) sl->sections[section].offsets[i] = offset;
}

void q_gui_sectionlist_set_widget_hidden(Q_GUI_SECTIONLIST *sl, int section, int widget_id, int flag) {
    int i = member_index(sl, section, widget_id);
    if (i < 0) return;
    sl->sections[section].member_hidden[i] = flag ? 1 : 0;
    // Hiding is immediate, but showing waits for the next relayout, since the widget's section may
    // be collapsed or hidden.
    if (flag) q_gui_widget_set_visible(sl->context, widget_id, 0);
}

// A width or header height of zero or less, or a negative spacing, keeps the old value; zero
// spacing is accepted. The caller must run q_gui_sectionlist_relayout afterwards.
void q_gui_sectionlist_set_rect(Q_GUI_SECTIONLIST *sl, float x, float y, float width, float header_h, float spacing) {
    if (!sl) return;
    sl->x = x;
    sl->y = y;
    if (width > 0) sl->width = width;
    if (header_h > 0) sl->header_h = header_h;
    if (spacing >= 0) sl->spacing = spacing;
}

void q_gui_sectionlist_set_first_inset(Q_GUI_SECTIONLIST *sl, float inset) {
    if (sl) sl->first_inset = inset > 0 ? inset : 0;
}

// Accepts a partial list. Invalid and repeated indices are skipped, and sections left out follow
// in index order, so order stays a permutation. With four sections, 2, 2, 9, 0 gives 2, 0, 1, 3.
// NULL restores the order of creation.
void q_gui_sectionlist_set_order(Q_GUI_SECTIONLIST *sl, const int *indices, int count) {
    if (!sl) return;
    int used[Q_GUI_SECTIONLIST_MAX] = {0}, k = 0;
    for (int i = 0; indices && i < count; i++) {
        int s = indices[i];
        if (s < 0 || s >= sl->section_count || used[s]) continue;
        used[s] = 1;
        sl->order[k++] = s;
    }
    for (int s = 0; s < sl->section_count; s++)
        if (!used[s]) sl->order[k++] = s;
    q_gui_sectionlist_relayout(sl);
}

int q_gui_sectionlist_get_order(const Q_GUI_SECTIONLIST *sl, int position) {
    if (!sl || position < 0 || position >= sl->section_count) return -1;
    return sl->order[position];
}

void q_gui_sectionlist_set_hidden(Q_GUI_SECTIONLIST *sl, int section, int flag) {
    if (!sl || section < 0 || section >= sl->section_count) return;
    sl->hidden[section] = flag ? 1 : 0;
    q_gui_sectionlist_relayout(sl);
}

// Unlike a click on the header, this does not call on_toggle.
void q_gui_sectionlist_set_collapsed(Q_GUI_SECTIONLIST *sl, int section, int flag) {
    if (!sl || section < 0 || section >= sl->section_count) return;
    sl->sections[section].collapsed = flag ? 1 : 0;
    q_gui_sectionlist_relayout(sl);
}

int q_gui_sectionlist_is_hidden(const Q_GUI_SECTIONLIST *sl, int section) {
    return sl && section >= 0 && section < sl->section_count ? sl->hidden[section] : 0;
}

int q_gui_sectionlist_is_collapsed(const Q_GUI_SECTIONLIST *sl, int section) {
    return sl && section >= 0 && section < sl->section_count ? sl->sections[section].collapsed : 0;
}

// Stacks the sections in display order. With y = 10, header_h 24, spacing 4 and content 50 high,
// the content starts at 38 and the next header at 92; if collapsed, the next header is at 38.
// Members move only vertically.
void q_gui_sectionlist_relayout(Q_GUI_SECTIONLIST *sl) {
    if (!sl) return;
    Q_GUI_CTX *c = sl->context;
    float y = sl->y;
    int first = 1;
    for (int pos = 0; pos < sl->section_count; pos++) {
        int s = sl->order[pos];
        Q_GUI_SECTION *sec = &sl->sections[s];
        if (sl->hidden[s]) {
            q_gui_widget_set_visible(c, sec->header, 0);
            for (int i = 0; i < sec->member_count; i++)
                q_gui_widget_set_visible(c, sec->members[i], 0);
            // A hidden section takes no space and leaves first set, so the inset goes to the first
            // visible header.
            continue;
        }
        float inset = first ? sl->first_inset : 0;
        first = 0;
        q_gui_widget_set_visible(c, sec->header, 1);
        // The inset is added to x and taken from the width, so the right edge stays aligned with
        // the other headers.
        q_gui_widget_set_rect(c, sec->header, sl->x + inset, y, sl->width - inset, sl->header_h);
        y += sl->header_h + sl->spacing;
        // Measured afresh because members may have been resized, hidden or given new offsets since
        // the last layout.
        sec->content_h = 0;
        for (int i = 0; i < sec->member_count; i++) {
            Q_GUI_WIDGET *wg = q_gui_get_widget(c, sec->members[i]);
            if (wg && !sec->member_hidden[i]) sec->content_h = std::max(sec->content_h, sec->offsets[i] + wg->h);
        }
        for (int i = 0; i < sec->member_count; i++) {
            int show = !sec->collapsed && !sec->member_hidden[i];
            q_gui_widget_set_visible(c, sec->members[i], show);
            if (show) set_y(c, sec->members[i], y + sec->offsets[i]);
        }
        // Setting the label here keeps the sign in step with the collapsed flag, whether a click
        // or q_gui_sectionlist_set_collapsed changed it.
        set_header_label(sl, s);
        if (!sec->collapsed) y += sec->content_h + sl->spacing;
    }
}

// Repeats the height sum of q_gui_sectionlist_relayout, including the trailing spacing. The total
// does not depend on the order, so sections are taken by index. It uses the stored content_h, so
// run a relayout first if member sizes changed.
float q_gui_sectionlist_bottom(const Q_GUI_SECTIONLIST *sl) {
    if (!sl) return 0;
    float y = sl->y;
    for (int s = 0; s < sl->section_count; s++) {
        if (sl->hidden[s]) continue;
        y += sl->header_h + sl->spacing;
        if (!sl->sections[s].collapsed) y += sl->sections[s].content_h + sl->spacing;
    }
    return y;
}

int q_gui_sectionlist_count(const Q_GUI_SECTIONLIST *sl) { return sl ? sl->section_count : 0; }

void q_gui_sectionlist_destroy(Q_GUI_SECTIONLIST **slp) {
    if (!slp || !*slp) return;
    Q_GUI_SECTIONLIST *sl = *slp;
    // Only the headers carry a pointer to the list. Member widgets were supplied by the caller and
    // are left untouched.
    for (int s = 0; s < sl->section_count; s++)
        clear_callback(sl->context, sl->sections[s].header);
    free(sl);
    *slp = NULL;
}
