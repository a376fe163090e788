/*
 * Turns a plaintext buffer into one sealed file and back. A file reference yields both the path
 * and the associated data, so the contents are bound to the kind, conversation, device and slot
 * they are stored under. Sealing writes salt, ciphertext and tag either straight to the name or
 * staged beside it; a staged file is then placed or dropped through an equal reference. Opening
 * reads the whole file, authenticates it and reports whether it was missing, damaged or merely
 * unreadable. The gated calls give up the store's gate while they encrypt and write, and take it
 * again before returning.
 */
#include "store_envelope.h"
#include "store_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto_core.h"
#include "store_fs.h"

namespace {

/* Fixed associated-data tags, one per file kind; distinct, never change. */
const char TAG_IDENTS[] = "KS-IDENTS1";
const char TAG_RINIT[] = "KS-RINIT-01";
const char TAG_CONVS[] = "KS-CONVS-01";
const char TAG_PROFILE[] = "KS-PROFIL1";
const char TAG_SESSION[] = "KS-SESSN-1";
const char TAG_PREKEYS[] = "KS-PREKEYS-01";
const char TAG_MESSAGES[] = "KS-MSGS-01";
const char TAG_ARCHIVE[] = "KS-ARCH-01";
const char TAG_PAIR[] = "KS-PAIRSESS-1";
const char TAG_PAIR_PREV[] = "KS-PAIRPRV1";
// ms_file_aad repeats these lengths as plain numbers and copies that many bytes without the NUL; a
// tag of another length would be cut short or read past its end.
static_assert(sizeof(TAG_IDENTS) - 1 == 10 && sizeof(TAG_RINIT) - 1 == 11 && sizeof(TAG_CONVS) - 1 == 11 &&
                  sizeof(TAG_PROFILE) - 1 == 10 && sizeof(TAG_SESSION) - 1 == 10 && sizeof(TAG_PREKEYS) - 1 == 13 &&
                  sizeof(TAG_MESSAGES) - 1 == 10 && sizeof(TAG_ARCHIVE) - 1 == 10 && sizeof(TAG_PAIR) - 1 == 13 &&
                  sizeof(TAG_PAIR_PREV) - 1 == 11,
              "store file tag lengths");
const char TAG_STAMPS[] = "KS-STAMPS1";
static_assert(sizeof(TAG_STAMPS) - 1 == 10, "store file tag length");
const char TAG_JOURNAL[] = "KS-MJRNL-1";
static_assert(sizeof(TAG_JOURNAL) - 1 == 10, "store file tag length");

// Holds in both directions: a plaintext whose envelope would be larger is refused before sealing,
// and a larger file on disk is reported as damaged.
const size_t MAX_FILE = MS_FILE_MAX;

// Needs 2n + 1 bytes in out: 33 for a 16-byte id, 65 for a 32-byte device.
void hex(const uint8_t *p, size_t n, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    out[2 * n] = 0;
}

}  // namespace

// Every part has a fixed length and place, so a sealed file copied to another conversation's,
// device's or slot's name does not authenticate there. 0 means the reference names no file (an id
// missing, a slot above 1, an unknown kind); no kind has empty data, so callers take 0 as failure.
size_t ms_file_aad(const ms_file_ref *ref, uint8_t out[MS_AAD_MAX]) {
    if (!ref || !out) return 0;
    auto put = [&](const char *tag, size_t n) {
        memcpy(out, tag, n);
        return n;
    };
    size_t n;
    switch (ref->kind) {
        case MS_KIND_IDENTS:
            return put(TAG_IDENTS, 10);
        case MS_KIND_RINIT:
            return put(TAG_RINIT, 11);
        case MS_KIND_CONVS:
            return put(TAG_CONVS, 11);
        case MS_KIND_PROFILE:
            return put(TAG_PROFILE, 10);
        case MS_KIND_SESSION:
            return put(TAG_SESSION, 10);
        case MS_KIND_PREKEYS:
            return put(TAG_PREKEYS, 13);
        case MS_KIND_MESSAGES:
        case MS_KIND_ARCHIVE:
        case MS_KIND_JOURNAL:
            if (!ref->id) return 0;
            // All three tags are 10 bytes long, so one length serves whichever is chosen; with the
            // id that makes 26 bytes.
            n = put(ref->kind == MS_KIND_MESSAGES  ? TAG_MESSAGES
                    : ref->kind == MS_KIND_ARCHIVE ? TAG_ARCHIVE
                                                   : TAG_JOURNAL,
                    10);
            memcpy(out + n, ref->id, 16);
            return n + 16;
        case MS_KIND_PAIR:
            if (!ref->id || !ref->device) return 0;
            n = put(TAG_PAIR, 13);
            memcpy(out + n, ref->id, 16);
            memcpy(out + n + 16, ref->device, 32);
            // 13 + 16 + 32 = 61 bytes, the longest data of any kind: MS_AAD_MAX may not be less.
            return n + 48;
        case MS_KIND_PAIR_PREV:
            if (!ref->id || !ref->device || ref->slot > 1) return 0;
            n = put(TAG_PAIR_PREV, 11);
            // The slot byte keeps the two earlier states of one pair apart: the file of slot 0
            // does not open as slot 1.
            out[n++] = (uint8_t)ref->slot;
            memcpy(out + n, ref->id, 16);
            memcpy(out + n + 16, ref->device, 32);
            return n + 48;
        case MS_KIND_STAMPS:
            return put(TAG_STAMPS, 10);
    }
    return 0;
}

int ms_file_path(const ms_store *s, const ms_file_ref *ref, char *out, size_t out_size) {
    if (!s) return -1;
    return ms_file_path_in(s->path, ref, out, out_size);
}

// Works from a folder name alone, without an open store. n stays -1 for a reference that lacks its
// ids, so that case leaves through the same check as a name that did not fit.
int ms_file_path_in(const char *dir, const ms_file_ref *ref, char *out, size_t out_size) {
    if (!dir || !ref || !out || out_size == 0) return -1;
    char id[33], dev[65];
    int n = -1;
    switch (ref->kind) {
        case MS_KIND_IDENTS:
            n = snprintf(out, out_size, "%s/idents.dat", dir);
            break;
        case MS_KIND_RINIT:
            n = snprintf(out, out_size, "%s/rinit.dat", dir);
            break;
        case MS_KIND_CONVS:
            n = snprintf(out, out_size, "%s/convs.dat", dir);
            break;
        case MS_KIND_PROFILE:
            n = snprintf(out, out_size, "%s/profile.dat", dir);
            break;
        case MS_KIND_SESSION:
            n = snprintf(out, out_size, "%s/session.dat", dir);
            break;
        case MS_KIND_PREKEYS:
            n = snprintf(out, out_size, "%s/prekeys.dat", dir);
            break;
        case MS_KIND_MESSAGES:
        case MS_KIND_ARCHIVE:
        case MS_KIND_JOURNAL:
            if (!ref->id) break;
            hex(ref->id, 16, id);
            n = snprintf(out, out_size,
                         ref->kind == MS_KIND_MESSAGES  ? "%s/m_%s.dat"
                         : ref->kind == MS_KIND_ARCHIVE ? "%s/a_%s.dat"
                                                        : "%s/j_%s.dat",
                         dir, id);
            break;
        case MS_KIND_PAIR:
        case MS_KIND_PAIR_PREV:
            // The slot is checked for the current record too, although its name does not contain
            // it: leave it 0 or 1 in either kind.
            if (!ref->id || !ref->device || ref->slot > 1) break;
            hex(ref->id, 16, id);
            hex(ref->device, 32, dev);
            if (ref->kind == MS_KIND_PAIR)
                n = snprintf(out, out_size, "%s/r_%s_%s.dat", dir, id, dev);
            else
                n = snprintf(out, out_size, "%s/rp%u_%s_%s.dat", dir, ref->slot, id, dev);
            break;
        case MS_KIND_STAMPS:
            n = snprintf(out, out_size, "%s/stamps.dat", dir);
            break;
    }
    // snprintf returns the length it wanted, so n equal to out_size already means a cut name. It
    // is emptied so that no truncated path can be used by mistake.
    if (n < 0 || (size_t)n >= out_size) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

// The longest path accepted has 771 characters: with the 4 of the suffix and the NUL it fills the
// 776 bytes.
int ms_write_file_atomic(const char *path, const void *bytes, size_t len) {
    if (!path || (!bytes && len)) return -1;
    /* The temporary name (path + ".tmp") must fit in 776 bytes. */
    if (strlen(path) + 4 > 775) return -1;
    return store_write_replace(path, bytes, len);
}

namespace {

/* How a sealed file reaches its name: replaced at once, or staged beside
 * it for a later ms_seal_ref_place. */
enum class seal_to { place, stage };

// A gated caller must hold the gate on entry and holds it again on return, whatever the result;
// the early returns come before it is given up. Ungated, the gate is not touched.
int seal_file(const ms_store *s, const char *path, const void *aad, size_t aad_len, const void *plaintext, size_t len,
              bool gated, seal_to to = seal_to::place) {
    if (!s || !path || (!plaintext && len) || (!aad && aad_len)) return -1;
    // Subtracting from the limit, rather than adding to len, keeps a huge len from wrapping round
    // and passing; the total below cannot overflow either.
    if (len > MAX_FILE - MS_ENVELOPE_OVERHEAD) return -1;
    uint8_t salt[CRYPTO_SALT_LEN];
    // The key is the same for every write, so a fresh salt is what separates one sealing from the
    // next. Without random bytes nothing is written.
    if (crypto_random_bytes(salt, sizeof(salt)) != 0) return -1;
    size_t total = len + MS_ENVELOPE_OVERHEAD;
    uint8_t *buf = (uint8_t *)malloc(total);
    if (!buf) return -1;
    int rc = -1;
    /* The plaintext is the caller's own copy and the key never changes: it
     * is sealed past the gate too, so that a large file's encryption does
     * not hold the gate's owner either. */
    if (gated) ms_io_leave(s);
    if (crypto_box_counter_seal(s->store_key, 0, salt, aad, aad_len, plaintext, len, buf + CRYPTO_SALT_LEN,
                                buf + CRYPTO_SALT_LEN + len) == 0) {
        memcpy(buf, salt, CRYPTO_SALT_LEN);
        rc = to == seal_to::stage ? store_write_staged(path, buf, total) : ms_write_file_atomic(path, buf, total);
    }
    if (gated) ms_io_enter(s);
    crypto_wipe(buf, total);
    free(buf);
    return rc;
}

// Path and associated data come from the same reference, so a file cannot be sealed for one name
// and written under another.
int seal_ref(const ms_store *s, const ms_file_ref *ref, const void *plaintext, size_t len, bool gated,
             seal_to to = seal_to::place) {
    char path[MS_FILE_PATH_SIZE];
    uint8_t aad[MS_AAD_MAX];
    size_t aad_len = ms_file_aad(ref, aad);
    if (aad_len == 0 || ms_file_path(s, ref, path, sizeof(path)) != 0) return -1;
    return seal_file(s, path, aad, aad_len, plaintext, len, gated, to);
}

}  // namespace

// Other holders of the gate may run while this encrypts and writes, so a caller should not rely on
// store fields it read before the call.
int ms_seal_file(const ms_store *s, const char *path, const void *aad, size_t aad_len, const void *plaintext,
                 size_t len) {
    return seal_file(s, path, aad, aad_len, plaintext, len, true);
}

uint8_t *ms_open_file_status(const ms_store *s, const char *path, const void *aad, size_t aad_len, size_t *out_len,
                             int *status) {
    if (!s) {
        if (status) *status = MS_FILE_UNREADABLE;
        if (out_len) *out_len = 0;
        return NULL;
    }
    return ms_open_file_key(s->store_key, path, aad, aad_len, out_len, status);
}

// The status starts as unreadable, so bad arguments, a failed read or lack of memory are not
// mistaken for a missing or damaged file, which a caller may answer by writing a new one. The
// buffer returned belongs to the caller.
uint8_t *ms_open_file_key(const uint8_t key[32], const char *path, const void *aad, size_t aad_len, size_t *out_len,
                          int *status) {
    int dummy;
    int *st = status ? status : &dummy;
    *st = MS_FILE_UNREADABLE;
    if (out_len) *out_len = 0;
    if (!key || !path || !out_len || (!aad && aad_len)) return NULL;
    unsigned char *file = NULL;
    size_t size = 0;
    switch (store_read_whole(path, MAX_FILE, &file, &size)) {
        case STORE_READ_OK:
            break;
        case STORE_READ_MISSING:
            *st = MS_FILE_MISSING;
            return NULL;
        case STORE_READ_TOO_BIG:
            *st = MS_FILE_DAMAGED;
            return NULL;
        default:
            return NULL;
    }
    // A file of exactly the overhead is valid: it holds an empty plaintext, n = 0.
    if (size < MS_ENVELOPE_OVERHEAD) {
        free(file);
        *st = MS_FILE_DAMAGED;
        return NULL;
    }
    size_t n = size - MS_ENVELOPE_OVERHEAD;
    // malloc(0) may return NULL, which would look like lack of memory; with one byte, an empty
    // plaintext still gives a pointer and NULL always means failure.
    uint8_t *plain = (uint8_t *)malloc(n ? n : 1);
    if (!plain) {
        free(file);
        return NULL; /* unreadable: out of memory */
    }
    int rc = crypto_box_counter_open(key, 0, file, aad, aad_len, file + CRYPTO_SALT_LEN, n, file + CRYPTO_SALT_LEN + n,
                                     plain);
    free(file);
    // Only -2 counts as damage. Any other failure says nothing about the file's bytes, so it stays
    // unreadable and gives no reason to move the file aside.
    if (rc != 0) {
        free(plain); /* the box has wiped it */
        *st = rc == -2 ? MS_FILE_DAMAGED : MS_FILE_UNREADABLE;
        return NULL;
    }
    *out_len = n;
    *st = MS_FILE_OK;
    return plain;
}

// NULL here covers missing, damaged and unreadable alike; a caller that would then save over the
// file needs the status form.
uint8_t *ms_open_file(const ms_store *s, const char *path, const void *aad, size_t aad_len, size_t *out_len) {
    return ms_open_file_status(s, path, aad, aad_len, out_len, NULL);
}

int ms_seal_ref(const ms_store *s, const ms_file_ref *ref, const void *plaintext, size_t len) {
    return seal_ref(s, ref, plaintext, len, true);
}

// Uses only the store's path and key and leaves the gate alone, so the calling thread need not
// hold it.
int ms_seal_ref_off_thread(const ms_store *s, const ms_file_ref *ref, const void *plaintext, size_t len) {
    return seal_ref(s, ref, plaintext, len, false);
}

// Lets several files be made durable first and renamed later, as the batch commit does with pair
// records: staged before the messages' syncs return, placed only after.
int ms_seal_ref_stage(const ms_store *s, const ms_file_ref *ref, const void *plaintext, size_t len) {
    return seal_ref(s, ref, plaintext, len, false, seal_to::stage);
}

// replaced is set before the other checks, so an early failure leaves -1, which ms_retire_replaced
// ignores.
int ms_seal_ref_place(const ms_store *s, const ms_file_ref *ref, int *replaced) {
    if (!replaced) return -1;
    *replaced = -1;
    char path[MS_FILE_PATH_SIZE];
    if (!s || !ref || ms_file_path(s, ref, path, sizeof(path)) != 0) return -1;
    return store_place_staged(path, replaced);
}

// Takes over fd. The last close of a file whose name was replaced can make the file system free
// its blocks, which may take a while; the closer is made on first use and kept in the store.
void ms_retire_replaced(ms_store *s, int fd) {
    if (fd < 0) return;
    if (s && !s->closer) s->closer = store_closer_new(); /* NULL again: closed here */
    store_closer_put(s ? s->closer : NULL, fd);
}

// A reference that names no file is passed over: staging it failed on the same check, so nothing
// lies beside it.
void ms_seal_ref_unstage(const ms_store *s, const ms_file_ref *ref) {
    char path[MS_FILE_PATH_SIZE];
    if (s && ref && ms_file_path(s, ref, path, sizeof(path)) == 0) store_drop_staged(path);
}

// When the reference names no file, out_len is left as it was: test the pointer, not the length.
uint8_t *ms_open_ref(const ms_store *s, const ms_file_ref *ref, size_t *out_len, int *status) {
    char path[MS_FILE_PATH_SIZE];
    uint8_t aad[MS_AAD_MAX];
    if (status) *status = MS_FILE_UNREADABLE;
    size_t aad_len = ms_file_aad(ref, aad);
    if (aad_len == 0 || ms_file_path(s, ref, path, sizeof(path)) != 0) return NULL;
    return ms_open_file_status(s, path, aad, aad_len, out_len, status);
}

// len must be the full length the open reported, since bytes beyond it would go back to the heap
// unwiped.
void ms_buffer_free(void *buf, size_t len) {
    if (!buf) return;
    crypto_wipe(buf, len);
    free(buf);
}
