/* The text "Copy" puts on the clipboard for a stored message: a text's
 * own words, a reply's words without its quoted head, a file's name, a
 * link preview's address; nothing for the other kinds. Decoded records
 * (they hold blob keys) are wiped before returning. Any thread; no state. */
#pragma once

#include <stddef.h>

#include "message_records.h"

/* The quoted head (bytes) a stored reply begins with. */
#define MSG_COPY_REPLY_HEAD 25

/* Writes the copy text of msg into out, cut to out_size - 1 bytes without
 * splitting a UTF-8 character. True when out is not empty. A NULL msg
 * empties out; a NULL out or out_size 0 gives false and writes nothing. */
bool msg_preview_text(const ms_msg_view *msg, char *out, size_t out_size);
