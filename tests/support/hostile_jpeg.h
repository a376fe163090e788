/* A hostile JPEG made by hand: a progressive picture of one grey
 * component, w x h pixels, of the DC values of its blocks (all zero), the
 * first scan giving them and every later one refining each again by one
 * bit. Each scan costs the decoder a walk over the whole picture for one
 * bit a block, and the decoder keeps every coefficient, so a small file
 * costs much time and memory; it decodes to flat grey. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace testsupport {

inline std::vector<uint8_t> progressive_jpeg(uint32_t w, uint32_t h, int scans) {
    std::vector<uint8_t> b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 67, 0x00};
    b.insert(b.end(), 64, 1);                   /* quantisation table 0 */
    for (uint8_t x : {0xFF, 0xC2, 0x00, 11, 8}) /* the progressive frame: one component */
        b.push_back(x);
    for (uint32_t v : {h, w}) {
        b.push_back((uint8_t)(v >> 8));
        b.push_back((uint8_t)v);
    }
    for (uint8_t x : {1, 1, 0x11, 0})
        b.push_back(x);
    /* DC table 0: a single one-bit code, "no difference" */
    for (uint8_t x : {0xFF, 0xC4, 0x00, 20, 0x00, 1})
        b.push_back(x);
    b.insert(b.end(), 15, 0);
    b.push_back(0);
    const size_t blocks = (size_t)((w + 7) / 8) * ((h + 7) / 8);
    for (int i = 0; i < scans; i++) {
        for (uint8_t x : {0xFF, 0xDA, 0x00, 8, 1, 1, 0x00, 0, 0})
            b.push_back(x);
        b.push_back(i == 0 ? 0x00 : 0x10);      /* the first scan, or a refinement of one bit */
        b.insert(b.end(), (blocks + 7) / 8, 0); /* one zero bit a block */
    }
    b.push_back(0xFF);
    b.push_back(0xD9);
    return b;
}

}  // namespace testsupport
