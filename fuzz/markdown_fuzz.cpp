/* Fuzz target: the markdown reader under every flag combination, its text
 * output, the markup test, the link gate and the preview cut. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "q_markdown.h"
#include "q_url.h"
#include "rich_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    /* the first two bytes choose the flags and the preview limit */
    int flags = ((data[0] << 8) | data[1]) & 0x1ff;
    size_t limit = 1 + data[1] % 240;
    const char *text = (const char *)data + 2;
    size_t len = size - 2;

    MD_DOC doc = {};
    md_parse(text, len, flags, &doc);
    size_t out_len = 0;
    char *out = md_render_text(&doc, &out_len);
    if (out && strlen(out) > out_len) abort();
    free(out);
    for (size_t b = 0; b < doc.count; b++) {
        const MD_BLOCK *blk = &doc.items[b];
        char marker[64];
        if (md_list_marker(blk, blk->item_count, marker, sizeof marker) >= sizeof marker) abort();
        for (size_t s = 0; s < blk->spans.count; s++) {
            if (!blk->spans.spans[s].text) abort();
            HTTP_URL url;
            md_link_openable(blk->spans.spans[s].link, &url);
        }
        if (blk->type == MD_BLOCK_CODE && !blk->text) abort();
    }
    md_parse(text, len, flags ^ MD_INDENT, &doc); /* reuse of a filled record */
    md_doc_free(&doc);

    md_has_markup_ex(text, len, flags);
    std::vector<char> preview(limit + 1);
    if (message_preview(text, len, limit, preview.data()) > limit) abort();
    return 0;
}
