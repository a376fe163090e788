/* The lenient URL toolkit: the tables of cases, and RFC 3986's reference
 * resolution examples against python3's urllib.parse.urljoin. */
#include "q_network_url.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

// Copies the text and frees the string, so a test can compare a returned Q_STR in one expression.
// A null result becomes "<null>", which fails the comparison readably. The caller's own pointer is
// not reset, so pass only fresh results.
std::string qs(Q_STR *s) {
    std::string r = s ? std::string(s->data, s->written) : "<null>";
    if (s) free_qstr(&s);
    return r;
}

TEST(QUrl, ParseSplitsPartsAndParameters) {
    // With no scheme in the text, "http" is filled in. The empty piece between the two "&" makes
    // no parameter, and "#f" is not split off, so it ends up in the last value.
    Q_URL *u = q_url_parse("h:8080/a/b?x=1&y&&z=2#f");
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->scheme, "http");
    EXPECT_STREQ(u->host, "h");
    EXPECT_EQ(u->port, 8080);
    EXPECT_STREQ(u->path, "/a/b");
    EXPECT_STREQ(u->query, "x=1&y&&z=2#f");
    ASSERT_EQ(u->nb_params, 3);
    EXPECT_STREQ(u->params[0].key, "x");
    EXPECT_STREQ(u->params[0].value, "1");
    EXPECT_STREQ(u->params[1].key, "y");
    EXPECT_STREQ(u->params[1].value, "");
    EXPECT_STREQ(u->params[2].key, "z");
    EXPECT_STREQ(u->params[2].value, "2#f");
    q_url_free(&u);
    EXPECT_EQ(u, nullptr);
    // The first free has set u to null; freeing it again, or passing no address at all, must do
    // nothing.
    q_url_free(&u);
    q_url_free(nullptr);

    u = q_url_parse("HTTPS://Host");
    EXPECT_STREQ(u->scheme, "HTTPS");
    EXPECT_STREQ(u->host, "Host");
    // Port 0 means that the text named none; the path still becomes "/", while a missing query
    // stays null.
    EXPECT_EQ(u->port, 0);
    EXPECT_STREQ(u->path, "/");
    EXPECT_EQ(u->query, nullptr);
    // Building keeps the case as parsed; only normalising lowers the scheme and host.
    EXPECT_EQ(qs(q_url_build(u)), "HTTPS://Host/");
    EXPECT_EQ(qs(q_url_normalize(u)), "https://host/");
    q_url_free(&u);

    u = q_url_parse("file:///tmp/x");
    EXPECT_STREQ(u->host, "");
    EXPECT_STREQ(u->path, "/tmp/x");
    q_url_free(&u);

    /* Lenient: user information stays in the host; the toolkit decides
     * nothing (fetching goes through url_parse). */
    u = q_url_parse("http://a@b/");
    EXPECT_STREQ(u->host, "a@b");
    q_url_free(&u);

    u = q_url_parse("http://h:99999999999999/p");
    EXPECT_EQ(u->port, INT32_MAX) << "a bounded read, no overflow";
    q_url_free(&u);

    // 70 parameters are more than the array takes: the surplus is dropped and the parse still
    // succeeds.
    std::string many = "http://h/?";
    for (int i = 0; i < 70; i++)
        many += "k" + std::to_string(i) + "=v&";
    u = q_url_parse(many.c_str());
    EXPECT_EQ(u->nb_params, Q_URL_MAX_PARAMS);
    q_url_free(&u);
    EXPECT_EQ(q_url_parse(nullptr), nullptr);
}

TEST(QUrl, BuildAndNormalize) {
    Q_URL *u = q_url_parse("https://h:443");
    // 443 is the default for https and is left out, while 8443 below must show.
    EXPECT_EQ(qs(q_url_build(u)), "https://h/");
    u->port = 8443;
    EXPECT_EQ(qs(q_url_build(u)), "https://h:8443/");
    q_url_free(&u);
    // Path steps: "a" is kept, "." skipped, "b" added and removed by "..", then "c" added, giving
    // "/a/c". The query keeps its capital Q.
    EXPECT_EQ(qs(q_url_normalize_str("HTTP://EXAMPLE.com:80/a/./b/../c?Q=1")), "http://example.com/a/c?Q=1");
    // 80 is the default of http, not of https, so it stays.
    EXPECT_EQ(qs(q_url_normalize_str("HTTPS://h:80/")), "https://h:80/");
    EXPECT_EQ(q_url_build(nullptr), nullptr);

    // In the first row ".." removes b, then a, and the third finds nothing left and stays at the
    // root; the empty segment in "c//d" vanishes.
    struct {
        const char *in, *out;
    } paths[] = {
        {"/a/./b/../../../c//d/", "/c/d/"}, {"", "/"}, {"/..", "/"}, {nullptr, "/"}, {"a/b", "/a/b"}, {"/a/", "/a/"}};
    for (auto &p : paths) {
        char out[64];
        _q_url_normalize_path(p.in, out, sizeof out);
        EXPECT_STREQ(out, p.out) << (p.in ? p.in : "NULL");
    }
    char tiny[4];
    _q_url_normalize_path("/abcdef/", tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "/ab") << "cut to fit with its NUL";
}

TEST(QUrl, EncodeDecode) {
    // "%2" lacks its second hex digit and is copied unchanged.
    EXPECT_EQ(qs(q_url_decode("a%2Fb+c%2")), "a/b c%2");
    EXPECT_EQ(qs(q_url_decode("")), "");
    EXPECT_EQ(q_url_decode(nullptr), nullptr);
    EXPECT_EQ(qs(q_url_encode("a b/c~")), "a%20b%2Fc~");
}

TEST(QUrl, ResolveTable) {
    // A relative reference replaces everything after the last "/" of the base path, so "page" and
    // its query go. "?z" keeps "page" and replaces only the query.
    const char *base = "http://h/dir/page?q=1";
    struct {
        const char *ref, *want;
    } cases[] = {{"img.png", "http://h/dir/img.png"}, {"../up", "http://h/up"},      {"/root", "http://h/root"},
                 {"?z", "http://h/dir/page?z"},       {"", "http://h/dir/page?q=1"}, {"#frag", "http://h/dir/page?q=1"},
                 {"//cdn/x", "http://cdn/x"},         {"mailto:a", "mailto:a"}};
    for (auto &c : cases)
        EXPECT_EQ(qs(q_url_resolve(base, c.ref)), c.want) << c.ref;
    EXPECT_EQ(qs(q_url_resolve("http://h:80/a", "b")), "http://h:80/b");
    EXPECT_EQ(qs(q_url_resolve(base, nullptr)), "http://h/dir/page?q=1");
    EXPECT_EQ(q_url_resolve(nullptr, "x"), nullptr);
}

/* RFC 3986 section 5.4.1 against urljoin. Where this toolkit differs by
 * design, the difference is listed with our answer:
 *  - fragments are dropped from references;
 *  - "." and ".." keep no trailing slash (the normaliser adds one only when
 *    the input path ends with "/");
 *  - a network-path reference gets the path "/" when it has none. */
TEST(QUrl, ResolveAgainstRfc3986ExamplesAndPython) {
    const char *base = "http://a/b/c/d;p?q";
    struct {
        const char *ref;
        const char *differs; /* our answer where it differs from urljoin */
    } cases[] = {{"g:h", nullptr},
                 {"g", nullptr},
                 {"./g", nullptr},
                 {"g/", nullptr},
                 {"/g", nullptr},
                 {"//g", "http://g/"},
                 {"?y", nullptr},
                 {"g?y", nullptr},
                 {"#s", "http://a/b/c/d;p?q"},
                 {"g#s", "http://a/b/c/g"},
                 {"g?y#s", "http://a/b/c/g?y"},
                 {";x", nullptr},
                 {"g;x", nullptr},
                 {"g;x?y#s", "http://a/b/c/g;x?y"},
                 {"", nullptr},
                 {".", "http://a/b/c"},
                 {"./", nullptr},
                 {"..", "http://a/b"},
                 {"../", nullptr},
                 {"../g", nullptr},
                 {"../..", nullptr},
                 {"../../", nullptr},
                 {"../../g", nullptr}};
    // One reference per line. The empty reference is an empty line, and the script's [:-1] drops
    // only the piece after the final newline, so output lines and cases stay in step.
    std::string input;
    for (auto &c : cases)
        input += std::string(c.ref) + "\n";
    std::string out;
    ASSERT_EQ(testsupport::run_command({testsupport::debian_python(), "-c",
                                        "import sys, urllib.parse\n"
                                        "for l in sys.stdin.read().split('\\n')[:-1]:\n"
                                        "    print(urllib.parse.urljoin('http://a/b/c/d;p?q', l))\n"},
                                       input, &out),
              0);
    size_t pos = 0;
    for (auto &c : cases) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string python = out.substr(pos, nl - pos);
        pos = nl + 1;
        std::string ours = qs(q_url_resolve(base, c.ref));
        if (c.differs) {
            EXPECT_EQ(ours, c.differs) << c.ref;
            EXPECT_NE(ours, python) << c.ref << ": listed as a difference but urljoin agrees";
        } else {
            EXPECT_EQ(ours, python) << c.ref;
        }
    }
}

}  // namespace
