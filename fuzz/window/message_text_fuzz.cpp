/* Message text over arbitrary bytes (built-in font, no display): heights
 * stay finite, character indices stay within the count, a point below the
 * text maps to its end, copies stay within their buffer and NUL-terminated,
 * and words and caret positions lie inside the text. Mentions and tags are
 * resolved by a stand-in that knows a few names.
 *
 * Input: one byte of options (bit 0 markdown, the other bits the wrap
 * width), then the text up to its first NUL. */
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "md_render.h"
#include "q_log.h"

namespace {

const char *resolver(void *, char sign, const char *name, size_t length, int *kind) {
    *kind = MD_MENTION_NONE;
    if (sign == '#' && length == 7 && memcmp(name, "general", 7) == 0) {
        *kind = MD_MENTION_CONV;
        return "kestrune-conv:00112233445566778899aabbccddeeff";
    }
    if (sign == '@') *kind = length == 2 ? MD_MENTION_SELF : length >= 3 && length <= 32 ? MD_MENTION_USER : 0;
    return nullptr;
}

float table_offset(void *, uint64_t index, float, float, float, float, float total, float, int, int) {
    return (float)(index * 37 % 200) - 20 + total * 0;
}

struct Env {
    ALLEGRO_FONT *font = nullptr;
    Env() {
        set_log_verbosity(LOG_OFF);
        if (al_init() && al_init_font_addon()) font = al_create_builtin_font();
    }
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Env env;
    if (!env.font || size < 1 || size > 8192) return 0;
    md_ctx md = {};
    md.regular = env.font;
    md.bold = env.font;
    md.h1 = env.font;
    md.resolver = resolver;
    md.table_scroll = table_offset;
    const int markdown = data[0] & 1;
    const float width = (float)(data[0] >> 1) * 4 + 1;
    std::string text((const char *)data + 1, size - 1);
    text = text.c_str();
    const char *t = text.c_str();

    const float h = md_render(&md, 0, 0, width, 0, 0, 0, t, 0, nullptr, nullptr, nullptr, nullptr, markdown);
    check(isfinite(h) && h >= 0);
    if (markdown) check(md_height(&md, width, t, nullptr) == h);
    const uint64_t count = md_char_count(&md, t, nullptr, markdown);
    check(count <= text.size());

    static char copy[16384];
    size_t n = md_copy_range(&md, t, nullptr, markdown, 0, count, copy, sizeof copy);
    check(n < sizeof copy && strlen(copy) == n);
    char small[7];
    n = md_copy_range(&md, t, nullptr, markdown, count, count / 3, small, sizeof small);
    check(n < sizeof small && strlen(small) == n);

    for (int k = 0; k < 8; k++) {
        float px = (float)((k * 37) % 260) - 10, py = (float)((k * 53) % (int)(h + 20)) - 5;
        uint64_t i = md_index_at(&md, 0, 0, width, t, nullptr, markdown, px, py);
        check(i <= count);
        float x = 0, y = 0;
        if (md_index_pos(&md, 0, 0, width, t, nullptr, markdown, i, &x, &y)) check(isfinite(x) && y >= 0 && y <= h);
        uint64_t s = 0, e = 0;
        if (md_word_at(&md, t, nullptr, markdown, i, &s, &e)) check(s < e && e <= count && s <= i && i <= e);
        char link[24];
        if (md_link_at(&md, 0, 0, width, t, nullptr, px, py, link, sizeof link, nullptr))
            check(strlen(link) < sizeof link);
    }
    check(md_index_at(&md, 0, 0, width, t, nullptr, markdown, 1, h + 1) == count);
    return 0;
}
