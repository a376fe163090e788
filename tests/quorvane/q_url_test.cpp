/* Address checks, http(s) URLs and HTTP heads: tables per function,
 * python3 ipaddress as a partial oracle, and heads from real peers
 * (python3 http.server, curl) on loopback. */
#include "q_url.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

// Checks how network addresses, URLs and HTTP heads are accepted, refused and split into fields.
// Most tests walk a local array of inputs with expected results, then probe size limits and null
// arguments by hand. The two oracle comparisons send a whole batch of addresses to one python
// process and read the answers back in the same order. The loopback tests start a peer with spawn,
// which stores it in a Child that ends it on scope exit, and collect bytes with read_until. Random
// addresses come from fixed seeds, so a failing one turns up again on the next run.
extern char **environ;

namespace {

using testsupport::debian_python;
using testsupport::run_command;

std::vector<unsigned char> v4(const char *s) {
    std::vector<unsigned char> a(4);
    EXPECT_EQ(inet_pton(AF_INET, s, a.data()), 1) << s;
    return a;
}

std::vector<unsigned char> v6(const char *s) {
    std::vector<unsigned char> a(16);
    EXPECT_EQ(inet_pton(AF_INET6, s, a.data()), 1) << s;
    return a;
}

/* ---- addresses ---------------------------------------------------------- */

TEST(Ipv4, Table) {
    struct {
        const char *addr;
        int is_public;
    } cases[] = {
        {"100.64.0.1", 0},     {"172.31.255.255", 0},  {"192.0.2.1", 0},      {"198.19.0.1", 0},
        {"224.0.0.1", 0},      {"255.255.255.255", 0}, {"100.128.0.1", 1},    {"172.32.0.1", 1},
        {"192.0.1.1", 1},      {"198.20.0.1", 1},      {"8.8.8.8", 1},        {"0.1.2.3", 0},
        {"10.255.255.255", 0}, {"11.0.0.0", 1},        {"100.63.255.255", 1}, {"100.127.255.255", 0},
        {"127.0.0.1", 0},      {"126.255.255.255", 1}, {"169.254.1.1", 0},    {"169.253.1.1", 1},
        {"172.15.255.255", 1}, {"172.16.0.0", 0},      {"192.0.0.9", 0},      {"192.168.255.1", 0},
        {"192.169.0.1", 1},    {"198.17.255.255", 1},  {"198.18.0.0", 0},     {"198.51.100.7", 0},
        {"198.51.101.7", 1},   {"203.0.113.9", 0},     {"203.0.114.9", 1},    {"223.255.255.255", 1},
        {"240.0.0.1", 0},
    };
    for (const auto &c : cases) {
        auto a = v4(c.addr);
        EXPECT_EQ(ipv4_is_public(a.data()), c.is_public) << c.addr;
        EXPECT_EQ(ipv4_is_reserved(a.data()), !c.is_public) << c.addr;
    }
    // A null address counts as not public, so a caller that goes on only when the result is 1
    // stops here.
    EXPECT_EQ(ipv4_is_public(nullptr), 0);
    EXPECT_EQ(ipv6_is_public(nullptr), 0);
}

TEST(Ipv6, Table) {
    struct {
        const char *addr;
        int is_public;
    } cases[] = {
        {"::", 0},
        {"::1", 0},
        {"fe80::1", 0},
        {"febf::1", 0},
        {"fc00::1", 0},
        {"fdff::1", 0},
        {"ff02::1", 0},
        {"2001:db8::1", 0},
        {"::ffff:10.0.0.1", 0},
        {"::ffff:8.8.8.8", 1},
        {"64:ff9b::7f00:1", 0},
        {"64:ff9b::808:808", 1},
        {"64:ff9b:0:1::7f00:1", 1}, /* outside the /96: an ordinary address */
        {"2002:0a00:0001::", 0},
        {"2002:0808:0808::", 1},
        {"::2", 1},
        {"fec0::1", 1},
        {"2001:4860::1", 1},
        {"100::1", 0},
        {"100:0:0:1::1", 1},
        /* local-use NAT64: judged by the embedded IPv4 address */
        {"64:ff9b:1::7f00:1", 0},
        {"64:ff9b:1::a00:1", 0},
        {"64:ff9b:1::808:808", 1},
        {"64:ff9b:1:7f00:1::", 0},         /* /48 layout of 127.0.0.1 */
        {"64:ff9b:1:7f00:1:0:808:808", 0}, /* layout unknown: refused */
        {"64:ff9b:2::808:808", 1},
        /* benchmarking */
        {"2001:2::1", 0},
        {"2001:2:0:ffff::1", 0},
        {"2001:2:1::1", 1},
        {"2001:3::1", 1},
    };
    for (const auto &c : cases) {
        auto a = v6(c.addr);
        EXPECT_EQ(ipv6_is_public(a.data()), c.is_public) << c.addr;
    }
}

/* Python's ipaddress differs from this design in known places (it treats
 * all of ::ffff:0:0/96, 2001::/23, 2002::/16 and 64:ff9b:1::/48 as
 * private and multicast as global), so it is an oracle only where the two
 * designs coincide, and for where the embedded IPv4 address sits. */
TEST(Ipv4, AgreesWithPythonIpaddress) {
    std::mt19937 rng(1234);
    std::vector<uint32_t> addrs;
    // Each value starts a range, except the last, which is the highest address. The loop takes two
    // steps to either side, and unsigned arithmetic wraps, so 0x00000000 - 2 becomes 0xFFFFFFFE
    // and is still a valid address. That makes 14 * 5 = 70 edge cases before the 3000 random ones.
    const uint32_t edges[] = {0x00000000, 0x0A000000, 0x64400000, 0x7F000000, 0xA9FE0000, 0xAC100000, 0xC0000000,
                              0xC0000200, 0xC0A80000, 0xC6120000, 0xC6336400, 0xCB007100, 0xE0000000, 0xFFFFFFFF};
    for (uint32_t e : edges)
        for (int d = -2; d <= 2; d++)
            addrs.push_back(e + (uint32_t)d);
    for (int i = 0; i < 3000; i++)
        addrs.push_back(rng());
    std::string input;
    // One decimal number per line: 0x0A000000 goes out as 167772160, and python's IPv4Address
    // reads that integer as 10.0.0.0.
    for (uint32_t a : addrs)
        input += std::to_string(a) + "\n";
    std::string out;
    // ASSERT ends the test if python fails, since comparing against missing output would bury the
    // real cause under thousands of mismatches.
    ASSERT_EQ(run_command({debian_python(), "-c",
                           "import sys,ipaddress\n"
                           "for l in sys.stdin:\n"
                           "  a=ipaddress.IPv4Address(int(l))\n"
                           "  print(int(a.is_global and not a.is_multicast))\n"},
                          input, &out),
              0);
    std::istringstream lines(out);
    for (uint32_t a : addrs) {
        // -1 is never a valid answer. If the output ends early, the extraction leaves py
        // untouched, so the comparison fails instead of passing as a refused address.
        int py = -1;
        lines >> py;
        unsigned char b[4] = {(unsigned char)(a >> 24), (unsigned char)(a >> 16), (unsigned char)(a >> 8),
                              (unsigned char)a};
        int ours = ipv4_is_public(b);
        /* Never more permissive than python; python's few public spots
         * inside 192.0.0.0/24 stay reserved here. */
        if ((a >> 8) == 0xC00000)
            EXPECT_EQ(ours, 0) << a;
        else
            EXPECT_EQ(ours, py) << a;
    }
}

TEST(Ipv6, AgreesWithPythonIpaddress) {
    std::mt19937 rng(99);
    struct Prefix {
        const char *text;
        int bits;
    };
    // bits says how many leading bits stay as written; the rest is random. "::" with 120 stays
    // between ::0 and ::ff, while "::" with 0 gives wholly random addresses. The text must have no
    // bits set beyond its prefix, because the loop below can set bits but not clear them.
    const Prefix prefixes[] = {{"::", 120},        {"::ffff:0:0", 96}, {"2002::", 16}, {"2000::", 3},
                               {"2001:db8::", 32}, {"2001:2::", 48},   {"fc00::", 7},  {"fe80::", 10},
                               {"fec0::", 10},     {"100::", 64},      {"3000::", 4},  {"::", 0}};
    std::vector<std::vector<unsigned char>> addrs;
    for (const auto &p : prefixes) {
        auto base = v6(p.text);
        for (int n = 0; n < 200; n++) {
            std::vector<unsigned char> a = base;
            // Bits count from the top of byte 0: bit 10 is byte 1 with mask 0x80 >> 2 = 0x20. One
            // random number is drawn per bit, so changing a prefix or the count of 200 also
            // changes the addresses that follow.
            for (int bit = p.bits; bit < 128; bit++)
                if (rng() & 1) a[bit / 8] |= (unsigned char)(0x80 >> (bit % 8));
            addrs.push_back(a);
        }
    }
    std::string input;
    for (const auto &a : addrs)
        input += testsupport::to_hex(a.data(), a.size()) + "\n";
    std::string out;
    // Each line holds python's verdict and the embedded IPv4 address in hex, such as 08080808 for
    // 2002:0808:0808::. The '-' stands in when there is none, so that every line has two fields
    // and the reads below stay in step.
    ASSERT_EQ(run_command({debian_python(), "-c",
                           "import sys,ipaddress\n"
                           "for l in sys.stdin:\n"
                           "  a=ipaddress.IPv6Address(bytes.fromhex(l.strip()))\n"
                           "  e=a.ipv4_mapped or a.sixtofour\n"
                           "  print(int(a.is_global), e.packed.hex() if e else '-')\n"},
                          input, &out),
              0);
    std::istringstream lines(out);
    int compared = 0;
    for (const auto &a : addrs) {
        int py = -1;
        std::string embedded;
        lines >> py >> embedded;
        int ours = ipv6_is_public(a.data());
        if (embedded != "-") {
            auto e = testsupport::from_hex(embedded);
            // Python's own verdict is ignored for these. It only supplies the position of the IPv4
            // address, and the expected result is what ipv4_is_public says about those bytes.
            EXPECT_EQ(ours, ipv4_is_public(e.data())) << testsupport::to_hex(a.data(), 16);
            continue;
        }
        // A /23 leaves the lowest bit of the third byte free, so a[2] may be 0 or 1. Inside it,
        // 2001:2::/48 is the part where both sides agree, so it is let back into the comparison;
        // the rest is skipped together with multicast, which starts with 0xFF.
        bool in_2001_23 = a[0] == 0x20 && a[1] == 0x01 && a[2] < 0x02;
        bool in_2001_2 = in_2001_23 && a[2] == 0 && a[3] == 2 && a[4] == 0 && a[5] == 0;
        if (a[0] == 0xFF || (in_2001_23 && !in_2001_2)) continue;
        EXPECT_EQ(ours, py) << testsupport::to_hex(a.data(), 16);
        compared++;
    }
    // Guards against skips that leave nothing to compare. There are 12 * 200 = 2400 addresses; the
    // mapped and 2002:: groups take away 400, and the range checks drop only a small share of the
    // others.
    EXPECT_GT(compared, 1000);
}

/* ---- URLs --------------------------------------------------------------- */

TEST(UrlParse, Accepted) {
    struct {
        const char *text;
        uint32_t https;
        uint16_t port;
        const char *host;
        const char *path;
    } cases[] = {
        {"HTTPS://Example/a?b#c", 1, 443, "Example", "/a?b"},
        {"http://h?q", 0, 80, "h", "/?q"},
        {"http://h#f", 0, 80, "h", "/"},
        {"http://h", 0, 80, "h", "/"},
        {"hTTp://h:8080/x/y?z=1&w", 0, 8080, "h", "/x/y?z=1&w"},
        {"https://[::1]:8443/p", 1, 8443, "::1", "/p"},
        {"https://[2001:db8::1]", 1, 443, "2001:db8::1", "/"},
        {"http://h:65535/", 0, 65535, "h", "/"},
        {"http://h:00080/", 0, 80, "h", "/"},
        {"http://b\xc3\xbc"
         "cher.example/\xc3\xa4",
         0, 80,
         "b\xc3\xbc"
         "cher.example",
         "/\xc3\xa4"},
    };
    for (const auto &c : cases) {
        HTTP_URL u;
        // ASSERT, because the fields below mean nothing unless the parse succeeded.
        ASSERT_EQ(url_parse(c.text, strlen(c.text), &u), 1) << c.text;
        EXPECT_EQ(u.https, c.https) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_STREQ(u.host, c.host) << c.text;
        EXPECT_STREQ(u.path, c.path) << c.text;
    }
}

TEST(UrlParse, Refused) {
    const std::string cases[] = {
        "http://u@h/",
        "http://h:0/",
        "http://h:/",
        "http://h:123456/",
        "http://h:65536/",
        "http://[]/",
        "http://h/a b",
        "ftp://h/",
        "http:///x",
        "https://",
        "http://[::1/",
        "http://[::1]x/",
        "http://[::1]:/",
        "http://h:8a/",
        "http://h\\x/",
        "http://h/a\nb",
        "http://h/\x7f",
        "http://h/#frag\nment",
        "http://h/#\r",
        std::string("http://h/\0x", 10),
        "javascript:alert(1)//",
        "http://h/" + std::string(1024, 'a'), /* path of 1025 bytes */
        "http://" + std::string(254, 'h') + "/",
    };
    for (const auto &t : cases) {
        HTTP_URL u;
        memset(&u, 0x5A, sizeof(u));
        EXPECT_EQ(url_parse(t.data(), t.size(), &u), 0) << t;
    }
    /* Length bounds, and the record is zeroed even when refused. */
    std::string base = "http://h/";
    std::string len1040 = base + std::string(1040 - base.size(), 'a');
    HTTP_URL u;
    // The non-zero filler gives the port check below its meaning: a record left alone by the
    // refused call would show 0x5A5A, not 0.
    memset(&u, 0x5A, sizeof(u));
    // Seven bytes are the bare scheme and are refused; one host letter more is enough.
    EXPECT_EQ(url_parse("http://", 7, &u), 0);
    EXPECT_EQ(u.port, 0);
    EXPECT_EQ(url_parse("http://h", 8, &u), 1);
    EXPECT_EQ(url_parse((len1040 + "a").data(), 1041, &u), 0);
    std::string ok1024 = "http://h/" + std::string(1023, 'a'); /* path of exactly 1024 */
    EXPECT_EQ(url_parse_http(ok1024.data(), ok1024.size(), &u), 1);
    EXPECT_EQ(strlen(u.path), 1024u);
    std::string host253 = "http://" + std::string(253, 'h');
    EXPECT_EQ(url_parse(host253.data(), host253.size(), &u), 1);
    // Null text and a null record are ordinary refusals with result 0, even when the length or the
    // URL is fine.
    EXPECT_EQ(url_parse(nullptr, 10, &u), 0);
    EXPECT_EQ(url_parse("http://h/", 9, nullptr), 0);
}

TEST(UrlResolve, Table) {
    struct {
        const char *base;
        const char *ref;
        int ok;
        const char *out;
    } cases[] = {
        {"http://h:8080/a", "/b", 1, "http://h:8080/b"},
        {"https://h/a", "//o/p", 1, "https://o/p"},
        {"https://h/a", "b.html", 0, ""},
        {"https://h/a", "", 0, ""},
        {"https://h/a", "?q", 0, ""},
        {"https://h/a", "#f", 0, ""},
        {"https://h:443/a", "/b", 1, "https://h/b"},
        {"https://[::1]:8443/", "/b", 1, "https://[::1]:8443/b"},
        {"https://[::1]/", "/b", 1, "https://[::1]/b"},
        {"http://h/", "HTTPS://other/x", 1, "HTTPS://other/x"},
        {"http://h/", "https://other/x y", 0, nullptr},
        {"http://h/", "/a\r\nSet-Cookie: x", 0, nullptr},
        {"ftp://h/", "/b", 0, ""},
        {"http://h/", "//u@evil/", 0, nullptr},
        {"http://h/", "//", 0, nullptr},
    };
    for (const auto &c : cases) {
        char out[64];
        // Filled with X so that an empty string can only come from the call itself having written
        // the terminator.
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(url_resolve(c.base, strlen(c.base), c.ref, strlen(c.ref), out, sizeof(out)), c.ok)
            << c.base << " + " << c.ref;
        if (c.out) {
            EXPECT_STREQ(out, c.out) << c.base << " + " << c.ref;
        }
    }
    /* An embedded NUL must not cut the reference down to another target. */
    char out[64];
    // sizeof(ref) - 1 drops only the closing NUL and keeps the inner one: 14 bytes of
    // "//evil.example", the NUL and 5 of "/rest" make 20. strlen would stop at 14 and turn this
    // into a plain valid reference.
    const char ref[] = "//evil.example\0/rest";
    EXPECT_EQ(url_resolve("https://h/", 10, ref, sizeof(ref) - 1, out, sizeof(out)), 0);
    /* Output size: exact fit, one short. */
    EXPECT_EQ(url_resolve("http://h/", 9, "/abc", 4, out, strlen("http://h/abc") + 1), 1);
    EXPECT_EQ(url_resolve("http://h/", 9, "/abc", 4, out, strlen("http://h/abc")), 0);
    EXPECT_EQ(url_resolve("http://h/", 9, "/abc", 4, out, 0), 0);
    EXPECT_EQ(url_resolve(nullptr, 9, "/abc", 4, out, sizeof(out)), 0);
}

TEST(UrlFindInText, Table) {
    struct {
        const char *text;
        int ok;
        const char *out;
    } cases[] = {
        {"see (http://h/x).", 1, "http://h/x"},
        {"xhttp://h/", 1, "http://h/"},
        {"http://", 0, ""},
        {"no link here", 0, ""},
        {"a http://u@h/ then https://ok.example/p?q=1!", 1, "https://ok.example/p?q=1"},
        {"<https://h/a>", 1, "https://h/a"},
        {"\"http://h/a\"", 1, "http://h/a"},
        {"`http://h/a` ", 1, "http://h/a"},
        {"http://h/a\nhttp://other/", 1, "http://h/a"},
        {"http://h/a\x7f"
         "b",
         1, "http://h/a"},
        {"HTTPS://H/\xc3\xa4]}'", 1, "HTTPS://H/\xc3\xa4"},
        {"http://h:0/ http://h:1/", 1, "http://h:1/"},
    };
    for (const auto &c : cases) {
        char out[64];
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(url_find_in_text(c.text, strlen(c.text), out, sizeof(out)), c.ok) << c.text;
        EXPECT_STREQ(out, c.out) << c.text;
    }
    // The link needs 12 characters and a terminator, so 8 bytes are too few. The call then fails
    // and leaves an empty string, not a shortened link that would lead elsewhere.
    char small[8];
    EXPECT_EQ(url_find_in_text("go http://h/abc now", 19, small, sizeof(small)), 0);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(url_find_in_text(nullptr, 3, small, sizeof(small)), 0);
}

/* ---- response heads ----------------------------------------------------- */

TEST(ResponseHead, Table) {
    HTTP_RESPONSE_HEAD h;
    // A length that is not a number does not spoil the head: it is accepted with content_length
    // -1. The trailing "body" makes the buffer longer than the head, so head_length can be told
    // apart from the buffer size.
    std::string r = "HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: abc\r\n\r\nbody";
    ASSERT_EQ(http_parse_response_head(r.data(), r.size(), &h), 1);
    EXPECT_EQ(h.status, 301);
    EXPECT_STREQ(h.location, "/x");
    EXPECT_EQ(h.content_length, -1);
    EXPECT_EQ(h.head_length, r.size() - 4);
    // The + 2 keeps the line end of the last header but not the empty line. The result is 0, the
    // same as for a malformed head; unlike the request parser, this one does not separate
    // incomplete from invalid.
    std::string cut = r.substr(0, r.find("\r\n\r\n") + 2);
    EXPECT_EQ(http_parse_response_head(cut.data(), cut.size(), &h), 0);

    // The last transfer coding decides chunked, across repeated lines too: "gzip, Chunked" gives
    // 1, while chunked followed by a second line with gzip gives 0. The last Content-Length wins
    // as well, so 42 and then 7 gives 7. Empty or overflowing lengths give -1, and a space before
    // the colon keeps the header from being recognised.
    struct {
        const char *head;
        int ok;
        int status;
        int64_t length;
        int chunked;
        const char *type;
        const char *location;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", 1, 200, -1, 1, "", ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx\r\n\r\n", 1, 200, -1, 0, "", ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 1, 200, -1, 0, "", ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\t chunked \t\r\n\r\n", 1, 200, -1, 1, "", ""},
        {"http/1.0   404 Nope\r\nContent-Type: Text/HTML; charset=UTF-8\r\n\r\n", 1, 404, -1, 0, "text/html", ""},
        {"HTTP/1.1 200 OK\r\ncontent-length: 42\r\nContent-Length: 7\r\n\r\n", 1, 200, 7, 0, "", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", 1, 200, -1, 0, "", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1125899906842624\r\n\r\n", 1, 200, 1125899906842624LL, 0, "", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 1, 200, -1, 0, "", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n", 1, 200, -1, 0, "", ""},
        {"HTTP/1.1 200 OK\r\nX: y\r\n folded line\r\nnot a header\r\n\r\n", 1, 200, -1, 0, "", ""},
        {"HTTP/1.1 302 Found\r\nLocation:\t https://h/a b \r\n\r\n", 1, 302, -1, 0, "", "https://h/a b"},
        {"HTTP/1.1 000 \r\n\r\n", 1, 0, -1, 0, "", ""},
        /* refused */
        {"HTTP/1.1 20 OK\r\n\r\n", 0, 0, 0, 0, nullptr, nullptr},
        {"HTTP/1.1 2x0 OK\r\n\r\n", 0, 0, 0, 0, nullptr, nullptr},
        {"HTTP/1.1200 OK\r\n\r\n", 0, 0, 0, 0, nullptr, nullptr},
        {"HTTP/1 200\r\n\r\n", 0, 0, 0, 0, nullptr, nullptr},
        {"ICY 200 OK xxxx\r\n\r\n", 0, 0, 0, 0, nullptr, nullptr},
        /* a redirect target with control bytes is refused, not rewritten */
        {"HTTP/1.1 302 Found\r\nLocation: http://h/\x01x\r\n\r\n", 0, 0, 0, 0, nullptr, nullptr},
        {"HTTP/1.1 302 Found\r\nLocation: /a\nSet-Cookie: s=1\r\n\r\n", 0, 0, 0, 0, nullptr, nullptr},
        {"HTTP/1.1 302 Found\r\nLocation: /a\x7f\r\n\r\n", 0, 0, 0, 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(http_parse_response_head(c.head, strlen(c.head), &h), c.ok) << c.head;
        // In refused rows the remaining columns are only fillers, so they must not be compared.
        if (!c.ok) continue;
        EXPECT_EQ(h.status, c.status) << c.head;
        EXPECT_EQ(h.content_length, c.length) << c.head;
        EXPECT_EQ(h.chunked, c.chunked) << c.head;
        EXPECT_STREQ(h.content_type, c.type) << c.head;
        EXPECT_STREQ(h.location, c.location) << c.head;
        // These inputs have no body, so the head must span the whole string.
        EXPECT_EQ(h.head_length, strlen(c.head));
    }

    /* Location: 1024 bytes kept whole, 1025 refused rather than cut. */
    std::string loc(1024, 'a');
    std::string r1 = "HTTP/1.1 301 M\r\nLocation: " + loc + "\r\n\r\n";
    ASSERT_EQ(http_parse_response_head(r1.data(), r1.size(), &h), 1);
    EXPECT_EQ(std::string(h.location), loc);
    std::string r2 = "HTTP/1.1 301 M\r\nLocation: " + loc + "a\r\n\r\n";
    EXPECT_EQ(http_parse_response_head(r2.data(), r2.size(), &h), 0);
    /* Content-Type is cut at 127 bytes. */
    std::string r3 = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(200, 'T') + "\r\n\r\n";
    ASSERT_EQ(http_parse_response_head(r3.data(), r3.size(), &h), 1);
    // The type is lower-cased as well as cut, and the head stays valid. Location is treated more
    // strictly because a shortened redirect target would name a different address.
    EXPECT_EQ(std::string(h.content_type), std::string(127, 't'));
    /* The head must end within 16384 bytes. */
    std::string pad = "HTTP/1.1 200 OK\r\nX: ";
    // The start, the filler and the four closing bytes add up to exactly 16384. The next string
    // has one filler byte more, 16385 in all, and is refused.
    std::string fits = pad + std::string(16384 - pad.size() - 4, 'p') + "\r\n\r\n";
    EXPECT_EQ(http_parse_response_head(fits.data(), fits.size(), &h), 1);
    std::string over = pad + std::string(16384 - pad.size() - 3, 'p') + "\r\n\r\n";
    EXPECT_EQ(http_parse_response_head(over.data(), over.size(), &h), 0);
    EXPECT_EQ(http_parse_response_head(nullptr, 5, &h), 0);
}

/* ---- request heads ------------------------------------------------------ */

TEST(RequestHead, Table) {
    // The request parser returns 0 for a complete head, 1 when more bytes are needed and 2 for an
    // invalid one. PUT is not among the methods allowed here, and a body may be announced up to
    // 1000 bytes, so 1001 is refused before any body is read.
    const HTTP_REQUEST_LIMITS strict = {HTTP_ALLOW_GET | HTTP_ALLOW_POST | HTTP_ALLOW_HEAD, 1000, 1};
    // Host must appear exactly once in HTTP/1.1 but may be missing in HTTP/1.0. A repeated
    // Content-Length is refused even with equal values, whereas an empty Authorization line does
    // not count against a later one. The target limit includes the slash: "/" plus 2047 letters
    // makes 2048 and passes, one letter more does not.
    struct {
        std::string req;
        int result;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 2},
        {"GET /a HTTP/1.1\r\n\r\n", 2},
        {"GET /a HTTP/1.0\r\n\r\n", 0},
        {"GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", 2},
        {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 2},
        {"GET /a#f HTTP/1.1\r\nHost: x\r\n\r\n", 2},
        {"GET /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 2},
        {"get /a HTTP/1.1\r\nHost: x\r\n\r\n", 2},
        {"PUT /a HTTP/1.1\r\nHost: x\r\n\r\n", 2},
        {"GET  /a HTTP/1.1\r\nHost: x\r\n\r\n", 2},
        {"GET /a  HTTP/1.1\r\nHost: x\r\n\r\n", 2},
        {"GET /a HTTP/1.2\r\nHost: x\r\n\r\n", 2},
        {"GET /a HTTP/1.1 \r\nHost: x\r\n\r\n", 2},
        {"GET /a\x80 HTTP/1.1\r\nHost: x\r\n\r\n", 2},
        {"GET /a HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", 2},
        {"GET /a HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", 2},
        {"GET /a HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", 2},
        {"GET /a HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 2},
        {"GET /a HTTP/1.1\r\nHost: x\r\nX: a\x01"
         "b\r\n\r\n",
         2},
        {"GET /a HTTP/1.1\r\nHost: x\r\nX: a\x7f"
         "b\r\n\r\n",
         2},
        {"GET /a HTTP/1.1\r\nHost: x\r\nX: a\nb\r\n\r\n", 2},
        {"GET /a HTTP/1.1\r\nHost: x\r\nX: a\tb\x80\r\n\r\n", 0},
        {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 0},
        {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 2},
        {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999999\r\n\r\n", 2},
        {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 2},
        {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\n", 2},
        {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n", 2},
        {"GET /a HTTP/1.1\r\nHost: x\r\nAuthorization: a\r\nAuthorization: b\r\n\r\n", 2},
        {"GET /a HTTP/1.1\r\nHost: x\r\nAuthorization:\r\nAuthorization: b\r\n\r\n", 0},
        {"GET /a HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(257, 'a') + "\r\n\r\n", 2},
        {"GET /a HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(256, 'a') + "\r\n\r\n", 0},
        {"GET /" + std::string(2047, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"GET /" + std::string(2048, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 2},
        {"GET /a HTTP/1.1\r\nHost: x\r\n", 1},
        {"\r\n\r\n", 2},
    };
    for (const auto &c : cases) {
        HTTP_REQUEST_HEAD h;
        EXPECT_EQ(http_parse_request_head(c.req.data(), c.req.size(), &strict, &h), c.result) << c.req;
    }

    /* 64 header lines are fine, the 65th is not. */
    std::string many = "GET / HTTP/1.0\r\n";
    // X0 to X63 make 64 lines. HTTP/1.0 is used because it needs no Host line, which would take
    // one of those places.
    for (int i = 0; i < 64; i++)
        many += "X" + std::to_string(i) + ": v\r\n";
    HTTP_REQUEST_HEAD h;
    // The temporary string lives until the call returns, and the + 2 accounts for the empty line
    // added to it.
    EXPECT_EQ(http_parse_request_head((many + "\r\n").data(), many.size() + 2, &strict, &h), 0);
    EXPECT_EQ(h.header_count, 64u);
    many += "Y: v\r\n\r\n";
    EXPECT_EQ(http_parse_request_head(many.data(), many.size(), &strict, &h), 2);

    /* Incomplete until 16384 bytes, then invalid. */
    std::string open = "GET / HTTP/1.1\r\nX: " + std::string(15000, 'a');
    EXPECT_EQ(http_parse_request_head(open.data(), open.size(), &strict, &h), 1);
    open.resize(16384, 'a');
    EXPECT_EQ(http_parse_request_head(open.data(), open.size(), &strict, &h), 2);

    /* Limits and argument checks. */
    const char *get = "GET / HTTP/1.0\r\n\r\n";
    // The head is a plain valid GET, so each refusal comes from the limits. huge goes one byte
    // above the permitted maximum and is refused although this GET has no body, which shows that
    // the limits themselves are checked.
    HTTP_REQUEST_LIMITS none = {0, 10, 0}, huge = {HTTP_ALLOW_GET, HTTP_MAX_BODY_LIMIT + 1, 0},
                        post_only = {HTTP_ALLOW_POST, 10, 0};
    EXPECT_EQ(http_parse_request_head(get, strlen(get), &none, &h), 2);
    EXPECT_EQ(http_parse_request_head(get, strlen(get), &huge, &h), 2);
    EXPECT_EQ(http_parse_request_head(get, strlen(get), &post_only, &h), 2);
    // A null buffer is invalid even with length 0, while an empty but real buffer is merely
    // incomplete, as the curl test shows when it passes a prefix of length 0.
    EXPECT_EQ(http_parse_request(nullptr, 0, &strict, &h), 2);
    EXPECT_EQ(http_parse_request(get, strlen(get), nullptr, &h), 2);
    EXPECT_EQ(http_parse_request(get, strlen(get), &strict, nullptr), 2);
    const char *head_req = "HEAD / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(http_parse_request_default(head_req, strlen(head_req), &h), 2);
    const char *post = "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n";
    EXPECT_EQ(http_parse_request_default(post, strlen(post), &h), 2);
}

TEST(RequestHead, FieldsAndHeaderLookup) {
    std::string req =
        "POST /up?x=1 HTTP/1.1\r\nHost:  example \r\nContent-Length: 12\r\n"
        "authorization: Bearer t\r\nX-A: 1\r\nx-a:\t2\t\r\n\r\nbody";
    HTTP_REQUEST_HEAD h;
    ASSERT_EQ(http_parse_request_default(req.data(), req.size(), &h), 0);
    EXPECT_EQ(h.method, HTTP_METHOD_POST);
    EXPECT_STREQ(h.target, "/up?x=1");
    EXPECT_EQ(h.minor_version, 1);
    EXPECT_EQ(h.content_length, 12u);
    EXPECT_STREQ(h.authorization, "Bearer t");
    EXPECT_EQ(h.head_length, req.size() - 4);
    // Repeated names count once per line: Host, Content-Length, authorization, X-A and x-a make 5.
    EXPECT_EQ(h.header_count, 5u);
    size_t n = 99;
    const char *v = http_header_get(&h, req.data(), "HOST", &n);
    ASSERT_NE(v, nullptr);
    // The value is read through n, not as a C string. The blanks around "  example " are gone,
    // which leaves 7 characters.
    EXPECT_EQ(std::string(v, n), "example");
    v = http_header_get(&h, req.data(), "X-a", &n);
    ASSERT_NE(v, nullptr);
    // With two matching lines the lookup returns the first, and http_header_count is the way to
    // notice the second.
    EXPECT_EQ(std::string(v, n), "1");
    EXPECT_EQ(http_header_count(&h, req.data(), "x-A"), 2u);
    // Names are compared whole, so "X" does not match X-A.
    EXPECT_EQ(http_header_count(&h, req.data(), "X"), 0u);
    EXPECT_EQ(http_header_get(&h, req.data(), "Missing", &n), nullptr);
    // n still held 1 from the lookup before, so 0 here shows that a failed lookup resets it.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(http_header_get(nullptr, req.data(), "Host", &n), nullptr);
    EXPECT_EQ(http_header_get(&h, req.data(), nullptr, nullptr), nullptr);
}

/* ---- real peers on loopback ---------------------------------------------- */

struct Child {
    // -1 means that there is no process to end. Code that reaps the child itself must set this
    // back to -1.
    pid_t pid = -1;
    // Read end of the child's standard output, or -1 when it was not captured.
    int out = -1;
    ~Child() {
        // The check matters because kill(-1, ...) would signal every process the user is allowed
        // to signal. waitpid then blocks until the child has gone, so no zombie remains.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

// Starts argv[0], which must be a path because posix_spawn does not search PATH. With capture, the
// child's output can be read from c->out; without it, the child shares this process's output. On
// failure c may still hold a pipe end, which its destructor closes.
bool spawn(const std::vector<std::string> &argv, Child *c, bool capture) {
    int p[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of started programs. The dup2 action below makes a copy
    // as descriptor 1 without that flag, so the child keeps just this one.
    if (capture && pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (capture) posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn wants an array of char pointers that ends in a null pointer. The pointers refer
    // to the strings in argv, which outlive the call.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&c->pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (capture) {
        // The parent must give up its copy of the write end, or a reader of c->out would never see
        // end of file after the child exits.
        close(p[1]);
        c->out = p[0];
    }
    // The pid is not reliable after a failed start, and -1 keeps the destructor from signalling a
    // stranger.
    if (rc != 0) c->pid = -1;
    return rc == 0;
}

/* Reads until pred(data) holds, EOF, or the deadline (milliseconds). */
template <class Pred>
std::string read_until(int fd, int timeout_ms, Pred pred) {
    // The result may be incomplete after a timeout or error, and may run past the point pred looks
    // for, since reads take up to 4096 bytes at a time. Callers therefore have to check what they
    // got.
    std::string data;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!pred(data)) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The time left is worked out anew on each pass, so interrupted calls and small reads
        // cannot stretch the deadline. From 5.9 s to 7.1 s the terms are 2000 and -800, so 1200 ms
        // are gone and 8800 of 10000 remain.
        long left = timeout_ms - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        if (left <= 0) break;
        pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, (size_t)n);
    }
    return data;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool head_done(const std::string &d) { return d.find("\r\n\r\n") != std::string::npos; }

TEST(ResponseHead, RealHeadsFromPythonHttpServer) {
    // Declared before the server, so it is destroyed after it: the server has stopped by the time
    // its directory object goes away.
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::write_file(dir.file("hello.txt"), "hello, world\n"));
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    Child server;
    // Port 0 lets the kernel pick a free port, which the script prints. The socket is already
    // listening at that point, so a client that has read the number can connect at once.
    // flush=True is needed because python buffers output to a pipe and serve_forever does not
    // return.
    ASSERT_TRUE(spawn({debian_python(), "-c",
                       "import http.server,sys,functools\n"
                       "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
                       "s=http.server.HTTPServer(('127.0.0.1',0),h)\n"
                       "print(s.server_address[1],flush=True)\n"
                       "s.serve_forever()\n",
                       dir.path()},
                      &server, true));
    std::string port_line =
        read_until(server.out, 10000, [](const std::string &d) { return d.find('\n') != std::string::npos; });
    // atoi stops at the newline and gives 0 for empty text, so a server that failed to start is
    // caught by the next line.
    int port = atoi(port_line.c_str());
    ASSERT_GT(port, 0) << port_line;

    // Sends one request and returns the whole response, leaving the parsed head in h. It uses
    // EXPECT throughout, because ASSERT does not work in a lambda that returns a string.
    auto fetch = [&](const std::string &path, HTTP_RESPONSE_HEAD *h) {
        int fd = connect_loopback(port);
        EXPECT_GE(fd, 0);
        if (fd < 0) return std::string();
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), (ssize_t)req.size());
        // The predicate never holds, so this reads until the server closes the connection, which
        // the Connection: close header asks for.
        std::string resp = read_until(fd, 10000, [](const std::string &) { return false; });
        close(fd);
        /* The head parses only once it is complete. */
        size_t end = resp.find("\r\n\r\n");
        EXPECT_NE(end, std::string::npos);
        // end + 3 lacks only the final line feed, the closest an incomplete head can come. min
        // keeps the length inside the buffer when the response is short.
        for (size_t cut : {(size_t)0, (size_t)10, end, end + 3})
            EXPECT_EQ(http_parse_response_head(resp.data(), std::min(cut, resp.size()), h), 0);
        EXPECT_EQ(http_parse_response_head(resp.data(), resp.size(), h), 1) << resp;
        EXPECT_EQ(h->head_length, end + 4);
        return resp;
    };

    HTTP_RESPONSE_HEAD h;
    std::string resp = fetch("/hello.txt", &h);
    EXPECT_EQ(h.status, 200);
    // "hello, world" is 12 bytes and the newline is the 13th.
    EXPECT_EQ(h.content_length, 13);
    EXPECT_STREQ(h.content_type, "text/plain");
    EXPECT_EQ(resp.substr(h.head_length), "hello, world\n");

    // A directory requested without its slash makes python's server redirect to the same path with
    // one.
    fetch("/sub", &h);
    EXPECT_EQ(h.status, 301);
    EXPECT_STREQ(h.location, "/sub/");
    char target[128];
    // The base is a fixed text of 25 characters, not the server's real address, so the expected
    // target can be written as a constant.
    EXPECT_EQ(url_resolve("http://127.0.0.1:8000/sub", 25, h.location, strlen(h.location), target, sizeof(target)), 1);
    EXPECT_STREQ(target, "http://127.0.0.1:8000/sub/");

    fetch("/missing", &h);
    EXPECT_EQ(h.status, 404);
    EXPECT_STREQ(h.content_type, "text/html");
    EXPECT_GT(h.content_length, 0);
    EXPECT_EQ(h.chunked, 0);
}

TEST(RequestHead, RealHeadsFromCurl) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in sa{};
    // sin_port stays 0, so bind picks a free port, and getsockname then reads it back for the URL
    // given to curl.
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, (sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(ls, 4), 0);
    socklen_t sl = sizeof(sa);
    ASSERT_EQ(getsockname(ls, (sockaddr *)&sa, &sl), 0);
    std::string base = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

    const HTTP_REQUEST_LIMITS limits = {HTTP_ALLOW_GET | HTTP_ALLOW_POST | HTTP_ALLOW_HEAD, 0x100000, 1};
    // extra holds the curl options that shape the request. -d turns it into a POST whose body
    // "k=v&w=12345" is 11 bytes long; -I sends HEAD, and --http1.0 makes the expected minor
    // version 0.
    struct {
        std::vector<std::string> extra;
        int method;
        const char *target;
        int minor;
        uint64_t length;
        const char *auth;
    } cases[] = {
        {{"-H", "Authorization: Bearer abc"}, HTTP_METHOD_GET, "/p/q?x=1&y=%20", 1, 0, "Bearer abc"},
        {{"-d", "k=v&w=12345"}, HTTP_METHOD_POST, "/p/q?x=1&y=%20", 1, 11, ""},
        {{"-I", "--http1.0"}, HTTP_METHOD_HEAD, "/p/q?x=1&y=%20", 0, 0, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-m", "10", "-o", "/dev/null"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        argv.push_back(base + "/p/q?x=1&y=%20");
        // Created inside the loop, so curl is ended by the destructor if an ASSERT leaves the test
        // early.
        Child curl;
        ASSERT_TRUE(spawn(argv, &curl, false));
        pollfd pfd = {ls, POLLIN, 0};
        // Waiting here first bounds the test: if curl never connects, accept4 on its own would
        // block for good.
        ASSERT_EQ(poll(&pfd, 1, 10000), 1);
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string req = read_until(fd, 10000, head_done);
        HTTP_REQUEST_HEAD h;
        ASSERT_EQ(http_parse_request(req.data(), req.size(), &limits, &h), 0) << req;
        EXPECT_EQ(h.method, c.method);
        EXPECT_STREQ(h.target, c.target);
        EXPECT_EQ(h.minor_version, c.minor);
        EXPECT_EQ(h.content_length, c.length);
        EXPECT_STREQ(h.authorization, c.auth);
        EXPECT_EQ(http_header_count(&h, req.data(), "host"), 1u);
        size_t n = 0;
        const char *ua = http_header_get(&h, req.data(), "User-Agent", &n);
        ASSERT_NE(ua, nullptr);
        // rfind with position 0 tests only the start of the string, so the version after "curl/"
        // does not matter.
        EXPECT_EQ(std::string(ua, n).rfind("curl/", 0), 0u);
        /* Every shorter prefix of the head is merely incomplete. */
        for (size_t cut = 0; cut < h.head_length; cut += 7)
            EXPECT_EQ(http_parse_request(req.data(), cut, &limits, &h), 1) << cut;
        const char reply[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // sizeof counts the terminator, hence the - 1. MSG_NOSIGNAL turns a connection closed by
        // curl into an error code instead of a SIGPIPE that would kill the test program.
        send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
        close(fd);
        int status = 0;
        // curl ends after this reply, or through its own 10 second limit from -m, so the wait does
        // not hang.
        ASSERT_EQ(waitpid(curl.pid, &status, 0), curl.pid);
        // The process has been reaped and its number may be reused, so the destructor must not
        // signal it.
        curl.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    close(ls);
}

}  // namespace
