#include "crypto_ratchet.h"
#include "ratchet_internal.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto_core.h"
#include "test_support.h"
#include "wire_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::to_hex;

struct KeyPair {
    uint8_t priv[32], pub[32];
    KeyPair() { EXPECT_EQ(crypto_x25519_keypair(priv, pub), 0); }
};

/* Two devices after X3DH: A initiated with B's signed prekey (and one-time
 * prekey when asked). */
struct Pair {
    KeyPair id_a, id_b, spk_b, opk_b;
    uint8_t ek[32], secret_a[32], secret_b[32], ad_a[64], ad_b[64];
    ratchet_state *a = nullptr, *b = nullptr;

    explicit Pair(bool one_time = true) {
        EXPECT_EQ(
            x3dh_initiate(id_a.priv, id_a.pub, id_b.pub, spk_b.pub, one_time ? opk_b.pub : nullptr, ek, secret_a, ad_a),
            0);
        EXPECT_EQ(x3dh_respond(id_b.priv, id_b.pub, spk_b.priv, one_time ? opk_b.priv : nullptr, id_a.pub, ek, secret_b,
                               ad_b),
                  0);
        EXPECT_EQ(ratchet_init_initiator(&a, secret_a, ad_a, spk_b.pub), 0);
        EXPECT_EQ(ratchet_init_responder(&b, secret_b, ad_b, spk_b.priv, spk_b.pub), 0);
    }
    ~Pair() {
        ratchet_free(a);
        ratchet_free(b);
    }
};

Bytes seal(ratchet_state *s, const std::string &text) {
    Bytes out(text.size() + RATCHET_OVERHEAD);
    size_t n = 0;
    EXPECT_EQ(ratchet_encrypt(s, (const uint8_t *)text.data(), text.size(), out.data(), out.size(), &n), 0);
    EXPECT_EQ(n, out.size());
    return out;
}

/* Decrypts; returns the result code and the text. */
int open(ratchet_state *s, const Bytes &msg, std::string *text = nullptr) {
    Bytes out(msg.size() + 1);
    size_t n = 12345;
    int rc = ratchet_decrypt(s, msg.data(), msg.size(), out.data(), out.size(), &n);
    if (rc == 0 && text) *text = std::string((char *)out.data(), n);
    return rc;
}

Bytes save(const ratchet_state *s) {
    Bytes blob(RATCHET_BLOB_MAX);
    size_t n = 0;
    EXPECT_EQ(ratchet_save(s, blob.data(), blob.size(), &n), 0);
    blob.resize(n);
    return blob;
}

/* The engine's round: load, use, save, free. */
ratchet_state *reload(ratchet_state *s) {
    Bytes blob = save(s);
    ratchet_free(s);
    ratchet_state *t = nullptr;
    EXPECT_EQ(ratchet_load(&t, blob.data(), blob.size()), 0);
    return t;
}

}  // namespace

TEST(X3dh, BothSidesAgreeWithAndWithoutOneTimePrekey) {
    for (bool one_time : {true, false}) {
        Pair p(one_time);
        EXPECT_EQ(to_hex(p.secret_a, 32), to_hex(p.secret_b, 32));
        EXPECT_EQ(to_hex(p.ad_a, 64), to_hex(p.ad_b, 64));
        EXPECT_EQ(to_hex(p.ad_a, 32), to_hex(p.id_a.pub, 32)); /* initiator's key first */
        EXPECT_EQ(to_hex(p.ad_a + 32, 32), to_hex(p.id_b.pub, 32));
    }
    /* The responder must use the one-time prekey the initiator used. */
    Pair p(true);
    uint8_t secret[32], ad[64];
    ASSERT_EQ(x3dh_respond(p.id_b.priv, p.id_b.pub, p.spk_b.priv, nullptr, p.id_a.pub, p.ek, secret, ad), 0);
    EXPECT_NE(to_hex(secret, 32), to_hex(p.secret_a, 32));
    EXPECT_EQ(x3dh_initiate(p.id_a.priv, p.id_a.pub, p.id_b.pub, nullptr, nullptr, p.ek, secret, ad), CRYPTO_BADARG);
    EXPECT_EQ(x3dh_respond(p.id_b.priv, p.id_b.pub, p.spk_b.priv, nullptr, p.id_a.pub, nullptr, secret, ad),
              CRYPTO_BADARG);
    /* A small-order point as the peer's key is refused, not agreed on. */
    uint8_t zero[32] = {0};
    EXPECT_EQ(x3dh_initiate(p.id_a.priv, p.id_a.pub, zero, p.spk_b.pub, nullptr, p.ek, secret, ad), CRYPTO_ERR);
}

TEST(Ratchet, PingPongStepsEveryTurnThroughSavedBlobs) {
    Pair p;
    Bytes last_a(p.a->own_public, p.a->own_public + 32), last_b(p.b->own_public, p.b->own_public + 32);
    for (int turn = 0; turn < 12; turn++) {
        bool a_sends = turn % 2 == 0;
        ratchet_state *&from = a_sends ? p.a : p.b;
        ratchet_state *&to = a_sends ? p.b : p.a;
        std::string text = "turn " + std::to_string(turn), got;
        Bytes msg = seal(from, text);
        from = reload(from);
        ASSERT_EQ(open(to, msg, &got), 0) << turn;
        EXPECT_EQ(got, text);
        to = reload(to);
        /* The receiver stepped: it now sends under a fresh ratchet key. */
        Bytes &last = a_sends ? last_b : last_a;
        Bytes now(to->own_public, to->own_public + 32);
        EXPECT_NE(now, last) << turn;
        last = now;
        EXPECT_EQ(to->skipped_count, 0u);
    }
}

TEST(Ratchet, OutOfOrderWithinAChainAndAcrossASteps) {
    Pair p;
    std::string got;
    Bytes m0 = seal(p.a, "m0"), m1 = seal(p.a, "m1"), m2 = seal(p.a, "m2");
    ASSERT_EQ(open(p.b, m0, &got), 0);
    ASSERT_EQ(open(p.b, m2, &got), 0);
    EXPECT_EQ(got, "m2");
    EXPECT_EQ(p.b->skipped_count, 1u);
    ASSERT_EQ(open(p.b, m1, &got), 0);
    EXPECT_EQ(got, "m1");
    EXPECT_EQ(p.b->skipped_count, 0u);

    /* A sends a3, a4 and a5 in one chain; B replies after a3; A's next chain
     * starts with PN = 3 and B gets its first message before a4 and a5. */
    Bytes a3 = seal(p.a, "a3"), a4 = seal(p.a, "a4"), a5 = seal(p.a, "a5");
    ASSERT_EQ(open(p.b, a3, &got), 0);
    Bytes r = seal(p.b, "reply");
    ASSERT_EQ(open(p.a, r, &got), 0);
    Bytes n0 = seal(p.a, "new chain");
    EXPECT_EQ(be_get32(n0.data() + 32), 6u); /* PN: m0..m2 and a3..a5 */
    ASSERT_EQ(open(p.b, n0, &got), 0);
    EXPECT_EQ(got, "new chain");
    ASSERT_EQ(p.b->skipped_count, 2u);
    EXPECT_EQ(memcmp(p.b->skipped[0].remote_key, a4.data(), 32), 0); /* under the old remote key */
    ASSERT_EQ(open(p.b, a5, &got), 0);
    EXPECT_EQ(got, "a5");
    ASSERT_EQ(open(p.b, a4, &got), 0);
    EXPECT_EQ(got, "a4");
    EXPECT_EQ(p.b->skipped_count, 0u);

    /* Kept keys with equal numbers from two chains: each opens its own. */
    Bytes b0 = seal(p.b, "b0");
    ASSERT_EQ(open(p.a, b0), 0);
    Bytes c0 = seal(p.a, "c0"), c1 = seal(p.a, "c1");
    ASSERT_EQ(open(p.b, c1), 0);
    Bytes b1 = seal(p.b, "b1");
    ASSERT_EQ(open(p.a, b1), 0);
    Bytes d0 = seal(p.a, "d0"), d1 = seal(p.a, "d1");
    ASSERT_EQ(open(p.b, d1), 0);
    ASSERT_EQ(p.b->skipped_count, 2u);
    EXPECT_EQ(p.b->skipped[0].number, p.b->skipped[1].number);
    ASSERT_EQ(open(p.b, d0, &got), 0);
    EXPECT_EQ(got, "d0");
    ASSERT_EQ(open(p.b, c0, &got), 0);
    EXPECT_EQ(got, "c0");
}

/* Every refused message leaves the state exactly as it was. */
TEST(Ratchet, FailuresLeaveTheStateUntouched) {
    Pair p;
    std::string got;
    Bytes m0 = seal(p.a, "hello"), m1 = seal(p.a, "skip me"), m2 = seal(p.a, "third");
    ASSERT_EQ(open(p.b, m0), 0);
    ASSERT_EQ(open(p.b, m2), 0); /* keeps m1's key */
    Bytes before = save(p.b);

    EXPECT_EQ(open(p.b, m0), CRYPTO_AUTH); /* replay: key gone, chain moved on */
    EXPECT_EQ(open(p.b, m2), CRYPTO_AUTH);
    Bytes bad = m1;
    bad.back() ^= 1;
    EXPECT_EQ(open(p.b, bad), CRYPTO_AUTH); /* a kept key is only used up by a success */
    /* A forged message under a new ratchet key with a PN gap would step and
     * skip; it fails authentication and nothing of that remains. */
    KeyPair forged;
    bad = m2;
    memcpy(bad.data(), forged.pub, 32);
    be_put32(bad.data() + 32, 900);
    be_put32(bad.data() + 36, 500);
    EXPECT_EQ(open(p.b, bad), CRYPTO_AUTH);
    be_put32(bad.data() + 32, 3 + 1001);
    EXPECT_EQ(open(p.b, bad), CRYPTO_BADARG); /* old-chain gap beyond the limit */
    Bytes short_msg(55, 0);
    EXPECT_EQ(open(p.b, short_msg), CRYPTO_BADARG);
    Bytes low_order = m2; /* an all-zero ratchet key cannot be agreed on */
    memset(low_order.data(), 0, 32);
    EXPECT_EQ(open(p.b, low_order), CRYPTO_ERR);
    uint8_t out[8];
    size_t n;
    EXPECT_EQ(ratchet_decrypt(p.b, m1.data(), m1.size(), out, m1.size() - 57, &n), CRYPTO_BADARG);
    EXPECT_EQ(save(p.b), before);

    ASSERT_EQ(open(p.b, m1, &got), 0);
    EXPECT_EQ(got, "skip me");
    EXPECT_EQ(open(p.b, m1), CRYPTO_AUTH);
}

TEST(Ratchet, RefusedBeforeTheFirstMessage) {
    Pair p;
    /* The responder has no sending chain until it has received. */
    uint8_t out[100];
    size_t n;
    EXPECT_EQ(ratchet_encrypt(p.b, (const uint8_t *)"x", 1, out, sizeof out, &n), CRYPTO_BADARG);
    /* A message under the key the initiator started from (B's signed
     * prekey) before B ever replied. */
    Bytes fake(60, 0);
    memcpy(fake.data(), p.spk_b.pub, 32);
    Bytes before = save(p.a);
    EXPECT_EQ(open(p.a, fake), CRYPTO_BADARG);
    EXPECT_EQ(save(p.a), before);
    /* Bad arguments. */
    EXPECT_EQ(ratchet_encrypt(p.a, nullptr, 1, out, sizeof out, &n), CRYPTO_BADARG);
    EXPECT_EQ(ratchet_encrypt(p.a, (const uint8_t *)"x", 1, out, 56, &n), CRYPTO_BADARG);
    ratchet_state *s = (ratchet_state *)1;
    EXPECT_EQ(ratchet_init_initiator(&s, nullptr, p.ad_a, p.spk_b.pub), CRYPTO_BADARG);
    EXPECT_EQ(s, nullptr);
}

TEST(Ratchet, EmptyPlaintext) {
    Pair p;
    Bytes m = seal(p.a, "");
    ASSERT_EQ(m.size(), 56u);
    std::string got = "x";
    ASSERT_EQ(open(p.b, m, &got), 0);
    EXPECT_EQ(got, "");
}

/* At most 1000 keys per gap; a full store makes room by dropping its oldest
 * keys instead of refusing every later gap. */
TEST(Ratchet, GapLimitAndEviction) {
    Pair p;
    std::vector<Bytes> msgs;
    for (int i = 0; i < 1002; i++)
        msgs.push_back(seal(p.a, "n" + std::to_string(i)));
    Bytes before = save(p.b);
    EXPECT_EQ(open(p.b, msgs[1001]), CRYPTO_BADARG); /* gap of 1001 */
    EXPECT_EQ(save(p.b), before);
    std::string got;
    ASSERT_EQ(open(p.b, msgs[1000], &got), 0); /* gap of exactly 1000 */
    EXPECT_EQ(p.b->skipped_count, 1000u);
    p.b = reload(p.b); /* a full store survives save and load */
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(open(p.b, msgs[i]), 0) << i;
    EXPECT_EQ(p.b->skipped_count, 990u);

    /* 990 kept (numbers 10..999) and B expects number 1001 next. A gap of 11
     * (1001..1011, below the message 1012) used to be refused; now it opens
     * and the oldest kept key, number 10, makes room. */
    std::vector<Bytes> more;
    for (int i = 0; i < 11; i++)
        more.push_back(seal(p.a, "x" + std::to_string(i)));
    ASSERT_EQ(be_get32(more[10].data() + 36), 1012u);
    ASSERT_EQ(open(p.b, more[10], &got), 0);
    EXPECT_EQ(got, "x10");
    EXPECT_EQ(p.b->skipped_count, 1000u);
    EXPECT_EQ(open(p.b, msgs[10]), CRYPTO_AUTH);
    ASSERT_EQ(open(p.b, msgs[11], &got), 0);
    EXPECT_EQ(got, "n11");
    ASSERT_EQ(open(p.b, msgs[1001], &got), 0); /* refused earlier, kept now */
    EXPECT_EQ(got, "n1001");
    ASSERT_EQ(open(p.b, more[0], &got), 0);
    EXPECT_EQ(got, "x0");
    EXPECT_EQ(p.b->skipped_count, 997u);

    /* A full store and a full gap: all 1000 old keys give way. */
    std::vector<Bytes> far;
    for (int i = 0; i < 1004; i++)
        far.push_back(seal(p.a, "f"));
    ASSERT_EQ(open(p.b, far[1000]), 0); /* a gap of 1000: keeps 1013..2012 only */
    EXPECT_EQ(p.b->skipped_count, 1000u);
    ASSERT_EQ(open(p.b, far[1003]), 0); /* gap of 2 evicts the 2 oldest */
    EXPECT_EQ(p.b->skipped_count, 1000u);
    EXPECT_EQ(p.b->skipped[0].number, 1012u + 3);
    EXPECT_EQ(open(p.b, more[1]), CRYPTO_AUTH);
}

TEST(Ratchet, SaveAndLoad) {
    Pair p;
    for (uint32_t kept : {0u, 1u, 1000u}) {
        Pair q;
        Bytes last;
        for (uint32_t i = 0; i <= kept; i++)
            last = seal(q.a, "k");
        ASSERT_EQ(open(q.b, last), 0);
        ASSERT_EQ(q.b->skipped_count, kept);
        Bytes blob = save(q.b);
        ASSERT_EQ(blob.size(), 277u + 68u * kept);
        EXPECT_EQ(memcmp(blob.data(), "VQR1", 4), 0);
        EXPECT_EQ(blob[4], 7);
        ratchet_state *s = nullptr;
        ASSERT_EQ(ratchet_load(&s, blob.data(), blob.size()), 0);
        EXPECT_EQ(save(s), blob);
        ratchet_free(s);
        /* One byte too long or too short. */
        Bytes longer = blob, shorter = blob;
        longer.push_back(0);
        shorter.pop_back();
        s = (ratchet_state *)1;
        EXPECT_EQ(ratchet_load(&s, longer.data(), longer.size()), CRYPTO_BADARG);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(ratchet_load(&s, shorter.data(), shorter.size()), CRYPTO_BADARG);
        /* Saving needs room for every entry. */
        size_t n;
        Bytes small(blob.size() - 1);
        EXPECT_EQ(ratchet_save(q.b, small.data(), small.size(), &n), CRYPTO_BADARG);
    }
    Bytes blob = save(p.a);
    ratchet_state *s = nullptr;
    Bytes bad = blob;
    bad[3] = '2';
    EXPECT_EQ(ratchet_load(&s, bad.data(), bad.size()), CRYPTO_BADARG);
    bad = blob;
    be_put32(bad.data() + 273, 1001);
    bad.resize(277 + 68 * 1001);
    EXPECT_EQ(ratchet_load(&s, bad.data(), bad.size()), CRYPTO_BADARG);
    EXPECT_EQ(ratchet_load(&s, blob.data(), 276), CRYPTO_BADARG);
    bad = blob;
    bad[4] = 0xF9; /* unknown flag bits are ignored */
    ASSERT_EQ(ratchet_load(&s, bad.data(), bad.size()), 0);
    EXPECT_EQ(s->remote_known, 1);
    EXPECT_EQ(s->has_send, 0);
    EXPECT_EQ(s->has_recv, 0);
    ratchet_free(s);
    ratchet_free(nullptr);
}

TEST(Ratchet, BlobOperations) {
    Pair p;
    Bytes blob_a(RATCHET_BLOB_MAX), blob_b(RATCHET_BLOB_MAX), next(RATCHET_BLOB_MAX), msg(100), pt(100);
    size_t la, lb, ln, lm, lp;
    ASSERT_EQ(ratchet_blob_init_initiator(p.secret_a, p.ad_a, p.spk_b.pub, blob_a.data(), blob_a.size(), &la), 0);
    ASSERT_EQ(
        ratchet_blob_init_responder(p.secret_b, p.ad_b, p.spk_b.priv, p.spk_b.pub, blob_b.data(), blob_b.size(), &lb),
        0);
    EXPECT_EQ(la, 277u);
    ASSERT_EQ(ratchet_blob_encrypt(blob_a.data(), la, (const uint8_t *)"via blobs", 9, next.data(), next.size(), &ln,
                                   msg.data(), msg.size(), &lm),
              0);
    EXPECT_EQ(lm, 65u);
    ASSERT_EQ(ratchet_blob_decrypt(blob_b.data(), lb, msg.data(), lm, next.data(), next.size(), &ln, pt.data(),
                                   pt.size(), &lp),
              0);
    EXPECT_EQ(std::string((char *)pt.data(), lp), "via blobs");
    EXPECT_EQ(ratchet_blob_decrypt(blob_b.data(), lb - 1, msg.data(), lm, next.data(), next.size(), &ln, pt.data(),
                                   pt.size(), &lp),
              -3);
    EXPECT_EQ(lp, 0u) << "a failure hands out no length";
    msg[lm - 1] ^= 1;
    lp = 77;
    EXPECT_EQ(ratchet_blob_decrypt(blob_b.data(), lb, msg.data(), lm, next.data(), next.size(), &ln, pt.data(),
                                   pt.size(), &lp),
              -2);
    EXPECT_EQ(lp, 0u);
    msg[lm - 1] ^= 1;
    /* No room for the new state: nothing is encrypted. */
    EXPECT_EQ(ratchet_blob_encrypt(blob_a.data(), la, (const uint8_t *)"x", 1, next.data(), la - 1, &ln, msg.data(),
                                   msg.size(), &lm),
              -3);
}

/* An independent model of X3DH and the ratchet in python3-cryptography, fed
 * the same long-term keys and the same ratchet private keys, must produce
 * the same secret and byte-identical messages. */
TEST(Ratchet, MatchesAPythonModel) {
    Pair p;
    std::vector<Bytes> keys_a{Bytes(p.a->own_private, p.a->own_private + 32)};
    std::vector<Bytes> keys_b{Bytes(p.spk_b.priv, p.spk_b.priv + 32)};
    const char *script = R"PY(
import sys, json, hmac, hashlib
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
j = json.load(sys.stdin)
B = bytes.fromhex
def pub(k): return X25519PrivateKey.from_private_bytes(k).public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
def dh(k, p): return X25519PrivateKey.from_private_bytes(k).exchange(X25519PublicKey.from_public_bytes(p))
def hkdf(ikm, salt, info, n): return HKDF(algorithm=hashes.SHA256(), length=n, salt=salt, info=info).derive(ikm)
def chain(ck): return hmac.new(ck, b"\x01", hashlib.sha256).digest(), hmac.new(ck, b"\x02", hashlib.sha256).digest()
def mkey(m): return hkdf(m, b"\0" * 32, B(j["msg_label"]), 32)
def root(rk, d):
    o = hkdf(d, rk, B(j["root_label"]), 64)
    return o[:32], o[32:]
id_a, id_b, spk, opk, ek = (B(j[k]) for k in ("id_a", "id_b", "spk", "opk", "ek"))
ikm = b"\xff" * 32 + dh(spk, pub(id_a)) + dh(id_b, ek) + dh(spk, ek) + dh(opk, ek)
secret = hkdf(ikm, b"\0" * 32, B(j["x3dh_label"]), 32)
ad = pub(id_a) + pub(id_b)
print(secret.hex(), ad.hex())
class Side: pass
a, b = Side(), Side()
for s, name in ((a, "keys_a"), (b, "keys_b")):
    s.keys = [B(k) for k in j[name]]
    s.priv = s.keys.pop(0)
    s.rk, s.ns, s.nr, s.pn, s.ckr = secret, 0, 0, 0, None
a.remote = pub(spk)
a.rk, a.cks = root(a.rk, dh(a.priv, a.remote))
b.remote = None
for ev in j["events"]:
    s, r = (a, b) if ev["from"] == "A" else (b, a)
    header = pub(s.priv) + s.pn.to_bytes(4, "big") + s.ns.to_bytes(4, "big")
    m, s.cks = chain(s.cks)
    s.ns += 1
    pt = B(ev["pt"])
    msg = header + ChaCha20Poly1305(mkey(m)).encrypt(b"\0" * 12, pt, ad + header)
    print(msg.hex())
    if header[:32] != r.remote:
        r.pn, r.ns, r.nr, r.remote = r.ns, 0, 0, header[:32]
        r.rk, r.ckr = root(r.rk, dh(r.priv, r.remote))
        r.priv = r.keys.pop(0)
        r.rk, r.cks = root(r.rk, dh(r.priv, r.remote))
    m, r.ckr = chain(r.ckr)
    r.nr += 1
    assert ChaCha20Poly1305(mkey(m)).decrypt(b"\0" * 12, msg[40:], ad + header) == pt
)PY";
    const char *order = "AABABBBAABAB";
    std::string events, expected = to_hex(p.secret_a, 32) + " " + to_hex(p.ad_a, 64) + "\n";
    for (int i = 0; order[i]; i++) {
        bool from_a = order[i] == 'A';
        ratchet_state *s = from_a ? p.a : p.b, *r = from_a ? p.b : p.a;
        std::string text = std::string("event ") + std::to_string(i) + std::string(i * 7, '.');
        Bytes msg = seal(s, text);
        Bytes before(r->own_private, r->own_private + 32);
        ASSERT_EQ(open(r, msg), 0);
        Bytes after(r->own_private, r->own_private + 32);
        if (after != before) (from_a ? keys_b : keys_a).push_back(after);
        expected += to_hex(msg.data(), msg.size()) + "\n";
        events += std::string(events.empty() ? "" : ",") + "{\"from\":\"" + order[i] + "\",\"pt\":\"" +
                  to_hex(text.data(), text.size()) + "\"}";
    }
    auto list = [](const std::vector<Bytes> &v) {
        std::string s;
        for (auto &k : v)
            s += std::string(s.empty() ? "\"" : ",\"") + to_hex(k.data(), 32) + "\"";
        return "[" + s + "]";
    };
    std::string json =
        "{\"id_a\":\"" + to_hex(p.id_a.priv, 32) + "\",\"id_b\":\"" + to_hex(p.id_b.priv, 32) + "\",\"spk\":\"" +
        to_hex(p.spk_b.priv, 32) + "\",\"opk\":\"" + to_hex(p.opk_b.priv, 32) + "\",\"ek\":\"" + to_hex(p.ek, 32) +
        "\",\"x3dh_label\":\"" + to_hex(CRYPTO_LABEL_X3DH, CRYPTO_LABEL_X3DH_LEN) + "\",\"root_label\":\"" +
        to_hex(CRYPTO_LABEL_ROOT, CRYPTO_LABEL_ROOT_LEN) + "\",\"msg_label\":\"" +
        to_hex(CRYPTO_LABEL_RATCHET_MSG, CRYPTO_LABEL_RATCHET_MSG_LEN) + "\",\"keys_a\":" + list(keys_a) +
        ",\"keys_b\":" + list(keys_b) + ",\"events\":[" + events + "]}";
    std::string out;
    ASSERT_EQ(testsupport::run_command({testsupport::debian_python(), "-c", script}, json, &out), 0) << out;
    EXPECT_EQ(out, expected);
}
