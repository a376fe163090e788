/* Logging: one function, a process-wide threshold and destination, an
 * allocating formatter and a mutex-guarded log file (TS_LOG). */
#pragma once

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h> /* LOG_EMERG .. LOG_DEBUG: the same numbers 0..7 as ours */

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* The library's levels are syslog's numbers; taking them from <syslog.h>
 * avoids two conflicting definitions of LOG_EMERG .. LOG_DEBUG. */
static_assert(LOG_EMERG == 0 && LOG_ALERT == 1 && LOG_CRIT == 2 && LOG_ERR == 3 && LOG_WARNING == 4 &&
                  LOG_NOTICE == 5 && LOG_INFO == 6 && LOG_DEBUG == 7,
              "syslog levels must be 0..7");
#define LOG_CRITICAL LOG_CRIT
#define LOG_OFF (-1)

/* Destination selectors for set_log_verbosity. */
#define LOG_TO_STDERR (-4)
#define LOG_TO_FILE (-3)
#define LOG_TO_EVENTLOG 100

typedef int LOG_LEVEL;

#define Q_PRINTF_FMT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

/* Threshold, read by the q_log macro so a filtered call formats nothing. */
extern int q_log_threshold;

void _q_log(int level, const char *file, const char *func, int line, const char *format, ...) Q_PRINTF_FMT(5, 6);

#define q_log(level, ...)                                                  \
    do {                                                                   \
        int q_log_lvl_ = (level);                                          \
        if (q_log_lvl_ != LOG_OFF && q_log_lvl_ <= q_log_threshold)        \
            _q_log(q_log_lvl_, __FILE__, __func__, __LINE__, __VA_ARGS__); \
    } while (0)

void set_log_verbosity(int value);
int get_log_verbosity(void);
FILE *get_log_stream(void);
int set_log_file(const char *path);
int set_log_file_fd(FILE *stream);
char *open_sysjrnl(const char *identity);
void close_sysjrnl(void);

/* Replaces the six characters " & < > ^ | by underscores, as every event
 * sent to the system log is. */
void q_log_sanitise_event_text(char *msg);

/* Name of a level ("EMERG" .. "DEBUG"), or NULL outside 0..7. */
const char *q_log_level_name(int level);

/* The library's own allocating formatter: glibc already has vasprintf and
 * asprintf, and a global definition would replace libc's for every library
 * in the process. The caller frees *out. Returns the length or -1. */
int q_vasprintf(char **out, const char *format, va_list args) Q_PRINTF_FMT(2, 0);
int q_asprintf(char **out, const char *format, ...) Q_PRINTF_FMT(2, 3);
int q_vformat_length(const char *format, va_list args) Q_PRINTF_FMT(1, 0);

typedef struct TS_LOG {
    pthread_mutex_t LOG_MUTEX;
    FILE *file;
} TS_LOG;

[[nodiscard]] int open_safe_logging(TS_LOG **log, const char *pathname, const char *opt);
int write_safe_logging(TS_LOG *log, const char *format, ...) Q_PRINTF_FMT(2, 3);
int close_safe_logging(TS_LOG *log);

/* The library's conventional failure reports. */

#define q_assert(cond, on_fail)                                                                 \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            q_log(LOG_DEBUG, "if( !(%s) ) assert at line %d of %s", #cond, __LINE__, __FILE__); \
            on_fail;                                                                            \
        }                                                                                       \
    } while (0)

const char *q_log_errno_text(int err, const char *fallback);

/* ptr = zeroed array of count elements of type; logs the calloc message on failure. */
#define q_calloc(ptr, type, count)                                                                         \
    do {                                                                                                   \
        size_t q_cnt_ = (size_t)(count);                                                                   \
        errno = 0;                                                                                         \
        (ptr) = (type *)calloc(q_cnt_, sizeof(type));                                                      \
        if (!(ptr))                                                                                        \
            q_log(LOG_ERR, "( %s *)calloc( %zu , sizeof( %s ) ) %s at line %d of %s", #ptr, q_cnt_, #type, \
                  q_log_errno_text(errno, "malloc error"), __LINE__, __FILE__);                            \
    } while (0)

/* Logs the realloc failure message for target ptr grown to size bytes. */
#define q_log_realloc_failure(ptr, type, size)                                                              \
    q_log(LOG_ERR, "( %s *)realloc( %s * sizeof( %zu ) ) %s at line %d of %s", #ptr, #type, (size_t)(size), \
          q_log_errno_text(errno, "realloc error"), __LINE__, __FILE__)

#define q_free(ptr)                                                                                         \
    do {                                                                                                    \
        if (ptr) {                                                                                          \
            free(ptr);                                                                                      \
            (ptr) = NULL;                                                                                   \
        } else {                                                                                            \
            q_log(LOG_DEBUG, "Free( %s ) already done or NULL at line %d of %s", #ptr, __LINE__, __FILE__); \
        }                                                                                                   \
    } while (0)
