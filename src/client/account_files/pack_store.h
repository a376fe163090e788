/* One emoji or sticker pack per directory: the manifest loaded at open with
 * a name index, look-ups through a chain of up to three packs, page images
 * checked by their digests, and the signed page-by-page update that the
 * client engine drives when the server announces a newer pack.
 *
 * Beside its manifest a pack may hold a "sequences" file that says which
 * entry pictures an emoji typed as text: after the line
 * "kestrune-emoji-sequences-v1", one line per sequence, its code points in
 * lower-case hex joined by "_" and then, after a space, the name of an entry
 * (hidden entries included, so that skin-tone variants the picker does not
 * list still draw). The packs the program ships carry one; a pack the
 * server sends does not, and its update removes the file of the pack it
 * replaces. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pack_manifest.h"
#include "q_hash.h"

#define PACK_DIR_MAX 512
#define PACK_PAGE_MAX_BYTES 8388608u

/* The sequences file beside the manifest, its first line and its limits. */
#define PACK_SEQUENCES_FILE "sequences"
#define PACK_SEQUENCES_HEADER "kestrune-emoji-sequences-v1"
#define PACK_SEQUENCES_MAX_BYTES 1048576u
#define PACK_SEQUENCES_MAX_LINES (4 * PACK_MAX_ENTRIES)
/* The most code points of one sequence, and its most UTF-8 bytes. */
#define PACK_SEQUENCE_MAX_POINTS 16
#define PACK_SEQUENCE_MAX_BYTES (4 * PACK_SEQUENCE_MAX_POINTS)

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
    HASH_TABLE *sequences; /* UTF-8 of a sequence -> entry index, from the sequences file; NULL without one */
    size_t sequence_max;   /* bytes of the longest sequence held */
} emoji_pack;

[[nodiscard]] emoji_pack *pack_open(const char *directory);
void pack_free(emoji_pack *pack);
/* Loads the manifest and, when one is loaded, its sequences file (a file
 * that breaks its grammar or limits is logged and ignored as a whole; a
 * line naming no entry of the manifest is skipped); once the server key is known (pack_set_server_key) a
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
/* The entry this pack's sequences file gives for exactly length bytes of
 * UTF-8 at bytes (hidden entries included); NULL when the pack has no
 * sequences, the bytes are not a sequence it lists, or for NULL arguments. */
const pack_entry *pack_sequence_local(const emoji_pack *pack, const char *bytes, size_t length);
/* pack_sequence_local on the preferred fallback, the pack, then the second
 * fallback (the order of pack_lookup); NULL when none has it. */
const pack_entry *pack_lookup_sequence(const emoji_pack *pack, const char *bytes, size_t length);
/* The longest sequence, in bytes, that pack_lookup_sequence can find
 * through this pack's chain; 0 for NULL or when no pack of it has any. */
size_t pack_sequence_max(const emoji_pack *pack);
int pack_read_page(const emoji_pack *pack, const char *page_name, uint8_t **out, size_t *out_length);
/* Starts an update to a manifest signed by server_key: the number of its
 * pages still missing, or -1 (nothing started) for a missing argument, an
 * update already running, a signature or manifest that does not check, or
 * a manifest older than the one loaded (the same version is taken: it may
 * bring pages back). */
int pack_update_begin(emoji_pack *pack, const uint8_t *manifest, size_t length, const uint8_t signature[64],
                      const uint8_t server_key[32]);
int pack_update_next_page(const emoji_pack *pack, char *name_out, size_t size);
int pack_update_put_page(emoji_pack *pack, const char *page_name, const uint8_t *image, size_t length);
int pack_update_commit(emoji_pack *pack);
void pack_update_abort(emoji_pack *pack);
