/* Size-prefixed text exchange with a script peer over a bare TCP socket:
 * a 10-digit decimal body size, a 3-character decimal code, the body. */
#pragma once

#include <stddef.h>

#include "q_network.h"

/* Sends one message: the heads, then n body bytes (none for n < 1, with
 * size 0000000000). Returns n, 0 for n < 1, or -1 (logged) for a code
 * outside -99..999 (nothing sent), a NULL buf with n > 0 or a failed send. */
int64_t send_php(NETW_SOCKET sock, int code, const char *buf, int n);

/* Receives one message of at most max_size body bytes (0: no limit). Returns
 * the body size with *code set and *buf a new zero-terminated buffer (the
 * caller frees it; an older *buf is freed first), or -1 (logged) for NULL
 * code or buf, a malformed head, a size over the limit, no memory, or a
 * peer that closes early. After -1 the stream is out of step: close it. */
[[nodiscard]] int64_t recv_php_ex(NETW_SOCKET sock, int *code, char **buf, size_t max_size);

/* recv_php_ex without a size limit: a peer may make it allocate up to 10 GB;
 * use recv_php_ex with a limit for peers you do not control. */
[[nodiscard]] int64_t recv_php(NETW_SOCKET sock, int *code, char **buf);
