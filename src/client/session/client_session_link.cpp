/* The device link's two signed pieces, both carried where the server passes
 * bytes on unread (the chunk of a WIRE_FRAME_KEY_BUNDLE_CHUNK, sealed to the
 * device it is for): the ask a device sends its own other devices with the
 * fresh value of its request, and the snapshot an own device answers with,
 * signed over that value and the asking device's key.
 *
 * The server knows every device's public key, so a sealed box alone proves
 * nothing: only a signature by a device whose keys the account's identity
 * signed makes the snapshot another own device's, and only the fresh value
 * makes it the answer to this request rather than to an earlier one. */
#include <stdlib.h>
#include <string.h>

#include "bytes.h"
#include "client_session_internal.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "q_log.h"

namespace {

const char ASK_MAGIC[4] = {'K', 'L', 'A', '1'};
const char ASK_LABEL[] = "kestrune device link ask v1";
const char SNAPSHOT_LABEL[] = "kestrune device link snapshot v1";

/* The ask: magic, the asking device's keys and the identity's signature
 * over them, the fresh value, the asker's signature. */
constexpr size_t ASK_PLAIN_LEN = 4 + 32 + 32 + 64 + CS_LINK_NONCE_LEN + 64;

/* The signed snapshot's head before the snapshot itself: version, the
 * signing device's keys and the identity's signature over them, the asking
 * device's key, the fresh value, the signature. */
constexpr size_t SIGNED_HEAD_LEN = 1 + 32 + 32 + 64 + 32 + CS_LINK_NONCE_LEN + 64;

/* What the asker signs: the label, the device asked, the asker, the value. */
void ask_signed_bytes(const uint8_t target[32], const uint8_t asker[32], const uint8_t nonce[CS_LINK_NONCE_LEN],
                      uint8_t *out, size_t *len) {
    byte_writer w = byte_writer_over(out, sizeof(ASK_LABEL) + 64 + CS_LINK_NONCE_LEN);
    w.put(ASK_LABEL, sizeof(ASK_LABEL));
    w.put(target, 32);
    w.put(asker, 32);
    w.put(nonce, CS_LINK_NONCE_LEN);
    *len = w.n;
}

/* What the answering device signs: the label, the asker, the value, the
 * signer's key and the snapshot's digest. */
size_t snapshot_signed_bytes(const uint8_t asker[32], const uint8_t nonce[CS_LINK_NONCE_LEN], const uint8_t signer[32],
                             const uint8_t *snapshot, size_t len, uint8_t *out) {
    uint8_t digest[64];
    if (crypto_blake2b512(snapshot, len, digest) != 0) return 0;
    byte_writer w = byte_writer_over(out, sizeof(SNAPSHOT_LABEL) + 32 + CS_LINK_NONCE_LEN + 32 + 64);
    w.put(SNAPSHOT_LABEL, sizeof(SNAPSHOT_LABEL));
    w.put(asker, 32);
    w.put(nonce, CS_LINK_NONCE_LEN);
    w.put(signer, 32);
    w.put(digest, 64);
    return w.n;
}

/* The device's keys as the account's identity signed them: not this
 * device's own. */
bool own_other_device(const device_keys *k, const uint8_t dk[32], const uint8_t sk[32], const uint8_t sig[64]) {
    return device_keys_verify(k->identity_pub, dk, sk, sig) == 0 && memcmp(dk, k->dh_pub, 32) != 0;
}

}  // namespace

size_t cs_link_ask_seal(const device_keys *k, const uint8_t target_dk[32], const uint8_t nonce[CS_LINK_NONCE_LEN],
                        uint8_t out[CS_LINK_ASK_SEALED_LEN]) {
    if (!k || !target_dk || !nonce || !out) return 0;
    uint8_t plain[ASK_PLAIN_LEN], msg[sizeof(ASK_LABEL) + 64 + CS_LINK_NONCE_LEN];
    size_t mlen = 0, sealed = 0;
    byte_writer w = byte_writer_over(plain, sizeof(plain));
    w.put(ASK_MAGIC, sizeof(ASK_MAGIC));
    w.put(k->dh_pub, 32);
    w.put(k->sign_pub, 32);
    w.put(k->identity_sig, 64);
    w.put(nonce, CS_LINK_NONCE_LEN);
    uint8_t *sig = w.reserve(64);
    ask_signed_bytes(target_dk, k->dh_pub, nonce, msg, &mlen);
    int ok = sig && crypto_ed25519_sign(k->sign_seed, msg, mlen, sig) == 0 &&
             crypto_seal(target_dk, plain, sizeof(plain), out, CS_LINK_ASK_SEALED_LEN, &sealed) == 0 &&
             sealed == CS_LINK_ASK_SEALED_LEN;
    crypto_wipe(plain, sizeof(plain));
    return ok ? sealed : 0;
}

int cs_link_ask_open(const device_keys *k, const uint8_t *box, size_t n, uint8_t asker_dk[32],
                     uint8_t nonce[CS_LINK_NONCE_LEN]) {
    uint8_t plain[ASK_PLAIN_LEN];
    size_t len = 0;
    if (!k || !box || n != CS_LINK_ASK_SEALED_LEN ||
        crypto_unseal(k->dh_priv, box, n, plain, sizeof(plain), &len) != 0 || len != ASK_PLAIN_LEN ||
        memcmp(plain, ASK_MAGIC, sizeof(ASK_MAGIC)) != 0) {
        crypto_wipe(plain, sizeof(plain));
        return 0;
    }
    const uint8_t *dk = plain + 4, *sk = dk + 32, *card = sk + 32, *value = card + 64, *sig = value + CS_LINK_NONCE_LEN;
    uint8_t msg[sizeof(ASK_LABEL) + 64 + CS_LINK_NONCE_LEN];
    size_t mlen = 0;
    ask_signed_bytes(k->dh_pub, dk, value, msg, &mlen);
    int rc = own_other_device(k, dk, sk, card) && crypto_ed25519_verify(sk, msg, mlen, sig) == 0 ? 1 : -1;
    if (rc == 1) {
        memcpy(asker_dk, dk, 32);
        memcpy(nonce, value, CS_LINK_NONCE_LEN);
    }
    crypto_wipe(plain, sizeof(plain));
    return rc;
}

uint8_t *cs_link_snapshot_sign(const device_keys *k, const uint8_t asker_dk[32], const uint8_t nonce[CS_LINK_NONCE_LEN],
                               const uint8_t *snapshot, size_t len, size_t *out_len) {
    if (!k || !asker_dk || !nonce || !snapshot || !out_len || len > SIZE_MAX - SIGNED_HEAD_LEN) return NULL;
    *out_len = 0;
    uint8_t *out = (uint8_t *)malloc(SIGNED_HEAD_LEN + len);
    if (!out) return NULL;
    uint8_t msg[sizeof(SNAPSHOT_LABEL) + 32 + CS_LINK_NONCE_LEN + 32 + 64];
    const size_t mlen = snapshot_signed_bytes(asker_dk, nonce, k->dh_pub, snapshot, len, msg);
    byte_writer w = byte_writer_over(out, SIGNED_HEAD_LEN + len);
    w.u8(CS_LINK_SIGNED_VERSION);
    w.put(k->dh_pub, 32);
    w.put(k->sign_pub, 32);
    w.put(k->identity_sig, 64);
    w.put(asker_dk, 32);
    w.put(nonce, CS_LINK_NONCE_LEN);
    uint8_t *sig = w.reserve(64);
    if (!mlen || !sig || crypto_ed25519_sign(k->sign_seed, msg, mlen, sig) != 0) {
        free(out);
        return NULL;
    }
    w.put(snapshot, len);
    *out_len = w.n;
    return out;
}

const char *cs_link_snapshot_check(const device_keys *k, const uint8_t nonce[CS_LINK_NONCE_LEN],
                                   const uint8_t *signed_snapshot, size_t len, size_t *snapshot_at) {
    if (!k || !nonce || !signed_snapshot || !snapshot_at) return "nothing to check";
    if (len < SIGNED_HEAD_LEN || signed_snapshot[0] != CS_LINK_SIGNED_VERSION) return "it is not signed";
    const uint8_t *dk = signed_snapshot + 1, *sk = dk + 32, *card = sk + 32, *asker = card + 64, *value = asker + 32,
                  *sig = value + CS_LINK_NONCE_LEN;
    if (!own_other_device(k, dk, sk, card)) return "its signer is no other device of this account";
    if (memcmp(asker, k->dh_pub, 32) != 0) return "it was made for another device";
    if (crypto_equal(value, nonce, CS_LINK_NONCE_LEN) != 1) return "it answers another request";
    uint8_t msg[sizeof(SNAPSHOT_LABEL) + 32 + CS_LINK_NONCE_LEN + 32 + 64];
    const size_t mlen =
        snapshot_signed_bytes(asker, value, dk, signed_snapshot + SIGNED_HEAD_LEN, len - SIGNED_HEAD_LEN, msg);
    if (!mlen || crypto_ed25519_verify(sk, msg, mlen, sig) != 0) return "its signature does not verify";
    *snapshot_at = SIGNED_HEAD_LEN;
    return NULL;
}
