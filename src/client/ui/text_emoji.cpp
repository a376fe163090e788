/* The toolkit's pictures in text: typed emoji from the window's packs. */
#include "text_emoji.h"

#include <stdio.h>
#include <string.h>

#include "composer_tokens.h"
#include "pack_install.h"
#include "q_gui_text.h"
#include "q_log.h"
#include "shipped_data.h"

namespace {

// Gives the toolkit two callbacks, one that tells how many bytes at a position form an emoji and
// one that paints it. Both ask the same chooser for a pack and atlas at each call, so finding and
// painting follow the window's current packs. While those are not usable, a shipped pack is opened
// on demand and kept in g_source until uninstall. Installing must come first, because the chooser
// reads through the stored pointers without testing them.
struct source {
    emoji_pack *const *pack = nullptr;
    emoji_atlas *const *atlas = nullptr;
    const char *const *source_dir = nullptr;
    /* the shipped pack, opened once when first needed */
    bool shipped_tried = false;
    emoji_pack *shipped = nullptr;
    emoji_atlas *shipped_atlas = nullptr;
};

source g_source;

/* The pack and atlas to use now: the window's, else the shipped ones. */
bool current(const emoji_pack **pack, const emoji_atlas **atlas) {
    // The window's pack counts only when it is open, parsed and has an atlas; otherwise both come
    // from the shipped pair, so a pack is not mixed with the other's atlas.
    if (*g_source.pack && pack_parsed(*g_source.pack) && *g_source.atlas) {
        *pack = *g_source.pack;
        *atlas = *g_source.atlas;
        return true;
    }
    const char *dir = g_source.source_dir && *g_source.source_dir ? *g_source.source_dir : shipped_data_dir();
    // The attempt is marked only once a folder is known: with an empty one the next call tries
    // again, while a pack that failed to open is not tried again until uninstall.
    if (!g_source.shipped_tried && dir[0]) {
        g_source.shipped_tried = true;
        char path[SHIPPED_DATA_PATH_SIZE + 32];
        const int n = snprintf(path, sizeof path, "%s/%s", dir, PACK_INSTALL_SECOND);
        if (n > 0 && (size_t)n < sizeof path) g_source.shipped = pack_open(path);
        if (g_source.shipped && pack_parsed(g_source.shipped)) {
            g_source.shipped_atlas = emoji_atlas_new();
            if (g_source.shipped_atlas && emoji_atlas_load(g_source.shipped_atlas, g_source.shipped) != EMOJI_ATLAS_OK)
                q_log(LOG_WARNING, "text emoji: the shipped pack's pictures cannot be drawn");
        }
    }
    if (!g_source.shipped || !g_source.shipped_atlas) return false;
    *pack = g_source.shipped;
    *atlas = g_source.shipped_atlas;
    return true;
}

/* Cheap before anything is looked up: a typed emoji starts with a code
 * point at or beyond U+00A9 ("#", "*" and digits only before a selector or
 * the keycap mark, which are beyond ASCII). */
bool may_start(const char *text, size_t length) {
    const unsigned char b = (unsigned char)text[0];
    // U+00A9 is the bytes C2 A9, so C2 followed by less than A9 is turned away, as are 80 to C1,
    // which start no valid character.
    if (b >= 0x80) return b >= 0xC2 && !(b == 0xC2 && length > 1 && (unsigned char)text[1] < 0xA9);
    // A plain "1" in "12" stops here, while a keycap's "1" is followed by the byte EF or E2 and
    // goes on to the lookup.
    return (b == '#' || b == '*' || (b >= '0' && b <= '9')) && length > 1 && (unsigned char)text[1] >= 0x80;
}

size_t match(void *, const char *text, size_t length) {
    if (length == 0 || !may_start(text, length)) return 0;
    const emoji_pack *pack = nullptr;
    const emoji_atlas *atlas = nullptr;
    if (!current(&pack, &atlas)) return 0;
    const pack_entry *entry = nullptr;
    return text_resolve_emoji(pack, text, 0, length, &entry);
}

void draw(void *, const char *text, size_t length, float x, float y, float side) {
    const emoji_pack *pack = nullptr;
    const emoji_atlas *atlas = nullptr;
    if (!current(&pack, &atlas)) return;
    const pack_entry *entry = nullptr;
    if (text_resolve_emoji(pack, text, 0, length, &entry) > 0 && entry) (void)emoji_draw_cell(atlas, entry, x, y, side);
}

}  // namespace

void text_emoji_install(emoji_pack *const *pack, emoji_atlas *const *atlas, const char *const *source_dir) {
    if (!pack || !atlas) {
        text_emoji_uninstall();
        return;
    }
    g_source.pack = pack;
    g_source.atlas = atlas;
    g_source.source_dir = source_dir;
    const Q_GUI_TEXT_PICTURES p = {match, draw, nullptr};
    q_gui_set_text_pictures(&p);
}

void text_emoji_changed(void) {
    if (!g_source.pack) return;
    const Q_GUI_TEXT_PICTURES p = {match, draw, nullptr};
    q_gui_set_text_pictures(&p);
}

void text_emoji_uninstall(void) {
    // The toolkit lets go of the callbacks before the pack and atlas they read are freed.
    q_gui_set_text_pictures(nullptr);
    emoji_atlas_free(g_source.shipped_atlas);
    pack_free(g_source.shipped);
    // This also clears shipped_tried, so a later install can open the shipped pack again.
    g_source = source{};
}
