/* Theme and layout files: the context's look and its window arrangement
 * written to and read from JSON. Reading trusts nothing in the file: only
 * the caller's path is opened, only a regular file of bounded size is read,
 * and every number is checked to be finite and clamped to a range that
 * keeps the toolkit's arithmetic defined before it is stored. */
#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "q_files.h"
#include "q_gui_internal.h"

namespace {

/* ---- reading a bounded regular file ------------------------------------ */

/* Reads path whole into a zero-terminated buffer. A FIFO or a device would
 * block the UI thread and a directory opens on Linux: only a regular file
 * is read, and its size is checked before anything is allocated. */
char *read_json_file(const char *fn, const char *path, size_t cap, int log_missing) {
    // O_NONBLOCK makes the open of a FIFO return at once instead of waiting for a writer. The type
    // check can then follow on the open descriptor, so the file that is checked is the very one
    // that is read, even if the path is replaced in between.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (log_missing) q_log(LOG_DEBUG, "%s: %s not found (first run?)", fn, path);
        return NULL;
    }
    struct stat st;
    // An empty file is refused here, and a size equal to cap still passes. The test for <= 0 comes
    // before the cast, so a negative size can never turn into a huge unsigned one.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || (uint64_t)st.st_size > cap) {
        close(fd);
        return NULL;
    }
    size_t size = (size_t)st.st_size;
    char *buf = NULL;
    // The extra byte is never read into, so it stays zero and ends the string for cJSON_Parse.
    q_calloc(buf, char, size + 1);
    if (!buf) {
        close(fd);
        return NULL;
    }
    size_t got = 0;
    // read may deliver less than asked, so the loop goes on until size bytes are in. A file that
    // shrank after fstat ends the loop early and leaves zeros behind the text; one that grew is
    // cut at the size first seen.
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (got == 0) {
        free(buf);
        return NULL;
    }
    return buf;
}

// Returns a tree the caller must release with cJSON_Delete, or NULL when the file cannot be read,
// does not parse or has something other than an object at the top. The text can be freed right
// after parsing because cJSON keeps its own copies of strings.
cJSON *parse_file(const char *fn, const char *path, size_t cap, int log_missing) {
    char *buf = read_json_file(fn, path, cap, log_missing);
    if (!buf) return NULL;
    cJSON *root = cJSON_Parse(buf);
    free(buf);
    if (root && !cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return NULL;
    }
    return root;
}

// Takes ownership of root and deletes it on success and failure alike, so callers must not touch
// the tree afterwards. Returns 0 when the file was written, else -1.
int write_json_file(cJSON *root, const char *path) {
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    if (!text) return -1;
    std::string out(text);
    // The text came from cJSON's allocator and goes back through cJSON_free; the std::string holds
    // a copy by then.
    cJSON_free(text);
    out += '\n';
    return q_file_write_atomic(path, out.data(), out.size()) ? 0 : -1;
}

/* ---- values ------------------------------------------------------------- */

/* A number member clamped to lo..hi into *out: 1 when stored, 0 when absent,
 * not a number or NaN (the field keeps its value). Infinite and out-of-range
 * values are clamped and logged. */
int read_num(const char *fn, const cJSON *obj, const char *key, double lo, double hi, double *out) {
    // A missing key gives NULL, which cJSON_IsNumber reports as not a number, so absence and a
    // wrong type take the same silent exit.
    const cJSON *it = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsNumber(it)) return 0;
    double v = it->valuedouble;
    // NaN has to be caught before the range test: it compares false with both bounds and would be
    // stored unclamped.
    if (isnan(v)) {
        q_log(LOG_WARNING, "%s: \"%s\" is not a number, ignored", fn, key);
        return 0;
    }
    if (v < lo || v > hi) {
        double c = std::clamp(v, lo, hi);
        q_log(LOG_WARNING, "%s: \"%s\" value %g out of range %g..%g, using %g", fn, key, v, lo, hi, c);
        v = c;
    }
    *out = v;
    return 1;
}

// Goes through a local double so that the field is written only after read_num has accepted a
// value. Callers rely on this: whatever the field held before the call serves as the default.
int read_float(const char *fn, const cJSON *obj, const char *key, double lo, double hi, float *field) {
    double v;
    if (!read_num(fn, obj, key, lo, hi, &v)) return 0;
    *field = (float)v;
    return 1;
}

/* An integer word (flags, modes): the number truncated toward zero, clamped
 * to the int range so that the conversion is defined. */
int read_int(const char *fn, const cJSON *obj, const char *key, int *field, double lo = INT_MIN, double hi = INT_MAX) {
    // Clamping happens in double, before the conversion. With the default bounds 1e12 becomes
    // INT_MAX, and 2.9 becomes 2. The field stays as it was when 0 is returned.
    double v;
    if (!read_num(fn, obj, key, lo, hi, &v)) return 0;
    *field = (int)trunc(v);
    return 1;
}

/* A colour [r, g, b, a]: each item truncated to an integer of which the low
 * 8 bits are used; a value that is not an array of four finite numbers is
 * ignored. */
int read_colour(const char *fn, const cJSON *obj, const char *key, ALLEGRO_COLOR *field) {
    const cJSON *arr = cJSON_GetObjectItemCaseSensitive(obj, key);
    // Items after the fourth are not looked at; fewer than four leave the field alone without a
    // log line.
    if (!cJSON_IsArray(arr) || cJSON_GetArraySize(arr) < 4) return 0;
    unsigned char c[4];
    for (int i = 0; i < 4; i++) {
        const cJSON *it = cJSON_GetArrayItem(arr, i);
        // A component that is not a number is turned into NAN so that the one isfinite test below
        // rejects it together with infinities. The field is stored only after the loop, so a bad
        // fourth component cannot leave a half-read colour.
        double v = cJSON_IsNumber(it) ? it->valuedouble : NAN;
        if (!isfinite(v)) {
            q_log(LOG_WARNING, "%s: colour \"%s\" has a component that is not a finite number, ignored", fn, key);
            return 0;
        }
        /* Truncate inside the range of long long, then keep the low byte. */
        long long n = (long long)std::clamp(trunc(v), -9.0e18, 9.0e18);
        // Out-of-range components wrap instead of saturating: 300 gives 44 and -1 gives 255.
        c[i] = (unsigned char)(n & 0xFF);
    }
    *field = al_map_rgba(c[0], c[1], c[2], c[3]);
    return 1;
}

// Writes the form read_colour expects, four integers 0..255. A colour therefore passes through a
// file with 8 bits per channel, whatever precision it had in memory.
cJSON *colour_json(ALLEGRO_COLOR col) {
    unsigned char r, g, b, a;
    al_unmap_rgba(col, &r, &g, &b, &a);
    int v[4] = {r, g, b, a};
    return cJSON_CreateIntArray(v, 4);
}

/* ---- the theme and style tables ----------------------------------------- */

enum FieldType { F_FLOAT, F_INT, F_COLOUR };

/* Ranges that keep drawing and layout arithmetic defined. */
constexpr double kPx = 4096;

// One row ties a JSON key to a member by its byte offset in the record. The type must match the
// member's real type, because the two walkers below cast the address according to it and the
// compiler cannot check that. lo and hi apply to numbers only; colour rows leave them at 0.
struct Field {
    const char *key;
    size_t offset;
    FieldType type;
    double lo, hi;
};

// The member name becomes the JSON key through #name, so renaming a member of Q_GUI_THEME also
// changes the file format, and files saved earlier no longer set that member.
#define TF(name, type, lo, hi) \
    { #name, offsetof(Q_GUI_THEME, name), type, lo, hi }
// Saving and loading walk this same table, so a new theme member is persisted by adding one row
// here. A member without a row is neither written nor read.
const Field kThemeFields[] = {
    TF(bg_normal, F_COLOUR, 0, 0),       TF(bg_hover, F_COLOUR, 0, 0),          TF(bg_active, F_COLOUR, 0, 0),
    TF(border_normal, F_COLOUR, 0, 0),   TF(border_hover, F_COLOUR, 0, 0),      TF(border_active, F_COLOUR, 0, 0),
    TF(text_normal, F_COLOUR, 0, 0),     TF(text_hover, F_COLOUR, 0, 0),        TF(text_active, F_COLOUR, 0, 0),
    TF(selection_color, F_COLOUR, 0, 0), TF(border_thickness, F_FLOAT, 0, kPx), TF(corner_rx, F_FLOAT, 0, kPx),
    TF(corner_ry, F_FLOAT, 0, kPx),
};
#undef TF

// A plain float measure limited to 0..4096, the range shared by the pixel-like members.
#define SF(name) \
    { #name, offsetof(Q_GUI_STYLE, name), F_FLOAT, 0, kPx }
// The zero bounds are placeholders, since read_colour takes no range.
#define SC(name) \
    { #name, offsetof(Q_GUI_STYLE, name), F_COLOUR, 0, 0 }
// For members whose range differs from the common one. Item heights and visible-row counts start
// at 1, so a file cannot set them to zero, and shape_mode accepts -1, 0 and 1.
#define SR(name, type, lo, hi) \
    { #name, offsetof(Q_GUI_STYLE, name), type, lo, hi }
// Works like kThemeFields, with offsets into Q_GUI_STYLE. It must be paired with a Q_GUI_STYLE
// record, as an offset applied to another struct would address the wrong bytes.
const Field kStyleFields[] = {
    SF(titlebar_h),
    SF(min_win_w),
    SF(min_win_h),
    SF(title_padding),
    SF(title_max_w_reserve),
    SF(tb_btn_size),
    SF(tb_btn_spacing),
    SF(tb_btn_right_margin),
    SF(tb_btn_glyph_thickness),
    SF(scrollbar_size),
    SF(scrollbar_thumb_min),
    SF(scrollbar_thumb_padding),
    SF(scrollbar_thumb_corner_r),
    SC(scrollbar_track_color),
    SC(scrollbar_thumb_color),
    SF(global_scrollbar_size),
    SF(global_scrollbar_thumb_min),
    SF(global_scrollbar_thumb_padding),
    SF(global_scrollbar_thumb_corner_r),
    SF(global_scrollbar_border_thickness),
    SC(global_scrollbar_track_color),
    SC(global_scrollbar_thumb_color),
    SC(global_scrollbar_thumb_border_color),
    SF(grip_size),
    SF(grip_line_thickness),
    SC(grip_color),
    SF(slider_track_size),
    SF(slider_track_corner_r),
    SF(slider_track_border_thickness),
    SF(slider_handle_min_r),
    SF(slider_handle_edge_offset),
    SF(slider_handle_border_thickness),
    SF(slider_value_label_offset),
    SF(textarea_padding),
    SF(textarea_cursor_width),
    SR(textarea_cursor_blink_period, F_FLOAT, 0, 60),
    SF(checkbox_max_size),
    SF(checkbox_mark_margin),
    SF(checkbox_mark_thickness),
    SF(checkbox_label_gap),
    SF(checkbox_label_offset),
    SF(radio_circle_min_r),
    SF(radio_circle_border_thickness),
    SF(radio_inner_offset),
    SF(radio_label_gap),
    SR(listbox_default_item_height, F_FLOAT, 1, kPx),
    SR(radiolist_default_item_height, F_FLOAT, 1, kPx),
    SR(combobox_max_visible, F_INT, 1, 256),
    SR(dropmenu_max_visible, F_INT, 1, 256),
    SR(shape_mode, F_INT, -1, 1),
    SF(item_text_padding),
    SF(item_selection_inset),
    SF(item_height_pad),
    SF(dropdown_arrow_reserve),
    SF(dropdown_arrow_thickness),
    SF(dropdown_arrow_half_h),
    SF(dropdown_arrow_half_w),
    SF(dropdown_border_thickness),
    SF(label_padding),
    SF(link_underline_thickness),
    SC(link_color_normal),
    SC(link_color_hover),
    SF(scroll_step),
    SF(global_scroll_step),
    SF(combobox_max_dropdown_width),
};
#undef SF
#undef SC
#undef SR

// Values are written as they stand in memory, without the table's limits. A width set to 5000 by
// the program is saved as 5000 and comes back as 4096, because the range is applied on loading.
void fields_to_json(cJSON *obj, const void *rec, const Field *fields, size_t n) {
    const char *base = (const char *)rec;
    for (size_t i = 0; i < n; i++) {
        const Field &f = fields[i];
        const void *p = base + f.offset;
        if (f.type == F_COLOUR)
            cJSON_AddItemToObject(obj, f.key, colour_json(*(const ALLEGRO_COLOR *)p));
        else if (f.type == F_INT)
            cJSON_AddNumberToObject(obj, f.key, *(const int *)p);
        else
            cJSON_AddNumberToObject(obj, f.key, *(const float *)p);
    }
}

// Acts as an overlay: a key that is absent or unusable leaves its member at the current value, so
// a file naming three colours changes just those three.
void fields_from_json(const char *fn, const cJSON *obj, void *rec, const Field *fields, size_t n) {
    char *base = (char *)rec;
    for (size_t i = 0; i < n; i++) {
        const Field &f = fields[i];
        void *p = base + f.offset;
        if (f.type == F_COLOUR)
            read_colour(fn, obj, f.key, (ALLEGRO_COLOR *)p);
        else if (f.type == F_INT)
            read_int(fn, obj, f.key, (int *)p, f.lo, f.hi);
        else
            read_float(fn, obj, f.key, f.lo, f.hi, (float *)p);
    }
}

/* ---- layout values ------------------------------------------------------ */

/* Coordinates and sizes beyond any display still convert to int safely. */
constexpr double kCoord = 1 << 20;
/* Normalized rectangles are fractions of the display. */
constexpr double kNorm = 16;

// The result points into the parsed tree and is valid only until the root is deleted. NULL means
// the entry has no string title, and callers skip such entries.
const char *entry_title(const cJSON *entry) {
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(entry, "title");
    return cJSON_IsString(t) && t->valuestring ? t->valuestring : NULL;
}

// Returns 1 only when the entry holds a usable state; otherwise *state is untouched, so a caller
// must either set it first or test the result.
int entry_state(const cJSON *entry, int *state) { return read_int("q_gui_load_layout_json", entry, "state", state); }

// Bit 0 of the state marks an open window: 3 is open, 2 is closed, and an entry without a state
// counts as closed.
int entry_open(const cJSON *entry) {
    int st = 0;
    return entry_state(entry, &st) && (st & 1);
}

// Compares at most 128 bytes, so titles that agree that far count as the same window.
int titles_equal(const char *entry, const char *window) { return strncmp(entry, window, 128) == 0; }

// Moves one saved entry onto a live window. Geometry comes first, then state and flags, then the
// native block, which copies the results of the earlier steps and may detach the window at the
// end.
void apply_entry(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, const cJSON *e, double sx, double sy) {
    const char *fn = "q_gui_load_layout_json";
    // Starting from the window's own geometry lets an entry without w or h keep the current size,
    // subject to the limits below.
    double x = win->x, y = win->y, w = win->w, h = win->h;
    read_num(fn, e, "x", -kCoord, kCoord, &x);
    read_num(fn, e, "y", -kCoord, kCoord, &y);
    read_num(fn, e, "w", 0, kCoord, &w);
    read_num(fn, e, "h", 0, kCoord, &h);
    x *= sx;
    y *= sy;
    float dw = ctx->display_w, dh = ctx->display_h;
    // A display width of 0 means there is nothing to limit against, so the checks are skipped. A
    // position outside the display returns to 0 rather than to the nearest edge: on a 1920 wide
    // display x = 2000 becomes 0.
    if (dw > 0) {
        if (x < 0 || x > dw) x = 0;
        // The display limit is applied last and so wins over the minimum of 20: on a 1920 wide
        // display 5 becomes 20 and 3000 becomes 1920, while a display 10 wide would give 10.
        w = std::min(std::max(w, 20.0), (double)dw);
    }
    if (dh > 0) {
        if (y < 0 || y > dh) y = 0;
        h = std::min(std::max(h, 20.0), (double)dh);
    }
    win->x = (float)x;
    win->y = (float)y;
    win->w = (float)w;
    win->h = (float)h;
    int state;
    // Only bits 0, 1 and 6 come from the file; the others belong to the running window. With state
    // 0x84 in memory and 3 in the file the result is 0x87. window_json applies the same mask when
    // saving.
    if (entry_state(e, &state)) win->state = (win->state & ~0x43) | (state & 0x43);
    read_int(fn, e, "flags", &win->flags);
    read_int(fn, e, "z_order", &win->z_order);
    read_int(fn, e, "z_value", &win->z_value);
    read_int(fn, e, "autofit_flags", &win->autofit_flags);
    read_int(fn, e, "resize_policy", &win->resize_policy);
    read_float(fn, e, "norm_x", -kNorm, kNorm, &win->norm_x);
    read_float(fn, e, "norm_y", -kNorm, kNorm, &win->norm_y);
    read_float(fn, e, "norm_w", -kNorm, kNorm, &win->norm_w);
    read_float(fn, e, "norm_h", -kNorm, kNorm, &win->norm_h);
    read_float(fn, e, "autofit_border", 0, kPx, &win->autofit_border);

    const cJSON *native = cJSON_GetObjectItemCaseSensitive(e, "native");
    // An entry without a nonzero native member ends here, and the window's native members stay as
    // they are.
    if (!cJSON_IsNumber(native) || native->valuedouble == 0 || isnan(native->valuedouble)) return;
    // window_json writes the saved_ values while a window is detached, so they must hold the
    // geometry just loaded. The copy has to stay after the reads of x, y, w, h and flags and
    // before the detach.
    win->saved_x = win->x;
    win->saved_y = win->y;
    win->saved_w = win->w;
    win->saved_h = win->h;
    win->saved_flags = win->flags;
    // Cleared first, because read_int leaves the field alone when the key is absent and a value
    // from an earlier load would otherwise survive.
    win->detach_flags = 0;
    read_int(fn, e, "detach_flags", &win->detach_flags);
    win->native_w = win->native_h = 0;
    read_float(fn, e, "native_w", 0, kCoord, &win->native_w);
    read_float(fn, e, "native_h", 0, kCoord, &win->native_h);
    // INT_MIN stands for no stored position, the same mark window_json tests before writing one.
    // Values from the file are limited to plus or minus kCoord and cannot collide with it.
    win->native_pos_x = win->native_pos_y = INT_MIN;
    int px, py;
    // The position is taken only when both coordinates were read; a lone x or y leaves both at
    // INT_MIN.
    if (read_int(fn, e, "native_pos_x", &px, -kCoord, kCoord) &&
        read_int(fn, e, "native_pos_y", &py, -kCoord, kCoord)) {
        win->native_pos_x = px;
        win->native_pos_y = py;
    }
    win->native = 1;
    // Detaching at once needs an event queue, an open window and no native display yet. In the
    // other cases the window just keeps its native mark and the values read above.
    if (ctx->event_queue && !win->native_display && (win->state & 1))
        q_gui_window_detach(ctx, win->id, win->detach_flags);
}

// Builds the record for a widget from its JSON object. kind must be one of the two strings
// widget_kind lets through, since whatever is not a splitpane is treated as a datagrid. The title
// and key are copied, so the record does not depend on the tree.
void fill_pending_widget(Q_GUI_PENDING_WIDGET *p, const char *title, const char *key, const char *kind,
                         const cJSON *wo) {
    const char *fn = "q_gui_load_layout_json";
    memset(p, 0, sizeof *p);
    _gui_copy_text(p->window_title, sizeof p->window_title, title);
    _gui_copy_text(p->key, sizeof p->key, key);
    if (strcmp(kind, "splitpane") == 0) {
        p->kind = Q_GUI_TYPE_SPLITPANE;
        // An even split is the default when ratio is missing or NaN.
        p->ratio = 0.5f;
        read_float(fn, wo, "ratio", 0, 1, &p->ratio);
        return;
    }
    p->kind = Q_GUI_TYPE_DATAGRID;
    // ncols bounds the loop below and thus the indexes into order, visible and width; window_json
    // writes at most 64 columns as well. When it is absent the zero from memset stands and no
    // column is filled.
    read_int(fn, wo, "ncols", &p->ncols, 0, 64);
    const cJSON *order = cJSON_GetObjectItemCaseSensitive(wo, "order");
    const cJSON *visible = cJSON_GetObjectItemCaseSensitive(wo, "visible");
    const cJSON *width = cJSON_GetObjectItemCaseSensitive(wo, "width");
    for (int i = 0; i < p->ncols; i++) {
        // The three arrays may be shorter than ncols or missing altogether. cJSON_GetArrayItem
        // gives NULL past the end, and the column then keeps its defaults: its own index, visible,
        // width 0.
        const cJSON *o = cJSON_IsArray(order) ? cJSON_GetArrayItem(order, i) : NULL;
        const cJSON *v = cJSON_IsArray(visible) ? cJSON_GetArrayItem(visible, i) : NULL;
        const cJSON *wd = cJSON_IsArray(width) ? cJSON_GetArrayItem(width, i) : NULL;
        p->order[i] = i;
        // Clamping to -1..64 makes the conversion to int defined and still keeps bad values
        // outside the column range 0..63: -7 becomes -1 and 900 becomes 64.
        if (cJSON_IsNumber(o) && isfinite(o->valuedouble))
            p->order[i] = (int)trunc(std::clamp(o->valuedouble, -1.0, 64.0));
        p->visible[i] = 1;
        if (cJSON_IsNumber(v) && !isnan(v->valuedouble)) p->visible[i] = v->valuedouble != 0;
        p->width[i] = 0;
        if (cJSON_IsNumber(wd) && !isnan(wd->valuedouble)) {
            double c = std::clamp(wd->valuedouble, 0.0, kPx);
            if (c != wd->valuedouble)
                q_log(LOG_WARNING, "%s: column width %g out of range 0..%g, using %g", fn, wd->valuedouble, kPx, c);
            p->width[i] = (float)c;
        }
    }
}

/* Kind of a widget object that makes a pending record, NULL when skipped. */
const char *widget_kind(const cJSON *wo, const char **key) {
    // *key is set only when a kind is returned, and both pointers lead into the parsed tree. The
    // counting and the filling pass of the layout loader both decide through this function, which
    // keeps their totals equal.
    const cJSON *k = cJSON_GetObjectItemCaseSensitive(wo, "key");
    const cJSON *kind = cJSON_GetObjectItemCaseSensitive(wo, "kind");
    if (!cJSON_IsString(k) || !k->valuestring || !k->valuestring[0] || !cJSON_IsString(kind) || !kind->valuestring)
        return NULL;
    if (strcmp(kind->valuestring, "splitpane") != 0 && strcmp(kind->valuestring, "datagrid") != 0) return NULL;
    *key = k->valuestring;
    return kind->valuestring;
}

// Describes one window as a JSON object owned by the caller, or returns NULL when that object
// cannot be created. The keys must stay in step with those apply_entry and fill_pending_widget
// read.
cJSON *window_json(Q_GUI_WINDOW *win) {
    cJSON *o = cJSON_CreateObject();
    if (!o) return NULL;
    // While a window has its own native display, its place inside the main display is kept in the
    // saved_ members, so those are written instead of the live ones.
    int detached = win->native_display != NULL;
    cJSON_AddStringToObject(o, "title", win->title);
    cJSON_AddNumberToObject(o, "x", detached ? win->saved_x : win->x);
    cJSON_AddNumberToObject(o, "y", detached ? win->saved_y : win->y);
    cJSON_AddNumberToObject(o, "w", detached ? win->saved_w : win->w);
    cJSON_AddNumberToObject(o, "h", detached ? win->saved_h : win->h);
    cJSON_AddNumberToObject(o, "state", win->state & 0x43);
    cJSON_AddNumberToObject(o, "flags", detached ? win->saved_flags : win->flags);
    if (win->native) {
        cJSON_AddNumberToObject(o, "native", 1);
        cJSON_AddNumberToObject(o, "detach_flags", win->detach_flags);
        float nw = win->native_w, nh = win->native_h;
        int px = win->native_pos_x, py = win->native_pos_y;
        // For a detached window the current size and position come from the display itself;
        // otherwise the values remembered from earlier are written.
        if (detached) {
            nw = (float)al_get_display_width(win->native_display);
            nh = (float)al_get_display_height(win->native_display);
            al_get_window_position(win->native_display, &px, &py);
        }
        // Size and position are each written as a pair or left out. On loading, an absent size
        // becomes 0 and an absent position INT_MIN, the same unknown marks tested here.
        if (nw > 0 && nh > 0) {
            cJSON_AddNumberToObject(o, "native_w", nw);
            cJSON_AddNumberToObject(o, "native_h", nh);
        }
        if (px != INT_MIN && py != INT_MIN) {
            cJSON_AddNumberToObject(o, "native_pos_x", px);
            cJSON_AddNumberToObject(o, "native_pos_y", py);
        }
    }
    cJSON_AddNumberToObject(o, "z_order", win->z_order);
    cJSON_AddNumberToObject(o, "z_value", win->z_value);
    cJSON_AddNumberToObject(o, "norm_x", win->norm_x);
    cJSON_AddNumberToObject(o, "norm_y", win->norm_y);
    cJSON_AddNumberToObject(o, "norm_w", win->norm_w);
    cJSON_AddNumberToObject(o, "norm_h", win->norm_h);
    cJSON_AddNumberToObject(o, "autofit_flags", win->autofit_flags);
    cJSON_AddNumberToObject(o, "autofit_border", win->autofit_border);
    cJSON_AddNumberToObject(o, "resize_policy", win->resize_policy);

    cJSON *widgets = NULL;
    for (LIST_NODE *n = win->widgets ? win->widgets->start : NULL; n; n = n->next) {
        Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)n->item_ptr;
        // The name serves as the key on loading, where an empty key is refused, so unnamed widgets
        // are left out.
        if (!wg->name[0] || !wg->data) continue;
        if (wg->type != Q_GUI_TYPE_SPLITPANE && wg->type != Q_GUI_TYPE_DATAGRID) continue;
        // The array is created at the first widget that qualifies; a window without one gets no
        // "widgets" member.
        if (!widgets) widgets = cJSON_AddArrayToObject(o, "widgets");
        cJSON *wo = cJSON_CreateObject();
        // On a failed allocation the widgets added so far are kept and the window is still saved.
        // cJSON_Delete accepts NULL, so it does not matter which of the two failed.
        if (!widgets || !wo) {
            cJSON_Delete(wo);
            break;
        }
        // From here the array owns wo, so later steps must not delete it separately.
        cJSON_AddItemToArray(widgets, wo);
        cJSON_AddStringToObject(wo, "key", wg->name);
        if (wg->type == Q_GUI_TYPE_SPLITPANE) {
            cJSON_AddStringToObject(wo, "kind", "splitpane");
            cJSON_AddNumberToObject(wo, "ratio", ((Q_GUI_SPLITPANE_DATA *)wg->data)->ratio);
            continue;
        }
        Q_GUI_DATAGRID_DATA *gd = (Q_GUI_DATAGRID_DATA *)wg->data;
        // A grid without column data counts as 0 columns, and the cap of 64 matches the local
        // arrays: of 70 columns the first 64 are written.
        int nc = (int)std::min<size_t>(gd->cols ? gd->ncols : 0, 64);
        int order[64], visible[64];
        float width[64];
        for (int c = 0; c < nc; c++) {
            // Without an order array the columns stand in their natural order 0, 1, 2.
            order[c] = gd->order ? (int)gd->order[c] : c;
            visible[c] = gd->cols[c].visible ? 1 : 0;
            width[c] = gd->cols[c].width;
        }
        cJSON_AddStringToObject(wo, "kind", "datagrid");
        cJSON_AddNumberToObject(wo, "ncols", nc);
        cJSON_AddItemToObject(wo, "order", cJSON_CreateIntArray(order, nc));
        cJSON_AddItemToObject(wo, "visible", cJSON_CreateIntArray(visible, nc));
        cJSON_AddItemToObject(wo, "width", cJSON_CreateFloatArray(width, nc));
    }
    return o;
}

}  // namespace

// Writes the context's theme and style as two objects keyed by member name. Returns 0 on success
// and -1 on failure.
int q_gui_save_theme_json(Q_GUI_CTX *ctx, const char *path) {
    q_assert(ctx, return -1);
    q_assert(path, return -1);
    cJSON *root = cJSON_CreateObject();
    cJSON *theme = cJSON_AddObjectToObject(root, "theme");
    cJSON *style = cJSON_AddObjectToObject(root, "style");
    // Adding to a NULL root gives NULL as well, so one test after the three calls covers each
    // failure.
    if (!root || !theme || !style) {
        cJSON_Delete(root);
        return -1;
    }
    fields_to_json(theme, &ctx->theme, kThemeFields, sizeof kThemeFields / sizeof kThemeFields[0]);
    fields_to_json(style, &ctx->style, kStyleFields, sizeof kStyleFields / sizeof kStyleFields[0]);
    return write_json_file(root, path);
}

// Returns -1 only for a missing argument or a file that yields no object. Either section may be
// absent: it is skipped and the call still succeeds.
int q_gui_load_theme_json(Q_GUI_CTX *ctx, const char *path) {
    q_assert(ctx, return -1);
    q_assert(path, return -1);
    const char *fn = "q_gui_load_theme_json";
    cJSON *root = parse_file(fn, path, Q_GUI_THEME_FILE_MAX, 0);
    if (!root) return -1;
    const cJSON *theme = cJSON_GetObjectItemCaseSensitive(root, "theme");
    if (cJSON_IsObject(theme)) {
        fields_from_json(fn, theme, &ctx->theme, kThemeFields, sizeof kThemeFields / sizeof kThemeFields[0]);
        // Windows and widgets hold their own copies of the theme, so the new one has to be pushed
        // down to them. This replaces colours set on a single window or widget. Style needs no
        // such pass here, as it is read into the context alone.
        for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
            Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
            win->theme = ctx->theme;
            for (LIST_NODE *m = win->widgets ? win->widgets->start : NULL; m; m = m->next)
                ((Q_GUI_WIDGET *)m->item_ptr)->theme = ctx->theme;
        }
    }
    const cJSON *style = cJSON_GetObjectItemCaseSensitive(root, "style");
    if (cJSON_IsObject(style))
        fields_from_json(fn, style, &ctx->style, kStyleFields, sizeof kStyleFields / sizeof kStyleFields[0]);
    cJSON_Delete(root);
    q_gui_mark_dirty(ctx);
    return 0;
}

int q_gui_save_layout_json(Q_GUI_CTX *ctx, const char *path) {
    q_assert(ctx, return -1);
    q_assert(path, return -1);
    cJSON *root = cJSON_CreateObject();
    cJSON *wins = NULL;
    if (root) {
        cJSON_AddNumberToObject(root, "version", 1);
        // The display size is stored so that the loader can scale positions to a display of
        // another size.
        cJSON_AddNumberToObject(root, "display_w", ctx->display_w);
        cJSON_AddNumberToObject(root, "display_h", ctx->display_h);
        wins = cJSON_AddArrayToObject(root, "windows");
    }
    if (!wins) {
        cJSON_Delete(root);
        return -1;
    }
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        /* A closed window superseded by a newer one of the same title would
         * shadow it when read back. */
        int superseded = 0;
        // Only closed, titled windows can be dropped, and a higher id marks the newer window. With
        // ids 3 and 7 under one title, a closed 3 is left out whether 7 is open or not.
        if (!(win->state & 1) && win->title[0])
            for (LIST_NODE *m = ctx->windows->start; m && !superseded; m = m->next) {
                Q_GUI_WINDOW *o = (Q_GUI_WINDOW *)m->item_ptr;
                superseded = o->id > win->id && strcmp(o->title, win->title) == 0;
            }
        if (superseded) continue;
        cJSON *o = window_json(win);
        if (!o) {
            // Giving up here happens before write_json_file is called, so a file already at path
            // is not replaced by a partial layout.
            cJSON_Delete(root);
            return -1;
        }
        cJSON_AddItemToArray(wins, o);
    }
    return write_json_file(root, path);
}

// Runs in stages over one parsed tree: outdated entries are struck out, live windows take the
// entry with their title, and what is left is stored in the context as pending geometry and
// pending widget records. The returns of -1 come before the context is changed; a failed
// allocation of pending records later on still gives 0.
int q_gui_load_layout_json(Q_GUI_CTX *ctx, const char *path) {
    q_assert(ctx, return -1);
    q_assert(path, return -1);
    const char *fn = "q_gui_load_layout_json";
    cJSON *root = parse_file(fn, path, Q_GUI_LAYOUT_FILE_MAX, 1);
    if (!root) return -1;
    const cJSON *wins = cJSON_GetObjectItemCaseSensitive(root, "windows");
    if (!cJSON_IsArray(wins)) {
        cJSON_Delete(root);
        return -1;
    }
    /* A stored display size far outside any real one would make the scale
     * factors overflow: such a size counts as missing. */
    double stored_w = 0, stored_h = 0;
    const cJSON *dwj = cJSON_GetObjectItemCaseSensitive(root, "display_w");
    const cJSON *dhj = cJSON_GetObjectItemCaseSensitive(root, "display_h");
    // The lower bound of 1 also rejects NaN, which fails the comparison, and keeps zero out of the
    // division below.
    if (cJSON_IsNumber(dwj) && dwj->valuedouble >= 1 && dwj->valuedouble <= kCoord) stored_w = dwj->valuedouble;
    if (cJSON_IsNumber(dhj) && dhj->valuedouble >= 1 && dhj->valuedouble <= kCoord) stored_h = dhj->valuedouble;
    // A layout saved at 1920 wide and loaded at 960 gives 0.5, so x = 400 lands at 200. With
    // either size unknown the factor is 1 and values are taken as stored.
    double sx = stored_w > 0 && ctx->display_w > 0 ? ctx->display_w / stored_w : 1;
    double sy = stored_h > 0 && ctx->display_h > 0 ? ctx->display_h / stored_h : 1;

    // entries borrows pointers into the tree, and consumed runs parallel to it by index. Neither
    // the pointers nor titles taken from them may be used after the root is deleted.
    std::vector<const cJSON *> entries;
    std::vector<char> consumed;
    try {
        // Following the child links visits the list once; cJSON_GetArrayItem would start from the
        // head for each index.
        for (const cJSON *e = wins->child; e; e = e->next)
            if (cJSON_IsObject(e)) entries.push_back(e);
        consumed.assign(entries.size(), 0);
    } catch (...) {
        q_log(LOG_ERR, "%s: failed to allocate consumed (int)", fn);
        cJSON_Delete(root);
        return -1;
    }
    /* A closed entry followed by an open one of the same title is an older
     * copy of that window: only the open one counts. */
    for (size_t i = 0; i < entries.size(); i++) {
        const char *t = entry_title(entries[i]);
        // Only closed, titled entries are candidates. With a closed "Log" at index 0 and an open
        // one at index 2, entry 0 is struck out here, so the matching below finds the open one
        // first.
        if (!t || entry_open(entries[i])) continue;
        for (size_t j = i + 1; j < entries.size(); j++) {
            const char *u = entry_title(entries[j]);
            if (u && strcmp(t, u) == 0 && entry_open(entries[j])) {
                consumed[i] = 1;
                break;
            }
        }
    }

    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        for (size_t i = 0; i < entries.size(); i++) {
            const char *t = entry_title(entries[i]);
            // A window takes the first unused entry with its title, and an entry serves one window
            // at most. Two windows of the same title thus receive their entries in file order.
            if (consumed[i] || !t || !titles_equal(t, win->title)) continue;
            consumed[i] = 1;
            apply_entry(ctx, win, entries[i], sx, sy);
            break;
        }
    }

    // Results of an earlier load are dropped first. Pointer and count are reset together, so they
    // still agree if nothing is stored below.
    free(ctx->pending_layout);
    ctx->pending_layout = NULL;
    ctx->pending_layout_count = 0;
    std::vector<Q_GUI_PENDING_GEOM> geoms;
    for (size_t i = 0; i < entries.size(); i++) {
        const char *t = entry_title(entries[i]);
        if (consumed[i] || !t || !t[0]) continue;
        int matches = 0;
        // An entry left over although a live window bears its title is a surplus duplicate, and it
        // is not kept as pending.
        for (LIST_NODE *n = ctx->windows->start; n && !matches; n = n->next)
            matches = titles_equal(t, ((Q_GUI_WINDOW *)n->item_ptr)->title);
        if (matches) continue;
        Q_GUI_PENDING_GEOM g;
        memset(&g, 0, sizeof g);
        _gui_copy_text(g.title, sizeof g.title, t);
        double x = 0, y = 0, w = 0, h = 0;
        read_num(fn, entries[i], "x", -kCoord, kCoord, &x);
        read_num(fn, entries[i], "y", -kCoord, kCoord, &y);
        read_num(fn, entries[i], "w", 0, kCoord, &w);
        read_num(fn, entries[i], "h", 0, kCoord, &h);
        // No window exists yet to supply defaults, so absent members stay 0. Position and size are
        // both scaled here.
        g.x = (float)(x * sx);
        g.y = (float)(y * sy);
        g.w = (float)(w * sx);
        g.h = (float)(h * sy);
        int state = 0;
        entry_state(entries[i], &state);
        g.state = state & 0x43;
        try {
            geoms.push_back(g);
        } catch (...) {
            q_log(LOG_ERR, "%s: failed to allocate ctx->pending_layout (Q_GUI_PENDING_GEOM)", fn);
            // Running out of memory discards the whole pending list instead of keeping part of it,
            // and the load carries on with the widgets.
            geoms.clear();
            break;
        }
    }
    if (!geoms.empty()) {
        // The array is copied into a block of its own because the context outlives the vector and
        // releases it with free on the next load. The count is set only once the block exists.
        q_calloc(ctx->pending_layout, Q_GUI_PENDING_GEOM, geoms.size());
        if (ctx->pending_layout) {
            memcpy(ctx->pending_layout, geoms.data(), geoms.size() * sizeof geoms[0]);
            ctx->pending_layout_count = (int)geoms.size();
        }
    }

    free(ctx->pending_widgets);
    ctx->pending_widgets = NULL;
    ctx->pending_widgets_count = 0;
    /* Only the objects that make a record are counted: a file of many
     * empty widget objects must not size a huge allocation. */
    size_t count = 0;
    // Widget records are made for titled entries whether or not a live window took the entry
    // above; consumed is not consulted.
    for (const cJSON *e : entries) {
        const char *t = entry_title(e), *key;
        const cJSON *ws = cJSON_GetObjectItemCaseSensitive(e, "widgets");
        if (!t || !t[0] || !cJSON_IsArray(ws)) continue;
        for (const cJSON *wo = ws->child; wo; wo = wo->next)
            if (cJSON_IsObject(wo) && widget_kind(wo, &key)) count++;
    }
    // The filling pass counts in an int, so a larger total is not stored at all.
    if (count > 0 && count <= INT_MAX) {
        q_calloc(ctx->pending_widgets, Q_GUI_PENDING_WIDGET, count);
        if (ctx->pending_widgets) {
            int k = 0;
            for (const cJSON *e : entries) {
                const char *t = entry_title(e), *key, *kind;
                const cJSON *ws = cJSON_GetObjectItemCaseSensitive(e, "widgets");
                if (!t || !t[0] || !cJSON_IsArray(ws)) continue;
                // The conditions must stay the same as in the counting pass: k then ends at count
                // and never runs past the allocated block.
                for (const cJSON *wo = ws->child; wo; wo = wo->next)
                    if (cJSON_IsObject(wo) && (kind = widget_kind(wo, &key)) != NULL)
                        fill_pending_widget(&ctx->pending_widgets[k++], t, key, kind, wo);
            }
            ctx->pending_widgets_count = k;
        }
    }
    // Titles and keys have been copied into the pending records by now, so the tree and the
    // pointers in entries can go.
    cJSON_Delete(root);
    q_gui_mark_dirty(ctx);
    return 0;
}
