/* The hidden marks: a sealed list of 16-byte conversation ids. */
#include "msg_hidden.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "store_id_list.h"
#include "store_internal.h"

static const ms_id_list_file HIDDEN_FILE = {"hidden.dat", "kestrune hidden v1", MS_HIDDEN_MAX};

/* A mark counts only while its conversation is in the store. */
static int conv_present(const ms_store *s, const conv_id &id) { return ms_conv_lookup(s, id) ? 1 : 0; }

int ms_conv_set_hidden(ms_store *s, const conv_id &id, int hidden) {
    if (!s) return -1;
    // Clearing comes before the presence check, so a mark can still be removed after its
    // conversation has gone.
    if (!hidden) return ms_id_list_remove(s, &HIDDEN_FILE, id);
    if (!conv_present(s, id)) return -1;
    return ms_id_list_add(s, &HIDDEN_FILE, id, MS_ID_LIST_REFUSE);
}

int ms_conv_is_hidden(const ms_store *s, const conv_id &id) {
    if (!s || !conv_present(s, id)) return 0;
    return ms_id_list_has(s, &HIDDEN_FILE, id);
}

size_t ms_hidden_convs(const ms_store *s, conv_id *out, size_t max) {
    return ms_id_list_copy(s, &HIDDEN_FILE, conv_present, out, max);
}

namespace {

// The sort and the binary search must both use this order, or marks would be missed.
bool id_less(const conv_id &a, const conv_id &b) { return memcmp(a.b, b.b, ID_LEN) < 0; }

/* The hidden marks, sorted for look-ups: one read of the file for a walk. */
std::vector<conv_id> sorted_marks(const ms_store *s) {
    // Sized for a full list, then cut to the number copied. No filter is passed: marks of absent
    // conversations do no harm, as the walk only asks about conversations in the store.
    std::vector<conv_id> marks(MS_HIDDEN_MAX);
    marks.resize(ms_id_list_copy(s, &HIDDEN_FILE, nullptr, marks.data(), MS_HIDDEN_MAX));
    std::sort(marks.begin(), marks.end(), id_less);
    return marks;
}

bool scope_known(int scope) { return scope == MS_CONVS_JOINED || scope == MS_CONVS_LISTED; }

bool in_scope(const ms_conv &c, int scope, const std::vector<conv_id> &marks) {
    if (scope == MS_CONVS_LISTED && c.cleared) return false;
    return !std::binary_search(marks.begin(), marks.end(), c.id, id_less);
}

}  // namespace

uint32_t ms_scope_convs(const ms_store *s, int scope, conv_id *out, uint32_t max) {
    if (!s || !scope_known(scope)) return 0;
    // Without an output array nothing may be stored, whatever max says; the walk then only counts.
    if (!out) max = 0;
    const std::vector<conv_id> marks = sorted_marks(s);
    uint32_t n = 0;
    for (uint32_t i = 0; i < s->conv_count; i++) {
        if (!in_scope(s->convs[i], scope, marks)) continue;
        // Counting goes on past max: with 5 conversations in scope and max 3, three ids are
        // written and 5 is returned.
        if (n < max) out[n] = s->convs[i].id;
        n++;
    }
    return n;
}

// Must give the same answer as in_scope. For a single conversation it asks the list directly
// instead of building the sorted marks.
int ms_conv_in_scope(const ms_store *s, const conv_id &id, int scope) {
    if (!s || !scope_known(scope)) return 0;
    const ms_conv *c = ms_conv_lookup(s, id);
    if (!c || (scope == MS_CONVS_LISTED && c->cleared)) return 0;
    return ms_id_list_has(s, &HIDDEN_FILE, id) ? 0 : 1;
}
