/* Linux stand-ins for the write-through move, the no-replace rename and the
 * free-space query. */
#pragma once

#include <stdint.h>

/* Makes the directory holding path durable (fsync of the directory), so a
 * rename inside it survives a crash. FALSE with errno set on failure. */
int q_platform_fs_sync_parent(const char *path);

/* Moves from onto to, replacing it, and makes the move durable. FALSE with
 * errno set on failure; from is left in place when the rename failed. */
int q_platform_fs_replace_durable(const char *from, const char *to);

/* Moves from to to only when to does not exist (EEXIST otherwise), and makes
 * the move durable. FALSE with errno set on failure. */
int q_platform_fs_rename_noreplace(const char *from, const char *to);

/* Bytes free for the calling user on the volume holding path. FALSE with
 * errno set on failure. */
int q_platform_fs_free_space(const char *path, uint64_t *bytes);
