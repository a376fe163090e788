#include "tiny_pack.h"

#include <sys/stat.h>
#include <zlib.h>

#include <vector>

#include "q_digest.h"
#include "test_support.h"

namespace testsupport {

namespace {

const TinyCell kCells[2][kTinyPackEntries] = {
    {{"grin", "cat_faces,smile,happy", 250, 200, 20},
     {"thumbsup", "cat_people,yes,ok", 30, 110, 230},
     {"heart", "cat_symbols,love", 220, 30, 40}},
    {{"grin", "cat_faces,smile,happy", 120, 60, 10},
     {"thumbsup", "cat_people,yes,ok", 20, 160, 60},
     {"heart", "cat_symbols,love", 160, 40, 200}},
};

void put_be32(std::string *out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back((char)(v >> shift & 0xff));
}

void put_chunk(std::string *png, const char *type, const std::string &data) {
    put_be32(png, (uint32_t)data.size());
    std::string body = std::string(type, 4) + data;
    png->append(body);
    put_be32(png, (uint32_t)crc32(0, (const Bytef *)body.data(), (uInt)body.size()));
}

bool usable_file_name(const std::string &name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find_first_not_of('.') != std::string::npos;
}

}  // namespace

const TinyCell *tiny_pack_cells(int colours) { return kCells[colours == 1 ? 1 : 0]; }

std::string tiny_pack_png(int colours) {
    const TinyCell *cells = tiny_pack_cells(colours);
    const int w = kTinyPackColumns * kTinyPackCell, h = kTinyPackRows * kTinyPackCell;
    std::string raw;
    for (int y = 0; y < h; y++) {
        raw.push_back(0); /* filter: none */
        for (int x = 0; x < w; x++) {
            int cell = (y / kTinyPackCell) * kTinyPackColumns + x / kTinyPackCell;
            if (cell < kTinyPackEntries) {
                raw.push_back((char)cells[cell].r);
                raw.push_back((char)cells[cell].g);
                raw.push_back((char)cells[cell].b);
                raw.push_back((char)255);
            } else {
                raw.append(4, '\0');
            }
        }
    }
    std::vector<Bytef> z(compressBound((uLong)raw.size()));
    uLongf zlen = (uLongf)z.size();
    if (compress2(z.data(), &zlen, (const Bytef *)raw.data(), (uLong)raw.size(), 9) != Z_OK) return {};
    std::string ihdr;
    put_be32(&ihdr, (uint32_t)w);
    put_be32(&ihdr, (uint32_t)h);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5); /* 8 bits, RGBA, deflate, no filter, no interlace */
    std::string png("\x89PNG\r\n\x1a\n", 8);
    put_chunk(&png, "IHDR", ihdr);
    put_chunk(&png, "IDAT", std::string((const char *)z.data(), zlen));
    put_chunk(&png, "IEND", {});
    return png;
}

std::string tiny_pack_manifest(const TinyPack &pack, const std::string &png) {
    unsigned char digest[64];
    q_digest_blake2b512(png.data(), png.size(), digest);
    const TinyCell *cells = tiny_pack_cells(pack.colours);
    std::string m = "kestrune-emoji-pack-v1\n";
    m += "version " + std::to_string(pack.version) + "\n";
    m += "cell " + std::to_string(kTinyPackCell) + "\n";
    m += "page " + pack.page_name + " " + to_hex(digest, sizeof digest) + " " + std::to_string(kTinyPackColumns) + " " +
         std::to_string(kTinyPackRows) + "\n";
    for (int i = 0; i < kTinyPackEntries; i++)
        m += "entry " + std::string(cells[i].name) + " 0 " + std::to_string(i) + " " + cells[i].keywords + "\n";
    return m;
}

bool write_tiny_pack(const std::string &dir, const TinyPack &pack) {
    std::string png = tiny_pack_png(pack.colours);
    if (png.empty()) return false;
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/pages").c_str(), 0700);
    bool ok = write_file(dir + "/pack", tiny_pack_manifest(pack, png));
    if (usable_file_name(pack.page_name)) ok = write_file(dir + "/pages/" + pack.page_name, png) && ok;
    return ok;
}

}  // namespace testsupport
