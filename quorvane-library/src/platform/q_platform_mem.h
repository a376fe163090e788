/* Memory that holds secrets: kept out of swap and core dumps.
 *
 * mlock works on whole pages and does not nest (unlocking one buffer unlocks
 * every secret on its pages), so secrets live in page-aligned arenas that
 * stay locked while any block in them is in use (an arena with nothing in
 * use is unlocked and unmapped, its bytes wiped already), and
 * q_mem_lock/q_mem_unlock count locks per page. A refused lock (RLIMIT_MEMLOCK) means "not locked": it is
 * logged once and the memory is still handed out. */
#pragma once

#include <stddef.h>

/* A zeroed block of len bytes (aligned to 16) from the locked arena, or NULL
 * when len is 0 or memory is exhausted. */
void *q_mem_secure_alloc(size_t len);

/* Wipes the whole block and returns it to the arena. NULL does nothing;
 * a pointer the arena did not hand out is logged and ignored. */
void q_mem_secure_free(void *ptr);

/* Usable size of a block from q_mem_secure_alloc (0 for an unknown pointer). */
size_t q_mem_secure_size(const void *ptr);

/* 1 when the arena pages holding ptr are locked against paging, else 0. */
int q_mem_secure_locked(const void *ptr);

/* Locks the pages spanned by [ptr, ptr + len) against paging and keeps them
 * out of core dumps; per-page counts make nested and overlapping calls safe.
 * 1 when locked, 0 when ptr/len is missing or the lock was refused. */
int q_mem_lock(void *ptr, size_t len);

/* Undoes one q_mem_lock of the same range; pages stay locked while another
 * lock still covers them. */
void q_mem_unlock(void *ptr, size_t len);
