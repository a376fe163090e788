/*
 * Cuts content into 64 KiB chunks, seals or opens each one with a tag of its own, and builds
 * backups from the same chunks. For a whole blob, blob_prk runs once, then each chunk passes
 * through blob_expand and chunk_seal or chunk_open, with a digest of the plaintext kept alongside.
 * Backups first turn secret and salt into a blob key, then reuse the salt as the blob id. An item
 * is encoded before sealing and decoded after opening; the marker carries the salt needed to open
 * the backup. Nothing is kept between calls, so the caller holds the key, salt and id and draws
 * new ones before sealing other content.
 */
#include "crypto_blob.h"

#include <string.h>

#include "bytes.h"
#include "crypto_core.h"
#include "ids.h"
#include "q_digest.h"

/* The marker and the item header start with their magic and a version. */
enum : size_t { BACKUP_MAGIC_SIZE = 4 };
// The two magics differ in the last byte alone, which is what stops a marker from being decoded as
// an item.
static const uint8_t BACKUP_MARKER_MAGIC[BACKUP_MAGIC_SIZE] = {'K', 'S', 'B', '1'};
static const uint8_t BACKUP_ITEM_MAGIC[BACKUP_MAGIC_SIZE] = {'K', 'S', 'B', 'I'};
// Shared by both formats and compared for equality, so raising it makes the decoders here refuse
// every marker and item written before.
static const uint8_t BACKUP_VERSION = 1;

/* True when r starts with magic and the version, which it then has read. */
static bool backup_start_read(byte_reader &r, const uint8_t magic[BACKUP_MAGIC_SIZE]) {
    const uint8_t *at = r.take(BACKUP_MAGIC_SIZE);
    uint8_t version = 0;
    // The order matters: memcmp must not see a null pointer, and the version byte is read only
    // once the magic has matched. After a false result the reader may have moved, so it cannot be
    // tried again with another magic.
    return at && memcmp(at, magic, BACKUP_MAGIC_SIZE) == 0 && r.u8(&version) && version == BACKUP_VERSION;
}

int blob_key_new(uint8_t key[32], uint8_t salt[BLOB_SALT_SIZE], blob_id *id) {
    if (!key || !salt || !id) return CRYPTO_BADARG;
    /* Every content gets its own key, salt and id: the chunk keys derived
     * from them run with the zero nonce, so they must never seal twice. */
    if (crypto_random_bytes(key, 32) != 0 || crypto_random_bytes(salt, BLOB_SALT_SIZE) != 0 ||
        crypto_random_bytes(id->b, ID_LEN) != 0) {
        // Only the key is wiped; salt and id may already hold new bytes, so none of the three may
        // be used unless the result is CRYPTO_OK.
        crypto_wipe(key, 32);
        return CRYPTO_ERR;
    }
    return CRYPTO_OK;
}

int backup_salt_new(uint8_t salt[BACKUP_SALT_SIZE]) {
    if (!salt) return CRYPTO_BADARG;
    /* The salt is the backup's id and keys its chunks (zero nonce): a fresh
     * one per backup, never reused with the same secret. */
    return crypto_random_bytes(salt, BACKUP_SALT_SIZE) == 0 ? CRYPTO_OK : CRYPTO_ERR;
}

size_t blob_chunk_count(size_t length) {
    // Empty content still gets one chunk, so there is a tag that proves it is empty. Otherwise the
    // count rounds up: 65536 bytes give 1 chunk, 65537 give 2.
    if (length == 0) return 1;
    return length / BLOB_CHUNK_SIZE + (length % BLOB_CHUNK_SIZE != 0);
}

size_t blob_sealed_size(size_t length) {
    // Zero is free to mean "too long" because even empty content seals to 16 bytes. A length of
    // 100000 takes 2 chunks and gives 100032.
    if (length > BLOB_MAX_PLAIN) return 0;
    return length + BLOB_TAG_SIZE * blob_chunk_count(length);
}

int blob_sizes_valid(uint64_t plain_size, uint64_t chunk_count) {
    // The limit is tested first so that the cast below cannot cut off high bits where size_t has
    // 32 bits.
    if (plain_size > BLOB_MAX_PLAIN) return 0;
    return chunk_count == blob_chunk_count((size_t)plain_size);
}

int crypto_blob_chunk_key(const uint8_t key[32], const uint8_t salt[BLOB_SALT_SIZE], uint32_t index, uint8_t out[32]) {
    if (!key || !salt || !out) return CRYPTO_BADARG;
    // The info is the label followed by the index as four big-endian bytes, so each index gives a
    // different key from the same blob key and salt.
    uint8_t info[CRYPTO_LABEL_BLOB_LEN + 4];
    memcpy(info, CRYPTO_LABEL_BLOB, CRYPTO_LABEL_BLOB_LEN);
    be_put32(info + CRYPTO_LABEL_BLOB_LEN, index);
    if (q_kdf_hkdf_sha256(key, 32, salt, BLOB_SALT_SIZE, info, sizeof info, out, 32) != 0) {
        crypto_wipe(out, 32);
        return CRYPTO_ERR;
    }
    return CRYPTO_OK;
}

/* HKDF split in its two steps so a whole blob extracts once and expands
 * once per chunk: prk = HMAC(salt, key); chunk key = HMAC(prk, label ||
 * BE32 index || 0x01). Same bytes as crypto_blob_chunk_key. */
static int blob_prk(const uint8_t key[32], const uint8_t salt[BLOB_SALT_SIZE], uint8_t prk[32]) {
    if (q_hmac_sha256(salt, BLOB_SALT_SIZE, key, 32, prk) != 0) {
        crypto_wipe(prk, 32);
        return CRYPTO_ERR;
    }
    return CRYPTO_OK;
}

static int blob_expand(const uint8_t prk[32], uint32_t index, uint8_t out[32]) {
    uint8_t info[CRYPTO_LABEL_BLOB_LEN + 5];
    memcpy(info, CRYPTO_LABEL_BLOB, CRYPTO_LABEL_BLOB_LEN);
    be_put32(info + CRYPTO_LABEL_BLOB_LEN, index);
    // HKDF's block counter. One SHA-256 block is already the 32 bytes needed, so the first block
    // is the whole output and no second round follows.
    info[CRYPTO_LABEL_BLOB_LEN + 4] = 1;
    if (q_hmac_sha256(prk, 32, info, sizeof info, out) != 0) {
        crypto_wipe(out, 32);
        return CRYPTO_ERR;
    }
    return CRYPTO_OK;
}

/* The blob id, the chunk's index and whether it is the last one. */
static void chunk_aad(uint8_t aad[BLOB_CHUNK_AAD_SIZE], const blob_id &id, uint32_t index, int final) {
    byte_writer w = byte_writer_over(aad, BLOB_CHUNK_AAD_SIZE);
    w.put(id.b, ID_LEN);
    w.u32(index);
    // Any nonzero final becomes 1, so sealing and opening agree whatever true value the callers
    // pass. With the 16-byte id and 4-byte index this fills the 21 bytes.
    w.u8(final ? 1 : 0);
}

/* Seal or open one chunk under its chunk key ck (wiped here). */
static int chunk_seal(uint8_t ck[32], const blob_id &id, uint32_t index, int final, const uint8_t *plaintext,
                      size_t length, uint8_t *ciphertext, uint8_t tag[BLOB_TAG_SIZE]) {
    uint8_t aad[BLOB_CHUNK_AAD_SIZE];
    chunk_aad(aad, id, index, final);
    int rc = q_aead_chacha20poly1305_encrypt(ck, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, aad, sizeof aad, plaintext,
                                             length, ciphertext, tag);
    // Wiped before the result is looked at, so the key is gone on both paths; the caller must
    // derive ck again for each chunk.
    crypto_wipe(ck, 32);
    return rc == 0 ? CRYPTO_OK : CRYPTO_ERR;
}

static int chunk_open(uint8_t ck[32], const blob_id &id, uint32_t index, int final, const uint8_t *ciphertext,
                      size_t length, const uint8_t tag[BLOB_TAG_SIZE], uint8_t *plaintext) {
    uint8_t aad[BLOB_CHUNK_AAD_SIZE];
    chunk_aad(aad, id, index, final);
    int rc = q_aead_chacha20poly1305_decrypt(ck, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, aad, sizeof aad, ciphertext,
                                             length, tag, plaintext);
    crypto_wipe(ck, 32);
    if (rc != 0) {
        // A failed open must leave no unverified plaintext behind, whatever the primitive may have
        // written.
        if (length) crypto_wipe(plaintext, length);
        return CRYPTO_AUTH;
    }
    return CRYPTO_OK;
}

// Seals a single chunk for callers that go through content piece by piece. Nothing here ties
// length to final: for blob_decrypt to open the joined result, every chunk but the last must be
// exactly 65536 bytes, indexes must count up from 0, and final must be set on the last one alone.
int blob_chunk_encrypt(const uint8_t key[32], const uint8_t salt[BLOB_SALT_SIZE], const uint8_t blob_id[16],
                       uint32_t index, int final, const uint8_t *plaintext, size_t length, uint8_t *ciphertext,
                       uint8_t tag[BLOB_TAG_SIZE]) {
    if (!key || !salt || !blob_id || !ciphertext || !tag || (!plaintext && length)) return CRYPTO_BADARG;
    if (length > BLOB_CHUNK_SIZE) return CRYPTO_BADARG;
    uint8_t ck[32];
    if (crypto_blob_chunk_key(key, salt, index, ck) != 0) return CRYPTO_ERR;
    // The parameter blob_id hides the type of the same name, hence the leading colons.
    return chunk_seal(ck, ::blob_id::from(blob_id), index, final, plaintext, length, ciphertext, tag);
}

// The index and final flag must be those used for sealing, or the tag does not match. A caller
// opening chunk by chunk knows the content is complete only when the chunk with final set has
// opened.
int blob_chunk_decrypt(const uint8_t key[32], const uint8_t salt[BLOB_SALT_SIZE], const uint8_t blob_id[16],
                       uint32_t index, int final, const uint8_t *ciphertext, size_t length,
                       const uint8_t tag[BLOB_TAG_SIZE], uint8_t *plaintext) {
    if (!key || !salt || !blob_id || !tag || !plaintext || (!ciphertext && length)) return CRYPTO_BADARG;
    if (length > BLOB_CHUNK_SIZE) return CRYPTO_BADARG;
    uint8_t ck[32];
    if (crypto_blob_chunk_key(key, salt, index, ck) != 0) return CRYPTO_ERR;
    return chunk_open(ck, ::blob_id::from(blob_id), index, final, ciphertext, length, tag, plaintext);
}

int blob_encrypt(const uint8_t key[32], const uint8_t salt[BLOB_SALT_SIZE], const uint8_t blob_id[16],
                 const uint8_t *plaintext, size_t length, uint8_t *out, size_t out_size, size_t *out_length,
                 uint32_t *chunk_count, uint8_t digest[64]) {
    if (!key || !salt || !blob_id || !out || !out_length || !chunk_count || !digest || (!plaintext && length))
        return CRYPTO_BADARG;
    if (length > BLOB_MAX_PLAIN) return CRYPTO_BADARG;
    size_t count = blob_chunk_count(length);
    size_t sealed = length + BLOB_TAG_SIZE * count;
    // This one check covers all writes of the loop, which does not test the room again.
    if (out_size < sealed) return CRYPTO_BADARG;

    /* The key, salt and id come fresh for each content (blob_key_new): the
     * chunk keys run with the zero nonce and must never seal twice. */
    uint8_t prk[32], ck[32];
    if (blob_prk(key, salt, prk) != 0) return CRYPTO_BADARG;
    /* The digest is taken chunk by chunk while the chunk is still in cache. */
    blake2b_handle *h = nullptr;
    if (blake2b_init(&h) != 0) {
        crypto_wipe(prk, sizeof prk);
        return CRYPTO_BADARG;
    }
    size_t pos = 0;
    uint8_t *w = out;
    int rc = CRYPTO_OK;
    for (size_t i = 0; i < count; i++) {
        // For 100000 bytes the chunks are 65536 and 34464; for empty content the loop runs once
        // with n = 0.
        size_t n = length - pos < BLOB_CHUNK_SIZE ? length - pos : BLOB_CHUNK_SIZE;
        // Empty content may come with a null pointer, which must not be used in arithmetic.
        const uint8_t *p = plaintext ? plaintext + pos : nullptr;
        // The digest reads the plaintext after the chunk is sealed, and each tag pushes the output
        // 16 bytes further ahead of the input, so plaintext and out must not overlap.
        if (blob_expand(prk, (uint32_t)i, ck) != 0 ||
            chunk_seal(ck, ::blob_id::from(blob_id), (uint32_t)i, i + 1 == count, p, n, w, w + n) != 0 ||
            blake2b_update(h, p, n) != 0) {
            rc = CRYPTO_BADARG;
            break;
        }
        pos += n;
        w += n + BLOB_TAG_SIZE;
    }
    crypto_wipe(prk, sizeof prk);
    uint8_t d[64];
    // Also called after a failed loop, so that the handle is finished on either path.
    if (blake2b_final(h, d) != 0) rc = CRYPTO_BADARG;
    if (rc != CRYPTO_OK) {
        crypto_wipe(d, sizeof d);
        return rc;
    }
    // Digest, length and count are handed over only on success; until then the caller's variables
    // stay as they were.
    memcpy(digest, d, 64);
    *out_length = sealed;
    *chunk_count = (uint32_t)count;
    return CRYPTO_OK;
}

int blob_decrypt(const uint8_t key[32], const uint8_t salt[BLOB_SALT_SIZE], const uint8_t blob_id[16],
                 const uint8_t *sealed, size_t sealed_length, uint32_t expected_count,
                 const uint8_t expected_digest[64], uint8_t *out, size_t out_size, size_t *out_length) {
    if (!key || !salt || !blob_id || !sealed || !expected_digest || !out || !out_length) return CRYPTO_BADARG;
    // The shortest sealed blob is the lone tag of empty content.
    if (sealed_length < BLOB_TAG_SIZE || sealed_length > BLOB_MAX_SEALED) return CRYPTO_BADARG;

    /* The count and sizes are checked against each other before anything is
     * written. */
    size_t full = sealed_length / BLOB_SEALED_CHUNK_SIZE, rest = sealed_length % BLOB_SEALED_CHUNK_SIZE;
    size_t count;
    // A sealed length of 100032 gives full = 1 and rest = 34480, so the count must be 2 and the
    // plaintext is 100032 - 32 = 100000 bytes. A length of 65552 leaves no rest and means one full
    // chunk.
    if (rest != 0) {
        if (rest < BLOB_TAG_SIZE) return CRYPTO_BADARG;
        if ((size_t)expected_count != full + 1) return CRYPTO_AUTH;
        count = full + 1;
    } else {
        if ((size_t)expected_count != full) return CRYPTO_AUTH;
        count = full;
    }
    size_t plain_length = sealed_length - BLOB_TAG_SIZE * count;
    if (out_size < plain_length) return CRYPTO_BADARG;

    uint8_t prk[32], ck[32];
    if (blob_prk(key, salt, prk) != 0) return CRYPTO_ERR;
    blake2b_handle *h = nullptr;
    if (blake2b_init(&h) != 0) {
        crypto_wipe(prk, sizeof prk);
        return CRYPTO_AUTH;
    }
    const uint8_t *r = sealed;
    size_t written = 0;
    int rc = CRYPTO_OK;
    for (size_t i = 0; i < count; i++) {
        // All chunks but the last are full; the last takes what remains, which is 0 for empty
        // content.
        size_t n = i + 1 < count ? BLOB_CHUNK_SIZE : plain_length - written;
        if (blob_expand(prk, (uint32_t)i, ck) != 0) {
            rc = CRYPTO_AUTH; /* a chunk that cannot be opened */
            break;
        }
        written += n; /* from here on these bytes are wiped on failure */
        // Since written already includes this chunk, its output starts at written - n.
        if (chunk_open(ck, ::blob_id::from(blob_id), (uint32_t)i, i + 1 == count, r, n, r + n, out + written - n) !=
                0 ||
            blake2b_update(h, out + written - n, n) != 0) {
            rc = CRYPTO_AUTH;
            break;
        }
        r += n + BLOB_TAG_SIZE;
    }
    crypto_wipe(prk, sizeof prk);
    uint8_t digest[64];
    if (blake2b_final(h, digest) != 0 && rc == CRYPTO_OK) rc = CRYPTO_AUTH;
    // The tags prove each chunk under the key; the digest ties the whole plaintext to the value
    // the caller expects. It can be compared only after the last chunk, so a mismatch wipes
    // everything written.
    if (rc == CRYPTO_OK && !crypto_equal(digest, expected_digest, 64)) rc = CRYPTO_AUTH;
    crypto_wipe(digest, sizeof digest);
    if (rc != CRYPTO_OK) {
        crypto_wipe(out, written);
        return rc;
    }
    *out_length = plain_length;
    return CRYPTO_OK;
}

int backup_key_derive(const uint8_t secret[32], const uint8_t salt[BACKUP_SALT_SIZE], uint8_t out[32]) {
    if (!secret || !salt || !out) return CRYPTO_BADARG;
    // A label of its own keeps this key apart from the chunk keys, which are derived from it in a
    // second HKDF with the same salt.
    if (q_kdf_hkdf_sha256(secret, 32, salt, BACKUP_SALT_SIZE, CRYPTO_LABEL_BACKUP, CRYPTO_LABEL_BACKUP_LEN, out, 32) !=
        0) {
        crypto_wipe(out, 32);
        return CRYPTO_ERR;
    }
    return CRYPTO_OK;
}

int backup_encrypt(const uint8_t secret[32], const uint8_t salt[BACKUP_SALT_SIZE], const uint8_t *plaintext,
                   size_t length, uint8_t *out, size_t out_size, size_t *out_length) {
    if (!secret || !salt || !out || !out_length || (!plaintext && length)) return CRYPTO_BADARG;
    if (length > BACKUP_MAX_PLAIN) return CRYPTO_BADARG;
    /* The salt doubles as the blob id; backup_salt_new draws a fresh one per
     * backup so the derived key never seals two backups. */
    uint8_t key[32];
    int rc = backup_key_derive(secret, salt, key);
    if (rc != 0) return rc;
    uint32_t count;
    uint8_t digest[64];
    // The salt is passed twice, as salt and as id. Count and digest are dropped because a sealed
    // backup carries neither, and backup_decrypt works without them.
    rc = blob_encrypt(key, salt, salt, plaintext, length, out, out_size, out_length, &count, digest);
    crypto_wipe(key, sizeof key);
    crypto_wipe(digest, sizeof digest);
    return rc;
}

int backup_decrypt(const uint8_t secret[32], const uint8_t salt[BACKUP_SALT_SIZE], const uint8_t *sealed,
                   size_t sealed_length, uint8_t *out, size_t out_size, size_t *out_length) {
    if (!secret || !salt || !sealed || !out || !out_length) return CRYPTO_BADARG;
    if (sealed_length < BLOB_TAG_SIZE) return CRYPTO_BADARG;
    uint8_t key[32], prk[32], ck[32];
    int rc = backup_key_derive(secret, salt, key);
    if (rc != 0) return rc;
    rc = blob_prk(key, salt, prk);
    crypto_wipe(key, sizeof key);
    if (rc != 0) return rc;

    /* No count and no digest: only the final flag marks the end, so a
     * backup cut at a chunk boundary fails on its last remaining chunk. */
    size_t pos = 0, written = 0;
    // At least one tag's worth of input was required above, so the loop runs at least once, and
    // success means that a chunk marked final was opened at the very end.
    for (uint32_t i = 0; pos < sealed_length; i++) {
        size_t remain = sealed_length - pos;
        // Too short to hold a tag, and the subtraction for n below would wrap.
        if (remain <= 15) {
            rc = CRYPTO_AUTH;
            break;
        }
        size_t take = remain < BLOB_SEALED_CHUNK_SIZE ? remain : BLOB_SEALED_CHUNK_SIZE;
        size_t n = take - BLOB_TAG_SIZE;
        // written never exceeds out_size, so this subtraction cannot wrap, while written + n
        // compared with out_size might.
        if (n > out_size - written) {
            rc = CRYPTO_BADARG;
            break;
        }
        // For 100032 sealed bytes the first chunk takes 65552 with final 0 and the second 34480
        // with final 1. Cut to 65552, the first chunk is tried with final 1, though it was sealed
        // with 0, and its tag fails.
        int final = pos + take == sealed_length;
        if (blob_expand(prk, i, ck) != 0) {
            rc = CRYPTO_AUTH; /* a chunk that cannot be opened */
            break;
        }
        written += n; /* wiped on failure from here on */
        if (chunk_open(ck, blob_id::from(salt), i, final, sealed + pos, n, sealed + pos + n, out + written - n) != 0) {
            rc = CRYPTO_AUTH;
            break;
        }
        pos += take;
    }
    crypto_wipe(prk, sizeof prk);
    if (rc != CRYPTO_OK) {
        crypto_wipe(out, written);
        return rc;
    }
    *out_length = written;
    return CRYPTO_OK;
}

int backup_marker_encode(const uint8_t salt[BACKUP_SALT_SIZE], uint8_t out[BACKUP_MARKER_SIZE]) {
    if (!salt || !out) return -1;
    byte_writer w = byte_writer_over(out, BACKUP_MARKER_SIZE);
    w.put(BACKUP_MARKER_MAGIC, BACKUP_MAGIC_SIZE);
    w.u8(BACKUP_VERSION);
    w.put(salt, BACKUP_SALT_SIZE);
    return 0;
}

int backup_marker_decode(const uint8_t *record, size_t length, uint8_t salt[BACKUP_SALT_SIZE]) {
    // The length must match exactly, so a marker with extra bytes at the end is refused too.
    if (!record || !salt || length != BACKUP_MARKER_SIZE) return -1;
    byte_reader r = byte_reader_over(record, length);
    if (!backup_start_read(r, BACKUP_MARKER_MAGIC)) return -1;
    return r.take(salt, BACKUP_SALT_SIZE) ? 0 : -1;
}

int backup_item_encode(const backup_item *item, const uint8_t *data, size_t data_length, uint8_t *out, size_t out_size,
                       size_t *out_length) {
    if (!item || !out || !out_length || (!data && data_length)) return -1;
    // The data limit is tested first, so the sum cannot wrap. That limit is BACKUP_MAX_PLAIN less
    // the 89 header bytes, so the largest item just fits one backup.
    if (data_length > BACKUP_ITEM_MAX_DATA || out_size < data_length + BACKUP_ITEM_HEADER_SIZE) return -1;
    /* A flag the decoder refuses would make the backup unreadable. */
    if (item->flag > 1) return -1;
    // The field order is the format, and backup_item_decode must read the same one: 4 + 1 + 16 +
    // 32 + 16 + 8 + 4 + 8 = 89 bytes before the data.
    byte_writer w = byte_writer_over(out, out_size);
    w.put(BACKUP_ITEM_MAGIC, BACKUP_MAGIC_SIZE);
    w.u8(BACKUP_VERSION);
    w.put(item->user_id.b, ID_LEN);
    w.put(item->identity_key, KEY32_LEN);
    w.put(item->device_id.b, ID_LEN);
    w.u64(item->created_ms);
    w.u32(item->flag);
    w.u64((uint64_t)data_length);
    if (data_length) w.put(data, data_length);
    *out_length = data_length + BACKUP_ITEM_HEADER_SIZE;
    return 0;
}

int backup_item_decode(const uint8_t *record, size_t length, backup_item *item, size_t *data_position,
                       size_t *data_length) {
    if (!record || !item || !data_position || !data_length) return -1;
    if (length <= BACKUP_ITEM_HEADER_SIZE - 1) return -1;
    // The reader covers the header alone, so no field can be read out of the data.
    byte_reader r = byte_reader_over(record, BACKUP_ITEM_HEADER_SIZE);
    if (!backup_start_read(r, BACKUP_ITEM_MAGIC)) return -1;
    // Fields are gathered in a local copy, so a refused record leaves the caller's item untouched.
    backup_item got;
    uint64_t n = 0;
    if (!r.take(got.user_id.b, ID_LEN) || !r.take(got.identity_key, KEY32_LEN) || !r.take(got.device_id.b, ID_LEN) ||
        !r.u64(&got.created_ms) || !r.u32(&got.flag) || !r.u64(&n))
        return -1;
    // The stated length must equal what follows the header: a record of 100 bytes must say 11. The
    // comparison is made in 64 bits, before n is narrowed to size_t.
    if (got.flag > 1 || n != (uint64_t)(length - BACKUP_ITEM_HEADER_SIZE) || n > BACKUP_ITEM_MAX_DATA) return -1;
    *item = got;
    *data_position = BACKUP_ITEM_HEADER_SIZE;
    *data_length = (size_t)n;
    return 0;
}
