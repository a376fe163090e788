#include "role_sync.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "conv_actions.h"
#include "crypto_core.h"
#include "kestrune_client_api.h"
#include "kestrune_client_jobs.h"
#include "screen_table.h"

namespace {

/* The run is over: the markers go, and the auto-join line is read again. */
void sync_end(app_ctx *app) {
    app->groupinfo_sync_busy = 0;
    app->groupinfo_sync_time = 0.0;
    memset(app->groupinfo_sync_user, 0, sizeof app->groupinfo_sync_user);
    app->groupinfo_autojoin_asked = 0;
    app->groupinfo_autojoin_known = 0;
}

void sync_report(app_ctx *app, int removed, size_t left) {
    char text[GROUPINFO_SYNC_TEXT_SIZE];
    snprintf(text, sizeof text, "%s%zu role-holder%s to add.", removed ? GROUPINFO_SYNC_REMOVED : "", left,
             left == 1 ? "" : "s");
    status_set(app, left == 0 ? STATUS_SUCCESS : STATUS_INFO, text);
}

void sync_failed(app_ctx *app) {
    status_set(app, STATUS_ERROR, GROUPINFO_SYNC_FAILED);
    sync_end(app);
}

/* The account list arrived: one removal, else the look-up of one holder to
 * add (when the look-up slot is free), else the count. */
void sync_accounts(app_ctx *app) {
    std::vector<kestrune_account_entry> accounts(GROUPINFO_SYNC_ACCOUNTS_MAX);
    const size_t n = kestrune_client_get_accounts(app->client, accounts.data(), accounts.size());
    std::vector<kc_role_entry> roles(n ? n : 1);
    for (size_t i = 0; i < n; i++) {
        memcpy(roles[i].user_id, accounts[i].user_id, 16);
        roles[i].role = accounts[i].role;
    }
    const uint32_t mask = app->groupinfo_autojoin_known ? app->groupinfo_autojoin_mask : 0;
    size_t left = 0;
    const int r = kestrune_client_sync_role_members(app->client, app->open_conv, mask, roles.data(), n, &left);
    if (r < 0) {
        sync_failed(app);
        return;
    }
    /* Adding while a removal is on its way would hand the new key to the
     * member being removed: additions wait for a run without one. */
    uint8_t next[1][16];
    if (r == 0 && left > 0 && !lookup_busy(app) &&
        kestrune_client_preview_role_members(app->client, app->open_conv, mask, roles.data(), n, next, 1) == 1 &&
        kestrune_client_lookup_user_by_id(app->client, next[0]) == 0) {
        memcpy(app->groupinfo_sync_user, next[0], 16);
        app->groupinfo_sync_left = left;
        app->groupinfo_sync_time = app_clock();
        app->groupinfo_sync_busy = GROUPINFO_SYNC_LOOKUP;
        return;
    }
    sync_report(app, r == 1, left);
    sync_end(app);
}

/* The holder's look-up: its answer is added to the conversation. */
void sync_lookup(app_ctx *app) {
    if (app_clock() - app->groupinfo_sync_time > GROUPINFO_SYNC_TIMEOUT) {
        sync_failed(app);
        return;
    }
    kestrune_user_record rec;
    memset(&rec, 0, sizeof rec);
    if (kestrune_client_take_lookup_result(app->client, &rec) != 1) return;
    /* A late answer about someone else is no answer to this run. */
    if (rec.valid && memcmp(rec.user_id, app->groupinfo_sync_user, 16) != 0) {
        crypto_wipe(&rec, sizeof rec);
        return;
    }
    int added = 0;
    if (rec.valid) {
        kestrune_member_entry member;
        kestrune_cs_lookup_to_member(&member, &rec);
        added = kestrune_client_add_member(app->client, app->open_conv, &member) == 0;
        crypto_wipe(&member, sizeof member);
    }
    crypto_wipe(&rec, sizeof rec);
    if (!added) {
        sync_failed(app);
        return;
    }
    sync_report(app, 0, app->groupinfo_sync_left - 1);
    sync_end(app);
}

}  // namespace

void groupinfo_sync_poll(app_ctx *app) {
    if (!app || !app->groupinfo_sync_busy) return;
    if (!app->client || !app->conv_open || app->screen != SCREEN_GROUPINFO) {
        sync_end(app);
        return;
    }
    if (app->groupinfo_sync_busy == GROUPINFO_SYNC_LOOKUP)
        sync_lookup(app);
    else if (kestrune_client_accounts_ready(app->client))
        sync_accounts(app);
}
