/* A 100 KiB page through the link-preview fetcher against `curl -s` of the
 * same address, over HTTP (python3's http.server) and HTTPS (openssl
 * s_server -WWW with a test CA) on loopback. Each iteration is one whole
 * fetch: resolving, connecting, the TLS handshake with the CA file loaded,
 * the request and the body; curl's includes starting the process, as a
 * user's would. Reaching loopback needs the fetcher's test seams, so the
 * benchmark runs only in the test-hooks build. */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Measures how long one page takes to fetch from two local servers, through link_preview_fetch in
// this process and through a spawned curl. The four benchmarks only pick the scheme and hand over
// to fetch_page or curl_page. Both get their servers from peers(), which builds the page, the
// certificates and the server processes on its first call and keeps them until the program exits.
// If that setup stops early, ok stays false and the benchmarks are skipped with a message.
extern char **environ;

namespace {

constexpr size_t kPageBytes = 100 * 1024;

#ifdef KESTRUNE_TEST_HOOKS
int loopback_only(const struct sockaddr *sa) {
    if (sa->sa_family == AF_INET) return (ntohl(((const struct sockaddr_in *)sa)->sin_addr.s_addr) >> 24) == 127;
    return 0;
}
#endif

// Members are destroyed in reverse order, so both server processes go before the directory they
// serve from.
struct Peers {
    testsupport::TempDir dir;
    netsupport::TestPki pki;
    netsupport::BgProcess http, https;
    std::string http_url, https_url, why;
    bool ok = false;

    Peers() {
        set_log_verbosity(LOG_OFF);
        std::string page = "<html><head><title>Bench</title></head><body>";
        // The 7 bytes held back are the length of "</body>". The loop may overshoot 102,393 bytes,
        // the resize cuts back to that, and the closing tag brings the page to exactly 102,400,
        // the length fetch_page checks for.
        while (page.size() < kPageBytes - 7)
            page += "<p>link preview benchmark text</p>\n";
        page.resize(kPageBytes - 7, ' ');
        page += "</body>";
        if (!testsupport::write_file(dir.file("page.html"), page)) return;
        if (mkdir(dir.file("pki").c_str(), 0700) != 0 || !netsupport::make_test_pki(dir.file("pki"), &pki, &why))
            return;
        std::string hp = std::to_string(netsupport::free_port());
        if (!http.start({testsupport::debian_python(), "-u", "-m", "http.server", hp, "--bind", "127.0.0.1",
                         "--directory", dir.path()},
                        dir.file("http.out"), dir.file("http.err")) ||
            !http.wait_output("Serving HTTP", 10000))
            return;
        std::string sp = std::to_string(netsupport::free_port());
        // s_server -WWW serves files relative to its working directory, hence env -C.
        if (!https.start({"/usr/bin/env", "-C", dir.path(), "/usr/bin/openssl", "s_server", "-WWW", "-quiet", "-accept",
                          "127.0.0.1:" + sp, "-cert", pki.server_cert, "-key", pki.server_key},
                         dir.file("tls.out"), dir.file("tls.err")))
            return;
        // No output line is waited for here, unlike with the HTTP server, so this one gets a fixed
        // 0.3 s to start listening.
        usleep(300000);
        http_url = "http://127.0.0.1:" + hp + "/page.html";
        https_url = "https://127.0.0.1:" + sp + "/page.html";
#ifdef KESTRUNE_TEST_HOOKS
        // The path's characters belong to pki, which lives as long as the static Peers.
        link_fetch_test_hooks(loopback_only, nullptr, pki.ca_cert.c_str());
        ok = true;
#else
        why = "the fetcher reaches loopback only in the test-hooks build";
#endif
    }
};

Peers &peers() {
    static Peers p;
    return p;
}

void fetch_page(benchmark::State &state, bool https) {
    Peers &p = peers();
    if (!p.ok) {
        state.SkipWithError(p.why.empty() ? "peers did not start" : p.why.c_str());
        return;
    }
    const std::string &url = https ? p.https_url : p.http_url;
    for (auto _ : state) {
        char *body = nullptr;
        size_t len = 0;
        int rc = link_preview_fetch(url.c_str(), LINK_PREVIEW_BODY_MAX, 10, &body, &len, nullptr, 0);
        // A body of another length also ends the run, so an error page or a cut-off reply is never
        // timed as a fetch.
        if (rc != LINK_FETCH_OK || len != kPageBytes) {
            free(body);
            state.SkipWithError(link_preview_fetch_text(rc));
            return;
        }
        benchmark::DoNotOptimize(body);
        free(body);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kPageBytes);
}

void curl_page(benchmark::State &state, bool https) {
    Peers &p = peers();
    if (!p.ok) {
        state.SkipWithError(p.why.empty() ? "peers did not start" : p.why.c_str());
        return;
    }
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-o", p.dir.file("curl.out")};
    if (https) {
        args.push_back("--cacert");
        args.push_back(p.pki.ca_cert);
    }
    args.push_back(https ? p.https_url : p.http_url);
    std::vector<char *> argv;
    // argv points into the strings of args, so args must not grow or change from here on.
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid;
        int status = 0;
        // Waiting for the child inside the loop puts its whole life into the timing and leaves no
        // zombie behind.
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kPageBytes);
}

void BM_FetchHttp(benchmark::State &state) { fetch_page(state, false); }
void BM_CurlHttp(benchmark::State &state) { curl_page(state, false); }
void BM_FetchHttps(benchmark::State &state) { fetch_page(state, true); }
void BM_CurlHttps(benchmark::State &state) { curl_page(state, true); }

// Wall time is what counts: curl works in a child process and both sides wait on sockets, which
// this process's CPU time would miss.
BENCHMARK(BM_FetchHttp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CurlHttp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FetchHttps)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CurlHttps)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
