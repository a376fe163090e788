/* Internal to the library: the size prefix and source checks that the zlib
 * and LZ4 frames share. */
#ifndef Q_FRAMING_H
#define Q_FRAMING_H

#include <stdint.h>

#include "q_log.h"
#include "q_str.h"

/* Frames start with the original size, 4 bytes big-endian. */
static inline void q_frame_put_size(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

static inline uint32_t q_frame_get_size(const unsigned char *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

/* A source Q_STR with room and bytes in it. */
static inline int q_frame_src_filled(const Q_STR *src) {
    if (src->length == 0) {
        q_log(LOG_ERR, "length of src == 0");
        return FALSE;
    }
    if (src->written == 0) {
        q_log(LOG_ERR, "written of src == 0");
        return FALSE;
    }
    return TRUE;
}

#endif
