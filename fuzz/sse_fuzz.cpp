/* Server-sent events assembly fed from arbitrary bytes, optionally through
 * the chunked decoder, in pieces the input chooses: no crash, and every
 * delivered event respects the line and data limits. */
#include <stdlib.h>
#include <string.h>

#include "q_network_sse.h"

static void check(bool ok) {
    if (!ok) abort();
}

static void on_event(Q_SSE_EVENT *ev, Q_SSE_CONN *, void *user) {
    check(ev->data != NULL);
    check(ev->data->written <= Q_SSE_DATA_MAX);
    if (ev->event) check(ev->event->written <= Q_SSE_LINE_MAX);
    if (ev->id) check(ev->id->written <= Q_SSE_LINE_MAX);
    (*(size_t *)user)++;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    bool chunked = data[0] & 1;
    size_t piece = 1 + data[1];
    data += 2;
    size -= 2;
    size_t events = 0;
    Q_SSE_CONN conn;
    memset(&conn, 0, sizeof conn);
    conn.on_event = on_event;
    conn.user_data = &events;
    Q_SSE_ASSEMBLER *a = (Q_SSE_ASSEMBLER *)calloc(1, sizeof(Q_SSE_ASSEMBLER));
    Q_SSE_CHUNKED ch;
    memset(&ch, 0, sizeof ch);
    char *buf = (char *)malloc(piece);
    for (size_t i = 0; i < size && !ch.done && !ch.failed; i += piece) {
        size_t n = size - i < piece ? size - i : piece;
        memcpy(buf, data + i, n);
        if (chunked) {
            size_t out = _q_sse_dechunk(&ch, buf, n);
            check(out <= n);
            n = out;
        }
        _q_sse_feed(a, buf, n, &conn);
    }
    check(events <= size);
    free(buf);
    _q_sse_assembler_clear(a);
    free(a);
    return 0;
}
