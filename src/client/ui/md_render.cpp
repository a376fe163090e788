/* The renderer's walk: blocks placed under each other, tables laid out in
 * columns with a sideways offset, and the public operations as thin
 * entries into the walk. */
#include "md_render.h"

#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "rich_text.h"

namespace {

// Walks a text block by block, stacking the blocks downwards, and lets that one walk serve
// measuring, drawing, link hits and character queries. md_render fills a Walk, parses the text and
// hands each block to block, which ends in paragraph directly or through table. Where a height is
// needed before drawing, a copy of the Walk with draw, lq and q cleared measures first, so that
// the query's running index advances just once per paragraph. The table counter lives in the Walk
// passed by reference and numbers tables in reading order. The public functions set up a query,
// run md_render and read the result out of it.
struct Walk {
    const md_ctx *md;
    int draw;
    const emoji_pack *pack;
    const emoji_atlas *atlas;
    md_link_query *lq;
    md_query *q;
    ALLEGRO_COLOR base, dim;
    float lh;
    int on_accent;
    uint64_t tables; /* tables laid out so far, in reading order */
};

// Colour, line height, font and pack are arguments because headings, quotes and code differ in
// them. Side effects depend on w alone: with draw, lq and q cleared the same call only measures.
float paragraph(const Walk &w, ALLEGRO_FONT *override, const char *prefix, const MD_SPAN *spans, size_t count, float x,
                float y, float width, ALLEGRO_COLOR colour, float lh, const emoji_pack *pack) {
    return md_layout_paragraph(w.md, override, prefix, spans, count, x, y, width, colour, w.draw, pack, w.atlas, lh,
                               w.lq, w.q);
}

/* The widest line of a cell: glyph widths summed between newlines. 0 when
 * its glyphs cannot be had. */
float cell_natural_width(const Walk &w, const MD_SPAN_LIST &cell, ALLEGRO_FONT *override) {
    size_t bytes = 0;
    for (size_t s = 0; s < cell.count; s++)
        if (cell.spans[s].text) bytes += strlen(cell.spans[s].text);
    // Returning here avoids an allocation of zero bytes.
    if (bytes == 0) return 0;
    const size_t per_byte = sizeof(md_glyph) + sizeof(LB_ITEM);
    if (bytes > SIZE_MAX / per_byte) return 0;
    // One allocation holds both arrays, bytes glyphs followed by bytes items, so there is a single
    // pointer to check and to free. One entry per byte is the most the spans can produce.
    void *block = malloc(bytes * per_byte);
    if (!block) return 0;
    md_glyph *glyphs = (md_glyph *)block;
    LB_ITEM *items = (LB_ITEM *)(glyphs + bytes);
    size_t count = 0;
    for (size_t s = 0; s < cell.count; s++) {
        const MD_SPAN &span = cell.spans[s];
        if (!span.text) continue;
        // Code spans keep their own font even in a header cell. md_layout_paragraph follows the
        // same rule, so the width measured here matches the text laid out later.
        ALLEGRO_FONT *font = override && !(span.style & MD_STYLE_CODE) ? override : md_font_for(w.md, span.style);
        count = md_glyphs_from_text(glyphs, items, bytes, count, span.text, strlen(span.text), font, MD_GLYPH_PLAIN,
                                    NULL, w.pack, w.lh, 0, NULL);
    }
    float widest = 0, line = 0;
    for (size_t i = 0; i < count; i++) {
        // With glyphs 10 wide, "ab", a newline and "cde" give lines of 20 and 30, so the result is
        // 30. The last line has no newline after it, which is why the return compares once more.
        if (glyphs[i].flags & MD_GLYPH_FORCED) {
            widest = std::max(widest, line);
            line = 0;
        } else {
            line += glyphs[i].width;
        }
    }
    free(block);
    return std::max(widest, line);
}

float table(Walk &w, const MD_BLOCK *b, float x, float y, float width) {
    const float lh = w.lh;
    // At least one column, as the cell count is divided by it below.
    const size_t columns = b->columns ? b->columns : 1;
    // Columns past the limit are not laid out, but cells are still indexed by the real column
    // count; using laid there would shift each row after the first.
    const size_t laid = std::min<size_t>(columns, MD_TABLE_COLUMNS_MAX);
    const size_t cells = b->items ? b->item_count : 0;
    // The division drops an incomplete last row: 7 cells in 3 columns make 2 rows. The upper bound
    // is also the size of the heights array.
    const size_t rows = std::min<size_t>(cells / columns, MD_MAX_ITEMS);
    ALLEGRO_FONT *header = w.md->bold ? w.md->bold : w.md->regular;

    float natural[MD_TABLE_COLUMNS_MAX] = {0}, col_w[MD_TABLE_COLUMNS_MAX], col_x[MD_TABLE_COLUMNS_MAX];
    for (size_t r = 0; r < rows; r++)
        for (size_t c = 0; c < laid; c++)
            natural[c] = std::max(natural[c], cell_natural_width(w, b->items[r * columns + c], r == 0 ? header : NULL));
    float total = 0;
    for (size_t c = 0; c < laid; c++) {
        // The natural width plus some room, no less than the minimum, and capped at the available
        // width last, so that a single column can be seen whole and longer text wraps in its cell.
        // With a width of 300, a natural width of 500 gives 300.
        col_w[c] = std::min(std::max(MD_COLUMN_MIN * lh, 1 + MD_COLUMN_ROOM * lh + natural[c]), width);
        // Offsets are running sums: widths 80, 120 and 60 give 0, 80 and 200, with a total of 260.
        col_x[c] = total;
        total += col_w[c];
    }
    const float p = MD_CELL_MARGIN * lh;
    // The half pixel absorbs rounding in the sum, so a table of 300.3 in a width of 300 gets no
    // scroll bar.
    const bool wide = total > width + 0.5f;
    const float visible = wide ? width : total;
    const float bar = wide ? MD_TABLE_BAR * lh : 0;
    // Counted before the return for empty tables, so a table keeps its number in measuring,
    // drawing and querying passes, and the caller's stored offset stays with the right table.
    const uint64_t index = w.tables++;
    if (rows == 0) return lh + bar;

    /* Row heights: each cell measured alone first. */
    float heights[MD_MAX_ITEMS];
    float table_h = 0;
    {
        // The heights must be known before the scroll callback, the clipping and the row rules.
        // Clearing q matters most: otherwise each cell's characters would be counted twice.
        Walk measure = w;
        measure.draw = 0;
        measure.lq = NULL;
        measure.q = NULL;
        for (size_t r = 0; r < rows; r++) {
            float rh = lh;
            for (size_t c = 0; c < laid; c++) {
                const MD_SPAN_LIST &cell = b->items[r * columns + c];
                // Uses the same inner width as the later pass, so that lines wrap alike and the
                // height holds.
                rh = std::max(rh, paragraph(measure, r == 0 ? header : NULL, NULL, cell.spans, cell.count, 0, 0,
                                            col_w[c] - 2 * p, w.base, lh, w.pack));
            }
            heights[r] = rh + 2 * p;
            table_h += heights[r];
        }
    }

    float offset = 0;
    // A pure height measurement does not call back, so the caller's scroll state is only touched
    // by a pass with a real position.
    if (wide && w.md->table_scroll && (w.draw || w.lq || w.q)) {
        offset = w.md->table_scroll(w.md->user, index, x, y, visible, table_h, total, bar, w.draw, w.on_accent);
        if (!(offset > 0)) offset = 0; /* NaN too */
        // The furthest offset shows the right edge: a total of 500 with 300 visible allows at most
        // 200.
        offset = std::min(offset, total - visible);
    }
    Walk cell_walk = w;
    // Clipping does not affect hit tests. Without this check, a link in a column scrolled out of
    // view could be hit beside the table.
    if (w.lq &&
        !(w.lq->point_x >= x && w.lq->point_x < x + visible && w.lq->point_y >= y && w.lq->point_y < y + table_h))
        cell_walk.lq = NULL;
    // Leaves before the clipping rectangle is changed, so there is nothing to restore.
    if (!cell_walk.draw && !cell_walk.lq && !cell_walk.q) return table_h + bar;

    // A selection query draws its highlight although draw is 0, so it needs the clip as well.
    const bool clips = w.draw || (w.q && w.q->kind == MD_QUERY_SELECTION);
    int cx = 0, cy = 0, cw = 0, ch = 0;
    if (clips) {
        al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
        // The table's rectangle is intersected with the caller's clip, so a table cannot draw
        // outside an enclosing view. For x = 10.6 and a visible width of 99.5 the range is 10 to
        // 110. Without overlap the difference is negative and becomes a size of 0.
        int left = std::max(cx, (int)floorf(x)), top = std::max(cy, (int)floorf(y));
        int right = std::min(cx + cw, (int)floorf(x) + (int)floorf(visible + 1));
        int bottom = std::min(cy + ch, (int)floorf(y) + (int)floorf(table_h + 1));
        al_set_clipping_rectangle(left, top, std::max(0, right - left), std::max(0, bottom - top));
    }
    const float left = x - offset;
    float top = y;
    /* A point finds its character in the column under it (the first or
     * the last column beside the table), not in the first cell of its row
     * that reaches below it. */
    size_t point_column = 0;
    md_query *index_query = w.q && w.q->kind == MD_QUERY_INDEX_AT ? w.q : NULL;
    if (index_query)
        while (point_column + 1 < laid && index_query->point_x >= left + col_x[point_column + 1])
            point_column++;
    for (size_t r = 0; r < rows; r++) {
        for (size_t c = 0; c < laid; c++) {
            const MD_SPAN_LIST &cell = b->items[r * columns + c];
            // index_query is the query that cell_walk carries too, so changing its kind changes
            // what the cell answers. As a count, the cell still advances the running index but
            // cannot claim the point; the kind is put back right after the call.
            if (index_query && c != point_column) index_query->kind = MD_QUERY_COUNT;
            paragraph(cell_walk, r == 0 ? header : NULL, NULL, cell.spans, cell.count, left + col_x[c] + p, top + p,
                      col_w[c] - 2 * p, w.base, lh, w.pack);
            if (index_query) index_query->kind = MD_QUERY_INDEX_AT;
        }
        if (w.draw) {
            const float bottom = top + heights[r];
            // The rule under the header row is twice as thick. Rules start at the scrolled left
            // edge and move with the cells.
            al_draw_line(left, bottom, left + total, bottom, w.dim, r == 0 ? 2.0f : 1.0f);
            for (size_t c = 1; c < laid; c++)
                al_draw_line(left + col_x[c], top, left + col_x[c], bottom, w.dim, 1.0f);
        }
        top += heights[r];
    }
    // Gives the caller its clip back. A return added between setting and restoring it would leave
    // later drawing cut off.
    if (clips) al_set_clipping_rectangle(cx, cy, cw, ch);
    return table_h + bar;
}

// Levels without a face of their own, such as 4 and up, use bold and then regular. The result is
// not NULL as long as the context has a regular font.
ALLEGRO_FONT *heading_font(const md_ctx *md, int level) {
    ALLEGRO_FONT *f = level == 1 ? md->h1 : level == 2 ? md->h2 : level == 3 ? md->h3 : NULL;
    if (f) return f;
    return md->bold ? md->bold : md->regular;
}

float block(Walk &w, const MD_BLOCK *b, float x, float y, float width) {
    const float lh = w.lh;
    switch (b->type) {
        case MD_BLOCK_QUOTE: {
            const float qx = x + MD_QUOTE_INDENT * lh, qw = width - MD_QUOTE_INDENT * lh;
            Walk measure = w;
            measure.draw = 0;
            measure.lq = NULL;
            measure.q = NULL;
            // Measured first because the bar is drawn before the text and needs the full height.
            float h = paragraph(measure, NULL, NULL, b->spans.spans, b->spans.count, qx, y, qw, w.dim, lh, w.pack);
            if (w.draw) al_draw_filled_rectangle(x, y, x + MD_QUOTE_BAR, y + h, w.dim);
            // Skipped when only the height is wanted, which the first pass already gave.
            if (w.draw || w.lq || w.q)
                paragraph(w, NULL, NULL, b->spans.spans, b->spans.count, qx, y, qw, w.dim, lh, w.pack);
            return h;
        }
        case MD_BLOCK_CODE: {
            // A block without text becomes an empty span, which still takes up one line.
            MD_SPAN span = {b->text ? b->text : (char *)"", NULL, MD_STYLE_CODE};
            /* Shortcodes in code stay text. */
            return paragraph(w, NULL, NULL, &span, 1, x + MD_CODE_INDENT * lh, y, width - MD_CODE_INDENT * lh, w.base,
                             lh, NULL);
        }
        case MD_BLOCK_BULLET_LIST:
        case MD_BLOCK_ORDERED_LIST: {
            float h = 0;
            // Each item starts where the previous ones ended, without a gap; gaps are added
            // between blocks only.
            for (size_t k = 0; b->items && k < b->item_count; k++) {
                char prefix[32];
                if (b->type == MD_BLOCK_BULLET_LIST)
                    snprintf(prefix, sizeof prefix, "%s", MD_BULLET);
                else
                    snprintf(prefix, sizeof prefix, "%zu. ", k + 1);
                h += paragraph(w, NULL, prefix, b->items[k].spans, b->items[k].count, x, y + h, width, w.base, lh,
                               w.pack);
            }
            return h;
        }
        case MD_BLOCK_HEADING: {
            ALLEGRO_FONT *font = heading_font(w.md, b->level);
            // A heading's lines are spaced by its own font, while the other blocks use the regular
            // font's height.
            const float hl = (float)al_get_font_line_height(font);
            return paragraph(w, font, NULL, b->spans.spans, b->spans.count, x, y, width, w.base, hl, w.pack);
        }
        case MD_BLOCK_TABLE:
            return table(w, b, x, y, width);
        default: /* paragraph; a thematic break has no spans: one empty line */
            return paragraph(w, NULL, NULL, b->spans.spans, b->spans.count, x, y, width, w.base, lh, w.pack);
    }
}

// Zeroing starts the running index at 0 and found at 0, so a caller sets only the fields its kind
// uses.
md_query new_query(int kind) {
    md_query q;
    memset(&q, 0, sizeof q);
    q.kind = kind;
    return q;
}

}  // namespace

// Returns the height of the text, whichever of drawing, link test and query was asked for. A query
// with draw 0 still runs the full layout, so position and width must be those of the drawn text
// wherever geometry matters.
float md_render(const md_ctx *md, float x, float y, float width, int red, int green, int blue, const char *text,
                int draw, const emoji_pack *pack, const emoji_atlas *atlas, md_link_query *lq, md_query *q,
                int markdown) {
    if (!md || !md->regular) return 0;
    if (!text) text = "";
    Walk w;
    w.md = md;
    w.draw = draw;
    w.pack = pack;
    w.atlas = atlas;
    w.lq = lq;
    w.q = q;
    w.base = al_map_rgb((uint8_t)std::clamp(red, 0, 255), (uint8_t)std::clamp(green, 0, 255),
                        (uint8_t)std::clamp(blue, 0, 255));
    {
        /* Quotes, table rules: the ink dimmed towards the surface, never
         * past what stays readable on it. */
        const theme_rgb ink = {(uint8_t)std::clamp(red, 0, 255), (uint8_t)std::clamp(green, 0, 255),
                               (uint8_t)std::clamp(blue, 0, 255)};
        const theme_rgb dim = theme_text_role(theme_get(), TEXT_ROLE_QUOTE, ink, md_surface(md));
        w.dim = al_map_rgb(dim.r, dim.g, dim.b);
    }
    w.lh = (float)al_get_font_line_height(md->regular);
    w.on_accent = md_on_accent(w.base);
    w.tables = 0;
    // Plain text is one span without style bits or a link; emoji still apply through the pack.
    if (!markdown) {
        MD_SPAN span = {(char *)text, NULL, 0};
        return paragraph(w, NULL, NULL, &span, 1, x, y, width, w.base, w.lh, pack);
    }
    MD_DOC doc = {};
    md_parse(text, strlen(text), RICHTEXT_MD_FLAGS, &doc);
    // A text without blocks is one line high. The sum below would give minus one gap instead.
    if (doc.count == 0 || !doc.items) {
        md_doc_free(&doc);
        return w.lh;
    }
    const float gap = MD_BLOCK_GAP * w.lh;
    float h = 0;
    // A gap is added after each block and the last one is taken off at the end: heights 20 and 40
    // with a gap of 10 give 30, then 80, and a result of 70.
    for (size_t i = 0; i < doc.count; i++)
        h += block(w, &doc.items[i], x, y + h, width) + gap;
    // Link targets taken from the document end here, so a query must copy what its caller is to
    // keep.
    md_doc_free(&doc);
    return h - gap;
}

// Position and colour do not affect the height, so zeros are passed.
float md_height(const md_ctx *md, float width, const char *text, const emoji_pack *pack) {
    return md_render(md, 0, 0, width, 0, 0, 0, text, 0, pack, NULL, NULL, NULL, 1);
}

float md_draw(const md_ctx *md, float x, float y, float width, int red, int green, int blue, const char *text,
              const emoji_pack *pack, const emoji_atlas *atlas) {
    return md_render(md, x, y, width, red, green, blue, text, 1, pack, atlas, NULL, NULL, 1);
}

static int link_at(const md_ctx *md, float x, float y, float width, const char *text, const emoji_pack *pack, float px,
                   float py, char *out, size_t capacity, int *text_differs, int markdown) {
    // Leaves an empty string in out even if md_render returns early or no link is found.
    if (out && capacity > 0) out[0] = 0;
    md_link_query lq;
    memset(&lq, 0, sizeof lq);
    lq.point_x = px;
    lq.point_y = py;
    // Buffer and capacity are passed on together or not at all; with neither, the query only tells
    // whether a link is there.
    lq.out = capacity > 0 ? out : NULL;
    lq.capacity = out ? capacity : 0;
    md_render(md, x, y, width, 0, 0, 0, text, 0, pack, NULL, &lq, NULL, markdown);
    // Set to 0 when there is no link, so the caller need not initialise it.
    if (text_differs) *text_differs = lq.found && lq.text_differs;
    return lq.found;
}

int md_link_at(const md_ctx *md, float x, float y, float width, const char *text, const emoji_pack *pack, float px,
               float py, char *out, size_t capacity, int *text_differs) {
    return link_at(md, x, y, width, text, pack, px, py, out, capacity, text_differs, 1);
}

// The raw text is laid out as drawn by md_plain_draw, and the NULL drops the question of differing
// texts.
int md_plain_link_at(const md_ctx *md, float x, float y, float width, const char *text, const emoji_pack *pack,
                     float px, float py, char *out, size_t capacity) {
    return link_at(md, x, y, width, text, pack, px, py, out, capacity, NULL, 0);
}

float md_plain_height(const md_ctx *md, float width, const char *text, const emoji_pack *pack) {
    return md_render(md, 0, 0, width, 0, 0, 0, text, 0, pack, NULL, NULL, NULL, 0);
}

float md_plain_draw(const md_ctx *md, float x, float y, float width, int red, int green, int blue, const char *text,
                    const emoji_pack *pack, const emoji_atlas *atlas) {
    return md_render(md, x, y, width, red, green, blue, text, 1, pack, atlas, NULL, NULL, 0);
}

// After the whole walk the running index equals the number of characters. Wrapping does not change
// it, so a fixed query width will do. Pack and markdown flag must match those of the other index
// calls, since an emoji counts as one character and markup as none.
uint64_t md_char_count(const md_ctx *md, const char *text, const emoji_pack *pack, int markdown) {
    md_query q = new_query(MD_QUERY_COUNT);
    md_render(md, 0, 0, MD_QUERY_WIDTH, 0, 0, 0, text, 0, pack, NULL, NULL, &q, markdown);
    return q.running;
}

uint64_t md_index_at(const md_ctx *md, float x, float y, float width, const char *text, const emoji_pack *pack,
                     int markdown, float px, float py) {
    md_query q = new_query(MD_QUERY_INDEX_AT);
    q.point_x = px;
    q.point_y = py;
    md_render(md, x, y, width, 0, 0, 0, text, 0, pack, NULL, NULL, &q, markdown);
    // When no character claims the point, the answer is the end of the text.
    return q.found ? q.result : q.running;
}

void md_draw_selection(const md_ctx *md, float x, float y, float width, const char *text, const emoji_pack *pack,
                       int markdown, uint64_t start, uint64_t end, ALLEGRO_COLOR colour) {
    if (start == end) return;
    md_query q = new_query(MD_QUERY_SELECTION);
    // The ends may come in either order, as when selecting backwards: 9 and 4 become the range
    // from 4 up to 9.
    q.range_start = std::min(start, end);
    q.range_end = std::max(start, end);
    q.selection = colour;
    md_render(md, x, y, width, 0, 0, 0, text, 0, pack, NULL, NULL, &q, markdown);
}

size_t md_copy_range(const md_ctx *md, const char *text, const emoji_pack *pack, int markdown, uint64_t start,
                     uint64_t end, char *out, size_t capacity) {
    if (!out || capacity == 0) return 0;
    // Ends the string before the equal-range return, so an empty range gives an empty copy.
    out[0] = 0;
    if (start == end) return 0;
    md_query q = new_query(MD_QUERY_COPY);
    q.range_start = std::min(start, end);
    q.range_end = std::max(start, end);
    q.copy = out;
    q.copy_capacity = capacity;
    md_render(md, 0, 0, MD_QUERY_WIDTH, 0, 0, 0, text, 0, pack, NULL, NULL, &q, markdown);
    return (size_t)q.copy_length;
}

int md_word_at(const md_ctx *md, const char *text, const emoji_pack *pack, int markdown, uint64_t index,
               uint64_t *start, uint64_t *end) {
    md_query q = new_query(MD_QUERY_WORD);
    q.index = index;
    md_render(md, 0, 0, MD_QUERY_WIDTH, 0, 0, 0, text, 0, pack, NULL, NULL, &q, markdown);
    // Without a word at the index, start and end are left as they were.
    if (!q.found) return 0;
    if (start) *start = q.word_start;
    if (end) *end = q.word_end;
    return 1;
}

// The position is in the same coordinates as x and y, so pass the values used for drawing. On
// failure px and py stay unchanged.
int md_index_pos(const md_ctx *md, float x, float y, float width, const char *text, const emoji_pack *pack,
                 int markdown, uint64_t index, float *px, float *py) {
    md_query q = new_query(MD_QUERY_POSITION);
    q.index = index;
    md_render(md, x, y, width, 0, 0, 0, text, 0, pack, NULL, NULL, &q, markdown);
    if (!q.found) return 0;
    if (px) *px = q.pos_x;
    if (py) *py = q.pos_y;
    return 1;
}
