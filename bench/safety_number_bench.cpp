/* A 64-member group safety number against raw SHA-512 of the same input
 * volume (64 x 5,200 small digests plus the final one). */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "safety_number.h"

namespace {

// Each member has a 32-byte key and a 16-byte id, cut from two flat arrays. The bytes follow a
// fixed pattern modulo 256: member 1's key starts at keys[32], which is 416 - 256 = 160.
void BM_group_safety_number_64(benchmark::State &state) {
    std::vector<uint8_t> keys(64 * 32), ids(64 * 16);
    for (size_t i = 0; i < keys.size(); i++)
        keys[i] = (uint8_t)(i * 13);
    for (size_t i = 0; i < ids.size(); i++)
        ids[i] = (uint8_t)(i * 7);
    safety_member m[64];
    // These are pointers into the vectors, which must not be resized while m is in use.
    for (int i = 0; i < 64; i++)
        m[i] = {&keys[i * 32], &ids[i * 16]};
    char out[SAFETY_NUMBER_SIZE];
    for (auto _ : state)
        benchmark::DoNotOptimize(safety_number_group(m, 64, out));
}
BENCHMARK(BM_group_safety_number_64)->Unit(benchmark::kMillisecond);

void BM_raw_sha512_same_volume(benchmark::State &state) {
    uint8_t buf[96] = {1}, h[64];
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const EVP_MD *md = EVP_sha512();
    for (auto _ : state) {
        for (int m = 0; m < 64; m++) {
            for (int i = 0; i < 5200; i++) {
                unsigned int n;
                EVP_DigestInit_ex(ctx, md, nullptr);
                // Both 48 and 96 bytes fit, with padding, into one 128-byte SHA-512 block, so
                // every digest costs one compression.
                EVP_DigestUpdate(ctx, buf, i == 0 ? 48 : 96);
                EVP_DigestFinal_ex(ctx, h, &n);
                // Feeding a digest byte into the next input chains the rounds, so none can be
                // skipped.
                buf[0] = h[0];
            }
        }
        benchmark::DoNotOptimize(h);
    }
    EVP_MD_CTX_free(ctx);
}
BENCHMARK(BM_raw_sha512_same_volume)->Unit(benchmark::kMillisecond);

}  // namespace
