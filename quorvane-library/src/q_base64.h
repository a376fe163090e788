/* Standard base64 (RFC 4648 alphabet, "=" padding) over Q_STR, and
 * locale-independent ASCII letter classes and case mapping. */
#pragma once

#include <stddef.h>

#include "q_str.h"

/* Encoded size of string->written bytes, terminator included; 0 on NULL. */
size_t q_base64_encode_len(const Q_STR *string);

/* New Q_STR holding the padded base64 text of input's written bytes, or NULL. */
Q_STR *q_base64_encode(const Q_STR *input);

/* Upper bound of the decoded size of the leading run of alphabet characters
 * of bufcoded; 0 on failure. */
size_t q_base64_decode_len(const Q_STR *bufcoded);

/* Decodes the leading run of alphabet characters (the first "=", line break
 * or other byte ends it; unpadded input is fine). New Q_STR or NULL. */
Q_STR *q_base64_decode(const Q_STR *bufcoded);

int ascii_is_upper(unsigned char c);
int ascii_is_lower(unsigned char c);
int ascii_is_alpha(unsigned char c);
unsigned char ascii_to_upper(unsigned char c);
unsigned char ascii_to_lower(unsigned char c);
