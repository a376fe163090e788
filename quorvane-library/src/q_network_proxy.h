/* Proxy tunnels: a proxy address parsed from "http://", "https://" or
 * "socks5://" URLs (with optional user name and password), and a TCP
 * tunnel to a destination through HTTP CONNECT (plain or over verified TLS
 * to the proxy) or SOCKS5 (RFC 1928, user name/password of RFC 1929). Each
 * proxy step waits at most Q_NET_ANSWER_TIMEOUT_MS. Credentials never
 * reach the log. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <openssl/ssl.h>

#define Q_PROXY_DEFAULT_HTTP_PORT 3128
#define Q_PROXY_DEFAULT_SOCKS5_PORT 1080
/* Size of the CONNECT request buffer; requests that do not fit are refused. */
#define Q_PROXY_REQUEST_MAX 2048

typedef struct Q_PROXY_CFG {
    char *scheme;   /* "http", "https" or "socks5" */
    char *host;     /* an IPv6 literal without brackets */
    int32_t port;   /* 1..65535 */
    char *username; /* or NULL */
    char *password; /* or NULL; wiped when freed */
} Q_PROXY_CFG;

/* New configuration of a proxy URL; NULL for NULL, no or an unsupported
 * scheme (logged with the user information shown as "***"), an empty host,
 * a missing "]", or no memory. */
[[nodiscard]] Q_PROXY_CFG *q_proxy_cfg_parse(const char *url);
/* Wipes the credentials, frees the record, sets *cfg to NULL; NULL ignored. */
void q_proxy_cfg_free(Q_PROXY_CFG **cfg);
/* A connected TCP socket to host:port (any address family, in resolver
 * order; close-on-exec), or -1 (logged). */
int _proxy_tcp_connect(const char *host, int port);
/* HTTP CONNECT to dest_host:dest_port through cfg over plain TCP. The
 * connected socket carrying the tunnel, or -1 (socket closed). Bytes the
 * destination sends first are left unread in the socket. */
int q_proxy_connect_tunnel(const Q_PROXY_CFG *cfg, const char *dest_host, int dest_port);
/* The same over TLS to the proxy, whose certificate is verified against the
 * system trust store and the proxy host name. On success *ssl_out (when not
 * NULL) receives the live TLS object to the proxy that carries the tunnel
 * (the caller reads and writes through it and frees it with SSL_free, then
 * closes the socket); with ssl_out NULL the TLS layer is dropped quietly.
 * -1 on failure (socket closed, *ssl_out NULL). */
int q_proxy_connect_tunnel_ssl(const Q_PROXY_CFG *cfg, const char *dest_host, int dest_port, SSL **ssl_out);
/* The client side of a TLS handshake over the non-blocking socket sock that
 * ssl is set on (its context already holds the trust store and
 * SSL_VERIFY_PEER). Names the expected peer first: an IP address literal is
 * checked against the certificate's IP addresses and sends no SNI; a DNS
 * name is sent as SNI and checked without partial wildcards. Every wait
 * polls with the time left until deadline_ms (CLOCK_MONOTONIC, in
 * milliseconds). TRUE when the handshake finished and the certificate
 * verified; FALSE otherwise, also for NULL ssl or host, an empty host or a
 * negative socket (the caller frees ssl and closes the socket). */
[[nodiscard]] int q_tls_client_handshake(SSL *ssl, int sock, const char *host, int64_t deadline_ms);
/* SOCKS5 connect (address type domain name for every destination); the
 * socket with the whole reply consumed, or -1 (socket closed). */
int q_proxy_connect_socks5(const Q_PROXY_CFG *cfg, const char *dest_host, int dest_port);

/* SOCKS5 reply check over reply[0..len): 1 when a whole, successful reply
 * is present (*need = its size), 0 when more bytes are needed (*need = the
 * size known so far), -1 for a version other than 5 or a failure code
 * (*code = the reply code when known). */
int _proxy_socks5_reply_check(const unsigned char *reply, size_t len, size_t *need, int *code);
/* Writes the CONNECT request into out (Q_PROXY_REQUEST_MAX bytes); its
 * length, or -1 when it does not fit or a text is unsafe. The caller wipes
 * out after use (it may hold credentials). */
int _proxy_build_connect(const Q_PROXY_CFG *cfg, const char *dest_host, int dest_port, char *out, size_t out_size);
