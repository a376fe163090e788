/* The joined instances and the selection (the shared record's, app_ctx),
 * as the screens that act on an instance read them: the home screen's
 * sidebar copies the list from the client and keeps the selection; the
 * channel, management and group screens read them here.
 *
 * User-interface thread only; every function accepts a NULL app (returns
 * 0, or NULL where it returns a pointer). */
#pragma once

#include <stdint.h>

#include "app_ctx.h"
#include "instance_records.h"

/* The selected instance, or NULL for Home or a selection out of range. */
const instance_descriptor *current_instance(const app_ctx *app);
/* The joined instances as the sidebar last copied them (*count set, 0
 * and NULL before the first refresh); count may be NULL. */
const instance_descriptor *sidebar_instances(const app_ctx *app, uint64_t *count);
/* The selected instance's index (-1 Home); 0 for NULL. */
int sidebar_selected(const app_ctx *app);
