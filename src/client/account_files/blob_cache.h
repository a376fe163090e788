/* The blob cache: downloaded attachments kept in the encrypted form the
 * server sent, named by their 16-byte server blob id, in two size classes
 * so that pruning gives up the large ones first. It never holds plaintext
 * or keys: a hit still goes through blob decryption and its digest check,
 * and the engine stores a blob only after that check has passed. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ids.h"

#define BLOBCACHE_SMALL_MAX 524288u
#define BLOBCACHE_DEFAULT_LIMIT 134217728ull

typedef struct blobcache_entry {
    char name[33]; /* 32 lowercase hex digits */
    uint32_t size;
    int64_t mtime; /* seconds since 1970 */
    int64_t mtime_nsec;
    int cls; /* 1 small, 0 large */
} blobcache_entry;

void hex16(const uint8_t id[16], char out[33]);

uint64_t blobcache_scan(const char *cache_dir, const char *class_name, int class_value, blobcache_entry **entries,
                        size_t *count, size_t *capacity);
int blobcache_entry_older(const blobcache_entry *a, const blobcache_entry *b);
uint64_t blobcache_size(const char *cache_dir);
int blobcache_prune(const char *cache_dir, uint64_t limit);
int blobcache_read(const char *cache_dir, const uint8_t id[16], uint8_t *buffer, size_t capacity, size_t *out_length);
int blobcache_put(const char *cache_dir, const uint8_t id[16], const uint8_t *data, size_t length, uint64_t limit);
int blobcache_clear(const char *cache_dir);
/* Removes the blob from the cache (a copy that failed its check): 0 removed,
 * -1 none held or a NULL cache_dir. */
int blobcache_remove(const char *cache_dir, const blob_id &id);
