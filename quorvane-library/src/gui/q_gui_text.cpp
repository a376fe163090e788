/* Text services of drawing: the process-wide measurement cache for short
 * texts, cutting texts to a width with "...", long byte runs in bounded
 * chunks, lines of a multi-line text and the word wrap of labels. Nothing
 * here allocates. */
#include <math.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "q_gui_internal.h"
#include "q_linebreak.h"
#include "q_utf8.h"

namespace {

// Measures, cuts, wraps and draws text through Allegro, handing it valid UTF-8 or a repaired copy.
// Cutting, run and label code take widths from _text_width_cached, which answers short texts from
// one hashed table and measures longer ones directly. With a picture table set, a text is split
// into font runs and pictures for both measuring and drawing, and replacing that table clears the
// cache. Labels take two steps: _label_split_words measures words, then _label_break_lines lays
// them out as word ranges. Cache, picture table and probe are process-wide and unlocked, so one
// thread must own these calls.
struct TextCacheEntry {
    const ALLEGRO_FONT *font;
    int32_t line_height;
    uint32_t hash;
    // The stored text has no terminator, so length marks its end. Slots are requested for at most
    // 31 bytes.
    uint16_t length;
    char text[32];
    float width;
    int32_t box[4];
    // Width and box are filled separately: a slot first used for a width keeps box_valid at 0
    // until a box is asked for, and the other way round.
    unsigned char width_valid;
    unsigned char box_valid;
};

/* One table for every context of the process, used by the drawing thread
 * only. An all-zero entry matches no real font. */
TextCacheEntry text_cache[Q_GUI_TEXT_CACHE_SIZE];

}  // namespace

namespace {

/* The text as Allegro may take it: itself when valid UTF-8, else a copy with
 * U+FFFD for each invalid sequence, on the stack when it fits. */
struct ValidText {
    // Points at the caller's string, at stack or at heap. Null means there is nothing to measure
    // or draw, and users of this type test for it first.
    const char *text = nullptr;
    char *heap = nullptr;
    char stack[1024];
    explicit ValidText(const char *t) {
        if (!t) return;
        size_t n = strlen(t);
        if (q_utf8_valid(t, n)) {
            text = t;
            return;
        }
        // An invalid sequence has at least one byte and U+FFFD takes three, so the copy needs at
        // most 3n bytes and a terminator. With 1024 bytes that admits texts up to 341 bytes.
        if (n <= (sizeof stack - 1) / 3) {
            _utf8_sanitise_into(t, n, stack);
            text = stack;
            return;
        }
        heap = _utf8_sanitise(t, n);
        text = heap; /* NULL when memory ran out: nothing is drawn */
    }
    ~ValidText() {
        if (heap) al_free(heap);
    }
    // text may point into this object's own stack array or at a heap block the destructor frees,
    // so a copy would dangle or free twice.
    ValidText(const ValidText &) = delete;
    ValidText &operator=(const ValidText &) = delete;
};

}  // namespace

namespace {

Q_GUI_TEXT_PICTURES pictures = {nullptr, nullptr, nullptr};

/* Whether a text may hold a picture at all: every sequence a program
 * draws as one starts with or holds a byte beyond ASCII. */
bool may_hold_pictures(const char *text) {
    if (!pictures.match) return false;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        if (*p >= 0x80) return true;
    return false;
}

/* Walks a valid text as runs of font text and pictures: run(start, end)
 * for each run, picture(start, end) for each picture, in order. */
template <typename Run, typename Picture>
void walk_pictures(const char *text, Run run, Picture picture) {
    // For "ab", a 4-byte picture and "c" the calls are run(0, 2), picture(2, 6), run(6, 7). Empty
    // runs are not reported.
    const size_t len = strlen(text);
    size_t from = 0, at = 0;
    while (at < len) {
        const size_t n = pictures.match(pictures.user, text + at, len - at);
        // A match longer than the rest of the text is treated as no match, which keeps at from
        // passing len.
        if (n > 0 && n <= len - at) {
            if (at > from) run(from, at);
            picture(at, at + n);
            at += n;
            from = at;
            continue;
        }
        uint32_t cp;
        const int k = q_utf8_decode((const unsigned char *)text + at, len - at, &cp);
        // Stepping by whole characters means match is asked at character starts. The fallback of 1
        // guarantees progress if decoding yields nothing.
        at += k > 0 ? (size_t)k : 1;
    }
    if (len > from) run(from, len);
}

/* The width of bytes start..end of a valid text in font. */
float run_width(const ALLEGRO_FONT *font, const char *text, size_t start, size_t end) {
    ALLEGRO_USTR_INFO info;
    const ALLEGRO_USTR *u = al_ref_buffer(&info, text + start, end - start);
    return (float)al_get_ustr_width(font, u);
}

/* A text with pictures: its width (the pictures a line high each). */
float width_with_pictures(const ALLEGRO_FONT *font, const char *text) {
    const float side = (float)al_get_font_line_height(font);
    float w = 0;
    walk_pictures(
        text, [&](size_t a, size_t b) { w += run_width(font, text, a, b); }, [&](size_t, size_t) { w += side; });
    return w;
}

}  // namespace

namespace {

/* The texts drawn while the probe is on. */
struct text_probe {
    bool on = false;
    int layer = 0;
    bool within = false;
    float box[4] = {0, 0, 0, 0};
    size_t count = 0;
    Q_GUI_TEXT_DRAWN drawn[Q_GUI_TEXT_PROBE_MAX];
};
// Allocated when recording first starts and kept after it stops, so the record can still be read.
text_probe *probe = nullptr;

// Works out the line's box as the alignment will place it, judges it against the box set by
// q_gui_text_probe_within, then stores what the clipping rectangle leaves. A full record or a text
// clipped away entirely adds nothing.
void probe_note(const ALLEGRO_FONT *font, float x, float y, int flags, const char *text) {
    if (!probe || !probe->on || probe->count >= Q_GUI_TEXT_PROBE_MAX) return;
    float w = (float)q_gui_text_width(font, text);
    if (flags & ALLEGRO_ALIGN_CENTRE) x -= w / 2;
    if (flags & ALLEGRO_ALIGN_RIGHT) x -= w;
    float h = (float)al_get_font_line_height(font);
    constexpr float kSlack = 1.0f;
    // Judged on the unclipped line, so a text that overflows its field is reported even where
    // clipping hides the overflow. One pixel of slack on each side absorbs rounding.
    const bool outside = probe->within && (x < probe->box[0] - kSlack || y < probe->box[1] - kSlack ||
                                           x + w > probe->box[0] + probe->box[2] + kSlack ||
                                           y + h > probe->box[1] + probe->box[3] + kSlack);
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    const float x0 = std::max(x, (float)cx), y0 = std::max(y, (float)cy);
    const float x1 = std::min(x + w, (float)(cx + cw)), y1 = std::min(y + h, (float)(cy + ch));
    if (x1 <= x0 || y1 <= y0) return;
    Q_GUI_TEXT_DRAWN &d = probe->drawn[probe->count++];
    d.x = x0;
    d.y = y0;
    d.w = x1 - x0;
    d.h = y1 - y0;
    d.layer = probe->layer;
    d.outside = outside ? 1 : 0;
    const size_t n = q_utf8_cut(text, strlen(text), sizeof d.text - 1);
    memcpy(d.text, text, n);
    d.text[n] = 0;
}

}  // namespace

void q_gui_text_probe(int on) {
    // If this allocation fails the probe stays null, and the probe calls then do nothing or report
    // an empty record.
    if (on && !probe) probe = new (std::nothrow) text_probe;
    if (!probe) return;
    probe->on = on != 0;
    if (on) {
        probe->count = 0;
        probe->layer = 0;
        probe->within = false;
    }
}

void q_gui_text_probe_within(const float *box) {
    if (!probe || !probe->on) return;
    probe->within = box != nullptr;
    if (box) memcpy(probe->box, box, sizeof probe->box);
}

void q_gui_text_probe_layer(void) {
    if (probe && probe->on) probe->layer++;
}

size_t q_gui_text_probe_drawn(const Q_GUI_TEXT_DRAWN **out) {
    if (out) *out = probe ? probe->drawn : nullptr;
    return probe ? probe->count : 0;
}

void q_gui_set_text_pictures(const Q_GUI_TEXT_PICTURES *p) {
    if (p && p->match && p->draw)
        pictures = *p;
    else
        pictures = Q_GUI_TEXT_PICTURES{nullptr, nullptr, nullptr};
    // Stored widths and boxes were computed with the old pictures, and the cache key does not
    // include the table, so they must go.
    _text_cache_clear();
}

int q_gui_text_width(const ALLEGRO_FONT *font, const char *text) {
    ValidText v(text);
    if (!v.text || !font) return 0;
    if (may_hold_pictures(v.text)) return (int)lroundf(width_with_pictures(font, v.text));
    return al_get_text_width(font, v.text);
}

/* Text starts on a whole pixel: at a start of exactly half a pixel Allegro
 * rounds each glyph its own way, and letters of one word overlap. */
void q_gui_draw_text(const ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, int flags, const char *text) {
    ValidText v(text);
    if (!v.text || !font) return;
    // Empty and fully transparent texts leave no mark on the screen and are not recorded.
    if (probe && probe->on && v.text[0] && colour.a > 0) probe_note(font, x, y, flags, v.text);
    if (!may_hold_pictures(v.text)) {
        al_draw_text(font, colour, x, y, flags | ALLEGRO_ALIGN_INTEGER, v.text);
        return;
    }
    /* Left to right from where the alignment puts the whole line. */
    float cx = x;
    if (flags & (ALLEGRO_ALIGN_CENTRE | ALLEGRO_ALIGN_RIGHT)) {
        const float w = width_with_pictures(font, v.text);
        cx = (flags & ALLEGRO_ALIGN_CENTRE) ? x - w / 2 : x - w;
    }
    // The start is rounded once for the whole line. A text 25 wide centred on 50 starts at 37.5
    // and is drawn from 38; runs and pictures then advance from there by their widths.
    cx = floorf(cx + 0.5f);
    const float side = (float)al_get_font_line_height(font);
    const char *t = v.text;
    walk_pictures(
        t,
        [&](size_t a, size_t b) {
            ALLEGRO_USTR_INFO info;
            const ALLEGRO_USTR *u = al_ref_buffer(&info, t + a, b - a);
            al_draw_ustr(font, colour, cx, y, ALLEGRO_ALIGN_LEFT | ALLEGRO_ALIGN_INTEGER, u);
            cx += (float)al_get_ustr_width(font, u);
        },
        [&](size_t a, size_t b) {
            pictures.draw(pictures.user, t + a, b - a, cx, y, side);
            cx += side;
        });
}

void q_gui_text_dimensions(const ALLEGRO_FONT *font, const char *text, int *bbx, int *bby, int *bbw, int *bbh) {
    ValidText v(text);
    int box[4] = {0, 0, 0, 0};
    if (v.text && font && may_hold_pictures(v.text)) {
        /* A line of pictures and text: its whole line box. */
        box[2] = (int)lroundf(width_with_pictures(font, v.text));
        box[3] = al_get_font_line_height(font);
    } else if (v.text && font) {
        al_get_text_dimensions(font, v.text, &box[0], &box[1], &box[2], &box[3]);
    }
    if (bbx) *bbx = box[0];
    if (bby) *bby = box[1];
    if (bbw) *bbw = box[2];
    if (bbh) *bbh = box[3];
}

// With y 10, h 30 and a line height of 20 the result is 15. A line taller than the rectangle
// starts above y by half the excess.
float q_gui_text_line_top(const ALLEGRO_FONT *font, float y, float h) {
    return y + (h - (font ? (float)al_get_font_line_height(font) : 0)) / 2;
}

void q_gui_do_multiline_text(const ALLEGRO_FONT *font, float max_width, const char *text,
                             bool (*cb)(int line_num, const char *line, int size, void *extra), void *extra) {
    if (!cb) return;
    // The lines given to cb may lie in this temporary copy, so a callback must not keep the
    // pointer after the call returns.
    ValidText v(text);
    if (v.text && font) al_do_multiline_text(font, max_width, v.text, cb, extra);
}

void q_gui_draw_multiline_text(const ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, float max_width,
                               float line_height, int flags, const char *text) {
    ValidText v(text);
    if (v.text && font)
        al_draw_multiline_text(font, colour, x, y, max_width, line_height, flags | ALLEGRO_ALIGN_INTEGER, v.text);
}

// Counts widths really measured through _text_measure_width; a cache hit leaves it unchanged.
// _text_box_calls does the same for boxes.
long _text_measure_calls = 0;
long _text_box_calls = 0;

float _text_measure_width(const ALLEGRO_FONT *font, const char *text) {
    _text_measure_calls++;
    return (float)q_gui_text_width(font, text);
}

void _text_cache_clear(void) { memset(text_cache, 0, sizeof text_cache); }

// Unlike the memset in _text_cache_clear, OPENSSL_cleanse is not dropped by an optimiser, which
// matters when the aim is to erase the texts rather than to invalidate widths.
void q_gui_text_cache_wipe(void) { OPENSSL_cleanse(text_cache, sizeof text_cache); }

// Returns the one slot this text can occupy, taking it over if another text holds it. length must
// be below 32 to fit the entry. The pointer is good until the next lookup, which may reuse the
// slot, so callers fill and read it at once.
void *_text_cache_slot(const ALLEGRO_FONT *font, const char *text, size_t length) {
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < length; i++) {
        h ^= (unsigned char)text[i];
        h *= 0x01000193u;
    }
    int32_t lh = al_get_font_line_height(font);
    h ^= (uint32_t)lh * 0x9E3779B1u;
    // Masking picks the slot, which needs Q_GUI_TEXT_CACHE_SIZE to be a power of two.
    TextCacheEntry *e = &text_cache[h & (Q_GUI_TEXT_CACHE_SIZE - 1)];
    // The hash is a quick filter; memcmp decides, so colliding texts cannot share a width. The
    // line height tells apart fonts of different heights that reuse one address.
    if (e->font == font && e->line_height == lh && e->hash == h && e->length == length &&
        memcmp(e->text, text, length) == 0)
        return e;
    e->font = font;
    e->line_height = lh;
    e->hash = h;
    e->length = (uint16_t)length;
    memcpy(e->text, text, length);
    // The slot now belongs to another text, so both old measurements must be marked stale before
    // it is handed out.
    e->width_valid = 0;
    e->box_valid = 0;
    return e;
}

float _text_width_cached(const ALLEGRO_FONT *font, const char *text) {
    if (!font || !text || !text[0]) return 0;
    size_t len = strlen(text);
    // 32 bytes and more do not fit an entry and are measured again on each call.
    if (len >= 32) return _text_measure_width(font, text);
    TextCacheEntry *e = (TextCacheEntry *)_text_cache_slot(font, text, len);
    if (!e->width_valid) {
        e->width = _text_measure_width(font, text);
        e->width_valid = 1;
    }
    return e->width;
}

Q_GUI_TEXT_BOX _text_dims_uncached(const ALLEGRO_FONT *font, const char *text) {
    Q_GUI_TEXT_BOX b = {0, 0, 0, 0};
    if (!font || !text) return b;
    _text_box_calls++;
    q_gui_text_dimensions(font, text, &b.x, &b.y, &b.w, &b.h);
    return b;
}

void _text_dims_cached(const ALLEGRO_FONT *font, const char *text, int *x, int *y, int *w, int *h) {
    Q_GUI_TEXT_BOX b = {0, 0, 0, 0};
    if (font && text && text[0]) {
        size_t len = strlen(text);
        if (len >= 32) {
            b = _text_dims_uncached(font, text);
        } else {
            TextCacheEntry *e = (TextCacheEntry *)_text_cache_slot(font, text, len);
            if (!e->box_valid) {
                Q_GUI_TEXT_BOX m = _text_dims_uncached(font, text);
                e->box[0] = m.x;
                e->box[1] = m.y;
                e->box[2] = m.w;
                e->box[3] = m.h;
                e->box_valid = 1;
            }
            b = Q_GUI_TEXT_BOX{e->box[0], e->box[1], e->box[2], e->box[3]};
        }
    }
    if (x) *x = b.x;
    if (y) *y = b.y;
    if (w) *w = b.w;
    if (h) *h = b.h;
}

// Looks at the lead byte alone and does not check the bytes after it. A stray continuation byte
// counts as 1, and the result is at least 1, so loops that step by it advance. A lead byte 0xF0
// with two bytes left gives 2.
size_t _utf8_char_len(const char *s, size_t remaining) {
    unsigned char c = (unsigned char)s[0];
    size_t n = 1;
    if ((c & 0xE0) == 0xC0)
        n = 2;
    else if ((c & 0xF0) == 0xE0)
        n = 3;
    else if ((c & 0xF8) == 0xF0)
        n = 4;
    /* A lead byte may promise more than the text holds. */
    return n > remaining ? (remaining ? remaining : 1) : n;
}

void _draw_text_ellipsis(const ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, float max_width,
                         const char *text) {
    if (!font || !text || !text[0]) return;
    if (max_width >= _text_width_cached(font, text)) {
        q_gui_draw_text(font, colour, x, y, 0, text);
        return;
    }
    // With max_width 50 and dots 12 wide, 38 pixels remain for the text. If not even the dots fit,
    // the allowance is 0 and "..." is drawn alone.
    float allowance = std::max(0.0f, max_width - _text_width_cached(font, "..."));
    char buf[4096];
    size_t len = strlen(text), n = 0;
    buf[0] = 0;
    while (n < len) {
        /* whole clusters: an emoji sequence is never cut */
        size_t c = q_utf8_grapheme_end(text, len, n) - n;
        // 4091 bytes, the three dots and the terminator stay within the 4096 of buf.
        if (n + c > len || n + c > 4091) break;
        memcpy(buf + n, text + n, c);
        buf[n + c] = 0;
        // The whole prefix is measured again after each cluster rather than adding up cluster
        // widths, so spacing between glyphs is counted.
        if (_text_width_cached(font, buf) > allowance) break;
        n += c;
    }
    memcpy(buf + n, "...", 4);
    q_gui_draw_text(font, colour, x, y, 0, buf);
}

/* buf = prefix + tail cut to fit size on a character boundary. */
static void join_cut(char *buf, size_t size, const char *prefix, const char *tail) {
    // size must be at least 1. With size 8 and prefix "..." there is room for 4 bytes of tail,
    // fewer if the cut would split a character.
    size_t p = strlen(prefix);
    if (p >= size) p = size - 1;
    memcpy(buf, prefix, p);
    size_t t = q_utf8_cut(tail, strlen(tail), size - 1 - p);
    memcpy(buf + p, tail, t);
    buf[p + t] = 0;
}

// Drops clusters from the front until "..." and the rest fit. At least one cluster goes, so the
// caller first checks that the text needs cutting. If nothing fits the result is "...".
void _ellipsize_head(const ALLEGRO_FONT *font, const char *text, float max_width, char *buf, size_t size) {
    size_t len = strlen(text), at = 0;
    while (at < len) {
        at = q_utf8_grapheme_end(text, len, at);
        join_cut(buf, size, "...", text + at);
        if (_text_width_cached(font, buf) <= max_width) return;
    }
    join_cut(buf, size, "...", "");
}

// Mode 1 cuts at the head, mode 2 drops leading path parts, other modes cut at the tail. Returns 0
// when buf holds the whole text and 1 when it was shortened. A text that fits the width but not
// buf is shortened too. size must be above 4.
int _ellipsize_text(const ALLEGRO_FONT *font, const char *text, float max_width, int mode, char *buf, size_t size) {
    size_t len = strlen(text);
    join_cut(buf, size, "", text);
    if (_text_width_cached(font, text) <= max_width && len < size) return 0;
    if (mode == 1) {
        _ellipsize_head(font, text, max_width, buf, size);
        return 1;
    }
    if (mode == 2) {
        // For "/home/user/a.txt" the tries are ".../home/user/a.txt", ".../user/a.txt" and
        // ".../a.txt", longest first, with a row of separators counting as one. If none fits, the
        // last part is cut at its head; without a separator that is the whole text.
        const char *last_rest = text;
        size_t i = 0;
        while (i < len) {
            if (text[i] != '/' && text[i] != '\\') {
                i++;
                continue;
            }
            while (i < len && (text[i] == '/' || text[i] == '\\'))
                i++;
            const char *rest = text + i;
            last_rest = rest;
            size_t rest_len = len - i;
            if (rest_len + 4 < size) {
                join_cut(buf, size, ".../", rest);
                if (_text_width_cached(font, buf) <= max_width) return 1;
            }
        }
        _ellipsize_head(font, last_rest, max_width, buf, size);
        return 1;
    }
    float allowance = max_width - _text_width_cached(font, "...");
    // This local buffer has nothing to do with the recorder of the same name above.
    char probe[4096];
    size_t n = 0;
    while (n < len) {
        size_t c = q_utf8_grapheme_end(text, len, n) - n;
        // The 4 keeps room in buf for the dots and the terminator that are appended after the
        // loop.
        if (n + c + 4 > size || n + c >= sizeof probe) break;
        memcpy(probe + n, text + n, c);
        probe[n + c] = 0;
        if (_text_width_cached(font, probe) > allowance) break;
        n += c;
    }
    memcpy(buf, text, n);
    memcpy(buf + n, "...", 4);
    return 1;
}

void _draw_text_fitted(const ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, float max_width, int mode,
                       const char *text) {
    if (mode == 0) {
        _draw_text_ellipsis(font, colour, x, y, max_width, text);
        return;
    }
    if (!font || !text || !text[0]) return;
    char buf[4096];
    buf[0] = 0;
    _ellipsize_text(font, text, max_width, mode, buf, sizeof buf);
    q_gui_draw_text(font, colour, x, y, 0, buf);
}

int q_gui_ellipsize_text(const ALLEGRO_FONT *font, const char *text, float max_width, int mode, char *buf,
                         size_t size) {
    if (!buf || size == 0) return -1;
    buf[0] = 0;
    if (!font || !text || size <= 4) return -1;
    return _ellipsize_text(font, text, max_width, mode, buf, size);
}

/* Length of the next chunk of a long run: it ends before the last lead or
 * ASCII byte at index 511 or below. Index 0 is not a place to end (the chunk
 * would be empty and the walk would never advance): without another such
 * byte the chunk is 511 bytes. */
static size_t run_chunk(const unsigned char *b, size_t remaining) {
    if (remaining <= 511) return remaining;
    // If byte 511 is the last of a 3-byte character, the scan stops at its lead byte 509 and the
    // chunk is 509 bytes, so the character opens the next chunk.
    for (size_t i = 511; i >= 1; i--)
        if (b[i] < 0x80 || b[i] > 0xBF) return i;
    return 511;
}

// Sums chunk widths as _run_draw does, so a measured run and its drawn pen agree. A positive limit
// stops the walk once passed; the result then means "wider than limit", not the full width.
float _run_width(const ALLEGRO_FONT *font, const char *bytes, size_t length, float limit) {
    float sum = 0;
    char chunk[512];
    size_t at = 0;
    while (at < length) {
        size_t n = run_chunk((const unsigned char *)bytes + at, length - at);
        memcpy(chunk, bytes + at, n);
        chunk[n] = 0;
        sum += _text_width_cached(font, chunk);
        at += n;
        if (limit > 0 && sum > limit) break;
    }
    return sum;
}

void _run_draw(Q_GUI_RUN_CURSOR *cur, ALLEGRO_COLOR colour, const char *bytes, size_t length) {
    if (!cur || cur->done || !cur->font) return;
    char chunk[512];
    size_t at = 0;
    while (at < length) {
        size_t n = run_chunk((const unsigned char *)bytes + at, length - at);
        memcpy(chunk, bytes + at, n);
        chunk[n] = 0;
        at += n;
        float w = _text_width_cached(cur->font, chunk);
        // Chunks wholly left of the clip are not drawn, but the pen still moves over them. The
        // cursor carries pen_x from call to call, so the pieces of one line must be passed left to
        // right.
        if (cur->pen_x + w >= cur->clip_left && cur->pen_x <= cur->clip_right)
            q_gui_draw_text(cur->font, colour, cur->pen_x, cur->y, 0, chunk);
        cur->pen_x += w;
        if (cur->pen_x > cur->clip_right) {
            // Whatever follows lies further right, so later calls with this cursor return at once.
            cur->done = 1;
            return;
        }
    }
}

int _text_get_line(const char *text, int n, char out[4096]) {
    out[0] = 0;
    if (!text || n < 0) return -1;
    const char *p = text;
    for (int i = 0; i < n; i++) {
        p = strchr(p, '\n');
        if (!p) return -1;
        p++;
    }
    const char *end = strchr(p, '\n');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len > 0 && p[len - 1] == '\r') len--;
    len = q_utf8_cut(p, len, 4095);
    memcpy(out, p, len);
    out[len] = 0;
    return (int)(p - text);
}

float _text_widest_line(const ALLEGRO_FONT *font, const char *text) {
    if (!font || !text || !text[0]) return 0;
    if (!strchr(text, '\n')) return _text_width_cached(font, text);
    float widest = 0;
    char line[4096];
    for (int i = 0; _text_get_line(text, i, line) >= 0; i++)
        widest = std::max(widest, _text_width_cached(font, line));
    return widest;
}

static bool label_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Records offset, length, width and preceding newlines for each word. "a\n\nb" gives two words
// with newlines_before 0, 2 and 0; the extra last entry holds newlines after the final word, so
// the array needs one slot more than the words.
void _label_split_words(const ALLEGRO_FONT *font, const char *text, Q_GUI_LABEL_WORDS *words) {
    words->count = 0;
    words->newlines_before[0] = 0;
    if (!text) return;
    size_t len = strlen(text), i = 0;
    int newlines = 0;
    char word[4096];
    while (i < len) {
        if (label_space(text[i])) {
            if (text[i] == '\n') newlines++;
            i++;
            continue;
        }
        if (words->count >= Q_GUI_LABEL_MAX_WORDS) break;
        size_t start = i;
        while (i < len && !label_space(text[i]))
            i++;
        int k = words->count++;
        words->offset[k] = (int)start;
        words->length[k] = (int)(i - start);
        words->newlines_before[k] = newlines;
        // A longer word is measured by its first 4095 bytes, while offset and length still cover
        // all of it.
        size_t copy = std::min((size_t)(i - start), sizeof word - 1);
        memcpy(word, text + start, copy);
        word[copy] = 0;
        words->width[k] = font ? _text_width_cached(font, word) : 0;
        newlines = 0;
    }
    /* Newlines after the last word (the text after the word cap is ignored). */
    if (words->count < Q_GUI_LABEL_MAX_WORDS || i >= len) {
        for (; i < len; i++)
            if (text[i] == '\n') newlines++;
        words->newlines_before[words->count] = newlines;
    } else {
        words->newlines_before[words->count] = 0;
    }
}

namespace {

struct LineCollect {
    const int *item_word;
    const LB_ITEM *items;
    size_t item_count;
    int word_count;
    Q_GUI_LABEL_LINES *lines;
};

}  // namespace

void _label_line_collect(size_t first, size_t end, size_t line_index, double width, void *user) {
    (void)width;
    (void)line_index;
    LineCollect *c = (LineCollect *)user;
    Q_GUI_LABEL_LINES *l = c->lines;
    if (l->count >= Q_GUI_LABEL_MAX_LINES) return;
    int start = c->word_count;
    // Breaks have item_word -1, so the line starts at the next real word. An empty line gets the
    // start of the line after it, which makes its word range empty.
    for (size_t i = first; i < c->item_count; i++)
        if (c->item_word[i] >= 0) {
            start = c->item_word[i];
            break;
        }
    bool forced = end < c->item_count && (c->items[end].flags & LB_FORCED);
    l->start[l->count] = start;
    l->hard_end[l->count] = forced || first == end;
    l->count++;
}

// Turns words into layout items: a box per word, a space-wide break between neighbours, or one
// forced break per newline. Line i then covers words start[i] up to start[i + 1].
void _label_break_lines(const Q_GUI_LABEL_WORDS *words, float wrap_width, float space_width, Q_GUI_LABEL_LINES *lines) {
    LB_ITEM items[Q_GUI_LABEL_MAX_ITEMS];
    int item_word[Q_GUI_LABEL_MAX_ITEMS];
    size_t n = 0;
    int count = words->count;
    for (int i = 0; i <= count; i++) {
        // Each word still to come has two slots reserved, so a flood of newlines cannot push words
        // out. With a limit of 10, 3 items used and 2 words left, at most 3 of the newlines are
        // kept.
        long room = (long)Q_GUI_LABEL_MAX_ITEMS - (long)n - 2L * (count - i);
        long k = std::min((long)words->newlines_before[i], std::max(0L, room));
        if (k == 0) {
            if (i > 0 && i < count && n < Q_GUI_LABEL_MAX_ITEMS) {
                items[n] = LB_ITEM{space_width, LB_BREAK};
                item_word[n++] = -1;
            }
        } else {
            for (long j = 0; j < k && n < Q_GUI_LABEL_MAX_ITEMS; j++) {
                items[n] = LB_ITEM{0, LB_FORCED};
                item_word[n++] = -1;
            }
        }
        if (i < count && n < Q_GUI_LABEL_MAX_ITEMS) {
            items[n] = LB_ITEM{words->width[i], 0};
            item_word[n++] = i;
        }
    }
    lines->count = 0;
    LineCollect c{item_word, items, n, count, lines};
    size_t total = line_break_layout(items, n, wrap_width, _label_line_collect, &c);
    if (total > Q_GUI_LABEL_MAX_LINES) total = Q_GUI_LABEL_MAX_LINES;
    if (lines->count > 0) lines->hard_end[lines->count - 1] = 1;
    for (size_t j = (size_t)lines->count; j < total; j++) {
        lines->start[j] = count;
        lines->hard_end[j] = 1;
    }
    lines->count = (int)total;
    // The closing entry gives the last line its end, so start needs room for one more than
    // Q_GUI_LABEL_MAX_LINES.
    lines->start[total] = count;
}

float _label_wrapped_height(const Q_GUI_LABEL_DATA *label, const ALLEGRO_FONT *font, float wrap_width) {
    if (!label || !font) return 0;
    Q_GUI_LABEL_WORDS words;
    _label_split_words(font, label->text, &words);
    if (words.count == 0) return 0;
    float lh = (float)al_get_font_line_height(font);
    // A lone word without newlines takes one line whatever wrap_width is, so the layout can be
    // skipped.
    if (words.count == 1 && words.newlines_before[0] == 0 && words.newlines_before[1] == 0) return lh;
    Q_GUI_LABEL_LINES lines;
    _label_break_lines(&words, wrap_width, _text_width_cached(font, " "), &lines);
    return lh * (float)lines.count;
}

// With a window of 400, the widget at 100 and 120 wide, 300 is available. At padding 5, a widest
// line of 100 fits the inner 110 and keeps 120; one of 115 gives 300. Alignments 0 and 3 take the
// available width without measuring.
float _label_draw_width(const Q_GUI_LABEL_DATA *label, const ALLEGRO_FONT *font, float widget_w, float window_w,
                        float widget_x, float label_padding) {
    if (window_w <= 0) return widget_w;
    float avail = window_w - widget_x;
    if (widget_w >= avail) return widget_w;
    if (label->align == 0 || label->align == 3) return avail;
    float widest = 0;
    char line[4096];
    for (int n = 0; font && _text_get_line(label->text, n, line) >= 0; n++)
        widest = std::max(widest, _text_width_cached(font, line));
    return widest <= widget_w - 2 * label_padding ? widget_w : avail;
}
