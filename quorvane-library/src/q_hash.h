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

/* A new empty classic table of bucket_count buckets; NULL (logged) for 0 or when memory runs out. */
HASH_TABLE *new_ht(size_t bucket_count);

/* The node stored under key; NULL for a NULL table or key (logged), an empty or absent key. */
HASH_NODE *ht_get_node(HASH_TABLE *table, const char *key);
/* Stores or replaces an integer; FALSE (table unchanged) for NULL table or key, empty key, other type, no memory. */
int ht_put_int(HASH_TABLE *table, const char *key, int64_t value);
/* Stores or replaces a double; FALSE (table unchanged) for NULL table or key, empty key, other type, no memory. */
int ht_put_double(HASH_TABLE *table, const char *key, double value);
/* Stores ptr (any value, NULL too) with optional destructor and duplicator; FALSE as the other puts. */
int ht_put_ptr(HASH_TABLE *table, const char *key, void *ptr, void (*destructor)(void *ptr),
               void *(*duplicator)(void *ptr));
/* Stores a copy of string (NULL stored as NULL); FALSE (table unchanged) as the other puts. */
int ht_put_string(HASH_TABLE *table, const char *key, const char *string);
/* Takes over the heap string (NULL allowed); on FALSE (as the other puts) it stays the caller's. */
int ht_put_string_ptr(HASH_TABLE *table, const char *key, char *string);
/* TRUE with *val set; FALSE (val untouched) for NULL table, key or val, absent key or another type (logged). */
int ht_get_int(HASH_TABLE *table, const char *key, int64_t *val);
/* TRUE with *val set; FALSE (val untouched) for NULL table, key or val, absent key or another type (logged). */
int ht_get_double(HASH_TABLE *table, const char *key, double *val);
/* TRUE with *val set; FALSE (val untouched) for NULL table, key or val, absent key or another type (logged). */
int ht_get_ptr(HASH_TABLE *table, const char *key, void **val);
/* TRUE with *val = the node's own string; FALSE (val untouched) as ht_get_int. */
int ht_get_string(HASH_TABLE *table, const char *key, char **val);
/* Removes and releases the key's node; FALSE for a NULL table or key (logged), an empty or absent key. */
int ht_remove(HASH_TABLE *table, const char *key);
/* A new LIST of copies of the keys whose node the check accepts; NULL for NULL arguments, no match, no memory. */
LIST *ht_search(HASH_TABLE *table, int (*node_is_matching)(HASH_NODE *node));
/* Releases every node and keeps the table usable; FALSE for a NULL table. */
int empty_ht(HASH_TABLE *table);
/* Releases everything and sets *table to NULL; FALSE (logged) for a NULL *table; table must be a valid address. */
int destroy_ht(HASH_TABLE **table);
/* Writes every key to standard output; a NULL table is logged and ignored. */
void ht_print(HASH_TABLE *table);

/* The type's constant name ("HASH_UNKNOWN" for others); "NULL_NODE" (logged) for NULL. */
const char *ht_node_type(const HASH_NODE *node);
/* Releases a node, its value, key and children (list item destructor); NULL is ignored. */
void _ht_node_destroy(void *node);

/* The classic implementations, installed in the slots by new_ht. */
/* The classic _ht_get_node: fails and accepts NULL as ht_get_node does. */
HASH_NODE *_ht_get_node(HASH_TABLE *table, const char *key);
/* The classic _ht_put_int: fails and accepts NULL as ht_put_int does. */
int _ht_put_int(HASH_TABLE *table, const char *key, int64_t value);
/* The classic _ht_put_double: fails and accepts NULL as ht_put_double does. */
int _ht_put_double(HASH_TABLE *table, const char *key, double value);
/* The classic _ht_put_ptr: fails and accepts NULL as ht_put_ptr does. */
int _ht_put_ptr(HASH_TABLE *table, const char *key, void *ptr, void (*destructor)(void *ptr),
                void *(*duplicator)(void *ptr));
/* The classic _ht_put_string: fails and accepts NULL as ht_put_string does. */
int _ht_put_string(HASH_TABLE *table, const char *key, const char *string);
/* The classic _ht_put_string_ptr: fails and accepts NULL as ht_put_string_ptr does. */
int _ht_put_string_ptr(HASH_TABLE *table, const char *key, char *string);
/* The classic _ht_get_int: fails and accepts NULL as ht_get_int does. */
int _ht_get_int(HASH_TABLE *table, const char *key, int64_t *val);
/* The classic _ht_get_double: fails and accepts NULL as ht_get_double does. */
int _ht_get_double(HASH_TABLE *table, const char *key, double *val);
/* The classic _ht_get_ptr: fails and accepts NULL as ht_get_ptr does. */
int _ht_get_ptr(HASH_TABLE *table, const char *key, void **val);
/* The classic _ht_get_string: fails and accepts NULL as ht_get_string does. */
int _ht_get_string(HASH_TABLE *table, const char *key, char **val);
/* The classic _ht_remove: fails and accepts NULL as ht_remove does. */
int _ht_remove(HASH_TABLE *table, const char *key);
/* The classic _ht_search: fails and accepts NULL as ht_search does. */
LIST *_ht_search(HASH_TABLE *table, int (*node_is_matching)(HASH_NODE *node));
/* The classic _empty_ht: fails and accepts NULL as empty_ht does. */
int _empty_ht(HASH_TABLE *table);
/* The classic _destroy_ht: fails and accepts NULL as destroy_ht does. */
int _destroy_ht(HASH_TABLE **table);
/* The classic _ht_print: fails and accepts NULL as ht_print does. */
void _ht_print(HASH_TABLE *table);

/* Node construction, shared with the other table kinds. */
/* A zeroed node with a key copy and hash; NULL for a NULL table or key, an empty key, or no memory. */
HASH_NODE *_ht_new_node(HASH_TABLE *table, const char *key);
/* A new node holding value; NULL (logged) as _ht_new_node. */
HASH_NODE *_ht_new_int_node(HASH_TABLE *table, const char *key, int64_t value);
/* A new node holding value; NULL (logged) as _ht_new_node. */
HASH_NODE *_ht_new_double_node(HASH_TABLE *table, const char *key, double value);
/* A new node holding a copy of value (NULL allowed); NULL (logged) as _ht_new_node. */
HASH_NODE *_ht_new_string_node(HASH_TABLE *table, const char *key, const char *value);
/* A new node taking over value (NULL allowed); NULL (logged) as _ht_new_node, value then the caller's. */
HASH_NODE *_ht_new_string_ptr_node(HASH_TABLE *table, const char *key, char *value);
/* A new node holding value, destructor and duplicator (all may be NULL); NULL (logged) as _ht_new_node. */
HASH_NODE *_ht_new_ptr_node(HASH_TABLE *table, const char *key, void *value, void (*destructor)(void *ptr),
                            void *(*duplicator)(void *ptr));

/* MurmurHash3 x64 128 with a 64-bit seed; no failure; key may be NULL only for len 0. */
void murmur3_x64_128(const void *key, size_t len, uint64_t seed, uint64_t out[2]);
/* MurmurHash3 x86 32; no failure; key may be NULL only for len 0. */
void murmur3_x86_32(const void *key, size_t len, uint32_t seed, uint32_t *out);
/* MurmurHash3 x86 128; no failure; key may be NULL only for len 0. */
void murmur3_x86_128(const void *key, size_t len, uint32_t seed, uint32_t out[4]);

/* ---- trie mode -------------------------------------------------------------
 * A trie table stores each key as the path of its characters over a fixed
 * alphabet of alphabet_length consecutive values from alphabet_offset. Other
 * characters share child slot 0 (logged); a leaf keeps its whole key, so keys
 * meeting on one node through such characters never stand in for each other
 * (the later put is refused). Each node costs alphabet_length pointers. */

/* A new empty trie table; NULL (logged) for alphabet_length 0 or when memory runs out. */
HASH_TABLE *new_ht_trie(size_t alphabet_length, size_t alphabet_offset);
/* A zeroed node with key_id and alphabet_length empty child slots placed right after it in the same allocation
 * (children points there; the trie walks rely on it); NULL for a NULL table or no memory. */
HASH_NODE *_ht_new_node_trie(HASH_TABLE *table, char key_id);
/* The trie _ht_get_node: NULL for NULL table or key, empty key, a broken path or a leaf of another key. */
HASH_NODE *_ht_get_node_trie(HASH_TABLE *table, const char *key);
/* The trie _ht_put_int: FALSE as ht_put_int, and for a node of another key. */
int _ht_put_int_trie(HASH_TABLE *table, const char *key, int64_t value);
/* The trie _ht_put_double: FALSE as ht_put_double, and for a node of another key. */
int _ht_put_double_trie(HASH_TABLE *table, const char *key, double value);
/* The trie _ht_put_ptr: FALSE as ht_put_ptr, and for a node of another key. */
int _ht_put_ptr_trie(HASH_TABLE *table, const char *key, void *ptr, void (*destructor)(void *ptr),
                     void *(*duplicator)(void *ptr));
/* The trie _ht_put_string: FALSE as ht_put_string (old value kept), and for a node of another key. */
int _ht_put_string_trie(HASH_TABLE *table, const char *key, const char *string);
/* The trie _ht_put_string_ptr: FALSE as ht_put_string_ptr (string stays the caller's). */
int _ht_put_string_ptr_trie(HASH_TABLE *table, const char *key, char *string);
/* The trie _ht_get_int: FALSE as ht_get_int; an inner node is absent. */
int _ht_get_int_trie(HASH_TABLE *table, const char *key, int64_t *val);
/* The trie _ht_get_double: FALSE as ht_get_double; an inner node is absent. */
int _ht_get_double_trie(HASH_TABLE *table, const char *key, double *val);
/* The trie _ht_get_ptr: FALSE as ht_get_ptr; an inner node is absent. */
int _ht_get_ptr_trie(HASH_TABLE *table, const char *key, void **val);
/* The trie _ht_get_string: FALSE as ht_get_string; an inner node is absent. */
int _ht_get_string_trie(HASH_TABLE *table, const char *key, char **val);
/* The trie _ht_remove: removes the key and the branch only it used; FALSE for NULL table or key, an absent key. */
int _ht_remove_trie(HASH_TABLE *table, const char *key);
/* The trie _ht_search (keys in depth-first order, node before children); NULL as ht_search. */
LIST *_ht_search_trie(HASH_TABLE *table, int (*node_is_matching)(HASH_NODE *node));
/* The trie _empty_ht; FALSE for a NULL table, or when no fresh root can be made (the keys then stay). */
int _empty_ht_trie(HASH_TABLE *table);
/* The trie _destroy_ht; FALSE (logged) for a NULL address or table. */
int _destroy_ht_trie(HASH_TABLE **table);
/* The trie _ht_print: "key: %s, val: ..." per leaf; a NULL table is logged and ignored. */
void _ht_print_trie(HASH_TABLE *table);
/* 1 when key is stored, 0 when not (a broken path or another key's leaf); -1 for a NULL table, key or root. */
int _ht_is_leaf_node_trie(HASH_TABLE *table, const char *key);
/* The depth of the last node on key's path with a second branch (0: none); SIZE_MAX for a NULL table, key or root. */
size_t _ht_check_trie_divergence(HASH_TABLE *table, const char *key);
/* A new copy of key cut before its last branching point (the caller frees it); NULL for NULL arguments or no memory. */
[[nodiscard]] char *_ht_find_longest_prefix_trie(HASH_TABLE *table, const char *key);
/* Appends the keys below node, children before parents, while results is below its max_items (0 appends nothing);
 * FALSE for a NULL results or node, or a failed append. */
int _ht_depth_first_search(HASH_NODE *node, LIST *results);

/* ---- tools ------------------------------------------------------------------
 * Integer keys: a classic table used with the _ex functions keeps the key in
 * hash_value (bucket key % bucket_count) and has no string keys; a table is
 * used either way, never both. None of the tools locks. */

/* The node of integer key; NULL for a NULL or non-classic table (logged) or an absent key. */
HASH_NODE *ht_get_node_ex(HASH_TABLE *table, uint64_t key);
/* TRUE with *val set; FALSE for a NULL or non-classic table, NULL val, an absent key or another type (logged). */
int ht_get_ptr_ex(HASH_TABLE *table, uint64_t key, void **val);
/* Stores or replaces ptr under integer key (an old pointer without destructor is dropped, logged); FALSE for a NULL
 * or non-classic table, another type, or no memory (then nothing is stored). */
int ht_put_ptr_ex(HASH_TABLE *table, uint64_t key, void *ptr, void (*destructor)(void *ptr),
                  void *(*duplicator)(void *ptr));
/* Removes integer key; FALSE for a NULL or non-classic table, or an absent key (logged). */
int ht_remove_ex(HASH_TABLE *table, uint64_t key);
/* A new LIST (limit max_items, 0: none) of copies of the keys beginning with keybud: on a trie the prefix first, then
 * the keys below it (limit 0: the prefix alone), or when absent the first characters of the keys; on a classic table
 * ignoring ASCII case. NULL for a NULL table or keybud, another mode, nothing found, or no memory. */
LIST *ht_get_completion_list(HASH_TABLE *table, const char *keybud, size_t max_items);
/* TRUE when n is prime; no failure. */
int is_prime(size_t n);
/* The smallest prime above n (2 for n below 2); 0 when none fits in a size_t. */
size_t next_prime(size_t n);
/* Percentage (truncated) of buckets holding more than one node; 0 for a NULL (logged) or non-classic table. */
int ht_get_table_collision_percentage(HASH_TABLE *table);
/* A prime bucket count for key_count * 1.3 (at least 2); 0 for a NULL or non-classic table or no fitting size. */
size_t ht_get_optimal_size(HASH_TABLE *table);
/* Moves every node to size buckets without rehashing; FALSE (table unchanged) for a NULL or non-classic table, size
 * 0 or no memory. *table must be a valid pointer when table is. */
int ht_resize(HASH_TABLE **table, size_t size);
/* Resizes to the optimal size when some bucket holds two nodes; TRUE when collisions remain afterwards, FALSE when
 * none remain, nothing was done, or on failure. */
int ht_optimize(HASH_TABLE **table);
/* A new classic table with copies of keys and values; pointers go through their duplicator, or are shared (without
 * destructor) when there is none. NULL for a NULL or non-classic table, a duplicator returning NULL, or no memory. */
[[nodiscard]] HASH_TABLE *ht_duplicate(HASH_TABLE *table);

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
