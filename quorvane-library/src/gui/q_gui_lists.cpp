/* Accessors of the item-holding kinds: list boxes, radio lists, combo boxes
 * and drop-down menus (entries, dynamic entries, opening and the pop-up's
 * width). */
#include <limits.h>
#include <string.h>

#include <algorithm>

#include "q_gui_internal.h"

namespace {

// Turns a widget id into the data block of one kind. A NULL context, an unknown id and a widget of
// another kind all give NULL, so the accessors below need one test for all three. The type is
// compared before the cast because data is untyped: reading a combo box through the list box
// struct would touch the wrong fields.
template <typename T>
T *kind_data(Q_GUI_CTX *ctx, int id, int type) {
    if (!ctx) return NULL;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    if (!wg || wg->type != type) return NULL;
    return (T *)wg->data;
}

// These four pair each data struct with its type constant, so the cast in kind_data and the type
// test before it cannot disagree.
#define LISTBOX(ctx, id) kind_data<Q_GUI_LISTBOX_DATA>(ctx, id, Q_GUI_TYPE_LISTBOX)
#define RADIOLIST(ctx, id) kind_data<Q_GUI_RADIOLIST_DATA>(ctx, id, Q_GUI_TYPE_RADIOLIST)
#define COMBOBOX(ctx, id) kind_data<Q_GUI_COMBOBOX_DATA>(ctx, id, Q_GUI_TYPE_COMBOBOX)
#define DROPMENU(ctx, id) kind_data<Q_GUI_DROPMENU_DATA>(ctx, id, Q_GUI_TYPE_DROPMENU)

// Appends one entry and returns its index, or -1 when the array cannot grow. Indices go out as
// int, so the count is held to INT_MAX and the casts in the get_count functions lose nothing. The
// count rises only after the slot is filled; the first entry of an empty list gets index 0.
int add_item(Q_GUI_LISTITEM **items, size_t *count, size_t *capacity, const char *text) {
    if (*count >= (size_t)INT_MAX || !_items_grow(items, *count, capacity)) return -1;
    Q_GUI_LISTITEM *it = &(*items)[*count];
    // The slot may still hold an entry from before a clear, which only resets the count. Without
    // zeroing, a new item could turn up already selected.
    memset(it, 0, sizeof *it);
    _gui_copy_text(it->text, sizeof it->text, text);
    return (int)(*count)++;
}

// An empty list has no valid index. -1, the value for no selection, fails here too, so the setters
// that accept it test for it separately.
bool in_range(int index, size_t count) { return index >= 0 && (size_t)index < count; }

/* Removes item index (in range) and limits scroll. */
void remove_item(Q_GUI_LISTITEM *items, size_t *count, int index, int *scroll) {
    // The ranges overlap, hence memmove. With 5 items and index 1, the 3 items after it move down
    // one place; for the last item nothing moves.
    memmove(items + index, items + index + 1, (*count - (size_t)index - 1) * sizeof *items);
    (*count)--;
    // The count is already lowered, so this clears the slot that held the last item.
    memset(items + *count, 0, sizeof *items);
    // Scroll is the index of the first row shown and has to name an existing item. With 5 items
    // and scroll 4, a removal leaves 4 items and scroll becomes 3; an emptied list goes back to 0.
    if (*count == 0)
        *scroll = 0;
    else if (*scroll > 0 && (size_t)*scroll >= *count)
        *scroll = (int)*count - 1;
}

// Returns void so that the void setters can log and leave in a single return statement.
void warn_kind(Q_GUI_CTX *ctx, int id, const char *fn, const char *kind) {
    (void)ctx;
    q_log(LOG_WARNING, "%s: widget %d is not a %s", fn, id, kind);
}

// A limit of zero or less means it was not set and gives 8 rows. Scroll limits and the pop-up's
// width both go through here, so they agree on when a menu scrolls.
int visible_rows(int max_visible) { return max_visible > 0 ? max_visible : 8; }

}  // namespace

/* ---- list boxes --------------------------------------------------------- */

int q_gui_listbox_add_item(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    return ld ? add_item(&ld->items, &ld->count, &ld->capacity, text) : -1;
}

// Selection is a flag inside each item and moves along with it, so no index has to be corrected
// here, unlike in the combo box.
int q_gui_listbox_remove_item(Q_GUI_CTX *ctx, int id, int index) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    if (!ld || !in_range(index, ld->count)) return -1;
    remove_item(ld->items, &ld->count, index, &ld->scroll);
    // The removed item may have been the widest, so the cached width has to be worked out afresh.
    ld->width_count = 0;
    ld->width_cache = 0;
    return 0;
}

// Keeps the array and its capacity for later adds. Scroll, drag state and the width cache describe
// the old items and are reset with the count.
void q_gui_listbox_clear(Q_GUI_CTX *ctx, int id) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    if (!ld) return;
    ld->count = 0;
    ld->scroll = 0;
    ld->scroll_x = 0;
    ld->hscroll_drag = 0;
    ld->width_count = 0;
    ld->width_cache = 0;
}

int q_gui_listbox_get_count(Q_GUI_CTX *ctx, int id) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    return ld ? (int)ld->count : 0;
}

// The result is never NULL: a bad id or index gives an empty string. A valid one points into the
// item array, so removing an item at or before this index changes the text behind the pointer.
const char *q_gui_listbox_get_item(Q_GUI_CTX *ctx, int id, int index) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    return ld && in_range(index, ld->count) ? ld->items[index].text : "";
}

// Returns the lowest selected index. Where several items can be selected, the others are found
// with q_gui_listbox_is_selected.
int q_gui_listbox_get_selected(Q_GUI_CTX *ctx, int id) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    if (!ld) return -1;
    for (size_t i = 0; i < ld->count; i++)
        if (ld->items[i].selected) return (int)i;
    return -1;
}

int q_gui_listbox_is_selected(Q_GUI_CTX *ctx, int id, int index) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    return ld && in_range(index, ld->count) ? ld->items[index].selected : 0;
}

void q_gui_listbox_set_selected(Q_GUI_CTX *ctx, int id, int index, int on) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    if (!ld || !in_range(index, ld->count)) return;
    // Mode 1 allows one selected item, so the rest are cleared before the new one is set. With
    // items 0 and 2 selected, turning on 3 leaves only 3. Turning an item off leaves the others
    // alone in every mode.
    if (ld->selection_mode == 1 && on)
        for (size_t i = 0; i < ld->count; i++)
            ld->items[i].selected = 0;
    ld->items[index].selected = on ? 1 : 0;
}

int q_gui_listbox_get_scroll(Q_GUI_CTX *ctx, int id) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    return ld ? ld->scroll : 0;
}

// Limits the first visible row so that the last page stays full. With 20 items, a height of 100
// and rows of 20, 5 rows fit and the highest start is 15: asking for 18 gives 15, and -3 gives 0.
void q_gui_listbox_set_scroll(Q_GUI_CTX *ctx, int id, int first) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    if (!ld) return;
    /* The row height as drawing takes it: item_height may still be 0 (a
     * theme file) before the first frame, which would divide by zero. */
    ALLEGRO_FONT *font = _widget_font(ctx, q_gui_get_widget(ctx, id));
    float lh = font ? (float)al_get_font_line_height(font) : 0;
    // item_height counts only when it is taller than the font's line. With a line of 16 and a pad
    // of 4, a height of 24 is kept, while 0 or 16 gives 20.
    float row = ld->item_height > lh ? ld->item_height : lh + ctx->style.item_height_pad;
    // Written as a negation so that a NaN height also falls back to 20.
    if (!(row > 0)) row = 20;
    float h = q_gui_get_widget(ctx, id)->h;
    int rows = h > 0 ? (int)std::min(h / row, (float)INT_MAX) : 0;
    // When all items fit, count minus rows is zero or negative and the list stays at the top.
    int top = std::max(0, (int)ld->count - rows);
    ld->scroll = std::min(std::max(0, first), top);
}

float q_gui_listbox_get_scroll_x(Q_GUI_CTX *ctx, int id) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    return ld ? ld->scroll_x : 0;
}

// Only the lower end is limited here. A negative x becomes 0, and there is no check against the
// content width.
void q_gui_listbox_set_scroll_x(Q_GUI_CTX *ctx, int id, float x) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    if (!ld) return;
    ld->scroll_x = x > 0 ? x : 0;
    ctx->dirty = 1;
}

// Measures every item on each call, through the cached text width. With a widest text of 80 and a
// padding of 6 the result is 92; it is 0 without a font, without items, or when no text has any
// width.
float q_gui_listbox_content_width(Q_GUI_CTX *ctx, int id) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    if (!ld) return 0;
    ALLEGRO_FONT *font = _widget_font(ctx, q_gui_get_widget(ctx, id));
    if (!font || !ld->count) return 0;
    float widest = 0;
    for (size_t i = 0; i < ld->count; i++)
        widest = std::max(widest, _text_width_cached(font, ld->items[i].text));
    return widest > 0 ? widest + 2 * ctx->style.item_text_padding : 0;
}

// Stores the pointers as given and makes no copies; earlier bitmaps are replaced without being
// destroyed here. A wrong id is logged, where most accessors stay quiet.
void q_gui_listbox_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_bg, ALLEGRO_BITMAP *bitmap_hover,
                               ALLEGRO_BITMAP *bitmap_selected) {
    Q_GUI_LISTBOX_DATA *ld = LISTBOX(ctx, id);
    if (!ld) return warn_kind(ctx, id, "q_gui_listbox_set_bitmaps", "listbox");
    ld->bitmap_bg = bitmap_bg;
    ld->bitmap_hover = bitmap_hover;
    ld->bitmap_selected = bitmap_selected;
}

/* ---- radio lists -------------------------------------------------------- */

int q_gui_radiolist_add_item(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_RADIOLIST_DATA *rd = RADIOLIST(ctx, id);
    return rd ? add_item(&rd->items, &rd->count, &rd->capacity, text) : -1;
}

// The selection is an index held beside the items, so it must go back to -1 or it would point at
// an entry that no longer exists.
void q_gui_radiolist_clear(Q_GUI_CTX *ctx, int id) {
    Q_GUI_RADIOLIST_DATA *rd = RADIOLIST(ctx, id);
    if (!rd) return;
    rd->count = 0;
    rd->selected = -1;
}

int q_gui_radiolist_get_selected(Q_GUI_CTX *ctx, int id) {
    Q_GUI_RADIOLIST_DATA *rd = RADIOLIST(ctx, id);
    return rd ? rd->selected : -1;
}

// -1 takes the selection away. Any other index outside the list is ignored and the old selection
// stays.
void q_gui_radiolist_set_selected(Q_GUI_CTX *ctx, int id, int index) {
    Q_GUI_RADIOLIST_DATA *rd = RADIOLIST(ctx, id);
    if (rd && (index == -1 || in_range(index, rd->count))) rd->selected = index;
}

void q_gui_radiolist_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_bg, ALLEGRO_BITMAP *bitmap_mark,
                                 ALLEGRO_BITMAP *bitmap_mark_selected) {
    Q_GUI_RADIOLIST_DATA *rd = RADIOLIST(ctx, id);
    if (!rd) return warn_kind(ctx, id, "q_gui_radiolist_set_bitmaps", "radiolist");
    rd->bitmap_bg = bitmap_bg;
    rd->bitmap_mark = bitmap_mark;
    rd->bitmap_mark_selected = bitmap_mark_selected;
}

/* ---- combo boxes -------------------------------------------------------- */

int q_gui_combobox_add_item(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_COMBOBOX_DATA *cd = COMBOBOX(ctx, id);
    return cd ? add_item(&cd->items, &cd->count, &cd->capacity, text) : -1;
}

// Keeps a stored index on the same item after a removal. When item 2 goes, 2 becomes -1, 5 becomes
// 4 and 1 stays. A value of -1 also stays, because removed is never negative.
static void adjust_index(int *value, int removed) {
    if (*value == removed)
        *value = -1;
    else if (*value > removed)
        (*value)--;
}

// The items move first, then the selected and hovered indices follow them. Both need it, since
// each would otherwise name the neighbour that moved into its place.
int q_gui_combobox_remove_item(Q_GUI_CTX *ctx, int id, int index) {
    Q_GUI_COMBOBOX_DATA *cd = COMBOBOX(ctx, id);
    if (!cd || !in_range(index, cd->count)) return -1;
    remove_item(cd->items, &cd->count, index, &cd->scroll);
    adjust_index(&cd->selected, index);
    adjust_index(&cd->hover, index);
    return 0;
}

void q_gui_combobox_clear(Q_GUI_CTX *ctx, int id) {
    Q_GUI_COMBOBOX_DATA *cd = COMBOBOX(ctx, id);
    if (!cd) return;
    // The array can still be NULL before the first add. Clearing must come before the count is
    // reset, because the count gives the size.
    if (cd->items) memset(cd->items, 0, cd->count * sizeof *cd->items);
    cd->count = 0;
    cd->selected = -1;
    cd->scroll = 0;
    cd->hover = -1;
}

int q_gui_combobox_get_count(Q_GUI_CTX *ctx, int id) {
    Q_GUI_COMBOBOX_DATA *cd = COMBOBOX(ctx, id);
    return cd ? (int)cd->count : 0;
}

const char *q_gui_combobox_get_item(Q_GUI_CTX *ctx, int id, int index) {
    Q_GUI_COMBOBOX_DATA *cd = COMBOBOX(ctx, id);
    return cd && in_range(index, cd->count) ? cd->items[index].text : "";
}

int q_gui_combobox_get_selected(Q_GUI_CTX *ctx, int id) {
    Q_GUI_COMBOBOX_DATA *cd = COMBOBOX(ctx, id);
    return cd ? cd->selected : -1;
}

// Accepts -1 for no selection; any other index outside the list changes nothing.
void q_gui_combobox_set_selected(Q_GUI_CTX *ctx, int id, int index) {
    Q_GUI_COMBOBOX_DATA *cd = COMBOBOX(ctx, id);
    if (cd && (index == -1 || in_range(index, cd->count))) cd->selected = index;
}

// Replaces the whole set of flags, so a caller that wants to add one must pass the others too. A
// widget of another kind is passed over without a message.
void q_gui_combobox_set_flags(Q_GUI_CTX *ctx, int id, uint32_t flags) {
    q_assert(ctx, return );
    Q_GUI_WIDGET *wgt = q_gui_get_widget(ctx, id);
    q_assert(wgt, return );
    if (wgt->type != Q_GUI_TYPE_COMBOBOX) return;
    Q_GUI_COMBOBOX_DATA *cd = (Q_GUI_COMBOBOX_DATA *)wgt->data;
    q_assert(cd, return );
    cd->flags = flags;
}

void q_gui_combobox_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_bg, ALLEGRO_BITMAP *bitmap_hover,
                                ALLEGRO_BITMAP *bitmap_selected) {
    Q_GUI_COMBOBOX_DATA *cd = COMBOBOX(ctx, id);
    if (!cd) return warn_kind(ctx, id, "q_gui_combobox_set_bitmaps", "combobox");
    cd->bitmap_bg = bitmap_bg;
    cd->bitmap_hover = bitmap_hover;
    cd->bitmap_selected = bitmap_selected;
}

/* ---- drop-down menus ---------------------------------------------------- */

void q_gui_dropmenu_set_label(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_DROPMENU_DATA *dd = DROPMENU(ctx, id);
    if (dd) _gui_copy_text(dd->label, sizeof dd->label, text);
}

// Makes room for one more entry: 0 becomes 8, then 16, 32 and so on. The array moves when it
// grows, so pointers to entries do not survive an add.
static int dropmenu_entries_grow(Q_GUI_DROPMENU_DATA *dd) {
    if (dd->count < dd->capacity) return TRUE;
    // Tested by division, before the doubling, so that neither the new capacity nor its size in
    // bytes can overflow and indices still fit an int.
    if (dd->capacity > SIZE_MAX / 2 / sizeof(Q_GUI_DROPMENU_ENTRY) || dd->capacity >= (size_t)INT_MAX / 2) return FALSE;
    size_t ncap = dd->capacity ? dd->capacity * 2 : 8;
    Q_GUI_DROPMENU_ENTRY *tmp = NULL;
    q_calloc(tmp, Q_GUI_DROPMENU_ENTRY, ncap);
    if (!tmp) return FALSE;
    // The old array is copied and freed only once the new one exists, so a failed allocation
    // leaves the menu as it was.
    if (dd->count) memcpy(tmp, dd->entries, dd->count * sizeof *tmp);
    free(dd->entries);
    dd->entries = tmp;
    dd->capacity = ncap;
    return TRUE;
}

int q_gui_dropmenu_add_entry(Q_GUI_CTX *ctx, int id, const char *text, int tag, Q_GUI_ENTRY_CB callback,
                             void *user_data) {
    Q_GUI_DROPMENU_DATA *dd = DROPMENU(ctx, id);
    if (!dd || !dropmenu_entries_grow(dd)) return -1;
    Q_GUI_DROPMENU_ENTRY *e = &dd->entries[dd->count];
    // A cleared menu keeps its old slots. Zeroing stops a new entry from inheriting a dynamic or
    // separator mark.
    memset(e, 0, sizeof *e);
    _gui_copy_text(e->text, sizeof e->text, text);
    e->tag = tag;
    e->callback = callback;
    e->user_data = user_data;
    return (int)dd->count++;
}

// Adds a normal entry and then marks it, so that q_gui_dropmenu_clear_dynamic can take it out
// again while the fixed entries stay.
int q_gui_dropmenu_add_dynamic_entry(Q_GUI_CTX *ctx, int id, const char *text, int tag, Q_GUI_ENTRY_CB callback,
                                     void *user_data) {
    int index = q_gui_dropmenu_add_entry(ctx, id, text, tag, callback, user_data);
    if (index < 0) return -1;
    Q_GUI_WIDGET *wgt = q_gui_get_widget(ctx, id);
    if (!wgt) {
        q_log(LOG_ERR, "Invalid NULL widget for ctx %p widget_id %d", (void *)ctx, id);
        return -1;
    }
    if (!wgt->data) {
        q_log(LOG_ERR, "Widget has NULL data for ctx %p widget_id %d", (void *)ctx, id);
        return -1;
    }
    ((Q_GUI_DROPMENU_DATA *)wgt->data)->entries[index].dynamic = 1;
    return index;
}

// A separator is a mark on the last entry, not an entry of its own: the count stays the same and
// the index of the marked entry is returned. A menu without entries has nothing to mark and gives
// -1.
int q_gui_dropmenu_add_separator(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DROPMENU_DATA *dd = DROPMENU(ctx, id);
    if (!dd || !dd->count) return -1;
    dd->entries[dd->count - 1].separator = 1;
    return (int)dd->count - 1;
}

// A NULL text or an index out of range leaves the entry as it was.
void q_gui_dropmenu_set_entry_text(Q_GUI_CTX *ctx, int id, int index, const char *text) {
    Q_GUI_DROPMENU_DATA *dd = DROPMENU(ctx, id);
    if (dd && text && in_range(index, dd->count)) _gui_copy_text(dd->entries[index].text, 128, text);
}

int q_gui_dropmenu_get_count(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DROPMENU_DATA *dd = DROPMENU(ctx, id);
    return dd ? (int)dd->count : 0;
}

void q_gui_dropmenu_clear_dynamic(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DROPMENU_DATA *dd = DROPMENU(ctx, id);
    if (!dd) return;
    size_t kept = 0;
    // Packs the kept entries in place and in order. The write position never passes the read
    // position, so no unread entry is lost. A fixed entry behind a dynamic one gets a lower index,
    // which makes indices from earlier adds stale.
    for (size_t i = 0; i < dd->count; i++)
        if (!dd->entries[i].dynamic) dd->entries[kept++] = dd->entries[i];
    dd->count = kept;
    if (kept) {
        // With 12 entries kept and 8 visible, the highest scroll is 4.
        int top = std::max(0, (int)kept - visible_rows(dd->max_visible));
        dd->scroll = std::min(dd->scroll, top);
    } else {
        dd->scroll = 0;
    }
    if (dd->hover >= (int)kept) dd->hover = -1;
}

void q_gui_dropmenu_clear(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DROPMENU_DATA *dd = DROPMENU(ctx, id);
    if (!dd) return;
    dd->count = 0;
    dd->scroll = 0;
    dd->hover = -1;
}

void q_gui_dropmenu_set_flags(Q_GUI_CTX *ctx, int id, uint32_t flags) {
    Q_GUI_DROPMENU_DATA *dd = DROPMENU(ctx, id);
    if (dd) dd->flags = flags;
}

// Returns the resulting state, 1 for open and 0 for closed. The context keeps one open menu id and
// one open combo id, and opening a menu closes whatever else those name, so at most one pop-up
// stays open.
int q_gui_dropmenu_set_open(Q_GUI_CTX *ctx, int id, int open) {
    q_assert(ctx, return 0);
    Q_GUI_DROPMENU_DATA *dd = DROPMENU(ctx, id);
    if (!dd) {
        q_log(LOG_ERR, "q_gui_dropmenu_set_open: %d is not a dropmenu", id);
        return 0;
    }
    if (!open) {
        dd->open = 0;
        // Closing a menu that is not the open one must not forget the id of the one that is.
        if (ctx->open_menu_id == id) ctx->open_menu_id = -1;
        ctx->dirty = 1;
        return 0;
    }
    if (ctx->open_combo_id >= 0) {
        Q_GUI_COMBOBOX_DATA *cd = COMBOBOX(ctx, ctx->open_combo_id);
        if (cd) cd->open = 0;
        ctx->open_combo_id = -1;
    }
    // Opening a menu that is already open skips this but still resets its scroll and hover and
    // calls on_open again.
    if (ctx->open_menu_id >= 0 && ctx->open_menu_id != id) {
        Q_GUI_DROPMENU_DATA *other = DROPMENU(ctx, ctx->open_menu_id);
        if (other) other->open = 0;
    }
    dd->open = 1;
    ctx->open_menu_id = id;
    dd->scroll = 0;
    dd->hover = -1;
    // Runs once the menu is marked open and reset, so the callback already sees it as open and can
    // change its entries. Nothing is read from dd afterwards.
    if (dd->on_open) dd->on_open(id, dd->user_data);
    ctx->dirty = 1;
    return 1;
}

int q_gui_dropmenu_is_open(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DROPMENU_DATA *dd = DROPMENU(ctx, id);
    return dd ? dd->open : 0;
}

// Never narrower than the widget. With a widest text of 90 and a padding of 8 the need is 106. If
// 12 entries face 8 visible rows, a scrollbar of 6 counts as 10 and makes it 116; a widget 120
// wide still gives 120.
float q_gui_dropmenu_popup_width(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DROPMENU_DATA *dd = DROPMENU(ctx, id);
    if (!dd) return 0;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    ALLEGRO_FONT *font = _widget_font(ctx, wg);
    if (!font || !dd->count) return wg->w;
    float widest = 0;
    for (size_t i = 0; i < dd->count; i++)
        widest = std::max(widest, _text_width_cached(font, dd->entries[i].text));
    float need = widest + 2 * ctx->style.item_text_padding;
    if ((size_t)visible_rows(dd->max_visible) < dd->count) need += std::max(ctx->style.scrollbar_size, 10.0f);
    return std::max(wg->w, need);
}

void q_gui_dropmenu_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_bg, ALLEGRO_BITMAP *bitmap_hover) {
    Q_GUI_DROPMENU_DATA *dd = DROPMENU(ctx, id);
    if (!dd) return warn_kind(ctx, id, "q_gui_dropmenu_set_bitmaps", "dropmenu");
    dd->bitmap_bg = bitmap_bg;
    dd->bitmap_hover = bitmap_hover;
}
