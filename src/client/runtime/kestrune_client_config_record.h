/* What the client was started with: copies of its configuration, the packs
 * and the store it opens. Owned by kestrune_client.cpp, which fills it in
 * kestrune_client_start before the worker exists and frees it in
 * kestrune_client_free after the worker ended.
 *
 * Lock rule: the texts and limits are written only before the worker
 * starts (the password also by the worker, after a password change, under
 * the mutex), so the worker reads them without it. share_presence and
 * option_on are set by the window's setters and read by the worker, both
 * under the mutex. The worker opens the store and the packs and sets the
 * pointers under the mutex; other threads read them only with it held. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

struct ms_store;
struct emoji_pack;

struct kc_config {
    char *host;
    char *port;
    char *user;
    char *password; /* locked arena */
    char *key_file;
    char *pin_file;
    char *store_path;
    char *blob_dir;
    uint64_t blob_cache_limit;
    char *emoji_pack_path;
    char *sticker_pack_path;
    char *instavatar_dir;
    uint32_t share_presence;
    uint32_t option_on;

    struct emoji_pack *emoji_pack;
    struct emoji_pack *sticker_pack;
    struct ms_store *store;
};
