/*
 * Derives the 60 digits so that both sides get the same string whichever of them computes it. A
 * pair takes 30 bytes from each of the two fingerprints, in an order fixed by the keys and ids. A
 * group sorts its members' fingerprints, hashes them together once and takes 60 bytes of that
 * digest. Both then turn bytes into digit groups and join these. The output buffer is written only
 * after each hash has succeeded.
 */
#include "safety_number.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

#include "crypto_core.h"

namespace {

/* One digest context and one fetched digest for all 5,200 rounds: a fresh
 * context, or OpenSSL's look-up of the digest behind EVP_sha512(), per
 * round would cost more than the hashing of 96 bytes itself. */
struct sha512_ctx {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    ~sha512_ctx() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
    // Hashes a followed by b. Both inputs are absorbed before the digest is written, so out may be
    // the same buffer as a, which the rounds below rely on. A failed allocation or fetch in the
    // members above shows up here as false.
    bool hash(const void *a, size_t alen, const void *b, size_t blen, uint8_t out[64]) {
        unsigned int n = 0;
        return ctx && md && EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, a, alen) == 1 &&
               EVP_DigestUpdate(ctx, b, blen) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == 64;
    }
};

}  // namespace

int safety_fingerprint(const uint8_t identity_key[32], const uint8_t user_id[16], uint8_t out[64]) {
    if (!identity_key || !user_id || !out) return -1;
    sha512_ctx sha;
    uint8_t h[64];
    if (!sha.hash(identity_key, 32, user_id, 16, h)) {
        crypto_report_error("sha512");
        return -1;
    }
    // The hash above counts as the first round, so the loop starts at 1 and adds 5,199. Each round
    // mixes the identity key in again.
    for (int i = 1; i < SAFETY_FINGERPRINT_ROUNDS; i++) {
        if (!sha.hash(h, 64, identity_key, 32, h)) {
            crypto_report_error("sha512");
            return -1;
        }
    }
    memcpy(out, h, 64);
    return 0;
}

void safety_number_groups(const uint8_t bytes[30], char groups[6][6]) {
    for (int g = 0; g < 6; g++) {
        uint64_t v = 0;
        for (int i = 0; i < 5; i++)
            v = (v << 8) | bytes[g * 5 + i];
        // Five bytes form a 40-bit big-endian number, of which the last five decimal digits are
        // kept. Bytes 00 00 00 01 02 give 258 and print as "00258"; the padding keeps each group
        // five wide.
        snprintf(groups[g], 6, "%05u", (unsigned)(v % 100000));
    }
}

void safety_number_join(const char groups[12][6], char out[SAFETY_NUMBER_SIZE]) {
    size_t pos = 0;
    for (int g = 0; g < 12; g++) {
        if (g) out[pos++] = ' ';
        memcpy(out + pos, groups[g], 5);
        pos += 5;
    }
    // 12 groups of 5 and 11 spaces make 71 characters, so the terminator lands on the last byte of
    // the buffer.
    out[pos] = 0;
}

int safety_number_pair(const uint8_t *key_a, const uint8_t *id_a, const uint8_t *key_b, const uint8_t *id_b,
                       char out[SAFETY_NUMBER_SIZE]) {
    if (!key_a || !id_a || !key_b || !id_b || !out) return -3;
    uint8_t fa[64], fb[64];
    if (safety_fingerprint(key_a, id_a, fa) != 0 || safety_fingerprint(key_b, id_b, fb) != 0) return -1;
    uint8_t a[48], b[48];
    memcpy(a, key_a, 32);
    memcpy(a + 32, id_a, 16);
    memcpy(b, key_b, 32);
    memcpy(b + 32, id_b, 16);
    // Compares key first and user id second, so swapping the two parties changes neither the order
    // nor the number.
    bool b_first = memcmp(a, b, 48) > 0;
    char groups[12][6];
    safety_number_groups(b_first ? fb : fa, groups);
    safety_number_groups(b_first ? fa : fb, groups + 6);
    safety_number_join(groups, out);
    return 0;
}

int safety_number_group(const safety_member *members, size_t count, char out[SAFETY_NUMBER_SIZE]) {
    if (!members || !out || count == 0 || count > SAFETY_GROUP_MAX) return -3;
    for (size_t i = 0; i < count; i++)
        if (!members[i].identity_key || !members[i].user_id) return -3;
    std::vector<std::array<uint8_t, 64>> prints(count);
    for (size_t i = 0; i < count; i++)
        if (safety_fingerprint(members[i].identity_key, members[i].user_id, prints[i].data()) != 0) return -1;
    // Sorting by content makes the result independent of the order in which the caller lists the
    // members.
    std::stable_sort(prints.begin(), prints.end());
    uint8_t h[64];
    if (crypto_sha512(prints.data(), 64 * count, h) != 0) return -1;
    char groups[12][6];
    safety_number_groups(h, groups);
    safety_number_groups(h + 30, groups + 6);
    safety_number_join(groups, out);
    return 0;
}
