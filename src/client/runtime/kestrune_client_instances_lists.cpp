/* The instance and account lists the pass copies from the session, and the
 * interface's readers of them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrune_client_internal.h"
#include "record_codec.h"
#include "store_fs.h"

/* An instance picture goes to "<picture dir>/<32 hex>.png"; the name comes
 * from the id alone, so the server names no path. */
static void save_instance_image_locked(kestrune_client *c, cs_session *s) {
    instance_id id;
    uint8_t *image = NULL;
    size_t length = 0;
    if (!kestrune_cs_take_instance_image(s, id.b, &image, &length)) return;
    char path[4096];
    if (image && kc_instance_avatar_path_locked(c, id, path, sizeof path) == 0 &&
        store_write_replace(path, image, length) == 0)
        c->jobs.instance_avatar_generation++;
    free(image);
}

void kc_jobs_lists_collect_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    kc_jobs *j = &c->jobs;
    /* The directory itself is asked for and copied by the run loop's
     * instance step (after sign-in and when the server says it changed). */
    uint8_t status = 0;
    int inst = 0, inv = 0;
    if (kestrune_cs_take_instance_result(s, &status, &inst, j->instance.b, &inv, j->invite_id)) {
        j->instance_status = status;
        j->instance_present = inst ? 1 : 0;
        j->invite_present = inv ? 1 : 0;
        j->instance_result_ready = 1;
    }
    if (kestrune_cs_invites_ready(s) && !j->invites_ready) {
        j->invite_count = (uint32_t)kestrune_cs_copy_invites(s, j->invites, CS_INVITES_MAX);
        j->invites_ready = 1;
    }
    if (kestrune_cs_instance_members_ready(s) && !j->imembers_ready) {
        size_t others = 0;
        j->imember_count = (uint32_t)kestrune_cs_copy_instance_members(
            s, j->imember_instance.b, j->imember_ids, j->imember_roles, CS_INSTANCE_MEMBERS_MAX, j->imember_banned,
            CS_INSTANCE_OTHERS_MAX, &others);
        j->imember_banned_count = (uint32_t)(others < CS_INSTANCE_OTHERS_MAX ? others : CS_INSTANCE_OTHERS_MAX);
        j->imembers_ready = 1;
    }
    save_instance_image_locked(c, s);
}

void kc_jobs_lists_free(kestrune_client *c) {
    free(c->jobs.directory);
    c->jobs.directory = NULL;
    c->jobs.directory_count = 0;
}

uint32_t kestrune_client_directory_generation(kestrune_client *c) {
    if (!c) return 0;
    kc_lock_read(c);
    uint32_t g = c->jobs.directory_generation;
    kc_unlock(c);
    return g;
}

size_t kestrune_client_directory_count(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    size_t n = c->jobs.directory ? c->jobs.directory_count : 0;
    kc_unlock(c);
    return n;
}

int kestrune_client_directory_get(kestrune_client *c, size_t index, instance_descriptor *out) {
    if (!c || !out) return -1;
    kc_lock(c);
    int rc = -1;
    if (c->jobs.directory && index < c->jobs.directory_count) {
        *out = c->jobs.directory[index];
        rc = 0;
    }
    kc_unlock(c);
    return rc;
}

int kestrune_client_take_instance_result(kestrune_client *c, uint8_t *status, int *instance_present,
                                         uint8_t instance_id[16], int *invite_present, uint8_t invite_id[16]) {
    if (!c) return 0;
    kc_lock(c);
    kc_jobs *j = &c->jobs;
    int ready = j->instance_result_ready ? 1 : 0;
    if (ready) {
        if (status) *status = j->instance_status;
        if (instance_present) *instance_present = j->instance_present;
        if (instance_id) j->instance.to(instance_id);
        if (invite_present) *invite_present = j->invite_present;
        if (invite_id) memcpy(invite_id, j->invite_id, 16);
        j->instance_result_ready = 0;
    }
    kc_unlock(c);
    return ready;
}

int kestrune_client_invites_ready(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    int r = c->jobs.invites_ready ? 1 : 0;
    kc_unlock(c);
    return r;
}

size_t kestrune_client_get_invites(kestrune_client *c, kestrune_invite_entry *out, size_t max) {
    if (!c || !out) return 0;
    kc_lock(c);
    size_t n = 0;
    if (c->jobs.invites_ready) {
        n = c->jobs.invite_count < max ? c->jobs.invite_count : max;
        memcpy(out, c->jobs.invites, n * sizeof *out);
    }
    kc_unlock(c);
    return n;
}

int kestrune_client_instance_members_ready(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    int r = c->jobs.imembers_ready ? 1 : 0;
    kc_unlock(c);
    return r;
}

size_t kestrune_client_get_instance_members(kestrune_client *c, uint8_t instance_id[16], uint8_t (*ids)[16],
                                            uint8_t *roles, size_t max, uint8_t (*banned)[16], size_t *banned_count,
                                            size_t banned_max) {
    if (banned_count) *banned_count = 0;
    if (!c) return 0;
    kc_lock(c);
    size_t n = 0;
    if (c->jobs.imembers_ready) {
        n = c->jobs.imember_count < max ? c->jobs.imember_count : max;
        if (instance_id) c->jobs.imember_instance.to(instance_id);
        if (ids) memcpy(ids, c->jobs.imember_ids, n * 16);
        if (roles) memcpy(roles, c->jobs.imember_roles, n);
        const size_t b = c->jobs.imember_banned_count < banned_max ? c->jobs.imember_banned_count : banned_max;
        if (banned && b) memcpy(banned, c->jobs.imember_banned, b * 16);
        if (banned_count) *banned_count = banned ? b : 0;
    }
    kc_unlock(c);
    return n;
}

int kestrune_client_accounts_ready(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    int r = c->lists.accounts_ready ? 1 : 0;
    kc_unlock(c);
    return r;
}

uint8_t kestrune_client_accounts_kind(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    uint8_t k = c->lists.accounts_ready ? c->lists.accounts_kind : 0;
    kc_unlock(c);
    return k;
}

size_t kestrune_client_get_accounts(kestrune_client *c, kestrune_account_entry *out, size_t max) {
    if (!c || !out) return 0;
    kc_lock(c);
    size_t n = 0;
    if (c->lists.accounts_ready) {
        n = c->lists.account_count < max ? c->lists.account_count : max;
        memcpy(out, c->lists.accounts, n * sizeof *out);
    }
    kc_unlock(c);
    return n;
}

uint32_t kestrune_client_roles_generation(kestrune_client *c) {
    return kc_read(c, 0u, [&] { return c->pass.roles_changes; });
}

uint32_t kestrune_client_members_generation(kestrune_client *c) {
    return kc_read(c, 0u, [&] { return c->pass.members_changes; });
}

uint32_t kestrune_client_instance_avatar_generation(kestrune_client *c) {
    return kc_read(c, 0u, [&] { return c->jobs.instance_avatar_generation; });
}

int kestrune_client_instance_images_waiting(kestrune_client *c) {
    return kc_read(c, 0, [&] { return c->roster.instavatar_count > 0 || c->roster.instavatar_pending ? 1 : 0; });
}
