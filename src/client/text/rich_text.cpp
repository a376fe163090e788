/* Rich text flattening: a parsed document's pieces in reading order, its
 * plain text, and one-line previews cut so that they render alike. */
#include "rich_text.h"

#include <stdlib.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline bool ascii_punct(unsigned char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
// The bytes a short code's name may hold; an upper-case letter or a space ends the search in
// inside_short_code.
inline bool code_byte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

void emit_separator(richtext_state *st, const char *sep) { st->callback(st->user, sep, 0, NULL, RICHTEXT_SEPARATOR); }

// Called before a block rather than after it, so the text gets no leading space and the walker
// need not know whether another block follows.
void separator_if_needed(richtext_state *st) {
    if (st->emitted) emit_separator(st, " ");
}

// The callback of richtext_to_plain. Style, link and kind are ignored, so separators land in the
// text like other pieces. A failed append needs no handling here: the buffer remembers it.
void plain_piece(void *user, const char *text, uint32_t, const char *, int) {
    text_buffer_append((text_buffer *)user, text);
}

/* Every byte below 0x20 except the line feed becomes a space, 16 at a time. */
void clean_controls(const unsigned char *src, unsigned char *dst, size_t n) {
    // Shared by both loops: the vector loop leaves i at the first byte it did not reach, and the
    // plain loop finishes the last 0 to 15, or does the whole text without SSE2.
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i limit = _mm_set1_epi8(0x1F), lf = _mm_set1_epi8('\n'), space = _mm_set1_epi8(' ');
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128((const __m128i *)(src + i));
        // SSE2 compares bytes as signed only, which would take UTF-8 bytes from 0x80 up for
        // negative and so for controls. The unsigned maximum equals the limit just when x is at
        // most 0x1F.
        __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(x, limit), limit); /* x <= 0x1F, unsigned */
        ctl = _mm_andnot_si128(_mm_cmpeq_epi8(x, lf), ctl);
        x = _mm_or_si128(_mm_andnot_si128(ctl, x), _mm_and_si128(ctl, space));
        _mm_storeu_si128((__m128i *)(dst + i), x);
    }
#endif
    for (; i < n; i++)
        dst[i] = (src[i] < 0x20 && src[i] != '\n') ? ' ' : src[i];
}

/* The cut lies inside an emoji short code such as ":smile:". */
bool inside_short_code(const char *t, size_t c) {
    // t[c], the first byte after the cut, must exist. Cutting "hi :smile:" at 6 leaves "i" after
    // the cut; going back over "m" and "s" meets the ":", so the cut is refused. In "hello world"
    // the way back meets a space first. The search gives up after 33 bytes.
    unsigned char b = (unsigned char)t[c];
    if (!code_byte(b) && b != ':') return false;
    for (size_t count = 0; count <= 32 && count < c; count++) {
        unsigned char p = (unsigned char)t[c - 1 - count];
        if (p == ':') return true;
        if (!code_byte(p)) return false;
    }
    return false;
}

// Judges by the lead byte alone. ASCII and stray continuation bytes give 1, so a caller stepping
// by the result always advances.
size_t utf8_char_len(unsigned char lead) {
    if (lead >= 0xC0 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    return 1;
}

/* The flattened text escaped so that it renders literally, within limit bytes. */
size_t escaped_fallback(const char *ref, size_t ref_len, size_t limit, char *out) {
    // A backslash and its character are written together or not at all. With limit 4, "a*b!" gives
    // "a\*b": the "!" would need two more bytes. out must hold limit + 1 bytes.
    size_t i = 0, w = 0;
    while (i < ref_len) {
        unsigned char b = (unsigned char)ref[i];
        size_t len = utf8_char_len(b);
        if (len > ref_len - i) len = ref_len - i; /* a sequence cut short at the end */
        size_t need = len + (len == 1 && ascii_punct(b) ? 1 : 0);
        if (w + need > limit) break;
        if (need > len) out[w++] = '\\';
        memcpy(out + w, ref + i, len);
        w += len;
        i += len;
    }
    while (w > 0 && out[w - 1] == ' ')
        w--;
    out[w] = 0;
    return w;
}

}  // namespace

void richtext_emit_spans(richtext_state *st, const MD_SPAN_LIST *spans, int kind) {
    if (!st || !st->callback || !spans) return;
    for (size_t i = 0; i < spans->count; i++) {
        const MD_SPAN *s = &spans->spans[i];
        if (!s->text) continue;
        // Set even when the span's text is empty, so a following block still gets its separator.
        st->emitted = 1;
        if (s->text[0]) st->callback(st->user, s->text, s->style, (s->style & MD_STYLE_LINK) ? s->link : NULL, kind);
    }
}

void richtext_walk(const MD_DOC *doc, richtext_piece_fn callback, void *user) {
    if (!doc || !callback) return;
    richtext_state st = {callback, user, 0};
    for (size_t b = 0; doc->items && b < doc->count; b++) {
        const MD_BLOCK *blk = &doc->items[b];
        switch (blk->type) {
            case MD_BLOCK_CODE:
                // An empty code block is skipped before the separator, so it leaves no doubled
                // space.
                if (blk->text && blk->text[0]) {
                    separator_if_needed(&st);
                    callback(user, blk->text, MD_STYLE_CODE, NULL, RICHTEXT_CODE);
                    // Set by hand, because this piece goes straight to the callback and not
                    // through richtext_emit_spans.
                    st.emitted = 1;
                }
                break;
            case MD_BLOCK_BULLET_LIST:
            case MD_BLOCK_ORDERED_LIST:
                for (size_t k = 0; blk->items && k < blk->item_count; k++) {
                    separator_if_needed(&st);
                    richtext_emit_spans(&st, &blk->items[k], RICHTEXT_TEXT);
                }
                break;
            case MD_BLOCK_TABLE:
                separator_if_needed(&st);
                for (size_t k = 0; blk->items && k < blk->item_count; k++) {
                    if (k > 0) emit_separator(&st, " | ");
                    richtext_emit_spans(&st, &blk->items[k], RICHTEXT_TEXT);
                }
                // A table counts as emitted even if its items hold no text, because the " | "
                // pieces may already have gone out.
                st.emitted = 1;
                break;
            case MD_BLOCK_QUOTE:
                separator_if_needed(&st);
                richtext_emit_spans(&st, &blk->spans, RICHTEXT_QUOTE);
                break;
            case MD_BLOCK_HEADING:
                separator_if_needed(&st);
                richtext_emit_spans(&st, &blk->spans, RICHTEXT_HEADING);
                break;
            default:
                separator_if_needed(&st);
                richtext_emit_spans(&st, &blk->spans, RICHTEXT_TEXT);
                break;
        }
    }
}

void richtext_to_callback(const MD_DOC *doc, richtext_piece_fn callback, void *user) {
    if (doc && callback) richtext_walk(doc, callback, user);
}

// text must not point into this buffer: growing may move the data before the copy reads it.
char *text_buffer_append(text_buffer *buf, const char *text) {
    if (!buf || buf->failed) return NULL;
    if (!text) return buf->data;
    size_t n = strlen(text);
    size_t need = buf->length + n + 1;
    if (need > buf->capacity) {
        size_t cap;
        if (buf->capacity == 0) {
            cap = 64;
            if (need > cap) {
                cap = 128;
                while (cap < need)
                    cap *= 2;
            }
        } else {
            cap = buf->capacity;
            while (cap < need)
                cap *= 2;
        }
        char *p = (char *)realloc(buf->data, cap);
        // A failed realloc leaves the old block alive and buf->data still owns it, so the caller
        // must free it even after a failure.
        if (!p) {
            buf->failed = 1;
            return NULL;
        }
        buf->data = p;
        buf->capacity = cap;
    }
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        buf->data[buf->length + i] = c < 0x20 ? ' ' : (char)c;
    }
    buf->length += n;
    buf->data[buf->length] = 0;
    return buf->data;
}

char *richtext_to_plain(const char *text, size_t length, size_t *out_len) {
    if (out_len) *out_len = 0;
    if (!text) length = 0;
    MD_DOC doc = {};
    md_parse(text ? text : "", length, RICHTEXT_MD_FLAGS, &doc);
    text_buffer buf = {};
    richtext_walk(&doc, plain_piece, &buf);
    // The document can go now, since the buffer holds copies of the pieces.
    md_doc_clear(&doc);
    if (buf.failed) {
        free(buf.data);
        return NULL;
    }
    // A text without any pieces never allocated the buffer. One zero byte keeps "empty" apart from
    // NULL, which means out of memory.
    if (!buf.data) {
        buf.data = (char *)calloc(1, 1);
        if (!buf.data) return NULL;
    }
    if (out_len) *out_len = buf.length;
    return buf.data;
}

size_t message_preview(const char *text, size_t length, size_t limit, char *out) {
    if (!out) return 0;
    out[0] = 0;
    if (!text || limit == 0) return 0;
    // The text ends at its first NUL or at length, whichever comes first.
    const char *nul = (const char *)memchr(text, 0, length);
    size_t n = nul ? (size_t)(nul - text) : length;
    char *clean = (char *)malloc(n + 1);
    if (!clean) return 0;
    clean_controls((const unsigned char *)text, (unsigned char *)clean, n);
    clean[n] = 0;
    // A text that fits is returned with its markdown and line feeds intact; flattening serves only
    // to judge cuts.
    if (n <= limit) {
        memcpy(out, clean, n + 1);
        free(clean);
        return n;
    }

    // The yardstick for the cuts: a cut is accepted only if its own flattened text is a prefix of
    // the whole text's.
    size_t ref_len = 0;
    char *ref = richtext_to_plain(clean, n, &ref_len);
    if (!ref) {
        free(clean);
        return 0;
    }
    size_t result = 0;
    bool done = false;
    size_t c = limit;
    // clean[c] exists because n > limit. Stepping back over continuation bytes puts the cut
    // between two characters.
    while (c > 0 && ((unsigned char)clean[c] & 0xC0) == 0x80)
        c--;
    size_t x = c;
    // Each candidate may cost a full parse, so at most 64 are tried. Only the first can lie inside
    // a short code; later ones follow a space or line feed.
    for (int candidate = 0; x > 0 && candidate < 64 && !done; candidate++) {
        if (candidate > 0 || !inside_short_code(clean, x)) {
            size_t e = x;
            while (e > 0 && (clean[e - 1] == ' ' || clean[e - 1] == '\n'))
                e--;
            if (e > 0) {
                size_t pl = 0;
                char *p = richtext_to_plain(clean, e, &pl);
                if (p) {
                    while (pl > 0 && p[pl - 1] == ' ')
                        pl--;
                    // For "**bold text** end" with limit 10, "**bold tex" keeps its unclosed stars
                    // as text and does not match "bold text end", nor does "**bold". No candidate
                    // is left, and the fallback gives "bold text".
                    if (pl > 0 && pl <= ref_len && memcmp(p, ref, pl) == 0) {
                        memcpy(out, clean, e);
                        out[e] = 0;
                        result = e;
                        done = true;
                    }
                    free(p);
                }
            }
        }
        /* next: the position right after an earlier space or line feed */
        if (x > 0) x--;
        while (x > 0 && clean[x - 1] != ' ' && clean[x - 1] != '\n')
            x--;
    }
    if (!done) result = escaped_fallback(ref, ref_len, limit, out);
    free(ref);
    free(clean);
    return result;
}
