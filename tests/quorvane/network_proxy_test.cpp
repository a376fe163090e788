/* Proxy tunnels against Debian's proxies (tinyproxy, ncat, socat in front
 * of tinyproxy for TLS, microsocks, dante) and a python3 SOCKS5 peer that
 * misbehaves on purpose; a destination that speaks first checks that no
 * byte past the proxy's answer is consumed. */
#include "q_network_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "log_support.h"
#include "network_support.h"
#include "q_base64.h"
#include "test_support.h"

namespace {

using netsupport::now_ms;

const char *SOCKS_PEER = R"PY(
import socket, sys, threading, time
mode = sys.argv[1]
def rd(c, n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d: raise EOFError
        b += d
    return b
def out(c, data):
    if mode == "onebyte":
        for i in range(len(data)):
            c.sendall(data[i:i + 1]); time.sleep(0.002)
    else:
        c.sendall(data)
def serve(c):
    try:
        if mode == "silent":
            time.sleep(30); return
        g = rd(c, 2); rd(c, g[1])
        if mode == "noauth_ff":
            out(c, b"\x05\xff"); return
        out(c, b"\x05\x00")
        h = rd(c, 5); rd(c, h[4] + 2)
        if mode == "type3":
            out(c, b"\x05\x00\x00\x03\x14" + b"n" * 20 + b"\x12\x34")
        elif mode == "refused":
            out(c, b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
        else:
            out(c, b"\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34")
        c.sendall(b"AFTER")
        time.sleep(2)
    except EOFError:
        pass
    finally:
        c.close()
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print("PORT", s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

/* A destination that sends a banner first, then echoes. */
class Destination {
public:
    Destination() {
        listener_ = netsupport::listen_loopback(&port_, 16);
        thread_ = std::thread([this] { run(); });
    }
    ~Destination() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    void run() {
        std::vector<std::thread> conns;
        while (!stop_) {
            int c = netsupport::accept_within(listener_, 100);
            if (c < 0) continue;
            conns.emplace_back([this, c] {
                send(c, "BANNER\n", 7, MSG_NOSIGNAL);
                char buf[4096];
                for (long end = now_ms() + 15000; !stop_ && now_ms() < end;) {
                    struct pollfd p = {c, POLLIN, 0};
                    if (poll(&p, 1, 100) <= 0) continue;
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    send(c, buf, (size_t)n, MSG_NOSIGNAL);
                }
                close(c);
            });
        }
        for (auto &t : conns)
            t.join();
    }
    int listener_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool wait_port(int port, int timeout_ms) {
    for (long end = now_ms() + timeout_ms; now_ms() < end; usleep(20000)) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = connect(s, (struct sockaddr *)&a, sizeof a);
        close(s);
        if (r == 0) return true;
    }
    return false;
}

std::string recv_n(int fd, size_t n) {
    std::string s;
    char buf[256];
    for (long end = now_ms() + 5000; s.size() < n && now_ms() < end;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
        if (r <= 0) break;
        s.append(buf, (size_t)r);
    }
    return s;
}

/* The banner first, then an echo: the tunnel carries bytes both ways. */
void expect_tunnel(int sock) {
    ASSERT_GE(sock, 0);
    EXPECT_EQ(recv_n(sock, 7), "BANNER\n") << "the destination's first bytes are kept";
    ASSERT_EQ(send(sock, "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(recv_n(sock, 4), "ping");
    close(sock);
}

testsupport::TempDir *dir;
netsupport::TestPki pki;
const char *PASSWORD = "s3cretPw";

class Proxy : public testsupport::LogFileTest {
protected:
    static void SetUpTestSuite() {
        dir = new testsupport::TempDir();
        std::string why;
        ASSERT_TRUE(netsupport::make_test_pki(dir->path(), &pki, &why)) << why;
        setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
        ASSERT_TRUE(testsupport::write_file(dir->file("socks.py"), SOCKS_PEER));
    }
    static void TearDownTestSuite() { delete dir; }

    void TearDown() override {
        /* No credential reaches the log, in clear or in Basic form. */
        std::string text = log();
        EXPECT_EQ(text.find(PASSWORD), std::string::npos);
        std::string cred = std::string("user:") + PASSWORD;
        Q_STR in = {cred.data(), cred.size() + 1, cred.size()};
        Q_STR *b64 = q_base64_encode(&in);
        EXPECT_EQ(text.find(b64->data), std::string::npos);
        free_qstr(&b64);
        LogFileTest::TearDown();
    }

    /* Starts tinyproxy with Basic authentication; its port. */
    int tinyproxy(netsupport::BgProcess &p) {
        int port = netsupport::free_port();
        std::string conf = dir->file("tinyproxy" + std::to_string(port) + ".conf");
        testsupport::write_file(conf, "Port " + std::to_string(port) +
                                          "\nListen 127.0.0.1\nTimeout 10\nMaxClients 20\nAllow 127.0.0.1\n"
                                          "BasicAuth user " +
                                          PASSWORD + "\nLogLevel Warning\n");
        EXPECT_TRUE(p.start({"/usr/bin/tinyproxy", "-d", "-c", conf}, conf + ".out", conf + ".err"));
        EXPECT_TRUE(wait_port(port, 5000));
        return port;
    }
    std::string python_peer(netsupport::BgProcess &p, const std::string &mode) {
        std::string out = dir->file("socks-" + mode + ".out");
        EXPECT_TRUE(p.start({testsupport::debian_python(), dir->file("socks.py"), mode}, out, out + ".err"));
        EXPECT_TRUE(p.wait_output("\n", 10000));
        std::string text = p.output();
        size_t at = text.find("PORT ");
        return at == std::string::npos ? "0" : text.substr(at + 5, text.find('\n', at) - at - 5);
    }
    Q_PROXY_CFG *cfg(const std::string &url) {
        Q_PROXY_CFG *c = q_proxy_cfg_parse(url.c_str());
        EXPECT_NE(c, nullptr) << url;
        return c;
    }
};

TEST_F(Proxy, ConfigurationParsing) {
    Q_PROXY_CFG *c = q_proxy_cfg_parse("socks5://alice:pa:ss@[::1]:9050");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->scheme, "socks5");
    EXPECT_STREQ(c->host, "::1");
    EXPECT_EQ(c->port, 9050);
    EXPECT_STREQ(c->username, "alice");
    EXPECT_STREQ(c->password, "pa:ss");
    q_proxy_cfg_free(&c);
    EXPECT_EQ(c, nullptr);
    q_proxy_cfg_free(&c);

    struct {
        const char *url;
        int port;
        const char *user, *pass;
    } ok[] = {{"http://proxy", 3128, nullptr, nullptr},
              {"https://proxy:8443", 8443, nullptr, nullptr},
              {"socks5://proxy:0", 1080, nullptr, nullptr},
              {"socks5://proxy:70000", 1080, nullptr, nullptr},
              {"socks5://proxy:99999999999999999999", 1080, nullptr, nullptr},
              {"http://user@proxy:8080", 8080, "user", nullptr},
              {"http://:@proxy", 3128, "", ""}};
    for (auto &o : ok) {
        c = q_proxy_cfg_parse(o.url);
        ASSERT_NE(c, nullptr) << o.url;
        EXPECT_STREQ(c->host, "proxy");
        EXPECT_EQ(c->port, o.port) << o.url;
        if (o.user) {
            EXPECT_STREQ(c->username, o.user);
        } else {
            EXPECT_EQ(c->username, nullptr);
        }
        if (o.pass) {
            EXPECT_STREQ(c->password, o.pass);
        } else {
            EXPECT_EQ(c->password, nullptr);
        }
        q_proxy_cfg_free(&c);
    }
    const char *bads[] = {
        "http://", "http://:8080", "http://[::1", "HTTP://proxy", "socks4://p", "averyveryverylongscheme://p", nullptr};
    for (const char *bad : bads) {
        EXPECT_EQ(q_proxy_cfg_parse(bad), nullptr) << (bad ? bad : "NULL");
    }
    EXPECT_EQ(q_proxy_cfg_parse("ftp://proxy"), nullptr);
    EXPECT_TRUE(logged("q_proxy_cfg_parse: unsupported scheme 'ftp'"));
    EXPECT_EQ(q_proxy_cfg_parse((std::string("user:") + PASSWORD + "@proxy:3128").c_str()), nullptr);
    EXPECT_TRUE(logged("q_proxy_cfg_parse: no scheme in '***@proxy:3128'"));
}

TEST_F(Proxy, ConnectRequestForm) {
    char buf[Q_PROXY_REQUEST_MAX];
    Q_PROXY_CFG *c = cfg("http://user@proxy");
    int n = _proxy_build_connect(c, "example.org", 443, buf, sizeof buf);
    ASSERT_GT(n, 0);
    /* An empty password still sends the colon: base64("user:"). */
    EXPECT_EQ(std::string(buf, (size_t)n),
              "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n"
              "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n");
    q_proxy_cfg_free(&c);
    c = cfg("http://proxy");
    n = _proxy_build_connect(c, "::1", 8080, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, (size_t)n), "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n");
    for (const char *bad : {"a.org\r\nX-Evil: 1", "a b", "", "a\tb"})
        EXPECT_EQ(_proxy_build_connect(c, bad, 443, buf, sizeof buf), -1) << bad;
    EXPECT_EQ(_proxy_build_connect(c, "a.org", 0, buf, sizeof buf), -1);
    EXPECT_EQ(_proxy_build_connect(c, "a.org", 65536, buf, sizeof buf), -1);
    EXPECT_EQ(_proxy_build_connect(c, std::string(3000, 'a').c_str(), 443, buf, sizeof buf), -1);
    EXPECT_EQ(q_proxy_connect_tunnel(c, "a.org\r\nX: y", 443), -1);
    EXPECT_EQ(q_proxy_connect_tunnel(nullptr, "a.org", 443), -1);
    q_proxy_cfg_free(&c);
}

TEST_F(Proxy, TinyproxyWithBasicAuth) {
    Destination dest;
    netsupport::BgProcess tp;
    int port = tinyproxy(tp);
    Q_PROXY_CFG *good = cfg("http://user:" + std::string(PASSWORD) + "@127.0.0.1:" + std::to_string(port));
    expect_tunnel(q_proxy_connect_tunnel(good, "127.0.0.1", dest.port()));
    EXPECT_TRUE(logged("tunnel established to 127.0.0.1:" + std::to_string(dest.port())));
    q_proxy_cfg_free(&good);
    /* tinyproxy answers a missing password with 407 and a wrong one with
     * 401; both end the attempt. */
    Q_PROXY_CFG *none = cfg("http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(q_proxy_connect_tunnel(none, "127.0.0.1", dest.port()), -1);
    EXPECT_TRUE(logged("q_proxy_connect_tunnel: proxy rejected CONNECT: HTTP/1.0 407 Proxy Authentication Required"));
    q_proxy_cfg_free(&none);
    Q_PROXY_CFG *bad = cfg("http://user:wrong@127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(q_proxy_connect_tunnel(bad, "127.0.0.1", dest.port()), -1);
    EXPECT_TRUE(logged("q_proxy_connect_tunnel: proxy rejected CONNECT: HTTP/1.0 401 Unauthorized"));
    q_proxy_cfg_free(&bad);
}

TEST_F(Proxy, NcatHttpProxyWithAuth) {
    Destination dest;
    netsupport::BgProcess nc;
    int port = netsupport::free_port();
    ASSERT_TRUE(nc.start({"/usr/bin/ncat", "-l", "127.0.0.1", std::to_string(port), "-k", "--proxy-type", "http",
                          "--proxy-auth", std::string("user:") + PASSWORD},
                         dir->file("ncat.out"), dir->file("ncat.err")));
    ASSERT_TRUE(wait_port(port, 5000));
    Q_PROXY_CFG *c = cfg("http://user:" + std::string(PASSWORD) + "@127.0.0.1:" + std::to_string(port));
    expect_tunnel(q_proxy_connect_tunnel(c, "127.0.0.1", dest.port()));
    q_proxy_cfg_free(&c);
    c = cfg("http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(q_proxy_connect_tunnel(c, "127.0.0.1", dest.port()), -1);
    EXPECT_TRUE(logged("proxy rejected CONNECT: HTTP/1.0 407"));
    q_proxy_cfg_free(&c);
}

TEST_F(Proxy, TlsTunnelThroughSocatBeforeTinyproxy) {
    Destination dest;
    netsupport::BgProcess tp, good_front, other_front;
    int tport = tinyproxy(tp);
    int p1 = netsupport::free_port();
    ASSERT_TRUE(good_front.start(
        {"/usr/bin/socat",
         "OPENSSL-LISTEN:" + std::to_string(p1) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + pki.server_cert +
             ",key=" + pki.server_key,
         "TCP:127.0.0.1:" + std::to_string(tport)},
        dir->file("socat1.out"), dir->file("socat1.err")));
    int p2 = netsupport::free_port();
    ASSERT_TRUE(
        other_front.start({"/usr/bin/socat",
                           "OPENSSL-LISTEN:" + std::to_string(p2) +
                               ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + pki.self_cert + ",key=" + pki.self_key,
                           "TCP:127.0.0.1:" + std::to_string(tport)},
                          dir->file("socat2.out"), dir->file("socat2.err")));
    ASSERT_TRUE(wait_port(p1, 5000));
    ASSERT_TRUE(wait_port(p2, 5000));

    Q_PROXY_CFG *c = cfg("https://user:" + std::string(PASSWORD) + "@localhost:" + std::to_string(p1));
    SSL *ssl = nullptr;
    int sock = q_proxy_connect_tunnel_ssl(c, "127.0.0.1", dest.port(), &ssl);
    ASSERT_GE(sock, 0) << log();
    ASSERT_NE(ssl, nullptr);
    char buf[16] = {0};
    std::string got;
    while (got.size() < 7) {
        int r = SSL_read(ssl, buf, (int)(7 - got.size()));
        ASSERT_GT(r, 0);
        got.append(buf, (size_t)r);
    }
    EXPECT_EQ(got, "BANNER\n");
    ASSERT_EQ(SSL_write(ssl, "over tls", 8), 8);
    got.clear();
    while (got.size() < 8) {
        int r = SSL_read(ssl, buf, (int)(8 - got.size()));
        ASSERT_GT(r, 0);
        got.append(buf, (size_t)r);
    }
    EXPECT_EQ(got, "over tls");
    SSL_free(ssl);
    close(sock);
    EXPECT_TRUE(logged("q_proxy_connect_tunnel_ssl: TLS established to proxy localhost:" + std::to_string(p1)));

    sock = q_proxy_connect_tunnel_ssl(c, "127.0.0.1", dest.port(), nullptr);
    EXPECT_GE(sock, 0) << "without an out-parameter the socket alone comes back";
    if (sock >= 0) close(sock);
    q_proxy_cfg_free(&c);

    /* A proxy certificate the trust store does not know: refused before the
     * credentials are sent. */
    c = cfg("https://user:" + std::string(PASSWORD) + "@localhost:" + std::to_string(p2));
    EXPECT_EQ(q_proxy_connect_tunnel_ssl(c, "127.0.0.1", dest.port(), &ssl), -1);
    EXPECT_EQ(ssl, nullptr);
    EXPECT_TRUE(
        logged("q_proxy_connect_tunnel_ssl: TLS handshake to proxy localhost:" + std::to_string(p2) + " failed"));
    q_proxy_cfg_free(&c);
    /* The right certificate under another name fails too. */
    c = cfg("https://127.0.0.2:" + std::to_string(p1));
    EXPECT_EQ(q_proxy_connect_tunnel_ssl(c, "127.0.0.1", dest.port(), &ssl), -1);
    q_proxy_cfg_free(&c);
}

TEST_F(Proxy, MicrosocksWithUserAndPassword) {
    Destination dest;
    netsupport::BgProcess ms;
    int port = netsupport::free_port();
    ASSERT_TRUE(
        ms.start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", PASSWORD},
                 dir->file("ms.out"), dir->file("ms.err")));
    ASSERT_TRUE(wait_port(port, 5000));
    Q_PROXY_CFG *c = cfg("socks5://user:" + std::string(PASSWORD) + "@127.0.0.1:" + std::to_string(port));
    expect_tunnel(q_proxy_connect_socks5(c, "127.0.0.1", dest.port()));
    EXPECT_TRUE(logged("q_proxy_connect_socks5: tunnel established to 127.0.0.1:" + std::to_string(dest.port())));
    q_proxy_cfg_free(&c);
    c = cfg("socks5://user:wrong@127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(q_proxy_connect_socks5(c, "127.0.0.1", dest.port()), -1);
    EXPECT_TRUE(logged("q_proxy_connect_socks5: auth rejected"));
    EXPECT_TRUE(logged("q_proxy_connect_socks5: handshake failed"));
    q_proxy_cfg_free(&c);
    c = cfg("socks5://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(q_proxy_connect_socks5(c, "127.0.0.1", dest.port()), -1);
    EXPECT_TRUE(logged("q_proxy_connect_socks5: no acceptable method"));
    q_proxy_cfg_free(&c);
}

TEST_F(Proxy, DanteServer) {
    Destination dest;
    netsupport::BgProcess d;
    int port = netsupport::free_port();
    std::string conf = dir->file("danted.conf");
    ASSERT_TRUE(testsupport::write_file(conf, "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                                  "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                                  "user.privileged: root\nuser.unprivileged: nobody\n"
                                                  "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                                  "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"));
    ASSERT_TRUE(d.start({"/usr/sbin/danted", "-f", conf, "-N", "1"}, dir->file("danted.out"), dir->file("danted.err")));
    ASSERT_TRUE(wait_port(port, 5000)) << testsupport::read_file(dir->file("danted.err"));
    Q_PROXY_CFG *c = cfg("socks5://127.0.0.1:" + std::to_string(port));
    expect_tunnel(q_proxy_connect_socks5(c, "127.0.0.1", dest.port()));
    expect_tunnel(q_proxy_connect_socks5(c, "localhost", dest.port()));
    q_proxy_cfg_free(&c);
}

TEST_F(Proxy, Socks5PeerThatMisbehaves) {
    netsupport::BgProcess ff, t3, one, refused, silent;
    std::string pff = python_peer(ff, "noauth_ff"), pt3 = python_peer(t3, "type3"), pone = python_peer(one, "onebyte");
    std::string pref = python_peer(refused, "refused"), psil = python_peer(silent, "silent");
    Q_PROXY_CFG *c = cfg("socks5://127.0.0.1:" + pff);
    EXPECT_EQ(q_proxy_connect_socks5(c, "dest.test", 80), -1);
    EXPECT_TRUE(logged("q_proxy_connect_socks5: no acceptable method"));
    EXPECT_TRUE(logged("q_proxy_connect_socks5: handshake failed"));
    q_proxy_cfg_free(&c);

    /* The whole reply is read: the first byte after it is the peer's. */
    for (const std::string &p : {pt3, pone}) {
        c = cfg("socks5://127.0.0.1:" + p);
        int s = q_proxy_connect_socks5(c, "dest.test", 80);
        ASSERT_GE(s, 0) << p;
        EXPECT_EQ(recv_n(s, 5), "AFTER");
        close(s);
        q_proxy_cfg_free(&c);
    }
    c = cfg("socks5://127.0.0.1:" + pref);
    EXPECT_EQ(q_proxy_connect_socks5(c, "dest.test", 80), -1);
    EXPECT_TRUE(logged("q_proxy_connect_socks5: connect failed, reply=05"));
    q_proxy_cfg_free(&c);
    EXPECT_EQ(q_proxy_connect_socks5(c, std::string(256, 'h').c_str(), 80), -1);

    c = cfg("socks5://127.0.0.1:" + psil);
    long t0 = now_ms();
    EXPECT_EQ(q_proxy_connect_socks5(c, "dest.test", 80), -1);
    long took = now_ms() - t0;
    EXPECT_GE(took, 9000);
    EXPECT_LT(took, netsupport::kHangGuardMs) << "a silent proxy is given up after the answer time";
    q_proxy_cfg_free(&c);
}

TEST_F(Proxy, SocksReplyCheck) {
    size_t need = 0;
    int code = 0;
    const unsigned char v4[] = {5, 0, 0, 1, 1, 2, 3, 4, 0, 80};
    EXPECT_EQ(_proxy_socks5_reply_check(v4, 3, &need, &code), 0);
    EXPECT_EQ(need, 4u);
    EXPECT_EQ(_proxy_socks5_reply_check(v4, 4, &need, &code), 0);
    EXPECT_EQ(need, 10u);
    EXPECT_EQ(_proxy_socks5_reply_check(v4, 10, &need, &code), 1);
    const unsigned char name[] = {5, 0, 0, 3, 2, 'a', 'b', 0, 80};
    EXPECT_EQ(_proxy_socks5_reply_check(name, 4, &need, &code), 0);
    EXPECT_EQ(need, 5u);
    EXPECT_EQ(_proxy_socks5_reply_check(name, 5, &need, &code), 0);
    EXPECT_EQ(need, 9u);
    EXPECT_EQ(_proxy_socks5_reply_check(name, 9, &need, &code), 1);
    const unsigned char v6[22] = {5, 0, 0, 4};
    EXPECT_EQ(_proxy_socks5_reply_check(v6, 4, &need, &code), 0);
    EXPECT_EQ(need, 22u);
    const unsigned char bad[] = {4, 0, 0, 1};
    EXPECT_EQ(_proxy_socks5_reply_check(bad, 4, &need, &code), -1);
    const unsigned char fail[] = {5, 2, 0, 1};
    EXPECT_EQ(_proxy_socks5_reply_check(fail, 4, &need, &code), -1);
    EXPECT_EQ(code, 2);
    const unsigned char type9[] = {5, 0, 0, 9};
    EXPECT_EQ(_proxy_socks5_reply_check(type9, 4, &need, &code), -1);
}

}  // namespace
