/* WebSocket frames over arbitrary bytes: the stand-alone header parser, and
 * the client's frame reader fed through a socket pair. No crash, no read out
 * of bounds, and every accepted frame lies inside the input. */
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "q_network_ws.h"

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Q_WS_FRAME_HEADER h;
    size_t used = 0;
    int r = q_ws_parse_frame_header(data, size, &h, &used);
    check(r >= -1 && r <= 1);
    if (r == 1) {
        check(used <= size && h.payload >= data && h.payload + h.payload_len == data + used);
        check(h.payload_len <= Q_WS_PARSE_MAX_PAYLOAD && h.opcode >= 0 && h.opcode <= 15);
        unsigned char plain[32], out[64];
        size_t n = h.payload_len < 32 ? (size_t)h.payload_len : 32;
        q_ws_apply_mask(plain, h.payload, n, h.mask_key);
        size_t built = q_ws_build_frame(h.fin, h.opcode, h.masked, plain, n, h.mask_key, out, sizeof out);
        check(built == 0 || built <= sizeof out);
        /* What was built parses back to the same payload. */
        Q_WS_FRAME_HEADER back;
        size_t bused = 0;
        if (built) {
            check(q_ws_parse_frame_header(out, built, &back, &bused) == 1 && bused == built && back.payload_len == n);
            unsigned char again[32];
            q_ws_apply_mask(again, back.payload, n, back.mask_key);
            check(memcmp(again, plain, n) == 0);
        }
    }

    /* The reader: frames until the bytes run out. */
    if (size > 65536) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int buf = 1 << 18;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    if (size && send(sv[1], data, size, MSG_NOSIGNAL) != (ssize_t)size) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    close(sv[1]);
    Q_WS_CONN *c = (Q_WS_CONN *)calloc(1, sizeof(Q_WS_CONN));
    if (!netw_adopt_client_fd(&c->netw, sv[0], "fuzz", "0")) {
        close(sv[0]);
        free(c);
        return 0;
    }
    Q_WS_FRAME f;
    size_t total = 0;
    while (q_ws_recv(c, &f) == 0) {
        check(f.payload && f.payload->written < f.payload->length && f.payload->data[f.payload->written] == 0);
        total += f.payload->written;
        check(total <= size);
        free_qstr(&f.payload);
    }
    check(f.payload == NULL);
    q_ws_conn_free(&c);
    return 0;
}
