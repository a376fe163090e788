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

Q_STR *new_qstr(size_t size);
int _free_qstr(Q_STR **ptr);
int free_qstr_quiet(Q_STR **ptr);
void free_qstr_cb(void *item);
void free_qstr_cb_quiet(void *item);
int empty_qstr(Q_STR *qstr);
int resize_qstr(Q_STR *qstr, size_t size);

int char_to_qstr_ex(const char *from, size_t len, Q_STR **to);
Q_STR *char_to_qstr(const char *src);
Q_STR *char_to_qstr_nocopy(char *src);
Q_STR *qstrdup(const Q_STR *str);

Q_STR *file_to_qstr(const char *filename);
int qstr_to_fd(const Q_STR *str, FILE *out, int flag);
int qstr_to_file(const Q_STR *str, const char *filename);

Q_STR *qstrcat_ex(Q_STR **dest, const void *src, size_t len, int resize_allowed);
Q_STR *qstrcat_bytes_ex(Q_STR **dest, const void *src, size_t len);
int write_and_fit_ex(char **dest, size_t *size, size_t *written, const char *src, size_t len, size_t margin);
int write_and_fit(char **dest, size_t *size, size_t *written, const char *src, size_t len, size_t margin);
int write_and_fit_str(char **dest, size_t *size, size_t *written, const char *src);

Q_STR *qstrprintf_ex(Q_STR **dest, const char *format, ...) Q_PRINTF_FMT(2, 3);
Q_STR *qstrprintf_cat_ex(Q_STR **dest, const char *format, ...) Q_PRINTF_FMT(2, 3);
Q_STR *qstrvprintf_ex(Q_STR **dest, const char *format, va_list args) Q_PRINTF_FMT(2, 0);
Q_STR *qstrvprintf_cat_ex(Q_STR **dest, const char *format, va_list args) Q_PRINTF_FMT(2, 0);

#define free_qstr(ptr) _free_qstr(ptr)
