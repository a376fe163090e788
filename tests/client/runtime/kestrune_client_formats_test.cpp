/*
 * Checks client helpers with fixed inputs: sorting a typed proof by its form, decoding voice
 * samples, and decoding stored message bodies. The two text makers feed the proof table, one of
 * them also through a deliberate typo. The voice and body tests encode data with the codec
 * functions, then hand the bytes to the client's decoders and compare the results. They also pass
 * short or null input, which has to be refused. The tests share no state, so their order does not
 * matter.
 */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "content_codec.h"
#include "crypto_core.h"
#include "gtest/gtest.h"
#include "kestrune_client.h"
#include "kestrune_client_api.h"
#include "kestrune_client_jobs.h"
#include "recovery_text.h"
#include "voice_codec.h"

namespace {

// The bytes run 3, 10, 17 up to 31 * 7 + 3 = 220, so none wraps and each run formats the same key.
// Returning a std::string copies the text out of the local buffer.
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
    // Falling back to 'B' when the symbol is already 'A' guarantees a real change. The text must
    // have at least six characters.
    text[5] = text[5] == 'A' ? 'B' : 'A';
    return text;
}

TEST(ProofKind, TellsTheThreeProofsAndATypoApart) {
    // The near misses pin the email code to exactly six digits: five, seven, or six characters
    // ending in a letter count as no proof.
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
    // Null is checked outside the table because a std::string cannot hold it.
    EXPECT_EQ(kestrune_client_proof_kind(nullptr), KC_PROOF_NONE);
}

TEST(VoiceSamples, DecodeAsTheCodecDoesAndRefuseShortRoom) {
    std::vector<int16_t> samples(4000);
    // A sawtooth from -1000 to 999: i = 54 gives 998 and i = 55 drops to -965. The subtraction
    // wraps in size_t, and the cast to int16_t brings the negative value back.
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = (int16_t)((i * 37) % 2000 - 1000);
    std::vector<uint8_t> data(adpcm_encoded_size(samples.size()));
    ASSERT_GT(adpcm_encode(samples.data(), samples.size(), data.data(), data.size()), 0u);

    const uint32_t count = kestrune_voice_sample_count(data.data(), data.size());
    ASSERT_EQ(count, samples.size());
    // ADPCM is lossy, so the result is compared with the codec's own decoding rather than with the
    // source samples.
    std::vector<int16_t> ours(count), codec(count);
    ASSERT_EQ(kestrune_voice_decode(data.data(), data.size(), ours.data(), ours.size()), count);
    ASSERT_EQ(adpcm_decode(data.data(), data.size(), codec.data(), codec.size()), count);
    EXPECT_EQ(ours, codec);

    // Room for one sample too few yields 0, not a partial decode.
    EXPECT_EQ(kestrune_voice_decode(data.data(), data.size(), ours.data(), count - 1), 0u);
    EXPECT_EQ(kestrune_voice_sample_count(nullptr, 0), 0u);
    EXPECT_EQ(kestrune_voice_decode(data.data(), 3, ours.data(), ours.size()), 0u);
}

/* The window's decoders of stored bodies: each kind comes back as it was
 * encoded, and a body of another kind, a cut one or none is refused. */
TEST(StoredBodies, DecodeEachKindAndRefuseOthers) {
    media_desc file;
    memset(&file, 0, sizeof file);
    file.ref.chunk_count = 3;
    file.ref.plaintext_size = 70000;
    file.ref.blob_key[0] = 0x42;
    strcpy(file.mime_type, "image/png");
    strcpy(file.file_name, "cat.png");
    voice_desc voice;
    memset(&voice, 0, sizeof voice);
    voice.media = file;
    strcpy(voice.media.mime_type, "audio/x-adpcm");
    voice.duration_ms = 2500;
    voice.sample_rate = 16000;
    voice.waveform_length = 3;
    voice.waveform[1] = 200;
    link_preview link;
    memset(&link, 0, sizeof link);
    strcpy(link.url, "https://example.org/a");
    strcpy(link.title, "A page");
    const uint8_t quoted[16] = {9, 8, 7};

    // The index here is the kind number that decode switches on, so the order must stay file,
    // voice, link, reply.
    std::vector<uint8_t> bodies[4];
    for (auto &b : bodies)
        b.resize(8192);
    // The encoder runs with the full 8192 bytes of room before the outer resize trims the body to
    // the length it returned.
    bodies[0].resize(content_encode_file(&file, bodies[0].data(), bodies[0].size()));
    bodies[1].resize(content_encode_voice(&voice, bodies[1].data(), bodies[1].size()));
    bodies[2].resize(content_encode_link(&link, bodies[2].data(), bodies[2].size()));
    bodies[3].resize(content_encode_reply(quoted, 77, "yes", 3, bodies[3].data(), bodies[3].size()));
    // At least two bytes are needed so that the halved body below is cut but not empty.
    for (const auto &b : bodies)
        ASSERT_GT(b.size(), 1u);

    /* decode(kind, body, length): 0 when body decodes as that kind, checked. */
    auto decode = [&](int kind, const uint8_t *body, size_t length) {
        // These stay uninitialised, so each check tests r != 0 first and reads the fields only
        // after a successful decode.
        media_desc f;
        voice_desc v;
        link_preview l;
        user_id sender;
        uint64_t id = 0;
        const char *rest = nullptr;
        size_t rest_length = 0;
        switch (kind) {
            case 0: {
                const int r = kestrune_content_file(body, length, &f);
                EXPECT_TRUE(r != 0 || (!strcmp(f.file_name, "cat.png") && f.ref.plaintext_size == 70000));
                return r;
            }
            case 1: {
                const int r = kestrune_content_voice(body, length, &v);
                EXPECT_TRUE(r != 0 || (v.duration_ms == 2500 && v.waveform_length == 3 && v.waveform[1] == 200));
                return r;
            }
            case 2: {
                const int r = kestrune_content_link(body, length, &l);
                EXPECT_TRUE(r != 0 || (!strcmp(l.url, link.url) && !strcmp(l.title, link.title)));
                return r;
            }
            default: {
                const int r = kestrune_content_reply(body, length, &sender, &id, &rest, &rest_length);
                // The reply text comes back as a pointer and a length, so the string is built from
                // both instead of relying on a terminator.
                EXPECT_TRUE(r != 0 || (sender.is(quoted) && id == 77 && std::string(rest, rest_length) == "yes"));
                return r;
            }
        }
    };
    for (int kind = 0; kind < 4; kind++) {
        SCOPED_TRACE(kind);
        // All sixteen pairings run, and decoding must succeed exactly when the body's index equals
        // the kind.
        for (int body = 0; body < 4; body++)
            EXPECT_EQ(decode(kind, bodies[body].data(), bodies[body].size()) == 0, body == kind) << body;
        EXPECT_NE(decode(kind, bodies[kind].data(), bodies[kind].size() / 2), 0);
        EXPECT_NE(decode(kind, nullptr, 0), 0);
    }
}

}  // namespace
