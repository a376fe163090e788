/* The queue's waiting texts across a close (kestrune_client_outbox.h). */
#include "kestrune_client_outbox.h"

#include <stdlib.h>
#include <string.h>

#include "kestrune_client_internal.h"
#include "msg_conv.h"

void kc_outbox_take(ms_store *st, ms_outbox_text **out, size_t *count) {
    *out = NULL;
    *count = 0;
    if (!st) return;
    ms_outbox_text *items = NULL;
    size_t n = 0;
    const int rc = ms_outbox_load(st, &items, &n);
    if (rc != MS_OUTBOX_OK) {
        q_log(LOG_ERR, "client: the texts kept from the last run were not taken: %s", ms_outbox_error_text(rc));
        return;
    }
    if (n == 0) return;
    const int cleared = ms_outbox_clear(st);
    if (cleared != MS_OUTBOX_OK) {
        q_log(LOG_ERR, "client: the texts kept from the last run stay for the next one: %s",
              ms_outbox_error_text(cleared));
        ms_outbox_free(items, n);
        return;
    }
    *out = items;
    *count = n;
}

void kc_outbox_queue_locked(kestrune_client *c, ms_outbox_text *items, size_t count) {
    if (!items) return;
    kc_assert_locked(c);
    size_t refused = 0, changed = 0;
    for (size_t i = 0; i < count; i++) {
        /* refused as a text posted now would be: the peer the user verified
         * is no longer the one it was */
        if (c->store && ms_conv_identity_changed(c->store, items[i].conv) == 1) {
            changed++;
            continue;
        }
        kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_SEND_TEXT);
        if (!cmd) {
            refused++;
            continue;
        }
        memcpy(cmd->conv, items[i].conv, 16);
        cmd->value = items[i].time_ms;
        cmd->text = items[i].text; /* the command owns it now */
        items[i].text = NULL;
        if (kestrune_client_command_push_locked(c, cmd) != 0) refused++;
    }
    if (refused) q_log(LOG_ERR, "client: %zu of the texts kept from the last run could not be queued", refused);
    if (changed)
        q_log(LOG_WARNING,
              "client: %zu of the texts kept from the last run were not sent: a verified peer's identity changed",
              changed);
    ms_outbox_free(items, count);
}

/* A text the chat shows waiting that the store can keep; no poster makes
 * another, so one that is not is left out alone rather than failing the rest. */
static bool keepable(const kestrune_client_cmd *cmd) {
    if (cmd->kind != KC_CMD_SEND_TEXT || !cmd->text) return false;
    const size_t n = strnlen(cmd->text, MS_OUTBOX_TEXT_MAX + 1);
    return n > 0 && n <= MS_OUTBOX_TEXT_MAX;
}

void kc_outbox_keep(kestrune_client *c) {
    if (!c || !c->store) return;
    size_t n = 0;
    for (const kestrune_client_cmd *cmd = c->queue_head; cmd; cmd = cmd->next)
        n += keepable(cmd);
    if (n == 0) return;
    ms_outbox_text *items = (ms_outbox_text *)calloc(n, sizeof(ms_outbox_text));
    if (!items) {
        q_log(LOG_ERR, "client: no memory to keep %zu waiting texts", n);
        return;
    }
    size_t i = 0;
    for (const kestrune_client_cmd *cmd = c->queue_head; cmd && i < n; cmd = cmd->next) {
        if (!keepable(cmd)) continue;
        memcpy(items[i].conv, cmd->conv, 16);
        items[i].time_ms = cmd->value;
        items[i].text = cmd->text; /* borrowed: the queue frees it */
        i++;
    }
    const int rc = ms_outbox_save(c->store, items, n);
    if (rc != MS_OUTBOX_OK)
        q_log(LOG_ERR, "client: %zu waiting texts could not be kept: %s", n, ms_outbox_error_text(rc));
    free(items); /* only borrowed pointers */
}
