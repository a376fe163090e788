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

LIST *new_generic_list(size_t max_items);
LIST_NODE *new_list_node(void *ptr, void (*destructor)(void *ptr));
int list_empty(LIST *list);
int list_empty_with_f(LIST *list, void (*destructor)(void *ptr));
int list_destroy(LIST **list);

int list_push(LIST *list, void *ptr, void (*destructor)(void *ptr));
int list_unshift(LIST *list, void *ptr, void (*destructor)(void *ptr));
int list_push_sorted(LIST *list, void *ptr, int (*comparator)(const void *a, const void *b),
                     void (*destructor)(void *ptr));
int list_unshift_sorted(LIST *list, void *ptr, int (*comparator)(const void *a, const void *b),
                        void (*destructor)(void *ptr));
void *list_pop_f(LIST *list);
void *list_shift_f(LIST *list, const char *file, size_t line);
void *remove_list_node_f(LIST *list, LIST_NODE *node);
LIST_NODE *list_search(LIST *list, void *ptr);
LIST_NODE *list_search_with_f(LIST *list, int (*checkfunk)(void *ptr));

int list_node_push(LIST *list, LIST_NODE *node);
int list_node_unshift(LIST *list, LIST_NODE *node);
LIST_NODE *list_node_pop(LIST *list);
LIST_NODE *list_node_shift(LIST *list);
