/* Frames after sign-in other than look-ups, receipts, envelopes and
 * conversation information; blob transfers, packs and history pages. */
#include "client_session_internal.h"

void cs_handle_result_frame(cs_session *s, const uint8_t *frame, size_t length) {
    (void)s;
    (void)frame;
    (void)length;
}

void cs_transfer_pump(cs_session *s) { (void)s; }

void cs_pack_step(cs_session *s) { (void)s; }

void cs_clear_result_for(cs_session *s, uint8_t request_type) {
    (void)s;
    (void)request_type;
}

void cs_note_own_delete(cs_session *s, const uint8_t conv[16]) {
    (void)s;
    (void)conv;
}
