/*
 * Turns an invite token into link text and back. Each direction works through a stack copy of the
 * secret, hex digits for the formatter and bytes for the parser, and wipes it once it is done
 * with. No state is kept between calls.
 */
#include "invite_link.h"

#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>

#include "q_hex.h"

namespace {

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

int invite_link_format(const char *host, const char *port, const uint8_t token[INVITE_TOKEN_SIZE], char *out,
                       size_t out_size) {
    if (!host || !port || !token || !out || !out_size) return -1;
    char hex[INVITE_TOKEN_HEX + 1];
    q_hex_encode_to(hex, sizeof hex, token, INVITE_TOKEN_SIZE);
    int n = snprintf(out, out_size, INVITE_LINK_FORMAT, host, port, hex);
    OPENSSL_cleanse(hex, sizeof hex);
    // snprintf returns the length it wanted, so out_size or more means the text was cut; what was
    // written may already hold token digits, hence the wipe.
    if (n < 0 || (size_t)n >= out_size) {
        OPENSSL_cleanse(out, out_size);
        out[0] = 0;
        return -1;
    }
    return 0;
}

int invite_link_parse(const char *text, uint8_t token[INVITE_TOKEN_SIZE]) {
    if (!text || !token) return -1;
    while (is_blank(*text))
        text++;
    static const char kJoin[] = "/join/";
    const char *join = strstr(text, kJoin);
    const char *p = join ? join + sizeof kJoin - 1 : text;
    uint8_t bytes[INVITE_TOKEN_SIZE];
    for (size_t i = 0; i < INVITE_TOKEN_HEX; i++) {
        int v = q_hex_digit((unsigned char)p[i]); /* the NUL is no digit: never read past it */
        if (v < 0) {
            OPENSSL_cleanse(bytes, sizeof bytes);
            return -1;
        }
        // The even digit is the high half: "4f" gives 0x40 first, then 0x4F.
        if (i % 2 == 0)
            bytes[i / 2] = (uint8_t)(v << 4);
        else
            bytes[i / 2] |= (uint8_t)v;
    }
    for (const char *q = p + INVITE_TOKEN_HEX; *q; q++) {
        if (!is_blank(*q) && *q != '/') {
            OPENSSL_cleanse(bytes, sizeof bytes);
            return -1;
        }
    }
    memcpy(token, bytes, INVITE_TOKEN_SIZE);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return 0;
}
