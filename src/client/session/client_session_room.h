/* What the client's run loop asks of a session beyond the requests: the room
 * left for frames, the keep-alive of its socket and the state-0 step that
 * may run without the client's mutex. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to the session: the window uses the client's public headers"
#endif

#include "client_session.h"

/* Frames that may be queued now without overflowing the send ring or the
 * ring of frames that wait for their acknowledgement; 0 for NULL. */
int kestrune_cs_send_room(const cs_session *s);
/* Keep-alive on the connected socket (30 s idle, 10 s between probes, 3
 * probes, 60 s for unacknowledged data): 0, or -1 (NULL, not connected, an
 * option refused). */
int kestrune_cs_set_keepalive(cs_session *s);
/* The connected socket's descriptor, -1 when none (tests read options). */
int kestrune_cs_socket(const cs_session *s);
/* The run loop's wait saw nothing at the socket: the next step reads only
 * what was received before, not the socket (conn_note_quiet). NULL is
 * ignored. */
void kestrune_cs_note_quiet(cs_session *s);
/* The engine's monotonic time (ms) by which the session wants its next step
 * though nothing arrives and nothing is posted: the keep-alive frame, the
 * end of the wait for a sibling copy, the limits of a transfer, pack or
 * history that stopped moving, the bound of the catch-up that the resend
 * waits for; soon (a short poll away) while frames wait to be written or
 * an export is sending. 0 when it waits for nothing (also for NULL and
 * before the sign-in). */
uint64_t kestrune_cs_next_due(const cs_session *s);
/* Received frames that wait for the next step; 0 for NULL. */
int kestrune_cs_frames_waiting(const cs_session *s);
/* Marks the member list as taken (its ready flag cleared) so that a reply is
 * collected once; the next WIRE_FRAME_REQUEST_MEMBERS and its reply set it again. Nothing for
 * NULL. */
void kestrune_cs_clear_member_list_ready(cs_session *s);
/* The most frames one content sealed to conv now takes (one per paired
 * device, at most ten, or one envelope under the conversation key): 1 to
 * 10; the worst case, 10, for a NULL session or without a store. */
int kestrune_cs_content_frames(const cs_session *s, const conv_id &conv);
/* Frames queued for sending and not yet written to the socket; 0 for NULL. */
int kestrune_cs_send_queued(const cs_session *s);
