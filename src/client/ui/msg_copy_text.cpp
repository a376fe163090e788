/*
 * Picks the copyable part of a stored message by its content type. Plain text and replies are cut
 * straight from the message bytes, while files and links are decoded first and one field of the
 * record is taken. The output starts out empty, so a failed decode or an unhandled type ends as
 * false.
 */
#include "msg_copy_text.h"

#include <string.h>

#include <algorithm>

#include "kestrune_client_api.h"
#include "q_utf8.h"
#include "secure_bytes.h"

namespace {

void put(char *out, size_t out_size, const char *text, size_t length) {
    // The length is only an upper bound: strnlen stops at an earlier NUL. out_size must be at
    // least 1, or the subtraction wraps.
    const size_t n = q_utf8_cut(text, strnlen(text, length), out_size - 1);
    memcpy(out, text, n);
    out[n] = 0;
}

}  // namespace

bool msg_preview_text(const ms_msg_view *msg, char *out, size_t out_size) {
    if (!out || out_size == 0) return false;
    out[0] = 0;
    if (!msg) return false;
    const size_t length = (size_t)std::min<uint64_t>(msg->text_len, MS_TEXT_MAX);
    switch (msg->type) {
        case CONTENT_TEXT:
            put(out, out_size, msg->text, length);
            break;
        case CONTENT_REPLY:
            // Without this test a shorter reply would make the unsigned subtraction wrap.
            if (length > MSG_COPY_REPLY_HEAD)
                put(out, out_size, msg->text + MSG_COPY_REPLY_HEAD, length - MSG_COPY_REPLY_HEAD);
            break;
        case CONTENT_FILE: {
            media_desc desc;
            if (kestrune_content_file((const uint8_t *)msg->text, length, &desc) == 0)
                put(out, out_size, desc.file_name, sizeof desc.file_name);
            secure_wipe(&desc, sizeof desc);
            break;
        }
        case CONTENT_LINK: {
            link_preview link;
            if (kestrune_content_link((const uint8_t *)msg->text, length, &link) == 0)
                put(out, out_size, link.url, sizeof link.url);
            secure_wipe(&link, sizeof link);
            break;
        }
        default:
            break;
    }
    return out[0] != 0;
}
