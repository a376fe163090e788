/* The double ratchet's state layout and derivation steps, shared by the
 * crypto module's files and their tests only: everything else holds a state
 * through the opaque pointer of crypto_ratchet.h or as a "VQR1" blob. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "crypto_ratchet.h"

typedef struct ratchet_skipped {
    uint8_t remote_key[RATCHET_KEY_LEN]; /* ratchet public key of its chain */
    uint32_t number;
    uint8_t material[RATCHET_KEY_LEN]; /* message-key material */
} ratchet_skipped;

struct ratchet_state {
    uint8_t root_key[RATCHET_KEY_LEN];
    uint8_t own_private[RATCHET_KEY_LEN];
    uint8_t own_public[RATCHET_KEY_LEN];
    uint8_t remote_public[RATCHET_KEY_LEN];
    uint8_t send_chain[RATCHET_KEY_LEN];
    uint8_t recv_chain[RATCHET_KEY_LEN];
    uint32_t ns;                /* sent in the current sending chain */
    uint32_t nr;                /* received in the current receiving chain */
    uint32_t pn;                /* length of the previous sending chain */
    uint8_t ad[RATCHET_AD_LEN]; /* initiator's device key || responder's */
    uint8_t remote_known;
    uint8_t has_send;
    uint8_t has_recv;
    /* Kept keys of skipped messages, oldest first; when full, a new gap
     * evicts the oldest. */
    ratchet_skipped *skipped;
    uint32_t skipped_count;
    uint32_t skipped_capacity;
};

/* The root step: HKDF over the DH output salted with the root key gives a
 * new root key and a chain key. 0, or -1 when the derivation fails. */
int ratchet_kdf_root(const uint8_t *root_key, const uint8_t *dh_output, uint8_t *new_root_out, uint8_t *chain_out);
/* The chain step: HMAC gives the message-key material and the next chain
 * key. 0, or -1 when the derivation fails. */
int ratchet_kdf_chain(const uint8_t *chain_key, uint8_t *material_out, uint8_t *next_chain_out);
/* Stores the keys of the receiving chain's messages up to target, evicting
 * the oldest kept keys when the store would exceed 1000. */
int ratchet_skip_keys(ratchet_state *st, uint32_t target);
