/*
 * Fetches one address for a link preview under a single deadline, and separately picks title,
 * description and image out of HTML in memory. link_preview_fetch follows redirects in a loop;
 * each hop resolves the host, connects only to an address the policy accepts, sends one GET and
 * feeds the arriving bytes to a link_response. That reader does no I/O: it finds the head, undoes
 * chunking and decides when the body is complete or too large. It must be initialised before it is
 * fed and freed after its body was copied.
 */
#include "link_fetch.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "q_log.h"
#include "q_network.h"
#include "q_network_proxy.h"
#include "q_platform_net.h"
#include "q_utf8.h"
#include "text_rules.h"

#include <atomic>
#include <new>

#ifdef KESTRUNE_TEST_HOOKS
#include <mutex>
#include <string>
#endif

namespace {

/* How many resolved addresses are tried at most. */
constexpr int kMaxAddresses = 16;

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Milliseconds left until deadline for poll: 0 once it passed. */
int ms_left(int64_t deadline) {
    // The difference is taken in 64 bits and clamped to an int, so that a distant deadline cannot
    // turn into a negative time-out, which poll takes as waiting for ever.
    int64_t left = deadline - now_ms();
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : (int)left;
}

#ifdef KESTRUNE_TEST_HOOKS
// Guards the three hooks below, which a test may change while another thread starts a fetch.
std::mutex hooks_mutex;
link_fetch_policy_fn hook_policy;
link_fetch_resolve_fn hook_resolve;
std::string hook_ca_file;
#endif

/* What one fetch uses of the seams: the defaults outside the tests. */
struct fetch_env {
    int (*policy)(const struct sockaddr *) = nullptr;
    int (*resolve)(const char *, uint16_t, struct sockaddr_storage *, int) = nullptr;
    char ca_file[512] = {0};
};

// Copies the hooks once per fetch, so that all redirects of that fetch run under the same set.
// Without hooks the members stay null or empty, which selects address_is_public, resolve_host and
// the system's roots.
fetch_env current_env() {
    fetch_env env;
#ifdef KESTRUNE_TEST_HOOKS
    std::lock_guard<std::mutex> lock(hooks_mutex);
    env.policy = hook_policy;
    env.resolve = hook_resolve;
    snprintf(env.ca_file, sizeof(env.ca_file), "%s", hook_ca_file.c_str());
#endif
    return env;
}

/* q_url's public tests on a resolved address. */
int address_is_public(const struct sockaddr *sa) {
    if (sa->sa_family == AF_INET)
        return ipv4_is_public((const unsigned char *)&((const struct sockaddr_in *)sa)->sin_addr);
    if (sa->sa_family == AF_INET6)
        return ipv6_is_public((const unsigned char *)&((const struct sockaddr_in6 *)sa)->sin6_addr);
    // Any other address family counts as not public.
    return 0;
}

/* ---- name resolution -------------------------------------------------------
 * getaddrinfo_a, waited for up to the deadline: a stuck resolver must not
 * hold the fetch (or the program's exit). glibc may still write into a
 * request that timed out, so the request lives on the heap with two
 * references, the waiter's and glibc's completion notice's; the last one
 * frees it. */

struct resolve_request {
    // Both references exist from the start, because the notice may run on its own thread before
    // getaddrinfo_a has even returned to the waiter.
    std::atomic<int> refs{2};
    // Its name, service and hints pointers lead to the members below, so they stay valid for as
    // long as glibc may read the request.
    struct gaicb cb;
    struct addrinfo hints;
    char host[HTTP_URL_HOST_MAX + 1];
    char port[8];
};

// Gives back count references at once. fetch_sub returns the value from before the subtraction, so
// only the call that takes the remainder sees its own count: with 2 held, the first release of 1
// sees 2 and returns, the second sees 1 and frees.
void resolve_release(resolve_request *r, int count) {
    if (r->refs.fetch_sub(count) != count) return;
    if (r->cb.ar_result) freeaddrinfo(r->cb.ar_result);
    delete r;
}

// Runs on a thread that glibc starts when the request ends, and drops only the notice's reference;
// the waiter may still be reading the result.
void resolve_notified(union sigval value) { resolve_release((resolve_request *)value.sival_ptr, 1); }

/* Fills out with at most max addresses; their count, -1 for a resolver
 * error or no answer, -2 at the deadline. */
int resolve_host(const char *host, uint16_t port, int64_t deadline, struct sockaddr_storage *out, int max) {
    resolve_request *r = new (std::nothrow) resolve_request;
    if (!r) return -1;
    memset(&r->cb, 0, sizeof(r->cb));
    memset(&r->hints, 0, sizeof(r->hints));
    r->hints.ai_family = AF_UNSPEC;
    r->hints.ai_socktype = SOCK_STREAM;
    snprintf(r->host, sizeof(r->host), "%s", host);
    snprintf(r->port, sizeof(r->port), "%u", (unsigned)port);
    r->cb.ar_name = r->host;
    r->cb.ar_service = r->port;
    r->cb.ar_request = &r->hints;
    struct gaicb *list[1] = {&r->cb};
    struct sigevent sev;
    memset(&sev, 0, sizeof(sev));
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = resolve_notified;
    sev.sigev_value.sival_ptr = r;
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &sev) != 0) {
        delete r; /* never queued: no notice will come */
        return -1;
    }
    int err;
    // gai_suspend can return before the answer is there, so the state is asked again on each round
    // and the wait is computed anew from the deadline.
    while ((err = gai_error(&r->cb)) == EAI_INPROGRESS) {
        int left = ms_left(deadline);
        if (left <= 0) break;
        // Seconds and the rest in nanoseconds: 1500 ms left becomes 1 s and 500000000 ns.
        struct timespec ts = {left / 1000, (long)(left % 1000) * 1000000L};
        const struct gaicb *wait[1] = {&r->cb};
        (void)gai_suspend(wait, 1, &ts); /* EAI_AGAIN, EAI_INTR: look again */
    }
    // After a successful cancel both references are dropped here. Otherwise glibc still uses the
    // request, and the notice frees it later, after this function has returned.
    if (err == EAI_INPROGRESS) {
        /* A request cancelled before it ran gets no completion notice. */
        resolve_release(r, gai_cancel(&r->cb) == EAI_CANCELED ? 2 : 1);
        return -2;
    }
    int count = 0;
    if (err == 0)
        for (const struct addrinfo *a = r->cb.ar_result; a && count < max; a = a->ai_next) {
            // An address that would not fit a slot is skipped and takes none of the max places.
            if (a->ai_addrlen > sizeof(out[0])) continue;
            memset(&out[count], 0, sizeof(out[0]));
            memcpy(&out[count], a->ai_addr, a->ai_addrlen);
            count++;
        }
    resolve_release(r, 1);
    return count > 0 ? count : -1;
}

/* ---- the connection ------------------------------------------------------- */

struct connection {
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    ~connection() { close_all(); }
    // The TLS object goes before its context and the descriptor last, since SSL_set_fd leaves the
    // socket's ownership with the caller. Each member is reset, so a second call finds nothing to
    // do.
    void close_all() {
        if (ssl) {
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (ctx) {
            SSL_CTX_free(ctx);
            ctx = nullptr;
        }
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
};

// connect wants the size of the family's own structure, not of the storage. open_connection lets
// only IPv4 and IPv6 get this far.
socklen_t address_length(const struct sockaddr_storage *a) {
    return a->ss_family == AF_INET6 ? (socklen_t)sizeof(struct sockaddr_in6) : (socklen_t)sizeof(struct sockaddr_in);
}

/* Waits for fd in one direction until the deadline: 1 ready, 0 deadline,
 * -1 poll failed. EINTR waits again with the time left. */
int wait_fd(int fd, int want_write, int64_t deadline) {
    for (;;) {
        int left = ms_left(deadline);
        if (left <= 0) return 0;
        // A result of 0 goes round again, so the clock decides when the deadline has passed, not
        // one poll's time-out.
        int w = q_net_poll_one(fd, want_write, left);
        if (w > 0) return 1;
        if (w < 0 && errno != EINTR) return -1;
    }
}

/* A non-blocking connect to one address, bounded by the deadline. */
int connect_one(const struct sockaddr_storage *a, int64_t deadline) {
    // Non-blocking, so that connect returns at once and wait_fd can bound the attempt;
    // close-on-exec keeps the descriptor out of programs started meanwhile.
    int fd = socket(a->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int r = connect(fd, (const struct sockaddr *)a, address_length(a));
    if (r != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        /* After EINTR the connect goes on by itself: wait, never connect again. */
        int err = 0;
        socklen_t len = sizeof(err);
        // Writable only says that the attempt has ended. SO_ERROR says how: 0 for connected, or an
        // error such as ECONNREFUSED.
        if (wait_fd(fd, 1, deadline) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) r = 0;
    }
    if (r != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Counts the hashed certificate names (8 hex digits, '.', digits) in the
 * directories of a ':'-separated list: what a lookup by hash could find. */
size_t count_hashed_certs(const char *dirs) {
    size_t count = 0;
    char list[1024];
    // strtok_r writes terminators into its input, so it works on a copy and leaves the
    // environment's string alone.
    snprintf(list, sizeof(list), "%s", dirs);
    char *save = nullptr;
    for (char *d = strtok_r(list, ":", &save); d; d = strtok_r(nullptr, ":", &save)) {
        DIR *dir = opendir(d);
        if (!dir) continue;
        for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
            const char *n = e->d_name;
            size_t i = 0;
            // Stops at the first byte that is no hex digit, the terminator included, so n[8] and
            // n[9] are looked at only when the bytes before them exist. "0a1b2c3d.0" counts,
            // "roots.pem" does not.
            while (i < 8 && isxdigit((unsigned char)n[i]))
                i++;
            if (i == 8 && n[8] == '.' && n[9] >= '0' && n[9] <= '9') count++;
        }
        closedir(dir);
    }
    return count;
}

/* The trusted roots: the CA file of the tests, or the system's (the file
 * and directory OpenSSL defaults to, SSL_CERT_FILE and SSL_CERT_DIR
 * honoured). false when not one certificate is there to trust. */
bool load_trust(SSL_CTX *ctx, const fetch_env &env) {
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    if (!store) return false;
    size_t hashed = 0;
    if (env.ca_file[0]) {
        // A failed load only has its errors cleared, so that they do not disturb later
        // SSL_get_error calls; whether there is anything to trust is decided at the end.
        if (X509_STORE_load_file(store, env.ca_file) != 1) ERR_clear_error();
    } else {
        const char *file = getenv(X509_get_default_cert_file_env());
        if (!file || !file[0]) file = X509_get_default_cert_file();
        const char *dir = getenv(X509_get_default_cert_dir_env());
        if (!dir || !dir[0]) dir = X509_get_default_cert_dir();
        if (access(file, R_OK) == 0 && X509_STORE_load_file(store, file) != 1) ERR_clear_error();
        // Adding a directory loads nothing: OpenSSL opens its files by hash during verification,
        // and they are not among the store's objects yet. Counting fitting names beforehand tells
        // whether the directory can contribute at all.
        hashed = count_hashed_certs(dir);
        if (hashed && X509_STORE_load_path(store, dir) != 1) {
            ERR_clear_error();
            hashed = 0;
        }
    }
    // The stack still belongs to the store and is not freed here. It shows what came from the CA
    // file, while hashed speaks for the directory.
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
    return hashed > 0 || (objects && sk_X509_OBJECT_num(objects) > 0);
}

/* TLS 1.2 or later with the peer verified, over the connected socket. */
int start_tls(connection *c, const char *host, const fetch_env &env, int64_t deadline) {
    // Failures below undo nothing themselves: the context, the TLS object and the socket hang on
    // c, whose destructor releases them.
    c->ctx = SSL_CTX_new(TLS_client_method());
    if (!c->ctx) return LINK_FETCH_NETWORK;
    SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
    // With no callback OpenSSL's own verdict stands, and a chain that ends in no trusted root
    // fails the handshake.
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
    /* Servers often close after the body without a close_notify. */
    SSL_CTX_set_options(c->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let SSL_write report less than was asked for, and write_all advances by that
    // count. The second mode allows a repeated write to come from another buffer address with the
    // same content.
    SSL_CTX_set_mode(c->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!load_trust(c->ctx, env)) {
        q_log(LOG_WARNING, "link preview: no trusted root certificates");
        return LINK_FETCH_NETWORK;
    }
    c->ssl = SSL_new(c->ctx);
    if (!c->ssl || SSL_set_fd(c->ssl, c->fd) != 1) return LINK_FETCH_NETWORK;
    if (!q_tls_client_handshake(c->ssl, c->fd, host, deadline)) {
        ERR_clear_error();
        return LINK_FETCH_NETWORK;
    }
    return LINK_FETCH_OK;
}

/* Resolves url's host, connects to its first reachable public address and
 * starts TLS for https. */
int open_connection(connection *c, const HTTP_URL *url, const fetch_env &env, int64_t deadline) {
    struct sockaddr_storage addrs[kMaxAddresses];
    int n = env.resolve ? env.resolve(url->host, url->port, addrs, kMaxAddresses)
                        : resolve_host(url->host, url->port, deadline, addrs, kMaxAddresses);
    if (n <= 0) return LINK_FETCH_NETWORK;
    // Keeps the loop inside addrs even if a replaced resolver reports more than it was allowed to
    // fill.
    if (n > kMaxAddresses) n = kMaxAddresses;
    bool any_public = false;
    // Addresses are tried one after the other in the resolver's order, and the first that connects
    // ends the loop.
    for (int i = 0; i < n && c->fd < 0; i++) {
        struct sockaddr_storage *a = &addrs[i];
        if (a->ss_family == AF_INET)
            ((struct sockaddr_in *)a)->sin_port = htons(url->port);
        else if (a->ss_family == AF_INET6)
            ((struct sockaddr_in6 *)a)->sin6_port = htons(url->port);
        else
            continue;
        const struct sockaddr *sa = (const struct sockaddr *)a;
        // The test is made on the very address that connect_one uses below, not on the name, so no
        // second lookup can put another address in between. As each redirect comes through here
        // again, its host is tested as well.
        if (!(env.policy ? env.policy(sa) : address_is_public(sa))) continue;
        any_public = true;
        if (ms_left(deadline) <= 0) break;
        c->fd = connect_one(a, deadline);
    }
    // Tells a host whose addresses were all refused by the test from one that had an acceptable
    // address but could not be reached in time.
    if (c->fd < 0) return any_public ? LINK_FETCH_NETWORK : LINK_FETCH_NOT_PUBLIC;
    if (url->https) return start_tls(c, url->host, env, deadline);
    return LINK_FETCH_OK;
}

/* Writes all n bytes before the deadline; false on failure. */
bool write_all(connection *c, const char *data, size_t n, int64_t deadline) {
    size_t done = 0;
    while (done < n) {
        size_t piece = n - done < LINK_FETCH_IO_PIECE ? n - done : LINK_FETCH_IO_PIECE;
        int want_write = 1;
        if (c->ssl) {
            // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
            // call would be mistaken for a failure of this one.
            ERR_clear_error();
            int w = SSL_write(c->ssl, data + done, (int)piece);
            if (w > 0) {
                done += (size_t)w;
                continue;
            }
            int code = SSL_get_error(c->ssl, w);
            // TLS may have to receive something before it can send, so the wait follows the
            // direction OpenSSL asks for and the same piece is then offered again.
            if (code == SSL_ERROR_WANT_READ)
                want_write = 0;
            else if (!(code == SSL_ERROR_WANT_WRITE || (code == SSL_ERROR_SYSCALL && errno == EINTR)))
                return false;
        } else {
            // MSG_NOSIGNAL makes a connection closed by the peer show as EPIPE; otherwise SIGPIPE
            // would by default end the process.
            ssize_t w = send(c->fd, data + done, piece, MSG_NOSIGNAL);
            if (w > 0) {
                done += (size_t)w;
                continue;
            }
            // A full socket buffer and an interrupted call are no failures: both go on to the wait
            // below, and done still marks where to continue.
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        }
        if (wait_fd(c->fd, want_write, deadline) != 1) return false;
    }
    return true;
}

/* One read before the deadline: bytes, 0 closed, -1 error, -2 deadline. */
ssize_t read_some(connection *c, char *buf, size_t n, int64_t deadline) {
    for (;;) {
        int want_write = 0;
        if (c->ssl) {
            // The queue is emptied for SSL_get_error's sake, as in write_all.
            ERR_clear_error();
            int r = SSL_read(c->ssl, buf, (int)n);
            if (r > 0) return r;
            int code = SSL_get_error(c->ssl, r);
            // The peer's orderly end. SSL_OP_IGNORE_UNEXPECTED_EOF makes a plain TCP close without
            // close_notify arrive here too.
            if (code == SSL_ERROR_ZERO_RETURN) return 0;
            if (code == SSL_ERROR_WANT_WRITE)
                want_write = 1;
            else if (code == SSL_ERROR_SYSCALL && errno == 0)
                return 0;
            else if (!(code == SSL_ERROR_WANT_READ || (code == SSL_ERROR_SYSCALL && errno == EINTR)))
                return -1;
        } else {
            ssize_t r = recv(c->fd, buf, n, 0);
            // 0 means that the peer closed its side, which is also what this function reports for
            // it.
            if (r >= 0) return r;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        }
        int w = wait_fd(c->fd, want_write, deadline);
        // Kept apart from an error because exchange may still use what has arrived by the
        // deadline.
        if (w == 0) return -2;
        if (w < 0) return -1;
    }
}

/* The request for url; its length, or -1 when it would reach the limit. */
int build_request(const HTTP_URL *url, char *out, size_t size) {
    /* Host names the port unless it is the scheme's own, and an IPv6
     * literal goes in brackets, as a server needs them to pick the site. */
    bool v6 = strchr(url->host, ':') != nullptr;
    char port[8] = "";
    // Port 8443 with https gives ":8443"; port 443 with https leaves the text empty.
    if (url->port != (url->https ? 443 : 80)) snprintf(port, sizeof(port), ":%u", (unsigned)url->port);
    // Asking for identity matters because chunking is the only encoding the reader undoes, and
    // Connection: close lets the end of the connection mark the end of a body without a length.
    int n = snprintf(out, size,
                     "GET %s HTTP/1.1\r\nHost: %s%s%s%s\r\nUser-Agent: Kestrune/1.0 (+link-preview)\r\n"
                     "Accept: text/html,image/*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n",
                     url->path, v6 ? "[" : "", url->host, v6 ? "]" : "", port);
    // snprintf returns the length the whole text needs, so a request that did not fit is refused
    // here and never sent cut off.
    if (n < 0 || (size_t)n >= size || n >= LINK_FETCH_REQUEST_LIMIT) return -1;
    return n;
}

/* One request: connect, send, read the response into r. */
int exchange(const HTTP_URL *url, const fetch_env &env, int64_t deadline, link_response *r) {
    char request[LINK_FETCH_REQUEST_LIMIT + 64];
    int request_len = build_request(url, request, sizeof(request));
    if (request_len < 0) return LINK_FETCH_NETWORK;
    // Its destructor closes the socket and frees the TLS state on every return below.
    connection c;
    int rc = open_connection(&c, url, env, deadline);
    if (rc != LINK_FETCH_OK) return rc;
    if (!write_all(&c, request, (size_t)request_len, deadline)) return LINK_FETCH_NETWORK;
    char *piece = (char *)malloc(LINK_FETCH_IO_PIECE);
    if (!piece) return LINK_FETCH_BAD_ARGS;
    int64_t last_byte = 0;
    bool any = false;
    int result = LINK_RESPONSE_MORE;
    // Ends as soon as the reader has decided, so a body that has reached its announced length does
    // not wait for the server to close.
    while (result == LINK_RESPONSE_MORE) {
        ssize_t got = read_some(&c, piece, LINK_FETCH_IO_PIECE, deadline);
        if (got > 0) {
            any = true;
            // Remembered for the deadline: if the last bytes came no more than
            // LINK_FETCH_TRICKLE_MS ago, what has arrived is judged as if the connection had ended
            // there. After a longer silence the fetch fails.
            last_byte = now_ms();
            result = link_response_feed(r, piece, (size_t)got);
        } else if (got == 0) {
            result = link_response_finish(r);
        } else if (got == -2 && any && now_ms() - last_byte <= LINK_FETCH_TRICKLE_MS) {
            result = link_response_finish(r); /* still arriving at the deadline: use it */
        } else {
            result = LINK_FETCH_NETWORK;
        }
    }
    free(piece);
    return result;
}

// Makes room for extra more bytes by doubling the size, from 16384 at first. With 16000 bytes held
// in 16384 and 20000 to come, 32768 leaves only 16768 free, so the buffer grows to 65536. On
// failure the old buffer is untouched and still belongs to r.
bool reserve(link_response *r, size_t extra) {
    if (r->size - r->length >= extra) return true;
    size_t want = r->size ? r->size : 16384;
    while (want - r->length < extra) {
        // Tested before doubling, as a size that wrapped round would pass for a small one.
        if (want > SIZE_MAX / 2) return false;
        want *= 2;
    }
    char *grown = (char *)realloc(r->buf, want);
    if (!grown) return false;
    r->buf = grown;
    r->size = want;
    return true;
}

/* Decides a 2xx body once its length is known to be complete or too long. */
int check_body(link_response *r, bool ended) {
    // Needs a parsed head. The buffer holds the head followed by the body, and a chunked body is
    // already decoded there, so the limit applies to decoded bytes.
    size_t body = r->length - (size_t)r->head.head_length;
    if (r->head.chunked) {
        /* The size first: what was decoded before a fault counts the same
         * however the bytes arrived. */
        if (body > r->max_body) return LINK_FETCH_TOO_LARGE;
        if (r->chunked.failed) return LINK_FETCH_BAD_RESPONSE;
        // Once the input has ended, a chunked body is accepted even if its last chunk never came;
        // before that, only the decoder's end mark completes it.
        return r->chunked.done || ended ? LINK_FETCH_OK : LINK_RESPONSE_MORE;
    }
    // The announced length alone is enough to refuse: with a limit of 1000, Content-Length 5000
    // fails as soon as the head is read, before the body is collected.
    if (r->head.content_length >= 0 && (uint64_t)r->head.content_length > r->max_body) return LINK_FETCH_TOO_LARGE;
    if (r->head.content_length >= 0 && body >= (uint64_t)r->head.content_length) {
        // Cuts off bytes beyond the announced length: a head of 200 bytes and a Content-Length of
        // 50 leave 250, even if 300 arrived.
        r->length = (size_t)r->head.head_length + (size_t)r->head.content_length;
        return LINK_FETCH_OK;
    }
    if (body > r->max_body) return LINK_FETCH_TOO_LARGE;
    // Without a Content-Length only the end of the input completes the body. A body shorter than
    // announced is accepted at that point as well.
    return ended ? LINK_FETCH_OK : LINK_RESPONSE_MORE;
}

/* Looks for the head in what arrived and judges it. */
int take_head(link_response *r) {
    // Runs again from the first byte on each feed until the head is complete; the parser is never
    // shown more than HTTP_HEAD_MAX bytes, however much body came along.
    size_t scan = r->length < HTTP_HEAD_MAX ? r->length : HTTP_HEAD_MAX;
    if (!http_parse_response_head(r->buf, scan, &r->head)) {
        /* Incomplete, or invalid: only the limit tells them apart here. */
        const bool complete = memmem(r->buf, scan, "\r\n\r\n", 4) != nullptr;
        if (complete || r->length >= HTTP_HEAD_MAX) return LINK_FETCH_BAD_RESPONSE;
        return LINK_RESPONSE_MORE;
    }
    // From now on link_response_feed treats new bytes as body.
    r->have_head = 1;
    int status = r->head.status;
    // A redirect is finished with its head, and its body is neither checked nor waited for.
    // Without a Location there is nowhere to go on to.
    if (status >= 300 && status <= 399) return r->head.location[0] ? LINK_FETCH_OK : LINK_FETCH_BAD_RESPONSE;
    if (status < 200 || status > 299) return LINK_FETCH_BAD_RESPONSE;
    if (r->head.chunked) {
        /* The body bytes that came with the head, decoded in place. */
        size_t start = (size_t)r->head.head_length;
        // r->chunked carries the decoder's state over to the next feed, so a chunk may be split
        // between two reads. The count returned is that of decoded bytes, which replaces the raw
        // count in length.
        size_t n = _q_sse_dechunk(&r->chunked, r->buf + start, r->length - start);
        r->length = start + n;
    }
    return check_body(r, false);
}

}  // namespace

/* ---- the response reader ----------------------------------------------------- */

void link_response_init(link_response *r, size_t max_body) {
    if (!r) return;
    memset(r, 0, sizeof(*r));
    r->max_body = max_body;
    r->result = LINK_RESPONSE_MORE;
}

// Takes the next bytes in pieces of any size and returns the verdict so far. Once that is no
// longer LINK_RESPONSE_MORE it is final: later calls return it and ignore their data.
int link_response_feed(link_response *r, const char *data, size_t n) {
    if (!r) return LINK_FETCH_BAD_ARGS;
    if (r->result != LINK_RESPONSE_MORE || n == 0 || !data) return r->result;
    if (!reserve(r, n)) return r->result = LINK_FETCH_BAD_ARGS;
    memcpy(r->buf + r->length, data, n);
    size_t from = r->length;
    r->length += n;
    if (!r->have_head) return r->result = take_head(r);
    // Only the new bytes go through the decoder. What lies before from was decoded by earlier
    // calls and must not be decoded twice.
    if (r->head.chunked) r->length = from + _q_sse_dechunk(&r->chunked, r->buf + from, n);
    return r->result = check_body(r, false);
}

// Tells the reader that no more bytes will come, which completes a body that has no length of its
// own. A head still incomplete at this point makes the response bad.
int link_response_finish(link_response *r) {
    if (!r) return LINK_FETCH_BAD_ARGS;
    if (r->result != LINK_RESPONSE_MORE) return r->result;
    if (!r->have_head) return r->result = LINK_FETCH_BAD_RESPONSE;
    return r->result = check_body(r, true);
}

// The pointer leads into r's own buffer and dies with link_response_free. A redirect also ends in
// LINK_FETCH_OK but gives null here, since only a 2xx response has a body to hand out.
const char *link_response_body(const link_response *r, size_t *length) {
    if (length) *length = 0;
    if (!r || r->result != LINK_FETCH_OK || !r->have_head || r->head.status < 200 || r->head.status > 299)
        return nullptr;
    if (length) *length = r->length - (size_t)r->head.head_length;
    return r->buf + r->head.head_length;
}

// Resetting the pointer and the sizes makes a second call harmless; the parsed head and the result
// are left as they were.
void link_response_free(link_response *r) {
    if (!r) return;
    free(r->buf);
    r->buf = nullptr;
    r->length = r->size = 0;
}

/* ---- fetching ------------------------------------------------------------------ */

int link_preview_fetch(const char *address, size_t max_body, int timeout_seconds, char **out_body, size_t *out_length,
                       char *out_content_type, size_t content_type_size) {
    if (!address || !out_body || !out_length) return LINK_FETCH_BAD_ARGS;
    *out_body = nullptr;
    *out_length = 0;
    if (out_content_type && content_type_size) out_content_type[0] = 0;
    // Looks at most one byte past the limit, which is enough to recognise an address that is too
    // long without reading all of it.
    size_t len = strnlen(address, LINK_FETCH_ADDRESS_MAX + 1);
    if (len > LINK_FETCH_ADDRESS_MAX) return LINK_FETCH_BAD_ADDRESS;
    // A copy, because each redirect replaces it with the next address.
    char work[LINK_FETCH_ADDRESS_MAX + 1];
    memcpy(work, address, len);
    work[len] = 0;
    if (timeout_seconds <= 0) timeout_seconds = LINK_FETCH_DEFAULT_TIMEOUT;
    // Set once, before the loop: all redirects together share this time, and a chain of slow hops
    // cannot prolong it.
    const int64_t deadline = now_ms() + (int64_t)timeout_seconds * 1000;
    if (!netw_init_wsa(1, 2, 2)) return LINK_FETCH_NETWORK;
    const fetch_env env = current_env();

    for (int hop = 0; hop < LINK_FETCH_MAX_REQUESTS; hop++) {
        HTTP_URL url;
        // Redirect targets pass through the same parser as the first address, so they have to meet
        // the same conditions.
        if (!url_parse(work, strlen(work), &url)) return LINK_FETCH_BAD_ADDRESS;
        if (ms_left(deadline) <= 0) return LINK_FETCH_NETWORK;
        link_response r;
        link_response_init(&r, max_body);
        int rc = exchange(&url, env, deadline, &r);
        if (rc != LINK_FETCH_OK) {
            link_response_free(&r);
            return rc;
        }
        if (r.head.status >= 300 && r.head.status <= 399) {
            char next[LINK_FETCH_ADDRESS_MAX + 1];
            // A relative Location is resolved against the address of this hop, not against the one
            // the caller gave.
            int resolved =
                url_resolve(work, strlen(work), r.head.location, strlen(r.head.location), next, sizeof(next));
            link_response_free(&r);
            // The last permitted request may not redirect again, so at most
            // LINK_FETCH_MAX_REQUESTS are sent.
            if (hop == LINK_FETCH_MAX_REQUESTS - 1) return LINK_FETCH_BAD_RESPONSE;
            if (!resolved) return LINK_FETCH_BAD_ADDRESS;
            memcpy(work, next, sizeof(work));
            continue;
        }
        size_t body_len = 0;
        const char *body = link_response_body(&r, &body_len);
        // The copy outlives the response and goes to the caller, who releases it with free. An
        // empty body still asks for one byte, since malloc(0) may return null and would look like
        // memory running out.
        char *copy = (char *)malloc(body_len ? body_len : 1);
        if (!copy || !body) {
            free(copy);
            link_response_free(&r);
            return LINK_FETCH_BAD_ARGS;
        }
        memcpy(copy, body, body_len);
        if (out_content_type && content_type_size)
            snprintf(out_content_type, content_type_size, "%s", r.head.content_type);
        link_response_free(&r);
        *out_body = copy;
        *out_length = body_len;
        return LINK_FETCH_OK;
    }
    return LINK_FETCH_BAD_RESPONSE;
}

const char *link_preview_fetch_text(int code) {
    switch (code) {
        case LINK_FETCH_OK:
            return "fetched";
        case LINK_FETCH_BAD_ADDRESS:
            return "not an http or https address that can be fetched";
        case LINK_FETCH_NOT_PUBLIC:
            return "the host has no public address";
        case LINK_FETCH_NETWORK:
            return "network or TLS failure, or time is up";
        case LINK_FETCH_BAD_RESPONSE:
            return "bad response or too many redirects";
        case LINK_FETCH_TOO_LARGE:
            return "the response is too large";
        case LINK_FETCH_BAD_ARGS:
            return "bad arguments or out of memory";
        default:
            return "unknown result";
    }
}

#ifdef KESTRUNE_TEST_HOOKS
// Null or an absent file name brings the built-in behaviour back. A change takes effect with the
// next link_preview_fetch; one already under way keeps the copy it made.
void link_fetch_test_hooks(link_fetch_policy_fn policy, link_fetch_resolve_fn resolve, const char *ca_file) {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    hook_policy = policy;
    hook_resolve = resolve;
    hook_ca_file = ca_file ? ca_file : "";
}
#endif

/* ---- scanning pages ---------------------------------------------------------- */

namespace {

// Tab, line feed, vertical tab, form feed, carriage return and space, whatever the locale, unlike
// isspace.
bool is_space(unsigned char c) { return (c >= 9 && c <= 13) || c == 32; }

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c; }

/* Bytes of the UTF-8 unit that starts with lead: the lead and the
 * continuation bytes it announces that are there (invalid bytes alone). */
size_t unit_length(const unsigned char *s, size_t left) {
    unsigned char c = s[0];
    size_t want = c >= 0xF0 && c <= 0xF7 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC0 && c <= 0xDF ? 2 : 1;
    size_t n = 1;
    // Stops at the first byte that is no continuation, so a broken character does not swallow its
    // neighbour: E2 82 41 gives 2 and leaves the letter A for the next round.
    while (n < want && n < left && (s[n] & 0xC0) == 0x80)
        n++;
    return n;
}

/* Characters a page's text never carries into a preview: DEL and the C1
 * controls, and the format characters (direction overrides, zero-width
 * characters) that change how the text around them shows; the zero-width
 * joiner that emoji sequences are made of stays, as in every name shown. */
bool hidden_in_preview(uint32_t cp) { return (cp >= 0x7F && cp <= 0x9F) || (cp != 0x200D && unicode_is_format(cp)); }

// The output side of html_decode_text, which collapses white space and respects the buffer. size
// must be at least 1; len never exceeds size - 1, which keeps a place for the terminator.
struct decode_out {
    char *out;
    size_t size;
    size_t len = 0;
    bool space = false; /* white space waits for the next visible character */
    bool full = false;
    /* Writes one unit (with a waiting space before it) or ends the output. */
    void put(const char *s, size_t n) {
        if (full) return;
        // The waiting space counts only when text precedes it. Leading white space therefore
        // disappears, and trailing white space is never written because no unit follows it.
        size_t need = n + (space && len ? 1 : 0);
        // A unit goes in whole or not at all, so no character is cut in half. With size 8 and 5
        // bytes written, a unit of 3 does not fit into the 7 usable ones; full then also keeps a
        // later, shorter unit from slipping in after the gap.
        if (len + need > size - 1) {
            full = true;
            return;
        }
        if (space && len) out[len++] = ' ';
        space = false;
        memcpy(out + len, s, n);
        len += n;
    }
    void white() { space = true; }
};

/* The code point of a numeric reference name ("#65", "#x41"); 0 when it is
 * not one or out of range. */
uint32_t numeric_reference(const char *name, size_t n) {
    if (n < 2 || name[0] != '#') return 0;
    bool hex = name[1] == 'x' || name[1] == 'X';
    size_t i = hex ? 2 : 1;
    // "#x" without a digit is no reference.
    if (i >= n) return 0;
    uint64_t v = 0;
    for (; i < n; i++) {
        unsigned char c = (unsigned char)name[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && lower(c) >= 'a' && lower(c) <= 'f')
            d = lower(c) - 'a' + 10;
        else
            return 0;
        v = v * (hex ? 16 : 10) + (uint64_t)d;
        // Tested after each digit, so v stays small and cannot overflow however many digits
        // follow. 0x10FFFF is the highest code point there is.
        if (v > 0x10FFFF) return 0;
    }
    return (uint32_t)v;
}

/* The end of the text after a <title> tag: the next "</title" or the end. */
size_t title_end(const char *d, size_t from, size_t len) {
    // The loop condition guarantees two bytes from i on, so len - i - 2 cannot wrap below zero.
    for (size_t i = from; i + 1 < len; i++)
        if (d[i] == '<' && d[i + 1] == '/' && len - i - 2 >= 5 && ascii_iequal(d + i + 2, 5, "title")) return i;
    return len;
}

// The flag is set only if something is left after decoding: a value made of white space or hidden
// characters gives an empty field and does not set it.
void set_field(char *field, size_t size, int32_t *flag, const char *value, size_t value_len) {
    html_decode_text(value, value_len, field, size);
    if (field[0]) *flag = 1;
}

// Takes one meta tag without its '>'. The name attribute is consulted only if there is no property
// attribute. The og: entries overwrite what was found before, even the text of a title element,
// whereas a plain description only fills a gap; so og:description wins in either order.
void take_meta(const char *tag, size_t tag_len, link_meta *meta) {
    char key[80];
    if (!html_get_attr(tag, tag_len, "property", key, sizeof(key)))
        (void)html_get_attr(tag, tag_len, "name", key, sizeof(key));
    if (!key[0]) return;
    char value[LINK_META_IMAGE_MAX + 1];
    (void)html_get_attr(tag, tag_len, "content", value, sizeof(value));
    size_t klen = strlen(key), vlen = strlen(value);
    if (ascii_iequal(key, klen, "og:title"))
        set_field(meta->title, sizeof(meta->title), &meta->has_title, value, vlen);
    else if (ascii_iequal(key, klen, "og:description"))
        set_field(meta->description, sizeof(meta->description), &meta->has_description, value, vlen);
    else if (ascii_iequal(key, klen, "og:image") || ascii_iequal(key, klen, "og:image:secure_url"))
        set_field(meta->image, sizeof(meta->image), &meta->has_image, value, vlen);
    else if (ascii_iequal(key, klen, "description") && !meta->has_description)
        set_field(meta->description, sizeof(meta->description), &meta->has_description, value, vlen);
}

}  // namespace

// Compares a span that has no terminator with a terminated name, folding ASCII letters only. A
// name that is too short stops the loop at its terminator, and one that is too long fails the last
// test: the span "titl" does not match "title".
bool ascii_iequal(const char *span, size_t length, const char *name) {
    if (!span || !name) return false;
    size_t i = 0;
    for (; i < length; i++)
        if (!name[i] || lower((unsigned char)span[i]) != lower((unsigned char)name[i])) return false;
    return name[i] == 0;
}

void html_decode_text(const char *text, size_t length, char *out, size_t out_size) {
    if (!out || out_size == 0) return;
    out[0] = 0;
    if (!text) return;
    decode_out w{out, out_size};
    const unsigned char *s = (const unsigned char *)text;
    size_t i = 0;
    while (i < length && !w.full) {
        unsigned char c = s[i];
        if (is_space(c)) {
            // Only noted, not written, so a run of blanks and line breaks comes out as one space.
            w.white();
            i++;
            continue;
        }
        // Other control bytes vanish without separating words: a byte 1 between "a" and "b" gives
        // "ab".
        if (c < 32) {
            i++;
            continue;
        }
        if (c == '&') {
            size_t semi = 0;
            // Looks for the semicolon at most 11 bytes after the ampersand, which leaves 10 for
            // the name; "#x1F600" needs 7. The bound keeps a text full of lone ampersands from
            // being searched to its end each time.
            for (size_t k = i + 1; k < length && k <= i + 11; k++)
                if (s[k] == ';') {
                    semi = k;
                    break;
                }
            if (semi) {
                const char *name = text + i + 1;
                size_t n = semi - i - 1;
                const char *named = ascii_iequal(name, n, "amp")    ? "&"
                                    : ascii_iequal(name, n, "lt")   ? "<"
                                    : ascii_iequal(name, n, "gt")   ? ">"
                                    : ascii_iequal(name, n, "quot") ? "\""
                                    : ascii_iequal(name, n, "apos") ? "'"
                                                                    : nullptr;
                if (named) {
                    w.put(named, 1);
                    // Continues behind the semicolon, so the result is not decoded again:
                    // "&amp;lt;" becomes the text "&lt;", not "<".
                    i = semi + 1;
                    continue;
                }
                uint32_t cp = numeric_reference(name, n);
                unsigned char utf8[4];
                /* A surrogate has no UTF-8 form: it stays literal text. */
                int u = cp ? q_utf8_encode(cp, utf8) : 0;
                if (u > 0) {
                    // A character written as a number obeys the same rules as a plain one: "&#10;"
                    // is white space, while other controls and hidden characters are consumed
                    // without output.
                    if (cp == 9 || cp == 10 || cp == 13 || cp == 32)
                        w.white();
                    else if (cp >= 32 && !hidden_in_preview(cp))
                        w.put((const char *)utf8, (size_t)u);
                    i = semi + 1;
                    continue;
                }
            }
            // No reference after all: only the ampersand is written, and the bytes behind it are
            // read as ordinary text, so "AT&T" stays as it is.
            w.put("&", 1);
            i++;
            continue;
        }
        size_t n = unit_length(s + i, length - i);
        uint32_t cp = c;
        if (c >= 0x80 && q_utf8_decode(s + i, n, &cp) < 0) cp = 0xFFFD; /* an invalid byte stays as it is */
        // cp decides only whether the unit is shown; the bytes written are the source's own.
        if (!hidden_in_preview(cp)) w.put(text + i, n);
        i += n;
    }
    out[w.len] = 0;
}

// Finds the first attribute of that name and copies its raw value, cut to out_size - 1 bytes;
// character references are left to html_decode_text. Returns 1 for an empty value too, and out is
// an empty string when nothing is found. The scan may start at the '<': "<meta" then reads as a
// name without a value and is passed over.
int html_get_attr(const char *tag, size_t length, const char *name, char *out, size_t out_size) {
    if (!out || out_size == 0) return 0;
    out[0] = 0;
    if (!tag || !name) return 0;
    const unsigned char *s = (const unsigned char *)tag;
    size_t i = 0;
    while (i < length) {
        while (i < length && is_space(s[i]))
            i++;
        size_t ns = i;
        while (i < length && !is_space(s[i]) && s[i] != '=' && s[i] != '>')
            i++;
        size_t ne = i;
        // Without this step the scan would stand still, because '>' ends a name before it has
        // begun.
        if (ns == ne && i < length && s[i] == '>') {
            i++;
            continue;
        }
        size_t j = i;
        while (j < length && is_space(s[j]))
            j++;
        // An attribute without a value: the scan goes on at the next name, to which the blanks
        // have already led.
        if (j >= length || s[j] != '=') {
            i = j;
            continue;
        }
        j++;
        while (j < length && is_space(s[j]))
            j++;
        size_t vs, ve;
        // A quoted value runs to the next quote of the same kind, so it may hold blanks and the
        // other quote. If the closing quote is missing, it takes the rest of the tag.
        if (j < length && (s[j] == '"' || s[j] == '\'')) {
            unsigned char q = s[j];
            vs = j + 1;
            ve = vs;
            while (ve < length && s[ve] != q)
                ve++;
            i = ve < length ? ve + 1 : ve;
        } else {
            vs = j;
            ve = vs;
            while (ve < length && !is_space(s[ve]) && s[ve] != '>')
                ve++;
            i = ve;
        }
        // ns equals ne for an '=' without a name before it; its value is skipped like that of any
        // other attribute.
        if (ns < ne && ascii_iequal(tag + ns, ne - ns, name)) {
            size_t n = ve - vs < out_size - 1 ? ve - vs : out_size - 1;
            memcpy(out, tag + vs, n);
            out[n] = 0;
            return 1;
        }
    }
    return 0;
}

// Goes through the page once, from one '<' to the next, and returns 1 if a title, description or
// image was found. Clearing meta first leaves its texts empty and terminated even when there is no
// data.
int link_preview_parse_html(const char *data, size_t length, link_meta *meta) {
    if (!meta) return 0;
    memset(meta, 0, sizeof(*meta));
    if (!data) return 0;
    size_t i = 0;
    while (i < length) {
        const char *lt = (const char *)memchr(data + i, '<', length - i);
        if (!lt) break;
        size_t p = (size_t)(lt - data);
        // At least 4 bytes must be left for the three after '<' to be compared. Comments are
        // passed over as a whole, so a tag inside one does not count.
        if (length - p >= 4 && memcmp(data + p + 1, "!--", 3) == 0) {
            /* The closing "-->" cannot reuse the opening's dashes. */
            size_t k = p + 4;
            bool closed = false;
            for (; k + 3 <= length; k++)
                if (memcmp(data + k, "-->", 3) == 0) {
                    closed = true;
                    break;
                }
            // A comment that never closes hides everything behind it, so the search ends with what
            // was found before.
            if (!closed) break;
            i = k + 3;
            continue;
        }
        const char *gt = (const char *)memchr(data + p, '>', length - p);
        // If the data breaks off inside a tag, the tag reaches to the end: a meta tag is still
        // read as far as it goes, but a title is not, since no text follows it.
        size_t end = gt ? (size_t)(gt - data) : length;
        size_t ns = p + 1, ne = ns;
        // A slash ends the name, so "<meta/>" is read as meta, while a closing tag such as
        // "</title>" has an empty name and matches nothing.
        while (ne < end && !is_space((unsigned char)data[ne]) && data[ne] != '/')
            ne++;
        if (ascii_iequal(data + ns, ne - ns, "title")) {
            // Fills the title only if there is none yet, so an og:title seen earlier stays and the
            // first title element with text wins over later ones.
            if (!meta->has_title && gt) {
                size_t from = end + 1;
                size_t to = title_end(data, from, length);
                set_field(meta->title, sizeof(meta->title), &meta->has_title, data + from, to - from);
            }
        } else if (ascii_iequal(data + ns, ne - ns, "meta")) {
            take_meta(data + p, end - p, meta);
        }
        if (!gt) break;
        i = end + 1;
    }
    if (meta->has_title) return 1;
    return meta->has_description || meta->has_image ? 1 : 0;
}
