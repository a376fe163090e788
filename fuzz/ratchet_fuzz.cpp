/* Arbitrary bytes as a saved ratchet state and a message to it: input is a
 * 2-byte big-endian state length, the state, then the message. A state that
 * loads saves back at the same length; a decrypt that fails leaves the state
 * exactly as it was and hands out no plaintext. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "crypto_ratchet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t blob_len = (size_t)(data[0] << 8 | data[1]) % (RATCHET_BLOB_MAX + 1);
    if (blob_len > size - 2) blob_len = size - 2;
    const uint8_t *blob = data + 2, *msg = blob + blob_len;
    size_t msg_len = size - 2 - blob_len;

    ratchet_state *st = NULL;
    if (ratchet_load(&st, blob, blob_len) != 0) {
        if (st) __builtin_trap();
        return 0;
    }
    std::vector<uint8_t> saved(RATCHET_BLOB_MAX), after(RATCHET_BLOB_MAX), pt(msg_len + 1);
    size_t saved_len = 0, after_len = 0, pt_len = 12345;
    if (ratchet_save(st, saved.data(), saved.size(), &saved_len) != 0 || saved_len != blob_len) __builtin_trap();
    int rc = ratchet_decrypt(st, msg, msg_len, pt.data(), pt.size(), &pt_len);
    if (rc != 0) {
        if (ratchet_save(st, after.data(), after.size(), &after_len) != 0 || after_len != saved_len ||
            memcmp(after.data(), saved.data(), saved_len) != 0)
            __builtin_trap();
    } else if (pt_len + RATCHET_OVERHEAD != msg_len) {
        __builtin_trap();
    }
    ratchet_free(st);

    size_t new_len = 0;
    pt_len = 12345;
    rc = ratchet_blob_decrypt(blob, blob_len, msg, msg_len, after.data(), after.size(), &new_len, pt.data(), pt.size(),
                              &pt_len);
    if (rc != 0 && pt_len != 0) __builtin_trap();
    return 0;
}
