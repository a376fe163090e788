/* "Decodes => re-encodes identically": the oracle shared by the content
 * codec tests and its fuzz target. Header-only so the fuzz build, which has
 * no test support library, can use it too. */
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "content_codec.h"

namespace contentcheck {

enum { REFUSED = -1, ENCODE_FAILED = -2 };

/* Decodes data as a content of the given type and encodes the result again.
 * Returns the new length, REFUSED when the decoder rejects the input, or
 * ENCODE_FAILED when the encoder rejects what the decoder produced.
 * *flag_at is set to the offset of a link preview's image flag (the one
 * byte whose value the codec normalises), or to -1. */
inline long reencode(uint8_t type, const uint8_t *data, size_t len, uint8_t *out, size_t cap, long *flag_at) {
    *flag_at = -1;
    size_t n = 0;
    switch (type) {
        case CONTENT_TEXT:
        case CONTENT_NOTICE: {
            const char *t;
            size_t tl;
            int rc = type == CONTENT_TEXT ? content_decode_text(data, len, &t, &tl)
                                          : content_decode_notice(data, len, &t, &tl);
            if (rc) return REFUSED;
            n = type == CONTENT_TEXT ? content_encode_text(t, tl, out, cap) : content_encode_notice(t, tl, out, cap);
            break;
        }
        case CONTENT_PROFILE: {
            const char *a, *b;
            size_t al, bl;
            if (content_decode_profile(data, len, &a, &al, &b, &bl)) return REFUSED;
            n = content_encode_profile(a, al, b, bl, out, cap);
            break;
        }
        case CONTENT_FILE:
        case CONTENT_AVATAR:
        case CONTENT_GROUP_AVATAR: {
            media_desc d;
            if (content_decode_media(type, data, len, &d)) return REFUSED;
            n = content_encode_media(type, &d, out, cap);
            break;
        }
        case CONTENT_RENAME: {
            const char *a;
            size_t al;
            if (content_decode_rename(data, len, &a, &al)) return REFUSED;
            n = content_encode_rename(a, al, out, cap);
            break;
        }
        case CONTENT_DELETE: {
            uint8_t id[16];
            uint64_t mid;
            if (content_decode_delete(data, len, id, &mid)) return REFUSED;
            n = content_encode_delete(id, mid, out, cap);
            break;
        }
        case CONTENT_REACTION: {
            uint8_t id[16];
            uint64_t mid;
            int add;
            char name[REACTION_NAME_MAX + 1];
            if (content_decode_reaction(data, len, id, &mid, &add, name, sizeof name)) return REFUSED;
            n = content_encode_reaction(id, mid, add, name, out, cap);
            break;
        }
        case CONTENT_REPLY:
        case CONTENT_EDIT: {
            uint8_t id[16];
            uint64_t mid;
            const char *t;
            size_t tl;
            if (type == CONTENT_REPLY ? content_decode_reply(data, len, id, &mid, &t, &tl)
                                      : content_decode_edit(data, len, id, &mid, &t, &tl))
                return REFUSED;
            n = type == CONTENT_REPLY ? content_encode_reply(id, mid, t, tl, out, cap)
                                      : content_encode_edit(id, mid, t, tl, out, cap);
            break;
        }
        case CONTENT_VOICE: {
            voice_desc v;
            if (content_decode_voice(data, len, &v)) return REFUSED;
            n = content_encode_voice(&v, out, cap);
            break;
        }
        case CONTENT_LINK: {
            static link_preview l; /* large; the oracle runs on one thread */
            if (content_decode_link(data, len, &l)) return REFUSED;
            if (l.has_image) *flag_at = (long)(7 + strlen(l.url) + strlen(l.title) + strlen(l.description));
            n = content_encode_link(&l, out, cap);
            break;
        }
        case CONTENT_TARGETED: {
            uint8_t key[32];
            const uint8_t *inner;
            size_t il;
            if (content_decode_targeted(data, len, key, &inner, &il)) return REFUSED;
            n = content_encode_targeted(key, inner, il, out, cap);
            break;
        }
        case CONTENT_STICKER: {
            sticker_ref s;
            if (content_decode_sticker(data, len, &s)) return REFUSED;
            n = content_encode_sticker(&s, out, cap);
            break;
        }
        case CONTENT_MEMBER_CHANGE: {
            uint8_t change, id[16];
            if (content_decode_member_change(data, len, &change, id)) return REFUSED;
            n = content_encode_member_change(change, id, out, cap);
            break;
        }
        case CONTENT_ACCOUNT_GONE:
            if (content_decode_account_gone(data, len)) return REFUSED;
            n = content_encode_account_gone(out, cap);
            break;
        default:
            return REFUSED;
    }
    return n ? (long)n : (long)ENCODE_FAILED;
}

/* Runs every decoder over data. Returns false when a decoder of another type
 * accepts it, or an accepted content does not re-encode to the same bytes.
 * *accepted tells whether the decoder of its own type took it. */
inline bool roundtrip_ok(const uint8_t *data, size_t len, bool *accepted) {
    *accepted = false;
    std::vector<uint8_t> out(len + 64);
    for (int t = 0; t <= CONTENT_ACCOUNT_GONE; t++) {
        long flag_at;
        long r = reencode((uint8_t)t, data, len, out.data(), out.size(), &flag_at);
        if (r == REFUSED) continue;
        if (len == 0 || data[0] != t || r == ENCODE_FAILED || (size_t)r != len) return false;
        for (size_t i = 0; i < len; i++) {
            uint8_t want = data[i];
            if ((long)i == flag_at) want = 1; /* any nonzero flag is written back as 1 */
            if (out[i] != want) return false;
        }
        *accepted = true;
    }
    return true;
}

}  // namespace contentcheck
