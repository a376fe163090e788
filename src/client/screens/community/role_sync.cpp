#include "role_sync.h"

#include <stdio.h>
#include <string.h>

#include "groupinfo.h"
#include "kestrune_client_events.h"
#include "kestrune_client_jobs.h"
#include "screen_kit.h"

namespace {

/* The run is over: the markers go, the auto-join line is read again, and
 * a progress line still standing goes (an end that came while the screen
 * was left reports nothing, and the chat the user went back to would keep
 * it). */
void sync_end(app_ctx *app) {
    if (strcmp(app->status_text, GROUPINFO_SYNCING) == 0) status_set(app, STATUS_INFO, nullptr);
    groupinfo_state *g = groupinfo_of(app);
    g->groupinfo_sync_busy = 0;
    g->groupinfo_sync_request = 0;
    g->groupinfo_autojoin_request = 0;
    g->groupinfo_autojoin_known = 0;
}

void sync_report(app_ctx *app, int removed, size_t left) {
    char text[GROUPINFO_SYNC_TEXT_SIZE];
    snprintf(text, sizeof text, "%s%zu role-holder%s to add.", removed ? GROUPINFO_SYNC_REMOVED : "", left,
             left == 1 ? "" : "s");
    status_notice(app, left == 0 ? STATUS_SUCCESS : STATUS_INFO, text);
}

/* The window still shows the run's screen for the conversation that
 * started it. */
bool run_shown(const app_ctx *app) { return app->client && app->conv_open && app->screen == SCREEN_GROUPINFO; }

}  // namespace

void groupinfo_sync_poll(app_ctx *app) {
    if (!app || !groupinfo_of(app)->groupinfo_sync_busy) return;
    if (!run_shown(app)) {
        sync_end(app);
        return;
    }
    if (kestrune_client_request_waiting(app->client, groupinfo_of(app)->groupinfo_sync_request)) return;
    /* Its end was queued before the run stopped waiting: the next frame's
     * drain hands it to the take hook, unless the queue holds nothing (the
     * end was lost, dropped from a full queue), which would leave every
     * look-up refused for good. */
    if (kestrune_client_event_count(app->client) > 0) return;
    status_notice(app, STATUS_ERROR, GROUPINFO_SYNC_FAILED);
    sync_end(app);
}

int groupinfo_sync_take(app_ctx *app, kc_event *ev) {
    if (!app || !ev || !groupinfo_of(app)->groupinfo_sync_busy) return 0;
    if (ev->kind != KC_EVENT_ROLE_SYNC || ev->request != groupinfo_of(app)->groupinfo_sync_request) return 0;
    if (run_shown(app)) {
        const kc_event_role_sync *outcome = ev->count == 1 ? (const kc_event_role_sync *)ev->data : nullptr;
        if (ev->result != 0 || !outcome) {
            status_notice(app, STATUS_ERROR, GROUPINFO_SYNC_FAILED);
        } else {
            const int removed = outcome->added ? 0 : outcome->removed;
            const size_t left = outcome->added ? (outcome->left > 0 ? outcome->left - 1 : 0) : outcome->left;
            sync_report(app, removed, left);
            /* Members now match the roles as they stand: "roles changed"
             * would send the admin to sync again for nothing. */
            if (!removed && left == 0) {
                groupinfo_of(app)->groupinfo_synced_generation = kestrune_client_roles_generation(app->client);
                groupinfo_of(app)->groupinfo_synced_conv = app->open_conv;
            }
        }
    }
    sync_end(app);
    kc_event_release(ev);
    return 1;
}
