/* HASH_TABLE: string-keyed table with typed values. The classic kind is an
 * array of LIST buckets keyed by a seeded MurmurHash3; every operation goes
 * through the table's own operation slots so other kinds can share the
 * public functions. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "q_list.h"
#include "q_log.h"

#define HASH_INT 1
#define HASH_DOUBLE 2
#define HASH_STRING 4
#define HASH_PTR 8

#define HASH_CLASSIC 128
#define HASH_TRIE_MODE 256

typedef struct HASH_NODE {
    char *key;
    char key_id;
    uint64_t hash_value;
    int type;
    union {
        int64_t ival;
        double fval;
        char *string;
        void *ptr;
    } data;
    void (*destroy_func)(void *ptr);
    void *(*duplicate_func)(void *ptr);
    int is_leaf;
    int need_rehash;
    struct HASH_NODE **children;
    size_t nb_children;
} HASH_NODE;

typedef struct HASH_TABLE HASH_TABLE;

struct HASH_TABLE {
    size_t bucket_count;
    size_t key_count;
    uint64_t seed;
    LIST **hash_table;
    HASH_NODE *root;
    size_t alphabet_length;
    size_t alphabet_offset;
    int mode;
    /* operation slots */
    HASH_NODE *(*ht_get_node)(HASH_TABLE *table, const char *key);
    int (*ht_put_int)(HASH_TABLE *table, const char *key, int64_t value);
    int (*ht_put_double)(HASH_TABLE *table, const char *key, double value);
    int (*ht_put_ptr)(HASH_TABLE *table, const char *key, void *ptr, void (*destructor)(void *ptr),
                      void *(*duplicator)(void *ptr));
    int (*ht_put_string)(HASH_TABLE *table, const char *key, const char *string);
    int (*ht_put_string_ptr)(HASH_TABLE *table, const char *key, char *string);
    int (*ht_get_int)(HASH_TABLE *table, const char *key, int64_t *val);
    int (*ht_get_double)(HASH_TABLE *table, const char *key, double *val);
    int (*ht_get_ptr)(HASH_TABLE *table, const char *key, void **val);
    int (*ht_get_string)(HASH_TABLE *table, const char *key, char **val);
    int (*ht_remove)(HASH_TABLE *table, const char *key);
    LIST *(*ht_search)(HASH_TABLE *table, int (*node_is_matching)(HASH_NODE *node));
    int (*empty_ht)(HASH_TABLE *table);
    int (*destroy_ht)(HASH_TABLE **table);
    void (*ht_print)(HASH_TABLE *table);
};

HASH_TABLE *new_ht(size_t bucket_count);

HASH_NODE *ht_get_node(HASH_TABLE *table, const char *key);
int ht_put_int(HASH_TABLE *table, const char *key, int64_t value);
int ht_put_double(HASH_TABLE *table, const char *key, double value);
int ht_put_ptr(HASH_TABLE *table, const char *key, void *ptr, void (*destructor)(void *ptr),
               void *(*duplicator)(void *ptr));
int ht_put_string(HASH_TABLE *table, const char *key, const char *string);
int ht_put_string_ptr(HASH_TABLE *table, const char *key, char *string);
int ht_get_int(HASH_TABLE *table, const char *key, int64_t *val);
int ht_get_double(HASH_TABLE *table, const char *key, double *val);
int ht_get_ptr(HASH_TABLE *table, const char *key, void **val);
int ht_get_string(HASH_TABLE *table, const char *key, char **val);
int ht_remove(HASH_TABLE *table, const char *key);
LIST *ht_search(HASH_TABLE *table, int (*node_is_matching)(HASH_NODE *node));
int empty_ht(HASH_TABLE *table);
int destroy_ht(HASH_TABLE **table);
void ht_print(HASH_TABLE *table);

const char *ht_node_type(const HASH_NODE *node);
void _ht_node_destroy(void *node);

/* The classic implementations, installed in the slots by new_ht. */
HASH_NODE *_ht_get_node(HASH_TABLE *table, const char *key);
int _ht_put_int(HASH_TABLE *table, const char *key, int64_t value);
int _ht_put_double(HASH_TABLE *table, const char *key, double value);
int _ht_put_ptr(HASH_TABLE *table, const char *key, void *ptr, void (*destructor)(void *ptr),
                void *(*duplicator)(void *ptr));
int _ht_put_string(HASH_TABLE *table, const char *key, const char *string);
int _ht_put_string_ptr(HASH_TABLE *table, const char *key, char *string);
int _ht_get_int(HASH_TABLE *table, const char *key, int64_t *val);
int _ht_get_double(HASH_TABLE *table, const char *key, double *val);
int _ht_get_ptr(HASH_TABLE *table, const char *key, void **val);
int _ht_get_string(HASH_TABLE *table, const char *key, char **val);
int _ht_remove(HASH_TABLE *table, const char *key);
LIST *_ht_search(HASH_TABLE *table, int (*node_is_matching)(HASH_NODE *node));
int _empty_ht(HASH_TABLE *table);
int _destroy_ht(HASH_TABLE **table);
void _ht_print(HASH_TABLE *table);

/* Node construction, shared with the other table kinds. */
HASH_NODE *_ht_new_node(HASH_TABLE *table, const char *key);
HASH_NODE *_ht_new_int_node(HASH_TABLE *table, const char *key, int64_t value);
HASH_NODE *_ht_new_double_node(HASH_TABLE *table, const char *key, double value);
HASH_NODE *_ht_new_string_node(HASH_TABLE *table, const char *key, const char *value);
HASH_NODE *_ht_new_string_ptr_node(HASH_TABLE *table, const char *key, char *value);
HASH_NODE *_ht_new_ptr_node(HASH_TABLE *table, const char *key, void *value, void (*destructor)(void *ptr),
                            void *(*duplicator)(void *ptr));

void murmur3_x64_128(const void *key, size_t len, uint64_t seed, uint64_t out[2]);
void murmur3_x86_32(const void *key, size_t len, uint32_t seed, uint32_t *out);
void murmur3_x86_128(const void *key, size_t len, uint32_t seed, uint32_t out[4]);

/* Used by ht_foreach: TRUE when the table can be walked, otherwise logs why. */
int _ht_foreach_check(const HASH_TABLE *table, const char *node_name, const char *table_name);

/* Visits every node of a classic table, bucket by bucket from bucket 0, each
 * bucket from start to end:
 *     ht_foreach(node, table) { use(node); }
 * The body may remove the node it is visiting; `break` only leaves the
 * current node (use a flag to stop the walk). */
#define ht_foreach(NODE, TABLE)                                                                                       \
    for (size_t q_ht_i_ = 0, q_ht_ok_ = (size_t)_ht_foreach_check((TABLE), #NODE, #TABLE);                            \
         q_ht_ok_ && q_ht_i_ < (TABLE)->bucket_count; q_ht_i_++)                                                      \
        for (LIST_NODE *q_ht_ln_ = (TABLE)->hash_table[q_ht_i_]->start, *q_ht_nx_ = q_ht_ln_ ? q_ht_ln_->next : NULL; \
             q_ht_ln_; q_ht_ln_ = q_ht_nx_, q_ht_nx_ = q_ht_ln_ ? q_ht_ln_->next : NULL)                              \
            for (HASH_NODE *NODE = (HASH_NODE *)q_ht_ln_->item_ptr; NODE; NODE = NULL)
