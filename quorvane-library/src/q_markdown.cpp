/* Markdown block parser: lines become paragraphs, quotes, code, lists,
 * headings, tables and breaks. Inline content goes through md_parse_inline. */
#include "q_markdown.h"

#include <stdlib.h>
#include <string.h>

#include "q_log.h"

namespace {

/* Tab, vertical tab, form feed, carriage return and space; not line feed. */
inline bool md_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
inline bool md_space(unsigned char c) { return md_blank(c) || c == '\n'; }
inline bool md_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool md_has_content(const char *p, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (!md_space((unsigned char)p[i])) return true;
    return false;
}

// Length of the run of one repeated fence character at the line's start, or 0. Three backticks and
// a "c" give 3; two tildes and a backtick give 2, since the characters do not mix. Callers decide
// what length is enough.
size_t md_fence_run(const char *p, size_t len) {
    if (len == 0 || (p[0] != '`' && p[0] != '~')) return 0;
    size_t n = 1;
    while (n < len && p[n] == p[0])
        n++;
    return n;
}

void md_trim(const char *line, size_t *start, size_t *end) {
    while (*start < *end && md_blank((unsigned char)line[*start]))
        (*start)++;
    while (*end > *start && md_blank((unsigned char)line[*end - 1]))
        (*end)--;
}

/* Makes room for one more entry in an array of count elem-sized entries.
 * The capacity is not stored: it is the power of two at or above count, 4
 * at least (none while empty). */
bool md_grow_one(void **arr, size_t count, size_t elem) {
    // With count 3 the capacity is 4 and nothing happens; with count 4 the array is full and grows
    // to 8. This holds only while the array grows solely through here, one entry at a time.
    size_t cap = 0;
    if (count) {
        cap = 4;
        while (cap < count)
            cap *= 2;
    }
    if (count < cap) return true;
    size_t n = cap ? cap * 2 : 4;
    void *p = realloc(*arr, n * elem);
    if (!p) {
        q_log_realloc_failure(*arr, void, n *elem);
        return false;
    }
    *arr = p;
    return true;
}

/* Appends an empty span list to the block's items; NULL at the cap. */
MD_SPAN_LIST *md_block_new_item(MD_BLOCK *block) {
    if (!block || block->item_count >= MD_MAX_ITEMS) return NULL;
    void *arr = block->items;
    if (!md_grow_one(&arr, block->item_count, sizeof(MD_SPAN_LIST))) return NULL;
    block->items = (MD_SPAN_LIST *)arr;
    // The entry's address holds only until the next item is added, because realloc may move the
    // array; callers fill it at once.
    MD_SPAN_LIST *item = &block->items[block->item_count++];
    item->spans = NULL;
    item->count = 0;
    return item;
}

size_t md_no_strip(const char *, size_t) { return 0; }

}  // namespace

// Accepts one to six # followed by a space; a tab does not count. "## Hi" gives level 2 and
// text_start 3. Both outputs may be NULL when only the yes or no matters.
int md_heading_marker(const char *line, size_t len, int32_t *level, size_t *text_start) {
    if (!line) return 0;
    size_t n = 0;
    while (n < len && line[n] == '#')
        n++;
    if (n < 1 || n > 6 || n >= len || line[n] != ' ') return 0;
    size_t t = n + 1;
    while (t < len && md_blank((unsigned char)line[t]))
        t++;
    if (level) *level = (int32_t)n;
    if (text_start) *text_start = t;
    return 1;
}

// Wants three or more of one mark among *, - and _, with blanks allowed between them: "* * *"
// passes, "--" and "-*-" do not.
int md_is_thematic_break(const char *line, size_t len) {
    if (!line) return 0;
    size_t i = 0;
    while (i < len && md_blank((unsigned char)line[i]))
        i++;
    if (i >= len) return 0;
    char m = line[i];
    if (m != '*' && m != '-' && m != '_') return 0;
    size_t count = 0;
    for (; i < len; i++) {
        if (line[i] == m)
            count++;
        else if (!md_blank((unsigned char)line[i]))
            return 0;
    }
    return count >= 3;
}

// Wants a blank straight after the mark, so "-x" and "**bold**" stay text. "- " alone passes with
// text_start 2, an empty item.
int md_bullet_marker(const char *line, size_t len, size_t *text_start) {
    if (!line || len < 2 || (line[0] != '-' && line[0] != '*') || !md_blank((unsigned char)line[1])) return 0;
    size_t t = 2;
    while (t < len && md_blank((unsigned char)line[t]))
        t++;
    if (text_start) *text_start = t;
    return 1;
}

// "12. x" gives text_start 4. At least one byte must follow the dot and be blank, so "3.14" and a
// bare "1." are refused.
int md_ordered_marker(const char *line, size_t len, size_t *text_start) {
    if (!line) return 0;
    size_t i = 0;
    while (i < len && md_digit((unsigned char)line[i]))
        i++;
    if (i == 0 || i + 1 >= len || line[i] != '.' || !md_blank((unsigned char)line[i + 1])) return 0;
    size_t t = i + 2;
    while (t < len && md_blank((unsigned char)line[t]))
        t++;
    if (text_start) *text_start = t;
    return 1;
}

// One outer pipe at each end is dropped, then the rest is cut at the remaining pipes. "| a | b |"
// gives the ranges 1 to 4 and 5 to 8, ends excluded and blanks still in. An empty line gives one
// empty cell; cells past MD_MAX_CELLS are dropped.
int md_table_cells(const char *line, size_t len, md_cells *cells) {
    if (!line || !cells) return 0;
    cells->count = 0;
    size_t s = 0, e = len;
    while (s < e && md_blank((unsigned char)line[s]))
        s++;
    if (s < e && line[s] == '|') s++;
    while (e > s && md_blank((unsigned char)line[e - 1]))
        e--;
    if (e > s && line[e - 1] == '|') e--;
    size_t cs = s;
    // i runs up to and including e so that the last cell is closed too; i == e is tested first
    // because line[e] may lie beyond the line.
    for (size_t i = s; i <= e; i++) {
        if (i == e || line[i] == '|') {
            if (cells->count < MD_MAX_CELLS) {
                cells->start[cells->count] = cs;
                cells->end[cells->count] = i;
                cells->count++;
            }
            cs = i + 1;
        }
    }
    return 1;
}

// Each cell must be dashes with an optional colon at either end. ":-:" passes; ":" and an empty
// cell fail, as nothing is left once the colons are off.
int md_is_table_delimiter(const char *line, size_t len) {
    md_cells cells;
    if (!md_table_cells(line, len, &cells) || cells.count == 0) return 0;
    for (size_t k = 0; k < cells.count; k++) {
        size_t s = cells.start[k], e = cells.end[k];
        md_trim(line, &s, &e);
        if (s < e && line[s] == ':') s++;
        if (s < e && line[e - 1] == ':') e--;
        if (s >= e) return 0;
        for (size_t i = s; i < e; i++)
            if (line[i] != '-') return 0;
    }
    return 1;
}

// Looks one line ahead: the header needs a pipe, the delimiter does not, so "a|b" above "---"
// starts a table. The last line can never start one.
int md_table_starts(const md_line *lines, size_t index, size_t count) {
    if (!lines || index + 1 >= count) return 0;
    if (!memchr(lines[index].ptr, '|', lines[index].len)) return 0;
    return md_is_table_delimiter(lines[index + 1].ptr, lines[index + 1].len);
}

// Tells paragraphs, tables and list items where to stop. Its tests must stay in step with those in
// the main loop of md_parse. Quotes, fences and lists count whatever the flags.
int md_line_starts_block(const md_line *lines, size_t index, size_t count, int flags) {
    if (!lines || index >= count) return 0;
    const char *p = lines[index].ptr;
    size_t len = lines[index].len;
    if ((flags & MD_HEADINGS) && md_heading_marker(p, len, NULL, NULL)) return 1;
    if ((flags & MD_TABLES) && md_table_starts(lines, index, count)) return 1;
    if ((flags & MD_BREAKS) && md_is_thematic_break(p, len)) return 1;
    if (len > 0 && p[0] == '>') return 1;
    if (md_fence_run(p, len) >= 3) return 1;
    return md_bullet_marker(p, len, NULL) || md_ordered_marker(p, len, NULL);
}

// Bytes to cut from a quote line: 2 for "> a", 1 for ">a", 0 without a marker. Passed to
// md_join_lines as its strip function.
size_t md_quote_marker(const char *line, size_t len) {
    if (!line || len == 0 || line[0] != '>') return 0;
    return (len > 1 && md_blank((unsigned char)line[1])) ? 2 : 1;
}

// Joins lines first to end - 1 with line feeds between them into a new zero-terminated buffer that
// the caller frees. No lines give an empty string; NULL means the allocation failed.
char *md_join_lines(const md_line *lines, size_t first, size_t end, md_strip_fn strip, size_t *out_len) {
    if (out_len) *out_len = 0;
    if (!strip) strip = md_no_strip;
    size_t total = 0;
    for (size_t i = first; lines && i < end; i++) {
        size_t cut = strip(lines[i].ptr, lines[i].len);
        total += lines[i].len - (cut < lines[i].len ? cut : lines[i].len) + 1;
    }
    char *out = (char *)malloc(total + 1);
    if (!out) {
        q_log(LOG_ERR, "( out *)malloc( %zu ) failed at line %d of %s", total + 1, __LINE__, __FILE__);
        return NULL;
    }
    size_t w = 0;
    for (size_t i = first; lines && i < end; i++) {
        size_t cut = strip(lines[i].ptr, lines[i].len);
        if (cut > lines[i].len) cut = lines[i].len;
        if (i > first) out[w++] = '\n';
        memcpy(out + w, lines[i].ptr + cut, lines[i].len - cut);
        w += lines[i].len - cut;
    }
    out[w] = 0;
    if (out_len) *out_len = w;
    return out;
}

// Builds an item from its first line, less the marker, and its continuation lines, each trimmed in
// front and joined by one space: "- a" and "  b" give "a b". Returns 0 when the item is not
// stored.
int md_list_add_item(MD_BLOCK *block, const md_line *lines, size_t first, size_t end, size_t text_start, int flags) {
    if (!block || !lines || first >= end || block->item_count >= MD_MAX_ITEMS) return 0;
    size_t ts = text_start < lines[first].len ? text_start : lines[first].len;
    size_t total = lines[first].len - ts + 1;
    for (size_t i = first + 1; i < end; i++)
        total += lines[i].len + 1;
    char *text = (char *)malloc(total);
    if (!text) {
        q_log(LOG_ERR, "( text *)malloc( %zu ) failed at line %d of %s", total, __LINE__, __FILE__);
        return 0;
    }
    size_t w = lines[first].len - ts;
    memcpy(text, lines[first].ptr + ts, w);
    for (size_t i = first + 1; i < end; i++) {
        const char *p = lines[i].ptr;
        size_t len = lines[i].len, s = 0;
        while (s < len && md_blank((unsigned char)p[s]))
            s++;
        if (s == len) continue;
        text[w++] = ' ';
        memcpy(text + w, p + s, len - s);
        w += len - s;
    }
    MD_SPAN_LIST *item = md_block_new_item(block);
    if (item) md_parse_inline(item, text, w, 0, 0, flags);
    free(text);
    return item != NULL;
}

int md_row_add_cell(MD_BLOCK *block, const char *line, size_t start, size_t end, int flags) {
    if (!block || !line) return 0;
    MD_SPAN_LIST *item = md_block_new_item(block);
    if (!item) return 0;
    if (end < start) end = start;
    md_trim(line, &start, &end);
    md_parse_inline(item, line + start, end - start, 0, 0, flags);
    return 1;
}

// Adds block->columns items unless one fails, so items can be read as rows of fixed width: cell c
// of row r is item r * columns + c. Short rows are padded with empty cells and extra cells are
// ignored.
int md_row_add_cells(MD_BLOCK *block, const char *line, const md_cells *cells, int flags) {
    if (!block || !line || !cells) return 0;
    for (size_t k = 0; k < block->columns; k++) {
        int ok = k < cells->count ? md_row_add_cell(block, line, cells->start[k], cells->end[k], flags)
                                  : md_row_add_cell(block, line, 0, 0, flags);
        if (!ok) return 0;
    }
    return 1;
}

void md_spans_free(MD_SPAN_LIST *list) {
    if (!list) return;
    for (size_t i = 0; i < list->count; i++) {
        free(list->spans[i].text);
        free(list->spans[i].link);
    }
    free(list->spans);
    list->spans = NULL;
    list->count = 0;
}

void md_doc_clear(MD_DOC *doc) {
    if (!doc) return;
    for (size_t b = 0; doc->items && b < doc->count; b++) {
        MD_BLOCK *block = &doc->items[b];
        md_spans_free(&block->spans);
        free(block->text);
        for (size_t k = 0; block->items && k < block->item_count; k++)
            md_spans_free(&block->items[k]);
        free(block->items);
        free(block->align);
    }
    free(doc->items);
    doc->items = NULL;
    doc->count = 0;
}

void md_doc_free(MD_DOC *doc) {
    if (doc && doc->items) md_doc_clear(doc);
}

// Appends a zeroed block, so fields a type does not use read as NULL or 0. The pointer holds only
// until the next block is added, since the array may move. NULL at MD_MAX_BLOCKS or without
// memory.
MD_BLOCK *md_doc_add_block(MD_DOC *doc, uint32_t type) {
    if (!doc || doc->count >= MD_MAX_BLOCKS) return NULL;
    void *arr = doc->items;
    if (!md_grow_one(&arr, doc->count, sizeof(MD_BLOCK))) return NULL;
    doc->items = (MD_BLOCK *)arr;
    MD_BLOCK *block = &doc->items[doc->count++];
    memset(block, 0, sizeof(*block));
    block->type = type;
    return block;
}

namespace {

// Working state of one md_parse call. The readers below take it with the index of their first
// line, add at most one block, and return the index of the next unread line even when the block
// could not be added; that keeps the main loop moving.
struct md_work {
    md_line *lines;
    size_t count;
    size_t *column; /* MD_INDENT: indentation column of each line */
    size_t *strip;  /* MD_INDENT: bytes stripped from each line */
    int flags;
    MD_DOC *doc;
    size_t depth;
};

MD_BLOCK *md_add(md_work *w, uint32_t type) {
    MD_BLOCK *b = md_doc_add_block(w->doc, type);
    if (b) b->depth = (int32_t)w->depth;
    return b;
}

void md_inline_into(MD_SPAN_LIST *list, const char *text, size_t len, int flags) {
    if (text) md_parse_inline(list, text, len, 0, 0, flags);
}

size_t md_read_heading(md_work *w, size_t i) {
    int32_t level = 0;
    size_t ts = 0;
    md_heading_marker(w->lines[i].ptr, w->lines[i].len, &level, &ts);
    MD_BLOCK *b = md_add(w, MD_BLOCK_HEADING);
    if (b) {
        b->level = level;
        md_inline_into(&b->spans, w->lines[i].ptr + ts, w->lines[i].len - ts, w->flags);
    }
    return i + 1;
}

// The caller has checked header and delimiter through md_table_starts, so line i + 1 exists. The
// header's cell count fixes the width, and the header becomes the first row of items.
size_t md_read_table(md_work *w, size_t i) {
    const md_line *L = w->lines;
    md_cells head, delim;
    md_table_cells(L[i].ptr, L[i].len, &head);
    md_table_cells(L[i + 1].ptr, L[i + 1].len, &delim);
    size_t end = i + 2;
    while (end < w->count && L[end].len > 0 && md_has_content(L[end].ptr, L[end].len) &&
           memchr(L[end].ptr, '|', L[end].len) && !md_line_starts_block(L, end, w->count, w->flags))
        end++;
    MD_BLOCK *b = md_add(w, MD_BLOCK_TABLE);
    if (!b) return end;
    size_t columns = head.count ? head.count : 1;
    b->align = (unsigned char *)calloc(columns, 1);
    if (!b->align) {
        q_log(LOG_ERR, "( align *)calloc( %zu , 1 ) failed at line %d of %s", columns, __LINE__, __FILE__);
        return end; /* a table without columns renders as nothing */
    }
    b->columns = columns;
    // Colons on both sides give 1, on the right only 2, otherwise 0, so ":--" is the same as
    // "---". Columns beyond a short delimiter row keep the zero from calloc.
    for (size_t k = 0; k < columns && k < delim.count; k++) {
        size_t s = delim.start[k], e = delim.end[k];
        md_trim(L[i + 1].ptr, &s, &e);
        bool left = e > s && L[i + 1].ptr[s] == ':';
        bool right = e > s && L[i + 1].ptr[e - 1] == ':';
        b->align[k] = (left && right) ? 1 : right ? 2 : 0;
    }
    md_row_add_cells(b, L[i].ptr, &head, w->flags);
    for (size_t r = i + 2; r < end; r++) {
        md_cells row;
        md_table_cells(L[r].ptr, L[r].len, &row);
        md_row_add_cells(b, L[r].ptr, &row, w->flags);
    }
    return end;
}

// Takes the run of lines that begin with >; a line without it ends the quote. The joined text goes
// to the inline parser alone, so a list inside a quote does not become a block.
size_t md_read_quote(md_work *w, size_t i) {
    size_t end = i + 1;
    while (end < w->count && w->lines[end].len > 0 && w->lines[end].ptr[0] == '>')
        end++;
    MD_BLOCK *b = md_add(w, MD_BLOCK_QUOTE);
    if (b) {
        size_t len = 0;
        char *text = md_join_lines(w->lines, i, end, md_quote_marker, &len);
        md_inline_into(&b->spans, text, len, w->flags);
        free(text);
    }
    return end;
}

size_t md_read_code(md_work *w, size_t i) {
    const md_line *L = w->lines;
    char fence = L[i].ptr[0];
    size_t n = md_fence_run(L[i].ptr, L[i].len);
    size_t close = i + 1;
    // The closing run must use the same character and be at least as long, so three backticks
    // inside a block opened by four are content. Without a closing run, the code goes on to the
    // end of the text.
    while (close < w->count &&
           !(L[close].len > 0 && L[close].ptr[0] == fence && md_fence_run(L[close].ptr, L[close].len) >= n))
        close++;
    size_t next = close < w->count ? close + 1 : close;
    MD_BLOCK *b = md_add(w, MD_BLOCK_CODE);
    if (!b) return next;
    char *text = NULL;
    size_t len = 0;
    if (w->flags & MD_INDENT) {
        /* give back the indentation beyond the fence's own, in bytes */
        size_t count = close - (i + 1);
        md_line *tmp = NULL;
        if (count) q_calloc(tmp, md_line, count);
        if (tmp || !count) {
            for (size_t k = 0; k < count; k++) {
                size_t j = i + 1 + k, back = 0;
                // With 2 bytes stripped from the fence and 6 from this line, 4 are given back.
                // Moving ptr back is valid because the stripped bytes still lie before it in the
                // working copy; a line indented less gets nothing back.
                if (w->strip[j] > w->strip[i]) back = w->strip[j] - w->strip[i];
                tmp[k].ptr = L[j].ptr - back;
                tmp[k].len = L[j].len + back;
            }
            text = md_join_lines(tmp, 0, count, NULL, &len);
            free(tmp);
        }
    } else {
        text = md_join_lines(L, i + 1, close, NULL, &len);
    }
    if (!text) text = (char *)calloc(1, 1);
    b->text = text; /* may stay NULL only if even one byte cannot be had */
    return next;
}

// Reads items of one kind at one column. Under MD_INDENT a deeper marker ends this list and
// md_parse opens it as a list of its own: "- a", "  - b", "- c" become three blocks at depths 0, 1
// and 0.
size_t md_read_list(md_work *w, size_t i, bool ordered) {
    const md_line *L = w->lines;
    const bool indent = (w->flags & MD_INDENT) != 0;
    size_t list_col = indent ? w->column[i] : 0;
    MD_BLOCK *b = md_add(w, ordered ? MD_BLOCK_ORDERED_LIST : MD_BLOCK_BULLET_LIST);
    if (b && ordered && indent) {
        int64_t v = 0;
        for (size_t k = 0; k < L[i].len && md_digit((unsigned char)L[i].ptr[k]); k++) {
            v = v * 10 + (L[i].ptr[k] - '0');
            // Checked after each digit, so v stays far below the int64_t limit however many digits
            // the text has. "007." gives 7.
            if (v > INT32_MAX) {
                v = INT32_MAX; /* many digits: saturate */
                break;
            }
        }
        b->start = (int32_t)v;
    }
    size_t cur = i;
    while (cur < w->count) {
        size_t ts = 0;
        int has =
            ordered ? md_ordered_marker(L[cur].ptr, L[cur].len, &ts) : md_bullet_marker(L[cur].ptr, L[cur].len, &ts);
        if (!has || (indent && w->column[cur] != list_col)) break;
        size_t j = cur + 1;
        while (j < w->count) {
            const char *p = L[j].ptr;
            size_t len = L[j].len;
            bool cont = indent ? w->column[j] > list_col : (len > 0 && md_blank((unsigned char)p[0]));
            if (!cont || !md_has_content(p, len) || md_line_starts_block(L, j, w->count, w->flags)) break;
            j++;
        }
        if (b) md_list_add_item(b, L, cur, j, ts, w->flags);
        cur = j;
    }
    return cur;
}

// Line i is taken without a test, since md_parse has ruled out the other kinds; later lines join
// it until a blank one or a block start.
size_t md_read_paragraph(md_work *w, size_t i) {
    const md_line *L = w->lines;
    size_t end = i + 1;
    while (end < w->count && L[end].len > 0 && md_has_content(L[end].ptr, L[end].len) &&
           !md_line_starts_block(L, end, w->count, w->flags))
        end++;
    MD_BLOCK *b = md_add(w, MD_BLOCK_PARAGRAPH);
    if (b) {
        size_t len = 0;
        char *text = md_join_lines(L, i, end, NULL, &len);
        md_inline_into(&b->spans, text, len, w->flags);
        free(text);
    }
    return end;
}

}  // namespace

// doc must be zeroed or hold an earlier result, because items is freed if set. If the copy or the
// line tables cannot be allocated, the document stays empty.
void md_parse(const char *text, size_t length, int flags, MD_DOC *doc) {
    if (!doc) return;
    if (doc->items) md_doc_clear(doc); /* a used record is emptied, not leaked */
    doc->items = NULL;
    doc->count = 0;
    if (!text) return;

    /* 1. normalise line ends */
    char *copy = (char *)malloc(length + 1);
    if (!copy) {
        q_log(LOG_ERR, "( copy *)malloc( %zu ) failed at line %d of %s", length + 1, __LINE__, __FILE__);
        return;
    }
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        // CRLF and a lone CR each become one line feed. The copy never grows beyond the input, so
        // length + 1 is enough.
        if (text[i] == '\r') {
            copy[n++] = '\n';
            if (i + 1 < length && text[i + 1] == '\n') i++;
        } else {
            copy[n++] = text[i];
        }
    }
    copy[n] = 0;

    /* 2. split into lines */
    md_work w = {};
    w.flags = flags;
    w.doc = doc;
    size_t line_count = 1;
    // This count must equal the entries written by the loop below: one per line feed plus the last
    // line, which is empty if the text ends in a line feed.
    for (const char *q = copy; (q = (const char *)memchr(q, '\n', (size_t)(copy + n - q))) != NULL; q++)
        line_count++;
    q_calloc(w.lines, md_line, line_count);
    if (!w.lines) {
        free(copy);
        return;
    }
    size_t start = 0;
    for (size_t i = 0; i <= n; i++) {
        if (i == n || copy[i] == '\n') {
            w.lines[w.count].ptr = copy + start;
            w.lines[w.count].len = i - start;
            w.count++;
            start = i + 1;
        }
    }

    /* 3. measure and strip indentation */
    if (flags & MD_INDENT) {
        q_calloc(w.column, size_t, w.count);
        q_calloc(w.strip, size_t, w.count);
        if (!w.column || !w.strip) {
            free(w.column);
            free(w.strip);
            free(w.lines);
            free(copy);
            return;
        }
        for (size_t l = 0; l < w.count; l++) {
            size_t col = 0, s = 0;
            while (s < w.lines[l].len && md_blank((unsigned char)w.lines[l].ptr[s])) {
                // Tabs go to the next multiple of 4: from column 1 to 4, from 4 to 8. A single
                // leading tab thus gives column 4 but strip 1, which is why both are kept.
                col = w.lines[l].ptr[s] == '\t' ? (col / 4 + 1) * 4 : col + 1;
                s++;
            }
            w.column[l] = col;
            w.strip[l] = s;
            w.lines[l].ptr += s;
            w.lines[l].len -= s;
        }
    }

    /* 4. walk the lines */
    size_t stack[MD_MAX_DEPTH];
    size_t depth = 0;
    size_t cur = 0;
    while (cur < w.count) {
        const char *p = w.lines[cur].ptr;
        size_t len = w.lines[cur].len;
        if (!md_has_content(p, len)) {
            cur++;
            continue;
        }
        if (flags & MD_INDENT) {
            while (depth > 0 && stack[depth - 1] >= w.column[cur])
                depth--;
        }
        w.depth = depth;
        // The order of these tests decides: with MD_BREAKS "* * *" is a break, without it a bullet
        // list, because the break test stands before the list test.
        if ((flags & MD_HEADINGS) && md_heading_marker(p, len, NULL, NULL)) {
            cur = md_read_heading(&w, cur);
        } else if ((flags & MD_TABLES) && md_table_starts(w.lines, cur, w.count)) {
            cur = md_read_table(&w, cur);
        } else if ((flags & MD_BREAKS) && md_is_thematic_break(p, len)) {
            md_add(&w, MD_BLOCK_BREAK);
            cur++;
        } else if (p[0] == '>') {
            cur = md_read_quote(&w, cur);
        } else if (md_fence_run(p, len) >= 3) {
            cur = md_read_code(&w, cur);
        } else if (md_bullet_marker(p, len, NULL) || md_ordered_marker(p, len, NULL)) {
            bool ordered = !md_bullet_marker(p, len, NULL);
            size_t col = (flags & MD_INDENT) ? w.column[cur] : 0;
            cur = md_read_list(&w, cur, ordered);
            // Pushed only after the list is read, so the list keeps the outer depth and a deeper
            // block after it gets one more. With the stack full, deeper lists share the last
            // depth.
            if ((flags & MD_INDENT) && depth < MD_MAX_DEPTH) stack[depth++] = col;
        } else {
            cur = md_read_paragraph(&w, cur);
        }
    }

    /* 5. drop the working data */
    free(w.column);
    free(w.strip);
    free(w.lines);
    free(copy);
}

// With no flags, headings, tables and breaks are read as ordinary text; quotes, fences and lists
// still become blocks.
void md_parse_default(const char *text, size_t length, MD_DOC *doc) { md_parse(text, length, 0, doc); }
