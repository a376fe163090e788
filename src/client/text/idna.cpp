/* Punycode (RFC 3492, section 6.3) and the "xn--" labels built from it. */
#include "idna.h"

#include <string.h>

#include "q_utf8.h"

namespace {

/* The parameters RFC 3492 gives for IDNA. */
constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 0x80;
constexpr char kAcePrefix[] = "xn--";
/* A host a parsed address holds is at most 253 bytes: never more code
 * points in one label. */
constexpr size_t kLabelMax = 256;

// Maps 0..25 to "a".."z" and 26..35 to "0".."9", so 27 becomes "1". The encoder below passes
// values under 36 only.
char digit(uint32_t d) { return (char)(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Recomputes the bias after each encoded code point, so that the next distance tends to need few
// digits. points must not be 0; the encoder passes handled + 1. For the first non-ASCII letter of
// "bücher", delta 745 and 6 points give 745 / 700 = 1, then 36 * 1 / 39 = 0, the new bias.
uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

/* Appends to out[*at] while one byte and the terminator fit. */
bool put(char *out, size_t size, size_t *at, char c) {
    if (*at + 1 >= size) return false;
    out[(*at)++] = c;
    return true;
}

bool is_dot(uint32_t cp) { return cp == '.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61; }

uint32_t ascii_lower(uint32_t cp) { return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp; }

/* Writes one label (count code points, ASCII letters already lowered) at
 * out[*at]. */
int put_label(const uint32_t *label, size_t count, char *out, size_t size, size_t *at) {
    // An empty label counts as ASCII and writes nothing, so leading, doubled and trailing dots of
    // a host survive. This path adds no terminator; idna_host_ascii writes it at the end.
    bool ascii = true;
    for (size_t i = 0; i < count; i++)
        ascii = ascii && label[i] < 0x80;
    if (ascii) {
        for (size_t i = 0; i < count; i++)
            if (!put(out, size, at, (char)label[i])) return IDNA_ERR_SPACE;
        return IDNA_OK;
    }
    for (const char *p = kAcePrefix; *p; p++)
        if (!put(out, size, at, *p)) return IDNA_ERR_SPACE;
    size_t length = 0;
    // At least one byte is left here, because put keeps *at below size. The terminator the encoder
    // writes is overwritten by whatever follows the label.
    const int rc = punycode_encode(label, count, out + *at, size - *at, &length);
    if (rc != IDNA_OK) return rc;
    *at += length;
    return IDNA_OK;
}

}  // namespace

int punycode_encode(const uint32_t *input, size_t count, char *out, size_t size, size_t *length) {
    if (length) *length = 0;
    if (!out || size == 0) return IDNA_ERR_ARG;
    out[0] = 0;
    if (!input && count > 0) return IDNA_ERR_ARG;
    /* The counters below are 32-bit, as in the RFC. */
    if (count >= UINT32_MAX) return IDNA_ERR_INPUT;
    for (size_t i = 0; i < count; i++)
        if (input[i] > 0x10FFFF || (input[i] >= 0xD800 && input[i] <= 0xDFFF)) return IDNA_ERR_INPUT;

    size_t at = 0;
    int rc = IDNA_OK;
    for (size_t i = 0; i < count && rc == IDNA_OK; i++)
        if (input[i] < 0x80 && !put(out, size, &at, (char)input[i])) rc = IDNA_ERR_SPACE;
    // Only the basic code points have been written so far, so the output position is also their
    // count.
    const uint32_t basic = (uint32_t)at;
    uint32_t handled = basic;
    if (rc == IDNA_OK && basic > 0 && !put(out, size, &at, '-')) rc = IDNA_ERR_SPACE;

    uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    while (rc == IDNA_OK && handled < count) {
        // Finds the smallest code point not yet encoded. One exists while handled < count, since
        // those below n are already done.
        uint32_t m = UINT32_MAX;
        for (size_t i = 0; i < count; i++)
            if (input[i] >= n && input[i] < m) m = input[i];
        // Tested by division before the multiplication, which could wrap unnoticed in 32 bits.
        if (m - n > (UINT32_MAX - delta) / (handled + 1)) {
            rc = IDNA_ERR_INPUT; /* overflow: not for any input a host can hold */
            break;
        }
        // In "bücher" the step is (0xFC - 0x80) * 6 = 744; the "b" before the letter then adds 1.
        delta += (m - n) * (handled + 1);
        n = m;
        for (size_t i = 0; i < count && rc == IDNA_OK; i++) {
            if (input[i] < n && ++delta == 0) rc = IDNA_ERR_INPUT;
            if (input[i] != n) continue;
            uint32_t q = delta;
            // Writes q least significant digit first, in a base that varies with the threshold t.
            // With q = 745 and bias 72 the digits are 10, 21 and 0, "kva", so "bücher" ends as
            // "bcher-kva".
            for (uint32_t k = kBase;; k += kBase) {
                const uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
                if (q < t) break;
                if (!put(out, size, &at, digit(t + (q - t) % (kBase - t)))) {
                    rc = IDNA_ERR_SPACE;
                    break;
                }
                q = (q - t) / (kBase - t);
            }
            if (rc == IDNA_OK && !put(out, size, &at, digit(q))) rc = IDNA_ERR_SPACE;
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            handled++;
        }
        delta++;
        n++;
    }
    if (rc != IDNA_OK) {
        out[0] = 0;
        return rc;
    }
    out[at] = 0;
    if (length) *length = at;
    return IDNA_OK;
}

int idna_host_ascii(const char *host, char *out, size_t size) {
    if (!out || size == 0) return IDNA_ERR_ARG;
    out[0] = 0;
    if (!host) return IDNA_ERR_ARG;
    uint32_t label[kLabelMax];
    size_t count = 0, at = 0;
    const unsigned char *p = (const unsigned char *)host;
    size_t left = strlen(host);
    int rc = IDNA_OK;
    while (rc == IDNA_OK) {
        uint32_t cp = 0;
        // The end of the input gives n = 0, which flushes the last label below just as a dot
        // would.
        const int n = left > 0 ? q_utf8_decode(p, left, &cp) : 0;
        if (n < 0) {
            rc = IDNA_ERR_INPUT;
            break;
        }
        if (n == 0 || is_dot(cp)) {
            rc = put_label(label, count, out, size, &at);
            count = 0;
            if (rc != IDNA_OK || n == 0) break;
            // The four kinds of full stop all become "." here.
            if (!put(out, size, &at, '.')) rc = IDNA_ERR_SPACE;
        } else if (count < kLabelMax) {
            // Lowered before put_label, so the ASCII letters copied into a punycode label are
            // lower case too.
            label[count++] = ascii_lower(cp);
        } else {
            rc = IDNA_ERR_SPACE;
        }
        p += n;
        left -= (size_t)n;
    }
    // Labels written before the failure are dropped as well; a caller never sees half a host.
    if (rc != IDNA_OK) {
        out[0] = 0;
        return rc;
    }
    out[at] = 0;
    return IDNA_OK;
}

const char *idna_text(int code) {
    switch (code) {
        case IDNA_OK:
            return "ok";
        case IDNA_ERR_ARG:
            return "missing input or output";
        case IDNA_ERR_INPUT:
            return "text that has no ASCII form";
        case IDNA_ERR_SPACE:
            return "the ASCII form does not fit";
        default:
            return "unknown code";
    }
}
