/* Blob encryption and decryption of 64 MiB against the floor it is built
 * on: one raw ChaCha20-Poly1305 pass plus one BLAKE2b-512 pass over the same
 * bytes, measured in the same run. */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <string.h>

#include <vector>

#include "crypto_blob.h"

namespace {

// Times encryption and decryption of one 64 MiB buffer, each beside a bare cipher and digest loop
// over as many bytes. The four benchmarks share one Data object, built on first use and fetched
// before their timed loops, so its set-up is not measured. BM_BlobDecrypt opens the sealed buffer
// with the count and digest stored by the constructor, while BM_BlobEncrypt rewrites that same
// buffer. This holds together only while equal key, salt, id and plaintext give equal sealed
// bytes.
const size_t SIZE = 64u << 20;

struct Data {
    std::vector<uint8_t> plain, sealed, out;
    uint8_t key[32], salt[16], id[16], digest[64];
    uint32_t count = 0;
    Data() : plain(SIZE), sealed(blob_sealed_size(SIZE)), out(SIZE + 64) {
        // The shifted term makes successive 4096-byte stretches differ: plain[0] is 0, while
        // plain[4096] is 1, because 4096 * 131 is a multiple of 256 and only i >> 12 adds to it.
        for (size_t i = 0; i < SIZE; i++)
            plain[i] = (uint8_t)(i * 131 + (i >> 12));
        memset(key, 7, 32);
        memset(salt, 8, 16);
        memset(id, 9, 16);
        size_t n;
        blob_encrypt(key, salt, id, plain.data(), SIZE, sealed.data(), sealed.size(), &n, &count, digest);
    }
};

Data &data() {
    static Data d;
    return d;
}

void BM_BlobEncrypt(benchmark::State &st) {
    Data &d = data();
    for (auto _ : st) {
        size_t n;
        uint32_t count;
        uint8_t digest[64];
        if (blob_encrypt(d.key, d.salt, d.id, d.plain.data(), SIZE, d.sealed.data(), d.sealed.size(), &n, &count,
                         digest) != 0)
            st.SkipWithError("blob_encrypt failed");
        benchmark::DoNotOptimize(d.sealed.data());
    }
    // Counts plaintext bytes, as the other loops do, so that the four rates can be compared
    // directly.
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)SIZE);
}

void BM_BlobDecrypt(benchmark::State &st) {
    Data &d = data();
    for (auto _ : st) {
        size_t n;
        if (blob_decrypt(d.key, d.salt, d.id, d.sealed.data(), d.sealed.size(), d.count, d.digest, d.out.data(),
                         d.out.size(), &n) != 0)
            st.SkipWithError("blob_decrypt failed");
        benchmark::DoNotOptimize(d.out.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)SIZE);
}

/* One AEAD pass (encrypt or decrypt) over the whole buffer, then BLAKE2b-512. */
void raw_floor(benchmark::State &st, int encrypt) {
    Data &d = data();
    static const uint8_t nonce[12] = {0};
    for (auto _ : st) {
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        int len = 0;
        uint8_t tag[16] = {0};
        EVP_CipherInit_ex(c, EVP_chacha20_poly1305(), nullptr, d.key, nonce, encrypt);
        EVP_CipherUpdate(c, d.out.data(), &len, d.plain.data(), (int)SIZE);
        if (!encrypt) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        // Update has set len to SIZE, so Final is pointed just past the output; a stream cipher
        // has no held-back block to write there.
        EVP_CipherFinal_ex(c, d.out.data() + len, &len);
        if (encrypt) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        EVP_CIPHER_CTX_free(c);
        uint8_t digest[64];
        unsigned dl = 0;
        // The digest runs over the input when encrypting and over the cipher's output when
        // decrypting.
        EVP_Digest(encrypt ? d.plain.data() : d.out.data(), SIZE, digest, &dl, EVP_blake2b512(), nullptr);
        benchmark::DoNotOptimize(digest);
        benchmark::DoNotOptimize(tag);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)SIZE);
}

void BM_RawSealFloor(benchmark::State &st) { raw_floor(st, 1); }
void BM_RawOpenFloor(benchmark::State &st) { raw_floor(st, 0); }

}  // namespace

BENCHMARK(BM_RawSealFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BlobEncrypt)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawOpenFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BlobDecrypt)->Unit(benchmark::kMillisecond)->MinTime(2.0);
