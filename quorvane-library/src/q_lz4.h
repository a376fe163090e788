/* LZ4 payload framing: a 4-byte big-endian byte count, then one raw LZ4 block. */
#pragma once

#include "q_str.h"
#include "q_zlib.h" /* Q_ZIP_MAX_ORIGINAL_SIZE */

Q_STR *zip4_qstr(const Q_STR *src);
Q_STR *unzip4_qstr(const Q_STR *src);
