/* The OpenSSL wrappers and crypto core against raw OpenSSL in the same run. */
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include <openssl/evp.h>

#include "crypto_core.h"
#include "q_digest.h"
#include "q_ecc.h"

namespace {

// Measures the project's AEAD, X25519 and Ed25519 calls, each but the counter box paired with a
// loop that calls OpenSSL's EVP interface directly. Keys, inputs and signatures are prepared
// before the timed loops, so only the operation under test and its per-call set-up count. The
// wrappers report success as 0 and the EVP calls as 1, hence the opposite checks in the two halves
// of a pair. Key pairs for the raw loops also come from the wrappers, so both sides use the same
// raw key formats.
const unsigned char KEY[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char IV[12] = {0};

void BM_Aead_Wrapper(benchmark::State &state) {
    size_t n = (size_t)state.range(0);
    std::vector<unsigned char> in(n, 0x42), out(n);
    unsigned char tag[16];
    for (auto _ : state) {
        // KEY and IV stay the same on every pass and there is no associated data, so the cost
        // depends on the message length alone.
        if (q_aead_chacha20poly1305_encrypt(KEY, IV, 12, nullptr, 0, in.data(), n, out.data(), tag) != 0)
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(BM_Aead_Wrapper)->Arg(64)->Arg(1024)->Arg(4096)->Arg(65536);

/* Raw EVP as a tuned caller would use it: one context and one fetched
 * cipher kept across messages, re-keyed per message. */
void BM_Aead_RawEvp(benchmark::State &state) {
    size_t n = (size_t)state.range(0);
    std::vector<unsigned char> in(n, 0x42), out(n + 16);
    unsigned char tag[16];
    // Fetching the cipher once up front spares the loop a provider lookup for each message.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Binds only the cipher to the context. The later call with a null cipher keeps that choice
    // and sets a new key and nonce.
    EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        int len = 0, fin = 0;
        // The order matters: init resets the state for a new message, update encrypts, final
        // completes the tag, and only then can GET_TAG read it.
        if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, KEY, IV) != 1 ||
            EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), (int)n) != 1 ||
            EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1)
            state.SkipWithError("raw encrypt failed");
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    // A fetched cipher is reference counted and belongs to the caller, so it must be released as
    // well as the context.
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(BM_Aead_RawEvp)->Arg(64)->Arg(1024)->Arg(4096)->Arg(65536);

void BM_CounterBoxSeal4K(benchmark::State &state) {
    std::vector<unsigned char> in(4096, 0x42), out(4096);
    unsigned char salt[16] = {9}, tag[16];
    uint64_t ctr = 0;
    for (auto _ : state) {
        // The counter goes up with every message, so successive seals get different counter values
        // under the same key and salt. It starts at 0 again each time the library calls this
        // function.
        if (crypto_box_counter_seal(KEY, ctr++, salt, nullptr, 0, in.data(), in.size(), out.data(), tag) != 0)
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}
BENCHMARK(BM_CounterBoxSeal4K);

void BM_X25519Derive_Wrapper(benchmark::State &state) {
    // The peer's private half is needed only to make its public key; the derive uses priv and
    // peer.
    unsigned char priv[32], pub[32], peer_priv[32], peer[32], shared[32];
    q_x25519_keypair(priv, pub);
    q_x25519_keypair(peer_priv, peer);
    for (auto _ : state) {
        if (q_x25519_derive(priv, peer, shared) != 0) state.SkipWithError("derive failed");
        benchmark::DoNotOptimize(shared);
    }
}
BENCHMARK(BM_X25519Derive_Wrapper);

/* Raw: keys decoded once, one derive context set up once (as openssl speed). */
void BM_X25519Derive_Raw(benchmark::State &state) {
    unsigned char priv[32], pub[32], peer_priv[32], peer[32], shared[32];
    q_x25519_keypair(priv, pub);
    q_x25519_keypair(peer_priv, peer);
    EVP_PKEY *own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
    EVP_PKEY *other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, nullptr);
    EVP_PKEY_derive_init(ctx);
    // The peer can be set only after derive_init. Both calls stay outside the loop, so a pass
    // consists of the derive itself.
    EVP_PKEY_derive_set_peer(ctx, other);
    for (auto _ : state) {
        // EVP_PKEY_derive takes the buffer size in len and writes back the secret's length, so it
        // is set before each call.
        size_t len = 32;
        if (EVP_PKEY_derive(ctx, shared, &len) != 1) state.SkipWithError("raw derive failed");
        benchmark::DoNotOptimize(shared);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(other);
    EVP_PKEY_free(own);
}
BENCHMARK(BM_X25519Derive_Raw);

/* As the ratchet uses X25519: a fresh private key for every derive (its
 * public key at hand), so nothing can be cached. */
void BM_X25519DeriveFreshKey_Wrapper(benchmark::State &state) {
    // A ring of 64 keys made before timing keeps key generation out of the result. Each key comes
    // round again only after 63 others have been used.
    const int kKeys = 64;
    unsigned char priv[kKeys][32], pub[kKeys][32], peer_priv[32], peer[32], shared[32];
    for (int i = 0; i < kKeys; i++)
        q_x25519_keypair(priv[i], pub[i]);
    q_x25519_keypair(peer_priv, peer);
    int i = 0;
    for (auto _ : state) {
        // Passes the public key made together with priv[i]; the two arrays must be read at the
        // same index.
        if (q_x25519_derive_pair(priv[i], pub[i], peer, shared) != 0) state.SkipWithError("derive failed");
        benchmark::DoNotOptimize(shared);
        // Steps through the ring: after index 63, (63 + 1) % 64 returns to 0.
        i = (i + 1) % kKeys;
    }
}
BENCHMARK(BM_X25519DeriveFreshKey_Wrapper);

/* Raw, fresh key every call: import the private key from its raw bytes (the
 * cheapest raw import, which computes the public key), derive. */
void BM_X25519DeriveFreshKey_Raw(benchmark::State &state) {
    const int kKeys = 64;
    unsigned char priv[kKeys][32], pub[kKeys][32], peer_priv[32], peer[32], shared[32];
    for (int i = 0; i < kKeys; i++)
        q_x25519_keypair(priv[i], pub[i]);
    q_x25519_keypair(peer_priv, peer);
    // The peer's key is the same for all passes, so it is decoded once and only the private key's
    // import is timed.
    EVP_PKEY *other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32);
    int i = 0;
    for (auto _ : state) {
        EVP_PKEY *own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv[i], 32);
        // A context is tied to the key it was created with, so a new private key needs a new
        // context. Both are freed at the end of each pass.
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, nullptr);
        size_t len = 32;
        if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, other) != 1 ||
            EVP_PKEY_derive(ctx, shared, &len) != 1)
            state.SkipWithError("raw derive failed");
        benchmark::DoNotOptimize(shared);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(own);
        i = (i + 1) % kKeys;
    }
    EVP_PKEY_free(other);
}
BENCHMARK(BM_X25519DeriveFreshKey_Raw);

// The first byte is 7 and the other 63 are zero; signing and verifying share this message.
const unsigned char MSG[64] = {7};

void BM_Ed25519Sign_Wrapper(benchmark::State &state) {
    unsigned char seed[32], pub[32], sig[64];
    q_ed25519_keypair(seed, pub);
    for (auto _ : state) {
        if (q_ed25519_sign(seed, MSG, sizeof(MSG), sig) != 0) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_Ed25519Sign_Wrapper);

/* Raw: key decoded once, one digest context re-initialised per message. */
void BM_Ed25519Sign_Raw(benchmark::State &state) {
    unsigned char seed[32], pub[32], sig[64];
    q_ed25519_keypair(seed, pub);
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    for (auto _ : state) {
        // The length is the buffer's capacity on input and the signature's length on output. An
        // Ed25519 signature is 64 bytes.
        size_t len = 64;
        // The digest argument is null because Ed25519 does its own hashing, and OpenSSL takes the
        // message for it in the one-shot EVP_DigestSign call.
        if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) != 1 ||
            EVP_DigestSign(md, sig, &len, MSG, sizeof(MSG)) != 1)
            state.SkipWithError("raw sign failed");
        benchmark::DoNotOptimize(sig);
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
}
BENCHMARK(BM_Ed25519Sign_Raw);

void BM_Ed25519Verify_Wrapper(benchmark::State &state) {
    unsigned char seed[32], pub[32], sig[64];
    q_ed25519_keypair(seed, pub);
    q_ed25519_sign(seed, MSG, sizeof(MSG), sig);
    for (auto _ : state) {
        // The result decides a branch, so the call cannot be optimised away and needs no
        // DoNotOptimize.
        if (q_ed25519_verify(pub, MSG, sizeof(MSG), sig) != 0) state.SkipWithError("verify failed");
    }
}
BENCHMARK(BM_Ed25519Verify_Wrapper);

void BM_Ed25519Verify_Raw(benchmark::State &state) {
    unsigned char seed[32], pub[32], sig[64];
    q_ed25519_keypair(seed, pub);
    q_ed25519_sign(seed, MSG, sizeof(MSG), sig);
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    for (auto _ : state) {
        // The context is initialised again for every signature, so this set-up is part of the
        // measured time.
        if (EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) != 1 ||
            EVP_DigestVerify(md, sig, 64, MSG, sizeof(MSG)) != 1)
            state.SkipWithError("raw verify failed");
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
}
BENCHMARK(BM_Ed25519Verify_Raw);

}  // namespace
