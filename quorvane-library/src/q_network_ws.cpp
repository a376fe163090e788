/* WebSocket client: see q_network_ws.h. */
#include "q_network_ws.h"

#include <string.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "q_base64.h"
#include "q_network_http.h"
#include "q_network_internal.h"
#include "q_network_web_internal.h"
#include "q_platform_net.h"
#include "q_str_util.h"
#include "q_url.h"

/* The GUID RFC 6455 appends to the key before hashing. */
static const char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Picks the transport for the _qweb calls: NULL makes them use the raw socket. The SSL object
// stays owned by netw.
static SSL *tls_of(const NETWORK *netw) {
    return netw->crypto_algo == NETW_ENCRYPT_OPENSSL && netw->ssl ? netw->ssl : NULL;
}

int64_t _ws_read(Q_WS_CONN *conn, void *buf, size_t n) {
    q_assert(conn, return -1);
    q_assert(conn->netw, return -1);
    if (n == 0 || !buf) return -1;
    int64_t r = _qweb_read_full(conn->netw->link.sock, tls_of(conn->netw), buf, n, 0, NULL);
    return r == (int64_t)n ? r : -1;
}

int64_t _ws_write(Q_WS_CONN *conn, const void *buf, int n) {
    q_assert(conn, return -1);
    q_assert(conn->netw, return -1);
    // Checked before the cast, which would turn a negative n into a huge size.
    if (n < 0) return -1;
    return _qweb_write_all(conn->netw->link.sock, tls_of(conn->netw), buf, (size_t)n);
}

/* Base64 of len bytes with trailing CR, LF and blanks removed, into out. */
static bool b64_text(const unsigned char *bytes, size_t len, char *out, size_t out_size) {
    Q_STR in = {(char *)bytes, len + 1, len};
    Q_STR *enc = q_base64_encode(&in);
    if (!enc) return false;
    // The key goes into a header line and the digest text into a strcmp, so a line break left by
    // the encoder would spoil both. 16 bytes give 24 characters, 20 bytes give 28.
    size_t n = enc->written;
    while (n > 0 && (enc->data[n - 1] == '\r' || enc->data[n - 1] == '\n' || enc->data[n - 1] == ' '))
        n--;
    bool ok = n < out_size;
    if (ok) {
        memcpy(out, enc->data, n);
        out[n] = '\0';
    }
    free_qstr(&enc);
    return ok;
}

// Connects, sends the HTTP upgrade request and requires status 101; the caller releases the result
// with q_ws_conn_free. Failures after the allocation use that function too, and as connected is
// still 0 then, no close frame is sent.
Q_WS_CONN *q_ws_connect(const char *host, const char *port, const char *path, int use_ssl) {
    q_assert(host, return NULL);
    q_assert(port, return NULL);
    q_assert(path, return NULL);
    // host and path are pasted into the request, where a space or line break would change its
    // structure.
    if (!q_http_text_is_safe(host, 0) || !q_http_text_is_safe(path, 0) || !q_http_text_is_safe(port, 0)) {
        q_log(LOG_ERR, "q_ws_connect: host, port or path holds control characters or spaces");
        return NULL;
    }
    Q_WS_CONN *conn = NULL;
    q_calloc(conn, Q_WS_CONN, 1);
    if (!conn) return NULL;
    conn->host = strdup(host);
    conn->path = strdup(path);
    if (!conn->host || !conn->path) {
        q_log(LOG_ERR, "q_ws_connect: strdup failed");
        q_ws_conn_free(&conn);
        return NULL;
    }
    if (use_ssl) {
        if (!netw_ssl_connect_client_to(&conn->netw, host, port, 0, 0)) {
            q_log(LOG_ERR, "q_ws_connect: TCP+SSL context setup failed for %s:%s", host, port);
            q_ws_conn_free(&conn);
            return NULL;
        }
        if (!netw_ssl_do_handshake(conn->netw, host)) {
            NETW_PUSH_LOG(conn->netw, LOG_ERR, "q_ws_connect: SSL handshake failed for %s:%s", host, port);
            q_ws_conn_free(&conn);
            return NULL;
        }
    } else if (!netw_connect(&conn->netw, host, port, 0)) {
        q_log(LOG_ERR, "q_ws_connect: TCP connect failed for %s:%s", host, port);
        q_ws_conn_free(&conn);
        return NULL;
    }
    NETWORK *netw = conn->netw;
    unsigned char raw[16];
    char key[64];
    if (RAND_bytes(raw, sizeof(raw)) != 1 || !b64_text(raw, sizeof(raw), key, sizeof(key))) {
        NETW_PUSH_LOG(netw, LOG_ERR, "q_ws_connect: RAND_bytes failed");
        q_ws_conn_free(&conn);
        return NULL;
    }
    char request[2048];
    int n = snprintf(request, sizeof(request),
                     "GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                     "%s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                     path, host, key);
    // snprintf returns the length the whole text needs, so 2048 or more means the request was cut
    // and lacks its closing empty line.
    if (n < 0 || (size_t)n >= sizeof(request)) {
        NETW_PUSH_LOG(netw, LOG_ERR, "q_ws_connect: upgrade request too large");
        q_ws_conn_free(&conn);
        return NULL;
    }
    if (_ws_write(conn, request, n) < 0) {
        NETW_PUSH_LOG(netw, LOG_ERR, "q_ws_connect: failed to send upgrade request");
        q_ws_conn_free(&conn);
        return NULL;
    }
    /* The head is read one byte at a time (never past it), non-blocking so
     * the answer deadline holds over TLS too. */
    char head[4096];
    q_net_set_nonblocking(netw->link.sock, 1);
    int64_t hl = _qweb_read_head(netw->link.sock, tls_of(netw), head, sizeof(head),
                                 _qweb_deadline(Q_NET_ANSWER_TIMEOUT_MS), NULL);
    // Restored before the result is examined, so later frame reads start on a blocking socket.
    q_net_set_nonblocking(netw->link.sock, 0);
    if (hl <= 0) {
        NETW_PUSH_LOG(netw, LOG_ERR, "q_ws_connect: failed reading handshake response");
        q_ws_conn_free(&conn);
        return NULL;
    }
    /* The status comes from the status line, not from "101" anywhere. */
    HTTP_RESPONSE_HEAD rh;
    if (!http_parse_response_head(head, (size_t)hl, &rh) || rh.status != 101) {
        NETW_PUSH_LOG(netw, LOG_ERR, "q_ws_connect: server did not return 101: %.128s", head);
        q_ws_conn_free(&conn);
        return NULL;
    }
    char concat[256];
    // The key's Base64 text is hashed, not its 16 raw bytes: 24 characters plus the 36 of the GUID
    // make 60.
    snprintf(concat, sizeof(concat), "%s%s", key, WS_GUID);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    char expected[64] = "";
    if (EVP_Digest(concat, strlen(concat), digest, &dlen, EVP_sha1(), NULL) != 1 ||
        !b64_text(digest, dlen, expected, sizeof(expected))) {
        NETW_PUSH_LOG(netw, LOG_ERR, "q_ws_connect: could not compute the expected accept value");
        q_ws_conn_free(&conn);
        return NULL;
    }
    q_log(LOG_DEBUG, "q_ws_connect: key sent: [%s] len:%zu", key, strlen(key));
    q_log(LOG_DEBUG, "q_ws_connect: concat_key: [%s]", concat);
    const char *acc = q_strcasestr(head, "Sec-WebSocket-Accept:");
    if (!acc) {
        NETW_PUSH_LOG(netw, LOG_ERR, "q_ws_connect: no Sec-WebSocket-Accept header in response");
        q_ws_conn_free(&conn);
        return NULL;
    }
    acc += strlen("Sec-WebSocket-Accept:");
    while (*acc == ' ')
        acc++;
    char got[128];
    size_t gl = strcspn(acc, "\r\n");
    if (gl > sizeof(got) - 1) gl = sizeof(got) - 1;
    memcpy(got, acc, gl);
    got[gl] = '\0';
    if (strcmp(got, expected) != 0)
        q_log(LOG_DEBUG, "q_ws_connect: Sec-WebSocket-Accept mismatch (proxy?): got [%s] expected [%s]", got, expected);
    // Set last: from here on q_ws_close and q_ws_conn_free send a close frame first.
    conn->connected = 1;
    q_log(LOG_INFO, "q_ws_connect: WebSocket handshake completed with %s:%s%s", host, port, path);
    return conn;
}

// XORs byte i with key[i mod 4], so the same call masks and unmasks: key 1, 2, 3, 4 turns 5, 5
// into 4, 7 and back. The phase restarts at 0 on each call, so a payload may only be split at
// multiples of 4. out may equal in, as in recv_frame, but must not overlap it partly.
void q_ws_apply_mask(unsigned char *out, const unsigned char *in, size_t len, const unsigned char key[4]) {
    if (!out || !in || !key) return;
    size_t i = 0;
    uint64_t k64;
    // The key twice in memory order; since data is loaded by memcpy too, the result does not
    // depend on the machine's byte order.
    unsigned char k8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    memcpy(&k64, k8, 8);
    /* Eight bytes at a time; index 8k keeps the key phase at 0. */
    for (; i + 32 <= len; i += 32) {
        uint64_t w[4];
        memcpy(w, in + i, 32);
        w[0] ^= k64;
        w[1] ^= k64;
        w[2] ^= k64;
        w[3] ^= k64;
        memcpy(out + i, w, 32);
    }
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, in + i, 8);
        w ^= k64;
        memcpy(out + i, &w, 8);
    }
    // i is a multiple of 8 at the start, so i & 3 continues in phase. A length of 45 takes one
    // pass of 32, one of 8 and 5 single bytes.
    for (; i < len; i++)
        out[i] = in[i] ^ key[i & 3];
}

/* Header bytes (2, 4 or 10) for a payload of len, written into h. */
static size_t put_header(unsigned char *h, int fin, int opcode, int masked, size_t len) {
    h[0] = (unsigned char)((fin ? 0x80 : 0) | (opcode & 0x0F));
    unsigned char m = masked ? 0x80 : 0;
    // Up to 125 the length sits in the second byte itself; 126 or 127 there announces a 2-byte or
    // 8-byte length, high byte first. 300 is written as 126, 0x01, 0x2C.
    if (len <= 125) {
        h[1] = (unsigned char)(m | len);
        return 2;
    }
    if (len <= 65535) {
        h[1] = m | 126;
        h[2] = (unsigned char)(len >> 8);
        h[3] = (unsigned char)len;
        return 4;
    }
    h[1] = m | 127;
    for (int i = 0; i < 8; i++)
        h[2 + i] = (unsigned char)((uint64_t)len >> (56 - 8 * i));
    return 10;
}

// Returns the frame's size, or 0 when it does not fit or a needed key is missing; out is untouched
// until the checks have passed. A masked 5-byte payload takes 2 + 4 + 5 = 11 bytes.
size_t q_ws_build_frame(int fin, int opcode, int masked, const void *payload, size_t len, const unsigned char *key,
                        unsigned char *out, size_t capacity) {
    if (!out || capacity <= 1) return 0;
    // Must agree with put_header, whose return value is not used: key and payload are placed by
    // hs.
    size_t hs = len <= 125 ? 2 : len <= 65535 ? 4 : 10;
    if (capacity < hs) return 0;
    size_t extra = hs + (masked ? 4 : 0);
    if (len > SIZE_MAX - extra || capacity < extra + len) return 0; /* sums cannot wrap */
    if (masked && !key) return 0;
    put_header(out, fin, opcode, masked, len);
    if (masked) {
        memcpy(out + hs, key, 4);
        if (payload && len) q_ws_apply_mask(out + hs + 4, (const unsigned char *)payload, len, key);
        return hs + 4 + len;
    }
    if (payload && len) memcpy(out + hs, payload, len);
    return hs + len;
}

// Sends payload as one complete masked frame, without a time limit; 0 means it was written, not
// that the peer has read it.
int q_ws_send(Q_WS_CONN *conn, const void *payload, size_t len, int opcode) {
    q_assert(conn, return -1);
    q_assert(conn->netw, return -1);
    if (!payload && len) return -1;
    // 14 is the largest overhead, a 10-byte header plus a 4-byte key; the test keeps len + 14 from
    // wrapping.
    if (len > SIZE_MAX - 14) return -1;
    unsigned char *frame = NULL;
    q_calloc(frame, unsigned char, len + 14);
    if (!frame) return -1;
    unsigned char key[4];
    // RFC 6455 has clients mask each frame with a fresh, unpredictable key, so without random
    // bytes nothing is sent.
    if (RAND_bytes(key, 4) != 1) {
        NETW_PUSH_LOG(conn->netw, LOG_ERR, "q_ws_send: RAND_bytes failed for mask key");
        free(frame);
        return -1;
    }
    size_t size = q_ws_build_frame(1, opcode, 1, payload, len, key, frame, len + 14);
    // Size 0 means no frame was built; passed on, it would count as a successful empty write.
    int64_t w = size ? _qweb_write_all(conn->netw->link.sock, tls_of(conn->netw), frame, size) : -1;
    free(frame);
    if (w < 0 || (size_t)w != size) {
        NETW_PUSH_LOG(conn->netw, LOG_ERR, "q_ws_send: write failed (wrote %zd of %zu)", (ssize_t)w, size);
        return -1;
    }
    return 0;
}

/* One frame with reads bounded by deadline_ms (0: none). */
static int recv_frame(Q_WS_CONN *conn, Q_WS_FRAME *msg_out, int64_t deadline_ms) {
    // Cleared first, so payload is NULL after a failure. A -1 can leave the stream in the middle
    // of a frame, where another read would take payload bytes for a header.
    memset(msg_out, 0, sizeof(*msg_out));
    int sock = conn->netw->link.sock;
    SSL *ssl = tls_of(conn->netw);
    unsigned char h[8];
    if (_qweb_read_full(sock, ssl, h, 2, deadline_ms, NULL) != 2) return -1;
    // Extracted now because h is reused below for the extended length.
    int opcode = h[0] & 0x0F, masked = (h[1] & 0x80) != 0;
    uint64_t len = h[1] & 0x7F;
    if (len == 126) {
        if (_qweb_read_full(sock, ssl, h, 2, deadline_ms, NULL) != 2) return -1;
        len = ((uint64_t)h[0] << 8) | h[1];
    } else if (len == 127) {
        if (_qweb_read_full(sock, ssl, h, 8, deadline_ms, NULL) != 8) return -1;
        len = 0;
        for (int i = 0; i < 8; i++)
            len = (len << 8) | h[i];
        // The shorter forms stop at 65535; this one could ask for a huge allocation, so it is
        // checked before new_qstr.
        if (len > Q_WS_MAX_PAYLOAD) {
            NETW_PUSH_LOG(conn->netw, LOG_ERR, "q_ws_recv: payload length %llu exceeds Q_WS_MAX_PAYLOAD (%zu)",
                          (unsigned long long)len, Q_WS_MAX_PAYLOAD);
            return -1;
        }
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked && _qweb_read_full(sock, ssl, key, 4, deadline_ms, NULL) != 4) return -1;
    // The extra byte holds the terminator, which written does not count. Even a frame of length 0
    // gets a payload, and the caller has to free it.
    Q_STR *payload = new_qstr((size_t)len + 1);
    q_assert(payload, return -1);
    if (len && _qweb_read_full(sock, ssl, payload->data, (size_t)len, deadline_ms, NULL) != (int64_t)len) {
        free_qstr(&payload);
        return -1;
    }
    if (masked) q_ws_apply_mask((unsigned char *)payload->data, (unsigned char *)payload->data, (size_t)len, key);
    payload->written = (size_t)len;
    payload->data[len] = '\0';
    msg_out->opcode = opcode;
    msg_out->payload = payload;
    msg_out->masked = masked;
    return 0;
}

int q_ws_recv(Q_WS_CONN *conn, Q_WS_FRAME *msg_out) {
    q_assert(conn, return -1);
    q_assert(conn->netw, return -1);
    q_assert(msg_out, return -1);
    // Waits without a deadline for a whole frame. Ping and close frames come back like data;
    // nothing is answered here.
    return recv_frame(conn, msg_out, 0);
}

// Closes the link but leaves conn itself allocated, so q_ws_conn_free is still needed afterwards.
void q_ws_close(Q_WS_CONN *conn) {
    q_assert(conn, return );
    if (conn->connected == 1) {
        if (!conn->netw) return;
        if (q_ws_send(conn, NULL, 0, Q_WS_OP_CLOSE) == 0) {
            /* The answer is awaited for a bounded time only: a mute peer
             * must not hold the caller. */
            int sock = conn->netw->link.sock;
            q_net_set_nonblocking(sock, 1);
            Q_WS_FRAME answer;
            // One frame of whatever opcode ends the wait, so a data frame still under way is read
            // and dropped.
            if (recv_frame(conn, &answer, _qweb_deadline(Q_WS_CLOSE_WAIT_MS)) == 0 && answer.payload)
                free_qstr(&answer.payload);
            q_net_set_nonblocking(sock, 0);
        }
        // Cleared even when the send failed, so q_ws_conn_free does not try a second close frame.
        conn->connected = 0;
    }
    if (conn->netw) netw_close(&conn->netw);
}

void q_ws_conn_free(Q_WS_CONN **conn) {
    q_assert(conn, return );
    q_assert(*conn, return );
    Q_WS_CONN *c = *conn;
    if (c->connected) q_ws_close(c);
    // Handles a link left open by a failed connect, for which q_ws_close was skipped.
    if (c->netw) netw_close(&c->netw);
    free(c->host);
    free(c->path);
    free(c);
    *conn = NULL;
}

// Parses bytes already in memory: 1 for a complete frame, 0 when more are needed, -1 for bad
// arguments or an oversized length. *consumed is set only with 1; after 0, call again from the
// same frame start with more bytes.
int q_ws_parse_frame_header(const unsigned char *buf, size_t available, Q_WS_FRAME_HEADER *out, size_t *consumed) {
    if (!buf || !out || !consumed) return -1;
    if (available < 2) return 0;
    memset(out, 0, sizeof(*out));
    out->fin = (buf[0] >> 7) & 1;
    out->rsv = (buf[0] >> 4) & 7;
    out->opcode = buf[0] & 0x0F;
    out->masked = (buf[1] >> 7) & 1;
    uint64_t len = buf[1] & 0x7F;
    size_t hs = 2;
    if (len == 126) {
        if (available < 4) return 0;
        len = ((uint64_t)buf[2] << 8) | buf[3];
        hs = 4;
    } else if (len == 127) {
        if (available < 10) return 0;
        len = 0;
        for (int i = 0; i < 8; i++)
            len = (len << 8) | buf[2 + i];
        if (len > Q_WS_PARSE_MAX_PAYLOAD) return -1;
        hs = 10;
    }
    if (out->masked) {
        if (available < hs + 4) return 0;
        memcpy(out->mask_key, buf + hs, 4);
        hs += 4;
    }
    // The checks above ensure available >= hs, so this cannot wrap. A masked 5-byte frame has hs
    // 6; with 10 bytes available, 4 < 5 asks for more.
    if (available - hs < len) return 0;
    out->payload_len = len;
    // Points into buf, so it lives only as long as buf, and is still masked when masked is set;
    // q_ws_apply_mask with mask_key undoes that.
    out->payload = buf + hs;
    *consumed = hs + (size_t)len;
    return 1;
}
