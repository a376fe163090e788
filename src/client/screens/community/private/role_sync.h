/* The group-information screen's "Sync members", finished by the module's
 * take hook: the client runs the reconciliation that groupinfo_sync_roles asked
 * for (the open conversation's members brought in line with the holders of
 * its auto-join roles, one change a run: a removal, else an addition), and
 * once its end comes the status line says how many holders are still to
 * add.
 *
 * User-interface thread only; a NULL app does nothing. */
#pragma once

#include "app_ctx.h"

/* The status line's text of a finished run: "%s%zu role-holder%s to add."
 * in this many bytes, the prefix when a member was removed. */
#define GROUPINFO_SYNC_TEXT_SIZE 96
#define GROUPINFO_SYNC_REMOVED "Removed a member; sync again if more. "
#define GROUPINFO_SYNC_FAILED "Member sync failed."
/* The line while a run goes on. */
#define GROUPINFO_SYNCING "Syncing members…"

/* The run's step of the poll; nothing while no run is pending. A run is for
 * the conversation whose screen started it, and the client changes no other;
 * once that screen is left the window stops waiting, says nothing of it
 * and empties the line when it still reads GROUPINFO_SYNCING.
 * A run that stopped waiting while the queue holds no event lost its end:
 * it is reported failed. The poll takes no event itself. */
void groupinfo_sync_poll(app_ctx *app);

/* The frame's drain offers each answer of the client here: 1 when it is the
 * pending run's end, which it reports (nothing once the screen was left)
 * and releases; 0 leaves it to the other screens. NULL app or ev: 0. */
int groupinfo_sync_take(app_ctx *app, kc_event *ev);
