/* HASH_TABLE trie mode: a prefix trie over a fixed alphabet of consecutive
 * character values, behind the same operation slots as the classic table.
 *
 * Characters outside the alphabet share child slot 0, so two keys can reach
 * the same node ("a{" and "aa" with offset 97); every leaf keeps its whole
 * key, and gets, puts and removes compare it, so such keys never stand in
 * for each other. Walks over a whole branch use a stack of their own: a key
 * may be far longer than the call stack is deep. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "q_hash.h"
#include "q_hash_internal.h"

namespace {

/* Which message an out-of-alphabet character gets: the texts differ by
 * operation. */
enum SlotNote { NOTE_GET, NOTE_PUT_PTR, NOTE_OTHER };

size_t slot_of(const HASH_TABLE *table, const char *key, size_t pos, SlotNote note) {
    /* The character is read as a signed char widened to 64 bits, so bytes
     * 0x80 and above are never in the alphabet. */
    uint64_t index = (uint64_t)(int64_t)(signed char)key[pos] - (uint64_t)table->alphabet_offset;
    if (index < (uint64_t)table->alphabet_length) return (size_t)index;
    if (note == NOTE_GET)
        q_log(LOG_DEBUG, "Invalid value %zu for charater at index %zu of %s, set to 0", (size_t)index, pos, key);
    else if (note == NOTE_PUT_PTR)
        q_log(LOG_ERR, "Invalid value %zu for character at position %zu of %s, set to 0", (size_t)index, pos, key);
    else
        q_log(LOG_ERR, "Invalid value %zu for charater at position %zu of %s, set to 0", (size_t)index, pos, key);
    return 0;
}

/* The child slots of a trie node: every trie node comes from
 * _ht_new_node_trie, which places them right after the node, so a walk need
 * not read the node's own fields. */
inline HASH_NODE **slots(HASH_NODE *node) { return (HASH_NODE **)(node + 1); }

/* The node the key's path ends on, leaf or not; NULL where it breaks off.
 * *via_slot0 tells whether the path used slot 0: only such paths are shared
 * by different keys (a slot other than 0 stands for one character alone). */
HASH_NODE *walk(const HASH_TABLE *table, const char *key, SlotNote note, bool *via_slot0) {
    HASH_NODE *node = table->root;
    bool zero = false;
    for (size_t i = 0; node && key[i]; i++) {
        size_t index = slot_of(table, key, i, note);
        zero |= index == 0;
        node = slots(node)[index];
    }
    *via_slot0 = zero;
    return node;
}

/* A leaf reached through slot 0 may hold another key: compare it there. */
bool holds_key(const HASH_NODE *node, const char *key, bool via_slot0) {
    return node && node->is_leaf && node->key && (!via_slot0 || strcmp(node->key, key) == 0);
}

/* The leaf storing exactly key, or NULL. */
HASH_NODE *stored_leaf(const HASH_TABLE *table, const char *key, SlotNote note) {
    if (!table->root || key[0] == '\0') return NULL;
    bool via_slot0 = false;
    HASH_NODE *node = walk(table, key, note, &via_slot0);
    return holds_key(node, key, via_slot0) ? node : NULL;
}

/* Finds or creates the node a put stores on. NULL when the put is refused
 * (logged): empty key, a node that cannot be made, a leaf of another key or
 * of another type. *fresh tells whether the node is not a leaf yet. */
HASH_NODE *put_target(HASH_TABLE *table, const char *key, int type, const char *type_label, SlotNote note,
                      bool *fresh) {
    q_assert(table->root, return NULL);
    if (key[0] == '\0') {
        q_log(LOG_ERR, "Could not get a new node in table %p with key %s", (void *)table, key);
        return NULL;
    }
    HASH_NODE *node = table->root;
    for (size_t i = 0; key[i]; i++) {
        size_t index = slot_of(table, key, i, note);
        if (!node->children[index]) {
            node->children[index] = _ht_new_node_trie(table, key[i]);
            q_assert(node->children[index], return NULL);
        }
        node = node->children[index];
    }
    *fresh = !node->is_leaf;
    if (*fresh) return node;
    if (!node->key || strcmp(node->key, key) != 0) {
        q_log(LOG_ERR, "Can't add key[\"%s\"]: its trie node holds key[\"%s\"] (characters outside the alphabet)", key,
              node->key ? node->key : "(null)");
        return NULL;
    }
    if (node->type != type) {
        q_log(LOG_ERR, "Can't add key[\"%s\"] with type %s, key already exist with type %s", key, type_label,
              ht_node_type(node));
        return NULL;
    }
    return node;
}

/* Makes a fresh node a leaf of key; FALSE when the key cannot be copied
 * (the node stays an empty inner node). */
int make_leaf(HASH_TABLE *table, HASH_NODE *node, const char *key, int type) {
    char *copy = strdup(key);
    if (!copy) {
        q_log(LOG_ERR, "strdup failure for key [%s]", key);
        return FALSE;
    }
    node->key = copy;
    node->is_leaf = 1;
    node->type = type;
    table->key_count++;
    return TRUE;
}

/* Depth-first walks with an explicit stack. Pre-order: each node before its
 * children, children in slot order. */
template <typename Visit>
bool walk_preorder(HASH_NODE *start, Visit visit) {
    try {
        std::vector<HASH_NODE *> stack;
        stack.push_back(start);
        while (!stack.empty()) {
            HASH_NODE *node = stack.back();
            stack.pop_back();
            if (!visit(node)) return false;
            for (size_t i = node->nb_children; i-- > 0;)
                if (node->children[i]) stack.push_back(node->children[i]);
        }
    } catch (const std::bad_alloc &) {
        q_log(LOG_ERR, "Could not allocate the trie walk");
        return false;
    }
    return true;
}

/* Post-order: the children in slot order, then the node. */
template <typename Visit>
bool walk_postorder(HASH_NODE *start, Visit visit) {
    struct Frame {
        HASH_NODE *node;
        size_t next;
    };
    try {
        std::vector<Frame> stack;
        stack.push_back({start, 0});
        while (!stack.empty()) {
            Frame &top = stack.back();
            HASH_NODE *node = top.node;
            while (top.next < node->nb_children && !node->children[top.next])
                top.next++;
            if (top.next < node->nb_children) {
                HASH_NODE *child = node->children[top.next++];
                stack.push_back({child, 0}); /* top is not used after this */
                continue;
            }
            stack.pop_back();
            if (!visit(node)) return false;
        }
    } catch (const std::bad_alloc &) {
        q_log(LOG_ERR, "Could not allocate the trie walk");
        return false;
    }
    return true;
}

/* Appends a copy of a leaf's key while the list is below its limit. */
int push_key_copy(LIST *results, const char *key) {
    if (results->item_count >= results->max_items) return TRUE;
    char *copy = strdup(key);
    if (!copy || !list_push(results, copy, free)) {
        free(copy);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

HASH_NODE *_ht_trie_path_node(HASH_TABLE *table, const char *key) {
    if (!table->root || key[0] == '\0') return NULL;
    bool via_slot0 = false;
    return walk(table, key, NOTE_GET, &via_slot0);
}

int _ht_collect_completions_trie(HASH_NODE *start, LIST *results, const char *prefix) {
    size_t prefix_len = strlen(prefix);
    int ok = TRUE;
    walk_postorder(start, [&](HASH_NODE *node) {
        /* The start node is the prefix itself, already listed first; keys
         * reached through aliased slots do not begin with the prefix. */
        if (node == start || !node->is_leaf || !node->key || strncmp(node->key, prefix, prefix_len) != 0) return true;
        ok = push_key_copy(results, node->key);
        return ok == TRUE;
    });
    return ok;
}

HASH_NODE *_ht_new_node_trie(HASH_TABLE *table, char key_id) {
    q_assert(table, return NULL);
    /* One allocation holds the node and its child slots: a walk then touches
     * one block per character. */
    const size_t slots = table->alphabet_length;
    if (slots > (SIZE_MAX - sizeof(HASH_NODE)) / sizeof(HASH_NODE *)) {
        q_log(LOG_ERR, "Could not allocate new_hash_node");
        return NULL;
    }
    static_assert(sizeof(HASH_NODE) % alignof(HASH_NODE *) == 0, "child slots follow the node");
    HASH_NODE *new_hash_node = (HASH_NODE *)calloc(1, sizeof(HASH_NODE) + slots * sizeof(HASH_NODE *));
    if (!new_hash_node) {
        q_log(LOG_ERR, "( %s *)calloc( %zu , sizeof( %s ) ) %s at line %d of %s", "new_hash_node", (size_t)1,
              "HASH_NODE", q_log_errno_text(errno, "malloc error"), __LINE__, __FILE__);
        q_log(LOG_ERR, "Could not allocate new_hash_node");
        return NULL;
    }
    new_hash_node->children = (HASH_NODE **)(new_hash_node + 1);
    new_hash_node->key_id = key_id;
    new_hash_node->nb_children = slots;
    return new_hash_node;
}

HASH_NODE *_ht_get_node_trie(HASH_TABLE *table, const char *key) {
    q_assert(table, return NULL);
    q_assert(key, return NULL);
    if (key[0] == '\0' || !table->root) return NULL;
    bool via_slot0 = false;
    HASH_NODE *node = walk(table, key, NOTE_GET, &via_slot0);
    /* An inner node stands for every key below it; a leaf only for its own. */
    if (node && node->is_leaf && !holds_key(node, key, via_slot0)) return NULL;
    return node;
}

int _ht_put_int_trie(HASH_TABLE *table, const char *key, int64_t value) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    bool fresh = false;
    HASH_NODE *node = put_target(table, key, HASH_INT, "HASH_INT", NOTE_OTHER, &fresh);
    if (!node || (fresh && !make_leaf(table, node, key, HASH_INT))) return FALSE;
    node->data.ival = value;
    return TRUE;
}

int _ht_put_double_trie(HASH_TABLE *table, const char *key, double value) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    bool fresh = false;
    HASH_NODE *node = put_target(table, key, HASH_DOUBLE, "HASH_DOUBLE", NOTE_OTHER, &fresh);
    if (!node || (fresh && !make_leaf(table, node, key, HASH_DOUBLE))) return FALSE;
    node->data.fval = value;
    return TRUE;
}

int _ht_put_string_trie(HASH_TABLE *table, const char *key, const char *string) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    bool fresh = false;
    HASH_NODE *node = put_target(table, key, HASH_STRING, "HASH_STRING ", NOTE_OTHER, &fresh);
    if (!node) return FALSE;
    /* Copy first: a failed copy leaves the old value in place. */
    char *copy = NULL;
    if (string && !(copy = strdup(string))) {
        q_log(LOG_ERR, "strdup failure for value at key [%s]", key);
        return FALSE;
    }
    if (fresh) {
        if (!make_leaf(table, node, key, HASH_STRING)) {
            free(copy);
            return FALSE;
        }
    } else {
        q_free(node->data.string);
    }
    node->data.string = copy;
    return TRUE;
}

int _ht_put_string_ptr_trie(HASH_TABLE *table, const char *key, char *string) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    bool fresh = false;
    HASH_NODE *node = put_target(table, key, HASH_STRING, "HASH_STRING ", NOTE_OTHER, &fresh);
    if (!node || (fresh && !make_leaf(table, node, key, HASH_STRING))) return FALSE;
    /* Re-putting the string the node already owns must not free it. */
    if (!fresh && node->data.string != string) q_free(node->data.string);
    node->data.string = string;
    return TRUE;
}

int _ht_put_ptr_trie(HASH_TABLE *table, const char *key, void *ptr, void (*destructor)(void *ptr),
                     void *(*duplicator)(void *ptr)) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    bool fresh = false;
    HASH_NODE *node = put_target(table, key, HASH_PTR, "HASH_PTR ", NOTE_PUT_PTR, &fresh);
    if (!node || (fresh && !make_leaf(table, node, key, HASH_PTR))) return FALSE;
    /* Re-putting the very pointer already stored must not destroy it. */
    if (!fresh && node->data.ptr != ptr && node->destroy_func && node->data.ptr) node->destroy_func(node->data.ptr);
    node->data.ptr = ptr;
    node->destroy_func = destructor;
    node->duplicate_func = duplicator;
    return TRUE;
}

/* The leaf of key with the asked type, or NULL (a type mismatch logged). */
static HASH_NODE *typed_leaf(HASH_TABLE *table, const char *key, int type, const char *type_label) {
    HASH_NODE *node = stored_leaf(table, key, NOTE_GET);
    if (!node) return NULL;
    if (node->type != type) {
        q_log(LOG_ERR, "Can't get key[\"%s\"] of type %s, key is type %s", key, type_label, ht_node_type(node));
        return NULL;
    }
    return node;
}

int _ht_get_int_trie(HASH_TABLE *table, const char *key, int64_t *val) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    HASH_NODE *node = typed_leaf(table, key, HASH_INT, "HASH_INT");
    if (!node || !val) return FALSE;
    *val = node->data.ival;
    return TRUE;
}

int _ht_get_double_trie(HASH_TABLE *table, const char *key, double *val) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    HASH_NODE *node = typed_leaf(table, key, HASH_DOUBLE, "HASH_DOUBLE");
    if (!node || !val) return FALSE;
    *val = node->data.fval;
    return TRUE;
}

int _ht_get_string_trie(HASH_TABLE *table, const char *key, char **val) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    HASH_NODE *node = typed_leaf(table, key, HASH_STRING, "HASH_STRING");
    if (!node || !val) return FALSE;
    *val = node->data.string;
    return TRUE;
}

int _ht_get_ptr_trie(HASH_TABLE *table, const char *key, void **val) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    HASH_NODE *node = typed_leaf(table, key, HASH_PTR, "HASH_PTR ");
    if (!node || !val) return FALSE;
    *val = node->data.ptr;
    return TRUE;
}

int _ht_is_leaf_node_trie(HASH_TABLE *table, const char *key) {
    q_assert(table, return -1);
    q_assert(key, return -1);
    q_assert(table->root, return -1);
    if (key[0] == '\0') return table->root->is_leaf;
    bool via_slot0 = false;
    HASH_NODE *node = walk(table, key, NOTE_OTHER, &via_slot0);
    return holds_key(node, key, via_slot0) ? node->is_leaf : 0;
}

size_t _ht_check_trie_divergence(HASH_TABLE *table, const char *key) {
    q_assert(table, return SIZE_MAX);
    q_assert(key, return SIZE_MAX);
    q_assert(table->root, return SIZE_MAX);
    size_t result = 0;
    HASH_NODE *node = table->root;
    for (size_t i = 0; key[i]; i++) {
        size_t index = slot_of(table, key, i, NOTE_OTHER);
        if (!node->children[index]) continue;
        for (size_t j = 0; j < node->nb_children; j++)
            if (j != index && node->children[j]) {
                result = i + 1;
                break;
            }
        node = node->children[index];
    }
    return result;
}

char *_ht_find_longest_prefix_trie(HASH_TABLE *table, const char *key) {
    q_assert(table, return NULL);
    q_assert(key, return NULL);
    size_t len = strlen(key);
    char *longest_prefix = NULL;
    q_calloc(longest_prefix, char, len + 1);
    if (!longest_prefix) return NULL;
    memcpy(longest_prefix, key, len);
    size_t n = _ht_check_trie_divergence(table, key);
    if (n == 0 || n == SIZE_MAX) return longest_prefix;
    longest_prefix[n - 1] = '\0';
    errno = 0;
    char *shrunk = (char *)realloc(longest_prefix, n + 1);
    if (!shrunk) {
        q_log_realloc_failure(longest_prefix, char, n + 1);
        return longest_prefix;
    }
    return shrunk;
}

int _ht_remove_trie(HASH_TABLE *table, const char *key) {
    q_assert(table, return FALSE);
    q_assert(table->root, return FALSE);
    q_assert(key, return FALSE);
    if (key[0] == '\0') return FALSE;
    /* One walk finds the key's leaf and the deepest node above it that must
     * stay: the root, a node with another branch, or another key's leaf. */
    HASH_NODE *node = table->root, *cut = table->root;
    size_t cut_index = 0;
    for (size_t i = 0; key[i]; i++) {
        size_t index = slot_of(table, key, i, NOTE_OTHER);
        HASH_NODE *child = node->children[index];
        if (!child) return FALSE;
        bool keep = node == table->root || node->is_leaf;
        for (size_t j = 0; !keep && j < node->nb_children; j++)
            keep = j != index && node->children[j];
        if (keep) {
            cut = node;
            cut_index = index;
        }
        node = child;
    }
    if (!holds_key(node, key, true)) return FALSE;
    bool has_children = false;
    for (size_t j = 0; !has_children && j < node->nb_children; j++)
        has_children = node->children[j] != NULL;
    if (has_children) {
        /* Other keys continue below: the node stays as an inner node. */
        _ht_node_release_value(node);
        free(node->key);
        node->key = NULL;
        node->is_leaf = 0;
        node->type = 0;
    } else {
        HASH_NODE *branch = cut->children[cut_index];
        cut->children[cut_index] = NULL;
        _ht_node_destroy(branch);
    }
    table->key_count--;
    return TRUE;
}

LIST *_ht_search_trie(HASH_TABLE *table, int (*node_is_matching)(HASH_NODE *node)) {
    q_assert(table, return NULL);
    q_assert(node_is_matching, return NULL);
    q_assert(table->root, return NULL);
    LIST *results = new_generic_list(SIZE_MAX);
    q_assert(results, return NULL);
    bool ok = walk_preorder(table->root, [&](HASH_NODE *node) {
        if (!node->is_leaf || !node->key || node_is_matching(node) != TRUE) return true;
        return push_key_copy(results, node->key) == TRUE;
    });
    if (!ok || results->item_count == 0) list_destroy(&results);
    return results;
}

int _ht_depth_first_search(HASH_NODE *node, LIST *results) {
    q_assert(results, return FALSE);
    if (!node) return FALSE;
    int ok = TRUE;
    walk_postorder(node, [&](HASH_NODE *n) {
        if (!n->is_leaf || !n->key) return true;
        ok = push_key_copy(results, n->key);
        return ok == TRUE;
    });
    return ok;
}

void _ht_print_trie(HASH_TABLE *table) {
    q_assert(table, return );
    q_assert(table->root, return );
    walk_preorder(table->root, [](HASH_NODE *node) {
        if (!node->is_leaf) return true;
        printf("key: %s, val: ", node->key ? node->key : "(null)");
        switch (node->type) {
            case HASH_INT:
                printf("int: %" PRId64, node->data.ival);
                break;
            case HASH_DOUBLE:
                printf("double: %f", node->data.fval);
                break;
            case HASH_STRING:
                printf("%s", node->data.string ? node->data.string : "(null)");
                break;
            case HASH_PTR:
                printf("ptr: %p", node->data.ptr);
                break;
            default:
                printf("unknwow type %d", node->type);
                break;
        }
        printf("\n");
        return true;
    });
}

int _empty_ht_trie(HASH_TABLE *table) {
    q_assert(table, return FALSE);
    /* The fresh root comes first: when it cannot be made the table keeps
     * its keys and stays usable. */
    HASH_NODE *fresh = _ht_new_node_trie(table, 0);
    if (!fresh) return FALSE;
    _ht_node_destroy(table->root);
    table->root = fresh;
    table->key_count = 0;
    return TRUE;
}

int _destroy_ht_trie(HASH_TABLE **table) {
    if (!table || !(*table)) {
        q_log(LOG_DEBUG, "if( !(%s) ) assert at line %d of %s", "table && (*table)", __LINE__, __FILE__);
        q_log(LOG_ERR, "Can't destroy table: already NULL");
        return FALSE;
    }
    _ht_node_destroy((*table)->root);
    free(*table);
    *table = NULL;
    return TRUE;
}

HASH_TABLE *new_ht_trie(size_t alphabet_length, size_t alphabet_offset) {
    /* Characters outside the alphabet go to slot 0, so there must be one. */
    if (alphabet_length == 0) {
        q_log(LOG_ERR, "Invalid alphabet_length %zu for new_ht_trie()", alphabet_length);
        return NULL;
    }
    HASH_TABLE *table = NULL;
    q_calloc(table, HASH_TABLE, 1);
    if (!table) {
        q_log(LOG_ERR, "Error allocating HASH_TABLE *table");
        return NULL;
    }
    table->alphabet_length = alphabet_length;
    table->alphabet_offset = alphabet_offset;
    table->ht_get_node = _ht_get_node_trie;
    table->ht_put_int = _ht_put_int_trie;
    table->ht_put_double = _ht_put_double_trie;
    table->ht_put_ptr = _ht_put_ptr_trie;
    table->ht_put_string = _ht_put_string_trie;
    table->ht_put_string_ptr = _ht_put_string_ptr_trie;
    table->ht_get_int = _ht_get_int_trie;
    table->ht_get_double = _ht_get_double_trie;
    table->ht_get_ptr = _ht_get_ptr_trie;
    table->ht_get_string = _ht_get_string_trie;
    table->ht_remove = _ht_remove_trie;
    table->ht_search = _ht_search_trie;
    table->empty_ht = _empty_ht_trie;
    table->destroy_ht = _destroy_ht_trie;
    table->ht_print = _ht_print_trie;
    table->root = _ht_new_node_trie(table, 0);
    if (!table->root) {
        q_log(LOG_ERR, "Couldn't allocate new_ht_trie with alphabet_length of %zu and alphabet offset of %zu",
              alphabet_length, alphabet_offset);
        free(table);
        return NULL;
    }
    table->mode = HASH_TRIE_MODE;
    return table;
}
