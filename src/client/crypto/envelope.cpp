#include "envelope.h"

#include <string.h>

#include "bytes.h"
#include "crypto_core.h"

void envelope_header_encode(const envelope_header *h, uint8_t *out) {
    memcpy(out, h->conversation_id, 16);
    memcpy(out + 16, h->sender_id, 16);
    be_put64(out + 32, h->counter);
    be_put64(out + 40, h->send_time);
    memcpy(out + 48, h->salt, 16);
}

int envelope_header_decode(const uint8_t *bytes, size_t available, envelope_header *out) {
    if (!bytes || !out || available < ENVELOPE_HEADER_SIZE) return CRYPTO_AUTH;
    memcpy(out->conversation_id, bytes, 16);
    memcpy(out->sender_id, bytes + 16, 16);
    out->counter = be_get64(bytes + 32);
    out->send_time = be_get64(bytes + 40);
    memcpy(out->salt, bytes + 48, 16);
    return 0;
}

int envelope_seal(const uint8_t *key32, const envelope_header *header, const void *plaintext, size_t length,
                  uint8_t *out, size_t capacity, size_t *out_length) {
    if (!key32 || !header || !out || !out_length || (!plaintext && length)) return CRYPTO_BADARG;
    if (capacity < ENVELOPE_OVERHEAD || capacity - ENVELOPE_OVERHEAD < length) return CRYPTO_BADARG;
    envelope_header_encode(header, out);
    int rc = crypto_box_counter_seal(key32, header->counter, header->salt, out, ENVELOPE_HEADER_SIZE, plaintext, length,
                                     out + ENVELOPE_HEADER_SIZE, out + ENVELOPE_HEADER_SIZE + length);
    if (rc == 0) *out_length = length + ENVELOPE_OVERHEAD;
    return rc;
}

int envelope_open(const uint8_t *key32, const uint8_t *envelope, size_t length, envelope_header *header,
                  uint8_t *plaintext, size_t capacity, size_t *out_length) {
    if (!key32 || !envelope || !header || !out_length) return CRYPTO_BADARG;
    if (length < ENVELOPE_OVERHEAD) return CRYPTO_BADARG;
    if (envelope_header_decode(envelope, length, header) != 0) return CRYPTO_BADARG;
    size_t n = length - ENVELOPE_OVERHEAD;
    if (capacity < n || (!plaintext && n)) return CRYPTO_BADARG;
    int rc = crypto_box_counter_open(key32, header->counter, header->salt, envelope, ENVELOPE_HEADER_SIZE,
                                     envelope + ENVELOPE_HEADER_SIZE, n, envelope + length - 16, plaintext);
    if (rc == 0) *out_length = n;
    return rc;
}
