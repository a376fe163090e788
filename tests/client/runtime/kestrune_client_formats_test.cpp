#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto_core.h"
#include "gtest/gtest.h"
#include "kestrune_client.h"
#include "kestrune_client_jobs.h"
#include "recovery_text.h"
#include "voice_codec.h"

namespace {

std::string recovery_key_text() {
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(i * 7 + 3);
    char text[RECOVERY_TEXT_SIZE];
    EXPECT_EQ(recovery_key_format(key, text), 0);
    return text;
}

std::string reset_code_text() {
    const uint8_t code[SHORT_CODE_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    char text[SHORT_CODE_SIZE];
    EXPECT_EQ(short_code_format(code, text), 0);
    return text;
}

/* One symbol changed in the middle: the check value no longer matches. */
std::string with_typo(std::string text) {
    text[5] = text[5] == 'A' ? 'B' : 'A';
    return text;
}

TEST(ProofKind, TellsTheThreeProofsAndATypoApart) {
    const struct {
        std::string text;
        int kind;
    } cases[] = {
        {recovery_key_text(), KC_PROOF_RECOVERY_KEY},
        {with_typo(recovery_key_text()), KC_PROOF_KEY_TYPO},
        {reset_code_text(), KC_PROOF_RESET_CODE},
        {"123456", KC_PROOF_EMAIL_CODE},
        {"12345", KC_PROOF_NONE},
        {"1234567", KC_PROOF_NONE},
        {"12345a", KC_PROOF_NONE},
        {"hello", KC_PROOF_NONE},
        {"", KC_PROOF_NONE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kestrune_client_proof_kind(c.text.c_str()), c.kind) << c.text;
    EXPECT_EQ(kestrune_client_proof_kind(nullptr), KC_PROOF_NONE);
}

TEST(VoiceSamples, DecodeAsTheCodecDoesAndRefuseShortRoom) {
    std::vector<int16_t> samples(4000);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = (int16_t)((i * 37) % 2000 - 1000);
    std::vector<uint8_t> data(adpcm_encoded_size(samples.size()));
    ASSERT_GT(adpcm_encode(samples.data(), samples.size(), data.data(), data.size()), 0u);

    const uint32_t count = kestrune_voice_sample_count(data.data(), data.size());
    ASSERT_EQ(count, samples.size());
    std::vector<int16_t> ours(count), codec(count);
    ASSERT_EQ(kestrune_voice_decode(data.data(), data.size(), ours.data(), ours.size()), count);
    ASSERT_EQ(adpcm_decode(data.data(), data.size(), codec.data(), codec.size()), count);
    EXPECT_EQ(ours, codec);

    EXPECT_EQ(kestrune_voice_decode(data.data(), data.size(), ours.data(), count - 1), 0u);
    EXPECT_EQ(kestrune_voice_sample_count(nullptr, 0), 0u);
    EXPECT_EQ(kestrune_voice_decode(data.data(), 3, ours.data(), ours.size()), 0u);
}

}  // namespace
