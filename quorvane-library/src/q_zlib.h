/* zlib payload framing: a 4-byte big-endian size, then one zlib stream;
 * plus the one-shot compress and expand beneath it. */
#pragma once

#include <stddef.h>

#include "q_str.h"

/* Largest size a framed payload may declare (256 MiB). */
#define Q_ZIP_MAX_ORIGINAL_SIZE 268435456u

Q_STR *zip_qstr(const Q_STR *src);
Q_STR *unzip_qstr(const Q_STR *src);
size_t CompressData(const unsigned char *abSrc, size_t nLenSrc, unsigned char *abDst, size_t nLenDst);
size_t UncompressData(const unsigned char *abSrc, size_t nLenSrc, unsigned char *abDst, size_t nLenDst);
size_t zlib_stored_bound(size_t size);
