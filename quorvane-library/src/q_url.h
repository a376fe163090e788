/* Address checks, HTTP heads and http(s) URLs: the guards in front of every
 * link that is opened or fetched. Allocation-free, fixed-size records,
 * fail closed: anything outside the accepted forms is refused.
 *
 * Every link target (markdown links included) is opened or fetched only
 * after url_parse accepted it. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define HTTP_URL_HOST_MAX 253
#define HTTP_URL_PATH_MAX 1024
#define HTTP_URL_TEXT_MIN 8
#define HTTP_URL_TEXT_MAX 1040
#define HTTP_HEAD_MAX 16384
#define HTTP_LOCATION_MAX 1024
#define HTTP_CONTENT_TYPE_MAX 127
#define HTTP_TARGET_MAX 2048
#define HTTP_AUTHORIZATION_MAX 256
#define HTTP_MAX_HEADERS 64
#define HTTP_MAX_BODY_LIMIT 0x40000000ULL

/* One parsed http or https address. */
typedef struct HTTP_URL {
    uint32_t https;                   /* 1 https, 0 http */
    uint16_t port;                    /* 1..65535; 443 / 80 by default */
    char host[HTTP_URL_HOST_MAX + 1]; /* IPv6 literal without brackets */
    char path[HTTP_URL_PATH_MAX + 4]; /* path and query, starts with "/" */
} HTTP_URL;

typedef struct HTTP_RESPONSE_HEAD {
    int32_t status;
    int64_t content_length; /* -1 when absent or unusable */
    int32_t chunked;
    uint64_t head_length; /* through the empty line */
    char location[HTTP_LOCATION_MAX + 1];
    char content_type[HTTP_CONTENT_TYPE_MAX + 1]; /* media type, lower case */
} HTTP_RESPONSE_HEAD;

typedef struct HTTP_HEADER_ENTRY {
    uint64_t name_offset;
    uint64_t name_length;
    uint64_t value_offset;
    uint64_t value_length;
} HTTP_HEADER_ENTRY;

#define HTTP_METHOD_GET 0
#define HTTP_METHOD_POST 1
#define HTTP_METHOD_HEAD 2

typedef struct HTTP_REQUEST_HEAD {
    int32_t method; /* HTTP_METHOD_* */
    char target[HTTP_TARGET_MAX + 1];
    uint64_t content_length;
    uint64_t head_length;
    char authorization[HTTP_AUTHORIZATION_MAX + 1];
    int32_t minor_version;
    uint64_t header_count;
    HTTP_HEADER_ENTRY headers[HTTP_MAX_HEADERS]; /* offsets into the buffer */
} HTTP_REQUEST_HEAD;

#define HTTP_ALLOW_GET 0x1u
#define HTTP_ALLOW_POST 0x2u
#define HTTP_ALLOW_HEAD 0x4u

typedef struct HTTP_REQUEST_LIMITS {
    uint32_t methods;  /* HTTP_ALLOW_* bits, not 0 */
    uint64_t max_body; /* at most HTTP_MAX_BODY_LIMIT */
    int32_t require_host;
} HTTP_REQUEST_LIMITS;

/* Request parser results. */
#define HTTP_REQUEST_OK 0
#define HTTP_REQUEST_INCOMPLETE 1
#define HTTP_REQUEST_INVALID 2

/* 1 when a.b.c.d (network order) is in a special-purpose range; 1 for NULL. */
int ipv4_is_reserved(const unsigned char *addr);
/* 0 for NULL, else !ipv4_is_reserved. */
int ipv4_is_public(const unsigned char *addr);
/* 1 when the 16-byte address is public (0 for NULL). NAT64 forms are judged
 * by the IPv4 address they embed. */
int ipv6_is_public(const unsigned char *addr);

/* 1 when text[0..len) is an accepted http(s) address (8..1040 bytes);
 * zeroes *url first. */
[[nodiscard]] int url_parse(const char *text, size_t len, HTTP_URL *url);
/* The parser itself, without zeroing and length bounds. */
[[nodiscard]] int url_parse_http(const char *text, size_t len, HTTP_URL *url);

/* 1 when a complete, acceptable response head is in buf; 0 otherwise
 * (incomplete and invalid alike). */
[[nodiscard]] int http_parse_response_head(const char *buf, size_t len, HTTP_RESPONSE_HEAD *head);

/* HTTP_REQUEST_OK, _INCOMPLETE or _INVALID (also for NULL arguments). */
[[nodiscard]] int http_parse_request_head(const char *buf, size_t len, const HTTP_REQUEST_LIMITS *limits,
                                          HTTP_REQUEST_HEAD *head);
[[nodiscard]] int http_parse_request(const char *buf, size_t len, const HTTP_REQUEST_LIMITS *limits,
                                     HTTP_REQUEST_HEAD *head);
/* GET and POST, bodies up to 1 MiB, no Host requirement. */
[[nodiscard]] int http_parse_request_default(const char *buf, size_t len, HTTP_REQUEST_HEAD *head);

/* Value of the first header named name (ASCII case-insensitive), pointing
 * into buf and not terminated; NULL (and *value_len 0) when absent. */
const char *http_header_get(const HTTP_REQUEST_HEAD *head, const char *buf, const char *name, size_t *value_len);
size_t http_header_count(const HTTP_REQUEST_HEAD *head, const char *buf, const char *name);

/* Resolves a redirect or link reference against base into out
 * (NUL-terminated); 1 when out holds an accepted http(s) address. */
int url_resolve(const char *base, size_t base_len, const char *ref, size_t ref_len, char *out, size_t out_size);

/* Copies the first accepted http(s) address in text into out; 1 when found,
 * else 0 with out empty. */
int url_find_in_text(const char *text, size_t len, char *out, size_t out_size);
