/* One-line previews: a message text flattened into pieces (markdown blocks
 * joined by spaces, table cells by " | "), laid out as glyphs on a single
 * unwrapped line and cut with "…" at a width. */
#include "md_layout.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "q_gui_text.h"
#include "rich_text.h"

namespace {

// Turns a message text into one unwrapped row of glyph cells and either reports its width or draws
// it, cut with an ellipsis. Both public entries go through line_layout, which resets the line,
// appends the prefix and then feeds the text, parsed or raw, through md_line_add_span into
// md_line_append. The md_text_line is the shared state: its arrays grow together, its total adds
// up glyph widths, and its over and failed flags turn later appends into no-ops. Parsed document
// and line must outlive the drawing and are freed last.
bool grow(md_text_line *line, size_t extra) {
    size_t need = (size_t)line->count + extra;
    if (need <= (size_t)line->capacity) return true;
    size_t cap = line->capacity > 0 ? (size_t)line->capacity : MD_LINE_FIRST_CAPACITY;
    while (cap < need)
        cap *= 2;
    if (cap > INT32_MAX) return false;
    // Each array pointer is stored as soon as its realloc succeeds, because the old pointer is
    // then invalid. Capacity is raised only after both succeed, so if the second one fails it
    // still describes a size that both arrays have, and md_text_line_free can release them as
    // usual.
    md_glyph *glyphs = (md_glyph *)realloc(line->glyphs, cap * sizeof(md_glyph));
    if (!glyphs) return false;
    line->glyphs = glyphs;
    LB_ITEM *items = (LB_ITEM *)realloc(line->items, cap * sizeof(LB_ITEM));
    if (!items) return false;
    line->items = items;
    line->capacity = (int32_t)cap;
    return true;
}

/* The length of the next chunk of rest bytes: all of a short rest, else
 * up to the first space from the 128th byte on, else 512 bytes moved back
 * to a character boundary. */
size_t chunk_length(const char *text, size_t rest) {
    if (rest <= MD_LINE_CHUNK_MIN) return rest;
    const size_t most = std::min<size_t>(rest, MD_LINE_CHUNK_MAX);
    // The returned length includes the space: with the first suitable space at index 130 the chunk
    // is 131 bytes. Each chunk is turned into glyphs by itself, so ending at a space keeps a name
    // or shortcode from being split between two chunks.
    for (size_t n = MD_LINE_CHUNK_MIN; n <= most; n++)
        if (text[n - 1] == ' ') return n;
    size_t n = most;
    // Steps back while the next chunk would begin with a UTF-8 continuation byte. A four-byte
    // character at bytes 510 to 513 moves the end from 512 to 510. The test on rest keeps the read
    // inside the text, and stopping at 1 guarantees that the caller's loop advances even on
    // malformed input.
    while (n < rest && n > 1 && ((unsigned char)text[n] & 0xC0) == 0x80)
        n--;
    return n;
}

void add_piece(void *user, const char *text, uint32_t style, const char *link, int kind) {
    md_line_add_span((md_text_line *)user, text, style, link, kind);
}

}  // namespace

void md_line_append(md_text_line *line, const char *text, size_t length, ALLEGRO_FONT *font, uint8_t style,
                    const char *link, uint8_t flags, const emoji_pack *pack, const md_ctx *mentions) {
    if (!line || !text || line->failed || line->over) return;
    size_t pos = 0;
    while (pos < length) {
        const size_t n = chunk_length(text + pos, length - pos);
        char chunk[MD_LINE_CHUNK_MAX + 1];
        // The unsigned cast matters: where char is signed, bytes of multi-byte characters are
        // negative and would otherwise be replaced by spaces too.
        for (size_t k = 0; k < n; k++)
            chunk[k] = (unsigned char)text[pos + k] < 32 ? ' ' : text[pos + k];
        chunk[n] = 0;
        // Room for n more glyphs is enough, as a byte yields at most one glyph.
        if (!grow(line, n)) {
            line->failed = 1;
            return;
        }
        const size_t before = (size_t)line->count;
        line->count = (int32_t)md_glyphs_from_text(line->glyphs, line->items, (size_t)line->capacity, before, chunk, n,
                                                   font, style, link, pack, line->emoji_size, flags, mentions);
        for (size_t k = before; k < (size_t)line->count; k++) {
            /* The chunk is gone once this returns. */
            line->glyphs[k].source = NULL;
            line->glyphs[k].source_length = 0;
            line->total += line->glyphs[k].width;
        }
        // Checked after a whole chunk, so the line may hold glyphs beyond the limit. md_draw_line
        // relies on total being greater than limit to know that it must cut, and a long text costs
        // at most one chunk too many.
        if (line->total > line->limit) {
            line->over = 1;
            return;
        }
        pos += n;
    }
}

void md_line_add_span(md_text_line *line, const char *text, uint32_t style, const char *link, int kind) {
    if (!line || !text || line->over || line->failed || !line->md) return;
    const md_ctx *md = line->md;
    const bool code = style & MD_STYLE_CODE, is_link = style & MD_STYLE_LINK;
    // Names inside code or inside a link are not resolved, so a link keeps its own target and code
    // stays literal.
    const md_ctx *mentions = code || is_link ? NULL : md;
    const emoji_pack *pack = line->pack;
    uint8_t glyph_style = is_link ? MD_GLYPH_LINK : MD_GLYPH_PLAIN;
    ALLEGRO_FONT *font = md_font_for(md, style);
    switch (kind) {
        case RICHTEXT_HEADING:
            // Headings have no size of their own here, since the preview has one line height; they
            // stand out by the bold face only.
            font = md_font_for(md, style | MD_STYLE_BOLD);
            break;
        case RICHTEXT_QUOTE:
            // A link inside a quote keeps the link style instead of the dimmed one.
            if (!is_link) glyph_style = MD_GLYPH_QUOTE;
            break;
        case RICHTEXT_CODE:
            // Without a pack, shortcodes in a code piece stay as typed.
            pack = NULL;
            break;
        case RICHTEXT_SEPARATOR:
            // Separators come from the flattening and not from the message, so they take neither
            // the style's font nor mentions.
            font = md->regular;
            mentions = NULL;
            break;
        default:
            break;
    }
    md_line_append(line, text, strlen(text), font, glyph_style, is_link ? link : NULL,
                   (style & MD_STYLE_STRIKE) ? MD_GLYPH_STRIKE : 0, pack, mentions);
}

void md_text_line_free(md_text_line *line) {
    if (!line) return;
    free(line->glyphs);
    free(line->items);
    // Clearing the pointers makes a second call harmless. It also resets md and limit, so the line
    // has to be set up again before it can take text.
    memset(line, 0, sizeof *line);
}

namespace {

/* The preview line of prefix and text, laid out up to limit; the parsed
 * markdown stays in doc for the caller to free. */
void line_layout(const md_ctx *md, md_text_line *line, MD_DOC *doc, float limit, const char *prefix, const char *text,
                 int markdown, const emoji_pack *pack) {
    memset(line, 0, sizeof *line);
    line->md = md;
    line->pack = pack;
    line->limit = limit;
    // Inline emoji are as wide as the regular font's line is high. The caller must already have
    // checked that md and its regular font exist.
    line->emoji_size = (float)al_get_font_line_height(md->regular);
    if (prefix && prefix[0])
        md_line_append(line, prefix, strlen(prefix), md->regular, MD_GLYPH_PLAIN, NULL, 0, pack, NULL);
    if (text && text[0]) {
        if (markdown) {
            md_parse(text, strlen(text), RICHTEXT_MD_FLAGS, doc);
            richtext_to_callback(doc, add_piece, line);
        } else {
            md_line_add_span(line, text, 0, NULL, RICHTEXT_TEXT);
        }
    }
}

}  // namespace

float md_line_width(const md_ctx *md, const char *prefix, const char *text, int markdown, const emoji_pack *pack) {
    if (!md || !md->regular) return 0;
    md_text_line line;
    // Starts zeroed because it is freed below even when the text is not markdown and nothing was
    // parsed into it.
    MD_DOC doc = {};
    line_layout(md, &line, &doc, MD_LINE_UNLIMITED, prefix, text, markdown, pack);
    // Read before the line is freed, which sets total to 0.
    const float width = line.total;
    md_doc_free(&doc);
    md_text_line_free(&line);
    return width;
}

float md_draw_line(const md_ctx *md, float x, float y, float max_width, int red, int green, int blue,
                   const char *prefix, const char *text, int markdown, const emoji_pack *pack,
                   const emoji_atlas *atlas) {
    if (!md || !md->regular) return 0;
    const float lh = (float)al_get_font_line_height(md->regular);
    md_text_line line;
    MD_DOC doc = {};
    line_layout(md, &line, &doc, max_width > 0 ? max_width : MD_LINE_UNLIMITED, prefix, text, markdown, pack);
    const ALLEGRO_COLOR colour = al_map_rgb((unsigned char)red, (unsigned char)green, (unsigned char)blue);
    const theme_rgb surface = md_surface(md);
    float used = 0;
    // The whole line fits, so no room is set aside for an ellipsis.
    if (line.total <= line.limit) {
        md_draw_run(line.glyphs, 0, (size_t)line.count, x, y, colour, surface, atlas, lh, NULL);
        used = line.total;
    } else {
        const float ellipsis = (float)q_gui_text_width(md->regular, MD_ELLIPSIS);
        // If not even the ellipsis fits, nothing is drawn and the used width stays 0.
        if (!(line.limit < ellipsis)) {
            size_t keep = 0;
            float w = 0;
            // Keeps as many glyphs as fit together with the ellipsis. With a limit of 100, an
            // ellipsis of 10 and glyphs 8 wide, 11 are kept: 88 + 10 fits, 96 + 10 does not.
            while (keep < (size_t)line.count && w + line.glyphs[keep].width + ellipsis <= line.limit)
                w += line.glyphs[keep++].width;
            // Drops spaces before the cut so that the ellipsis touches the last word. If the last
            // of those 11 glyphs is a space, 10 remain and the used width becomes 80 + 10 = 90.
            while (keep > 0 && (line.glyphs[keep - 1].flags & MD_GLYPH_BREAK))
                w -= line.glyphs[--keep].width;
            /* The ellipsis joins the kept glyphs (the line is cut, so the
             * glyph at keep is spare): one batch of text draws. */
            if (keep < (size_t)line.count) {
                md_glyph &dots = line.glyphs[keep];
                // Zeroing also gives the cell the plain style and no link or emoji, so the
                // ellipsis has the base colour even when the cut falls inside a link.
                memset(&dots, 0, sizeof dots);
                dots.font = md->regular;
                dots.width = ellipsis;
                dots.byte_count = (uint8_t)(sizeof MD_ELLIPSIS - 1);
                // Copies three bytes and the NUL, which fit the five-byte cell; byte_count leaves
                // the NUL out.
                memcpy(dots.bytes, MD_ELLIPSIS, sizeof MD_ELLIPSIS);
                md_draw_run(line.glyphs, 0, keep + 1, x, y, colour, surface, atlas, lh, NULL);
            } else {
                md_draw_run(line.glyphs, 0, keep, x, y, colour, surface, atlas, lh, NULL);
                q_gui_draw_text(md->regular, colour, x + w, y, 0, MD_ELLIPSIS);
            }
            used = w + ellipsis;
        }
    }
    // Freed only after the last draw, because glyphs may still point at link targets held by the
    // document.
    md_doc_free(&doc);
    md_text_line_free(&line);
    return used;
}
