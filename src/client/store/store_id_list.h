/* A store file that is a sealed list of 16-byte ids, in the order they were
 * added: the leave marks and the hidden marks. The file holds the ids back
 * to back and nothing else; a missing, unreadable or malformed file reads as
 * an empty list, and the next change writes a fresh one after moving a file
 * that did not open aside ("<name>.bad-<seconds>", logged). */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "ids.h"
#include "store_types.h"

/* Which list: its file name in the store folder, the associated data it is
 * sealed with, and the most ids it holds (a longer file is malformed). */
typedef struct ms_id_list_file {
    const char *name;
    const char *aad;
    size_t max;
} ms_id_list_file;

/* What adding to a full list does. */
typedef enum ms_id_list_full {
    MS_ID_LIST_REFUSE,      /* the add fails */
    MS_ID_LIST_DROP_OLDEST, /* the first id goes to make room */
} ms_id_list_full;

/* Each list holds one kind of id: Id is conv_id (the leave, removal and
 * hidden marks) or device_id (the own devices); the file keeps the 16 bytes
 * of each. */

/* 1 when id is in the list; 0 when not, for a NULL s or f, or when the
 * file cannot be read. */
template <typename Id>
int ms_id_list_has(const ms_store *s, const ms_id_list_file *f, const Id &id);
/* Adds id at the end and writes the file: 0 (also when it was there, which
 * writes nothing), or -1 for a NULL s or f, a full list with
 * MS_ID_LIST_REFUSE, or a failed write (the old file stays). */
template <typename Id>
int ms_id_list_add(ms_store *s, const ms_id_list_file *f, const Id &id, ms_id_list_full full);
/* Removes id and writes the file: 0 (also when it was not there, which
 * writes nothing), or -1 for a NULL s or f or a failed write. */
template <typename Id>
int ms_id_list_remove(ms_store *s, const ms_id_list_file *f, const Id &id);
/* Copies the ids for which keep returns nonzero (keep NULL: every id), in
 * list order, into out, up to max; their number (0 for a NULL s, f or out). */
template <typename Id>
size_t ms_id_list_copy(const ms_store *s, const ms_id_list_file *f,
                       int (*keep)(const ms_store *, const std::type_identity_t<Id> &), Id *out, size_t max);
