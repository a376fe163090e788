/*
 * Converts published prekeys and instance descriptors between structs and tag-length-value bytes,
 * and holds two small wire helpers: a frame type range check and a lookup in a packed id table. A
 * prekey bundle fills a payload on its own, so its decoder searches by tag and item order does not
 * matter. Descriptors are written through the caller's writer, so several can follow one another,
 * and there order does matter: the id item opens each record and the next id closes it. The
 * descriptor decoder therefore returns one record per call and carries its place in the caller's
 * position. No state is kept between calls.
 */
#include "record_codec.h"

#include <string.h>

#include "bytes.h"
#include "ids.h"
#include "q_utf8.h"

static_assert(ID_TABLE_RECORD_SIZE == ID_LEN + 8, "an id table record is the id and a BE64 value");
// descriptor_encode fills an item of exactly this size and descriptor_decode accepts no other
// length, so a new field must change the size and both functions together.
static_assert(INSTANCE_CHANNEL_ITEM_SIZE == ID_LEN + 3 + 4, "a channel item is id, category, position, flags, value");

// Both ranges are inclusive: 83 and 129 pass, while 0, 84 to 128 and anything from 189 up are
// refused.
int frame_type_valid(uint8_t type) { return (type >= 1 && type <= 83) || (type >= 129 && type <= 188); }

// Linear scan in which the first match wins if an id occurs twice. Returns 0 for a missing id as
// well as for a stored 0, so callers cannot tell the two apart.
uint64_t id_table_lookup(const uint8_t *table, size_t table_length, const uint8_t id[16]) {
    if (!table || !id) return 0;
    // The division drops an incomplete record at the end, so the loop reads whole records only.
    size_t count = table_length / ID_TABLE_RECORD_SIZE;
    for (size_t i = 0; i < count; i++) {
        const uint8_t *rec = table + i * ID_TABLE_RECORD_SIZE;
        if (memcmp(rec, id, ID_LEN) == 0) return be_get64(rec + ID_LEN);
    }
    return 0;
}

/* ---- published prekeys ---- */

int prekey_bundle_encode(const published_prekeys *pk, uint8_t *out, size_t capacity, size_t *out_length) {
    if (!pk || !out || !out_length) return -1;
    tlv_writer w;
    tlv_writer_init(&w, out, capacity);
    tlv_put(&w, WIRE_TAG_DEVICE_KEY, pk->device_key, 32);
    tlv_put(&w, WIRE_TAG_SIGNED_PREKEY, pk->signed_prekey, 32);
    tlv_put(&w, WIRE_TAG_SIGNED_PREKEY_SIGNATURE, pk->signature, 64);
    tlv_put_u32(&w, WIRE_TAG_SIGNED_PREKEY_ID, pk->signed_prekey_id);
    // Key and id are written as a pair, because the decoder refuses a key that has no id.
    if (pk->has_one_time) {
        tlv_put(&w, WIRE_TAG_ONE_TIME_PREKEY, pk->one_time_prekey, 32);
        tlv_put_u32(&w, WIRE_TAG_ONE_TIME_PREKEY_ID, pk->one_time_prekey_id);
    }
    size_t n;
    // The puts above are not checked one by one; a failure is reported here as -4, and out_length
    // is then left unset.
    if (tlv_writer_finish(&w, &n) != 0) return -4;
    *out_length = n;
    return 0;
}

// The four signed prekey items are required, and the lookup's own error code is passed on if one
// is missing or has the wrong size. The output is cleared first but filled step by step, so after
// an error it may hold some fields.
int prekey_bundle_decode(const uint8_t *payload, size_t length, published_prekeys *out) {
    if (!payload || !out) return -1;
    memset(out, 0, sizeof *out);
    const uint8_t *v;
    uint32_t vlen;
    int rc;
    if ((rc = tlv_find_exact(payload, length, WIRE_TAG_DEVICE_KEY, 32, &v)) != 0) return rc;
    memcpy(out->device_key, v, 32);
    if ((rc = tlv_find_exact(payload, length, WIRE_TAG_SIGNED_PREKEY, 32, &v)) != 0) return rc;
    memcpy(out->signed_prekey, v, 32);
    if ((rc = tlv_find_exact(payload, length, WIRE_TAG_SIGNED_PREKEY_SIGNATURE, 64, &v)) != 0) return rc;
    memcpy(out->signature, v, 64);
    if ((rc = tlv_find_exact(payload, length, WIRE_TAG_SIGNED_PREKEY_ID, 4, &v)) != 0) return rc;
    out->signed_prekey_id = be_get32(v);

    rc = tlv_find(payload, length, WIRE_TAG_ONE_TIME_PREKEY, &v, &vlen);
    // Absence is valid and leaves has_one_time at 0 from the memset. A plain tlv_find is used so
    // that a key of the wrong length can be told apart and refused.
    if (rc == WIRE_ERR_ABSENT) return 0;
    if (rc != 0 || vlen != 32) return -3;
    const uint8_t *idv;
    // The id has its own pointer so that v still points at the key. Nothing of the pair is stored
    // until both have passed.
    if (tlv_find_exact(payload, length, WIRE_TAG_ONE_TIME_PREKEY_ID, 4, &idv) != 0) return -3;
    memcpy(out->one_time_prekey, v, 32);
    out->one_time_prekey_id = be_get32(idv);
    out->has_one_time = 1;
    return 0;
}

/* ---- instance descriptors ---- */

int descriptor_encode(tlv_writer *w, const instance_descriptor *d) {
    if (!w || !d) return -3;
    size_t name_len = strnlen(d->name, sizeof d->name);
    size_t desc_len = strnlen(d->description, sizeof d->description);
    /* An unterminated field would not decode again. */
    if (name_len == 0 || name_len > INSTANCE_NAME_MAX || desc_len > INSTANCE_DESCRIPTION_MAX) return -3;

    // The id must come first, since the decoder skips whatever precedes it and starts a new record
    // at each id.
    tlv_put(w, REC_TAG_INSTANCE_ID, d->id.b, ID_LEN);
    tlv_put(w, REC_TAG_INSTANCE_NAME, d->name, (uint32_t)name_len);
    if (desc_len) tlv_put(w, REC_TAG_INSTANCE_DESCRIPTION, d->description, (uint32_t)desc_len);
    if (d->has_image) tlv_put(w, REC_TAG_INSTANCE_IMAGE, d->image_digest, 32);
    tlv_put_u8(w, REC_TAG_INSTANCE_FLAGS, d->flags);
    tlv_put_u8(w, REC_TAG_INSTANCE_ROLE, d->role);
    tlv_put_u32(w, REC_TAG_INSTANCE_VALUE, d->value);

    int ncat = d->category_count < 0 ? 0 : d->category_count;
    if (ncat > INSTANCE_CATEGORY_MAX) ncat = INSTANCE_CATEGORY_MAX;
    for (int i = 0; i < ncat; i++) {
        size_t n = strnlen(d->category_name[i], sizeof d->category_name[i]);
        // An unusable category name drops just that category, whereas a bad instance name above
        // fails the whole call. Later categories then move up a slot when decoded, but keep their
        // explicit index byte.
        if (n == 0 || n > INSTANCE_CATEGORY_NAME_MAX) continue;
        uint8_t item[1 + INSTANCE_CATEGORY_NAME_MAX];
        item[0] = d->category_index[i];
        memcpy(item + 1, d->category_name[i], n);
        tlv_put(w, REC_TAG_INSTANCE_CATEGORY, item, (uint32_t)(n + 1));
    }

    int nch = d->channel_count < 0 ? 0 : d->channel_count;
    if (nch > INSTANCE_CHANNEL_MAX) nch = INSTANCE_CHANNEL_MAX;
    for (int i = 0; i < nch; i++) {
        uint8_t item[INSTANCE_CHANNEL_ITEM_SIZE];
        byte_writer iw = byte_writer_over(item, sizeof item);
        iw.put(d->channel_id[i], ID_LEN);
        iw.u8(d->channel_category[i]);
        iw.u8(d->channel_position[i]);
        iw.u8(d->channel_flags[i]);
        iw.u32(d->channel_value[i]);
        tlv_put(w, REC_TAG_INSTANCE_CHANNEL, item, sizeof item);
    }
    // Overflow is checked once at the end; items already put are not rolled back.
    return w->overflow ? -3 : 0;
}

// A zero inside a text would cut it short once it is read as a C string, and a leading one would
// make a name look missing.
static int has_zero(const uint8_t *p, uint32_t n) { return n && memchr(p, 0, n) != nullptr; }

// Call repeatedly with the same position until -5, which means no more records. With descriptors
// of 60 and 40 bytes in a 100-byte payload, position goes from 0 to 60 to 100, and the third call
// returns -5. On -3 the position is unchanged, so calling again would fail the same way.
int descriptor_decode(const uint8_t *payload, size_t length, size_t *position, instance_descriptor *out) {
    if (!payload || !position || !out || *position > length) return -3;
    memset(out, 0, sizeof *out);
    if (*position == length) return -5;

    tlv_reader r;
    tlv_reader_init(&r, payload + *position, length - *position);
    int started = 0;
    for (;;) {
        // Taken before the item is read, so that a following record's id can be left for the next
        // call. It is relative to the starting position.
        size_t item_start = r.pos;
        uint8_t tag;
        const uint8_t *v;
        uint32_t n;
        int rc = tlv_reader_next(&r, &tag, &v, &n);
        if (rc == WIRE_ERR_ABSENT) break;
        if (rc != 0) return -3;

        if (tag == REC_TAG_INSTANCE_ID) {
            if (n != ID_LEN) return -3;
            if (started) {
                // A second id ends this record, which is complete only if a name was seen.
                if (out->name[0] == 0) return -3;
                *position += item_start;
                return 0;
            }
            started = 1;
            memcpy(out->id.b, v, ID_LEN);
            continue;
        }
        if (!started) continue;

        switch (tag) {
            case REC_TAG_INSTANCE_VALUE:
                if (n != 4) return -3;
                out->value = be_get32(v);
                break;
            case REC_TAG_INSTANCE_NAME:
                if (n < 1 || n > INSTANCE_NAME_MAX || has_zero(v, n)) return -3;
                memset(out->name, 0, sizeof out->name); /* a later item replaces it whole */
                memcpy(out->name, v, n);
                break;
            case REC_TAG_INSTANCE_DESCRIPTION:
                if (n > INSTANCE_DESCRIPTION_MAX || has_zero(v, n)) return -3;
                memset(out->description, 0, sizeof out->description);
                if (n) memcpy(out->description, v, n);
                break;
            case REC_TAG_INSTANCE_ROLE:
                if (n != 1 || v[0] > INSTANCE_ROLE_MODERATOR) return -3;
                out->role = v[0];
                break;
            case REC_TAG_INSTANCE_FLAGS:
                if (n != 1) return -3;
                out->flags = v[0];
                break;
            case REC_TAG_INSTANCE_CATEGORY:
                if (n < 2 || n > 1 + INSTANCE_CATEGORY_NAME_MAX || has_zero(v + 1, n - 1)) return -3;
                // Entries beyond the array are still checked for form, then dropped without an
                // error.
                if (out->category_count < INSTANCE_CATEGORY_MAX) {
                    int i = out->category_count++;
                    out->category_index[i] = v[0];
                    memcpy(out->category_name[i], v + 1, n - 1);
                    // For a 5-byte item, one index byte and four name bytes, the terminator lands
                    // at offset 4.
                    out->category_name[i][n - 1] = 0;
                }
                break;
            case REC_TAG_INSTANCE_CHANNEL:
                if (n != INSTANCE_CHANNEL_ITEM_SIZE) return -3;
                if (out->channel_count < INSTANCE_CHANNEL_MAX) {
                    int i = out->channel_count++;
                    byte_reader ir = byte_reader_over(v, n);
                    (void)(ir.take(out->channel_id[i], ID_LEN) && ir.u8(&out->channel_category[i]) &&
                           ir.u8(&out->channel_position[i]) && ir.u8(&out->channel_flags[i]) &&
                           ir.u32(&out->channel_value[i]));
                }
                break;
            case REC_TAG_INSTANCE_IMAGE:
                if (n != 32) return -3;
                memcpy(out->image_digest, v, 32);
                out->has_image = 1;
                break;
            default:
                break; /* tags of later servers */
        }
    }

    // Items were present but no id, so the rest is consumed and reported as the end.
    if (!started) {
        *position = length;
        return -5;
    }
    // The last record has no following id to close it, so the name rule is applied again here.
    if (out->name[0] == 0) return -3;
    *position = length;
    return 0;
}
