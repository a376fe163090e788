/* Walks arbitrary bytes as an archive record; a record that opens is
 * re-written from its entries and must walk back to the same entries. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "archive_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    archive_cursor cur;
    if (archive_open(data, size, &cur) != 0) return 0;
    std::vector<archive_entry> entries;
    archive_entry e;
    uint64_t text = 0;
    int r;
    while ((r = archive_next(&cur, &e)) == 1) {
        if (e.text_len > ARCHIVE_MAX_TEXT) __builtin_trap();
        if (e.text_len && (e.text < data || e.text + e.text_len > data + size)) __builtin_trap();
        text += e.text_len;
        entries.push_back(e);
    }
    if (r != 0) return 0;
    size_t need = archive_size(entries.size(), text);
    if (need == 0) __builtin_trap(); /* what was read always fits the limits */
    std::vector<uint8_t> out(need);
    size_t len = 0;
    uint8_t id[16];
    memcpy(id, data + 8, 16);
    if (archive_write(id, entries.data(), entries.size(), out.data(), out.size(), &len) != 0 || len != need)
        __builtin_trap();
    archive_cursor again;
    if (archive_open(out.data(), len, &again) != 0) __builtin_trap();
    for (const archive_entry &want : entries) {
        archive_entry got;
        if (archive_next(&again, &got) != 1) __builtin_trap();
        if (got.msg_id != want.msg_id || got.text_len != want.text_len ||
            (want.text_len && memcmp(got.text, want.text, want.text_len) != 0))
            __builtin_trap();
    }
    if (archive_next(&again, &e) != 0) __builtin_trap();
    return 0;
}
