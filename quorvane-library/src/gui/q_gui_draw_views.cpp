/* Drawers of the hex view, the syntax view (with its seven highlighting
 * modes) and the data grid, and the tooltip overlay. Highlighters never
 * read past a line's end: an escape, string, comment, tag or regular
 * expression left open ends with the line. Only the rows shown are
 * visited; a line's runs stop once the pen passes the right edge. */
#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "q_gui_internal.h"

namespace {

// The three tests compare plain ASCII ranges, so they do not depend on the locale, and a byte of a
// multi-byte UTF-8 character fails them all whether char is signed or not. Such bytes end up in
// plain runs.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// script and regex_allowed both use this test, one scanning forwards and the other backwards, so
// they agree on where a word begins and ends.
bool is_ident(char c) { return is_alpha(c) || is_digit(c) || c == '$' || c == '_'; }

// Collects the runs of one line into the caller's table. Highlighters must add pieces from left to
// right without gaps, because merging looks at the last entry alone and the syntax view takes the
// end of the last run as the point reached.
struct Runs {
    Q_GUI_SYNTAX_RUN *out;
    int max, n;
    // Empty pieces are dropped, so callers need not test for them. A piece that touches the last
    // run and has its colour extends it: add(0, 2, c) and then add(2, 3, c) leave the one run {0,
    // 5, c}.
    void add(size_t start, size_t len, int colour) {
        if (!len) return;
        /* Runs beyond the table are only counted: never look at them. */
        if (n > 0 && n <= max && out[n - 1].colour == colour && out[n - 1].start + out[n - 1].length == start) {
            out[n - 1].length += len;
            return;
        }
        // A full table is no error: n goes on rising past max, which tells the caller that the
        // line was cut short. Beyond that point nothing is merged, so n then counts pieces and not
        // distinct runs.
        if (n < max) out[n] = {start, len, colour};
        n++;
    }
};

/* End of a quoted run from the quote at i: the matching unescaped quote
 * (included) or the line's end. */
size_t quoted_end(const char *s, size_t len, size_t i) {
    char q = s[i];
    size_t j = i + 1;
    while (j < len) {
        if (s[j] == '\\') {
            // The escaped character is skipped unseen, so an escaped quote does not close the run.
            // For "a\"b" with its outer quotes, six bytes, j goes 1, 2, 4, 5 and the result is 6.
            // A backslash as the last byte takes j past len, which ends the loop and gives len.
            j += 2;
            continue;
        }
        if (s[j] == q) return j + 1;
        j++;
    }
    return len;
}

// Every branch moves i forward by at least one byte, so the loop ends and the runs cover the whole
// line. Object keys are not told apart from string values: both get the string colour.
void json(const char *s, size_t len, Runs &r) {
    // strchr also finds the terminating zero of its list, so without the test of c a zero byte in
    // the text would pass for punctuation.
    auto punct = [](char c) { return strchr("{}[],:", c) && c; };
    for (size_t i = 0; i < len;) {
        char c = s[i];
        if (c == '"') {
            size_t e = std::min(quoted_end(s, len, i), len);
            r.add(i, e - i, Q_GUI_SYN_STRING);
            i = e;
        } else if (is_digit(c) || (c == '-' && i + 1 < len && is_digit(s[i + 1]))) {
            // The number is not validated: digits, signs, dots and exponent letters are taken in
            // whatever order they come, so -1.5e-3 is one run. A minus with no digit after it does
            // not get here and stays plain.
            size_t e = i + 1;
            while (e < len && (is_digit(s[e]) || strchr("+-.Ee", s[e])))
                e++;
            r.add(i, e - i, Q_GUI_SYN_NUMBER);
            i = e;
        } else if (punct(c)) {
            r.add(i, 1, Q_GUI_SYN_PUNCT);
            i++;
        } else {
            // The byte at i has failed every test above, so the plain run is at least one byte
            // long. The stop conditions below repeat those tests; a new kind of token has to be
            // added in both places, or plain runs would swallow it.
            size_t e = i + 1;
            while (e < len && s[e] != '"' && !is_digit(s[e]) && !punct(s[e]) &&
                   !(s[e] == '-' && e + 1 < len && is_digit(s[e + 1])))
                e++;
            r.add(i, e - i, Q_GUI_SYN_NORMAL);
            i = e;
        }
    }
}

// Every line starts in the text state. The later lines of a comment or tag that spans several
// lines are therefore coloured as plain text up to their next '<'.
void markup(const char *s, size_t len, Runs &r) {
    for (size_t i = 0; i < len;) {
        if (s[i] != '<') {
            size_t e = i;
            while (e < len && s[e] != '<')
                e++;
            r.add(i, e - i, Q_GUI_SYN_NORMAL);
            i = e;
            continue;
        }
        // This has to come before the general tag code, which would take "<!" as an opener and the
        // comment's words as attributes. The length is tested first so that memcmp stays inside
        // the line.
        if (len - i >= 4 && memcmp(s + i, "<!--", 4) == 0) {
            size_t e = i + 4;
            while (e < len && !(len - e >= 3 && memcmp(s + e, "-->", 3) == 0))
                e++;
            // Found, the closer is three bytes long and belongs to the run; not found, the run
            // takes the rest of the line.
            e = e < len ? e + 3 : len;
            r.add(i, e - i, Q_GUI_SYN_PUNCT);
            i = e;
            continue;
        }
        // Takes the opener with its marks, "<", "</", "<!" or "<?". For "</b>" the runs are bytes
        // 0 to 1 as punctuation, byte 2 as the name and byte 3 as punctuation again.
        size_t e = i + 1;
        while (e < len && (s[e] == '!' || s[e] == '/' || s[e] == '?'))
            e++;
        r.add(i, e - i, Q_GUI_SYN_PUNCT);
        i = e;
        // The name may be empty, as in "< a": add drops the empty run and the attribute loop goes
        // on from the same place.
        while (e < len && (is_alpha(s[e]) || is_digit(s[e]) || s[e] == '-' || s[e] == ':' || s[e] == '_'))
            e++;
        r.add(i, e - i, Q_GUI_SYN_NUMBER);
        i = e;
        while (i < len) {
            if (s[i] == '"' || s[i] == '\'') {
                // A quoted value is taken whole, so a '>' inside it does not end the tag. A
                // backslash has no meaning here, unlike in quoted_end, and just the same kind of
                // quote closes the value.
                size_t q = i + 1;
                while (q < len && s[q] != s[i])
                    q++;
                q = q < len ? q + 1 : len;
                r.add(i, q - i, Q_GUI_SYN_STRING);
                i = q;
            } else if (s[i] == '>') {
                r.add(i, 1, Q_GUI_SYN_PUNCT);
                i++;
                break;
            } else {
                // The byte at i is neither a quote nor '>', so q moves at least once and the loop
                // cannot stall. Attribute names, '=', blanks and the slash of "/>" all fall into
                // this run.
                size_t q = i;
                while (q < len && s[q] != '"' && s[q] != '\'' && s[q] != '>')
                    q++;
                r.add(i, q - i, Q_GUI_SYN_NORMAL);
                i = q;
            }
        }
    }
}

/* Quoted parts and '#' comments of the rest of an indented list line. */
void keylist_rest(const char *s, size_t len, size_t i, Runs &r) {
    // Starts at i because keylist has already added the runs before it. Quotes are looked at
    // before '#', so a '#' inside a closed quoted part does not begin a comment.
    while (i < len) {
        if (s[i] == '"' || s[i] == '\'') {
            size_t q = i + 1;
            while (q < len && s[q] != s[i])
                q++;
            q = q < len ? q + 1 : len;
            r.add(i, q - i, Q_GUI_SYN_STRING);
            i = q;
        } else if (s[i] == '#') {
            r.add(i, len - i, Q_GUI_SYN_PUNCT);
            return;
        } else {
            size_t q = i;
            while (q < len && s[q] != '"' && s[q] != '\'' && s[q] != '#')
                q++;
            r.add(i, q - i, Q_GUI_SYN_NORMAL);
            i = q;
        }
    }
}

// Takes the line in a fixed order: indentation, list dashes, a comment or a key, then the rest. "
// - name: x" gives bytes 0 to 1 plain, the dash at 2, a plain blank at 3, the key at 4 to 7, the
// colon at 8 and " x" as plain text.
void keylist(const char *s, size_t len, Runs &r) {
    size_t i = 0;
    while (i < len && (s[i] == ' ' || s[i] == '\t'))
        i++;
    r.add(0, i, Q_GUI_SYN_NORMAL);
    for (;;) {
        // The loop repeats for nested lists such as "- - a". A dash followed by something other
        // than a blank, as in "-5" or "---", is no list mark and ends the loop.
        if (i + 1 < len && s[i] == '-' && s[i + 1] == ' ') {
            r.add(i, 1, Q_GUI_SYN_PUNCT);
            r.add(i + 1, 1, Q_GUI_SYN_NORMAL);
            i += 2;
        } else if (i + 1 == len && s[i] == '-') {
            // A dash that is the last byte of the line is an item with nothing on it, so nothing
            // is left to scan.
            r.add(i, 1, Q_GUI_SYN_PUNCT);
            return;
        } else {
            break;
        }
    }
    if (i < len && s[i] == '#') {
        r.add(i, len - i, Q_GUI_SYN_PUNCT);
        return;
    }
    /* A key: a ':' followed by a space or the end, before any '#', quoted
     * parts skipped. */
    for (size_t j = i; j < len; j++) {
        if (s[j] == '#') break;
        if (s[j] == '"' || s[j] == '\'') {
            size_t q = j + 1;
            while (q < len && s[q] != s[j])
                q++;
            // With the quote left open there can be no key on this line. i has not moved, so
            // keylist_rest colours everything from there.
            if (q >= len) break;
            // j is left on the closing quote and the loop's own increment steps over it.
            j = q;
            continue;
        }
        if (s[j] == ':' && (j + 1 == len || s[j + 1] == ' ')) {
            r.add(i, j - i, Q_GUI_SYN_NUMBER);
            r.add(j, 1, Q_GUI_SYN_PUNCT);
            // i moves just when a key was found, so keylist_rest starts either behind the colon or
            // at the place where the search began.
            i = j + 1;
            break;
        }
    }
    keylist_rest(s, len, i, r);
}

// Words that an operand follows, so that a slash after them opens a regular expression. Words that
// are values themselves, such as "this" or "null", must stay out: a slash after those divides.
const char *const kRegexWords[] = {"await", "case", "delete", "do",    "else",   "in",   "instanceof",
                                   "new",   "of",   "return", "throw", "typeof", "void", "yield"};
// The order does not matter, since word_in walks the whole list. Each entry of kRegexWords is here
// too, so those words are coloured as well.
const char *const kKeywords[] = {"async",    "await",      "break",   "case",   "catch",    "class", "const",
                                 "continue", "debugger",   "default", "delete", "do",       "else",  "export",
                                 "extends",  "false",      "finally", "for",    "function", "if",    "import",
                                 "in",       "instanceof", "let",     "new",    "null",     "of",    "return",
                                 "static",   "super",      "switch",  "this",   "throw",    "true",  "try",
                                 "typeof",   "undefined",  "var",     "void",   "while",    "with",  "yield"};

// The word in the text has no terminator, so its length is compared before its bytes. That also
// keeps "in" from matching the start of "instanceof". Case matters.
bool word_in(const char *s, size_t n, const char *const *list, size_t count) {
    for (size_t k = 0; k < count; k++)
        if (strlen(list[k]) == n && memcmp(list[k], s, n) == 0) return true;
    return false;
}

/* Whether a slash at i starts a regular expression: first significant
 * character, after an operator, or after one of the words that precede
 * an expression. */
bool regex_allowed(const char *s, size_t i) {
    // Decides from the text to the left on this line alone. In "a / b" the word before is "a",
    // which is not listed, so the slash divides; in "x = /b/" the '=' allows an expression; in
    // "(a) / 2" the ')' is neither an operator nor part of a word, so the answer is false.
    size_t j = i;
    while (j > 0 && (s[j - 1] == ' ' || s[j - 1] == '\t'))
        j--;
    if (j == 0) return true;
    char p = s[j - 1];
    if (strchr("(,=:[!&|?;{}<>+-*%~^", p)) return true;
    // e keeps the end of the word while j walks back to its start. If they stay equal there was no
    // word, and the byte before the slash was something like a closing bracket or a quote.
    size_t e = j;
    while (j > 0 && is_ident(s[j - 1]))
        j--;
    return e > j && word_in(s + j, e - j, kRegexWords, sizeof kRegexWords / sizeof *kRegexWords);
}

// The order of the tests matters: both comment forms come before the single slash, and strings and
// expressions are taken whole, so a "//" inside quotes does not start a comment.
void script(const char *s, size_t len, Runs &r) {
    for (size_t i = 0; i < len;) {
        char c = s[i];
        if (c == '/' && i + 1 < len && s[i + 1] == '/') {
            r.add(i, len - i, Q_GUI_SYN_PUNCT);
            return;
        }
        if (c == '/' && i + 1 < len && s[i + 1] == '*') {
            size_t e = i + 2;
            while (e + 1 < len && !(s[e] == '*' && s[e + 1] == '/'))
                e++;
            e = e + 1 < len ? e + 2 : len;
            r.add(i, e - i, Q_GUI_SYN_PUNCT);
            i = e;
            continue;
        }
        if (c == '/') {
            if (!regex_allowed(s, i)) {
                r.add(i, 1, Q_GUI_SYN_NORMAL);
                i++;
                continue;
            }
            size_t e = i + 1;
            // Inside square brackets a slash is an ordinary character. In /[/]/ the slash at 2 is
            // passed over because the bracket at 1 is open, and the one at 4 ends the expression.
            bool in_class = false;
            while (e < len) {
                if (s[e] == '\\') {
                    // May take e beyond len when the backslash is the last byte; the min below
                    // brings it back before the length of the run is computed.
                    e += 2;
                    continue;
                }
                if (s[e] == '[') in_class = true;
                if (s[e] == ']') in_class = false;
                if (s[e] == '/' && !in_class) break;
                e++;
            }
            if (e < len) {
                // Steps over the closing slash and takes the flag letters behind it into the same
                // run. An expression left open has no flags to look for.
                e++;
                while (e < len && is_alpha(s[e]))
                    e++;
            }
            e = std::min(e, len);
            r.add(i, e - i, Q_GUI_SYN_STRING);
            i = e;
            continue;
        }
        if (c == '"' || c == '\'' || c == '`') {
            size_t e = std::min(quoted_end(s, len, i), len);
            r.add(i, e - i, Q_GUI_SYN_STRING);
            i = e;
            continue;
        }
        if (is_digit(c)) {
            // Letters are taken too, which keeps 0xFF, 10n and 1e5 in one piece. A sign is not:
            // 1e-5 becomes the number 1e, a plain minus and the number 5.
            size_t e = i + 1;
            while (e < len && (is_alpha(s[e]) || is_digit(s[e]) || s[e] == '.'))
                e++;
            r.add(i, e - i, Q_GUI_SYN_NUMBER);
            i = e;
            continue;
        }
        if (is_alpha(c) || c == '$' || c == '_') {
            size_t e = i + 1;
            while (e < len && is_ident(s[e]))
                e++;
            // Keywords share the colour of numbers. The word is taken whole before the lookup, so
            // "format" is not coloured for the "for" in it.
            bool kw = word_in(s + i, e - i, kKeywords, sizeof kKeywords / sizeof *kKeywords);
            r.add(i, e - i, kw ? Q_GUI_SYN_NUMBER : Q_GUI_SYN_NORMAL);
            i = e;
            continue;
        }
        // A zero byte is kept away from strchr, which would find it as the end of the list.
        // Neighbouring single bytes of the same class are joined again by add, so this costs no
        // extra table entries while there is room.
        r.add(i, 1, c && strchr("()[]{},:;", c) ? Q_GUI_SYN_PUNCT : Q_GUI_SYN_NORMAL);
        i++;
    }
}

}  // namespace

// Returns the number of runs, which may be larger than max; the table then holds just the first
// max, and a caller must limit its loop to that. An empty line gives 0. Lines are coloured without
// knowledge of one another, so index is needed for mode 1 alone.
int _syntax_line_runs(int mode, const char *line, size_t len, int index, int header_lines, Q_GUI_SYNTAX_RUN *runs,
                      int max) {
    Runs r = {runs, max, 0};
    switch (mode) {
        case 1: {
            if (index == 0) {
                r.add(0, len, Q_GUI_SYN_STRING);
                break;
            }
            const char *colon = (const char *)memchr(line, ':', len);
            if (index <= header_lines && colon && colon > line) {
                size_t k = (size_t)(colon - line);
                r.add(0, k, Q_GUI_SYN_NUMBER);
                r.add(k, len - k, Q_GUI_SYN_NORMAL);
            } else {
                r.add(0, len, Q_GUI_SYN_NORMAL);
            }
            break;
        }
        case 2:
            json(line, len, r);
            break;
        case 3:
            markup(line, len, r);
            break;
        case 4:
            keylist(line, len, r);
            break;
        case 5:
            script(line, len, r);
            break;
        case 6:
            // The first bytes decide the colour of the whole line, so lines starting with "+++" or
            // "---" get the added and removed colours as well.
            if (len >= 2 && line[0] == '@' && line[1] == '@')
                r.add(0, len, Q_GUI_SYN_DIFF_AT);
            else if (len && line[0] == '+')
                r.add(0, len, Q_GUI_SYN_DIFF_ADD);
            else if (len && line[0] == '-')
                r.add(0, len, Q_GUI_SYN_DIFF_DEL);
            else
                r.add(0, len, Q_GUI_SYN_NORMAL);
            break;
        default:
            r.add(0, len, Q_GUI_SYN_NORMAL);
            break;
    }
    return r.n;
}

// The ordinary classes borrow colours from the widget's theme and change with it. The three diff
// colours are fixed, so they look the same under every theme.
ALLEGRO_COLOR _syntax_colour(const Q_GUI_THEME *t, int colour) {
    switch (colour) {
        case Q_GUI_SYN_STRING:
            return t->text_active;
        case Q_GUI_SYN_NUMBER:
            return t->border_active;
        case Q_GUI_SYN_PUNCT:
            return t->border_hover;
        case Q_GUI_SYN_DIFF_AT:
            return al_map_rgb(96, 148, 200);
        case Q_GUI_SYN_DIFF_ADD:
            return al_map_rgb(64, 160, 72);
        case Q_GUI_SYN_DIFF_DEL:
            return al_map_rgb(200, 72, 72);
        default:
            return t->text_normal;
    }
}

void _draw_hexview(Q_GUI_CTX *ctx, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    Q_GUI_HEXVIEW_DATA *hd = (Q_GUI_HEXVIEW_DATA *)wg->data;
    const Q_GUI_THEME *t = &wg->theme;
    const Q_GUI_STYLE *st = &ctx->style;
    float w = wg->w, h = wg->h, p = st->textarea_padding;
    float rh = font ? (float)al_get_font_line_height(font) + 2 : 18;
    // Used as a divisor and as the bound of the row loops, so it must be from 1 to 64: the row
    // buffer below has no room for more.
    size_t n = (size_t)_hex_bytes_per_row(hd);
    al_draw_filled_rectangle(x, y, x + w, y + h, t->bg_normal);
    al_draw_rectangle(x, y, x + w, y + h, t->border_normal, _line_width(t->border_thickness));
    // Rounds up so that a part-filled last row counts: 33 bytes at 16 a row give 3 rows. No data
    // gives 0.
    long rows = (long)((hd->size + n - 1) / n);
    int v = std::max(1, (int)floorf((h - 2 * p) / rh));
    bool bar = rows > v;
    // The corrected position is written back, so a view whose data shrank or whose height grew
    // comes back into range at the next draw. This happens even without a font.
    hd->scroll = (int)std::clamp((long)hd->scroll, 0L, std::max(0L, rows - v));
    if (!font) return;
    float bw = bar ? st->scrollbar_size : 0;
    // The caller's clipping is saved here and set again before the bar is painted, since the bar
    // lies outside the narrower clip of the rows.
    int ox, oy, ow, oh;
    al_get_clipping_rectangle(&ox, &oy, &ow, &oh);
    _clip_push(x, y, w - bw, h);
    /* Sized for 64 bytes a row: offset, 3 characters a byte, the bars and
     * the characters. */
    char line[16 + 64 * 3 + 4 + 64 + 1];
    for (int i = 0; i < v; i++) {
        size_t start = ((size_t)hd->scroll + (size_t)i) * n;
        if (start >= hd->size) break;
        // Eight digits and two blanks are the ten characters that the caret position below counts
        // on.
        int at = snprintf(line, sizeof line, "%08lX  ", (unsigned long)start);
        // Places behind the end of the data are filled with three blanks, so the bar and the
        // characters of a short last row line up with the rows above.
        for (size_t k = 0; k < n; k++)
            at += snprintf(line + at, sizeof line - (size_t)at, start + k < hd->size ? "%02X " : "   ",
                           start + k < hd->size ? hd->data[start + k] : 0);
        at += snprintf(line + at, sizeof line - (size_t)at, " |");
        // Stops at the data's end, so in a short row the closing bar follows its last character
        // directly.
        for (size_t k = 0; k < n && start + k < hd->size; k++) {
            unsigned char c = hd->data[start + k];
            line[at++] = c >= 32 && c <= 126 ? (char)c : '.';
        }
        line[at++] = '|';
        line[at] = 0;
        float ly = y + p + (float)i * rh;
        q_gui_draw_text(font, t->text_normal, x + p, ly, 0, line);
        // The caret is a line under one digit. With 16 bytes a row and the caret at 18, the row
        // starts at 16, so the mark lies 10 + 2 * 3 = 16 characters in, and one further when
        // caret_low selects the second digit.
        if (hd->editable && hd->caret >= start && hd->caret < start + n) {
            float d0 = _text_width_cached(font, "0");
            float cx = x + p + _text_width_cached(font, "00000000  ") +
                       (float)(hd->caret - start) * _text_width_cached(font, "00 ") + (hd->caret_low ? d0 : 0);
            float cy = ly + (float)al_get_font_line_height(font);
            al_draw_line(cx, cy, cx + d0, cy, t->text_normal, 1.5f);
        }
    }
    al_set_clipping_rectangle(ox, oy, ow, oh);
    if (bar) _paint_vbar_items(x, y, w, h, (int)std::min(rows, (long)INT32_MAX), v, hd->scroll, wg, st, t);
}

void _draw_syntaxview(Q_GUI_CTX *ctx, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    Q_GUI_SYNTAXVIEW_DATA *yd = (Q_GUI_SYNTAXVIEW_DATA *)wg->data;
    const Q_GUI_THEME *t = &wg->theme;
    const Q_GUI_STYLE *st = &ctx->style;
    float w = wg->w, h = wg->h, p = st->textarea_padding;
    Q_GUI_LIST_METRICS m;
    _syntax_metrics(ctx, wg, font, &m);
    // Both positions need the metrics just computed and are written back. They have to be
    // corrected before the first line is looked up and the pen is placed.
    yd->scroll_x = std::clamp(yd->scroll_x, 0.0f, std::max(0.0f, m.content_w - m.view_w));
    yd->first_line = std::clamp(yd->first_line, 0, std::max(0, yd->line_count - m.rows));
    al_draw_filled_rectangle(x, y, x + w, y + h, t->bg_normal);
    al_draw_rectangle(x, y, x + w, y + h, t->border_normal, _line_width(t->border_thickness));
    if (!font || !yd->text) return;
    int ox, oy, ow, oh;
    al_get_clipping_rectangle(&ox, &oy, &ow, &oh);
    _clip_push(x, y, m.view_w, m.view_h);
    /* Find the first shown line. */
    const char *lp = yd->text, *end = yd->text + yd->length;
    // The text is walked from its start on each draw, so the cost grows with first_line. A pointer
    // equal to end is still a line, the empty one after a final newline; end + 1 means there are
    // no more.
    for (int i = 0; i < yd->first_line && lp <= end; i++) {
        const char *nl = (const char *)memchr(lp, '\n', (size_t)(end - lp));
        lp = nl ? nl + 1 : end + 1;
    }
    // -1 stands for no selection. The two ends may come in either order and may lie beyond a text
    // that has become shorter, so they are sorted and cut to its length.
    int s0 = -1, s1 = -1;
    if (yd->sel_start >= 0 && yd->sel_end >= 0 && yd->sel_start != yd->sel_end) {
        s0 = std::min(std::min(yd->sel_start, yd->sel_end), (int)yd->length);
        s1 = std::min(std::max(yd->sel_start, yd->sel_end), (int)yd->length);
    }
    float pen0 = x + p - yd->scroll_x;
    Q_GUI_SYNTAX_RUN runs[256];
    // Selection rectangles get a pass of their own before the text, because primitives must not be
    // mixed into held bitmap drawing. It also puts the text on top of them.
    al_hold_bitmap_drawing(false);
    const char *q = lp;
    for (int i = 0; i < m.rows && q <= end; i++) {
        const char *nl = (const char *)memchr(q, '\n', (size_t)(end - q));
        size_t len = (size_t)((nl ? nl : end) - q);
        // The carriage return of a CRLF line is left out of the drawn length, while nl still leads
        // to the true start of the next line.
        if (len && q[len - 1] == '\r') len--;
        int off = (int)(q - yd->text);
        // The line break counts as one more place, so a line is marked even if the selection
        // starts right at its end. With off 10, len 5 and a selection from 12 to 20, a is 2 and b
        // is 5, and 4 pixels are added because the selection goes on past the line.
        if (s0 >= 0 && s0 < off + (int)len + 1 && s1 > off) {
            size_t a = (size_t)std::max(0, s0 - off), b = (size_t)std::min((int)len, s1 - off);
            float xa = _run_width(font, q, a, 0), xb = _run_width(font, q, b, 0);
            float ly = y + p + (float)i * m.row_h;
            al_draw_filled_rectangle(pen0 + xa, ly, pen0 + xb + (s1 > off + (int)len ? 4 : 0), ly + m.row_h,
                                     t->selection_color);
        }
        q = nl ? nl + 1 : end + 1;
    }
    al_hold_bitmap_drawing(true);
    q = lp;
    for (int i = 0; i < m.rows && q <= end; i++) {
        const char *nl = (const char *)memchr(q, '\n', (size_t)(end - q));
        size_t len = (size_t)((nl ? nl : end) - q);
        if (len && q[len - 1] == '\r') len--;
        // One cursor serves the whole row: each run is drawn from where the previous one left the
        // pen, and its done flag ends the row early.
        Q_GUI_RUN_CURSOR cur = {font, pen0, y + p + (float)i * m.row_h, x, x + m.view_w, 0};
        int n = _syntax_line_runs(yd->syntax, q, len, yd->first_line + i, yd->header_lines, runs, 256);
        size_t drawn = 0;
        for (int k = 0; k < std::min(n, 256) && !cur.done; k++) {
            _run_draw(&cur, _syntax_colour(t, runs[k].colour), q + runs[k].start, runs[k].length);
            // Runs follow each other without gaps, so the end of the last one drawn is where the
            // uncoloured remainder begins.
            drawn = runs[k].start + runs[k].length;
        }
        /* More runs than the table holds: the rest in the plain colour. */
        if (!cur.done && drawn < len) _run_draw(&cur, t->text_normal, q + drawn, len - drawn);
        q = nl ? nl + 1 : end + 1;
    }
    al_hold_bitmap_drawing(false);
    al_set_clipping_rectangle(ox, oy, ow, oh);
    if (m.vbar) _paint_vbar_items(x, y, w, m.view_h, yd->line_count, m.rows, yd->first_line, wg, st, t);
    if (m.hbar) _paint_hbar(x, y + h - st->scrollbar_size, m.view_w, m.content_w, yd->scroll_x, wg, st, t);
}

// Drawing gets the row count, view size and bars from here. The header takes one row height, which
// is why m->row_h is subtracted from the height before rows are counted.
void _datagrid_metrics(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, ALLEGRO_FONT *font, Q_GUI_LIST_METRICS *m) {
    Q_GUI_DATAGRID_DATA *gd = (Q_GUI_DATAGRID_DATA *)wg->data;
    const Q_GUI_STYLE *st = &ctx->style;
    *m = {};
    m->row_h = (font ? (float)al_get_font_line_height(font) : 16) + st->item_height_pad;
    // Starts with the left padding because the first column is drawn that far in; without it the
    // last column could not be scrolled fully into view.
    m->content_w = st->item_text_padding;
    for (size_t c = 0; c < gd->ncols; c++)
        if (gd->cols[c].visible) m->content_w += gd->cols[c].width;
    m->rows = std::max(1, (int)floorf((wg->h - m->row_h) / m->row_h));
    m->view_w = wg->w;
    m->view_h = wg->h - m->row_h;
    m->vbar = (int)gd->nrows > m->rows;
    if (m->vbar) m->view_w -= st->scrollbar_size;
    // The vertical bar is settled first, as it narrows the view and can make the columns overflow.
    // One pixel of overflow is let pass. With a height of 220, rows of 20 and a bar of 12, the row
    // count falls from 10 to 9.
    if (m->content_w > m->view_w + 1) {
        m->hbar = 1;
        m->view_h -= st->scrollbar_size;
        m->rows = std::max(1, (int)floorf((wg->h - m->row_h - st->scrollbar_size) / m->row_h));
    }
}

void _draw_datagrid(Q_GUI_CTX *ctx, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    Q_GUI_DATAGRID_DATA *gd = (Q_GUI_DATAGRID_DATA *)wg->data;
    const Q_GUI_THEME *t = &wg->theme;
    const Q_GUI_STYLE *st = &ctx->style;
    float w = wg->w, h = wg->h, pad = st->item_text_padding;
    Q_GUI_LIST_METRICS m;
    _datagrid_metrics(ctx, wg, font, &m);
    float rh = m.row_h, bar = m.vbar ? st->scrollbar_size : 0;
    al_draw_filled_rectangle(x, y, x + w, y + h, t->bg_normal);
    // Both scroll positions are corrected and stored before use; the row loops index the arrays
    // from gd->scroll without another check.
    gd->scroll_x = std::clamp(gd->scroll_x, 0.0f, std::max(0.0f, m.content_w - m.view_w));
    gd->scroll = std::clamp(gd->scroll, 0, std::max(0, (int)gd->nrows - m.rows));
    float lh = font ? (float)al_get_font_line_height(font) : 16;
    int ox, oy, ow, oh;
    al_get_clipping_rectangle(&ox, &oy, &ow, &oh);
    al_draw_filled_rectangle(x, y, x + w, y + rh, t->bg_active);
    if (font) {
        _clip_push(x, y, w - bar, rh);
        // The header starts from the same x as the cells and moves sideways with them, but has its
        // own clip and does not scroll vertically.
        float cx = x + pad - gd->scroll_x;
        for (size_t pos = 0; pos < gd->ncols; pos++) {
            // order maps a place on screen to a column number. Widths, titles, cells and sort_col
            // all go by the column number, so moving a column leaves the data untouched.
            size_t c = gd->order ? gd->order[pos] : pos;
            if (!gd->cols[c].visible) continue;
            // A longer title is cut by snprintf, and the sort mark, which comes last, is cut with
            // it.
            char title[132];
            snprintf(title, sizeof title, "%s%s", gd->cols[c].title,
                     (int)c == gd->sort_col ? (gd->sort_dir >= 0 ? " ^" : " v") : "");
            _draw_text_ellipsis(font, t->text_active, cx, y + (rh - lh) / 2, gd->cols[c].width - pad, title);
            cx += gd->cols[c].width;
        }
        al_set_clipping_rectangle(ox, oy, ow, oh);
    }
    _clip_push(x, y + rh, w - bar, m.view_h);
    // Limits the rows to those that exist below the scroll position; an empty grid gives 0 and
    // both loops are skipped.
    int shown = std::min(m.rows, (int)gd->nrows - gd->scroll);
    ALLEGRO_COLOR black = al_map_rgba_f(0, 0, 0, 0.35f);
    // Backgrounds are finished before the texts are drawn in a second loop, which can then hold
    // bitmap drawing across all rows.
    for (int i = 0; i < shown; i++) {
        int r = gd->scroll + i;
        float ry = y + rh + (float)i * rh;
        bool sel = r == gd->selected || (gd->multi_select && gd->row_sel && gd->row_sel[r]);
        bool coloured = gd->row_has_color && gd->row_color && gd->row_has_color[r];
        if (sel && coloured) {
            // A selected row keeps its own colour, darkened by the translucent black and framed,
            // so both facts can be seen at once.
            al_draw_filled_rectangle(x, ry, x + w - bar, ry + rh, gd->row_color[r]);
            al_draw_filled_rectangle(x, ry, x + w - bar, ry + rh, black);
            al_draw_rectangle(x + 1, ry + 1, x + w - bar - 1, ry + rh - 1, t->border_active, 2);
        } else if (sel) {
            al_draw_filled_rectangle(x, ry, x + w - bar, ry + rh, t->bg_hover);
        } else if (coloured) {
            al_draw_filled_rectangle(x, ry, x + w - bar, ry + rh, gd->row_color[r]);
        }
    }
    if (font) {
        al_hold_bitmap_drawing(true);
        for (int i = 0; i < shown; i++) {
            int r = gd->scroll + i;
            float ry = y + rh + (float)i * rh;
            bool sel = r == gd->selected || (gd->multi_select && gd->row_sel && gd->row_sel[r]);
            bool coloured = gd->row_has_color && gd->row_color && gd->row_has_color[r];
            ALLEGRO_COLOR tc;
            if (coloured) {
                ALLEGRO_COLOR c = gd->row_color[r];
                // Weighs the channels by perceived brightness. Yellow gives 0.886 and gets black
                // text, blue gives 0.114 and gets white. Selected rows get white whatever their
                // colour, since their background was darkened above.
                bool light = 0.299f * c.r + 0.587f * c.g + 0.114f * c.b > 0.55f;
                tc = sel || !light ? al_map_rgb(255, 255, 255) : al_map_rgb(0, 0, 0);
            } else {
                tc = sel ? t->text_active : t->text_normal;
            }
            float cx = x + pad - gd->scroll_x;
            for (size_t pos = 0; pos < gd->ncols; pos++) {
                size_t c = gd->order ? gd->order[pos] : pos;
                if (!gd->cols[c].visible) continue;
                // Cells lie row after row: with 4 columns, row 2 and column 1 is entry 9. A null
                // or empty cell draws nothing, but the pen still moves on by the column's width.
                const char *cell = gd->cells[(size_t)r * gd->ncols + c];
                if (cell && cell[0])
                    _draw_text_ellipsis(font, tc, cx, ry + (rh - lh) / 2, gd->cols[c].width - pad, cell);
                cx += gd->cols[c].width;
            }
        }
        al_hold_bitmap_drawing(false);
    }
    al_set_clipping_rectangle(ox, oy, ow, oh);
    float gx = x + pad - gd->scroll_x, bottom = y + h - (m.hbar ? st->scrollbar_size : 0);
    // Separators are drawn after the clip is lifted, so they run through header and rows alike;
    // the test on gx keeps out those scrolled off either side.
    for (size_t pos = 0; pos < gd->ncols; pos++) {
        size_t c = gd->order ? gd->order[pos] : pos;
        if (!gd->cols[c].visible) continue;
        gx += gd->cols[c].width;
        if (gx > x && gx < x + w - bar) al_draw_line(gx, y, gx, bottom, black, 1);
    }
    al_draw_line(x, y + rh, x + w - bar, y + rh, t->border_normal, 1);
    // The frame comes after the row fills, which would otherwise cover its edges.
    al_draw_rectangle(x, y, x + w, y + h, (wg->state & Q_GUI_STATE_FOCUSED) ? t->border_active : t->border_normal,
                      _line_width(t->border_thickness));
    if (m.vbar) _paint_vbar_items(x, y + rh, w, m.view_h, (int)gd->nrows, m.rows, gd->scroll, wg, st, t);
    if (m.hbar) _paint_hbar(x, y + h - st->scrollbar_size, m.view_w, m.content_w, gd->scroll_x, wg, st, t);
}

void _draw_tooltip(Q_GUI_CTX *ctx) {
    if (_tooltip_due(ctx) != 2) return;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, ctx->tip_id);
    if (!wg || !wg->visible || !wg->tooltip || !wg->tooltip[0] || !ctx->default_font) return;
    Q_GUI_WINDOW *win = _widget_window_origin(ctx, wg->id, NULL, NULL);
    // The tooltip appears just on the display that holds its widget's window, so a drawing pass
    // for another display leaves here.
    if (!win || win->native_display != ctx->cur_display) return;
    const Q_GUI_STYLE *st = &ctx->style;
    ALLEGRO_FONT *font = ctx->default_font;
    float left = 0, top = 0, right = ctx->display_w, bottom = ctx->display_h;
    if (ctx->cur_display) {
        right = (float)al_get_display_width(ctx->cur_display);
        bottom = (float)al_get_display_height(ctx->cur_display);
        float l = std::max(0.0f, win->x), r = std::min(win->x + win->w, right);
        float t = std::max(0.0f, win->y), b = std::min(win->y + win->h, bottom);
        // The box is kept inside the visible part of the window when that part is at least 8
        // pixels each way; otherwise the whole display is used.
        if (r - l >= 8 && b - t >= 8) {
            left = l;
            right = r;
            top = t;
            bottom = b;
        }
    }
    float bw = right - left;
    // A positive tooltip_max_w applies if it is narrower than the area less 20 pixels. With a
    // limit of 300, an area of 400 gives 300 and an area of 200 gives 180. The next line keeps the
    // width at 1 or more for tiny areas.
    float g = st->tooltip_max_w > 0 && st->tooltip_max_w < bw - 20 ? st->tooltip_max_w : bw - 20;
    g = std::max(1.0f, g);
    float o = (float)al_get_font_line_height(font) + 2;
    float tw = _text_width_cached(font, wg->tooltip), th = o;
    if (tw > g) {
        // The callback just counts the lines the wrapper produces. The text is later drawn with
        // the same width g and line height o, so the box height fits it.
        int lines = 0;
        q_gui_do_multiline_text(
            font, g, wg->tooltip,
            [](int, const char *, int, void *n) -> bool {
                (*(int *)n)++;
                return true;
            },
            &lines);
        tw = g;
        th = (float)std::max(1, lines) * o;
    }
    // The extra 16 and 10 are margins of 8 at each side and 5 above and below, matching the
    // offsets at which the text is drawn.
    float boxw = tw + 16, boxh = th + 10;
    float x = (float)ctx->mouse_x + 14, y = (float)ctx->mouse_y + 20;
    if (x + boxw > right) x = right - boxw;
    if (y + boxh > bottom) {
        // No room below the pointer: the box goes above it. If it still reaches past the bottom,
        // it is pushed up to end there.
        y = (float)ctx->mouse_y - boxh - 6;
        if (y + boxh > bottom) y = bottom - boxh;
    }
    // The left and top limits are applied last, so a box larger than the area loses its right or
    // lower part and keeps the start of its text.
    x = std::max(left, x);
    y = std::max(top, y);
    al_draw_filled_rounded_rectangle(x, y, x + boxw, y + boxh, 4, 4, st->tooltip_bg_color);
    al_draw_rounded_rectangle(x, y, x + boxw, y + boxh, 4, 4, st->tooltip_border_color, 1);
    q_gui_draw_multiline_text(font, st->tooltip_text_color, x + 8, y + 5, g, o, 0, wg->tooltip);
}
