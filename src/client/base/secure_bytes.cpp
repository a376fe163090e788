/*
 * Forwards to OpenSSL and the q_ wrappers, turning their boolean results into this layer's status
 * codes.
 */
#include "secure_bytes.h"

#include <openssl/crypto.h>

#include "q_digest.h"
#include "q_platform_mem.h"
#include "q_platform_random.h"

void secure_wipe(void *buf, size_t len) {
    if (buf && len) OPENSSL_cleanse(buf, len);
}

int secure_random(void *buf, size_t len) {
    // Length is tested before the pointer, so NULL with 0 bytes succeeds.
    if (len == 0) return 0;
    if (!buf) return -1;
    return q_platform_random_bytes(buf, len) ? 0 : -1;
}

int secure_equal(const void *a, const void *b, size_t len) { return q_secure_memeq(a, b, len) ? 1 : 0; }

void *secure_alloc(size_t len) { return q_mem_secure_alloc(len); }

void secure_free(void *ptr) { q_mem_secure_free(ptr); }
