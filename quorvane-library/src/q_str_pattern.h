/* Shell-style wildcard matching (exact and ASCII-case-insensitive), the
 * natural order of names (digit runs compare by value) and a directory
 * listing that collects the regular files whose paths match a pattern.
 *
 * Pattern syntax: "?" one character; "*" any run, also none; "[set]" one
 * member, "[^set]" one non-member, where "]" or "-" as the first member is a
 * member, "a-z" a range by byte value and "-" before the closing "]" a plain
 * member; "\" makes the next pattern character literal (outside sets). A set
 * without its closing "]" never matches. */
#pragma once

#include <stddef.h>

#include "q_list.h"
#include "q_str.h"

#define WILDCARD_MATCH 1
#define WILDCARD_MISMATCH 0
#define WILDCARD_ABORT (-2) /* the string ended while the pattern still needs characters: a mismatch */

#define SCAN_DIR_MODE_TEXT 0 /* each path a heap C text freed with free */
#define SCAN_DIR_MODE_QSTR 1 /* each path a Q_STR freed with free_qstr_cb */

/* WILDCARD_MATCH, WILDCARD_MISMATCH or WILDCARD_ABORT; a NULL string or pattern is a mismatch. Time is at most
 * string length x pattern length. */
int wildcard_match(const char *string, const char *pattern);
/* wildcard_match comparing after ASCII upper-casing both sides (also set members and range ends). */
int wildcard_match_nocase(const char *string, const char *pattern);

/* -1, 0 or 1: natural order of a and b (NULL before everything, two NULLs equal); a strict weak ordering. */
int str_natural_cmp_ex(const char *a, size_t a_len, const char *b, size_t b_len);
/* str_natural_cmp_ex over two C texts (either may be NULL). */
int str_natural_cmp(const char *a, const char *b);

/* Appends to list, in the system's order, every regular file below dir whose whole path "dir/name" matches pattern
 * (ignoring case), descending into subdirectories when recurse is set; symbolic links are neither listed nor
 * followed. FALSE (logged) only when dir cannot be opened or an argument is NULL; entries that fail are skipped. The
 * list must not be used by another thread meanwhile. */
int scan_dir_ex(const char *dir, const char *pattern, LIST *list, int recurse, int mode);
/* scan_dir_ex; FALSE for a NULL list. */
int scan_dir(const char *dir, const char *pattern, LIST *list, int recurse, int mode);
/* scan_dir_ex with the pattern "*" and mode SCAN_DIR_MODE_TEXT; FALSE for a NULL list. */
int scan_dir_all(const char *dir, LIST *list, int recurse);
