/* Helpers shared by the hash table's source files. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include "q_hash.h"

/* Releases the value a node holds (string or pointer through its destructor)
 * and clears it; the key and the children stay. node must not be NULL. */
void _ht_node_release_value(HASH_NODE *node);

/* The trie node key's path ends on, leaf or not, whichever key a leaf holds
 * (completion filters by prefix itself); NULL for an empty key or a broken
 * path. table and key must not be NULL. */
HASH_NODE *_ht_trie_path_node(HASH_TABLE *table, const char *key);

/* Completion's walk: as _ht_depth_first_search but skips start itself and keys not beginning with prefix (all must be
 * non-NULL); FALSE on a failed append. */
int _ht_collect_completions_trie(HASH_NODE *start, LIST *results, const char *prefix);
