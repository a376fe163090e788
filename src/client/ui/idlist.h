/* Files of 16-byte ids, one a line as 32 lowercase hexadecimal digits and a
 * line feed, no header, in the order written (the account's muted
 * instances, "instmute"). An empty list is stored as no file. Any thread;
 * concurrent writers of one file are the caller's to avoid. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* The largest id file that is read; a larger one reads as empty. */
#define IDLIST_FILE_MAX 1048576u

/* Reads at most max ids in file order into out. Lines may use upper- or
 * lower-case digits and end in "\r\n"; a line that is not exactly 32
 * hexadecimal digits once its trailing line breaks are stripped is skipped.
 * The file must be a regular file (a final link is not followed). Returns
 * the number of ids read: 0 for a NULL path or out, or when the file is
 * missing, unreadable or over IDLIST_FILE_MAX. */
[[nodiscard]] size_t idlist_read(const char *path, uint8_t (*out)[16], size_t max);

/* Stores count ids at path: count 0 deletes the file (a missing file is
 * fine); otherwise a temporary is written, made durable and moved over the
 * file (mode 0600), so a failed write keeps the previous list. 0, or -1 for
 * a NULL path, NULL ids with count > 0, or a failed write or removal. */
int idlist_write(const char *path, const uint8_t (*ids)[16], size_t count);
