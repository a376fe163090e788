/* Hostile NETW_MSG wire forms: the parser must never read past the input
 * or crash, and whatever it accepts must survive serialise-and-parse with
 * the same values in the same order. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "q_network_msg.h"

static void check_same(NETW_MSG *a, NETW_MSG *b) {
    if (a->tabint->item_count != b->tabint->item_count || a->tabflt->item_count != b->tabflt->item_count ||
        a->tabstr->item_count != b->tabstr->item_count)
        __builtin_trap();
    for (LIST_NODE *x = a->tabint->start, *y = b->tabint->start; x; x = x->next, y = y->next)
        if (*(int32_t *)x->item_ptr != *(int32_t *)y->item_ptr) __builtin_trap();
    for (LIST_NODE *x = a->tabflt->start, *y = b->tabflt->start; x; x = x->next, y = y->next)
        if (memcmp(x->item_ptr, y->item_ptr, sizeof(double)) != 0) __builtin_trap();
    for (LIST_NODE *x = a->tabstr->start, *y = b->tabstr->start; x; x = x->next, y = y->next) {
        const Q_STR *s = (const Q_STR *)x->item_ptr, *t = (const Q_STR *)y->item_ptr;
        if (s->written != t->written || memcmp(s->data, t->data, s->written) != 0) __builtin_trap();
        if (s->data[s->written] != 0) __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (set_log_verbosity(LOG_OFF), true);
    (void)quiet;
    /* Exactly the input's bytes, so that ASan sees any read past them. */
    char *bytes = (char *)malloc(size ? size : 1);
    if (!bytes) return 0;
    if (size) memcpy(bytes, data, size);
    Q_STR in = {bytes, size + 1, size};
    NETW_MSG *msg = make_msg_from_str(&in);
    if (msg) {
        Q_STR *wire = make_str_from_msg(msg);
        if (!wire) __builtin_trap();
        NETW_MSG *again = make_msg_from_str(wire);
        if (!again) __builtin_trap();
        check_same(msg, again);
        Q_STR *wire2 = make_str_from_msg(again);
        if (!wire2 || wire2->written != wire->written || memcmp(wire2->data, wire->data, wire->written) != 0)
            __builtin_trap();
        netw_msg_get_type(wire);
        free_qstr(&wire2);
        delete_msg(&again);
        free_qstr(&wire);
        delete_msg(&msg);
    }
    free(bytes);
    return 0;
}
