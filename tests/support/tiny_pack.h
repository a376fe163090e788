/* A tiny emoji pack made by the tests themselves: three entries, "grin",
 * "thumbsup" and "heart", each a cell of one solid colour on a single PNG
 * page of 2 x 2 cells (the fourth cell transparent), with the manifest that
 * names the page by its digest. Two colour sets tell an account's own pack
 * from a second ("Noto") pack in drawn pixels. Two larger sets serve the
 * picker and the shortcode suggestions: a fuller emoji pack (the three
 * above, seven visible names starting with "sm", a hidden one, a name
 * holding "sm" inside, and one entry of every category) on a page of 4 x 4
 * cells, and a sticker pack of four entries. Nothing here needs Allegro:
 * the PNG is encoded with zlib. */
#pragma once

#include <stdint.h>

#include <string>

namespace testsupport {

struct TinyCell {
    const char *name;
    const char *keywords;
    uint8_t r, g, b;
    bool hidden = false;
};

/* Pixels per cell side, and the basic page's grid. */
constexpr int kTinyPackCell = 16;
constexpr int kTinyPackColumns = 2;
constexpr int kTinyPackRows = 2;
constexpr int kTinyPackEntries = 3;

/* The entry sets a pack can hold. */
enum TinyPackSet {
    kTinyPackBasic = 0,    /* grin, thumbsup, heart on 2 x 2 cells */
    kTinyPackFull = 1,     /* kTinyPackFullEntries emoji on 4 x 4 cells */
    kTinyPackStickers = 2, /* kTinyPackStickerEntries stickers on 2 x 2 cells */
};
constexpr int kTinyPackFullColumns = 4;
constexpr int kTinyPackFullEntries = 16;
constexpr int kTinyPackStickerEntries = 4;
/* The page's file name in a default pack. */
inline const char *const kTinyPackPage = "smileys.png";

/* The entries in cell order; colours 0 is the own pack's set, 1 the second
 * pack's (every colour differs from set 0's). */
const TinyCell *tiny_pack_cells(int colours);

/* The sequences file a pack may hold beside its manifest, for the basic
 * set: grin as U+1F601, thumbsup as U+1F44D, heart as U+2764 U+FE0F. */
inline const char *const kTinyPackSequences =
    "kestrune-emoji-sequences-v1\n1f601 grin\n1f44d thumbsup\n2764_fe0f heart\n";

struct TinyPack {
    uint32_t version = 1;
    std::string page_name = kTinyPackPage;
    int colours = 0;
    int set = kTinyPackBasic;
    std::string sequences = ""; /* written as dir/sequences when not empty */
};

/* The entries of a set in cell order (count to the output when not NULL);
 * colours as for tiny_pack_cells. */
const TinyCell *tiny_pack_set_cells(int set, int colours, int *count);

/* The page image: PNG bytes, RGBA, 2 x 2 cells of the colour set. */
std::string tiny_pack_png(int colours);
/* The page image of pack's set and colours (4 x 4 cells for the full set,
 * unused cells transparent), each cell cell_side pixels a side (a page that
 * does not match its manifest when that is not kTinyPackCell). */
std::string tiny_pack_png_of(const TinyPack &pack, int cell_side = kTinyPackCell);
/* The manifest text of the pack, naming page_name with png's digest. */
std::string tiny_pack_manifest(const TinyPack &pack, const std::string &png);
/* Writes dir/pack, dir/pages/<page name> and, when pack has them,
 * dir/sequences (dir and pages created as needed). The page file is left out when the page name could not be a
 * file name inside "pages" (empty, dots only, or holding '/'), so tests can
 * ship a manifest with a hostile name. True when everything was written. */
bool write_tiny_pack(const std::string &dir, const TinyPack &pack = TinyPack());

}  // namespace testsupport
