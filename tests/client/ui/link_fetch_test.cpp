/* The link-preview fetcher: the page scanner and the entity decoder on
 * tables, the response reader on raw responses fed in every split, and the
 * fetcher itself against python3's http.server (127.0.0.1 and ::1), a
 * trickling and a silent server, a TLS server that feeds its handshake a
 * byte at a time, and openssl s_server with a test CA. Loopback is reached
 * through the fetcher's test seams (an address policy that admits it, a
 * resolver, a CA file); with the production policy every loopback,
 * private, link-local, mapped and NAT64 form is refused unconnected. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "link_preview_job.h"
#include "network_support.h"
#include "q_log.h"
#include "test_support.h"

#ifdef KESTRUNE_TEST_HOOKS
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace {

using netsupport::BgProcess;
using testsupport::TempDir;

/* ---- the scanner ---------------------------------------------------------- */

std::string decode(const std::string &in, size_t size = 256) {
    // The buffer is filled with Z and holds no terminator, so the decoder has to write its own: a
    // missing one would leave Zs in the result. The size must be at least 1 for the string to be
    // read back.
    std::vector<char> out(size, 'Z');
    html_decode_text(in.data(), in.size(), out.data(), size);
    return std::string(out.data());
}

TEST(LinkFetchDecode, Table) {
    // Decoding is done once, so &amp;lt; becomes &lt; and not a bare bracket. A reference that is
    // unknown or has no valid character stays as written: 1114111 is 0x10FFFF, the last code
    // point, and is decoded, while 0x110000 is one past it and stays. Some literals are split in
    // two because a hex escape would otherwise swallow a following letter such as b.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"&amp;lt;", "&lt;"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&nbsp;", "&nbsp;"},
        {"  a \n\t b  ", "a b"},
        {"&AMP;&Lt;&gT;&QUOT;&apos;", "&<>\"'"},
        {"&#65;&#x42;&#X43;", "ABC"},
        {"a&#10;b&#32;&#9;c", "a b c"},
        {"a&#1;b&#0;c", "ab&#0;c"},
        {"&#x110000;&#1114111;", "&#x110000;\xF4\x8F\xBF\xBF"},
        {"&#xD800;", "&#xD800;"}, /* a surrogate has no UTF-8 form */
        {"&verylongname;&x", "&verylongname;&x"},
        {"&;&#;&#x;", "&;&#;&#x;"},
        {"a\x01\x1f"
         "b\x7f",
         "ab"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        /* What would change how the text shows without showing itself:
         * C1 controls, direction overrides and isolates, zero-width
         * characters, written or referenced; the joiner of an emoji
         * sequence stays. */
        {"a\xC2\x85"
         "b&#x85;c&#133;d",
         "abcd"},
        {"evil\xE2\x80\xAEgnp.exe&#x202E;&#8294;", "evilgnp.exe"},
        {"a\xE2\x80\x8B"
         "b&#xFEFF;c&#x200B;&#xAD;d",
         "abcd"},
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"},
        {"x\xFFy", "x\xFFy"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.in), c.out) << c.in;
}

TEST(LinkFetchDecode, NeverCutsACharacterNorLeavesASpace) {
    /* "ab é": 4 bytes of room after "ab" cannot take " é" whole with the
     * terminator in 5 bytes. */
    EXPECT_EQ(decode("ab \xC3\xA9", 5), "ab");
    // The text is five bytes, a, b, the space and two for the accented letter, so six bytes with
    // the terminator is the smallest size that holds it whole.
    EXPECT_EQ(decode("ab \xC3\xA9", 6), "ab \xC3\xA9");
    // The blanks collapse to one, and "ab c" would need five bytes. The space alone would still
    // fit in four, but it is dropped as nothing follows it.
    EXPECT_EQ(decode("ab   c", 4), "ab");
    // The emoji takes four bytes and leaves none for the terminator. The x after it would fit, yet
    // the output ends at the first character that does not.
    EXPECT_EQ(decode("\xF0\x9F\x98\x80x", 4), "");
    EXPECT_EQ(decode("x", 1), "");
    char out[4] = "zzz";
    // A null input counts as empty whatever length comes with it, and the output is still
    // terminated, replacing the old "zzz".
    html_decode_text(nullptr, 3, out, sizeof(out));
    EXPECT_STREQ(out, "");
    html_decode_text("abc", 3, out, 0); /* nothing written */
}

TEST(LinkFetchScan, Attributes) {
    // The value comes back raw, with &amp; left for the text decoder. A name must match whole, so
    // contents is passed over for content. A name without an equals sign counts as not found,
    // while "content=" is found and empty, and an unclosed quote runs to the end of the tag.
    const struct {
        const char *tag;
        const char *name;
        int found;
        const char *value;
    } cases[] = {
        {"<meta property=\"og:title\" content='A \"b\"'>", "content", 1, "A \"b\""},
        {"<meta CONTENT = x>", "content", 1, "x"},
        {"<meta a b=c content=\"&amp;\">", "content", 1, "&amp;"},
        {"<meta content", "content", 0, ""},
        {"<meta disabled content=\"unclosed", "content", 1, "unclosed"},
        {"<meta name=description>", "content", 0, ""},
        {"<meta contents=x content=y>", "content", 1, "y"},
        {"<meta content=>", "content", 1, ""},
    };
    for (const auto &c : cases) {
        // The junk must be gone even when the attribute is not found, so a caller may read the
        // output without looking at the result first.
        char out[64] = "junk";
        EXPECT_EQ(html_get_attr(c.tag, strlen(c.tag), c.name, out, sizeof(out)), c.found) << c.tag;
        EXPECT_STREQ(out, c.value) << c.tag;
    }
    // Four bytes hold "abc" and the terminator. A value that is cut still counts as found, so the
    // result of 1 does not promise the whole value.
    char small[4];
    EXPECT_EQ(html_get_attr("<a x=abcdef>", 12, "x", small, sizeof(small)), 1);
    EXPECT_STREQ(small, "abc");
    // The first text is counted and the second terminated, so both a longer and a shorter first
    // text must fail: comparing only the common part would take "titl" for "title".
    EXPECT_TRUE(ascii_iequal("TiTle", 5, "title"));
    EXPECT_FALSE(ascii_iequal("titles", 6, "title"));
    EXPECT_FALSE(ascii_iequal("titl", 4, "title"));
    EXPECT_FALSE(ascii_iequal(nullptr, 0, "title"));
}

TEST(LinkFetchScan, Pages) {
    // An Open Graph title or description wins over the plain one in either order, and the secure
    // image address wins over the plain one. The dashes that open a comment cannot also close it,
    // so the title after "<!-->" stays hidden. An unclosed title runs to the end of the page, and
    // "</titl>" does not close it.
    const struct {
        const char *page;
        int result;
        const char *title, *description, *image;
    } cases[] = {
        {"<html><head><title>Plain</title><meta property=\"og:title\" content=\"Open Graph\"></head>", 1, "Open Graph",
         "", ""},
        {"<meta property=og:title content=First><TITLE>Tag</TITLE>", 1, "First", "", ""},
        {"<meta name=\"description\" content=\" Only   this \">", 1, "", "Only this", ""},
        {"<meta property=\"og:image\" content=\"/a.png\">", 1, "", "", "/a.png"},
        {"<meta property=og:image content=/a.png><meta property=og:image:secure_url content=/b.png>", 1, "", "",
         "/b.png"},
        {"<meta property=og:description content=OG><meta name=description content=Plain>", 1, "", "OG", ""},
        {"<meta name=description content=Plain><meta property=og:description content=OG>", 1, "", "OG", ""},
        {"<!-- <title>Hidden</title> --><title>Shown &amp; more</title>", 1, "Shown & more", "", ""},
        {"<!--><title>Hidden</title>-->", 0, "", "", ""},
        {"<!---->", 0, "", "", ""},
        {"<title>Open ended", 1, "Open ended", "", ""},
        {"<title>a</titl><b>", 1, "a</titl><b>", "", ""},
        {"<titles>x</titles>", 0, "", "", ""},
        {"<body>nothing here</body>", 0, "", "", ""},
        {"<meta property=\"OG:TITLE\" content=\"Caps\">", 1, "Caps", "", ""},
        {"<meta property=og:title content=\"\">", 0, "", "", ""},
        {"<title>Kept</title><meta property=og:title content=\"\">", 1, "", "", ""},
        {"<meta property=og:title content=X", 1, "X", "", ""},
        {"<meta name=twitter:title content=No>", 0, "", "", ""},
    };
    for (const auto &c : cases) {
        // The struct is left uninitialised on purpose of the checks below: the parser has to
        // terminate each text itself, including those the page does not give.
        link_meta m;
        EXPECT_EQ(link_preview_parse_html(c.page, strlen(c.page), &m), c.result) << c.page;
        EXPECT_STREQ(m.title, c.title) << c.page;
        EXPECT_STREQ(m.description, c.description) << c.page;
        EXPECT_STREQ(m.image, c.image) << c.page;
    }
    link_meta m;
    // Filling the struct with 0x55 makes every flag and text non-empty, so the zeros checked below
    // can come only from the parser, which clears its output even for a null page.
    memset(&m, 0x55, sizeof(m));
    EXPECT_EQ(link_preview_parse_html(nullptr, 5, &m), 0);
    EXPECT_EQ(m.has_title, 0);
    EXPECT_EQ(m.title[0], 0);
    EXPECT_EQ(link_preview_parse_html("<title>x</title>", 16, nullptr), 0);
}

TEST(LinkFetchScan, FieldsAreCutOnCharacters) {
    // The two-byte letter sits at offsets 199 and 200. A cut after 200 bytes would keep only its
    // first half, so the title has to end before it, at 199 bytes.
    std::string long_title(300, 'a');
    long_title[199] = '\xC3';
    long_title[200] = '\xA9';
    std::string page = "<title>" + long_title + "</title>";
    link_meta m;
    EXPECT_EQ(link_preview_parse_html(page.data(), page.size(), &m), 1);
    EXPECT_EQ(strlen(m.title), 199u);
    // The address is 2001 bytes of plain ASCII, so no character boundary shortens it and the cut
    // falls exactly on the field's limit.
    std::string image = "<meta property=og:image content=\"/" + std::string(2000, 'i') + "\">";
    EXPECT_EQ(link_preview_parse_html(image.data(), image.size(), &m), 1);
    EXPECT_EQ(strlen(m.image), (size_t)LINK_META_IMAGE_MAX);
}

/* ---- the response reader ---------------------------------------------------- */

struct Fed {
    // The final answer, from link_response_feed if it settled the matter, otherwise from
    // link_response_finish.
    int result;
    std::string body;
    // Stays empty when the response ended before its head was complete.
    std::string type;
};

/* Feeds response in pieces of step bytes (0: whole), then ends it. */
Fed feed(const std::string &response, size_t max_body, size_t step) {
    link_response r;
    link_response_init(&r, max_body);
    int rc = LINK_RESPONSE_MORE;
    // A step of 0 becomes the whole length, as the loop below would never advance with it. An
    // empty response skips the loop and goes straight to link_response_finish.
    if (step == 0) step = response.size() ? response.size() : 1;
    // Feeding stops at the first answer other than MORE, as a caller on a socket would do. The
    // last piece is cut to what is left, so a step of 7 on 10 bytes gives 7 and then 3.
    for (size_t i = 0; i < response.size() && rc == LINK_RESPONSE_MORE; i += step)
        rc = link_response_feed(&r, response.data() + i, std::min(step, response.size() - i));
    // Only a reader still waiting is told that the stream has ended. This is where a body without
    // a length becomes complete and a head cut short becomes a bad response.
    if (rc == LINK_RESPONSE_MORE) rc = link_response_finish(&r);
    size_t len = 0;
    const char *body = link_response_body(&r, &len);
    // Body and media type are copied out before the reader is freed below. The body may be null,
    // as after a refusal, and is then taken as empty; the head is read only when have_head says it
    // is there.
    Fed f{rc, body ? std::string(body, len) : std::string(), r.have_head ? r.head.content_type : ""};
    link_response_free(&r);
    return f;
}

TEST(LinkFetchReader, Table) {
    // The limit counts body bytes, not chunk framing: a chunk of 5 and one of 1 just fit a limit
    // of 6. A declared length of 6 against a limit of 5 is refused, and bytes after the declared
    // length are ignored. A chunked body that ends early gives what came, while a redirect needs
    // its Location.
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const struct {
        std::string response;
        size_t max_body;
        int result;
        std::string body;
    } cases[] = {
        {ok + "Content-Length: 5\r\n\r\nhello", 5, LINK_FETCH_OK, "hello"},
        {ok + "Content-Length: 5\r\n\r\nhello and more", 5, LINK_FETCH_OK, "hello"},
        {ok + "Content-Length: 6\r\n\r\nhello!", 5, LINK_FETCH_TOO_LARGE, ""},
        {ok + "\r\nhello", 5, LINK_FETCH_OK, "hello"},
        {ok + "\r\nhello!", 5, LINK_FETCH_TOO_LARGE, ""},
        {ok + "\r\n", 5, LINK_FETCH_OK, ""},
        {ok + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n1\r\n!\r\n0\r\n\r\n", 6, LINK_FETCH_OK, "hello!"},
        {ok + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 6, LINK_FETCH_OK, "abc"},
        {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n2\r\n!!\r\n0\r\n\r\n", 6, LINK_FETCH_TOO_LARGE, ""},
        {ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 6, LINK_FETCH_BAD_RESPONSE, ""},
        /* Over the limit before a fault: the same answer however it arrives. */
        {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", 4, LINK_FETCH_TOO_LARGE, ""},
        {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX", 6, LINK_FETCH_BAD_RESPONSE, ""},
        {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", 6, LINK_FETCH_OK, "hel"},
        {"HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\n", 5, LINK_FETCH_OK, ""},
        {"HTTP/1.1 302 Found\r\n\r\n", 5, LINK_FETCH_BAD_RESPONSE, ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 5, LINK_FETCH_BAD_RESPONSE, ""},
        {"HTTP/1.1 101 Switching\r\n\r\n", 5, LINK_FETCH_BAD_RESPONSE, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 5, LINK_FETCH_BAD_RESPONSE, ""},
        {"SSH-2.0-OpenSSH\r\n\r\n", 5, LINK_FETCH_BAD_RESPONSE, ""},
        {"", 5, LINK_FETCH_BAD_RESPONSE, ""},
        {ok + "X-Big: " + std::string(HTTP_HEAD_MAX, 'x') + "\r\n\r\nbody", 5, LINK_FETCH_BAD_RESPONSE, ""},
    };
    // Steps of 1, 3 and 7 bytes break line ends, chunk sizes and data at different places. The
    // answer must not depend on how the network cuts the stream, so each row is expected to give
    // the same result four times.
    for (const auto &c : cases)
        for (size_t step : {(size_t)0, (size_t)1, (size_t)3, (size_t)7}) {
            Fed f = feed(c.response, c.max_body, step);
            EXPECT_EQ(f.result, c.result) << c.response.substr(0, 80) << " step " << step;
            EXPECT_EQ(f.body, c.body) << c.response.substr(0, 80) << " step " << step;
        }
}

TEST(LinkFetchReader, MediaTypeInLowerCase) {
    // The type is lowered and its parameters are dropped, so later code can compare it with plain
    // names such as image/png.
    Fed f = feed("HTTP/1.1 200 OK\r\nContent-Type: image/PNG; charset=binary\r\n\r\nx", 5, 0);
    EXPECT_EQ(f.result, LINK_FETCH_OK);
    EXPECT_EQ(f.type, "image/png");
}

/* ---- the fetcher ------------------------------------------------------------- */

TEST(LinkFetch, RefusesWithoutNetwork) {
    // Both outputs start with values that no refusal may leave behind. The pointer is only a
    // marker: it must never be read or freed, and the fetcher has to replace it with null.
    char *body = (char *)1;
    size_t len = 7;
    EXPECT_EQ(link_preview_fetch(nullptr, 10, 1, &body, &len, nullptr, 0), LINK_FETCH_BAD_ARGS);
    EXPECT_EQ(link_preview_fetch("http://a.test/", 10, 1, nullptr, &len, nullptr, 0), LINK_FETCH_BAD_ARGS);
    // The prefix has 17 characters, so the address comes to exactly 1040. It is well formed apart
    // from its length, and must be refused rather than cut, as a cut address would name another
    // page.
    std::string long_url = "http://127.0.0.1/" + std::string(1040 - 17, 'a');
    ASSERT_EQ(long_url.size(), 1040u);
    EXPECT_EQ(link_preview_fetch(long_url.c_str(), 10, 1, &body, &len, nullptr, 0), LINK_FETCH_BAD_ADDRESS);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(len, 0u);
    // In turn another scheme, an empty host, a script scheme, a blank in the host and a user name
    // before it; each is refused as an address before anything is resolved.
    for (const char *bad : {"ftp://example.com/", "http://", "javascript:alert(1)", "http://a b/", "http://u@h/"})
        EXPECT_EQ(link_preview_fetch(bad, 10, 1, &body, &len, nullptr, 0), LINK_FETCH_BAD_ADDRESS) << bad;
    // The refusal needs a message of its own, different from what the number 99 gets.
    EXPECT_STRNE(link_preview_fetch_text(LINK_FETCH_NOT_PUBLIC), link_preview_fetch_text(99));
}

/* With the production policy, no loopback, private, link-local, mapped or
 * NAT64 form of a local address is ever connected to. */
TEST(LinkFetch, ProductionPolicyRefusesLocalAddresses) {
#ifdef KESTRUNE_TEST_HOOKS
    // The hooks are shared by the whole test program, so they are cleared here instead of relying
    // on what ran before. Null for all three means the production policy, resolver and roots.
    link_fetch_test_hooks(nullptr, nullptr, nullptr);
#endif
    // A real listener on the port makes a wrong connection visible: without one, a fetch that did
    // try loopback would merely fail to connect.
    int port = 0;
    int listener = netsupport::listen_loopback(&port, 8);
    ASSERT_GE(listener, 0);
    const std::string p = std::to_string(port);
    for (const std::string host :
         {"127.0.0.1", "10.1.2.3", "[::1]", "[fe80::1]", "[::ffff:127.0.0.1]", "[64:ff9b::7f00:1]", "localhost"}) {
        char *body = nullptr;
        size_t len = 0;
        std::string url = "http://" + host + ":" + p + "/";
        EXPECT_EQ(link_preview_fetch(url.c_str(), 100, 2, &body, &len, nullptr, 0), LINK_FETCH_NOT_PUBLIC) << url;
        EXPECT_EQ(body, nullptr);
    }
    // The result code alone cannot show that no connection was made. A negative result after 100
    // ms means that nobody knocked.
    EXPECT_LT(netsupport::accept_within(listener, 100), 0) << "a local address was connected to";
    close(listener);
}

#ifdef KESTRUNE_TEST_HOOKS

bool is_loopback(const struct sockaddr *sa) {
    if (sa->sa_family == AF_INET) return (ntohl(((const struct sockaddr_in *)sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&((const struct sockaddr_in6 *)sa)->sin6_addr);
    return false;
}

/* Loopback counts as public; everything else as in production. */
int loopback_policy(const struct sockaddr *sa) {
    // Loopback has to be asked first, since the production checks below would refuse it. An
    // address of a family other than the two known ones falls through to the refusal at the end.
    if (is_loopback(sa)) return 1;
    if (sa->sa_family == AF_INET)
        return ipv4_is_public((const unsigned char *)&((const struct sockaddr_in *)sa)->sin_addr);
    if (sa->sa_family == AF_INET6)
        return ipv6_is_public((const unsigned char *)&((const struct sockaddr_in6 *)sa)->sin6_addr);
    return 0;
}

// Appends one address at out[*n] and moves the count on; the caller has made sure of the room. The
// entry is cleared first, which leaves its port 0. If the text is no address the assertion returns
// early and the count stays as it was. Such assertions need a void function, hence the count by
// pointer.
void add4(struct sockaddr_storage *out, int *n, const char *text) {
    struct sockaddr_in *a = (struct sockaddr_in *)&out[*n];
    memset(&out[*n], 0, sizeof(out[0]));
    a->sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, text, &a->sin_addr), 1);
    (*n)++;
}

// The IPv6 twin of add4, with the same rules. The scope id stays 0, also for link-local addresses.
void add6(struct sockaddr_storage *out, int *n, const char *text) {
    struct sockaddr_in6 *a = (struct sockaddr_in6 *)&out[*n];
    memset(&out[*n], 0, sizeof(out[0]));
    a->sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, text, &a->sin6_addr), 1);
    (*n)++;
}

// Three labels of 63, one of 56, the dots and "test" make 3 * 64 + 56 + 5 = 253 characters, the
// longest host name DNS allows, built from labels of the greatest length.
const std::string kLongHost = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(56, 'd') + ".test";

/* Names the tests give to addresses; anything else is a resolver error. */
int test_resolver(const char *host, uint16_t, struct sockaddr_storage *out, int max) {
    int n = 0;
    std::string h = host;
    // No name below has more than four addresses, so one check up front covers every add.
    if (max < 4) return -1;
    // Four addresses and none that the policy admits: the fetch must end as not public, without
    // trying one of them.
    if (h == "private.test") {
        add4(out, &n, "10.1.2.3");
        add4(out, &n, "192.168.7.7");
        add6(out, &n, "fe80::1");
        add6(out, &n, "fd00::5");
    } else if (h == "mixed.test") {
        // One refused address beside an admitted one that does not answer. The fetch then fails as
        // a network error and not as a refusal, which shows that the second address was really
        // tried.
        add4(out, &n, "10.1.2.3");
        add4(out, &n, "127.0.0.2"); /* public to the test policy; nothing listens */
    } else if (h == "site.test" || h == kLongHost) {
        // The refused address comes first, so the fetch succeeds only if it is passed over and the
        // next one used.
        add6(out, &n, "fe80::1");
        add4(out, &n, "127.0.0.1");
    } else if (h == "localhost") {
        add4(out, &n, "127.0.0.1");
    } else if (h.find_first_not_of("0123456789.") == std::string::npos) {
        // A host of digits and dots stands for itself, so tests that install this resolver can
        // still use addresses such as 127.0.0.1.
        add4(out, &n, host);
    } else {
        return -1;
    }
    return n;
}

/* The tests' HTTP peer: python3's http.server with the paths below, and a
 * raw listener that feeds a TLS record a byte every 250 ms. */
const char kServer[] = R"PY(
import os, socket, sys, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
from urllib.parse import urlparse, parse_qs

host, root = sys.argv[1], sys.argv[2]
family = socket.AF_INET6 if ':' in host else socket.AF_INET

class Server(ThreadingHTTPServer):
    daemon_threads = True
    address_family = family

class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def head(self, status, ctype='text/html', extra=()):
        self.send_response(status)
        if ctype:
            self.send_header('Content-Type', ctype)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header('Connection', 'close')
        self.end_headers()
        self.close_connection = True
    def reply(self, status, body=b'', ctype='text/html', extra=(), length=True):
        ex = list(extra) + ([('Content-Length', str(len(body)))] if length else [])
        self.head(status, ctype, ex)
        self.wfile.write(body)
        self.wfile.flush()
    def do_GET(self):
        u = urlparse(self.path)
        q = {k: v[0] for k, v in parse_qs(u.query).items()}
        p = u.path
        if p == '/host':
            return self.reply(200, self.headers.get('Host', '').encode(), 'text/plain')
        if p == '/request':
            return self.reply(200, self.requestline.encode() + b'\r\n' + bytes(self.headers), 'text/plain')
        if p.startswith('/file/'):
            data = open(os.path.join(root, os.path.basename(p)), 'rb').read()
            ctype = q.get('type', 'text/html')
            if 'chunk' in q:
                n = int(q['chunk'])
                self.head(200, ctype, [('Transfer-Encoding', 'chunked')])
                for i in range(0, len(data), n):
                    c = data[i:i + n]
                    self.wfile.write(b'%x;n=%d\r\n' % (len(c), i) + c + b'\r\n')
                self.wfile.write(b'0\r\nX-Trailer: 1\r\n\r\n')
                return
            return self.reply(200, data, ctype, length='nolength' not in q)
        if p == '/bytes':
            return self.reply(200, b'x' * int(q['n']), 'text/plain', length='nolength' not in q)
        if p.startswith('/hops/'):
            n = int(p[6:])
            if n > 0:
                return self.reply(302, extra=[('Location', '/hops/%d' % (n - 1))])
            return self.reply(200, b'done', 'text/plain')
        if p == '/to':
            return self.reply(302, extra=[('Location', q['u'])])
        if p == '/nolocation':
            return self.reply(302)
        if p.startswith('/status/'):
            return self.reply(int(p[8:]), b'status')
        if p == '/late':
            time.sleep(int(q['ms']) / 1000.0)
            return self.reply(302, extra=[('Location', q['to'])])
        if p == '/silent':
            time.sleep(3600)
        if p == '/stall':
            self.head(200, 'text/html', [('Content-Length', '1000')])
            self.wfile.write(b'<title>part')
            self.wfile.flush()
            time.sleep(3600)
        if p == '/trickle':
            self.head(200, 'text/html')
            self.wfile.write(b'<title>Slow</title>')
            self.wfile.flush()
            while True:
                time.sleep(0.2)
                self.wfile.write(b'.')
                self.wfile.flush()
        self.reply(404, b'none')

def drip(listener):
    while True:
        conn, _ = listener.accept()
        def feed(c):
            try:
                for b in b'\x16\x03\x03\x00\x40' + b'\x02' * 64:
                    c.sendall(bytes([b]))
                    time.sleep(0.25)
            except OSError:
                pass
        threading.Thread(target=feed, args=(conn,), daemon=True).start()

httpd = Server((host, 0), Handler)
raw = socket.socket(family, socket.SOCK_STREAM)
raw.bind((host, 0))
raw.listen(8)
threading.Thread(target=drip, args=(raw,), daemon=True).start()
print('ready %d %d' % (httpd.server_address[1], raw.getsockname()[1]), flush=True)
httpd.serve_forever()
)PY";

/* A PNG of w x h pixels, made here so that its bytes are known. */
std::string make_png(uint32_t w, uint32_t h) {
    // PNG stores its numbers with the high byte first: 300 is 0x12C and becomes 00 00 01 2C.
    auto be32 = [](uint32_t v) {
        std::string s(4, 0);
        for (int i = 0; i < 4; i++)
            s[i] = (char)(v >> (24 - 8 * i));
        return s;
    };
    // The length counts the data alone, while the checksum covers the type and the data. Mixing
    // the two up would make a reader refuse the chunk.
    auto chunk = [&](const char *type, const std::string &data) {
        std::string body = std::string(type, 4) + data;
        uLong crc = crc32(0, (const Bytef *)body.data(), (uInt)body.size());
        return be32((uint32_t)data.size()) + body + be32((uint32_t)crc);
    };
    std::string raw;
    for (uint32_t y = 0; y < h; y++) {
        // Each row starts with its filter byte, 0 for none, so a row of 37 pixels takes 1 + 3 * 37
        // = 112 bytes. The colours vary with the position, so lost or swapped pieces of the file
        // change its bytes.
        raw += '\0';
        for (uint32_t x = 0; x < w; x++)
            raw += std::string{(char)(x * 7), (char)(y * 13), (char)(x ^ y)};
    }
    // compressBound gives the most the data can need, and compress then sets zlen to what it used.
    // Without the resize below, the chunk would end in unused zeros.
    uLongf zlen = compressBound(raw.size());
    std::string z(zlen, 0);
    compress((Bytef *)z.data(), &zlen, (const Bytef *)raw.data(), raw.size());
    z.resize(zlen);
    // The header is 13 bytes: the two sides, 8 bits a sample, colour type 2 for RGB without alpha,
    // then the default compression and filter methods and no interlacing.
    std::string ihdr = be32(w) + be32(h) + std::string{8, 2, 0, 0, 0};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

struct Result {
    int rc = -100;
    std::string body;
    std::string type;
    // How long the fetch itself took, in milliseconds, which the deadline test relies on.
    long ms = 0;
};

// Fetches url and checks, on every call, what the fetcher promises about its outputs: a body that
// is not null on success, even one of no bytes, and on failure a null body, a length of 0 and an
// empty type.
Result fetch(const std::string &url, size_t max_body = 100000, int timeout = 5) {
    Result r;
    char *body = nullptr;
    size_t len = 0;
    // Starts non-empty, so that the empty type expected after a failure must have been written by
    // the fetcher.
    char type[LINK_PREVIEW_MIME_SIZE] = "unset";
    long start = netsupport::now_ms();
    r.rc = link_preview_fetch(url.c_str(), max_body, timeout, &body, &len, type, sizeof(type));
    r.ms = netsupport::now_ms() - start;
    if (r.rc == LINK_FETCH_OK) {
        EXPECT_NE(body, nullptr);
        r.body.assign(body, len);
        r.type = type;
    } else {
        EXPECT_EQ(body, nullptr);
        EXPECT_EQ(len, 0u);
        EXPECT_STREQ(type, "");
    }
    // The body belongs to the caller, who frees it after the copy above; after a failure it is
    // null and free does nothing.
    free(body);
    return r;
}

class LinkFetchNet : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the server goes before the folder that it serves
    // and logs to.
    TempDir dir;
    BgProcess server;
    std::string port, drip_port;

    void SetUp() override { link_fetch_test_hooks(loopback_policy, nullptr, nullptr); }
    // The hooks outlive a test, so they are cleared here; otherwise loopback would still count as
    // public in the tests that follow.
    void TearDown() override { link_fetch_test_hooks(nullptr, nullptr, nullptr); }

    // Starts the Python peer on host and learns its two ports. The system picks both, so tests
    // running side by side do not collide.
    void serve(const std::string &host) {
        ASSERT_TRUE(testsupport::write_file(dir.file("server.py"), kServer));
        ASSERT_TRUE(server.start({testsupport::debian_python(), dir.file("server.py"), host, dir.path()},
                                 dir.file("server.out"), dir.file("server.err")));
        ASSERT_TRUE(server.wait_output("ready", 10000)) << testsupport::read_file(dir.file("server.err"));
        std::string out = server.output();
        // From "ready 40001 40002" the first number, starting at offset 6 and ending at the next
        // space, becomes port, and the rest becomes drip_port. That rest still has its line end,
        // which the loop below takes off before the port is put into an address.
        size_t at = out.find("ready ");
        port = out.substr(at + 6, out.find(' ', at + 6) - at - 6);
        drip_port = out.substr(out.find(' ', at + 6) + 1);
        while (!drip_port.empty() && (drip_port.back() == '\n' || drip_port.back() == '\r'))
            drip_port.pop_back();
    }
};

class LinkFetchHttp : public LinkFetchNet, public ::testing::WithParamInterface<const char *> {
protected:
    std::string base;
    void SetUp() override {
        // This SetUp replaces the inherited one, which must be called by hand: without its policy
        // hook each fetch from the loopback server would be refused.
        LinkFetchNet::SetUp();
        serve(GetParam());
        std::string host = GetParam();
        base = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    }
};

TEST_P(LinkFetchHttp, Table) {
    ASSERT_TRUE(testsupport::write_file(dir.file("page.html"), "<title>Page</title>"));
    // Three redirects are followed and a fourth is refused. A redirect to a path from the root is
    // resolved against the current address; a relative path or another scheme is a bad address.
    // The page is 19 bytes long, so a limit of 19 passes in chunks of 3 and 18 does not, again
    // without counting the framing.
    const struct {
        std::string path;
        size_t max_body;
        int rc;
        std::string body;
    } cases[] = {
        {"/file/page.html", 1000, LINK_FETCH_OK, "<title>Page</title>"},
        {"/hops/3", 1000, LINK_FETCH_OK, "done"},
        {"/hops/4", 1000, LINK_FETCH_BAD_RESPONSE, ""},
        {"/to?u=ftp://example.com/x", 1000, LINK_FETCH_BAD_ADDRESS, ""},
        {"/to?u=relative/path", 1000, LINK_FETCH_BAD_ADDRESS, ""},
        {"/to?u=/file/page.html", 1000, LINK_FETCH_OK, "<title>Page</title>"},
        {"/nolocation", 1000, LINK_FETCH_BAD_RESPONSE, ""},
        {"/status/404", 1000, LINK_FETCH_BAD_RESPONSE, ""},
        {"/status/500", 1000, LINK_FETCH_BAD_RESPONSE, ""},
        {"/status/203", 1000, LINK_FETCH_OK, "status"},
        {"/bytes?n=1000", 1000, LINK_FETCH_OK, std::string(1000, 'x')},
        {"/bytes?n=1001", 1000, LINK_FETCH_TOO_LARGE, ""},
        {"/bytes?n=1000&nolength=1", 1000, LINK_FETCH_OK, std::string(1000, 'x')},
        {"/bytes?n=1001&nolength=1", 1000, LINK_FETCH_TOO_LARGE, ""},
        {"/bytes?n=0", 1000, LINK_FETCH_OK, ""},
        {"/file/page.html?chunk=3", 19, LINK_FETCH_OK, "<title>Page</title>"},
        {"/file/page.html?chunk=3", 18, LINK_FETCH_TOO_LARGE, ""},
    };
    for (const auto &c : cases) {
        Result r = fetch(base + c.path, c.max_body);
        EXPECT_EQ(r.rc, c.rc) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
}

TEST_P(LinkFetchHttp, HostNamesThePortAndBracketsIPv6) {
    Result r = fetch(base + "/host");
    ASSERT_EQ(r.rc, LINK_FETCH_OK);
    EXPECT_EQ(r.body, base.substr(7));
}

TEST_P(LinkFetchHttp, ChunkedPageAndPictureByteExact) {
    std::string png = make_png(37, 23);
    std::string page =
        "<html><head><title>Chunked &amp; whole</title></head><body>" + std::string(5000, 'b') + "</body>";
    ASSERT_TRUE(testsupport::write_file(dir.file("pic.png"), png));
    ASSERT_TRUE(testsupport::write_file(dir.file("page.html"), page));
    // The server decodes %20 to a blank and sends the type with its capitals and parameter, so the
    // check below sees the fetcher's own cleaning. Chunks of 100 bytes do not line up with the
    // PNG's own chunks.
    Result r = fetch(base + "/file/pic.png?chunk=100&type=image/PNG;%20charset=binary");
    ASSERT_EQ(r.rc, LINK_FETCH_OK);
    // Compared as a truth value, so that a failure does not print the binary contents.
    EXPECT_TRUE(r.body == png);
    EXPECT_EQ(r.type, "image/png");
    r = fetch(base + "/file/page.html?chunk=777&type=Text/HTML;charset=UTF-8");
    ASSERT_EQ(r.rc, LINK_FETCH_OK);
    EXPECT_EQ(r.body, page);
    EXPECT_EQ(r.type, "text/html");
    // The fetched page goes on to the scanner, which shows that joining the chunks left no trace
    // of their framing in the title.
    link_meta m;
    EXPECT_EQ(link_preview_parse_html(r.body.data(), r.body.size(), &m), 1);
    EXPECT_STREQ(m.title, "Chunked & whole");
}

TEST_P(LinkFetchHttp, LongestAddressIsSentWhole) {
    std::string url = base + "/request?";
    // The query is padded to exactly the longest address allowed, whatever the length of the port
    // and host. The server's /request path sends the request line and headers back as the body.
    url += std::string(LINK_FETCH_ADDRESS_MAX - url.size(), 'q');
    ASSERT_EQ(url.size(), (size_t)LINK_FETCH_ADDRESS_MAX);
    Result r = fetch(url);
    ASSERT_EQ(r.rc, LINK_FETCH_OK);
    std::string path = url.substr(base.size());
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // echo begins with the whole request line. A path cut anywhere would miss its HTTP/1.1.
    EXPECT_EQ(r.body.rfind("GET " + path + " HTTP/1.1\r\n", 0), 0u) << r.body.substr(0, 100);
    EXPECT_NE(r.body.find("User-Agent: Kestrune/1.0 (+link-preview)"), std::string::npos);
    EXPECT_NE(r.body.find("Accept-Encoding: identity"), std::string::npos);
    // Even the longest address, with the headers added, has to stay below the limit set for a
    // request.
    EXPECT_LT(r.body.size(), (size_t)LINK_FETCH_REQUEST_LIMIT);
}

// Each TEST_P above runs once over IPv4 and once over IPv6. The suffix is spelled out because a
// test name may not hold dots or colons.
INSTANTIATE_TEST_SUITE_P(Loopback, LinkFetchHttp, ::testing::Values("127.0.0.1", "::1"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param[0] == ':' ? "IPv6" : "IPv4");
                         });

/* Every wait ends at the one deadline, also when the request starts in
 * its last second; a server still trickling gives what it sent. */
TEST_F(LinkFetchNet, DeadlineBoundsEveryWait) {
    serve("127.0.0.1");
    const std::string base = "http://127.0.0.1:" + port;
    // After 1400 ms the late redirect must get only the 600 ms that remain; a fresh two seconds
    // would end at 3400. The dripping server sends 69 bytes at 250 ms each, over 17 seconds, so a
    // timeout restarted by every byte would miss the deadline too. A stall inside a declared
    // length is an error, while a body without a length keeps what came.
    const struct {
        std::string url;
        int rc;
    } cases[] = {
        {base + "/silent", LINK_FETCH_NETWORK}, {base + "/late?ms=1400&to=/silent", LINK_FETCH_NETWORK},
        {base + "/stall", LINK_FETCH_NETWORK},  {"https://127.0.0.1:" + drip_port + "/", LINK_FETCH_NETWORK},
        {base + "/trickle", LINK_FETCH_OK},
    };
    for (const auto &c : cases) {
        Result r = fetch(c.url, 100000, 2);
        EXPECT_EQ(r.rc, c.rc) << c.url;
        // The deadline is 2 seconds, with half a second allowed on either side: an early end would
        // mean a plain failure, a late one a wait that the deadline did not cover.
        EXPECT_GE(r.ms, 1500) << c.url;
        EXPECT_LE(r.ms, 2500) << c.url;
        if (c.rc == LINK_FETCH_OK) {
            // The two dots were written 200 ms apart after the title, so they show that later
            // pieces were kept as well as the first.
            EXPECT_EQ(r.body.rfind("<title>Slow</title>..", 0), 0u) << r.body;
        }
    }
}

TEST_F(LinkFetchNet, ResolvedAddressesArePolicedOnEveryHop) {
    serve("127.0.0.1");
    // Replaces the hooks from SetUp, so the policy has to be given again along with the resolver.
    link_fetch_test_hooks(loopback_policy, test_resolver, nullptr);
    ASSERT_TRUE(testsupport::write_file(dir.file("page.html"), "<title>Site</title>"));
    const std::string p = port;
    // NOT_PUBLIC means that no address was admitted, NETWORK that the name failed to resolve or an
    // admitted address did not answer. The last two rows start at an allowed site and are
    // redirected: the new host must be resolved and judged again, also when the redirect leaves
    // out the scheme.
    const struct {
        std::string url;
        int rc;
    } cases[] = {
        {"http://private.test:" + p + "/", LINK_FETCH_NOT_PUBLIC},
        {"http://mixed.test:" + p + "/", LINK_FETCH_NETWORK},
        {"http://unknown.test:" + p + "/", LINK_FETCH_NETWORK},
        {"http://site.test:" + p + "/file/page.html", LINK_FETCH_OK},
        {"http://" + kLongHost + ":" + p + "/file/page.html", LINK_FETCH_OK},
        {"http://site.test:" + p + "/to?u=http://private.test:" + p + "/", LINK_FETCH_NOT_PUBLIC},
        {"http://site.test:" + p + "/to?u=//mixed.test:" + p + "/", LINK_FETCH_NETWORK},
    };
    for (const auto &c : cases) {
        Result r = fetch(c.url, 1000, 3);
        EXPECT_EQ(r.rc, c.rc) << c.url;
    }
}

/* The picture a page names is fetched with it; a picture that is none is
 * dropped, and a page without anything useful gives no preview. */
TEST_F(LinkFetchNet, PreviewJob) {
    serve("127.0.0.1");
    std::string png = make_png(300, 120);
    ASSERT_TRUE(testsupport::write_file(dir.file("pic.png"), png));
    ASSERT_TRUE(testsupport::write_file(dir.file("notpic.png"), "not a picture"));
    // The image address begins with a slash and holds &amp;, so it has to be decoded and then
    // resolved against the page's own address before it can be fetched.
    ASSERT_TRUE(testsupport::write_file(dir.file("page.html"),
                                        "<title>T</title><meta name=description content=D><meta property=og:image "
                                        "content=\"/file/pic.png?type=image/png&amp;chunk=500\">"));
    ASSERT_TRUE(testsupport::write_file(dir.file("bad.html"),
                                        "<title>B</title><meta property=og:image content=/file/notpic.png>"));
    ASSERT_TRUE(testsupport::write_file(dir.file("none.html"), "<p>nothing</p>"));
    const std::string base = "http://127.0.0.1:" + port;

    link_preview_job job;
    snprintf(job.preview_url, sizeof(job.preview_url), "%s/file/page.html", base.c_str());
    // Cleared before the run, so that the 1 expected afterwards comes from this run.
    job.preview_done = 0;
    link_preview_run(&job);
    EXPECT_EQ(job.preview_done.load(), 1);
    EXPECT_EQ(job.preview_ok, 1);
    EXPECT_STREQ(job.preview_meta.title, "T");
    EXPECT_STREQ(job.preview_meta.description, "D");
    ASSERT_NE(job.preview_image, nullptr);
    EXPECT_TRUE(std::string((char *)job.preview_image, job.preview_image_len) == png);
    EXPECT_STREQ(job.preview_image_mime, "image/png");
    // The picture belongs to the caller. The pointer in the job is not reset here, so the next run
    // must overwrite it without freeing it.
    free(job.preview_image);

    snprintf(job.preview_url, sizeof(job.preview_url), "%s/file/bad.html", base.c_str());
    job.preview_done = 0;
    link_preview_run(&job);
    EXPECT_EQ(job.preview_ok, 1);
    // The page's title is enough for a preview: the text that came back as a picture is dropped
    // and takes nothing else with it.
    EXPECT_EQ(job.preview_image, nullptr);
    EXPECT_EQ(job.preview_image_len, 0u);

    snprintf(job.preview_url, sizeof(job.preview_url), "%s/file/none.html", base.c_str());
    link_preview_run(&job);
    // Finding nothing is still an end: done is set with ok at 0, so whoever waits for the flag
    // does not wait for good.
    EXPECT_EQ(job.preview_ok, 0);
    EXPECT_EQ(job.preview_done.load(), 1);

    /* The same through an Allegro thread, as the chat starts it. */
    ASSERT_TRUE(al_init());
    snprintf(job.preview_url, sizeof(job.preview_url), "%s/file/page.html", base.c_str());
    // Must be cleared before the thread starts: the 1 left by the run above would end the wait
    // below at once.
    job.preview_done = 0;
    ALLEGRO_THREAD *t = al_create_thread(link_preview_thread, &job);
    ASSERT_NE(t, nullptr);
    al_start_thread(t);
    // Polls every 5 ms for at most 10 seconds. The wait comes before the join because
    // al_join_thread also asks the thread to stop, and the job should have had its time by then.
    for (long end = netsupport::now_ms() + 10000; !job.preview_done.load() && netsupport::now_ms() < end;)
        usleep(5000);
    // The results other than the atomic flag are read only after the join, when the thread can no
    // longer be writing them.
    al_join_thread(t, nullptr);
    al_destroy_thread(t);
    EXPECT_EQ(job.preview_ok, 1);
    ASSERT_NE(job.preview_image, nullptr);
    free(job.preview_image);
}

/* ---- TLS ----------------------------------------------------------------------- */

class LinkFetchTls : public LinkFetchNet {
protected:
    netsupport::TestPki pki;
    BgProcess tls;
    std::string tls_port;

    void SetUp() override {
        LinkFetchNet::SetUp();
        std::string why;
        ASSERT_EQ(mkdir(dir.file("pki").c_str(), 0700), 0);
        ASSERT_TRUE(netsupport::make_test_pki(dir.file("pki"), &pki, &why)) << why;
        ASSERT_TRUE(testsupport::write_file(dir.file("page.html"), "<title>Secure</title>"));
        // An empty file and, below, an empty folder stand for a trust store without a single root.
        ASSERT_TRUE(testsupport::write_file(dir.file("empty.pem"), ""));
        ASSERT_EQ(mkdir(dir.file("nocerts").c_str(), 0700), 0);
    }

    /* openssl s_server -WWW serving the test folder. */
    void serve_tls(const std::string &cert, const std::string &key, std::vector<std::string> extra = {}) {
        // A table calls this once a row, so the server of the row before is stopped first. Each
        // start takes a new free port.
        tls.stop();
        tls_port = std::to_string(netsupport::free_port());
        // With -WWW the server looks files up from its working folder, so env -C moves it into the
        // test folder first, where page.html lies.
        std::vector<std::string> argv = {"/usr/bin/env", "-C",   dir.path(), "/usr/bin/openssl",
                                         "s_server",     "-WWW", "-accept",  "127.0.0.1:" + tls_port,
                                         "-cert",        cert,   "-key",     key};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(tls.start(argv, dir.file("tls.out"), dir.file("tls.err")));
        // s_server prints ACCEPT once it listens; a fetch before that could be refused and look
        // like a failed verification.
        ASSERT_TRUE(tls.wait_output("ACCEPT", 5000)) << testsupport::read_file(dir.file("tls.err"));
    }

    /* A certificate for localhost and 127.0.0.1 that expired in 2020. */
    std::string make_expired() {
        const std::string script = R"PY(
import datetime, ipaddress, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
ca_cert = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())
ca_key = serialization.load_pem_private_key(open(sys.argv[2], 'rb').read(), None)
key = ec.generate_private_key(ec.SECP256R1())
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'localhost')])
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(ca_cert.subject).public_key(key.public_key())
        .serial_number(4242).not_valid_before(datetime.datetime(2020, 1, 1))
        .not_valid_after(datetime.datetime(2020, 1, 2))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName('localhost'),
                       x509.IPAddress(ipaddress.ip_address('127.0.0.1'))]), False)
        .sign(ca_key, hashes.SHA256()))
open(sys.argv[3], 'wb').write(cert.public_bytes(serialization.Encoding.PEM))
open(sys.argv[4], 'wb').write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                serialization.NoEncryption()))
)PY";
        EXPECT_TRUE(testsupport::write_file(dir.file("expired.py"), script));
        std::string out;
        EXPECT_EQ(testsupport::run_command({testsupport::debian_python(), dir.file("expired.py"), pki.ca_cert,
                                            pki.ca_key, dir.file("expired.pem"), dir.file("expired.key")},
                                           "", &out),
                  0)
            << out;
        // The common part of both paths: callers add .pem for the certificate and .key for its
        // key.
        return dir.file("expired");
    }
};

TEST_F(LinkFetchTls, VerifiesAgainstTheTrustedRoots) {
    link_fetch_test_hooks(loopback_policy, test_resolver, pki.ca_cert.c_str());
    const std::string expired = make_expired();
    // The name and the address of the server's certificate both pass, and TLS 1.2 is still
    // accepted. In the TLS 1.1 row the server's own security level is lowered to 0 so that it
    // would agree to that version; the refusal then comes from the fetcher's side.
    const struct {
        std::string cert, key;
        std::vector<std::string> extra;
        std::string host;
        int rc;
    } cases[] = {
        {pki.server_cert, pki.server_key, {}, "localhost", LINK_FETCH_OK},
        {pki.server_cert, pki.server_key, {}, "127.0.0.1", LINK_FETCH_OK}, /* IP address in the certificate */
        {pki.server_cert, pki.server_key, {"-tls1_2"}, "localhost", LINK_FETCH_OK},
        {pki.self_cert, pki.self_key, {}, "localhost", LINK_FETCH_NETWORK},
        {expired + ".pem", expired + ".key", {}, "localhost", LINK_FETCH_NETWORK},
        {pki.other_cert, pki.other_key, {}, "localhost", LINK_FETCH_NETWORK},
        {pki.other_cert, pki.other_key, {}, "127.0.0.1", LINK_FETCH_NETWORK},
        {pki.server_cert,
         pki.server_key,
         {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
         "localhost",
         LINK_FETCH_NETWORK},
    };
    for (const auto &c : cases) {
        serve_tls(c.cert, c.key, c.extra);
        Result r = fetch("https://" + c.host + ":" + tls_port + "/page.html", 1000, 5);
        EXPECT_EQ(r.rc, c.rc) << c.cert << " " << c.host << " " << (c.extra.empty() ? "" : c.extra[0]);
        if (c.rc == LINK_FETCH_OK) {
            EXPECT_EQ(r.body, "<title>Secure</title>");
            EXPECT_EQ(r.type, "text/html");
        }
    }
}

/* Without the test CA file the system's roots serve, and SSL_CERT_FILE and
 * SSL_CERT_DIR point them elsewhere; no root at all refuses every https
 * fetch. */
TEST_F(LinkFetchTls, SystemTrustStoreHonoursTheEnvironment) {
    serve_tls(pki.server_cert, pki.server_key);
    // The address is numeric, so no resolver hook is needed; the loopback policy set by SetUp
    // stays, and without a CA file the system's roots are used.
    const std::string url = "https://127.0.0.1:" + tls_port + "/page.html";
    const char *old_file = getenv("SSL_CERT_FILE");
    const char *old_dir = getenv("SSL_CERT_DIR");
    // The old values are copied because the pointers from getenv may no longer hold once setenv
    // has changed the variable.
    std::string keep_file = old_file ? old_file : "", keep_dir = old_dir ? old_dir : "";
    // Points at a folder without certificates for the rest of the test, so that only the file
    // variable can supply a root.
    setenv("SSL_CERT_DIR", dir.file("nocerts").c_str(), 1);
    setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
    EXPECT_EQ(fetch(url).rc, LINK_FETCH_OK);
    setenv("SSL_CERT_FILE", dir.file("empty.pem").c_str(), 1);
    // The same server that passed a moment ago is refused once the file holds no root, so the
    // variable must be read anew and not remembered from the first fetch.
    EXPECT_EQ(fetch(url).rc, LINK_FETCH_NETWORK);
    link_fetch_test_hooks(loopback_policy, nullptr, dir.file("empty.pem").c_str());
    // The environment now names the right CA and the hook an empty file. A fetcher that joined the
    // two would succeed here.
    setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
    EXPECT_EQ(fetch(url).rc, LINK_FETCH_NETWORK) << "the tests' CA file replaces the system roots";
    // The environment belongs to the whole process and later tests read it too. A variable that
    // was not set must be removed again, as an empty value is not the same as none.
    if (old_file)
        setenv("SSL_CERT_FILE", keep_file.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
    if (old_dir)
        setenv("SSL_CERT_DIR", keep_dir.c_str(), 1);
    else
        unsetenv("SSL_CERT_DIR");
}

#endif  // KESTRUNE_TEST_HOOKS

}  // namespace
