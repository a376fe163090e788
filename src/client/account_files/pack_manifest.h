/* The emoji and sticker pack manifest: a signed text that names the page
 * images (grids of square cells, checked by their BLAKE2b-512 digests) and
 * the entries drawn from them. A manifest is accepted only as a whole. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define PACK_HEADER_LINE "kestrune-emoji-pack-v1"
#define PACK_MANIFEST_MAX 1048576u
#define PACK_MAX_PAGES 64
#define PACK_MAX_ENTRIES 4096
#define PACK_MAX_CELL 256
#define PACK_MAX_PAGE_PIXELS 2048

typedef struct pack_page {
    char name[64];
    uint8_t hash[64];
    uint16_t columns;
    uint16_t rows;
} pack_page;

typedef struct pack_entry {
    char name[34];
    uint16_t page;
    uint16_t cell_index;
    uint8_t hidden;
    char keywords[129];
} pack_entry;

typedef struct pack_manifest {
    uint32_t version;
    uint32_t cell;
    pack_page *pages;
    size_t page_count;
    pack_entry *entries;
    size_t entry_count;
} pack_manifest;

[[nodiscard]] int parse_uint_max(const char *text, uint32_t maximum, uint32_t *out);
[[nodiscard]] pack_manifest *pack_manifest_parse(const char *text, size_t length);
void pack_manifest_free(pack_manifest *manifest);
uint32_t pack_manifest_version(const pack_manifest *manifest);
uint32_t pack_manifest_cell(const pack_manifest *manifest);
size_t pack_manifest_page_count(const pack_manifest *manifest);
size_t pack_manifest_entry_count(const pack_manifest *manifest);
const pack_page *pack_manifest_page(const pack_manifest *manifest, size_t i);
const pack_entry *pack_manifest_entry(const pack_manifest *manifest, size_t i);
const pack_entry *pack_manifest_find(const pack_manifest *manifest, const char *name);
[[nodiscard]] int pack_manifest_verify(const void *data, size_t length, const uint8_t signature[64],
                                       const uint8_t public_key[32]);
int pack_page_hash_ok(const pack_page *page, const void *image, size_t image_length);
