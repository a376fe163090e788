/* The SOCKS5 reply reader's check, fed byte counts the way the reader reads
 * them: it asks for more until the reply is whole, never for more than the
 * largest reply, and accepts only a whole successful reply. */
#include <stdlib.h>

#include "q_network_proxy.h"

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t have = 0, need = 4;
    int code = 0;
    for (;;) {
        if (need > size) break;
        check(need > have && need <= 4 + 1 + 255 + 2);
        have = need;
        int r = _proxy_socks5_reply_check(data, have, &need, &code);
        check(r >= -1 && r <= 1);
        if (r == 1) {
            check(need == have && data[0] == 5 && data[1] == 0);
            break;
        }
        if (r < 0) break;
    }
    return 0;
}
