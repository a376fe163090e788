/* Linux stand-ins for the process interfaces the child-process helpers were
 * designed on: starting a program from an argument vector (posix_spawnp, so
 * no shell ever sees the arguments) with exactly three descriptors, an own
 * process group in place of a job object, waiting with a time limit through
 * a process descriptor (poll, no busy loop), and the executable's own path
 * and the host name.
 *
 * A process group stops everything the child starts, except descendants
 * that leave the group themselves (setsid, setpgid): they outlive a stop. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* What a child's standard stream is, besides a descriptor of the parent. */
#define Q_PROC_INHERIT (-1) /* the parent's own stream */
#define Q_PROC_DEVNULL (-2) /* /dev/null (the parent's own stream when it cannot be opened) */

/* Starts argv[0] (searched on PATH when it has no slash) with argv, giving it
 * in_fd, out_fd and err_fd as descriptors 0, 1 and 2 and no other; SIGPIPE
 * has its default action and no signal is blocked in the child. With
 * new_group the child leads a process group of its own (q_proc_kill stops it
 * with its descendants). 0 with *pid set, or an errno value (ENOENT for a
 * missing program). argv must not be NULL and ends with NULL. */
int q_proc_spawn(pid_t *pid, char *const argv[], int in_fd, int out_fd, int err_fd, int new_group);

/* pipe2 with close-on-exec on both ends; 0 or -1 with errno set. */
int q_proc_pipe(int fds[2]);

/* A descriptor that becomes readable when pid exits (close it with close),
 * or -1 when the kernel offers none: then waits poll every 50 ms. */
int q_proc_handle(pid_t pid);

/* Waits for pid without limit and reaps it: its exit code, or -1 when it
 * died by a signal or cannot be waited for. */
int q_proc_wait(pid_t pid);

/* Waits at most timeout_ms (negative: no limit) for pid, through handle when
 * it is not -1. 1 with *code set (exit code or -1) once reaped, 0 still
 * running, -1 when pid cannot be waited for. */
int q_proc_wait_for(pid_t pid, int handle, int timeout_ms, int *code);

/* SIGKILL to pid, and first to its whole group when group is set (the pid
 * must lead one and not be reaped yet). */
void q_proc_kill(pid_t pid, int group);

/* Monotonic milliseconds. */
int64_t q_proc_now_ms(void);

/* The full path of program as posix_spawnp would find it (an executable
 * regular file). 0 with out filled, or an errno value (ENOENT, ENAMETOOLONG). */
int q_proc_find_program(const char *program, char *out, size_t size);

/* The running executable's full path from /proc/self/exe. 0 with buf filled,
 * or an errno value (ENAMETOOLONG when it does not fit). */
int q_proc_self_exe(char *buf, size_t size);
