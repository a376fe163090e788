/* Helpers of the benchmarks that run the real program against the protocol
 * test server of the benchmark's own process and read what it costs from
 * outside: an account made and filled headlessly in the window's own data
 * layout, the program started on it until its home list is drawn (the
 * test hooks' KESTRUNE_BENCH_HOME line), its memory from /proc, the bare
 * Allegro window it is compared with, and the machine's load. */
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../bench_client_support.h"
#include "app_start.h"
#include "archive_record.h"
#include "datadir.h"
#include "kestrune_client.h"
#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "ui_fonts.h"
#include "window_bench_support.h"

extern char **environ;

/* The password of every account the benchmarks make. */
#define HOME_RUN_PASSWORD "correct horse battery"

/* Resident and anonymous memory and the high-water mark of a process, in
 * KiB, from /proc/<pid>/status; -1 where it could not be read. */
struct home_run_memory {
    long rss_kb = -1, anon_kb = -1, hwm_kb = -1;
};

inline home_run_memory home_run_memory_of(pid_t pid) {
    home_run_memory m;
    const std::string path = "/proc/" + std::to_string((long)pid) + "/status";
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return m;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "VmRSS:", 6) == 0) m.rss_kb = atol(line + 6);
        if (strncmp(line, "RssAnon:", 8) == 0) m.anon_kb = atol(line + 8);
        if (strncmp(line, "VmHWM:", 6) == 0) m.hwm_kb = atol(line + 6);
    }
    fclose(f);
    return m;
}

/* The processor time a process used so far (user and system, all its
 * threads), in milliseconds from /proc/<pid>/stat; -1 where it could not be
 * read. Beside the elapsed time it shows what a busy machine added. */
inline double home_run_cpu_ms(pid_t pid) {
    const std::string path = "/proc/" + std::to_string((long)pid) + "/stat";
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return -1;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    /* Past the command's name, which may hold spaces: state is field 3,
     * utime and stime fields 14 and 15. */
    const char *p = strrchr(buf, ')');
    unsigned long long utime = 0, stime = 0;
    if (!p || sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
    return (double)(utime + stime) * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

/* The load as uptime prints it ("load average: 1.00, 0.50, 0.25"). */
inline std::string home_run_load() {
    char text[128] = "";
    FILE *f = fopen("/proc/loadavg", "re");
    double a = 0, b = 0, c = 0;
    if (f && fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3)
        snprintf(text, sizeof text, "load average: %.2f, %.2f, %.2f", a, b, c);
    if (f) fclose(f);
    return text;
}

/* The first load figure (the last minute's). */
inline double home_run_load1() {
    FILE *f = fopen("/proc/loadavg", "re");
    double a = -1;
    if (f && fscanf(f, "%lf", &a) != 1) a = -1;
    if (f) fclose(f);
    return a;
}

inline int64_t home_run_now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* One program run with its standard output on a pipe: started by
 * home_run_start, ended by home_run_stop. */
struct home_run {
    pid_t pid = -1;
    int out = -1;
    std::string text; /* what it printed so far */
    int64_t started_ns = 0;
};

/* Starts argv[0] (an absolute path) in the folder cwd with the extra
 * environment entries; standard error goes to /dev/null. false when it
 * could not be started. */
inline bool home_run_start(home_run *run, const std::vector<std::string> &args, const std::vector<std::string> &env,
                           const std::string &cwd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> env_store(env);
    for (char **e = environ; *e; e++)
        env_store.emplace_back(*e);
    std::vector<char *> envp, argv;
    for (std::string &e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args_store(args);
    for (std::string &a : args_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    run->started_ns = home_run_now_ns();
    const int rc = posix_spawn(&run->pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        run->pid = -1;
        return false;
    }
    run->out = fds[0];
    return true;
}

/* Reads the program's output until a line starting with prefix came (the
 * line, without its end) or seconds passed or the output ended (empty). */
inline std::string home_run_line(home_run *run, const char *prefix, int seconds) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    size_t from = 0;
    for (;;) {
        size_t end;
        while ((end = run->text.find('\n', from)) != std::string::npos) {
            const std::string line = run->text.substr(from, end - from);
            from = end + 1;
            if (line.compare(0, strlen(prefix), prefix) == 0) {
                run->text.erase(0, from);
                return line;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0 || run->out < 0) return "";
        struct pollfd p = {run->out, POLLIN, 0};
        const int r = poll(&p, 1, (int)left.count());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return "";
        char buf[512];
        const ssize_t n = read(run->out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        run->text.append(buf, (size_t)n);
    }
}

/* Ends the program (SIGTERM, then SIGKILL after ten seconds) and reaps it. */
inline void home_run_stop(home_run *run) {
    if (run->pid > 0) {
        kill(run->pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 1000 && waitpid(run->pid, &status, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(run->pid, &status, WNOHANG) == 0) {
            kill(run->pid, SIGKILL);
            waitpid(run->pid, &status, 0);
        }
    }
    if (run->out >= 0) close(run->out);
    run->pid = -1;
    run->out = -1;
}

/* The program's command line for signing user in on 127.0.0.1:port with
 * its files in data_dir. */
inline std::vector<std::string> home_run_signin_args(const char *program, const std::string &data_dir, uint16_t port,
                                                     const char *user) {
    return {program,  "--data", data_dir, "--host",          "127.0.0.1:" + std::to_string(port),
            "--user", user,     "--pass", HOME_RUN_PASSWORD, "--autoconnect"};
}

/* A headless client on the files the window keeps for user in data_dir
 * (the window's own layout: its device keys, server pin and store), signed
 * up (create) or in on 127.0.0.1:port; NULL when it did not sign in within
 * a minute. */
inline kestrune_client *home_run_client(const std::string &data_dir, uint16_t port, const char *user, bool create) {
    const std::string port_text = std::to_string(port);
    char account[1024], pin[1024];
    if (datadir_account_path(data_dir.c_str(), "127.0.0.1", port_text.c_str(), user, account, sizeof account) != 0 ||
        datadir_pin_path(data_dir.c_str(), "127.0.0.1", port_text.c_str(), pin, sizeof pin) != 0)
        return nullptr;
    std::error_code ec;
    std::filesystem::create_directories(account, ec);
    if (ec) return nullptr;
    const std::string keys = std::string(account) + "/device.keys", store = std::string(account) + "/msgstore";
    kestrune_client_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.host = "127.0.0.1";
    cfg.port = port_text.c_str();
    cfg.user = user;
    cfg.password = HOME_RUN_PASSWORD;
    cfg.key_file = keys.c_str();
    cfg.pin_file = pin;
    cfg.store_path = store.c_str();
    cfg.create_account = create ? 1 : 0;
    cfg.approval_retry_ms = 20;
    kestrune_client *c = kestrune_client_start(&cfg);
    if (c && !bench_wait_until([&] { return bench_status_code(c) == KC_STATUS_SIGNED_IN; }, 60, 2000)) {
        kestrune_client_destroy(c);
        c = nullptr;
    }
    return c;
}

/* The id of the benchmark's k-th group. */
inline void home_run_group_id(uint32_t k, uint8_t conv[16]) {
    memset(conv, 0, 16);
    conv[0] = 0xc4;
    conv[14] = (uint8_t)(k >> 8);
    conv[15] = (uint8_t)k;
}

/* Makes the k-th group of the user alone, known to the client, named
 * "Group k"; false when the server did not answer within half a minute. */
inline bool home_run_group(kestrune_client *c, uint32_t k, uint8_t conv[16]) {
    home_run_group_id(k, conv);
    uint8_t key[32];
    memset(key, (int)(k & 0xff) ^ 0x5a, sizeof key);
    while (kestrune_client_create_group(c, conv, key, nullptr, 0) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!bench_wait_until([&] { return kestrune_client_conv_kind(c, conv) >= 0; }, 30, 500)) return false;
    char title[32];
    snprintf(title, sizeof title, "Group %u", k);
    kc_lock_store_write(c);
    const bool ok = c->config.store && ms_conv_set_title(c->config.store, conv, title) == 0;
    kc_unlock(c);
    return ok;
}

/* The text of the benchmarks' i-th message: every seventh with markdown. */
inline int home_run_text(uint32_t i, char *text, size_t size) {
    return i % 7 == 3
               ? snprintf(text, size,
                          "message %u with **bold**, `code` and a link [here](https://example.org/%u) that runs on", i,
                          i)
               : snprintf(text, size, "message %u, a plain line of text", i);
}

/* The benchmarks' i-th message of a conversation as an archive entry:
 * its text goes into text (kept by the caller). */
inline void home_run_entry(uint32_t i, uint64_t t, archive_entry *e, std::string *text) {
    memset(e, 0, sizeof *e);
    memset(e->sender.b, 0xB2, sizeof e->sender);
    memset(e->sender_device, 0xB3, sizeof e->sender_device);
    e->order_time = 1000000u + i;
    e->msg_id = 1000000u + i;
    e->sender_time = t;
    e->type = CONTENT_TEXT;
    char buf[160];
    const int n = home_run_text(i, buf, sizeof buf);
    text->assign(buf, (size_t)n);
}

/* A conversation of total messages from one peer, spacing_ms apart up to
 * now_ms, as the store keeps one: the newest `window` in its message file,
 * the ones before them in its archive (at most ARCHIVE_MAX_ENTRIES, the
 * newest of them: what the trims of a long life leave), written in bulk as
 * a trim writes them; older ones only the server holds. The client's lock
 * is held throughout. The messages archived go to *archived_out (may be
 * NULL). */
inline bool home_run_fill_history(kestrune_client *c, const uint8_t conv[16], uint32_t total, uint32_t window,
                                  uint64_t now_ms, uint64_t spacing_ms, uint32_t *archived_out = nullptr) {
    /* What the conversation already holds (its start's notice) counts
     * towards the window: a window over the limit would be trimmed into
     * the archive at the next open, which is no part of what is measured. */
    kc_lock(c);
    const uint32_t before = c->config.store ? ms_conv_msg_count(c->config.store, conv) : 0;
    kc_unlock(c);
    const uint32_t room = window > before ? window - before : 0;
    const uint32_t kept = std::min(total, room), older = total - kept;
    const uint32_t archived = std::min(older, ARCHIVE_MAX_ENTRIES), first = older - archived;
    if (archived_out) *archived_out = archived;
    bool ok = true;
    if (archived) {
        std::vector<archive_entry> entries(archived);
        std::vector<std::string> texts(archived);
        for (uint32_t j = 0; j < archived; j++) {
            const uint32_t i = first + j;
            home_run_entry(i, now_ms - (uint64_t)(total - i) * spacing_ms, &entries[j], &texts[j]);
            entries[j].text = (const uint8_t *)texts[j].data();
            entries[j].text_len = texts[j].size();
        }
        kc_lock_store_write(c);
        ok = c->config.store &&
             ms_archive_append(c->config.store, conv, nullptr, nullptr, entries.data(), entries.size()) == 0;
        kc_unlock(c);
    }
    if (!ok || kept == 0) return ok;
    kc_lock_store_write(c);
    ms_store *s = c->config.store;
    ms_conv *cv = s ? ms_conv_find(s, conv_id::from(conv)) : nullptr;
    ok = cv != nullptr;
    uint8_t sender[16], device[32];
    memset(sender, 0xB2, sizeof sender);
    memset(device, 0xB3, sizeof device);
    for (uint32_t i = archived; ok && i < total; i++) {
        char text[160];
        const int n = home_run_text(i, text, sizeof text);
        uint32_t at = 0;
        ok = ms_msgs_insert(cv, sender, device, 1000000u + i, now_ms - (uint64_t)(total - i) * spacing_ms, 1000000u + i,
                            CONTENT_TEXT, 0, 0, text, (uint64_t)n, &at) == 0;
    }
    if (ok) ok = ms_save_msgs(s, cv) == 0;
    kc_unlock(c);
    return ok;
}

/* The bare reference: what the program's display needs at the least (the
 * add-ons, a window of the same size, the same fonts, frames cleared and
 * drawn). It prints the first frame's flip as the program's cold-start
 * seam does ("first-flip <ns>"), and after 120 frames a line as the
 * program's home seam ("home-drawn <ns> rows 0"); then it sleeps until it
 * is stopped. */
inline int home_run_bare_child() {
    ALLEGRO_DISPLAY *display = nullptr;
    ui_fonts fonts;
    const auto first_flip = [] {
        printf("first-flip %lld\n", (long long)home_run_now_ns());
        fflush(stdout);
    };
    if (!window_bench_bare_window(120, first_flip, &display, &fonts)) return 1;
    printf("home-drawn %lld rows 0\n", (long long)home_run_now_ns());
    fflush(stdout);
    for (;;)
        pause();
}
