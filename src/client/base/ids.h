#ifndef KESTRUNE_IDS_H
#define KESTRUNE_IDS_H

/* Typed identifiers and keys. Every conversation, user, device and the
 * other things the server names carry a 16-byte id; a conversation's key and
 * a device's public keys are 32 bytes. Inside the layers they travel as these
 * small records, so a user id cannot be passed where a conversation id is
 * wanted and no copy or compare counts its bytes by hand; at the functions
 * the written design names, and on the wire and in stored files, they stay
 * the plain 16 or 32 bytes (`.b`). Pure code: no allocation, no logging. */

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "q_hex.h"

enum : size_t {
    ID_LEN = 16,             /* every id the server or a peer gives */
    ID_HEX_LEN = 2 * ID_LEN, /* an id in lowercase hex, without its 0 */
    KEY32_LEN = 32,          /* a symmetric key or an X25519/Ed25519 public key */
    KEY32_HEX_LEN = 2 * KEY32_LEN,
};

/* One record per kind of id, all alike: the bytes in `b`, compared whole.
 * The tag only keeps the kinds apart. A record is zero (all bytes 0) where
 * the id is unknown or absent. */
template <size_t N, typename Tag>
struct fixed_id {
    uint8_t b[N];
    bool operator==(const fixed_id &) const = default;
    /* The id in the first N bytes at p (the caller guarantees them). */
    static fixed_id from(const uint8_t *p) {
        fixed_id out;
        memcpy(out.b, p, N);
        return out;
    }
    /* Writes the id's N bytes to out (the caller guarantees the room). */
    void to(uint8_t *out) const { memcpy(out, b, N); }
    /* True when the N bytes at p are this id. */
    bool is(const uint8_t *p) const { return memcmp(b, p, N) == 0; }
    bool zero() const {
        for (uint8_t v : b)
            if (v) return false;
        return true;
    }
    /* Lowercase hex into out, which has room for 2 * N + 1. */
    void hex(char *out) const { q_hex_encode_to(out, 2 * N + 1, b, N); }
    /* Parses exactly 2 * N hex digits; false (out untouched) otherwise. */
    [[nodiscard]] static bool parse(const char *text, fixed_id *out) {
        fixed_id v;
        if (!text || strlen(text) != 2 * N || !q_hex_decode_to(v.b, N, text, N)) return false;
        *out = v;
        return true;
    }
};

using conv_id = fixed_id<ID_LEN, struct conv_id_tag>;         /* a conversation (direct, group or channel) */
using user_id = fixed_id<ID_LEN, struct user_id_tag>;         /* an account */
using device_id = fixed_id<ID_LEN, struct device_id_tag>;     /* one of an account's devices */
using instance_id = fixed_id<ID_LEN, struct instance_id_tag>; /* an instance (a community of channels) */
using blob_id = fixed_id<ID_LEN, struct blob_id_tag>;         /* an uploaded attachment or picture */
using key32 = fixed_id<KEY32_LEN, struct key32_tag>;          /* a symmetric key, or an X25519/Ed25519 public key */

#endif
