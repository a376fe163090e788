/*
 * Splits a typed server address into bounded, terminated host and port strings, and separately
 * strips IPv6 brackets, which the split leaves on the host.
 */
#include "server_address.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

void split_host_port(const char *text, char *host, char *port) {
    if (!host || !port) return;
    if (!text) text = "";
    const char *colon = strrchr(text, ':');
    if (colon && colon != text) {
        // Leaves a byte for the terminator, which memcpy does not write: a 200-byte host gives hl
        // 127 and host[127] = 0.
        size_t hl = std::min((size_t)(colon - text), (size_t)SIGNIN_HOST_SIZE - 1);
        memcpy(host, text, hl);
        host[hl] = 0;
        snprintf(port, SIGNIN_PORT_SIZE, "%.15s", colon + 1);
    } else {
        snprintf(host, SIGNIN_HOST_SIZE, "%.127s", text);
        port[0] = 0;
    }
    // Catches both a missing colon and a trailing one, as in "host:".
    if (!port[0]) snprintf(port, SIGNIN_PORT_SIZE, "%s", SIGNIN_DEFAULT_PORT);
}

void signin_resolver_host(const char *host, char *out) {
    if (!out) return;
    if (!host) host = "";
    const size_t n = strlen(host);
    // "[::1]" has n = 5, so 3 bytes are copied from host + 1; "[]" gives an empty string.
    if (n >= 2 && host[0] == '[' && host[n - 1] == ']')
        snprintf(out, SIGNIN_HOST_SIZE, "%.*s", (int)(n - 2), host + 1);
    else
        snprintf(out, SIGNIN_HOST_SIZE, "%s", host);
}
