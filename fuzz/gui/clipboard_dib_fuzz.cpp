/* The DIB-to-BMP conversion over arbitrary blocks: it either refuses or
 * returns the block behind a 14-byte header whose offset lies inside it. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "q_clipboard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char *bmp = nullptr;
    size_t len = 0;
    if (q_clipboard_dib_to_bmp(data, size, &bmp, &len) != 0) {
        if (bmp) __builtin_trap();
        return 0;
    }
    uint32_t offset = bmp[10] | bmp[11] << 8 | bmp[12] << 16 | (uint32_t)bmp[13] << 24;
    if (len != size + 14 || offset > len || memcmp(bmp + 14, data, size) != 0) __builtin_trap();
    free(bmp);
    return 0;
}
