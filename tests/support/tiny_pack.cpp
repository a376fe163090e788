/*
 * Builds small emoji and sticker packs from fixed tables of names, keywords and colours. A set and
 * a colour choice pick one table row, which is drawn as a PNG page and also listed in the manifest
 * text. The manifest carries a digest of the PNG, so the image has to be made first and the same
 * bytes passed on. write_tiny_pack runs these steps in order and puts the results on disk.
 */
#include "tiny_pack.h"

#include <sys/stat.h>
#include <zlib.h>

#include <vector>

#include "q_digest.h"
#include "test_support.h"

namespace testsupport {

namespace {

// The first index is the colour set. An entry's place in its row is its cell number, used both for
// drawing the page and for the manifest's entry lines, so reordering a row moves the two together.
const TinyCell kCells[2][kTinyPackEntries] = {
    {{"grin", "cat_faces,smile,happy", 250, 200, 20},
     {"thumbsup", "cat_people,yes,ok", 30, 110, 230},
     {"heart", "cat_symbols,love", 220, 30, 40}},
    {{"grin", "cat_faces,smile,happy", 120, 60, 10},
     {"thumbsup", "cat_people,yes,ok", 20, 160, 60},
     {"heart", "cat_symbols,love", 160, 40, 200}},
};

/* The fuller emoji set and the stickers, in cell order. */
const TinyCell kFull[2][kTinyPackFullEntries] = {
    {{"grin", "cat_faces,smile,happy", 250, 200, 20},
     {"thumbsup", "cat_people,yes,ok", 30, 110, 230},
     {"heart", "cat_symbols,love", 220, 30, 40},
     {"smile", "cat_faces,happy", 240, 150, 60},
     {"smirk", "cat_faces,sly", 200, 120, 90},
     {"smiley", "cat_faces,joy", 250, 230, 120},
     {"smug", "cat_faces,proud", 170, 140, 30},
     {"smoke", "cat_things,fire", 120, 120, 130},
     {"smooch", "cat_people,kiss", 240, 90, 160},
     {"smart", "cat_people,clever", 90, 60, 200},
     {"smhidden", "cat_faces,secret", 10, 10, 10, true},
     {"cosmos", "cat_nature,space", 20, 20, 90},
     {"dog", "cat_nature,pet", 150, 100, 50},
     {"red_apple", "cat_food,fruit", 200, 10, 10},
     {"party", "cat_things,celebrate", 130, 220, 200},
     {"wave", "cat_people,hello", 250, 210, 170}},
    {{"grin", "cat_faces,smile,happy", 120, 60, 10},
     {"thumbsup", "cat_people,yes,ok", 20, 160, 60},
     {"heart", "cat_symbols,love", 160, 40, 200},
     {"smile", "cat_faces,happy", 100, 200, 40},
     {"smirk", "cat_faces,sly", 60, 180, 120},
     {"smiley", "cat_faces,joy", 40, 90, 120},
     {"smug", "cat_faces,proud", 80, 40, 140},
     {"smoke", "cat_things,fire", 60, 60, 60},
     {"smooch", "cat_people,kiss", 100, 20, 80},
     {"smart", "cat_people,clever", 30, 130, 150},
     {"smhidden", "cat_faces,secret", 5, 5, 5, true},
     {"cosmos", "cat_nature,space", 10, 60, 30},
     {"dog", "cat_nature,pet", 70, 50, 20},
     {"red_apple", "cat_food,fruit", 110, 10, 60},
     {"party", "cat_things,celebrate", 60, 110, 100},
     {"wave", "cat_people,hello", 130, 100, 80}},
};

const TinyCell kStickers[2][kTinyPackStickerEntries] = {
    {{"hello", "greeting", 60, 180, 250},
     {"thanks", "gratitude", 250, 120, 200},
     {"yay", "joy", 120, 250, 120},
     {"bye", "farewell", 250, 170, 60}},
    {{"hello", "greeting", 30, 90, 130},
     {"thanks", "gratitude", 130, 60, 100},
     {"yay", "joy", 60, 130, 60},
     {"bye", "farewell", 130, 90, 30}},
};

// Most significant byte first, as PNG wants its numbers: 258 becomes 0, 0, 1, 2.
void put_be32(std::string *out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back((char)(v >> shift & 0xff));
}

// The length counts the data alone, while the CRC covers the type and the data but not the length.
// type must have four characters.
void put_chunk(std::string *png, const char *type, const std::string &data) {
    put_be32(png, (uint32_t)data.size());
    std::string body = std::string(type, 4) + data;
    png->append(body);
    put_be32(png, (uint32_t)crc32(0, (const Bytef *)body.data(), (uInt)body.size()));
}

// Refuses "." and ".." along with longer runs of dots; a name such as "..a" passes.
bool usable_file_name(const std::string &name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find_first_not_of('.') != std::string::npos;
}

}  // namespace

const TinyCell *tiny_pack_cells(int colours) { return kCells[colours == 1 ? 1 : 0]; }

// An unknown set falls back to the basic one, and colours other than 1 to the first colour set.
// The result points into a static table, so callers don't free it.
const TinyCell *tiny_pack_set_cells(int set, int colours, int *count) {
    const int c = colours == 1 ? 1 : 0;
    const TinyCell *cells = kCells[c];
    int n = kTinyPackEntries;
    if (set == kTinyPackFull) {
        cells = kFull[c];
        n = kTinyPackFullEntries;
    } else if (set == kTinyPackStickers) {
        cells = kStickers[c];
        n = kTinyPackStickerEntries;
    }
    if (count) *count = n;
    return cells;
}

namespace {

// Pages are square, so callers use this for the rows as well.
int set_columns(int set) { return set == kTinyPackFull ? kTinyPackFullColumns : kTinyPackColumns; }

std::string page_png(const TinyCell *cells, int count, int columns, int rows, int side = kTinyPackCell) {
    const int w = columns * side, h = rows * side;
    std::string raw;
    for (int y = 0; y < h; y++) {
        // Each row starts with its own filter byte, so the basic page of 32 x 32 pixels takes 32 *
        // (1 + 32 * 4) = 4128 bytes before compression.
        raw.push_back(0); /* filter: none */
        for (int x = 0; x < w; x++) {
            // Cells run left to right, then down. With 16-pixel cells in 2 columns, the pixel x =
            // 20, y = 20 lies in cell 1 * 2 + 1 = 3, which is past the basic set's 3 entries and
            // so transparent.
            int cell = (y / side) * columns + x / side;
            if (cell < count) {
                raw.push_back((char)cells[cell].r);
                raw.push_back((char)cells[cell].g);
                raw.push_back((char)cells[cell].b);
                raw.push_back((char)255);
            } else {
                raw.append(4, '\0');
            }
        }
    }
    // compressBound gives the worst-case size, so the output has room enough; zlen goes in as that
    // room and comes back as the length used.
    std::vector<Bytef> z(compressBound((uLong)raw.size()));
    uLongf zlen = (uLongf)z.size();
    if (compress2(z.data(), &zlen, (const Bytef *)raw.data(), (uLong)raw.size(), 9) != Z_OK) return {};
    std::string ihdr;
    put_be32(&ihdr, (uint32_t)w);
    put_be32(&ihdr, (uint32_t)h);
    // The explicit length is needed because the bytes include zeros, which would end a plain C
    // string early.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5); /* 8 bits, RGBA, deflate, no filter, no interlace */
    std::string png("\x89PNG\r\n\x1a\n", 8);
    put_chunk(&png, "IHDR", ihdr);
    put_chunk(&png, "IDAT", std::string((const char *)z.data(), zlen));
    put_chunk(&png, "IEND", {});
    return png;
}

}  // namespace

std::string tiny_pack_png(int colours) {
    return page_png(tiny_pack_cells(colours), kTinyPackEntries, kTinyPackColumns, kTinyPackRows);
}

// For the full set, the default side of 16 gives a page of 64 x 64 pixels and a side of 8 one of
// 32 x 32, while the manifest goes on stating 16.
std::string tiny_pack_png_of(const TinyPack &pack, int cell_side) {
    int count = 0;
    const TinyCell *cells = tiny_pack_set_cells(pack.set, pack.colours, &count);
    const int columns = set_columns(pack.set);
    return page_png(cells, count, columns, columns, cell_side);
}

std::string tiny_pack_manifest(const TinyPack &pack, const std::string &png) {
    unsigned char digest[64];
    q_digest_blake2b512(png.data(), png.size(), digest);
    int count = 0;
    const TinyCell *cells = tiny_pack_set_cells(pack.set, pack.colours, &count);
    const int columns = set_columns(pack.set);
    std::string m = "kestrune-emoji-pack-v1\n";
    m += "version " + std::to_string(pack.version) + "\n";
    m += "cell " + std::to_string(kTinyPackCell) + "\n";
    m += "page " + pack.page_name + " " + to_hex(digest, sizeof digest) + " " + std::to_string(columns) + " " +
         std::to_string(columns) + "\n";
    // The number after the 0 is the cell index, and a hidden entry has "!" before its name: "entry
    // !smhidden 0 10 cat_faces,secret".
    for (int i = 0; i < count; i++)
        m += "entry " + std::string(cells[i].hidden ? "!" : "") + cells[i].name + " 0 " + std::to_string(i) + " " +
             cells[i].keywords + "\n";
    return m;
}

bool write_tiny_pack(const std::string &dir, const TinyPack &pack) {
    std::string png = tiny_pack_png_of(pack);
    if (png.empty()) return false;
    // The results are not checked, as the directories may already exist; when one is truly absent,
    // the writes below fail instead. The parent of dir must exist.
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/pages").c_str(), 0700);
    bool ok = write_file(dir + "/pack", tiny_pack_manifest(pack, png));
    // write_file stands before ok so that the page is still written after the manifest has failed.
    if (usable_file_name(pack.page_name)) ok = write_file(dir + "/pages/" + pack.page_name, png) && ok;
    if (!pack.sequences.empty()) ok = write_file(dir + "/sequences", pack.sequences) && ok;
    return ok;
}

}  // namespace testsupport
