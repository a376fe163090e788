/* The theme and layout loaders over arbitrary files (built-in font, no
 * display) into a context with windows, a data grid and split panes: a load
 * either refuses and changes nothing or succeeds with every stored number
 * finite and every metric in its safe range; the pending records then apply
 * to widgets named later, and what was loaded saves and loads again. */
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "q_gui_internal.h"

namespace {

// Built once, as a static in the entry below, and shared by every input of the process. If
// Allegro, the built-in font or the directory can't be set up, font stays null or dir stays empty,
// and the entry returns before testing anything.
struct Env {
    ALLEGRO_FONT *font = nullptr;
    std::string dir;
    Env() {
        set_log_verbosity(LOG_OFF);
        if (al_init() && al_init_font_addon()) font = al_create_builtin_font();
        // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/gui_files_fuzz.XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
    }
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void check_window(const Q_GUI_WINDOW *w) {
    check(isfinite(w->x) && isfinite(w->y) && isfinite(w->w) && isfinite(w->h));
    check(isfinite(w->norm_x) && isfinite(w->norm_y) && isfinite(w->norm_w) && isfinite(w->norm_h));
    check(isfinite(w->autofit_border) && isfinite(w->native_w) && isfinite(w->native_h));
}

}  // namespace

// The low bit of the first byte picks the loader, 1 for a theme and 0 for a layout, and the
// remaining bytes become the file. A one-byte input therefore tests an empty file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Env env;
    if (!env.font || env.dir.empty() || size < 1) return 0;
    std::string path = env.dir + "/in.json", out = env.dir + "/out.json";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);

    Q_GUI_CTX *ctx = q_gui_new_ctx(env.font);
    if (!ctx) return 0;
    q_gui_set_display_size(ctx, 640, 480);
    int win = q_gui_add_window(ctx, "main", 10, 10, 300, 200);
    q_gui_add_window(ctx, "tools", 20, 20, 200, 100);
    int sp = q_gui_add_splitpane(ctx, win, 0, 0, 300, 200, 0, 0.5f, NULL, NULL);
    int grid = q_gui_add_datagrid(ctx, win, 0, 0, 300, 100, NULL, NULL);
    for (const char *t : {"a", "b", "c", "d"})
        q_gui_datagrid_add_column(ctx, grid, t, 40);

    if (data[0] & 1) {
        // Copied before the load, so that a refused file which had already altered a style field
        // shows up in the byte comparison. Only the style is compared, not ctx->theme.
        Q_GUI_STYLE before = ctx->style;
        if (q_gui_load_theme_json(ctx, path.c_str()) != 0) {
            check(memcmp(&before, &ctx->style, sizeof before) == 0);
        } else {
            const Q_GUI_STYLE &s = ctx->style;
            check(s.listbox_default_item_height >= 1 && s.radiolist_default_item_height >= 1);
            check(s.combobox_max_visible >= 1 && s.combobox_max_visible <= 256);
            check(s.dropmenu_max_visible >= 1 && s.dropmenu_max_visible <= 256);
            check(s.shape_mode >= -1 && s.shape_mode <= 1);
            check(s.textarea_cursor_blink_period >= 0 && s.textarea_cursor_blink_period <= 60);
            check(isfinite(s.titlebar_h) && isfinite(s.scroll_step) && isfinite(ctx->theme.corner_rx));
            // The save writes what was just accepted, so the writer must not produce a value that
            // its own loader refuses.
            check(q_gui_save_theme_json(ctx, out.c_str()) == 0 && q_gui_load_theme_json(ctx, out.c_str()) == 0);
        }
    } else if (q_gui_load_layout_json(ctx, path.c_str()) == 0) {
        for (LIST_NODE *n = ctx->windows->start; n; n = n->next)
            check_window((Q_GUI_WINDOW *)n->item_ptr);
        // Records still waiting for a window must be finite as well, and each needs a title that
        // isn't empty.
        for (int i = 0; i < ctx->pending_layout_count; i++) {
            const Q_GUI_PENDING_GEOM &g = ctx->pending_layout[i];
            check(isfinite(g.x) && isfinite(g.y) && isfinite(g.w) && isfinite(g.h) && g.title[0]);
        }
        for (int i = 0; i < ctx->pending_widgets_count; i++) {
            const Q_GUI_PENDING_WIDGET &p = ctx->pending_widgets[i];
            check(p.ncols >= 0 && p.ncols <= 64 && isfinite(p.ratio));
        }
        // Neither widget had a name while the file was read, so a record for "split" or "grid" can
        // only take effect here. That is why the ratio and the column widths are checked after the
        // naming.
        q_gui_widget_set_name(ctx, sp, "split");
        q_gui_widget_set_name(ctx, grid, "grid");
        int later = q_gui_add_window(ctx, "later", 0, 0, 50, 50);
        if (later >= 0) check_window(q_gui_get_window(ctx, later));
        float r = q_gui_splitpane_get_ratio(ctx, sp);
        check(isfinite(r));
        for (int c = 0; c < 4; c++)
            check(isfinite(q_gui_datagrid_get_col_width(ctx, grid, c)));
        // Saved after the late names and the extra window, so the second load reads a layout that
        // covers them too.
        check(q_gui_save_layout_json(ctx, out.c_str()) == 0 && q_gui_load_layout_json(ctx, out.c_str()) == 0);
    }
    // The font belongs to env and goes into a new context for the next input, so it has to outlive
    // this one.
    q_gui_destroy_ctx(&ctx);
    return 0;
}
