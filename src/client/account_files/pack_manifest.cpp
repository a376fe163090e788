/*
 * Parses the text manifest of a pack into one heap object and answers questions about it. The text
 * is split into lines and tokens; the first line with content must be the header, and the others
 * go to a parser that fills the page and entry arrays and checks each reference against what came
 * before. One bad line discards everything. The signature check is separate and works on the raw
 * bytes, so callers run it themselves. Pages and entries handed out point into the manifest and
 * end with pack_manifest_free.
 */
#include "pack_manifest.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "q_digest.h"
#include "q_ecc.h"
#include "q_hex.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool all_of(std::string_view s, bool (*ok)(char)) {
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}

bool page_name_char(char c) { return is_lower(c) || is_upper(c) || is_digit(c) || c == '.' || c == '-' || c == '_'; }
bool entry_name_char(char c) { return is_lower(c) || is_digit(c) || c == '_'; }
bool keyword_char(char c) { return is_lower(c) || is_digit(c) || c == '_' || c == ','; }
bool hex_lower_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

/* Page names become file names in the pack directory: names of dots only
 * and names of temporary files are refused. */
bool page_name_ok(std::string_view name) {
    // 63 characters leave room for the NUL in pack_page.name, which comes from the zeroed array.
    if (name.empty() || name.size() > 63 || !all_of(name, page_name_char)) return false;
    if (name.find_first_not_of('.') == std::string_view::npos) return false;
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".tmp") return false;
    return true;
}

bool parse_number(std::string_view tok, uint32_t maximum, uint32_t *out) {
    // parse_uint_max needs a terminated string and a token is only a view into the line.
    std::string s(tok);
    return parse_uint_max(s.c_str(), maximum, out) == 1;
}

struct parser {
    pack_manifest *m = nullptr;
    bool seen_version = false, seen_cell = false, seen_entry = false;
    // Both sets hold views into the text copy in pack_manifest_parse, which must outlive the
    // parser.
    std::unordered_set<std::string_view> entry_names;
    std::unordered_set<std::string_view> page_names;

    // tok must not be empty; the caller skips blank lines.
    bool line(const std::vector<std::string_view> &tok) {
        const std::string_view kind = tok[0];
        if (kind == "version") {
            if (tok.size() != 2 || seen_version) return false;
            seen_version = true;
            return parse_number(tok[1], UINT32_MAX, &m->version);
        }
        if (kind == "cell") {
            if (tok.size() != 2 || seen_cell) return false;
            seen_cell = true;
            return parse_number(tok[1], PACK_MAX_CELL, &m->cell) && m->cell >= 1;
        }
        if (kind == "page") return page(tok);
        if (kind == "entry") return entry(tok);
        return false;
    }

    bool page(const std::vector<std::string_view> &tok) {
        // The cell size must be known for the pixel check below, and no page may follow the first
        // entry.
        if (tok.size() != 5 || !seen_cell || seen_entry || m->page_count >= PACK_MAX_PAGES) return false;
        if (!page_name_ok(tok[1]) || !page_names.insert(tok[1]).second) return false;
        if (tok[2].size() != 128 || !all_of(tok[2], hex_lower_char)) return false;
        uint32_t cols, rows;
        if (!parse_number(tok[3], 256, &cols) || !parse_number(tok[4], 256, &rows) || cols < 1 || rows < 1)
            return false;
        // Both factors are at most 256, so the product cannot overflow. With a cell of 64, 32
        // columns give 2048 pixels and pass, 33 give 2112 and are refused.
        if (cols * m->cell > PACK_MAX_PAGE_PIXELS || rows * m->cell > PACK_MAX_PAGE_PIXELS) return false;
        pack_page *p = &m->pages[m->page_count];
        if (!q_hex_decode_to(p->hash, sizeof(p->hash), tok[2].data(), 64)) return false;
        m->page_count++;
        memcpy(p->name, tok[1].data(), tok[1].size());
        p->columns = (uint16_t)cols;
        p->rows = (uint16_t)rows;
        return true;
    }

    bool entry(const std::vector<std::string_view> &tok) {
        if (tok.size() != 5 || m->entry_count >= PACK_MAX_ENTRIES) return false;
        seen_entry = true;
        std::string_view name = tok[1];
        // A leading '!' marks a hidden entry and is not part of the name, so "x" and "!x" in one
        // manifest are duplicates.
        bool hidden = !name.empty() && name[0] == '!';
        if (hidden) name.remove_prefix(1);
        if (name.empty() || name.size() > 32 || !all_of(name, entry_name_char)) return false;
        if (!entry_names.insert(name).second) return false;
        uint32_t page, index;
        // An entry can only refer to a page already listed, counted from 0 in file order.
        if (!parse_number(tok[2], PACK_MAX_PAGES, &page) || page >= m->page_count) return false;
        const pack_page *p = &m->pages[page];
        // Cells are counted from 0 across the whole grid: a page of 8 columns and 4 rows allows 0
        // to 31.
        if (!parse_number(tok[3], 65535, &index) || index >= (uint32_t)p->columns * p->rows) return false;
        std::string_view kw = tok[4];
        // "-" stands for no keywords, since an empty field would leave the line one token short.
        if (kw == "-")
            kw = {};
        else if (kw.empty() || kw.size() > 127 || !all_of(kw, keyword_char))
            return false;
        pack_entry *e = &m->entries[m->entry_count++];
        memcpy(e->name, name.data(), name.size());
        e->page = (uint16_t)page;
        e->cell_index = (uint16_t)index;
        e->hidden = hidden ? 1 : 0;
        if (!kw.empty()) memcpy(e->keywords, kw.data(), kw.size());
        return true;
    }
};

}  // namespace

// Accepts plain decimal digits only, leading zeros included; signs, spaces and empty text give 0.
// out is set only on success and may be null.
int parse_uint_max(const char *text, uint32_t maximum, uint32_t *out) {
    if (!text || !text[0]) return 0;
    uint64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (!is_digit(*p)) return 0;
        // v is at most UINT32_MAX before this step, so the 64-bit product cannot wrap.
        v = v * 10 + (uint64_t)(*p - '0');
        /* A value too large for 32 bits is refused, never clamped. */
        if (v > UINT32_MAX) return 0;
    }
    if (v > maximum) return 0;
    if (out) *out = (uint32_t)v;
    return 1;
}

pack_manifest *pack_manifest_parse(const char *text, size_t length) {
    if (!text || length == 0 || length > PACK_MANIFEST_MAX) return nullptr;
    std::string copy(text, length);
    pack_manifest *m = (pack_manifest *)calloc(1, sizeof(pack_manifest));
    if (!m) return nullptr;
    // Both arrays get their full size at once, so they never move while lines are added. The
    // parser's count checks keep it within them.
    m->pages = (pack_page *)calloc(PACK_MAX_PAGES, sizeof(pack_page));
    m->entries = (pack_entry *)calloc(PACK_MAX_ENTRIES, sizeof(pack_entry));
    parser ps;
    ps.m = m;
    bool ok = m->pages && m->entries;
    bool header_seen = false;
    size_t pos = 0;
    std::vector<std::string_view> tok;
    // The last line needs no newline. When the text ends with one, a final empty line is seen and
    // skipped.
    while (ok && pos <= copy.size()) {
        size_t end = copy.find('\n', pos);
        if (end == std::string::npos) end = copy.size();
        std::string_view line(copy.data() + pos, end - pos);
        pos = end + 1;
        tok.clear();
        size_t i = 0;
        // Up to six tokens are collected, one more than any line may have, so that the check below
        // can tell a line that is too long.
        while (i < line.size() && tok.size() <= 5) {
            while (i < line.size() && line[i] == ' ')
                i++;
            if (i == line.size()) break;
            size_t start = i;
            while (i < line.size() && line[i] != ' ')
                i++;
            tok.push_back(line.substr(start, i - start));
        }
        if (tok.empty()) continue;
        if (!header_seen) {
            // The raw line is compared, so spaces around the header make it fail.
            ok = line == PACK_HEADER_LINE;
            header_seen = true;
            continue;
        }
        ok = tok.size() <= 5 && ps.line(tok);
    }
    // A manifest without pages or entries is valid, but version and cell must be there.
    ok = ok && ps.seen_version && ps.seen_cell;
    if (!ok) {
        pack_manifest_free(m);
        return nullptr;
    }
    return m;
}

void pack_manifest_free(pack_manifest *manifest) {
    if (!manifest) return;
    free(manifest->pages);
    free(manifest->entries);
    free(manifest);
}

uint32_t pack_manifest_version(const pack_manifest *m) { return m ? m->version : 0; }
uint32_t pack_manifest_cell(const pack_manifest *m) { return m ? m->cell : 0; }
size_t pack_manifest_page_count(const pack_manifest *m) { return m ? m->page_count : 0; }
size_t pack_manifest_entry_count(const pack_manifest *m) { return m ? m->entry_count : 0; }

const pack_page *pack_manifest_page(const pack_manifest *m, size_t i) {
    return m && i < m->page_count ? &m->pages[i] : nullptr;
}

const pack_entry *pack_manifest_entry(const pack_manifest *m, size_t i) {
    return m && i < m->entry_count ? &m->entries[i] : nullptr;
}

// Scans in file order and passes over hidden entries, as the name index in the pack store does.
const pack_entry *pack_manifest_find(const pack_manifest *m, const char *name) {
    if (!m || !name) return nullptr;
    for (size_t i = 0; i < m->entry_count; i++)
        if (!m->entries[i].hidden && !strcmp(m->entries[i].name, name)) return &m->entries[i];
    return nullptr;
}

// Returns 1 for a good signature and 0 for anything else, null arguments included.
int pack_manifest_verify(const void *data, size_t length, const uint8_t signature[64], const uint8_t public_key[32]) {
    if (!data || length == 0 || !signature || !public_key) return 0;
    return q_ed25519_verify(public_key, data, length, signature) == 0 ? 1 : 0;
}

// The digest covers the whole image file, not its decoded pixels.
int pack_page_hash_ok(const pack_page *page, const void *image, size_t image_length) {
    if (!page || !image) return 0;
    uint8_t digest[64];
    if (q_digest_blake2b512(image, image_length, digest) != 0) return 0;
    return q_secure_memeq(digest, page->hash, 64) ? 1 : 0;
}
