/* The session's room for frames and its socket's keep-alive. */
#include "client_session_room.h"

#include <stdio.h>

#include "client_session_internal.h"
#include "client_session_requests.h"
#include "conn.h"
#include "engine_clock.h"
#include "pair_sessions.h"

#define CS_KEEPALIVE_IDLE_S 30
#define CS_KEEPALIVE_INTERVAL_S 10
#define CS_KEEPALIVE_PROBES 3
#define CS_USER_TIMEOUT_MS 60000
/* What needs the socket's room rather than a frame or a deadline (frames
 * still to write, an export's chunks) is looked at again this soon. */
#define CS_SOON_MS 20u

int kestrune_cs_send_room(const cs_session *s) {
    if (!s || !s->connection) return 0;
    int unacked = CS_SENT_RING - (int)s->sent_count;
    int ring = conn_send_room(s->connection);
    int room = unacked < ring ? unacked : ring;
    return room > 0 ? room : 0;
}

int kestrune_cs_set_keepalive(cs_session *s) {
    if (!s) return -1;
    return conn_set_keepalive(s->connection, CS_KEEPALIVE_IDLE_S, CS_KEEPALIVE_INTERVAL_S, CS_KEEPALIVE_PROBES,
                              CS_USER_TIMEOUT_MS);
}

static void earlier(uint64_t *due, uint64_t when) {
    if (when != 0 && (*due == 0 || when < *due)) *due = when;
}

uint64_t kestrune_cs_next_due(const cs_session *s) {
    if (!s || s->state != CS_STATE_SIGNED_IN) return 0;
    uint64_t due = 0;
    const uint64_t now = engine_mono_ms();
    if (kestrune_cs_send_queued(s) > 0 || (s->results.export_buf && s->results.export_sent < s->results.export_length))
        earlier(&due, now + CS_SOON_MS);
    if (s->last_send != 0) earlier(&due, s->last_send + CS_KEEPALIVE_MS);
    if (s->answer_since != 0) {
        const uint64_t bound = cs_answer_bound(s);
        if (!s->answer_asked) earlier(&due, s->answer_since + bound / 2);
        earlier(&due, s->answer_since + bound);
        if (s->answer_asked) earlier(&due, s->asked_ms + bound / 2);
    }
    for (uint32_t i = 0; i < s->copies_waiting_count; i++)
        earlier(&due, s->copies_waiting[i].at + CS_COPY_WAIT_MS);
    const cs_transfer *t = &s->results.transfer;
    /* one past the limit: the step ends what passed it */
    if (t->kind != CS_TRANSFER_NONE && !t->done) earlier(&due, t->last_progress + CS_PROGRESS_LIMIT_MS + 1);
    if (s->results.pack.in_progress) earlier(&due, s->results.pack.last_progress + CS_PROGRESS_LIMIT_MS + 1);
    if (s->results.history.running) earlier(&due, s->results.history.last_progress + CS_PROGRESS_LIMIT_MS + 1);
    /* the catch-up the resend waits for ends by its bounds too */
    if (!s->catch_up_given_up && (s->syncs_open > 0 || (!s->caught_up && s->params.catch_up_follows))) {
        const uint64_t heard = s->last_frame_ms > s->signed_in_ms ? s->last_frame_ms : s->signed_in_ms;
        earlier(&due, heard + CS_CATCH_UP_QUIET_MS);
        earlier(&due, s->signed_in_ms + CS_CATCH_UP_MAX_MS);
    }
    return due;
}

int kestrune_cs_socket(const cs_session *s) { return s ? conn_socket(s->connection) : -1; }

int kestrune_cs_frames_waiting(const cs_session *s) { return s ? conn_frames_waiting(s->connection) : 0; }

void kestrune_cs_note_quiet(cs_session *s) {
    if (s) conn_note_quiet(s->connection);
}

void kestrune_cs_clear_member_list_ready(cs_session *s) {
    if (s) s->results.members_ready = 0;
}

int kestrune_cs_content_frames(const cs_session *s, const conv_id &conv) {
    const int worst = CS_PAIR_DEVICES_MAX;
    if (!s || !s->params.store) return worst;
    /* cs_seal_send's two paths: a frame per listed pair (the list cut at
     * its maximum), else one envelope */
    uint8_t listed[CS_PAIR_DEVICES_MAX][32];
    size_t n = ms_list_ratchet_devices(s->params.store, conv.b, listed, CS_PAIR_DEVICES_MAX);
    if (n == 0 || cs_pairs_all_unlisted(s->params.store, conv)) return 1;
    return n > (size_t)worst ? worst : (int)n;
}

int kestrune_cs_send_queued(const cs_session *s) {
    return s && s->connection ? CONN_RING - conn_send_room(s->connection) : 0;
}

uint32_t cs_answer_bound(const cs_session *s) {
    return s && s->params.answer_bound_ms ? s->params.answer_bound_ms : CS_ANSWER_BOUND_MS;
}

/* What a signed-in session waits for the server to say: anything sent since
 * its last byte came, a text not yet acknowledged, a catch-up not ended, a
 * transfer, pack or history page under way. */
static int awaits_answer(const cs_session *s) {
    if (s->last_send != 0 && s->last_send > s->heard_ms) return 1;
    if (s->sent_count > 0 || s->syncs_open > 0 || s->lookups_pending > 0) return 1;
    const cs_transfer *t = &s->results.transfer;
    if (t->kind != CS_TRANSFER_NONE && !t->done) return 1;
    return s->results.pack.in_progress || s->results.history.running;
}

void cs_answer_ask(cs_session *s) {
    if (s->state != CS_STATE_SIGNED_IN) return;
    /* A request every server that follows the protocol answers, whose
     * answer only refreshes what the client already holds. */
    if (kestrune_cs_request_email_info(s) == 0) {
        s->answer_asked = 1;
        s->asked_ms = engine_mono_ms();
    }
}

int cs_check_answer(cs_session *s) {
    if (!s || kestrune_cs_is_final(s->state) || s->state == CS_STATE_NEW) return 0;
    const uint64_t now = engine_mono_ms();
    const uint64_t got = conn_bytes_read(s->connection), put = conn_bytes_written(s->connection);
    if (got != s->seen_read) { /* the server spoke: whatever was awaited, it is there */
        s->seen_read = got;
        s->heard_ms = now;
        s->answer_since = 0;
        s->answer_asked = 0;
    }
    /* The hello has a limit of its own; the other opening states all wait
     * for the server's reply. */
    int waiting = s->state == CS_STATE_HELLO ? 0 : s->state == CS_STATE_SIGNED_IN ? awaits_answer(s) : 1;
    if (!waiting) {
        s->answer_since = 0;
        s->answer_asked = 0;
        s->seen_written = put;
        s->answer_backlog = conn_write_blocked(s->connection);
        return 0;
    }
    /* A backlog still leaving (the socket took no more at the last
     * write): the bound counts from its last byte that left, so that a
     * long upload on a slow line is not taken for silence. A frame the
     * socket took at once moves nothing (or sends made now and then would
     * put the bound off for ever), nor do the question's own bytes. */
    const int backlog = s->answer_backlog;
    s->answer_backlog = conn_write_blocked(s->connection);
    if (s->answer_since == 0 || (put != s->seen_written && backlog && !s->answer_asked)) s->answer_since = now;
    s->seen_written = put;
    const uint32_t bound = cs_answer_bound(s);
    if (now - s->answer_since < bound) {
        if (!s->answer_asked && now - s->answer_since >= bound / 2) cs_answer_ask(s);
        return 0;
    }
    /* Signed in, the question has half the bound to be answered however
     * the clock moved (a step that found the whole bound gone at once, as
     * after the machine slept, asks first). */
    if (s->state == CS_STATE_SIGNED_IN && !s->answer_asked) cs_answer_ask(s);
    if (s->state == CS_STATE_SIGNED_IN && s->answer_asked && now - s->asked_ms < bound / 2) return 0;
    snprintf(s->error, sizeof(s->error), "the server stopped answering (nothing came for %u s)",
             (unsigned)((bound + 999u) / 1000u));
    q_log(LOG_WARNING, "session: %s: the connection is given up", s->error);
    s->state = CS_STATE_FAILED;
    return -1;
}
