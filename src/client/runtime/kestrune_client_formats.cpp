/* The few formats the window reads without holding a codec or crypto
 * header of its own: a typed recovery proof's kind, a voice message's
 * samples and the bodies of stored messages. */
#include <string.h>

#include "content_codec.h"
#include "crypto_core.h"
#include "kestrune_client.h"
#include "kestrune_client_api.h"
#include "kestrune_client_jobs.h"
#include "recovery_text.h"
#include "voice_codec.h"

namespace {

constexpr size_t kEmailCodeDigits = 6;

// The length must match exactly and nothing is trimmed: "123456" passes, "12 456" has six
// characters but fails at the space, and "123 456" fails on length.
bool six_digits(const char *text) {
    if (strlen(text) != kEmailCodeDigits) return false;
    for (size_t i = 0; i < kEmailCodeDigits; i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

// Tries the forms in a fixed order: the recovery key first, then six digits, then the reset code.
// A key that parses as mistyped (-2) ends the search, so it is never offered to the shorter forms.
int kestrune_client_proof_kind(const char *text) {
    if (!text) return KC_PROOF_NONE;
    uint8_t key[32];
    const int parsed = recovery_key_parse(text, key);
    // Wiped before the result is looked at, so none of the returns below leaves key bytes on the
    // stack.
    crypto_wipe(key, sizeof key);
    if (parsed == 0) return KC_PROOF_RECOVERY_KEY;
    if (parsed == -2) return KC_PROOF_KEY_TYPO;
    if (parsed != -1) return KC_PROOF_NONE;
    // Tested before the reset code, so a text of six digits is always reported as an e-mail code.
    if (six_digits(text)) return KC_PROOF_EMAIL_CODE;
    uint8_t reset[SHORT_CODE_BYTES];
    const int ok = short_code_parse(text, reset);
    crypto_wipe(reset, sizeof reset);
    return ok == 0 ? KC_PROOF_RESET_CODE : KC_PROOF_NONE;
}

uint32_t kestrune_voice_sample_count(const uint8_t *data, size_t length) { return adpcm_sample_count(data, length); }

size_t kestrune_voice_decode(const uint8_t *data, size_t length, int16_t *out, size_t capacity) {
    return adpcm_decode(data, length, out, capacity);
}

int kestrune_content_file(const uint8_t *body, size_t length, media_desc *out) {
    return content_decode_file(body, length, out);
}

int kestrune_content_voice(const uint8_t *body, size_t length, voice_desc *out) {
    return content_decode_voice(body, length, out);
}

int kestrune_content_link(const uint8_t *body, size_t length, link_preview *out) {
    return content_decode_link(body, length, out);
}

int kestrune_content_reply(const uint8_t *body, size_t length, user_id *sender, uint64_t *msg_id, const char **rest,
                           size_t *rest_length) {
    // A NULL sender is passed on as NULL rather than through its member b.
    return content_decode_reply(body, length, sender ? sender->b : NULL, msg_id, rest, rest_length);
}
