/* Every content decoder over arbitrary bytes: no crash, no read past the
 * input, at most the decoder of the content's own type accepts it, and what
 * a decoder accepts re-encodes to exactly the same bytes. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "../tests/support/content_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* An exact-size copy, so a read one past the end is caught. */
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size) memcpy(copy.get(), data, size);
    bool accepted = false;
    if (!contentcheck::roundtrip_ok(size ? copy.get() : nullptr, size, &accepted)) abort();
    return 0;
}
