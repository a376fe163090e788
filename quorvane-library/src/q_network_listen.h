/* Listening and accepting plain and TLS connections, and UDP sockets. */
#pragma once

#include "q_network.h"

/* How long an accepted connection's TLS handshake may take when the
 * listener's tls_accept_timeout is 0: an accept is never unbounded. */
#define NETW_TLS_ACCEPT_DEFAULT_MS 10000

/* Makes *netw a listening socket on addr (NULL: the wildcard) and port ("0":
 * any free port, stored in link.port once bound), ip_version 1 IPv4, 2 IPv6,
 * other either. *netw must be NULL and port not NULL. FALSE (logged, *netw
 * NULL) when nothing can be resolved, bound or listened on. */
[[nodiscard]] int netw_make_listening(NETWORK **netw, const char *addr, const char *port, int backlog, int ip_version);

/* Accepts one connection from a listener: wait_ms > 0 waits at most that
 * long, -1 returns at once, anything else blocks. A TLS listener also runs
 * the handshake, bounded by its tls_accept_timeout (0: the default). Returns
 * the new record (the caller closes it) or NULL with the errno value of the
 * cause in *retval (NULL accepted): EAGAIN nothing to accept, ETIMEDOUT the
 * handshake ran out of time, EPROTO the handshake failed. NULL from: NULL. */
[[nodiscard]] NETWORK *netw_accept_from_ex(NETWORK *from, size_t send_limit, size_t recv_limit, int wait_ms,
                                           int *retval);

/* netw_accept_from_ex (from, -1, -1, 0, NULL): blocking, unlimited queues. */
[[nodiscard]] NETWORK *netw_accept_from(NETWORK *from);

/* netw_accept_from_ex (from, -1, -1, wait_ms, NULL). */
[[nodiscard]] NETWORK *netw_accept_from_timeout(NETWORK *from, int wait_ms);

/* Blocking accept of a plain connection, then the server handshake with a
 * certificate chosen by pick (bounded as for netw_accept_from_ex). NULL
 * listen or pick, a failed accept or handshake: NULL. */
[[nodiscard]] NETWORK *netw_accept_ssl_with_sni_cb(NETWORK *listen, NETW_SNI_PICK pick, void *user_data);

/* Makes *netw a UDP socket bound to addr (NULL: the wildcard) and port
 * ("0": any, stored in link.port). *netw must be NULL, port not NULL. FALSE
 * (logged, *netw NULL) when nothing can be bound. */
[[nodiscard]] int netw_bind_udp(NETWORK **netw, const char *addr, const char *port, int ip_version);

/* Makes *netw a UDP socket connected to the first address of host:port that
 * takes the connect (nothing is sent). *netw must be NULL. FALSE (logged,
 * *netw NULL) on failure. */
[[nodiscard]] int netw_connect_udp(NETWORK **netw, const char *host, const char *port, int ip_version);

/* Sends one datagram of n bytes to dest_addr; the bytes sent, or -1 (pushed
 * and logged) for NULL arguments, n 0 or a failed sendto. */
int64_t netw_udp_sendto(NETWORK *netw, const char *buf, size_t n, const struct sockaddr *dest_addr, int addr_len);

/* Receives one datagram of at most n bytes, filling src_addr and *addr_len
 * when given (both or neither); the bytes received (0 for an empty datagram)
 * or -1 (pushed and logged) for NULL netw or buf, n 0 or a failed recvfrom. */
int64_t netw_udp_recvfrom(NETWORK *netw, char *buf, size_t n, struct sockaddr *src_addr, int *addr_len);
