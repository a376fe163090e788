#include "role_sync.h"

#include <stdio.h>
#include <string.h>

#include "groupinfo.h"
#include "kestrune_client_events.h"
#include "screen_kit.h"

namespace {

/* The run is over: the markers go, and the auto-join line is read again. */
void sync_end(app_ctx *app) {
    groupinfo_of(app)->groupinfo_sync_busy = 0;
    groupinfo_of(app)->groupinfo_sync_request = 0;
    if (groupinfo_of(app)->groupinfo_sync_end_held) kc_event_release(&groupinfo_of(app)->groupinfo_sync_end);
    groupinfo_of(app)->groupinfo_sync_end_held = 0;
    groupinfo_of(app)->groupinfo_autojoin_asked = 0;
    groupinfo_of(app)->groupinfo_autojoin_known = 0;
}

void sync_report(app_ctx *app, int removed, size_t left) {
    char text[GROUPINFO_SYNC_TEXT_SIZE];
    snprintf(text, sizeof text, "%s%zu role-holder%s to add.", removed ? GROUPINFO_SYNC_REMOVED : "", left,
             left == 1 ? "" : "s");
    status_set(app, left == 0 ? STATUS_SUCCESS : STATUS_INFO, text);
}

}  // namespace

void groupinfo_sync_poll(app_ctx *app) {
    if (!app || !groupinfo_of(app)->groupinfo_sync_busy) return;
    if (!app->client || !app->conv_open || app->screen != SCREEN_GROUPINFO) {
        sync_end(app);
        return;
    }
    if (!groupinfo_of(app)->groupinfo_sync_end_held) {
        /* still running, or its end comes with the next frame's drain */
        if (kestrune_client_request_waiting(app->client, groupinfo_of(app)->groupinfo_sync_request)) return;
        kc_event ev;
        while (kestrune_client_take_event(app->client, &ev))
            if (!groupinfo_sync_take(app, &ev)) kc_event_release(&ev);
        if (!groupinfo_of(app)->groupinfo_sync_end_held) {
            status_set(app, STATUS_ERROR, GROUPINFO_SYNC_FAILED);
            sync_end(app);
            return;
        }
    }
    const kc_event &ev = groupinfo_of(app)->groupinfo_sync_end;
    const kc_event_role_sync *outcome = ev.count == 1 ? (const kc_event_role_sync *)ev.data : nullptr;
    if (ev.result != 0 || !outcome)
        status_set(app, STATUS_ERROR, GROUPINFO_SYNC_FAILED);
    else if (outcome->added)
        sync_report(app, 0, outcome->left > 0 ? outcome->left - 1 : 0);
    else
        sync_report(app, outcome->removed, outcome->left);
    sync_end(app);
}

int groupinfo_sync_take(app_ctx *app, kc_event *ev) {
    if (!app || !ev || !groupinfo_of(app)->groupinfo_sync_busy || groupinfo_of(app)->groupinfo_sync_end_held) return 0;
    if (ev->request != groupinfo_of(app)->groupinfo_sync_request || ev->kind != KC_EVENT_ROLE_SYNC) return 0;
    groupinfo_of(app)->groupinfo_sync_end = *ev;
    groupinfo_of(app)->groupinfo_sync_end_held = 1;
    memset(ev, 0, sizeof *ev);
    return 1;
}
