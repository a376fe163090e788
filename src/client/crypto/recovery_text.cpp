/*
 * Turns keys and short codes into text a person can copy, and back. Both kinds go through the same
 * pair of helpers, which carry 5 bits per symbol in groups of four. A recovery key travels with 3
 * check bytes, so a typing error can be told from text of the wrong shape; a short code has none.
 * Secrets pass through local buffers that are wiped before returning.
 */
#include "recovery_text.h"

#include <string.h>

#include "account_keys.h"
#include "crypto_core.h"

// The letters I, L, O and U are absent; a symbol's position is its value, so the order is part of
// the format.
static const char ALPHABET[33] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Case is ignored and look-alikes are folded: 'o' reads as 0, 'i' and 'l' as 1, 'H' is 17, and 'U'
// gives -1.
int crockford_value(char c) {
    unsigned char u = (unsigned char)c;
    if (u >= 'a' && u <= 'z') u = (unsigned char)(u - 'a' + 'A');
    if (u == 'I' || u == 'L') u = '1';
    if (u == 'O') u = '0';
    if (u == 0) return -1;
    const char *p = (const char *)memchr(ALPHABET, u, 32);
    return p ? (int)(p - ALPHABET) : -1;
}

/* Writes nbytes * 8 / 5 symbols (nbytes a multiple of 5), with "-" before
 * every fourth; terminates. */
static void encode_groups(const uint8_t *bytes, size_t nbytes, char *out) {
    uint32_t acc = 0;
    int bits = 0;
    size_t sym = 0, w = 0;
    for (size_t i = 0; i < nbytes; i++) {
        acc = (acc << 8) | bytes[i];
        bits += 8;
        // At most 4 bits are left over between bytes, so the accumulator's older bits can shift
        // out unused. Bytes FF 00 give Z (31), W (28) and 0, with one bit waiting for the next
        // byte.
        while (bits >= 5) {
            bits -= 5;
            if (sym > 0 && sym % 4 == 0) out[w++] = '-';
            out[w++] = ALPHABET[(acc >> bits) & 31];
            sym++;
        }
    }
    out[w] = 0;
    crypto_wipe(&acc, sizeof acc);
}

/* Reads exactly nsym symbols into out (nsym * 5 / 8 bytes); -1 for a bad
 * character or any other count. */
static int decode_symbols(const char *text, uint8_t *out, size_t nsym) {
    uint32_t acc = 0;
    int bits = 0, rc = 0;
    size_t sym = 0, w = 0;
    for (const char *p = text; *p; p++) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-') continue;
        int v = crockford_value(c);
        // Testing the count before storing keeps a long input from writing past out: 56 symbols
        // fill 35 bytes and a 57th is refused.
        if (v < 0 || sym == nsym) {
            rc = -1;
            break;
        }
        sym++;
        acc = (acc << 5) | (uint32_t)v;
        bits += 5;
        // Z and W bring 10 bits: the top 8 give back FF and 2 wait for the next symbol.
        if (bits >= 8) {
            bits -= 8;
            out[w++] = (uint8_t)(acc >> bits);
        }
    }
    if (rc == 0 && sym != nsym) rc = -1;
    crypto_wipe(&acc, sizeof acc);
    return rc;
}

int recovery_key_format(const uint8_t key[32], char out[RECOVERY_TEXT_SIZE]) {
    if (!key || !out) return -1;
    // 32 key bytes and 3 check bytes make 280 bits, exactly 56 symbols with no padding.
    uint8_t work[35];
    memcpy(work, key, 32);
    if (recovery_key_check(key, work + 32) != 0) {
        crypto_wipe(work, sizeof work);
        out[0] = 0;
        return -1;
    }
    encode_groups(work, sizeof work, out);
    crypto_wipe(work, sizeof work);
    return 0;
}

int recovery_key_parse(const char *text, uint8_t key[32]) {
    if (!text || !key || !*text) return -1;
    uint8_t work[35], check[3];
    int rc = decode_symbols(text, work, RECOVERY_TEXT_SYMBOLS);
    if (rc == 0) {
        // The text was well formed, so -2 means that the check bytes do not match or could not be
        // computed. The key is written only when they agree.
        if (recovery_key_check(work, check) != 0 || !crypto_equal(check, work + 32, 3))
            rc = -2;
        else
            memcpy(key, work, 32);
    }
    crypto_wipe(work, sizeof work);
    crypto_wipe(check, sizeof check);
    return rc;
}

int short_code_generate(uint8_t out[SHORT_CODE_BYTES]) {
    if (!out) return -3;
    return crypto_random_bytes(out, SHORT_CODE_BYTES) == 0 ? 0 : -1;
}

int short_code_format(const uint8_t code[SHORT_CODE_BYTES], char out[SHORT_CODE_SIZE]) {
    if (!code || !out) return -1;
    encode_groups(code, SHORT_CODE_BYTES, out);
    return 0;
}

int short_code_parse(const char *text, uint8_t out[SHORT_CODE_BYTES]) {
    if (!text || !out) return -1;
    uint8_t work[SHORT_CODE_BYTES];
    // Without check bytes, a wrong but valid symbol still parses, to a different code. The output
    // is untouched on failure.
    int rc = decode_symbols(text, work, SHORT_CODE_SYMBOLS);
    if (rc == 0) memcpy(out, work, sizeof work);
    crypto_wipe(work, sizeof work);
    return rc;
}

int short_code_hash(const uint8_t code[SHORT_CODE_BYTES], uint8_t out[32]) {
    if (!code || !out) return -3;
    uint8_t digest[64];
    if (crypto_blake2b512(code, SHORT_CODE_BYTES, digest) != 0) {
        crypto_wipe(digest, sizeof digest);
        return -1;
    }
    // The hash is the first half of the BLAKE2b-512 digest.
    memcpy(out, digest, 32);
    crypto_wipe(digest, sizeof digest);
    return 0;
}
