/* The keyboard's focus: the stops of a frame, the keys that walk them, the
 * one ring and the tooltips. */
#include "keyboard_focus.h"

#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "q_gui_text.h"
#include "q_utf8.h"
#include "theme.h"

namespace {

// Borrowed, not owned: the record must outlive its use here. While it is null, ui_focus_control
// places nothing and returns 0.
ui_focus *g_focus = nullptr;

/* FNV-1a over the name, then the numbers that tell equal names apart. */
uint32_t mix(uint32_t h, uint32_t v) {
    // Takes the four bytes of v lowest first, one hash round a byte, so the order in which callers
    // mix their numbers is part of the key.
    for (int i = 0; i < 4; i++) {
        h ^= (v >> (8 * i)) & 0xFFu;
        h *= 16777619u;
    }
    return h;
}

uint32_t name_hash(const char *name) {
    uint32_t h = 2166136261u;
    for (const unsigned char *p = (const unsigned char *)(name ? name : ""); *p; p++) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

// Key 0 means "none" throughout: as the focused or pressed key, as a stop's list, and as a failed
// list. A hash that happens to be 0 therefore becomes 1.
uint32_t nonzero(uint32_t h) { return h ? h : 1u; }

uint32_t key_for(const char *name, int nth, int layer, uint32_t list, int row) {
    uint32_t h = name_hash(name);
    // In a row the list's key and the row number replace nth and layer; the layer still counts, as
    // it went into the list's own key. Stops within one row need different names to get different
    // keys.
    if (list) return nonzero(mix(mix(mix(h, list), (uint32_t)row), 0x526F77u));
    return nonzero(mix(mix(h, (uint32_t)nth), (uint32_t)layer));
}

// Key 0 finds nothing, so the result of a ui_focus_list that had no room can be passed on to the
// other list functions, which then do nothing.
ui_list_sel *list_of(ui_focus *f, uint32_t key) {
    if (!f || !key) return nullptr;
    for (int i = 0; i < f->list_count; i++)
        if (f->lists[i].key == key) return &f->lists[i];
    return nullptr;
}
const ui_list_sel *list_of(const ui_focus *f, uint32_t key) { return list_of(const_cast<ui_focus *>(f), key); }

const ui_stop *find(const ui_stop *stops, int count, uint32_t key) {
    if (!key) return nullptr;
    for (int i = 0; i < count; i++)
        if (stops[i].key == key) return &stops[i];
    return nullptr;
}

// Counts the layers that placed a stop, not those merely begun: an overlay without a visible stop
// leaves the layer below on top. No stops at all gives 0.
int top_layer(const ui_stop *stops, int count) {
    int top = 0;
    for (int i = 0; i < count; i++)
        top = std::max(top, stops[i].layer);
    return top;
}

/* A stop inside a list's row is reached only while that row is the list's
 * selection. */
bool reachable(const ui_focus *f, const ui_stop &s) {
    if (!s.list) return true;
    const ui_list_sel *l = list_of(f, s.list);
    return l && l->selected == s.row;
}

/* One entry of the reading order: a stop of the record or a toolkit
 * widget. */
struct order_item {
    // Display coordinates. A widget's entry has key 0 and a stop's has widget -1, so the sign of
    // widget tells which of the two ids to use.
    float x, y, w, h;
    uint32_t key; /* a stop's */
    int widget;   /* a toolkit widget's id, -1 for a stop */
};

/* Top to bottom, and left to right along a row: an item whose top lies
 * above the middle of the row's first item is on that row. A list counts
 * by its first line. */
void reading_order(std::vector<order_item> &items) {
    std::stable_sort(items.begin(), items.end(), [](const order_item &a, const order_item &b) { return a.y < b.y; });
    for (size_t first = 0; first < items.size();) {
        // The row's first item alone sets the limit: with y 10 and height 20 the middle is 20, so
        // an item at y 18 joins the row and one at y 20 starts the next. Each pass takes at least
        // one item, so the loop ends.
        const float middle = items[first].y + items[first].h / 2.0f;
        size_t end = first + 1;
        while (end < items.size() && items[end].y < middle)
            end++;
        std::stable_sort(items.begin() + (long)first, items.begin() + (long)end,
                         [](const order_item &a, const order_item &b) { return a.x < b.x; });
        first = end;
    }
}

/* The top layer's reachable stops of the last frame in reading order;
 * with the toolkit's widgets of the windows while that layer is the
 * screen's. */
std::vector<order_item> order_of(const ui_focus *f, Q_GUI_CTX *gui, const int *windows, int count) {
    std::vector<order_item> items;
    const int top = top_layer(f->stops, f->count);
    for (int i = 0; i < f->count; i++) {
        const ui_stop &s = f->stops[i];
        if (s.layer != top || !reachable(f, s)) continue;
        /* A list is met at its first line. */
        const float h = s.kind == UI_STOP_LIST ? 1.0f : s.rect.h;
        items.push_back(order_item{s.rect.x, s.rect.y, s.rect.w, h, s.key, -1});
    }
    // Toolkit widgets belong to the screen's layer, so they are not offered while an overlay is on
    // top.
    if (top > 0 || !gui || !windows) return items;
    for (int w = 0; w < count; w++) {
        // The first call, without a buffer, only asks for the number; the second fills the ids.
        // The smaller of the two counts bounds the loop below, so it stays inside the vector.
        const int n = windows[w] >= 0 ? q_gui_window_tab_stops(gui, windows[w], nullptr, 0) : 0;
        if (n <= 0) continue;
        std::vector<int> ids((size_t)n);
        const int listed = std::min(n, q_gui_window_tab_stops(gui, windows[w], ids.data(), n));
        for (int i = 0; i < listed; i++) {
            float x, y, ww, hh;
            if (!q_gui_widget_screen_rect(gui, ids[(size_t)i], &x, &y, &ww, &hh)) continue;
            items.push_back(order_item{x, y, ww, hh, 0, ids[(size_t)i]});
        }
    }
    reading_order(items);
    return items;
}

/* A list reached by a key shows a selection at once. */
void select_first(ui_focus *f, uint32_t key) {
    ui_list_sel *l = list_of(f, key);
    // An existing selection is kept, so coming back to a list by Tab returns to the same row. The
    // count is the one the last ui_focus_list_end stored.
    if (!l || l->selected >= 0 || l->count <= 0) return;
    l->selected = l->from_end ? l->count - 1 : 0;
    l->follow = 1;
}

void focus_item(ui_focus *f, Q_GUI_CTX *gui, const order_item &to) {
    // Focus is either with a stop or with a toolkit widget: each branch clears the other side. The
    // ring goes on because a key led here. A null gui is fine for stops only, which is what
    // order_of lists when it gets no gui.
    f->ring = 1;
    if (to.widget >= 0) {
        f->focused = 0;
        q_gui_set_focus(gui, to.widget);
        const Q_GUI_WIDGET *w = q_gui_get_widget(gui, to.widget);
        /* A one-line field reached by Tab has its text selected, so that
         * typing replaces what it held instead of running on after it. */
        if (w && w->type == Q_GUI_TYPE_TEXTAREA && w->data && !((const Q_GUI_TEXTAREA_DATA *)w->data)->multiline)
            q_gui_textarea_set_selection(gui, to.widget, 0, q_gui_textarea_get_length(gui, to.widget));
        return;
    }
    if (gui) q_gui_set_focus(gui, -1);
    f->focused = to.key;
    select_first(f, to.key);
}

/* Moves the list's selection by a key; 1 when the key was one. */
int list_key(ui_list_sel *l, int keycode) {
    const int columns = std::max(1, l->columns);
    const bool sideways = columns > 1 && (keycode == ALLEGRO_KEY_LEFT || keycode == ALLEGRO_KEY_RIGHT);
    // An empty list still takes the arrows that would move in it, so they do not go on to some
    // other use. Left and Right count only in a grid.
    if (l->count <= 0) return keycode == ALLEGRO_KEY_UP || keycode == ALLEGRO_KEY_DOWN || sideways;
    int to = l->selected;
    // A page step keeps one row of the old view: 10 rows a page in 3 columns moves (10 - 1) * 3 =
    // 27 items. Before the page has been measured, the step is one row.
    const int page = std::max(1, l->page - 1) * columns;
    // With nothing selected, whatever key was passed only makes a selection, at the end the list
    // starts from. Callers filter the keys first for this reason.
    if (to < 0) {
        to = l->from_end ? l->count - 1 : 0;
    } else {
        switch (keycode) {
            case ALLEGRO_KEY_UP:
                to -= columns;
                break;
            case ALLEGRO_KEY_DOWN:
                to += columns;
                break;
            case ALLEGRO_KEY_LEFT:
                // Refused before the selection is touched, so in a plain list the key stays free
                // for the caller.
                if (columns <= 1) return 0;
                to--;
                break;
            case ALLEGRO_KEY_RIGHT:
                if (columns <= 1) return 0;
                to++;
                break;
            case ALLEGRO_KEY_PGUP:
                to -= page;
                break;
            case ALLEGRO_KEY_PGDN:
                to += page;
                break;
            case ALLEGRO_KEY_HOME:
                to = 0;
                break;
            case ALLEGRO_KEY_END:
                to = l->count - 1;
                break;
            default:
                return 0;
        }
    }
    // Steps past either end stop there: in 3 columns with 7 items, Down from 5 gives 8 and lands
    // on 6, and Up from 1 gives -2 and lands on 0.
    l->selected = std::clamp(to, 0, l->count - 1);
    l->follow = 1;
    return 1;
}

bool is_press_key(int keycode) {
    return keycode == ALLEGRO_KEY_ENTER || keycode == ALLEGRO_KEY_PAD_ENTER || keycode == ALLEGRO_KEY_SPACE;
}

// Guards list_key, which would otherwise take any key as a first selection while the list has
// none.
bool is_list_key(int keycode) {
    switch (keycode) {
        case ALLEGRO_KEY_LEFT:
        case ALLEGRO_KEY_RIGHT:
        case ALLEGRO_KEY_UP:
        case ALLEGRO_KEY_DOWN:
        case ALLEGRO_KEY_PGUP:
        case ALLEGRO_KEY_PGDN:
        case ALLEGRO_KEY_HOME:
        case ALLEGRO_KEY_END:
            return true;
        default:
            return false;
    }
}

// Keys are hashed from this shortened copy and not from the caller's text, so that they agree with
// the names kept in the stops, which nth_of compares. The length is at most one less than the
// buffer, leaving room for the NUL.
void copy_name(char out[UI_FOCUS_NAME_SIZE], const char *name) {
    const char *n = name ? name : "";
    const size_t len = q_utf8_cut(n, strnlen(n, UI_FOCUS_NAME_SIZE - 1), UI_FOCUS_NAME_SIZE - 1);
    memcpy(out, n, len);
    out[len] = 0;
}

}  // namespace

void ui_focus_use(ui_focus *f) { g_focus = f; }
ui_focus *ui_focus_current(void) { return g_focus; }

void ui_focus_reset(ui_focus *f) {
    if (!f) return;
    memset(f, 0, sizeof *f);
    // Index 0 is a real list, so the zeroed record alone would put the first stops into a row.
    f->row_list_index = -1;
}

void ui_focus_frame_begin(ui_focus *f) {
    if (!f) return;
    // The finished frame is kept because ui_focus_list_active may ask about a focused stop before
    // this frame has placed it again. The copy has to come before count is cleared.
    memcpy(f->last, f->stops, sizeof(ui_stop) * (size_t)f->count);
    f->last_count = f->count;
    f->count = 0;
    f->layer = 0;
    f->row_list_index = -1;
    for (int i = 0; i < f->list_count; i++) {
        f->lists[i].seen = 0;
        // A top below its bottom, 1 and 0, marks the selected row as not drawn yet; ui_focus_row
        // overwrites it when the row comes.
        f->lists[i].sel_top = 1;
        f->lists[i].sel_bot = 0;
    }
}

namespace {

/* How many stops of name the frame placed before outside lists' rows in
 * the layer. */
int nth_of(const ui_focus *f, const char *name) {
    // Stops of one name are told apart by their order: the third "Remove" on a layer gets 2. If an
    // earlier one is no longer placed, the later ones move down a number and their keys change.
    int nth = 0;
    for (int i = 0; i < f->count; i++)
        if (!f->stops[i].list && f->stops[i].layer == f->layer && strcmp(f->stops[i].name, name) == 0) nth++;
    return nth;
}

/* Places a stop of the key (see ui_focus_stop); 0 when none of it shows
 * or no room is left. */
int add_stop(ui_focus *f, const char *name, uint32_t key, float x, float y, float w, float h, int kind, int flags,
             int button_kind, uint32_t list, int row) {
    if (f->count >= UI_FOCUS_STOPS_MAX) return 0;
    /* Where it is on the display: moved by the transform it is drawn
     * under, cut to the clip. */
    float x0 = x, y0 = y, x1 = x + w, y1 = y + h;
    // Two opposite corners are enough for a transform that moves or scales. The clip then trims
    // the box: x from 10 to 110 under a clip ending at 60 leaves a width of 50.
    al_transform_coordinates(al_get_current_transform(), &x0, &y0);
    al_transform_coordinates(al_get_current_transform(), &x1, &y1);
    int cx = 0, cy = 0, cw = 0, ch = 0;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    x0 = std::max(x0, (float)cx);
    y0 = std::max(y0, (float)cy);
    x1 = std::min(x1, (float)(cx + cw));
    y1 = std::min(y1, (float)(cy + ch));
    // A stop scrolled or clipped out of sight is not recorded, so neither keys nor the pointer can
    // reach it.
    if (x1 <= x0 || y1 <= y0) return 0;
    ui_stop &s = f->stops[f->count++];
    memset(&s, 0, sizeof s);
    copy_name(s.name, name);
    s.key = key;
    s.list = list;
    s.row = row;
    s.rect = ui_focus_rect{x0, y0, x1 - x0, y1 - y0};
    s.kind = kind;
    s.flags = flags;
    s.button_kind = button_kind;
    s.layer = f->layer;
    int out = f->focused == s.key ? UI_STOP_FOCUSED : 0;
    // ui_focus_key left the press here for the control's next drawing. Clearing it as it is handed
    // out makes one key press act once.
    if (f->pressed && f->pressed == s.key) {
        f->pressed = 0;
        out |= UI_STOP_PRESSED;
    }
    return out;
}

}  // namespace

int ui_focus_stop(ui_focus *f, const char *name, float x, float y, float w, float h, int kind, int flags,
                  int button_kind) {
    if (!f) return 0;
    char n[UI_FOCUS_NAME_SIZE];
    copy_name(n, name);
    // Between ui_focus_row and ui_focus_list_end a stop belongs to the current row. Leaving out
    // ui_focus_list_end would tie later controls to that row, until another list or the next frame
    // resets it.
    const ui_list_sel *row_list = f->row_list_index >= 0 ? &f->lists[f->row_list_index] : nullptr;
    const uint32_t list = row_list ? row_list->key : 0;
    const int row = row_list ? f->row : -1;
    const uint32_t key = key_for(n, list ? 0 : nth_of(f, n), f->layer, list, row);
    return add_stop(f, n, key, x, y, w, h, kind, flags, button_kind, list, row);
}

int ui_focus_control(const char *name, float x, float y, float w, float h, int kind, int flags, int button_kind) {
    return ui_focus_stop(g_focus, name, x, y, w, h, kind, flags, button_kind);
}

// Lets code name a control before it is drawn. It covers the screen's layer only and stops outside
// lists; nth counts from 0 among equal names.
uint32_t ui_focus_key_of(const char *name, int nth) {
    if (!name) return 0;
    char n[UI_FOCUS_NAME_SIZE];
    copy_name(n, name);
    return key_for(n, nth, 0, 0, -1);
}

void ui_focus_set(ui_focus *f, uint32_t key, int ring) {
    if (!f) return;
    f->focused = key;
    // Without a focused key the ring is off, whatever was asked.
    f->ring = key && ring ? 1 : 0;
}

int ui_focus_has(const ui_focus *f, uint32_t key) { return f && key && f->focused == key ? 1 : 0; }

void ui_focus_mark_default(ui_focus *f, int ring) {
    // Acts on the stop recorded last, so it is called right after placing the default control.
    // ui_focus_frame_end reads the flags.
    if (f && f->count > 0) f->stops[f->count - 1].flags |= UI_STOP_DEFAULT | (ring ? UI_STOP_RING : 0);
}

void ui_focus_bind(ui_focus *f, uint32_t key, int *flag, ui_focus_seen *seen) {
    if (!f || !key || !flag || !seen) return;
    // The flag is compared with its last seen value first, so when both sides changed since the
    // last call, the screen's code wins. Only the change from zero to nonzero or back matters.
    if ((*flag != 0) != (seen->flag != 0)) {
        /* The screen's code moved it. */
        if (*flag) {
            f->focused = key;
            f->ring = 0;
        } else if (f->focused == key) {
            f->focused = 0;
        }
    } else if (f->focused != seen->focused) {
        /* A key or the pointer moved it. */
        if (f->focused == key)
            *flag = 1;
        else if (f->focused)
            *flag = 0;
    }
    // Stored after the two agree, so the next call does not mistake this adjustment for a new
    // change.
    seen->flag = *flag;
    seen->focused = f->focused;
}

void ui_focus_layer_begin(ui_focus *f) {
    // At the deepest layer a further begin changes nothing, so the layer stays below
    // UI_FOCUS_LAYERS_MAX.
    if (f && f->layer + 1 < UI_FOCUS_LAYERS_MAX) f->layer++;
}

void ui_focus_layer_end(ui_focus *f) {
    if (f && f->layer > 0) f->layer--;
}

/* ---- Lists ---- */

uint32_t ui_focus_list(ui_focus *f, const char *name, float x, float y, float w, float h, int from_end) {
    if (!f) return 0;
    f->row_list_index = -1;
    char n[UI_FOCUS_NAME_SIZE];
    copy_name(n, name);
    // The key is made before add_stop records the list; afterwards nth_of would count the list
    // itself and give a different number. Clearing row_list_index above keeps the list from
    // becoming a stop of the previous list's row.
    const uint32_t key = key_for(n, nth_of(f, n), f->layer, 0, -1);
    (void)add_stop(f, n, key, x, y, w, h, UI_STOP_LIST, 0, -1, 0, -1);
    ui_list_sel *l = list_of(f, key);
    if (!l) {
        /* A list not listed in the last frame gives up its place. */
        int slot = f->list_count < UI_FOCUS_LISTS_MAX ? f->list_count++ : -1;
        // Runs only when the table is full. The list that holds the focus, itself or through a
        // stop in its selected row, is passed over so that its selection is not lost.
        for (int i = 0; slot < 0 && i < f->list_count; i++)
            if (!f->lists[i].seen && !ui_focus_list_active(f, f->lists[i].key)) slot = i;
        if (slot < 0) return 0;
        l = &f->lists[slot];
        memset(l, 0, sizeof *l);
        l->key = key;
        // The zeroed entry would otherwise have its first row selected.
        l->selected = -1;
    }
    l->seen = 1;
    l->from_end = from_end ? 1 : 0;
    // Kept as passed in, without the transform and the clip that a stop's rect goes through.
    // ui_focus_list_end compares rows with this band, so rows have to be given in the same
    // coordinates.
    l->top = y;
    l->bottom = y + h;
    l->sel_top = 1;
    l->sel_bot = 0;
    f->row_list_index = (int)(l - f->lists);
    f->row = -1;
    return key;
}

int ui_focus_row(ui_focus *f, uint32_t list, int index, float x, float y, float w, float h) {
    (void)x;
    (void)w;
    ui_list_sel *l = list_of(f, list);
    if (!l) return 0;
    f->row_list_index = (int)(l - f->lists);
    // Set for every row, selected or not, since the stops placed next take their row number from
    // it.
    f->row = index;
    if (index != l->selected) return 0;
    l->sel_top = y;
    l->sel_bot = y + h;
    // The selection shows only while keys are in use; a click clears the ring and with it the
    // highlight, but the selected row is remembered.
    int out = f->ring && ui_focus_list_active(f, list) ? UI_ROW_SELECTED : 0;
    // Enter or Space on the list set this in ui_focus_key. It is handed out once, as the press of
    // an ordinary stop is.
    if (l->open) {
        l->open = 0;
        out |= UI_STOP_PRESSED;
    }
    return out;
}

void ui_focus_row_bottom(ui_focus *f, uint32_t list, int index, float bottom) {
    ui_list_sel *l = list_of(f, list);
    // Corrects the height given to ui_focus_row once the row's real bottom is known; it therefore
    // comes after that call for the same index.
    if (l && index == l->selected && l->sel_top <= bottom) l->sel_bot = bottom;
}

int ui_focus_list_take_follow(ui_focus *f, uint32_t list) {
    ui_list_sel *l = list_of(f, list);
    if (!l || !l->follow) return 0;
    // The caller that takes the follow does the scrolling itself; ui_focus_list_end then finds it
    // gone and returns 0.
    l->follow = 0;
    return 1;
}

float ui_focus_list_end(ui_focus *f, uint32_t list, int count) {
    ui_list_sel *l = list_of(f, list);
    if (!l) return 0;
    if (f->row_list_index == (int)(l - f->lists)) f->row_list_index = -1;
    l->count = std::max(0, count);
    // A list that shrank keeps its selection on the last row: 5 of a list now 3 long becomes 2,
    // and an empty list gives -1.
    if (l->selected >= l->count) l->selected = l->count - 1;
    const float band = l->bottom - l->top;
    const float row_h = l->sel_bot > l->sel_top ? l->sel_bot - l->sel_top : 0.0f;
    // Measured from the selected row: a band of 200 with rows of 30 gives a page of 6. When the
    // row was not drawn, the old page stays.
    if (row_h > 0) l->page = std::max(1, (int)(band / row_h));
    if (!l->follow || l->sel_bot < l->sel_top) return 0; /* not drawn: the follow waits for the list */
    l->follow = 0;
    // Returns how far the row lies outside the band. With a band from 100 to 300, a row at 80
    // gives -20 and a row ending at 320 gives 20. A row taller than the band is lined up by its
    // top, since both edges cannot fit.
    if (l->sel_top < l->top || row_h > band) return l->sel_top - l->top;
    if (l->sel_bot > l->bottom) return l->sel_bot - l->bottom;
    return 0;
}

void ui_focus_list_columns(ui_focus *f, uint32_t list, int columns) {
    ui_list_sel *l = list_of(f, list);
    // Stays set from frame to frame; list_key reads anything below 1 as a single column.
    if (l) l->columns = columns;
}

int ui_focus_list_selected(const ui_focus *f, uint32_t list) {
    const ui_list_sel *l = list_of(f, list);
    return l ? l->selected : -1;
}

void ui_focus_list_select(ui_focus *f, uint32_t list, int index) {
    ui_list_sel *l = list_of(f, list);
    if (!l) return;
    // Not checked against the count here: ui_focus_list_end cuts an index that is too high, and a
    // negative one means no selection.
    l->selected = index;
    l->follow = 1;
}

int ui_focus_list_active(const ui_focus *f, uint32_t list) {
    if (!f || !list || !f->focused) return 0;
    if (f->focused == list) return 1;
    const ui_list_sel *l = list_of(f, list);
    const ui_stop *s = find(f->stops, f->count, f->focused);
    // While rows are being drawn, the focused stop of the row may not have been placed in this
    // frame yet; the last frame still knows its list and row.
    if (!s) s = find(f->last, f->last_count, f->focused);
    return l && s && s->list == list && s->row == l->selected ? 1 : 0;
}

/* ---- Keys ---- */

int ui_focus_tab(ui_focus *f, Q_GUI_CTX *gui, const int *windows, int count, int backwards) {
    if (!f) return 0;
    const std::vector<order_item> items = order_of(f, gui, windows, count);
    if (items.empty()) return 0;
    const int toolkit = gui ? q_gui_get_focus(gui) : -1;
    long at = -1;
    for (size_t i = 0; i < items.size(); i++) {
        const order_item &it = items[i];
        // A toolkit widget is the starting point only while no stop has the focus, because the
        // toolkit may still name a widget after a stop took over.
        if ((it.widget >= 0 && it.widget == toolkit && !f->focused) || (it.widget < 0 && it.key == f->focused))
            at = (long)i;
    }
    /* A stop in a list's row counts as its list when the row's stop has
     * gone. */
    if (at < 0 && f->focused) {
        const ui_stop *s = find(f->stops, f->count, f->focused);
        for (size_t i = 0; s && s->list && i < items.size(); i++)
            if (items[i].widget < 0 && items[i].key == s->list) at = (long)i;
    }
    const long n = (long)items.size();
    // Without a starting point Tab begins at the first item and backwards at the last. Otherwise
    // it wraps: among 4 items, back from 0 is (0 + 3) % 4 = 3. Adding n - 1 keeps the remainder
    // from going negative.
    const long next = at < 0 ? (backwards ? n - 1 : 0) : (backwards ? (at + n - 1) % n : (at + 1) % n);
    focus_item(f, gui, items[(size_t)next]);
    return 1;
}

int ui_focus_key(ui_focus *f, int keycode, unsigned modifiers) {
    (void)modifiers;
    const ui_stop *s = f ? ui_focus_focused_stop(f) : nullptr;
    if (!s) return 0;
    // A field needs the keys for its text, so even Enter and the arrows are left to the caller.
    if (s->kind == UI_STOP_FIELD) return 0;
    if (s->kind == UI_STOP_LIST) {
        ui_list_sel *l = list_of(f, s->key);
        if (!l) return 0;
        if (is_press_key(keycode)) {
            // Nothing is selected to open yet, so the first press only selects a row; the next one
            // opens it.
            if (l->selected < 0) return list_key(l, ALLEGRO_KEY_DOWN);
            // Delivered by ui_focus_row when the selected row is next drawn.
            l->open = 1;
            f->ring = 1;
            return 1;
        }
        if (!is_list_key(keycode)) return 0;
        f->ring = 1;
        return list_key(l, keycode);
    }
    if (is_press_key(keycode)) {
        // Nothing runs here: the control learns of the press from the return value of its next
        // ui_focus_stop.
        f->pressed = s->key;
        f->ring = 1;
        return 1;
    }
    /* Up and Down in a row's stop move its list. */
    if (s->list && (keycode == ALLEGRO_KEY_UP || keycode == ALLEGRO_KEY_DOWN)) {
        ui_list_sel *l = list_of(f, s->list);
        if (!l) return 0;
        // The focus goes back to the list before the selection moves, since a stop in the old row
        // is no longer reachable once another row is selected.
        f->focused = l->key;
        f->ring = 1;
        return list_key(l, keycode);
    }
    /* In a menu or a dialog the arrows go from item to item. */
    const bool fwd = keycode == ALLEGRO_KEY_DOWN || keycode == ALLEGRO_KEY_RIGHT;
    const bool back = keycode == ALLEGRO_KEY_UP || keycode == ALLEGRO_KEY_LEFT;
    // On the screen's own layer these arrows return 0, so the caller can use them otherwise.
    if (s->layer > 0 && (fwd || back)) {
        std::vector<order_item> items = order_of(f, nullptr, nullptr, 0);
        for (size_t i = 0; i < items.size(); i++) {
            if (items[i].key != s->key) continue;
            const size_t n = items.size();
            // Wraps at both ends: in a menu of 3, Down from item 2 goes to (2 + 1) % 3 = 0.
            focus_item(f, nullptr, items[fwd ? (i + 1) % n : (i + n - 1) % n]);
            return 1;
        }
    }
    return 0;
}

int ui_focus_pointer(ui_focus *f, int x, int y, int on_toolkit) {
    if (!f) return 0;
    f->ring = 0;
    const int top = top_layer(f->stops, f->count);
    // Backwards, because a stop placed later is drawn over an earlier one.
    for (int i = f->count - 1; i >= 0; i--) {
        const ui_stop &s = f->stops[i];
        if (s.layer != top || !point_in_rect(s.rect.x, s.rect.y, s.rect.w, s.rect.h, x, y)) continue;
        // The topmost stop decides: a button lying over a field ends the search, so the field
        // beneath does not take the focus. A click on anything but a field leaves the focused stop
        // alone unless the toolkit took the click.
        if (s.kind != UI_STOP_FIELD) break;
        f->focused = s.key;
        return 1;
    }
    if (on_toolkit) f->focused = 0;
    return 0;
}

const ui_stop *ui_focus_focused_stop(const ui_focus *f) {
    if (!f || !f->focused) return nullptr;
    // Looks only at the current record: a focused key whose control was not placed gives NULL, and
    // ui_focus_key then takes no key.
    return find(f->stops, f->count, f->focused);
}

/* ---- The end of a frame ---- */

void ui_focus_ring_draw(float x, float y, float w, float h, int button_kind) {
    theme_rgb c[UI_STYLE_COLOR_COUNT];
    // A negative button_kind, as lists pass, takes the colours of an input field.
    theme_style_colors(button_kind >= 0 ? ui_button_style_kind(button_kind) : (unsigned)UI_STYLE_INPUT, c);
    const theme_rgb &ring = c[UI_STYLE_BORDER_ACTIVE];
    /* The toolkit's ring: two pixels inside the control's edge. */
    const float t = 2.0f, r = std::min(ui_radius(), std::min(w, h) / 2);
    // A control no larger than the line itself has no inside to draw in.
    if (w <= t || h <= t) return;
    // The line is centred on its path, so moving the path in by half the thickness, 1 pixel, keeps
    // the 2-pixel line within the control.
    al_draw_rounded_rectangle(x + t / 2, y + t / 2, x + w - t / 2, y + h - t / 2, r, r,
                              al_map_rgb(ring.r, ring.g, ring.b), t);
}

void ui_tooltip_draw(const ALLEGRO_FONT *font, const char *text, float x, float y, float w, float h, float display_w,
                     float display_h) {
    if (!font || !text || !text[0]) return;
    const float lh = (float)al_get_font_line_height(font), pad = 6.0f;
    const float tw = (float)q_gui_text_width(font, text) + 2 * pad, th = lh + pad;
    // Centred under the control, then pushed back inside the display. The inner max keeps the
    // upper limit from falling below 0 when the text is wider than the display; the tooltip then
    // starts at the left edge.
    float tx = std::clamp(x + w / 2 - tw / 2, 0.0f, std::max(0.0f, display_w - tw));
    float ty = y + h + 4.0f;
    // When there is no room below, it goes above with the same gap of 4, but not past the top
    // edge.
    if (ty + th > display_h) ty = std::max(0.0f, y - th - 4.0f);
    const float r = 4.0f;
    al_draw_filled_rounded_rectangle(tx, ty, tx + tw, ty + th, r, r, theme_al_color(theme_slot::panel));
    // The half pixel puts the 1-pixel line on pixel centres, so it is not spread over two.
    al_draw_rounded_rectangle(tx + 0.5f, ty + 0.5f, tx + tw - 0.5f, ty + th - 0.5f, r, r,
                              theme_al_color(theme_slot::rule), 1.0f);
    q_gui_draw_text(font, theme_al_color(theme_slot::text), tx + pad, ty + pad / 2, 0, text);
}

// Call it after the frame's last stop: only then is the top layer known, and the ring and tooltip
// are drawn over the controls.
void ui_focus_frame_end(ui_focus *f, const ALLEGRO_FONT *font, const ui_pointer *mouse, int toolkit_focused) {
    if (!f) return;
    f->row_list_index = -1;
    const int top = top_layer(f->stops, f->count);
    const ui_stop *focused = find(f->stops, f->count, f->focused);
    /* An overlay that opened takes the focus to its default; the screen's
     * default has it while nothing else of the screen does. */
    if ((!focused || focused->layer != top) && (top > 0 || !toolkit_focused)) {
        for (int i = 0; i < f->count; i++) {
            const ui_stop &s = f->stops[i];
            if (s.layer != top || !(s.flags & UI_STOP_DEFAULT)) continue;
            /* A menu the pointer opened leaves the focus where it was (a
             * field keeps its caret); a key's, and a question, take it. */
            if (top > 0 && !f->ring && !(s.flags & UI_STOP_RING)) break;
            f->focused = s.key;
            /* A question shows which answer Enter gives; a menu shows its
             * ring when a key opened it. */
            f->ring = (s.flags & UI_STOP_RING) ? 1 : top > 0 ? f->ring : 0;
            // Taken over at once, so the ring of a default that just got the focus is drawn in
            // this same frame.
            focused = &s;
            break;
        }
    }
    int cx = 0, cy = 0, cw = 0, ch = 0;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    ALLEGRO_TRANSFORM saved, identity;
    al_copy_transform(&saved, al_get_current_transform());
    al_identity_transform(&identity);
    // The rects of stops are already in display coordinates; the caller's transform would move
    // them a second time.
    al_use_transform(&identity);
    f->ring_drawn = 0;
    if (focused && f->ring) {
        f->ring_drawn = focused->key;
        ui_focus_rect r = focused->rect;
        const ui_list_sel *l = focused->kind == UI_STOP_LIST ? list_of(f, focused->key) : nullptr;
        if (l && l->sel_bot > l->sel_top) {
            /* A list's ring goes round its selected row, inside its band. */
            const float y0 = std::max(l->sel_top, r.y), y1 = std::min(l->sel_bot, r.y + r.h);
            // Only the visible part of a row that is half scrolled away is ringed. If the row was
            // not drawn or lies outside the band, the ring stays round the whole list.
            if (y1 > y0) r = ui_focus_rect{r.x, y0, r.w, y1 - y0};
        }
        ui_focus_ring_draw(r.x, r.y, r.w, r.h, focused->button_kind);
    }
    /* The tooltip of a control without words: the focused one's, else the
     * one under the pointer. */
    const ui_stop *tip = focused && f->ring && (focused->flags & UI_STOP_ICON) ? focused : nullptr;
    // Skipped when the focused control already gave a tooltip, so at most one shows. Only the top
    // layer is searched, which keeps icons under a menu quiet.
    for (int i = f->count - 1; !tip && mouse && i >= 0; i--) {
        const ui_stop &s = f->stops[i];
        if (s.layer == top && (s.flags & UI_STOP_ICON) &&
            point_in_rect(s.rect.x, s.rect.y, s.rect.w, s.rect.h, mouse->x, mouse->y))
            tip = &s;
    }
    if (tip) {
        ALLEGRO_BITMAP *target = al_get_target_bitmap();
        const float dw = target ? (float)al_get_bitmap_width(target) : 0,
                    dh = target ? (float)al_get_bitmap_height(target) : 0;
        // A tooltip may reach beyond the area the caller clips to, so the clip is lifted here and
        // put back below together with the transform.
        al_reset_clipping_rectangle();
        ui_tooltip_draw(font, tip->name, tip->rect.x, tip->rect.y, tip->rect.w, tip->rect.h, dw, dh);
    }
    al_use_transform(&saved);
    al_set_clipping_rectangle(cx, cy, cw, ch);
}
