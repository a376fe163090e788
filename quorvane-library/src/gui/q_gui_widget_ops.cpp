/* Operations on a widget of any kind, and the context services around them:
 * look-up, geometry, visibility, theme, focus, hover, double clicks, the
 * cursor and open pop-up menus. */
#include "q_gui_internal.h"

// Goes through the context's id table, under a text key made by _gui_id_key, instead of walking
// the windows. An id with no entry gives NULL, which the setters below treat as nothing to do.
Q_GUI_WIDGET *q_gui_get_widget(Q_GUI_CTX *ctx, int id) {
    q_assert(ctx, return NULL);
    char key[Q_GUI_ID_KEY_SIZE];
    _gui_id_key(key, id);
    void *ptr = NULL;
    if (ht_get_ptr(ctx->widgets, key, &ptr) != TRUE) return NULL;
    return (Q_GUI_WIDGET *)ptr;
}

// Widget positions are relative to their window's origin, so an origin of (100, 50) and a widget
// at (10, 20) give (110, 70). Each output pointer may be NULL, and none is written when the result
// is FALSE.
int q_gui_widget_screen_rect(Q_GUI_CTX *ctx, int id, float *x, float *y, float *w, float *h) {
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    if (!wg) return FALSE;
    float ox = 0, oy = 0;
    if (!_widget_window_origin(ctx, id, &ox, &oy)) return FALSE;
    if (x) *x = ox + wg->x;
    if (y) *y = oy + wg->y;
    if (w) *w = wg->w;
    if (h) *h = wg->h;
    return TRUE;
}

// Looks at the widget's own flag alone; a widget in a closed window can still be reported visible.
int q_gui_widget_is_visible(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    return wg && wg->visible ? 1 : 0;
}

// Focus is not moved: a hidden widget can stay focused, but q_gui_focus_takes_key answers 0 for it
// until it is shown again.
void q_gui_widget_set_visible(Q_GUI_CTX *ctx, int id, int flag) {
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    if (!wg) return;
    wg->visible = flag;
    ctx->dirty = 1;
}

void q_gui_widget_set_enabled(Q_GUI_CTX *ctx, int id, int flag) {
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    if (!wg) return;
    wg->enabled = flag;
    ctx->dirty = 1;
}

// Hands back the stored flag unchanged, so an enable flag of 2 reads back as 2. An unknown id
// counts as disabled.
int q_gui_widget_is_enabled(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    return wg ? wg->enabled : 0;
}

void q_gui_widget_set_rect(Q_GUI_CTX *ctx, int id, float x, float y, float w, float h) {
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    if (!wg) return;
    wg->x = x;
    wg->y = y;
    // Negative sizes are stored as zero, so the fractions worked out below are never negative in
    // width or height.
    wg->w = w < 0 ? 0 : w;
    wg->h = h < 0 ? 0 : h;
    Q_GUI_WINDOW *win = _widget_window(ctx, id);
    // The norm fields hold the rectangle as fractions of the window: x = 50 in a window 200 wide
    // gives 0.25. They must follow each change of the rectangle. A window without area would mean
    // dividing by zero, so the old fractions are kept then.
    if (win && win->w > 0 && win->h > 0) {
        wg->norm_x = wg->x / win->w;
        wg->norm_y = wg->y / win->h;
        wg->norm_w = wg->w / win->w;
        wg->norm_h = wg->h / win->h;
    }
    ctx->dirty = 1;
}

void q_gui_widget_set_theme(Q_GUI_CTX *ctx, int id, const Q_GUI_THEME *theme) {
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    if (!wg || !theme) return;
    // The theme is copied, so later changes to the caller's struct do not reach the widget until
    // this is called again.
    wg->theme = *theme;
    ctx->dirty = 1;
}

void q_gui_widget_set_font(Q_GUI_CTX *ctx, int id, ALLEGRO_FONT *font) {
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    if (!wg) return;
    // Only the pointer is kept and _free_widget does not destroy the font, so it has to stay valid
    // for as long as the widget uses it.
    wg->font = font;
    ctx->dirty = 1;
}

// Windows and widgets hold their own copies of the theme, so a change to ctx->theme reaches
// existing ones only through a pass like this. It also overwrites themes given to single widgets
// with q_gui_widget_set_theme.
void q_gui_apply_theme(Q_GUI_CTX *ctx) {
    q_assert(ctx, return );
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        win->theme = ctx->theme;
        win->tb_btn_theme = ctx->tb_btn_theme;
        win->tb_close_theme = ctx->tb_close_theme;
        for (LIST_NODE *m = win->widgets->start; m; m = m->next)
            ((Q_GUI_WIDGET *)m->item_ptr)->theme = ctx->theme;
    }
    ctx->dirty = 1;
}

int q_gui_hovered_widget(Q_GUI_CTX *ctx) {
    q_assert(ctx, return -1);
    // Windows are searched from the tail of the list, so the later window wins if two hold a
    // match. Inside a window the earliest matching widget wins.
    for (LIST_NODE *n = ctx->windows->end; n; n = n->prev) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (!(win->state & Q_GUI_WIN_OPEN)) continue;
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)m->item_ptr;
            // A pressed widget counts as hovered even when its hover bit is clear.
            if (wg->visible && wg->enabled && (wg->state & (Q_GUI_STATE_HOVERED | Q_GUI_STATE_PRESSED))) return wg->id;
        }
    }
    return -1;
}

int q_gui_double_clicked_widget(Q_GUI_CTX *ctx) {
    q_assert(ctx, return -1);
    return ctx->dclick_id;
}

// The test for a negative id keeps -1 from matching a dclick_id that is itself -1.
int q_gui_was_double_click(Q_GUI_CTX *ctx, int id) {
    q_assert(ctx, return 0);
    return id >= 0 && id == ctx->dclick_id ? 1 : 0;
}

// Zero switches detection off, because _gui_register_press demands a time above zero. Negative
// values and NaN end up as zero too.
void q_gui_set_double_click_time(Q_GUI_CTX *ctx, double seconds) {
    q_assert(ctx, return );
    ctx->dclick_time = seconds > 0 ? seconds : 0;
}

// With a radius of 0 both presses must fall on the same pixel.
void q_gui_set_double_click_radius(Q_GUI_CTX *ctx, int pixels) {
    q_assert(ctx, return );
    ctx->dclick_radius = pixels < 0 ? 0 : pixels;
}

// Compares a press with the remembered one and either completes a double click or becomes the
// remembered press itself. With radius 4, presses at (10, 10) and (13, 12) are close enough, as 9
// + 4 = 13 is within 16. A press that does not complete a pair leaves dclick_id as it was.
void _gui_register_press(Q_GUI_CTX *ctx, int id, double t, int x, int y) {
    long dx = (long)x - ctx->click_x, dy = (long)y - ctx->click_y;
    long r = ctx->dclick_radius;
    if (id != -1 && id == ctx->click_id && ctx->dclick_time > 0 && t - ctx->click_time <= ctx->dclick_time &&
        dx * dx + dy * dy <= r * r) {
        ctx->dclick_id = id;
        // Forgetting the first press makes a third quick click start a new pair instead of
        // counting as a second double click.
        ctx->click_id = -1;
        return;
    }
    ctx->click_id = id;
    ctx->click_time = t;
    ctx->click_x = x;
    ctx->click_y = y;
}

// The old widget loses its focus bit before the new id is looked up, so an unknown id leaves
// nothing focused rather than the former widget. Focusing a widget also raises its window.
void q_gui_set_focus(Q_GUI_CTX *ctx, int id) {
    q_assert(ctx, return );
    if (ctx->focused_id >= 0) {
        Q_GUI_WIDGET *old = q_gui_get_widget(ctx, ctx->focused_id);
        if (old) old->state &= ~Q_GUI_STATE_FOCUSED;
    }
    ctx->dirty = 1;
    if (id < 0) {
        ctx->focused_id = -1;
        return;
    }
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    if (!wg) {
        q_log(LOG_ERR, "q_gui_set_focus: widget %d not found", id);
        ctx->focused_id = -1;
        return;
    }
    ctx->focused_id = id;
    wg->state |= Q_GUI_STATE_FOCUSED;
    // Restarts the blink phase from the moment of focus.
    if (wg->type == Q_GUI_TYPE_TEXTAREA && wg->data) ((Q_GUI_TEXTAREA_DATA *)wg->data)->blink_start = q_gui_clock();
    Q_GUI_WINDOW *win = _widget_window_origin(ctx, id, NULL, NULL);
    if (win) q_gui_raise_window(ctx, win->id);
}

int q_gui_get_focus(Q_GUI_CTX *ctx) {
    q_assert(ctx, return -1);
    return ctx->focused_id;
}

// The range test relies on the numeric order of the type constants: a kind inserted between slider
// and combo box becomes focusable without any change here.
static bool focusable_kind(int type) {
    return (type >= Q_GUI_TYPE_SLIDER && type <= Q_GUI_TYPE_COMBOBOX) || type == Q_GUI_TYPE_DROPMENU ||
           type == Q_GUI_TYPE_DATAGRID || type == Q_GUI_TYPE_MARKDOWNVIEW;
}

void q_gui_focus_window(Q_GUI_CTX *ctx, int window_id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, window_id);
    if (!win) return;
    // The window is raised here as well as in q_gui_set_focus, since a window with no focusable
    // widget would otherwise not come up.
    q_gui_raise_window(ctx, window_id);
    for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
        Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)m->item_ptr;
        if (wg->visible && wg->enabled && focusable_kind(wg->type)) {
            q_gui_set_focus(ctx, wg->id);
            return;
        }
    }
    // With no candidate the focus is cleared, so keys do not keep going to a widget in another
    // window.
    q_gui_set_focus(ctx, -1);
}

// Tells whether the focused widget would use a key. A hidden or disabled widget claims none, even
// while it still holds the focus.
int q_gui_focus_takes_key(Q_GUI_CTX *ctx, int keycode) {
    q_assert(ctx, return 0);
    if (ctx->focused_id < 0) return 0;
    Q_GUI_WIDGET *wg = NULL;
    for (LIST_NODE *n = ctx->windows->start; n && !wg; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        for (LIST_NODE *m = win->widgets->start; m; m = m->next)
            if (((Q_GUI_WIDGET *)m->item_ptr)->id == ctx->focused_id) {
                wg = (Q_GUI_WIDGET *)m->item_ptr;
                break;
            }
    }
    if (!wg || !wg->visible || !wg->enabled) return 0;
    switch (wg->type) {
        // A text area claims every key, whatever the code.
        case Q_GUI_TYPE_TEXTAREA:
            return 1;
        case Q_GUI_TYPE_BUTTON:
            switch (keycode) {
                case ALLEGRO_KEY_ENTER:
                case ALLEGRO_KEY_SPACE:
                case ALLEGRO_KEY_LEFT:
                case ALLEGRO_KEY_RIGHT:
                case ALLEGRO_KEY_UP:
                case ALLEGRO_KEY_DOWN:
                case ALLEGRO_KEY_PAD_ENTER:
                    return 1;
                default:
                    return 0;
            }
        // These kinds claim Enter and the navigation keys but not Space, which only buttons and
        // text areas take.
        case Q_GUI_TYPE_SLIDER:
        case Q_GUI_TYPE_SCROLLBAR:
        case Q_GUI_TYPE_LISTBOX:
        case Q_GUI_TYPE_RADIOLIST:
        case Q_GUI_TYPE_COMBOBOX:
        case Q_GUI_TYPE_DROPMENU:
        case Q_GUI_TYPE_HEXVIEW:
        case Q_GUI_TYPE_SYNTAXVIEW:
        case Q_GUI_TYPE_DATAGRID:
        case Q_GUI_TYPE_MARKDOWNVIEW:
            switch (keycode) {
                case ALLEGRO_KEY_ENTER:
                case ALLEGRO_KEY_HOME:
                case ALLEGRO_KEY_END:
                case ALLEGRO_KEY_PGUP:
                case ALLEGRO_KEY_PGDN:
                case ALLEGRO_KEY_LEFT:
                case ALLEGRO_KEY_RIGHT:
                case ALLEGRO_KEY_UP:
                case ALLEGRO_KEY_DOWN:
                case ALLEGRO_KEY_PAD_ENTER:
                    return 1;
                default:
                    return 0;
            }
        default:
            return 0;
    }
}

int q_gui_menu_is_open(Q_GUI_CTX *ctx) {
    q_assert(ctx, return 0);
    return ctx->open_combo_id >= 0 || ctx->open_menu_id >= 0 ? 1 : 0;
}

void q_gui_close_menus(Q_GUI_CTX *ctx) {
    q_assert(ctx, return );
    // The type is checked before the cast because the layout of data depends on the widget's kind.
    Q_GUI_WIDGET *wg = ctx->open_combo_id >= 0 ? q_gui_get_widget(ctx, ctx->open_combo_id) : NULL;
    if (wg && wg->type == Q_GUI_TYPE_COMBOBOX) ((Q_GUI_COMBOBOX_DATA *)wg->data)->open = 0;
    /* An id naming no combo box any more is dropped as well, so that a menu
     * never stays reported open. */
    if (ctx->open_combo_id >= 0) {
        ctx->open_combo_id = -1;
        ctx->dirty = 1;
    }
    wg = ctx->open_menu_id >= 0 ? q_gui_get_widget(ctx, ctx->open_menu_id) : NULL;
    if (wg && wg->type == Q_GUI_TYPE_DROPMENU) ((Q_GUI_DROPMENU_DATA *)wg->data)->open = 0;
    if (ctx->open_menu_id >= 0) {
        ctx->open_menu_id = -1;
        ctx->dirty = 1;
    }
}

// Brings the display in line with the wanted cursor and calls Allegro only when something differs.
// A custom cursor takes precedence over the system one.
void _apply_cursor(Q_GUI_CTX *ctx) {
    ALLEGRO_DISPLAY *target = ctx->hover_display ? ctx->hover_display : ctx->display;
    if (ctx->want_cursor) {
        if (ctx->want_cursor != ctx->cursor) {
            if (target) al_set_mouse_cursor(target, ctx->want_cursor);
            ctx->cursor = ctx->want_cursor;
        }
        return;
    }
    // A custom cursor still in place forces the system cursor to be set even when its id has not
    // changed, since the display is showing the custom one.
    if (ctx->cursor || ctx->want_cursor_id != ctx->cursor_id) {
        if (target) al_set_system_mouse_cursor(target, (ALLEGRO_SYSTEM_MOUSE_CURSOR)ctx->want_cursor_id);
        ctx->cursor = NULL;
        ctx->cursor_id = ctx->want_cursor_id;
    }
}

void q_gui_set_cursor(Q_GUI_CTX *ctx, int system_cursor_id, ALLEGRO_MOUSE_CURSOR *custom) {
    q_assert(ctx, return );
    ctx->want_cursor_id = system_cursor_id;
    ctx->want_cursor = custom;
    // While the mouse is held down only the wish is recorded, so the shape does not change in the
    // middle of a drag. It takes effect at a later _apply_cursor call.
    if (!ctx->mouse_down) _apply_cursor(ctx);
}

// Reports the cursor last applied, which can differ from the one last requested while the mouse is
// down. With a custom cursor active, the returned id is still that of the last system cursor.
int q_gui_get_cursor(Q_GUI_CTX *ctx, ALLEGRO_MOUSE_CURSOR **custom) {
    if (custom) *custom = NULL;
    q_assert(ctx, return 1);
    if (custom) *custom = ctx->cursor;
    return ctx->cursor_id;
}
