/* LIST: a doubly linked list of untyped items, each stored with its own
 * destructor. A non-zero item limit makes it a bounded queue. */
#pragma once

#include <stddef.h>

#include "q_log.h"

typedef void (*LIST_DESTRUCTOR)(void *ptr);
typedef int (*LIST_COMPARATOR)(const void *new_item, const void *stored_item);
typedef int (*LIST_CHECK)(void *item);

typedef struct LIST_NODE {
    void *item_ptr;
    void (*destroy_func)(void *ptr);
    struct LIST_NODE *next;
    struct LIST_NODE *prev;
} LIST_NODE;

typedef struct LIST {
    size_t item_count;
    size_t max_items; /* 0: no limit */
    LIST_NODE *start;
    LIST_NODE *end;
} LIST;

/* A new empty list (max_items 0: no limit); NULL when memory runs out. */
LIST *new_generic_list(size_t max_items);
/* A new unlinked node holding ptr (NULL accepted, as is a NULL destructor); NULL when memory runs out. */
LIST_NODE *new_list_node(void *ptr, void (*destructor)(void *ptr));
/* Destroys every item with its own destructor; FALSE (logged) for a NULL list. */
int list_empty(LIST *list);
/* Destroys every item with destructor instead (NULL: items only dropped); FALSE for a NULL list. */
int list_empty_with_f(LIST *list, void (*destructor)(void *ptr));
/* Empties and frees the list, sets *list to NULL; FALSE (logged) for a NULL address or list. */
int list_destroy(LIST **list);

/* Appends ptr (destructor may be NULL); FALSE for a NULL list or ptr, a full list or no memory. */
int list_push(LIST *list, void *ptr, void (*destructor)(void *ptr));
/* Prepends ptr (destructor may be NULL); FALSE for a NULL list or ptr, a full list or no memory. */
int list_unshift(LIST *list, void *ptr, void (*destructor)(void *ptr));
/* Inserts after the last item not greater than ptr; FALSE for a NULL list, ptr or comparator, full, no memory. */
int list_push_sorted(LIST *list, void *ptr, int (*comparator)(const void *a, const void *b),
                     void (*destructor)(void *ptr));
/* Inserts before the first item not smaller than ptr; FALSE for a NULL list, ptr or comparator, full, no memory. */
int list_unshift_sorted(LIST *list, void *ptr, int (*comparator)(const void *a, const void *b),
                        void (*destructor)(void *ptr));
/* Unlinks the last item and hands it to the caller; NULL for a NULL (logged) or empty list. */
void *list_pop_f(LIST *list);
/* Unlinks the first item and hands it to the caller; NULL for a NULL (logged with file:line) or empty list. */
void *list_shift_f(LIST *list, const char *file, size_t line);
/* Unlinks node (which must belong to list) and returns its item; NULL for a NULL or empty list or NULL node. */
void *remove_list_node_f(LIST *list, LIST_NODE *node);
/* The first node holding exactly ptr; NULL when absent or for a NULL list (logged). */
LIST_NODE *list_search(LIST *list, void *ptr);
/* The first node whose item checkfunk accepts; NULL when none, or for a NULL list or function. */
LIST_NODE *list_search_with_f(LIST *list, int (*checkfunk)(void *ptr));

/* Links an unlinked node at the end; FALSE for a NULL list or node, or a full list. */
int list_node_push(LIST *list, LIST_NODE *node);
/* Links an unlinked node at the start; FALSE for a NULL list or node, or a full list. */
int list_node_unshift(LIST *list, LIST_NODE *node);
/* Unlinks the last node (the caller frees it); NULL for a NULL (logged) or empty list. */
LIST_NODE *list_node_pop(LIST *list);
/* Unlinks the first node (the caller frees it); NULL for a NULL (logged) or empty list. */
LIST_NODE *list_node_shift(LIST *list);
