/* NETWORK: the one connection record of the network module, its options,
 * state flags and error histories, the raw byte functions over TCP, TLS and
 * UDP, TLS client and server contexts, and connecting. */
#pragma once

#include <netdb.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <wchar.h>

#include <openssl/ssl.h>

#include "q_list.h"
#include "q_log.h"
#include "q_str.h"

/* One set of single-bit values: mode, state, engine status, crypto mode,
 * netw_set command and engine frame marker. */
#define NETW_CLIENT 2
#define NETW_SERVER 4
#define NETW_RESTART_TIMER 8
#define NETW_EMPTY_SENDBUF 16
#define NETW_EMPTY_RECVBUF 32
#define NETW_RUN 64
#define NETW_EXIT_ASKED 128
#define NETW_EXITED 256
#define NETW_ERROR 512
#define NETW_ENCRYPT_NONE 1024
#define NETW_ENCRYPT_OPENSSL 2048
#define NETW_THR_ENGINE_STARTED 4096
#define NETW_THR_ENGINE_STOPPED 8192
#define NETW_DESTROY_RECVBUF 16384
#define NETW_DESTROY_SENDBUF 32768
#define NETW_COMPRESSED_ZLIB 65536
#define NETW_COMPRESSED_LZ4 131072
#define NETW_STATE_UNKNOWN 131073

/* Option codes of netw_setsockopt. The socket options keep the numbers
 * callers were written against; the platform layer maps them. */
#define NETW_SO_TCP_NODELAY 1
#define NETW_SO_REUSEADDR 4
#define NETW_SO_KEEPALIVE 8
#define NETW_SO_LINGER 128
#define NETW_OPT_RESERVED 512
#define NETW_OPT_THREAD_WAIT 1024
#define NETW_OPT_SEND_PAUSE 2048
#define NETW_OPT_CLOSE_DRAIN 4096
#define NETW_SO_SNDBUF 4097
#define NETW_SO_RCVBUF 4098
#define NETW_SO_SNDTIMEO 4101
#define NETW_SO_RCVTIMEO 4102
#define NETW_OPT_TLS_ACCEPT_TIMEOUT 8192

/* Results of the byte functions and handshake steps. */
#define NETW_IO_GONE (-2)
#define NETW_IO_WANT_READ (-10)
#define NETW_IO_WANT_WRITE (-11)

#define NETW_MAX_ERRORS 8
#define NETW_ERROR_SIZE 512
#define NETW_IP_SIZE 64

typedef int NETW_SOCKET;
#ifndef INVALID_SOCKET
#define INVALID_SOCKET (-1)
#endif

typedef struct NETWORK NETWORK;

typedef int64_t (*NETW_SEND_FUNC)(NETWORK *netw, const char *buf, size_t n);
typedef int64_t (*NETW_RECV_FUNC)(NETWORK *netw, char *buf, size_t n);

/* Chooses the certificate for a requested server name (NULL when the client
 * sent none). Returns 0 after filling both texts (the library frees them,
 * wiping the key), non-zero to refuse the connection. */
typedef int (*NETW_SNI_PICK)(const char *server_name, Q_STR **cert_pem, Q_STR **key_pem, void *user_data);

/* What the server name and ALPN callbacks of a server handshake need; owned
 * by the record (never on a stack) since the context outlives any one call. */
typedef struct NETW_SNI_SELECTION {
    NETW_SNI_PICK pick;
    void *user_data;
    char **alpn_protos;
    size_t alpn_count;
} NETW_SNI_SELECTION;

typedef struct NETW_LINK {
    char *port;
    NETW_SOCKET sock;
    char *ip;
    int is_blocking;
    struct addrinfo hints;
    struct addrinfo *addresses;
    struct addrinfo *next_address;
    struct sockaddr_storage peer_address;
} NETW_LINK;

struct NETWORK {
    int mode;
    int threaded_engine_status;
    int send_pause;
    int so_reuseaddr, so_keepalive, tcpnodelay, so_sndbuf, so_rcvbuf, so_sndtimeo, so_rcvtimeo, so_linger;
    int crypto_algo;
    int user_id;
    int nb_running_threads;
    int close_wait_threads;
    int close_drain;
    int tls_accept_timeout;
    int state;
    NETW_SEND_FUNC send_data;
    NETW_RECV_FUNC recv_data;
    NETW_SEND_FUNC send_data_once;
    NETW_RECV_FUNC recv_data_once;
    const SSL_METHOD *method;
    SSL_CTX *ctx;
    SSL *ssl;
    char *cert_file;
    char *key_file;
    NETW_LINK link;
    LIST *send_buf;
    LIST *recv_buf;
    pthread_t send_thr, recv_thr;
    pthread_mutex_t sendbolt, recvbolt, eventbolt;
    sem_t send_blocker;
    LIST *pools;
    char errors[NETW_MAX_ERRORS][NETW_ERROR_SIZE];
    int nb_errors;
    int error_index;
    pthread_mutex_t errorbolt; /* the engine's threads and the owner all push errors */
    int compression;
    NETW_SNI_SELECTION *sni_sel;
    /* The thread engine's own bookkeeping (q_network_engine.cpp). */
    pthread_mutex_t sslbolt; /* held around each SSL call only: the engine's two threads share one SSL */
    int engine_threads;      /* engine threads still running, NETW_ENGINE_RECV_RUNNING | ..._SEND_RUNNING; eventbolt */
    int engine_restore_mode; /* socket blocking mode to restore when the engine stops, -1 none */
};

/* Record, options, flags, error history */
NETWORK *netw_new(size_t send_limit, size_t recv_limit);
int netw_close(NETWORK **netw);
int netw_set_blocking(NETWORK *netw, int is_blocking);
int netw_setsockopt(NETWORK *netw, int optname, int value);
int netw_set_compression_mode(NETWORK *netw, int mode);
int netw_get_state(NETWORK *netw, int *state, int *thr_engine_status);
int netw_set(NETWORK *netw, int flags);
const char *netw_state_to_str(int value);
int netw_state_from_str(const char *name);
int netw_state_from_str_at(const char *name, int offset);
int netw_state_is_valid(int value);
int netw_state_name_is_valid(const char *name);
int netw_get_nb_errors(NETWORK *netw);
const char *netw_get_error(NETWORK *netw, int i);
int netw_clear_errors(NETWORK *netw);
int netw_get_nb_thread_errors(void);
const char *netw_get_thread_error(int i);
int netw_clear_thread_errors(void);
void netw_push_error(NETWORK *netw, const char *format, ...) Q_PRINTF_FMT(2, 3);
int netw_init_wsa(int mode, int major, int minor);
int netw_set_sock_no_inherit(int flag);
int netw_get_sock_no_inherit(void);
uint64_t netw_htonll(uint64_t value);
uint64_t netw_ntohll(uint64_t value);
char *wchar_to_char(const wchar_t *pwchar);
void *netw_get_in_addr(struct sockaddr *sa);
/* New text of the system's message for an errno value; the caller frees it. */
char *netw_system_error_text(int err);

/* Raw sends and receives: bytes moved, -1 failure, -2 peer gone, -10 nothing
 * received now (or TLS wants to read), -11 nothing sent now (or TLS wants to
 * write). */
int64_t send_data(NETWORK *netw, const char *buf, uint32_t n);
int64_t recv_data(NETWORK *netw, char *buf, uint32_t n);
int64_t send_data_once(NETWORK *netw, const char *buf, size_t n);
int64_t recv_data_once(NETWORK *netw, char *buf, size_t n);
int64_t send_ssl_data(NETWORK *netw, const char *buf, size_t n);
int64_t recv_ssl_data(NETWORK *netw, char *buf, size_t n);
int64_t send_ssl_data_once(NETWORK *netw, const char *buf, size_t n);
int64_t recv_ssl_data_once(NETWORK *netw, char *buf, size_t n);
/* 1 when TLS holds received bytes not yet read out (data or a record begun),
 * so that a read may give something although the socket has nothing; 0
 * otherwise, without TLS, or for NULL. */
int netw_ssl_has_pending(NETWORK *netw);
int64_t send_udp_data(NETWORK *netw, const char *buf, size_t n);
int64_t recv_udp_data(NETWORK *netw, char *buf, size_t n);

/* TLS client set-up, context settings and handshakes */
int netw_init_openssl(void);
int netw_unload_openssl(void);
int netw_ssl_start_client(NETWORK *netw);
int netw_ssl_set_verify(NETWORK *netw, int verify);
int netw_ssl_set_versions(NETWORK *netw, int min_version, int max_version);
int netw_ssl_set_ciphers(NETWORK *netw, const char *cipher_list, const char *ciphersuites);
int netw_ssl_set_ca(NETWORK *netw, const char *ca_file, const char *ca_path);
int netw_ssl_set_client_cert(NETWORK *netw, const char *cert_file, const char *key_file);
int netw_ssl_set_alpn(NETWORK *netw, const char **protos, size_t count);
int netw_ssl_get_alpn(NETWORK *netw, char *out, size_t out_size);
int netw_ssl_do_handshake(NETWORK *netw, const char *hostname);
int netw_ssl_handshake_once(NETWORK *netw, const char *server_name);
int netw_ssl_server_handshake_once(NETWORK *netw, SSL_CTX *ctx);
int netw_ssl_get_verify_result(NETWORK *netw, const char *hostname, char *reason, size_t reason_size);
char *netw_ssl_get_error_string(void);
int netw_ssl_print_errors(NETW_SOCKET sock);

/* TLS server contexts, certificates, SNI and ALPN */
SSL_CTX *netw_ssl_server_ctx_new(const char *key_file, const char *cert_chain_file);
int netw_set_crypto(NETWORK *netw, const char *key_file, const char *cert_file);
int netw_set_crypto_pem(NETWORK *netw, const char *key_pem, const char *cert_pem);
int netw_set_crypto_chain(NETWORK *netw, const char *key, const char *certificate, const char *ca_file);
int netw_set_crypto_chain_pem(NETWORK *netw, const char *key_pem, const char *cert_pem, const char *ca_pem);
int netw_set_crypto_pem_ctx(NETWORK *netw, Q_STR *key_pem, Q_STR *cert_pem);
const char *netw_ssl_get_sni(NETWORK *netw);
int netw_ssl_server_handshake_ex(NETWORK *netw, NETW_SNI_PICK pick, void *user_data, const char **alpn_protos,
                                 size_t alpn_count);
int netw_ssl_server_handshake(NETWORK *netw, NETW_SNI_PICK pick, void *user_data);

/* Connecting */
int netw_connect_nonblock(NETWORK **netw, const char *host, const char *port, int ip_version);
int netw_connect_check(NETWORK *netw);
int netw_connect_ex_to(NETWORK **netw, const char *host, const char *port, size_t send_limit, size_t recv_limit,
                       int ip_version, const char *key_file, const char *cert_file, int timeout_ms);
int netw_connect_ex(NETWORK **netw, const char *host, const char *port, size_t send_limit, size_t recv_limit,
                    int ip_version, const char *key_file, const char *cert_file);
int netw_connect(NETWORK **netw, const char *host, const char *port, int ip_version);
int netw_ssl_connect(NETWORK **netw, const char *host, const char *port, int ip_version, const char *key_file,
                     const char *cert_file);
int netw_connect_to(NETWORK **netw, const char *host, const char *port, int ip_version, int timeout_ms);
int netw_ssl_connect_client_to(NETWORK **netw, const char *host, const char *port, int ip_version, int timeout_ms);
int netw_ssl_connect_client(NETWORK **netw, const char *host, const char *port, int ip_version);
void netw_set_connect_abort_cb(int (*cb)(void *user_data), void *user_data);
int netw_adopt_client_fd(NETWORK **netw, NETW_SOCKET sock, const char *ip, const char *port);
