/* One emoji or sticker pack per directory: the manifest loaded at open with
 * a name index, look-ups through a chain of up to three packs, page images
 * checked by their digests, and the signed page-by-page update that the
 * client engine drives when the server announces a newer pack. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pack_manifest.h"
#include "q_hash.h"

#define PACK_DIR_MAX 512
#define PACK_PAGE_MAX_BYTES 8388608u

typedef struct pack_page_state {
    char name[64];
    int present;
} pack_page_state;

typedef struct emoji_pack {
    char directory[PACK_DIR_MAX];
    pack_manifest *manifest;
    int version;
    HASH_TABLE *name_index;
    struct emoji_pack *preferred_fallback; /* not owned */
    struct emoji_pack *second_fallback;    /* not owned */
    int updating;
    uint8_t *new_bytes;
    size_t new_length;
    uint8_t new_signature[64];
    pack_manifest *new_manifest;
    pack_page_state *page_states;
    size_t new_page_count;
    size_t missing_count;
    uint8_t server_key[32]; /* checks the stored manifest at load once has_server_key is set */
    int has_server_key;
} emoji_pack;

[[nodiscard]] emoji_pack *pack_open(const char *directory);
void pack_free(emoji_pack *pack);
/* Loads the manifest; once the server key is known (pack_set_server_key) a
 * manifest whose stored signature ("pack.sig") is missing or does not match
 * is not loaded (version 0), so that the next synchronisation fetches it. */
void pack_load(emoji_pack *pack);
/* Remembers the server identity key that signs the packs and loads again
 * with the signature check; NULL pack or key is ignored. */
void pack_set_server_key(emoji_pack *pack, const uint8_t server_key[32]);
[[nodiscard]] int pack_reload(emoji_pack *pack);
void pack_index_build(emoji_pack *pack);
int pack_version(const emoji_pack *pack);
const pack_manifest *pack_parsed(const emoji_pack *pack);
const pack_entry *pack_lookup_local(const emoji_pack *pack, const char *name);
const pack_entry *pack_lookup(const emoji_pack *pack, const char *name);
void pack_set_fallbacks(emoji_pack *pack, emoji_pack *preferred, emoji_pack *second);
int pack_owns_entry(const emoji_pack *pack, const pack_entry *entry);
int pack_read_page(const emoji_pack *pack, const char *page_name, uint8_t **out, size_t *out_length);
int pack_update_begin(emoji_pack *pack, const uint8_t *manifest, size_t length, const uint8_t signature[64],
                      const uint8_t server_key[32]);
int pack_update_next_page(const emoji_pack *pack, char *name_out, size_t size);
int pack_update_put_page(emoji_pack *pack, const char *page_name, const uint8_t *image, size_t length);
int pack_update_commit(emoji_pack *pack);
void pack_update_abort(emoji_pack *pack);
