/*
 * Packs a plaintext into a sealed envelope and unpacks it again under a key the caller supplies.
 * Sealing writes the clear header into the output first, then hands those same bytes to the
 * counter box as associated data. Opening decodes the header to learn the counter and salt, but
 * authenticates the bytes as they were received. No state is kept between calls.
 */
#include "envelope.h"

#include <string.h>

#include "bytes.h"
#include "crypto_core.h"
#include "ids.h"

static_assert(ENVELOPE_OVERHEAD == ENVELOPE_HEADER_SIZE + ENVELOPE_TAG_SIZE, "an envelope is header, text and tag");

void envelope_header_encode(const envelope_header *h, uint8_t *out) {
    // The order here is the wire order that the decoder repeats: 16 + 16 + 8 + 8 + 16 bytes fill
    // the 64 exactly.
    byte_writer w = byte_writer_over(out, ENVELOPE_HEADER_SIZE);
    w.put(h->conversation_id.b, ID_LEN);
    w.put(h->sender_id.b, ID_LEN);
    w.u64(h->counter);
    w.u64(h->send_time);
    w.put(h->salt, ENVELOPE_SALT_SIZE);
}

int envelope_header_decode(const uint8_t *bytes, size_t available, envelope_header *out) {
    if (!bytes || !out || available < ENVELOPE_HEADER_SIZE) return CRYPTO_AUTH;
    byte_reader r = byte_reader_over(bytes, ENVELOPE_HEADER_SIZE);
    const bool whole = r.take(out->conversation_id.b, ID_LEN) && r.take(out->sender_id.b, ID_LEN) &&
                       r.u64(&out->counter) && r.u64(&out->send_time) && r.take(out->salt, ENVELOPE_SALT_SIZE);
    return whole ? 0 : CRYPTO_AUTH;
}

int envelope_seal(const uint8_t *key32, const envelope_header *header, const void *plaintext, size_t length,
                  uint8_t *out, size_t capacity, size_t *out_length) {
    if (!key32 || !header || !out || !out_length || (!plaintext && length)) return CRYPTO_BADARG;
    // Subtracting after the first test cannot wrap, while length + 80 could for a huge length. A
    // capacity of 100 takes at most 20 bytes of plaintext.
    if (capacity < ENVELOPE_OVERHEAD || capacity - ENVELOPE_OVERHEAD < length) return CRYPTO_BADARG;
    envelope_header_encode(header, out);
    // For 20 bytes of text the ciphertext starts at 64, the tag at 84, and the total is 100.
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
    int rc =
        crypto_box_counter_open(key32, header->counter, header->salt, envelope, ENVELOPE_HEADER_SIZE,
                                envelope + ENVELOPE_HEADER_SIZE, n, envelope + length - ENVELOPE_TAG_SIZE, plaintext);
    if (rc == 0) *out_length = n;
    return rc;
}
