/*
 * Converts between arrays of binary ids and a text file of hexadecimal lines. Reading loads the
 * whole file, then keeps each line decode_id accepts; writing builds the full text in memory
 * before one replacing call. Duplicates pass through both ways.
 */
#include "idlist.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "ids.h"
#include "q_hex.h"
#include "store_fs.h"

namespace {

/* The id of exactly its hexadecimal digits (either case); false otherwise,
 * out untouched. */
bool decode_id(std::string_view line, instance_id *out) {
    instance_id id;
    // The length test comes first, so the decoder is given only lines holding all the digits it is
    // told to read.
    if (line.size() != ID_HEX_LEN || !q_hex_decode_to(id.b, sizeof id.b, line.data(), ID_LEN)) return false;
    *out = id;
    return true;
}

}  // namespace

size_t idlist_read(const char *path, uint8_t (*out)[16], size_t max) {
    if (!path || !out || !max) return 0;
    unsigned char *bytes = nullptr;
    size_t len = 0;
    if (store_read_whole(path, IDLIST_FILE_MAX, &bytes, &len) != STORE_READ_OK) return 0;
    std::string_view text((const char *)bytes, len);
    size_t count = 0, pos = 0;
    while (pos < text.size() && count < max) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // For a last line without a line feed, end is text.size(), so pos lands one past it and
        // the loop ends.
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        instance_id id;
        if (decode_id(line, &id)) id.to(out[count++]);
    }
    // text and line point into bytes, so it is freed only after the loop.
    free(bytes);
    return count;
}

int idlist_write(const char *path, const uint8_t (*ids)[16], size_t count) {
    if (!path || (!ids && count)) return -1;
    // errno is looked at only once unlink has failed.
    if (!count) return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
    std::string text;
    text.reserve(count * (ID_HEX_LEN + 1));
    for (size_t i = 0; i < count; i++) {
        char hex[ID_HEX_LEN + 1];
        instance_id::from(ids[i]).hex(hex);
        text.append(hex, ID_HEX_LEN);
        text += '\n';
    }
    return store_write_replace(path, text.data(), text.size());
}
