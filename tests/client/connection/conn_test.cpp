/* The connection against the protocol test server: frames reassembled
 * however the stream is cut, the bounded rings, broken streams, and a last
 * frame read after a failed write. Real TLS on loopback. */
#include "conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_server_gtest.h"
#include "wire_codec.h"

using namespace ts;

namespace {

uint64_t now_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* Pumps until pred holds or the time is up. */
template <class P>
bool pump_until(conn *c, P pred, int timeout_ms = 5000) {
    uint64_t end = now_ms() + (uint64_t)timeout_ms;
    while (now_ms() < end) {
        conn_pump(c);
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return pred();
}

conn *connect_to(uint16_t port) {
    conn *c = conn_new();
    if (!c) return nullptr;
    if (conn_connect(c, "127.0.0.1", std::to_string(port).c_str()) != 0) return c;
    pump_until(c, [&] { return conn_state(c) != CONN_CONNECTING; });
    return c;
}

Bytes numbered(uint32_t i, size_t size) {
    Bytes p(size, (uint8_t)i);
    if (size >= 4) {
        p[0] = (uint8_t)(i >> 24);
        p[1] = (uint8_t)(i >> 16);
        p[2] = (uint8_t)(i >> 8);
        p[3] = (uint8_t)i;
    }
    return frame_build(139, p);
}

/* A script of 70 numbered frames of 8 bytes: more than the receive ring
 * holds. */
Script seventy_frames() {
    Script s;
    for (uint32_t i = 0; i < 70; i++) {
        Bytes f = numbered(i, 8);
        s.bytes.insert(s.bytes.end(), f.begin(), f.end());
    }
    return s;
}

int send_hello(conn *c) {
    Bytes h = frame_build(1, Bytes());
    return conn_send(c, h.data(), h.size());
}

/* Takes every waiting frame, appending copies. */
void drain(conn *c, std::vector<Bytes> *out) {
    const uint8_t *f;
    size_t n;
    while (conn_next_frame(c, &f, &n))
        out->push_back(Bytes(f, f + n));
}

class ConnTest : public ServerTest {};

}  // namespace

TEST_F(ConnTest, FramesComeOutWholeOnceAndInOrderHoweverTheStreamIsCut) {
    struct {
        const char *what;
        size_t frames, payload, chunk;
    } cases[] = {
        {"one byte per write", 6, 20, 1},
        {"seven bytes per write", 20, 50, 7},
        {"frames straddling TLS records", 12, 10000, 16384},
        {"70 frames in one write", 70, 4, 0},
        {"one 1 MiB frame", 1, FRAME_MAX_PAYLOAD, 0},
    };
    for (auto &k : cases) {
        Script s;
        Bytes want;
        std::vector<Bytes> frames;
        for (size_t i = 0; i < k.frames; i++) {
            frames.push_back(numbered((uint32_t)i, k.payload));
            s.bytes.insert(s.bytes.end(), frames.back().begin(), frames.back().end());
        }
        s.chunk = k.chunk;
        uint16_t port = server.add_listener(LISTEN_SCRIPTED, s);
        ASSERT_NE(port, 0);
        conn *c = connect_to(port);
        ASSERT_EQ(conn_state(c), CONN_CONNECTED) << k.what;
        ASSERT_EQ(send_hello(c), 0);
        std::vector<Bytes> got;
        pump_until(c, [&] {
            drain(c, &got);
            return got.size() >= k.frames;
        });
        ASSERT_EQ(got.size(), k.frames) << k.what;
        for (size_t i = 0; i < k.frames; i++)
            EXPECT_EQ(got[i], frames[i]) << k.what << " frame " << i;
        EXPECT_EQ(conn_state(c), CONN_CONNECTED);
        conn_free(c);
    }
}

/* Frames queued together go out together; whatever the sizes, the bound of
 * one write, a server that stops reading for a while or frames held back,
 * each reaches the server whole, once and in order. */
TEST_F(ConnTest, QueuedFramesReachTheServerWholeOnceAndInOrder) {
    const size_t big = FRAME_MAX_PAYLOAD - 32; /* room for the fields around it */
    struct {
        const char *what;
        std::vector<size_t> sizes;
        bool paused; /* the server reads nothing until all are queued and pumped a while */
        size_t held; /* the last `held` frames wait for conn_release */
    } cases[] = {
        {"a full ring of small frames", std::vector<size_t>(CONN_RING, 20), false, 0},
        {"frames straddling the bound of one write", std::vector<size_t>(30, 5000), false, 0},
        {"a 1 MiB frame between small ones", {10, 10, big, 10, 10}, false, 0},
        {"small frames while the server stops reading", std::vector<size_t>(60, 20000), true, 0},
        {"frames held back behind others", std::vector<size_t>(12, 100), false, 5},
    };
    uint32_t n = 0;
    for (auto &k : cases) {
        server.clear_received();
        conn *c = connect_to(server.port());
        ASSERT_EQ(conn_state(c), CONN_CONNECTED) << k.what;
        if (k.paused) server.stop_reading(Target::everyone());
        std::vector<Bytes> payloads;
        for (size_t i = 0; i < k.sizes.size(); i++) {
            if (i + k.held == k.sizes.size()) conn_hold(c);
            Bytes p = Writer().u64(1, n).put(2, Bytes(k.sizes[i], (uint8_t)(n * 7 + 1))).bytes();
            n++;
            Bytes f = frame_build(65, p);
            ASSERT_EQ(conn_send(c, f.data(), f.size()), 0) << k.what;
            payloads.push_back(p);
        }
        const size_t first = k.sizes.size() - k.held;
        if (k.paused) {
            for (int i = 0; i < 50; i++)
                conn_pump(c); /* the writes stop part way */
            server.stop_reading(Target::everyone(), false);
        }
        ASSERT_TRUE(pump_until(c, [&] { return server.received_count(65) >= first; })) << k.what;
        if (k.held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            conn_pump(c);
            EXPECT_EQ(server.received_count(65), first) << k.what << ": a held frame went out";
            conn_release(c);
            ASSERT_TRUE(pump_until(c, [&] { return server.received_count(65) >= k.sizes.size(); })) << k.what;
        }
        std::vector<Received> got = server.received(65);
        ASSERT_EQ(got.size(), payloads.size()) << k.what;
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i].frame.payload, payloads[i]) << k.what << " frame " << i;
        EXPECT_EQ(conn_state(c), CONN_CONNECTED) << k.what;
        conn_free(c);
    }
}

TEST_F(ConnTest, AFullReceiveRingLeavesTheRestWaitingUntilThereIsRoom) {
    conn *c = connect_to(server.add_listener(LISTEN_SCRIPTED, seventy_frames()));
    ASSERT_EQ(conn_state(c), CONN_CONNECTED);
    ASSERT_EQ(send_hello(c), 0);
    uint64_t end = now_ms() + 500;
    while (now_ms() < end)
        conn_pump(c);
    std::vector<Bytes> got;
    const uint8_t *f;
    size_t n;
    for (int i = 0; i < CONN_RING; i++) {
        ASSERT_EQ(conn_next_frame(c, &f, &n), 1) << i;
        got.push_back(Bytes(f, f + n));
    }
    EXPECT_EQ(conn_next_frame(c, &f, &n), 0); /* the 65th waited */
    pump_until(c, [&] {
        drain(c, &got);
        return got.size() >= 70;
    });
    ASSERT_EQ(got.size(), 70u);
    for (uint32_t i = 0; i < 70; i++)
        EXPECT_EQ(got[i], numbered(i, 8));
    conn_free(c);
}

/* After a wait that saw the socket empty, one pump leaves the socket alone
 * but still gives what was received before it; the pump after it reads the
 * socket again, or a quiet wait would leave frames unread for good. */
TEST_F(ConnTest, AQuietPumpReadsOnlyWhatCameBeforeAndTheNextReadsTheSocket) {
    conn *c = connect_to(server.add_listener(LISTEN_SCRIPTED, seventy_frames()));
    ASSERT_EQ(conn_state(c), CONN_CONNECTED);
    ASSERT_EQ(send_hello(c), 0);
    /* The hello goes out by quiet pumps, which do not read the socket: the
     * frames that answer it wait there however soon they come (a plain pump
     * could take them in the moment between its write and its read). */
    for (int i = 0; i < 60000 && conn_send_room(c) < CONN_RING; i++) {
        conn_note_quiet(c);
        conn_pump(c);
        if (conn_send_room(c) < CONN_RING) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(conn_send_room(c), CONN_RING) << "the hello went out";
    ASSERT_EQ(conn_frames_waiting(c), 0);
    struct pollfd p = {conn_socket(c), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);                           /* hang guard */
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); /* the rest of the script's one write */
    conn_note_quiet(c);
    conn_pump(c);
    EXPECT_EQ(conn_frames_waiting(c), 0) << "the socket was read";
    conn_note_quiet(nullptr);
    conn_pump(c);
    ASSERT_EQ(conn_frames_waiting(c), CONN_RING); /* the rest waits in the buffer */
    std::vector<Bytes> got;
    drain(c, &got);
    conn_note_quiet(c);
    conn_pump(c); /* the bytes the full ring left are not the socket's */
    drain(c, &got);
    ASSERT_EQ(got.size(), 70u);
    for (uint32_t i = 0; i < 70; i++)
        EXPECT_EQ(got[i], numbered(i, 8));
    EXPECT_EQ(conn_state(c), CONN_CONNECTED);
    conn_free(c);
}

TEST_F(ConnTest, TheNextFramesTypeIsSeenWithoutLendingIt) {
    Script s;
    for (uint8_t type : {136, 137, 136}) {
        Bytes f = frame_build(type, Bytes(3, type));
        s.bytes.insert(s.bytes.end(), f.begin(), f.end());
    }
    conn *c = connect_to(server.add_listener(LISTEN_SCRIPTED, s));
    ASSERT_EQ(conn_state(c), CONN_CONNECTED);
    EXPECT_EQ(conn_next_frame_type(c), -1);
    ASSERT_EQ(send_hello(c), 0);
    ASSERT_TRUE(pump_until(c, [&] { return conn_frames_waiting(c) == 3; }));
    const uint8_t *f;
    size_t n;
    for (uint8_t type : {136, 137, 136}) {
        /* asked twice: the frame stays where it was */
        EXPECT_EQ(conn_next_frame_type(c), type);
        EXPECT_EQ(conn_next_frame_type(c), type);
        ASSERT_EQ(conn_next_frame(c, &f, &n), 1);
        EXPECT_EQ(Bytes(f, f + n), frame_build(type, Bytes(3, type)));
    }
    EXPECT_EQ(conn_next_frame_type(c), -1); /* the last one is lent, none waits */
    EXPECT_EQ(conn_next_frame(c, &f, &n), 0);
    EXPECT_EQ(conn_next_frame_type(c), -1);
    EXPECT_EQ(conn_next_frame_type(nullptr), -1);
    conn_free(c);
}

TEST_F(ConnTest, TheSixtyFifthQueuedFrameIsRefusedAndStillCounted) {
    conn *c = conn_new();
    ASSERT_NE(c, nullptr);
    Bytes f = frame_build(65, Bytes());
    for (int i = 0; i < CONN_RING; i++)
        ASSERT_EQ(conn_send(c, f.data(), f.size()), 0);
    EXPECT_EQ(conn_traffic(c), 64u);
    EXPECT_EQ(conn_send(c, f.data(), f.size()), -1);
    EXPECT_EQ(conn_traffic(c), 65u);
    EXPECT_EQ(conn_error_text(c), nullptr);
    /* a connect on a conn that is not idle changes nothing */
    ASSERT_EQ(conn_connect(c, "127.0.0.1", std::to_string(server.port()).c_str()), 0);
    EXPECT_EQ(conn_connect(c, "127.0.0.1", "1"), -1);
    EXPECT_EQ(conn_state(c), CONN_CONNECTING);
    /* the queued frames reach the server once connected */
    pump_until(c, [&] { return server.received_count(65) == 64; });
    EXPECT_EQ(server.received_count(65), 64u);
    conn_free(c);
    EXPECT_EQ(conn_state(nullptr), CONN_FAILED);
    EXPECT_EQ(conn_next_frame(nullptr, nullptr, nullptr), 0);
}

/* A plain TCP peer that answers the TLS hello with text and closes. */
static void plain_peer(int lfd) {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[512];
    (void)!read(fd, buf, sizeof(buf));
    const char text[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)!write(fd, text, sizeof(text) - 1);
    usleep(100000);
    close(fd);
}

TEST_F(ConnTest, BrokenStreamsEndTheConnectionWithTheirText) {
    const char *handshake = "the secure handshake failed (is this a Kestrune server?)";
    /* TLS 1.2 only */
    conn *c = connect_to(server.add_listener(LISTEN_TLS12_ONLY));
    EXPECT_EQ(conn_state(c), CONN_FAILED);
    EXPECT_STREQ(conn_error_text(c), handshake);
    conn_free(c);
    /* plain TCP */
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof(a);
    ASSERT_EQ(bind(lfd, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(getsockname(lfd, (sockaddr *)&a, &al), 0);
    std::thread peer(plain_peer, lfd);
    c = connect_to(ntohs(a.sin_port));
    peer.join();
    close(lfd);
    EXPECT_EQ(conn_state(c), CONN_FAILED);
    EXPECT_STREQ(conn_error_text(c), handshake);
    conn_free(c);
    /* nothing listening */
    c = connect_to(ntohs(a.sin_port));
    EXPECT_EQ(conn_state(c), CONN_FAILED);
    conn_free(c);
    c = conn_new();
    EXPECT_EQ(conn_connect(c, "host.invalid", "7420"), -1);
    EXPECT_STREQ(conn_error_text(c), "the address could not be resolved or reached");
    conn_free(c);

    Bytes good = numbered(1, 16), good2 = numbered(2, 16);
    Bytes half = numbered(3, 100);
    half.resize(50);
    struct {
        const char *what;
        Bytes bytes;
        EndAction end;
        int state;
        size_t delivered;
    } table[] = {
        {"wrong magic", header_build(139, 0, 1, "XV"), END_STAY, CONN_FAILED, 0},
        {"1 MiB + 1", header_build(139, FRAME_MAX_PAYLOAD + 1), END_STAY, CONN_FAILED, 0},
        {"close mid-frame", good, END_CLOSE, CONN_CLOSED, 2},
    };
    table[2].bytes.insert(table[2].bytes.end(), good2.begin(), good2.end());
    table[2].bytes.insert(table[2].bytes.end(), half.begin(), half.end());
    for (auto &t : table) {
        Script s;
        s.bytes = t.bytes;
        s.end = t.end;
        c = connect_to(server.add_listener(LISTEN_SCRIPTED, s));
        ASSERT_EQ(conn_state(c), CONN_CONNECTED) << t.what;
        ASSERT_EQ(send_hello(c), 0);
        pump_until(c, [&] { return conn_state(c) != CONN_CONNECTED; });
        EXPECT_EQ(conn_state(c), t.state) << t.what;
        std::vector<Bytes> got;
        drain(c, &got);
        EXPECT_EQ(got.size(), t.delivered) << t.what;
        if (t.state == CONN_CLOSED) {
            EXPECT_STREQ(conn_error_text(c), "the server closed the connection");
        } else {
            EXPECT_STREQ(conn_error_text(c), "the connection broke");
        }
        conn_free(c);
    }
}

TEST_F(ConnTest, AResetDuringALargeWriteEndsClosedAndTheProcessLives) {
    conn *c = connect_to(server.port());
    ASSERT_EQ(conn_state(c), CONN_CONNECTED);
    ASSERT_EQ(send_hello(c), 0);
    ASSERT_TRUE(pump_until(c, [&] { return server.received_count(1) == 1; }));
    server.stop_reading(Target::everyone());
    Bytes big = frame_build(10, Bytes(FRAME_MAX_PAYLOAD, 0x5a));
    for (int i = 0; i < 16; i++) /* more than loopback's socket buffers hold: the write is under way */
        ASSERT_EQ(conn_send(c, big.data(), big.size()), 0);
    uint64_t end = now_ms() + 300;
    while (now_ms() < end)
        conn_pump(c); /* the writes block: the server reads nothing */
    ASSERT_EQ(conn_state(c), CONN_CONNECTED);
    server.drop(Target::everyone(), true);
    pump_until(c, [&] { return conn_state(c) != CONN_CONNECTED; });
    EXPECT_EQ(conn_state(c), CONN_CLOSED);
    conn_free(c);
}

TEST_F(ConnTest, AFrameSentBeforeTheCloseIsReadEvenWhileWriting) {
    conn *c = connect_to(server.port());
    ASSERT_EQ(conn_state(c), CONN_CONNECTED);
    ASSERT_EQ(send_hello(c), 0);
    std::vector<Bytes> got;
    ASSERT_TRUE(pump_until(c, [&] {
        drain(c, &got);
        return !got.empty();
    }));
    got.clear();
    server.stop_reading(Target::everyone());
    Bytes big = frame_build(10, Bytes(FRAME_MAX_PAYLOAD, 0x33));
    for (int i = 0; i < 16; i++) /* more than loopback's socket buffers hold: the write is under way */
        ASSERT_EQ(conn_send(c, big.data(), big.size()), 0);
    for (int i = 0; i < 50; i++)
        conn_pump(c);
    server.push(Target::everyone(), 133, Writer().u8(13, 5).bytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.drop(Target::everyone());
    pump_until(c, [&] { return conn_state(c) != CONN_CONNECTED; });
    EXPECT_EQ(conn_state(c), CONN_CLOSED);
    drain(c, &got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][3], 133);
    conn_free(c);
}

TEST_F(ConnTest, SecretFramesAreWipedAsTheyLeaveTheSendRing) {
    struct Seen {
        int secret_left_unwiped = 0, secret_seen = 0, plain_seen = 0;
    } seen;
    conn_set_free_hook(
        [](uint8_t type, const uint8_t *d, size_t n, void *u) {
            Seen *s = (Seen *)u;
            if (!conn_frame_is_secret(type)) {
                s->plain_seen++;
                return;
            }
            s->secret_seen++;
            for (size_t i = 0; i < n; i++)
                if (d[i]) {
                    s->secret_left_unwiped++;
                    break;
                }
        },
        &seen);
    conn *c = connect_to(server.port());
    ASSERT_EQ(conn_state(c), CONN_CONNECTED);
    Bytes f62 = frame_build(62, Writer().put(1, std::string("nobody")).put(2, Bytes(32, 7)).bytes());
    Bytes f65 = frame_build(65, Bytes());
    ASSERT_EQ(conn_send(c, f62.data(), f62.size()), 0);
    ASSERT_EQ(conn_send(c, f65.data(), f65.size()), 0);
    ASSERT_TRUE(pump_until(c, [&] { return server.received_count(62) == 1; }));
    ASSERT_EQ(conn_send(c, f62.data(), f62.size()), 0); /* left in the ring at free */
    conn_free(c);
    conn_set_free_hook(nullptr, nullptr);
    EXPECT_EQ(seen.secret_seen, 2);
    EXPECT_EQ(seen.plain_seen, 1);
    EXPECT_EQ(seen.secret_left_unwiped, 0);
}
