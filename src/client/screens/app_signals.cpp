#include "app_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include "app_ctx.h"
#include "q_log.h"

namespace {

/* The pipe from the handler to the thread; -1 while not started. */
int g_pipe[2] = {-1, -1};
std::thread g_watcher;
bool g_told = false; /* the close was asked for (the thread's own) */
/* The byte that ends the thread rather than the program. */
constexpr unsigned char STOP_WATCHING = 0;
constexpr int SIGNALS[] = {SIGTERM, SIGINT};

/* Async-signal-safe: one write, errno kept. */
void on_signal(int sig) {
    const int saved = errno;
    const unsigned char b = (unsigned char)sig;
    (void)!write(g_pipe[1], &b, 1);
    errno = saved;
}

void watch(ALLEGRO_EVENT_SOURCE *source) {
    for (;;) {
        unsigned char b = STOP_WATCHING;
        const ssize_t n = read(g_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || b == STOP_WATCHING) return;
        if (g_told) continue; /* closing already */
        g_told = true;
        q_log(LOG_NOTICE, "kestrune: %s: closing", strsignal(b));
        ALLEGRO_EVENT ev;
        memset(&ev, 0, sizeof ev);
        ev.user.type = APP_EVENT_STOP_SIGNAL;
        ev.user.data1 = (intptr_t)b;
        (void)al_emit_user_event(source, &ev, nullptr);
    }
}

void close_pipe(void) {
    for (int &fd : g_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

}  // namespace

bool app_signals_start(app_ctx *app) {
    if (!app || !app->notify_source_ok || g_pipe[0] >= 0) return false;
    if (pipe2(g_pipe, O_CLOEXEC) != 0) {
        q_log(LOG_WARNING, "kestrune: no pipe for the stop signals (%s): they end the program as they come",
              strerror(errno));
        return false;
    }
    try {
        g_watcher = std::thread(watch, &app->notify_source);
    } catch (const std::system_error &) {
        close_pipe();
        q_log(LOG_WARNING, "kestrune: no thread for the stop signals: they end the program as they come");
        return false;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    /* Every one asks for the same clean close: a signal sent twice (as to
     * a process and then its group) must not cut the close short. */
    sa.sa_flags = SA_RESTART;
    for (int sig : SIGNALS)
        (void)sigaction(sig, &sa, nullptr);
    return true;
}

void app_signals_stop(void) {
    if (g_pipe[0] < 0) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : SIGNALS)
        (void)sigaction(sig, &sa, nullptr);
    const unsigned char b = STOP_WATCHING;
    (void)!write(g_pipe[1], &b, 1);
    if (g_watcher.joinable()) g_watcher.join();
    close_pipe();
}
