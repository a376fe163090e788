/* Connecting: a non-blocking connect polled by the caller, the blocking
 * connect family with an optional time-out and TLS, and adopting a socket
 * that is already connected. */
#include "q_network_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include <openssl/err.h>

#include "q_platform_net.h"
#include "q_time.h"

/* The process-wide abort callback: guarded so a program may change it while
 * another thread is in a timed connect. */
static std::mutex abort_lock;
// The callback and its data form one pair: both are written and read under abort_lock, so a
// connect cannot call a new function with the old data.
static int (*abort_cb)(void *) = NULL;
static void *abort_data = NULL;

// Passing NULL as cb takes the callback away, since abort_asked treats NULL as nothing registered.
// A timed connect already waiting sees the change when it next asks, because the pair is read
// afresh on each pass of its loop.
void netw_set_connect_abort_cb(int (*cb)(void *user_data), void *user_data) {
    std::lock_guard<std::mutex> g(abort_lock);
    abort_cb = cb;
    abort_data = user_data;
}

/* 1 when a registered callback asks to abandon; *registered tells whether
 * there is one. */
static int abort_asked(int *registered) {
    int (*cb)(void *);
    void *data;
    {
        // The pair is copied under the lock and called after its release: std::mutex is not
        // recursive, so a callback that itself calls netw_set_connect_abort_cb would otherwise
        // deadlock. It also means that a callback replaced at this moment may still run once more
        // with its old data.
        std::lock_guard<std::mutex> g(abort_lock);
        cb = abort_cb;
        data = abort_data;
    }
    *registered = cb != NULL;
    return cb && cb(data) != 0;
}

static void set_hints(NETWORK *netw, int ip_version) {
    memset(&netw->link.hints, 0, sizeof(netw->link.hints));
    // An ip_version of 1 asks for IPv4 addresses, 2 for IPv6, and any other value, 0 included,
    // leaves both families in the list.
    netw->link.hints.ai_family = ip_version == 1 ? AF_INET : ip_version == 2 ? AF_INET6 : AF_UNSPEC;
    // Naming the socket type keeps getaddrinfo from listing the same address several times, once
    // per type.
    netw->link.hints.ai_socktype = SOCK_STREAM;
    netw->link.hints.ai_protocol = IPPROTO_TCP;
    /* A client resolves the peer's address: no AI_PASSIVE. */
    netw->link.hints.ai_flags = 0;
}

static void close_sock(NETWORK *netw) {
    if (netw->link.sock != INVALID_SOCKET) close(netw->link.sock);
    // The field must not keep a closed descriptor: the number may soon belong to another file, and
    // a second call here would close that one.
    netw->link.sock = INVALID_SOCKET;
}

/* Writes the numeric address of entry into the record's ip buffer. */
static int store_peer_ip(NETWORK *netw, struct addrinfo *entry) {
    // The ip buffer must already hold NETW_IP_SIZE bytes; both connect paths allocate it before
    // they get here. A NULL from inet_ntop becomes 0, with the cause left in errno.
    return inet_ntop(entry->ai_family, netw_get_in_addr(entry->ai_addr), netw->link.ip, NETW_IP_SIZE) != NULL;
}

static int connect_retrying(int sock, const struct sockaddr *addr, socklen_t len) {
    int r = connect(sock, addr, len);
    /* An interrupted connect goes on in the background: calling connect
     * again would fail with EALREADY, so report it as under way. */
    if (r != 0 && errno == EINTR) errno = EINPROGRESS;
    // errno is part of the result: callers hand it to q_net_connect_pending, so no other call may
    // come in between.
    return r;
}

// Tries the list from next_address on, that entry included, until a connect succeeds or gets under
// way. On a return of 1 next_address still points at the entry in use, which netw_connect_check
// needs for the peer's IP. After a failed connect the caller must step past that entry first, or
// the same address is tried again. A return of 0 means the list is used up.
int _netw_connect_next_addr(NETWORK *netw) {
    q_assert(netw, return 0);
    for (; netw->link.next_address; netw->link.next_address = netw->link.next_address->ai_next) {
        struct addrinfo *e = netw->link.next_address;
        int sock = q_net_socket(e->ai_family, e->ai_socktype, e->ai_protocol);
        // An address family this machine cannot open a socket for, such as IPv6 when it is
        // disabled, just moves on to the next entry.
        if (sock < 0) continue;
        netw->link.sock = sock;
        if (netw_set_blocking(netw, 0)) {
            // Immediate success and a pending connect are reported alike: a connected socket is
            // writable, so the next netw_connect_check finds it done.
            if (connect_retrying(sock, e->ai_addr, e->ai_addrlen) == 0 || q_net_connect_pending(errno)) return 1;
        }
        close_sock(netw);
    }
    return 0;
}

// A return of 1 means that a connect was started, not that it is complete: the caller then repeats
// netw_connect_check for as long as it returns -11. When a step fails after the record is made,
// the record is closed here.
int netw_connect_nonblock(NETWORK **netw, const char *host, const char *port, int ip_version) {
    q_assert(netw, return 0);
    if (*netw) {
        q_log(LOG_ERR, "netw_connect_nonblock: pass an empty NETWORK* (got a non-NULL one)");
        return 0;
    }
    *netw = netw_new((size_t)-1, (size_t)-1);
    q_assert(*netw, return 0);
    NETWORK *n = *netw;
    if (!_netw_ensure_started()) {
        q_log(LOG_ERR, "netw_connect_nonblock: unable to load WSA");
        netw_close(netw);
        return 0;
    }
    set_hints(n, ip_version);
    q_calloc(n->link.ip, char, NETW_IP_SIZE);
    if (!n->link.ip) {
        netw_close(netw);
        return 0;
    }
    int rc = getaddrinfo(host, port, &n->link.hints, &n->link.addresses);
    if (rc != 0) {
        char *text = q_net_gai_strerror(rc);
        NETW_PUSH_LOG(n, LOG_ERR, "netw_connect_nonblock resolve %s:%s: %s", host ? host : "NULL", port ? port : "NULL",
                      text ? text : "NULL");
        free(text);
        // getaddrinfo need not set the list when it fails, so the field gets a known value before
        // the record is closed.
        n->link.addresses = NULL;
        netw_close(netw);
        return 0;
    }
    // next_address walks the list while addresses keeps its head. The list has to stay allocated
    // while the caller is polling, since a later check may move on to another entry.
    n->link.next_address = n->link.addresses;
    n->link.port = strdup(port ? port : "");
    if (!n->link.port) {
        q_assert(n->link.port, (void)0);
        netw_close(netw);
        return 0;
    }
    if (!_netw_connect_next_addr(n)) {
        NETW_PUSH_LOG(n, LOG_ERR, "netw_connect_nonblock: could not initiate connect to %s:%s", host ? host : "NULL",
                      port ? port : "NULL");
        netw_close(netw);
        return 0;
    }
    return 1;
}

// Returns 1 when connected, -11 while still waiting and 0 when no address is left. With two
// addresses and the first one refused, the call that learns of it starts the second and returns
// -11; a later call reports how the second went.
int netw_connect_check(NETWORK *netw) {
    q_assert(netw, return 0);
    if (netw->link.sock == INVALID_SOCKET) return 0;
    int ready = q_net_poll_one(netw->link.sock, 1, 0);
    if (ready == 0) return -11;
    // An interrupted poll says nothing about the connect, so the caller is told to ask again.
    if (ready < 0) return errno == EINTR ? -11 : 0;
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    // A finished connect makes the socket writable whether it worked or not; SO_ERROR tells which.
    // If the query itself fails, its errno stands in for the connect's error.
    if (getsockopt(netw->link.sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) {
        char *text = netw_system_error_text(so_error);
        q_log(LOG_INFO, "netw_connect_check: connect failed on an address: %s", text ? text : "NULL");
        free(text);
        close_sock(netw);
        // _netw_connect_next_addr starts with the entry it is given, so the failed one is skipped
        // here.
        if (netw->link.next_address) netw->link.next_address = netw->link.next_address->ai_next;
        return _netw_connect_next_addr(netw) ? -11 : 0;
    }
    if (!netw->link.next_address || !store_peer_ip(netw, netw->link.next_address))
        q_log(LOG_ERR, "netw_connect_check: inet_ntop failed on socket %zu", NETW_SOCK_PRINT(netw));
    pthread_mutex_lock(&netw->eventbolt);
    netw->mode = NETW_CLIENT;
    _netw_state_store(netw, NETW_RUN);
    netw->threaded_engine_status = NETW_THR_ENGINE_STOPPED;
    pthread_mutex_unlock(&netw->eventbolt);
    return 1;
}

// Connects sock to one entry and returns 0, or -1 with the reason in errno. A failed socket is
// left open for the caller to close. With a timeout_ms of 0 or less, or when the socket cannot be
// made non-blocking, the plain blocking connect is used, which neither the time-out nor the abort
// callback cuts short.
int _netw_connect_timeout(NETWORK *netw, NETW_SOCKET sock, struct addrinfo *entry, int timeout_ms) {
    (void)netw;
    if (timeout_ms <= 0 || q_net_set_nonblocking(sock, 1) != 0) {
        int r = connect(sock, entry->ai_addr, entry->ai_addrlen);
        if (r != 0 && errno == EINTR) {
            /* The connect goes on: wait for its outcome. */
            for (;;) {
                int w = q_net_poll_one(sock, 1, -1);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return -1;
                int so_error = 0;
                socklen_t len = sizeof(so_error);
                if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
                    errno = so_error ? so_error : errno;
                    return -1;
                }
                return 0;
            }
        }
        return r;
    }
    int result = -1;
    if (connect_retrying(sock, entry->ai_addr, entry->ai_addrlen) == 0) {
        result = 0;
    } else if (q_net_connect_pending(errno)) {
        // Widened before the multiplication: as an int, time-outs above 2147483 ms, about 35
        // minutes, would overflow.
        int64_t remaining_us = (int64_t)timeout_ms * 1000;
        Q_TIMER timer;
        start_HiTimer(&timer);
        for (;;) {
            int registered = 0;
            if (abort_asked(&registered)) {
                errno = ECANCELED;
                break;
            }
            // With a callback registered the wait is cut into slices of at most 100 ms so that it
            // is asked regularly: 250 ms left are waited as about 100, 100 and 50. Without one, a
            // single poll can cover all the time left.
            int64_t wait_us = registered && remaining_us > 100000 ? 100000 : remaining_us;
            // The poll counts in milliseconds, so the rest is rounded up: 400 us give (400 + 999)
            // / 1000 = 1 ms. Rounded down they would give 0, and the loop would spin until the
            // time ran out.
            int w = q_net_poll_one(sock, 1, (int)((wait_us + 999) / 1000));
            if (w > 0) {
                int so_error = 0;
                socklen_t len = sizeof(so_error);
                if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) break;
                if (so_error != 0) {
                    errno = so_error;
                    break;
                }
                result = 0;
                break;
            }
            if (w < 0 && errno != EINTR) break;
            remaining_us -= get_usec(&timer);
            if (remaining_us <= 0) {
                errno = ETIMEDOUT;
                break;
            }
        }
    }
    // Callers read errno to log why the connect failed, and restoring the socket mode may change
    // it.
    int saved = errno;
    q_net_set_nonblocking(sock, 0);
    errno = saved;
    return result;
}

// The pointer returned is the same record as *netw, not a second one. A record already in *netw is
// refused, since overwriting the pointer would lose it.
NETWORK *_netw_new_outgoing(NETWORK **netw, size_t send_limit, size_t recv_limit) {
    q_assert(netw, return NULL);
    if (*netw) {
        q_log(LOG_ERR, "Unable to allocate (*netw), already existing. You must use empty NETWORK *structs.");
        return NULL;
    }
    *netw = netw_new(send_limit, recv_limit);
    q_assert(*netw, return NULL);
    if (!_netw_ensure_started()) {
        q_log(LOG_ERR, "Unable to load WSA dll's");
        netw_close(netw);
        return NULL;
    }
    return *netw;
}

// Resolves, connects to the first address that answers, notes the peer's IP and port, and does the
// TLS handshake before the record is marked as running. Each failure after the record exists
// closes it and returns FALSE.
int netw_connect_ex_to(NETWORK **netw, const char *host, const char *port, size_t send_limit, size_t recv_limit,
                       int ip_version, const char *key_file, const char *cert_file, int timeout_ms) {
    NETWORK *n = _netw_new_outgoing(netw, send_limit, recv_limit);
    if (!n) return FALSE;
    const char *h = host ? host : "NULL";
    const char *p = port ? port : "NULL";
    set_hints(n, ip_version);
    int rc = getaddrinfo(host, port, &n->link.hints, &n->link.addresses);
    if (rc != 0) {
        char *text = q_net_gai_strerror(rc);
        NETW_PUSH_LOG(n, LOG_ERR, "Error when resolving %s:%s getaddrinfo: %s", h, p, text ? text : "NULL");
        _netw_push_thread_error("DNS resolution failed for %s:%s: %s", h, p, text ? text : "NULL");
        free(text);
        n->link.addresses = NULL;
        netw_close(netw);
        return FALSE;
    }
    q_calloc(n->link.ip, char, NETW_IP_SIZE);
    if (!n->link.ip) {
        netw_close(netw);
        return FALSE;
    }

    Q_TIMER timer;
    // Started after the name lookup, so time spent resolving is not taken from the handshake's
    // share.
    start_HiTimer(&timer);
    struct addrinfo *e;
    for (e = n->link.addresses; e; e = e->ai_next) {
        int sock = q_net_socket(e->ai_family, e->ai_socktype, e->ai_protocol);
        if (sock < 0) {
            char *text = netw_system_error_text(errno);
            q_log(LOG_ERR, "Error while trying to make a socket: %s", text ? text : "NULL");
            free(text);
            continue;
        }
        n->link.sock = sock;
        // Leaving the loop here keeps e on the connected entry, whose address is stored below; an
        // e of NULL after the loop means that none worked.
        if (_netw_connect_timeout(n, sock, e, timeout_ms) == 0) break;
        // The text is fetched before close_sock, because close may overwrite errno.
        char *text = netw_system_error_text(errno);
        q_log(LOG_INFO, "connecting to %s:%s : %s", h, p, text ? text : "NULL");
        free(text);
        close_sock(n);
    }
    if (!e) {
        NETW_PUSH_LOG(n, LOG_ERR, "Couldn't connect to %s:%s : no address succeeded", h, p);
        _netw_push_thread_error("TCP connect failed for %s:%s: no address succeeded", h, p);
        netw_close(netw);
        return FALSE;
    }
    if (!store_peer_ip(n, e)) {
        char *text = netw_system_error_text(errno);
        q_log(LOG_ERR, "inet_ntop: %p , %s", (void *)e, text ? text : "NULL");
        free(text);
    }
    n->link.port = strdup(port ? port : "");
    if (!n->link.port) {
        q_assert(n->link.port, (void)0);
        netw_close(netw);
        return FALSE;
    }

    if (key_file && cert_file) {
        if (!netw_set_crypto(n, key_file, cert_file)) {
            q_log(LOG_ERR, "couldn't initialize SSL !");
            _netw_push_thread_error("SSL initialization failed");
            netw_close(netw);
            return FALSE;
        }
        n->ssl = SSL_new(n->ctx);
        int ok = n->ssl != NULL;
        if (ok) {
            SSL_set_fd(n->ssl, n->link.sock);
            /* The context made from the caller's own files verifies nothing;
             * as a client this connection still checks the server it asked
             * for against the system's trust store. */
            SSL_set_verify(n->ssl, SSL_VERIFY_PEER, NULL);
            ok = _netw_ssl_set_expected_peer(n, host, "netw_connect_ex_to");
        }
        if (ok) {
            /* The handshake shares the connect's time budget. */
            int left_ms = 0;
            if (timeout_ms > 0) {
                // With a timeout_ms of 5000 and 1200 ms spent connecting, 3800 are left. The floor
                // of 1 matters because 0 is what this function passes when there is no time-out at
                // all.
                left_ms = timeout_ms - (int)get_msec(&timer);
                if (left_ms < 1) left_ms = 1;
            }
            ok = _netw_ssl_blocking_handshake(n, 1, left_ms);
        }
        if (!ok) {
            q_log(LOG_ERR, "SSL Handshake error !");
            netw_push_error(n, "SSL handshake failed for %s:%s", n->link.ip, n->link.port);
            _netw_push_thread_error("SSL handshake failed for %s:%s", n->link.ip, n->link.port);
            netw_ssl_print_errors(n->link.sock);
            netw_close(netw);
            return FALSE;
        }
        q_log(LOG_DEBUG, "SSL-Connected to %s:%s", n->link.ip, n->link.port);
    } else {
        q_log(LOG_DEBUG, "Connected to %s:%s", n->link.ip, n->link.port);
    }
    netw_set(n, NETW_CLIENT | NETW_RUN | NETW_THR_ENGINE_STOPPED);
    return TRUE;
}

int netw_connect_ex(NETWORK **netw, const char *host, const char *port, size_t send_limit, size_t recv_limit,
                    int ip_version, const char *key_file, const char *cert_file) {
    return netw_connect_ex_to(netw, host, port, send_limit, recv_limit, ip_version, key_file, cert_file, 0);
}

int netw_connect(NETWORK **netw, const char *host, const char *port, int ip_version) {
    q_log(LOG_INFO, "Trying to connect to %s : %s", host ? host : "NULL", port ? port : "NULL");
    return netw_connect_ex_to(netw, host, port, (size_t)-1, (size_t)-1, ip_version, NULL, NULL, 0);
}

int netw_ssl_connect(NETWORK **netw, const char *host, const char *port, int ip_version, const char *key_file,
                     const char *cert_file) {
    q_log(LOG_INFO, "Trying to connect to %s : %s", host ? host : "NULL", port ? port : "NULL");
    return netw_connect_ex_to(netw, host, port, (size_t)-1, (size_t)-1, ip_version, key_file, cert_file, 0);
}

int netw_connect_to(NETWORK **netw, const char *host, const char *port, int ip_version, int timeout_ms) {
    q_log(LOG_INFO, "Trying to connect to %s : %s (connect timeout %d ms)", host ? host : "NULL", port ? port : "NULL",
          timeout_ms);
    return netw_connect_ex_to(netw, host, port, (size_t)-1, (size_t)-1, ip_version, NULL, NULL, timeout_ms);
}

// Connects in plain mode first and then turns the connection into TLS through
// netw_ssl_start_client, so no key or certificate file is needed. The timeout_ms goes to the TCP
// connect.
int netw_ssl_connect_client_to(NETWORK **netw, const char *host, const char *port, int ip_version, int timeout_ms) {
    q_assert(netw, return FALSE);
    if (*netw) {
        q_log(LOG_ERR, "Unable to allocate (*netw), already existing. You must use empty NETWORK *structs.");
        return FALSE;
    }
    if (!netw_connect_ex_to(netw, host, port, (size_t)-1, (size_t)-1, ip_version, NULL, NULL, timeout_ms)) return FALSE;
    // When TLS cannot be started the connection is closed, so the caller is not left with a plain
    // one in its place.
    if (!netw_ssl_start_client(*netw)) {
        netw_close(netw);
        return FALSE;
    }
    return TRUE;
}

int netw_ssl_connect_client(NETWORK **netw, const char *host, const char *port, int ip_version) {
    return netw_ssl_connect_client_to(netw, host, port, ip_version, 0);
}

// Wraps a socket that the caller has already connected; nothing is sent or resolved here, and ip
// and port are kept as text only. When the call is refused before the record is made, sock is left
// untouched and stays with the caller.
int netw_adopt_client_fd(NETWORK **netw, NETW_SOCKET sock, const char *ip, const char *port) {
    q_assert(netw, return FALSE);
    if (*netw) {
        q_log(LOG_ERR, "netw_adopt_client_fd: target NETWORK must be empty");
        return FALSE;
    }
    if (sock == INVALID_SOCKET) {
        q_log(LOG_ERR, "netw_adopt_client_fd: invalid socket");
        return FALSE;
    }
    if (!_netw_ensure_started()) {
        q_log(LOG_ERR, "netw_adopt_client_fd: unable to load WSA dll's");
        return FALSE;
    }
    *netw = netw_new((size_t)-1, (size_t)-1);
    q_assert(netw && (*netw), return FALSE);
    NETWORK *n = *netw;
    n->link.sock = sock;
    // A NULL ip or port is stored as an empty string, so a NULL field after these two lines can
    // only mean that strdup failed.
    n->link.ip = strdup(ip ? ip : "");
    n->link.port = strdup(port ? port : "");
    if (!n->link.ip || !n->link.port) {
        netw_close(netw);
        return FALSE;
    }
    pthread_mutex_lock(&n->eventbolt);
    n->mode = NETW_CLIENT;
    _netw_state_store(n, NETW_RUN);
    n->threaded_engine_status = NETW_THR_ENGINE_STOPPED;
    pthread_mutex_unlock(&n->eventbolt);
    q_log(LOG_DEBUG, "netw_adopt_client_fd: adopted socket %d for %s:%s", sock, n->link.ip, n->link.port);
    return TRUE;
}
