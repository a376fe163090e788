/*
 * Builds, grows, copies and frees counted byte strings, and moves them to and from files. Appends
 * land at data + written, while room is judged against length, so the two counts must change
 * together with the buffer. New strings come from new_qstr, whose zeroed buffer supplies the
 * terminator, except where a heap text is wrapped in place. The printf-style functions measure the
 * text, make room, then format it. The write_and_fit functions apply the same scheme to a bare
 * buffer whose size and count the caller holds. Strings carry no lock, so threads sharing one must
 * serialise access themselves.
 */
#include "q_str.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The buffer has one byte more than length records: new_qstr(10) allocates 11 zeroed bytes and
// sets length to 10. written starts at 0.
Q_STR *new_qstr(size_t size) {
    if (size == SIZE_MAX) {
        q_log(LOG_ERR, "new_qstr: size %zu would wrap the terminator allocation", size);
        return nullptr;
    }
    Q_STR *str = nullptr;
    q_calloc(str, Q_STR, 1);
    if (!str) return nullptr;
    // Size 0 succeeds with data left NULL, so a non-NULL result does not prove that a buffer
    // exists. qstrcat_ex can still grow such a string, but qstrdup and empty_qstr refuse it.
    if (size == 0) return str;
    q_calloc(str->data, char, size + 1);
    if (!str->data) {
        free(str);
        return nullptr;
    }
    str->length = size;
    return str;
}

// Clearing the caller's pointer makes a second call fail the check instead of freeing the same
// memory twice. Other copies of the pointer are left dangling.
int _free_qstr(Q_STR **ptr) {
    q_assert(ptr && (*ptr), return FALSE);
    free((*ptr)->data);
    free(*ptr);
    *ptr = nullptr;
    return TRUE;
}

int free_qstr_quiet(Q_STR **ptr) {
    if (*ptr) {
        free((*ptr)->data);
        free(*ptr);
        *ptr = nullptr;
    }
    return TRUE;
}

// Takes the string itself, not its address, so the container's own pointer is not cleared and must
// be dropped after the call.
void free_qstr_cb(void *item) {
    Q_STR *str = (Q_STR *)item;
    if (!str) return;
    free(str->data);
    free(str);
}

void free_qstr_cb_quiet(void *item) { free_qstr_cb(item); }

int empty_qstr(Q_STR *qstr) {
    q_assert(qstr, return FALSE);
    q_assert(qstr->data, return FALSE);
    // Wipes length bytes rather than just written, so leftovers beyond the current text go too.
    // The buffer keeps its size for reuse.
    memset(qstr->data, 0, qstr->length);
    qstr->written = 0;
    return TRUE;
}

int resize_qstr(Q_STR *qstr, size_t size) {
    q_assert(qstr, return FALSE);
    if (size == 0) {
        q_free(qstr->data);
        qstr->length = 0;
        qstr->written = 0;
        return TRUE;
    }
    if (qstr->data) {
        errno = 0;
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // valid, and qstr->data must still point to it.
        char *grown = (char *)realloc(qstr->data, size);
        if (!grown) {
            q_log_realloc_failure(qstr->data, char, size);
            return FALSE;
        }
        // realloc leaves the added bytes undefined. Growing from 8 to 20 zeroes bytes 8 to 19;
        // shrinking zeroes nothing and adds no terminator.
        if (size > qstr->length) memset(grown + qstr->length, 0, size - qstr->length);
        qstr->data = grown;
    } else {
        q_calloc(qstr->data, char, size);
        if (!qstr->data) return FALSE;
    }
    qstr->length = size;
    return TRUE;
}

int char_to_qstr_ex(const char *from, size_t len, Q_STR **to) {
    q_assert(to, return FALSE);
    // The caller must start with *to set to NULL. Overwriting a live string here would lose its
    // only known pointer.
    if (*to) {
        /* The bytes may be secrets and need not be terminated: name them by
         * address and size only. */
        q_log(LOG_ERR,
              "destination Q_STR **str is not NULL (%p), it contain %zu bytes at %p. You must provide an empty "
              "destination.",
              (void *)*to, (*to)->written, (void *)(*to)->data);
        q_log(LOG_ERR, "Data to copy: %zu bytes at %p", len, (const void *)from);
        return FALSE;
    }
    // len + 1 would wrap to 0 here and yield a string without buffer. One less, SIZE_MAX - 1, is
    // turned away by new_qstr itself.
    if (len == SIZE_MAX) return FALSE;
    *to = new_qstr(len + 1);
    q_assert(to && (*to), return FALSE);
    if (!(*to)->data) {
        q_log(LOG_DEBUG, "if( !(%s) ) assert at line %d of %s", "(*to)->data", __LINE__, __FILE__);
        free(*to);
        *to = nullptr;
        return FALSE;
    }
    // No terminator is written: for "abc", length is 4 and written 3, and data[3] is still zero
    // from the allocation. Zero bytes inside the input are kept, since len sets the count.
    if (len) memcpy((*to)->data, from, len);
    (*to)->written = len;
    return TRUE;
}

Q_STR *char_to_qstr(const char *src) {
    q_assert(src, return nullptr);
    Q_STR *str = nullptr;
    // The result can be ignored because str stays NULL on failure, which is what the caller then
    // gets.
    char_to_qstr_ex(src, strlen(src), &str);
    return str;
}

// src must come from malloc or its relatives, since the string later passes it to free or realloc.
// After success the caller must not free it.
Q_STR *char_to_qstr_nocopy(char *src) {
    q_assert(src, return nullptr);
    Q_STR *to = nullptr;
    q_calloc(to, Q_STR, 1);
    q_assert(to, return nullptr);
    to->data = src;
    to->written = strlen(src);
    to->length = to->written + 1;
    return to;
}

Q_STR *qstrdup(const Q_STR *str) {
    q_assert(str, return nullptr);
    q_assert(str->data, return nullptr);
    // The copy keeps the capacity, not just the text: with length 16 and written 3, it gets length
    // 16 but only 3 bytes are copied, the rest staying zero.
    Q_STR *copy = new_qstr(str->length);
    if (!copy) {
        q_log(LOG_ERR, "Error duplicating Q_STR %p", (const void *)str);
        return nullptr;
    }
    if (!copy->data) {
        q_log(LOG_ERR, "Error duplicating Q_STR %p -> data", (const void *)str);
        free(copy);
        return nullptr;
    }
    memcpy(copy->data, str->data, str->written);
    copy->written = str->written;
    return copy;
}

Q_STR *file_to_qstr(const char *filename) {
    if (!filename) {
        q_log(LOG_DEBUG, "if( !(%s) ) assert at line %d of %s", "filename", __LINE__, __FILE__);
        q_log(LOG_ERR, "Unable to make a string from NULL filename");
        return nullptr;
    }
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        q_log(LOG_ERR, "Unable to open %s for reading. Errno: %s", filename, strerror(errno));
        return nullptr;
    }
    struct stat st;
    // Measuring the open descriptor rather than the name ensures that the size belongs to the file
    // being read, even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        q_log(LOG_ERR, "Couldn't stat %s. Errno: %s", filename, strerror(errno));
        close(fd);
        return nullptr;
    }
    /* Compare the whole 64-bit size: a 32-bit count would silently wrap. */
    long long size = (long long)st.st_size;
    if (size < 0 || size >= 0x80000000LL) {
        q_log(LOG_ERR, "file size >= 2GB is not possible yet. %s is %lld oct", filename, size);
        close(fd);
        return nullptr;
    }
    q_log(LOG_DEBUG, "%s file size is: %lld", filename, size);
    // From here the stream owns fd: fclose closes both, so close(fd) is right only on the paths
    // before this succeeds.
    FILE *in = fdopen(fd, "rb");
    if (!in) {
        q_log(LOG_ERR, "fdopen failed on %s (fd=%d)", filename, fd);
        close(fd);
        return nullptr;
    }
    // The extra byte keeps written below length even when the whole file is read: 100 bytes give
    // length 101 and written 100.
    Q_STR *str = new_qstr((size_t)size + 1);
    if (!str) {
        q_log(LOG_DEBUG, "if( !(%s) ) assert at line %d of %s", "tmpstr", __LINE__, __FILE__);
        fclose(in);
        q_log(LOG_ERR, "Unable to get a new qstr of %lld octets", size + 1);
        return nullptr;
    }
    // An empty file is a success with written 0. It must leave before the read, where a count of 0
    // is treated as a failure.
    if (size == 0) {
        fclose(in);
        return str;
    }
    size_t got = fread(str->data, 1, (size_t)size, in);
    if (ferror(in)) {
        q_log(LOG_ERR, "There were some errors when reading %s", filename);
        free_qstr_quiet(&str);
        fclose(in);
        return nullptr;
    }
    if (got == 0) {
        q_log(LOG_ERR, "Couldn't read %s, fread return 0", filename);
        free_qstr_quiet(&str);
        fclose(in);
        return nullptr;
    }
    /* A file that shrank while read keeps only the bytes actually read. */
    str->written = got;
    fclose(in);
    return str;
}

int qstr_to_fd(const Q_STR *str, FILE *out, int flag) {
    (void)flag;
    q_assert(out, return FALSE);
    q_assert(str, return FALSE);
    // An empty string skips fwrite, so it may have no buffer at all. The bytes may still sit in
    // the stream's buffer on return; flushing is left to the caller.
    size_t put = str->written ? fwrite(str->data, 1, str->written, out) : 0;
    if (put != str->written) {
        q_log(LOG_ERR, "Couldn't write file, fwrite %zu of %zu octets", put, str->written);
        return FALSE;
    }
    // The stream's error flag is sticky, so an error from an earlier write to out also gives FALSE
    // here.
    if (ferror(out)) {
        q_log(LOG_ERR, "There were some errors when writing to %d", fileno(out));
        return FALSE;
    }
    return TRUE;
}

int qstr_to_file(const Q_STR *str, const char *filename) {
    q_assert(str, return FALSE);
    q_assert(filename, return FALSE);
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        q_log(LOG_ERR, "Couldn't open %s for writing (0600). Errno: %s", filename, strerror(errno));
        return FALSE;
    }
    FILE *out = fdopen(fd, "wb");
    if (!out) {
        q_log(LOG_ERR, "fdopen failed for %s (fd=%d). Errno: %s", filename, fd, strerror(errno));
        close(fd);
        return FALSE;
    }
    // The result is held rather than returned at once, so that the stream is flushed and closed
    // even after a failed write. Later steps can only turn ok to FALSE.
    int ok = qstr_to_fd(str, out, 1);
    /* A full disk shows only at flush or close: both are part of the write. */
    if (fflush(out) != 0) {
        q_log(LOG_ERR, "There were some errors when writing to %d", fd);
        ok = FALSE;
    }
    if (fclose(out) != 0) {
        q_log(LOG_ERR, "Couldn't close %s. Errno: %s", filename, strerror(errno));
        ok = FALSE;
    }
    q_log(LOG_DEBUG, "%s file size is: %lld", filename, (long long)str->written);
    return ok;
}

Q_STR *qstrcat_ex(Q_STR **dest, const void *src, size_t len, int resize_allowed) {
    q_assert(src, return nullptr);
    q_assert(dest, return nullptr);
    // Keeps len + 1 at or below SIZE_MAX - 1, which new_qstr accepts, and stops the subtraction in
    // the next overflow check from wrapping.
    if (len > SIZE_MAX - 2) {
        q_log(LOG_ERR, "size too large in qstrcat_ex: %zu", len);
        return nullptr;
    }
    if (!*dest) {
        if (!resize_allowed) {
            q_log(LOG_ERR, "%p to %p: not enough space. Resize forbidden. %zu needed, destination is NULL", src,
                  (void *)nullptr, len + 1);
            return nullptr;
        }
        *dest = new_qstr(len + 1);
        if (!*dest) {
            q_log(LOG_ERR, "could not allocate new Q_STR of size %zu", len + 1);
            return nullptr;
        }
    }
    Q_STR *d = *dest;
    if (d->written > SIZE_MAX - len - 1) {
        q_log(LOG_ERR, "integer overflow in qstrcat_ex size calculation");
        return nullptr;
    }
    // Counts the terminator: with 5 bytes written and 3 to add, needed is 9. Growth is to exactly
    // that size, so many small appends may each reallocate.
    size_t needed = d->written + len + 1;
    if (d->length < needed) {
        if (!resize_allowed) {
            q_log(LOG_ERR, "%p to %p: not enough space. Resize forbidden. %zu needed, %zu available", src, (void *)d,
                  needed, d->length);
            return nullptr;
        }
        errno = 0;
        char *grown = (char *)realloc(d->data, needed);
        if (!grown) {
            /* The destination stays as it was: a failed grow loses nothing. */
            q_log_realloc_failure((*dest)->data, char, needed);
            return nullptr;
        }
        // Clears from the end of the text, not from the old length, so this also covers a string
        // that had no buffer, where written is 0.
        memset(grown + d->written, 0, needed - d->written);
        d->data = grown;
        d->length = needed;
    }
    if (len) memcpy(d->data + d->written, src, len);
    d->written += len;
    d->data[d->written] = 0;
    return d;
}

Q_STR *qstrcat_bytes_ex(Q_STR **dest, const void *src, size_t len) {
    q_assert(dest, return nullptr);
    if (len == 0) {
        q_log(LOG_ERR, "Could not copy 0 or less (%zu) octet!", len);
        return nullptr;
    }
    return qstrcat_ex(dest, src, len, 1);
}

// size and written belong to the caller and must describe *dest between calls. With 5 written, 3
// to add and margin 8, needed is 9 and a grown buffer gets 17 bytes.
int write_and_fit_ex(char **dest, size_t *size, size_t *written, const char *src, size_t len, size_t margin) {
    if (!dest || !size || !written || (!src && len)) return FALSE;
    if (*written > SIZE_MAX - len - 1) return FALSE;
    size_t needed = *written + len + 1;
    if (needed > SIZE_MAX - margin) return FALSE;
    size_t new_size = needed + margin;
    // Grows even when needed equals the size, so at least one byte stays free beyond the
    // terminator.
    if (needed >= *size || !*dest) {
        // A NULL buffer makes any old counts meaningless. Resetting them puts the copy at offset 0
        // and lets the memset below clear the whole new block.
        if (!*dest) {
            *written = 0;
            *size = 0;
        }
        errno = 0;
        char *grown = (char *)realloc(*dest, new_size);
        if (!grown) {
            q_log_realloc_failure((*dest), char, new_size);
            q_log(LOG_ERR, "reallocation error !!!!");
            return FALSE;
        }
        memset(grown + *size, 0, new_size - *size);
        *dest = grown;
        *size = new_size;
    }
    if (len) memcpy(*dest + *written, src, len);
    *written += len;
    (*dest)[*written] = 0;
    return TRUE;
}

int write_and_fit(char **dest, size_t *size, size_t *written, const char *src, size_t len, size_t margin) {
    if (len == 0) return TRUE;
    return write_and_fit_ex(dest, size, written, src, len, margin);
}

int write_and_fit_str(char **dest, size_t *size, size_t *written, const char *src) {
    if (!src || !src[0]) return TRUE;
    return write_and_fit_ex(dest, size, written, src, strlen(src), 8);
}

Q_STR *qstrvprintf_ex(Q_STR **dest, const char *format, va_list args) {
    q_assert(format, return nullptr);
    q_assert(dest, return nullptr);
    // Measures without the terminator: "%d" with 1234 gives 4, so need is 5. args is read again by
    // vsnprintf below, so this call must leave the list usable.
    int n = q_vformat_length(format, args);
    if (n < 0) {
        q_log(LOG_ERR, "there was an error while computing the new size according to format \"%s\" for Q_STR %p",
              format, (void *)*dest);
        return nullptr;
    }
    size_t need = (size_t)n + 1;
    if (*dest) {
        if ((*dest)->length < need && !resize_qstr(*dest, need)) {
            q_log(LOG_ERR, "could not resize Q_STR %p to size %zu", (void *)*dest, need);
            return nullptr;
        }
    } else {
        *dest = new_qstr(need);
        if (!*dest) {
            q_log(LOG_ERR, "could not allocate Q_STR of size %zu", need);
            return nullptr;
        }
    }
    // Overwrites from the start; a shorter text leaves old bytes after its zero. No argument may
    // point into this string's own buffer, which resizing can move and formatting overwrites.
    vsnprintf((*dest)->data, need, format, args);
    (*dest)->written = (size_t)n;
    return *dest;
}

Q_STR *qstrvprintf_cat_ex(Q_STR **dest, const char *format, va_list args) {
    q_assert(format, return nullptr);
    q_assert(dest, return nullptr);
    int n = q_vformat_length(format, args);
    if (n < 0) {
        q_log(LOG_ERR, "vsnprintf size estimation failed for format \"%s\"", format);
        return nullptr;
    }
    if (!*dest) {
        *dest = new_qstr((size_t)n + 1);
        if (!*dest) return nullptr;
    }
    Q_STR *d = *dest;
    if (d->written > SIZE_MAX - (size_t)n - 1) {
        q_log(LOG_ERR, "integer overflow computing total_needed in qstrprintf_cat_ex");
        return nullptr;
    }
    // With 5 bytes in use and 3 formatted, total is 9. resize_qstr leaves written alone, so the
    // offset for the new text remains valid after the buffer moves.
    size_t total = d->written + (size_t)n + 1;
    if (d->length < total && !resize_qstr(d, total)) {
        q_log(LOG_ERR, "could not resize Q_STR %p to size %zu", (void *)d, total);
        return nullptr;
    }
    // Starts on the old terminator, so the texts join without a gap. If this fails, written is
    // unchanged and a string created above stays in *dest for the caller to free.
    int put = vsnprintf(d->data + d->written, (size_t)n + 1, format, args);
    if (put < 0) {
        q_log(LOG_ERR, "vsnprintf failed while writing at offset %zu in Q_STR %p", d->written, (void *)d);
        return nullptr;
    }
    d->written += (size_t)put;
    d->data[d->written] = 0;
    return d;
}

Q_STR *qstrprintf_ex(Q_STR **dest, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Q_STR *r = qstrvprintf_ex(dest, format, args);
    va_end(args);
    return r;
}

// The returned pointer is the same string as *dest, not a second one to free.
Q_STR *qstrprintf_cat_ex(Q_STR **dest, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Q_STR *r = qstrvprintf_cat_ex(dest, format, args);
    va_end(args);
    return r;
}
