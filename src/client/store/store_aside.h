/* A store that goes wrong on disk: a damaged file kept aside, and a folder
 * that cannot be written found out.
 *
 * A file that exists and does not open (too short, or it does not
 * authenticate under the store key) is never read as empty and then saved
 * over, which would lose the bytes a repair could still use. The module
 * that finds it moves it aside here, before its next write, and the log
 * says so. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include "store_types.h"

/* Moves path aside to "<path>.bad-<seconds>" (never replacing anything)
 * and logs it at "ERR" with what (a few words naming the file's role, e.g.
 * "the list of hidden conversations"). 0 moved, or nothing was there; -1 it
 * could not be moved (logged too): the caller then leaves it in place and
 * does not write over it. NULL path or what: -1. */
int ms_keep_damaged(const char *path, const char *what);

/* Whether the store's folder takes a new file now: a small one is written,
 * synced and removed ("<store>/probe.tmp"). 0 when it could be, else the
 * errno of the step that failed (ENOSPC or EDQUOT: the disk is full; EROFS,
 * EACCES or EPERM: the folder cannot be written); EINVAL for NULL. */
int ms_write_probe(const ms_store *s);
