/* LIST: doubly linked list of untyped items with per-item destructors. */
#include "q_list.h"

#include <stdlib.h>

// Keeps caller-supplied pointers in a doubly linked list, each node carrying the destructor for
// its item. Additions check the arguments and the item limit, then pass through link_between;
// removals pass through unlink_node, so these two keep start, end and item_count in step. Emptying
// runs destructors, whereas popping, shifting or removing a node hands the item back without
// running one. The list does no locking of its own.
LIST *new_generic_list(size_t max_items) {
    LIST *list = NULL;
    q_calloc(list, LIST, 1);
    if (!list) return NULL;
    list->max_items = max_items;
    return list;
}

LIST_NODE *new_list_node(void *ptr, void (*destructor)(void *ptr)) {
    LIST_NODE *node = NULL;
    q_calloc(node, LIST_NODE, 1);
    if (!node) {
        q_log(LOG_ERR, "Error allocating node for ptr %p", ptr);
        return NULL;
    }
    node->item_ptr = ptr;
    node->destroy_func = destructor;
    return node;
}

// With use_given set, destructor replaces the one in each node, even when it is NULL, in which
// case the items are left alone. Start and end are reset only after the loop, so a destructor must
// not use the list it is being called from.
static void empty_nodes(LIST *list, int use_given, void (*destructor)(void *ptr)) {
    LIST_NODE *node = list->start;
    while (node) {
        // Read before the node is freed, since the link is gone afterwards.
        LIST_NODE *next = node->next;
        void (*fn)(void *) = use_given ? destructor : node->destroy_func;
        if (fn && node->item_ptr) fn(node->item_ptr);
        free(node);
        node = next;
    }
    list->item_count = 0;
    list->start = NULL;
    list->end = NULL;
}

int list_empty(LIST *list) {
    if (!list) {
        q_log(LOG_ERR, "list is NULL");
        return FALSE;
    }
    empty_nodes(list, FALSE, NULL);
    return TRUE;
}

int list_empty_with_f(LIST *list, void (*destructor)(void *ptr)) {
    if (!list) {
        q_log(LOG_ERR, "list is NULL");
        return FALSE;
    }
    empty_nodes(list, TRUE, destructor);
    return TRUE;
}

int list_destroy(LIST **list) {
    if (!list || !(*list)) {
        q_log(LOG_DEBUG, "if( !(%s) ) assert at line %d of %s", "list && (*list)", __LINE__, __FILE__);
        q_log(LOG_ERR, "list already destroyed");
        return FALSE;
    }
    // Items go first, each through its own destructor, because the nodes can only be reached
    // through the list.
    list_empty(*list);
    free(*list);
    *list = NULL;
    return TRUE;
}

static int has_room(const LIST *list) {
    // The limit is compared before the new item is counted: with max_items 3, an addition passes
    // at a count of 2 and is refused at 3.
    if (list->max_items != 0 && list->item_count >= list->max_items) {
        q_log(LOG_ERR, "list is full");
        return FALSE;
    }
    return TRUE;
}

/* Links a fresh node between prev and next (NULL at either end); the caller
 * has checked the limit. */
static void link_between(LIST *list, LIST_NODE *prev, LIST_NODE *next, LIST_NODE *node) {
    node->prev = prev;
    node->next = next;
    // A missing neighbour means the node is now at that end, so the list's own pointer is set
    // instead. In an empty list both are missing and the node becomes start and end at once.
    if (prev)
        prev->next = node;
    else
        list->start = node;
    if (next)
        next->prev = node;
    else
        list->end = node;
    list->item_count++;
}

static void link_end(LIST *list, LIST_NODE *node) { link_between(list, list->end, NULL, node); }

static void link_start(LIST *list, LIST_NODE *node) { link_between(list, NULL, list->start, node); }

// Takes the node out without freeing it or touching its item; the caller then owns both.
static void unlink_node(LIST *list, LIST_NODE *node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        list->start = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->end = node->prev;
    // Cleared so that a node handed out by list_node_pop or list_node_shift holds no pointers into
    // its former list.
    node->next = NULL;
    node->prev = NULL;
    // The test keeps the unsigned count from wrapping below zero.
    if (list->item_count > 0) list->item_count--;
}

static int check_item_args(const LIST *list, const void *ptr) {
    q_assert(list, q_log(LOG_ERR, "invalid list: NULL"); return FALSE);
    // Refusing NULL items lets a NULL from list_pop_f or list_shift_f mean an empty list, as long
    // as no node holding NULL was linked through list_node_push or list_node_unshift.
    q_assert(ptr, q_log(LOG_ERR, "invalid ptr: NULL"); return FALSE);
    return TRUE;
}

/* A new node for ptr linked between prev and next. */
static int link_new(LIST *list, LIST_NODE *prev, LIST_NODE *next, void *ptr, void (*destructor)(void *ptr)) {
    LIST_NODE *node = new_list_node(ptr, destructor);
    if (!node) {
        q_log(LOG_ERR, "Couldn't allocate new node");
        return FALSE;
    }
    link_between(list, prev, next, node);
    return TRUE;
}

static int add_item(LIST *list, void *ptr, void (*destructor)(void *ptr), int at_end) {
    if (!check_item_args(list, ptr)) return FALSE;
    // Checked before the node is allocated, so a full list costs no allocation. On any failure the
    // item stays with the caller and its destructor is not run.
    if (!has_room(list)) return FALSE;
    if (at_end) return link_new(list, list->end, NULL, ptr, destructor);
    return link_new(list, NULL, list->start, ptr, destructor);
}

int list_push(LIST *list, void *ptr, void (*destructor)(void *ptr)) { return add_item(list, ptr, destructor, TRUE); }

int list_unshift(LIST *list, void *ptr, void (*destructor)(void *ptr)) {
    return add_item(list, ptr, destructor, FALSE);
}

static int check_sorted_args(const LIST *list, const void *ptr, int (*comparator)(const void *, const void *)) {
    if (!check_item_args(list, ptr)) return FALSE;
    q_assert(comparator, q_log(LOG_ERR, "invalid comparator: NULL"); return FALSE);
    return has_room(list);
}

/* The sorted adds fall back to a plain push or unshift, logged as such. */
static int add_logged(LIST *list, void *ptr, void (*destructor)(void *ptr), int at_end) {
    // The push or unshift repeats the argument and limit checks already made by the sorted add,
    // which does no harm as nothing has changed in between.
    if (at_end ? list_push(list, ptr, destructor) : list_unshift(list, ptr, destructor)) return TRUE;
    q_log(LOG_ERR, "Couldn't %s in list %p ptr %p with destructor %p", at_end ? "list_push" : "list_unshift",
          (void *)list, ptr, (void *)destructor);
    return FALSE;
}

// Expects a list already ordered by the same comparator. It searches from the end, so adding items
// in rising order stops at the first comparison.
int list_push_sorted(LIST *list, void *ptr, int (*comparator)(const void *a, const void *b),
                     void (*destructor)(void *ptr)) {
    if (!check_sorted_args(list, ptr, comparator)) return FALSE;
    // Equal items keep their order of arrival: pushing another 3 into 1, 3, 5 passes the 5, meets
    // the 3 with a result of 0 and links the new node after it.
    for (LIST_NODE *at = list->end; at; at = at->prev)
        if (comparator(ptr, at->item_ptr) >= 0) return link_new(list, at, at->next, ptr, destructor);
    /* Before every item, or into an empty list. */
    return add_logged(list, ptr, destructor, list->start == NULL);
}

// The mirror of list_push_sorted: it searches from the start and places a new item before its
// equals, so the latest of equal items comes first.
int list_unshift_sorted(LIST *list, void *ptr, int (*comparator)(const void *a, const void *b),
                        void (*destructor)(void *ptr)) {
    if (!check_sorted_args(list, ptr, comparator)) return FALSE;
    for (LIST_NODE *at = list->start; at; at = at->next)
        if (comparator(ptr, at->item_ptr) <= 0) return link_new(list, at->prev, at, ptr, destructor);
    /* After every item, or into an empty list. */
    return add_logged(list, ptr, destructor, list->start != NULL);
}

// The stored destructor is dropped with the node, so releasing the item is now up to the caller.
void *list_pop_f(LIST *list) {
    q_assert(list, q_log(LOG_ERR, "invalid list: NULL"); return NULL);
    LIST_NODE *node = list->end;
    if (!node) return NULL;
    unlink_node(list, node);
    void *ptr = node->item_ptr;
    free(node);
    return ptr;
}

// The file and line serve only the log message for a NULL list, naming the position the caller
// passed in.
void *list_shift_f(LIST *list, const char *file, size_t line) {
    if (!list) {
        q_log(LOG_ERR, "%s:%zu: invalid list: NULL", file ? file : "(null)", line);
        return NULL;
    }
    LIST_NODE *node = list->start;
    if (!node) return NULL;
    unlink_node(list, node);
    void *ptr = node->item_ptr;
    free(node);
    return ptr;
}

// Membership is not checked. A node from another list would change this list's count, and its ends
// too if the node had no neighbour on one side.
void *remove_list_node_f(LIST *list, LIST_NODE *node) {
    q_assert(list, q_log(LOG_ERR, "can't remove from NULL list"); return NULL);
    q_assert(list->start, q_log(LOG_ERR, "can't remove from NULL list->start"); return NULL);
    q_assert(list->end, q_log(LOG_ERR, "can't remove from NULL list->end"); return NULL);
    q_assert(node, q_log(LOG_ERR, "can't remove from NULL node"); return NULL);
    unlink_node(list, node);
    void *ptr = node->item_ptr;
    free(node);
    return ptr;
}

// Compares addresses, not contents, walking from the start; of duplicates, the one nearest the
// start is found.
LIST_NODE *list_search(LIST *list, void *ptr) {
    q_assert(list, q_log(LOG_ERR, "invalid list: NULL"); return NULL);
    for (LIST_NODE *node = list->start; node; node = node->next)
        if (node->item_ptr == ptr) return node;
    return NULL;
}

// The check function receives the bare item, which can be NULL if such a node was linked directly.
LIST_NODE *list_search_with_f(LIST *list, int (*checkfunk)(void *ptr)) {
    q_assert(list, return NULL);
    q_assert(checkfunk, return NULL);
    for (LIST_NODE *node = list->start; node; node = node->next)
        if (checkfunk(node->item_ptr)) return node;
    return NULL;
}

// Links an existing node, so nothing is allocated and a full list is the one refusal for valid
// arguments; the node then stays with the caller. The node must not be in a list already, because
// its links are overwritten.
int list_node_push(LIST *list, LIST_NODE *node) {
    q_assert(list, q_log(LOG_ERR, "invalid list: NULL"); return FALSE);
    q_assert(node, q_log(LOG_ERR, "invalid node: NULL"); return FALSE);
    if (!has_room(list)) return FALSE;
    link_end(list, node);
    return TRUE;
}

int list_node_unshift(LIST *list, LIST_NODE *node) {
    q_assert(list, q_log(LOG_ERR, "invalid list: NULL"); return FALSE);
    q_assert(node, q_log(LOG_ERR, "invalid node: NULL"); return FALSE);
    if (!has_room(list)) return FALSE;
    link_start(list, node);
    return TRUE;
}

// The node keeps its item and destructor, so it can be linked into another list without a new
// allocation.
LIST_NODE *list_node_pop(LIST *list) {
    q_assert(list, q_log(LOG_ERR, "invalid list: NULL"); return NULL);
    LIST_NODE *node = list->end;
    if (node) unlink_node(list, node);
    return node;
}

// Together with list_node_push this moves nodes in first-in, first-out order.
LIST_NODE *list_node_shift(LIST *list) {
    q_assert(list, q_log(LOG_ERR, "invalid list: NULL"); return NULL);
    LIST_NODE *node = list->start;
    if (node) unlink_node(list, node);
    return node;
}
