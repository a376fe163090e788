/* The texts the client accepted, kept in the store's log until settled
 * (kestrune_client_outbox.h). */
#include "kestrune_client_outbox.h"

#include <stdlib.h>
#include <string.h>

#include "crypto_core.h"
#include "engine_clock.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"

void kc_outbox_take(ms_store *st, ms_outbox_text **out, size_t *count) {
    *out = NULL;
    *count = 0;
    if (!st) return;
    ms_outbox_text *logged = NULL;
    size_t n = 0;
    const int rc = ms_sending_open(st, &logged, &n);
    if (rc != MS_OUTBOX_OK) q_log(LOG_ERR, "client: the texts waiting from the last run: %s", ms_outbox_error_text(rc));
    /* their numbers stay theirs: the numbering goes on after them */
    for (size_t i = 0; i < n; i++)
        ms_conv_note_seq(st, logged[i].conv, logged[i].id);
    /* Texts an earlier version kept at a clean close: into the log under
     * new ids, then the old file goes, so that none goes out twice. */
    ms_outbox_text *old = NULL;
    size_t m = 0;
    const int orc = ms_outbox_load(st, &old, &m);
    if (orc != MS_OUTBOX_OK)
        q_log(LOG_ERR, "client: the texts kept by an earlier version: %s", ms_outbox_error_text(orc));
    /* all or none: a text taken twice would go out twice */
    size_t taken = 0;
    while (taken < m && (old[taken].id = ms_conv_take_seq(st, old[taken].conv)) != 0 &&
           ms_sending_add(st, &old[taken]) == MS_OUTBOX_OK)
        taken++;
    if (taken < m) {
        q_log(LOG_ERR, "client: the texts kept by an earlier version could not be taken into the log: next run");
        for (size_t i = 0; i < taken; i++)
            (void)ms_sending_done(st, old[i].conv, old[i].id);
        ms_outbox_free(old, m);
        old = NULL;
        m = taken = 0;
    } else if (m) {
        const int cleared = ms_outbox_clear(st);
        if (cleared != MS_OUTBOX_OK) {
            /* taken back now, they would go out again at the next open */
            q_log(LOG_ERR, "client: the file of an earlier version stays: %s", ms_outbox_error_text(cleared));
            for (size_t i = 0; i < m; i++)
                (void)ms_sending_done(st, old[i].conv, old[i].id);
            ms_outbox_free(old, m);
            old = NULL;
            m = taken = 0;
        }
    }
    ms_outbox_text *all = n + taken ? (ms_outbox_text *)calloc(n + taken, sizeof(ms_outbox_text)) : NULL;
    if (all) {
        if (n) memcpy(all, logged, n * sizeof(ms_outbox_text));
        if (taken) memcpy(all + n, old, taken * sizeof(ms_outbox_text));
        *out = all;
        *count = n + taken;
        free(logged); /* the texts are all's now */
        if (old) crypto_wipe(old, m * sizeof(ms_outbox_text));
        free(old);
        return;
    }
    if (n + taken)
        q_log(LOG_ERR, "client: no memory to queue %zu waiting texts: they stay for the next run", n + taken);
    ms_outbox_free(logged, n);
    ms_outbox_free(old, m);
}

void kc_outbox_queue_locked(kestrune_client *c, ms_outbox_text *items, size_t count) {
    if (!items) return;
    kc_assert_locked(c);
    size_t refused = 0, changed = 0;
    for (size_t i = 0; i < count; i++) {
        /* refused as a text posted now would be: the peer the user verified
         * is no longer the one it was */
        if (c->config.store && ms_conv_identity_changed(c->config.store, items[i].conv.b) == 1) {
            changed++;
            kc_outbox_settle_locked(c, items[i].conv, items[i].id);
            continue;
        }
        kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_SEND_TEXT);
        if (!cmd) {
            refused++;
            continue;
        }
        memcpy(cmd->conv, items[i].conv.b, 16);
        cmd->value = items[i].time_ms;
        cmd->text = items[i].text; /* the command owns it now */
        items[i].text = NULL;
        cmd->message_id = items[i].id;
        cmd->taken_back = 1;
        if (kestrune_client_command_push_locked(c, cmd) != 0) refused++;
    }
    if (refused) q_log(LOG_ERR, "client: %zu of the texts waiting from the last run wait for the next one", refused);
    if (changed)
        q_log(LOG_WARNING,
              "client: %zu of the texts waiting from the last run were not sent: a verified peer's identity changed",
              changed);
    ms_outbox_free(items, count);
}

/* Gives a queued text its conversation's next id and writes it into the
 * log: MS_OUTBOX_OK with cmd->message_id set, NOT_HELD for a conversation
 * the store does not hold, or the log's MS_OUTBOX_* code. */
const int NOT_HELD = 1;

static int take_in(ms_store *st, kestrune_client_cmd *cmd) {
    ms_outbox_text t;
    memset(&t, 0, sizeof(t));
    t.conv = conv_id::from(cmd->conv);
    t.time_ms = cmd->value;
    t.text = cmd->text;
    t.id = ms_conv_take_seq(st, t.conv);
    if (!t.id) return NOT_HELD;
    const int rc = ms_sending_add(st, &t);
    if (rc == MS_OUTBOX_OK) cmd->message_id = t.id;
    return rc;
}

int kc_outbox_accept_locked(kestrune_client *c, kestrune_client_cmd *cmd) {
    kc_assert_locked(c);
    if (cmd->kind != KC_CMD_SEND_TEXT || !cmd->text || cmd->message_id) return 0;
    if (!cmd->value) cmd->value = engine_wall_ms(); /* the time the chat shows while it waits */
    const int rc = take_in(c->config.store, cmd);
    /* not in the store yet, it takes its id when sealed; without a log (it
     * could not be opened: logged then) it goes in the queue alone, as it
     * did before there was one */
    if (rc == MS_OUTBOX_OK || rc == NOT_HELD || rc == MS_OUTBOX_UNREADABLE) return 0;
    if (rc == MS_OUTBOX_WRITE_FAILED) {
        /* The store cannot be written (a full disk): the text waits in the
         * queue, said as held back, and is taken into the log once writes
         * work again (kc_outbox_keep). */
        cmd->message_id = 0;
        kc_store_failed_locked(c);
        return 0;
    }
    q_log(LOG_ERR, "client: a text could not be kept: %s", ms_outbox_error_text(rc));
    return -1;
}

void kc_outbox_settle_locked(kestrune_client *c, const conv_id &conv, uint64_t id) {
    kc_assert_locked(c);
    if (!id || !c->config.store) return;
    const int rc = ms_sending_done(c->config.store, conv, id);
    if (rc < 0) q_log(LOG_WARNING, "client: a text settled stays in the log: %s", ms_outbox_error_text(rc));
}

void kc_outbox_sealed_locked(kestrune_client *c, const conv_id &conv, uint64_t id) {
    kc_assert_locked(c);
    if (!id || c->outbox.texts_sealed_count >= KC_QUEUE_MAX) return;
    c->outbox.texts_sealed[c->outbox.texts_sealed_count].conv = conv;
    c->outbox.texts_sealed[c->outbox.texts_sealed_count].id = id;
    c->outbox.texts_sealed_count++;
}

void kc_outbox_commit_locked(kestrune_client *c, int committed) {
    kc_assert_locked(c);
    for (uint32_t i = 0; committed && i < c->outbox.texts_sealed_count; i++)
        kc_outbox_settle_locked(c, c->outbox.texts_sealed[i].conv, c->outbox.texts_sealed[i].id);
    c->outbox.texts_sealed_count = 0;
}

void kc_outbox_keep(kestrune_client *c) {
    if (!c || !c->config.store) return;
    size_t lost = 0;
    for (kestrune_client_cmd *cmd = c->queue.queue_head; cmd; cmd = cmd->next) {
        if (cmd->kind != KC_CMD_SEND_TEXT || !cmd->text || cmd->message_id) continue;
        if (take_in(c->config.store, cmd) != MS_OUTBOX_OK) lost++;
    }
    if (lost) q_log(LOG_ERR, "client: %zu waiting texts could not be kept for the next run", lost);
}
