#include "list_view.h"

#include <algorithm>
#include <cstring>

#include "q_utf8.h"

void vlist_layout(const float *heights, size_t count, float view_h, float scroll, float margin, vlist_result *out) {
    if (!out) return;
    if (!heights) count = 0;
    float total = 0;
    for (size_t i = 0; i < count; i++)
        total += heights[i];
    float start;
    out->total = total;
    if (total + margin > view_h) {
        out->max_scroll = total + margin - view_h;
        start = scroll + view_h - total;
    } else {
        out->max_scroll = 0;
        start = scroll + margin;
    }
    out->first_y = start;
    out->first = 0;
    out->count = 0;
    bool any = false;
    size_t last = 0;
    float y = start;
    for (size_t i = 0; i < count && y < view_h; i++) {
        if (y + heights[i] > 0) {
            if (!any) {
                any = true;
                out->first = i;
                out->first_y = y;
            }
            last = i;
        }
        y += heights[i];
    }
    if (any) out->count = last - out->first + 1;
}

void vlist_layout_wrap(const float *heights, size_t count, float view_h, float scroll, float margin,
                       vlist_result *out) {
    vlist_layout(heights, count, view_h, scroll, margin, out);
}

void vlist_layout_checked(const float *heights, size_t count, float view_h, float scroll, vlist_result *out) {
    vlist_layout(heights, count, view_h, scroll, 0, out);
}

uint64_t msg_window_start(uint64_t count, uint64_t start, uint64_t size, bool following) {
    if (following || count < start) return sat_sub_2(count, size);
    return start;
}

uint64_t sat_sub_2(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

uint64_t sat_sub(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

namespace {

int channel_count_of(const instance_descriptor *d) { return std::clamp(d->channel_count, 0, INSTANCE_CHANNEL_MAX); }

int category_count_of(const instance_descriptor *d) { return std::clamp(d->category_count, 0, INSTANCE_CATEGORY_MAX); }

// A category byte that names no category of the instance counts as none.
uint8_t effective_category(const instance_descriptor *d, int channel) {
    const uint8_t c = d->channel_category[channel];
    return c != CATEGORY_NONE && c < category_count_of(d) ? c : (uint8_t)CATEGORY_NONE;
}

}  // namespace

size_t category_rows_append(const instance_descriptor *instance, uint8_t category, channel_row *rows, size_t row_count,
                            size_t max_rows) {
    if (!instance || !rows) return row_count;
    // The category's channels, ordered by position; an insertion sort keeps
    // equal positions in list order.
    int order[INSTANCE_CHANNEL_MAX];
    int n = 0;
    const int channels = channel_count_of(instance);
    for (int i = 0; i < channels; i++) {
        if (effective_category(instance, i) != category) continue;
        int j = n++;
        while (j > 0 && instance->channel_position[order[j - 1]] > instance->channel_position[i]) {
            order[j] = order[j - 1];
            j--;
        }
        order[j] = i;
    }
    for (int k = 0; k < n && row_count < max_rows; k++) {
        rows[row_count++] = channel_row{CHANNEL_ROW_CHANNEL, category, (uint64_t)order[k]};
    }
    return row_count;
}

size_t category_rows(const instance_descriptor *instance, channel_row *rows, size_t max_rows) {
    if (!instance || !rows || max_rows == 0) return 0;
    size_t n = category_rows_append(instance, CATEGORY_NONE, rows, 0, max_rows);
    const int categories = category_count_of(instance);
    const int channels = channel_count_of(instance);
    for (int c = 0; c < categories && n < max_rows; c++) {
        bool used = false;
        for (int i = 0; i < channels && !used; i++)
            used = instance->channel_category[i] == c;
        if (!used) continue;
        rows[n++] = channel_row{CHANNEL_ROW_HEADER, (uint8_t)c, 0};
        n = category_rows_append(instance, (uint8_t)c, rows, n, max_rows);
    }
    return n;
}

int64_t instance_of_conv(const instance_descriptor *instances, size_t instance_count, const uint8_t conv[16]) {
    if (!instances || !conv) return -1;
    for (size_t i = 0; i < instance_count; i++) {
        const int channels = channel_count_of(&instances[i]);
        for (int k = 0; k < channels; k++) {
            if (memcmp(instances[i].channel_id[k], conv, 16) == 0) return (int64_t)i;
        }
    }
    return -1;
}

void instance_badges(const unread_mark *marks, size_t mark_count, const instance_descriptor *instances,
                     size_t instance_count, const uint8_t (*muted)[16], size_t muted_count, uint32_t *counts,
                     uint8_t *mentions, uint8_t *dots) {
    if (!counts || !mentions) return;
    const size_t slots = instance_count + 1;
    std::fill_n(counts, slots, 0u);
    std::fill_n(mentions, slots, (uint8_t)0);
    if (dots) std::fill_n(dots, slots, (uint8_t)0);
    if (!marks) return;
    if (!muted) muted_count = 0;
    for (size_t e = 0; e < mark_count; e++) {
        const int64_t inst = instance_of_conv(instances, instance_count, marks[e].conv.b);
        size_t slot = 0;
        if (inst >= 0) {
            bool is_muted = false;
            for (size_t m = 0; m < muted_count && !is_muted; m++) {
                is_muted = memcmp(muted[m], instances[inst].id.b, 16) == 0;
            }
            if (is_muted) continue;
            slot = (size_t)inst + 1;
        }
        // Saturate: a wrapped sum would show a small count for a huge one.
        const uint32_t room = UINT32_MAX - counts[slot];
        counts[slot] += std::min(room, marks[e].count);
        if (marks[e].mention) mentions[slot] = 1;
        if (marks[e].group && dots) dots[slot] = 1;
    }
}

bool initials_from_name(const char *name, char *out, size_t out_size) {
    if (!out || out_size == 0) return true;
    size_t used = 0;
    out[0] = '\0';
    if (name) {
        const size_t length = strlen(name);
        size_t i = 0;
        for (int word = 0; word < 2; word++) {
            while (i < length && (name[i] == ' ' || name[i] == '\t'))
                i++;
            if (i >= length) break;
            const auto *p = (const unsigned char *)name + i;
            if (*p < 0x80) {
                /* the letter upper-cased, with the marks that join it */
                const size_t n = q_utf8_grapheme_end(name, length, i) - i;
                if (used + n + 1 <= out_size) {
                    char c = (char)*p;
                    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
                    out[used] = c;
                    memcpy(out + used + 1, p + 1, n - 1);
                    used += n;
                }
            } else {
                // Only a whole, valid character becomes an initial, with all
                // that joins it (an emoji sequence, a letter's marks): a
                // stray byte copied alone would make the text invalid UTF-8,
                // a part of a sequence another emoji.
                uint32_t cp = 0;
                const size_t n = q_utf8_decode(p, length - i, &cp) > 1 ? q_utf8_grapheme_end(name, length, i) - i : 0;
                if (n > 1 && used + n + 1 <= out_size) {
                    memcpy(out + used, p, n);
                    used += n;
                }
            }
            while (i < length && name[i] != ' ' && name[i] != '\t')
                i++;
        }
    }
    const bool none = used == 0;
    if (none && out_size > 1) {
        out[0] = '?';
        used = 1;
    }
    out[used] = '\0';
    return none;
}

size_t tally_add(tally_entry *entries, size_t count, size_t max, const uint8_t id[16], int flag) {
    if (!entries || !id) return count;
    for (size_t i = 0; i < count; i++) {
        if (memcmp(entries[i].id, id, 16) == 0) {
            entries[i].count++;
            if (flag) entries[i].flag = 1;
            return count;
        }
    }
    if (count >= max) return count;
    tally_entry &e = entries[count];
    memcpy(e.id, id, 16);
    e.count = 1;
    e.flag = flag != 0;
    e.flag2 = 0;
    return count + 1;
}

size_t tally_remove(tally_entry *entries, size_t count, const uint8_t id[16]) {
    if (!entries || !id) return count;
    for (size_t i = 0; i < count; i++) {
        if (memcmp(entries[i].id, id, 16) == 0) {
            memmove(entries + i, entries + i + 1, (count - i - 1) * sizeof *entries);
            return count - 1;
        }
    }
    return count;
}
