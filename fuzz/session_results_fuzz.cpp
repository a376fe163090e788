/* Frames a signed-in session receives after sign-in other than look-ups,
 * receipts, envelopes and conversation information, from arbitrary bytes:
 * the first byte picks the frame type, the second which exchanges are
 * running (a requested device-link bundle, a history page, a download, a
 * pack fetch); the rest is the payload. No crash, no read past the input,
 * every list within its bound. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "client_session_internal.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "msg_conv.h"
#include "msg_store.h"
#include "pack_store.h"
#include "store_internal.h"
#include "store_roots.h"
#include "wire_codec.h"

namespace {

std::string dir;
device_keys *keys;
ms_store *store;
emoji_pack *pack;
cs_session *session;
// A download begun by one input can still be running in the next, so its destination has to
// outlive a single call.
uint8_t download[1 << 16];

// Entries are one byte wide, so sizeof gives their number, 42, and the first input byte is reduced
// by it: 43 picks index 1, type 13.
const uint8_t TYPES[] = {10,  13,  14,  15,  138, 140, 141, 143, 144, 145, 146, 147, 148, 152,
                         153, 154, 155, 156, 157, 159, 160, 161, 162, 163, 164, 165, 166, 167,
                         168, 169, 171, 172, 175, 176, 177, 178, 179, 180, 181, 185, 187, 188};

store_roots roots;

// Runs at exit. What the session holds is released before the session itself, the store is closed
// before the keys it was opened with, and the directory goes last, once the store and pack are
// done with it.
void cleanup() {
    store_roots_forget(&roots);
    cs_results_free(session);
    free(session);
    pack_free(pack);
    ms_close(store);
    devkeys_free(keys);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

// Builds the one session that all inputs share. A failed step returns false, which makes the
// initialiser abort, so no input runs on a half-built session.
bool setup() {
    if (session) return true;
    char tmpl[] = "/tmp/kestrune-fuzz-results-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    keys = devkeys_new();
    if (!keys || devkeys_generate(nullptr, keys) != 0) return false;
    store = ms_open((dir + "/store").c_str(), keys);
    if (mkdir((dir + "/emoji").c_str(), 0700) != 0) return false;
    pack = pack_open((dir + "/emoji").c_str());
    session = (cs_session *)calloc(1, sizeof(cs_session));
    if (!store || !pack || !session) return false;
    // The signed-in state is set by hand, so frames reach the handler without a sign-in exchange
    // taking place first.
    session->state = CS_STATE_SIGNED_IN;
    session->params.store = store;
    session->params.keys = keys;
    session->params.emoji_pack = pack;
    session->pair_area = &session->own_pairs;
    memset(session->user_id.b, 0x01, sizeof session->user_id.b);
    uint8_t conv[16], key[32];
    memset(conv, 0x02, sizeof(conv));
    memset(key, 0x03, sizeof(key));
    (void)ms_conv_set_key(store, conv, key);
    store_roots_track(&roots, store);
    atexit(cleanup);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!setup()) abort();
    return 0;
}

// The session outlives each call, so exchanges and lists left by one input are the starting point
// of the next. Bits 1, 2, 4 and 8 of the second byte start exchanges before the frame is handled,
// and bit 16 ends them afterwards: 20 starts a download and resets it after the frame, while 4
// leaves it open for later inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 65536 || !session) return 0;
    cs_results *r = &session->results;
    uint8_t type = TYPES[data[0] % sizeof(TYPES)], running = data[1];
    if (running & 1) r->bundle_wanted = 1;
    if (running & 2) {
        r->history.running = 1;
        r->history.last_progress = UINT64_MAX;
    }
    // An earlier input may have left a transfer running, so a new download is started only when
    // there is none.
    if ((running & 4) && r->transfer.kind == CS_TRANSFER_NONE) {
        static const uint8_t blob_id[16] = {0};
        (void)kestrune_cs_blob_download_start(session, blob_id, download, sizeof(download));
    }
    if (running & 8) {
        r->pack.in_progress = 1;
        r->pack.kind = PACK_KIND_EMOJI;
        r->pack.fetch_active = 1;
        strcpy(r->pack.file_name, "p1.png");
    }
    uint8_t *frame = (uint8_t *)malloc(size - 2 + FRAME_HEADER_SIZE);
    size_t n = 0;
    if (frame &&
        frame_header_build(type, data + 2, (uint32_t)(size - 2), frame, size - 2 + FRAME_HEADER_SIZE, &n) == WIRE_OK)
        handle_authed_frame(session, frame, n);
    free(frame);
    // The bounds are checked before any reset, while the state the frame produced is still in
    // place. As lists can carry over between inputs, this also covers growth spread over several
    // frames.
    if (r->account_count > CS_ACCOUNTS_MAX || r->channel_count > CS_CHANNELS_MAX ||
        r->member_count > CS_MEMBER_LIST_MAX || r->reset_count > CS_MEMBER_LIST_MAX ||
        r->presence_count > CS_PRESENCE_MAX || r->directory_count > CS_DIRECTORY_MAX ||
        r->invite_count > CS_INVITES_MAX || r->imember_count > CS_INSTANCE_MEMBERS_MAX ||
        r->imember_other_count > CS_INSTANCE_OTHERS_MAX || r->backup_count > CS_BACKUPS_MAX ||
        r->key_request_count > CS_KEY_REQUESTS_MAX || r->bundle_fill > r->bundle_total ||
        r->transfer.received > r->transfer.capacity || r->pack.received > CS_PACK_FILE_MAX)
        __builtin_trap();
    if (running & 16) {
        kestrune_cs_blob_reset(session);
        cs_bundle_clear(session);
        r->pack.in_progress = r->pack.fetch_active = 0;
        r->history.running = 0;
    }
    store_roots_track(&roots, store);
    return 0;
}
