/*
 * Turns the server's channel list into display rows: one pass copies each entry and classifies it
 * against the two id lists, then the rows are sorted in place.
 */
#include "channel_dir.h"

#include <string.h>

#include <algorithm>

namespace {

bool id_in(const conv_id &id, const conv_id *ids, size_t count) {
    for (size_t i = 0; ids && i < count; i++)
        if (id == ids[i]) return true;
    return false;
}

}  // namespace

size_t channel_dir_rows(const channel_dir_in *channels, size_t count, const conv_id *joined, size_t joined_count,
                        const conv_id *requested, size_t requested_count, channel_dir_row *rows, size_t capacity) {
    if (!channels || !rows) return 0;
    // The cut comes before the sort: given 10 channels and room for 4, the first 4 passed in are
    // ranked, not the 4 largest.
    size_t n = std::min(count, capacity);
    for (size_t i = 0; i < n; i++) {
        channel_dir_row *r = &rows[i];
        r->id = channels[i].id;
        r->member_count = channels[i].member_count;
        memcpy(r->name, channels[i].name, 63);
        r->name[63] = 0;
        r->state = id_in(r->id, joined, joined_count)         ? CHANNEL_DIR_JOINED
                   : id_in(r->id, requested, requested_count) ? CHANNEL_DIR_REQUESTED
                                                              : CHANNEL_DIR_NEITHER;
    }
    std::sort(rows, rows + n, [](const channel_dir_row &a, const channel_dir_row &b) {
        if (a.member_count != b.member_count) return a.member_count > b.member_count;
        // Equal counts fall back to the id bytes, so ties do not depend on the input order.
        return memcmp(a.id.b, b.id.b, ID_LEN) < 0;
    });
    return n;
}
