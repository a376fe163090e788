/* The engine's receive thread body fed hostile frames through the record's
 * recv_data field: it must end cleanly (normally or with its error code),
 * queue only what it read, and leak nothing. */
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "q_network_engine.h"

static const uint8_t *feed;
static size_t feed_left;

/* Blocking-read semantics over the fuzz input: all n bytes, or -2 when the
 * "peer" has closed (not enough bytes left). */
static int64_t fuzz_recv(NETWORK *, char *buf, size_t n) {
    if (n > feed_left) return -2;
    memcpy(buf, feed, n);
    feed += n;
    feed_left -= n;
    return (int64_t)n;
}

static uint32_t be32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

/* Large declared sizes are valid but allocating them per input only slows
 * the search (the limits themselves are unit-tested): skip such inputs. */
static bool sizes_are_small(const uint8_t *data, size_t size) {
    size_t at = 0;
    while (at + 8 <= size) {
        uint32_t state = be32(data + at), len = be32(data + at + 4);
        if (state == 128) return true;
        if (len > (1u << 20) && len <= 0x40000000u) return false;
        if ((state & 0x30000) && at + 12 <= size && be32(data + at + 8) > (1u << 20)) return false;
        at += 8 + (size_t)len;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (set_log_verbosity(LOG_OFF), true);
    (void)quiet;
    if (!sizes_are_small(data, size)) return 0;
    NETWORK *netw = netw_new(4, 16);
    if (!netw) return 0;
    netw->recv_data = fuzz_recv;
    netw->nb_running_threads = 1; /* as if started by the engine */
    netw_set(netw, NETW_RUN);
    feed = data;
    feed_left = size;
    netw_recv_func(netw);
    int state = 0;
    netw_get_state(netw, &state, NULL);
    if (state != NETW_EXIT_ASKED && state != NETW_ERROR) __builtin_trap();
    for (Q_STR *m; (m = netw_get_msg(netw)) != NULL;) {
        if (m->data[m->written] != 0) __builtin_trap();
        free_qstr(&m);
    }
    netw_close(&netw);
    return 0;
}
