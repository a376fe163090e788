/* The thread engine: a send thread writing queued messages as frames (a
 * 4-byte state word, a 4-byte length, the payload, zlib or LZ4 compressed
 * when that saves 10 %) and a receive thread queueing the payloads it
 * reads; both end with a QUIT exchange. */
#include "q_network_engine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "q_lz4.h"
#include "q_network_internal.h"
#include "q_platform_net.h"
#include "q_time.h"
#include "q_zlib.h"

// netw_start_thr_engine creates both threads through this pointer. A replacement must keep the
// pthread_create contract: return 0 on success and fill in *thread, because the engine joins that
// handle later.
int (*_netw_engine_thread_create)(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *),
                                  void *arg) = pthread_create;

// These totals cover all networks of the process. They are atomic because they are updated outside
// the queue bolts, and two networks do not share a bolt anyway.
static std::atomic<uint64_t> bytes_queued{0};
static std::atomic<uint64_t> bytes_taken{0};

// Keeps a NULL from reaching a %s in the log calls when the record has no address text.
static const char *ip_of(const NETWORK *netw) { return netw->link.ip ? netw->link.ip : "NULL"; }

// A signal can end sem_wait without a post having been taken; going back to wait keeps the caller
// from treating it as one.
static void sem_wait_retrying(sem_t *sem) {
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

/* ---- queues ---- */

int netw_add_msg(NETWORK *netw, Q_STR *msg) {
    q_assert(netw, return FALSE);
    q_assert(msg, return FALSE);
    q_assert(msg->data, return FALSE);
    if (msg->length == 0) {
        NETW_PUSH_LOG(netw, LOG_ERR, "Empty messages are not supported. msg(%p)->length=%zu", (void *)msg, msg->length);
        return FALSE;
    }
    /* Once queued the send thread may free msg at any moment. */
    size_t written = msg->written;
    pthread_mutex_lock(&netw->sendbolt);
    // A record without a send queue counts as a failed push. On failure the message still belongs
    // to the caller; on success it belongs to the queue.
    int ok = netw->send_buf && list_push(netw->send_buf, msg, free_qstr_cb);
    pthread_mutex_unlock(&netw->sendbolt);
    if (!ok) return FALSE;
    // One post goes with each queued message, as send_loop takes at most one message per wait. It
    // comes after the push, so the woken thread can find the message.
    sem_post(&netw->send_blocker);
    bytes_queued += written;
    return TRUE;
}

// Queues str itself, without copying it. On success the buffer passes to the queue and is released
// with the message, so it must be heap memory that the caller no longer touches; on failure it
// stays with the caller.
int netw_add_msg_ex(NETWORK *netw, char *str, uint32_t length) {
    q_assert(netw, return FALSE);
    q_assert(str, return FALSE);
    if (length == 0) return FALSE;
    Q_STR *qstr = NULL;
    q_calloc(qstr, Q_STR, 1);
    if (!qstr) return FALSE;
    qstr->data = str;
    qstr->length = length;
    qstr->written = length;
    pthread_mutex_lock(&netw->sendbolt);
    int ok = netw->send_buf && list_push(netw->send_buf, qstr, free_qstr_cb);
    pthread_mutex_unlock(&netw->sendbolt);
    if (!ok) {
        // Plain free releases just the wrapper: free_qstr would also take the data, which the
        // caller still owns after a failure.
        free(qstr);
        return FALSE;
    }
    sem_post(&netw->send_blocker);
    return TRUE;
}

// Takes the oldest received message without waiting and returns NULL when there is none. The
// caller owns the message and has to free it.
Q_STR *netw_get_msg(NETWORK *netw) {
    q_assert(netw, return NULL);
    pthread_mutex_lock(&netw->recvbolt);
    Q_STR *msg = netw->recv_buf ? (Q_STR *)list_shift_f(netw->recv_buf, __FILE__, __LINE__) : NULL;
    pthread_mutex_unlock(&netw->recvbolt);
    if (msg) bytes_taken += msg->written;
    return msg;
}

// The two counts are read one after the other under separate bolts, so they need not describe the
// same instant when the threads are running.
int netw_get_queue_status(NETWORK *netw, size_t *nb_to_send, size_t *nb_to_read) {
    q_assert(netw, return FALSE);
    q_assert(nb_to_send, return FALSE);
    q_assert(nb_to_read, return FALSE);
    pthread_mutex_lock(&netw->sendbolt);
    *nb_to_send = netw->send_buf ? netw->send_buf->item_count : 0;
    pthread_mutex_unlock(&netw->sendbolt);
    pthread_mutex_lock(&netw->recvbolt);
    *nb_to_read = netw->recv_buf ? netw->recv_buf->item_count : 0;
    pthread_mutex_unlock(&netw->recvbolt);
    return TRUE;
}

void netw_get_queue_bytes(uint64_t *queued, uint64_t *taken) {
    if (queued) *queued = bytes_queued.load();
    if (taken) *taken = bytes_taken.load();
}

// The bit is set when the thread is created and cleared in thread_end, after its last message was
// queued. netw_wait_msg depends on that order.
static int recv_thread_running(NETWORK *netw) {
    pthread_mutex_lock(&netw->eventbolt);
    int running = (netw->engine_threads & NETW_ENGINE_RECV_RUNNING) != 0;
    pthread_mutex_unlock(&netw->eventbolt);
    return running;
}

// Polls the queue every refresh microseconds. A timeout of 0 waits for as long as the receive
// thread runs; otherwise the limit is counted in refresh steps, not measured with a clock. A
// message already queued is returned even if the thread has ended.
Q_STR *netw_wait_msg(NETWORK *netw, uint32_t refresh, uint64_t timeout) {
    q_assert(netw, return NULL);
    /* A refresh of 0 would never use up the budget: poll every microsecond. */
    if (refresh == 0) refresh = 1;
    // Long pauses are split into whole seconds and a rest: 2500000 gives 2 seconds and 500000
    // microseconds.
    uint32_t secs = refresh > 999999 ? refresh / 1000000 : 0;
    uint32_t usecs = refresh > 999999 ? refresh % 1000000 : refresh;
    q_log(LOG_DEBUG, "wait from socket %zu, refresh: %u usec (%u secs, %u usecs), timeout %zu usec",
          NETW_SOCK_PRINT(netw), refresh, secs, usecs, (size_t)timeout);
    int64_t budget = (int64_t)timeout;
    int last_state = NETW_RUN;
    for (;;) {
        /* Read before looking at the queue: a receive thread that ended
         * had queued everything it read. */
        int receiving = timeout != 0 || recv_thread_running(netw);
        Q_STR *msg = netw_get_msg(netw);
        if (msg) return msg;
        // Tested after the queue was found empty: a thread that had already ended cannot add
        // anything more, so waiting on would never finish.
        if (!receiving) {
            NETW_PUSH_LOG(netw, LOG_ERR, "got no answer and the receive thread of netw %zu has ended",
                          NETW_SOCK_PRINT(netw));
            return NULL;
        }
        if (timeout != 0) {
            // The wait gives up as soon as less than one full refresh is left. With a timeout of
            // 1000 and a refresh of 300 the budget goes 700, 400, 100; the third pass stops, after
            // three looks at the queue and two pauses.
            int timed_out = budget < (int64_t)refresh;
            if (!timed_out) {
                budget -= refresh;
                timed_out = budget == 0 || budget < (int64_t)refresh;
            }
            if (timed_out) {
                const char *name = netw_state_to_str(last_state);
                NETW_PUSH_LOG(netw, LOG_ERR,
                              "got no answer from socket %zu in time, last state: %s (%u), timeout %zu usec",
                              NETW_SOCK_PRINT(netw), name ? name : "NULL", (unsigned)last_state, (size_t)timeout);
                return NULL;
            }
        }
        if (secs > 0) sleep_usec((uint64_t)secs * 1000000);
        if (usecs > 0) sleep_usec(usecs);
        int state = 0;
        netw_get_state(netw, &state, NULL);
        last_state = state;
        if (state == NETW_EXITED || state == NETW_ERROR) {
            const char *name = netw_state_to_str(state);
            NETW_PUSH_LOG(netw, LOG_ERR, "got no answer and netw %zu is no more running, state: %s (%u)",
                          NETW_SOCK_PRINT(netw), name ? name : "NULL", (unsigned)state);
            return NULL;
        }
    }
}

/* ---- thread ends ---- */

static void *thread_end(NETWORK *netw, int is_recv, int code) {
    // Shared last step of both threads, where code 0 is a clean end and any other value a failure.
    // It sets the state, wakes the send thread and then takes the thread off the running count, in
    // that order.
    if (code == 0) {
        if (is_recv)
            q_log(LOG_DEBUG, "Socket %zu (%s): Receive thread exiting correctly", NETW_SOCK_PRINT(netw), ip_of(netw));
        else
            q_log(LOG_DEBUG, "Socket %zu: Sending thread exiting correctly", NETW_SOCK_PRINT(netw));
        pthread_mutex_lock(&netw->eventbolt);
        /* A clean end of one thread must not hide the other's failure. */
        if (_netw_state_load(netw) != NETW_ERROR) _netw_state_store(netw, NETW_EXIT_ASKED);
        pthread_mutex_unlock(&netw->eventbolt);
    } else {
        if (is_recv) {
            // Each cause is used as a format string with the same three arguments: socket, IP and
            // text. A new case must keep the conversions %zu, %s, %s in this order. Codes without
            // a case get just the general message with their number.
            const char *cause = NULL;
            switch (code) {
                case NETW_THR_RECV_STATE_FAILED:
                    cause = "Error when receiving state from socket %zu (%s), net_status: %s";
                    break;
                case NETW_THR_RECV_LENGTH_FAILED:
                    cause = "Error when receiving nboctet from socket %zu (%s), net_status: %s";
                    break;
                case NETW_THR_RECV_MSG_ALLOC:
                    cause = "Error allocating received message struct from socket %zu (%s), net_status: %s";
                    break;
                case NETW_THR_RECV_DATA_ALLOC:
                    cause = "Error allocating received messages data array from socket %zu (%s), net_status: %s";
                    break;
                case NETW_THR_RECV_DATA_FAILED:
                    cause = "Error when receiving data from socket %zu (%s), net_status: %s";
                    break;
                case NETW_THR_RECV_QUEUE_FAILED:
                    cause = "Error adding receved message from socket %zu (%s), net_status: %s";
                    break;
                default:
                    break;
            }
            if (cause) NETW_PUSH_LOG(netw, LOG_ERR, cause, NETW_SOCK_PRINT(netw), ip_of(netw), "socket error");
            NETW_PUSH_LOG(netw, LOG_ERR, "Socket %zu (%s): Receive thread exiting with code %d !",
                          NETW_SOCK_PRINT(netw), ip_of(netw), code);
        } else {
            NETW_PUSH_LOG(netw, LOG_ERR, "Socket %zu (%s): Sending thread exiting with error %d !",
                          NETW_SOCK_PRINT(netw), ip_of(netw), code);
        }
        pthread_mutex_lock(&netw->eventbolt);
        _netw_state_store(netw, NETW_ERROR);
        pthread_mutex_unlock(&netw->eventbolt);
    }
    // When the receive thread ends, the send thread may be asleep on an empty queue; this post
    // makes it look at the new state and end too.
    sem_post(&netw->send_blocker);
    pthread_mutex_lock(&netw->eventbolt);
    netw->nb_running_threads--;
    netw->engine_threads &= is_recv ? ~NETW_ENGINE_RECV_RUNNING : ~NETW_ENGINE_SEND_RUNNING;
    pthread_mutex_unlock(&netw->eventbolt);
    return NULL;
}

/* ---- send thread ---- */

static void put_be32(unsigned char *p, uint32_t v) {
    // Network byte order makes the frame words the same on every machine, and memcpy lets p point
    // anywhere, aligned or not.
    uint32_t be = htonl(v);
    memcpy(p, &be, 4);
}

static uint32_t get_be32(const unsigned char *p) {
    uint32_t be;
    memcpy(&be, p, 4);
    return ntohl(be);
}

/* The compressed form of msg when it saves at least 10 %, else NULL; *flag
 * gets the frame bit of the codec used. */
static Q_STR *compressed_form(NETWORK *netw, Q_STR *msg, int *flag) {
    // Messages of 255 bytes or less are sent as they are. A compression value of 0 turns it off, 2
    // picks LZ4 and any other value zlib.
    if (netw->compression == 0 || msg->written <= 255) return NULL;
    int lz4 = netw->compression == 2;
    Q_STR *zipped = lz4 ? zip4_qstr(msg) : zip_qstr(msg);
    // Whole-number form of the 10 % test: for 1000 bytes the left side is 90000, so a result of
    // 900 bytes is used and one of 901 is not.
    if (zipped && zipped->written != 0 && msg->written * 90 >= zipped->written * 100) {
        *flag = lz4 ? NETW_COMPRESSED_LZ4 : NETW_COMPRESSED_ZLIB;
        return zipped;
    }
    if (zipped) free_qstr(&zipped);
    return NULL;
}

/* Writes one message as a frame; the send_data result, or 0 when the
 * message was dropped. */
/* The send thread's frame buffer, kept between frames: a fresh heap block
 * per frame costs page faults on every large one. Blocks above
 * NETW_FRAME_KEEP are released after their frame. */
#define NETW_FRAME_KEEP (1u << 20)

// The size is the capacity of data, not the length of the current frame. It grows to the largest
// frame so far and goes back to 0 when a big block is released.
typedef struct FRAME_BUF {
    unsigned char *data;
    size_t size;
} FRAME_BUF;

/* Writes one message as a frame; the send_data result, or 0 when the
 * message was dropped. */
static int64_t send_frame(NETWORK *netw, FRAME_BUF *fb, Q_STR **msg_ptr, int state) {
    Q_STR *msg = *msg_ptr;
    // The limit is 4294967295 minus the 8 header bytes, so the whole frame still fits in 32 bits.
    // Returning 0 makes send_loop drop this message and carry on.
    if (msg->written > 4294967287u) {
        NETW_PUSH_LOG(netw, LOG_ERR, "discarded packet of size %zu which is greater than %u", msg->written,
                      4294967295u);
        return 0;
    }
    q_log(LOG_DEBUG, "Sending ptr size %zu written %zu...", msg->length, msg->written);
    int flag = 0;
    Q_STR *zipped = compressed_form(netw, msg, &flag);
    if (zipped) {
        // The caller's pointer is moved to the compressed copy, so the free in send_loop releases
        // that one. From here on written is the compressed size, which is also what the length
        // word carries.
        free_qstr(msg_ptr);
        *msg_ptr = msg = zipped;
    }
    size_t frame_size = msg->written + 8;
    if (fb->size < frame_size) {
        /* Every byte is written below: no need to zero the buffer first. */
        unsigned char *bigger = (unsigned char *)realloc(fb->data, frame_size);
        // A failed realloc leaves the old block valid, which is why its result goes to a separate
        // pointer first; the old buffer still serves later, smaller frames.
        if (!bigger) {
            q_log(LOG_ERR, "( %s *)calloc( %zu , sizeof( %s ) ) %s at line %d of %s", "frame", frame_size, "char",
                  "malloc error", __LINE__, __FILE__);
            NETW_PUSH_LOG(netw, LOG_ERR, "could not allocate %zu byte send frame, packet dropped", frame_size);
            return 0;
        }
        fb->data = bigger;
        fb->size = frame_size;
    }
    unsigned char *frame = fb->data;
    put_be32(frame, (uint32_t)(state | flag));
    put_be32(frame + 4, (uint32_t)msg->written);
    if (msg->written) memcpy(frame + 8, msg->data, msg->written);
    // Header and payload go out in one call from one buffer, so a small frame does not cost three
    // writes.
    int64_t r = netw->send_data(netw, (const char *)frame, frame_size);
    // The limit is 1048576 bytes with the header included: a payload of 1048568 bytes keeps its
    // buffer, one byte more gives it back.
    if (fb->size > NETW_FRAME_KEEP) {
        free(fb->data);
        fb->data = NULL;
        fb->size = 0;
    }
    return r;
}

// Each wake-up first looks at the state and then takes at most one message. Because the state
// comes first, messages still queued when an exit is asked for are not sent; the QUIT goes out in
// their place.
static void *send_loop(NETWORK *netw, FRAME_BUF *fb) {
    for (;;) {
        sem_wait_retrying(&netw->send_blocker);
        int state = _netw_state_load(netw);
        if (state & NETW_ERROR) return thread_end(netw, 0, NETW_THR_FOUND_ERROR);
        if (state & NETW_EXITED) return thread_end(netw, 0, 0);
        if (state & NETW_EXIT_ASKED) {
            q_log(LOG_DEBUG, "%zu Sending Quit !", NETW_SOCK_PRINT(netw));
            // QUIT is a state word alone, with no length after it: recv_loop stops on this word
            // before it would read a length.
            unsigned char quit[4];
            put_be32(quit, NETW_EXIT_ASKED);
            int64_t r = netw->send_data(netw, (const char *)quit, 4);
            q_log(LOG_DEBUG, "%zu Quit sent!", NETW_SOCK_PRINT(netw));
            // A result of -2 means that the peer has closed the connection. It needs no QUIT any
            // more, so this counts as a clean end.
            if (r >= 0 || r == -2) return thread_end(netw, 0, 0);
            NETW_PUSH_LOG(netw, LOG_ERR, "Error when sending state QUIT on socket %zu (%s), network: %s",
                          NETW_SOCK_PRINT(netw), ip_of(netw), "socket error");
            return thread_end(netw, 0, NETW_THR_SEND_QUIT_FAILED);
        }
        pthread_mutex_lock(&netw->sendbolt);
        Q_STR *msg = netw->send_buf ? (Q_STR *)list_shift_f(netw->send_buf, __FILE__, __LINE__) : NULL;
        pthread_mutex_unlock(&netw->sendbolt);
        // Wake-ups can outnumber messages, since state changes also post the semaphore; an empty
        // queue here is normal.
        if (!msg) continue;
        if (!msg->data || msg->length == 0) {
            free_qstr(&msg);
            continue;
        }
        int64_t r = send_frame(netw, fb, &msg, state);
        /* A pause of 0 is no pause: the sleep call alone would cost the
         * timer slack (about 50 us) per frame. */
        if (netw->send_pause > 0) sleep_usec((uint64_t)netw->send_pause);
        free_qstr(&msg);
        if (r >= 0) continue;
        if (r == -2) return thread_end(netw, 0, 0);
        NETW_PUSH_LOG(netw, LOG_ERR, "Error when sending state %u on socket %zu (%s), network: %s",
                      (unsigned)_netw_state_load(netw), NETW_SOCK_PRINT(netw), ip_of(netw), "socket error");
        return thread_end(netw, 0, NETW_THR_SEND_FRAME_FAILED);
    }
}

// The buffer belongs to this function, so it is released whichever way send_loop returns. By then
// thread_end has run, and the record is not used again.
void *netw_send_func(void *arg) {
    FRAME_BUF fb = {NULL, 0};
    void *ret = send_loop((NETWORK *)arg, &fb);
    free(fb.data);
    return ret;
}

/* ---- receive thread ---- */

/* The receive thread's source of bytes. On a plain record it reads ahead:
 * one recv takes every frame already waiting (whole frames cost one call
 * instead of three); the rest of a large payload goes straight into the
 * message. Any other record reads exactly what is asked through recv_data. */
#define NETW_READ_AHEAD 4096
#define NETW_READ_DIRECT 2048 /* reads at least this long skip the buffer */

// The unread bytes are those from start up to, but not including, end; equal values mean an empty
// buffer. Just the receive thread uses it, so it needs no lock.
typedef struct ENGINE_READER {
    NETWORK *netw;
    int ahead; /* reading ahead through recv_data_once */
    size_t start, end;
    char buf[NETW_READ_AHEAD];
} ENGINE_READER;

/* Reads exactly n bytes: 1, 0 when the peer closed, -1 on failure. */
static int read_exact(ENGINE_READER *r, char *dst, size_t n) {
    NETWORK *netw = r->netw;
    // With n at 0, as for an empty payload, nothing is read and the result is 1.
    while (n > 0) {
        // Buffered bytes are used up before any new read, whatever the size asked for, or the
        // stream would get out of order. With 1000 bytes waiting and 5000 wanted, 1000 are copied
        // and the other 4000 are then read straight into dst.
        if (r->start < r->end) {
            size_t take = r->end - r->start < n ? r->end - r->start : n;
            memcpy(dst, r->buf + r->start, take);
            r->start += take;
            dst += take;
            n -= take;
            continue;
        }
        if (!r->ahead || n >= NETW_READ_DIRECT) {
            int64_t got = netw->recv_data(netw, dst, n);
            if (got == -2) return 0;
            // recv_data is expected to deliver all n bytes, so a shorter count is a failure and
            // not a reason to read again.
            return got == (int64_t)n ? 1 : -1;
        }
        // Reached only when the buffer is empty, so refilling it from the start loses nothing. The
        // call may return fewer bytes than the buffer holds; the loop then goes on with what came.
        int64_t got = netw->recv_data_once(netw, r->buf, NETW_READ_AHEAD);
        if (got == -2) return 0;
        if (got <= 0) return -1;
        r->start = 0;
        r->end = (size_t)got;
    }
    return 1;
}

// Each pass reads one frame: state word, length, payload, then expansion if the frame is
// compressed, and finally the push to the receive queue. Every way out goes through thread_end,
// and a message not yet queued is freed before it.
static void *recv_loop(NETWORK *netw, ENGINE_READER *reader) {
    for (;;) {
        // The state is looked at once per frame. A thread blocked in a read does not notice a
        // change, which is why stopping the engine may have to shut the socket.
        int state = _netw_state_load(netw);
        if (state & NETW_ERROR) return thread_end(netw, 1, NETW_THR_FOUND_ERROR);
        if (state & (NETW_EXIT_ASKED | NETW_EXITED)) return thread_end(netw, 1, 0);

        q_log(LOG_DEBUG, "socket %zu : waiting to receive status", NETW_SOCK_PRINT(netw));
        unsigned char word[4];
        int r = read_exact(reader, (char *)word, 4);
        if (r <= 0) return thread_end(netw, 1, r == 0 ? 0 : NETW_THR_RECV_STATE_FAILED);
        uint32_t frame_state = get_be32(word);
        // The whole word is compared, not one bit: QUIT is sent alone, while a message frame
        // carries the sender's state together with its compression bits.
        if (frame_state == NETW_EXIT_ASKED) {
            q_log(LOG_DEBUG, "socket %zu : receiving order to QUIT !", NETW_SOCK_PRINT(netw));
            return thread_end(netw, 1, 0);
        }

        q_log(LOG_DEBUG, "socket %zu : waiting to receive next message nboctets", NETW_SOCK_PRINT(netw));
        r = read_exact(reader, (char *)word, 4);
        if (r <= 0) return thread_end(netw, 1, r == 0 ? 0 : NETW_THR_RECV_LENGTH_FAILED);
        uint32_t len = get_be32(word);

        Q_STR *msg = NULL;
        q_calloc(msg, Q_STR, 1);
        if (!msg) return thread_end(netw, 1, NETW_THR_RECV_MSG_ALLOC);
        // The length comes from the peer, so it is held against the limit before any memory is
        // asked for.
        if (len > NETW_MSG_MAX_FRAME_SIZE) {
            free(msg);
            NETW_PUSH_LOG(netw, LOG_ERR,
                          "Rejected oversized frame from socket %zu (%s): length exceeds NETW_MSG_MAX_FRAME_SIZE (%lu "
                          "bytes)",
                          NETW_SOCK_PRINT(netw), ip_of(netw), (unsigned long)NETW_MSG_MAX_FRAME_SIZE);
            return thread_end(netw, 1, NETW_THR_RECV_OVERSIZED);
        }
        q_log(LOG_DEBUG, "socket %zu : %u octets to receive...", NETW_SOCK_PRINT(netw), len);
        /* Filled by the read below; only the terminator needs setting. */
        msg->data = (char *)malloc((size_t)len + 1);
        if (!msg->data) {
            q_log(LOG_ERR, "( %s *)calloc( %zu , sizeof( %s ) ) %s at line %d of %s", "msg->data", (size_t)len + 1,
                  "char", "malloc error", __LINE__, __FILE__);
            free(msg);
            return thread_end(netw, 1, NETW_THR_RECV_DATA_ALLOC);
        }
        // The terminator is not part of the payload: for 5 bytes received, length is 6 and written
        // is 5. An empty payload still gets a buffer of one byte.
        msg->data[len] = 0;
        msg->length = (size_t)len + 1;
        msg->written = len;
        r = read_exact(reader, msg->data, len);
        if (r <= 0) {
            free_qstr(&msg);
            return thread_end(netw, 1, r == 0 ? 0 : NETW_THR_RECV_DATA_FAILED);
        }

        if (frame_state & (NETW_COMPRESSED_LZ4 | NETW_COMPRESSED_ZLIB)) {
            int lz4 = (frame_state & NETW_COMPRESSED_LZ4) != 0;
            Q_STR *plain = lz4 ? unzip4_qstr(msg) : unzip_qstr(msg);
            // The compressed message is no longer needed whether or not the expansion worked, so
            // it is released before the result is tested.
            free_qstr(&msg);
            if (!plain) {
                q_log(LOG_ERR, "socket %zu : failed to decompress payload (%u bytes, codec=%s); dropping",
                      NETW_SOCK_PRINT(netw), len, lz4 ? "lz4" : "zlib");
                // A payload that does not expand ends the thread with an error rather than being
                // skipped.
                return thread_end(netw, 1, NETW_THR_RECV_EXPAND_FAILED);
            }
            msg = plain;
        }

        pthread_mutex_lock(&netw->recvbolt);
        int queued = netw->recv_buf && list_push(netw->recv_buf, msg, free_qstr_cb);
        pthread_mutex_unlock(&netw->recvbolt);
        if (!queued) {
            free_qstr(&msg);
            return thread_end(netw, 1, NETW_THR_RECV_QUEUE_FAILED);
        }
        q_log(LOG_DEBUG, "socket %zu : %u octets received !", NETW_SOCK_PRINT(netw), len);
    }
}

void *netw_recv_func(void *arg) {
    NETWORK *netw = (NETWORK *)arg;
    ENGINE_READER *reader = (ENGINE_READER *)malloc(sizeof(ENGINE_READER));
    // Even this early failure goes through thread_end, so the running count and the thread's bit
    // are put right as for any other end.
    if (!reader) return thread_end(netw, 1, NETW_THR_RECV_MSG_ALLOC);
    reader->netw = netw;
    // Reading ahead needs both plain receive functions and a blocking socket. If either function
    // was replaced, for TLS for instance, going around it would read the wrong bytes. is_blocking
    // has its final value by now, because the engine sets the mode before it creates this thread.
    reader->ahead =
        netw->recv_data == _netw_plain_recv && netw->recv_data_once == recv_data_once && netw->link.is_blocking;
    reader->start = reader->end = 0;
    void *ret = recv_loop(netw, reader);
    free(reader);
    return ret;
}

/* ---- start and stop ---- */

/* TLS: non-blocking, so that neither thread ever waits inside the SSL it
 * shares with the other (each SSL call is locked, the waits are polls);
 * plain: blocking, so that the byte loops never spin on EAGAIN. */
static void engine_socket_mode(NETWORK *netw) {
    int want_blocking = netw->ssl ? 0 : 1;
    // A value of -1 means that there is nothing to put back; otherwise the field holds the earlier
    // is_blocking value. It is set just when the mode really changed.
    netw->engine_restore_mode = -1;
    if (netw->link.sock == INVALID_SOCKET) return;
    if (netw->link.is_blocking != want_blocking && q_net_set_nonblocking(netw->link.sock, want_blocking ? 0 : 1) == 0) {
        netw->engine_restore_mode = netw->link.is_blocking;
        netw->link.is_blocking = want_blocking;
    }
}

// Call this when no engine thread is using the socket, as the mode decides how their reads and
// writes wait. If the change fails, is_blocking keeps describing the mode the socket is still in.
static void engine_restore_socket_mode(NETWORK *netw) {
    if (netw->engine_restore_mode < 0) return;
    if (q_net_set_nonblocking(netw->link.sock, netw->engine_restore_mode ? 0 : 1) == 0)
        netw->link.is_blocking = netw->engine_restore_mode;
    netw->engine_restore_mode = -1;
}

int netw_start_thr_engine(NETWORK *netw) {
    q_assert(netw, return FALSE);
    pthread_mutex_lock(&netw->sendbolt);
    size_t waiting = netw->send_buf ? netw->send_buf->item_count : 0;
    pthread_mutex_unlock(&netw->sendbolt);
    pthread_mutex_lock(&netw->eventbolt);
    if (netw->threaded_engine_status == NETW_THR_ENGINE_STARTED) {
        pthread_mutex_unlock(&netw->eventbolt);
        NETW_PUSH_LOG(netw, LOG_ERR, "THR Engine already started for network %p (%s)", (void *)netw, ip_of(netw));
        return FALSE;
    }
    engine_socket_mode(netw);
    /* Posts left from state changes before this start mean nothing to the
     * new send thread; what it needs is one post per message waiting. */
    while (sem_trywait(&netw->send_blocker) == 0) {
    }
    for (size_t i = 0; i < waiting; i++)
        sem_post(&netw->send_blocker);
    // The thread is created while eventbolt is held. Should it end at once, thread_end has to wait
    // for the bolt, so the count is raised and the bit set before they are taken back.
    if (_netw_engine_thread_create(&netw->recv_thr, NULL, netw_recv_func, netw) != 0) {
        engine_restore_socket_mode(netw);
        pthread_mutex_unlock(&netw->eventbolt);
        NETW_PUSH_LOG(netw, LOG_ERR, "Unable to create recv_thread for network %p (%s)", (void *)netw, ip_of(netw));
        return FALSE;
    }
    netw->nb_running_threads++;
    netw->engine_threads |= NETW_ENGINE_RECV_RUNNING;
    if (_netw_engine_thread_create(&netw->send_thr, NULL, netw_send_func, netw) != 0) {
        /* The receive thread takes eventbolt when it ends: release it
         * first, then wake the thread by shutting the read side. */
        pthread_mutex_unlock(&netw->eventbolt);
        NETW_PUSH_LOG(netw, LOG_ERR, "Unable to create send_thread for network %p (%s)", (void *)netw, ip_of(netw));
        // The receive thread may be blocked in a read, and the join would then wait forever. The
        // thread lowers the count and clears its bit itself, which leaves just the socket mode to
        // restore after the join.
        shutdown(netw->link.sock, SHUT_RD);
        pthread_join(netw->recv_thr, NULL);
        pthread_mutex_lock(&netw->eventbolt);
        engine_restore_socket_mode(netw);
        pthread_mutex_unlock(&netw->eventbolt);
        return FALSE;
    }
    netw->nb_running_threads++;
    netw->engine_threads |= NETW_ENGINE_SEND_RUNNING;
    // Set once both threads exist, because netw_stop_thr_engine takes this value to mean that both
    // handles can be joined.
    netw->threaded_engine_status = NETW_THR_ENGINE_STARTED;
    pthread_mutex_unlock(&netw->eventbolt);
    return TRUE;
}

/* Joins a thread by an absolute CLOCK_REALTIME deadline; TRUE when joined. */
static int join_by(pthread_t thread, const struct timespec *deadline) {
    // When the deadline passes, the thread goes on running and can still be joined, so the caller
    // has to join it again later.
    return pthread_timedjoin_np(thread, NULL, deadline) == 0;
}

// Asks for the exit, gives both threads a limited time to end by themselves, then shuts the socket
// to force the rest. The socket mode and the final state are set after both joins, when no thread
// can change the state behind it.
int netw_stop_thr_engine(NETWORK *netw) {
    q_assert(netw, return FALSE);
    q_log(LOG_DEBUG, "Network %zu stop threads event", NETW_SOCK_PRINT(netw));
    pthread_mutex_lock(&netw->eventbolt);
    int status = netw->threaded_engine_status;
    pthread_mutex_unlock(&netw->eventbolt);
    if (status != NETW_THR_ENGINE_STARTED) {
        NETW_PUSH_LOG(netw, LOG_ERR, "Thread engine status already stopped for network %p", (void *)netw);
        return FALSE;
    }
    pthread_mutex_lock(&netw->eventbolt);
    // Stored before the semaphore is posted, so that the woken send thread reads the new state and
    // sends the QUIT.
    _netw_state_store(netw, NETW_EXIT_ASKED);
    pthread_mutex_unlock(&netw->eventbolt);
    sem_post(&netw->send_blocker);

    q_log(LOG_DEBUG, "Network %zu waits for send threads to stop", NETW_SOCK_PRINT(netw));
    // Ten more posts, about a millisecond apart. Those that nobody takes do no harm: the next
    // start empties the semaphore first.
    for (int i = 0; i < 10; i++) {
        sem_post(&netw->send_blocker);
        sleep_usec(1000);
    }
    struct timespec deadline;
    // Both joins share this one deadline, so a slow send thread uses up the time of the receive
    // thread instead of doubling the wait.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += NETW_ENGINE_STOP_WAIT_MS / 1000;
    deadline.tv_nsec += (long)(NETW_ENGINE_STOP_WAIT_MS % 1000) * 1000000L;
    // tv_nsec must stay below one second or the timed join rejects the deadline. For example,
    // 700000000 plus 500000000 gives 1200000000, which becomes one second more and 200000000.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    // The send thread is joined first because it writes the QUIT, which lets the peer end its side
    // and so helps the receive thread to finish.
    if (!join_by(netw->send_thr, &deadline)) {
        /* The peer stopped reading: a write that cannot finish ends. */
        q_log(LOG_WARNING, "Network %zu: send thread still writing after %d ms, shutting the socket",
              NETW_SOCK_PRINT(netw), NETW_ENGINE_STOP_WAIT_MS);
        shutdown(netw->link.sock, SHUT_RDWR);
        pthread_join(netw->send_thr, NULL);
    }
    q_log(LOG_DEBUG, "Network %zu waits for recv threads to stop", NETW_SOCK_PRINT(netw));
    if (!join_by(netw->recv_thr, &deadline)) {
        /* No QUIT came back: wake the blocked read by shutting the read side. */
        q_log(LOG_DEBUG, "Network %zu: no QUIT from the peer after %d ms, shutting the read side",
              NETW_SOCK_PRINT(netw), NETW_ENGINE_STOP_WAIT_MS);
        // The receive thread only reads, so shutting that side is enough: the blocked read returns
        // and the join below can finish.
        shutdown(netw->link.sock, SHUT_RD);
        pthread_join(netw->recv_thr, NULL);
    }

    pthread_mutex_lock(&netw->eventbolt);
    // Done after both joins: a mode change earlier could make a thread that is still reading or
    // writing fail.
    engine_restore_socket_mode(netw);
    _netw_state_store(netw, NETW_EXITED);
    netw->threaded_engine_status = NETW_THR_ENGINE_STOPPED;
    pthread_mutex_unlock(&netw->eventbolt);
    sem_post(&netw->send_blocker);
    q_log(LOG_DEBUG, "Network %zu threads Stopped !", NETW_SOCK_PRINT(netw));
    return TRUE;
}
