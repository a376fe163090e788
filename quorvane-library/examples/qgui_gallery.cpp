/* qgui-gallery: every widget kind the toolkit has, in its states (normal,
 * hovered, pressed, focused, disabled), on the library alone.
 *   qgui-gallery                     interactive; close the window to quit
 *   qgui-gallery --screenshot PATH   draw a few frames, save a PNG, exit 0 */
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_primitives.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "q_gui.h"
#include "q_gui_composites.h"
#include "q_gui_markdown.h"

namespace {

// The size of the main window. Its last views start at 24 + 15 * 34 + 4 = 538 and are 120 high, so
// they end at 658, inside 694. The composites start at kH, which makes the display 694 + 250 = 944
// high.
const int kW = 660, kH = 694;
/* The composites and a markdown text below the kinds. */
const int kCompH = 250;
// The index is the column number that set_state and build test, so a change of order here must be
// made there too.
const char *kStates[5] = {"normal", "hovered", "pressed", "focused", "disabled"};

// Draws the custom widget as three rings from its current position and size. A height of 24 gives
// a radius of 10, then 6 and 2.5 for the inner circles.
void draw_target(Q_GUI_WIDGET *w, float x, float y, ALLEGRO_FONT *, void *) {
    float cx = x + w->w / 2, cy = y + w->h / 2, r = w->h / 2 - 2;
    al_draw_filled_circle(cx, cy, r, al_map_rgb(200, 60, 60));
    al_draw_filled_circle(cx, cy, r * 0.6f, al_map_rgb(240, 240, 240));
    al_draw_filled_circle(cx, cy, r * 0.25f, al_map_rgb(200, 60, 60));
}

/* The state shown in column col: bits for the first three, focus and
 * enabled through the toolkit for the last two. */
void set_state(Q_GUI_CTX *ctx, int id, int col) {
    Q_GUI_WIDGET *w = q_gui_get_widget(ctx, id);
    if (!w) return;
    if (col == 1) w->state |= 0x1;
    // Pressed includes the hover bit, since a widget is pressed with the pointer over it.
    if (col == 2) w->state |= 0x1 | 0x2;
    if (col == 3) w->state |= 0x4; /* one widget holds the real focus; the others show the look */
    if (col == 4) {
        // The disabled column carries the hover bit as well, so it shows how a disabled widget
        // looks under the pointer.
        w->state |= 0x1;
        q_gui_widget_set_enabled(ctx, id, 0);
    }
}

// Offers the words that begin with the typed one, case-sensitively: "ap" gives all three, "apr"
// leaves out "apple", and an empty word matches each of them.
void suggest(const char *word, void *handle, void *) {
    for (const char *w : {"apple", "apricot", "april"})
        if (strncmp(w, word, strlen(word)) == 0) q_gui_textarea_suggest_add(handle, w);
}

// These four handles are filled by build_composites and released by main, which needs them after
// the building function has returned.
Q_GUI_TAB_PANEL *tabs;
Q_GUI_TREE *tree;
Q_GUI_KVTABLE *kv;
Q_GUI_SECTIONLIST *sections;

const char *kMarkdown =
    "Text with **bold**, *italic*, `code` and a [link](https://example.org).\n\n"
    "- a list item\n- another\n\n> a quote\n\n| key | value |\n|---|---|\n| a | 1 |";

// Runs as the content callback of the "sections" window; data is the context passed at
// registration. The window is looked up on each call, so the text follows its current position and
// size.
void draw_markdown(int id, void *data) {
    Q_GUI_CTX *ctx = (Q_GUI_CTX *)data;
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    // Only the first font is supplied; the other entries stay null.
    Q_GUI_MD_FONTS fonts = {ctx->default_font, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
    Q_GUI_MD_STYLE style;
    q_gui_md_style_init(&style, al_map_rgb(220, 220, 220), al_map_rgb(50, 50, 60), 8);
    // The text starts below the section list and keeps 8 pixels free on both sides, so a window
    // 220 wide leaves 204 for it.
    q_gui_md_draw_selected(&fonts, &style, win->x + 8, win->y + 128, win->w - 16, kMarkdown, 10, 20,
                           al_map_rgba(50, 100, 200, 120));
    // The same text once more through the single-line call, 14 pixels above the window's lower
    // edge.
    q_gui_md_draw_line(&fonts, &style, win->x + 8, win->y + win->h - 14, win->w - 16, kMarkdown);
}

// Fills the strip under the main window with three windows of 220 each, at x 0, 220 and 440, which
// together give the full width of 660.
void build_composites(Q_GUI_CTX *ctx) {
    int left = q_gui_add_window(ctx, "composites", 0, kH, 220, kCompH);
    q_gui_window_set_flags(ctx, left, 0x700);
    tabs = q_gui_tab_create(ctx, left, 4, 4, 70, 20, NULL, NULL);
    for (const char *t : {"Tab A", "Tab B", "Tab C"})
        q_gui_tab_add(tabs, t);
    q_gui_tab_select(tabs, 1);
    // Starts under the tab buttons, which end at 24, and is 250 - 34 = 216 high, so it ends at 246
    // and leaves 4 pixels at the bottom.
    tree = q_gui_tree_create(ctx, left, 4, 30, 212, kCompH - 34, NULL, NULL);
    // A parent of -1 makes a top-level node; the returned number is what the children name as
    // their parent, so a node must be added before its children.
    int root = q_gui_tree_add(tree, "root", -1, NULL);
    int docs = q_gui_tree_add(tree, "documents", root, NULL);
    q_gui_tree_add(tree, "notes.md", docs, NULL);
    q_gui_tree_add(tree, "plan.txt", docs, NULL);
    int lazy = q_gui_tree_add(tree, "lazy folder", root, NULL);
    q_gui_tree_set_lazy(tree, lazy, 1);
    q_gui_tree_add(tree, "closed", -1, NULL);
    // Finds the parent by its path instead of keeping the number that the call above returned.
    q_gui_tree_add(tree, "child", q_gui_tree_find_path(tree, "closed"), NULL);
    // The path joins the node names with the byte 0x1f. The literal is split because a hex escape
    // takes in as many hex digits as follow it: in "\x1fdocuments" the d would become part of the
    // number. The n of "notes.md" is no hex digit, so no split is needed there.
    q_gui_tree_select(tree, q_gui_tree_find_path(tree,
                                                 "root\x1f"
                                                 "documents\x1fnotes.md"));

    int mid = q_gui_add_window(ctx, "sections", 220, kH, 220, kCompH);
    q_gui_window_set_flags(ctx, mid, 0x700);
    sections = q_gui_sectionlist_create(ctx, mid, 4, 4, 212, 20, 2, NULL, NULL);
    int s0 = q_gui_sectionlist_add_section(sections, "Expanded", 4, 0);
    q_gui_sectionlist_add_widget(sections, s0, q_gui_add_label(ctx, mid, "a member label", 8, 26, 200, 18, 0));
    q_gui_sectionlist_add_widget(sections, s0,
                                 q_gui_add_checkbox(ctx, mid, "a member box", 8, 46, 200, 18, 1, NULL, NULL));
    // The second header sits at 70, just below the last member of the first section, which ends at
    // 46 + 18 = 64.
    int s1 = q_gui_sectionlist_add_section(sections, "Collapsed", 70, 1);
    q_gui_sectionlist_add_widget(sections, s1, q_gui_add_label(ctx, mid, "hidden", 8, 92, 200, 18, 0));
    // Called once, after both sections have their members, so that the layout takes them and the
    // collapsed section into account.
    q_gui_sectionlist_relayout(sections);
    q_gui_window_set_content_draw_callback(ctx, mid, draw_markdown, ctx);

    int right = q_gui_add_window(ctx, "key-value", 440, kH, 220, kCompH);
    q_gui_window_set_flags(ctx, right, 0x700);
    kv = q_gui_kvtable_create(ctx, right, 24, 4, NULL, NULL);
    q_gui_kvtable_set_columns(kv, 1, 0, 1);
    q_gui_kvtable_add_row(kv, "host", "example.org", NULL, 1);
    q_gui_kvtable_add_row(kv, "port", "443", NULL, 0);
    // A row without key or value, where the placeholder texts set below can show.
    q_gui_kvtable_add_row(kv, NULL, NULL, NULL, 1);
    q_gui_kvtable_set_placeholders(kv, "key", "value");
}

// Lays the widget kinds out as a table, one row for each kind and one column for each state, then
// adds the views beneath it. The last column starts at 104 + 4 * 108 = 536 and its widgets are 94
// wide, so they end at 630 of 660.
void build(Q_GUI_CTX *ctx, ALLEGRO_BITMAP *picture) {
    int win = q_gui_add_window(ctx, "qgui-gallery", 0, 0, kW, kH);
    q_gui_window_set_flags(ctx, win, 0x700);
    const float col_w = 108, x0 = 104, row_h = 34;
    for (int c = 0; c < 5; c++)
        q_gui_add_label(ctx, win, kStates[c], x0 + c * col_w, 2, col_w - 10, 18, 1);
    // A name's position is its case number in the switch below. A new kind needs both, and the
    // views' vertical position, which counts 15 rows, has to move with it.
    const char *rows[] = {"button",   "slider", "text area", "check box",  "scrollbar", "image", "label", "split pane",
                          "progress", "custom", "list box",  "radio list", "combo box", "menu",  "fields"};
    // Ids picked out while the table is built and used after it; -1 means none was made.
    int focused = -1, open_combo = -1, suggesting = -1;
    for (int r = 0; r < (int)(sizeof rows / sizeof rows[0]); r++) {
        float y = 24 + r * row_h;
        q_gui_add_label(ctx, win, rows[r], 4, y, 100, 24, 0);
        for (int c = 0; c < 5; c++) {
            float x = x0 + c * col_w, w = col_w - 14, h = 24;
            int id = -1;
            switch (r) {
                case 0:
                    id = q_gui_add_button(ctx, win, "Button", x, y, w, h, 1, NULL, NULL);
                    break;
                case 1:
                    id = q_gui_add_slider(ctx, win, x, y, w - 30, h, 0, 100, 20 * c, 1, NULL, NULL);
                    break;
                case 2: {
                    id = q_gui_add_textarea(ctx, win, x, y, w, h, 0, 0, NULL, NULL);
                    // The text is written straight into the widget's data, so length and caret
                    // must be set by hand to the four characters of "text". The copy is limited to
                    // the buffer's own size.
                    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)q_gui_get_widget(ctx, id)->data;
                    snprintf(td->text, td->size, "%s", "text");
                    td->length = 4;
                    td->caret = 4;
                    break;
                }
                case 3:
                    // Columns 1 and 3 are ticked, so both looks appear among the states.
                    id = q_gui_add_checkbox(ctx, win, "Check", x, y, w, h, c % 2, NULL, NULL);
                    break;
                case 4:
                    id = q_gui_add_scrollbar(ctx, win, x, y + 6, w, 14, 0, 1, 300, 100, NULL, NULL);
                    break;
                case 5:
                    // The image widgets draw from a bitmap that main creates, and main destroys it
                    // only after the context is gone.
                    id = q_gui_add_image(ctx, win, x, y, w, h, picture, 0);
                    break;
                case 6:
                    id = q_gui_add_label(ctx, win, "A label text", x, y, w, h, 0);
                    break;
                case 7:
                    id = q_gui_add_splitpane(ctx, win, x, y, w, h, 0, 0.5f, NULL, NULL);
                    break;
                case 8: {
                    id = q_gui_add_progressbar(ctx, win, x, y + 4, w, 16);
                    break;
                }
                case 9:
                    id = q_gui_add_custom(ctx, win, x, y, w, h, draw_target, NULL);
                    break;
                case 10:
                    id = q_gui_add_listbox(ctx, win, x, y - 2, w, 30, 1, NULL, NULL);
                    for (const char *t : {"first", "second", "third"})
                        q_gui_listbox_add_item(ctx, id, t);
                    // Selects 0, 1, 2, 0 and 1 across the columns.
                    q_gui_listbox_set_selected(ctx, id, c % 3, 1);
                    break;
                case 11:
                    id = q_gui_add_radiolist(ctx, win, x, y - 2, w, 30, NULL, NULL);
                    for (const char *t : {"one", "two", "three"})
                        q_gui_radiolist_add_item(ctx, id, t);
                    q_gui_radiolist_set_selected(ctx, id, 0);
                    break;
                case 12:
                    id = q_gui_add_combobox(ctx, win, x, y, w, h, NULL, NULL);
                    for (const char *t : {"Alpha", "Beta", "Gamma", "Delta"})
                        q_gui_combobox_add_item(ctx, id, t);
                    // The first column has no selection and is also the box whose list is opened
                    // at the end of this function.
                    q_gui_combobox_set_selected(ctx, id, c == 0 ? -1 : 1);
                    if (c == 0) open_combo = id;
                    break;
                case 13:
                    id = q_gui_add_dropmenu(ctx, win, "Menu", x, y, w, h, NULL, NULL);
                    q_gui_dropmenu_add_entry(ctx, id, "Open", 1, NULL, NULL);
                    break;
                case 14:
                    /* Placeholder, masked, masked and focused, suggesting. */
                    if (c == 4) break;
                    id = q_gui_add_textarea(ctx, win, x, y, w, h, 0, 0, NULL, NULL);
                    if (c == 0) q_gui_textarea_set_placeholder(ctx, id, "Search");
                    if (c == 1 || c == 2) {
                        q_gui_textarea_set_mask_char(ctx, id, '*');
                        q_gui_textarea_set_text(ctx, id, "secret");
                    }
                    if (c == 3) {
                        q_gui_textarea_set_suggest(ctx, id, suggest, " ", NULL);
                        q_gui_textarea_set_text(ctx, id, "ap");
                        suggesting = id;
                    }
                    break;
            }
            if (r == 14) {
                /* This row shows its own states: the columns above do. */
                if (c == 2) q_gui_get_widget(ctx, id)->state |= 0x4;
                // Skips the shared state handling. In the last column no field was made and id is
                // still -1, so nothing may look that widget up.
                continue;
            }
            if (r == 8) {
                Q_GUI_WIDGET *p = q_gui_get_widget(ctx, id);
                ((Q_GUI_PROGRESSBAR_DATA *)p->data)->value = 0.2f * (float)(c + 1);
                /* A progress bar is created disabled; the disabled column
                 * keeps it so, the others show it enabled. */
                q_gui_widget_set_enabled(ctx, id, c == 4 ? 0 : 1);
            }
            set_state(ctx, id, c);
            // The text area in the focused column takes the focus first, before the suggesting
            // field does.
            if (c == 3 && r == 2) focused = id;
        }
    }
    q_gui_set_focus(ctx, focused);
    /* The suggesting field holds the real focus (its list shows only then)
     * and opens its list as Down would. */
    Q_GUI_WIDGET *f = q_gui_get_widget(ctx, focused);
    // The bit is taken off before the focus moves and put back afterwards, so this text area still
    // looks focused while the suggesting field has the real focus.
    if (f) f->state &= ~0x4u;
    // Must come before the key event below, which is meant for this field.
    q_gui_set_focus(ctx, suggesting);
    if (f) f->state |= 0x4;
    ALLEGRO_EVENT down;
    // The event is made by hand, so fields that are not set below, such as its source and display,
    // stay zero.
    memset(&down, 0, sizeof down);
    // ALLEGRO_EVENT is a union whose members begin with the type, so this sets down.type as well.
    down.keyboard.type = ALLEGRO_EVENT_KEY_CHAR;
    down.keyboard.keycode = ALLEGRO_KEY_DOWN;
    q_gui_process_event(ctx, &down);
    /* The views: a grid, a hex view and a JSON syntax view. */
    float vy = 24 + 15 * row_h + 4;
    // The three views share the width: 4 to 204, 210 to 410 and 416 to 656.
    int grid = q_gui_add_datagrid(ctx, win, 4, vy, 200, 120, NULL, NULL);
    q_gui_datagrid_add_column(ctx, grid, "Name", 110);
    q_gui_datagrid_add_column(ctx, grid, "Size", 70);
    // The sizes tell the two kinds of order apart: as numbers they run 1, 7, 12, 130, as text 1,
    // 12, 130, 7.
    const char *cells[4][2] = {{"alpha", "12"}, {"beta", "7"}, {"gamma", "130"}, {"delta", "1"}};
    for (auto &row : cells)
        q_gui_datagrid_add_row(ctx, grid, row);
    q_gui_datagrid_sort(ctx, grid, 1, 1);
    q_gui_datagrid_set_row_color(ctx, grid, 3, al_map_rgb(240, 200, 80));
    q_gui_datagrid_set_selected(ctx, grid, 1);
    int syntax = q_gui_add_syntaxview(ctx, win, 210, vy, 200, 120, 2);
    q_gui_syntaxview_set_text(ctx, syntax, "{\n  \"name\": \"gallery\",\n  \"rows\": 15,\n  \"ok\": [true, null]\n}");
    int hex = q_gui_add_hexview(ctx, win, 416, vy, 240, 120);
    ((Q_GUI_HEXVIEW_DATA *)q_gui_get_widget(ctx, hex)->data)->bytes_per_row = 4;
    // The length is given because the bytes are not all text: 8 characters and 3 raw bytes make
    // 11. At four bytes a row that fills two rows and three places of a third.
    q_gui_hexview_set_data(ctx, hex, "Hex view\x01\x02\xFF", 11);
    /* A tooltip shown on the first button. */
    int tip = q_gui_window_find_button(ctx, win, "Button");
    q_gui_widget_set_tooltip(ctx, tip, "A button's tooltip");
    ctx->tip_id = tip;
    // A start time far in the past, so that a delay before the tooltip appears has already run
    // out.
    ctx->tip_since = -1e9;
    // The screenshot loop passes no events to the toolkit, so the pointer position is written here
    // directly.
    ctx->mouse_x = 150;
    ctx->mouse_y = 80;
    /* One combo box shows its open list, drawn above every window. */
    Q_GUI_WIDGET *combo = q_gui_get_widget(ctx, open_combo);
    if (combo) {
        // The open list is recorded twice, as a flag in the box's own data and as the box's id in
        // the context; both are set together.
        Q_GUI_COMBOBOX_DATA *cd = (Q_GUI_COMBOBOX_DATA *)combo->data;
        cd->open = 1;
        cd->hover = 2;
        ctx->open_combo_id = open_combo;
    }
}

}  // namespace

// Returns 0 on success, 1 when the start or the saving fails, and 2 for wrong arguments. The
// screenshot path draws three frames and goes on to the clean-up; the other path runs an event
// loop until the window is closed.
int main(int argc, char **argv) {
    const char *shot = NULL;
    for (int i = 1; i < argc; i++) {
        // A "--screenshot" without a path after it fails this test and ends in the usage message.
        if (strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
            shot = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--screenshot PATH]\n", argv[0]);
            return 2;
        }
    }
    if (!al_init() || !al_init_font_addon() || !al_init_image_addon() || !al_init_primitives_addon()) {
        fprintf(stderr, "qgui-gallery: could not start Allegro\n");
        return 1;
    }
    // The interactive path registers the event sources of both devices, which exist only once
    // these are installed.
    al_install_mouse();
    al_install_keyboard();
    al_set_new_display_flags(ALLEGRO_WINDOWED | ALLEGRO_OPENGL);
    ALLEGRO_DISPLAY *display = al_create_display(kW, kH + kCompH);
    if (!display) {
        fprintf(stderr, "qgui-gallery: no display\n");
        return 1;
    }
    ALLEGRO_FONT *font = al_create_builtin_font();
    // Created after the display, so that it can be a video bitmap belonging to it.
    ALLEGRO_BITMAP *picture = al_create_bitmap(32, 16);
    al_set_target_bitmap(picture);
    al_clear_to_color(al_map_rgb(40, 150, 220));
    al_draw_filled_triangle(0, 16, 16, 2, 32, 16, al_map_rgb(60, 180, 80));
    // Without this, later drawing would still go into the small picture.
    al_set_target_backbuffer(display);
    // A missing font gives a null context too, so one test covers both failures.
    Q_GUI_CTX *ctx = font ? q_gui_new_ctx(font) : NULL;
    if (!ctx) {
        fprintf(stderr, "qgui-gallery: no toolkit context\n");
        return 1;
    }
    q_gui_set_display(ctx, display);
    q_gui_set_display_size(ctx, kW, kH + kCompH);
    q_gui_set_shape_mode(ctx, 1);
    build(ctx, picture);
    build_composites(ctx);
    int rc = 0;
    if (shot) {
        // Only the third frame is saved; the first two give the toolkit time to settle its layout
        // and state.
        for (int frame = 0; frame < 3; frame++) {
            /* The carets of the focused-looking text areas show in the
             * saved frame. */
            for (int id = 1; id < 400; id++) {
                // Ids without a widget give null and are passed over. Text areas with ids from 400
                // up would be missed.
                Q_GUI_WIDGET *f = q_gui_get_widget(ctx, id);
                if (f && f->type == Q_GUI_TYPE_TEXTAREA && (f->state & 0x4))
                    ((Q_GUI_TEXTAREA_DATA *)f->data)->blink_start = al_get_time();
            }
            al_clear_to_color(al_map_rgb(24, 24, 28));
            q_gui_draw(ctx);
            // Saved before the flip, because the back buffer's content is not defined after it.
            if (frame == 2 && !al_save_bitmap(shot, al_get_backbuffer(display))) {
                fprintf(stderr, "qgui-gallery: could not save %s\n", shot);
                rc = 1;
            }
            al_flip_display();
        }
    } else {
        ALLEGRO_EVENT_QUEUE *queue = al_create_event_queue();
        // Thirty ticks a second set the upper limit for redraws.
        ALLEGRO_TIMER *timer = al_create_timer(1.0 / 30);
        al_register_event_source(queue, al_get_display_event_source(display));
        al_register_event_source(queue, al_get_mouse_event_source());
        al_register_event_source(queue, al_get_keyboard_event_source());
        al_register_event_source(queue, al_get_timer_event_source(timer));
        q_gui_set_event_queue(ctx, queue);
        al_start_timer(timer);
        for (bool running = true; running;) {
            ALLEGRO_EVENT ev;
            al_wait_for_event(queue, &ev);
            // The event still goes to the toolkit below; the loop ends after this round.
            if (ev.type == ALLEGRO_EVENT_DISPLAY_CLOSE && ev.display.source == display) running = false;
            q_gui_process_event(ctx, &ev);
            // Drawing waits for a tick, so a burst of mouse events between two ticks costs one
            // redraw at most.
            if (ev.type == ALLEGRO_EVENT_TIMER && q_gui_needs_redraw(ctx)) {
                al_clear_to_color(al_map_rgb(24, 24, 28));
                q_gui_draw(ctx);
                al_flip_display();
            }
        }
        al_destroy_timer(timer);
        // The composites go before the context they were created in, and the context before the
        // queue it was given.
        q_gui_tab_destroy(&tabs);
        q_gui_tree_destroy(&tree);
        q_gui_kvtable_destroy(&kv);
        q_gui_sectionlist_destroy(&sections);
        q_gui_destroy_ctx(&ctx);
        al_destroy_event_queue(queue);
    }
    // The screenshot path arrives here with its composites and context still alive, and they are
    // released in the same order.
    q_gui_tab_destroy(&tabs);
    q_gui_tree_destroy(&tree);
    q_gui_kvtable_destroy(&kv);
    q_gui_sectionlist_destroy(&sections);
    if (ctx) q_gui_destroy_ctx(&ctx);
    // Picture and font outlive the context, whose widgets draw with them; the display goes last,
    // since the bitmaps may belong to it.
    al_destroy_bitmap(picture);
    al_destroy_font(font);
    al_destroy_display(display);
    return rc;
}
