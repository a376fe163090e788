/* A self-signed certificate for a TLS listener of our own (tests, local
 * servers). */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

/* Writes a self-signed P-256 certificate (PEM) and its private key (PEM,
 * created 0600). */
/* 0; -3 for a NULL argument or a common name that is empty or not printable
 * ASCII; -1 when a step fails (reported by crypto_report_error; a key file
 * already written stays). */
int selfsigned_cert(const char *cert_path, const char *key_path, const char *common_name);
