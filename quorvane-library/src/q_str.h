/* Q_STR: a growable byte string that always ends in a zero byte.
 * Invariant while data is set: written < length and data[written] == 0. */
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "q_log.h"

typedef struct Q_STR {
    char *data;
    size_t length;  /* usable buffer size */
    size_t written; /* bytes in use */
} Q_STR;

/* A string with a zeroed buffer of size + 1 bytes (none for 0); NULL when memory runs out or size is SIZE_MAX. */
Q_STR *new_qstr(size_t size);
/* Frees the string and sets *ptr to NULL; FALSE (logged) for a NULL address or string. */
int _free_qstr(Q_STR **ptr);
/* Frees *ptr when set and clears it; always TRUE; ptr itself must not be NULL. */
int free_qstr_quiet(Q_STR **ptr);
/* List and table destructor: frees a Q_STR; NULL is ignored. */
void free_qstr_cb(void *item);
/* The same as free_qstr_cb; NULL is ignored. */
void free_qstr_cb_quiet(void *item);
/* Zeroes the buffer and the count; FALSE for a NULL string or one without buffer. */
int empty_qstr(Q_STR *qstr);
/* Sets the buffer to size bytes (0 frees it); FALSE for NULL or no memory, the string unchanged. The count is not
 * cut: a non-zero size must stay above written. */
int resize_qstr(Q_STR *qstr, size_t size);

/* *to = a new copy of len bytes (from may be NULL only for 0); FALSE when to is NULL, *to is set or no memory. */
int char_to_qstr_ex(const char *from, size_t len, Q_STR **to);
/* A new copy of the C text; NULL for a NULL text or no memory. */
Q_STR *char_to_qstr(const char *src);
/* Wraps and takes over the heap text src; NULL for a NULL text or no memory (src then stays the caller's). */
Q_STR *char_to_qstr_nocopy(char *src);
/* A new copy of str; NULL for a NULL string, one without buffer, or no memory. */
Q_STR *qstrdup(const Q_STR *str);

/* The whole file (below 2 GiB) as a new string; NULL (logged) for a NULL name, open, size or read failure. */
Q_STR *file_to_qstr(const char *filename);
/* Writes the bytes to out (flag unused); FALSE for a NULL string or stream, or a write error. */
int qstr_to_fd(const Q_STR *str, FILE *out, int flag);
/* Writes the bytes to a file created or truncated with mode 0600; FALSE for NULL arguments or any I/O error. */
int qstr_to_file(const Q_STR *str, const char *filename);

/* Appends len bytes (NULL *dest: created when resizing is allowed); NULL for NULL src or dest, no room, no memory. */
Q_STR *qstrcat_ex(Q_STR **dest, const void *src, size_t len, int resize_allowed);
/* qstrcat_ex with resizing; NULL also for len 0. */
Q_STR *qstrcat_bytes_ex(Q_STR **dest, const void *src, size_t len);
/* Appends to a heap buffer grown by margin (NULL *dest starts one); FALSE for NULL pointers, overflow, no memory. */
int write_and_fit_ex(char **dest, size_t *size, size_t *written, const char *src, size_t len, size_t margin);
/* write_and_fit_ex that does nothing and returns TRUE for len 0. */
int write_and_fit(char **dest, size_t *size, size_t *written, const char *src, size_t len, size_t margin);
/* Appends a C text with margin 8; TRUE without change for a NULL or empty text. */
int write_and_fit_str(char **dest, size_t *size, size_t *written, const char *src);

/* Sets the content to the formatted text (NULL *dest: created); NULL for NULL format or dest, bad format, no memory. */
Q_STR *qstrprintf_ex(Q_STR **dest, const char *format, ...) Q_PRINTF_FMT(2, 3);
/* Appends the formatted text (NULL *dest: created); NULL for NULL format or dest, bad format, no memory. */
Q_STR *qstrprintf_cat_ex(Q_STR **dest, const char *format, ...) Q_PRINTF_FMT(2, 3);
/* qstrprintf_ex over a va_list; the same failures. */
Q_STR *qstrvprintf_ex(Q_STR **dest, const char *format, va_list args) Q_PRINTF_FMT(2, 0);
/* qstrprintf_cat_ex over a va_list; the same failures. */
Q_STR *qstrvprintf_cat_ex(Q_STR **dest, const char *format, va_list args) Q_PRINTF_FMT(2, 0);

#define free_qstr(ptr) _free_qstr(ptr)
