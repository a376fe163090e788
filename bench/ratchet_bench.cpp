/* Ratchet messages of 100 bytes (encrypt + decrypt) within one chain and in
 * ping-pong (a DH step on every message), against the raw floor measured in
 * the same run: per message one HMAC-SHA256 and one ChaCha20-Poly1305 pass
 * on each side, plus one X25519 key generation and one derive per DH step.
 * Also the engine's per-message round with 1,000 kept keys: load, decrypt,
 * save, free. */
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "crypto_core.h"
#include "crypto_ratchet.h"
#include "ratchet_internal.h"

namespace {

const size_t kMsg = 100;

struct Pair {
    ratchet_state *a = nullptr, *b = nullptr;
    Pair() {
        uint8_t ida[32], idap[32], idb[32], idbp[32], spk[32], spkp[32], ek[32], sa[32], sb[32], ada[64], adb[64];
        crypto_x25519_keypair(ida, idap);
        crypto_x25519_keypair(idb, idbp);
        crypto_x25519_keypair(spk, spkp);
        if (x3dh_initiate(ida, idap, idbp, spkp, nullptr, ek, sa, ada) != 0 ||
            x3dh_respond(idb, idbp, spk, nullptr, idap, ek, sb, adb) != 0 ||
            ratchet_init_initiator(&a, sa, ada, spkp) != 0 || ratchet_init_responder(&b, sb, adb, spk, spkp) != 0)
            abort(); /* the benchmark means nothing without a pair */
    }
    ~Pair() {
        ratchet_free(a);
        ratchet_free(b);
    }
};

void one_message(ratchet_state *from, ratchet_state *to, benchmark::State &st) {
    uint8_t pt[kMsg], msg[kMsg + RATCHET_OVERHEAD], out[kMsg];
    memset(pt, 0x61, sizeof pt);
    size_t n, m;
    if (ratchet_encrypt(from, pt, kMsg, msg, sizeof msg, &n) != 0 ||
        ratchet_decrypt(to, msg, n, out, sizeof out, &m) != 0)
        st.SkipWithError("ratchet failed");
}

void BM_RatchetOneChain(benchmark::State &st) {
    Pair p;
    for (auto _ : st)
        one_message(p.a, p.b, st);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RatchetOneChain);

void BM_RatchetPingPong(benchmark::State &st) {
    Pair p;
    bool a_turn = true;
    for (auto _ : st) {
        one_message(a_turn ? p.a : p.b, a_turn ? p.b : p.a, st);
        a_turn = !a_turn;
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RatchetPingPong);

/* The floor: what the protocol itself needs, each step at its best raw
 * OpenSSL 3 cost (algorithms fetched once, contexts reused). Per message
 * both sides together do 4 HMACs (a chain step each side, which gives the
 * message-key material and the next chain key), 2 HKDFs (the message key
 * from the material, each side) and 2 AEADs. A DH step adds what the
 * receiving side does: import the peer's new public key, derive with its
 * current key, make a key pair, derive again, and two root KDFs. */
struct Floor {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *hmac_ctx = EVP_MAC_CTX_new(mac);
    EVP_CIPHER *chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX *enc_ctx = EVP_CIPHER_CTX_new(), *dec_ctx = EVP_CIPHER_CTX_new();
    EVP_PKEY *own = nullptr;
    uint8_t key[32], nonce[12] = {0}, aad[104], peer_pub[32];
    Floor() {
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
        EVP_MAC_CTX_set_params(hmac_ctx, params);
        EVP_CipherInit_ex(enc_ctx, chacha, nullptr, nullptr, nullptr, 1);
        EVP_CipherInit_ex(dec_ctx, chacha, nullptr, nullptr, nullptr, 0);
        uint8_t priv[32];
        crypto_x25519_keypair(priv, peer_pub);
        EVP_PKEY_CTX *kg = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
        EVP_PKEY_keygen_init(kg);
        EVP_PKEY_keygen(kg, &own);
        EVP_PKEY_CTX_free(kg);
        memset(key, 3, sizeof key);
        memset(aad, 4, sizeof aad);
    }
    ~Floor() {
        EVP_MAC_CTX_free(hmac_ctx);
        EVP_MAC_free(mac);
        EVP_CIPHER_CTX_free(enc_ctx);
        EVP_CIPHER_CTX_free(dec_ctx);
        EVP_CIPHER_free(chacha);
        EVP_PKEY_free(own);
    }
    void hmac(uint8_t *out) {
        static const uint8_t one = 1;
        size_t len = 0;
        EVP_MAC_init(hmac_ctx, key, 32, nullptr);
        EVP_MAC_update(hmac_ctx, &one, 1);
        EVP_MAC_final(hmac_ctx, out, &len, 32);
    }
    /* HKDF at its cheapest in OpenSSL 3: extract and expand on the reused
     * HMAC context (EVP_KDF_derive builds its own HMAC context every call and
     * costs more than twice as much). */
    void mac_of(const uint8_t *k, const void *in, size_t in_len, uint8_t *out) {
        size_t len = 0;
        EVP_MAC_init(hmac_ctx, k, 32, nullptr);
        EVP_MAC_update(hmac_ctx, (const uint8_t *)in, in_len);
        EVP_MAC_final(hmac_ctx, out, &len, 32);
    }
    void hkdf(uint8_t *out, size_t out_len) {
        static const uint8_t salt[32] = {0};
        static const char info[] = "kestrune-ratchet-msg-v1";
        const size_t n = sizeof info - 1;
        uint8_t prk[32], block[32 + sizeof info];
        mac_of(salt, key, 32, prk);
        memcpy(block, info, n); /* info || 1 */
        block[n] = 1;
        mac_of(prk, block, n + 1, out);
        if (out_len > 32) { /* T(1) || info || 2 */
            memcpy(block, out, 32);
            memcpy(block + 32, info, n);
            block[32 + n] = 2;
            mac_of(prk, block, 32 + n + 1, out + 32);
        }
    }
    void aead(EVP_CIPHER_CTX *ctx, const uint8_t *in, uint8_t *out, uint8_t *tag, bool enc) {
        int len;
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, enc);
        if (!enc) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        EVP_CipherUpdate(ctx, nullptr, &len, aad, sizeof aad);
        EVP_CipherUpdate(ctx, out, &len, in, kMsg);
        EVP_CipherFinal_ex(ctx, out + len, &len);
        if (enc) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    }
    void message() {
        uint8_t material[32], mk[32], pt[kMsg], ct[kMsg], back[kMsg], tag[16];
        memset(pt, 0x61, sizeof pt);
        hmac(material); /* sender: material and next chain key */
        hmac(material);
        hkdf(mk, 32);
        aead(enc_ctx, pt, ct, tag, true);
        hmac(material); /* receiver: the same */
        hmac(material);
        hkdf(mk, 32);
        aead(dec_ctx, ct, back, tag, false);
        benchmark::DoNotOptimize(back);
    }
    void derive(EVP_PKEY *k, EVP_PKEY *peer, uint8_t *out) {
        EVP_PKEY_CTX *d = EVP_PKEY_CTX_new(k, nullptr);
        size_t len = 32;
        EVP_PKEY_derive_init(d);
        EVP_PKEY_derive_set_peer(d, peer);
        EVP_PKEY_derive(d, out, &len);
        EVP_PKEY_CTX_free(d);
    }
    void dh_step() {
        uint8_t dh[32], root[64];
        EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub, 32);
        derive(own, peer, dh);
        hkdf(root, 64);
        EVP_PKEY *fresh = nullptr;
        EVP_PKEY_CTX *kg = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
        EVP_PKEY_keygen_init(kg);
        EVP_PKEY_keygen(kg, &fresh);
        EVP_PKEY_CTX_free(kg);
        derive(fresh, peer, dh);
        hkdf(root, 64);
        benchmark::DoNotOptimize(root);
        EVP_PKEY_free(own);
        own = fresh;
        EVP_PKEY_free(peer);
    }
};

void BM_FloorOneChain(benchmark::State &st) {
    Floor f;
    for (auto _ : st)
        f.message();
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_FloorOneChain);

void BM_FloorPingPong(benchmark::State &st) {
    Floor f;
    for (auto _ : st) {
        f.dh_step();
        f.message();
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_FloorPingPong);

/* What the engine does per received message: load the saved state with
 * 1,000 kept keys, decrypt the next in-chain message, save, free. */
void BM_LoadDecryptSave1000Kept(benchmark::State &st) {
    Pair p;
    uint8_t pt[kMsg], msg[kMsg + RATCHET_OVERHEAD], out[kMsg];
    memset(pt, 0x61, sizeof pt);
    size_t n, m;
    for (int i = 0; i <= 1000; i++)
        ratchet_encrypt(p.a, pt, kMsg, msg, sizeof msg, &n);
    if (ratchet_decrypt(p.b, msg, n, out, sizeof out, &m) != 0) st.SkipWithError("setup"); /* keeps 1000 */
    ratchet_encrypt(p.a, pt, kMsg, msg, sizeof msg, &n);
    std::vector<uint8_t> blob(RATCHET_BLOB_MAX), next(RATCHET_BLOB_MAX);
    size_t bl, nl;
    ratchet_save(p.b, blob.data(), blob.size(), &bl);
    if (p.b->skipped_count != 1000) st.SkipWithError("setup");
    for (auto _ : st) {
        ratchet_state *s = nullptr;
        if (ratchet_load(&s, blob.data(), bl) != 0 || ratchet_decrypt(s, msg, n, out, sizeof out, &m) != 0 ||
            ratchet_save(s, next.data(), next.size(), &nl) != 0)
            st.SkipWithError("round failed");
        ratchet_free(s);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LoadDecryptSave1000Kept);

}  // namespace
