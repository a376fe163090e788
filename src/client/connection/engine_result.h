/* The engine's one result type. Functions whose results the protocol fixes
 * (states, statuses, 0 / -1 of the senders and the connection) keep them;
 * everything the engine reports beyond that is an engine_result, and codes of
 * the crypto, codec and store layers are translated here, at the engine's
 * boundary, so that the interface never sees one of them. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

typedef int engine_result;

#define ENGINE_OK 0
#define ENGINE_ERR_FAILED (-1)   /* the operation could not be done (full ring, refused frame, I/O) */
#define ENGINE_ERR_ARGUMENT (-2) /* a missing or malformed argument */
#define ENGINE_ERR_STATE (-3)    /* not allowed in the session's present state */
#define ENGINE_ERR_MEMORY (-4)   /* memory ran out */
#define ENGINE_ERR_CRYPTO (-5)   /* a key did not open, a signature or check failed */
#define ENGINE_ERR_STORE (-6)    /* the local store refused the change */
#define ENGINE_ERR_PROTOCOL (-7) /* the server's answer was malformed or unexpected */

/* An English text for the result; never NULL ("unknown result" for others). */
const char *engine_result_text(engine_result r);

/* Translations of the lower layers' codes (0 stays ENGINE_OK). */
engine_result engine_from_crypto(int crypto_code); /* -2 -> CRYPTO, -3 -> ARGUMENT, other -> FAILED */
engine_result engine_from_codec(int codec_code);   /* -1 -> MEMORY, -5/-2 -> PROTOCOL, other -> PROTOCOL */
engine_result engine_from_store(int store_code);   /* any failure -> STORE */
