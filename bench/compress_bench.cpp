/* zlib / LZ4 framing against the libraries called directly, same data. */
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "q_lz4.h"
#include "q_zlib.h"

namespace {

/* 1 MiB of message-like text: words from a small vocabulary with numbers. */
const std::string &sample() {
    // The lambda runs once, on the first call, and each later call returns the same string, so
    // both sides of a comparison work on identical bytes.
    static std::string s = [] {
        const char *words[] = {"hello", "message", "delivered", "the",      "ok",      "see",      "you",    "tomorrow",
                               "at",    "photo",   "voice",     "{\"id\":", "\"ts\":", "reaction", "thanks", "!"};
        // The fixed seed, with plain remainders instead of a library distribution, gives the same
        // text on every run, which keeps results comparable between runs.
        std::mt19937 rng(9);
        std::string out;
        while (out.size() < (1u << 20)) {
            out += words[rng() % 16];
            // About one word in seven is followed by a number from 0 to 99999 and no space; the
            // others are followed by a single space.
            out += (rng() % 7 == 0) ? std::to_string(rng() % 100000) : " ";
        }
        // The loop stops only after reaching the target and may overshoot it by part of a word or
        // number, so the text is cut to exactly 1048576 bytes.
        out.resize(1u << 20);
        return out;
    }();
    return s;
}

// Copies the sample into a new Q_STR that the caller must release with _free_qstr. The buffer has
// one byte more than the text, and written counts the text alone.
Q_STR *sample_qstr() {
    const std::string &s = sample();
    Q_STR *q = new_qstr(s.size() + 1);
    memcpy(q->data, s.data(), s.size());
    q->written = s.size();
    return q;
}

void BM_zip_qstr(benchmark::State &state) {
    set_log_verbosity(LOG_ERR);
    Q_STR *src = sample_qstr();
    for (auto _ : state) {
        Q_STR *z = zip_qstr(src);
        benchmark::DoNotOptimize(z);
        // Each pass makes a new result, so it is freed inside the loop; its allocation and release
        // are part of the measured time.
        _free_qstr(&z);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)src->written);
    _free_qstr(&src);
}

void BM_compress2(benchmark::State &state) {
    const std::string &s = sample();
    // The output starts four bytes into the buffer, so four are added here and taken off again in
    // n, leaving compress2 the full compressBound capacity.
    std::vector<unsigned char> out(compressBound(s.size()) + 4);
    for (auto _ : state) {
        // compress2 reads n as the capacity and overwrites it with the compressed length, so it
        // must be set again on every pass.
        uLongf n = out.size() - 4;
        compress2(out.data() + 4, &n, (const Bytef *)s.data(), s.size(), Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
}

void BM_unzip_qstr(benchmark::State &state) {
    set_log_verbosity(LOG_ERR);
    Q_STR *src = sample_qstr();
    Q_STR *z = zip_qstr(src);
    for (auto _ : state) {
        Q_STR *u = unzip_qstr(z);
        benchmark::DoNotOptimize(u);
        _free_qstr(&u);
    }
    // The rate is based on the unpacked size, not on the size of z, which is why src is kept until
    // after the loop.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)src->written);
    _free_qstr(&z);
    _free_qstr(&src);
}

void BM_uncompress(benchmark::State &state) {
    const std::string &s = sample();
    std::vector<unsigned char> packed(compressBound(s.size()));
    uLongf plen = packed.size();
    compress2(packed.data(), &plen, (const Bytef *)s.data(), s.size(), Z_DEFAULT_COMPRESSION);
    for (auto _ : state) {
        std::vector<unsigned char> out(s.size() + 1); /* the framed reader allocates too */
        // This is the capacity going in and the unpacked length coming out, so it too is reset on
        // each pass.
        uLongf n = s.size() + 1;
        uncompress(out.data(), &n, packed.data(), plen);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
}

void BM_zip4_qstr(benchmark::State &state) {
    set_log_verbosity(LOG_ERR);
    Q_STR *src = sample_qstr();
    for (auto _ : state) {
        Q_STR *z = zip4_qstr(src);
        benchmark::DoNotOptimize(z);
        _free_qstr(&z);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)src->written);
    _free_qstr(&src);
}

void BM_LZ4_compress_default(benchmark::State &state) {
    const std::string &s = sample();
    for (auto _ : state) {
        // For the 1048576-byte sample LZ4_compressBound gives 1048576 + 4112 + 16 = 1052704, and
        // the buffer is four bytes larger. It is allocated inside the loop, unlike the one in
        // BM_compress2.
        std::vector<char> out((size_t)LZ4_compressBound((int)s.size()) + 4);
        int n = LZ4_compress_default(s.data(), out.data() + 4, (int)s.size(), (int)out.size() - 4);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
}

void BM_unzip4_qstr(benchmark::State &state) {
    set_log_verbosity(LOG_ERR);
    Q_STR *src = sample_qstr();
    Q_STR *z = zip4_qstr(src);
    for (auto _ : state) {
        Q_STR *u = unzip4_qstr(z);
        benchmark::DoNotOptimize(u);
        _free_qstr(&u);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)src->written);
    _free_qstr(&z);
    _free_qstr(&src);
}

void BM_LZ4_decompress_safe(benchmark::State &state) {
    const std::string &s = sample();
    std::vector<char> packed((size_t)LZ4_compressBound((int)s.size()));
    // Packing happens once, before timing; plen is the real packed length, which the decoder needs
    // because the vector is larger than that.
    int plen = LZ4_compress_default(s.data(), packed.data(), (int)s.size(), (int)packed.size());
    for (auto _ : state) {
        std::vector<char> out(s.size() + 1);
        int n = LZ4_decompress_safe(packed.data(), out.data(), plen, (int)s.size());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
}

}  // namespace

BENCHMARK(BM_zip_qstr);
BENCHMARK(BM_compress2);
BENCHMARK(BM_unzip_qstr);
BENCHMARK(BM_uncompress);
BENCHMARK(BM_zip4_qstr);
BENCHMARK(BM_LZ4_compress_default);
BENCHMARK(BM_unzip4_qstr);
BENCHMARK(BM_LZ4_decompress_safe);
