#include "channel_dir.h"

#include <string.h>

#include <algorithm>

namespace {

bool id_in(const uint8_t id[16], const uint8_t (*ids)[16], size_t count) {
    for (size_t i = 0; ids && i < count; i++)
        if (!memcmp(id, ids[i], 16)) return true;
    return false;
}

}  // namespace

size_t channel_dir_rows(const channel_dir_in *channels, size_t count, const uint8_t (*joined)[16], size_t joined_count,
                        const uint8_t (*requested)[16], size_t requested_count, channel_dir_row *rows,
                        size_t capacity) {
    if (!channels || !rows) return 0;
    size_t n = std::min(count, capacity);
    for (size_t i = 0; i < n; i++) {
        channel_dir_row *r = &rows[i];
        memcpy(r->id, channels[i].id, 16);
        r->member_count = channels[i].member_count;
        memcpy(r->name, channels[i].name, 63);
        r->name[63] = 0;
        r->state = id_in(r->id, joined, joined_count) ? 2 : id_in(r->id, requested, requested_count) ? 1 : 0;
    }
    std::sort(rows, rows + n, [](const channel_dir_row &a, const channel_dir_row &b) {
        if (a.member_count != b.member_count) return a.member_count > b.member_count;
        return memcmp(a.id, b.id, 16) < 0;
    });
    return n;
}
