#include "role_sync.h"

#include <stdio.h>
#include <string.h>

#include "kestrune_client_events.h"
#include "screen_table.h"

namespace {

/* The run is over: the markers go, and the auto-join line is read again. */
void sync_end(app_ctx *app) {
    app->groupinfo_sync_busy = 0;
    app->groupinfo_sync_request = 0;
    app->groupinfo_autojoin_asked = 0;
    app->groupinfo_autojoin_known = 0;
}

void sync_report(app_ctx *app, int removed, size_t left) {
    char text[GROUPINFO_SYNC_TEXT_SIZE];
    snprintf(text, sizeof text, "%s%zu role-holder%s to add.", removed ? GROUPINFO_SYNC_REMOVED : "", left,
             left == 1 ? "" : "s");
    status_set(app, left == 0 ? STATUS_SUCCESS : STATUS_INFO, text);
}

/* Takes the run's end out of the client's queue: 1 with it in out, 0 when
 * it is not there. The answers queued before it wait for nobody here. */
int take_sync_end(app_ctx *app, kc_event *out) {
    kc_event ev;
    while (kestrune_client_take_event(app->client, &ev)) {
        if (ev.request == app->groupinfo_sync_request && ev.kind == KC_EVENT_ROLE_SYNC) {
            *out = ev;
            return 1;
        }
        kc_event_release(&ev);
    }
    return 0;
}

}  // namespace

void groupinfo_sync_poll(app_ctx *app) {
    if (!app || !app->groupinfo_sync_busy) return;
    if (!app->client || !app->conv_open || app->screen != SCREEN_GROUPINFO) {
        sync_end(app);
        return;
    }
    if (kestrune_client_request_waiting(app->client, app->groupinfo_sync_request)) return;
    kc_event ev;
    if (!take_sync_end(app, &ev)) {
        status_set(app, STATUS_ERROR, GROUPINFO_SYNC_FAILED);
        sync_end(app);
        return;
    }
    const kc_event_role_sync *outcome = ev.count == 1 ? (const kc_event_role_sync *)ev.data : nullptr;
    if (ev.result != 0 || !outcome)
        status_set(app, STATUS_ERROR, GROUPINFO_SYNC_FAILED);
    else if (outcome->added)
        sync_report(app, 0, outcome->left > 0 ? outcome->left - 1 : 0);
    else
        sync_report(app, outcome->removed, outcome->left);
    kc_event_release(&ev);
    sync_end(app);
}
