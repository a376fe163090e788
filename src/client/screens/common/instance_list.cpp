/*
 * Reads the joined instances and the selection from the shared record without copying, so a
 * returned pointer holds only as long as that list does.
 */
#include "instance_list.h"

#include <stdint.h>

const instance_descriptor *current_instance(const app_ctx *app) {
    if (!app || !app->instances || app->instance_selected < 0 ||
        (uint64_t)app->instance_selected >= app->instance_count)
        return nullptr;
    return &app->instances[app->instance_selected];
}

const instance_descriptor *sidebar_instances(const app_ctx *app, uint64_t *count) {
    // Cleared first, so a NULL app or list gives 0.
    if (count) *count = 0;
    if (!app) return nullptr;
    if (count && app->instances) *count = app->instance_count;
    return app->instances;
}

int sidebar_selected(const app_ctx *app) { return app ? app->instance_selected : 0; }
