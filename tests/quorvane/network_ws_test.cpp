/* WebSocket client: frame functions over a socket pair, and the client
 * against python3-websockets (ws and wss) and raw python3 servers that
 * misbehave on purpose. */
#include "q_network_ws.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "log_support.h"
#include "network_support.h"
#include "test_support.h"

namespace {

using netsupport::now_ms;

/* Echo server: echoes every message; on path /ping it pings first. */
const char *ECHO_SERVER = R"PY(
import asyncio, ssl, sys, websockets
async def handler(ws, path=None):
    if ws.path == "/ping":
        await ws.ping(b"hello")
    async for msg in ws:
        await ws.send(msg)
async def main():
    ctx = None
    if len(sys.argv) > 2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None) as server:
        print("PORT", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

/* Raw server: the handshake answer and what follows depend on the mode. */
const char *RAW_SERVER = R"PY(
import base64, hashlib, socket, sys, threading
mode = sys.argv[1]
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
def serve(c):
    head = b""
    while b"\r\n\r\n" not in head:
        d = c.recv(1)
        if not d: return
        head += d
    key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
    acc = base64.b64encode(hashlib.sha1(key + GUID.encode()).digest())
    if mode == "wrongaccept":
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n")
    elif mode == "noaccept":
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    elif mode == "fake101":
        c.sendall(b"HTTP/1.1 200 OK\r\nX-Info: 101 Switching Protocols\r\nSec-WebSocket-Accept: " + acc + b"\r\n\r\n")
    else:
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + acc + b"\r\n\r\n")
    if mode == "huge":
        c.sendall(b"\x82\x7f" + (0x4000001).to_bytes(8, "big"))
    elif mode == "cap":
        c.sendall(b"\x82\x7f" + (0x4000000).to_bytes(8, "big") + b"\x5a" * 0x4000000)
    elif mode == "masked":
        key = b"\x01\x02\x03\x04"
        data = b"masked!"
        c.sendall(b"\x81" + bytes([0x80 | len(data)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(data)))
    if mode == "mute":
        threading.Event().wait(30)
        return
    while True:
        d = c.recv(65536)
        if not d: break
        if d[0] == 0x88:
            c.sendall(b"\x88\x00")
            break
    c.close()
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print("PORT", s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Shared by the whole suite: the scripts, certificates and server output live in this directory,
// from SetUpTestSuite until TearDownTestSuite.
testsupport::TempDir *dir;
netsupport::TestPki pki;

// Fixture for the client tests. The suite setup prepares certificates and scripts once; each test
// then starts the servers it needs through start() and reads the client's messages through
// logged().
class Ws : public testsupport::LogFileTest {
protected:
    static void SetUpTestSuite() {
        dir = new testsupport::TempDir();
        std::string why;
        // Must come before the setenv below, which uses the CA path filled in here.
        ASSERT_TRUE(netsupport::make_test_pki(dir->path(), &pki, &why)) << why;
        /* Trust is read once, before the first TLS client: the test CA. */
        setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
        ASSERT_TRUE(testsupport::write_file(dir->file("echo.py"), ECHO_SERVER));
        ASSERT_TRUE(testsupport::write_file(dir->file("raw.py"), RAW_SERVER));
    }
    static void TearDownTestSuite() { delete dir; }

    /* Starts a python server; returns its port text. */
    std::string start(netsupport::BgProcess &p, const std::string &name, std::vector<std::string> args) {
        // The command is the interpreter, the script's path in the shared directory, then the
        // script's own arguments: a mode for raw.py, or certificate and key for echo.py.
        std::vector<std::string> argv = {testsupport::debian_python(), dir->file(name)};
        argv.insert(argv.end(), args.begin(), args.end());
        // The counter keeps two servers of one script apart within a test: echo.py1.out and
        // echo.py2.out.
        std::string out = dir->file(name + std::to_string(++counter) + ".out");
        EXPECT_TRUE(p.start(argv, out, out + ".err"));
        // Both scripts print their port only once they are listening, so after the first newline a
        // client can connect.
        EXPECT_TRUE(p.wait_output("\n", 10000)) << testsupport::read_file(out + ".err");
        std::string text = p.output();
        size_t at = text.find("PORT ");
        // For "PORT 40123\n" the newline is at 10, so 10 - 0 - 5 = 5 characters are taken from
        // position 5. Without a port line the result is "0".
        return at == std::string::npos ? "0" : text.substr(at + 5, text.find('\n', at) - at - 5);
    }
    int counter = 0;
};

/* A connection over one end of a socket pair; the test holds the other. */
Q_WS_CONN *pair_conn(int *peer) {
    int sv[2];
    // The connection takes sv[0]; sv[1] goes to the test, which must close it itself.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Allocated on the heap, like the host and path copies, because the tests end by handing the
    // connection to q_ws_conn_free. Fields not set here start as zero, so no handshake is needed
    // before frames can be exchanged.
    Q_WS_CONN *c = (Q_WS_CONN *)calloc(1, sizeof(Q_WS_CONN));
    EXPECT_TRUE(netw_adopt_client_fd(&c->netw, sv[0], "pair", "0"));
    c->host = strdup("pair");
    c->path = strdup("/");
    *peer = sv[1];
    return c;
}

// Reads up to n bytes, looping because recv may return fewer than asked. When the other side
// closes or an error occurs, the string is cut to what arrived, so callers must check its size.
std::string read_n(int fd, size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, s.data() + got, n - got, 0);
        if (r <= 0) break;
        got += (size_t)r;
    }
    s.resize(got);
    return s;
}

TEST_F(Ws, SentFramesAreMaskedWithTheRightLengthForms) {
    int peer;
    Q_WS_CONN *c = pair_conn(&peer);
    // The first byte 0x81 is a final text frame; the second carries the mask bit 0x80. Length 5
    // gives 0x85. Length 126 gives 0xFE and two length bytes, 0x007E. Length 65536 gives 0xFF and
    // eight length bytes. The explicit string sizes are needed because of the zero bytes inside.
    struct {
        size_t len;
        std::string head;
    } cases[] = {{5, "\x81\x85"},
                 {126, std::string("\x81\xFE\x00\x7E", 4)},
                 {65536, std::string("\x81\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
                 {0, std::string("\x81\x80", 2)}};
    for (auto &cs : cases) {
        std::string payload(cs.len, 'p');
        for (size_t i = 0; i < cs.len; i++)
            payload[i] = (char)('a' + i % 26);
        // Sends from a second thread: the largest frame may not fit in the socket buffer, and the
        // send would then block until this thread reads.
        std::thread writer([&] { EXPECT_EQ(q_ws_send(c, payload.data(), payload.size(), 1), 0); });
        // The 4 is the mask key, which stands between the length and the payload.
        std::string got = read_n(peer, cs.head.size() + 4 + cs.len);
        writer.join();
        ASSERT_EQ(got.size(), cs.head.size() + 4 + cs.len);
        EXPECT_EQ(got.substr(0, cs.head.size()), cs.head) << cs.len;
        const unsigned char *key = (const unsigned char *)got.data() + cs.head.size();
        std::string unmasked(cs.len, '\0');
        // Masking is an XOR, so applying the same key again restores the payload. key + 4 is where
        // the masked bytes begin.
        q_ws_apply_mask((unsigned char *)unmasked.data(), key + 4, cs.len, key);
        EXPECT_EQ(unmasked, payload);
    }
    // A null payload is accepted only with length 0, so this must fail before anything is sent.
    EXPECT_EQ(q_ws_send(c, nullptr, 3, 1), -1);
    c->connected = 0;
    q_ws_conn_free(&c);
    close(peer);
}

TEST_F(Ws, ReceivedFramesKeepOpcodeMaskFlagAndLimit) {
    int peer;
    Q_WS_CONN *c = pair_conn(&peer);
    Q_WS_FRAME f;
    // Three frames in one send, so q_ws_recv must stop exactly at each frame's end. "abc" is a
    // separate literal because the escape \x03 would otherwise swallow its letters as hex digits.
    // In the masked frame 'h' (0x68) XOR 1 is 0x69, and the fifth byte uses key byte 1 again.
    std::string frames = std::string(
                             "\x81\x03"
                             "abc",
                             5) +
                         std::string("\x89\x00", 2) + std::string("\x82\x85\x01\x02\x03\x04", 6) +
                         std::string("\x69\x67\x6f\x68\x6e", 5);
    ASSERT_EQ(send(peer, frames.data(), frames.size(), 0), (ssize_t)frames.size());
    ASSERT_EQ(q_ws_recv(c, &f), 0);
    EXPECT_EQ(f.opcode, 1);
    EXPECT_EQ(f.masked, 0);
    EXPECT_EQ(std::string(f.payload->data, f.payload->written), "abc");
    // length is one more than the three bytes counted by written.
    EXPECT_EQ(f.payload->length, 4u);
    free_qstr(&f.payload);
    ASSERT_EQ(q_ws_recv(c, &f), 0);
    EXPECT_EQ(f.opcode, 9) << "a ping reaches the caller";
    EXPECT_EQ(f.payload->written, 0u);
    free_qstr(&f.payload);
    ASSERT_EQ(q_ws_recv(c, &f), 0);
    EXPECT_EQ(f.masked, 1);
    EXPECT_EQ(std::string(f.payload->data, f.payload->written), "hello");
    free_qstr(&f.payload);

    // The length is 0x04000001 = 67108865, one above the limit. Only the header is sent, so the
    // refusal must come before any wait for the payload.
    std::string huge = std::string("\x82\x7F\x00\x00\x00\x00\x04\x00\x00\x01", 10);
    ASSERT_EQ(send(peer, huge.data(), huge.size(), 0), 10);
    EXPECT_EQ(q_ws_recv(c, &f), -1);
    // A failed receive also clears the frame, so nothing from the frame before is left to be used
    // or freed twice.
    EXPECT_EQ(f.payload, nullptr);
    EXPECT_EQ(f.opcode, 0);
    EXPECT_TRUE(logged("q_ws_recv: payload length 67108865 exceeds Q_WS_MAX_PAYLOAD (67108864)"));
    close(peer);
    EXPECT_EQ(q_ws_recv(c, &f), -1) << "a closed peer";
    c->connected = 0;
    q_ws_conn_free(&c);
    // The first call set c to null; the second must only log its assertion and return.
    q_ws_conn_free(&c);
    EXPECT_TRUE(logged("if( !(*conn) ) assert"));
}

TEST_F(Ws, FrameHeaderParseBuildAndMask) {
    Q_WS_FRAME_HEADER h;
    size_t used = 0;
    // The parser returns 1 for a whole frame, 0 when more bytes are needed and -1 for a refusal.
    // One byte is not yet a header, and below, one of the two length bytes is still to come.
    const unsigned char one[] = {0x81};
    EXPECT_EQ(q_ws_parse_frame_header(one, 1, &h, &used), 0);
    const unsigned char ext[] = {0x81, 0x7E, 0x00};
    EXPECT_EQ(q_ws_parse_frame_header(ext, 3, &h, &used), 0);
    // This length is 0x01000001 = 16777217, well below Q_WS_MAX_PAYLOAD, yet the parser refuses
    // it: it does not share the limit of q_ws_recv.
    const unsigned char big[] = {0x82, 0x7F, 0, 0, 0, 0, 0x01, 0, 0, 0x01};
    EXPECT_EQ(q_ws_parse_frame_header(big, sizeof big, &h, &used), -1);
    const unsigned char m[] = {0x81, 0x85, 1, 2, 3, 4, 'h' ^ 1, 'e' ^ 2, 'l' ^ 3, 'l' ^ 4, 'o' ^ 1};
    ASSERT_EQ(q_ws_parse_frame_header(m, sizeof m, &h, &used), 1);
    // 2 header bytes, 4 key bytes and 5 payload bytes make 11.
    EXPECT_EQ(used, 11u);
    EXPECT_EQ(h.fin, 1);
    EXPECT_EQ(h.opcode, 1);
    EXPECT_EQ(h.masked, 1);
    EXPECT_EQ(h.payload_len, 5u);
    // The payload points into the input and is still masked; the buffer must outlive the header,
    // and the caller removes the mask.
    EXPECT_EQ(h.payload, m + 6);
    // One missing payload byte makes the frame incomplete, so a 1 means the payload is all there.
    EXPECT_EQ(q_ws_parse_frame_header(m, sizeof m - 1, &h, &used), 0);
    EXPECT_EQ(q_ws_parse_frame_header(nullptr, 3, &h, &used), -1);

    unsigned char out[300];
    std::string payload(200, 'x');
    // The builder returns the frame's size, or 0 when it cannot build one. 200 bytes need 2 + 2 +
    // 200 = 204, so 3 bytes of room are refused.
    EXPECT_EQ(q_ws_build_frame(1, 2, 0, payload.data(), 200, nullptr, out, 3), 0u);
    EXPECT_EQ(q_ws_build_frame(1, 2, 0, payload.data(), 200, nullptr, out, sizeof out), 204u);
    EXPECT_EQ(out[1], 126);
    const unsigned char key[4] = {9, 8, 7, 6};
    EXPECT_EQ(q_ws_build_frame(1, 2, 1, payload.data(), 200, nullptr, out, sizeof out), 0u) << "masked needs a key";
    // Below 126 bytes no extra length field is needed: 2 + 4 for the key + 100 = 106.
    ASSERT_EQ(q_ws_build_frame(0, 1, 1, payload.data(), 100, key, out, sizeof out), 106u);
    ASSERT_EQ(q_ws_parse_frame_header(out, 106, &h, &used), 1);
    EXPECT_EQ(h.fin, 0);
    std::string back(100, '\0');
    q_ws_apply_mask((unsigned char *)back.data(), h.payload, 100, h.mask_key);
    EXPECT_EQ(back, payload.substr(0, 100));
    // With a 10-byte header the sum would wrap round to 7 where size_t has 64 bits, and would seem
    // to fit in out.
    EXPECT_EQ(q_ws_build_frame(1, 1, 0, nullptr, SIZE_MAX - 2, nullptr, out, sizeof out), 0u) << "sizes do not wrap";
    EXPECT_EQ(q_ws_build_frame(1, 1, 0, nullptr, 0, nullptr, out, 1), 0u);

    /* Masking at every length and alignment equals the byte rule. */
    std::vector<unsigned char> in(300), got(300);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (unsigned char)(i * 13);
    // Offsets move both buffers off their alignment, and the lengths lie on and around 8 and 32,
    // where work in larger blocks would leave a tail. The last byte touched is 7 + 291 - 1 = 297,
    // inside the 300. The key restarts with the payload, not with the address.
    for (size_t off = 0; off < 8; off++)
        for (size_t len : {0, 1, 7, 8, 31, 32, 33, 100, 291}) {
            q_ws_apply_mask(got.data() + off, in.data() + off, len, key);
            for (size_t i = 0; i < len; i++)
                ASSERT_EQ(got[off + i], in[off + i] ^ key[i % 4]) << off << " " << len;
        }
}

TEST_F(Ws, EchoAgainstPythonWebsocketsOverWsAndWss) {
    netsupport::BgProcess plain, tls;
    std::string p1 = start(plain, "echo.py", {});
    std::string p2 = start(tls, "echo.py", {pki.server_cert, pki.server_key});
    for (int use_ssl = 0; use_ssl <= 1; use_ssl++) {
        Q_WS_CONN *c = q_ws_connect("127.0.0.1", use_ssl ? p2.c_str() : p1.c_str(), "/echo", use_ssl);
        ASSERT_NE(c, nullptr) << log();
        EXPECT_EQ(c->connected, 1);
        // The lengths sit on both sides of each change of header form: 125 and 126, then 65535 and
        // 65536.
        for (size_t len : {0, 5, 125, 126, 65535, 65536, 70000}) {
            std::string payload(len, '\0');
            // Adding len shifts the pattern, so a payload left over from the previous round would
            // not match.
            for (size_t i = 0; i < len; i++)
                payload[i] = (char)(i * 7 + len);
            ASSERT_EQ(q_ws_send(c, payload.data(), len, Q_WS_OP_BINARY), 0);
            Q_WS_FRAME f;
            ASSERT_EQ(q_ws_recv(c, &f), 0) << len;
            EXPECT_EQ(f.opcode, Q_WS_OP_BINARY);
            EXPECT_EQ(f.masked, 0);
            EXPECT_EQ(std::string(f.payload->data, f.payload->written), payload) << "ssl " << use_ssl << " len " << len;
            free_qstr(&f.payload);
        }
        // Freeing an open connection includes the closing handshake, so the time is taken around
        // it.
        long t0 = now_ms();
        q_ws_conn_free(&c);
        EXPECT_LT(now_ms() - t0, netsupport::kHangGuardMs) << "python answers the close frame";
    }
    // p2 is the TLS server's port, so this message proves that the wss round got through its
    // handshake.
    EXPECT_TRUE(logged("q_ws_connect: WebSocket handshake completed with 127.0.0.1:" + p2 + "/echo"));
}

TEST_F(Ws, ServerPingReachesTheCaller) {
    netsupport::BgProcess server;
    std::string port = start(server, "echo.py", {});
    // The path selects the ping: this server sends it before it waits for any message, so it is
    // the first frame to arrive.
    Q_WS_CONN *c = q_ws_connect("127.0.0.1", port.c_str(), "/ping", 0);
    ASSERT_NE(c, nullptr);
    Q_WS_FRAME f;
    ASSERT_EQ(q_ws_recv(c, &f), 0);
    EXPECT_EQ(f.opcode, Q_WS_OP_PING);
    EXPECT_EQ(std::string(f.payload->data, f.payload->written), "hello");
    free_qstr(&f.payload);
    q_ws_conn_free(&c);
}

TEST_F(Ws, WssRefusesAServerTheTrustStoreDoesNotKnow) {
    netsupport::BgProcess server;
    // This server shows the self-signed certificate instead of the one made for the test CA, so
    // the client must give up during TLS, before any WebSocket request.
    std::string port = start(server, "echo.py", {pki.self_cert, pki.self_key});
    EXPECT_EQ(q_ws_connect("127.0.0.1", port.c_str(), "/", 1), nullptr);
    EXPECT_TRUE(logged("q_ws_connect: SSL handshake failed for 127.0.0.1:" + port));
}

TEST_F(Ws, HandshakeAnswersFromARawServer) {
    // A wrong accept value is only logged and the connection stands, while a missing one refuses
    // it. In "fake101" the text "101 Switching Protocols" stands in a header under a 200 status,
    // so only the status line may decide.
    struct {
        const char *mode;
        bool connects;
        const char *message;
    } cases[] = {
        {"wrongaccept", true, "Sec-WebSocket-Accept mismatch (proxy?): got [AAAAAAAAAAAAAAAAAAAAAAAAAAA=]"},
        {"noaccept", false, "q_ws_connect: no Sec-WebSocket-Accept header in response"},
        {"fake101", false, "q_ws_connect: server did not return 101: HTTP/1.1 200 OK"},
    };
    for (auto &cs : cases) {
        netsupport::BgProcess server;
        std::string port = start(server, "raw.py", {cs.mode});
        Q_WS_CONN *c = q_ws_connect("127.0.0.1", port.c_str(), "/", 0);
        EXPECT_EQ(c != nullptr, cs.connects) << cs.mode;
        EXPECT_TRUE(logged(cs.message)) << cs.mode;
        if (c) q_ws_conn_free(&c);
    }
    // A space would end the request's path early, and a line break in the host would add a header
    // line of its own; both calls must yield no connection.
    EXPECT_EQ(q_ws_connect("127.0.0.1", "1", "/a b", 0), nullptr);
    EXPECT_EQ(q_ws_connect("127.0.0.1\r\nX: y", "1", "/", 0), nullptr);
}

TEST_F(Ws, PayloadLimitAgainstARawServer) {
    netsupport::BgProcess huge, cap, masked;
    std::string p1 = start(huge, "raw.py", {"huge"});
    std::string p2 = start(cap, "raw.py", {"cap"});
    std::string p3 = start(masked, "raw.py", {"masked"});
    Q_WS_FRAME f;
    Q_WS_CONN *c = q_ws_connect("127.0.0.1", p1.c_str(), "/", 0);
    ASSERT_NE(c, nullptr);
    // "huge" sends only a header announcing one byte too many.
    EXPECT_EQ(q_ws_recv(c, &f), -1);
    EXPECT_TRUE(logged("exceeds Q_WS_MAX_PAYLOAD"));
    q_ws_conn_free(&c);
    c = q_ws_connect("127.0.0.1", p2.c_str(), "/", 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(q_ws_recv(c, &f), 0);
    // "cap" sends exactly the limit, which is still allowed. Checking the last byte shows that the
    // payload was read to its end.
    EXPECT_EQ(f.payload->written, Q_WS_MAX_PAYLOAD);
    EXPECT_EQ(f.payload->data[Q_WS_MAX_PAYLOAD - 1], 0x5a);
    free_qstr(&f.payload);
    q_ws_conn_free(&c);
    c = q_ws_connect("127.0.0.1", p3.c_str(), "/", 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(q_ws_recv(c, &f), 0);
    EXPECT_EQ(f.masked, 1) << "kept as sent, though servers must not mask";
    EXPECT_EQ(std::string(f.payload->data, f.payload->written), "masked!");
    free_qstr(&f.payload);
    q_ws_conn_free(&c);
}

TEST_F(Ws, CloseToAMuteServerWaitsAboutTwoSeconds) {
    netsupport::BgProcess server;
    std::string port = start(server, "raw.py", {"mute"});
    Q_WS_CONN *c = q_ws_connect("127.0.0.1", port.c_str(), "/", 0);
    ASSERT_NE(c, nullptr);
    long t0 = now_ms();
    // The server completes the handshake, then never answers the close frame and keeps the socket
    // open for 30 seconds, so only the client's own limit can end this call.
    q_ws_close(c);
    long took = now_ms() - t0;
    // The 100 ms below the limit allow for timer and rounding differences; the upper bound only
    // catches a hang.
    EXPECT_GE(took, Q_WS_CLOSE_WAIT_MS - 100);
    EXPECT_LT(took, netsupport::kHangGuardMs);
    EXPECT_EQ(c->connected, 0);
    // Closing drops the network part but leaves the struct, which must still be freed.
    EXPECT_EQ(c->netw, nullptr);
    q_ws_conn_free(&c);
}

}  // namespace
