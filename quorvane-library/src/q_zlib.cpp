/* zlib framing and one-shot compress / expand. */
#include "q_zlib.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include "q_framing.h"

// Size of a zlib stream that stores its input uncompressed: 5 bytes for each started block of
// 16384, plus 6 for the zlib header and checksum. A size of 20000 needs two blocks, so 20000 + 10
// + 6 = 20016.
size_t zlib_stored_bound(size_t size) { return size + 5 * ((size + 16383) / 16384) + 6; }

// Both sizes are limited to UINT_MAX because run_one_shot narrows them to zlib's uInt, where a
// larger value would silently lose its high bits.
static int check_one_shot(const unsigned char *abSrc, size_t nLenSrc, const unsigned char *abDst, size_t nLenDst) {
    q_assert(abSrc, return FALSE);
    q_assert(abDst, return FALSE);
    if (nLenSrc == 0) {
        q_log(LOG_ERR, "nLenSrc == 0");
        return FALSE;
    }
    if (nLenDst == 0) {
        q_log(LOG_ERR, "nLenDst == 0");
        return FALSE;
    }
    if (nLenSrc > UINT_MAX) {
        q_log(LOG_ERR, "nLenSrc is bigger than UINT_MAX");
        return FALSE;
    }
    if (nLenDst > UINT_MAX) {
        q_log(LOG_ERR, "nLenDst is bigger than UINT_MAX");
        return FALSE;
    }
    return TRUE;
}

/* Runs one initialised stream over the whole source to its end; rc is what
 * the init returned. */
static size_t run_one_shot(z_stream *zs, int rc, int (*step)(z_streamp, int), int (*end)(z_streamp),
                           const unsigned char *abSrc, size_t nLenSrc, unsigned char *abDst, size_t nLenDst) {
    // A failed init leaves no stream state behind, so end is not called on this path.
    if (rc != Z_OK) {
        q_log(LOG_ERR, "%s on string %p size %zu", zError(rc), (const void *)abSrc, nLenSrc);
        return 0;
    }
    zs->next_in = (Bytef *)abSrc;
    zs->avail_in = (uInt)nLenSrc;
    zs->next_out = abDst;
    zs->avail_out = (uInt)nLenDst;
    // With Z_FINISH a single call has to do all the work. Anything but Z_STREAM_END means that the
    // output room was too small or the input was damaged or cut short.
    rc = step(zs, Z_FINISH);
    size_t out = (size_t)zs->total_out;
    // Runs before the result is judged, so that the stream state is released on failure too.
    end(zs);
    if (rc != Z_STREAM_END) {
        q_log(LOG_ERR, "%s on string %p size %zu", zError(rc), (const void *)abSrc, nLenSrc);
        return 0;
    }
    return out;
}

// Returns the compressed size, or 0 on failure, in which case abDst may already hold part of the
// output.
size_t CompressData(const unsigned char *abSrc, size_t nLenSrc, unsigned char *abDst, size_t nLenDst) {
    if (!check_one_shot(abSrc, nLenSrc, abDst, nLenDst)) return 0;
    z_stream zs;
    // Zeroed allocator fields make zlib use its default allocation functions.
    memset(&zs, 0, sizeof(zs));
    /* deflateInit passes the version of the zlib headers we were built with. */
    int rc = deflateInit(&zs, Z_DEFAULT_COMPRESSION);
    return run_one_shot(&zs, rc, deflate, deflateEnd, abSrc, nLenSrc, abDst, nLenDst);
}

// Returns the expanded size. A stream that expands to nothing also gives 0, so callers cannot tell
// it from a failure.
size_t UncompressData(const unsigned char *abSrc, size_t nLenSrc, unsigned char *abDst, size_t nLenDst) {
    if (!check_one_shot(abSrc, nLenSrc, abDst, nLenDst)) return 0;
    z_stream zs;
    // inflateInit reads the input and allocator fields, so they must be set before the call.
    memset(&zs, 0, sizeof(zs));
    int rc = inflateInit(&zs);
    return run_one_shot(&zs, rc, inflate, inflateEnd, abSrc, nLenSrc, abDst, nLenDst);
}

// The frame declares src->length, the capacity, while only src->written bytes are compressed. The
// caller owns the returned string.
Q_STR *zip_qstr(const Q_STR *src) {
    q_assert(src, return NULL);
    q_assert(src->data, return NULL);
    if (!q_frame_src_filled(src)) return NULL;
    if (src->length > UINT_MAX) {
        q_log(LOG_ERR, "length of src > UINT_MAX");
        return NULL;
    }
    if (src->written > UINT_MAX) {
        q_log(LOG_ERR, "written of src > UINT_MAX");
        return NULL;
    }
    /* The reader refuses a declared size above the cap: never write a frame
     * that could not be read back. */
    if (src->length > Q_ZIP_MAX_ORIGINAL_SIZE) {
        q_log(LOG_ERR, "length of src > %u", Q_ZIP_MAX_ORIGINAL_SIZE);
        return NULL;
    }
    // The reader allocates just the declared length, so more written bytes than that could not be
    // expanded again.
    if (src->written > src->length) {
        q_log(LOG_ERR, "written of src > length of src");
        return NULL;
    }
    size_t bound = src->length + 5 * ((src->length + 16383) / 16384);
    /* Never below zlib's own worst case for these bytes, whatever its version. */
    size_t zbound = (size_t)compressBound((uLong)src->written);
    // bound leaves out the 6 framing bytes, hence the correction on both sides. For a length of
    // 100 it is 105, giving 111 bytes of room; if compressBound asked for 113, bound would become
    // 107.
    if (zbound > bound + 6) bound = zbound - 6;
    // The extra 10 bytes are the 4-byte size in front plus the 6 bytes passed on as bound + 6.
    Q_STR *zipped = new_qstr(bound + 10);
    q_assert(zipped, return NULL);
    q_frame_put_size((unsigned char *)zipped->data, (uint32_t)src->length);
    size_t n =
        CompressData((const unsigned char *)src->data, src->written, (unsigned char *)zipped->data + 4, bound + 6);
    if (n == 0) {
        _free_qstr(&zipped);
        q_log(LOG_ERR, "unable to zip string %p  %zu/%zu bytes", (void *)src->data, src->written, src->length);
        return NULL;
    }
    zipped->written = n + 4;
    q_log(LOG_DEBUG, "zip :%zu original: %zu", zipped->written, src->length);
    return zipped;
}

Q_STR *unzip_qstr(const Q_STR *src) {
    q_assert(src, return NULL);
    q_assert(src->data, return NULL);
    if (!q_frame_src_filled(src)) return NULL;
    // The size field is read next and needs 4 bytes. A frame of exactly 4 passes here, but fails
    // in UncompressData because its stream is empty.
    if (src->written < 4) {
        q_log(LOG_ERR, "compressed data too short");
        return NULL;
    }
    uint32_t original = q_frame_get_size((const unsigned char *)src->data);
    if (original == 0) {
        q_log(LOG_ERR, "original_size == 0");
        return NULL;
    }
    // Checked before the allocation, because the size comes from the frame itself and would
    // otherwise decide how much memory is requested.
    if (original > Q_ZIP_MAX_ORIGINAL_SIZE) {
        q_log(LOG_ERR, "decompressed size too large: %u", original);
        return NULL;
    }
    Q_STR *unzipped = new_qstr(original);
    q_assert(unzipped, return NULL);
    size_t n = UncompressData((const unsigned char *)src->data + 4, src->written - 4, (unsigned char *)unzipped->data,
                              original);
    if (n == 0) {
        // Logged before the release, since the message still uses unzipped->data.
        q_log(LOG_ERR, "unable to unzip string %p  %zu/%zu bytes", (void *)unzipped->data, (size_t)0, (size_t)original);
        _free_qstr(&unzipped);
        return NULL;
    }
    // Can be less than original, because zip_qstr declares the capacity and not the bytes in use.
    unzipped->written = n;
    q_log(LOG_DEBUG, "Size: zip: %zu => unzip :%zu original:%u", src->written, n, original);
    return unzipped;
}
