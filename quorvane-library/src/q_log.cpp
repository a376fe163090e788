/*
 * Writes levelled log messages to a stream or to the platform's event log, and offers a separate
 * mutex-guarded log file type. _q_log filters each message by the threshold and then uses the
 * destination, stream, colour setting and identity kept in file-level variables, which the set_
 * and sysjrnl functions change. The allocating format helpers build the event-log text and can be
 * called on their own. The TS_LOG functions share none of that state except to report their own
 * errors through q_log.
 */
#include "q_log.h"

#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "q_platform_log.h"

namespace {

struct log_level_row {
    const char *name;
    int value;
    const char *event_type;
    const char *colour;
};

// Rows are indexed by level, so their order must match the value column.
const log_level_row LOG_TABLE[] = {
    {"EMERG", 0, "ERROR", "\033[31m"},      {"ALERT", 1, "ERROR", "\033[35m"},
    {"CRITICAL", 2, "ERROR", "\033[31m"},   {"ERR", 3, "ERROR", "\033[31m"},
    {"WARNING", 4, "WARNING", "\033[33m"},  {"NOTICE", 5, "SUCCESS", "\033[32m"},
    {"INFO", 6, "INFORMATION", "\033[36m"}, {"DEBUG", 7, "INFORMATION", "\033[34m"},
    {nullptr, -1, nullptr, nullptr},
};

/* Levels outside 0..7 have no row: they print under this name and colour. */
const char *const UNKNOWN_LEVEL_NAME = "UNKNOWN";
const char *const UNKNOWN_LEVEL_COLOUR = "\033[37m";
const char *const COLOUR_RESET = "\033[0m";

int log_destination = LOG_TO_STDERR;
// While this is null, _q_log writes to stderr, whatever stream destination is set.
FILE *log_stream = nullptr;
// Non-zero only for a stream opened by set_log_file; it decides whether replacing the stream also
// closes it.
int log_stream_owned = 0;
int log_colours = 0;
char *log_identity = nullptr;

/* Set while the event-log path reports its own allocation failure, so that a
 * failing allocation cannot report itself without end. */
thread_local int reporting_eventlog_failure = 0;

const log_level_row *level_row(int level) {
    if (level < 0 || level > 7) return nullptr;
    return &LOG_TABLE[level];
}

}  // namespace

/* The characters that a command interpreter would treat specially become
 * underscores; the message still never reaches a shell here. */
void q_log_sanitise_event_text(char *msg) {
    for (char *p = msg; *p; p++) {
        switch (*p) {
            case '"':
            case '&':
            case '<':
            case '>':
            case '^':
            case '|':
                *p = '_';
                break;
            default:
                break;
        }
    }
}

namespace {

void write_event(int level, const char *format, va_list args) {
    const log_level_row *row = level_row(level);
    const char *event_type = row ? row->event_type : "INFORMATION";
    char *msg = nullptr;
    // A NULL format produces an empty message, so the event is still sent.
    int len = format ? q_vasprintf(&msg, format, args) : q_asprintf(&msg, "%s", "");
    if (len < 0 || !msg) {
        if (!reporting_eventlog_failure) {
            reporting_eventlog_failure = 1;
            // A fixed text goes straight to the platform call, so this report needs no formatting
            // buffer.
            q_platform_syslog(level, event_type, log_identity, "<log: vasprintf failed>");
            reporting_eventlog_failure = 0;
        }
        free(msg);
        return;
    }
    q_log_sanitise_event_text(msg);
    q_platform_syslog(level, event_type, log_identity, msg);
    free(msg);
}

}  // namespace

int q_log_threshold = LOG_OFF;

const char *q_log_level_name(int level) {
    const log_level_row *row = level_row(level);
    return row ? row->name : nullptr;
}

// The result can point to storage owned by strerror, which a later call may overwrite; copy it if
// it must last.
const char *q_log_errno_text(int err, const char *fallback) {
    if (err == 0) return fallback;
    return strerror(err);
}

void _q_log(int level, const char *file, const char *func, int line, const char *format, ...) {
    // A message at LOG_OFF is dropped even when the threshold has the same value.
    if (level == LOG_OFF) return;
    FILE *out = log_stream ? log_stream : stderr;
    // Lower numbers are more severe: a threshold of 4 lets WARNING (4) and ERR (3) through and
    // drops NOTICE (5).
    if (level > q_log_threshold) return;

    const log_level_row *row = level_row(level);
    const char *prefix = "";
    const char *suffix = "";
    if (log_colours) {
        prefix = row ? row->colour : UNKNOWN_LEVEL_COLOUR;
        suffix = COLOUR_RESET;
    }

    va_list args;
    va_start(args, format);
    if (log_destination == LOG_TO_EVENTLOG) {
        // The event log gets only the message text, with the level and identity passed beside it;
        // time, source position and colour belong to the stream format.
        write_event(level, format, args);
    } else {
        fprintf(out, "%s%s:%jd:%s->%s:%d ", prefix, row ? row->name : UNKNOWN_LEVEL_NAME, (intmax_t)time(nullptr),
                file ? file : "NULL", func ? func : "NULL", line);
        if (format) vfprintf(out, format, args);
        fprintf(out, "%s\n", suffix);
    }
    va_end(args);
    // Flushing after each message means that lines already logged are not lost in the stream's
    // buffer if the process dies.
    fflush(out);
}

// One argument serves two purposes: the three destination values are matched first and leave the
// threshold alone, and any other value becomes the threshold.
void set_log_verbosity(int value) {
    if (value == LOG_TO_FILE || value == LOG_TO_STDERR || value == LOG_TO_EVENTLOG) {
        log_destination = value;
        return;
    }
    q_log_threshold = value;
    // Colours are switched on here when the console supports them; no later call in this module
    // turns them off.
    if (q_platform_console_colours()) log_colours = 1;
}

int get_log_verbosity(void) { return q_log_threshold; }

FILE *get_log_stream(void) { return log_stream; }

int set_log_file(const char *path) {
    q_assert(path, return FALSE);
    /* Open the new file first: when that fails the current stream stays. */
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        q_log(LOG_ERR, "couldn't create %s with 0600 permission", path);
        return FALSE;
    }
    FILE *stream = fdopen(fd, "a");
    if (!stream) {
        // fdopen takes over the descriptor only on success, so here it must be closed by hand.
        close(fd);
        q_log(LOG_ERR, "fdopen returned an invalid file descriptor pointer for %s:%d", path, fd);
        return FALSE;
    }
    // A stream supplied through set_log_file_fd still belongs to its caller and is left open.
    if (log_stream && log_stream_owned) fclose(log_stream);
    log_stream = stream;
    log_stream_owned = 1;
    log_destination = LOG_TO_FILE;
    return TRUE;
}

int set_log_file_fd(FILE *stream) {
    q_assert(stream, return FALSE);
    // Passing the current stream again neither closes it nor changes who owns it; a different
    // stream stays the caller's to close.
    if (stream != log_stream && log_stream && log_stream_owned) fclose(log_stream);
    if (stream != log_stream) log_stream_owned = 0;
    log_stream = stream;
    log_destination = LOG_TO_FILE;
    return TRUE;
}

char *open_sysjrnl(const char *identity) {
    q_assert(identity, return nullptr);
    // Copied before the old identity is freed, so a failed allocation keeps the old one and the
    // current identity may itself be passed in. The returned pointer stays owned by this module
    // and is valid until the next open or close.
    char *copy = strdup(identity);
    if (!copy) return nullptr;
    free(log_identity);
    log_identity = copy;
    return log_identity;
}

void close_sysjrnl(void) {
    free(log_identity);
    log_identity = nullptr;
}

int q_vformat_length(const char *format, va_list args) {
    if (!format) return -1;
    va_list copy;
    va_copy(copy, args);
    // With no buffer and size 0, vsnprintf only returns the length, without the terminating zero.
    // Working on a copy leaves args usable for the caller.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    return n < 0 ? -1 : n;
}

// On success the caller frees *out; on failure *out is not written, so it should be set to NULL
// beforehand if it will be tested.
int q_vasprintf(char **out, const char *format, va_list args) {
    if (!out || !format) return -1;
    /* Measuring consumes a va_list: measure a copy, format the original. */
    int len = q_vformat_length(format, args);
    if (len < 0) return -1;
    char *str = nullptr;
    q_calloc(str, char, (size_t)len + 9);
    if (!str) return -1;
    if (vsnprintf(str, (size_t)len + 1, format, args) < 0) {
        free(str);
        return -1;
    }
    *out = str;
    return len;
}

int q_asprintf(char **out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = q_vasprintf(out, format, args);
    va_end(args);
    return n;
}

// *log must be NULL on entry. An already open log returns -1000, which is non-zero, so callers
// should compare with TRUE rather than test for truth.
int open_safe_logging(TS_LOG **log, const char *pathname, const char *opt) {
    if (!log) {
        q_log(LOG_ERR, "Invalid log pointer (NULL)");
        return FALSE;
    }
    if (*log) {
        if ((*log)->file) {
            q_log(LOG_ERR, "Log file '%s' already open", pathname ? pathname : "NULL");
            return -1000;
        }
        q_log(LOG_ERR, "Log struct already allocated without file");
        return FALSE;
    }
    if (!pathname || !opt) {
        q_log(LOG_ERR, "Invalid pathname or mode (pathname=%s, opt=%s)", pathname ? pathname : "NULL",
              opt ? opt : "NULL");
        return FALSE;
    }
    int flags;
    // Only these four modes are accepted, and the flags must agree with opt because fdopen is
    // given the same string later.
    if (!strcmp(opt, "a")) {
        flags = O_WRONLY | O_APPEND | O_CREAT;
    } else if (!strcmp(opt, "a+")) {
        flags = O_RDWR | O_APPEND | O_CREAT; /* "+" streams need a read-write descriptor */
    } else if (!strcmp(opt, "w")) {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    } else if (!strcmp(opt, "w+")) {
        flags = O_RDWR | O_CREAT | O_TRUNC;
    } else {
        q_log(LOG_ERR, "Unsupported open mode '%s' for pathname '%s'", opt, pathname);
        return FALSE;
    }
    q_calloc(*log, TS_LOG, 1);
    if (!*log) {
        q_log(LOG_ERR, "Failed to allocate TS_LOG structure");
        return FALSE;
    }
    pthread_mutex_init(&(*log)->LOG_MUTEX, nullptr);
    // Puts *log back to NULL, so a failed open can be tried again without meeting the
    // already-allocated check.
    auto undo = [&]() {
        pthread_mutex_destroy(&(*log)->LOG_MUTEX);
        free(*log);
        *log = nullptr;
    };
    int fd = open(pathname, flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        q_log(LOG_ERR, "Failed to open '%s' with 0600 permissions", pathname);
        undo();
        return FALSE;
    }
    (*log)->file = fdopen(fd, opt);
    if (!(*log)->file) {
        q_log(LOG_ERR, "fdopen failed for '%s' (fd=%d, mode='%s')", pathname, fd, opt);
        close(fd);
        undo();
        return FALSE;
    }
    return TRUE;
}

int write_safe_logging(TS_LOG *log, const char *format, ...) {
    if (!log || !log->file || !format) return FALSE;
    char buffer[2048] = {0};
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args); /* longer texts are cut to 2047 bytes */
    va_end(args);
    // The text is formatted before the lock is taken, so other threads wait only for the write and
    // flush. Holding the lock over both keeps messages from mixing.
    pthread_mutex_lock(&log->LOG_MUTEX);
    size_t len = strlen(buffer);
    size_t put = fwrite(buffer, 1, len, log->file);
    int flushed = fflush(log->file);
    pthread_mutex_unlock(&log->LOG_MUTEX);
    // A short write or a failed flush, such as on a full disk, counts as failure although part of
    // the text may be in the file.
    return (put == len && flushed == 0) ? TRUE : FALSE;
}

// No other thread may still be using the log, since the mutex is destroyed and the memory freed.
// The caller's pointer is not cleared and must be set to NULL before it is given to
// open_safe_logging again.
int close_safe_logging(TS_LOG *log) {
    if (!log) return FALSE;
    pthread_mutex_lock(&log->LOG_MUTEX);
    if (log->file) fflush(log->file);
    pthread_mutex_unlock(&log->LOG_MUTEX);
    pthread_mutex_destroy(&log->LOG_MUTEX);
    int ok = TRUE;
    if (log->file && fclose(log->file) != 0) ok = FALSE;
    // Freed even when fclose fails, so a FALSE result must not lead to a second close.
    free(log);
    return ok;
}
