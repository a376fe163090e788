/* A blocking server-sent events client (text/event-stream): one GET over
 * TCP or TLS, the response head checked, then events assembled line by line
 * and handed to a callback until a stop request or the end of the stream. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "q_network.h"
#include "q_str.h"

/* Longest stream line kept (longer lines are cut). */
#define Q_SSE_LINE_MAX 8191
/* Largest data of one event; further data lines are dropped (one WARNING). */
#define Q_SSE_DATA_MAX ((size_t)1 << 20)
/* Largest response head. */
#define Q_SSE_HEAD_MAX 8191

typedef struct Q_SSE_EVENT {
    Q_STR *event; /* last "event" value or NULL */
    Q_STR *data;  /* "data" values joined with LF, or NULL */
    Q_STR *id;    /* last "id" value or NULL */
    int retry;    /* last "retry" value, 0 when none */
} Q_SSE_EVENT;

typedef struct Q_SSE_CONN Q_SSE_CONN;
/* Called on the streaming thread; the event is lent for the call only. */
typedef void (*Q_SSE_ON_EVENT)(Q_SSE_EVENT *event, Q_SSE_CONN *conn, void *user_data);

struct Q_SSE_CONN {
    NETWORK *netw;
    int stop; /* read and written atomically: q_sse_stop */
    Q_SSE_ON_EVENT on_event;
    void *user_data;
};

/* Event assembly from stream bytes, independent of the connection. */
typedef struct Q_SSE_ASSEMBLER {
    Q_SSE_EVENT event;
    char line[Q_SSE_LINE_MAX + 1];
    size_t line_len;
    int data_capped; /* the WARNING for this event was written */
    Q_STR *spare[3]; /* emptied strings of delivered events, reused */
} Q_SSE_ASSEMBLER;

/* Connects (TLS when use_ssl, verified), sends the GET, checks for status
 * 200 within Q_NET_ANSWER_TIMEOUT_MS, then streams in the calling thread
 * (chunked bodies decoded) until q_sse_stop, the peer's close or a read
 * failure, and returns the connection for q_sse_conn_free. NULL when the
 * connection, request or head failed (nothing left allocated), or for NULL
 * host/port/path/on_event or texts with control bytes. */
[[nodiscard]] Q_SSE_CONN *q_sse_connect(const char *host, const char *port, const char *path, int use_ssl,
                                        const char *user_agent, Q_SSE_ON_EVENT on_event, void *user_data);
/* Asks the stream to end (within 500 ms); callable from any thread or from
 * the callback. NULL logged and ignored. */
void q_sse_stop(Q_SSE_CONN *conn);
/* Closes and frees the connection and sets *conn to NULL. */
void q_sse_conn_free(Q_SSE_CONN **conn);
/* Frees the event's strings (pointers NULL) and sets retry to 0; NULL
 * ignored. */
void q_sse_event_clear(Q_SSE_EVENT *event);
/* Reads one byte, waiting in 500 ms slices that look at *stop (NULL: no
 * flag); 1, or -1 on a close, an error or a stop. */
int _sse_read_byte(NETWORK *netw, char *byte, int *stop);

/* Feeds stream bytes to the assembler; each complete event goes to
 * conn->on_event (conn may be NULL: events are then only assembled). Stops
 * early when conn->stop is set. */
void _q_sse_feed(Q_SSE_ASSEMBLER *a, const char *bytes, size_t n, Q_SSE_CONN *conn);
/* Frees what the assembler holds (a pending event is not delivered). */
void _q_sse_assembler_clear(Q_SSE_ASSEMBLER *a);

/* Chunked transfer decoding state (the body after the head). */
typedef struct Q_SSE_CHUNKED {
    int state;           /* internal */
    uint64_t chunk_left; /* data bytes left in the current chunk */
    size_t line_len;     /* bytes of the size line seen */
    int digits;          /* hex digits of the size line seen */
    int done;            /* the last chunk arrived */
    int failed;          /* malformed chunking */
} Q_SSE_CHUNKED;
/* Decodes in[0..n) in place: the data bytes are moved to the front of in;
 * their count. Sets done at the last chunk and failed on bad chunking. */
size_t _q_sse_dechunk(Q_SSE_CHUNKED *c, char *in, size_t n);
