/* Hostile requests for the mock HTTP server's parser: every field stays
 * within its buffer and terminated, and nothing leaks. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "q_mock_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A local static is initialised once, on the first input, so the log is switched off a single
    // time however many inputs follow.
    static bool quiet = (set_log_verbosity(LOG_OFF), true);
    (void)quiet;
    if (size > Q_MOCK_MAX_REQUEST) return 0;
    // One byte more than the input leaves room for the closing zero. An empty input gives a
    // one-byte block holding just that zero, and the copy is skipped because data may then be
    // null.
    char *text = (char *)malloc(size + 1);
    if (!text) return 0;
    if (size) memcpy(text, data, size);
    text[size] = 0;
    Q_MOCK_REQUEST req;
    memset(&req, 0, sizeof(req));
    q_mock_parse_request(text, size, &req);
    if (strnlen(req.method, sizeof(req.method)) >= sizeof(req.method) ||
        strnlen(req.path, sizeof(req.path)) >= sizeof(req.path) ||
        strnlen(req.query, sizeof(req.query)) >= sizeof(req.query))
        __builtin_trap();
    if (req.headers)
        for (LIST_NODE *n = req.headers->start; n; n = n->next)
            if (strlen((const char *)n->item_ptr) > size) __builtin_trap();
    if (req.body && (req.body->written > size || req.body->data[req.body->written] != 0)) __builtin_trap();
    q_mock_request_clear(&req);
    free(text);
    return 0;
}
