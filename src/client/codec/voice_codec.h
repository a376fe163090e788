/* Voice messages: mono 16-bit PCM as IMA ADPCM, four bits per sample behind a
 * big-endian 32-bit sample count, and the small waveform of levels that the
 * chat view draws without fetching the audio. No framing, no stored
 * predictor: every recording starts from predictor 0 and step index 0.
 * Stateless; failures return 0. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#define ADPCM_HEADER_SIZE 4
#define VOICE_WAVEFORM_MAX 100

/* ceil(n / 2) + 4. */
size_t adpcm_encoded_size(size_t n);

/* Encodes n samples into out; returns the encoded size, or 0 when out is
 * missing, samples are missing with n > 0, n does not fit 32 bits or the
 * capacity is too small. n = 0 writes only the count and returns 4. */
size_t adpcm_encode(const int16_t *samples, size_t n, uint8_t *out, size_t capacity);

/* The count in the header, or 0 when the data is missing or shorter than the
 * header or than the count needs. */
uint32_t adpcm_sample_count(const uint8_t *data, size_t length);

/* Decodes into out (capacity in samples); returns the samples written, or 0
 * for missing or short data, a count of 0, or too little room. */
[[nodiscard]] size_t adpcm_decode(const uint8_t *data, size_t length, int16_t *out, size_t capacity);

/* min(buckets, n) levels of 0..255 (largest |sample| >> 7 per bucket); 0 when
 * an argument is missing or n or buckets is 0. */
size_t voice_waveform(const int16_t *samples, size_t n, uint8_t *levels, size_t buckets);
