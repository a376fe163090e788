/* Server-sent events client: see q_network_sse.h. */
#include "q_network_sse.h"

#include <string.h>

#include "q_network_http.h"
#include "q_network_internal.h"
#include "q_network_web_internal.h"
#include "q_platform_net.h"
#include "q_url.h"

// NULL stands for a plain connection: the read and write helpers take the socket and this pointer
// together, so the same calls serve both kinds.
static SSL *tls_of(const NETWORK *netw) {
    return netw->crypto_algo == NETW_ENCRYPT_OPENSSL && netw->ssl ? netw->ssl : NULL;
}

// Frees the strings but not the event itself, which may be part of a larger structure, as in the
// assembler.
void q_sse_event_clear(Q_SSE_EVENT *event) {
    if (!event) return;
    if (event->event) free_qstr(&event->event);
    if (event->data) free_qstr(&event->data);
    if (event->id) free_qstr(&event->id);
    event->retry = 0;
}

// Only sets the flag; the connection stays open until q_sse_conn_free. q_sse_connect returns its
// pointer after the stream has ended, so while it runs the pointer is obtained through on_event.
// The store is atomic, which lets another thread make this call.
void q_sse_stop(Q_SSE_CONN *conn) {
    q_assert(conn, return );
    __atomic_store_n(&conn->stop, 1, __ATOMIC_SEQ_CST);
}

void q_sse_conn_free(Q_SSE_CONN **conn) {
    q_assert(conn, return );
    q_assert(*conn, return );
    // A connect attempt that failed early may have left netw NULL, and the failure paths of
    // q_sse_connect come through here too.
    if ((*conn)->netw) netw_close(&(*conn)->netw);
    free(*conn);
    *conn = NULL;
}

int _sse_read_byte(NETWORK *netw, char *byte, int *stop) {
    q_assert(netw, return -1);
    q_assert(byte, return -1);
    int64_t r = _qweb_read_some(netw->link.sock, tls_of(netw), byte, 1, 0, stop);
    // End of stream, a stop and an error are all reported as -1.
    return r == 1 ? 1 : -1;
}

/* ---- event assembly --------------------------------------------------------- */

/* Replaces *field by value[0..n), reusing an emptied string of an earlier
 * event when there is one (a stream delivers many small events). */
static void set_field(Q_SSE_ASSEMBLER *a, int slot, Q_STR **field, const char *value, size_t n) {
    // The slots are 0 for event, 1 for data and 2 for id. The spare moves into the field, so a
    // string has one owner at a time.
    if (!*field) {
        *field = a->spare[slot];
        a->spare[slot] = NULL;
    }
    if (*field) {
        Q_STR *f = *field;
        // One byte more than the value is needed for the terminator. If growing fails, the field
        // ends up NULL, as if its line had not come.
        if (f->length < n + 1 && !resize_qstr(f, n + 1)) {
            free_qstr(field);
            return;
        }
        if (n) memcpy(f->data, value, n);
        f->data[n] = '\0';
        f->written = n;
        return;
    }
    char_to_qstr_ex(value, n, field);
}

/* After a delivery: the strings go back to the spares, the event is zero. */
static void recycle(Q_SSE_ASSEMBLER *a) {
    // The order must match the slot numbers that process_line passes to set_field.
    Q_STR **fields[3] = {&a->event.event, &a->event.data, &a->event.id};
    for (int i = 0; i < 3; i++) {
        Q_STR **f = fields[i];
        if (!*f) continue;
        // A larger string is freed instead, so one huge event does not hold its memory for the
        // rest of the stream.
        if (!a->spare[i] && (*f)->length <= 65536) {
            (*f)->written = 0;
            (*f)->data[0] = '\0';
            a->spare[i] = *f;
            *f = NULL;
        } else {
            free_qstr(f);
        }
    }
    a->event.retry = 0;
}

static void process_line(Q_SSE_ASSEMBLER *a, const char *line, size_t len, Q_SSE_CONN *conn) {
    // The line arrives without its LF; dropping a CR here makes CRLF and LF endings equal.
    if (len > 0 && line[len - 1] == '\r') len--;
    Q_SSE_EVENT *ev = &a->event;
    if (len == 0) {
        // An empty line ends the event, which is delivered only if it has data. The strings are
        // reused right after the callback returns, so a callback must copy whatever it wants to
        // keep.
        if (ev->data) {
            if (conn && conn->on_event) conn->on_event(ev, conn, conn->user_data);
            recycle(a);
        }
        a->data_capped = 0;
        return;
    }
    if (line[0] == ':') {
        q_log(LOG_DEBUG, "q_sse_connect: comment: %.*s", (int)(len - 1), line + 1);
        return;
    }
    // A line without a colon is all name with an empty value. In "data: hi" the name has 4 bytes
    // and the value 3; the single space after the colon is dropped, leaving "hi". Further spaces
    // belong to the value.
    const char *colon = (const char *)memchr(line, ':', len);
    size_t name_len = colon ? (size_t)(colon - line) : len;
    const char *value = colon ? colon + 1 : line + len;
    size_t vlen = colon ? len - name_len - 1 : 0;
    if (vlen > 0 && value[0] == ' ') {
        value++;
        vlen--;
    }
    // The line is not NUL-terminated, so names are compared by length and bytes. A name that
    // matches none of the four is ignored.
    if (name_len == 4 && memcmp(line, "data", 4) == 0) {
        // The extra byte is the newline that joins data lines: with 5 bytes held, a 6-byte line
        // brings the total to 12.
        size_t have = ev->data ? ev->data->written + 1 : 0;
        if (have + vlen > Q_SSE_DATA_MAX) {
            // The flag keeps the warning to one per event and is reset by the empty line that ends
            // it. The data gathered so far is kept and still delivered.
            if (!a->data_capped)
                q_log(LOG_WARNING, "q_sse_connect: event data over %zu bytes, further data lines dropped",
                      Q_SSE_DATA_MAX);
            a->data_capped = 1;
            return;
        }
        if (!ev->data) {
            set_field(a, 1, &ev->data, value, vlen);
        } else {
            qstrcat_ex(&ev->data, "\n", 1, 1);
            if (vlen) qstrcat_ex(&ev->data, value, vlen, 1);
        }
    } else if (name_len == 5 && memcmp(line, "event", 5) == 0) {
        set_field(a, 0, &ev->event, value, vlen);
    } else if (name_len == 2 && memcmp(line, "id", 2) == 0) {
        set_field(a, 2, &ev->id, value, vlen);
    } else if (name_len == 5 && memcmp(line, "retry", 5) == 0) {
        /* A bounded decimal read of the value alone. */
        char num[24];
        size_t k = vlen < sizeof num - 1 ? vlen : sizeof num - 1;
        // The value is a slice of the input with other bytes behind it, so it is cut to 23
        // characters and terminated before parsing.
        memcpy(num, value, k);
        num[k] = '\0';
        ev->retry = _q_bounded_atoi(num);
    }
}

// Input may be split anywhere: an unfinished line waits in a->line for the next call. "da"
// followed by "ta: x\n" is processed as the one line "data: x".
void _q_sse_feed(Q_SSE_ASSEMBLER *a, const char *bytes, size_t n, Q_SSE_CONN *conn) {
    if (!a || !bytes) return;
    size_t i = 0;
    while (i < n) {
        // Checked before each line, so when a callback calls q_sse_stop, the events still in this
        // block are not delivered.
        if (conn && _qweb_stopped(&conn->stop)) return;
        const char *lf = (const char *)memchr(bytes + i, '\n', n - i);
        size_t seg = lf ? (size_t)(lf - (bytes + i)) : n - i;
        if (lf && a->line_len == 0) {
            /* A whole line inside the input: no copy (cut at the limit). */
            process_line(a, bytes + i, seg < Q_SSE_LINE_MAX ? seg : Q_SSE_LINE_MAX, conn);
            i += seg + 1;
            continue;
        }
        // Once the line is full, room is 0 and nothing more is copied, but i still moves past the
        // input, so the rest of the overlong line is skipped and the loop goes on.
        size_t room = Q_SSE_LINE_MAX - a->line_len;
        size_t take = seg < room ? seg : room; /* bytes beyond the line limit are dropped */
        memcpy(a->line + a->line_len, bytes + i, take);
        a->line_len += take;
        i += seg;
        if (lf) {
            i++;
            size_t len = a->line_len;
            // Reset before the line is processed, so the assembler is ready for the next line; the
            // bytes stay in place and len remembers their number.
            a->line_len = 0;
            process_line(a, a->line, len, conn);
        }
    }
}

// An event still lacking its closing empty line is discarded here, not delivered. The structure
// itself is left to the caller.
void _q_sse_assembler_clear(Q_SSE_ASSEMBLER *a) {
    if (!a) return;
    q_sse_event_clear(&a->event);
    for (int i = 0; i < 3; i++)
        if (a->spare[i]) free_qstr(&a->spare[i]);
    a->line_len = 0;
    a->data_capped = 0;
}

/* ---- chunked bodies ------------------------------------------------------- */

enum { CH_SIZE = 0, CH_EXT = 1, CH_DATA = 2, CH_DATA_END = 3 };

// Gives the value of the digit, or -1 for anything else, which _q_sse_dechunk takes as the end of
// the number.
static int hexdigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in place and returns how many body bytes now stand at the start of in.
// "5\r\nhello\r\n0\r\n" leaves "hello", returns 5 and sets done. The state lives in c, so a size
// line or a chunk may be split between calls.
size_t _q_sse_dechunk(Q_SSE_CHUNKED *c, char *in, size_t n) {
    if (!c || !in) return 0;
    size_t out = 0, i = 0;
    while (i < n && !c->done && !c->failed) {
        if (c->state == CH_DATA) {
            size_t take = n - i;
            // A chunk may be longer than this block; chunk_left carries the remainder to the next
            // call.
            if (take > c->chunk_left) take = (size_t)c->chunk_left;
            // The output never overtakes the input, since size lines only take bytes away, but the
            // two ranges can overlap, hence memmove.
            memmove(in + out, in + i, take);
            out += take;
            i += take;
            c->chunk_left -= take;
            if (c->chunk_left == 0) c->state = CH_DATA_END;
            continue;
        }
        char ch = in[i++];
        if (c->state == CH_DATA_END) {
            // The line break after the data is not part of the body. chunk_left is already 0 here,
            // so the next size starts from a clean value.
            if (ch == '\n') {
                c->state = CH_SIZE;
                c->line_len = 0;
            } else if (ch != '\r') {
                c->failed = 1;
            }
            continue;
        }
        // The count is kept in c, so the limit also holds for a line spread over several calls.
        if (++c->line_len > 4096) { /* a size line that never ends */
            c->failed = 1;
            break;
        }
        if (ch == '\n') {
            // A size line needs at least one digit; otherwise an empty line would pass as size 0
            // and end the body as if it were complete.
            if (!c->digits) {
                c->failed = 1;
                break;
            }
            if (c->chunk_left == 0) { /* the last chunk; trailers are not read */
                c->done = 1;
                break;
            }
            c->state = CH_DATA;
            c->line_len = 0;
            c->digits = 0;
            continue;
        }
        if (c->state == CH_SIZE) {
            int d = hexdigit(ch);
            if (d >= 0) {
                // Checked before multiplying: at most 2^56 times 16 plus 15 still fits in 64 bits.
                if (c->chunk_left > ((uint64_t)1 << 56)) {
                    c->failed = 1;
                    break;
                }
                // "1a" is read as 1, then 1 * 16 + 10 = 26.
                c->chunk_left = c->chunk_left * 16 + (uint64_t)d;
                c->digits++;
            } else if (!c->digits) {
                c->failed = 1;
            } else {
                // The first character after the digits, the CR included, switches to skipping;
                // everything up to the LF is then ignored.
                c->state = CH_EXT;
            }
        }
    }
    return out;
}

/* ---- the stream --------------------------------------------------------------- */

Q_SSE_CONN *q_sse_connect(const char *host, const char *port, const char *path, int use_ssl, const char *user_agent,
                          Q_SSE_ON_EVENT on_event, void *user_data) {
    // Blocks for the life of the stream: it connects, sends the request, reads the head and then
    // calls on_event from this same thread until the stream ends.
    q_assert(host, return NULL);
    q_assert(port, return NULL);
    q_assert(path, return NULL);
    q_assert(on_event, return NULL);
    // These texts go into the request unchanged, so a line break in one of them would add header
    // lines.
    if (!q_http_text_is_safe(host, 0) || !q_http_text_is_safe(port, 0) || !q_http_text_is_safe(path, 0) ||
        (user_agent && !q_http_text_is_safe(user_agent, 1))) {
        q_log(LOG_ERR, "q_sse_connect: host, port, path or user agent holds control characters");
        return NULL;
    }
    Q_SSE_CONN *conn = NULL;
    q_calloc(conn, Q_SSE_CONN, 1);
    if (!conn) return NULL;
    conn->on_event = on_event;
    conn->user_data = user_data;
    if (use_ssl) {
        if (!netw_ssl_connect_client_to(&conn->netw, host, port, 0, 0)) {
            q_log(LOG_ERR, "q_sse_connect: TCP+SSL context setup failed for %s:%s", host, port);
            q_sse_conn_free(&conn);
            return NULL;
        }
        if (!netw_ssl_do_handshake(conn->netw, host)) {
            NETW_PUSH_LOG(conn->netw, LOG_ERR, "q_sse_connect: SSL handshake failed for %s:%s", host, port);
            q_sse_conn_free(&conn);
            return NULL;
        }
    } else if (!netw_connect(&conn->netw, host, port, 0)) {
        q_log(LOG_ERR, "q_sse_connect: TCP connect failed for %s:%s", host, port);
        q_sse_conn_free(&conn);
        return NULL;
    }
    NETWORK *netw = conn->netw;
    char request[4096];
    int n = user_agent && user_agent[0]
                ? snprintf(request, sizeof(request),
                           "GET %s HTTP/1.1\r\nHost: %s\r\nAccept: text/event-stream\r\nCache-Control: "
                           "no-cache\r\nConnection: keep-alive\r\nUser-Agent: %s\r\n\r\n",
                           path, host, user_agent)
                : snprintf(request, sizeof(request),
                           "GET %s HTTP/1.1\r\nHost: %s\r\nAccept: text/event-stream\r\nCache-Control: "
                           "no-cache\r\nConnection: keep-alive\r\n\r\n",
                           path, host);
    // A cut request would lack its closing empty line and leave the server waiting, so it is not
    // sent.
    if (n < 0 || (size_t)n >= sizeof(request)) {
        NETW_PUSH_LOG(netw, LOG_ERR, "q_sse_connect: request too large");
        q_sse_conn_free(&conn);
        return NULL;
    }
    int sock = netw->link.sock;
    SSL *ssl = tls_of(netw);
    /* Non-blocking from here on: every wait is a poll that watches the
     * deadline or the stop flag, over TLS too. */
    q_net_set_nonblocking(sock, 1);
    if (_qweb_write_all(sock, ssl, request, (size_t)n) != n) {
        NETW_PUSH_LOG(netw, LOG_ERR, "q_sse_connect: failed to send HTTP request");
        q_sse_conn_free(&conn);
        return NULL;
    }
    /* The head, read in blocks: what follows it stays for the stream. */
    static const size_t BUF = 65536;
    char *buf = (char *)malloc(BUF);
    if (!buf) {
        q_log(LOG_ERR, "q_sse_connect: could not allocate %zu bytes", BUF);
        q_sse_conn_free(&conn);
        return NULL;
    }
    size_t have = 0, head_len = 0;
    // One deadline covers the whole head, so a server that sends it in small pieces does not gain
    // time.
    int64_t deadline = _qweb_deadline(Q_NET_ANSWER_TIMEOUT_MS);
    while (!head_len) {
        // have stays below Q_SSE_HEAD_MAX whenever a read is made, so want is at least 2. A head
        // that reaches the limit without its end is treated like a failed read.
        size_t want = Q_SSE_HEAD_MAX + 1 - have;
        int64_t r = have < Q_SSE_HEAD_MAX ? _qweb_read_some(sock, ssl, buf + have, want, deadline, &conn->stop) : -1;
        if (r <= 0) break;
        // The search goes back 3 bytes, since the four-byte end mark may be split between two
        // reads.
        size_t from = have > 3 ? have - 3 : 0;
        have += (size_t)r;
        const char *e = (const char *)memmem(buf + from, have - from, "\r\n\r\n", 4);
        if (e) head_len = (size_t)(e - buf) + 4;
    }
    if (!head_len) {
        free(buf);
        NETW_PUSH_LOG(netw, LOG_ERR, "q_sse_connect: failed reading HTTP response");
        q_sse_conn_free(&conn);
        return NULL;
    }
    HTTP_RESPONSE_HEAD rh;
    if (!http_parse_response_head(buf, head_len, &rh) || rh.status != 200) {
        char shown[129];
        size_t sl = head_len < 128 ? head_len : 128;
        // Copied because the buffer is not terminated; at most 128 bytes of the answer reach the
        // log.
        memcpy(shown, buf, sl);
        shown[sl] = '\0';
        free(buf);
        NETW_PUSH_LOG(netw, LOG_ERR, "q_sse_connect: server did not return 200: %.128s", shown);
        q_sse_conn_free(&conn);
        return NULL;
    }
    q_log(LOG_INFO, "q_sse_connect: SSE connected to %s:%s%s", host, port, path);

    Q_SSE_ASSEMBLER *as = NULL;
    q_calloc(as, Q_SSE_ASSEMBLER, 1);
    if (as) {
        Q_SSE_CHUNKED ch;
        // All zero is the starting state: CH_SIZE, with no digits and no bytes left over.
        memset(&ch, 0, sizeof(ch));
        size_t pos = head_len;
        for (;;) {
            // The first round handles body bytes that came in the same reads as the head; later
            // rounds start at pos 0 with a fresh block.
            if (have > pos) {
                size_t nbytes = have - pos;
                if (rh.chunked) nbytes = _q_sse_dechunk(&ch, buf + pos, nbytes);
                // Fed before done and failed are looked at, so events decoded ahead of the last
                // chunk or of a malformed part are still delivered.
                _q_sse_feed(as, buf + pos, nbytes, conn);
                if (ch.failed) q_log(LOG_ERR, "q_sse_connect: malformed chunked body");
                if (ch.done || ch.failed) break;
            }
            if (_qweb_stopped(&conn->stop)) break;
            int64_t r = _qweb_read_some(sock, ssl, buf, BUF, 0, &conn->stop);
            if (r <= 0) {
                q_log(LOG_DEBUG, "q_sse_connect: connection closed or read error");
                break;
            }
            pos = 0;
            have = (size_t)r;
        }
        _q_sse_assembler_clear(as);
        free(as);
    }
    free(buf);
    // A stop, a closed connection, a read error and a finished or malformed body all end here, so
    // a non-NULL result does not tell them apart. The caller owns conn and releases it with
    // q_sse_conn_free, which closes the connection.
    return conn;
}
