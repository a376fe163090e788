/*
 * Turns 16-bit samples into four-bit codes and back, and reduces a recording to peak levels. The
 * encoder quantises a sample against the running state, then feeds the code to adpcm_step; the
 * decoder runs the same step on the same codes, so both hold equal state after each sample. That
 * state lives within one call and starts at zero, so a recording is coded whole, from its first
 * sample. The waveform part reads raw samples and shares no state with the codec.
 */
#include "voice_codec.h"

#include "bytes.h"

namespace {

// Indexed by the state's index, which adpcm_step clamps to 0..88; changing an entry makes
// recordings already encoded decode differently.
const int16_t kStepTable[89] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

const int8_t kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

struct adpcm_state {
    int32_t predictor = 0;
    int32_t index = 0;
};

/* Applies one code to the state; the encoder and decoder share it so that
 * both follow exactly the same predictor sequence. */
inline int16_t adpcm_step(adpcm_state &st, unsigned code) {
    int32_t step = kStepTable[st.index];
    // At index 8 the step is 16, so code 5 moves the predictor by 2 + 16 + 4 = 22 and the index to
    // 12, where the step is 23.
    int32_t v = step >> 3;
    if (code & 4) v += step;
    if (code & 2) v += step >> 1;
    if (code & 1) v += step >> 2;
    int32_t p = (code & 8) ? st.predictor - v : st.predictor + v;
    if (p > 32767) p = 32767;
    if (p < -32768) p = -32768;
    st.predictor = p;
    int32_t i = st.index + kIndexTable[code & 15];
    st.index = i < 0 ? 0 : (i > 88 ? 88 : i);
    return (int16_t)p;
}

// Leaves the state alone, so the caller must pass the code to adpcm_step before the next sample.
// From a fresh state (step 7), x = -10 sets the sign bit, then 10 >= 7 and 3 >= 3 hold: code 14,
// which moves the predictor to exactly -10. A jump too large for one code is left for later
// samples to catch up.
inline unsigned adpcm_quantise(const adpcm_state &st, int32_t x) {
    int32_t step = kStepTable[st.index];
    int32_t d = x - st.predictor;
    unsigned code = 0;
    if (d < 0) {
        code = 8;
        d = -d;
    }
    if (d >= step) {
        code |= 4;
        d -= step;
    }
    if (d >= (step >> 1)) {
        code |= 2;
        d -= step >> 1;
    }
    if (d >= (step >> 2)) code |= 1;
    return code;
}

}  // namespace

size_t adpcm_encoded_size(size_t n) { return n / 2 + (n & 1) + ADPCM_HEADER_SIZE; }

size_t adpcm_encode(const int16_t *samples, size_t n, uint8_t *out, size_t capacity) {
    if (!out || (!samples && n > 0) || n > UINT32_MAX) return 0;
    size_t size = adpcm_encoded_size(n);
    if (capacity < size) return 0;
    be_put32(out, (uint32_t)n);
    uint8_t *codes = out + ADPCM_HEADER_SIZE;
    adpcm_state st;
    for (size_t k = 0; k + 1 < n; k += 2) {
        // The earlier sample takes the low four bits; adpcm_decode unpacks in that order.
        unsigned lo = adpcm_quantise(st, samples[k]);
        adpcm_step(st, lo);
        unsigned hi = adpcm_quantise(st, samples[k + 1]);
        adpcm_step(st, hi);
        codes[k / 2] = (uint8_t)(lo | (hi << 4));
    }
    if (n & 1) {
        unsigned lo = adpcm_quantise(st, samples[n - 1]);
        adpcm_step(st, lo);
        codes[n / 2] = (uint8_t)lo;
    }
    return size;
}

uint32_t adpcm_sample_count(const uint8_t *data, size_t length) {
    if (!data || length < ADPCM_HEADER_SIZE) return 0;
    uint32_t n = be_get32(data);
    // adpcm_decode relies on this check to keep its reads inside data; extra bytes after the codes
    // are accepted and ignored.
    if (length < adpcm_encoded_size(n)) return 0;
    return n;
}

size_t adpcm_decode(const uint8_t *data, size_t length, int16_t *out, size_t capacity) {
    uint32_t n = adpcm_sample_count(data, length);
    if (n == 0 || !out || capacity < n) return 0;
    const uint8_t *codes = data + ADPCM_HEADER_SIZE;
    adpcm_state st;
    size_t k = 0;
    for (; k + 1 < n; k += 2) {
        uint8_t b = codes[k / 2];
        out[k] = adpcm_step(st, b & 15u);
        out[k + 1] = adpcm_step(st, b >> 4);
    }
    if (k < n) out[k] = adpcm_step(st, codes[k / 2] & 15u);
    return n;
}

namespace {

/* Largest |sample| of a run, eight lanes at a time so the compiler can keep
 * the loop in vector registers; the tail is handled one by one. */
int32_t peak_of(const int16_t *s, size_t count) {
    int32_t lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (size_t j = 0; j < 8; j++) {
            int32_t a = s[i + j];
            a = a < 0 ? -a : a;
            lane[j] = a > lane[j] ? a : lane[j];
        }
    }
    int32_t peak = 0;
    for (int j = 0; j < 8; j++)
        peak = lane[j] > peak ? lane[j] : peak;
    for (; i < count; i++) {
        int32_t a = s[i];
        a = a < 0 ? -a : a;
        peak = a > peak ? a : peak;
    }
    return peak;
}

}  // namespace

size_t voice_waveform(const int16_t *samples, size_t n, uint8_t *levels, size_t buckets) {
    if (!samples || !levels || n == 0 || buckets == 0) return 0;
    size_t m = buckets < n ? buckets : n;
    for (size_t k = 0; k < m; k++) {
        /* k * n fits easily: n is a sample count and m is small, but keep the
         * products in unsigned __int128 so no length can overflow them. */
        size_t start = (size_t)((unsigned __int128)k * n / m);
        // The next bucket starts by the same formula, so no sample is skipped or counted twice: n
        // = 10 in 4 buckets cuts at 0, 2, 5, 7, 10.
        size_t end = (size_t)((unsigned __int128)(k + 1) * n / m);
        if (end < start + 1) end = start + 1;
        if (end > n) end = n;
        int32_t peak = peak_of(samples + start, end - start);
        // Only a sample of -32768 peaks at 32768, whose shift gives 256 and would become 0 in a
        // byte.
        levels[k] = peak >= 32768 ? 255 : (uint8_t)(peak >> 7);
    }
    return m;
}
