/* IMA ADPCM over 60 s of 48 kHz speech-like audio: samples per second for
 * encoding, decoding and the 100-level waveform. */
#include <benchmark/benchmark.h>
#include <math.h>

#include <vector>

#include "voice_codec.h"

namespace {

// 2,880,000 samples, or 5,760,000 bytes of 16-bit PCM; all three benchmarks use this length, so
// their rates compare directly.
const size_t kSamples = 60 * 48000;

// Built on the first call and then shared; each benchmark calls it before its timed loop, so
// synthesis stays out of the results.
const std::vector<int16_t> &audio() {
    static std::vector<int16_t> v = [] {
        std::vector<int16_t> s(kSamples);
        // The fixed seed gives the same noise on every run.
        uint32_t seed = 1;
        for (size_t i = 0; i < kSamples; i++) {
            seed = seed * 1664525u + 1013904223u;
            double t = (double)i / 48000.0;
            double env = 0.5 + 0.5 * sin(2 * M_PI * 3 * t);
            // The cast stays in range: the envelope runs from 0 to 1, the tones reach at most
            // 12000 and the noise, divided by 64, lies between -512 and 511.
            s[i] = (int16_t)(env * (9000 * sin(2 * M_PI * 220 * t) + 3000 * sin(2 * M_PI * 1330 * t)) +
                             (int16_t)(seed >> 16) / 64);
        }
        return s;
    }();
    return v;
}

void BM_AdpcmEncode60s(benchmark::State &st) {
    const auto &pcm = audio();
    std::vector<uint8_t> out(adpcm_encoded_size(kSamples));
    for (auto _ : st)
        benchmark::DoNotOptimize(adpcm_encode(pcm.data(), kSamples, out.data(), out.size()));
    st.SetItemsProcessed(st.iterations() * kSamples);
}
BENCHMARK(BM_AdpcmEncode60s)->Unit(benchmark::kMillisecond);

void BM_AdpcmDecode60s(benchmark::State &st) {
    const auto &pcm = audio();
    std::vector<uint8_t> enc(adpcm_encoded_size(kSamples));
    // Encoded once before the loop, so only decoding is timed.
    adpcm_encode(pcm.data(), kSamples, enc.data(), enc.size());
    std::vector<int16_t> out(kSamples);
    for (auto _ : st)
        benchmark::DoNotOptimize(adpcm_decode(enc.data(), enc.size(), out.data(), out.size()));
    st.SetItemsProcessed(st.iterations() * kSamples);
}
BENCHMARK(BM_AdpcmDecode60s)->Unit(benchmark::kMillisecond);

void BM_Waveform60s(benchmark::State &st) {
    const auto &pcm = audio();
    uint8_t levels[100];
    for (auto _ : st)
        benchmark::DoNotOptimize(voice_waveform(pcm.data(), kSamples, levels, 100));
    st.SetItemsProcessed(st.iterations() * kSamples);
}
BENCHMARK(BM_Waveform60s)->Unit(benchmark::kMillisecond);

}  // namespace
