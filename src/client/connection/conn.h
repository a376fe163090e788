/* The client's one TLS connection to its server, turned into whole frames.
 * Nothing blocks: conn_connect only starts the TCP connect, and each
 * conn_pump advances the connect, the TLS 1.3 handshake (the certificate is
 * not verified: the session authenticates the server by its pinned identity
 * key), the writing of queued frames and the reading and reassembly of
 * received ones. Two rings of 64 frames bound the memory. No lock: one
 * thread drives a conn. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#define CONN_RING 64
#define CONN_READ_BUFFER 16384

/* Connection states. */
#define CONN_IDLE 0
#define CONN_CONNECTING 1
#define CONN_CONNECTED 2
#define CONN_CLOSED 3 /* closed by the server */
#define CONN_FAILED 4

typedef struct conn conn;

/* A zeroed conn in state 0; NULL when memory is short. */
conn *conn_new(void);
/* Closes and frees everything, wiping frames that carry secrets; accepts NULL. */
void conn_free(conn *c);
/* Starts the TCP connect (state 1); only in state 0. -1 for NULL or another
 * state (nothing changes), or when the start fails (state 4 with its text). */
int conn_connect(conn *c, const char *host, const char *port);
/* Advances the connection without blocking; nothing for NULL or states 0, 3, 4. */
void conn_pump(conn *c);
/* The caller's wait saw nothing at the socket (no bytes, no end, no error):
 * the next conn_pump writes as usual but reads only what was received
 * before (TLS's and the connection's buffers), not the socket, sparing an
 * idle wake-up its system call. Bytes that came after the wait are read by
 * the pump after the next wait, which they end. NULL is ignored. */
void conn_note_quiet(conn *c);
/* Queues a copy of one whole frame (header included); 0, or -1 for NULL, when
 * 64 frames wait or memory is short (the traffic counter moves either way). */
int conn_send(conn *c, const uint8_t *frame, size_t length);
/* How many more frames conn_send would take now (0 to 64, held frames
 * count as queued); 0 for NULL. */
int conn_send_room(const conn *c);
/* Holds back the frames queued from now on: conn_pump writes the frames
 * queued before, not these, until conn_release. Used while what they
 * announce is not yet durable. Holding again while holding changes
 * nothing. NULL is ignored. */
void conn_hold(conn *c);
/* Ends the hold and writes what the socket takes now, without reading;
 * NULL or no hold: nothing. */
void conn_release(conn *c);
/* Ends the hold by dropping the held frames (wiped where they carry
 * secrets), as if they had never been queued; their number. NULL: 0. */
int conn_drop_held(conn *c);
/* How many of the held frames are of this frame type; 0 for NULL. */
uint32_t conn_held_count(const conn *c, uint8_t type);
/* Frees the frame lent by the previous call, then lends the oldest received
 * frame (header included): 1, or 0 when none waits or for NULL. The frame
 * stays valid until the next call or conn_free. */
int conn_next_frame(conn *c, const uint8_t **frame, size_t *length);
/* The type byte of the frame the next conn_next_frame lends, without
 * lending it; -1 when none waits or for NULL. */
int conn_next_frame_type(const conn *c);
/* Shows the frame the next conn_next_frame lends, without lending it: 1,
 * or 0 when none waits or for NULL (frame and length may be NULL). It stays
 * valid until the next conn_next_frame or conn_free. */
int conn_peek_frame(const conn *c, const uint8_t **frame, size_t *length);
/* The state; CONN_FAILED for NULL. */
int conn_state(const conn *c);
/* What ended the connection in English; NULL while none ended it or for NULL. */
const char *conn_error_text(const conn *c);
/* A counter that moves with every send call and TLS read or write; 0 for NULL. */
uint64_t conn_traffic(const conn *c);
/* Bytes of frames handed to TLS so far, and bytes TLS gave back; 0 for NULL. */
uint64_t conn_bytes_written(const conn *c);
uint64_t conn_bytes_read(const conn *c);
/* 1 while frames wait because the socket took no more at the last write
 * (TLS would block); 0 once they all went, and for NULL. */
int conn_write_blocked(const conn *c);

/* 1 for the frame types that carry the password-derived key or an escrow
 * record; their copies are wiped when they leave the send ring. */
int conn_frame_is_secret(uint8_t type);

/* Tests only: called with each send-ring copy as it is freed, after any
 * wipe, with the frame type it had (process-wide; NULL removes it). */
typedef void (*conn_free_hook)(uint8_t type, const uint8_t *data, size_t length, void *user);
void conn_set_free_hook(conn_free_hook hook, void *user);

/* Turns on TCP keep-alive probes (first after idle_s, then every
 * interval_s, probes of them) and the user time-out for unacknowledged data,
 * so that a server gone without a close is noticed. Only once connected: 0,
 * or -1 (NULL, not connected, an option refused). */
int conn_set_keepalive(conn *c, int idle_s, int interval_s, int probes, int user_timeout_ms);
/* The connected socket's descriptor (to read options back); -1 otherwise. */
int conn_socket(const conn *c);
/* Received frames not yet lent out; 0 for NULL. */
int conn_frames_waiting(const conn *c);
