/* Helpers shared by the network module's own sources (and the tests that
 * look beneath its interface); no other module includes this header. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <atomic>

#include "q_network.h"

/* Pushes a message into the record's history and logs it with the same text. */
#define NETW_PUSH_LOG(netw, level, ...)       \
    do {                                      \
        netw_push_error((netw), __VA_ARGS__); \
        q_log((level), __VA_ARGS__);          \
    } while (0)

/* Socket as the messages print it. */
#define NETW_SOCK_PRINT(netw) ((size_t)(netw)->link.sock)

/* Pushes a message into the calling thread's error history (no record yet);
 * a NULL format is ignored. */
void _netw_push_thread_error(const char *format, ...) Q_PRINTF_FMT(1, 2);

/* Starts the platform's socket layer when not started yet (1) or says it
 * failed (0). */
int _netw_ensure_started(void);

/* Loads OpenSSL's strings, ciphers and digests; always 1. */
int _netw_init_openssl(void);

/* One non-blocking handshake step on the record's ssl: 1 done, 0 failed
 * (pushed and logged), -10 wants to read, -11 wants to write. NULL record or
 * ssl: 0. */
int _netw_ssl_handshake_step(NETWORK *netw);

/* Drives a blocking TLS handshake (connect 1: client, 0: server) on the
 * record's ssl until it completes, fails or timeout_ms passes (<= 0: no
 * limit). Waits with poll whatever the socket's blocking mode. 1 done, 0
 * failed. */
int _netw_ssl_blocking_handshake(NETWORK *netw, int connect, int timeout_ms);

/* Switches the record's four byte functions to the TLS ones. */
void _netw_use_tls_io(NETWORK *netw);

/* The OpenSSL reason text of an error code, "NULL" when it has none. */
const char *_netw_ssl_reason(unsigned long err);

/* Names the peer the certificate must match while verification is on, and
 * sends it as SNI unless it is an address literal. FALSE (nothing to check
 * against) when verification is on and the name is NULL, "" or cannot be
 * set; the caller then refuses the handshake. Verification off: TRUE. */
int _netw_ssl_set_expected_peer(NETWORK *netw, const char *name, const char *who);

/* Applies the library's fixed server defaults to a context; 0 (logged) when
 * OpenSSL refuses one, 1 otherwise. NULL ctx: 0. */
int _netw_ssl_server_defaults(SSL_CTX *ctx);

/* Puts a key and certificate chain given as PEM texts on one connection; 0
 * when either does not load or they do not match. */
int _netw_ssl_use_pem(SSL *ssl, const char *key_pem, const char *cert_pem);

/* Starts a non-blocking connect to the next address left in the record's
 * resolution; 1 under way (or done), 0 when no address is left. */
int _netw_connect_next_addr(NETWORK *netw);

/* Connects sock to entry within timeout_ms (<= 0: blocking connect); 1
 * connected, 0 failed or timed out (logged). */
int _netw_connect_timeout(NETWORK *netw, NETW_SOCKET sock, struct addrinfo *entry, int timeout_ms);

/* The record's state: written under eventbolt, read without it by the
 * engine's threads, so every access is atomic. */
static inline int _netw_state_load(NETWORK *netw) { return std::atomic_ref<int>(netw->state).load(); }
static inline void _netw_state_store(NETWORK *netw, int value) { std::atomic_ref<int>(netw->state).store(value); }

/* Bits of the record's engine_threads. */
#define NETW_ENGINE_RECV_RUNNING 1
#define NETW_ENGINE_SEND_RUNNING 2

/* Creates the engine's threads; pthread_create unless a test replaces it to
 * see a failed start. */
extern int (*_netw_engine_thread_create)(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *),
                                         void *arg);

/* Accepts on a listening socket (EINTR retried), marking the new socket
 * close-on-exec when the no-inherit flag is set; INVALID_SOCKET on failure
 * with errno left as accept set it. */
NETW_SOCKET _netw_accept(NETW_SOCKET listener, struct sockaddr *address, socklen_t *address_len);

/* Reads exactly n bytes from sock (EINTR retried); FALSE, logged with the
 * part's name, when the peer closes or a call fails. n 0: TRUE. */
int _recv_php_part(NETW_SOCKET sock, char *buf, size_t n, const char *part_name);

/* The plain blocking receive a new record starts with (recv_data in 32-bit
 * pieces); the engine reads ahead through recv_data_once when it is set. */
int64_t _netw_plain_recv(NETWORK *netw, char *buf, size_t n);

/* A new record in *netw (which must be NULL) for an outgoing connection or
 * datagram socket, with the socket layer started; NULL when *netw was not
 * NULL, memory ran out or the layer could not start (logged; *netw NULL). */
NETWORK *_netw_new_outgoing(NETWORK **netw, size_t send_limit, size_t recv_limit);
