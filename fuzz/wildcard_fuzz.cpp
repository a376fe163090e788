/* Wildcard matching on hostile patterns and strings: no crash, no read past
 * either text, no slow input, and the same answer as a plain table-driven
 * matcher of the same syntax. Input: pattern, a zero byte, string. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "q_str_pattern.h"

namespace {

/* One pattern element: an asterisk, or a test of one character. */
struct Element {
    // Matches a run of zero or more characters; the remaining fields then have no effect.
    bool star = false;
    bool never = false; /* a set without its closing bracket */
    // Set for a question mark: one character of whatever value, so the ranges stay empty.
    bool any = false;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges; /* inclusive, a single member is c..c */
};

// Folds ASCII letters only, whatever the locale: 'a' (97) becomes 'A' (65).
unsigned char up(unsigned char c, bool nocase) { return nocase && c >= 'a' && c <= 'z' ? c - 32 : c; }

std::vector<Element> parse(const std::string &p) {
    std::vector<Element> out;
    for (size_t i = 0; i < p.size();) {
        Element e;
        unsigned char c = (unsigned char)p[i];
        if (c == '*') {
            e.star = true;
            i++;
        } else if (c == '?') {
            e.any = true;
            i++;
        } else if (c == '\\' && i + 1 < p.size()) {
            // The escaped character becomes a plain member, so \* matches an asterisk only. A
            // backslash that ends the pattern falls to the next branch and stands for itself.
            e.ranges.push_back({(unsigned char)p[i + 1], (unsigned char)p[i + 1]});
            i += 2;
        } else if (c != '[') {
            e.ranges.push_back({c, c});
            i++;
        } else {
            size_t q = i + 1;
            if (q < p.size() && p[q] == '^') {
                e.negated = true;
                q++;
            }
            bool closed = false;
            // A closing bracket in first place, also after ^, is a member: []a] holds ] and a.
            for (bool first = true; q < p.size(); first = false) {
                if (p[q] == ']' && !first) {
                    closed = true;
                    q++;
                    break;
                }
                // A dash right before the closing bracket is no range: [a-] holds a and the dash.
                if (q + 2 < p.size() && p[q + 1] == '-' && p[q + 2] != ']') {
                    e.ranges.push_back({(unsigned char)p[q], (unsigned char)p[q + 2]});
                    q += 3;
                } else {
                    e.ranges.push_back({(unsigned char)p[q], (unsigned char)p[q]});
                    q++;
                }
            }
            e.never = !closed;
            i = q;
        }
        out.push_back(e);
    }
    return out;
}

// An unclosed set is refused before the negation is applied, or [^a would accept b. Case folding
// applies to the range ends too, so [Z-a] without case becomes Z to A and holds nothing.
bool accepts(const Element &e, unsigned char c, bool nocase) {
    if (e.never) return false;
    if (e.any) return true;
    bool in = false;
    for (auto &r : e.ranges)
        if (up(r.first, nocase) <= up(c, nocase) && up(c, nocase) <= up(r.second, nocase)) in = true;
    return in != e.negated;
}

/* match[i][j]: the elements from i match the string from j. */
bool reference(const std::vector<Element> &el, const std::string &s, bool nocase) {
    size_t n = el.size(), m = s.size();
    std::vector<std::vector<char>> match(n + 1, std::vector<char>(m + 1, 0));
    // Only the empty rest of the pattern matches the empty rest of the string; the other cells
    // follow from this one, filled from the ends backwards.
    match[n][m] = 1;
    for (size_t i = n; i-- > 0;)
        for (size_t j = m + 1; j-- > 0;) {
            // An asterisk either takes nothing (next element, same character) or takes one
            // character and stays, which needs the cell for j + 1 filled first.
            if (el[i].star)
                match[i][j] = match[i + 1][j] || (j < m && match[i][j + 1]);
            else
                match[i][j] = j < m && accepts(el[i], (unsigned char)s[j], nocase) && match[i + 1][j + 1];
        }
    return match[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Bounds the reference table, whose size is the product of both lengths.
    if (size > 1024) return 0;
    const char *text = (const char *)data;
    const char *zero = (const char *)memchr(text, 0, size);
    std::string pattern(text, zero ? (size_t)(zero - text) : size);
    std::string string = zero ? std::string(zero + 1, size - pattern.size() - 1) : std::string();
    // The matcher stops at a zero byte, so the reference must see the same shortened string.
    string = string.substr(0, strnlen(string.c_str(), string.size()));
    std::vector<Element> elements = parse(pattern);
    for (int nocase = 0; nocase < 2; nocase++) {
        int r = nocase ? wildcard_match_nocase(string.c_str(), pattern.c_str())
                       : wildcard_match(string.c_str(), pattern.c_str());
        if (r != WILDCARD_MATCH && r != WILDCARD_MISMATCH && r != WILDCARD_ABORT) __builtin_trap();
        // Mismatch and abort both count as no match.
        if ((r == WILDCARD_MATCH) != reference(elements, string, nocase)) __builtin_trap();
    }
    return 0;
}
