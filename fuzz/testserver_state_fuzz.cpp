/* The bundled server's state file: arbitrary bytes, and arbitrary bodies
 * under a valid header and checksum (so that the fuzzer reaches the body's
 * records rather than stopping at the checksum), must decode or be refused,
 * never crash, hang or allocate what the file does not hold. */
#include <stddef.h>
#include <stdint.h>

#include "test_server_internal.h"
#include "ts_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ts::Server::Impl m;
    if (size > 0 && (data[0] & 1)) {
        ts::Bytes body(data + 1, data + size);
        ts::Bytes file = ts::state_seal(body);
        (void)ts::state_decode(file.data(), file.size(), &m);
    } else {
        (void)ts::state_decode(data, size, &m);
    }
    return 0;
}
