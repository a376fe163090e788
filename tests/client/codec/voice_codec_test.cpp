/*
 * Checks a 4-bit ADPCM voice codec and the waveform levels computed from PCM. The helpers make
 * repeatable signals, and encode and decode size their buffers by asking the codec itself, so a
 * round trip also checks that promised and written sizes agree. Separate tests cover refused
 * arguments, silence, clamping at full scale, signal to noise, and agreement with sox, which reads
 * the codes through a WAV built by wav_wrap. The waveform test compares levels with hand-picked
 * values and then with a plain loop.
 */
#include "voice_codec.h"
#include "wire_codec.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The samples come from the high 16 bits because the low bits of a linear generator modulo 2^32
// repeat after short cycles. The same seed gives the same samples on each run.
std::vector<int16_t> noise(size_t n, uint32_t seed) {
    std::vector<int16_t> v(n);
    for (auto &s : v) {
        seed = seed * 1664525u + 1013904223u;
        s = (int16_t)(seed >> 16);
    }
    return v;
}

std::vector<int16_t> sine(size_t n, double freq, double rate, double amp) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (int16_t)lround(amp * sin(2 * M_PI * freq * (double)i / rate));
    return v;
}

// Starts high: with half_period 500, samples 0 to 499 are 32767 and 500 to 999 are -32768.
// half_period must not be 0, as it divides the index.
std::vector<int16_t> square(size_t n, size_t half_period) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = ((i / half_period) & 1) ? -32768 : 32767;
    return v;
}

// EXPECT is used here and in decode because gtest's ASSERT macros return without a value, which a
// function returning a vector cannot do. A wrong size is recorded and the test goes on.
std::vector<uint8_t> encode(const std::vector<int16_t> &x) {
    std::vector<uint8_t> out(adpcm_encoded_size(x.size()));
    EXPECT_EQ(adpcm_encode(x.data(), x.size(), out.data(), out.size()), out.size());
    return out;
}

std::vector<int16_t> decode(const std::vector<uint8_t> &enc) {
    // The length comes from the count in the header, so an odd count gains no extra sample from
    // the spare half of its last byte.
    std::vector<int16_t> out(adpcm_sample_count(enc.data(), enc.size()));
    EXPECT_EQ(adpcm_decode(enc.data(), enc.size(), out.data(), out.size()), out.size());
    return out;
}

void put_le16(std::string &s, uint16_t v) {
    s.push_back((char)(v & 0xff));
    s.push_back((char)(v >> 8));
}
void put_le32(std::string &s, uint32_t v) {
    put_le16(s, (uint16_t)v);
    put_le16(s, (uint16_t)(v >> 16));
}

/* A mono IMA ADPCM WAV holding our codes as one block whose header starts the
 * decoder where ours starts (predictor 0, index 0). The block's header sample
 * comes out first, then one sample per code. n must be even. */
std::string wav_wrap(const std::vector<uint8_t> &enc, uint32_t rate) {
    uint32_t n = adpcm_sample_count(enc.data(), enc.size());
    // The codes go in unchanged: the first sample of a pair sits in the low half of its byte,
    // which is also the order IMA ADPCM uses in WAV.
    std::string codes(enc.begin() + ADPCM_HEADER_SIZE, enc.end());
    // The 6000 samples used below give 3000 code bytes, so the block is 3004 bytes long and holds
    // 6001 samples. The per-block count is a 16-bit field, which limits n to 65534.
    uint16_t block_align = (uint16_t)(4 + codes.size());
    uint16_t per_block = (uint16_t)(n + 1);
    std::string fmt, wav;
    put_le16(fmt, 0x0011);
    put_le16(fmt, 1);
    put_le32(fmt, rate);
    put_le32(fmt, (uint32_t)((uint64_t)rate * block_align / per_block));
    put_le16(fmt, block_align);
    put_le16(fmt, 4);
    put_le16(fmt, 2);
    put_le16(fmt, per_block);
    std::string data;
    put_le16(data, 0); /* predictor */
    data.push_back(0); /* step index */
    data.push_back(0);
    data += codes;
    std::string body = "WAVE";
    body += "fmt ";
    put_le32(body, (uint32_t)fmt.size());
    body += fmt;
    body += "fact";
    put_le32(body, 4);
    put_le32(body, per_block);
    body += "data";
    put_le32(body, (uint32_t)data.size());
    body += data;
    wav = "RIFF";
    // The RIFF size counts from "WAVE" onwards and leaves out the tag and the size field itself.
    put_le32(wav, (uint32_t)body.size());
    return wav + body;
}

}  // namespace

TEST(VoiceCodec, SmallLayoutsAndBounds) {
    uint8_t out[8];
    // The fill makes a header byte that the encoder failed to write show up as AA.
    memset(out, 0xAA, sizeof out);
    EXPECT_EQ(adpcm_encode(nullptr, 0, out, sizeof out), 4u);
    EXPECT_EQ(testsupport::to_hex(out, 4), "00000000");
    int16_t pcm[16];
    EXPECT_EQ(adpcm_decode(out, 4, pcm, 16), 0u); /* a count of 0 decodes to nothing */

    const int16_t three[3] = {3000, -3000, 12000};
    memset(out, 0xAA, sizeof out);
    ASSERT_EQ(adpcm_encode(three, 3, out, sizeof out), 6u);
    EXPECT_EQ(testsupport::to_hex(out, 4), "00000003");
    EXPECT_EQ(out[5] & 0xF0, 0); /* spare half of an odd count */
    EXPECT_EQ(adpcm_encode(three, 3, out, 5), 0u);
    EXPECT_EQ(adpcm_encode(nullptr, 3, out, sizeof out), 0u);
    EXPECT_EQ(adpcm_encode(three, 3, nullptr, 8), 0u);
    // The header's count has 32 bits and cannot state 2^32 samples. With a capacity of SIZE_MAX
    // the count is the only reason to refuse, and the refusal must come before the samples are
    // read, as the array holds just 3.
    EXPECT_EQ(adpcm_encode(three, (size_t)UINT32_MAX + 1, out, SIZE_MAX), 0u);
    EXPECT_EQ(adpcm_decode(out, 6, pcm, 2), 0u); /* room for fewer than n */
    EXPECT_EQ(adpcm_decode(out, 6, nullptr, 16), 0u);
    // Five bytes carry one code byte, enough for two samples, while the header says 3.
    EXPECT_EQ(adpcm_decode(out, 5, pcm, 16), 0u);
    EXPECT_EQ(adpcm_decode(out, 3, pcm, 16), 0u);

    // The count is big-endian. Ten codes take 5 bytes after the header, so 9 bytes are enough and
    // 8 are one short.
    uint8_t ten[9] = {0, 0, 0, 10, 0, 0, 0, 0, 0};
    EXPECT_EQ(adpcm_sample_count(ten, 8), 0u);
    EXPECT_EQ(adpcm_sample_count(ten, 9), 10u);
    EXPECT_EQ(adpcm_sample_count(ten, 3), 0u);
    EXPECT_EQ(adpcm_sample_count(nullptr, 9), 0u);
    EXPECT_EQ(adpcm_encoded_size(0), 4u);
    EXPECT_EQ(adpcm_encoded_size(3), 6u);
    EXPECT_EQ(adpcm_encoded_size(4), 6u);
}

TEST(VoiceCodec, SilenceStaysAtTheSmallestStep) {
    std::vector<int16_t> zeros(1001, 0);
    auto enc = encode(zeros);
    // The header is skipped because it holds the count, 1001, and so is not zero.
    for (size_t i = ADPCM_HEADER_SIZE; i < enc.size(); i++)
        ASSERT_EQ(enc[i], 0) << i;
    /* With the index stuck at 0 a lone +1 step rebuilds 0 + (7>>3) + (7>>2) = 1. */
    std::vector<int16_t> pulse(2, 0);
    pulse[1] = 1;
    auto enc2 = encode(pulse);
    EXPECT_EQ(enc2[4], 0x10); /* code 1 in the high half: only bit 0 */
    EXPECT_EQ(decode(enc2), pulse);
}

TEST(VoiceCodec, FullScaleSquareClampsWithoutWrapping) {
    auto x = square(4000, 500);
    auto y = decode(encode(x));
    ASSERT_EQ(y.size(), x.size());
    int16_t lo = 0, hi = 0;
    for (size_t i = 0; i < y.size(); i++) {
        lo = y[i] < lo ? y[i] : lo;
        hi = y[i] > hi ? y[i] : hi;
        /* Once the step has adapted, the output sits on the input's side. */
        if (i % 500 >= 100) {
            ASSERT_EQ(x[i] < 0, y[i] < 0) << i;
        }
    }
    EXPECT_EQ(lo, -32768);
    EXPECT_EQ(hi, 32767);
}

TEST(VoiceCodec, SineRoundTripSignalToNoise) {
    auto x = sine(48000, 440, 48000, 12000);
    auto y = decode(encode(x));
    ASSERT_EQ(y.size(), x.size());
    double sig = 0, err = 0;
    for (size_t i = 0; i < x.size(); i++) {
        sig += (double)x[i] * x[i];
        err += ((double)x[i] - y[i]) * ((double)x[i] - y[i]);
    }
    // 30 dB means that the signal holds 1000 times the energy of the error.
    double snr = 10 * log10(sig / err);
    EXPECT_GT(snr, 30.0) << snr;
    /* Decoding is deterministic and reproduces the same sequence twice. */
    EXPECT_EQ(decode(encode(x)), y);
}

/* sox's IMA ADPCM decoder, reading a WAV that wraps our codes, gives exactly
 * our samples. */
TEST(VoiceCodec, DecodingMatchesSoxBitForBit) {
    struct Case {
        const char *name;
        std::vector<int16_t> pcm;
    } cases[] = {
        {"noise", noise(6000, 7)},
        {"sine", sine(6000, 1000, 48000, 20000)},
        {"square", square(6000, 300)},
        {"quiet", sine(6000, 50, 8000, 40)},
    };
    testsupport::TempDir dir;
    for (auto &c : cases) {
        auto enc = encode(c.pcm);
        auto ours = decode(enc);
        std::string wav = dir.file(std::string(c.name) + ".wav"), raw = dir.file(std::string(c.name) + ".raw");
        ASSERT_TRUE(testsupport::write_file(wav, wav_wrap(enc, 48000)));
        std::string out;
        ASSERT_EQ(testsupport::run_command(
                      {"sox", "-V1", wav, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", raw}, "", &out),
                  0)
            << c.name;
        std::string pcm = testsupport::read_file(raw);
        // One block gives 6001 samples of 2 bytes, so 12002 bytes are expected.
        ASSERT_EQ(pcm.size(), 2 * (ours.size() + 1)) << c.name;
        std::vector<int16_t> theirs(ours.size() + 1);
        // The bytes are joined low first, as -L asked for. They pass through uint8_t because a
        // negative char would spread its sign over the upper bits.
        for (size_t i = 0; i < theirs.size(); i++)
            theirs[i] = (int16_t)((uint8_t)pcm[2 * i] | ((uint8_t)pcm[2 * i + 1] << 8));
        EXPECT_EQ(theirs[0], 0) << c.name; /* the block header's own sample */
        theirs.erase(theirs.begin());
        EXPECT_EQ(theirs, ours) << c.name;
    }
}

TEST(VoiceCodec, Waveform) {
    // With fewer samples than levels asked for, each sample gets its own level: 50 come back, not
    // 100.
    std::vector<int16_t> x(50, 0);
    x[0] = -32768;
    x[1] = 32767;
    x[2] = 128;
    x[3] = 127;
    x[4] = -129;
    uint8_t levels[100];
    ASSERT_EQ(voice_waveform(x.data(), x.size(), levels, 100), 50u);
    // A level is the magnitude shifted right by 7. 32768 >> 7 would be 256, so full scale is held
    // at 255; 128 gives 1 and 127 gives 0.
    EXPECT_EQ(levels[0], 255);
    EXPECT_EQ(levels[1], 255);
    EXPECT_EQ(levels[2], 1);
    EXPECT_EQ(levels[3], 0);
    EXPECT_EQ(levels[4], 1);
    EXPECT_EQ(voice_waveform(x.data(), 0, levels, 100), 0u);
    EXPECT_EQ(voice_waveform(x.data(), 50, levels, 0), 0u);
    EXPECT_EQ(voice_waveform(nullptr, 50, levels, 100), 0u);
    EXPECT_EQ(voice_waveform(x.data(), 50, nullptr, 100), 0u);

    /* The eight-lane search equals a plain per-sample maximum, for bucket
     * sizes around the lane width and lengths that do not divide evenly. */
    for (size_t n : {101u, 799u, 800u, 1003u, 48000u}) {
        auto y = noise(n, (uint32_t)n);
        for (auto &s : y)
            s = (int16_t)(s / 3);
        // Division by 3 keeps the noise within 10922, so this sample alone sets its bucket's peak.
        // Its magnitude, 32768, does not fit in int16_t, which a search in 16-bit lanes has to
        // handle.
        y[n / 2] = -32768;
        ASSERT_EQ(voice_waveform(y.data(), n, levels, 100), 100u);
        for (size_t k = 0; k < 100; k++) {
            // Bucket edges are rounded down, so sizes differ by at most one: 799 samples give
            // buckets of 7 or 8, and 101 samples give 1 or 2.
            size_t start = k * n / 100, end = (k + 1) * n / 100;
            if (end < start + 1) end = start + 1;
            int peak = 0;
            for (size_t i = start; i < end; i++)
                peak = abs(y[i]) > peak ? abs(y[i]) : peak;
            ASSERT_EQ(levels[k], peak >= 32768 ? 255 : peak >> 7) << n << " " << k;
        }
    }
}
