/* The server side of the network module: listening sockets, the accept
 * family with the optional TLS handshake of the accepted connection, and UDP
 * sockets with their datagram functions. */
#include "q_network_listen.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <openssl/err.h>

#include "q_network_internal.h"
#include "q_platform_net.h"
#include "q_time.h"

// Builds network records around sockets in three ways: bound (listening or UDP), accepted from a
// listener, and connected UDP. Bound sockets go through new_bound, which resolves the address,
// binds the first usable entry and records the ip and port; the public functions then add listen()
// or the datagram functions. Accepts go through accept_plain, after which the TLS variants run a
// handshake on the new record. Errors met while a record is being built close it, so a caller gets
// either a usable record or nothing. The run state is set near the end, once the socket is ready
// for use.
static void set_hints(NETWORK *netw, int ip_version, int udp, int passive) {
    memset(&netw->link.hints, 0, sizeof(netw->link.hints));
    netw->link.hints.ai_family = ip_version == 1 ? AF_INET : ip_version == 2 ? AF_INET6 : AF_UNSPEC;
    netw->link.hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
    netw->link.hints.ai_protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
    netw->link.hints.ai_flags = passive ? AI_PASSIVE : 0;
}

// Resetting the field after close() matters because descriptor numbers are reused: a second close
// through a stale value could hit an unrelated socket. It also lets the bind and connect loops try
// the next address on the same record.
static void close_sock(NETWORK *netw) {
    if (netw->link.sock != INVALID_SOCKET) close(netw->link.sock);
    netw->link.sock = INVALID_SOCKET;
}

/* A socket made as the no-inherit flag asks (the platform layer always sets
 * close-on-exec, which is the safe reading of either setting). */
static int make_socket(const struct addrinfo *e) { return q_net_socket(e->ai_family, e->ai_socktype, e->ai_protocol); }

/* Port of a bound or peer socket address as decimal text; 0 for other
 * families. */
static unsigned port_of(const struct sockaddr *sa) {
    // Ports sit in network byte order inside the address, so ntohs is needed before the number can
    // be printed.
    if (sa->sa_family == AF_INET) return ntohs(((const struct sockaddr_in *)sa)->sin_port);
    if (sa->sa_family == AF_INET6) return ntohs(((const struct sockaddr_in6 *)sa)->sin6_port);
    return 0;
}

/* After a bind to port "0" the record names the port it really got. */
static int store_bound_port(NETWORK *netw) {
    // sockaddr_storage is large enough for both IPv4 and IPv6, so the family need not be known
    // before the call.
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(netw->link.sock, (struct sockaddr *)&ss, &len) != 0) return FALSE;
    char text[16];
    snprintf(text, sizeof(text), "%u", port_of((struct sockaddr *)&ss));
    // The copy is made before the old text is freed, so a failed strdup leaves link.port holding
    // its earlier value instead of a dangling pointer.
    char *copy = strdup(text);
    if (!copy) return FALSE;
    free(netw->link.port);
    netw->link.port = copy;
    return TRUE;
}

/* Binds the first resolved entry that takes it; TRUE with link.sock set. */
static int bind_first(NETWORK *netw, const char *port, int udp) {
    // Entries are tried in the order getaddrinfo returned them. A socket or bind failure is
    // reported and the loop moves on, so an unusable IPv6 entry does not prevent a later IPv4 one
    // from being bound.
    for (struct addrinfo *e = netw->link.addresses; e; e = e->ai_next) {
        int sock = make_socket(e);
        if (sock < 0) {
            char *text = netw_system_error_text(errno);
            q_log(LOG_ERR,
                  udp ? "Error while trying to make a UDP socket: %s" : "Error while trying to make a socket: %s",
                  text ? text : "NULL");
            free(text);
            continue;
        }
        netw->link.sock = sock;
        /* Linux would otherwise take IPv4 too on an IPv6 wildcard. */
        if (e->ai_family == AF_INET6) q_net_set_v6only(sock, 1);
        if (bind(sock, e->ai_addr, e->ai_addrlen) == 0) return TRUE;
        // The error text is taken before close_sock runs, since close() may change errno.
        char *text = netw_system_error_text(errno);
        NETW_PUSH_LOG(
            netw, LOG_ERR,
            udp ? "Error from bind() on UDP port %s neterrno: %s" : "Error from bind() on port %s neterrno: %s", port,
            text ? text : "NULL");
        free(text);
        close_sock(netw);
    }
    return FALSE;
}

/* Steps shared by listening and UDP binding: a new record, the resolution
 * and the first bind. On failure *netw is closed and NULL. */
static int new_bound(NETWORK **netw, const char *addr, const char *port, int ip_version, int udp) {
    q_assert(netw, return FALSE);
    q_assert(port, return FALSE);
    // A non-NULL *netw is refused and left untouched; overwriting it would lose the caller's
    // existing record.
    if (*netw) {
        q_log(LOG_ERR, "Cannot use an allocated network. Please pass a NULL network to modify");
        return FALSE;
    }
    if (!_netw_ensure_started()) {
        q_log(LOG_ERR, "Unable to load WSA dll's");
        return FALSE;
    }
    *netw = netw_new((size_t)-1, (size_t)-1);
    q_assert((*netw), return FALSE);
    NETWORK *n = *netw;
    n->link.port = strdup(port);
    if (!n->link.port) {
        netw_close(netw);
        return FALSE;
    }
    // Without an address the passive flag makes getaddrinfo return the wildcard address; with one,
    // the flag is left out.
    set_hints(n, ip_version, udp, addr == NULL);
    int rc = getaddrinfo(addr, port, &n->link.hints, &n->link.addresses);
    if (rc != 0) {
        char *text = q_net_gai_strerror(rc);
        NETW_PUSH_LOG(n, LOG_ERR, "Error when resolving %s:%s getaddrinfo: %s", addr ? addr : "NULL", port,
                      text ? text : "NULL");
        free(text);
        // A failed lookup yields no list, so the field is cleared before netw_close sees the
        // record.
        n->link.addresses = NULL;
        netw_close(netw);
        return FALSE;
    }
    if (!bind_first(n, port, udp)) {
        NETW_PUSH_LOG(
            n, LOG_ERR,
            udp ? "Couldn't get a socket for UDP binding on port %s" : "Couldn't get a socket for listening on port %s",
            port);
        netw_close(netw);
        return FALSE;
    }
    q_calloc(n->link.ip, char, NETW_IP_SIZE);
    if (!n->link.ip) {
        q_log(LOG_ERR, "Error allocating 64 bytes for ip");
        netw_close(netw);
        return FALSE;
    }
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    // The address is read back from the socket, not taken from addr, so a host name or a NULL addr
    // still ends up as a numeric ip. A failure here is logged without undoing the bind.
    if (getsockname(n->link.sock, (struct sockaddr *)&ss, &len) != 0 ||
        !inet_ntop(ss.ss_family, netw_get_in_addr((struct sockaddr *)&ss), n->link.ip, NETW_IP_SIZE)) {
        char *text = netw_system_error_text(errno);
        q_log(LOG_ERR, "inet_ntop: %p , %s", (void *)n->link.ip, text ? text : "NULL");
        free(text);
    }
    // Only the text "0" asks for a kernel-chosen port. If the kernel picks 40123, link.port
    // changes from "0" to "40123"; other port texts are kept as the caller gave them.
    if (strcmp(port, "0") == 0 && !store_bound_port(n))
        q_log(LOG_ERR, "could not read the bound port of socket %zu", NETW_SOCK_PRINT(n));
    return TRUE;
}

// new_bound does everything up to the bind, and on failure it has already closed the record, so
// this function has only the listen() error to clean up after.
int netw_make_listening(NETWORK **netw, const char *addr, const char *port, int backlog, int ip_version) {
    if (!new_bound(netw, addr, port, ip_version, 0)) return FALSE;
    NETWORK *n = *netw;
    if (listen(n->link.sock, backlog) != 0) {
        char *text = netw_system_error_text(errno);
        NETW_PUSH_LOG(n, LOG_ERR, "listen() failed on port %s: %s", port, text ? text : "NULL");
        free(text);
        netw_close(netw);
        return FALSE;
    }
    netw_set(n, NETW_SERVER | NETW_RUN | NETW_THR_ENGINE_STOPPED);
    return TRUE;
}

/* ---- accepting ---- */

NETW_SOCKET _netw_accept(NETW_SOCKET listener, struct sockaddr *address, socklen_t *address_len) {
    // accept4 sets close-on-exec in the same call that creates the descriptor, leaving no gap in
    // which a concurrent fork and exec could inherit it.
    int flags = netw_get_sock_no_inherit() ? SOCK_CLOEXEC : 0;
    for (;;) {
        int sock = accept4(listener, address, address_len, flags);
        // Only an interrupted call is retried. Other errors, would-block included, go back to the
        // caller with errno intact.
        if (sock >= 0 || errno != EINTR) return sock;
    }
}

/* Waits for the listener to become readable for at most wait_ms, resuming
 * after signals. 1 ready, 0 nothing came, -1 poll failed (errno set). */
static int wait_readable(NETW_SOCKET sock, int wait_ms) {
    Q_TIMER timer;
    start_HiTimer(&timer);
    int64_t elapsed_us = 0;
    for (;;) {
        // The remaining time is recomputed on every round, so repeated signals cannot stretch the
        // wait. With wait_ms 500 and 120300 us elapsed, 120 ms are subtracted and the next poll
        // gets 380.
        int left = wait_ms - (int)(elapsed_us / 1000);
        if (left <= 0) return 0;
        int r = q_net_poll_one(sock, 0, left);
        if (r >= 0) return r;
        if (errno != EINTR) return -1;
        // The readings are summed, which requires get_usec to return the time since its previous
        // call and not since the timer started.
        elapsed_us += get_usec(&timer);
    }
}

/* Sets the listener's mode for the accept calls that follow, when needed. */
static void set_listener_blocking(NETWORK *from, int blocking) {
    if (from->link.is_blocking == blocking) return;
    // The stored mode changes only when the system call succeeded, so a failed switch is tried
    // again at the next accept.
    if (q_net_set_nonblocking(from->link.sock, blocking ? 0 : 1) == 0) from->link.is_blocking = blocking;
}

/* The plain part of an accept: waits as wait_ms says, accepts and fills the
 * new record. NULL (record closed, *err set) on failure. */
static NETWORK *accept_plain(NETWORK *from, size_t send_limit, size_t recv_limit, int wait_ms, int *err) {
    NETWORK *netw = netw_new(send_limit, recv_limit);
    if (!netw) {
        *err = ENOMEM;
        return NULL;
    }
    socklen_t addr_len = sizeof(netw->link.peer_address);
    struct sockaddr *peer = (struct sockaddr *)&netw->link.peer_address;
    NETW_SOCKET sock = INVALID_SOCKET;
    // This branch switches the listener to non-blocking just for the one accept and then restores
    // it, so link.is_blocking stays correct without being updated.
    if (wait_ms > 0) {
        int ready = wait_readable(from->link.sock, wait_ms);
        if (ready < 0) {
            *err = errno;
            char *text = netw_system_error_text(*err);
            q_log(LOG_DEBUG, "error on select with timeout %ds (%d.%ds), neterrno: %s", wait_ms, wait_ms / 1000,
                  (wait_ms % 1000) * 1000, text ? text : "NULL");
            free(text);
        } else if (ready == 0) {
            *err = EAGAIN;
            q_log(LOG_DEBUG, "No connection waiting on %zu", NETW_SOCK_PRINT(from));
        } else {
            /* The client may reset between poll and accept: a blocking
             * accept would then wait for the next one. */
            int was_blocking = from->link.is_blocking;
            if (was_blocking) q_net_set_nonblocking(from->link.sock, 1);
            sock = _netw_accept(from->link.sock, peer, &addr_len);
            *err = errno;
            // errno was saved before this call because restoring the mode may overwrite it.
            if (was_blocking) q_net_set_nonblocking(from->link.sock, 0);
            if (sock == INVALID_SOCKET) {
                char *text = netw_system_error_text(*err);
                q_log(LOG_DEBUG, "error accepting on %zu, %s", NETW_SOCK_PRINT(from), text ? text : "NULL");
                free(text);
            }
        }
    } else if (wait_ms == -1) {
        set_listener_blocking(from, 0);
        sock = _netw_accept(from->link.sock, peer, &addr_len);
        *err = sock == INVALID_SOCKET ? errno : 0;
        // With no wait, an empty backlog is the normal outcome when polling a listener, so
        // would-block goes back through *err without being logged as an error.
        if (sock == INVALID_SOCKET && q_net_errno_class(*err) != Q_NET_ERR_WOULDBLOCK) {
            char *text = netw_system_error_text(*err);
            q_log(LOG_ERR, "accept returned an invalid socket (%zu), neterrno: %s", (size_t)INVALID_SOCKET,
                  text ? text : "NULL");
            free(text);
        }
    } else {
        if (from->link.is_blocking != 1)
            q_log(LOG_DEBUG, "(default) blocking accept call on socket %zu", NETW_SOCK_PRINT(from));
        // The listener may still be non-blocking from an earlier call with wait_ms -1; without
        // this switch the accept would return at once instead of waiting.
        set_listener_blocking(from, 1);
        sock = _netw_accept(from->link.sock, peer, &addr_len);
        *err = errno;
        if (sock == INVALID_SOCKET) {
            char *text = netw_system_error_text(*err);
            q_log(LOG_DEBUG, "error accepting on socket %zu, %s", NETW_SOCK_PRINT(from), text ? text : "NULL");
            free(text);
        }
    }
    // The waiting and accepting failures meet here with *err already set. From this point on the
    // record owns the socket, so later failures need just netw_close.
    if (sock == INVALID_SOCKET) {
        netw_close(&netw);
        return NULL;
    }
    *err = 0;
    netw->link.sock = sock;
    // The new record starts in blocking mode whatever mode the listener was in, and is_blocking is
    // set to match.
    q_net_set_nonblocking(sock, 0);
    netw->link.is_blocking = 1;
    char port_text[16];
    snprintf(port_text, sizeof(port_text), "%u", port_of(peer));
    netw->link.port = strdup(port_text);
    q_assert(netw->link.port, *err = ENOMEM; netw_close(&netw); return NULL);
    q_calloc(netw->link.ip, char, NETW_IP_SIZE);
    if (!netw->link.ip) {
        q_log(LOG_ERR, "Error allocating 64 bytes for ip");
        *err = ENOMEM;
        netw_close(&netw);
        return NULL;
    }
    // A peer whose address cannot be printed is rejected as EPROTO, unlike in new_bound, where the
    // same failure is merely logged.
    if (!inet_ntop(peer->sa_family, netw_get_in_addr(peer), netw->link.ip, NETW_IP_SIZE)) {
        char *text = netw_system_error_text(errno);
        q_log(LOG_ERR, "inet_ntop: %p , %s", (void *)netw->link.ip, text ? text : "NULL");
        free(text);
        *err = EPROTO;
        netw_close(&netw);
        return NULL;
    }
    netw_setsockopt(netw, NETW_SO_REUSEADDR, 1);
    netw_setsockopt(netw, NETW_SO_KEEPALIVE, 1);
    netw_set(netw, NETW_SERVER | NETW_RUN | NETW_THR_ENGINE_STOPPED);
    q_log(LOG_DEBUG, "Connection accepted from %s:%s socket %zu", netw->link.ip, netw->link.port,
          NETW_SOCK_PRINT(netw));
    return netw;
}

/* The listener's handshake budget: never unbounded. */
static int accept_budget_ms(const NETWORK *from) {
    // Zero and negative settings both fall back to the default, so a listener with 0 gives each
    // handshake 10000 ms while one with 250 gives 250.
    return from->tls_accept_timeout >= 1 ? from->tls_accept_timeout : NETW_TLS_ACCEPT_DEFAULT_MS;
}

/* Runs the server handshake of an accepted record within t milliseconds;
 * 0 done, otherwise EPROTO or ETIMEDOUT. */
static int bounded_server_handshake(NETWORK *netw, int t) {
    // The handshake has to run non-blocking: a silent client would otherwise hold the thread
    // inside a read, where the time budget cannot be checked.
    if (q_net_set_nonblocking(netw->link.sock, 1) != 0) return EPROTO;
    Q_TIMER timer;
    start_HiTimer(&timer);
    // The budget is kept in 64-bit microseconds, since a large t times 1000 would overflow an int.
    int64_t budget_us = (int64_t)t * 1000;
    for (;;) {
        int step = _netw_ssl_handshake_step(netw);
        if (step == 1) {
            // The record was handed over as blocking, so that mode is restored before success is
            // reported. On the failure paths the socket stays non-blocking, and the caller closes
            // it.
            if (q_net_set_nonblocking(netw->link.sock, 0) != 0) return EPROTO;
            q_log(LOG_DEBUG, " socket %zu: SSL connection established", NETW_SOCK_PRINT(netw));
            return 0;
        }
        // The steps -10 and -11 mean the handshake is waiting for the socket to become readable or
        // writable; other results apart from 1 end it as failed.
        if (step != -10 && step != -11) return EPROTO;
        // Time is charged after the step, so a handshake that completes in its last step succeeds
        // even if the budget has just run out.
        budget_us -= get_usec(&timer);
        if (budget_us <= 0) {
            const char *ip = netw->link.ip ? netw->link.ip : "NULL";
            const char *port = netw->link.port ? netw->link.port : "NULL";
            netw_push_error(netw, "TLS handshake timeout (%d ms) from %s:%s", t, ip, port);
            q_log(LOG_ERR, "socket %zu: TLS handshake timeout (%d ms) from %s:%s", NETW_SOCK_PRINT(netw), t, ip, port);
            return ETIMEDOUT;
        }
        // Rounding up keeps a short remainder from becoming a zero timeout and a busy loop: 400 us
        // left gives (400 + 999) / 1000 = 1 ms.
        int r = q_net_poll_one(netw->link.sock, step == -11, (int)((budget_us + 999) / 1000));
        // A poll timeout and an interruption both go round again: one more step is tried, and the
        // budget check then decides whether to stop.
        if (r < 0 && errno != EINTR) return EPROTO;
    }
}

NETWORK *netw_accept_from_ex(NETWORK *from, size_t send_limit, size_t recv_limit, int wait_ms, int *retval) {
    if (!_netw_ensure_started()) {
        q_log(LOG_ERR, "Unable to load WSA dll's");
        return NULL;
    }
    q_assert(from, return NULL);
    int err = 0;
    NETWORK *netw = accept_plain(from, send_limit, recv_limit, wait_ms, &err);
    // On success *retval is written only for wait_ms -1, where it becomes 0; the other modes leave
    // the caller's value alone unless the accept fails.
    if (retval && (wait_ms == -1 || !netw)) *retval = err;
    // Connections from a listener without OpenSSL are complete here. The code below is reached
    // only with an accepted socket that still needs its handshake.
    if (!netw || from->crypto_algo != NETW_ENCRYPT_OPENSSL) return netw;

    // A listener marked for TLS but lacking a context leaves ssl NULL, which the next check turns
    // into EPROTO instead of falling back to plain traffic.
    netw->ssl = from->ctx ? SSL_new(from->ctx) : NULL;
    if (!netw->ssl || SSL_set_fd(netw->ssl, netw->link.sock) != 1) {
        netw_ssl_print_errors(netw->link.sock);
        if (retval) *retval = EPROTO;
        netw_close(&netw);
        return NULL;
    }
    SSL_set_accept_state(netw->ssl);
    _netw_use_tls_io(netw);
    err = bounded_server_handshake(netw, accept_budget_ms(from));
    if (err != 0) {
        if (retval) *retval = err;
        // OpenSSL's errors are printed before netw_close because the message needs the socket
        // number from the record.
        netw_ssl_print_errors(netw->link.sock);
        netw_close(&netw);
        return NULL;
    }
    return netw;
}

NETWORK *netw_accept_from(NETWORK *from) { return netw_accept_from_ex(from, (size_t)-1, (size_t)-1, 0, NULL); }

NETWORK *netw_accept_from_timeout(NETWORK *from, int wait_ms) {
    return netw_accept_from_ex(from, (size_t)-1, (size_t)-1, wait_ms, NULL);
}

NETWORK *netw_accept_ssl_with_sni_cb(NETWORK *listen, NETW_SNI_PICK pick, void *user_data) {
    q_assert(listen, return NULL);
    q_assert(pick, return NULL);
    if (!_netw_ensure_started()) {
        q_log(LOG_ERR, "Unable to load WSA dll's");
        return NULL;
    }
    int err = 0;
    // accept_plain is called directly, so the listener's own crypto setting is not consulted and
    // its context is not used; the certificate choice rests with pick.
    NETWORK *netw = accept_plain(listen, (size_t)-1, (size_t)-1, 0, &err);
    if (!netw) return NULL;
    // netw_ssl_server_handshake is given the new record and not the listener, so the resolved time
    // budget has to be copied over first.
    netw->tls_accept_timeout = accept_budget_ms(listen);
    if (!netw_ssl_server_handshake(netw, pick, user_data)) {
        netw_close(&netw);
        return NULL;
    }
    return netw;
}

/* ---- UDP ---- */

static void use_udp_io(NETWORK *netw) {
    netw->send_data = send_udp_data;
    netw->recv_data = recv_udp_data;
}

int netw_bind_udp(NETWORK **netw, const char *addr, const char *port, int ip_version) {
    if (!new_bound(netw, addr, port, ip_version, 1)) return FALSE;
    NETWORK *n = *netw;
    use_udp_io(n);
    netw_set(n, NETW_SERVER | NETW_RUN | NETW_THR_ENGINE_STOPPED);
    q_log(LOG_DEBUG, "UDP socket bound to %s:%s", n->link.ip ? n->link.ip : "NULL", n->link.port);
    return TRUE;
}

int netw_connect_udp(NETWORK **netw, const char *host, const char *port, int ip_version) {
    NETWORK *n = _netw_new_outgoing(netw, (size_t)-1, (size_t)-1);
    if (!n) return FALSE;
    set_hints(n, ip_version, 1, 1);
    int rc = getaddrinfo(host, port, &n->link.hints, &n->link.addresses);
    if (rc != 0) {
        char *text = q_net_gai_strerror(rc);
        NETW_PUSH_LOG(n, LOG_ERR, "Error when resolving %s:%s getaddrinfo: %s", host ? host : "NULL",
                      port ? port : "NULL", text ? text : "NULL");
        free(text);
        n->link.addresses = NULL;
        netw_close(netw);
        return FALSE;
    }
    // The text buffer is allocated once before the loop and reused by whichever address succeeds.
    q_calloc(n->link.ip, char, NETW_IP_SIZE);
    q_assert((*netw)->link.ip, netw_close(netw); return FALSE);
    for (struct addrinfo *e = n->link.addresses; e; e = e->ai_next) {
        int sock = make_socket(e);
        if (sock < 0) {
            char *text = netw_system_error_text(errno);
            q_log(LOG_ERR, "Error while trying to make a UDP socket: %s", text ? text : "NULL");
            free(text);
            continue;
        }
        n->link.sock = sock;
        // connect() on a datagram socket fixes the peer address and needs a route, but exchanges
        // nothing with the peer. Success therefore does not show that anyone is listening there.
        if (connect(sock, e->ai_addr, e->ai_addrlen) != 0) {
            char *text = netw_system_error_text(errno);
            q_log(LOG_INFO, "UDP connecting to %s:%s : %s", host ? host : "NULL", port ? port : "NULL",
                  text ? text : "NULL");
            free(text);
            close_sock(n);
            continue;
        }
        if (!inet_ntop(e->ai_family, netw_get_in_addr(e->ai_addr), n->link.ip, NETW_IP_SIZE)) {
            char *text = netw_system_error_text(errno);
            q_log(LOG_ERR, "inet_ntop: %p , %s", (void *)n->link.ip, text ? text : "NULL");
            free(text);
        }
        // The port is stored as the caller's text, so a service name stays a name here, whereas
        // accepted records hold decimal digits.
        n->link.port = strdup(port ? port : "");
        q_assert((*netw)->link.port, netw_close(netw); return FALSE);
        use_udp_io(n);
        netw_set(n, NETW_CLIENT | NETW_RUN | NETW_THR_ENGINE_STOPPED);
        q_log(LOG_DEBUG, "UDP-Connected to %s:%s", n->link.ip, n->link.port);
        return TRUE;
    }
    // Reached when every resolved address failed at socket() or connect(); closing the record also
    // sets the caller's pointer back to NULL.
    NETW_PUSH_LOG(n, LOG_ERR, "Couldn't connect UDP to %s:%s : no address succeeded", host ? host : "NULL",
                  port ? port : "NULL");
    netw_close(netw);
    return FALSE;
}

int64_t netw_udp_sendto(NETWORK *netw, const char *buf, size_t n, const struct sockaddr *dest_addr, int addr_len) {
    q_assert(netw, return -1);
    q_assert(buf, return -1);
    q_assert(dest_addr, return -1);
    if (n == 0) {
        NETW_PUSH_LOG(netw, LOG_ERR, "Sendto of 0 is unsupported.");
        return -1;
    }
    ssize_t r;
    do {
        // MSG_NOSIGNAL turns a broken-pipe condition into an error return instead of a SIGPIPE. A
        // negative addr_len is passed as 0, because the cast to an unsigned length would make it
        // huge.
        r = sendto(netw->link.sock, buf, n, MSG_NOSIGNAL, dest_addr, (socklen_t)(addr_len > 0 ? addr_len : 0));
    } while (r < 0 && errno == EINTR);
    if (r >= 0) return r;
    char *text = netw_system_error_text(errno);
    NETW_PUSH_LOG(netw, LOG_ERR, "UDP socket %zu sendto Error: %zd , %s", NETW_SOCK_PRINT(netw), r,
                  text ? text : "NULL");
    free(text);
    return -1;
}

int64_t netw_udp_recvfrom(NETWORK *netw, char *buf, size_t n, struct sockaddr *src_addr, int *addr_len) {
    q_assert(netw, return -1);
    q_assert(buf, return -1);
    if (n == 0) {
        NETW_PUSH_LOG(netw, LOG_ERR, "Recvfrom of 0 is unsupported.");
        return -1;
    }
    // A source address is requested only when the pointer, the length pointer and a positive
    // length are all present; otherwise both arguments go in as NULL.
    socklen_t len = (src_addr && addr_len && *addr_len > 0) ? (socklen_t)*addr_len : 0;
    ssize_t r;
    do {
        // With no flags set, a datagram longer than n is cut to n bytes and the rest is discarded,
        // so the buffer must fit the largest expected datagram.
        r = recvfrom(netw->link.sock, buf, n, 0, len ? src_addr : NULL, len ? &len : NULL);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) {
        // The caller's length is both input and output: a 128-byte buffer that receives an IPv4
        // source comes back as 16. It must be reset before the next call if the buffer is reused.
        if (src_addr && addr_len && *addr_len > 0) *addr_len = (int)len;
        return r;
    }
    char *text = netw_system_error_text(errno);
    NETW_PUSH_LOG(netw, LOG_ERR, "UDP socket %zu recvfrom returned %zd, error: %s", NETW_SOCK_PRINT(netw), r,
                  text ? text : "NULL");
    free(text);
    return -1;
}
