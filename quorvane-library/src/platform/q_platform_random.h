/* Linux stand-in for the system's cryptographic random source: getrandom. */
#pragma once

#include <stddef.h>

/* Fills buf with len random bytes; FALSE when the source fails. */
int q_platform_random_bytes(void *buf, size_t len);
