/* After sign-in: envelopes the server delivers live (137) or from history
 * (170), opened under the conversation key and applied to the message store.
 * Pair envelopes (zero salt) are recognised here; only the own copy coming
 * back is handled so far, the others are left for the next sync. */
#include <stdlib.h>
#include <string.h>

#include "client_session_internal.h"
#include "content_codec.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "envelope.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_members.h"
#include "msg_prefs.h"
#include "q_log.h"
#include "wire_codec.h"

// Upper bound on the conversation keys tried per envelope. It also sizes the key buffer in
// deliver_conv_key, 8 * 32 = 256 bytes, so the two change together.
#define CS_CONV_KEYS_MAX 8u

namespace {

// ORs the whole run together before testing it, so the loop does not stop at the first non-zero
// byte. An empty run counts as all zero.
int all_zero(const uint8_t *p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++)
        acc |= p[i];
    return acc == 0;
}

/* A removed member still holds old keys: only current members may post. */
int is_member(const ms_store *st, const uint8_t conv[16], const uint8_t user[16]) {
    uint32_t n = ms_conv_member_count(st, conv);
    for (uint32_t i = 0; i < n; i++) {
        uint8_t id[16];
        // An index that cannot be read is skipped, not taken as a match, so a failed look-up can
        // only make the sender less likely to pass.
        if (ms_conv_member_at(st, conv, i, id, NULL, NULL, NULL) == 0 && memcmp(id, user, 16) == 0) return 1;
    }
    return 0;
}

// Decides what a failed opening does to the conversation's received mark. A live failure under the
// conversation key freezes the mark instead of advancing it, a live pair failure still advances it
// when a number came along, and history leaves it alone.
void note_failed(cs_session *s, const envelope_header *h, int history, int pair, uint64_t seq) {
    ms_store *st = s->params.store;
    if (!history) {
        if (!pair)
            ms_conv_freeze_received(st, h->conversation_id);
        else if (seq)
            ms_conv_note_received(st, h->conversation_id, seq);
    }
    // Counts live and history failures alike; kestrune_cs_undelivered_count reads the total.
    s->undelivered++;
    q_log(LOG_NOTICE, "session: an envelope did not open (%s, conv %02x%02x%02x%02x, history %d, %lu so far)",
          pair ? "ratchet DM" : "conv_key", h->conversation_id[0], h->conversation_id[1], h->conversation_id[2],
          h->conversation_id[3], history, (unsigned long)s->undelivered);
}

/* Stores a new message; contents whose rules are not built yet are dropped
 * rather than stored as something they are not. */
void store_message(cs_session *s, const envelope_header *h, const uint8_t device[32], const uint8_t *c, size_t n,
                   uint64_t seq, int history) {
    // Type bytes that are turned away by the memchr test below. Taking a type off this list needs
    // a branch of its own below that checks the content and sets the text to store.
    static const uint8_t later[] = {CONTENT_PROFILE,
                                    CONTENT_AVATAR,
                                    CONTENT_RENAME,
                                    CONTENT_GROUP_AVATAR,
                                    CONTENT_DELETE,
                                    9,
                                    11,
                                    CONTENT_DEVICE_KEY,
                                    15,
                                    CONTENT_STICKER};
    // Zeroed, so an empty content is stored with an empty text and no stale bytes. The view
    // carries its text inside it, hence the heap and not the stack.
    ms_msg_view *v = (ms_msg_view *)calloc(1, sizeof(ms_msg_view));
    if (!v) return;
    memcpy(v->conv_id, h->conversation_id, 16);
    memcpy(v->sender, h->sender_id, 16);
    memcpy(v->sender_device, device, 32);
    // The message id is the sender's own counter, while the order comes from the server's sequence
    // number, which is 0 when the frame carried none.
    v->msg_id = h->counter;
    v->sender_time = h->send_time;
    v->order_time = seq;
    const char *text = NULL;
    size_t tlen = 0;
    int ok = 1;
    if (n == 0) {
        v->type = 0;
    } else {
        v->type = c[0];
        if (memchr(later, c[0], sizeof(later))) {
            ok = 0;
        } else if (c[0] == CONTENT_TEXT) {
            ok = content_decode_text(c, n, &text, &tlen) == 0;
        } else if (c[0] == CONTENT_NOTICE) {
            ok = content_decode_notice(c, n, &text, &tlen) == 0;
        } else if (c[0] == CONTENT_FILE) {
            // Files, replies, voice and links are decoded here only to prove them well formed.
            // What is stored is the whole content with its type byte, so a reader has to decode it
            // again; texts and notices are stored without that byte.
            media_desc m;
            ok = content_decode_file(c, n, &m) == 0;
            text = (const char *)c, tlen = n;
        } else if (c[0] == 10) {
            uint8_t who[16];
            uint64_t id;
            const char *t;
            size_t tl;
            ok = content_decode_reply(c, n, who, &id, &t, &tl) == 0;
            text = (const char *)c, tlen = n;
        } else if (c[0] == 12) {
            voice_desc vd;
            ok = content_decode_voice(c, n, &vd) == 0;
            text = (const char *)c, tlen = n;
        } else if (c[0] == 13) {
            // A failed allocation counts as a failed decode and the message is dropped.
            link_preview *lp = (link_preview *)calloc(1, sizeof(link_preview));
            ok = lp && content_decode_link(c, n, lp) == 0;
            free(lp);
            text = (const char *)c, tlen = n;
        }
    }
    if (ok) {
        // Keeps the copy within the view's text array; a longer text is cut by bytes.
        if (tlen > MS_TEXT_MAX) tlen = MS_TEXT_MAX;
        if (text) memcpy(v->text, text, tlen);
        v->text_len = tlen;
        (void)(history ? ms_add_history_message(s->params.store, v) : ms_add_message(s->params.store, v));
    }
    // The view holds decrypted text, so it is wiped before the memory goes back to the heap, also
    // when nothing was stored.
    crypto_wipe(v, sizeof(*v));
    free(v);
}

// Tries the conversation's keys in turn until one opens the envelope, then checks membership,
// strips the optional device prefix and stores the content. The caller's header h only picks the
// keys and words a failure; after the opening the code uses oh, the header envelope_open filled
// in.
void deliver_conv_key(cs_session *s, const envelope_header *h, const uint8_t *env, size_t len, uint64_t seq,
                      int history) {
    ms_store *st = s->params.store;
    // Keys and plaintext live in secure allocations. If either one fails, no key is tried and the
    // envelope is handled as one that did not open.
    uint8_t(*keys)[32] = (uint8_t(*)[32])crypto_secure_alloc(CS_CONV_KEYS_MAX * 32);
    uint8_t *plain = (uint8_t *)crypto_secure_alloc(CS_CONTENT_MAX);
    size_t plen = 0;
    int opened = 0;
    envelope_header oh;
    if (keys && plain) {
        size_t nk = ms_conv_keys(st, h->conversation_id, keys, CS_CONV_KEYS_MAX);
        for (size_t i = 0; i < nk && !opened; i++)
            opened = envelope_open(keys[i], env, len, &oh, plain, CS_CONTENT_MAX, &plen) == 0;
    }
    // The keys are given back as soon as the trials end, before the outcome is acted on.
    crypto_secure_free(keys);
    if (!opened) {
        crypto_secure_free(plain);
        note_failed(s, h, history, 0, seq);
        return;
    }
    // Noted before the membership test, so an envelope dropped for its sender still counts as
    // received.
    if (!history && seq) ms_conv_note_received(st, oh.conversation_id, seq);
    if (!is_member(st, oh.conversation_id, oh.sender_id)) {
        q_log(LOG_NOTICE, "session: an envelope from a non-member dropped (conv %02x%02x%02x%02x)",
              oh.conversation_id[0], oh.conversation_id[1], oh.conversation_id[2], oh.conversation_id[3]);
        crypto_secure_free(plain);
        return;
    }
    uint8_t device[32] = {0};
    const uint8_t *c = plain;
    size_t n = plen;
    // A content may start with the sending device's key: the type byte, 32 key bytes, then the
    // real content. At least one content byte must follow, hence 34. With 40 bytes of plaintext
    // the device is bytes 1 to 32 and the content is the 7 bytes from offset 33. Without the
    // prefix the device stays all zero.
    if (n > 0 && c[0] == CONTENT_DEVICE_KEY) {
        if (n < 34) {
            crypto_secure_free(plain);
            return;
        }
        memcpy(device, c + 1, 32);
        c += 33;
        n -= 33;
        // A second prefix inside the first is refused, so one message names at most one device.
        if (n > 0 && c[0] == CONTENT_DEVICE_KEY) {
            crypto_secure_free(plain);
            return;
        }
    }
    store_message(s, &oh, device, c, n, seq, history);
    crypto_secure_free(plain);
}

}  // namespace

// Sorts an envelope by conversation and salt. One for a blocked conversation is only noted as
// received, a non-zero salt goes to deliver_conv_key, and a zero salt marks a pair envelope.
void deliver_envelope(cs_session *s, const uint8_t *env, size_t len, uint64_t seq, int history) {
    ms_store *st = s ? s->params.store : NULL;
    envelope_header h;
    if (!st || !env || len < 64 || envelope_header_decode(env, len, &h) != 0) return;
    int blocked = ms_conv_is_blocked(st, h.conversation_id);
    if (blocked == 1) {
        if (!history && seq) ms_conv_note_received(st, h.conversation_id, seq);
        return;
    }
    if (!all_zero(h.salt, sizeof(h.salt))) {
        deliver_conv_key(s, &h, env, len, seq, history);
        return;
    }
    /* the own copy of a pair envelope coming back */
    const device_keys *k = s->params.keys;
    // More than 96 bytes guarantees that the 32 bytes at offset 65, which end at 96, can be read.
    // When they equal this device's public key there is nothing to store, and only the received
    // number is noted.
    if (k && len > 96 && memcmp(env + 65, k->dh_pub, 32) == 0) {
        if (!history && seq) ms_conv_note_received(st, h.conversation_id, seq);
        return;
    }
    q_log(LOG_INFO, "dm: conv %02x%02x%02x%02x: pair envelope kept for the next sync", h.conversation_id[0],
          h.conversation_id[1], h.conversation_id[2], h.conversation_id[3]);
}

void cs_handle_envelope(cs_session *s, const uint8_t *frame, size_t length, int history) {
    frame_header fh;
    // The payload length in the header must account for the received bytes exactly; a short or
    // padded frame is dropped.
    if (frame_header_parse(frame, length, &fh) != WIRE_OK || (size_t)fh.payload_length + FRAME_HEADER_SIZE != length)
        return;
    const uint8_t *p = frame + FRAME_HEADER_SIZE, *env;
    uint32_t elen = 0;
    // The envelope stays inside the frame buffer and is not copied, so it has to be used before
    // the frame goes away.
    if (tlv_find(p, fh.payload_length, 20, &env, &elen) != WIRE_OK || elen < 80 || elen > CS_LARGE_PAYLOAD_MAX) return;
    uint64_t seq = 0;
    // A missing sequence becomes 0, which the code above reads as no number to note.
    if (cs_frame_get_u64(frame, length, 21, &seq) != 0) seq = 0;
    deliver_envelope(s, env, elen, seq, history);
}

uint32_t kestrune_cs_undelivered_count(const cs_session *s) { return s ? s->undelivered : 0; }
