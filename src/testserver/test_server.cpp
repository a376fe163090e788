/* The test server's loop, connections and control calls. The protocol's
 * handlers are in ts_handlers.cpp. */
#include "test_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "crypto_core.h"
#include "store_fs.h"
#include "test_server_internal.h"
#include "ts_state.h"

namespace ts {

// Challenge, server key and user name are joined with no lengths or separators between them, so
// the signer and the verifier must build the message in exactly this order. The name, whose length
// varies, comes last.
Bytes signin_message(const Bytes &challenge, const Bytes &server_key, const std::string &user) {
    Bytes m = challenge;
    m.insert(m.end(), server_key.begin(), server_key.end());
    m.insert(m.end(), user.begin(), user.end());
    return m;
}

// Gets the loop out of poll by making the pipe's read end readable. The pipe is non-blocking: when
// it is full the write fails, which does no harm because the bytes already in it wake the loop.
// After shutdown_all the descriptors are -1 and the call does nothing.
void Server::Impl::notify() {
    if (wake[1] >= 0) {
        char b = 1;
        ssize_t n = write(wake[1], &b, 1);
        (void)n;
    }
}

void Server::Impl::violation(const std::string &text) { violations.push_back(text); }

// Listens on the loopback address. With port 0 the kernel picks a free port, and getsockname
// writes it back into the address so that l->port holds the real one. On failure the socket is
// closed and the listener is left as it was.
bool Server::Impl::open_listener(Listener *l, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    // A restart binds the same port again while old connections may still be in TIME_WAIT; without
    // this option bind would refuse it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof(a);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
        close(fd);
        return false;
    }
    l->fd = fd;
    l->port = ntohs(a.sin_port);
    return true;
}

// Takes connections until accept4 fails, which on this non-blocking socket is also how an empty
// queue shows. The TLS handshake is not started here: service drives it once poll reports the new
// connection.
void Server::Impl::accept_on(Listener &l) {
    for (;;) {
        int fd = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        Conn c;
        c.id = next_conn++;
        c.fd = fd;
        c.kind = l.kind;
        c.connect_ms = wall_ms();
        // This points into the listener, so the listener has to stay in place for as long as the
        // connection lives. shutdown_all closes the connections before it clears the listeners for
        // that reason.
        c.script = &l.script;
        if (l.kind != LISTEN_PLAIN_TCP) {
            c.ssl = SSL_new(l.ctx);
            if (!c.ssl) {
                close(fd);
                continue;
            }
            SSL_set_fd(c.ssl, fd);
            SSL_set_accept_state(c.ssl);
        }
        conns.emplace(c.id, std::move(c));
    }
}

// Safe to call twice, since a closed connection has fd -1. SSL_set_fd leaves the descriptor with
// the caller, so SSL_free does not close it and close has to follow. Erasing the entry from conns
// is left to the caller.
void Server::Impl::close_conn(Conn &c) {
    if (c.fd < 0) return;
    if (c.reset_on_close) {
        // Lingering with a zero timeout makes close throw away unsent data and send a RST. The
        // other branch sends a close_notify without waiting for the peer's, and only after the
        // handshake, before which SSL_shutdown is an error.
        struct linger lg = {1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    } else if (c.ssl && c.hs_done) {
        SSL_shutdown(c.ssl);
    }
    if (c.ssl) SSL_free(c.ssl);
    c.ssl = nullptr;
    close(c.fd);
    c.fd = -1;
    c.dead = true;
}

#ifdef KESTRUNE_TEST_HOOKS
/* A transcript of every frame, for showing that a change to the client keeps
 * its bytes: with KESTRUNE_TS_FRAME_LOG set, one line per frame (connection,
 * direction, kind, length, then each field's tag and length) is appended to
 * that file. Values are left out: they hold keys, and ids and times change
 * from run to run. */
static void frame_log(const Conn &c, const char *dir, const uint8_t *bytes, size_t length) {
    // One mutex for the whole process: several servers may write the same file, and each server's
    // own lock would not keep their lines apart.
    static std::mutex log_mu;
    // Read from the environment at the first frame; a later change of the variable has no effect.
    static const char *path = getenv("KESTRUNE_TS_FRAME_LOG");
    if (!path || !*path) return;
    std::lock_guard<std::mutex> lock(log_mu);
    FILE *f = fopen(path, "a");
    if (!f) return;
    size_t pos = 0;
    // One call can carry several frames, or bytes that are no frame at all when they come from
    // push_raw. Whatever no longer parses is logged as a single raw line with the remaining
    // length, and the walk ends there.
    while (pos < length) {
        uint8_t version = 0, type = 0;
        uint32_t n = 0;
        Frame fr;
        if (header_parse(bytes + pos, length - pos, &version, &type, &n) != 0 || n > length - pos - TS_HEADER_LEN ||
            frame_parse(bytes + pos, TS_HEADER_LEN + n, &fr, false) != 0) {
            fprintf(f, "%s %s raw %zu\n", c.user.empty() ? "-" : c.user.c_str(), dir, length - pos);
            break;
        }
        fprintf(f, "%s %s kind %u len %u", c.user.empty() ? "-" : c.user.c_str(), dir, (unsigned)type, (unsigned)n);
        for (const Item &it : fr.items)
            fprintf(f, " %u:%zu", (unsigned)it.tag, it.value.size());
        fputc('\n', f);
        pos += TS_HEADER_LEN + n;
    }
    fclose(f);
}
#endif

// Queues bytes and writes nothing to the socket; flush does that on the loop's thread. A caller on
// another thread therefore has to call notify afterwards, or the bytes wait until poll next
// returns.
void Server::Impl::send_bytes(Conn &c, const Bytes &bytes) {
    if (c.dead) return;
#ifdef KESTRUNE_TEST_HOOKS
    frame_log(c, "out", bytes.data(), bytes.size());
#endif
    // The bound applies to unsent bytes. With 1000 bytes in the buffer, 400 of them written, and
    // 100 more to add, 700 is compared with max_output. A connection over the bound is marked dead
    // and its queue is not sent.
    if (c.out.size() - c.out_pos + bytes.size() > opt.max_output) {
        violation("connection " + std::to_string(c.id) + " (" + c.user + ") stopped reading: output over the bound");
        c.dead = true;
        return;
    }
    // The written part stays at the front of the buffer until all of it is out, so starting afresh
    // here keeps the buffer from growing without end.
    if (c.out_pos > 0 && c.out_pos == c.out.size()) {
        c.out.clear();
        c.out_pos = 0;
    }
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
}

// Writes as much of the queue as the socket takes, in pieces of at most 1 MiB. The loop calls it
// for every connection in every round, so output queued before the handshake is done just waits
// for a later round.
void Server::Impl::flush(Conn &c) {
    if (!c.ssl || !c.hs_done || c.dead) return;
    while (c.out_pos < c.out.size()) {
        size_t n = std::min<size_t>(c.out.size() - c.out_pos, 1u << 20);
        // A silent connection may still write silent_budget bytes. With a budget of 10 and 25
        // bytes queued, 10 go out and 15 stay in the queue while the connection remains open.
        if (c.silent) {
            if (c.silent_budget == 0) return; /* the rest waits, unsent, for good */
            n = std::min(n, c.silent_budget);
        }
        // SSL_get_error also looks at the thread's error queue. An old entry left by another
        // connection would make a plain "try again" look like a fatal error on this one.
        ERR_clear_error();
        int w = SSL_write(c.ssl, c.out.data() + c.out_pos, (int)n);
        if (w > 0) {
            c.out_pos += (size_t)w;
            if (c.silent) c.silent_budget -= (size_t)w;
            continue;
        }
        int e = SSL_get_error(c.ssl, w);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) c.dead = true;
        break;
    }
    if (c.out_pos == c.out.size()) {
        c.out.clear();
        c.out_pos = 0;
        // A running download is continued when the queue has drained, so it moves on at the speed
        // the peer reads and does not run into max_output by itself.
        if (c.down_active) stream_download(c);
    }
}

// Plays the listener's script straight into SSL_write, past the output queue. It can be called
// again and again: script_pos remembers how far it got, and a socket that would block simply ends
// the call until the next one.
void Server::Impl::run_script(Conn &c) {
    const Script &s = *c.script;
    if (s.wait_hello && !c.hello_seen) return;
    size_t limit = std::min(s.bytes.size(), s.stop_after);
    while (c.script_pos < limit && !c.dead) {
        // A chunk of 0 sends all that is left in one write. With 100 script bytes, stop_after 40
        // and chunk 16, the writes are 16, 16 and 8 bytes, given a socket that takes them whole.
        size_t n = s.chunk ? std::min(s.chunk, limit - c.script_pos) : limit - c.script_pos;
        ERR_clear_error();
        int w = SSL_write(c.ssl, s.bytes.data() + c.script_pos, (int)n);
        if (w <= 0) {
            int e = SSL_get_error(c.ssl, w);
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) c.dead = true;
            return;
        }
        c.script_pos += (size_t)w;
    }
    // This also holds when the limit is 0, so an empty script with an end other than END_STAY
    // closes the connection without sending a byte. The loop does the closing, as a RST for
    // END_RESET.
    if (c.script_pos >= limit && s.end != END_STAY) {
        c.reset_on_close = s.end == END_RESET;
        c.dead = true;
    }
}

// The 64 rounds keep one busy peer from holding up the others. SSL_read returns at most one record
// of 16 KiB, which makes about 1 MiB per call; what remains is found by the next poll or by
// tls_has_pending.
void Server::Impl::read_conn(Conn &c) {
    uint8_t buf[65536];
    for (int rounds = 0; rounds < 64 && !c.dead && !c.stop_reading; rounds++) {
        if (!c.ssl) { /* plain TCP: swallow */
            ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) c.dead = true;
            if (n <= 0) return;
            continue;
        }
        ERR_clear_error();
        int r = SSL_read(c.ssl, buf, (int)sizeof(buf));
        if (r <= 0) {
            int e = SSL_get_error(c.ssl, r);
            // A peer's orderly close_notify ends up here as well, as SSL_ERROR_ZERO_RETURN, and
            // marks the connection dead like a real error.
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) c.dead = true;
            return;
        }
        // These kinds read and throw away, so the peer's sends go through but no frame is ever
        // parsed or answered.
        if (c.kind == LISTEN_SILENT || c.kind == LISTEN_TLS12_ONLY) continue;
        consume(c, buf, (size_t)r);
    }
}

// Turns a piece of the byte stream into frames. A piece may end in the middle of a frame or hold
// several, so the connection's rx keeps the rest between calls and the loop takes out each
// complete frame.
void Server::Impl::consume(Conn &c, const uint8_t *bytes, size_t length) {
    {
        c.rx.feed(bytes, length);
        const uint8_t *raw = nullptr;
        size_t raw_len = 0;
        int rc;
        while ((rc = c.rx.next_view(&raw, &raw_len)) == 1) {
            Frame f;
            if (frame_parse(raw, raw_len, &f, opt.record_received) != 0) continue;
#ifdef KESTRUNE_TEST_HOOKS
            frame_log(c, "in", raw, raw_len);
#endif
            // A scripted connection handles no requests. It just watches for the hello, which lets
            // a script with wait_hello start when service calls run_script after the read.
            if (c.kind == LISTEN_SCRIPTED) {
                if (f.type == WIRE_FRAME_HELLO) c.hello_seen = true;
                continue;
            }
            // Recorded before handle runs, so a frame that signs the connection in is stored with
            // the user it had before, which is none. The device key is copied now because the
            // connection may be signed out later.
            if (opt.record_received) {
                Received rec;
                rec.conn = c.id;
                rec.user = c.user;
                rec.time_ms = wall_ms();
                if (!c.user.empty() && c.dev >= 0) {
                    auto it = users.find(c.user);
                    if (it != users.end()) rec.device_key = it->second.devices[(size_t)c.dev].key;
                }
                rec.frame = f;
                received.push_back(std::move(rec));
            }
            if (!f.items_ok)
                violation("connection " + std::to_string(c.id) + " (" + c.user + "): frame type " +
                          std::to_string(f.type) + " has a payload that is not a sequence of fields");
            else
                handle(c, f);
            // The handler may have ended the connection, for instance by queueing output over the
            // bound. The frames behind this one are then dropped.
            if (c.dead) return;
        }
        // After a bad header there is no telling where the next frame begins, so the connection
        // cannot go on. Scripted connections end too, but without a violation.
        if (rc < 0) {
            if (c.kind == LISTEN_PROTOCOL)
                violation("connection " + std::to_string(c.id) + " (" + c.user + "): frame header " +
                          (rc == TS_TOO_LONG ? "with a payload over 1 MiB" : "with a bad magic"));
            c.dead = true;
        }
    }
}

// Signs the user out everywhere. The connection being answered is marked closing, so its queued
// reply still goes out; the others are dead and lose theirs. Since user is cleared, the loop's
// sweep neither updates last_seen nor announces the user as offline. The name must not be a
// reference to a connection's own user string, which is emptied here.
void Server::Impl::end_sessions(const std::string &name, Conn *answering) {
    for (auto &kv : conns) {
        Conn &o = kv.second;
        if (o.kind != LISTEN_PROTOCOL || o.user != name) continue;
        o.user.clear();
        o.dev = -1;
        if (&o == answering)
            o.closing = true;
        else
            o.dead = true;
    }
}

/* Unread bytes inside TLS (read ahead or a record not yet handed out):
 * poll would not report them, so the loop reads them without waiting. */
static bool tls_has_pending(const Conn &c) {
    // A connection that has stopped reading must not count: its bytes would stay pending, and the
    // loop would poll with timeout 0 over and over.
    return c.ssl && c.hs_done && !c.stop_reading && !c.dead && SSL_has_pending(c.ssl);
}

// Moves one connection on after poll: first the handshake, then the script if there is one, then
// reading. It marks connections dead and leaves closing and erasing to the loop's sweep.
void Server::Impl::service(Conn &c, short revents) {
    if (revents & (POLLERR | POLLNVAL)) {
        c.dead = true;
        return;
    }
    bool just_done = false;
    if (c.ssl && !c.hs_done) {
        ERR_clear_error();
        int r = SSL_do_handshake(c.ssl);
        if (r != 1) {
            int e = SSL_get_error(c.ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) c.dead = true;
            // Remembered for the loop, which asks poll for POLLOUT when the handshake is stuck on
            // writing. Waiting for input alone could then last forever.
            c.hs_want_write = e == SSL_ERROR_WANT_WRITE;
            return;
        }
        c.hs_done = true;
        // The client's first data may have been read from the socket together with the end of the
        // handshake. Poll would not report it again, so the connection is read at once, whatever
        // revents says.
        just_done = true;
    }
    if (c.kind == LISTEN_SCRIPTED) run_script(c);
    if (!c.stop_reading && (just_done || (revents & (POLLIN | POLLHUP)) || tls_has_pending(c))) read_conn(c);
    // The read may have brought the hello that the script was waiting for.
    if (c.kind == LISTEN_SCRIPTED) run_script(c);
}

// Each round collects the poll set under the lock, waits without it, and serves connections under
// it again, so control calls get in while poll waits. Connections are added and erased on this
// thread; control calls set flags and queue output, then wake it.
void Server::Impl::loop() {
    std::vector<struct pollfd> pfds;
    std::vector<uint64_t> ids;
    for (;;) {
        pfds.clear();
        ids.clear();
        size_t nl = 0; /* listeners polled this round (one may be added meanwhile) */
        bool pending = false;
        {
            std::lock_guard<std::mutex> g(mu);
            if (stopping) break;
            // The order fixes the indices used after poll: the pipe is 0, listener i is 1 + i, and
            // connections start at 1 + nl. With two listeners the first connection is at 3. ids
            // runs in parallel, with 0 for entries that are not connections.
            pfds.push_back({wake[0], POLLIN, 0});
            ids.push_back(0);
            for (const Listener &l : listeners) {
                pfds.push_back({l.fd, POLLIN, 0});
                ids.push_back(0);
            }
            nl = listeners.size();
            for (auto &kv : conns) {
                Conn &c = kv.second;
                short ev = 0;
                // The handshake needs input even on a connection told to stop reading.
                if (!c.stop_reading || !c.hs_done) ev |= POLLIN;
                // POLLOUT is asked for when there is something to write. A socket is writable most
                // of the time, so asking without need would make poll return at once; a silent
                // connection with its budget spent is left out for the same reason.
                if ((!c.hs_done && c.hs_want_write) ||
                    (c.out_pos < c.out.size() && !(c.silent && c.silent_budget == 0)))
                    ev |= POLLOUT;
                if (tls_has_pending(c)) pending = true;
                if (c.kind == LISTEN_SCRIPTED && c.hs_done && c.script_pos < c.script->bytes.size()) ev |= POLLOUT;
                pfds.push_back({c.fd, ev, 0});
                ids.push_back(c.id);
            }
        }
        // The wait ends after 200 ms even when nothing happens, because a save can fall due on an
        // idle server. With bytes pending inside TLS it does not wait at all.
        int n = poll(pfds.data(), pfds.size(), pending ? 0 : 200);
        Bytes snapshot;
        std::string state_dir;
        {
            std::lock_guard<std::mutex> g(mu);
            if (stopping) break;
            if (n > 0 && (pfds[0].revents & POLLIN)) {
                char b[64];
                // Emptied completely, or the pipe would stay readable and each following poll
                // would return at once.
                while (read(wake[0], b, sizeof(b)) > 0) {
                }
            }
            for (size_t i = 0; i < nl && n > 0; i++)
                if (pfds[1 + i].revents & POLLIN) accept_on(listeners[i]);
            // The pending flag is shared, so when it is set every polled connection is served,
            // even one without events; service itself decides whether there is something to read.
            // Connections accepted just above have no entry yet and wait for the next round.
            for (size_t i = 1 + nl; i < pfds.size() && (n > 0 || pending); i++) {
                if (!pfds[i].revents && !pending) continue;
                // Looked up again by id, since a control call during the wait, or another
                // connection's handler in this round, may have marked it dead.
                auto it = conns.find(ids[i]);
                if (it == conns.end() || it->second.dead) continue;
                service(it->second, pfds[i].revents);
            }
            std::set<std::string> gone;
            for (auto it = conns.begin(); it != conns.end();) {
                // Every connection is flushed, not just those with events, because handlers and
                // control calls queue output on other connections. A closing one becomes dead once
                // its queue is empty.
                flush(it->second);
                if (it->second.closing && it->second.out_pos >= it->second.out.size()) it->second.dead = true;
                if (it->second.dead) {
                    if (it->second.kind == LISTEN_PROTOCOL && !it->second.user.empty()) {
                        // Names are collected and handled after the sweep: only then does
                        // user_conns show whether the user has a connection left, and no peer's
                        // entry is erased while output is being queued.
                        gone.insert(it->second.user);
                        auto u = users.find(it->second.user);
                        if (u != users.end() && it->second.dev >= 0 &&
                            (size_t)it->second.dev < u->second.devices.size())
                            u->second.devices[(size_t)it->second.dev].last_seen = wall_ms() / 1000;
                    }
                    close_conn(it->second);
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
            /* A user whose last connection ended is offline for the peers
             * it was shown online to; one who does not share was never. */
            for (const std::string &name : gone) {
                auto u = users.find(name);
                if (u != users.end() && u->second.share_presence && user_conns(name).empty())
                    push_presence(u->second, false);
            }
            snapshot = due_snapshot();
            state_dir = opt.state_dir;
        }
        /* The file is written without the lock, so control calls and the
         * test's threads do not wait for the disk. */
        if (!snapshot.empty()) {
            uint64_t t0 = mono_ms();
            int rc = state_write(state_dir, snapshot);
            std::lock_guard<std::mutex> g(mu);
            note_write(rc, mono_ms() - t0);
        }
    }
}

// Replaces the server's state with the file's. Only a negative result counts as failure; any other
// result but STATE_OK keeps what is in memory. loaded_from lets a later start with the same
// directory skip the reading, since memory is then at least as new as the file.
bool Server::Impl::load_state(const std::string &dir) {
    std::string path = state_path(dir);
    if (store_mkdir_private(dir.c_str()) != 0) {
        error = "cannot create the state directory " + dir;
        return false;
    }
    Bytes file;
    int rc = state_read(dir, &file);
    if (rc == STATE_OK) rc = state_decode(file.data(), file.size(), this);
    if (rc < 0) {
        error = path + " " + state_result_text(rc);
        return false;
    }
    /* Envelopes from before the restart count for the reuse checks too. */
    Conn none;
    for (auto &kv : convs)
        for (const Logged &e : kv.second.log)
            check_envelope(none, e.bytes);
    loaded_from = dir;
    dirty = false;
    return true;
}

// Returns the encoded state when a save is due, or empty bytes when none is. dirty is cleared
// before the file is written, so a change made during the write sets it again and gets its own
// save; note_write sets it back if the write fails.
Bytes Server::Impl::due_snapshot() {
    if (opt.state_dir.empty() || !dirty || mono_ms() < next_save_ms) return Bytes();
    dirty = false;
    return state_encode(*this);
}

// Spaces the saves by ten times what the last one took, at least one second. A write of 50 ms
// gives a pause of 1000 ms, one of 300 ms gives 3000 ms, so a slow disk is busy with saves about a
// tenth of the time.
void Server::Impl::note_write(int rc, uint64_t took_ms) {
    next_save_ms = mono_ms() + std::max<uint64_t>(1000, took_ms * 10);
    if (rc == STATE_OK) {
        error.clear();
        return;
    }
    dirty = true;
    error = state_path(opt.state_dir) + " " + state_result_text(rc);
}

// For use when the loop's thread is not running: before it is started, or after it is joined. The
// first listener shares the server's own TLS context, so that one is skipped in the loop and freed
// once below.
void Server::Impl::shutdown_all() {
    for (auto &kv : conns)
        close_conn(kv.second);
    conns.clear();
    for (Listener &l : listeners) {
        if (l.fd >= 0) close(l.fd);
        if (l.ctx && l.ctx != ctx) SSL_CTX_free(l.ctx);
    }
    listeners.clear();
    if (ctx) SSL_CTX_free(ctx);
    ctx = nullptr;
    for (int &fd : wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// The pointers lead into conns and hold until the loop erases the entry, so they must not be kept
// once the lock is released.
std::vector<Conn *> Server::Impl::user_conns(const std::string &name) {
    std::vector<Conn *> out;
    for (auto &kv : conns)
        if (!kv.second.dead && kv.second.kind == LISTEN_PROTOCOL && kv.second.user == name) out.push_back(&kv.second);
    return out;
}

std::vector<Conn *> Server::Impl::select(const Target &t) {
    std::vector<Conn *> out;
    for (auto &kv : conns) {
        Conn &c = kv.second;
        if (c.dead) continue;
        // The conditions are alternatives. Id 0 and an empty name mean "not set"; without the
        // check on the name, an empty one would match every connection that is not signed in.
        bool hit = t.all || (t.conn && t.conn == c.id) || (!t.user.empty() && t.user == c.user);
        if (!hit && !t.device_key.empty() && c.dev >= 0) {
            auto u = users.find(c.user);
            hit = u != users.end() && u->second.devices[(size_t)c.dev].key == t.device_key;
        }
        if (hit) out.push_back(&c);
    }
    return out;
}

// A forced status serves for one request: it is erased as it is taken, and the next request of
// that type is answered normally.
bool Server::Impl::take_forced(uint8_t type, uint8_t *status) {
    auto it = forced.find(type);
    if (it == forced.end()) return false;
    *status = it->second;
    forced.erase(it);
    return true;
}

void Server::Impl::push_to(Conn &c, uint8_t type, const Bytes &payload) { send_bytes(c, frame_build(type, payload)); }

// Tells reply whether a rule has taken the answer to the request in hand. Rule 1 stores the frame
// for release_held, rule 2 lets it vanish, and both return true. A negative cur_req means there is
// no request, so nothing is held.
bool Server::Impl::answer_held(Conn &c, const Bytes &frame) {
    if (cur_req < 0) return false;
    auto r = reply_rule.find((uint8_t)cur_req);
    if (r == reply_rule.end()) return false;
    if (r->second == 1) held_replies[(uint8_t)cur_req].push_back({c.id, frame});
    return true;
}

void Server::Impl::reply(Conn &c, uint8_t type, const Bytes &payload) {
    Bytes frame = frame_build(type, payload);
    if (!answer_held(c, frame)) send_bytes(c, frame);
}

// Applies the receiving device's relay mode. A device without an entry, or a connection without a
// device, gets the frame unchanged. Held frames remember the connection they were meant for, and
// changing the mode later does not send them; relay_release does.
void Server::Impl::relay_env(Conn &c, const Bytes &frame) {
    int mode = RELAY_PASS;
    if (c.dev >= 0 && !relay.empty()) {
        auto u = users.find(c.user);
        if (u != users.end()) {
            const Bytes &key = u->second.devices[(size_t)c.dev].key;
            auto m = relay.find(key);
            if (m != relay.end()) mode = m->second;
            if (mode == RELAY_HOLD) {
                held_relay[key].push_back({c.id, frame});
                return;
            }
        }
    }
    if (mode == RELAY_DROP) return;
    send_bytes(c, frame);
    if (mode == RELAY_DUPLICATE) send_bytes(c, frame);
}

/* ---- the public calls ---- */

Server::Server() : impl_(new Impl) {}

// The thread uses the Impl by reference and must be joined before it goes away; destroying a
// joinable std::thread would also end the process.
Server::~Server() { stop(); }

// Stops a running server first, then loads state, settles the identity, opens the port and starts
// the thread. The lock is held throughout, so the loop's first step waits until start has
// returned.
bool Server::start(const Options &options) {
    stop();
    // Writing to a socket the peer has closed raises SIGPIPE, which would end the whole process.
    // This setting is process-wide.
    signal(SIGPIPE, SIG_IGN);
    Impl &m = *impl_;
    std::lock_guard<std::mutex> g(m.mu);
    m.error.clear();
    if (!options.state_dir.empty() && m.loaded_from != options.state_dir && !m.load_state(options.state_dir))
        return false;
    m.opt = options;
    // A seed of any length but 32 counts as none, and a fresh random identity is made.
    if (options.identity_seed.size() == 32) {
        memcpy(m.seed, options.identity_seed.data(), 32);
    } else if (crypto_random_bytes(m.seed, 32) != 0) {
        return false;
    }
    if (crypto_ed25519_public(m.seed, m.pub) != 0) return false;
    if (pipe2(m.wake, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    m.ctx = make_server_ctx(false);
    Listener l;
    l.kind = LISTEN_PROTOCOL;
    l.ctx = m.ctx;
    if (!m.ctx || !m.open_listener(&l, options.port)) {
        m.shutdown_all();
        m.error = "cannot listen on 127.0.0.1:" + std::to_string(options.port);
        return false;
    }
    m.listeners.push_back(l);
    // Keeps the port the kernel chose, so a restart comes back where the clients expect it even if
    // port 0 was asked for.
    m.opt.port = l.port;
    m.stopping = false;
    m.running = true;
    m.thread = std::thread([&m] {
        // Linux takes thread names of up to 15 characters and refuses longer ones.
        pthread_setname_np(pthread_self(), "kestrune-tsrv");
        m.loop();
    });
    return true;
}

std::string Server::last_error() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->error;
}

// The first listener is the protocol's own, because start adds it to an empty list; those from
// add_listener come behind it.
uint16_t Server::port() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->running && !impl_->listeners.empty() ? impl_->listeners[0].port : 0;
}

void Server::stop() {
    Impl &m = *impl_;
    {
        std::lock_guard<std::mutex> g(m.mu);
        if (!m.running) return;
        m.stopping = true;
        m.notify();
    }
    // Joined without the lock, which the loop needs to see that it should stop. For the same
    // reason stop must not be called on the loop's thread, which would wait for itself.
    m.thread.join();
    std::lock_guard<std::mutex> g(m.mu);
    m.shutdown_all();
    m.running = false;
    // The last save is made whether or not one was due. The state also stays in memory, so a later
    // start goes on from it.
    if (!m.opt.state_dir.empty()) {
        uint64_t t0 = mono_ms();
        Bytes file = state_encode(m);
        int rc = state_write(m.opt.state_dir, file);
        m.note_write(rc, mono_ms() - t0);
        if (rc == STATE_OK) m.dirty = false;
    }
}

bool Server::restart(bool new_identity, const Bytes &new_seed) {
    Options o;
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        o = impl_->opt;
        // The seed in use is passed on explicitly: the options may hold none if it was made at
        // random, and start would then make another.
        if (!new_identity)
            o.identity_seed.assign(impl_->seed, impl_->seed + 32);
        else
            o.identity_seed = new_seed.size() == 32 ? new_seed : Bytes();
    }
    stop();
    return start(o);
}

Bytes Server::identity_public() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return bytes_of(impl_->pub, 32);
}

Bytes Server::identity_seed() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return bytes_of(impl_->seed, 32);
}

// Only marks the connections; the loop closes them. Output still queued is lost, because flush
// skips a dead connection.
void Server::drop(const Target &t, bool reset) {
    std::lock_guard<std::mutex> g(impl_->mu);
    for (Conn *c : impl_->select(t)) {
        c->reset_on_close = reset;
        c->dead = true;
    }
    impl_->notify();
}

// Returns the port the kernel chose, or 0 on failure. Each TLS listener gets a context of its own,
// which shutdown_all frees. The loop is woken because its current poll set does not include the
// new socket.
uint16_t Server::add_listener(ListenerKind kind, const Script &script) {
    std::lock_guard<std::mutex> g(impl_->mu);
    Impl &m = *impl_;
    if (!m.running) return 0;
    Listener l;
    l.kind = kind;
    l.script = script;
    if (kind != LISTEN_PLAIN_TCP) {
        l.ctx = make_server_ctx(kind == LISTEN_TLS12_ONLY);
        if (!l.ctx) return 0;
    }
    if (!m.open_listener(&l, 0)) {
        if (l.ctx) SSL_CTX_free(l.ctx);
        return 0;
    }
    m.listeners.push_back(l);
    m.notify();
    return l.port;
}

void Server::force_status(uint8_t request_type, uint8_t status) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->forced[request_type] = status;
}

void Server::set_approval(bool required) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->opt.require_approval = required;
}

void Server::approve(const std::string &user) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->dirty = true;
    auto it = impl_->users.find(user);
    if (it != impl_->users.end()) it->second.approved = true;
}

void Server::hold_replies(uint8_t request_type) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->reply_rule[request_type] = 1;
}

void Server::drop_replies(uint8_t request_type) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->reply_rule[request_type] = 2;
}

// Ends the rule and sends the held answers in the order they were made, each followed by the bytes
// in behind if there are some. Connections that have gone are skipped. With close set, each
// connection is closed after its queue has been sent.
void Server::Impl::release_held(uint8_t request_type, bool close, const Bytes &behind) {
    reply_rule.erase(request_type);
    for (const Held &h : held_replies[request_type]) {
        auto it = conns.find(h.conn);
        if (it == conns.end()) continue;
        if (close) {
            /* Corked: the replies and the close_notify go out together when
             * the socket closes. */
            int on = 1;
            if (it->second.fd >= 0) (void)setsockopt(it->second.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
        }
        send_bytes(it->second, h.frame);
        if (!behind.empty()) send_bytes(it->second, behind);
        if (close) it->second.closing = true;
    }
    held_replies.erase(request_type);
    notify();
}

void Server::release_replies(uint8_t request_type) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->release_held(request_type, false);
}

void Server::release_replies_and_close(uint8_t request_type) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->release_held(request_type, true);
}

void Server::release_replies_followed_by(uint8_t request_type, uint8_t type, const Bytes &payload) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->release_held(request_type, false, frame_build(type, payload));
}

void Server::refuse_messages(int n) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->refuse_n = n;
}

// Adds the user to the conversation's list directly and sends the new list to every signed-in
// connection of a member, the added user included. The break keeps it to one copy per connection
// even if a user is listed twice.
bool Server::list_member(const Bytes &conv, const std::string &user) {
    std::lock_guard<std::mutex> g(impl_->mu);
    Impl &m = *impl_;
    auto it = m.convs.find(conv);
    auto u = m.users.find(user);
    if (it == m.convs.end() || u == m.users.end()) return false;
    Conv &cv = it->second;
    Member mem;
    mem.uid = u->second.id;
    cv.members.push_back(mem);
    for (auto &kv : m.conns) {
        Conn &c = kv.second;
        if (c.dead || c.kind != LISTEN_PROTOCOL || c.dev < 0) continue;
        User *cu = m.user_of(c);
        for (const Member &mb : cv.members)
            if (cu && mb.uid == cu->id) {
                m.send_conv_info(c, cv);
                break;
            }
    }
    m.notify();
    return true;
}

void Server::relay_mode(const Bytes &device_key, RelayMode mode) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->relay[device_key] = mode;
}

void Server::hold_conv_info(const Bytes &device_key, bool hold) {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (hold)
        impl_->info_held.insert(device_key);
    else
        impl_->info_held.erase(device_key);
}

void Server::relay_release(const Bytes &device_key, bool reorder) {
    std::lock_guard<std::mutex> g(impl_->mu);
    Impl &m = *impl_;
    // Taken out of the map before sending. The frames go through send_bytes and not relay_env, so
    // they are not held again although the mode may still be RELAY_HOLD. With reorder, frames held
    // as 1, 2, 3 leave as 3, 2, 1.
    std::vector<Held> held = std::move(m.held_relay[device_key]);
    m.held_relay.erase(device_key);
    if (reorder) std::reverse(held.begin(), held.end());
    for (const Held &h : held) {
        auto it = m.conns.find(h.conn);
        if (it != m.conns.end()) m.send_bytes(it->second, h.frame);
    }
    m.notify();
}

void Server::set_reply(uint8_t request_type, uint8_t answer_type, const Bytes &payload) {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Answer type 0 stands for "no override", so it removes the entry.
    if (answer_type == 0)
        impl_->overrides.erase(request_type);
    else
        impl_->overrides[request_type] = {answer_type, payload};
}

void Server::ignore_requests(uint8_t request_type, bool ignore) {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (ignore)
        impl_->ignored.insert(request_type);
    else
        impl_->ignored.erase(request_type);
}

bool Server::corrupt_blob(const Bytes &blob_id, size_t offset) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->dirty = true;
    auto it = impl_->blobs.find(blob_id);
    if (it == impl_->blobs.end() || offset >= it->second.data.size()) return false;
    // XOR with a value other than zero is sure to change the byte and keeps the length. The same
    // call again restores it: 0x00 becomes 0x5a, then 0x00.
    it->second.data[offset] ^= 0x5a;
    return true;
}

// With nothing read, the socket's buffer fills and TCP holds the peer back. After stop is false
// again, the wake-up makes the loop poll the connection for input once more.
void Server::stop_reading(const Target &t, bool stop) {
    std::lock_guard<std::mutex> g(impl_->mu);
    for (Conn *c : impl_->select(t))
        c->stop_reading = stop;
    impl_->notify();
}

// The budget counts from this call and includes output already queued but not yet written. The
// connection stays open; with keep_reading its requests are still handled, and their answers stay
// in the queue once the budget is used up.
void Server::go_silent(const Target &t, size_t after_bytes, bool keep_reading) {
    std::lock_guard<std::mutex> g(impl_->mu);
    for (Conn *c : impl_->select(t)) {
        c->stop_reading = !keep_reading;
        c->silent = true;
        c->silent_budget = after_bytes;
    }
    impl_->notify();
}

void Server::push(const Target &t, uint8_t type, const Bytes &payload) { push_raw(t, frame_build(type, payload)); }

// The bytes go out as given, so a test can send broken or partial frames. Neither the reply rules
// nor the relay modes apply.
void Server::push_raw(const Target &t, const Bytes &bytes) {
    std::lock_guard<std::mutex> g(impl_->mu);
    for (Conn *c : impl_->select(t))
        impl_->send_bytes(*c, bytes);
    impl_->notify();
}

void Server::set_pack(uint8_t kind, uint32_t version, const std::string &manifest,
                      const std::vector<std::pair<std::string, Bytes>> &files) {
    std::lock_guard<std::mutex> g(impl_->mu);
    Impl &m = *impl_;
    Pack p;
    p.version = version;
    p.manifest = manifest;
    p.sig.resize(64);
    // Signed with the server's identity, so the key must have been set by start. If signing fails,
    // the previous pack stays in place.
    if (crypto_ed25519_sign(m.seed, manifest.data(), manifest.size(), p.sig.data()) != 0) return;
    for (auto &f : files)
        p.files[f.first] = f.second;
    m.packs[kind] = p;
    m.dirty = true;
    // Signed-in connections are told just which kind has changed, not its contents or version.
    for (auto &kv : m.conns)
        if (!kv.second.user.empty())
            m.push_to(kv.second, WIRE_FRAME_PACK_CHANGED, Writer().u8(WIRE_TAG_PACK_KIND, kind).bytes());
    m.notify();
}

void Server::seed_directory(const Bytes &payload) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->dirty = true;
    impl_->directory = payload;
}

void Server::seed_instance(const Bytes &instance_id, const std::vector<std::pair<Bytes, uint8_t>> &members,
                           const Bytes &image) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->dirty = true;
    Instance &in = impl_->instances[instance_id];
    in.members = members;
    in.image = image;
}

// Returns copies, so the caller can go through them while the loop records more. A negative type
// selects every frame; nothing is recorded unless record_received is set.
std::vector<Received> Server::received(int type) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    std::vector<Received> out;
    for (const Received &r : impl_->received)
        if (type < 0 || r.frame.type == type) out.push_back(r);
    return out;
}

size_t Server::received_count(int type) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    size_t n = 0;
    for (const Received &r : impl_->received)
        if (type < 0 || r.frame.type == type) n++;
    return n;
}

void Server::clear_received() {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->received.clear();
}

// An empty conversation id selects all conversations. Within each one the envelopes keep the order
// of its log.
std::vector<Envelope> Server::envelopes(const Bytes &conv) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    std::vector<Envelope> out;
    for (auto &kv : impl_->convs)
        if (conv.empty() || kv.first == conv)
            for (const Logged &l : kv.second.log) {
                Envelope e;
                e.conv = kv.first;
                e.seq = l.seq;
                e.sender = bytes_of(l.sender.b, ID_LEN);
                e.device_key = bytes_of(l.device, 32);
                e.message_id = l.message_id;
                e.pair = l.pair;
                e.bytes = l.bytes;
                out.push_back(std::move(e));
            }
    return out;
}

std::vector<PrekeyUse> Server::prekeys_used() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->prekeys_used;
}

Bytes Server::blob(const Bytes &blob_id) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->blobs.find(blob_id);
    return it == impl_->blobs.end() ? Bytes() : it->second.data;
}

std::vector<Bytes> Server::blob_ids() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    std::vector<Bytes> out;
    for (auto &kv : impl_->blobs)
        out.push_back(kv.first);
    return out;
}

std::vector<uint64_t> Server::connect_times(const std::string &user) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->signin_times.find(user);
    return it == impl_->signin_times.end() ? std::vector<uint64_t>() : it->second;
}

std::vector<ConnInfo> Server::connections() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    std::vector<ConnInfo> out;
    for (auto &kv : impl_->conns) {
        const Conn &c = kv.second;
        if (c.dead || c.kind != LISTEN_PROTOCOL) continue;
        ConnInfo i;
        i.id = c.id;
        i.user = c.user;
        i.connect_ms = c.connect_ms;
        i.signed_in = !c.user.empty();
        auto u = impl_->users.find(c.user);
        if (u != impl_->users.end() && c.dev >= 0) i.device_key = u->second.devices[(size_t)c.dev].key;
        out.push_back(i);
    }
    return out;
}

// The lists are parallel: index i means the same device in each of them, revoked devices included.
// An unknown user gets a default AccountInfo.
AccountInfo Server::account(const std::string &user) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    AccountInfo a;
    auto it = impl_->users.find(user);
    if (it == impl_->users.end()) return a;
    const User &u = it->second;
    a.exists = true;
    a.user_id = u.id;
    a.identity = u.identity;
    a.role = u.role;
    a.approved = u.approved;
    a.reset = u.reset;
    for (const Device &d : u.devices) {
        a.device_keys.push_back(d.key);
        a.revoked.push_back(d.revoked);
        a.one_time_left.push_back(d.one_time.size());
        a.name_boxes.push_back(d.name_box);
        a.added.push_back(d.added);
    }
    return a;
}

std::string Server::email_code(const std::string &user) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->users.find(user);
    return it == impl_->users.end() ? std::string() : it->second.email_code;
}

Bytes Server::reset_code(const std::string &user) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->users.find(user);
    return it == impl_->users.end() ? Bytes() : it->second.reset_code;
}

// The condition is tested without the lock, since the server's own calls inside it take that lock.
// It is tested before the time is checked, so a timeout of 0 still gives it one try.
bool Server::wait_for(const std::function<bool()> &pred, int timeout_ms) const {
    uint64_t end = mono_ms() + (uint64_t)timeout_ms;
    for (;;) {
        if (pred()) return true;
        if (mono_ms() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<std::string> Server::take_violations() {
    std::lock_guard<std::mutex> g(impl_->mu);
    std::vector<std::string> v = std::move(impl_->violations);
    // A moved-from vector is valid but its content is unspecified, so it is cleared explicitly.
    impl_->violations.clear();
    return v;
}

// Unlike take_violations, this leaves the list as it is; an empty string means none have been
// recorded since it was last taken.
std::string Server::invariant_report() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    std::string out;
    for (const std::string &s : impl_->violations)
        out += s + "\n";
    return out;
}

void Server::stop_reading_after_chunks(int n) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->chunk_stop_n = n > 0 ? n : 0;
}

}  // namespace ts
