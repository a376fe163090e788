/* The expiring token: an id, a kind, an expiry and 16 extra bytes sealed
 * under a key derived from a 32-byte secret and a fresh salt, so that whoever
 * holds the secret can check it without keeping state. Results as in
 * crypto_core.h: 0; -1 internal failure; -2 forged, damaged or expired;
 * -3 bad argument. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "crypto_core.h"

#define REST_TOKEN_LEN 73

/* Token: salt (16) || ciphertext of id (16) || kind (1) || BE64 expiry || extra (16) || tag (16).
 * Issue: secret32, id16 and out73 must not be NULL; extra16 may be (zeros). */
int rest_token_issue(const unsigned char *secret32, const unsigned char *id16, uint8_t kind,
                     const unsigned char *extra16, uint64_t expiry, unsigned char *out73);
/* 0 with the id (and kind and extra, when given) when the token opens under
 * the secret and now is before its expiry; -2 otherwise; -3 for a NULL
 * secret, token or id_out16, or a length other than 73. */
[[nodiscard]] int rest_token_check(const unsigned char *secret32, const unsigned char *token, size_t token_len,
                                   uint64_t now, unsigned char *id_out16, uint8_t *kind_out,
                                   unsigned char *extra_out16);
