/* The session's room for frames and its socket's keep-alive. */
#include "client_session_room.h"

#include "client_session_internal.h"
#include "conn.h"
#include "pair_sessions.h"

#define CS_KEEPALIVE_IDLE_S 30
#define CS_KEEPALIVE_INTERVAL_S 10
#define CS_KEEPALIVE_PROBES 3
#define CS_USER_TIMEOUT_MS 60000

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

int kestrune_cs_socket(const cs_session *s) { return s ? conn_socket(s->connection) : -1; }

int kestrune_cs_frames_waiting(const cs_session *s) { return s ? conn_frames_waiting(s->connection) : 0; }

void kestrune_cs_note_quiet(cs_session *s) {
    if (s) conn_note_quiet(s->connection);
}

void kestrune_cs_clear_member_list_ready(cs_session *s) {
    if (s) s->results.members_ready = 0;
}

int kestrune_cs_content_frames(const cs_session *s, const uint8_t conv[16]) {
    const int worst = CS_PAIR_DEVICES_MAX;
    if (!s || !conv || !s->params.store) return worst;
    /* cs_seal_send's two paths: a frame per listed pair (the list cut at
     * its maximum), else one envelope */
    uint8_t listed[CS_PAIR_DEVICES_MAX][32];
    size_t n = ms_list_ratchet_devices(s->params.store, conv, listed, CS_PAIR_DEVICES_MAX);
    if (n == 0 || cs_pairs_all_unlisted(s->params.store, conv)) return 1;
    return n > (size_t)worst ? worst : (int)n;
}

int kestrune_cs_send_queued(const cs_session *s) {
    return s && s->connection ? CONN_RING - conn_send_room(s->connection) : 0;
}
