/* The window's per-frame read of the client: the answers and notifications
 * waiting, the change counters (the directory's among them), the packs'
 * versions, the open conversation's kind and the backup and e-mail states,
 * in one hold of the mutex. */
#include <stdint.h>
#include <string.h>

#include "kestrune_client_events.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"

int kestrune_client_frame_status(kestrune_client *c, const conv_id *conv, kestrune_frame_status *io) {
    if (!io) return -1;
    io->events_taken = 0;
    io->notifications_taken = 0;
    io->conv_generation = io->message_generation = io->read_mark_generation = 0;
    io->directory_generation = 0;
    io->emoji_pack_version = io->sticker_pack_version = 0;
    io->conv_kind = -1;
    memset(&io->backup, 0, sizeof io->backup);
    io->email_ready = 0;
    memset(&io->email, 0, sizeof io->email);
    io->failed_upload_count = 0;
    if (!c) return -1;
    if (!kc_lock_within(c, KC_FRAME_LOCK_BUDGET_NS)) return KC_FRAME_BUSY;
    while (io->events && io->events_taken < io->event_capacity &&
           kc_event_take_locked(c, &io->events[io->events_taken]))
        io->events_taken++;
    if (io->take_notifications) io->notifications_taken = kc_notifications_take_locked(c, nullptr, SIZE_MAX);
    if (c->config.store) {
        io->conv_generation = ms_conv_change_count(c->config.store);
        io->message_generation = ms_msg_change_count(c->config.store);
        io->read_mark_generation = ms_read_mark_change_count(c->config.store);
        if (conv) io->conv_kind = ms_conv_kind(c->config.store, conv->b);
        if (conv)
            io->failed_upload_count = kc_failed_uploads_locked(c, *conv, io->failed_uploads, KC_FAILED_UPLOADS_MAX);
    }
    io->directory_generation = c->jobs.directory_generation;
    io->emoji_pack_version = kc_pack_version_locked(c, 0);
    io->sticker_pack_version = kc_pack_version_locked(c, 1);
    kc_backup_status_locked(c, &io->backup);
    io->email_ready = c->jobs.email_info_ready ? 1 : 0;
    if (io->email_ready) io->email = c->jobs.email_info;
    kc_unlock(c);
    return 0;
}
