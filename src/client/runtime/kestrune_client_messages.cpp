/* Stored messages decoded for the window: the codec runs here, so that no
 * screen needs a codec or store header to show a message. */
#include <stdlib.h>
#include <string.h>

#include "content_codec.h"
#include "crypto_core.h"
#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "q_utf8.h"

// Turns a stored message view into the flat kc_message record that the window shows. Both entry
// points pass a lookup to read_message, which fetches the view under the client's mutex and hands
// it to decode_locked. That step copies the header fields, decodes the body by kind, then adds the
// quote, receipt, read mark and reactions from the store and the receipt ring. The mutex stays
// held throughout because the decoding goes back to the store and the client's state.
static_assert(KC_MESSAGE_TEXT_MAX == MS_TEXT_MAX, "a stored text fits the record");
static_assert(KC_REACTION_NAME_MAX == MS_REACTION_NAME_MAX, "a stored reaction name fits the record");
// decode_locked copies the state across as a plain number, so the two enums must agree value by
// value.
static_assert((int)KC_DELIVERY_SENT == (int)MS_STATE_SENT && (int)KC_DELIVERY_ACCEPTED == (int)MS_STATE_ACCEPTED &&
                  (int)KC_DELIVERY_REFUSED == (int)MS_STATE_REFUSED &&
                  (int)KC_DELIVERY_UNCONFIRMED == (int)MS_STATE_UNCONFIRMED &&
                  (int)KC_DELIVERY_COPIED == (int)MS_STATE_COPIED,
              "the delivery states are the store's");

// Copies up to the first NUL, n bytes or KC_MESSAGE_TEXT_MAX, whichever comes first, so text needs
// no terminator within n. text_len is the length actually copied, not the n passed in.
static void put_text(kc_message *out, const char *text, size_t n) {
    n = strnlen(text, n < KC_MESSAGE_TEXT_MAX ? n : KC_MESSAGE_TEXT_MAX);
    memcpy(out->text, text, n);
    out->text[n] = 0;
    out->text_len = n;
}

/* A one-line preview of the quoted message's text (its text, a reply's own
 * text, a file's name); empty for the other kinds. */
static void quote_preview(const ms_msg_view *v, char out[KC_QUOTE_TEXT_MAX + 1]) {
    // Set first, so an unknown kind, a failed decode or a failed allocation leaves an empty
    // preview.
    out[0] = 0;
    const uint8_t *p = (const uint8_t *)v->text;
    size_t length = (size_t)(v->text_len < MS_TEXT_MAX ? v->text_len : MS_TEXT_MAX);
    const char *text = NULL;
    size_t n = 0;
    media_desc *desc = NULL;
    switch (v->type) {
        case CONTENT_TEXT:
        case CONTENT_NOTICE:
            text = v->text;
            n = length;
            break;
        case CONTENT_REPLY:
            if (content_decode_reply(p, length, NULL, NULL, &text, &n) != 0) text = NULL;
            break;
        case CONTENT_FILE:
            desc = (media_desc *)calloc(1, sizeof(*desc));
            if (desc && content_decode_file(p, length, desc) == 0) {
                text = desc->file_name;
                n = strlen(desc->file_name);
            }
            break;
        default:
            break;
    }
    // For a file, text points into desc, so the copy must come before desc is wiped and freed.
    if (text) {
        n = q_utf8_cut(text, strnlen(text, n), KC_QUOTE_TEXT_MAX);
        memcpy(out, text, n);
        out[n] = 0;
    }
    if (desc) {
        crypto_wipe(desc, sizeof(*desc));
        free(desc);
    }
}

/* Fills out from the stored view; mutex held, store open. */
static void decode_locked(kestrune_client *c, const ms_msg_view *v, kc_message *out) {
    out->conv = v->conv_id;
    out->sender = v->sender;
    memcpy(out->sender_device, v->sender_device, 32);
    out->msg_id = v->msg_id;
    out->sender_time = v->sender_time;
    out->order_time = v->order_time;
    out->kind = v->type;
    out->edited = v->edited;
    out->state = v->state;
    const user_id own = c->status.user_id;
    // While our own id is still zero nothing counts as own, not even a message whose sender is
    // zero too.
    out->own = !own.zero() && own == out->sender;
    const uint8_t *p = (const uint8_t *)v->text;
    size_t length = (size_t)(v->text_len < MS_TEXT_MAX ? v->text_len : MS_TEXT_MAX);
    // Stays 1 for kinds without a decoder; a failed decode sets it to 0 and the header fields
    // remain usable.
    out->decoded = 1;
    switch (v->type) {
        case CONTENT_FILE:
            out->decoded = content_decode_file(p, length, &out->file) == 0;
            break;
        case CONTENT_VOICE:
            out->decoded = content_decode_voice(p, length, &out->voice) == 0;
            break;
        case CONTENT_LINK:
            out->decoded = content_decode_link(p, length, &out->link) == 0;
            break;
        case CONTENT_DELETE:
            break;
        case CONTENT_REPLY: {
            const char *rest = NULL;
            size_t rest_length = 0;
            out->decoded =
                content_decode_reply(p, length, out->quote_sender.b, &out->quote_id, &rest, &rest_length) == 0;
            if (out->decoded) {
                put_text(out, rest, rest_length);
                // The quoted message is looked up by the sender and id just decoded from the
                // reply. If it is not found or memory runs out, quote_found stays 0 and the reply
                // still shows its own text.
                ms_msg_view *q = (ms_msg_view *)malloc(sizeof(*q));
                if (q && ms_msg_find(c->config.store, v->conv_id.b, out->quote_sender.b, out->quote_id, q) == 0) {
                    out->quote_found = 1;
                    out->quote_kind = q->type;
                    quote_preview(q, out->quote_text);
                }
                if (q) crypto_wipe(q, sizeof(*q));
                free(q);
            }
            break;
        }
        default: /* texts, notices, sticker names */
            put_text(out, v->text, length);
            break;
    }
    if (out->own) {
        out->receipt = -1;
        // Walks the ring from its head and stops at the first match. The modulo wraps the index:
        // with the head in the last slot, i = 1 reads slot 0. No match leaves -1, otherwise 1 is
        // accepted and 0 is not.
        for (uint32_t i = 0; i < c->rings.receipts_count && out->receipt < 0; i++) {
            const kestrune_receipt *e = &c->rings.receipts[(c->rings.receipts_head + i) % KC_RECEIPT_RING];
            if (e->message_id == v->msg_id && e->conv == v->conv_id) out->receipt = e->accepted ? 1 : 0;
        }
        /* by the server's sequence, which all devices share (their ids
         * are counted each on its own); none yet: nobody read it */
        uint64_t seen = ms_conv_seen_upto(c->config.store, v->conv_id.b);
        // With seen at 40, a message of order_time 38 is read and one of 41 is not; an order_time
        // of 0 is never read.
        out->read = seen != 0 && v->order_time != 0 && seen >= v->order_time;
    } else {
        out->receipt = -1;
    }
    ms_reaction_count counts[KC_MESSAGE_REACTIONS_MAX];
    size_t n = ms_msg_reactions(c->config.store, v->conv_id.b, v->sender.b, v->sender_device, v->msg_id,
                                c->status.user_id.b, counts, KC_MESSAGE_REACTIONS_MAX);
    for (size_t i = 0; i < n; i++) {
        static_assert(sizeof out->reactions[i].name == sizeof counts[i].name, "one name size");
        memcpy(out->reactions[i].name, counts[i].name, sizeof counts[i].name);
        // Ends the name at the last permitted position, whatever the stored bytes hold.
        out->reactions[i].name[KC_REACTION_NAME_MAX] = 0;
        out->reactions[i].count = counts[i].count;
        out->reactions[i].own = counts[i].own;
    }
    out->reaction_count = (uint32_t)n;
}

/* Reads one view with get under the mutex and decodes it: 0 or -1. */
template <typename F>
static int read_message(kestrune_client *c, kc_message *out, F get) {
    if (!c || !out) return -1;
    memset(out, 0, sizeof(*out));
    ms_msg_view *v = (ms_msg_view *)malloc(sizeof(*v));
    if (!v) return -1;
    kc_lock(c);
    // The store is checked under the mutex too; without one the read fails and get is not called.
    int r = c->config.store && get(c->config.store, v) == 0 ? 0 : -1;
    if (r == 0) decode_locked(c, v, out);
    kc_unlock(c);
    // The view holds message text, so it is wiped before the memory is released, also after a
    // failed lookup.
    crypto_wipe(v, sizeof(*v));
    free(v);
    return r;
}

int kestrune_client_read_message(kestrune_client *c, const conv_id &conv, uint32_t index, kc_message *out) {
    // Capturing by reference is enough, since read_message calls the lambda before it returns.
    return read_message(c, out, [&](ms_store *st, ms_msg_view *v) { return ms_msg_at(st, conv.b, index, v); });
}

int kestrune_client_read_message_by_id(kestrune_client *c, const conv_id &conv, const user_id &sender, uint64_t msg_id,
                                       kc_message *out) {
    /* the message ms_msg_find names, with its server sequence, which the
     * read mark is compared with */
    static const uint8_t any_device[32] = {0};
    return read_message(c, out, [&](ms_store *st, ms_msg_view *v) {
        return ms_msg_find_from(st, conv, sender, any_device, msg_id, v);
    });
}
