/* Secrets in memory for every layer, the window included: a wipe the
 * compiler cannot drop, random bytes from the system's cryptographic source,
 * a comparison whose time does not depend on where the bytes differ, and
 * blocks kept out of swap and core dumps. Thin over the library's wrappers;
 * callable from any thread; nothing is logged. */
#pragma once

#include <stddef.h>

/* Overwrites len bytes with zeros; nothing for NULL or 0. */
void secure_wipe(void *buf, size_t len);
/* Fills len bytes from the system's source: 0 (also for 0 bytes), or -1
 * for a NULL buf or when the source fails (the bytes are then no secret). */
[[nodiscard]] int secure_random(void *buf, size_t len);
/* 1 when both pointers are set and the len bytes are equal, else 0. */
int secure_equal(const void *a, const void *b, size_t len);
/* A zeroed block of len bytes from the locked arena, or NULL for len 0 or
 * when memory runs out; secure_free wipes it. NULL accepted by free. */
void *secure_alloc(size_t len);
void secure_free(void *ptr);

#ifdef __cplusplus
/* Wipes a buffer when the scope ends, however it ends. */
struct secure_wipe_guard {
    void *buf;
    size_t len;
    ~secure_wipe_guard() { secure_wipe(buf, len); }
};
#endif
