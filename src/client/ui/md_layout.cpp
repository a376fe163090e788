/* One paragraph of message text: glyph cells from styled spans (mentions,
 * tags and inline emoji resolved on the way), wrapped by the line breaker,
 * then measured, drawn, hit-tested for links or asked a query. */
#include "md_layout.h"

#include <allegro5/allegro_primitives.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "composer_tokens.h"
#include "q_gui_text.h"
#include "q_log.h"
#include "theme.h"

namespace {

bool ascii_alnum(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9'); }

/* A byte that may belong to the name after "@" or "#". */
bool name_byte(unsigned char b) { return ascii_alnum(b) || b == '_' || b == '.' || b == '-' || b >= 0x80; }

/* A byte before "@" or "#" that keeps it from opening a token (as inside
 * an e-mail address or a word). */
bool blocks_sign(unsigned char b) {
    return ascii_alnum(b) || b == '-' || b == '_' || b == '.' || b == '#' || b == '@' || b >= 0x80;
}

/* Punctuation that ends a word (with the space and the newline). */
const char kWordStops[] = ".,;:!?()[]{}\"'<>/\\|*~`";

bool word_glyph(const md_glyph &g) {
    if (g.emoji || g.byte_count > 1) return true;
    if (g.byte_count == 0) return false;
    unsigned char b = (unsigned char)g.bytes[0];
    if (b == ' ' || b == '\n' || b == 0) return false;
    return b >= 0x80 || !strchr(kWordStops, b);
}

float decoration_thickness(float line_height) { return line_height > MD_THICK_LINE_HEIGHT ? 2.0f : 1.0f; }

/* A glyph style's colour for text of colour on surface: its role's
 * (theme_text_role); plain text keeps the colour it was given. */
ALLEGRO_COLOR style_colour(uint8_t style, ALLEGRO_COLOR colour, theme_rgb surface) {
    unsigned role;
    switch (style) {
        case MD_GLYPH_QUOTE:
            role = TEXT_ROLE_QUOTE;
            break;
        case MD_GLYPH_LINK:
        case MD_GLYPH_TAG:
            role = TEXT_ROLE_LINK;
            break;
        case MD_GLYPH_MENTION:
            role = TEXT_ROLE_MENTION;
            break;
        case MD_GLYPH_MENTION_SELF:
            role = TEXT_ROLE_MENTION_SELF;
            break;
        default:
            return colour;
    }
    theme_rgb ink;
    al_unmap_rgb(colour, &ink.r, &ink.g, &ink.b);
    const theme_rgb c = theme_text_role(theme_get(), role, ink, surface);
    return al_map_rgb(c.r, c.g, c.b);
}

struct LineCtx {
    const md_glyph *glyphs;
    float x, y, line_height;
    ALLEGRO_COLOR colour;
    theme_rgb surface;
    const emoji_atlas *atlas;
    md_link_query *lq;
};

void draw_line_cb(size_t first, size_t end, size_t line_index, double, void *user) {
    const LineCtx *c = (const LineCtx *)user;
    md_draw_run(c->glyphs, first, end, c->x, c->y + (float)line_index * c->line_height, c->colour, c->surface, c->atlas,
                c->line_height, c->lq);
}

struct SelectionCtx {
    float x, y, line_height;
    ALLEGRO_COLOR fill, outline;
};

void selection_cb(size_t line_index, double x0, double x1, void *user) {
    const SelectionCtx *s = (const SelectionCtx *)user;
    float top = s->y + (float)line_index * s->line_height;
    float left = s->x + (float)x0, right = s->x + (float)x1;
    al_draw_filled_rectangle(left, top, right, top + s->line_height, s->fill);
    al_draw_rectangle(left + 0.5f, top + 0.5f, right - 0.5f, top + s->line_height - 0.5f, s->outline, 1.0f);
}

struct PartCtx {
    int found;
    size_t line;
    double x0, x1;
};

void first_part_cb(size_t line_index, double x0, double x1, void *user) {
    PartCtx *p = (PartCtx *)user;
    if (p->found) return;
    p->found = 1;
    p->line = line_index;
    p->x0 = x0;
    p->x1 = x1;
}

/* The line that holds glyph index g (g within [first, end]) and the width
 * before g on it. */
struct LineOfCtx {
    const LB_ITEM *items;
    size_t g;
    int found;
    size_t line;
    double x;
};

void line_of_cb(size_t first, size_t end, size_t line_index, double, void *user) {
    LineOfCtx *c = (LineOfCtx *)user;
    if (c->found || c->g < first || c->g > end) return;
    c->found = 1;
    c->line = line_index;
    c->x = 0;
    for (size_t i = first; i < c->g; i++)
        c->x += c->items[i].width;
}

/* Appends n bytes to the copy unless they do not fit whole; a piece that
 * does not fit ends the copy, so that it never has a hole. */
void copy_piece(md_query *q, const char *bytes, size_t n) {
    if (q->copy_full) return;
    if (q->copy_length + n >= q->copy_capacity) {
        q->copy_full = 1;
        return;
    }
    memcpy(q->copy + q->copy_length, bytes, n);
    q->copy_length += n;
    q->copy[q->copy_length] = 0;
}

void copy_glyph(md_query *q, const md_glyph &g) {
    if (g.emoji) {
        if (g.source) {
            copy_piece(q, g.source, g.source_length);
        } else {
            char code[40];
            int n = snprintf(code, sizeof code, ":%s:", g.emoji->name);
            if (n > 0 && (size_t)n < sizeof code) copy_piece(q, code, (size_t)n);
        }
    } else if (g.flags & MD_GLYPH_FORCED) {
        copy_piece(q, "\n", 1);
    } else {
        copy_piece(q, g.bytes, g.byte_count);
    }
}

/* Answers the query for one laid-out paragraph: glyphs [prefix, count) are
 * its characters, numbered from q->running. */
void answer_query(md_query *q, const md_glyph *glyphs, const LB_ITEM *items, size_t count, size_t prefix, float x,
                  float y, float width, float line_height, size_t lines) {
    const uint64_t first = q->running, chars = count - prefix;
    const bool once = q->kind == MD_QUERY_INDEX_AT || q->kind == MD_QUERY_WORD || q->kind == MD_QUERY_POSITION;
    if (once && q->found) return;
    switch (q->kind) {
        case MD_QUERY_INDEX_AT: {
            if (!(q->point_y < y + (float)lines * line_height)) return;
            size_t g = line_break_hit_test(items, count, width, line_height, q->point_x - x, q->point_y - y);
            if (g < prefix) g = prefix;
            q->result = first + (g - prefix);
            q->found = 1;
            return;
        }
        case MD_QUERY_SELECTION:
        case MD_QUERY_COPY: {
            uint64_t s = std::max(q->range_start, first), e = std::min(q->range_end, first + chars);
            if (s >= e) return;
            size_t g0 = prefix + (size_t)(s - first), g1 = prefix + (size_t)(e - first);
            if (q->kind == MD_QUERY_SELECTION) {
                SelectionCtx sc = {x, y, line_height, q->selection, theme_al_color(theme_slot::selection_outline)};
                line_break_range(items, count, width, g0, g1, selection_cb, &sc);
                return;
            }
            if (!q->copy || q->copy_capacity == 0) return;
            if (q->copy_length > 0) copy_piece(q, "\n", 1);
            for (size_t g = g0; g < g1 && !q->copy_full; g++)
                copy_glyph(q, glyphs[g]);
            return;
        }
        case MD_QUERY_WORD: {
            if (chars == 0 || q->index < first || q->index > first + chars) return;
            size_t k = (size_t)(q->index - first);
            size_t lo, hi;
            if (k < chars && word_glyph(glyphs[prefix + k])) {
                lo = k;
                hi = k + 1;
            } else if (k > 0 && word_glyph(glyphs[prefix + k - 1])) {
                lo = k - 1;
                hi = k;
            } else {
                return;
            }
            while (lo > 0 && word_glyph(glyphs[prefix + lo - 1]))
                lo--;
            while (hi < chars && word_glyph(glyphs[prefix + hi]))
                hi++;
            q->word_start = first + lo;
            q->word_end = first + hi;
            q->found = 1;
            return;
        }
        case MD_QUERY_POSITION: {
            if (q->index < first || q->index > first + chars) return;
            size_t g = prefix + (size_t)(q->index - first);
            PartCtx part = {0, 0, 0, 0};
            float px = x, py = y;
            if (g < count) line_break_range(items, count, width, g, g + 1, first_part_cb, &part);
            if (part.found) {
                px = x + (float)part.x0;
                py = y + (float)part.line * line_height;
            } else if (g > prefix) {
                line_break_range(items, count, width, g - 1, g, first_part_cb, &part);
                if (part.found) {
                    px = x + (float)part.x1;
                    py = y + (float)part.line * line_height;
                }
            }
            if (!part.found) {
                /* An empty line (a newline after a newline, or the line
                 * after a final newline) has no glyph to stand beside: the
                 * caret goes to its start, not to the paragraph's top. */
                LineOfCtx lo = {items, g, 0, 0, 0};
                line_break_layout(items, count, width, line_of_cb, &lo);
                if (!lo.found && g >= count) lo = {items, g, 1, lines > 0 ? lines - 1 : 0, 0};
                if (lo.found) {
                    px = x + (float)lo.x;
                    py = y + (float)lo.line * line_height;
                }
            }
            q->pos_x = px;
            q->pos_y = py;
            q->found = 1;
            return;
        }
        default:
            return;
    }
}

}  // namespace

void md_ctx_set_fonts(md_ctx *md, const ui_fonts *fonts) {
    if (!md || !fonts) return;
    md->regular = fonts->font;
    md->bold = fonts->font_bold;
    md->italic = fonts->font_italic;
    md->bold_italic = fonts->font_bold_italic;
    md->mono = fonts->font_mono;
    md->h1 = fonts->font_h1;
    md->h2 = fonts->font_h2;
    md->h3 = fonts->font_h3;
}

ALLEGRO_FONT *md_font_for(const md_ctx *md, uint32_t style) {
    if (!md) return NULL;
    if (style & MD_STYLE_CODE) return md->mono ? md->mono : md->regular;
    bool bold = style & MD_STYLE_BOLD, italic = style & MD_STYLE_ITALIC;
    if (bold && italic) {
        if (md->bold_italic) return md->bold_italic;
        if (md->bold) return md->bold;
        if (md->italic) return md->italic;
        return md->regular;
    }
    if (bold) return md->bold ? md->bold : md->regular;
    if (italic) return md->italic ? md->italic : md->regular;
    return md->regular;
}

int md_on_accent(ALLEGRO_COLOR colour) {
    theme_rgb c;
    al_unmap_rgb(colour, &c.r, &c.g, &c.b);
    return theme_ink_on_accent(theme_get(), c);
}

theme_rgb md_surface(const md_ctx *md) { return md && md->has_surface ? md->surface : theme_color(theme_slot::window); }

void md_ctx_set_surface(md_ctx *md, theme_rgb surface) {
    if (!md) return;
    md->surface = surface;
    md->has_surface = 1;
}

size_t md_glyphs_from_text(md_glyph *glyphs, LB_ITEM *items, size_t capacity, size_t count, const char *text,
                           size_t length, ALLEGRO_FONT *font, uint8_t style, const char *link, const emoji_pack *pack,
                           float emoji_size, uint8_t flags, const md_ctx *mentions) {
    if (!glyphs || !items || !text) return count;
    size_t i = 0;
    while (i < length && count < capacity) {
        const unsigned char b = (unsigned char)text[i];
        if (mentions && mentions->resolver && (b == '@' || b == '#')) {
            bool may = true;
            if (count > 0) {
                const md_glyph &prev = glyphs[count - 1];
                if (prev.emoji || prev.byte_count > 1) may = false;
            }
            if (may && i > 0)
                may = !blocks_sign((unsigned char)text[i - 1]);
            else if (may && count > 0 && glyphs[count - 1].byte_count == 1)
                may = !blocks_sign((unsigned char)glyphs[count - 1].bytes[0]);
            if (may) {
                size_t j = i + 1;
                while (j < length && name_byte((unsigned char)text[j]))
                    j++;
                while (j > i + 1 && (text[j - 1] == '.' || text[j - 1] == '-'))
                    j--;
                if (j > i + 1) {
                    int kind = MD_MENTION_NONE;
                    const char *target = mentions->resolver(mentions->user, (char)b, text + i + 1, j - i - 1, &kind);
                    if (kind >= MD_MENTION_CONV && kind <= MD_MENTION_SELF) {
                        count = md_glyphs_from_text(glyphs, items, capacity, count, text + i, j - i, font,
                                                    (uint8_t)(kind + 1), kind == MD_MENTION_CONV ? target : NULL, NULL,
                                                    emoji_size, flags, NULL);
                        i = j;
                        continue;
                    }
                }
            }
        }
        md_glyph &g = glyphs[count];
        memset(&g, 0, sizeof g);
        g.font = font;
        g.style = style;
        g.link = link;
        g.flags = flags;
        const pack_entry *entry = NULL;
        size_t code_len = pack ? text_resolve_emoji(pack, text, i, length, &entry) : 0;
        if (code_len > 0 && entry) {
            g.emoji = entry;
            g.width = emoji_size;
            g.source = text + i;
            g.source_length = (uint16_t)std::min<size_t>(code_len, UINT16_MAX);
            i += code_len;
        } else if (b == '\n') {
            g.flags = MD_GLYPH_FORCED;
            i++;
        } else {
            size_t n = 1;
            while (n < 4 && i + n < length && ((unsigned char)text[i + n] & 0xC0) == 0x80)
                n++;
            memcpy(g.bytes, text + i, n);
            g.byte_count = (uint8_t)n;
            g.width = font ? (float)q_gui_text_width(font, g.bytes) : 0.0f;
            if (b == ' ') g.flags |= MD_GLYPH_BREAK;
            i += n;
        }
        items[count].width = g.width;
        items[count].flags = g.flags & (LB_BREAK | LB_FORCED);
        count++;
    }
    return count;
}

float md_layout_paragraph(const md_ctx *md, ALLEGRO_FONT *override, const char *prefix, const MD_SPAN *spans,
                          size_t span_count, float x, float y, float width, ALLEGRO_COLOR colour, int draw,
                          const emoji_pack *pack, const emoji_atlas *atlas, float line_height, md_link_query *lq,
                          md_query *q) {
    if (!md || !md->regular) return 0;
    size_t bytes = prefix ? strlen(prefix) : 0;
    for (size_t s = 0; spans && s < span_count; s++) {
        size_t n = spans[s].text ? strlen(spans[s].text) : 0;
        if (n > SIZE_MAX - bytes) return line_height;
        bytes += n;
    }
    if (bytes == 0) return line_height;
    const size_t per_byte = sizeof(md_glyph) + sizeof(LB_ITEM);
    if (bytes > SIZE_MAX / per_byte) return line_height;
    void *block = malloc(bytes * per_byte);
    if (!block) {
        q_log(LOG_ERR, "message text: no memory for a paragraph of %zu bytes", bytes);
        return line_height;
    }
    md_glyph *glyphs = (md_glyph *)block;
    LB_ITEM *items = (LB_ITEM *)(glyphs + bytes);

    size_t count = 0;
    if (prefix)
        count = md_glyphs_from_text(glyphs, items, bytes, count, prefix, strlen(prefix), md->regular, MD_GLYPH_PLAIN,
                                    NULL, pack, line_height, 0, NULL);
    const size_t prefix_count = count;
    for (size_t s = 0; spans && s < span_count; s++) {
        const MD_SPAN &span = spans[s];
        if (!span.text) continue;
        const bool code = span.style & MD_STYLE_CODE, is_link = span.style & MD_STYLE_LINK;
        ALLEGRO_FONT *font = override && !code ? override : md_font_for(md, span.style);
        count =
            md_glyphs_from_text(glyphs, items, bytes, count, span.text, strlen(span.text), font,
                                is_link ? MD_GLYPH_LINK : MD_GLYPH_PLAIN, is_link ? span.link : NULL, pack, line_height,
                                (span.style & MD_STYLE_STRIKE) ? MD_GLYPH_STRIKE : 0, code || is_link ? NULL : md);
    }

    size_t lines = 0;
    if (q) {
        lines = line_break_layout(items, count, width, NULL, NULL);
        answer_query(q, glyphs, items, count, prefix_count, x, y, width, line_height, lines);
        q->running += count - prefix_count;
    }
    LineCtx lc = {glyphs, x, y, line_height, colour, md_surface(md), atlas, lq};
    if (lq) {
        const int found_before = lq->found;
        lines = line_break_layout(items, count, width, draw_line_cb, &lc);
        if (lq->found && !found_before && lq->target) {
            for (size_t s = 0; spans && s < span_count; s++) {
                const MD_SPAN &span = spans[s];
                if ((span.style & MD_STYLE_LINK) && span.link && span.text && strcmp(span.link, lq->target) == 0 &&
                    strcmp(span.text, span.link) != 0)
                    lq->text_differs = 1;
            }
        }
    } else if (draw) {
        lines = line_break_layout(items, count, width, draw_line_cb, &lc);
    } else if (!q) {
        lines = line_break_layout(items, count, width, NULL, NULL);
    }
    free(block);
    return (float)lines * line_height;
}

void md_draw_run(const md_glyph *glyphs, size_t first, size_t end, float x, float y, ALLEGRO_COLOR colour,
                 theme_rgb surface, const emoji_atlas *atlas, float line_height, md_link_query *lq) {
    if (!glyphs || first >= end) return;
    if (lq) {
        float cx = x;
        for (size_t i = first; i < end && !lq->found; i++) {
            const md_glyph &g = glyphs[i];
            if (g.link && cx <= lq->point_x && lq->point_x < cx + g.width && y <= lq->point_y &&
                lq->point_y < y + line_height) {
                size_t n = strlen(g.link);
                /* A cut address would be another address. */
                if (lq->out && lq->capacity > 0) {
                    if (n >= lq->capacity) return;
                    memcpy(lq->out, g.link, n + 1);
                }
                lq->target = g.link;
                lq->found = 1;
            }
            cx += g.width;
        }
        return;
    }
    const bool on_accent = md_on_accent(colour);
    /* On an accent-coloured bubble links and mentions keep the ink (they
     * are underlined below). */
    auto run_colour = [&](uint8_t style) {
        return on_accent && style != MD_GLYPH_QUOTE ? colour : style_colour(style, colour, surface);
    };
    theme_rgb backing;
    const bool backed = atlas && theme_emoji_backing(theme_get(), surface, &backing);
    char buf[MD_RUN_MAX + 1];
    float cx = x;
    size_t i = first;
    /* Text and emoji are bitmap draws: held, a line goes out as one batch.
     * The decorations below are primitives and come after the hold. */
    const bool held = al_is_bitmap_drawing_held();
    al_hold_bitmap_drawing(true);
    while (i < end) {
        const md_glyph &g = glyphs[i];
        if (g.emoji) {
            /* A backing is a primitive: drawn between two held batches. */
            if (backed) {
                al_hold_bitmap_drawing(false);
                theme_draw_emoji_backing(cx, y, line_height, backing);
                al_hold_bitmap_drawing(true);
            }
            if (atlas) emoji_draw_cell(atlas, g.emoji, cx, y, line_height);
            cx += g.width;
            i++;
            continue;
        }
        size_t n = 0, j = i;
        const float start_x = cx;
        while (j < end && !glyphs[j].emoji && glyphs[j].font == g.font && glyphs[j].style == g.style &&
               n + glyphs[j].byte_count <= MD_RUN_MAX) {
            memcpy(buf + n, glyphs[j].bytes, glyphs[j].byte_count);
            n += glyphs[j].byte_count;
            cx += glyphs[j].width;
            j++;
        }
        buf[n] = 0;
        if (n > 0 && g.font) q_gui_draw_text(g.font, run_colour(g.style), start_x, y, 0, buf);
        i = j;
    }
    al_hold_bitmap_drawing(held);

    const float thick = decoration_thickness(line_height);
    /* Strike-through: one line over each run of struck glyphs, spaces
     * included. */
    cx = x;
    for (i = first; i < end;) {
        if (!(glyphs[i].flags & MD_GLYPH_STRIKE)) {
            cx += glyphs[i++].width;
            continue;
        }
        const md_glyph &lead = glyphs[i];
        float left = cx;
        while (i < end && (glyphs[i].flags & MD_GLYPH_STRIKE))
            cx += glyphs[i++].width;
        float ly = lead.font ? y + MD_STRIKE_AT * (float)al_get_font_ascent(lead.font) : y + line_height / 2;
        al_draw_line(left, ly, cx, ly, run_colour(lead.style), thick);
    }
    if (!on_accent) return;
    /* On an accent-coloured bubble links and mentions are told apart by an
     * underline, broken at spaces. */
    auto underlined = [&](const md_glyph &g) {
        return g.style >= MD_GLYPH_LINK && g.style <= MD_GLYPH_MENTION_SELF &&
               !(g.flags & (MD_GLYPH_BREAK | MD_GLYPH_FORCED));
    };
    cx = x;
    for (i = first; i < end;) {
        if (!underlined(glyphs[i])) {
            cx += glyphs[i++].width;
            continue;
        }
        const md_glyph &lead = glyphs[i];
        float left = cx;
        while (i < end && underlined(glyphs[i]))
            cx += glyphs[i++].width;
        float ly = lead.font ? y + (float)al_get_font_ascent(lead.font) + 2 : y + line_height - 2;
        al_draw_line(left, ly, cx, ly, colour, thick);
    }
}
