/* The connection: a non-blocking TLS 1.3 client and the frame rings. */
#include "conn.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "crypto_core.h"
#include "q_log.h"
#include "q_network.h"
#include "q_platform_net.h"
#include "wire_codec.h"

namespace {

struct ring_entry {
    uint8_t *data;
    uint64_t length;
    uint64_t written;
    uint8_t type;
};

struct frame_ring {
    ring_entry e[CONN_RING];
    uint64_t head;
    uint64_t count;
};

std::atomic<conn_free_hook> g_hook{nullptr};
std::atomic<void *> g_hook_user{nullptr};

const char *const TEXT_UNREACHABLE = "the address could not be resolved or reached";
const char *const TEXT_REFUSED = "the server refused the connection or could not be reached";
const char *const TEXT_TLS_SETUP = "TLS could not be set up";
const char *const TEXT_HANDSHAKE = "the secure handshake failed (is this a Kestrune server?)";

}  // namespace

struct conn {
    NETWORK *net;
    int state;
    int tls_begun;
    frame_reader reader;
    frame_ring send;
    frame_ring recv;
    uint8_t buffer[CONN_READ_BUFFER];
    uint64_t position;
    uint64_t remainder;
    int lent;
    const char *error;
    uint64_t traffic;
    /* Bytes TLS took from us and gave us: what tells a peer that reads and
     * answers from one whose kernel only acknowledges. */
    uint64_t bytes_written, bytes_read;
    /* The last write stopped because the socket took no more. */
    int write_blocked;
    /* A write failed: nothing more is written, but reading goes on until a
     * read fails too, so that a last frame sent before the close is seen. */
    int write_failed;
    /* conn_hold: the newest `held` frames of the send ring wait for conn_release */
    int holding;
    uint64_t held;
    /* conn_note_quiet: the next pump leaves the socket alone */
    int quiet;
};

int conn_frame_is_secret(uint8_t type) {
    switch (type) {
        case WIRE_FRAME_REGISTER:
        case WIRE_FRAME_SIGNIN_PROOF:
        case WIRE_FRAME_DELETE_ACCOUNT:
        case WIRE_FRAME_FETCH_ACCOUNT_KEY:
        case WIRE_FRAME_CHANGE_PASSWORD:
        case WIRE_FRAME_STORE_ESCROW:
        case WIRE_FRAME_RECOVERY_FINISH:
        case WIRE_FRAME_EMAIL_SET:
        case WIRE_FRAME_EMAIL_REMOVE:
            return 1;
        default:
            return 0;
    }
}

void conn_set_free_hook(conn_free_hook hook, void *user) {
    g_hook_user.store(user, std::memory_order_release);
    g_hook.store(hook, std::memory_order_release);
}

static void free_send_entry(ring_entry *e) {
    if (!e->data) return;
    if (conn_frame_is_secret(e->type)) crypto_wipe(e->data, e->length);
    conn_free_hook hook = g_hook.load(std::memory_order_acquire);
    if (hook) hook(e->type, e->data, e->length, g_hook_user.load(std::memory_order_acquire));
    free(e->data);
    memset(e, 0, sizeof(*e));
}

static void free_recv_entry(ring_entry *e) {
    free(e->data);
    memset(e, 0, sizeof(*e));
}

static ring_entry *ring_oldest(frame_ring *r) { return &r->e[r->head % CONN_RING]; }

static void ring_pop(frame_ring *r) {
    r->head = (r->head + 1) % CONN_RING;
    r->count--;
}

static ring_entry *ring_slot(frame_ring *r) { return &r->e[(r->head + r->count) % CONN_RING]; }

conn *conn_new(void) {
    netw_init_openssl();
    conn *c = (conn *)calloc(1, sizeof(conn));
    if (!c) {
        q_log(LOG_ERR, "conn_new: out of memory");
        return NULL;
    }
    frame_reader_init(&c->reader);
    return c;
}

void conn_free(conn *c) {
    if (!c) return;
    netw_close(&c->net);
    frame_reader_free(&c->reader);
    while (c->send.count) {
        free_send_entry(ring_oldest(&c->send));
        ring_pop(&c->send);
    }
    while (c->recv.count) {
        free_recv_entry(ring_oldest(&c->recv));
        ring_pop(&c->recv);
    }
    crypto_wipe(c->buffer, sizeof(c->buffer));
    free(c);
}

int conn_connect(conn *c, const char *host, const char *port) {
    if (!c || c->state != CONN_IDLE || !host || !port) return -1;
    netw_close(&c->net);
    if (netw_connect_nonblock(&c->net, host, port, 0) == 1 && c->net) {
        c->state = CONN_CONNECTING;
        c->tls_begun = 0;
        return 0;
    }
    netw_close(&c->net);
    c->state = CONN_FAILED;
    c->error = TEXT_UNREACHABLE;
    return -1;
}

static void fail(conn *c, int state, const char *text) {
    c->state = state;
    if (text) c->error = text;
}

/* Connect completion and the handshake; 1 when connected, 0 to end the pump. */
static int advance_connect(conn *c) {
    if (!c->tls_begun) {
        int r = netw_connect_check(c->net);
        if (r == NETW_IO_WANT_WRITE) return 0;
        if (r != 1) {
            fail(c, CONN_FAILED, TEXT_REFUSED);
            return 0;
        }
        if (netw_ssl_start_client(c->net) != 1) {
            fail(c, CONN_FAILED, TEXT_TLS_SETUP);
            return 0;
        }
        /* Frames are small and answered one by one: without this, Nagle's
         * algorithm and the peer's delayed acknowledgement hold a frame
         * back for tens of milliseconds. A refusal only costs latency. */
        (void)netw_setsockopt(c->net, NETW_SO_TCP_NODELAY, 1);
        netw_ssl_set_verify(c->net, 0);
        netw_ssl_set_versions(c->net, 0x0304, 0x0304);
        c->tls_begun = 1;
    }
    int h = netw_ssl_handshake_once(c->net, NULL);
    if (h == 1) {
        c->state = CONN_CONNECTED;
        return 1;
    }
    if (h == NETW_IO_WANT_READ || h == NETW_IO_WANT_WRITE) return 0;
    fail(c, CONN_FAILED, TEXT_HANDSHAKE);
    return 0;
}

/* The frames that fit are copied behind each other and written at once: a
 * batch of small frames goes out as one TLS record and one system call
 * instead of one of each per frame. */
#define CONN_GATHER 16384u

/* Marks n written bytes of the oldest frames, freeing the frames done. */
static void advance_written(conn *c, uint64_t n) {
    while (n > 0 && c->send.count > 0) {
        ring_entry *e = ring_oldest(&c->send);
        uint64_t step = e->length - e->written < n ? e->length - e->written : n;
        e->written += step;
        n -= step;
        if (e->written < e->length) return;
        free_send_entry(e);
        ring_pop(&c->send);
    }
}

static void write_frames(conn *c) {
    uint8_t gather[CONN_GATHER];
    while (c->send.count > c->held && !c->write_failed) {
        ring_entry *first = ring_oldest(&c->send);
        const char *from = (const char *)first->data + first->written;
        uint64_t size = first->length - first->written, ready = c->send.count - c->held;
        int secret = 0;
        if (ready > 1 && size < CONN_GATHER) {
            /* A retry after a partial write starts with the same bytes, as
             * TLS wants, and may carry more. */
            size = 0;
            for (uint64_t i = 0; i < ready; i++) {
                const ring_entry *e = &c->send.e[(c->send.head + i) % CONN_RING];
                uint64_t left = e->length - e->written;
                if (size + left > CONN_GATHER) break;
                memcpy(gather + size, e->data + e->written, left);
                size += left;
                if (conn_frame_is_secret(e->type)) secret = 1;
            }
            from = (const char *)gather;
        }
        int64_t n = send_ssl_data_once(c->net, from, (size_t)size);
        if (secret) crypto_wipe(gather, (size_t)size);
        if (n > 0) {
            c->traffic++;
            c->bytes_written += (uint64_t)n;
            advance_written(c, (uint64_t)n);
            continue;
        }
        if (n == NETW_IO_WANT_READ || n == NETW_IO_WANT_WRITE) {
            c->traffic++;
            c->write_blocked = 1;
            return;
        }
        c->write_failed = 1; /* the state is set once a read fails as well */
    }
    c->write_blocked = 0;
}

/* One TLS read into the empty buffer: 1 bytes came, 0 nothing now, -1 the
 * connection ended (state set). */
static int read_once(conn *c) {
    int64_t n = recv_ssl_data_once(c->net, (char *)c->buffer, sizeof(c->buffer));
    if (n > 0) {
        c->traffic++;
        c->bytes_read += (uint64_t)n;
        c->position = 0;
        c->remainder = (uint64_t)n;
        return 1;
    }
    if (n == NETW_IO_WANT_READ || n == NETW_IO_WANT_WRITE) return 0;
    fail(c, n == NETW_IO_GONE ? CONN_CLOSED : CONN_FAILED, NULL);
    return -1;
}

/* Feeds the buffer to the reader while the ring has room; 0 to go on reading,
 * -1 when the stream broke (state set). */
static int reassemble(conn *c) {
    while (c->recv.count < CONN_RING && c->remainder > 0) {
        const uint8_t *p = c->buffer + c->position;
        size_t avail = (size_t)c->remainder;
        const uint8_t *frame = NULL;
        size_t length = 0;
        int rc = frame_reader_feed(&c->reader, &p, &avail, &frame, &length);
        c->position = (uint64_t)(p - c->buffer);
        c->remainder = avail;
        if (rc == WIRE_OK) {
            uint8_t *copy = (uint8_t *)malloc(length ? length : 1);
            if (!copy) {
                fail(c, CONN_FAILED, NULL);
                return -1;
            }
            memcpy(copy, frame, length);
            ring_entry *e = ring_slot(&c->recv);
            e->data = copy;
            e->length = length;
            e->written = 0;
            e->type = length > 3 ? copy[3] : 0;
            c->recv.count++;
            continue;
        }
        if (rc == WIRE_ERR_MORE) continue;
        fail(c, CONN_FAILED, NULL); /* wrong magic, over 1 MiB, memory */
        return -1;
    }
    return 0;
}

/* read_once, unless the socket was quiet and TLS holds nothing either. */
static int read_more(conn *c, int quiet) {
    if (quiet && !netw_ssl_has_pending(c->net)) return 0;
    return read_once(c);
}

static void read_frames(conn *c, int quiet) {
    for (;;) {
        if (c->remainder == 0) {
            if (read_more(c, quiet) <= 0) return;
        }
        if (reassemble(c) < 0) return;
        if (c->recv.count >= CONN_RING) {
            if (c->remainder > 0) {
                c->traffic++; /* the bytes wait for room */
                return;
            }
            (void)read_more(c, quiet); /* one more read; its bytes wait */
            if (c->remainder > 0) c->traffic++;
            return;
        }
    }
}

void conn_pump(conn *c) {
    if (!c) return;
    const int quiet = c->quiet;
    c->quiet = 0;
    if (c->state == CONN_CONNECTING && !advance_connect(c)) return;
    if (c->state != CONN_CONNECTED) return;
    write_frames(c);
    read_frames(c, quiet);
}

void conn_note_quiet(conn *c) {
    if (c) c->quiet = 1;
}

int conn_send(conn *c, const uint8_t *frame, size_t length) {
    if (!c) return -1;
    c->traffic++;
    if (c->send.count >= CONN_RING || (!frame && length)) return -1;
    uint8_t *copy = (uint8_t *)malloc(length ? length : 1);
    if (!copy) return -1;
    if (length) memcpy(copy, frame, length);
    ring_entry *e = ring_slot(&c->send);
    e->data = copy;
    e->length = length;
    e->written = 0;
    e->type = length > 3 ? copy[3] : 0;
    c->send.count++;
    if (c->holding) c->held++;
    return 0;
}

int conn_send_room(const conn *c) { return c ? (int)(CONN_RING - c->send.count) : 0; }

void conn_hold(conn *c) {
    if (c) c->holding = 1;
}

int conn_drop_held(conn *c) {
    if (!c) return 0;
    int dropped = (int)c->held;
    for (; c->held > 0; c->held--) {
        c->send.count--;
        free_send_entry(ring_slot(&c->send));
    }
    c->holding = 0;
    return dropped;
}

uint32_t conn_held_count(const conn *c, uint8_t type) {
    if (!c) return 0;
    uint32_t n = 0;
    /* the held frames are the newest ones */
    for (uint32_t i = c->send.count - c->held; i < c->send.count; i++)
        n += c->send.e[(c->send.head + i) % CONN_RING].type == type;
    return n;
}

void conn_release(conn *c) {
    if (!c || !c->holding) return;
    c->holding = 0;
    c->held = 0;
    if (c->state == CONN_CONNECTED) write_frames(c);
}

int conn_next_frame(conn *c, const uint8_t **frame, size_t *length) {
    if (!c) return 0;
    if (c->lent && c->recv.count) {
        free_recv_entry(ring_oldest(&c->recv));
        ring_pop(&c->recv);
    }
    c->lent = 0;
    if (c->recv.count == 0) return 0;
    ring_entry *e = ring_oldest(&c->recv);
    if (frame) *frame = e->data;
    if (length) *length = (size_t)e->length;
    c->lent = 1;
    return 1;
}

/* The received frame the next conn_next_frame lends; NULL when none waits. */
static const ring_entry *next_received(const conn *c) {
    uint32_t skip = c->lent ? 1u : 0u; /* the lent frame is freed by the next call */
    if (c->recv.count <= skip) return NULL;
    return &c->recv.e[(c->recv.head + skip) % CONN_RING];
}

int conn_next_frame_type(const conn *c) {
    const ring_entry *e = c ? next_received(c) : NULL;
    return e ? e->type : -1;
}

int conn_peek_frame(const conn *c, const uint8_t **frame, size_t *length) {
    const ring_entry *e = c ? next_received(c) : NULL;
    if (!e) return 0;
    if (frame) *frame = e->data;
    if (length) *length = (size_t)e->length;
    return 1;
}

int conn_state(const conn *c) { return c ? c->state : CONN_FAILED; }

const char *conn_error_text(const conn *c) {
    if (!c) return NULL;
    if (c->error) return c->error;
    if (c->state == CONN_CLOSED) return "the server closed the connection";
    if (c->state == CONN_FAILED) return "the connection broke";
    return NULL;
}

uint64_t conn_traffic(const conn *c) { return c ? c->traffic : 0; }

uint64_t conn_bytes_written(const conn *c) { return c ? c->bytes_written : 0; }

uint64_t conn_bytes_read(const conn *c) { return c ? c->bytes_read : 0; }

int conn_write_blocked(const conn *c) { return c && c->write_blocked ? 1 : 0; }

int conn_set_keepalive(conn *c, int idle_s, int interval_s, int probes, int user_timeout_ms) {
    if (!c || !c->net || c->state != CONN_CONNECTED) return -1;
    return q_platform_tcp_keepalive(c->net->link.sock, idle_s, interval_s, probes, user_timeout_ms);
}

int conn_socket(const conn *c) { return c && c->net && c->state == CONN_CONNECTED ? (int)c->net->link.sock : -1; }

int conn_frames_waiting(const conn *c) { return c ? (int)c->recv.count - (c->lent ? 1 : 0) : 0; }
