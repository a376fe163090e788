/* The data grid's operations: columns (added before any row, reordered,
 * hidden, resized), rows of owned cell texts, single and multiple
 * selection, row colours, scrolling, and the stable sort. An add that
 * cannot grow every array that follows the rows or columns is refused and
 * changes nothing. */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "q_gui_internal.h"

namespace {

// The q_gui_datagrid_ functions find their data here. A NULL context, an unknown id or a widget of
// another kind gives NULL, which they turn into no action or a neutral result; the type test must
// precede the cast.
Q_GUI_DATAGRID_DATA *grid_of(Q_GUI_CTX *ctx, int id) {
    if (!ctx) return NULL;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    return wg && wg->type == Q_GUI_TYPE_DATAGRID ? (Q_GUI_DATAGRID_DATA *)wg->data : NULL;
}

// The sign is tested first, because a negative int cast to size_t would become a huge number.
bool row_ok(const Q_GUI_DATAGRID_DATA *gd, int row) { return row >= 0 && (size_t)row < gd->nrows; }
bool col_ok(const Q_GUI_DATAGRID_DATA *gd, int col) { return col >= 0 && (size_t)col < gd->ncols; }

// An empty text is not a number, and neither is one with a sign or a point, so "-5" is compared as
// text.
bool all_digits(const char *s) {
    if (!*s) return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// NULL is copied as an empty text, so a NULL result can mean nothing but failed memory. The caller
// owns the copy.
char *dup_text(const char *s) {
    size_t n = s ? strlen(s) : 0;
    char *c = (char *)malloc(n + 1);
    if (!c) return NULL;
    if (n) memcpy(c, s, n);
    c[n] = 0;
    return c;
}

}  // namespace

// Two texts of digits compare by value, other pairs as text without regard to ASCII case, and NULL
// counts as empty. "007" against "12" is stripped to "7", which is shorter and so comes first;
// "0012" and "12" are equal.
int _datagrid_compare(const char *a, const char *b) {
    if (!a && !b) return 0;
    if (!a) a = "";
    if (!b) b = "";
    if (all_digits(a) && all_digits(b)) {
        /* By value without converting: no width can overflow. */
        while (*a == '0' && a[1])
            a++;
        while (*b == '0' && b[1])
            b++;
        // Without leading zeros the longer number is the larger, and at equal length the order of
        // the characters is the order of the values. The loops above keep the last digit, so "000"
        // still reads as "0".
        size_t la = strlen(a), lb = strlen(b);
        if (la != lb) return la < lb ? -1 : 1;
        int c = strcmp(a, b);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    for (;; a++, b++) {
        /* ASCII folding only: the locale plays no part. */
        int ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
        // The ending zero byte takes part, so "ab" sorts before "abc". Bytes were read as
        // unsigned, which puts those above 127 after ASCII.
        if (ca != cb) return ca < cb ? -1 : 1;
        if (!ca) return 0;
    }
}

// Creates the selection marks on first need. They are sized by capacity and not by row count, so
// rows added within the capacity have their mark already. Fails while the grid has no room for
// rows.
int _datagrid_ensure_sel(Q_GUI_DATAGRID_DATA *gd) {
    if (gd->row_sel) return TRUE;
    if (!gd->rows_capacity) return FALSE;
    q_calloc(gd->row_sel, unsigned char, gd->rows_capacity);
    return gd->row_sel != NULL;
}

// The colours and their flags are used as a pair, so success means that both arrays exist.
int _datagrid_ensure_colors(Q_GUI_DATAGRID_DATA *gd) {
    if (gd->row_color && gd->row_has_color) return TRUE;
    if (!gd->rows_capacity) return FALSE;
    if (!gd->row_color) q_calloc(gd->row_color, ALLEGRO_COLOR, gd->rows_capacity);
    if (!gd->row_has_color) q_calloc(gd->row_has_color, unsigned char, gd->rows_capacity);
    return gd->row_color && gd->row_has_color;
}

// Refused once rows exist: cells lie in one flat array with ncols entries for a row, and a new
// column would shift them all. Returns the new column's index, or -1; a width that is not positive
// becomes 80.
int q_gui_datagrid_add_column(Q_GUI_CTX *ctx, int id, const char *title, float width) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd || gd->nrows || gd->ncols >= 64) return -1;
    if (gd->ncols == gd->cols_capacity) {
        size_t cap = gd->cols_capacity ? gd->cols_capacity * 2 : 4;
        Q_GUI_DATAGRID_COL *tmp = NULL;
        size_t *ord = NULL;
        q_calloc(tmp, Q_GUI_DATAGRID_COL, cap);
        q_calloc(ord, size_t, cap);
        // Both new arrays must exist before the old ones are freed, so a failure leaves the
        // columns as they were.
        if (!tmp || !ord) {
            free(tmp);
            free(ord);
            return -1;
        }
        if (gd->ncols) {
            memcpy(tmp, gd->cols, gd->ncols * sizeof *tmp);
            memcpy(ord, gd->order, gd->ncols * sizeof *ord);
        }
        free(gd->cols);
        free(gd->order);
        gd->cols = tmp;
        gd->order = ord;
        gd->cols_capacity = cap;
    }
    Q_GUI_DATAGRID_COL *c = &gd->cols[gd->ncols];
    memset(c, 0, sizeof *c);
    _gui_copy_text(c->title, sizeof c->title, title);
    c->width = width > 0 ? width : 80;
    c->visible = 1;
    // order maps a shown position to a column index. The new column takes the last position,
    // whatever moves were made among the earlier ones.
    gd->order[gd->ncols] = gd->ncols;
    return (int)gd->ncols++;
}

// Copies the texts, so the caller keeps its own. A NULL array, or a NULL entry in it, gives empty
// cells; otherwise cells must hold one entry for each column. Returns the new row's index, or -1.
int q_gui_datagrid_add_row(Q_GUI_CTX *ctx, int id, const char *const *cells) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd || !gd->ncols || gd->nrows >= (size_t)INT_MAX) return -1;
    if (gd->nrows == gd->rows_capacity) {
        size_t cap = gd->rows_capacity ? gd->rows_capacity * 2 : 16;
        // Divides instead of multiplying, so the test for the array's size in bytes cannot itself
        // overflow.
        if (cap > SIZE_MAX / sizeof(char *) / gd->ncols) return -1;
        char **tmp = NULL;
        unsigned char *ts = NULL, *th = NULL;
        ALLEGRO_COLOR *tc = NULL;
        q_calloc(tmp, char *, cap * gd->ncols);
        bool ok = tmp != NULL;
        // The selection and colour arrays are optional. They grow along with the cells just when
        // they exist, because they are indexed by the same row numbers.
        if (ok && gd->row_sel) {
            q_calloc(ts, unsigned char, cap);
            ok = ts != NULL;
        }
        if (ok && gd->row_color && gd->row_has_color) {
            q_calloc(tc, ALLEGRO_COLOR, cap);
            q_calloc(th, unsigned char, cap);
            ok = tc && th;
        }
        if (!ok) {
            /* Every array grows or none: nothing changes. */
            free(tmp);
            free(ts);
            free(tc);
            free(th);
            return -1;
        }
        // From here on nothing can fail, so the old arrays may be replaced one after another.
        if (gd->nrows) memcpy(tmp, gd->cells, gd->nrows * gd->ncols * sizeof *tmp);
        free(gd->cells);
        gd->cells = tmp;
        if (ts) {
            memcpy(ts, gd->row_sel, gd->rows_capacity);
            free(gd->row_sel);
            gd->row_sel = ts;
        }
        if (tc) {
            memcpy(tc, gd->row_color, gd->rows_capacity * sizeof *tc);
            memcpy(th, gd->row_has_color, gd->rows_capacity);
            free(gd->row_color);
            free(gd->row_has_color);
            gd->row_color = tc;
            gd->row_has_color = th;
        }
        gd->rows_capacity = cap;
    }
    // Row r starts at r * ncols: with 5 columns, row 3 starts at cell 15.
    char **row = gd->cells + gd->nrows * gd->ncols;
    for (size_t c = 0; c < gd->ncols; c++) {
        row[c] = dup_text(cells ? cells[c] : NULL);
        // Takes back the texts copied so far. The row was not yet counted, so the grid shows no
        // trace of it.
        if (!row[c]) {
            for (size_t k = 0; k < c; k++) {
                free(row[k]);
                row[k] = NULL;
            }
            return -1;
        }
    }
    // The count rises last, once the row is complete.
    return (int)gd->nrows++;
}

// Frees the texts but keeps the arrays and their capacity for the next rows. Columns, their order
// and the sort state stay.
void q_gui_datagrid_clear_rows(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd) return;
    for (size_t i = 0; i < gd->nrows * gd->ncols; i++) {
        free(gd->cells[i]);
        gd->cells[i] = NULL;
    }
    gd->nrows = 0;
    gd->selected = gd->anchor = -1;
    gd->scroll = 0;
    gd->scroll_x = 0;
    // Clears the whole capacity, so that rows added later do not take over marks or colours. The
    // colour values may stay, since they are not read while their flag is 0.
    if (gd->row_sel) memset(gd->row_sel, 0, gd->rows_capacity);
    if (gd->row_has_color) memset(gd->row_has_color, 0, gd->rows_capacity);
}

int q_gui_datagrid_get_row_count(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    return gd ? (int)gd->nrows : 0;
}

// The text still belongs to the grid and the caller must not free it. col is the column's index,
// not its shown position; q_gui_datagrid_col_at converts.
const char *q_gui_datagrid_get_cell(Q_GUI_CTX *ctx, int id, int row, int col) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd || !row_ok(gd, row) || !col_ok(gd, col)) return NULL;
    return gd->cells[(size_t)row * gd->ncols + (size_t)col];
}

int q_gui_datagrid_get_selected(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    return gd ? gd->selected : -1;
}

// -1 clears the selected row without a callback. A valid row is reported even when it was selected
// already, and other rows out of range are ignored. The marks of multiple selection are not
// touched.
void q_gui_datagrid_set_selected(Q_GUI_CTX *ctx, int id, int row) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd || row < -1) return;
    if (row == -1) {
        gd->selected = -1;
        return;
    }
    if (!row_ok(gd, row)) return;
    gd->selected = row;
    if (gd->callback) gd->callback(id, row, gd->user_data);
}

// Switching off forgets the marks but keeps the selected row. Switching on in a grid without row
// capacity creates no marks; q_gui_datagrid_select_row makes them later, and until then the
// queries answer from the single selected row.
void q_gui_datagrid_set_multi_select(Q_GUI_CTX *ctx, int id, int on) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd) return;
    gd->multi_select = on ? 1 : 0;
    if (!on) {
        if (gd->row_sel) memset(gd->row_sel, 0, gd->rows_capacity);
        gd->anchor = -1;
    } else {
        _datagrid_ensure_sel(gd);
    }
}

int q_gui_datagrid_is_row_selected(Q_GUI_CTX *ctx, int id, int row) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd || !row_ok(gd, row)) return 0;
    if (gd->multi_select && gd->row_sel) return gd->row_sel[row] ? 1 : 0;
    return gd->selected == row ? 1 : 0;
}

// Returns how many rows are selected, even beyond max: with 5 selected and max 3 it writes 3 and
// returns 5. A call with out NULL therefore gives the size to reserve.
int q_gui_datagrid_get_selected_rows(Q_GUI_CTX *ctx, int id, uint32_t *out, int max) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd) return 0;
    if (gd->multi_select && gd->row_sel) {
        int n = 0;
        for (size_t r = 0; r < gd->nrows; r++)
            if (gd->row_sel[r]) {
                if (out && n < max) out[n] = (uint32_t)r;
                n++;
            }
        return n;
    }
    if (!row_ok(gd, gd->selected)) return 0;
    if (out && max > 0) out[0] = (uint32_t)gd->selected;
    return 1;
}

void q_gui_datagrid_clear_selection(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd) return;
    if (gd->row_sel) memset(gd->row_sel, 0, gd->rows_capacity);
    gd->selected = gd->anchor = -1;
}

// Marks or unmarks one row and leaves the other marks alone, without a callback. Marking also
// makes it the selected row and the anchor; unmarking leaves the anchor where it was.
void q_gui_datagrid_select_row(Q_GUI_CTX *ctx, int id, int row, int on) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd || !row_ok(gd, row) || !_datagrid_ensure_sel(gd)) return;
    gd->row_sel[row] = on ? 1 : 0;
    if (on)
        gd->selected = gd->anchor = row;
    else if (gd->selected == row)
        gd->selected = -1;
}

void q_gui_datagrid_set_row_color(Q_GUI_CTX *ctx, int id, int row, ALLEGRO_COLOR colour) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd || !row_ok(gd, row) || !_datagrid_ensure_colors(gd)) return;
    gd->row_color[row] = colour;
    gd->row_has_color[row] = 1;
}

void q_gui_datagrid_clear_row_color(Q_GUI_CTX *ctx, int id, int row) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (gd && row_ok(gd, row) && gd->row_has_color) gd->row_has_color[row] = 0;
}

// out is written on TRUE alone, so a caller may preset it with a default colour.
int q_gui_datagrid_get_row_color(Q_GUI_CTX *ctx, int id, int row, ALLEGRO_COLOR *out) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd || !row_ok(gd, row) || !gd->row_has_color || !gd->row_color || !gd->row_has_color[row]) return FALSE;
    if (out) *out = gd->row_color[row];
    return TRUE;
}

void q_gui_datagrid_clear_row_colors(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (gd && gd->row_has_color) memset(gd->row_has_color, 0, gd->rows_capacity);
}

int q_gui_datagrid_get_scroll(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    return gd ? gd->scroll : 0;
}

// Keeps the first row within the grid: with 10 rows, 50 becomes 9 and -3 becomes 0. An empty grid
// gives 0.
void q_gui_datagrid_set_scroll(Q_GUI_CTX *ctx, int id, int first) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd) return;
    gd->scroll = std::min(std::max(0, first), std::max(0, (int)gd->nrows - 1));
}

float q_gui_datagrid_get_scroll_x(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    return gd ? gd->scroll_x : 0;
}

void q_gui_datagrid_set_scroll_x(Q_GUI_CTX *ctx, int id, float x) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (gd) gd->scroll_x = x > 0 ? x : 0;
}

// Adds the widths of the visible columns to one text padding; hidden columns take no room.
float q_gui_datagrid_content_width(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd) return 0;
    float w = ctx->style.item_text_padding;
    for (size_t c = 0; c < gd->ncols; c++)
        if (gd->cols[c].visible) w += gd->cols[c].width;
    return w;
}

int q_gui_datagrid_get_col_count(Q_GUI_CTX *ctx, int id) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    return gd ? (int)gd->ncols : 0;
}

const char *q_gui_datagrid_get_col_title(Q_GUI_CTX *ctx, int id, int col) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    return gd && col_ok(gd, col) ? gd->cols[col].title : "";
}

void q_gui_datagrid_set_col_visible(Q_GUI_CTX *ctx, int id, int col, int on) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (gd && col_ok(gd, col)) gd->cols[col].visible = on ? 1 : 0;
}

int q_gui_datagrid_get_col_visible(Q_GUI_CTX *ctx, int id, int col) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    return gd && col_ok(gd, col) ? gd->cols[col].visible : 0;
}

void q_gui_datagrid_set_col_width(Q_GUI_CTX *ctx, int id, int col, float width) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (gd && col_ok(gd, col)) gd->cols[col].width = std::max(16.0f, width);
}

float q_gui_datagrid_get_col_width(Q_GUI_CTX *ctx, int id, int col) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    return gd && col_ok(gd, col) ? gd->cols[col].width : 0;
}

int q_gui_datagrid_col_at(Q_GUI_CTX *ctx, int id, int position) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd || !col_ok(gd, position)) return -1;
    return gd->order ? (int)gd->order[position] : position;
}

// Changes the shown order alone; columns and cells stay in place, so column indices held by
// callers remain valid. Moving position 0 to 2 in 0 1 2 3 shifts 1 and 2 to the left and gives 1 2
// 0 3.
void q_gui_datagrid_move_col(Q_GUI_CTX *ctx, int id, int from, int to) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd || !gd->order || !col_ok(gd, from) || !col_ok(gd, to) || from == to) return;
    size_t moved = gd->order[from];
    if (from < to)
        memmove(gd->order + from, gd->order + from + 1, (size_t)(to - from) * sizeof *gd->order);
    else
        memmove(gd->order + to + 1, gd->order + to, (size_t)(from - to) * sizeof *gd->order);
    gd->order[to] = moved;
}

void q_gui_datagrid_set_context_callback(Q_GUI_CTX *ctx, int id, Q_GUI_GRID_CONTEXT_CB callback) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (gd) gd->on_context = callback;
}

void q_gui_datagrid_set_columns_callback(Q_GUI_CTX *ctx, int id, Q_GUI_GRID_COLUMNS_CB callback) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (gd) gd->on_columns_changed = callback;
}

// The outputs get -1 and 1 before the lookup, so they are set even when FALSE is returned.
int q_gui_datagrid_get_sort(Q_GUI_CTX *ctx, int id, int *out_col, int *out_dir) {
    if (out_col) *out_col = -1;
    if (out_dir) *out_dir = 1;
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd) return FALSE;
    if (out_col) *out_col = gd->sort_col;
    if (out_dir) *out_dir = gd->sort_dir;
    return TRUE;
}

// Orders the rows by one column and takes their colours along. With fewer than two rows or an
// invalid column it just records the request; when memory for the index or cells runs out, neither
// rows nor sort state change.
void q_gui_datagrid_sort(Q_GUI_CTX *ctx, int id, int col, int direction) {
    Q_GUI_DATAGRID_DATA *gd = grid_of(ctx, id);
    if (!gd) return;
    int d = direction < 0 ? -1 : 1;
    if (!col_ok(gd, col) || gd->nrows < 2) {
        gd->sort_col = col;
        gd->sort_dir = d;
        return;
    }
    size_t n = gd->nrows, nc = gd->ncols;
    size_t *idx = NULL;
    char **cells = NULL;
    q_calloc(idx, size_t, n);
    q_calloc(cells, char *, n *nc);
    if (!idx || !cells) {
        free(idx);
        free(cells);
        return;
    }
    for (size_t i = 0; i < n; i++)
        idx[i] = i;
    /* A stable insertion sort: the comparison is no consistent order
     * (2 < 10 by value, 10 < 1a and 1a < 2 as text), which std::sort may
     * not be given. */
    for (size_t i = 1; i < n; i++) {
        size_t j = i;
        // Strictly greater, so equal rows keep their order in both directions; d flips the sign
        // for a descending sort. The j > 0 test ends the walk whatever the comparison says. Time
        // grows with the square of the rows: 1000 rows in reverse take 499500 comparisons.
        while (j > 0 &&
               _datagrid_compare(gd->cells[idx[j - 1] * nc + (size_t)col], gd->cells[idx[j] * nc + (size_t)col]) * d >
                   0) {
            std::swap(idx[j - 1], idx[j]);
            j--;
        }
    }
    // idx[r] is the old row that now stands at r. Just the pointers move, so texts obtained from
    // q_gui_datagrid_get_cell stay valid.
    for (size_t r = 0; r < n; r++)
        memcpy(cells + r * nc, gd->cells + idx[r] * nc, nc * sizeof *cells);
    free(gd->cells);
    gd->cells = cells;
    size_t old_capacity = gd->rows_capacity;
    if (gd->row_color && gd->row_has_color) {
        ALLEGRO_COLOR *tc = NULL;
        unsigned char *th = NULL;
        q_calloc(tc, ALLEGRO_COLOR, old_capacity);
        q_calloc(th, unsigned char, old_capacity);
        if (tc && th) {
            for (size_t r = 0; r < n; r++) {
                tc[r] = gd->row_color[idx[r]];
                th[r] = gd->row_has_color[idx[r]];
            }
            free(gd->row_color);
            free(gd->row_has_color);
            gd->row_color = tc;
            gd->row_has_color = th;
        } else {
            free(tc);
            free(th);
        }
    }
    /* The cell array now holds exactly the rows; the arrays that follow
     * the rows keep their older, larger size, which stays safe to index. */
    gd->rows_capacity = n;
    if (gd->row_sel) memset(gd->row_sel, 0, n);
    free(idx);
    gd->sort_col = col;
    gd->sort_dir = d;
    // Selected row and anchor are row numbers, and after the sort they would name other rows.
    gd->selected = -1;
    gd->anchor = -1;
}
