/* Markdown layout: one pass over the parsed blocks that measures, draws,
 * finds a link or finds a plain-text offset. Paragraphs become glyph cells
 * broken into lines by the library's line breaker; each cell remembers the
 * plain-text offset of its character so that what is picked on screen maps
 * back into the text md_to_text makes. */
#include "q_gui_markdown.h"

#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "q_gui_internal.h"
#include "q_linebreak.h"
#include "q_markdown.h"

namespace {

// What one walk over the text is for. MEASURE only counts lines and never reaches line_cb; the
// other three each pick a branch there.
enum Mode { MEASURE = 0, DRAW = 1, LINK = 2, OFFSET = 3 };

// One character as laid out. The link is borrowed from the parsed document. Cells made by
// preview_cells outlive that document, so their link must not be followed; draw_runs goes by kind
// alone.
struct Cell {
    ALLEGRO_FONT *font;
    const char *link;
    float w;
    // Bytes used in the array below, which has no terminator. It is 0 for a forced line break,
    // which draws nothing.
    uint8_t nbytes;
    uint8_t kind;
    // 0 forbids a break, 1 allows one, as at a space, and 2 forces one.
    uint8_t brk;
    uint8_t strike;
    char bytes[4];
    int64_t off;
};
/* One block of cells and line-breaker items per paragraph. */
constexpr size_t kPerByte = 56;
// paragraph reserves this many bytes per byte of text for a cell and a breaker item together. If
// either struct grows past it, the items would run off the end of the block, so the build stops
// instead.
static_assert(sizeof(Cell) + sizeof(LB_ITEM) <= kPerByte, "paragraph block per byte");

// The state of one walk: the question goes in through the mode, the selection or the point, and
// the answer gathers in found, link and the best fields. Answers build up and are never reset, so
// each query needs a fresh Pass.
struct Pass {
    Pass(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, int m) : f(fonts), st(style), mode(m) {}
    const Q_GUI_MD_FONTS *f;
    const Q_GUI_MD_STYLE *st;
    int mode;
    // Plain-text byte offsets, start included and end excluded. Equal values, the default, draw no
    // selection.
    int64_t sel_a = 0, sel_b = 0;
    ALLEGRO_COLOR sel_col{};
    float px = 0, py = 0;
    int found = 0;
    std::string link;
    int seen = 0;
    // Starting at infinity lets the first line laid out become the nearest so far.
    float best_v = INFINITY, best_h = INFINITY;
    int64_t best_off = 0;
};

// Code wins over bold and italic. Every chain ends at the regular font, the one font usable()
// insists on, so the result is not NULL. Bold italic without a font of its own tries bold before
// italic.
ALLEGRO_FONT *font_for(const Q_GUI_MD_FONTS *f, uint32_t flags) {
    if (flags & MD_STYLE_CODE) return f->mono ? f->mono : f->regular;
    bool b = flags & MD_STYLE_BOLD, i = flags & MD_STYLE_ITALIC;
    if (b && i) return f->bold_italic ? f->bold_italic : f->bold ? f->bold : f->italic ? f->italic : f->regular;
    if (b) return f->bold ? f->bold : f->regular;
    if (i) return f->italic ? f->italic : f->regular;
    return f->regular;
}

// Level 1 and below use h1, and level 3 and deeper share h3. A missing heading font falls back to
// bold, then regular.
ALLEGRO_FONT *heading_font(const Q_GUI_MD_FONTS *f, int level) {
    ALLEGRO_FONT *h = level <= 1 ? f->h1 : level == 2 ? f->h2 : f->h3;
    return h ? h : f->bold ? f->bold : f->regular;
}

ALLEGRO_COLOR kind_color(const Q_GUI_MD_STYLE *st, int kind) {
    switch (kind) {
        case Q_GUI_MD_KIND_LINK:
            return st->link_color;
        case Q_GUI_MD_KIND_CODE:
            return st->code_color;
        case Q_GUI_MD_KIND_HEADING:
            return st->heading_color;
        case Q_GUI_MD_KIND_QUOTE:
            return st->quote_color;
        default:
            return st->text_color;
    }
}

/* Bytes of the UTF-8 character at s[i]: a lead byte and up to three
 * continuation bytes, never beyond len. */
size_t char_len(const char *s, size_t i, size_t len) {
    // The byte at i counts whatever it is, so the result is 1 to 4 and callers always move
    // forward, even on a stray continuation byte. C3 A9 followed by x gives 2; C3 at the very end
    // gives 1.
    size_t n = 1;
    while (n < 4 && i + n < len && ((unsigned char)s[i + n] & 0xC0) == 0x80)
        n++;
    return n;
}

/* Invalid UTF-8 (message text comes from peers) is measured and drawn as
 * U+FFFD by the toolkit's text wrappers. */
float char_width(const ALLEGRO_FONT *font, const char *s, size_t n) {
    // Room for the 4 bytes char_len can return, plus the terminator the text wrapper needs.
    char buf[5];
    memcpy(buf, s, n);
    buf[n] = 0;
    return (float)q_gui_text_width(font, buf);
}

/* Appends cells for text; off < 0 gives every cell the fixed offset -off-1
 * (label cells), else each cell its own offset from off. */
struct CellSink {
    // Fills an array it does not own. Adding stops at cap, so a total counted too low would cut
    // text off and not write past the end.
    Cell *cells;
    size_t count, cap;
    void add(const char *text, size_t len, ALLEGRO_FONT *font, const char *link, int kind, int strike, int64_t off,
             bool own_offsets, bool hard_breaks) {
        for (size_t i = 0; i < len && count < cap;) {
            size_t n = char_len(text, i, len);
            Cell &c = cells[count++];
            c.font = font;
            c.link = link;
            c.kind = (uint8_t)kind;
            c.strike = (uint8_t)strike;
            // Offsets count bytes. With own offsets, a two-byte character and then an x, added at
            // 10, get 10 and 12; without, both get 10. Text that is shown but missing from the
            // plain text uses the second way.
            c.off = own_offsets ? off + (int64_t)i : off;
            c.brk = 0;
            if (text[i] == '\n') {
                if (hard_breaks) {
                    // A hard break keeps a cell, with no width and no bytes, so that its offset
                    // still exists for hit testing.
                    c.nbytes = 0;
                    c.w = 0;
                    c.brk = 2;
                } else {
                    // A soft newline becomes a space at which the line may break, so source lines
                    // flow together.
                    c.nbytes = 1;
                    c.bytes[0] = ' ';
                    c.w = char_width(font, " ", 1);
                    c.brk = 1;
                }
            } else {
                c.nbytes = (uint8_t)n;
                memcpy(c.bytes, text + i, n);
                c.w = char_width(font, text + i, n);
                // Only an ASCII space or tab allows a break. A no-break space is a two-byte
                // character and never matches.
                if (text[i] == ' ' || text[i] == '\t') c.brk = 1;
            }
            i += n;
        }
    }
};

/* Cells of one span list with the paragraph rules; advances *off. */
void span_cells(const Q_GUI_MD_FONTS *f, CellSink &sink, const MD_SPAN *spans, size_t count, int64_t *off,
                ALLEGRO_FONT *override, uint32_t extra, int kind, bool hard, bool keep_offsets) {
    for (size_t s = 0; s < count; s++) {
        const MD_SPAN &sp = spans[s];
        uint32_t flags = sp.style | extra;
        size_t len = strlen(sp.text);
        // In a heading the override replaces the style fonts, except that code keeps the mono font
        // when there is one.
        ALLEGRO_FONT *font = override ? ((flags & MD_STYLE_CODE) && f->mono ? f->mono : override) : font_for(f, flags);
        // A link needs both its flag and a target; without a target it takes the colour of its
        // surroundings.
        int k = (flags & MD_STYLE_LINK) && sp.link ? Q_GUI_MD_KIND_LINK
                : (flags & MD_STYLE_CODE)          ? Q_GUI_MD_KIND_CODE
                                                   : kind;
        int strike = (flags & MD_STYLE_STRIKE) ? 1 : 0;
        // Code keeps its line breaks in a paragraph. The preview passes keep_offsets as false, and
        // there they turn into spaces so that everything stays on one line.
        bool code_hard = hard || ((flags & MD_STYLE_CODE) && keep_offsets);
        int64_t o = keep_offsets ? *off : 0;
        if (flags & MD_STYLE_IMAGE) {
            ALLEGRO_FONT *it = override ? override : font_for(f, flags | MD_STYLE_ITALIC);
            int ik = (flags & MD_STYLE_LINK)   ? Q_GUI_MD_KIND_LINK
                     : (flags & MD_STYLE_CODE) ? Q_GUI_MD_KIND_CODE
                                               : Q_GUI_MD_KIND_QUOTE;
            // The label and the closing bracket take 8 + 1 = 9 bytes, the extra that paragraph and
            // flatten reserve per image; an image without text needs 7. These cells carry the
            // span's start offset because the plain text does not hold them.
            const char *label = len ? "[image: " : "[image]";
            sink.add(label, strlen(label), it, sp.link, ik, strike, o, false, false);
            sink.add(sp.text, len, it, sp.link, ik, strike, o, keep_offsets, code_hard);
            if (len) sink.add("]", 1, it, sp.link, ik, strike, o, false, false);
        } else {
            sink.add(sp.text, len, font, (flags & MD_STYLE_LINK) ? sp.link : NULL, k, strike, o, keep_offsets,
                     code_hard);
        }
        *off += (int64_t)len;
    }
}

// Counts bytes and leaves image labels out, which keeps offsets in step with the plain text and
// not with what is shown.
size_t spans_len(const MD_SPAN_LIST &l) {
    size_t n = 0;
    for (size_t i = 0; i < l.count; i++)
        n += strlen(l.spans[i].text);
    return n;
}

/* Draws cells [a, b) from x in runs of one font, colour and strike. */
float draw_runs(const Q_GUI_MD_STYLE *st, const Cell *cells, size_t a, size_t b, float x, float y,
                const ALLEGRO_FONT *baseline_font) {
    char buf[1024];
    size_t i = a;
    while (i < b) {
        const Cell &first = cells[i];
        size_t n = 0;
        // Where the run starts; x itself moves on with each cell and becomes the start of the next
        // run.
        float run_x = x;
        size_t j = i;
        for (; j < b; j++) {
            const Cell &c = cells[j];
            if (c.font != first.font || c.kind != first.kind || c.strike != first.strike) break;
            // A run of over 1023 bytes is cut here, and the rest continues as another run at the
            // right x.
            if (n + c.nbytes > sizeof buf - 1) break;
            memcpy(buf + n, c.bytes, c.nbytes);
            n += c.nbytes;
            x += c.w;
        }
        if (j == i) { /* a single cell too big cannot happen (4 bytes); guard anyway */
            x += cells[i].w;
            j = i + 1;
        }
        buf[n] = 0;
        ALLEGRO_COLOR col = kind_color(st, first.kind);
        // Puts mixed fonts on one baseline. With a baseline ascent of 12 and a run ascent of 18,
        // the run is drawn 6 higher. Paragraph lines pass NULL and share their top edge instead.
        float dy = baseline_font ? (float)(al_get_font_ascent(baseline_font) - al_get_font_ascent(first.font)) : 0;
        if (n) q_gui_draw_text(first.font, col, run_x, y + dy, 0, buf);
        if (first.strike && n) {
            // The stroke lies at two thirds of the ascent and thickens with the font: an ascent of
            // 28 gives 2, and 14 or less gives 1.
            float asc = (float)al_get_font_ascent(first.font);
            float sy = y + dy + 0.66f * asc;
            al_draw_line(run_x, sy, x, sy, col, asc > 14 ? asc / 14 : 1);
        }
        i = j;
    }
    // The position after the last cell, where q_gui_md_draw_line puts its ellipsis.
    return x;
}

// Everything paragraph needs for one run of text. Pointers are borrowed for the call. Both offsets
// are positions in the plain text, and align is 0 for left, 1 for centre and 2 for right.
struct ParaIn {
    const char *marker = NULL;
    size_t marker_len = 0;
    int64_t marker_off = 0;
    const MD_SPAN *spans = NULL;
    size_t nspans = 0;
    int64_t span_off = 0;
    float x = 0, y = 0, width = 0, lh = 0;
    ALLEGRO_FONT *override = NULL;
    uint32_t extra = 0;
    int kind = 0;
    int align = 0;
    bool hard = false;
};

// Handed to the line breaker as its user pointer. It lives on the stack of paragraph and points at
// that call's cells, so it must not be kept.
struct LineCtx {
    Pass *p;
    const ParaIn *in;
    const Cell *cells;
    size_t count;
    int64_t end_off;
};

// Called for each laid out line with its cells from first up to, but without, end. It places the
// line, then draws it, looks for a link under the point or compares its distance to the point.
void line_cb(size_t first, size_t end, size_t line_index, double width, void *user) {
    LineCtx *lc = (LineCtx *)user;
    Pass *p = lc->p;
    const ParaIn *in = lc->in;
    float ly = in->y + (float)line_index * in->lh;
    float lx = in->x;
    // In a width of 100, a line of 60 moves by 20 when centred and by 40 when right-aligned. A
    // line wider than the space stays at the left edge.
    if (in->align == 1) lx += std::max(0.0f, (in->width - (float)width) / 2);
    if (in->align == 2) lx += std::max(0.0f, in->width - (float)width);
    if (p->mode == DRAW) {
        if (p->sel_a < p->sel_b) {
            float cx = lx;
            for (size_t i = first; i < end; i++) {
                const Cell &c = lc->cells[i];
                // A character is selected when its first byte lies in the range. The boxes are
                // drawn ahead of the text so that they stay behind it.
                if (c.w > 0 && c.off >= p->sel_a && c.off < p->sel_b)
                    al_draw_filled_rectangle(cx, ly, cx + c.w, ly + in->lh, p->sel_col);
                cx += c.w;
            }
        }
        draw_runs(p->st, lc->cells, first, end, lx, ly, NULL);
    } else if (p->mode == LINK) {
        float cx = lx;
        for (size_t i = first; i < end; i++) {
            const Cell &c = lc->cells[i];
            // The left and top edges belong to the cell, the right and bottom ones do not, so a
            // point between two neighbours hits just one.
            if (c.link && cx <= p->px && p->px < cx + c.w && ly <= p->py && p->py < ly + in->lh) {
                // Copied into a string because layout frees the document before the caller can
                // read the link.
                p->link = c.link;
                p->found = 1;
            }
            cx += c.w;
        }
    } else if (p->mode == OFFSET) {
        float bottom = ly + in->lh, right = lx + (float)width;
        // The distance to the line, 0 inside it. The added 0.001 makes a point exactly on the
        // bottom edge lose to the line that starts there.
        float v = p->py < ly ? ly - p->py : p->py >= bottom ? p->py - bottom + 0.001f : 0;
        float h = p->px < lx ? lx - p->px : p->px > right ? p->px - right : 0;
        p->seen = 1;
        // Height decides first and sideways distance only breaks a tie, which is how cells side by
        // side in a table row are told apart. On a full tie the earlier line stays.
        if (v < p->best_v || (v == p->best_v && h < p->best_h)) {
            p->best_v = v;
            p->best_h = h;
            // The answer for a point past the last character: the start of the next line's first
            // cell, or the paragraph's end on its last line.
            int64_t off = end < lc->count ? lc->cells[end].off : lc->end_off;
            float cx = lx;
            for (size_t i = first; i < end; i++) {
                // The middle of a character splits it. For a cell from 0 to 10, a point at 4 gives
                // the offset before it and a point at 6 the one after it.
                if (cx + lc->cells[i].w / 2 > p->px) {
                    off = lc->cells[i].off;
                    break;
                }
                cx += lc->cells[i].w;
            }
            p->best_off = off;
        }
    }
}

/* Lays out one paragraph; returns its height. */
float paragraph(Pass &p, const ParaIn &in) {
    // An upper bound on the number of cells, since each takes at least one byte. Image spans add 9
    // for their label, while end_off leaves the label out because it follows the plain text.
    size_t bytes = in.marker_len;
    int64_t end_off = in.span_off;
    for (size_t s = 0; s < in.nspans; s++) {
        size_t n = strlen(in.spans[s].text);
        bytes += n + ((in.spans[s].style | in.extra) & MD_STYLE_IMAGE ? 9 : 0);
        end_off += (int64_t)n;
    }
    // An empty paragraph is still one line high, but no line is laid out, so hit testing never
    // sees it.
    if (bytes == 0) return in.lh;
    if (bytes > SIZE_MAX / kPerByte) return in.lh;
    void *block = malloc(bytes * kPerByte);
    if (!block) {
        q_log(LOG_ERR, "markdown: no memory for a paragraph of %zu bytes", bytes);
        return in.lh;
    }
    Cell *cells = (Cell *)block;
    // Cells and breaker items share one allocation, with the items starting after room for the
    // most cells possible.
    LB_ITEM *items = (LB_ITEM *)(cells + bytes);
    CellSink sink{cells, 0, bytes};
    // Every marker cell carries the same offset, so a click on a list number lands at the start of
    // the marker.
    if (in.marker_len)
        sink.add(in.marker, in.marker_len, in.override ? in.override : p.f->regular, NULL, in.kind, 0, in.marker_off,
                 false, false);
    int64_t off = in.span_off;
    span_cells(p.f, sink, in.spans, in.nspans, &off, in.override, in.extra, in.kind, in.hard, true);
    for (size_t i = 0; i < sink.count; i++) {
        items[i].width = cells[i].w;
        items[i].flags = cells[i].brk == 2 ? LB_FORCED : cells[i].brk == 1 ? LB_BREAK : 0;
    }
    LineCtx lc{&p, &in, cells, sink.count, end_off};
    size_t lines =
        line_break_layout(items, sink.count, std::max(1.0f, in.width), p.mode == MEASURE ? NULL : line_cb, &lc);
    free(block);
    return (float)lines * in.lh;
}

// Lays out a table with its left edge at E, its top at F and G as the room across; u is the
// plain-text offset of its first cell. It finds the column widths, then goes row by row, measuring
// before it draws.
float table_block(Pass &p, const MD_BLOCK *b, float E, float F, float G, float lh, int64_t u, int64_t *end) {
    const Q_GUI_MD_STYLE *st = p.st;
    size_t c = b->columns, cells = b->items ? b->item_count : 0;
    /* Offsets cover every cell. */
    int64_t off = u;
    // One separator byte stands between cells. Cells of 3, 2 and 4 bytes from offset 10 end at 10
    // + 3 + 1 + 2 + 1 + 4 = 21.
    for (size_t k = 0; k < cells; k++)
        off += (int64_t)spans_len(b->items[k]) + (k > 0 ? 1 : 0);
    *end = c == 0 ? u : off;
    if (c == 0 || cells < c) return 0;
    // A last row that is not full is left out, and only the first 32 columns are laid out because
    // the arrays below are fixed. The text of both still counts in the offsets.
    size_t rows = cells / c, cols = std::min<size_t>(c, 32);
    float nat[32] = {0}, pad[32], tw[32];
    for (size_t r = 0; r < rows; r++)
        for (size_t col = 0; col < cols; col++) {
            const MD_SPAN_LIST &l = b->items[r * c + col];
            float w = 0;
            for (size_t s = 0; s < l.count; s++) {
                // The header row is measured in bold because it is drawn in bold.
                uint32_t flags = l.spans[s].style | (r == 0 ? MD_STYLE_BOLD : 0);
                const char *t = l.spans[s].text;
                std::string text = t;
                ALLEGRO_FONT *font = font_for(p.f, flags);
                if (flags & MD_STYLE_IMAGE) {
                    // Has to match the label span_cells writes, or image cells would wrap in a
                    // column measured for them.
                    text = *t ? std::string("[image: ") + t + "]" : "[image]";
                    font = font_for(p.f, flags | MD_STYLE_ITALIC);
                }
                for (size_t i = 0; i < text.size();) {
                    size_t n = char_len(text.data(), i, text.size());
                    w += char_width(font, text.data() + i, n);
                    i += n;
                }
            }
            nat[col] = std::max(nat[col], w);
        }
    float S = 0;
    for (size_t col = 0; col < cols; col++)
        S += pad[col] = nat[col] + 2 * st->code_padding;
    bool scaled = false;
    // Columns too wide for the room shrink in proportion. Widths of 300 and 100 in 200 become 150
    // and 50. With a minimum of 60 the second is raised and the sum is 210, which is still too
    // much, so both get 100.
    if (S > G && S > 0) {
        scaled = true;
        float sum = 0;
        for (size_t col = 0; col < cols; col++)
            sum += pad[col] = std::max(st->table_min_col_w, pad[col] * G / S);
        if (sum > G)
            for (size_t col = 0; col < cols; col++)
                pad[col] = G / (float)cols;
    }
    for (size_t col = 0; col < cols; col++)
        tw[col] = scaled ? pad[col] - 2 * st->code_padding : nat[col];

    float h = 0;
    int64_t cell_off = u;
    int mode = p.mode;
    for (size_t r = 0; r < rows; r++) {
        float row_h = 0;
        // The tallest cell sets the row's height. These calls go through p itself, so its real
        // mode is set aside and must be put back before the cells are drawn or searched.
        p.mode = MEASURE;
        for (size_t col = 0; col < cols; col++) {
            const MD_SPAN_LIST &l = b->items[r * c + col];
            ParaIn in;
            in.spans = l.spans;
            in.nspans = l.count;
            in.width = tw[col];
            in.lh = lh;
            in.extra = r == 0 ? MD_STYLE_BOLD : 0;
            row_h = std::max(row_h, paragraph(p, in));
        }
        p.mode = mode;
        float left = E;
        // Runs over all columns, also those past the 32nd, because their text still moves cell_off
        // forward.
        for (size_t col = 0; col < c; col++) {
            const MD_SPAN_LIST &l = b->items[r * c + col];
            if (r > 0 || col > 0) cell_off += 1;
            if (col < cols && mode != MEASURE) {
                ParaIn in;
                in.spans = l.spans;
                in.nspans = l.count;
                in.span_off = cell_off;
                in.x = left + st->code_padding;
                in.y = F + h;
                in.width = tw[col];
                in.lh = lh;
                in.extra = r == 0 ? MD_STYLE_BOLD : 0;
                in.align = b->align ? b->align[col] : 0;
                paragraph(p, in);
            }
            if (col < cols) left += pad[col];
            cell_off += (int64_t)spans_len(l);
        }
        h += row_h;
        if (r == 0) {
            if (mode == DRAW) {
                float sum = 0;
                for (size_t col = 0; col < cols; col++)
                    sum += pad[col];
                al_draw_line(E, F + h + 1, E + sum, F + h + 1, st->rule_color, 1);
            }
            // The room for the header's rule is added in every mode; adding it only when drawing
            // would make the measured height too small.
            h += 3;
        }
    }
    return h;
}

/* The whole pass; returns the height, *text_end the plain text's length. */
float layout(Pass &p, float x, float y, float width, const char *text, int64_t *text_end) {
    MD_DOC doc = {};
    if (!text) text = "";
    md_parse(text, strlen(text), p.st->parse_flags, &doc);
    const Q_GUI_MD_FONTS *f = p.f;
    const Q_GUI_MD_STYLE *st = p.st;
    float lh = (float)al_get_font_line_height(f->regular);
    float v = 0;
    int64_t off = 0;
    for (size_t i = 0; i < doc.count; i++) {
        const MD_BLOCK *b = &doc.items[i];
        // Skips what the plain text puts between the previous block and this one, so u is the
        // offset of this block's first character.
        int64_t u = off + md_block_gap(&doc, i);
        // Deep nesting takes at most half the width. At width 200 with a step of 16, depth 10
        // would ask for 160 and gets 100.
        float E = x + std::min((float)b->depth * st->indent_step, 0.5f * width);
        float G = width - (E - x);
        float F = y + v, h = 0;
        ParaIn in;
        in.x = E;
        in.y = F;
        in.width = G;
        in.lh = lh;
        in.span_off = u;
        in.hard = st->hard_breaks != 0;
        switch (b->type) {
            case MD_BLOCK_QUOTE:
                in.spans = b->spans.spans;
                in.nspans = b->spans.count;
                in.x = E + st->indent_step;
                in.width = G - st->indent_step;
                in.kind = Q_GUI_MD_KIND_QUOTE;
                if (p.mode == DRAW) {
                    // The bar must be as tall as the text beside it, so the quote is measured
                    // first, in a Pass of its own that leaves the state of p alone.
                    Pass m(f, st, MEASURE);
                    float qh = paragraph(m, in);
                    al_draw_filled_rectangle(E, F, E + 2, F + qh, st->quote_color);
                }
                h = paragraph(p, in);
                off = u + (int64_t)spans_len(b->spans);
                break;
            case MD_BLOCK_CODE: {
                // The whole code block becomes one span, so the paragraph code handles it; a
                // missing text counts as empty.
                MD_SPAN span = {b->text ? b->text : (char *)"", NULL, MD_STYLE_CODE};
                ALLEGRO_FONT *mono = f->mono ? f->mono : f->regular;
                in.spans = &span;
                in.nspans = 1;
                in.x = E + st->indent_step;
                in.width = G - 2 * st->indent_step;
                in.lh = (float)al_get_font_line_height(mono);
                in.kind = Q_GUI_MD_KIND_CODE;
                in.hard = true;
                if (p.mode == DRAW) {
                    // The background needs the height before the text is drawn, because painting
                    // it afterwards would cover the text.
                    Pass m(f, st, MEASURE);
                    float t = paragraph(m, in);
                    al_draw_filled_rectangle(E, F - st->code_padding, E + G, F + t + st->code_padding,
                                             st->code_bg_color);
                }
                h = paragraph(p, in) + 2 * st->code_padding;
                off = u + (int64_t)strlen(span.text);
                break;
            }
            case MD_BLOCK_BULLET_LIST:
            case MD_BLOCK_ORDERED_LIST: {
                int64_t uk = u;
                off = u;
                for (size_t k = 0; b->items && k < b->item_count; k++) {
                    char plain[64], shown[40];
                    // m is the marker's length in the plain text. The marker on screen can have
                    // another length, so offsets use m and never the length of shown.
                    size_t m = md_list_marker(b, k, plain, sizeof plain);
                    if (b->type == MD_BLOCK_BULLET_LIST)
                        snprintf(shown, sizeof shown, "-  ");
                    else
                        snprintf(shown, sizeof shown, "%ld. ", (long)k + (b->start < 1 ? 1 : (long)b->start));
                    // Starts from the block's common settings, so each item changes only its
                    // marker, text and place.
                    ParaIn li = in;
                    li.marker = shown;
                    li.marker_len = strlen(shown);
                    li.marker_off = uk;
                    li.spans = b->items[k].spans;
                    li.nspans = b->items[k].count;
                    li.span_off = uk + (int64_t)m;
                    li.x = E + st->indent_step;
                    li.y = F + h;
                    li.width = G - st->indent_step;
                    h += paragraph(p, li);
                    off = uk + (int64_t)m + (int64_t)spans_len(b->items[k]);
                    // Items are one byte apart. With an item at offset 10, a marker of 2 and a
                    // text of 2, the text starts at 12 and ends at 14, and the next item starts at
                    // 15.
                    uk = off + 1;
                }
                break;
            }
            case MD_BLOCK_HEADING: {
                ALLEGRO_FONT *hf = heading_font(f, b->level);
                in.spans = b->spans.spans;
                in.nspans = b->spans.count;
                in.override = hf;
                in.lh = (float)al_get_font_line_height(hf);
                in.kind = Q_GUI_MD_KIND_HEADING;
                float t = paragraph(p, in);
                h = t;
                // Only the two top levels have a rule below them. Its room of 3 is added in all
                // modes so that measured and drawn heights agree.
                if (b->level <= 2) {
                    if (p.mode == DRAW) al_draw_line(E, F + t + 1, E + G, F + t + 1, st->rule_color, 1);
                    h += 3;
                }
                off = u + (int64_t)spans_len(b->spans);
                break;
            }
            case MD_BLOCK_TABLE:
                h = table_block(p, b, E, F, G, lh, u, &off);
                break;
            case MD_BLOCK_BREAK:
                if (p.mode == DRAW) al_draw_line(E, F + 0.5f * lh, E + G, F + 0.5f * lh, st->rule_color, 1);
                h = lh;
                // A rule counts as 3 bytes of plain text, although it has no cells of its own.
                off = u + 3;
                break;
            default:
                in.spans = b->spans.spans;
                in.nspans = b->spans.count;
                h = paragraph(p, in);
                off = u + (int64_t)spans_len(b->spans);
                break;
        }
        v += h + st->block_spacing;
    }
    // Each block adds spacing after itself, so the last one is taken off again. Blocks of 20 and
    // 30 with a spacing of 8 give 58.
    float height = doc.count ? v - st->block_spacing : 0;
    md_doc_free(&doc);
    if (text_end) *text_end = off;
    return height;
}

// The regular font is required because every font fallback ends there and layout takes the line
// height from it.
bool usable(const Q_GUI_MD_FONTS *f, const Q_GUI_MD_STYLE *st) { return f && f->regular && st; }

/* ---- one-line preview ---------------------------------------------------- */

size_t flatten(const Q_GUI_MD_FONTS *f, const MD_DOC &doc, Cell *cells, size_t cap) {
    // Puts the whole document on one line. Called without cells it returns the bytes needed;
    // called with them it fills them and returns how many it made. Both calls must take the same
    // path, so anything added to the sink has to be added to total as well.
    CellSink sink{cells, 0, cap};
    /* Counting: a sink of no capacity still needs the byte total. */
    size_t total = 0;
    auto blank = [&]() {
        // One space between parts and none at the front, as total is still 0 there.
        if (total > 0) {
            if (cells) sink.add(" ", 1, f->regular, NULL, 0, 0, 0, false, false);
            total += 1;
        }
    };
    auto spans = [&](const MD_SPAN_LIST &l, int kind, ALLEGRO_FONT *override) {
        for (size_t s = 0; s < l.count; s++)
            total += strlen(l.spans[s].text) + (l.spans[s].style & MD_STYLE_IMAGE ? 9 : 0);
        if (cells) {
            int64_t off = 0;
            // Preview cells need no offsets, and passing false also turns newlines in code into
            // spaces.
            span_cells(f, sink, l.spans, l.count, &off, override, 0, kind, false, false);
        }
    };
    for (size_t i = 0; i < doc.count; i++) {
        const MD_BLOCK *b = &doc.items[i];
        switch (b->type) {
            case MD_BLOCK_BREAK:
                break;
            case MD_BLOCK_CODE: {
                blank();
                const char *t = b->text ? b->text : "";
                size_t n = strlen(t);
                if (cells) sink.add(t, n, f->mono ? f->mono : f->regular, NULL, Q_GUI_MD_KIND_CODE, 0, 0, false, false);
                total += n;
                break;
            }
            case MD_BLOCK_BULLET_LIST:
            case MD_BLOCK_ORDERED_LIST:
                // List items are joined by spaces without their markers.
                for (size_t k = 0; b->items && k < b->item_count; k++) {
                    blank();
                    spans(b->items[k], 0, NULL);
                }
                break;
            case MD_BLOCK_TABLE:
                blank();
                // Rows are not kept apart: a table with A, B over C, D reads A | B | C | D.
                for (size_t k = 0; b->items && b->columns && k < b->item_count; k++) {
                    if (k > 0) {
                        if (cells) sink.add(" | ", 3, f->regular, NULL, 0, 0, 0, false, false);
                        total += 3;
                    }
                    spans(b->items[k], 0, NULL);
                }
                break;
            case MD_BLOCK_QUOTE:
                blank();
                spans(b->spans, Q_GUI_MD_KIND_QUOTE, NULL);
                break;
            case MD_BLOCK_HEADING:
                blank();
                spans(b->spans, Q_GUI_MD_KIND_HEADING, NULL);
                break;
            default:
                blank();
                spans(b->spans, 0, NULL);
                break;
        }
    }
    return cells ? sink.count : total;
}

/* Cells of the preview in a block the caller frees; NULL when empty or out
 * of memory. */
Cell *preview_cells(const Q_GUI_MD_FONTS *f, const Q_GUI_MD_STYLE *st, const char *text, size_t *count) {
    *count = 0;
    MD_DOC doc = {};
    if (!text) text = "";
    md_parse(text, strlen(text), st->parse_flags, &doc);
    // Counts first, then fills. The byte count is enough room because a character of several bytes
    // still takes one cell.
    size_t bytes = flatten(f, doc, NULL, 0);
    Cell *cells = NULL;
    if (bytes > 0 && bytes <= SIZE_MAX / sizeof(Cell)) cells = (Cell *)malloc(bytes * sizeof(Cell));
    if (cells) *count = flatten(f, doc, cells, bytes);
    md_doc_free(&doc);
    return cells;
}

}  // namespace

void q_gui_md_style_init(Q_GUI_MD_STYLE *s, ALLEGRO_COLOR text, ALLEGRO_COLOR bg, float lh) {
    if (!s) return;
    // A line height below 1 would shrink every spacing derived from it to almost nothing, so 16 is
    // used.
    if (lh < 1) lh = 16;
    s->text_color = s->heading_color = s->code_color = text;
    s->link_color = al_map_rgb(120, 170, 245);
    // The mean of the channels decides between a faint dark and a faint light code background, so
    // that it shows on either. Channels of 0.9 count as light.
    bool light = (bg.r + bg.g + bg.b) / 3 > 0.5f;
    s->code_bg_color = light ? al_premul_rgba_f(0, 0, 0, 0.06f) : al_premul_rgba_f(1, 1, 1, 0.1f);
    // Alpha is scaled along with the colours, as premultiplied colour needs, so the text colour
    // fades instead of turning darker.
    s->quote_color = al_map_rgba_f(text.r * 0.8f, text.g * 0.8f, text.b * 0.8f, text.a * 0.8f);
    s->rule_color = al_map_rgba_f(text.r * 0.35f, text.g * 0.35f, text.b * 0.35f, text.a * 0.35f);
    // All spacings follow the line height: 20 gives 9 between blocks, an indent of 16, a padding
    // of 7 and a narrowest column of 50.
    s->block_spacing = 0.45f * lh;
    s->indent_step = 0.8f * lh;
    s->code_padding = 0.35f * lh;
    s->table_min_col_w = 2.5f * lh;
    s->parse_flags = Q_GUI_MD_DEFAULT_FLAGS;
    s->hard_breaks = 0;
}

// Takes the same path as drawing, so for the same width and text both give the same height.
float q_gui_md_measure(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float width, const char *text) {
    if (!usable(fonts, style)) return 0;
    Pass p(fonts, style, MEASURE);
    return layout(p, 0, 0, width, text, NULL);
}

float q_gui_md_draw(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float x, float y, float width,
                    const char *text) {
    if (!usable(fonts, style)) return 0;
    Pass p(fonts, style, DRAW);
    return layout(p, x, y, width, text, NULL);
}

float q_gui_md_draw_selected(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float x, float y, float width,
                             const char *text, size_t a, size_t b, ALLEGRO_COLOR selection) {
    if (!usable(fonts, style)) return 0;
    Pass p(fonts, style, DRAW);
    // The two ends may come in either order, as when a selection is dragged backwards. They are
    // byte offsets in the plain text, like those from q_gui_md_offset_at.
    p.sel_a = (int64_t)std::min(a, b);
    p.sel_b = (int64_t)std::max(a, b);
    p.sel_col = selection;
    return layout(p, x, y, width, text, NULL);
}

int q_gui_md_link_at_full(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float x, float y, float width,
                          const char *text, float px, float py, std::string *out) {
    // Cleared before anything else, so a miss or missing fonts leave no old link behind.
    if (out) out->clear();
    if (!usable(fonts, style)) return 0;
    Pass p(fonts, style, LINK);
    p.px = px;
    p.py = py;
    layout(p, x, y, width, text, NULL);
    if (p.found && out) *out = p.link;
    return p.found;
}

int q_gui_md_link_at(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float x, float y, float width,
                     const char *text, float px, float py, char *out, size_t out_size) {
    if (out && out_size) out[0] = 0;
    std::string link;
    int found = q_gui_md_link_at_full(fonts, style, x, y, width, text, px, py, &link);
    // A link too long for the buffer is cut but still terminated, and the return value reports it
    // as found all the same.
    if (found && out && out_size) snprintf(out, out_size, "%s", link.c_str());
    return found;
}

size_t q_gui_md_offset_at(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float x, float y, float width,
                          const char *text, float px, float py) {
    if (!usable(fonts, style)) return 0;
    Pass p(fonts, style, OFFSET);
    p.px = px;
    p.py = py;
    int64_t end = 0;
    float h = layout(p, x, y, width, text, &end);
    // A point above the text means its start. Between the top and the bottom, the nearest line
    // answers.
    if (py < y) return 0;
    /* Below the text is its end even when every block was empty (no line
     * was laid out to be seen). */
    if (py >= y + h) return (size_t)std::max<int64_t>(0, end);
    // Without a laid out line there is no best offset to use, as when the point falls on empty
    // blocks only.
    if (!p.seen) return 0;
    return (size_t)std::max<int64_t>(0, p.best_off);
}

float q_gui_md_line_width(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, const char *text) {
    if (!usable(fonts, style)) return 0;
    size_t n;
    // n is set even when there are no cells, so the loop then does nothing and the width is 0.
    Cell *cells = preview_cells(fonts, style, text, &n);
    float w = 0;
    for (size_t i = 0; i < n; i++)
        w += cells[i].w;
    free(cells);
    return w;
}

float q_gui_md_draw_line(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float x, float y, float max_width,
                         const char *text) {
    if (!usable(fonts, style)) return 0;
    size_t n;
    Cell *cells = preview_cells(fonts, style, text, &n);
    if (!cells) return 0;
    float full = 0;
    for (size_t i = 0; i < n; i++)
        full += cells[i].w;
    size_t keep = n;
    const char *ellipsis = NULL;
    float ew = 0;
    // A max_width of 0 or less means no limit.
    if (max_width > 0 && full > max_width) {
        bool has = false;
        // The first call only returns the number of ranges. The second fills a first and last code
        // point for each, which is why the buffer holds two ints per range.
        int ranges = al_get_font_ranges(fonts->regular, 0, NULL);
        if (ranges > 0 && ranges < 1 << 20) {
            std::string r((size_t)ranges * 2 * sizeof(int), '\0');
            int *rr = (int *)r.data();
            al_get_font_ranges(fonts->regular, ranges, rr);
            for (int i = 0; i < ranges && !has; i++)
                has = rr[2 * i] <= 0x2026 && 0x2026 <= rr[2 * i + 1];
        }
        // The single ellipsis character is used only when the regular font has it; otherwise three
        // dots stand in.
        ellipsis = has ? "\xE2\x80\xA6" : "...";
        ew = (float)q_gui_text_width(fonts->regular, ellipsis);
        // When not even the ellipsis fits, nothing is drawn and the width is 0.
        if (max_width < ew) {
            free(cells);
            return 0;
        }
        float w = 0;
        keep = 0;
        // Keeps characters while the ellipsis still fits behind them. With cells of 10, an
        // ellipsis of 12 and a limit of 50, three stay (42), because a fourth would need 52.
        while (keep < n && w + cells[keep].w + ew <= max_width)
            w += cells[keep++].w;
        // Drops spaces at the cut so that the ellipsis follows a visible character.
        while (keep > 0 && cells[keep - 1].brk == 1)
            keep--;
    }
    // The regular font gives the baseline, so headings and code line up with the ellipsis drawn
    // after them.
    float end = draw_runs(style, cells, 0, keep, x, y, fonts->regular);
    if (ellipsis) {
        q_gui_draw_text(fonts->regular, style->text_color, end, y, 0, ellipsis);
        end += ew;
    }
    free(cells);
    return end - x;
}
