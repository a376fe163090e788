/* LZ4 framing over raw blocks. */
#include "q_lz4.h"

#include <limits.h>
#include <lz4.h>
#include <stdint.h>

#include "q_framing.h"

// Returns a new string holding the size header and one block, or NULL on refusal or failure. src
// is only read, and the caller owns the result.
Q_STR *zip4_qstr(const Q_STR *src) {
    q_assert(src, return NULL);
    q_assert(src->data, return NULL);
    if (!q_frame_src_filled(src)) return NULL;
    // LZ4 takes its sizes as int, so this test must come before the casts below; a larger count
    // would turn negative or wrap.
    if (src->written > INT_MAX) {
        q_log(LOG_ERR, "written of src > INT_MAX");
        return NULL;
    }
    /* Never write a frame the reader would refuse. */
    if (src->written > Q_ZIP_MAX_ORIGINAL_SIZE) {
        q_log(LOG_ERR, "written of src > %u", Q_ZIP_MAX_ORIGINAL_SIZE);
        return NULL;
    }
    // Worst-case block size for this input. With that much room after the header, incompressible
    // data still fits.
    int bound = LZ4_compressBound((int)src->written);
    if (bound <= 0) {
        q_log(LOG_ERR, "LZ4_compressBound(%d) failed", (int)src->written);
        return NULL;
    }
    Q_STR *zipped = new_qstr((size_t)bound + 4);
    q_assert(zipped, return NULL);
    q_frame_put_size((unsigned char *)zipped->data, (uint32_t)src->written);
    int n = LZ4_compress_default(src->data, zipped->data + 4, (int)src->written, bound);
    if (n <= 0) {
        q_log(LOG_ERR, "LZ4_compress_default failed (src=%d bytes)", (int)src->written);
        _free_qstr(&zipped);
        return NULL;
    }
    zipped->written = (size_t)n + 4;
    q_log(LOG_DEBUG, "lz4 zip: %d -> %zu (header incl.)", (int)src->written, zipped->written);
    return zipped;
}

Q_STR *unzip4_qstr(const Q_STR *src) {
    q_assert(src, return NULL);
    q_assert(src->data, return NULL);
    // The header must be complete before it is read; this also keeps written - 4 below from
    // wrapping round to a huge size_t.
    if (src->written < 4) {
        q_log(LOG_ERR, "compressed data too short (%zu bytes)", src->written);
        return NULL;
    }
    uint32_t original = q_frame_get_size((const unsigned char *)src->data);
    if (original == 0) {
        q_log(LOG_ERR, "lz4 frame declares original_size == 0");
        return NULL;
    }
    if (original > Q_ZIP_MAX_ORIGINAL_SIZE) {
        q_log(LOG_ERR, "lz4 frame declares absurd original_size %u", original);
        return NULL;
    }
    Q_STR *unzipped = new_qstr(original);
    q_assert(unzipped, return NULL);
    size_t compressed = src->written - 4;
    if (compressed > INT_MAX) {
        q_log(LOG_ERR, "compressed payload > INT_MAX");
        _free_qstr(&unzipped);
        return NULL;
    }
    // original is the room the decoder may fill, and the same value sized the buffer, so a block
    // that would expand past its header's claim ends in a negative result instead of an overrun.
    int n = LZ4_decompress_safe(src->data + 4, unzipped->data, (int)compressed, (int)original);
    if (n < 0) {
        q_log(LOG_ERR, "LZ4_decompress_safe failed (compressed=%zu, original=%u)", compressed, original);
        _free_qstr(&unzipped);
        return NULL;
    }
    unzipped->written = (size_t)n;
    q_log(LOG_DEBUG, "lz4 unzip: %zu -> %zu (original=%u)", compressed, unzipped->written, original);
    return unzipped;
}
