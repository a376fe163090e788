/* A small markdown reader for chat messages: a byte text becomes a flat list
 * of blocks whose prose is held as styled spans, and a document can be turned
 * back into plain text. Markup that does not match a rule stays text; what
 * exceeds a limit is read and dropped. Nothing is kept between calls. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Feature flags of md_parse (handed unchanged to the inline parser). */
#define MD_HEADINGS 0x01
#define MD_TABLES 0x02
#define MD_AUTOLINKS 0x04
#define MD_STRIKE 0x08
#define MD_ESCAPES 0x10
#define MD_INDENT 0x20
#define MD_BREAKS 0x40
#define MD_IMAGES 0x80
#define MD_SAFE_LINKS 0x100

/* Style bits of a span; they accumulate through nesting. */
#define MD_STYLE_BOLD 0x01u
#define MD_STYLE_ITALIC 0x02u
#define MD_STYLE_CODE 0x04u
#define MD_STYLE_LINK 0x08u
#define MD_STYLE_STRIKE 0x10u
#define MD_STYLE_IMAGE 0x20u

#define MD_MAX_SPANS 2048
#define MD_MAX_ITEMS 1024
#define MD_MAX_BLOCKS 1024
#define MD_MAX_CELLS 32
#define MD_MAX_DEPTH 16

/* Block types: enum constants rather than macros so that other markdown
 * headers with similar names can live in the same program. */
enum {
    MD_BLOCK_PARAGRAPH = 0,
    MD_BLOCK_QUOTE = 1,
    MD_BLOCK_CODE = 2,
    MD_BLOCK_BULLET_LIST = 3,
    MD_BLOCK_ORDERED_LIST = 4,
    MD_BLOCK_HEADING = 5,
    MD_BLOCK_TABLE = 6,
    MD_BLOCK_BREAK = 7
};

typedef struct MD_SPAN {
    char *text;     /* never NULL in a stored span */
    char *link;     /* accepted link or image target, or NULL */
    uint32_t style; /* MD_STYLE_* bits */
} MD_SPAN;

typedef struct MD_SPAN_LIST {
    MD_SPAN *spans;
    size_t count;
} MD_SPAN_LIST;

typedef struct MD_BLOCK {
    uint32_t type;
    MD_SPAN_LIST spans;   /* paragraph, quote, heading */
    char *text;           /* code block content, never NULL for a code block */
    MD_SPAN_LIST *items;  /* list items, or table cells row by row */
    size_t item_count;    /* readers stop here: the last table row may be partial */
    int32_t level;        /* heading level 1..6 */
    size_t columns;       /* table columns */
    unsigned char *align; /* per column: 0 default, 1 centre, 2 right */
    int32_t depth;        /* nesting depth (MD_INDENT only) */
    int32_t start;        /* first number of an ordered list (MD_INDENT only; 0 reads as 1) */
} MD_BLOCK;

/* Belongs to the caller; start it zeroed. md_parse clears a used record. */
typedef struct MD_DOC {
    MD_BLOCK *items;
    size_t count;
} MD_DOC;

/* One line of the working copy. */
typedef struct md_line {
    const char *ptr;
    size_t len;
} md_line;

/* Cell bounds of one table row, as offsets into the line. */
typedef struct md_cells {
    size_t start[MD_MAX_CELLS];
    size_t end[MD_MAX_CELLS];
    size_t count;
} md_cells;

/* Growing output buffer (32 bytes at first, doubling). */
typedef struct md_buf {
    char *data;
    size_t length;
    size_t capacity;
    int failed;
} md_buf;

/* Removes a number of leading bytes from a line when lines are joined. */
typedef size_t (*md_strip_fn)(const char *line, size_t len);

/* Block parser */
void md_parse(const char *text, size_t length, int flags, MD_DOC *doc);
void md_parse_default(const char *text, size_t length, MD_DOC *doc);
void md_doc_free(MD_DOC *doc);
void md_doc_clear(MD_DOC *doc);
MD_BLOCK *md_doc_add_block(MD_DOC *doc, uint32_t type);
void md_spans_free(MD_SPAN_LIST *list);

int md_heading_marker(const char *line, size_t len, int32_t *level, size_t *text_start);
int md_is_thematic_break(const char *line, size_t len);
int md_bullet_marker(const char *line, size_t len, size_t *text_start);
int md_ordered_marker(const char *line, size_t len, size_t *text_start);
int md_table_cells(const char *line, size_t len, md_cells *cells);
int md_is_table_delimiter(const char *line, size_t len);
int md_table_starts(const md_line *lines, size_t index, size_t count);
int md_line_starts_block(const md_line *lines, size_t index, size_t count, int flags);
size_t md_quote_marker(const char *line, size_t len);

char *md_join_lines(const md_line *lines, size_t first, size_t end, md_strip_fn strip, size_t *out_len);
int md_list_add_item(MD_BLOCK *block, const md_line *lines, size_t first, size_t end, size_t text_start, int flags);
int md_row_add_cell(MD_BLOCK *block, const char *line, size_t start, size_t end, int flags);
int md_row_add_cells(MD_BLOCK *block, const char *line, const md_cells *cells, int flags);

/* Inline spans and text output */
void md_parse_inline(MD_SPAN_LIST *list, const char *text, size_t length, uint32_t style, int depth, int flags);
int md_spans_add(MD_SPAN_LIST *list, char *text, char *link, uint32_t style);
int md_spans_flush(MD_SPAN_LIST *list, md_buf *pending, uint32_t style);
int md_link_syntax(const char *text, size_t length, size_t pos, size_t *close, size_t *target_start,
                   size_t *target_end);
int md_is_http_prefix(const char *text, size_t length);
int md_is_safe_link(const char *target, size_t length);
int md_underscore_boundary(const char *text, size_t length, size_t pos, size_t width);
int md_has_markup(const char *text, size_t length);
int md_has_markup_ex(const char *text, size_t length, int flags);
int md_block_gap(const MD_DOC *doc, size_t index);
size_t md_list_marker(const MD_BLOCK *block, size_t item, char *buf, size_t size);
char *md_render_text(const MD_DOC *doc, size_t *out_len);
char *md_to_text(const char *text, size_t length, int flags, size_t *out_len);
int md_buf_append(md_buf *buf, const MD_SPAN_LIST *list);

/* The one gate in front of opening or fetching a link or image target:
 * 1 only when url_parse accepts the whole target (a target may hold line
 * feeds or control bytes, and safe relative targets are not addresses).
 * Fills *url when it is not NULL. Every caller that opens a link uses this. */
struct HTTP_URL;
int md_link_openable(const char *target, struct HTTP_URL *url);

/* Appends bytes to a growing buffer; 0 (and the failed mark) when it cannot grow. */
int md_buf_put(md_buf *buf, const char *bytes, size_t len);
