#include "idlist.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "q_hex.h"
#include "store_fs.h"

namespace {

/* 16 bytes from exactly 32 hexadecimal digits; false otherwise. */
bool decode_id(std::string_view line, uint8_t out[16]) {
    if (line.size() != 32) return false;
    uint8_t id[16];
    for (size_t i = 0; i < 16; i++) {
        int hi = q_hex_digit((unsigned char)line[2 * i]), lo = q_hex_digit((unsigned char)line[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        id[i] = (uint8_t)(hi << 4 | lo);
    }
    for (size_t i = 0; i < 16; i++)
        out[i] = id[i];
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
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        if (decode_id(line, out[count])) count++;
    }
    free(bytes);
    return count;
}

int idlist_write(const char *path, const uint8_t (*ids)[16], size_t count) {
    if (!path || (!ids && count)) return -1;
    if (!count) return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 33);
    for (size_t i = 0; i < count; i++) {
        for (size_t k = 0; k < 16; k++) {
            text += digits[ids[i][k] >> 4];
            text += digits[ids[i][k] & 15];
        }
        text += '\n';
    }
    return store_write_replace(path, text.data(), text.size());
}
