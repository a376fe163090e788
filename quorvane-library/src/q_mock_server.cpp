/* The mock HTTP server: accept one connection at a time on 127.0.0.1, read
 * one request within a deadline, let the callback answer, send the answer
 * whole and close. */
#include "q_mock_server.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "q_network_http.h"
#include "q_network_internal.h"
#include "q_network_listen.h"
#include "q_platform_net.h"
#include "q_time.h"

/* One status-text table for the library: the HTTP helpers'. */
const char *q_mock_status_text(int status) { return netw_get_http_status_message(status); }

// Cuts src to fit and terminates dst: 5000 bytes into a 4096-byte buffer leave 4095 and the
// terminator. dst_size must be at least 1, since 0 would wrap around in the subtraction.
static void copy_cut(char *dst, size_t dst_size, const char *src, size_t len) {
    if (len > dst_size - 1) len = dst_size - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

/* ---- parsing ---- */

void q_mock_parse_request(const char *data, size_t len, Q_MOCK_REQUEST *req) {
    // req must come zeroed: an early return leaves the remaining fields as they were, and
    // q_mock_request_clear tests its pointers.
    if (!data || !req) return;
    // Parsing stops at the first zero byte, even if len counts more.
    const char *end = data + strnlen(data, len);
    /* The request line ends at the first CR LF, else at the first LF. */
    const char *line_end = NULL;
    size_t term = 0;
    for (const char *p = data; p + 1 < end; p++)
        if (p[0] == '\r' && p[1] == '\n') {
            line_end = p;
            term = 2;
            break;
        }
    if (!line_end) {
        line_end = (const char *)memchr(data, '\n', (size_t)(end - data));
        term = 1;
    }
    if (!line_end) return;
    char line[4096];
    copy_cut(line, sizeof(line), data, (size_t)(line_end - data));
    char *space = strchr(line, ' ');
    if (!space) return;
    copy_cut(req->method, sizeof(req->method), line, (size_t)(space - line));
    char *target = space + 1;
    // The version is cut off before the '?' is looked for, so it cannot end up in the query: "GET
    // /a?x=1 HTTP/1.1" gives method "GET", path "/a" and query "x=1".
    char *target_end = strchr(target, ' ');
    if (target_end) *target_end = 0;
    char *question = strchr(target, '?');
    if (question) {
        *question = 0;
        copy_cut(req->query, sizeof(req->query), question + 1, strlen(question + 1));
    }
    copy_cut(req->path, sizeof(req->path), target, strlen(target));

    req->headers = new_generic_list(0);
    if (!req->headers) return;
    const char *p = line_end + term;
    while (p < end) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        if (!nl) break; /* a last line without its end is dropped */
        size_t n = (size_t)(nl - p);
        if (n > 0 && p[n - 1] == '\r') n--;
        // The empty line ends the headers, and the bytes after it become the body; with none, body
        // is not set.
        if (n == 0) {
            const char *rest = nl + 1;
            if (rest < end) {
                Q_STR *body = NULL;
                char_to_qstr_ex(rest, (size_t)(end - rest), &body);
                req->body = body;
            }
            break;
        }
        char *text = (char *)malloc(n + 1);
        if (!text) break;
        memcpy(text, p, n);
        text[n] = 0;
        // The list is given free to release each header line; after a failed push the line still
        // belongs to this function.
        if (!list_push(req->headers, text, free)) {
            free(text);
            break;
        }
        p = nl + 1;
    }
}

void q_mock_request_clear(Q_MOCK_REQUEST *req) {
    if (!req) return;
    if (req->headers) list_destroy(&req->headers);
    if (req->body) free_qstr(&req->body);
}

/* ---- reading ---- */

/* TRUE once the bytes hold the whole head and the Content-Length bytes
 * after it. */
static int request_complete(const char *buf, size_t len) {
    const char *head_end = NULL;
    size_t term = 0;
    // Either a bare "\n\n" or "\r\n\r\n" ends the head, whichever comes first.
    for (size_t i = 0; i + 1 < len; i++) {
        if (buf[i] == '\n' && buf[i + 1] == '\n') {
            head_end = buf + i;
            term = 2;
            break;
        }
        if (i + 3 < len && memcmp(buf + i, "\r\n\r\n", 4) == 0) {
            head_end = buf + i;
            term = 4;
            break;
        }
    }
    if (!head_end) return FALSE;
    size_t body_start = (size_t)(head_end - buf) + term;
    size_t content_length = 0;
    for (const char *p = buf; p < head_end;) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(head_end - p));
        const char *stop = nl ? nl : head_end;
        static const char name[] = "content-length:";
        if ((size_t)(stop - p) > sizeof(name) - 1 && strncasecmp(p, name, sizeof(name) - 1) == 0) {
            char digits[24];
            copy_cut(digits, sizeof(digits), p + sizeof(name) - 1, (size_t)(stop - p) - (sizeof(name) - 1));
            char *end = NULL;
            unsigned long long v = strtoull(digits, &end, 10);
            // The cap keeps body_start + content_length from overflowing. A value without digits
            // is ignored, and of several such headers the last one with digits counts.
            if (end != digits) content_length = v > Q_MOCK_MAX_REQUEST ? Q_MOCK_MAX_REQUEST : (size_t)v;
        }
        p = nl ? nl + 1 : head_end;
    }
    return len >= body_start + content_length;
}

/* Reads one request into buf (at most Q_MOCK_MAX_REQUEST bytes) within the
 * deadline; the byte count (0: nothing came or the read failed). */
static size_t read_request(NETW_SOCKET sock, char *buf) {
    // buf needs Q_MOCK_MAX_REQUEST + 1 bytes, the last for the terminator written at the end.
    Q_TIMER timer;
    start_HiTimer(&timer);
    int64_t elapsed_ms = 0;
    size_t got = 0;
    while (got < Q_MOCK_MAX_REQUEST && !request_complete(buf, got)) {
        int left = Q_MOCK_READ_DEADLINE_MS - (int)elapsed_ms;
        if (left <= 0) break;
        int ready = q_net_poll_one(sock, 0, left);
        elapsed_ms += get_msec(&timer);
        if (ready < 0 && errno == EINTR) continue;
        // A timeout ends the loop but keeps what has arrived, so a partial request is still
        // returned.
        if (ready <= 0) break;
        ssize_t r = q_net_recv(sock, buf + got, Q_MOCK_MAX_REQUEST - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    buf[got] = 0;
    return got;
}

// One q_net_send may take only part of the data, so the loop goes on from done. An interrupted
// call is repeated; another error or a count of 0 gives up.
static int send_all(NETW_SOCKET sock, const char *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = q_net_send(sock, buf + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return FALSE;
        done += (size_t)r;
    }
    return TRUE;
}

// Answers one request on a connection that the caller closes. A client that sends nothing gets no
// answer, while a partial request still reaches the callback.
static void serve_one(Q_MOCK_SERVER *server, NETWORK *conn) {
    /* A client that stops reading must not hold the server either. */
    netw_setsockopt(conn, NETW_SO_SNDTIMEO, Q_MOCK_READ_DEADLINE_MS);
    char *buf = (char *)malloc(Q_MOCK_MAX_REQUEST + 1);
    if (!buf) return;
    size_t got = read_request(conn->link.sock, buf);
    if (got == 0) {
        free(buf);
        return;
    }
    Q_MOCK_REQUEST request;
    memset(&request, 0, sizeof(request));
    q_mock_parse_request(buf, got, &request);
    free(buf);

    Q_MOCK_RESPONSE response;
    memset(&response, 0, sizeof(response));
    // A callback that changes nothing produces a 404 with an empty body.
    response.status = 404;
    snprintf(response.content_type, sizeof(response.content_type), "%s", "text/plain");
    server->on_request(&request, &response, server->user_data);

    size_t body_len = response.body && response.body->data ? response.body->written : 0;
    char head[1024];
    int n = snprintf(head, sizeof(head),
                     "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                     response.status, q_mock_status_text(response.status), response.content_type, body_len);
    // snprintf returns the full length even when it cuts, so the count is held to 1023 bytes. The
    // body follows only if the head was sent.
    if (n > 0 && send_all(conn->link.sock, head, (size_t)n < sizeof(head) ? (size_t)n : sizeof(head) - 1) &&
        body_len > 0)
        send_all(conn->link.sock, response.body->data, body_len);
    // A body set by the callback is released here, so the callback hands it over and must not free
    // it.
    if (response.body) free_qstr(&response.body);
    q_mock_request_clear(&request);
}

/* ---- life cycle ---- */

Q_MOCK_SERVER *q_mock_server_start(int port, Q_MOCK_HANDLER on_request, void *user_data) {
    q_assert(on_request, return NULL);
    Q_MOCK_SERVER *server = NULL;
    q_calloc(server, Q_MOCK_SERVER, 1);
    if (!server) return NULL;
    char port_text[16];
    snprintf(port_text, sizeof(port_text), "%d", port);
    /* Loopback only: a test server has no business on other interfaces. */
    if (!netw_make_listening(&server->listener, "127.0.0.1", port_text, 5, 1)) {
        q_log(LOG_ERR, "q_mock_server_start: failed to listen on port %d", port);
        free(server);
        return NULL;
    }
    server->on_request = on_request;
    server->user_data = user_data;
    // The port the listener reports takes precedence over the requested one, so callers should
    // read server->port.
    server->port = server->listener->link.port ? atoi(server->listener->link.port) : port;
    q_log(LOG_INFO, "mock server listening on port %d", server->port);
    return server;
}

// Blocks until stop is set, from another thread or from the callback. Connections are served one
// after another, and this loop closes each.
void q_mock_server_run(Q_MOCK_SERVER *server) {
    q_assert(server, return );
    q_assert(server->listener, return );
    std::atomic_ref<int> stop(server->stop);
    while (!stop.load()) {
        // The 200 ms limit lets an idle loop look at stop again without a client arriving.
        if (q_net_poll_one(server->listener->link.sock, 0, 200) <= 0) continue;
        NETWORK *conn = netw_accept_from_ex(server->listener, (size_t)-1, (size_t)-1, 1000, NULL);
        if (!conn) continue;
        serve_one(server, conn);
        netw_close(&conn);
    }
    q_log(LOG_INFO, "mock server stopped");
}

// Only sets the flag and does not wait; the loop sees it at its next round. Both sides must reach
// the plain int through atomic_ref, as they may run on different threads.
void q_mock_server_stop(Q_MOCK_SERVER *server) {
    q_assert(server, return );
    std::atomic_ref<int>(server->stop).store(1);
}

// Call it only after q_mock_server_run has returned, because the loop uses listener and stop in
// each round.
void q_mock_server_free(Q_MOCK_SERVER **server) {
    q_assert(server && *server, return );
    if ((*server)->listener) netw_close(&(*server)->listener);
    free(*server);
    *server = NULL;
}
