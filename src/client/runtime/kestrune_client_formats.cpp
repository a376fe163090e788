/* The few formats the window reads without holding a codec or crypto
 * header of its own: a typed recovery proof's kind and a voice message's
 * samples. */
#include <string.h>

#include "crypto_core.h"
#include "kestrune_client.h"
#include "kestrune_client_jobs.h"
#include "recovery_text.h"
#include "voice_codec.h"

namespace {

constexpr size_t kEmailCodeDigits = 6;

bool six_digits(const char *text) {
    if (strlen(text) != kEmailCodeDigits) return false;
    for (size_t i = 0; i < kEmailCodeDigits; i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

int kestrune_client_proof_kind(const char *text) {
    if (!text) return KC_PROOF_NONE;
    uint8_t key[32];
    const int parsed = recovery_key_parse(text, key);
    crypto_wipe(key, sizeof key);
    if (parsed == 0) return KC_PROOF_RECOVERY_KEY;
    if (parsed == -2) return KC_PROOF_KEY_TYPO;
    if (parsed != -1) return KC_PROOF_NONE;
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
