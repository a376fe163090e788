/* Invite links: "kestrune://HOST:PORT/join/TOKEN" with the 16-byte invite
 * token as 32 lowercase hexadecimal digits; the parser also takes the bare
 * token. An invite link is a secret: callers wipe the buffers that held one.
 * Pure functions; any thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* The link's format. */
#define INVITE_LINK_FORMAT "kestrune://%s:%s/join/%s"
/* The invite token (a secret, not an id) and its digits. */
#define INVITE_TOKEN_SIZE 16
#define INVITE_TOKEN_HEX (2 * INVITE_TOKEN_SIZE)

/* Writes the link for host, port text and token into out (out_size bytes,
 * NUL included). 0, or -1 for a NULL argument or when the link does not fit
 * (out is then empty when out_size > 0). */
int invite_link_format(const char *host, const char *port, const uint8_t token[INVITE_TOKEN_SIZE], char *out,
                       size_t out_size);

/* Reads the token from a link or a bare token: leading blanks (tab, line
 * feed, carriage return, space) are skipped; the token follows the first
 * "/join/" when the text holds one, else it is the text itself; it must be
 * exactly 32 hexadecimal digits of either case, followed only by blanks
 * and '/'. Scheme, host and port play no part. 0 with the 16 bytes in
 * token, or -1 (token untouched) for malformed text or NULL arguments. */
[[nodiscard]] int invite_link_parse(const char *text, uint8_t token[INVITE_TOKEN_SIZE]);
