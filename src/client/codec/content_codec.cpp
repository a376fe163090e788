/*
 * Turns message contents into bytes and back. A content starts with its type byte, and the public
 * pairs of encoder and decoder here share a few helpers for plain texts, texts aimed at another
 * message and media references. Content encoders check their input and the capacity before writing
 * and return the length, or 0 on refusal; content decoders return 0 or CONTENT_MALFORMED. Texts
 * handed out by pointer lie inside the input without a closing NUL, while those that go into a
 * record's fields are copied and terminated. An encoder and its decoder must change together,
 * since both spell out the same offsets.
 */
#include "content_codec.h"

#include <string.h>

#include "bytes.h"
#include "ids.h"
#include "q_url.h"
#include "q_utf8.h"
#include "wire_codec.h"

namespace {

// With a 156-byte reference this is 159: the size of a media content whose type name and file name
// are both empty.
const size_t kMediaFixed = 1 + MEDIA_REF_SIZE + 2; /* type, reference, two length bytes */
const size_t kThumbBlock = 1 + MEDIA_REF_SIZE + 4; /* flag, reference, width, height */
// The reference and two 32-bit dimensions; the flag before the block is counted elsewhere.
const size_t kLinkImageBlock = MEDIA_REF_SIZE + 8;

/* The reference's wire block, field by field (MEDIA_REF_SIZE bytes). */
void ref_put(uint8_t *out, const media_ref &r) {
    byte_writer w = byte_writer_over(out, MEDIA_REF_SIZE);
    w.put(r.server_blob_id.b, ID_LEN);
    w.put(r.blob_id.b, ID_LEN);
    w.put(r.blob_key, KEY32_LEN);
    w.put(r.salt, BLOB_SALT_SIZE);
    w.u32(r.chunk_count);
    w.u64(r.plaintext_size);
    w.put(r.digest, sizeof r.digest);
}

// The results of the takes are dropped because the reader spans exactly the bytes these fields
// need. The caller must have made sure that MEDIA_REF_SIZE bytes are there.
void ref_get(const uint8_t *in, media_ref &r) {
    byte_reader rd = byte_reader_over(in, MEDIA_REF_SIZE);
    (void)(rd.take(r.server_blob_id.b, ID_LEN) && rd.take(r.blob_id.b, ID_LEN) && rd.take(r.blob_key, KEY32_LEN) &&
           rd.take(r.salt, BLOB_SALT_SIZE) && rd.u32(&r.chunk_count) && rd.u64(&r.plaintext_size) &&
           rd.take(r.digest, sizeof r.digest));
}

// ref_put and ref_get report no error, so a field added to the block without resizing it has to
// stop the build here.
static_assert(MEDIA_REF_SIZE == 2 * ID_LEN + KEY32_LEN + BLOB_SALT_SIZE + 4 + 8 + 64, "the reference's wire block");

/* Reaction and sticker names are emoji-style short codes. */
bool short_code_ok(const uint8_t *s, size_t n) {
    if (n == 0) return false;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

/* Texts that are kept NUL-terminated in memory cannot hold a NUL: one would
 * silently cut the text the sender meant. */
bool copyable_text(const uint8_t *s, size_t n) { return memchr(s, 0, n) == nullptr; }

// The destination needs n + 1 bytes; callers check n against the field first.
void copy_text(char *dst, const uint8_t *src, size_t n) {
    memcpy(dst, src, n);
    dst[n] = 0;
}

size_t encode_plain(uint8_t type, const char *text, size_t length, uint8_t *out, size_t capacity) {
    // Refusing a length equal to the capacity keeps room for the type byte: a text of 5 bytes
    // needs a buffer of 6.
    if (!out || (!text && length > 0) || length >= capacity) return 0;
    out[0] = type;
    if (length) memcpy(out + 1, text, length);
    return length + 1;
}

// An empty text is valid and yields length 0. Either output may be NULL when the caller only wants
// the check.
int decode_plain(uint8_t type, const uint8_t *content, size_t length, const char **text, size_t *text_length) {
    if (!content || length < 1 || content[0] != type) return CONTENT_MALFORMED;
    if (text) *text = (const char *)content + 1;
    if (text_length) *text_length = length - 1;
    return 0;
}

// Shared by replies and edits: the type byte, the 16-byte account id from offset 1, the message id
// from 17 to 24, then the text up to the end. No length is written, because the text simply fills
// the rest.
size_t encode_target_text(uint8_t type, const uint8_t *id16, uint64_t message_id, const char *text, size_t length,
                          uint8_t *out, size_t capacity) {
    // The capacity is first compared with the fixed part and then reduced by it, so a huge length
    // cannot wrap the sum and slip through.
    if (!out || !id16 || (!text && length > 0) || capacity < CONTENT_TARGET_SIZE ||
        capacity - CONTENT_TARGET_SIZE < length)
        return 0;
    out[0] = type;
    memcpy(out + 1, id16, CONTENT_ID_SIZE);
    be_put64(out + 17, message_id);
    if (length) memcpy(out + CONTENT_TARGET_SIZE, text, length);
    return length + CONTENT_TARGET_SIZE;
}

int decode_target_text(uint8_t type, const uint8_t *content, size_t length, uint8_t *id16, uint64_t *message_id,
                       const char **text, size_t *text_length) {
    if (!content || length < CONTENT_TARGET_SIZE || content[0] != type) return CONTENT_MALFORMED;
    if (id16) memcpy(id16, content + 1, CONTENT_ID_SIZE);
    if (message_id) *message_id = be_get64(content + 17);
    if (text) *text = (const char *)content + CONTENT_TARGET_SIZE;
    if (text_length) *text_length = length - CONTENT_TARGET_SIZE;
    return 0;
}

// The contents a targeted wrapper may carry. A reply has the same layout as an edit but is not
// among them.
bool is_target_type(uint8_t t) { return t == CONTENT_DELETE || t == CONTENT_REACTION || t == CONTENT_EDIT; }

/* A NUL-terminated text of a fixed field, cut to max on a character
 * boundary so a long text never leaves half a UTF-8 sequence behind. */
size_t field_length(const char *field, size_t field_size, size_t max) {
    // strnlen keeps the scan inside the field even if it has no closing NUL.
    size_t n = strnlen(field, field_size);
    return q_utf8_cut(field, n, max);
}

}  // namespace

// Handles the reference alone, without a type byte. Neither pointer is checked, and the buffer
// must hold all 156 bytes.
void media_ref_encode(uint8_t *out156, const media_desc *desc) { ref_put(out156, desc->ref); }

void media_ref_decode(const uint8_t *in156, media_desc *desc) { ref_get(in156, desc->ref); }

size_t content_encode_text(const char *text, size_t length, uint8_t *out, size_t capacity) {
    return encode_plain(CONTENT_TEXT, text, length, out, capacity);
}

size_t content_encode_notice(const char *text, size_t length, uint8_t *out, size_t capacity) {
    return encode_plain(CONTENT_NOTICE, text, length, out, capacity);
}

int content_decode_text(const uint8_t *content, size_t length, const char **text, size_t *text_length) {
    return decode_plain(CONTENT_TEXT, content, length, text, text_length);
}

int content_decode_notice(const uint8_t *content, size_t length, const char **text, size_t *text_length) {
    return decode_plain(CONTENT_NOTICE, content, length, text, text_length);
}

// Lays out the type, the name's length and bytes, then the status's length and bytes. The name
// "Ann" with the status "away" takes 3 + 4 + 3 = 10 bytes, with the status length at offset 5.
size_t content_encode_profile(const char *name, size_t name_length, const char *status, size_t status_length,
                              uint8_t *out, size_t capacity) {
    if (!out || (!name && name_length) || (!status && status_length)) return 0;
    // Each length travels in one byte, so neither limit may be raised above 255.
    if (name_length > PROFILE_NAME_MAX || status_length > PROFILE_STATUS_MAX) return 0;
    size_t total = name_length + status_length + 3;
    if (capacity < total) return 0;
    out[0] = CONTENT_PROFILE;
    out[1] = (uint8_t)name_length;
    if (name_length) memcpy(out + 2, name, name_length);
    out[2 + name_length] = (uint8_t)status_length;
    if (status_length) memcpy(out + 3 + name_length, status, status_length);
    return total;
}

int content_decode_profile(const uint8_t *content, size_t length, const char **name, size_t *name_length,
                           const char **status, size_t *status_length) {
    if (!content || length < 3 || content[0] != CONTENT_PROFILE) return CONTENT_MALFORMED;
    size_t n = content[1];
    // The second test makes sure the status length byte just after the name is inside the content
    // before it is read.
    if (n > PROFILE_NAME_MAX || 2 + n >= length) return CONTENT_MALFORMED;
    size_t s = content[2 + n];
    // The parts must fill the content exactly; trailing bytes make it malformed.
    if (s > PROFILE_STATUS_MAX || length != n + s + 3) return CONTENT_MALFORMED;
    if (name) *name = (const char *)content + 2;
    if (name_length) *name_length = n;
    if (status) *status = (const char *)content + 3 + n;
    if (status_length) *status_length = s;
    return 0;
}

// Common writer for files, avatars and group avatars, which differ in the type byte and in that
// only a file may carry a thumbnail. A type name of 9 bytes and a file name of 5 give 159 + 14 =
// 173 bytes, or 334 with the thumbnail block of 161.
size_t content_encode_media(uint8_t type, const media_desc *desc, uint8_t *out, size_t capacity) {
    if (!desc || !out) return 0;
    if (type != CONTENT_FILE && type != CONTENT_AVATAR && type != CONTENT_GROUP_AVATAR) return 0;
    size_t m = strnlen(desc->mime_type, sizeof desc->mime_type);
    size_t f = strnlen(desc->file_name, sizeof desc->file_name);
    // Overlong names are shortened, not refused, so the receiver may see a shorter name than the
    // record holds.
    if (m > MEDIA_MIME_MAX) m = MEDIA_MIME_MAX;
    if (f > MEDIA_NAME_MAX) f = MEDIA_NAME_MAX;
    size_t total = kMediaFixed + m + f;
    // A thumbnail set on an avatar is left out without an error.
    bool thumb = type == CONTENT_FILE && desc->has_thumbnail;
    if (thumb) {
        /* The dimensions travel as 16 bits; a larger value would arrive as
         * some other size, so it is refused rather than cut. */
        if (desc->thumbnail_width > 0xFFFF || desc->thumbnail_height > 0xFFFF) return 0;
        total += kThumbBlock;
    }
    if (capacity < total) return 0;
    out[0] = type;
    ref_put(out + 1, desc->ref);
    uint8_t *p = out + 1 + MEDIA_REF_SIZE;
    *p++ = (uint8_t)m;
    memcpy(p, desc->mime_type, m);
    p += m;
    *p++ = (uint8_t)f;
    memcpy(p, desc->file_name, f);
    p += f;
    // The flag byte appears only when a thumbnail follows. Without one the content ends after the
    // file name, and the decoder tells the two apart by the length.
    if (thumb) {
        *p++ = 1;
        ref_put(p, desc->thumbnail);
        p += MEDIA_REF_SIZE;
        be_put16(p, (uint16_t)desc->thumbnail_width);
        be_put16(p + 2, (uint16_t)desc->thumbnail_height);
    }
    return total;
}

size_t content_encode_file(const media_desc *desc, uint8_t *out, size_t capacity) {
    return content_encode_media(CONTENT_FILE, desc, out, capacity);
}
size_t content_encode_avatar(const media_desc *desc, uint8_t *out, size_t capacity) {
    return content_encode_media(CONTENT_AVATAR, desc, out, capacity);
}
size_t content_encode_group_avatar(const media_desc *desc, uint8_t *out, size_t capacity) {
    return content_encode_media(CONTENT_GROUP_AVATAR, desc, out, capacity);
}

// Walks the content with pos and checks before each read that the next length byte is inside. The
// record is cleared and filled along the way, so after a failure it may be partly filled and must
// not be used.
int content_decode_media(uint8_t type, const uint8_t *content, size_t length, media_desc *out) {
    // Strictly more than the type and reference, so that the first length byte at offset 157 can
    // be read.
    if (!out || !content || length <= 1 + MEDIA_REF_SIZE || content[0] != type) return CONTENT_MALFORMED;
    if (type != CONTENT_FILE && type != CONTENT_AVATAR && type != CONTENT_GROUP_AVATAR) return CONTENT_MALFORMED;
    memset(out, 0, sizeof *out);
    ref_get(content + 1, out->ref);
    size_t pos = 1 + MEDIA_REF_SIZE;
    size_t m = content[pos];
    // Besides bounding the type name, this proves that the file name's length byte after it
    // exists, since kMediaFixed counts both length bytes.
    if (m > MEDIA_MIME_MAX || length < m + kMediaFixed) return CONTENT_MALFORMED;
    const uint8_t *mime = content + pos + 1;
    pos += 1 + m;
    size_t f = content[pos];
    if (length < m + f + kMediaFixed) return CONTENT_MALFORMED;
    const uint8_t *name = content + pos + 1;
    pos += 1 + f;
    if (!copyable_text(mime, m) || !copyable_text(name, f)) return CONTENT_MALFORMED;
    copy_text(out->mime_type, mime, m);
    copy_text(out->file_name, name, f);
    // Ending right after the file name means there is no thumbnail, which is valid for each of the
    // three types.
    if (length == pos) return 0;
    // Anything further must be one whole thumbnail block on a file, with the flag 1 and nothing
    // behind it.
    if (type != CONTENT_FILE || content[pos] != 1 || length != pos + kThumbBlock) return CONTENT_MALFORMED;
    ref_get(content + pos + 1, out->thumbnail);
    out->thumbnail_width = be_get16(content + pos + 1 + MEDIA_REF_SIZE);
    out->thumbnail_height = be_get16(content + pos + 3 + MEDIA_REF_SIZE);
    out->has_thumbnail = 1;
    return 0;
}

int content_decode_file(const uint8_t *content, size_t length, media_desc *out) {
    return content_decode_media(CONTENT_FILE, content, length, out);
}
int content_decode_avatar(const uint8_t *content, size_t length, media_desc *out) {
    return content_decode_media(CONTENT_AVATAR, content, length, out);
}
int content_decode_group_avatar(const uint8_t *content, size_t length, media_desc *out) {
    return content_decode_media(CONTENT_GROUP_AVATAR, content, length, out);
}

// The length has one byte, and an empty name is allowed. The decoder insists on exactly two bytes
// more than the name.
size_t content_encode_rename(const char *name, size_t length, uint8_t *out, size_t capacity) {
    if (!out || (!name && length) || length > RENAME_NAME_MAX || capacity < length + 2) return 0;
    out[0] = CONTENT_RENAME;
    out[1] = (uint8_t)length;
    if (length) memcpy(out + 2, name, length);
    return length + 2;
}

int content_decode_rename(const uint8_t *content, size_t length, const char **name, size_t *name_length) {
    if (!content || length < 2 || content[0] != CONTENT_RENAME) return CONTENT_MALFORMED;
    size_t n = content[1];
    if (n > RENAME_NAME_MAX || length != n + 2) return CONTENT_MALFORMED;
    if (name) *name = (const char *)content + 2;
    if (name_length) *name_length = n;
    return 0;
}

// Uses the same fixed part as a reply or an edit but carries no text, so its decoder asks for the
// exact size, not a minimum.
size_t content_encode_delete(const uint8_t *sender_id16, uint64_t message_id, uint8_t *out, size_t capacity) {
    if (!sender_id16 || !out || capacity < CONTENT_TARGET_SIZE) return 0;
    out[0] = CONTENT_DELETE;
    memcpy(out + 1, sender_id16, CONTENT_ID_SIZE);
    be_put64(out + 17, message_id);
    return CONTENT_TARGET_SIZE;
}

int content_decode_delete(const uint8_t *content, size_t length, uint8_t *sender_id16, uint64_t *message_id) {
    if (!content || length != CONTENT_TARGET_SIZE || content[0] != CONTENT_DELETE) return CONTENT_MALFORMED;
    if (sender_id16) memcpy(sender_id16, content + 1, CONTENT_ID_SIZE);
    if (message_id) *message_id = be_get64(content + 17);
    return 0;
}

size_t content_encode_reaction(const uint8_t *sender_id16, uint64_t message_id, int add, const char *name, uint8_t *out,
                               size_t capacity) {
    if (!sender_id16 || !name || !out) return 0;
    // Looking one byte past the limit is enough to recognise a name that is too long without
    // scanning the rest of it.
    size_t n = strnlen(name, REACTION_NAME_MAX + 1);
    if (n > REACTION_NAME_MAX || !short_code_ok((const uint8_t *)name, n) || capacity < n + 27) return 0;
    out[0] = CONTENT_REACTION;
    memcpy(out + 1, sender_id16, CONTENT_ID_SIZE);
    be_put64(out + 17, message_id);
    // Whatever non-zero value the caller passes goes out as 1, because the decoder refuses a flag
    // above 1.
    out[25] = add ? 1 : 0;
    out[26] = (uint8_t)n;
    memcpy(out + 27, name, n);
    return n + 27;
}

// Runs its checks before the first output is written, so a malformed content leaves the caller's
// variables as they were.
int content_decode_reaction(const uint8_t *content, size_t length, uint8_t *sender_id16, uint64_t *message_id, int *add,
                            char *name, size_t name_size) {
    if (!content || length < 27 || content[0] != CONTENT_REACTION) return CONTENT_MALFORMED;
    size_t n = content[26];
    if (content[25] > 1 || n == 0 || n > REACTION_NAME_MAX || length != n + 27) return CONTENT_MALFORMED;
    // The name needs one byte more than its length for the closing NUL, so a buffer of exactly n
    // bytes is refused.
    if (!short_code_ok(content + 27, n) || (name && n >= name_size)) return CONTENT_MALFORMED;
    if (sender_id16) memcpy(sender_id16, content + 1, CONTENT_ID_SIZE);
    if (message_id) *message_id = be_get64(content + 17);
    if (add) *add = content[25];
    if (name) copy_text(name, content + 27, n);
    return 0;
}

size_t content_encode_reply(const uint8_t *sender_id16, uint64_t message_id, const char *text, size_t length,
                            uint8_t *out, size_t capacity) {
    return encode_target_text(CONTENT_REPLY, sender_id16, message_id, text, length, out, capacity);
}
// Differs from a reply only in the type byte. The id is that of the edited message's author, and
// the text is the new one.
size_t content_encode_edit(const uint8_t *author_id16, uint64_t message_id, const char *text, size_t length,
                           uint8_t *out, size_t capacity) {
    return encode_target_text(CONTENT_EDIT, author_id16, message_id, text, length, out, capacity);
}
int content_decode_reply(const uint8_t *content, size_t length, uint8_t *sender_id16, uint64_t *message_id,
                         const char **text, size_t *text_length) {
    return decode_target_text(CONTENT_REPLY, content, length, sender_id16, message_id, text, text_length);
}
int content_decode_edit(const uint8_t *content, size_t length, uint8_t *author_id16, uint64_t *message_id,
                        const char **text, size_t *text_length) {
    return decode_target_text(CONTENT_EDIT, content, length, author_id16, message_id, text, text_length);
}

namespace {

/* 0 (16,000 Hz) or a rate voice is recorded at. */
bool voice_rate_ok(uint32_t rate) { return rate == 0 || (rate >= VOICE_RATE_MIN && rate <= VOICE_RATE_MAX); }

/* A preview's address is opened on a tap: it must be an address a link in
 * a message could open (an http or https address the parser accepts
 * whole), never a conversation link or another scheme. */
bool link_address_ok(const char *url, size_t length) {
    HTTP_URL parsed;
    // Only the answer 1 counts as an address; any other result from the parser is a refusal.
    return url_parse(url, length, &parsed) == 1;
}

}  // namespace

// Offsets after the type byte: the reference from 1, the duration from 157, the sample rate from
// 161, the waveform length at 165, and the waveform behind it. A waveform of 40 bytes gives
// VOICE_CONTENT_MIN + 40.
size_t content_encode_voice(const voice_desc *voice, uint8_t *out, size_t capacity) {
    if (!voice || !out || voice->waveform_length > VOICE_WAVE_MAX || !voice_rate_ok(voice->sample_rate)) return 0;
    size_t w = voice->waveform_length;
    if (capacity < w + VOICE_CONTENT_MIN) return 0;
    out[0] = CONTENT_VOICE;
    ref_put(out + 1, voice->media.ref);
    be_put32(out + 157, voice->duration_ms);
    be_put32(out + 161, voice->sample_rate);
    out[165] = (uint8_t)w;
    memcpy(out + VOICE_CONTENT_MIN, voice->waveform, w);
    return w + VOICE_CONTENT_MIN;
}

int content_decode_voice(const uint8_t *content, size_t length, voice_desc *out) {
    /* Every check comes before the first field is read. */
    if (!out || !content || length < VOICE_CONTENT_MIN || content[0] != CONTENT_VOICE) return CONTENT_MALFORMED;
    size_t w = content[165];
    if (w > VOICE_WAVE_MAX || length != w + VOICE_CONTENT_MIN || !voice_rate_ok(be_get32(content + 161)))
        return CONTENT_MALFORMED;
    memset(out, 0, sizeof *out);
    ref_get(content + 1, out->media.ref);
    out->duration_ms = be_get32(content + 157);
    // A rate of 0 is passed on as it came; turning it into 16,000 Hz is left to the reader of the
    // record.
    out->sample_rate = be_get32(content + 161);
    out->waveform_length = (uint8_t)w;
    memcpy(out->waveform, content + VOICE_CONTENT_MIN, w);
    // The wire block has no type name for voice, so the decoder fills in the fixed one.
    strcpy(out->media.mime_type, "audio/x-adpcm");
    return 0;
}

size_t content_encode_link(const link_preview *link, uint8_t *out, size_t capacity) {
    if (!link || !out) return 0;
    size_t u = field_length(link->url, sizeof link->url, LINK_URL_MAX);
    // Tested after the cut, so the address checked is exactly the one that is sent; an address
    // that no longer parses once shortened is refused.
    if (!link_address_ok(link->url, u)) return 0;
    size_t t = field_length(link->title, sizeof link->title, LINK_TITLE_MAX);
    size_t d = field_length(link->description, sizeof link->description, LINK_DESCRIPTION_MAX);
    // The 8 covers the type byte, three two-byte lengths and the image flag. An address of 20
    // bytes and a title of 5 with no description give 33, and an image adds 164 more.
    size_t total = 8 + u + t + d + (link->has_image ? kLinkImageBlock : 0);
    if (capacity < total) return 0;
    uint8_t *p = out;
    *p++ = CONTENT_LINK;
    be_put16(p, (uint16_t)u);
    memcpy(p + 2, link->url, u);
    p += 2 + u;
    be_put16(p, (uint16_t)t);
    memcpy(p + 2, link->title, t);
    p += 2 + t;
    be_put16(p, (uint16_t)d);
    memcpy(p + 2, link->description, d);
    p += 2 + d;
    *p++ = link->has_image ? 1 : 0;
    if (link->has_image) {
        ref_put(p, link->image.ref);
        be_put32(p + MEDIA_REF_SIZE, link->image_width);
        be_put32(p + MEDIA_REF_SIZE + 4, link->image_height);
    }
    return total;
}

int content_decode_link(const uint8_t *content, size_t length, link_preview *out) {
    if (!out || !content || length < 1 || content[0] != CONTENT_LINK) return CONTENT_MALFORMED;
    memset(out, 0, sizeof *out);
    size_t pos = 1;
    // The order of this table is the wire order, so it must match the order in which the encoder
    // writes the three texts.
    struct {
        char *dst;
        size_t max;
    } fields[3] = {{out->url, LINK_URL_MAX}, {out->title, LINK_TITLE_MAX}, {out->description, LINK_DESCRIPTION_MAX}};
    for (auto &f : fields) {
        // pos never passes length, because each advance follows a check of what is left, so these
        // unsigned differences cannot wrap.
        if (length - pos < 2) return CONTENT_MALFORMED;
        size_t n = be_get16(content + pos);
        pos += 2;
        // A text above its field's limit is refused here, whereas the encoder shortens it.
        if (n > f.max || length - pos < n || !copyable_text(content + pos, n)) return CONTENT_MALFORMED;
        copy_text(f.dst, content + pos, n);
        pos += n;
    }
    // strlen is reliable at this point because the address was copied with a closing NUL and holds
    // no other. The first test keeps a byte for the image flag.
    if (length - pos < 1 || !link_address_ok(out->url, strlen(out->url))) return CONTENT_MALFORMED;
    uint8_t flag = content[pos++];
    // Without an image the flag must be the last byte; otherwise exactly one image block has to
    // follow it.
    if (flag == 0) return length == pos ? 0 : CONTENT_MALFORMED;
    if (length - pos != kLinkImageBlock) return CONTENT_MALFORMED;
    ref_get(content + pos, out->image.ref);
    out->image_width = be_get32(content + pos + MEDIA_REF_SIZE);
    out->image_height = be_get32(content + pos + MEDIA_REF_SIZE + 4);
    // As with voice, the type name is not sent but set by the decoder.
    strcpy(out->image.mime_type, "image/png");
    out->has_image = 1;
    return 0;
}

// Wraps a deletion, reaction or edit together with a device key: the type byte, the 32-byte key,
// then the inner content unchanged. Only the inner type byte is looked at, so the caller must pass
// a content that is already well formed.
size_t content_encode_targeted(const uint8_t *device_key32, const uint8_t *inner, size_t inner_length, uint8_t *out,
                               size_t capacity) {
    if (!device_key32 || !inner || !out || inner_length == 0 || !is_target_type(inner[0])) return 0;
    if (capacity < 1 + CONTENT_DEVICE_KEY_SIZE || capacity - 1 - CONTENT_DEVICE_KEY_SIZE < inner_length) return 0;
    out[0] = CONTENT_TARGETED;
    memcpy(out + 1, device_key32, CONTENT_DEVICE_KEY_SIZE);
    memcpy(out + 1 + CONTENT_DEVICE_KEY_SIZE, inner, inner_length);
    return inner_length + 1 + CONTENT_DEVICE_KEY_SIZE;
}

// At least one inner byte is required, since its type is read next. The inner pointer lies in the
// input, and that content still has to go through its own decoder, because only its type was
// checked here.
int content_decode_targeted(const uint8_t *content, size_t length, uint8_t *device_key32, const uint8_t **inner,
                            size_t *inner_length) {
    if (!content || length <= 1 + CONTENT_DEVICE_KEY_SIZE || content[0] != CONTENT_TARGETED) return CONTENT_MALFORMED;
    if (!is_target_type(content[1 + CONTENT_DEVICE_KEY_SIZE])) return CONTENT_MALFORMED;
    if (device_key32) memcpy(device_key32, content + 1, CONTENT_DEVICE_KEY_SIZE);
    if (inner) *inner = content + 1 + CONTENT_DEVICE_KEY_SIZE;
    if (inner_length) *inner_length = length - 1 - CONTENT_DEVICE_KEY_SIZE;
    return 0;
}

// The pack version starts at offset 1, the name length is at 5 and the name starts at 6, so
// "cat_1" makes 11 bytes.
size_t content_encode_sticker(const sticker_ref *sticker, uint8_t *out, size_t capacity) {
    if (!sticker || !out) return 0;
    size_t n = strnlen(sticker->name, sizeof sticker->name);
    if (n > STICKER_NAME_MAX || !short_code_ok((const uint8_t *)sticker->name, n) || capacity < n + 6) return 0;
    out[0] = CONTENT_STICKER;
    be_put32(out + 1, sticker->pack_version);
    out[5] = (uint8_t)n;
    memcpy(out + 6, sticker->name, n);
    return n + 6;
}

int content_decode_sticker(const uint8_t *content, size_t length, sticker_ref *out) {
    if (!out || !content || length < 6 || content[0] != CONTENT_STICKER) return CONTENT_MALFORMED;
    size_t n = content[5];
    // The length is matched before the name is scanned, so short_code_ok stays inside the content.
    if (n == 0 || n > STICKER_NAME_MAX || length != n + 6 || !short_code_ok(content + 6, n)) return CONTENT_MALFORMED;
    memset(out, 0, sizeof *out);
    out->pack_version = be_get32(content + 1);
    copy_text(out->name, content + 6, n);
    return 0;
}

size_t content_encode_member_change(uint8_t change, const uint8_t *user_id16, uint8_t *out, size_t capacity) {
    if (!user_id16 || !out || capacity < CONTENT_MEMBER_CHANGE_SIZE) return 0;
    // Only these two changes can be sent, and the decoder holds the same list; a new kind has to
    // be added in both places.
    if (change != MEMBER_CHANGE_ADDED && change != MEMBER_CHANGE_ADDED_BACK) return 0;
    out[0] = CONTENT_MEMBER_CHANGE;
    out[1] = change;
    memcpy(out + 2, user_id16, CONTENT_ID_SIZE);
    return CONTENT_MEMBER_CHANGE_SIZE;
}

int content_decode_member_change(const uint8_t *content, size_t length, uint8_t *change, uint8_t *user_id16) {
    if (!content || length != CONTENT_MEMBER_CHANGE_SIZE || content[0] != CONTENT_MEMBER_CHANGE)
        return CONTENT_MALFORMED;
    if (content[1] != MEMBER_CHANGE_ADDED && content[1] != MEMBER_CHANGE_ADDED_BACK) return CONTENT_MALFORMED;
    if (change) *change = content[1];
    if (user_id16) memcpy(user_id16, content + 2, CONTENT_ID_SIZE);
    return 0;
}

size_t content_encode_account_gone(uint8_t *out, size_t capacity) {
    if (!out || capacity < CONTENT_ACCOUNT_GONE_SIZE) return 0;
    out[0] = CONTENT_ACCOUNT_GONE;
    return CONTENT_ACCOUNT_GONE_SIZE;
}

// The type byte is the entire message, so a longer content that starts with it is malformed.
int content_decode_account_gone(const uint8_t *content, size_t length) {
    return content && length == CONTENT_ACCOUNT_GONE_SIZE && content[0] == CONTENT_ACCOUNT_GONE ? 0 : CONTENT_MALFORMED;
}
