/* The NETWORK record: creation and closing, options, state flags, error
 * histories and the small helpers the whole module shares. */
#include "q_network_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include <openssl/err.h>

#include "q_network_engine.h"
#include "q_platform_net.h"
#include "q_time.h"

/* ---- process-wide state ---- */

static std::atomic<int> wsa_started{0};
// Holds only 0 or 1, since netw_set_sock_no_inherit normalises what it stores; atomic because
// every thread shares this one setting.
static std::atomic<int> sock_no_inherit{0};

/* The per-thread error ring: where failures go when no record exists yet. */
struct THREAD_ERRORS {
    // Each message has a fixed slot of NETW_ERROR_SIZE bytes, so recording a failure allocates no
    // memory.
    char msgs[NETW_MAX_ERRORS][NETW_ERROR_SIZE];
    int nb;
    // The slot the next message goes into; when the ring is full, this is also the oldest message.
    int index;
};
// Static storage starts zeroed, so a new thread begins with an empty ring. No lock is needed
// because a thread reaches only its own copy.
static thread_local THREAD_ERRORS thread_errors;

/* ---- flags ---- */

struct FLAG_NAME {
    int value;
    const char *name;
};
// Both lookup directions and both validity checks read this one table, so a flag without a row
// here counts as invalid. NETW_STATE_UNKNOWN has no row, which leaves it free to mean "not found".
static const FLAG_NAME flag_names[] = {
    {NETW_CLIENT, "NETW_CLIENT"},
    {NETW_SERVER, "NETW_SERVER"},
    {NETW_RESTART_TIMER, "NETW_RESTART_TIMER"},
    {NETW_EMPTY_SENDBUF, "NETW_EMPTY_SENDBUF"},
    {NETW_EMPTY_RECVBUF, "NETW_EMPTY_RECVBUF"},
    {NETW_RUN, "NETW_RUN"},
    {NETW_EXIT_ASKED, "NETW_EXIT_ASKED"},
    {NETW_EXITED, "NETW_EXITED"},
    {NETW_ERROR, "NETW_ERROR"},
    {NETW_ENCRYPT_NONE, "NETW_ENCRYPT_NONE"},
    {NETW_ENCRYPT_OPENSSL, "NETW_ENCRYPT_OPENSSL"},
    {NETW_THR_ENGINE_STARTED, "NETW_THR_ENGINE_STARTED"},
    {NETW_THR_ENGINE_STOPPED, "NETW_THR_ENGINE_STOPPED"},
    {NETW_DESTROY_RECVBUF, "NETW_DESTROY_RECVBUF"},
    {NETW_DESTROY_SENDBUF, "NETW_DESTROY_SENDBUF"},
    {NETW_COMPRESSED_ZLIB, "NETW_COMPRESSED_ZLIB"},
    {NETW_COMPRESSED_LZ4, "NETW_COMPRESSED_LZ4"},
};

// Matches the whole value, not single bits: NETW_RUN gives its name, but NETW_RUN | NETW_ERROR
// equals no row and gives NULL. Callers that print the result must handle NULL.
const char *netw_state_to_str(int value) {
    for (const FLAG_NAME &f : flag_names)
        if (f.value == value) return f.name;
    return NULL;
}

int netw_state_from_str_at(const char *name, int offset) {
    // The shortest name in the table, NETW_RUN, has 8 characters, so an offset of up to 8 lands at
    // worst on a terminator. A shorter name added to the table would need a lower limit here.
    if (!name || offset < 0 || offset > 8) return NETW_STATE_UNKNOWN;
    // The offset skips a prefix of the table's names, not of the argument: with offset 5, "RUN"
    // matches NETW_RUN. The first matching row wins.
    for (const FLAG_NAME &f : flag_names)
        if (strcmp(f.name + offset, name) == 0) return f.value;
    return NETW_STATE_UNKNOWN;
}

int netw_state_from_str(const char *name) { return netw_state_from_str_at(name, 0); }

int netw_state_is_valid(int value) { return netw_state_to_str(value) != NULL ? 1 : 0; }

int netw_state_name_is_valid(const char *name) { return netw_state_from_str(name) != NETW_STATE_UNKNOWN ? 1 : 0; }

/* ---- small shared helpers ---- */

char *netw_system_error_text(int err) { return q_net_strerror(err); }

uint64_t netw_htonll(uint64_t value) {
    // Each half is swapped on its own and the halves then change places. On a little-endian host
    // 0x0102030405060708 gives hi 0x04030201 and lo 0x08070605, joined as 0x0807060504030201.
    uint32_t hi = htonl((uint32_t)(value >> 32));
    uint32_t lo = htonl((uint32_t)(value & 0xFFFFFFFFu));
    return ((uint64_t)lo << 32) | hi;
}

// The same swap as netw_htonll; applying one after the other gives back the starting value.
uint64_t netw_ntohll(uint64_t value) {
    uint32_t hi = ntohl((uint32_t)(value >> 32));
    uint32_t lo = ntohl((uint32_t)(value & 0xFFFFFFFFu));
    return ((uint64_t)lo << 32) | hi;
}

// Keeps only the low byte of each wide character, so text outside Latin-1 is not preserved. The
// caller owns the new string; NULL comes back for a NULL input or when memory runs out.
char *wchar_to_char(const wchar_t *pwchar) {
    q_assert(pwchar, return NULL);
    size_t len = 0;
    // Length is measured on the low byte alone, the same byte the copy below keeps, so the result
    // has no terminator in its middle.
    while ((pwchar[len] & 0xFF) != 0)
        len++;
    char *filePathC = NULL;
    q_calloc(filePathC, char, len + 1);
    if (!filePathC) return NULL;
    for (size_t i = 0; i < len; i++)
        filePathC[i] = (char)(pwchar[i] & 0xFF);
    return filePathC;
}

// Returns a pointer into sa, not a copy, so it lives only as long as sa does. Every family other
// than AF_INET is read as IPv6, so the caller must pass one of these two.
void *netw_get_in_addr(struct sockaddr *sa) {
    if (sa->sa_family == AF_INET) return &(((struct sockaddr_in *)sa)->sin_addr);
    return &(((struct sockaddr_in6 *)sa)->sin6_addr);
}

// Returns the previous setting, so a caller can change it for a while and put it back afterwards.
// Any non-zero flag is stored as 1.
int netw_set_sock_no_inherit(int flag) { return sock_no_inherit.exchange(flag ? 1 : 0); }

int netw_get_sock_no_inherit(void) { return sock_no_inherit.load(); }

// Mode 1 starts, mode 0 clears the started mark, and any other mode only reports the mark. The
// version arguments have no effect.
int netw_init_wsa(int mode, int major, int minor) {
    (void)major;
    (void)minor;
    if (mode == 1) {
        /* Starting the socket layer on Linux means making sure a write to
         * a closed peer cannot kill the process. */
        if (wsa_started != 1) q_net_ignore_sigpipe();
        wsa_started = 1;
        return 1;
    }
    if (mode == 0) {
        wsa_started = 0;
        return 1;
    }
    return wsa_started;
}

// Cheap to call before each use: once the mark is set, it returns without doing the start-up
// again.
int _netw_ensure_started(void) {
    if (wsa_started == 1) return 1;
    return netw_init_wsa(1, 2, 2);
}

/* ---- error histories ---- */

static void ring_push(char (*msgs)[NETW_ERROR_SIZE], int *nb, int *index, const char *format, va_list args) {
    // Text that does not fit is cut to NETW_ERROR_SIZE - 1 characters and still terminated. The
    // function takes no lock, so the caller must hold the one that guards the ring, if it is
    // shared.
    vsnprintf(msgs[*index], NETW_ERROR_SIZE, format, args);
    *index = (*index + 1) % NETW_MAX_ERRORS;
    // The count stops at NETW_MAX_ERRORS while the index keeps wrapping, so a ninth message
    // replaces the first one.
    if (*nb < NETW_MAX_ERRORS) (*nb)++;
}

// Numbers messages from the oldest, 0, to the newest, nb - 1; anything outside that range gives
// NULL.
static const char *ring_get(char (*msgs)[NETW_ERROR_SIZE], int nb, int index, int i) {
    if (i < 0 || i >= nb) return NULL;
    // The oldest message sits nb slots behind the write index. With nb 8 and index 3 that is (3 -
    // 8 + 8) % 8 = 3, the slot to be overwritten next; with nb 3 and index 3 it is 0. Adding
    // NETW_MAX_ERRORS keeps the remainder from going negative.
    return msgs[(i + (index - nb + NETW_MAX_ERRORS) % NETW_MAX_ERRORS) % NETW_MAX_ERRORS];
}

void netw_push_error(NETWORK *netw, const char *format, ...) {
    if (!netw || !format) return;
    va_list args;
    va_start(args, format);
    // Formatting happens under the lock, because the slot, the count and the index must change
    // together for readers in other threads.
    pthread_mutex_lock(&netw->errorbolt);
    ring_push(netw->errors, &netw->nb_errors, &netw->error_index, format, args);
    pthread_mutex_unlock(&netw->errorbolt);
    va_end(args);
}

void _netw_push_thread_error(const char *format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    ring_push(thread_errors.msgs, &thread_errors.nb, &thread_errors.index, format, args);
    va_end(args);
}

int netw_get_nb_errors(NETWORK *netw) {
    q_assert(netw, return 0);
    pthread_mutex_lock(&netw->errorbolt);
    int nb = netw->nb_errors;
    pthread_mutex_unlock(&netw->errorbolt);
    return nb;
}

// The text returned stays inside the record and the lock is gone by then: later pushes can
// overwrite it and netw_close frees it, so copy it if it must last.
const char *netw_get_error(NETWORK *netw, int i) {
    q_assert(netw, return NULL);
    pthread_mutex_lock(&netw->errorbolt);
    const char *msg = ring_get(netw->errors, netw->nb_errors, netw->error_index, i);
    pthread_mutex_unlock(&netw->errorbolt);
    return msg;
}

int netw_clear_errors(NETWORK *netw) {
    q_assert(netw, return FALSE);
    pthread_mutex_lock(&netw->errorbolt);
    // Resetting the two counters is enough: ring_get checks the count first, so old text left in
    // the slots cannot be reached.
    netw->nb_errors = 0;
    netw->error_index = 0;
    pthread_mutex_unlock(&netw->errorbolt);
    return TRUE;
}

int netw_get_nb_thread_errors(void) { return thread_errors.nb; }

const char *netw_get_thread_error(int i) {
    return ring_get(thread_errors.msgs, thread_errors.nb, thread_errors.index, i);
}

int netw_clear_thread_errors(void) {
    thread_errors.nb = 0;
    thread_errors.index = 0;
    return TRUE;
}

/* ---- creation ---- */

static int64_t plain_send_adapter(NETWORK *netw, const char *buf, size_t n);

// Builds a record without a connection, in state NETW_EXITED and with plain byte functions.
// Returns NULL on failure with everything made so far released; on success the caller ends it with
// netw_close.
NETWORK *netw_new(size_t send_limit, size_t recv_limit) {
    q_net_ignore_sigpipe();

    NETWORK *netw = NULL;
    q_calloc(netw, NETWORK, 1);
    q_assert(netw, return NULL);

    netw->mode = -1;
    netw->threaded_engine_status = NETW_THR_ENGINE_STOPPED;
    netw->send_pause = 0;
    // -1 marks a socket option as never set, since 0 is a real value for these options.
    netw->so_reuseaddr = netw->so_keepalive = netw->tcpnodelay = -1;
    netw->so_sndbuf = netw->so_rcvbuf = netw->so_sndtimeo = netw->so_rcvtimeo = netw->so_linger = -1;
    netw->crypto_algo = NETW_ENCRYPT_NONE;
    netw->user_id = -1;
    netw->nb_running_threads = 0;
    netw->close_wait_threads = -1;
    netw->close_drain = -1;
    netw->tls_accept_timeout = 0;
    netw->state = NETW_EXITED;
    netw->send_data = plain_send_adapter;
    netw->recv_data = _netw_plain_recv;
    netw->send_data_once = send_data_once;
    netw->recv_data_once = recv_data_once;
    // Must be set before any path that reaches netw_close: the zeroed record would otherwise name
    // descriptor 0, which is a valid one, and closing would close it.
    netw->link.sock = INVALID_SOCKET;
    netw->link.is_blocking = 1;
    netw->compression = 1;

    // Until all the locks and the semaphore exist, netw_close cannot be used, as it locks and
    // destroys them all. Each failure below therefore undoes just the earlier steps, in reverse; a
    // new lock needs adding to every later branch and to netw_close.
    if (pthread_mutex_init(&netw->sendbolt, NULL) != 0) {
        q_log(LOG_ERR, "Error initializing netw -> sendbolt");
        free(netw);
        return NULL;
    }
    if (pthread_mutex_init(&netw->recvbolt, NULL) != 0) {
        q_log(LOG_ERR, "Error initializing netw -> recvbolt");
        pthread_mutex_destroy(&netw->sendbolt);
        free(netw);
        return NULL;
    }
    if (pthread_mutex_init(&netw->eventbolt, NULL) != 0) {
        q_log(LOG_ERR, "Error initializing netw -> eventbolt");
        pthread_mutex_destroy(&netw->recvbolt);
        pthread_mutex_destroy(&netw->sendbolt);
        free(netw);
        return NULL;
    }
    if (sem_init(&netw->send_blocker, 0, 0) != 0) {
        q_log(LOG_ERR, "Error initializing netw -> send_blocker");
        pthread_mutex_destroy(&netw->eventbolt);
        pthread_mutex_destroy(&netw->recvbolt);
        pthread_mutex_destroy(&netw->sendbolt);
        free(netw);
        return NULL;
    }
    if (pthread_mutex_init(&netw->errorbolt, NULL) != 0) {
        q_log(LOG_ERR, "Error initializing netw -> errorbolt");
        sem_destroy(&netw->send_blocker);
        pthread_mutex_destroy(&netw->eventbolt);
        pthread_mutex_destroy(&netw->recvbolt);
        pthread_mutex_destroy(&netw->sendbolt);
        free(netw);
        return NULL;
    }
    if (pthread_mutex_init(&netw->sslbolt, NULL) != 0) {
        q_log(LOG_ERR, "Error initializing netw -> sslbolt");
        pthread_mutex_destroy(&netw->errorbolt);
        sem_destroy(&netw->send_blocker);
        pthread_mutex_destroy(&netw->eventbolt);
        pthread_mutex_destroy(&netw->recvbolt);
        pthread_mutex_destroy(&netw->sendbolt);
        free(netw);
        return NULL;
    }
    netw->engine_restore_mode = -1;

    // From here on netw_close does the clean-up; it checks each list for NULL, so a half-built
    // record is fine.
    netw->recv_buf = new_generic_list(recv_limit);
    if (!netw->recv_buf) {
        q_log(LOG_ERR, "Error when creating receive list with %zu item limit", recv_limit);
        netw_close(&netw);
        return NULL;
    }
    netw->send_buf = new_generic_list(send_limit);
    if (!netw->send_buf) {
        q_log(LOG_ERR, "Error when creating send list with %zu item limit", send_limit);
        netw_close(&netw);
        return NULL;
    }
    netw->pools = new_generic_list(0);
    if (!netw->pools) {
        q_log(LOG_ERR, "Error when creating pools list");
        netw_close(&netw);
        return NULL;
    }
    return netw;
}

/* ---- state ---- */

int netw_get_state(NETWORK *netw, int *state, int *thr_engine_status) {
    if (!netw) {
        q_log(LOG_ERR, "Can't get status of a NULL network");
        return FALSE;
    }
    // One lock covers both reads, so the caller gets a state and an engine status from the same
    // moment. Either output pointer may be NULL.
    pthread_mutex_lock(&netw->eventbolt);
    if (state) *state = _netw_state_load(netw);
    if (thr_engine_status) *thr_engine_status = netw->threaded_engine_status;
    pthread_mutex_unlock(&netw->eventbolt);
    return TRUE;
}

// Carries out several commands in one call: buffers first, then mode, state and engine status. The
// locks are taken one after another, never nested, so this function adds no lock order of its own.
int netw_set(NETWORK *netw, int flags) {
    q_assert(netw, return FALSE);
    if (flags & NETW_EMPTY_SENDBUF) {
        pthread_mutex_lock(&netw->sendbolt);
        if (netw->send_buf) list_empty(netw->send_buf);
        pthread_mutex_unlock(&netw->sendbolt);
    }
    if (flags & NETW_EMPTY_RECVBUF) {
        pthread_mutex_lock(&netw->recvbolt);
        if (netw->recv_buf) list_empty(netw->recv_buf);
        pthread_mutex_unlock(&netw->recvbolt);
    }
    if (flags & NETW_DESTROY_SENDBUF) {
        pthread_mutex_lock(&netw->sendbolt);
        if (netw->send_buf) list_destroy(&netw->send_buf);
        pthread_mutex_unlock(&netw->sendbolt);
    }
    if (flags & NETW_DESTROY_RECVBUF) {
        pthread_mutex_lock(&netw->recvbolt);
        if (netw->recv_buf) list_destroy(&netw->recv_buf);
        pthread_mutex_unlock(&netw->recvbolt);
    }
    pthread_mutex_lock(&netw->eventbolt);
    if (flags & NETW_CLIENT) netw->mode = NETW_CLIENT;
    if (flags & NETW_SERVER) netw->mode = NETW_SERVER;
    // These are separate tests rather than alternatives, so with several state flags the last one
    // tested stays: NETW_RUN | NETW_ERROR ends as NETW_ERROR, and NETW_EXIT_ASKED overrides them
    // all.
    if (flags & NETW_RUN) _netw_state_store(netw, NETW_RUN);
    if (flags & NETW_EXITED) _netw_state_store(netw, NETW_EXITED);
    if (flags & NETW_ERROR) _netw_state_store(netw, NETW_ERROR);
    if (flags & NETW_EXIT_ASKED) _netw_state_store(netw, NETW_EXIT_ASKED);
    if (flags & NETW_THR_ENGINE_STARTED) netw->threaded_engine_status = NETW_THR_ENGINE_STARTED;
    if (flags & NETW_THR_ENGINE_STOPPED) netw->threaded_engine_status = NETW_THR_ENGINE_STOPPED;
    pthread_mutex_unlock(&netw->eventbolt);
    // Posted after the new state is stored, so a thread woken from send_blocker finds the ending
    // state rather than the old one.
    if (flags & (NETW_EXIT_ASKED | NETW_EXITED | NETW_ERROR)) sem_post(&netw->send_blocker);
    return TRUE;
}

/* ---- options ---- */

int netw_set_blocking(NETWORK *netw, int is_blocking) {
    q_assert(netw, return FALSE);
    if (q_net_set_nonblocking(netw->link.sock, is_blocking ? 0 : 1) != 0) {
        char *text = netw_system_error_text(errno);
        NETW_PUSH_LOG(netw, LOG_ERR, "ioctlsocket failed with error: %d , neterrno: %s", -1, text ? text : "NULL");
        free(text);
        return FALSE;
    }
    // Updated only after the system call worked, so the field keeps matching the socket's real
    // mode when the change fails.
    netw->link.is_blocking = is_blocking;
    return TRUE;
}

// Maps a socket option code to the field that remembers its value; NULL means the code is not a
// socket option.
static int *option_slot(NETWORK *netw, int code) {
    switch (code) {
        case NETW_SO_TCP_NODELAY:
            return &netw->tcpnodelay;
        case NETW_SO_REUSEADDR:
            return &netw->so_reuseaddr;
        case NETW_SO_KEEPALIVE:
            return &netw->so_keepalive;
        case NETW_SO_LINGER:
            return &netw->so_linger;
        case NETW_SO_SNDBUF:
            return &netw->so_sndbuf;
        case NETW_SO_RCVBUF:
            return &netw->so_rcvbuf;
        case NETW_SO_SNDTIMEO:
            return &netw->so_sndtimeo;
        case NETW_SO_RCVTIMEO:
            return &netw->so_rcvtimeo;
        default:
            return NULL;
    }
}

int netw_setsockopt(NETWORK *netw, int optname, int value) {
    q_assert(netw, return FALSE);
    // These options live only in the record and never reach the socket, so they can be set before
    // there is one.
    switch (optname) {
        case NETW_OPT_RESERVED:
            return TRUE;
        case NETW_OPT_THREAD_WAIT:
            netw->close_wait_threads = value;
            return TRUE;
        case NETW_OPT_SEND_PAUSE:
            netw->send_pause = value;
            return TRUE;
        case NETW_OPT_CLOSE_DRAIN:
            netw->close_drain = value;
            return TRUE;
        case NETW_OPT_TLS_ACCEPT_TIMEOUT:
            netw->tls_accept_timeout = value > 0 ? value : 0;
            return TRUE;
        default:
            break;
    }
    const Q_NET_SOCKOPT *opt = q_net_sockopt_lookup(optname);
    int *slot = option_slot(netw, optname);
    // Both lookups must know the code: one says how to apply the option, the other where to
    // remember it.
    if (!opt || !slot) {
        NETW_PUSH_LOG(netw, LOG_ERR, "%d is not a supported setsockopt", optname);
        return FALSE;
    }
    /* Reuse-address and keep-alive go to the system whatever the sign; the
     * others only for values of 0 and above (linger: a negative turns it off). */
    int always = optname == NETW_SO_REUSEADDR || optname == NETW_SO_KEEPALIVE || optname == NETW_SO_LINGER;
    // A negative value for the remaining options skips the system call but is still stored below:
    // NETW_SO_SNDBUF with -1 leaves the socket's buffer alone and marks the field as unset.
    if (always || value >= 0) {
        if (q_net_sockopt_apply(netw->link.sock, opt, value) != 0) {
            char *text = netw_system_error_text(errno);
            NETW_PUSH_LOG(netw, LOG_ERR, "Error from setsockopt(%s) on socket %zu. neterrno: %s", opt->name,
                          NETW_SOCK_PRINT(netw), text ? text : "NULL");
            free(text);
            return FALSE;
        }
    }
    *slot = value;
    return TRUE;
}

int netw_set_compression_mode(NETWORK *netw, int mode) {
    q_assert(netw, return FALSE);
    // The accepted modes are 0, 1 and 2, and a new record starts with 1; a refused mode leaves the
    // current one in place.
    if (mode < 0 || mode > 2) {
        q_log(LOG_ERR, "netw_set_compression_mode: unknown mode %d", mode);
        return FALSE;
    }
    netw->compression = mode;
    return TRUE;
}

/* ---- closing ---- */

static int running_threads(NETWORK *netw) {
    pthread_mutex_lock(&netw->eventbolt);
    int n = netw->nb_running_threads;
    pthread_mutex_unlock(&netw->eventbolt);
    return n;
}

/* Sends our close_notify and gives the peer a short while to answer with
 * its own: a peer that never answers must not hold the close up. */
static void close_tls(NETWORK *netw, int threads) {
    const int answer_wait_ms = 100;
    if (threads > 0)
        q_log(LOG_WARNING, "netw %zu: forcing bidirectional SSL_shutdown with %d threads still running",
              NETW_SOCK_PRINT(netw), threads);
    // SSL_get_error also looks at this thread's OpenSSL error queue, so leftovers from earlier
    // calls would be taken for a failure of this shutdown.
    ERR_clear_error();
    int r = SSL_shutdown(netw->ssl);
    // 0 means our close_notify went out but the peer's has not arrived. The socket becomes
    // non-blocking so that the next SSL_shutdown returns WANT_READ instead of waiting without
    // limit.
    if (r == 0) {
        q_net_set_nonblocking(netw->link.sock, 1);
        Q_TIMER timer;
        start_HiTimer(&timer);
        int64_t waited_us = 0;
        for (;;) {
            r = SSL_shutdown(netw->ssl);
            if (r >= 0 || SSL_get_error(netw->ssl, r) != SSL_ERROR_WANT_READ) break;
            // The 100 ms cover the whole wait, not each round: once 30000 microseconds are
            // counted, the next poll may last 70 ms.
            int left_ms = answer_wait_ms - (int)(waited_us / 1000);
            if (left_ms <= 0 || q_net_poll_one(netw->link.sock, 0, left_ms) == 0) break;
            waited_us += get_usec(&timer);
        }
    }
    // A peer that did not answer in time also arrives here, with WANT_READ; that is an ordinary
    // ending and is logged only at debug level when no threads remain.
    if (r < 0) {
        int code = SSL_get_error(netw->ssl, r);
        if (threads > 0) {
            q_log(LOG_ERR, "netw %zu: SSL_shutdown() failed with %d threads still running: %d", NETW_SOCK_PRINT(netw),
                  threads, code);
        } else if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            q_log(LOG_DEBUG, "SSL_shutdown() would block on non-blocking socket %zu: %d", NETW_SOCK_PRINT(netw), code);
            ERR_clear_error();
        } else if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) {
            q_log(LOG_DEBUG, "SSL_shutdown() peer already closed: %d", code);
        } else {
            q_log(LOG_ERR, "SSL_shutdown() failed: %d", code);
        }
    }
    ERR_clear_error();
    SSL_free(netw->ssl);
    netw->ssl = NULL;
}

static void close_drain(NETWORK *netw) {
    const char *ip = netw->link.ip ? netw->link.ip : "NULL";
    const char *port = netw->link.port ? netw->link.port : "NULL";
    char scrap[4096];
    // Each turn polls for up to 100 ms, so a close_drain of 2 gives 20 turns, about 2 seconds with
    // a silent peer. Turns that read data count too, so a busy peer uses them up sooner.
    for (int i = 0; i < netw->close_drain * 10; i++) {
        int ready = q_net_poll_one(netw->link.sock, 0, 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            char *text = netw_system_error_text(errno);
            q_log(LOG_ERR, "select() error on socket %zu during close: %s", NETW_SOCK_PRINT(netw),
                  text ? text : "NULL");
            free(text);
            return;
        }
        if (ready == 0) continue;
        ssize_t got = q_net_recv(netw->link.sock, scrap, sizeof(scrap));
        // The peer has closed its side, so nothing more can arrive and the remaining turns are
        // skipped.
        if (got == 0) return;
        if (got < 0) {
            // Saved at once, because the calls that follow may change errno.
            int err = errno;
            int cls = q_net_errno_class(err);
            if (cls != Q_NET_ERR_OTHER) {
                q_log(LOG_DEBUG, "wait close: connection gracefully closed on socket %zu (%s:%s)",
                      NETW_SOCK_PRINT(netw), ip, port);
            } else {
                char *text = netw_system_error_text(err);
                q_log(LOG_ERR, "read returned error %d when closing socket %zu (%s:%s): %s", err, NETW_SOCK_PRINT(netw),
                      ip, port, text ? text : "NULL");
                free(text);
            }
            return;
        }
    }
}

// Takes the record apart in dependency order: threads, pools, engine, TLS, socket, then memory and
// locks. The caller's pointer is set to NULL at the end, and no other thread may use the record
// after that.
int netw_close(NETWORK **netw) {
    q_assert(netw && (*netw), return FALSE);
    NETWORK *n = *netw;

    int engine_started = 0;
    pthread_mutex_lock(&n->eventbolt);
    engine_started = n->threaded_engine_status == NETW_THR_ENGINE_STARTED;
    pthread_mutex_unlock(&n->eventbolt);

    // close_wait_threads starts at -1, so this wait happens only when NETW_OPT_THREAD_WAIT was
    // given a positive number of seconds.
    if (n->close_wait_threads > 0 && engine_started) {
        for (int i = 0; i < n->close_wait_threads * 10; i++) {
            // The i > 0 test forces at least one 100 ms pause before a count of zero is believed.
            // A setting of 3 allows 30 turns, about 3 seconds.
            if (running_threads(n) < 1 && i > 0) break;
            usleep(100000);
        }
        int still = running_threads(n);
        if (still > 0) {
            int st = 0;
            netw_get_state(n, &st, NULL);
            const char *name = netw_state_to_str(st);
            q_log(LOG_ERR, "netw %zu: %d threads are still running after %d seconds, netw is in state %s (%u)",
                  NETW_SOCK_PRINT(n), still, n->close_wait_threads, name ? name : "NULL", (unsigned)st);
        }
    }

    /* Leave every pool first (taking the next node before each removal,
     * which unlinks the current one), then stop a running engine. */
    if (n->pools) {
        for (LIST_NODE *node = n->pools->start, *next = NULL; node; node = next) {
            next = node->next;
            netw_pool_remove((NETWORK_POOL *)node->item_ptr, n);
        }
        list_destroy(&n->pools);
    }
    // Comes before the TLS and socket steps because the engine's threads use both. It relies on
    // the status read at the top, not on a fresh one.
    if (engine_started) netw_stop_thr_engine(n);

    // Counted again after the engine stop; the result decides how the TLS close is logged and
    // which directions are shut.
    int threads = running_threads(n);

    if (n->link.sock != INVALID_SOCKET) {
        if (n->crypto_algo == NETW_ENCRYPT_OPENSSL) {
            if (!n->ssl) {
                if (n->mode == NETW_SERVER)
                    q_log(LOG_DEBUG, "listening socket %zu has no SSL handle (expected)", NETW_SOCK_PRINT(n));
                else
                    q_log(LOG_ERR, "SSL handle of socket %zu was already NULL", NETW_SOCK_PRINT(n));
            } else {
                close_tls(n, threads);
            }
        }
        /* With threads still running, shut both directions so a blocked
         * receive wakes up instead of reading from a reused descriptor. */
        shutdown(n->link.sock, threads > 0 ? SHUT_RDWR : SHUT_WR);
        // Runs after the shutdown above, so the peer has been told that no more data comes and can
        // finish and close while we read its remaining bytes.
        if (n->close_drain > 0) close_drain(n);
        close(n->link.sock);
        q_log(LOG_DEBUG, "socket %zu closed", NETW_SOCK_PRINT(n));
        n->link.sock = INVALID_SOCKET;
    } else if (n->ssl) {
        // With no socket there is nowhere to send a close_notify, so the handle is simply freed.
        SSL_free(n->ssl);
        n->ssl = NULL;
    }

    if (n->ctx) {
        SSL_CTX_free(n->ctx);
        n->ctx = NULL;
    }
    // Released after the SSL handle and the context, since the handshake callbacks attached to
    // them work from this selection.
    if (n->sni_sel) {
        for (size_t i = 0; i < n->sni_sel->alpn_count; i++)
            free(n->sni_sel->alpn_protos[i]);
        free(n->sni_sel->alpn_protos);
        free(n->sni_sel);
        n->sni_sel = NULL;
    }
    free(n->key_file);
    free(n->cert_file);
    free(n->link.ip);
    free(n->link.port);
    if (n->link.addresses) freeaddrinfo(n->link.addresses);
    // Must precede the mutex destruction below, because netw_set locks sendbolt, recvbolt and
    // eventbolt.
    netw_set(n, NETW_DESTROY_RECVBUF | NETW_DESTROY_SENDBUF);
    pthread_mutex_destroy(&n->recvbolt);
    pthread_mutex_destroy(&n->sendbolt);
    pthread_mutex_destroy(&n->eventbolt);
    pthread_mutex_destroy(&n->errorbolt);
    pthread_mutex_destroy(&n->sslbolt);
    sem_destroy(&n->send_blocker);
    free(n);
    *netw = NULL;
    return TRUE;
}

/* The record's blocking byte fields take a size_t; the plain blocking pair
 * takes 32-bit counts, so larger requests go through in pieces. */
static int64_t plain_send_adapter(NETWORK *netw, const char *buf, size_t n) {
    // The do loop runs at least once, so a request for 0 bytes still reaches send_data and returns
    // its verdict. For 3 GiB the pieces are 0x7FFFFFFF bytes and then the rest, provided each call
    // moves all it was given.
    size_t done = 0;
    do {
        uint32_t part = (uint32_t)((n - done) > 0x7FFFFFFFu ? 0x7FFFFFFFu : (n - done));
        int64_t r = send_data(netw, buf ? buf + done : NULL, part);
        // A failure in a later piece returns the error code alone; the count of bytes already sent
        // is not reported.
        if (r < 0) return r;
        done += (size_t)r;
    } while (done < n);
    return (int64_t)done;
}

int64_t _netw_plain_recv(NETWORK *netw, char *buf, size_t n) {
    size_t done = 0;
    do {
        uint32_t part = (uint32_t)((n - done) > 0x7FFFFFFFu ? 0x7FFFFFFFu : (n - done));
        int64_t r = recv_data(netw, buf ? buf + done : NULL, part);
        // Unlike the sending side, 0 also ends the loop and is returned as it is, even when
        // earlier pieces had filled part of buf.
        if (r <= 0) return r;
        done += (size_t)r;
    } while (done < n);
    return (int64_t)done;
}

// Switches all four byte functions together, so callers going through the record's pointers need
// not know about TLS. Setting crypto_algo also makes netw_close take its TLS path; the SSL handle
// itself is not created here.
void _netw_use_tls_io(NETWORK *netw) {
    netw->crypto_algo = NETW_ENCRYPT_OPENSSL;
    netw->send_data = send_ssl_data;
    netw->recv_data = recv_ssl_data;
    netw->send_data_once = send_ssl_data_once;
    netw->recv_data_once = recv_ssl_data_once;
}

// Never returns a null pointer: a code of 0 or one without a known reason gives the text "NULL",
// so the result can go straight into a %s.
const char *_netw_ssl_reason(unsigned long err) {
    const char *r = err ? ERR_reason_error_string(err) : NULL;
    return r ? r : "NULL";
}
