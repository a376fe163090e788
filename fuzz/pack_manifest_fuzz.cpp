/* Arbitrary text through the pack manifest parser; an accepted manifest must
 * keep every field inside its limits. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "pack_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pack_manifest *m = pack_manifest_parse((const char *)data, size);
    if (!m) return 0;
    if (m->cell < 1 || m->cell > 256 || m->page_count > 64 || m->entry_count > 4096) __builtin_trap();
    for (size_t i = 0; i < m->entry_count; i++) {
        const pack_entry *e = &m->entries[i];
        const pack_page *p = &m->pages[e->page];
        if (e->page >= m->page_count || e->cell_index >= p->columns * p->rows) __builtin_trap();
        if (strlen(e->name) < 1 || strlen(e->name) > 32 || strlen(e->keywords) > 127) __builtin_trap();
        pack_manifest_find(m, e->name);
    }
    pack_manifest_free(m);
    return 0;
}
