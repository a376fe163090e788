/* The group-information screen's "Sync members", finished by the per-frame
 * poll: once the account list that groupinfo_sync_roles asked for arrives,
 * the open conversation's members are brought in line with the holders of
 * its auto-join roles, one change a run (a removal, else an addition), and
 * the status line says how many holders are still to add.
 *
 * User-interface thread only; a NULL app does nothing. */
#pragma once

#include "app_ctx.h"

/* Values of groupinfo_sync_busy (0: no run). */
enum {
    GROUPINFO_SYNC_ACCOUNTS = 1, /* waiting for the account list */
    GROUPINFO_SYNC_LOOKUP = 2,   /* waiting for the look-up of the holder to add */
};
/* How long the holder's look-up may take (seconds). */
#define GROUPINFO_SYNC_TIMEOUT 20.0
/* The most accounts one run reads. */
#define GROUPINFO_SYNC_ACCOUNTS_MAX 200
/* The status line's text of a finished run: "%s%zu role-holder%s to add."
 * in this many bytes, the prefix when a member was removed. */
#define GROUPINFO_SYNC_TEXT_SIZE 96
#define GROUPINFO_SYNC_REMOVED "Removed a member; sync again if more. "
#define GROUPINFO_SYNC_FAILED "Member sync failed."

/* The run's step of the poll; nothing while no run is pending. A run is for
 * the conversation whose screen started it: once that screen is left it is
 * dropped, so no member of another conversation is ever removed. */
void groupinfo_sync_poll(app_ctx *app);
