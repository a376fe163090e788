/* Child processes and shell helpers: detached starts, starts that wait
 * (optionally cancellable), a child with one pipe to its standard input or
 * from its standard output, runs that capture a child's output under a time
 * and a size limit and stop it with everything it started, a command through
 * the shell, opening a path with the desktop's default program, and a few
 * process facts.
 *
 * Programs start from an argument vector (no shell sees the arguments); a
 * command line of at most 32,767 characters is still built with the quoting
 * convention below, for that limit and for messages. Children get only their
 * three standard streams. A capture's child leads its own process group:
 * a descendant that leaves it (setsid) outlives a time-out. */
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "q_log.h"
#include "q_str.h"

#define Q_CMDLINE_MAX 32767  /* characters of a command line */
#define Q_CMDLINE_SIZE 32768 /* bytes of a command-line buffer */

/* Capture flags. */
#define Q_CAPTURE_TIMED_OUT 1 /* the child was stopped at the time limit */
#define Q_CAPTURE_TRUNCATED 2 /* output was cut at the byte limit */

/* Modes of a Q_SPAWN_PIPE. */
#define Q_SPAWN_PIPE_WRITE 0 /* the parent writes to the child's standard input */
#define Q_SPAWN_PIPE_READ 1  /* the parent reads the child's standard output */

typedef struct Q_SPAWN_PIPE {
    int fd;            /* the parent's end of the pipe, -1 once closed */
    pid_t pid;         /* the child */
    int mode;          /* Q_SPAWN_PIPE_WRITE or Q_SPAWN_PIPE_READ */
    char program[256]; /* the program text as passed, cut to 255 characters */
} Q_SPAWN_PIPE;

/* Appends arg to the command line in cmdline (a buffer of Q_CMDLINE_SIZE bytes holding *len characters): a space
 * when the line is not empty, then arg in double quotes with backslashes doubled before a quote or the end and each
 * quote escaped. FALSE (line unchanged) for a NULL argument or when the line would exceed Q_CMDLINE_MAX. */
int quote_win_arg(char *cmdline, size_t *len, const char *arg);

/* Starts program with args (NULL-terminated, after the program; NULL: none) in a session of its own, its streams on
 * /dev/null, and does not wait for it. TRUE when started; FALSE (logged) for a NULL or missing program, a line over
 * the limit, or a failed start. */
int q_spawn_detached(const char *program, const char *const args[]);
/* Starts program with args and waits for it; with cancel (may be NULL) it looks every 100 ms and stops the child
 * once *cancel is not 0 (read atomically; another thread may set it). TRUE when it exited with code 0; *exit_code
 * (may be NULL) is its code, -1 when stopped, killed by a signal or not started. */
int q_spawn_wait_cancel(const char *program, const char *const args[], int *exit_code, const int *cancel);
/* q_spawn_wait_cancel without a cancel flag. */
int q_spawn_wait(const char *program, const char *const args[], int *exit_code);

/* Starts program with args and one pipe in mode: WRITE gives the child the pipe as standard input and out_path (may
 * be NULL: the parent's streams) as standard output and error; READ gives it the pipe as standard output, /dev/null
 * as input and out_path (or the parent's) as standard error. NULL (logged) for a NULL program, a line over the limit,
 * no pipe or a failed start. Close it with q_spawn_pipe_close. */
[[nodiscard]] Q_SPAWN_PIPE *_q_spawn_pipe_start(const char *program, const char *const args[], const char *out_path,
                                                int mode);
/* _q_spawn_pipe_start in mode WRITE. */
[[nodiscard]] Q_SPAWN_PIPE *q_spawn_pipe_open(const char *program, const char *const args[], const char *out_path);
/* _q_spawn_pipe_start in mode READ. */
[[nodiscard]] Q_SPAWN_PIPE *q_spawn_pipe_open_read(const char *program, const char *const args[], const char *out_path);
/* Reads up to len bytes: the count (fewer once the child's output ends; 0 for len 0); -1 (logged) for a NULL pipe, a
 * pipe in mode WRITE, a NULL buffer with len, or a read error. */
ssize_t q_spawn_pipe_read(Q_SPAWN_PIPE *pipe, void *buf, size_t len);
/* Writes all len bytes; TRUE (also for len 0); FALSE (logged) for a NULL pipe, a pipe in mode READ, NULL data with
 * len, or a child that stopped reading (no SIGPIPE is raised). */
int q_spawn_pipe_write(Q_SPAWN_PIPE *pipe, const void *data, size_t len);
/* Closes the pipe and waits for the child (with terminate: stops it first, result FALSE); frees the record and sets
 * *pipe to NULL. TRUE when the child exited with code 0; *exit_code (may be NULL) as q_spawn_wait. FALSE for a NULL
 * pipe. */
int q_spawn_pipe_close(Q_SPAWN_PIPE **pipe, int terminate, int *exit_code);

/* Runs argv (argv[0] the program, NULL-terminated; no shell) with /dev/null as input and both output streams into
 * *out, stopping it and its process group after timeout_ms (<= 0: no limit) and keeping at most max_bytes (0: no
 * limit). label and display name it in messages. Outputs are set first (out NULL, exit code -1, flags 0) and each
 * may be NULL; *out belongs to the caller. TRUE exactly when the child exited with code 0 before the limit. */
int _q_capture_run(const char *label, const char *display, char *const argv[], int timeout_ms, size_t max_bytes,
                   Q_STR **out, int *exit_code, int *flags);
/* _q_capture_run of program with args (their command line must fit Q_CMDLINE_MAX). The way to run anything that
 * holds outside input. */
int q_spawn_capture(const char *program, const char *const args[], int timeout_ms, size_t max_bytes, Q_STR **out,
                    int *exit_code, int *flags);
/* _q_capture_run of /bin/sh -c command. The shell interprets the text: fixed commands only, never text holding
 * outside input (pass such values as q_spawn_capture arguments). FALSE for a NULL command or one over the limit. */
int q_shell_capture(const char *command, int timeout_ms, size_t max_bytes, Q_STR **out, int *exit_code, int *flags);
/* Runs cmd through /bin/sh (popen) and joins its output lines without their line feeds into *out (may be NULL);
 * *exit_status (may be NULL) is its exit code, -1 when killed by a signal. Fixed commands only, as q_shell_capture.
 * TRUE when it ran; FALSE (logged) for a NULL cmd, read_buf_size below 2 or above 65,536, or a failed start or
 * close. */
int q_popen(const char *cmd, size_t read_buf_size, Q_STR **out, int *exit_status);
/* Opens path or address with the desktop's default program (xdg-open, given the text as one argument, no shell);
 * TRUE when it accepted it. FALSE (logged) for NULL, empty text or text starting with "-". The caller checks what it
 * opens (links through url_parse). */
int q_open_with_default(const char *path);

/* Logs every environment entry as "env: NAME=***" at level (values may hold tokens and passwords); FALSE when the
 * environment cannot be read. */
int log_environment(int level);
/* TRUE with the host name in buf (cut to size - 1); FALSE with "Unknown_Host_Name" when it cannot be read, or for a
 * NULL buffer or size 0. */
int get_computer_name(char *buf, size_t size);
/* TRUE when path is a regular file that opens for reading (directories and devices do not count); FALSE for NULL. */
int file_exists(const char *path);
/* A new copy of the running executable's directory (the caller frees it); NULL when its path cannot be read. */
[[nodiscard]] char *get_exe_dir(void);
/* A new copy of the running executable's file name (the caller frees it); NULL when its path cannot be read. */
[[nodiscard]] char *get_exe_name(void);
/* The extension of path's last component with its dot (".gz" of "x.tar.gz"), or the end of path when it has none;
 * a leading dot is no extension. "" (logged) for NULL. */
const char *q_get_file_extension(const char *path);
/* Prints the formatted message (cut to 1023 bytes) to standard error and ends the process with status 1. */
[[noreturn]] void fatal_exit(const char *format, ...) Q_PRINTF_FMT(1, 2);
/* Writes the character arguments (ints) up to the argument 0, then a terminating zero. The caller's buffer must hold
 * them all and the zero; a NULL buffer writes nothing. */
void chars_to_str(char *buf, ...);
