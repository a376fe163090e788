/* Markdown inline spans (code, emphasis, strike-through, links, images,
 * automatic links) and the plain-text form of a parsed document. */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "q_log.h"
#include "q_markdown.h"
#include "q_url.h"

namespace {

inline bool md_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
// Unlike md_blank this includes the newline; the link target search uses md_blank, while the
// address searches stop at a newline as well.
inline bool md_space(unsigned char c) { return md_blank(c) || c == '\n'; }
inline bool md_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool md_punct(unsigned char c) { return c >= 0x21 && c <= 0x7e && !md_alnum(c); }
// Bytes from 0x80 up count as word bytes, so a UTF-8 letter next to an underscore blocks emphasis
// just as an ASCII letter does.
inline bool md_word(unsigned char c) { return md_alnum(c) || c >= 0x80; }
inline unsigned char md_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c; }

/* Bytes at which an inline rule may start; everything else is plain text. */
inline bool md_special(unsigned char c) {
    // md_parse_inline copies plain text up to the next listed byte in one block, so a rule with a
    // new opening byte works only once it is listed here. Closers need no entry, as they are
    // searched for from their opener.
    switch (c) {
        case '\\':
        case '`':
        case '!':
        case '[':
        case '<':
        case 'h':
        case 'H':
        case '~':
        case '*':
        case '_':
            return true;
        default:
            return false;
    }
}

char *md_strndup(const char *s, size_t n) {
    char *out = (char *)malloc(n + 1);
    if (!out) {
        q_log(LOG_ERR, "( out *)malloc( %zu ) failed at line %d of %s", n + 1, __LINE__, __FILE__);
        return NULL;
    }
    if (n) memcpy(out, s, n);
    out[n] = 0;
    return out;
}

bool md_target_accepted(const char *t, size_t len, int flags) {
    return md_is_http_prefix(t, len) || ((flags & MD_SAFE_LINKS) && md_is_safe_link(t, len));
}

// Valid only after md_is_http_prefix has accepted t, since it reads t[4] unchecked. Callers
// compare the result with the link's length to refuse a scheme with nothing after it.
size_t md_scheme_len(const char *t) { return (t[4] == 's' || t[4] == 'S') ? 8 : 7; }

/* Adds a span made of copies of text and (optional) link. */
void md_add_copy(MD_SPAN_LIST *list, const char *text, size_t len, const char *link, size_t link_len, uint32_t style) {
    char *l = link ? md_strndup(link, link_len) : NULL;
    // Without its link copy the span is dropped whole. A failed text copy needs no test, as
    // md_spans_add takes a NULL text, frees the link and returns 0.
    if (link && !l) return;
    char *t = md_strndup(text, len);
    md_spans_add(list, t, l, style);
}

}  // namespace

// Appends bytes and keeps data terminated; length leaves the terminator out. After a failed
// allocation every call returns 0, but data keeps its earlier bytes and must still be freed. A
// call with len 0 allocates too, which gives callers an empty string instead of NULL.
int md_buf_put(md_buf *buf, const char *bytes, size_t len) {
    if (!buf || buf->failed) return 0;
    if (buf->length + len + 1 > buf->capacity) {
        // Doubling starts from 32: appending 40 bytes to an empty buffer needs 41 with the
        // terminator, so cap becomes 64.
        size_t cap = buf->capacity ? buf->capacity : 32;
        while (cap < buf->length + len + 1)
            cap *= 2;
        char *p = (char *)realloc(buf->data, cap);
        if (!p) {
            q_log_realloc_failure(buf->data, char, cap);
            buf->failed = 1;
            return 0;
        }
        buf->data = p;
        buf->capacity = cap;
    }
    if (len) memcpy(buf->data + buf->length, bytes, len);
    buf->length += len;
    buf->data[buf->length] = 0;
    return 1;
}

// Takes ownership of text and link on every path, storing or freeing them, so the caller must not
// touch them after a 0. A NULL text is accepted, which lets an md_strndup result be passed
// unchecked.
int md_spans_add(MD_SPAN_LIST *list, char *text, char *link, uint32_t style) {
    if (!list || !text || list->count >= MD_MAX_SPANS) {
        free(text);
        free(link);
        return 0;
    }
    /* the array holds a power of two of at least 8 entries */
    size_t cap = 0;
    // Capacity is worked out from count, so spans must be grown only by this rule. With count 8,
    // cap is 8 and the ninth span reallocates to 16; with count 9, cap is already 16.
    if (list->count) {
        cap = 8;
        while (cap < list->count)
            cap *= 2;
    }
    if (list->count + 1 > cap) {
        size_t n = cap ? cap * 2 : 8;
        MD_SPAN *p = (MD_SPAN *)realloc(list->spans, n * sizeof(MD_SPAN));
        if (!p) {
            q_log_realloc_failure(list->spans, MD_SPAN, n);
            free(text);
            free(link);
            return 0;
        }
        list->spans = p;
    }
    list->spans[list->count].text = text;
    list->spans[list->count].link = link;
    list->spans[list->count].style = style;
    list->count++;
    return 1;
}

// Moves the pending bytes into one span without a link and keeps the buffer's memory for the next
// run. The buffer is emptied even when adding fails; 0 means either that or nothing pending.
int md_spans_flush(MD_SPAN_LIST *list, md_buf *pending, uint32_t style) {
    if (!list || !pending || pending->length == 0) return 0;
    int ok = md_spans_add(list, md_strndup(pending->data, pending->length), NULL, style);
    pending->length = 0;
    pending->data[0] = 0;
    return ok;
}

namespace {

/* Remembers the last answer of one forward search so that a run of openers
 * that find no closer (or the same closer) costs linear time, not quadratic:
 * the first hit at or after s is also the first hit from any s' in [s, hit]. */
struct md_find {
    size_t from = 0;
    size_t at = 0;
    bool valid = false;
};

// Returns the first index at or after s that satisfies pred, or len if there is none. One md_find
// must serve a single predicate and text, because a cached answer is returned without testing pred
// again.
template <typename Pred>
size_t md_find_first(md_find *c, size_t s, size_t len, Pred pred) {
    if (c && c->valid && s >= c->from && s <= c->at) return c->at;
    size_t j = s;
    while (j < len && !pred(j))
        j++;
    if (c) {
        c->from = s;
        c->at = j;
        c->valid = true;
    }
    return j;
}

/* First place at or after s where an underscore run of at least width bytes
 * may close emphasis (md_underscore_boundary). Every "_" of one run sees the
 * same byte after the run, so a failing run is passed over whole. */
struct md_run {
    size_t lo = 0, hi = 0; /* the last "_" run measured: [lo, hi) */
};

// Each width needs its own md_find, while the measured run does not depend on width and may be
// shared. In "_a_b_" a search from 1 with width 1 passes index 2, which has 'b' after it, and hits
// index 4.
size_t md_find_underscore(md_find *c, md_run *run, const char *t, size_t len, size_t s, size_t width) {
    if (c->valid && s >= c->from && s <= c->at) return c->at;
    size_t j = s, hit = len;
    while (j < len) {
        const char *q = (const char *)memchr(t + j, '_', len - j);
        if (!q) break;
        j = (size_t)(q - t);
        size_t r;
        if (j >= run->lo && j < run->hi) {
            r = run->hi; /* measured before: a long run is walked once */
        } else {
            r = j;
            while (r < len && t[r] == '_')
                r++;
            run->lo = j;
            run->hi = r;
        }
        if (r - j >= width && (r >= len || !md_word((unsigned char)t[r]))) {
            hit = j;
            break;
        }
        j = r;
    }
    c->from = s;
    c->at = hit;
    c->valid = true;
    return hit;
}

struct md_link_cache {
    md_find close; /* next "]" */
    md_find end;   /* next ")" or blank */
};

// Writes the outputs only on success; the target must be non-empty and free of blanks. For
// "[a](b)" at 0, close is 2, target_start 4 and target_end 5. Cached positions are relative to t,
// so a cache belongs to one text.
int md_link_syntax_at(const char *t, size_t length, size_t pos, md_link_cache *cache, size_t *close,
                      size_t *target_start, size_t *target_end) {
    if (!t || pos >= length || t[pos] != '[') return 0;
    size_t c = md_find_first(cache ? &cache->close : NULL, pos + 1, length, [&](size_t j) { return t[j] == ']'; });
    if (c + 1 >= length || t[c + 1] != '(') return 0;
    size_t ts = c + 2;
    size_t e = md_find_first(cache ? &cache->end : NULL, ts, length,
                             [&](size_t j) { return t[j] == ')' || md_blank((unsigned char)t[j]); });
    if (e >= length || t[e] != ')' || e == ts) return 0;
    if (close) *close = c;
    if (target_start) *target_start = ts;
    if (target_end) *target_end = e;
    return 1;
}

}  // namespace

int md_link_syntax(const char *text, size_t length, size_t pos, size_t *close, size_t *target_start,
                   size_t *target_end) {
    return md_link_syntax_at(text, length, pos, NULL, close, target_start, target_end);
}

// Ignores case. The minimum of 7 bytes covers the shorter scheme and the later length test the
// longer one: "https:/" has 7 bytes but needs 8, so it fails.
int md_is_http_prefix(const char *text, size_t length) {
    if (!text || length < 7) return 0;
    static const char http[] = "http";
    for (size_t i = 0; i < 4; i++)
        if (md_lower((unsigned char)text[i]) != (unsigned char)http[i]) return 0;
    size_t i = 4;
    if (md_lower((unsigned char)text[i]) == 's') i++;
    return length >= i + 3 && text[i] == ':' && text[i + 1] == '/' && text[i + 2] == '/';
}

// Accepts an empty target, mailto: with something after it, and references without a scheme.
// Control bytes, backslashes, a leading "//" (which names another host) and other schemes are
// refused, even http, which md_target_accepted tests beforehand.
int md_is_safe_link(const char *target, size_t length) {
    if (!target || length == 0) return 1;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)target[i];
        if (c < 0x20 || c == '\\' || c == 0x7f) return 0;
    }
    if (length > 7) {
        static const char mailto[] = "mailto:";
        size_t i = 0;
        while (i < 7 && md_lower((unsigned char)target[i]) == (unsigned char)mailto[i])
            i++;
        if (i == 7) return 1;
    }
    if (length >= 2 && target[0] == '/' && target[1] == '/') return 0;
    // A colon means a scheme only when it comes before the first '/', '?' or '#': "a/b:c" is
    // accepted at the slash, "ab:c" is refused at the colon.
    for (size_t i = 0; i < length; i++) {
        char c = target[i];
        if (c == '/' || c == '?' || c == '#') return 1;
        if (c == ':') return 0;
    }
    return 1;
}

// An underscore run may close emphasis only if the byte after the whole run is no word byte or the
// text ends there. In "_a_b" position 2 fails because of 'b'; in "_a_." it passes.
int md_underscore_boundary(const char *text, size_t length, size_t pos, size_t width) {
    if (!text) return 1;
    size_t p = pos + width;
    while (p < length && text[p] == '_')
        p++;
    return p >= length || !md_word((unsigned char)text[p]);
}

// Walks t from left to right; plain text gathers in pend until a construct or the end flushes it.
// Rule order matters: an escape is taken before its second byte can open anything, and a code span
// is copied without being parsed. Emphasis and strike recurse into the inner slice with their
// style bit added, so styles combine. From MD_MAX_DEPTH on, their markers stay plain text.
void md_parse_inline(MD_SPAN_LIST *list, const char *t, size_t len, uint32_t style, int depth, int flags) {
    if (!list || !t) return;
    md_buf pend = {};
    bool dropping = false; /* the pending buffer could not grow: the rest is dropped */
    auto put = [&](char c) {
        if (!dropping && !md_buf_put(&pend, &c, 1)) dropping = true;
    };
    auto flush = [&]() {
        // Every rule that adds a span flushes first; otherwise the plain text before it would land
        // after it in the list.
        if (pend.data) md_spans_flush(list, &pend, style);
    };
    // These caches hold offsets into this call's t, so each recursive call needs its own set.
    md_link_cache links;
    md_find tick, angle, tilde2, star1, star2, under1, under2;
    md_run runs;
    size_t word_at = SIZE_MAX; /* last "_" whose look-back is known */
    bool word_before = false;

    size_t i = 0;
    while (i < len && !dropping) {
        unsigned char c = (unsigned char)t[i];

        if ((flags & MD_ESCAPES) && c == '\\' && i + 1 < len && md_punct((unsigned char)t[i + 1])) {
            put(t[i + 1]);
            i += 2;
            continue;
        }

        if (c == '`') {
            size_t j = md_find_first(&tick, i + 1, len, [&](size_t k) { return t[k] == '`'; });
            if (j < len && j > i + 1) {
                flush();
                md_add_copy(list, t + i + 1, j - i - 1, NULL, 0, style | MD_STYLE_CODE);
                i = j + 1;
                continue;
            }
            put(t[i++]);
            continue;
        }

        size_t close = 0, ts = 0, te = 0;
        if ((flags & MD_IMAGES) && c == '!' && i + 1 < len && t[i + 1] == '[' &&
            md_link_syntax_at(t, len, i + 1, &links, &close, &ts, &te)) {
            flush();
            bool ok = md_target_accepted(t + ts, te - ts, flags);
            md_add_copy(list, t + i + 2, close - i - 2, ok ? t + ts : NULL, te - ts, style | MD_STYLE_IMAGE);
            i = te + 1;
            continue;
        }

        if (c == '[' && md_link_syntax_at(t, len, i, &links, &close, &ts, &te)) {
            flush();
            // A refused link is shown as it was written, brackets and target included, and without
            // the link style; an accepted one shows only its text.
            if (md_target_accepted(t + ts, te - ts, flags))
                md_add_copy(list, t + i + 1, close - i - 1, t + ts, te - ts, style | MD_STYLE_LINK);
            else
                md_add_copy(list, t + i, te + 1 - i, NULL, 0, style);
            i = te + 1;
            continue;
        }

        if ((flags & MD_AUTOLINKS) && c == '<' && md_is_http_prefix(t + i + 1, len - i - 1)) {
            size_t s = i + 1;
            size_t e =
                md_find_first(&angle, s, len, [&](size_t k) { return t[k] == '>' || md_space((unsigned char)t[k]); });
            if (e < len && t[e] == '>' && e - s > md_scheme_len(t + s)) {
                flush();
                md_add_copy(list, t + s, e - s, t + s, e - s, style | MD_STYLE_LINK);
                i = e + 1;
                continue;
            }
            put(t[i++]);
            continue;
        }

        if ((flags & MD_AUTOLINKS) && (c == 'h' || c == 'H') && md_is_http_prefix(t + i, len - i) &&
            (i == 0 || (!md_word((unsigned char)t[i - 1]) && t[i - 1] != '/'))) {
            size_t e = i, opens = 0, closes = 0;
            while (e < len) {
                unsigned char b = (unsigned char)t[e];
                if (md_space(b) || b == '"' || b == '<' || b == '>' || b == '`') break;
                opens += b == '(';
                closes += b == ')';
                e++;
            }
            // Trailing punctuation is given back to the text. A closing parenthesis goes only
            // while closes exceeds opens, so a balanced pair inside the address survives but the
            // end of a surrounding pair does not.
            while (e > i) {
                char b = t[e - 1];
                // strchr also matches the terminator of its own string, so a zero byte must be
                // ruled out first.
                if (b && strchr("!\"'*,.:;?_~", b)) {
                    e--;
                } else if (b == ')' && closes > opens) {
                    closes--;
                    e--;
                } else {
                    break;
                }
            }
            if (e - i > md_scheme_len(t + i)) {
                flush();
                md_add_copy(list, t + i, e - i, t + i, e - i, style | MD_STYLE_LINK);
                i = e;
                continue;
            }
        }

        if ((flags & MD_STRIKE) && depth < MD_MAX_DEPTH && c == '~' && i + 1 < len && t[i + 1] == '~') {
            size_t j = md_find_first(&tilde2, i + 2, len,
                                     [&](size_t k) { return k + 1 < len && t[k] == '~' && t[k + 1] == '~'; });
            // In "~~~~" the closer follows at once (j equals i + 2), so no empty span is added and
            // the tilde is put as text.
            if (j < len && j > i + 2) {
                flush();
                md_parse_inline(list, t + i + 2, j - i - 2, style | MD_STYLE_STRIKE, depth + 1, flags);
                i = j + 2;
                continue;
            }
            put(t[i++]);
            continue;
        }

        if ((c == '*' || c == '_') && depth < MD_MAX_DEPTH) {
            const char m = (char)c;
            if (m == '_') {
                /* the answer for i carries over to i + 1 inside a run of "_" */
                bool after_word;
                if (i > 0 && t[i - 1] == '_' && word_at == i - 1) {
                    after_word = word_before;
                } else {
                    // Walks back to the byte before the run; an underscore after a word byte opens
                    // nothing, which keeps names such as snake_case whole.
                    size_t k = i;
                    while (k > 0 && t[k - 1] == '_')
                        k--;
                    after_word = k > 0 && md_word((unsigned char)t[k - 1]);
                }
                word_at = i;
                word_before = after_word;
                if (after_word) {
                    put(t[i++]);
                    continue;
                }
            }
            // The double marker is tried first, then the single one. "**a*" has no "**" closer and
            // the single search stops at the second star at once, so the first star is plain; the
            // next round makes "a" italic.
            if (i + 1 < len && t[i + 1] == m) {
                size_t j = m == '*'
                               ? md_find_first(&star2, i + 2, len,
                                               [&](size_t k) { return k + 1 < len && t[k] == '*' && t[k + 1] == '*'; })
                               : md_find_underscore(&under2, &runs, t, len, i + 2, 2);
                if (j < len && j > i + 2) {
                    flush();
                    md_parse_inline(list, t + i + 2, j - i - 2, style | MD_STYLE_BOLD, depth + 1, flags);
                    i = j + 2;
                    continue;
                }
            }
            size_t j = m == '*' ? md_find_first(&star1, i + 1, len, [&](size_t k) { return t[k] == '*'; })
                                : md_find_underscore(&under1, &runs, t, len, i + 1, 1);
            if (j < len && j > i + 1) {
                flush();
                md_parse_inline(list, t + i + 1, j - i - 1, style | MD_STYLE_ITALIC, depth + 1, flags);
                i = j + 1;
                continue;
            }
            put(t[i++]);
            continue;
        }

        /* an ordinary byte, and the run of ordinary bytes after it, in one go */
        size_t run = i + 1;
        // The run starts at i + 1, so a special byte that no rule accepted is still consumed and
        // the loop moves on.
        while (run < len && !md_special((unsigned char)t[run]))
            run++;
        if (!dropping && !md_buf_put(&pend, t + i, run - i)) dropping = true;
        i = run;
    }
    flush();
    free(pend.data);
}

// Reports markup for two or more blocks, for one block that is no paragraph, or for a styled span.
// Two plain paragraphs therefore count as markup.
int md_has_markup_ex(const char *text, size_t length, int flags) {
    if (!text) return 0;
    MD_DOC doc = {};
    md_parse(text, length, flags, &doc);
    int found = 0;
    if (doc.count >= 2) {
        found = 1;
    } else if (doc.count == 1) {
        const MD_BLOCK *b = &doc.items[0];
        if (b->type != MD_BLOCK_PARAGRAPH) {
            found = 1;
        } else {
            for (size_t i = 0; i < b->spans.count && !found; i++)
                found = b->spans.spans[i].style != 0;
        }
    }
    md_doc_clear(&doc);
    // md_parse_inline adds an escaped sign as plain text with no style bit of its own, so the raw
    // bytes are scanned instead.
    if (!found && (flags & MD_ESCAPES) && length > 1) {
        for (size_t i = 0; i + 1 < length && !found; i++)
            found = text[i] == '\\' && md_punct((unsigned char)text[i + 1]);
    }
    return found;
}

int md_has_markup(const char *text, size_t length) { return md_has_markup_ex(text, length, 0); }

// Gives the number of newlines md_render_text writes before a block: 0 for the first, 1 for a
// nested block or a list that follows one, and 2, a blank line, otherwise.
int md_block_gap(const MD_DOC *doc, size_t index) {
    if (!doc || !doc->items || index == 0 || index >= doc->count) return 0;
    const MD_BLOCK *b = &doc->items[index];
    const MD_BLOCK *prev = &doc->items[index - 1];
    bool list = b->type == MD_BLOCK_BULLET_LIST || b->type == MD_BLOCK_ORDERED_LIST;
    if (b->depth > 0 || (prev->depth > 0 && list)) return 1;
    return 2;
}

// Cuts the marker to fit and returns the bytes stored. item counts from 0: with start 5, item 2
// gives "7. "; a start of 0 or less counts as 1.
size_t md_list_marker(const MD_BLOCK *block, size_t item, char *buf, size_t size) {
    if (!buf || size == 0) return 0;
    buf[0] = 0;
    if (!block || (block->type != MD_BLOCK_BULLET_LIST && block->type != MD_BLOCK_ORDERED_LIST)) return 0;
    size_t w = 0;
    for (int32_t d = 0; d < block->depth; d++) {
        if (w + 2 >= size) break;
        buf[w++] = ' ';
        buf[w++] = ' ';
    }
    buf[w] = 0;
    int r;
    if (block->type == MD_BLOCK_BULLET_LIST) {
        r = snprintf(buf + w, size - w, "- ");
    } else {
        int64_t start = block->start > 0 ? block->start : 1;
        r = snprintf(buf + w, size - w, "%" PRId64 ". ", (int64_t)item + start);
    }
    if (r < 0) {
        buf[w] = 0;
        return w;
    }
    // snprintf returns the length it wanted, not what it stored. With size 3 and depth 1, w is 2
    // and room is 0, so the result is 2.
    size_t room = size - w - 1; /* what snprintf could store besides the terminator */
    return w + ((size_t)r < room ? (size_t)r : room);
}

int md_buf_append(md_buf *buf, const MD_SPAN_LIST *list) {
    if (!buf) return 0;
    // Putting zero bytes makes data a terminated string even for an empty or NULL list.
    if (!md_buf_put(buf, "", 0)) return 0;
    for (size_t i = 0; list && i < list->count; i++) {
        const char *s = list->spans[i].text;
        if (s && !md_buf_put(buf, s, strlen(s))) return 0;
    }
    return 1;
}

// The caller frees the result. A NULL or empty document gives an empty string; NULL means an
// allocation failed, with *out_len left at 0. Styles and link targets are not written.
char *md_render_text(const MD_DOC *doc, size_t *out_len) {
    if (out_len) *out_len = 0;
    md_buf out = {};
    bool ok = md_buf_put(&out, "", 0);
    for (size_t b = 0; ok && doc && doc->items && b < doc->count; b++) {
        const MD_BLOCK *blk = &doc->items[b];
        int gap = md_block_gap(doc, b);
        for (int g = 0; g < gap && ok; g++)
            ok = md_buf_put(&out, "\n", 1);
        if (!ok) break;
        switch (blk->type) {
            case MD_BLOCK_CODE:
                if (blk->text) ok = md_buf_put(&out, blk->text, strlen(blk->text));
                break;
            case MD_BLOCK_BULLET_LIST:
            case MD_BLOCK_ORDERED_LIST:
                for (size_t k = 0; ok && blk->items && k < blk->item_count; k++) {
                    char marker[64];
                    size_t m = md_list_marker(blk, k, marker, sizeof marker);
                    ok = (k == 0 || md_buf_put(&out, "\n", 1)) && md_buf_put(&out, marker, m) &&
                         md_buf_append(&out, &blk->items[k]);
                }
                break;
            case MD_BLOCK_TABLE:
                if (blk->columns == 0) break;
                for (size_t k = 0; ok && blk->items && k < blk->item_count; k++) {
                    // Cells are stored row by row: with 3 columns, items 1 and 2 follow a tab and
                    // item 3 starts a new line.
                    if (k > 0) ok = md_buf_put(&out, k % blk->columns == 0 ? "\n" : "\t", 1);
                    ok = ok && md_buf_append(&out, &blk->items[k]);
                }
                break;
            case MD_BLOCK_BREAK:
                ok = md_buf_put(&out, "---", 3);
                break;
            default:
                ok = md_buf_append(&out, &blk->spans);
                break;
        }
    }
    if (!ok) {
        free(out.data);
        return NULL;
    }
    if (out_len) *out_len = out.length;
    return out.data;
}

// The rendered text has its own buffer, so the document can be cleared before returning; the
// caller frees the result.
char *md_to_text(const char *text, size_t length, int flags, size_t *out_len) {
    MD_DOC doc = {};
    md_parse(text, length, flags, &doc);
    char *out = md_render_text(&doc, out_len);
    md_doc_clear(&doc);
    return out;
}

int md_link_openable(const char *target, HTTP_URL *url) {
    HTTP_URL local;
    if (!target) return 0;
    return url_parse(target, strlen(target), url ? url : &local) == 1;
}
