/* A server address as the user writes it ("host:port", "[::1]:7421"): its
 * split into host and port, and the host as the resolver takes it. Used by
 * the sign-in, the instance links and the sidebar alike. Pure functions on
 * the caller's buffers; any thread. */
#pragma once

/* Room for a split server address. */
#define SIGNIN_HOST_SIZE 128
#define SIGNIN_PORT_SIZE 16
/* The port of a server text that names none. */
#define SIGNIN_DEFAULT_PORT "7420"

/* Splits "host:port" at its last ':' (a ':' in first place does not count):
 * host cut to 127 bytes, port to 15; an empty or missing port is
 * SIGNIN_DEFAULT_PORT. "[::1]:7421" keeps its brackets in host. NULL text
 * reads as empty; host and port must hold SIGNIN_HOST_SIZE and
 * SIGNIN_PORT_SIZE bytes (NULL: nothing). */
void split_host_port(const char *text, char *host, char *port);

/* The host as the resolver takes it: a bracketed IPv6 address without its
 * brackets, anything else as it is. out holds SIGNIN_HOST_SIZE bytes (NULL:
 * nothing); a NULL host reads as empty. */
void signin_resolver_host(const char *host, char *out);
