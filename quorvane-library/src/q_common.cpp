/* Child processes and shell helpers over the platform's process layer. */
#include "q_common.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "q_platform_net.h"
#include "q_platform_process.h"

extern char **environ;

namespace {

const size_t CAPTURE_CHUNK = 8192;
const size_t PIPE_IO_MAX = (size_t)1 << 30; /* at most 1 GiB per read or write call */
const char SHELL[] = "/bin/sh";

/* The command line of program and args, for the length limit and messages:
 * 0, 1 when the program itself does not fit, 2 when an argument does not. */
int build_line(char *line, const char *program, const char *const args[]) {
    // The line starts empty and quote_win_arg advances len as it appends, so the words share one
    // running length limit. A NULL args means a program without arguments.
    size_t len = 0;
    line[0] = '\0';
    if (!quote_win_arg(line, &len, program)) return 1;
    for (size_t i = 0; args && args[i]; i++)
        if (!quote_win_arg(line, &len, args[i])) return 2;
    return 0;
}

/* argv for posix_spawn: the prefix words, the program, then args; freed with
 * free. NULL when memory runs out. */
char **make_argv(const char *const prefix[], size_t prefix_count, const char *program, const char *const args[]) {
    size_t n = 0;
    while (args && args[n])
        n++;
    // The two extra slots are for the program and the closing NULL, which calloc has already
    // zeroed.
    char **argv = (char **)calloc(prefix_count + n + 2, sizeof(char *));
    if (!argv) return NULL;
    size_t k = 0;
    // Only pointers are copied, so the strings must outlive the array and freeing the array leaves
    // them alone. The casts fit the type posix_spawn wants.
    for (size_t i = 0; i < prefix_count; i++)
        argv[k++] = (char *)prefix[i];
    argv[k++] = (char *)program;
    for (size_t i = 0; i < n; i++)
        argv[k++] = (char *)args[i];
    return argv;
}

/* A command line in a heap buffer of Q_CMDLINE_SIZE bytes; logs the limit
 * message (fmt with label) when an argument does not fit. NULL otherwise on
 * failure. */
char *checked_line(const char *program, const char *const args[], const char *too_long_label) {
    char *line = (char *)malloc(Q_CMDLINE_SIZE);
    if (!line) return NULL;
    // The callers free this text unread before they start anything: the line serves to enforce the
    // length limit, and the child receives its arguments through argv.
    int rc = build_line(line, program, args);
    if (rc == 0) return line;
    if (rc == 2) q_log(LOG_ERR, "%s: the command line is too long", too_long_label);
    free(line);
    return NULL;
}

// Marking the descriptor as -1 makes a second call harmless and keeps a number that has since been
// reused from being closed.
void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

}  // namespace

// Appends one argument in double quotes, after a space unless it is the first. On failure the line
// is cut back to its old length and *len is untouched, so the earlier arguments stay usable. The
// buffer must hold Q_CMDLINE_MAX + 1 bytes.
int quote_win_arg(char *cmdline, size_t *len, const char *arg) {
    if (!cmdline || !len || !arg || *len > Q_CMDLINE_MAX) return FALSE;
    const size_t start = *len;
    size_t n = start;
    bool fits = true;
    auto put = [&](char c) {
        // Stopping at Q_CMDLINE_MAX keeps that index free for the terminator.
        if (n >= Q_CMDLINE_MAX) {
            fits = false;
            return;
        }
        cmdline[n++] = c;
    };
    if (n > 0) put(' ');
    put('"');
    size_t backslashes = 0;
    for (const char *p = arg; *p && fits; p++) {
        // Backslashes are only counted here, since how many to write depends on the character that
        // follows them.
        if (*p == '\\') {
            backslashes++;
            continue;
        }
        /* Backslashes count only before a quote: there they are doubled and
         * the quote escaped. */
        size_t write = *p == '"' ? 2 * backslashes + 1 : backslashes;
        for (size_t i = 0; i < write && fits; i++)
            put('\\');
        put(*p);
        backslashes = 0;
    }
    // Trailing backslashes stand before the closing quote, so they are doubled too; otherwise the
    // last one would escape that quote.
    for (size_t i = 0; i < 2 * backslashes && fits; i++)
        put('\\');
    put('"');
    if (!fits) {
        cmdline[start] = '\0';
        return FALSE;
    }
    cmdline[n] = '\0';
    *len = n;
    return TRUE;
}

// TRUE means that setsid reported success. How the detached program itself ends is not seen here.
int q_spawn_detached(const char *program, const char *const args[]) {
    q_assert(program, return FALSE);
    char *line = checked_line(program, args, "q_spawn_detached");
    if (!line) return FALSE;
    free(line);
    /* setsid --fork starts the program in a session of its own and returns
     * at once; reaping it leaves no zombie, and no fork or thread of ours
     * runs in this process. A program that cannot be found must fail here,
     * where the caller still hears of it. */
    char resolved[PATH_MAX];
    int err = q_proc_find_program(program, resolved, sizeof resolved);
    if (err != 0) {
        q_log(LOG_ERR, "q_spawn_detached: cannot start %s (%lu)", program, (unsigned long)err);
        return FALSE;
    }
    // "--" ends the options of setsid, so what follows is taken as the program even if it starts
    // with a dash.
    static const char *const prefix[] = {"setsid", "--fork", "--"};
    char **argv = make_argv(prefix, 3, resolved, args);
    if (!argv) return FALSE;
    pid_t pid = 0;
    err = q_proc_spawn(&pid, argv, Q_PROC_DEVNULL, Q_PROC_DEVNULL, Q_PROC_DEVNULL, FALSE);
    free(argv);
    if (err != 0) {
        q_log(LOG_ERR, "q_spawn_detached: cannot start %s (%lu)", program, (unsigned long)err);
        return FALSE;
    }
    // This waits for the short-lived setsid process, not for the program. A result of -1 has no
    // error number of its own and is logged as ECHILD.
    int code = q_proc_wait(pid);
    if (code != 0) {
        q_log(LOG_ERR, "q_spawn_detached: cannot start %s (%lu)", program, (unsigned long)(code < 0 ? ECHILD : code));
        return FALSE;
    }
    return TRUE;
}

// The child shares the parent's three streams. TRUE needs exit code 0; a failed start, a cancel, a
// signal death and a non-zero code are all FALSE, and *exit_code tells some of them apart, staying
// -1 unless the child exited by itself.
int q_spawn_wait_cancel(const char *program, const char *const args[], int *exit_code, const int *cancel) {
    if (exit_code) *exit_code = -1;
    q_assert(program, return FALSE);
    char *line = checked_line(program, args, "q_spawn_wait");
    if (!line) return FALSE;
    free(line);
    char **argv = make_argv(NULL, 0, program, args);
    if (!argv) return FALSE;
    pid_t pid = 0;
    int err = q_proc_spawn(&pid, argv, Q_PROC_INHERIT, Q_PROC_INHERIT, Q_PROC_INHERIT, FALSE);
    free(argv);
    if (err != 0) {
        q_log(LOG_ERR, "q_spawn_wait: cannot start %s (%lu)", program, (unsigned long)err);
        return FALSE;
    }
    int code = -1;
    if (!cancel) {
        code = q_proc_wait(pid);
    } else {
        // A handle of -1 is fine: q_proc_wait_for then looks at intervals instead of sleeping on
        // the descriptor.
        int handle = q_proc_handle(pid);
        for (;;) {
            // The flag is set by another thread, hence the atomic read. It is looked at once per
            // round, so a cancel takes effect within about 100 ms.
            if (__atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0) {
                q_proc_kill(pid, FALSE);
                // The killed child still has to be reaped, or it would remain as a zombie.
                q_proc_wait(pid);
                if (handle >= 0) close(handle);
                q_log(LOG_NOTICE, "q_spawn_wait_cancel: %s stopped", program);
                return FALSE;
            }
            int r = q_proc_wait_for(pid, handle, 100, &code);
            // 1 means reaped with code set; -1 means the child cannot be waited for, and code
            // keeps its -1.
            if (r != 0) break;
        }
        if (handle >= 0) close(handle);
    }
    if (exit_code) *exit_code = code;
    return code == 0;
}

int q_spawn_wait(const char *program, const char *const args[], int *exit_code) {
    return q_spawn_wait_cancel(program, args, exit_code, NULL);
}

// Builds the handle, checks the arguments, makes the pipe and starts the child, undoing the
// earlier steps on a failure. On success the caller owns the handle and must give it to
// q_spawn_pipe_close, which also reaps the child.
Q_SPAWN_PIPE *_q_spawn_pipe_start(const char *program, const char *const args[], const char *out_path, int mode) {
    q_assert(program, return NULL);
    const char *label = mode == Q_SPAWN_PIPE_READ ? "q_spawn_pipe_open_read" : "q_spawn_pipe_open";
    Q_SPAWN_PIPE *sp = NULL;
    q_calloc(sp, Q_SPAWN_PIPE, 1);
    if (!sp) return NULL;
    // 0 is a valid descriptor, so the zeroed field has to be marked as closed.
    sp->fd = -1;
    sp->mode = mode == Q_SPAWN_PIPE_READ ? Q_SPAWN_PIPE_READ : Q_SPAWN_PIPE_WRITE;
    // A copy for later messages, cut to the field's size; the child is started from the full name.
    snprintf(sp->program, sizeof sp->program, "%s", program);
    char *line = checked_line(program, args, label);
    char **argv = line ? make_argv(NULL, 0, program, args) : NULL;
    free(line);
    if (!argv) {
        free(sp);
        return NULL;
    }
    int fds[2];
    if (q_proc_pipe(fds) != 0) {
        q_log(LOG_ERR, "%s: no pipe (%lu)", label, (unsigned long)errno);
        free(argv);
        free(sp);
        return NULL;
    }
    int file = -1;
    if (out_path) {
        file = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        // The child is started even when the file cannot be opened; its output then goes to the
        // parent's own streams.
        if (file < 0) q_log(LOG_ERR, "%s: cannot write %s (%lu)", label, out_path, (unsigned long)errno);
    }
    int out = file >= 0 ? file : Q_PROC_INHERIT;
    int child_end = sp->mode == Q_SPAWN_PIPE_WRITE ? fds[0] : fds[1];
    // A child that is written to sends both output and errors to the file. For one that is read
    // from, output goes into the pipe and only errors go to the file.
    int err = sp->mode == Q_SPAWN_PIPE_WRITE ? q_proc_spawn(&sp->pid, argv, fds[0], out, out, FALSE)
                                             : q_proc_spawn(&sp->pid, argv, Q_PROC_DEVNULL, fds[1], out, FALSE);
    free(argv);
    // The parent must let go of the child's end. Holding the write end, it would never see the end
    // of the output; holding the read end, its writes would not fail once the child is gone.
    close(child_end);
    close_fd(&file);
    sp->fd = sp->mode == Q_SPAWN_PIPE_WRITE ? fds[1] : fds[0];
    if (err != 0) {
        q_log(LOG_ERR, "%s: cannot start %s (%lu)", label, program, (unsigned long)err);
        close_fd(&sp->fd);
        free(sp);
        return NULL;
    }
    /* A write to a child that has exited must fail, not kill this process. */
    if (sp->mode == Q_SPAWN_PIPE_WRITE) q_net_ignore_sigpipe();
    return sp;
}

Q_SPAWN_PIPE *q_spawn_pipe_open(const char *program, const char *const args[], const char *out_path) {
    return _q_spawn_pipe_start(program, args, out_path, Q_SPAWN_PIPE_WRITE);
}

Q_SPAWN_PIPE *q_spawn_pipe_open_read(const char *program, const char *const args[], const char *out_path) {
    return _q_spawn_pipe_start(program, args, out_path, Q_SPAWN_PIPE_READ);
}

// Keeps reading until len bytes have arrived or the output ends, so a short count means the end
// and 0 at a non-zero len means nothing was left. An error gives -1 even if some bytes were
// already stored in buf.
ssize_t q_spawn_pipe_read(Q_SPAWN_PIPE *pipe, void *buf, size_t len) {
    q_assert(pipe, return -1);
    if (pipe->mode != Q_SPAWN_PIPE_READ) {
        q_log(LOG_ERR, "q_spawn_pipe_read: %s was started to be written to", pipe->program);
        return -1;
    }
    if ((!buf && len) || pipe->fd < 0) return -1;
    if (len == 0) return 0;
    // The count is returned as ssize_t, so a larger request could not be reported.
    if (len > (size_t)SSIZE_MAX) len = (size_t)SSIZE_MAX;
    size_t done = 0;
    while (done < len) {
        size_t want = len - done < PIPE_IO_MAX ? len - done : PIPE_IO_MAX;
        ssize_t n = read(pipe->fd, (char *)buf + done, want);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EPIPE) break;
        q_log(LOG_ERR, "q_spawn_pipe_read: reading %s failed (%lu)", pipe->program, (unsigned long)errno);
        return -1;
    }
    return (ssize_t)done;
}

// A pipe may accept only part of a block, so the loop goes on from done. FALSE can follow after
// some of the data has already reached the child.
int q_spawn_pipe_write(Q_SPAWN_PIPE *pipe, const void *data, size_t len) {
    q_assert(pipe, return FALSE);
    if (pipe->mode != Q_SPAWN_PIPE_WRITE) {
        q_log(LOG_ERR, "q_spawn_pipe_write: %s was started to be read from", pipe->program);
        return FALSE;
    }
    if ((!data && len) || pipe->fd < 0) return FALSE;
    size_t done = 0;
    while (done < len) {
        size_t want = len - done < PIPE_IO_MAX ? len - done : PIPE_IO_MAX;
        ssize_t n = write(pipe->fd, (const char *)data + done, want);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        q_log(LOG_ERR, "q_spawn_pipe_write: %s stopped reading (%lu)", pipe->program,
              (unsigned long)(n < 0 ? errno : EIO));
        return FALSE;
    }
    return TRUE;
}

// Reaps the child, frees the handle and clears the caller's pointer, whatever the child's result.
// With terminate the return is FALSE and *exit_code stays -1.
int q_spawn_pipe_close(Q_SPAWN_PIPE **pipe, int terminate, int *exit_code) {
    if (exit_code) *exit_code = -1;
    q_assert(pipe, return FALSE);
    q_assert((*pipe), return FALSE);
    Q_SPAWN_PIPE *sp = *pipe;
    int ok = FALSE;
    if (terminate) {
        q_proc_kill(sp->pid, FALSE);
        close_fd(&sp->fd);
        q_proc_wait(sp->pid);
    } else {
        /* The child sees the end of its input, or a broken output pipe. */
        close_fd(&sp->fd);
        int code = q_proc_wait(sp->pid);
        if (exit_code) *exit_code = code;
        ok = code == 0;
    }
    free(sp);
    *pipe = NULL;
    return ok;
}

// Runs argv with output and errors in one pipe and collects them in three phases: while the child
// runs, what is left after its exit, and a bounded rest after a time-out. Once the child has run,
// *out is handed over even when the result is FALSE, so the caller must free it in both cases.
int _q_capture_run(const char *label, const char *display, char *const argv[], int timeout_ms, size_t max_bytes,
                   Q_STR **out, int *exit_code, int *flags) {
    if (out) *out = NULL;
    if (exit_code) *exit_code = -1;
    if (flags) *flags = 0;
    q_assert(label, return FALSE);
    q_assert(display, return FALSE);
    q_assert(argv && argv[0], return FALSE);
    Q_STR *output = new_qstr(CAPTURE_CHUNK);
    q_assert(output, return FALSE);
    int fds[2];
    if (q_proc_pipe(fds) != 0) {
        q_log(LOG_ERR, "%s: no pipe (%lu)", label, (unsigned long)errno);
        free_qstr_cb(output);
        return FALSE;
    }
    pid_t pid = 0;
    // The child leads its own group so that a time-out can stop what it started as well.
    int err = q_proc_spawn(&pid, argv, Q_PROC_DEVNULL, fds[1], fds[1], TRUE);
    // Without this the parent's own write end would keep the pipe from ever reporting its end.
    close(fds[1]);
    if (err != 0) {
        q_log(LOG_ERR, "%s: cannot start %s (%lu)", label, display, (unsigned long)err);
        close(fds[0]);
        free_qstr_cb(output);
        return FALSE;
    }
    int handle = q_proc_handle(pid);
    const int64_t start = q_proc_now_ms();
    int pipe_fd = fds[0];
    int code = -1, got_flags = 0;
    bool exited = false, timed_out = false;
    char buf[CAPTURE_CHUNK];

    auto append = [&](size_t n) {
        // A max_bytes of 0 means no limit. With 10000, a first chunk of 8192 fits and the next is
        // cut to 1808. Reading goes on after the limit and the surplus is thrown away, since a
        // full pipe would block the child.
        if (max_bytes > 0) {
            size_t room = output->written < max_bytes ? max_bytes - output->written : 0;
            if (n > room) {
                got_flags |= Q_CAPTURE_TRUNCATED;
                n = room;
            }
        }
        if (n > 0 && !qstrcat_ex(&output, buf, n, TRUE)) got_flags |= Q_CAPTURE_TRUNCATED;
    };
    /* Reads what waits in the pipe; false once it has ended. */
    auto read_some = [&]() {
        ssize_t n = read(pipe_fd, buf, sizeof buf);
        if (n > 0) {
            append((size_t)n);
            return true;
        }
        // An interrupted read is no end: true lets the caller poll again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        // pipe_fd becomes -1 here, which is how the loops below know that there is nothing more to
        // poll or read.
        close_fd(&pipe_fd);
        return false;
    };
    auto time_is_up = [&]() { return timeout_ms > 0 && !timed_out && q_proc_now_ms() - start >= timeout_ms; };
    auto stop_all = [&]() {
        /* The group holds everything the child started; once it is gone only
         * what already waits in the pipe is read. */
        q_proc_kill(pid, TRUE);
        timed_out = true;
        got_flags |= Q_CAPTURE_TIMED_OUT;
    };

    /* While the child runs: sleep in poll until output, its exit or the
     * time limit; no busy loop. */
    while (!exited) {
        if (time_is_up()) {
            // The group is killed before its leader is reaped, while the pid still surely belongs
            // to this child.
            stop_all();
            q_proc_wait(pid);
            exited = true;
            break;
        }
        int wait_ms = -1;
        if (timeout_ms > 0) wait_ms = (int)(timeout_ms - (q_proc_now_ms() - start));
        // Without a process descriptor the child's exit does not wake poll, so the sleep is capped
        // at 50 ms.
        if (handle < 0 && (wait_ms < 0 || wait_ms > 50)) wait_ms = 50;
        struct pollfd pfd[2];
        nfds_t n = 0;
        // The pipe, while open, takes slot 0. A child may close its output and run on; then only
        // the handle is watched, or poll just sleeps with no entries.
        if (pipe_fd >= 0) pfd[n++] = {pipe_fd, POLLIN, 0};
        if (handle >= 0) pfd[n++] = {handle, POLLIN, 0};
        int ready = poll(pfd, n, wait_ms);
        // A hang-up counts as an event as well: the read then finds the end and closes the pipe,
        // so that poll does not return at once for ever.
        if (ready > 0 && pipe_fd >= 0 && pfd[0].revents) read_some();
        // A timeout of 0 makes this one non-blocking check that also reaps the child.
        int r = q_proc_wait_for(pid, -1, 0, &code);
        if (r != 0) exited = true; /* reaped, or not ours to wait for */
    }
    /* The child is gone: take what its output already holds, while the
     * time limit still applies. Descendants may keep the pipe open, so stop
     * as soon as nothing waits. */
    while (!timed_out && pipe_fd >= 0) {
        if (time_is_up()) {
            stop_all();
            break;
        }
        struct pollfd p = {pipe_fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !read_some()) break;
    }
    /* After a time-out only what waits now is read: a descendant that left
     * the group could write for ever. */
    int pending = 0;
    if (timed_out && pipe_fd >= 0 && ioctl(pipe_fd, FIONREAD, &pending) != 0) pending = 0;
    while (pending > 0) {
        // Reading no more than the count taken above keeps this loop finite: 10000 waiting bytes
        // are read as at most 8192 and then the rest.
        ssize_t n = read(pipe_fd, buf, (size_t)pending < sizeof buf ? (size_t)pending : sizeof buf);
        if (n <= 0) break;
        append((size_t)n);
        pending -= (int)n;
    }
    close_fd(&pipe_fd);
    if (handle >= 0) close(handle);
    if (timed_out) {
        q_log(LOG_NOTICE, "%s: %s stopped after %d msecs", label, display, timeout_ms);
        // The time-out can strike after the child has exited with a code of its own, so that code
        // is replaced.
        code = -1;
    }
    if (exit_code) *exit_code = code;
    if (flags) *flags = got_flags;
    if (out)
        *out = output;
    else
        free_qstr_cb(output);
    return code == 0 && !timed_out;
}

int q_spawn_capture(const char *program, const char *const args[], int timeout_ms, size_t max_bytes, Q_STR **out,
                    int *exit_code, int *flags) {
    // The results are preset before the first check, so the caller finds defined values on every
    // early return.
    if (out) *out = NULL;
    if (exit_code) *exit_code = -1;
    if (flags) *flags = 0;
    q_assert(program, return FALSE);
    char *line = checked_line(program, args, "q_spawn_capture");
    if (!line) return FALSE;
    free(line);
    char **argv = make_argv(NULL, 0, program, args);
    if (!argv) return FALSE;
    int ok = _q_capture_run("q_spawn_capture", program, argv, timeout_ms, max_bytes, out, exit_code, flags);
    // The array is needed until the run has returned; the strings in it belong to the caller.
    free(argv);
    return ok;
}

int q_shell_capture(const char *command, int timeout_ms, size_t max_bytes, Q_STR **out, int *exit_code, int *flags) {
    if (out) *out = NULL;
    if (exit_code) *exit_code = -1;
    if (flags) *flags = 0;
    q_assert(command, return FALSE);
    static const char *const shell_args[] = {"-c", NULL};
    const char *const args[] = {shell_args[0], command, NULL};
    char *line = (char *)malloc(Q_CMDLINE_SIZE);
    if (!line) return FALSE;
    // Quoting the whole line just measures it against the same limit as the other functions use.
    int rc = build_line(line, SHELL, args);
    free(line);
    if (rc != 0) {
        q_log(LOG_ERR, "q_shell_capture: the command line is too long");
        return FALSE;
    }
    /* The command goes to the shell as one argument, unchanged. */
    char *argv[] = {(char *)SHELL, (char *)"-c", (char *)command, NULL};
    return _q_capture_run("q_shell_capture", command, argv, timeout_ms, max_bytes, out, exit_code, flags);
}

// The return value only tells whether the command could be run and closed; a failing command still
// gives TRUE with its code in *exit_status, or -1 there when a signal ended it.
int q_popen(const char *cmd, size_t read_buf_size, Q_STR **out, int *exit_status) {
    q_assert(cmd, return FALSE);
    if (read_buf_size > (size_t)INT_MAX) {
        q_log(LOG_ERR, "read_buf_size buffer size is too large for fgets (%zu>%d)", read_buf_size, INT_MAX);
        return FALSE;
    }
    if (read_buf_size > 65536) {
        q_log(LOG_ERR, "read_buf_size %zu exceeds safe stack limit", read_buf_size);
        return FALSE;
    }
    /* fgets with room for the terminator alone reads nothing and would loop. */
    if (read_buf_size < 2) {
        q_log(LOG_ERR, "read_buf_size %zu is too small for fgets (at least 2)", read_buf_size);
        return FALSE;
    }
    Q_STR *output = new_qstr(read_buf_size + 1);
    q_assert(output, return FALSE);
    char *line = (char *)malloc(read_buf_size);
    if (!line) {
        free_qstr_cb(output);
        return FALSE;
    }
    // popen gives cmd to the shell for interpretation; "e" sets close-on-exec on the stream.
    FILE *stream = popen(cmd, "re");
    if (!stream) {
        int err = errno;
        q_log(LOG_ERR, "popen( %s ) returned NULL , %s (%d)", cmd, strerror(err), err);
        free(line);
        free_qstr_cb(output);
        return FALSE;
    }
    // A line longer than the buffer arrives in pieces: with a size of 4, "abcdef" and its newline
    // come as "abc", "def" and the newline alone.
    while (fgets(line, (int)read_buf_size, stream)) {
        size_t n = strlen(line);
        // Only the piece that ends a line has a newline to remove.
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        qstrprintf_cat_ex(&output, "%s", line);
    }
    free(line);
    // pclose waits for the shell and reaps it, so the status exists only from here on.
    int status = pclose(stream);
    if (status == -1) {
        int err = errno;
        q_log(LOG_ERR, "pclose( %s ) returned -1 , %s (%d)", cmd, strerror(err), err);
        free_qstr_cb(output);
        return FALSE;
    }
    if (exit_status) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (out)
        *out = output;
    else
        free_qstr_cb(output);
    return TRUE;
}

// Waits for xdg-open itself, so TRUE means it accepted the request.
int q_open_with_default(const char *path) {
    q_assert(path, return FALSE);
    /* The text is one argument to xdg-open and never reaches a shell; a
     * leading "-" would still be read as an option. */
    if (path[0] == '\0' || path[0] == '-') {
        q_log(LOG_ERR, "q_open_with_default: refusing to open \"%s\" (empty or starting with '-')", path);
        return FALSE;
    }
    char *argv[] = {(char *)"xdg-open", (char *)path, NULL};
    pid_t pid = 0;
    int err = q_proc_spawn(&pid, argv, Q_PROC_DEVNULL, Q_PROC_INHERIT, Q_PROC_INHERIT, FALSE);
    if (err != 0) {
        // A start error is logged as a negative number, ENOENT as -2 for instance, while an exit
        // code further down keeps its sign.
        q_log(LOG_ERR, "q_open_with_default: cannot open %s (%ld)", path, (long)-err);
        return FALSE;
    }
    int code = q_proc_wait(pid);
    if (code != 0) {
        q_log(LOG_ERR, "q_open_with_default: cannot open %s (%ld)", path, (long)code);
        return FALSE;
    }
    return TRUE;
}

// Returns TRUE even for an empty environment; FALSE is only for a missing environ array.
int log_environment(int level) {
    if (!environ) return FALSE;
    for (char **entry = environ; *entry; entry++) {
        const char *eq = strchr(*entry, '=');
        /* Values hold tokens and proxy passwords: only names are logged. */
        if (eq)
            q_log(level, "env: %.*s=***", (int)(eq - *entry), *entry);
        else
            q_log(level, "env: %s", *entry);
    }
    return TRUE;
}

// buf ends up as a terminated string in both outcomes. On failure it holds the placeholder name
// cut to size: 8 bytes leave room for "Unknown".
int get_computer_name(char *buf, size_t size) {
    if (!buf || size == 0) return FALSE;
    memset(buf, 0, size);
    // The name is fetched into a scratch buffer, so a failed call leaves no partial name in buf.
    char *tmp = (char *)calloc(size, 1);
    if (tmp && gethostname(tmp, size) == 0) {
        // gethostname need not terminate a name that it had to cut.
        tmp[size - 1] = '\0';
        memcpy(buf, tmp, size);
        free(tmp);
        return TRUE;
    }
    free(tmp);
    snprintf(buf, size, "%s", "Unknown_Host_Name");
    return FALSE;
}

// TRUE needs a regular file that this process may read; directories, devices and unreadable files
// give FALSE.
int file_exists(const char *path) {
    if (!path) return FALSE;
    /* O_NONBLOCK: opening a FIFO without writer must not hang. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FALSE;
    struct stat st;
    // The type is taken from the open descriptor, so it describes the very file that was opened.
    int regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular ? TRUE : FALSE;
}

/* The executable's path, or NULL after printing why. */
static char *exe_path(void) {
    char *path = (char *)malloc(PATH_MAX);
    if (!path) return NULL;
    int err = q_proc_self_exe(path, PATH_MAX);
    if (err != 0) {
        fprintf(stderr, "%s\n", strerror(err));
        free(path);
        return NULL;
    }
    return path;
}

// "/opt/app/tool" gives "/opt/app" and "/tool" gives "/". The caller frees the copy, which is NULL
// when memory runs out.
char *get_exe_dir(void) {
    char *path = exe_path();
    if (!path) return NULL;
    char *slash = strrchr(path, '/');
    if (slash == path)
        slash[1] = '\0'; /* the root directory */
    else if (slash)
        *slash = '\0';
    char *dir = strdup(path);
    free(path);
    return dir;
}

char *get_exe_name(void) {
    char *path = exe_path();
    if (!path) return NULL;
    char *slash = strrchr(path, '/');
    // The name is copied before the buffer it points into is freed. The caller frees the copy.
    char *name = strdup(slash ? slash + 1 : path);
    free(path);
    return name;
}

// The result points into path, dot included, and must not be freed or outlive it. "a.tar.gz" gives
// ".gz"; "name.", ".rc" and "dir/.rc" give the empty string at the end of path.
const char *q_get_file_extension(const char *path) {
    q_assert(path, return "");
    size_t len = strlen(path);
    /* From the last character back to the second: the first, a dot, is never
     * an extension. */
    for (size_t i = len; i-- > 1;) {
        char c = path[i];
        // The first dot or separator from the right settles it, so in "dir.d/file" the slash ends
        // the search before the directory's dot is reached.
        if (c != '.' && c != '/' && c != '\\') continue;
        if (c == '.' && i + 1 < len && path[i - 1] != '/' && path[i - 1] != '\\') return path + i;
        break;
    }
    return path + len;
}

// Text beyond 1023 bytes is cut, and no newline is added. exit runs the registered exit handlers
// before the process ends with status 1.
void fatal_exit(const char *format, ...) {
    char msg[1024] = "";
    if (format) {
        va_list args;
        va_start(args, format);
        vsnprintf(msg, sizeof msg, format, args);
        va_end(args);
    }
    fputs(msg, stderr);
    fflush(stderr);
    exit(1);
}

// The list must end with a 0 argument, and buf needs room for the characters before it plus the
// terminator, as no size is passed.
void chars_to_str(char *buf, ...) {
    if (!buf) return;
    va_list args;
    va_start(args, buf);
    size_t n = 0;
    /* A char argument arrives promoted to int. */
    for (int c = va_arg(args, int); c != 0; c = va_arg(args, int))
        buf[n++] = (char)c;
    buf[n] = '\0';
    va_end(args);
}
