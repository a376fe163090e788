/* HTTP helpers and multipart bodies: the tables of cases, curl's form bodies
 * parsed back, build/parse round trips, inflation limits and head injection
 * refusals. */
#include "q_network_http.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <thread>

#include "log_support.h"
#include "network_support.h"
#include "test_support.h"

namespace {

using testsupport::LogFileTest;

class Http : public LogFileTest {};

// A null string becomes visible text, so a failed call shows up as a mismatch instead of a crash.
// The written count is used, which keeps NUL bytes in binary bodies.
std::string qs(const Q_STR *s) { return s ? std::string(s->data, s->written) : "<null>"; }

/* zlib's compress2 family with a chosen wrapper (31 gzip, 15 zlib, -15 raw). */
std::string deflate_with(const std::string &in, int window_bits) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size for these settings, so one call with Z_FINISH is
    // enough and must report the end of the stream.
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = (Bytef *)in.data();
    zs.avail_in = (uInt)in.size();
    zs.next_out = (Bytef *)out.data();
    zs.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer from its worst-case size to the bytes actually produced.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

/* A gzip stream of n zero bytes made in pieces (no n-byte input buffer). */
std::string gzip_zeros(size_t n) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    // The same 1 MiB of zeros serves as input again and again, and output leaves in 64 KiB chunks,
    // so memory stays small however large n is.
    std::string zeros(1 << 20, '\0'), out, chunk(1 << 16, '\0');
    size_t left = n;
    do {
        size_t take = left < zeros.size() ? left : zeros.size();
        left -= take;
        zs.next_in = (Bytef *)zeros.data();
        zs.avail_in = (uInt)take;
        // A completely filled chunk means deflate may hold more output, so it is called again with
        // a fresh chunk. Space left over means the input piece has been used up.
        do {
            zs.next_out = (Bytef *)chunk.data();
            zs.avail_out = (uInt)chunk.size();
            // Z_FINISH is passed only with the last piece, when nothing is left. Finishing earlier
            // would close the stream before all n bytes were in it.
            deflate(&zs, left ? Z_NO_FLUSH : Z_FINISH);
            out.append(chunk.data(), chunk.size() - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (left);
    deflateEnd(&zs);
    return out;
}

TEST_F(Http, PercentEncodingAndRequestPicking) {
    // Space and ampersand take three characters each and the tilde stays as it is, so 6 bytes
    // become 10.
    char *e = netw_urlencode("a b&c~", 6);
    EXPECT_STREQ(e, "a%20b%26c~");
    free(e);
    // One for each letter and three for the space: 1 + 3 + 1 = 5, without a terminator.
    EXPECT_EQ(netw_calculate_urlencoded_size("a b", 3), 5u);
    EXPECT_EQ(netw_calculate_urlencoded_size(nullptr, 3), 0u);
    // Covers the four cases at once: plus becomes a space, %41 becomes A, and both the invalid %zz
    // and the lone % at the end are kept as they are.
    char *d = netw_urldecode("a+b%41%zz%");
    EXPECT_STREQ(d, "a bA%zz%");
    free(d);

    char url[64];
    EXPECT_EQ(netw_get_url_from_http_request("GET /x?y HTTP/1.1", url, sizeof url), 1);
    EXPECT_STREQ(url, "/x?y");
    // Without a target the call reports 0 but still writes "/", so the buffer holds a usable path.
    EXPECT_EQ(netw_get_url_from_http_request("GET", url, sizeof url), 0);
    EXPECT_STREQ(url, "/");
    // A buffer of 4 keeps three characters and the terminator. The shortened path still counts as
    // success, so the return value does not tell a caller that it was cut.
    EXPECT_EQ(netw_get_url_from_http_request("GET /abcdef HTTP/1.1", url, 4), 1);
    EXPECT_STREQ(url, "/ab");
    EXPECT_EQ(netw_get_url_from_http_request("", url, sizeof url), 0);
    EXPECT_TRUE(logged("request && strlen(request) > 0"));
    // A size of 1 has room for the terminator only and is refused.
    EXPECT_EQ(netw_get_url_from_http_request("GET / HTTP/1.1", url, 1), 0);
    EXPECT_TRUE(logged("url && size > 1"));
    char *m = netw_extract_http_request_type("POST /f HTTP/1.1");
    EXPECT_STREQ(m, "POST");
    free(m);
    EXPECT_EQ(netw_extract_http_request_type("NOSPACE"), nullptr);

    // Each field is split at its first equals sign, so a2 keeps "x=y" whole. A field without one,
    // like d, does not get into the table.
    HASH_TABLE *form = netw_parse_post_data("a=1&b=%41+c&d&a2=x=y");
    ASSERT_NE(form, nullptr);
    char *v = nullptr;
    EXPECT_TRUE(ht_get_string(form, "a", &v));
    EXPECT_STREQ(v, "1");
    EXPECT_TRUE(ht_get_string(form, "b", &v));
    EXPECT_STREQ(v, "A c");
    EXPECT_TRUE(ht_get_string(form, "a2", &v));
    EXPECT_STREQ(v, "x=y");
    EXPECT_FALSE(ht_get_string(form, "d", &v));
    destroy_ht(&form);

    // The query is dropped before the extension is looked up: "/index.html?x=1.png" is judged by
    // .html, not by .png. A name without an extension gives "unknown", whereas a null address
    // gives null.
    struct {
        const char *url, *type;
    } types[] = {{"/img/photo.JPG", "unknown"},   {"/a.tar.gz", "unknown"}, {"/index.html?x=1.png", "text/html"},
                 {"/s.json", "application/json"}, {"noext", "unknown"},     {"/a.mp3", "audio/mpeg"}};
    for (auto &t : types)
        EXPECT_STREQ(netw_guess_http_content_type(t.url), t.type) << t.url;
    EXPECT_EQ(netw_guess_http_content_type(nullptr), nullptr);
}

TEST_F(Http, ExtractInfoReadsHeadersAtLineStartsInAnyCase) {
    // Each row pairs a request with its expected type, length and body. Without a Content-Type the
    // type is text/plain, and a length of 0 gives a null body. In the first row "hello!" is cut to
    // the 5 announced bytes, and a length of -1 counts as 0 instead of wrapping to a huge value.
    struct {
        const char *request;
        const char *type;
        size_t length;
        const char *body;
    } cases[] = {
        {"POST /f HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\nhello!", "application/json", 5,
         "hello"},
        {"POST /f HTTP/1.1\r\ncontent-type:text/html\r\ncontent-length:5\r\n\r\nabcde", "text/html", 5, "abcde"},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "text/plain", 0, nullptr},
        /* A header name inside a value or the body is not a header. */
        {"POST / HTTP/1.1\r\nX-Note: Content-Length: 99\r\nContent-Length: 2\r\n\r\nokContent-Type: evil\r\n",
         "text/plain", 2, "ok"},
        /* The body holds at most the bytes present. */
        {"POST / HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\nshort", "text/plain", 1000000000, "short"},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\nx", "text/plain", 0, nullptr},
    };
    for (auto &c : cases) {
        NETW_HTTP_INFO info = netw_extract_http_info(c.request);
        EXPECT_STREQ(info.content_type, c.type) << c.request;
        EXPECT_EQ(info.content_length, c.length) << c.request;
        // A null body is told apart from an empty string, so it needs its own check.
        if (c.body) {
            EXPECT_STREQ(info.body, c.body) << c.request;
        } else {
            EXPECT_EQ(info.body, nullptr) << c.request;
        }
        netw_info_destroy(&info);
    }
    NETW_HTTP_INFO big = netw_extract_http_info("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nx");
    // A number too large for size_t is held at SIZE_MAX and logged, and no body is copied. The
    // other fields are still filled, so the result has to be destroyed like any other.
    EXPECT_EQ(big.content_length, SIZE_MAX);
    EXPECT_EQ(big.body, nullptr);
    EXPECT_STREQ(big.request_type, "POST");
    EXPECT_TRUE(logged("could not get content_length for request"));
    netw_info_destroy(&big);
    // A null request gives a record with null and empty fields rather than a failure.
    NETW_HTTP_INFO none = netw_extract_http_info(nullptr);
    EXPECT_EQ(none.request_type, nullptr);
    EXPECT_EQ(none.content_type[0], 0);
    std::string longtype = "GET / HTTP/1.1\r\nContent-Type: " + std::string(400, 't') + "\r\n\r\n";
    NETW_HTTP_INFO lt = netw_extract_http_info(longtype.c_str());
    // Of the 400 characters, 255 are kept: a longer type is cut and does not run past its field.
    EXPECT_EQ(strlen(lt.content_type), 255u);
    netw_info_destroy(&lt);
}

TEST_F(Http, StatusClassesDateAndResponses) {
    EXPECT_STREQ(netw_get_http_status_message(200), "OK");
    EXPECT_STREQ(netw_get_http_status_message(304), "Not Modified");
    EXPECT_STREQ(netw_get_http_status_message(418), "Unknown");
    // The class is the first digit for 100 to 599 and 0 outside that range, so 99 and 600 mark
    // both edges.
    struct {
        int status, cls;
    } classes[] = {{99, 0}, {100, 1}, {404, 4}, {599, 5}, {600, 0}};
    for (auto &c : classes)
        EXPECT_EQ(q_http_status_class(c.status), c.cls) << c.status;
    EXPECT_TRUE(q_http_status_is_2xx(204));
    EXPECT_FALSE(q_http_status_is_2xx(300));
    EXPECT_TRUE(q_http_status_is_5xx(503));
    EXPECT_TRUE(q_http_status_is_1xx(101));
    EXPECT_TRUE(q_http_status_is_3xx(301));
    EXPECT_TRUE(q_http_status_is_4xx(499));

    // HTTP dates use English day and month names. A fixed locale makes strptime expect the same
    // names whatever the machine is set to.
    setlocale(LC_TIME, "C.UTF-8");
    char date[64];
    ASSERT_EQ(netw_get_http_date(date, sizeof date), 1);
    // The form is fixed in width, as in "Sun, 06 Nov 1994 08:49:37 GMT", which has 29 characters.
    EXPECT_EQ(strlen(date), 29u);
    struct tm tm {};
    EXPECT_NE(strptime(date, "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << date;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone. The five
    // seconds below allow for time passing between the two clock readings.
    time_t back = timegm(&tm);
    EXPECT_LE(llabs((long long)(back - time(nullptr))), 5);
    // Large enough for the text but not for its terminator, so this is the largest buffer that
    // must fail.
    char small[29];
    EXPECT_EQ(netw_get_http_date(small, sizeof small), 0);
    EXPECT_TRUE(logged("strftime failed: buffer too small"));
    EXPECT_EQ(netw_get_http_date(nullptr, 10), 0);

    Q_STR *resp = nullptr;
    // Without a body the response announces length 0 and leaves out Content-Type, although a type
    // was passed.
    ASSERT_TRUE(netw_build_http_response(&resp, 418, "kestrune", "text/plain", "", nullptr));
    std::string r = qs(resp);
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(r.rfind("HTTP/1.1 418 Unknown\r\nDate: ", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nServer: kestrune\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), std::string::npos);
    EXPECT_EQ(r.find("Content-Type"), std::string::npos);
    Q_STR *body = char_to_qstr("hi");
    // resp still holds the first response here. The prefix check below shows that the new text
    // replaces it and is not added after it.
    ASSERT_TRUE(netw_build_http_response(&resp, 200, "k", "text/html", "X-A: 1\r\nX-B: 2\r\n", body));
    r = qs(resp);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(r.find("Content-Type: text/html\r\nContent-Length: 2\r\nX-A: 1\r\nX-B: 2\r\nConnection: close\r\n\r\nhi"),
              std::string::npos);

    /* Injection refusals: each field stays one header line. */
    struct {
        const char *server, *type, *headers;
    } bad[] = {{"k\r\nSet-Cookie: a=b", "text/plain", ""},
               {"k", "text/plain\r\nX: y", ""},
               {"k", "text/plain", "X-A: 1"},
               {"k", "text/plain", "X-A: 1\r\n\r\n<html>"},
               {"k", "text/plain", "X-A: 1\nX-B: 2\r\n"},
               {"k", "text/plain", ": novalue\r\n"},
               {"k", "text/plain", "Bad Name: v\r\n"}};
    for (auto &b : bad)
        EXPECT_FALSE(netw_build_http_response(&resp, 200, b.server, b.type, b.headers, body)) << b.headers;
    EXPECT_FALSE(netw_build_http_response(&resp, 200, nullptr, "t", "", body));
    EXPECT_TRUE(logged("if( !(server_name) ) assert"));
    free_qstr(&resp);
    free_qstr(&body);
}

TEST_F(Http, DecodeBodiesAndStopAtTheInflateCap) {
    std::string text = "the quick brown fox " + std::string(5000, 'x');
    Q_STR *out = nullptr;
    // The bits choose the wrapper: 31 gzip, 15 zlib, -15 raw. The name "deflate" must accept both
    // of the last two, and the names match in any case.
    struct {
        const char *encoding;
        int bits;
    } ok[] = {{"gzip", 31}, {"x-GZIP", 31}, {"Deflate", 15}, {"deflate", -15}};
    for (auto &c : ok) {
        std::string z = deflate_with(text, c.bits);
        // A view on the stack, given as pointer, length and written count. The bytes belong to the
        // std::string, so it must not be passed to free_qstr.
        Q_STR in = {z.data(), z.size() + 1, z.size()};
        ASSERT_EQ(q_http_decode_body(&in, c.encoding, &out), 0) << c.encoding;
        EXPECT_EQ(qs(out), text);
        EXPECT_EQ(out->data[out->written], 0);
        free_qstr(&out);
    }
    std::string gz = deflate_with(text, 31);
    Q_STR raw = {gz.data(), gz.size() + 1, gz.size()};
    ASSERT_EQ(q_http_decode_body(&raw, "br", &out), 0);
    EXPECT_EQ(qs(out), gz) << "an unknown encoding gives a copy";
    free_qstr(&out);
    ASSERT_EQ(q_http_decode_body(&raw, nullptr, &out), 0);
    free_qstr(&out);
    // Half a stream is valid up to where it stops, but without its end it is refused, and out is
    // null instead of holding partial text.
    Q_STR cut = {gz.data(), gz.size(), gz.size() / 2};
    EXPECT_EQ(q_http_decode_body(&cut, "gzip", &out), -1);
    EXPECT_EQ(out, nullptr);
    std::string junk = "not compressed at all";
    Q_STR bad = {junk.data(), junk.size() + 1, junk.size()};
    EXPECT_EQ(q_http_decode_body(&bad, "deflate", &out), -1);
    EXPECT_EQ(q_http_decode_body(nullptr, "gzip", &out), -1);

    /* Exactly the cap inflates; one byte more is refused (a gzip bomb of
     * 80 MiB of zeros is about 80 KiB). */
    std::string at_cap = gzip_zeros(Q_HTTP_INFLATE_MAX);
    ASSERT_EQ(_q_http_inflate((const unsigned char *)at_cap.data(), at_cap.size(), 31, &out), 0);
    EXPECT_EQ(out->written, Q_HTTP_INFLATE_MAX);
    free_qstr(&out);
    std::string over = gzip_zeros(Q_HTTP_INFLATE_MAX + 1);
    EXPECT_EQ(_q_http_inflate((const unsigned char *)over.data(), over.size(), 31, &out), -1);
    // 80 << 20 is 83886080 bytes, well over the cap, yet the packed input stays under 200000
    // bytes. Input size therefore says nothing about output size, and the limit has to act while
    // inflating.
    std::string bomb = gzip_zeros((size_t)80 << 20);
    EXPECT_LT(bomb.size(), 200000u);
    Q_STR b = {bomb.data(), bomb.size() + 1, bomb.size()};
    EXPECT_EQ(q_http_decode_body(&b, "gzip", &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(logged("body inflates beyond 67108864 bytes"));
}

TEST_F(Http, Boundaries) {
    // The parameter name matches in any case, quotes are removed, and an unquoted value ends at
    // the semicolon. A missing or empty value is an error.
    struct {
        const char *type;
        int rc;
        const char *want;
    } cases[] = {{"multipart/form-data; BOUNDARY=\"ab c\"", 0, "ab c"},
                 {"multipart/form-data; boundary=xyz; charset=utf-8", 0, "xyz"},
                 {"multipart/form-data; boundary=", -1, ""},
                 {"multipart/form-data; boundary=;x", -1, ""},
                 {"multipart/form-data; boundary=\"\"", -1, ""},
                 {"multipart/form-data", -1, ""},
                 {"multipart/form-data; boundary=0123456789", -1, ""}};
    for (auto &c : cases) {
        // Filled beforehand, so the rows that expect an empty string prove that a refusal clears
        // the buffer.
        char out[8] = "junk";
        char big[64] = "junk";
        bool small_fits = strlen(c.want) < sizeof out;
        int rc = q_http_get_boundary(c.type, small_fits ? out : big, small_fits ? sizeof out : sizeof big);
        // This value has ten characters, so it is tried twice: refused with the 8-byte buffer,
        // then returned whole with the 64-byte one.
        if (strstr(c.type, "0123456789")) {
            rc = q_http_get_boundary(c.type, out, sizeof out);
            EXPECT_EQ(rc, -1) << "a boundary that does not fit is refused, not cut";
            EXPECT_STREQ(out, "");
            EXPECT_EQ(q_http_get_boundary(c.type, big, sizeof big), 0);
            EXPECT_STREQ(big, "0123456789");
            continue;
        }
        EXPECT_EQ(rc, c.rc) << c.type;
        EXPECT_STREQ(small_fits ? out : big, c.want) << c.type;
    }
    char out[8];
    EXPECT_EQ(q_http_get_boundary(nullptr, out, sizeof out), -1);
}

// Walks the list from its start and gives null when i lies past the end. The part still belongs to
// the list, so it is valid only until the list is freed.
const Q_HTTP_MULTIPART_PART *part_at(LIST *l, int i) {
    LIST_NODE *n = l->start;
    while (n && i--)
        n = n->next;
    return n ? (const Q_HTTP_MULTIPART_PART *)n->item_ptr : nullptr;
}

Q_HTTP_MULTIPART_PART *new_part(const char *name, const char *filename, const char *type, const std::string &data,
                                const char *extra = nullptr) {
    // Everything is heap memory, because q_http_multipart_part_free releases the part and its
    // fields later. Arguments that are null leave null fields, which differ from empty strings.
    auto *p = (Q_HTTP_MULTIPART_PART *)calloc(1, sizeof(Q_HTTP_MULTIPART_PART));
    p->name = name ? strdup(name) : nullptr;
    p->filename = filename ? strdup(filename) : nullptr;
    p->content_type = type ? strdup(type) : nullptr;
    char_to_qstr_ex(data.data(), data.size(), &p->data);
    p->extra_params = extra ? strdup(extra) : nullptr;
    return p;
}

TEST_F(Http, MultipartParseAndBuildByteExact) {
    // The same part with bare and with quoted parameters. Both have to give equal fields, and
    // building from either gives the quoted form, so the output does not depend on how the input
    // was written.
    const std::string unquoted =
        "--B\r\nContent-Disposition: form-data; name=f; filename=x.txt\r\nContent-Type: "
        "text/plain\r\n\r\nhi\r\n--B--\r\n";
    const std::string quoted =
        "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\nContent-Type: "
        "text/plain\r\n\r\nhi\r\n--B--\r\n";
    for (const std::string &text : {unquoted, quoted}) {
        Q_STR body = {(char *)text.data(), text.size() + 1, text.size()};
        LIST *parts = q_http_parse_multipart(&body, "B");
        ASSERT_NE(parts, nullptr);
        ASSERT_EQ(parts->item_count, 1u);
        const Q_HTTP_MULTIPART_PART *p = part_at(parts, 0);
        EXPECT_STREQ(p->name, "f");
        EXPECT_STREQ(p->filename, "x.txt");
        EXPECT_STREQ(p->content_type, "text/plain");
        EXPECT_EQ(qs(p->data), "hi");
        EXPECT_EQ(p->extra_params, nullptr);
        Q_STR *built = q_http_build_multipart(parts, "B");
        EXPECT_EQ(qs(built), quoted);
        free_qstr(&built);
        q_http_multipart_parts_free(&parts);
        EXPECT_EQ(parts, nullptr);
    }

    /* A file name before the name: "name" must not match inside "filename". */
    std::string swapped = "--B\r\nContent-Disposition: form-data; filename=\"a.bin\"; name=\"real\"\r\n\r\nx\r\n--B--";
    Q_STR sb = {swapped.data(), swapped.size() + 1, swapped.size()};
    LIST *parts = q_http_parse_multipart(&sb, "B");
    ASSERT_EQ(parts->item_count, 1u);
    EXPECT_STREQ(part_at(parts, 0)->name, "real");
    // A missing Content-Type is read back as an empty string and not as null, so callers can
    // compare it directly.
    EXPECT_STREQ(part_at(parts, 0)->content_type, "");
    q_http_multipart_parts_free(&parts);

    /* The last part without its closing delimiter is dropped; bodies keep
     * NUL bytes; no opening delimiter gives an empty list. */
    std::string bin("\x00\x01\r\n\x02", 5);
    std::string open = "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + bin +
                       "\r\n--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nlost";
    Q_STR ob = {open.data(), open.size() + 1, open.size()};
    parts = q_http_parse_multipart(&ob, "B");
    ASSERT_EQ(parts->item_count, 1u);
    EXPECT_EQ(qs(part_at(parts, 0)->data), bin);
    q_http_multipart_parts_free(&parts);
    std::string none = "no delimiter here";
    Q_STR nb = {none.data(), none.size() + 1, none.size()};
    parts = q_http_parse_multipart(&nb, "B");
    ASSERT_NE(parts, nullptr);
    // Finding no delimiter is a valid result with no parts. An empty or overlong boundary or an
    // empty body gives null instead, so callers have to tell the two apart.
    EXPECT_EQ(parts->item_count, 0u);
    q_http_multipart_parts_free(&parts);
    EXPECT_EQ(q_http_parse_multipart(&nb, ""), nullptr);
    EXPECT_EQ(q_http_parse_multipart(&nb, std::string(254, 'b').c_str()), nullptr);
    Q_STR empty = {nullptr, 0, 0};
    EXPECT_EQ(q_http_parse_multipart(&empty, "B"), nullptr);

    /* Build, parse back, compare every field. */
    LIST *mine = new_generic_list(0);
    std::string blob;
    // Since 7 is odd, the products run through all 256 byte values, NUL, CR and LF included, so
    // the part covers each byte a file may hold.
    for (int i = 0; i < 3000; i++)
        blob.push_back((char)(i * 7));
    list_push(mine, new_part("text", nullptr, nullptr, "plain value"), q_http_multipart_part_free);
    list_push(mine, new_part("file", "pic.png", "image/png", blob, "; size=3000"), q_http_multipart_part_free);
    list_push(mine, new_part("empty", "", "", ""), q_http_multipart_part_free);
    Q_STR *built = q_http_build_multipart(mine, "----kestrune42");
    ASSERT_NE(built, nullptr);
    // The extra parameters are copied in as given, right after the file name, which is why the
    // string passed above brings its own semicolon.
    EXPECT_NE(qs(built).find("name=\"file\"; filename=\"pic.png\"; size=3000\r\nContent-Type: image/png\r\n\r\n"),
              std::string::npos);
    LIST *back = q_http_parse_multipart(built, "----kestrune42");
    ASSERT_EQ(back->item_count, 3u);
    EXPECT_STREQ(part_at(back, 0)->name, "text");
    EXPECT_EQ(qs(part_at(back, 0)->data), "plain value");
    EXPECT_STREQ(part_at(back, 1)->filename, "pic.png");
    EXPECT_STREQ(part_at(back, 1)->content_type, "image/png");
    EXPECT_EQ(qs(part_at(back, 1)->data), blob);
    EXPECT_EQ(qs(part_at(back, 2)->data), "");
    q_http_multipart_parts_free(&back);
    free_qstr(&built);
    q_http_multipart_parts_free(&mine);
}

TEST_F(Http, MultipartBuilderKeepsNamesInsideTheirQuotes) {
    LIST *l = new_generic_list(0);
    // Both values try to leave their quotes: the name with a quote character, the file name with a
    // line break. The builder writes %22 and %0D%0A for them, so each stays inside its own
    // parameter.
    list_push(l, new_part("a\"; filename=\"evil", "x\r\nContent-Type: text/html", nullptr, "v"),
              q_http_multipart_part_free);
    Q_STR *b = q_http_build_multipart(l, "B");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(qs(b),
              "--B\r\nContent-Disposition: form-data; name=\"a%22; filename=%22evil\"; "
              "filename=\"x%0D%0AContent-Type: text/html\"\r\n\r\nv\r\n--B--\r\n");
    LIST *back = q_http_parse_multipart(b, "B");
    ASSERT_EQ(back->item_count, 1u);
    // The parser gives the escaped text back unchanged, so a name with such characters does not
    // survive a round trip literally.
    EXPECT_STREQ(part_at(back, 0)->name, "a%22; filename=%22evil");
    EXPECT_STREQ(part_at(back, 0)->content_type, "");
    q_http_multipart_parts_free(&back);
    free_qstr(&b);
    q_http_multipart_parts_free(&l);

    l = new_generic_list(0);
    // A content type stands outside quotes and is not escaped, so a line break in it makes the
    // whole build fail with null.
    list_push(l, new_part("n", nullptr, "text/plain\r\nX-Evil: 1", "v"), q_http_multipart_part_free);
    EXPECT_EQ(q_http_build_multipart(l, "B"), nullptr);
    EXPECT_EQ(q_http_build_multipart(l, ""), nullptr);
    EXPECT_EQ(q_http_build_multipart(nullptr, "B"), nullptr);
    q_http_multipart_parts_free(&l);
}

/* curl -F builds the form; a loopback listener catches the request. */
TEST_F(Http, CurlFormBodiesParseBack) {
    testsupport::TempDir dir;
    std::string blob;
    // An odd factor again runs through all byte values. With 70000 bytes in each of two parts the
    // body is larger than the receive buffer, so it takes several reads.
    for (int i = 0; i < 70000; i++)
        blob.push_back((char)(i * 31 + 7));
    ASSERT_TRUE(testsupport::write_file(dir.file("data.bin"), blob));
    int port = 0;
    int listener = netsupport::listen_loopback(&port, 4);
    ASSERT_GE(listener, 0);
    std::string curl_out;
    int curl_rc = -1;
    // run_command returns only when curl has ended, and curl waits for the reply sent below, so
    // the two need separate threads.
    std::thread curl([&] {
        curl_rc = testsupport::run_command(
            {"curl", "-s", "--max-time", "10", "-F", "title=Hello, world", "-F",
             "upload=@" + dir.file("data.bin") + ";type=application/octet-stream", "-F",
             "note=<" + dir.file("data.bin"), "http://127.0.0.1:" + std::to_string(port) + "/up"},
            "", &curl_out);
    });
    int c = netsupport::accept_within(listener, 10000);
    ASSERT_GE(c, 0);
    std::string req;
    char buf[65536];
    size_t head_end = std::string::npos;
    // The total is unknown until the head has been read. This start value keeps the loop going
    // until then; afterwards it is head, blank line and announced body length together.
    size_t want = SIZE_MAX;
    while (req.size() < want) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        // Also the way out if the transfer stalls: curl gives up after its ten seconds and closes
        // the connection, which ends the read.
        if (n <= 0) break;
        req.append(buf, (size_t)n);
        if (head_end == std::string::npos && (head_end = req.find("\r\n\r\n")) != std::string::npos) {
            // Only the head is passed on, since the body may contain NUL bytes and the function
            // takes a C string.
            NETW_HTTP_INFO info = netw_extract_http_info(req.substr(0, head_end + 4).c_str());
            want = head_end + 4 + info.content_length;
            EXPECT_STREQ(info.request_type, "POST");
            netw_info_destroy(&info);
        }
        // curl may hold the body back until it is told to continue. The answer is sent only while
        // the head is all that has arrived; once body bytes are here, curl is no longer waiting.
        if (req.find("Expect: 100-continue") != std::string::npos && req.size() == head_end + 4) {
            const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            send(c, cont, sizeof cont - 1, MSG_NOSIGNAL);
        }
    }
    const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
    close(c);
    close(listener);
    // The thread writes curl_rc, so the join has to come before the check.
    curl.join();
    EXPECT_EQ(curl_rc, 0);
    ASSERT_NE(head_end, std::string::npos);
    NETW_HTTP_INFO info = netw_extract_http_info(req.substr(0, head_end + 4).c_str());
    // One byte more than the longest boundary, for the terminator.
    char boundary[Q_HTTP_BOUNDARY_MAX + 1];
    ASSERT_EQ(q_http_get_boundary(info.content_type, boundary, sizeof boundary), 0) << info.content_type;
    netw_info_destroy(&info);
    std::string body = req.substr(head_end + 4);
    Q_STR b = {body.data(), body.size() + 1, body.size()};
    LIST *parts = q_http_parse_multipart(&b, boundary);
    ASSERT_NE(parts, nullptr);
    ASSERT_EQ(parts->item_count, 3u);
    EXPECT_STREQ(part_at(parts, 0)->name, "title");
    EXPECT_EQ(qs(part_at(parts, 0)->data), "Hello, world");
    EXPECT_STREQ(part_at(parts, 1)->name, "upload");
    EXPECT_STREQ(part_at(parts, 1)->filename, "data.bin");
    EXPECT_STREQ(part_at(parts, 1)->content_type, "application/octet-stream");
    EXPECT_EQ(qs(part_at(parts, 1)->data), blob);
    EXPECT_STREQ(part_at(parts, 2)->name, "note");
    // The "<" form makes curl send the file's content as an ordinary field, so no file name
    // arrives and the parser reports an empty string. The "@" form above does send one.
    EXPECT_STREQ(part_at(parts, 2)->filename, "");
    EXPECT_EQ(qs(part_at(parts, 2)->data), blob);
    q_http_multipart_parts_free(&parts);
}

}  // namespace
