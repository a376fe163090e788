/* Processes on Linux: posix_spawnp, pipes, process groups and pidfd waits. */
#include "q_platform_process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

// A child killed by a signal has no exit code; -1 cannot be mistaken for one, since exit codes run
// from 0 to 255.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

/* A copy of fd at 3 or above (close-on-exec), or -1. */
int above_stdio(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

int q_proc_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }

// Errors travel as errno values in rc, and a step runs only while rc is 0, so the closing code at
// the end serves success and failure alike.
int q_proc_spawn(pid_t *pid, char *const argv[], int in_fd, int out_fd, int err_fd, int new_group) {
    if (!pid || !argv || !argv[0]) return EINVAL;
    int fds[3] = {in_fd, out_fd, err_fd};
    int owned[3] = {-1, -1, -1};
    int null_fd = -1;
    int rc = 0;
    for (int i = 0; i < 3; i++) {
        if (fds[i] != Q_PROC_DEVNULL) continue;
        if (null_fd < 0) {
            // Opened once for the first stream that asks and shared by the others, hence read and
            // write.
            null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
            // open takes the lowest free number, so this can land in 0..2 when the parent has
            // closed a standard stream.
            if (null_fd >= 0 && null_fd <= 2) {
                int moved = above_stdio(null_fd);
                close(null_fd);
                null_fd = moved;
            }
        }
        fds[i] = null_fd >= 0 ? null_fd : Q_PROC_INHERIT;
    }
    /* Descriptors given to the child are moved out of 0..2 first, so that the
     * three dup2 actions cannot overwrite one another's source. */
    for (int i = 0; i < 3 && rc == 0; i++) {
        // With out_fd 2 and err_fd 1, dup2(2, 1) would replace descriptor 1 before dup2(1, 2)
        // could copy it.
        if (fds[i] < 0 || fds[i] > 2) continue;
        owned[i] = above_stdio(fds[i]);
        if (owned[i] < 0) rc = errno;
        fds[i] = owned[i];
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (rc == 0 && (rc = posix_spawn_file_actions_init(&actions)) == 0) {
        if ((rc = posix_spawnattr_init(&attr)) == 0) {
            // dup2 clears close-on-exec on the target, so the streams survive the exec. A negative
            // entry adds no action and the child keeps the parent's stream.
            for (int i = 0; i < 3 && rc == 0; i++)
                if (fds[i] >= 0) rc = posix_spawn_file_actions_adddup2(&actions, fds[i], i);
            /* Nothing but the three streams reaches the child. */
            if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
            // Ignored and blocked signals are inherited across exec, so a parent that ignores
            // SIGPIPE would otherwise pass that on.
            sigset_t defaults, none;
            sigemptyset(&defaults);
            sigaddset(&defaults, SIGPIPE);
            sigemptyset(&none);
            short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
            if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
            if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
            if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
            // Group 0 stands for a new group numbered like the child's pid, which q_proc_kill
            // relies on when it signals -pid.
            if (rc == 0 && new_group) rc = posix_spawnattr_setpgroup(&attr, 0);
            if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
            if (rc == 0) rc = posix_spawnp(pid, argv[0], &actions, &attr, argv, environ);
            posix_spawnattr_destroy(&attr);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    // These are the parent's temporary copies; the descriptors the caller passed in stay open and
    // remain the caller's to close.
    for (int fd : owned)
        if (fd >= 0) close(fd);
    if (null_fd >= 0) close(null_fd);
    return rc;
}

int q_proc_handle(pid_t pid) {
    /* Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++. */
    long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : (int)fd;
}

int q_proc_wait(pid_t pid) {
    int status = 0;
    pid_t r;
    // A signal handler can interrupt the wait while the child still runs; giving up then would
    // leave it unreaped.
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? exit_code_of(status) : -1;
}

// The child is checked before the clock, so a timeout of 0 is one non-blocking check, and a child
// that has ended is reported even when the deadline has passed.
int q_proc_wait_for(pid_t pid, int handle, int timeout_ms, int *code) {
    int64_t deadline = timeout_ms >= 0 ? q_proc_now_ms() + timeout_ms : -1;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (code) *code = exit_code_of(status);
            return 1;
        }
        if (r < 0 && errno != EINTR) return -1;
        int left = -1;
        if (deadline >= 0) {
            int64_t now = q_proc_now_ms();
            if (now >= deadline) return 0;
            left = (int)(deadline - now);
        }
        if (handle >= 0) {
            struct pollfd p = {handle, POLLIN, 0};
            // poll serves only as a sleep here; its result is not needed, because waitpid decides
            // on the next round.
            poll(&p, 1, left);
        } else {
            /* No process descriptor: look again every 50 ms. */
            struct pollfd none;
            poll(&none, 0, left < 0 || left > 50 ? 50 : left);
        }
    }
}

void q_proc_kill(pid_t pid, int group) {
    // kill gives 0 and negative numbers a wider meaning: 0 is the caller's own group, -1 every
    // process it may signal.
    if (pid <= 0) return;
    if (group) kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

int64_t q_proc_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int q_proc_find_program(const char *program, char *out, size_t size) {
    if (!program || !program[0] || !out || size == 0) return EINVAL;
    // The file type is tested too, because access with X_OK also succeeds for a directory that may
    // be searched.
    auto runnable = [](const char *path) {
        struct stat st;
        return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
    };
    if (strchr(program, '/')) {
        // A length equal to size leaves no room for the terminator.
        if (strlen(program) >= size) return ENAMETOOLONG;
        if (!runnable(program)) return ENOENT;
        strcpy(out, program);
        return 0;
    }
    const char *path = getenv("PATH");
    if (!path) path = "/bin:/usr/bin";
    // p stops on a colon and p++ steps over it. For "/usr/bin:" the last round starts at the
    // terminator, finds length 0 and tries the working directory.
    for (const char *p = path;; p++) {
        const char *end = strchr(p, ':');
        size_t dir_len = end ? (size_t)(end - p) : strlen(p);
        /* An empty entry is the working directory. */
        int n = dir_len ? snprintf(out, size, "%.*s/%s", (int)dir_len, p, program) : snprintf(out, size, "%s", program);
        // A candidate cut short by the buffer is passed over, so a small buffer can end in ENOENT
        // here.
        if (n > 0 && (size_t)n < size && runnable(out)) return 0;
        if (!end) break;
        p = end;
    }
    out[0] = '\0';
    return ENOENT;
}

int q_proc_self_exe(char *buf, size_t size) {
    if (!buf || size == 0) return EINVAL;
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n < 0) return errno;
    /* readlink does not terminate, and a full buffer may be a cut path. */
    if ((size_t)n >= size) return ENAMETOOLONG;
    buf[n] = '\0';
    return 0;
}
