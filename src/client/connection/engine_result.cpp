/*
 * Translates the integer codes of the crypto, codec and store layers into engine results and gives
 * each result a fixed English text; nothing here keeps state.
 */
#include "engine_result.h"

const char *engine_result_text(engine_result r) {
    switch (r) {
        case ENGINE_OK:
            return "done";
        case ENGINE_ERR_FAILED:
            return "the operation could not be done";
        case ENGINE_ERR_ARGUMENT:
            return "a missing or malformed argument";
        case ENGINE_ERR_STATE:
            return "not possible in the session's present state";
        case ENGINE_ERR_MEMORY:
            return "memory ran out";
        case ENGINE_ERR_CRYPTO:
            return "a key did not open or a check failed";
        case ENGINE_ERR_STORE:
            return "the local store refused the change";
        case ENGINE_ERR_PROTOCOL:
            return "the server's answer was malformed or unexpected";
        default:
            return "unknown result";
    }
}

engine_result engine_from_crypto(int c) {
    if (c == 0) return ENGINE_OK;
    if (c == -2) return ENGINE_ERR_CRYPTO;
    if (c == -3) return ENGINE_ERR_ARGUMENT;
    return ENGINE_ERR_FAILED;
}

// Codes other than 0 and -1, positive ones included, count as a protocol error.
engine_result engine_from_codec(int c) {
    if (c == 0) return ENGINE_OK;
    if (c == -1) return ENGINE_ERR_MEMORY;
    return ENGINE_ERR_PROTOCOL;
}

// Positive store codes are successes too: 3 becomes ENGINE_OK, -1 becomes ENGINE_ERR_STORE.
engine_result engine_from_store(int c) { return c >= 0 ? ENGINE_OK : ENGINE_ERR_STORE; }
