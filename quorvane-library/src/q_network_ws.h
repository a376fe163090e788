/* A blocking WebSocket client (RFC 6455): TCP or TLS connection, the
 * HTTP/1.1 upgrade, masked frames out, one frame in at a time. No
 * fragmentation, no automatic answers to control frames, no extensions. A
 * connection belongs to one thread at a time. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "q_network.h"
#include "q_str.h"

/* Largest payload q_ws_recv accepts (64 MiB). */
#define Q_WS_MAX_PAYLOAD ((size_t)0x4000000)
/* Largest 64-bit length q_ws_parse_frame_header accepts (16 MiB). */
#define Q_WS_PARSE_MAX_PAYLOAD ((uint64_t)0x1000000)
/* How long q_ws_close waits for the peer's answering frame. */
#define Q_WS_CLOSE_WAIT_MS 2000

#define Q_WS_OP_CONTINUATION 0
#define Q_WS_OP_TEXT 1
#define Q_WS_OP_BINARY 2
#define Q_WS_OP_CLOSE 8
#define Q_WS_OP_PING 9
#define Q_WS_OP_PONG 10

typedef struct Q_WS_CONN {
    NETWORK *netw; /* owned */
    int connected; /* 1 after a completed handshake */
    char *host;
    char *path;
} Q_WS_CONN;

typedef struct Q_WS_FRAME {
    int opcode;
    Q_STR *payload; /* unmasked; owned by the caller */
    int masked;     /* 1 when the frame carried a mask key */
} Q_WS_FRAME;

typedef struct Q_WS_FRAME_HEADER {
    int fin;
    int rsv;
    int opcode;
    int masked;
    unsigned char mask_key[4];
    uint64_t payload_len;
    const unsigned char *payload; /* inside the parsed buffer, still masked */
} Q_WS_FRAME_HEADER;

/* Connects (TLS when use_ssl, verifying the server against the system trust
 * store), upgrades, and returns the connection; NULL on any failure (host or
 * path with control bytes or spaces, connect, handshake, a status other than
 * 101, no Sec-WebSocket-Accept, or no answer within Q_NET_ANSWER_TIMEOUT_MS),
 * nothing left allocated. NULL arguments refused. */
[[nodiscard]] Q_WS_CONN *q_ws_connect(const char *host, const char *port, const char *path, int use_ssl);
/* Sends one whole masked frame with FIN set; 0 or -1. payload may be NULL
 * only with len 0. */
int q_ws_send(Q_WS_CONN *conn, const void *payload, size_t len, int opcode);
/* Receives one frame into *msg_out (payload owned by the caller); 0, or -1
 * with msg_out cleared (the stream is then out of step: close it). */
int q_ws_recv(Q_WS_CONN *conn, Q_WS_FRAME *msg_out);
/* Sends a close frame, waits at most Q_WS_CLOSE_WAIT_MS for one frame, and
 * closes the NETWORK. NULL logged and ignored. */
void q_ws_close(Q_WS_CONN *conn);
/* Closes when connected, frees everything and sets *conn to NULL. */
void q_ws_conn_free(Q_WS_CONN **conn);
/* 1 when buf holds a whole frame (out and *consumed filled), 0 when more
 * bytes are needed, -1 for NULL arguments or a 64-bit length above
 * Q_WS_PARSE_MAX_PAYLOAD. */
[[nodiscard]] int q_ws_parse_frame_header(const unsigned char *buf, size_t available, Q_WS_FRAME_HEADER *out,
                                          size_t *consumed);
/* out[i] = in[i] ^ key[i % 4]; out may be in; nothing for NULL pointers. */
void q_ws_apply_mask(unsigned char *out, const unsigned char *in, size_t len, const unsigned char key[4]);
/* Writes one frame into out; its size, or 0 when out is NULL, capacity <= 1,
 * the frame does not fit, or masked without a key. */
size_t q_ws_build_frame(int fin, int opcode, int masked, const void *payload, size_t len, const unsigned char *key,
                        unsigned char *out, size_t capacity);
/* Reads exactly n bytes; n, or -1 (a read of 0 or less, n 0, NULL conn). */
int64_t _ws_read(Q_WS_CONN *conn, void *buf, size_t n);
/* Writes all n bytes (looping over partial writes); n or -1. */
int64_t _ws_write(Q_WS_CONN *conn, const void *buf, int n);
