/* Frames a signed-in session receives, from arbitrary bytes: the first byte
 * picks the user-keys walker (135), the conversation-information walker (151)
 * or envelope delivery (137 live, 170 history); the rest is the payload, and
 * with the two top bits set also a content applied as if it had opened. No
 * crash, no read past the input, every ring and counter within its bounds. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "client_session_contents.h"
#include "client_session_internal.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "msg_conv.h"
#include "msg_store.h"
#include "store_internal.h"
#include "store_roots.h"
#include "wire_codec.h"

namespace {

std::string dir;
device_keys *keys;
ms_store *store;
cs_session *session;

store_roots roots;

void cleanup() {
    store_roots_forget(&roots);
    cs_waiting_changes_free(session); /* edits and deletes kept for messages not seen */
    free(session);
    ms_close(store);
    devkeys_free(keys);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

bool setup() {
    if (session) return true;
    char tmpl[] = "/tmp/kestrune-fuzz-session-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    keys = devkeys_new();
    if (!keys || devkeys_generate(nullptr, keys) != 0) return false;
    store = ms_open((dir + "/store").c_str(), keys);
    session = (cs_session *)calloc(1, sizeof(cs_session));
    if (!store || !session) return false;
    session->params.store = store;
    session->params.keys = keys;
    session->pair_area = &session->own_pairs;
    memset(session->user_id.b, 0x01, sizeof session->user_id.b);
    session->params.user_name = "fuzz";
    uint8_t conv[16], key[32];
    memset(conv, 0x02, sizeof(conv));
    memset(key, 0x03, sizeof(key));
    (void)ms_conv_set_key(store, conv, key);
    store_roots_track(&roots, store);
    atexit(cleanup);
    return true;
}

}  // namespace

/* The store is opened once, before inputs run. */
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!setup()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536 || !session) return 0;
    static const uint8_t types[4] = {135, 151, 137, 170};
    uint8_t type = types[data[0] & 3];
    uint8_t *frame = (uint8_t *)malloc(size - 1 + FRAME_HEADER_SIZE);
    size_t n = 0;
    if (frame &&
        frame_header_build(type, data + 1, (uint32_t)(size - 1), frame, size - 1 + FRAME_HEADER_SIZE, &n) == WIRE_OK)
        handle_authed_frame(session, frame, n);
    free(frame);
    /* raw envelopes too: the envelope parser sees every length */
    if (data[0] & 4) deliver_envelope(session, data + 1, size - 1, data[0] >> 3, data[0] & 1);
    /* contents as if opened: who may change what, and the store changes */
    if ((data[0] & 0xC0) == 0xC0 && size - 1 <= CS_CONTENT_MAX) {
        envelope_header h;
        memset(&h, 0, sizeof(h));
        memset(h.conversation_id.b, 0x02, ID_LEN);
        memset(h.sender_id.b, data[0] & 8 ? 0x01 : 0x05, ID_LEN);
        h.counter = data[0] & 0x3f;
        cs_delivered d;
        memset(&d, 0, sizeof(d));
        d.header = &h;
        d.seq = data[0] & 0x30;
        d.history = data[0] & 1;
        d.pair = (data[0] >> 1) & 1;
        cs_apply_content(session, &d, data + 1, size - 1);
    }
    if (session->notes_count > CS_NOTIFY_RING || session->notes_head >= CS_NOTIFY_RING ||
        session->profile_changes_count > CS_PROFILE_CHANGES)
        __builtin_trap();
    kestrune_notification note;
    while (kestrune_cs_take_notification(session, &note) == 1)
        if (memchr(note.preview, 0, sizeof(note.preview)) == NULL) __builtin_trap();
    if (session->users_count > CS_USER_RING || session->users_head >= CS_USER_RING) __builtin_trap();
    kestrune_user_record r;
    while (kestrune_cs_take_prekeys(session, &r) == 1)
        if (r.device_count > CS_USER_DEVICES) __builtin_trap();
    session->unknown_conv = 0;
    store_roots_track(&roots, store);
    return 0;
}
