/* Arbitrary client streams through the protocol test server's reassembly
 * and every one of its frame handlers, on four connections of a seeded
 * server without sockets: the fixture must never crash on what a broken
 * client sends. */
#include <stddef.h>
#include <stdint.h>

#include "test_server_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ts::fuzz_streams(data, size);
    return 0;
}
