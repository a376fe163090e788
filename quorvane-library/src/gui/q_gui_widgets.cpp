/* The widget record and its seventeen constructors, the widget destructor
 * and the growth of item arrays. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "q_gui_internal.h"
#include "q_gui_markdown.h"

// The new widget belongs to no window and cannot be found by id until finish_widget has run. Its
// id is used up even if the widget is later discarded, so a failed constructor leaves a gap in the
// numbering.
Q_GUI_WIDGET *_new_widget(Q_GUI_CTX *ctx, int type, float x, float y, float w, float h) {
    if (!ctx) return NULL;
    Q_GUI_WIDGET *wgt = NULL;
    q_calloc(wgt, Q_GUI_WIDGET, 1);
    q_assert(wgt, return NULL);
    wgt->id = ctx->next_widget_id++;
    wgt->type = type;
    wgt->x = x;
    wgt->y = y;
    wgt->w = w;
    wgt->h = h;
    wgt->visible = 1;
    wgt->enabled = 1;
    // A copy taken at creation; later changes to the context theme need q_gui_apply_theme to reach
    // this widget.
    wgt->theme = ctx->theme;
    return wgt;
}

// Takes a void pointer because the window's widget list uses it as its item destructor. It works
// from the inside out: buffers owned by the kind data, then that record, then the widget. It
// touches neither the list nor the id table, so entries there must be dealt with separately.
void _free_widget(void *ptr) {
    Q_GUI_WIDGET *wgt = (Q_GUI_WIDGET *)ptr;
    if (!wgt) return;
    free(wgt->tooltip);
    if (wgt->data) {
        switch (wgt->type) {
            case Q_GUI_TYPE_TEXTAREA: {
                // The wipe covers the whole allocation, not just the current length, so characters
                // left behind by deleted text go too. OPENSSL_cleanse is used because a plain
                // memset just before free may be optimised away.
                Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wgt->data;
                /* The text may be a password. */
                if (td->text) OPENSSL_cleanse(td->text, td->size);
                free(td->text);
                free(td->placeholder);
                free(td->suggest_items);
                break;
            }
            case Q_GUI_TYPE_LISTBOX:
                free(((Q_GUI_LISTBOX_DATA *)wgt->data)->items);
                break;
            case Q_GUI_TYPE_RADIOLIST:
                free(((Q_GUI_RADIOLIST_DATA *)wgt->data)->items);
                break;
            case Q_GUI_TYPE_COMBOBOX:
                free(((Q_GUI_COMBOBOX_DATA *)wgt->data)->items);
                break;
            case Q_GUI_TYPE_HEXVIEW:
                free(((Q_GUI_HEXVIEW_DATA *)wgt->data)->data);
                break;
            case Q_GUI_TYPE_SYNTAXVIEW:
                free(((Q_GUI_SYNTAXVIEW_DATA *)wgt->data)->text);
                break;
            case Q_GUI_TYPE_DROPMENU:
                free(((Q_GUI_DROPMENU_DATA *)wgt->data)->entries);
                break;
            case Q_GUI_TYPE_DATAGRID: {
                Q_GUI_DATAGRID_DATA *gd = (Q_GUI_DATAGRID_DATA *)wgt->data;
                // The cells form one flat array of nrows * ncols separately allocated strings, so
                // each is freed before the array that holds the pointers. A grid that was never
                // filled has no array to walk.
                if (gd->cells)
                    for (size_t i = 0; i < gd->nrows * gd->ncols; i++)
                        free(gd->cells[i]);
                free(gd->cells);
                free(gd->cols);
                free(gd->order);
                free(gd->row_sel);
                free(gd->row_color);
                free(gd->row_has_color);
                break;
            }
            case Q_GUI_TYPE_MARKDOWNVIEW:
                // This must release only what the record owns, because the record itself is freed
                // after the switch as for the other kinds.
                _markdownview_free(wgt->data);
                break;
            case Q_GUI_TYPE_CUSTOM: {
                Q_GUI_CUSTOM_DATA *cd = (Q_GUI_CUSTOM_DATA *)wgt->data;
                // The hook is optional, as q_gui_add_custom does not set one. It runs while the
                // record still exists and is the only place where user_data is released.
                if (cd->destroy) cd->destroy(cd->user_data);
                break;
            }
            // Kinds with no buffers of their own end up here. An image's bitmap is not destroyed,
            // so it remains the property of whoever supplied it.
            default:
                break;
        }
        free(wgt->data);
    }
    free(wgt);
}

// Makes room for at least one more item, doubling from 8 to 16 to 32 as needed. A new zeroed array
// is filled and swapped in, so on failure the old array and capacity stay intact. After growth,
// pointers into the old array are invalid.
int _items_grow(Q_GUI_LISTITEM **items, size_t count, size_t *capacity) {
    q_assert(items && capacity, return FALSE);
    if (count < *capacity) return TRUE;
    size_t cap = *capacity;
    // Dividing the limit first shows that cap * 2 * sizeof(Q_GUI_LISTITEM) cannot overflow,
    // without computing a product that might.
    if (cap > SIZE_MAX / 2 / sizeof(Q_GUI_LISTITEM)) return FALSE;
    size_t ncap = cap == 0 ? 8 : cap * 2;
    Q_GUI_LISTITEM *tmp = NULL;
    q_calloc(tmp, Q_GUI_LISTITEM, ncap);
    if (!tmp) return FALSE;
    if (count && *items) memcpy(tmp, *items, count * sizeof(Q_GUI_LISTITEM));
    free(*items);
    *items = tmp;
    *capacity = ncap;
    return TRUE;
}

/* Steps 1-3 of every constructor: the window and a fresh widget record. */
static Q_GUI_WIDGET *begin_widget(Q_GUI_CTX *ctx, int window_id, int type, float x, float y, float w, float h,
                                  Q_GUI_WINDOW **out_win) {
    q_assert(ctx, return NULL);
    LIST_NODE *node = _find_window_node(ctx, window_id);
    Q_GUI_WINDOW *win = node ? (Q_GUI_WINDOW *)node->item_ptr : NULL;
    // Checked before the widget is made, so a bad window id uses up no widget id and leaves
    // nothing to free.
    q_assert(win, return NULL);
    Q_GUI_WIDGET *wgt = _new_widget(ctx, type, x, y, w, h);
    q_assert(wgt, return NULL);
    *out_win = win;
    return wgt;
}

/* Steps 6-9: attach the kind data, put the widget into its window and the
 * id table. A widget that cannot be indexed is taken back out of its window
 * and freed: it would be drawn, yet unreachable by id. */
static int finish_widget(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, Q_GUI_WIDGET *wgt, void *data) {
    // From here on the widget owns data, so _free_widget releases both on the failure paths below.
    // Constructors must not free either after calling this.
    wgt->data = data;
    wgt->norm_x = wgt->norm_y = wgt->norm_w = wgt->norm_h = 0;
    // The list receives _free_widget as destructor and so becomes the owner of the widget; the id
    // table merely points to it.
    if (!list_push(win->widgets, wgt, _free_widget)) {
        q_log(LOG_ERR, "could not append widget %d to window %d", wgt->id, win->id);
        _free_widget(wgt);
        return -1;
    }
    // Same fractions as in q_gui_widget_set_rect: a width of 50 in a window 200 wide gives 0.25.
    // They stay zero when the window has no area.
    if (win->w > 0 && win->h > 0) {
        wgt->norm_x = wgt->x / win->w;
        wgt->norm_y = wgt->y / win->h;
        wgt->norm_w = wgt->w / win->w;
        wgt->norm_h = wgt->h / win->h;
    }
    char key[Q_GUI_ID_KEY_SIZE];
    _gui_id_key(key, wgt->id);
    if (ht_put_ptr(ctx->widgets, key, wgt, NULL, NULL) != TRUE) {
        q_log(LOG_ERR, "could not index widget %d; it is removed from window %d", wgt->id, win->id);
        LIST_NODE *node = list_search(win->widgets, wgt);
        if (node) remove_list_node_f(win->widgets, node);
        _free_widget(wgt);
        return -1;
    }
    ctx->dirty = 1;
    return wgt->id;
}

/* Allocates the kind data record of type T into a variable named var;
 * on failure logs the precondition on the name and frees the widget. */
#define NEW_KIND_DATA(T, var) \
    T *var = NULL;            \
    q_calloc(var, T, 1);      \
    q_assert(var, free(wgt); return -1)

// Declares win and wgt in the constructor and returns -1 from it on failure. It relies on
// parameters named ctx, window_id, x, y, w and h, and must come before NEW_KIND_DATA, which frees
// wgt when its own allocation fails.
#define BEGIN(type)                                                           \
    Q_GUI_WINDOW *win = NULL;                                                 \
    Q_GUI_WIDGET *wgt = begin_widget(ctx, window_id, type, x, y, w, h, &win); \
    if (!wgt) return -1

// The label is copied into the record, so the caller's string may go away afterwards. The callback
// and user_data are kept as bare pointers and are not freed with the widget.
int q_gui_add_button(Q_GUI_CTX *ctx, int window_id, const char *label, float x, float y, float w, float h, int mode,
                     Q_GUI_BUTTON_CB callback, void *user_data) {
    BEGIN(Q_GUI_TYPE_BUTTON);
    NEW_KIND_DATA(Q_GUI_BUTTON_DATA, bd);
    _gui_copy_text(bd->label, sizeof(bd->label), label);
    bd->mode = mode;
    bd->callback = callback;
    bd->user_data = user_data;
    return finish_widget(ctx, win, wgt, bd);
}

int q_gui_add_slider(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, double min, double max,
                     double value, int mode, Q_GUI_SLIDER_CB callback, void *user_data) {
    BEGIN(Q_GUI_TYPE_SLIDER);
    NEW_KIND_DATA(Q_GUI_SLIDER_DATA, sd);
    // Mode 1 replaces the caller's range, and does so before the value is clamped: a range of 0 to
    // 1 with value 250 becomes 0 to 100 with value 100.
    if (mode == 1) {
        min = 0;
        max = 100;
    }
    sd->min = min;
    sd->max = max;
    sd->value = value < min ? min : (value > max ? max : value);
    sd->mode = mode;
    sd->callback = callback;
    sd->user_data = user_data;
    sd->show_value = 1;
    return finish_widget(ctx, win, wgt, sd);
}

int q_gui_add_textarea(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, int multiline,
                       size_t max_length, Q_GUI_TEXTAREA_CB callback, void *user_data) {
    BEGIN(Q_GUI_TYPE_TEXTAREA);
    NEW_KIND_DATA(Q_GUI_TEXTAREA_DATA, td);
    // Zero selects the default of 4095 characters, which makes a buffer of 4096 bytes with the
    // terminator.
    if (max_length == 0) max_length = 4095;
    // Keeps the + 1 below from wrapping round to a size of zero.
    if (max_length >= SIZE_MAX) max_length = SIZE_MAX - 1;
    td->max_length = max_length;
    td->size = max_length + 1;
    // The buffer is allocated at its full size from the start, so a large max_length costs that
    // memory even for an empty field.
    q_calloc(td->text, char, td->size);
    // The record is not attached to the widget yet, so _free_widget could not reach it; both are
    // freed by hand.
    if (!td->text) {
        free(td);
        free(wgt);
        return -1;
    }
    td->multiline = multiline;
    td->callback = callback;
    td->user_data = user_data;
    return finish_widget(ctx, win, wgt, td);
}

int q_gui_add_checkbox(Q_GUI_CTX *ctx, int window_id, const char *label, float x, float y, float w, float h,
                       int checked, Q_GUI_CHECKBOX_CB callback, void *user_data) {
    BEGIN(Q_GUI_TYPE_CHECKBOX);
    NEW_KIND_DATA(Q_GUI_CHECKBOX_DATA, cd);
    _gui_copy_text(cd->label, sizeof(cd->label), label);
    // Any nonzero argument is stored as 1.
    cd->checked = checked ? 1 : 0;
    cd->callback = callback;
    cd->user_data = user_data;
    return finish_widget(ctx, win, wgt, cd);
}

int q_gui_add_scrollbar(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, int orientation, int shape,
                        double content_size, double view_size, Q_GUI_SCROLLBAR_CB callback, void *user_data) {
    BEGIN(Q_GUI_TYPE_SCROLLBAR);
    NEW_KIND_DATA(Q_GUI_SCROLLBAR_DATA, sb);
    sb->orientation = orientation;
    // Both sizes are kept above zero, so a ratio of view to content never divides by zero. Zero,
    // negative and NaN inputs all become 1.
    sb->content_size = content_size > 0 ? content_size : 1;
    sb->view_size = view_size > 0 ? view_size : 1;
    sb->shape = shape;
    sb->callback = callback;
    sb->user_data = user_data;
    return finish_widget(ctx, win, wgt, sb);
}

int q_gui_add_listbox(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, int selection_mode,
                      Q_GUI_LISTBOX_CB callback, void *user_data) {
    BEGIN(Q_GUI_TYPE_LISTBOX);
    NEW_KIND_DATA(Q_GUI_LISTBOX_DATA, ld);
    ld->selection_mode = selection_mode;
    // The style is read once, at creation; changing it later does not alter lists that already
    // exist.
    ld->item_height = ctx->style.listbox_default_item_height;
    ld->callback = callback;
    ld->user_data = user_data;
    // Rows count from 0, so -1 stands for no row under the mouse.
    ld->hover = -1;
    return finish_widget(ctx, win, wgt, ld);
}

int q_gui_add_radiolist(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, Q_GUI_INDEX_CB callback,
                        void *user_data) {
    BEGIN(Q_GUI_TYPE_RADIOLIST);
    NEW_KIND_DATA(Q_GUI_RADIOLIST_DATA, rd);
    // Nothing is chosen at first; 0 would already mean the first item.
    rd->selected = -1;
    rd->item_height = ctx->style.radiolist_default_item_height;
    rd->callback = callback;
    rd->user_data = user_data;
    return finish_widget(ctx, win, wgt, rd);
}

int q_gui_add_combobox(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, Q_GUI_INDEX_CB callback,
                       void *user_data) {
    BEGIN(Q_GUI_TYPE_COMBOBOX);
    NEW_KIND_DATA(Q_GUI_COMBOBOX_DATA, cd);
    cd->selected = -1;
    cd->hover = -1;
    // Each row of the list takes the height given for the box itself, so a box 24 high gets rows
    // of 24.
    cd->item_height = h;
    cd->max_visible = ctx->style.combobox_max_visible;
    cd->callback = callback;
    cd->user_data = user_data;
    return finish_widget(ctx, win, wgt, cd);
}

int q_gui_add_image(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, ALLEGRO_BITMAP *bitmap,
                    int scale_mode) {
    BEGIN(Q_GUI_TYPE_IMAGE);
    NEW_KIND_DATA(Q_GUI_IMAGE_DATA, id);
    // The bitmap is borrowed, not copied, and must outlive the widget's use of it.
    id->bitmap = bitmap;
    id->scale_mode = scale_mode;
    return finish_widget(ctx, win, wgt, id);
}

int q_gui_add_label(Q_GUI_CTX *ctx, int window_id, const char *text, float x, float y, float w, float h, int align) {
    BEGIN(Q_GUI_TYPE_LABEL);
    NEW_KIND_DATA(Q_GUI_LABEL_DATA, lb);
    size_t n = _gui_copy_text(lb->text, sizeof(lb->text), text);
    size_t out = 0;
    // Removes carriage returns in place, so the four characters a, CR, LF, b shrink to three. The
    // write index never passes the read index, so no character is overwritten before it has been
    // read.
    for (size_t i = 0; i < n; i++)
        if (lb->text[i] != '\r') lb->text[out++] = lb->text[i];
    // The text may have become shorter, so it is ended again at its new length.
    lb->text[out] = 0;
    lb->align = align;
    // Offset 0 is a valid position, so -1 marks the absence of a selection.
    lb->sel_start = lb->sel_end = -1;
    return finish_widget(ctx, win, wgt, lb);
}

int q_gui_add_dropmenu(Q_GUI_CTX *ctx, int window_id, const char *label, float x, float y, float w, float h,
                       Q_GUI_OPEN_CB on_open, void *user_data) {
    BEGIN(Q_GUI_TYPE_DROPMENU);
    NEW_KIND_DATA(Q_GUI_DROPMENU_DATA, dd);
    _gui_copy_text(dd->label, sizeof(dd->label), label);
    dd->hover = -1;
    dd->max_visible = ctx->style.dropmenu_max_visible;
    // Entries take the height of the menu button, as the rows of a combo box do.
    dd->item_height = h;
    dd->on_open = on_open;
    dd->user_data = user_data;
    return finish_widget(ctx, win, wgt, dd);
}

int q_gui_add_splitpane(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, int orientation, float ratio,
                        Q_GUI_SPLIT_CB callback, void *user_data) {
    BEGIN(Q_GUI_TYPE_SPLITPANE);
    NEW_KIND_DATA(Q_GUI_SPLITPANE_DATA, sd);
    // Only an orientation of exactly 1 is vertical; every other value gives the horizontal form.
    sd->vertical = orientation == 1 ? 1 : 0;
    // Written as a negated comparison because each comparison with NaN is false, which sends it to
    // the lower limit. A ratio of 0.01 becomes 0.05 and 0.99 becomes 0.95.
    if (!(ratio >= 0.05f)) ratio = 0.05f; /* NaN too */
    if (ratio > 0.95f) ratio = 0.95f;
    sd->ratio = ratio;
    // The limits stored for later use match those just applied, so the starting ratio already lies
    // within them.
    sd->min_ratio = 0.05f;
    sd->max_ratio = 0.95f;
    sd->band = 6.0f;
    sd->callback = callback;
    sd->user_data = user_data;
    return finish_widget(ctx, win, wgt, sd);
}

// Starts without any bytes to show; a buffer attached later is freed by _free_widget.
int q_gui_add_hexview(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h) {
    BEGIN(Q_GUI_TYPE_HEXVIEW);
    NEW_KIND_DATA(Q_GUI_HEXVIEW_DATA, hd);
    hd->bytes_per_row = 16;
    return finish_widget(ctx, win, wgt, hd);
}

int q_gui_add_syntaxview(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, int syntax) {
    BEGIN(Q_GUI_TYPE_SYNTAXVIEW);
    NEW_KIND_DATA(Q_GUI_SYNTAXVIEW_DATA, yd);
    yd->syntax = syntax;
    // Start and end are both -1 while nothing is selected, as in a label.
    yd->sel_start = yd->sel_end = -1;
    return finish_widget(ctx, win, wgt, yd);
}

int q_gui_add_datagrid(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, Q_GUI_GRID_CB callback,
                       void *user_data) {
    BEGIN(Q_GUI_TYPE_DATAGRID);
    NEW_KIND_DATA(Q_GUI_DATAGRID_DATA, gd);
    // Columns and rows count from 0, so -1 here means no column dragged or sorted and no row
    // selected or anchored. The sort direction has a usable value even though no sort column is
    // set.
    gd->col_drag = -1;
    gd->sort_col = -1;
    gd->sort_dir = 1;
    gd->selected = -1;
    gd->anchor = -1;
    gd->callback = callback;
    gd->user_data = user_data;
    return finish_widget(ctx, win, wgt, gd);
}

int q_gui_add_markdownview(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h,
                           const Q_GUI_MD_FONTS *fonts) {
    BEGIN(Q_GUI_TYPE_MARKDOWNVIEW);
    Q_GUI_MARKDOWNVIEW_DATA *md = NULL;
    q_calloc(md, Q_GUI_MARKDOWNVIEW_DATA, 1);
    // One test serves both allocations: text also stays NULL when md could not be allocated, and
    // free accepts the NULL that md then holds.
    char *text = md ? strdup("") : NULL;
    if (!text) {
        q_log(LOG_DEBUG, "if( !(md) ) assert at line %d of %s", __LINE__, __FILE__);
        free(md);
        free(wgt);
        return -1;
    }
    md->text = text;
    // The font set is copied, but the fonts it points to are shared and must stay valid while the
    // view uses them.
    if (fonts) md->fonts = *fonts;
    // No real width equals -1, so a comparison with the last width cannot match by chance before
    // the first layout.
    md->last_w = -1;
    md->dirty = 1;
    md->style_from_theme = 1;
    // Needs the fonts copied above and the theme set by _new_widget, so it must follow both.
    // Without a regular font the line height falls back to 16.
    q_gui_md_style_init(&md->style, wgt->theme.text_normal, wgt->theme.bg_normal,
                        md->fonts.regular ? (float)al_get_font_line_height(md->fonts.regular) : 16);
    return finish_widget(ctx, win, wgt, md);
}

int q_gui_add_progressbar(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h) {
    BEGIN(Q_GUI_TYPE_PROGRESSBAR);
    NEW_KIND_DATA(Q_GUI_PROGRESSBAR_DATA, pd);
    // Being disabled, a progress bar is passed over by q_gui_hovered_widget and
    // q_gui_focus_window.
    wgt->enabled = 0;
    return finish_widget(ctx, win, wgt, pd);
}

// No destroy hook is set here, so user_data remains the caller's to release unless one is assigned
// later.
int q_gui_add_custom(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, Q_GUI_CUSTOM_DRAW_CB draw,
                     void *user_data) {
    BEGIN(Q_GUI_TYPE_CUSTOM);
    NEW_KIND_DATA(Q_GUI_CUSTOM_DATA, cd);
    cd->draw = draw;
    cd->user_data = user_data;
    return finish_widget(ctx, win, wgt, cd);
}
