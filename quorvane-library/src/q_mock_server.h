/* A small single-threaded HTTP/1.1 server on 127.0.0.1 for exercising HTTP
 * clients against scripted answers: one request per connection, answered
 * by a callback, sent with "Connection: close". */
#pragma once

#include "q_list.h"
#include "q_network.h"
#include "q_str.h"

/* How long one connection may take to deliver its request. */
#define Q_MOCK_READ_DEADLINE_MS 2000
/* Most request bytes read from one connection (the rest is not seen). */
#define Q_MOCK_MAX_REQUEST 8191

typedef struct Q_MOCK_REQUEST {
    char method[16];
    char path[2048];
    char query[2048];
    LIST *headers; /* zero-terminated header lines as received; NULL when the request line is unusable */
    Q_STR *body;   /* the bytes after the blank line, or NULL */
} Q_MOCK_REQUEST;

typedef struct Q_MOCK_RESPONSE {
    int status;             /* 404 before the callback */
    char content_type[128]; /* "text/plain" before the callback */
    Q_STR *body;            /* NULL before the callback; the server frees it */
} Q_MOCK_RESPONSE;

typedef void (*Q_MOCK_HANDLER)(Q_MOCK_REQUEST *request, Q_MOCK_RESPONSE *response, void *user_data);

typedef struct Q_MOCK_SERVER {
    NETWORK *listener;
    int stop; /* read and written atomically: stop comes from another thread */
    Q_MOCK_HANDLER on_request;
    void *user_data;
    int port; /* the port listened on (the bound one when 0 was asked) */
} Q_MOCK_SERVER;

/* Listens on 127.0.0.1:port (0: any free port, see ->port). NULL (logged)
 * for a NULL callback or when the port cannot be listened on. */
[[nodiscard]] Q_MOCK_SERVER *q_mock_server_start(int port, Q_MOCK_HANDLER on_request, void *user_data);

/* Serves requests on the calling thread until q_mock_server_stop; returns
 * at once for NULL or a server already stopped. */
void q_mock_server_run(Q_MOCK_SERVER *server);

/* Asks a running server to stop (within about 200 ms when idle, or after
 * the request being served); callable from any thread. NULL: nothing. */
void q_mock_server_stop(Q_MOCK_SERVER *server);

/* Closes the listener, frees the server and sets *server to NULL; nothing
 * for NULL. Not while q_mock_server_run runs. */
void q_mock_server_free(Q_MOCK_SERVER **server);

/* Parses one zero-terminated request of len bytes into a zeroed req (the
 * server's own step, open to the fuzz target); free it with
 * q_mock_request_clear. */
void q_mock_parse_request(const char *data, size_t len, Q_MOCK_REQUEST *req);

/* Frees the headers and body of a parsed request. */
void q_mock_request_clear(Q_MOCK_REQUEST *req);

/* The status line text of a status code ("Unknown" for unlisted codes). */
const char *q_mock_status_text(int status);
