/* Hash table tools: integer keys, completion lists, sizing and primes,
 * resizing, optimising and duplicating a classic table. */
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "q_hash.h"
#include "q_hash_internal.h"

namespace {

// Lets callers store pointers under a 64-bit number that serves directly as the hash, and resizes,
// measures, copies and searches tables. A classic table is an array of bucket lists in which a
// node sits in bucket hash_value % bucket_count; the code here must keep that rule, since find_ex
// looks in that one bucket only. The integer-key functions share find_ex, while ht_optimize chains
// ht_get_optimal_size, the collision check and ht_resize. Completion lists also work on trie
// tables, through the trie's path lookup and branch walk; the other functions refuse that mode.
int classic_mode(const HASH_TABLE *table) {
    if (table->mode == HASH_CLASSIC) return TRUE;
    q_log(LOG_ERR, "unsupported table->mode (%d instead or %d)", table->mode, HASH_CLASSIC);
    return FALSE;
}

// Only hash_value is compared, never key text. The bucket is handed back even when no node
// matches, so that a put can append to it and a remove can unlink from it. bucket_count must not
// be zero here, because it is the divisor.
LIST_NODE *find_ex(const HASH_TABLE *table, uint64_t key, LIST **bucket_out) {
    LIST *bucket = table->hash_table[key % table->bucket_count];
    if (bucket_out) *bucket_out = bucket;
    for (LIST_NODE *ln = bucket->start; ln; ln = ln->next)
        if (((HASH_NODE *)ln->item_ptr)->hash_value == key) return ln;
    return NULL;
}

}  // namespace

HASH_NODE *ht_get_node_ex(HASH_TABLE *table, uint64_t key) {
    q_assert(table, return NULL);
    q_assert(table->mode == HASH_CLASSIC, return NULL);
    LIST_NODE *ln = find_ex(table, key, NULL);
    return ln ? (HASH_NODE *)ln->item_ptr : NULL;
}

// A missing key fails silently, while a node of another type is logged. A stored NULL pointer
// still counts as found: the result is TRUE with *val set to NULL.
int ht_get_ptr_ex(HASH_TABLE *table, uint64_t key, void **val) {
    q_assert(table, return FALSE);
    q_assert(table->mode == HASH_CLASSIC, return FALSE);
    HASH_NODE *node = ht_get_node_ex(table, key);
    if (!node) return FALSE;
    if (node->type != HASH_PTR) {
        q_log(LOG_ERR, "Can't get key[\"%" PRIu64 "\"] of type HASH_PTR, key is type %s", key, ht_node_type(node));
        return FALSE;
    }
    // Without a place to write the value the call fails even though the key exists, so this cannot
    // serve as a bare existence test.
    if (!val) return FALSE;
    *val = node->data.ptr;
    return TRUE;
}

// On success the table holds ptr together with its destructor and duplicator. An existing node is
// updated in place, so key_count grows only when a new node is linked.
int ht_put_ptr_ex(HASH_TABLE *table, uint64_t key, void *ptr, void (*destructor)(void *ptr),
                  void *(*duplicator)(void *ptr)) {
    q_assert(table, return FALSE);
    q_assert(table->mode == HASH_CLASSIC, return FALSE);
    LIST *bucket = NULL;
    LIST_NODE *ln = find_ex(table, key, &bucket);
    if (ln) {
        HASH_NODE *node = (HASH_NODE *)ln->item_ptr;
        if (node->type != HASH_PTR) {
            q_log(LOG_ERR, "Can't add key[\"%" PRIu64 "\"] with type HASH_PTR , key already exist with type %s", key,
                  ht_node_type(node));
            return FALSE;
        }
        /* Re-putting the very pointer already stored must not destroy it. */
        if (node->data.ptr && node->data.ptr != ptr) {
            // The old value goes through the destructor it was stored with, so this must run
            // before destroy_func is overwritten below. With no destructor the old pointer is only
            // dropped and logged, and the put still succeeds.
            if (node->destroy_func)
                node->destroy_func(node->data.ptr);
            else
                q_log(LOG_ERR,
                      "Can't free previous key[\"%" PRIu64 "\"] with type HASH_PTR , no hash node destroy func", key);
        }
        node->data.ptr = ptr;
        node->destroy_func = destructor;
        node->duplicate_func = duplicator;
        return TRUE;
    }
    HASH_NODE *new_hash_node = NULL;
    q_calloc(new_hash_node, HASH_NODE, 1);
    if (!new_hash_node) {
        q_log(LOG_ERR, "Could not allocate new_hash_node");
        return FALSE;
    }
    // The key itself is the hash and key text is never set, so code that reads node->key must
    // allow for nodes without one.
    new_hash_node->hash_value = key;
    new_hash_node->type = HASH_PTR;
    new_hash_node->data.ptr = ptr;
    new_hash_node->destroy_func = destructor;
    new_hash_node->duplicate_func = duplicator;
    if (!list_push(bucket, new_hash_node, _ht_node_destroy)) {
        /* The value stays the caller's: a failed put takes nothing. */
        free(new_hash_node);
        return FALSE;
    }
    table->key_count++;
    return TRUE;
}

int ht_remove_ex(HASH_TABLE *table, uint64_t key) {
    q_assert(table, return FALSE);
    q_assert(table->mode == HASH_CLASSIC, return FALSE);
    LIST *bucket = NULL;
    LIST_NODE *ln = find_ex(table, key, &bucket);
    if (!ln) {
        if (!bucket->start)
            q_log(LOG_ERR, "Can't remove key[\"%" PRIu64 "\"], table is empty", key);
        else
            q_log(LOG_ERR, "Can't delete key[\"%" PRIu64 "\"]: inexisting key", key);
        return FALSE;
    }
    // The node is unlinked before it is destroyed, so the bucket never points at freed memory.
    _ht_node_destroy(remove_list_node_f(bucket, ln));
    if (table->key_count > 0) table->key_count--;
    return TRUE;
}

// The caller owns the returned list and its strings, which are copies registered with free.
// max_items caps the list, so a full result may be incomplete.
LIST *ht_get_completion_list(HASH_TABLE *table, const char *keybud, size_t max_items) {
    q_assert(table, return NULL);
    q_assert(keybud, return NULL);
    LIST *results = new_generic_list(max_items);
    if (!results) return NULL;
    if (table->mode == HASH_TRIE_MODE) {
        HASH_NODE *node = _ht_trie_path_node(table, keybud);
        if (node) {
            char *copy = strdup(keybud);
            // The typed prefix is listed first as soon as its path exists, even if it is not a
            // stored key itself. Once list_push succeeds the list owns the copy; otherwise it is
            // freed here.
            if (copy && list_push(results, copy, free))
                _ht_collect_completions_trie(node, results, keybud);
            else
                free(copy);
        } else if (table->root) {
            /* The characters some stored key begins with. */
            for (size_t i = 0; i < table->root->nb_children; i++) {
                if (!table->root->children[i]) continue;
                char *first = (char *)calloc(2, 1);
                if (!first) break;
                // A slot number turns back into its character by adding the offset: with offset
                // 97, slot 2 gives 99, which is 'c'. The zeroed second byte ends the string.
                first[0] = (char)(table->alphabet_offset + i);
                if (!list_push(results, first, free)) {
                    free(first);
                    break;
                }
            }
        }
    } else if (table->mode == HASH_CLASSIC) {
        size_t len = strlen(keybud);
        ht_foreach(node, table) {
            // Matching ignores case here, and an empty keybud has length 0, so it matches every
            // node that has key text.
            if (!node->key || strncasecmp(node->key, keybud, len) != 0) continue;
            char *copy = strdup(node->key);
            if (!copy || !list_push(results, copy, free)) {
                q_log(LOG_ERR, "not enough space in list or memory error, key %s not pushed !", node->key);
                free(copy);
            }
        }
    } else {
        q_log(LOG_ERR, "unsupported mode %d", table->mode);
        list_destroy(&results);
        return NULL;
    }
    // No match is reported as NULL rather than as an empty list, which relies on list_destroy
    // resetting the pointer it is given.
    if (results->item_count == 0) list_destroy(&results);
    return results;
}

int is_prime(size_t n) {
    if (n <= 1) return FALSE;
    if (n <= 3) return TRUE;
    // With multiples of 2 and 3 gone, any remaining prime divisor lies one below or one above a
    // multiple of 6, so the loop tests i and i + 2 in steps of 6. For 49, i = 5 fails to divide
    // but 5 + 2 = 7 does.
    if (n % 2 == 0 || n % 3 == 0) return FALSE;
    /* i <= n / i rather than i * i <= n: the square overflows near SIZE_MAX. */
    for (size_t i = 5; i <= n / i; i += 6)
        if (n % i == 0 || n % (i + 2) == 0) return FALSE;
    return TRUE;
}

// The result is strictly greater than n, even when n is prime: 7 gives 11. The loop bound stops
// ++m from wrapping round to 0.
size_t next_prime(size_t n) {
    if (n < 2) return 2;
    for (size_t m = n; m < SIZE_MAX;)
        if (is_prime(++m)) return m;
    return 0; /* no larger prime fits in a size_t */
}

// Counts buckets holding more than one node, not colliding keys, and rounds down: 3 crowded
// buckets of 8 give 37, and 1 of 128 gives 0.
int ht_get_table_collision_percentage(HASH_TABLE *table) {
    q_assert(table, return 0);
    if (!classic_mode(table)) return 0;
    if (table->bucket_count == 0) return 0;
    size_t crowded = 0;
    for (size_t i = 0; i < table->bucket_count; i++)
        if (table->hash_table[i]->item_count > 1) crowded++;
    // The product is formed in 128 bits because crowded * 100 could overflow a size_t.
    return (int)((unsigned __int128)crowded * 100 / table->bucket_count);
}

// Aims at about 1.3 buckets per key, raised to a prime: 20 keys give 26, which is not prime, so
// the result is 29. An empty table gets 2, and 0 means that no size could be given.
size_t ht_get_optimal_size(HASH_TABLE *table) {
    q_assert(table, return 0);
    if (!classic_mode(table)) return 0;
    double wanted = (double)table->key_count * 1.3;
    /* 2^64: larger counts have no size_t (the conversion would be undefined). */
    if (wanted >= 18446744073709551616.0) return 0;
    size_t n = (size_t)wanted;
    if (n <= 1) return 2;
    if (is_prime(n)) return n;
    return next_prime(n);
}

// Growing does all its allocation before any node moves, so a failure there leaves every key in
// its old bucket.
int ht_resize(HASH_TABLE **table, size_t size) {
    q_assert(table, return FALSE);
    q_assert((*table), return FALSE);
    HASH_TABLE *t = *table;
    if (!classic_mode(t)) return FALSE;
    if (size == 0) {
        q_log(LOG_ERR, "invalid size %zu for hash table %p", size, (void *)t);
        return FALSE;
    }
    const size_t old_count = t->bucket_count;
    if (size > old_count) {
        LIST **grown = NULL;
        // For a size too large to multiply by the pointer size, realloc is not called at all;
        // errno is preset so that the failure log still has a reason to show.
        errno = ENOMEM;
        if (size < ((size_t)1 << 61)) grown = (LIST **)realloc(t->hash_table, size * sizeof(LIST *));
        if (!grown) {
            q_log_realloc_failure((*table)->hash_table, LIST *, size);
            return FALSE;
        }
        t->hash_table = grown;
        for (size_t i = old_count; i < size; i++) {
            t->hash_table[i] = new_generic_list(SIZE_MAX);
            if (!t->hash_table[i]) {
                q_log(LOG_ERR, "Can't allocate table -> hash_table[ %zu ] !", i);
                for (size_t j = old_count; j < i; j++)
                    list_destroy(&t->hash_table[j]);
                // If trimming fails, the larger block remains valid, and bucket_count still has
                // its old value, so the extra slots are never read.
                LIST **back = (LIST **)realloc(t->hash_table, old_count * sizeof(LIST *));
                if (back)
                    t->hash_table = back;
                else
                    q_log_realloc_failure((*table)->hash_table, LIST *, old_count);
                return FALSE;
            }
        }
    }
    /* Mark, then move each marked node once, reusing its list node and its
     * stored hash: nothing is hashed or allocated per key. */
    for (size_t i = 0; i < old_count; i++)
        for (LIST_NODE *ln = t->hash_table[i]->start; ln; ln = ln->next)
            ((HASH_NODE *)ln->item_ptr)->need_rehash = 1;
    for (size_t i = 0; i < old_count; i++) {
        LIST *bucket = t->hash_table[i];
        // Moved nodes may land in a bucket not yet visited, or back in this one. The loop needs
        // list_node_push to append at the tail: marked nodes then stay in front, and the first
        // unmarked head means the bucket is done. Without the marks, a node returning to its own
        // bucket would be shifted forever.
        while (bucket->start && ((HASH_NODE *)bucket->start->item_ptr)->need_rehash) {
            LIST_NODE *ln = list_node_shift(bucket);
            HASH_NODE *node = (HASH_NODE *)ln->item_ptr;
            node->need_rehash = 0;
            // Going from 4 buckets to 6, hash 9 moves from bucket 1 to 9 % 6 = 3.
            list_node_push(t->hash_table[node->hash_value % size], ln);
        }
    }
    if (size < old_count) {
        // These buckets are empty by now, since every node went to an index below size; destroying
        // them before the move would lose their keys.
        for (size_t i = size; i < old_count; i++)
            list_destroy(&t->hash_table[i]);
        errno = 0;
        LIST **shrunk = (LIST **)realloc(t->hash_table, size * sizeof(LIST *));
        if (shrunk)
            t->hash_table = shrunk;
        else
            q_log_realloc_failure((*table)->hash_table, LIST *, size);
    }
    // Set even when the shrinking realloc failed: the old block is then merely larger than needed.
    t->bucket_count = size;
    return TRUE;
}

int ht_optimize(HASH_TABLE **table) {
    q_assert(table, return FALSE);
    q_assert((*table), return FALSE);
    if (!classic_mode(*table)) return FALSE;
    size_t size = ht_get_optimal_size(*table);
    if (size == 0) return FALSE;
    // The percentage is rounded down, so a table with under 1% crowded buckets is left as it is.
    if (ht_get_table_collision_percentage(*table) == 0) return FALSE;
    if (!ht_resize(table, size)) return FALSE;
    for (size_t i = 0; i < (*table)->bucket_count; i++)
        if ((*table)->hash_table[i]->item_count > 1) return TRUE;
    return FALSE;
}

// The copy gets the same bucket count and is filled through the normal puts. Any failed put
// discards the whole copy, whereas a node of unknown type is only logged and skipped.
HASH_TABLE *ht_duplicate(HASH_TABLE *table) {
    q_assert(table, return NULL);
    if (table->mode != HASH_CLASSIC) {
        q_log(LOG_ERR, "unsupported mode %d for table %p", table->mode, (void *)table);
        return NULL;
    }
    HASH_TABLE *copy = new_ht(table->bucket_count);
    if (!copy) {
        q_log(LOG_ERR, "couldn't allocate duplicated table of %zu elements", table->bucket_count);
        return NULL;
    }
    int ok = TRUE;
    ht_foreach(node, table) {
        if (!ok) continue; /* break would only leave this node */
        switch (node->type) {
            case HASH_INT:
                ok = ht_put_int(copy, node->key, node->data.ival);
                break;
            case HASH_DOUBLE:
                ok = ht_put_double(copy, node->key, node->data.fval);
                break;
            case HASH_STRING:
                ok = ht_put_string(copy, node->key, node->data.string);
                break;
            case HASH_PTR:
                if (node->duplicate_func && node->data.ptr) {
                    void *dup = node->duplicate_func(node->data.ptr);
                    if (!dup) {
                        q_log(LOG_ERR, "duplicate_func returned NULL for key [%s]", node->key ? node->key : "(null)");
                        ok = FALSE;
                        break;
                    }
                    ok = ht_put_ptr(copy, node->key, dup, node->destroy_func, node->duplicate_func);
                    /* A copy the table did not take is released here. */
                    if (!ok && node->destroy_func) node->destroy_func(dup);
                } else {
                    // Without a duplicator both tables share the pointer. It is stored with no
                    // destructor, so destroying the copy leaves the original's value alone.
                    ok = ht_put_ptr(copy, node->key, node->data.ptr, NULL, NULL);
                }
                break;
            default:
                q_log(LOG_ERR, "unknown node type %d for key [%s], skipping", node->type,
                      node->key ? node->key : "(null)");
                break;
        }
    }
    if (!ok) {
        q_log(LOG_ERR, "problem when trying to duplicate value in %p, duplication cancelled", (void *)table);
        destroy_ht(&copy);
        return NULL;
    }
    return copy;
}
