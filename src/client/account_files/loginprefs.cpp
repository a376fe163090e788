/*
 * Turns the sign-in record into a small binary file and back. The writer lays the fields out in a
 * fixed order in a stack buffer and then replaces the file in one step; the reader walks the same
 * order, takes the later fields only when the file's version has them, and keeps defaults for the
 * rest. Both sides derive the password key from the user name, so the name must be stored beside
 * the sealed password for it to open again. loginprefs_write_changed reads first and writes only
 * on a difference. Records that held the password are wiped before they are released.
 */
#include "loginprefs.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "bytes.h"
#include "crypto_core.h"
#include "datadir.h"
#include "q_files.h"

namespace {

/* Used for this key alone; 22 ASCII bytes. */
const char PASSWORD_LABEL[] = "kestrune-loginprefs-pw";
static_assert(sizeof(PASSWORD_LABEL) - 1 == 22, "the password label is 22 bytes");

// The longest image without salt and tag is 1486 bytes: 3 for version and boxes, 128 server, 33
// user, 257 for block mark, length and password, 3 flags, 1 + 8 * 128 recent servers, 4 settings,
// 33 reaction. That leaves 32 for salt and tag together. A new field must raise this number.
const size_t IMAGE_MAX = 1518;

/* Theme numbers as older files stored them. */
int theme_from_file(int version, int stored) {
    // From version 9 on the number is taken as it stands. Before that 5 has no counterpart and the
    // numbers above it move down by one, so a stored 6 becomes 5; 0 is a theme of its own only in
    // version 8, and -1 means none chosen.
    if (version >= 9) return stored;
    if (stored == 0) return version == 8 ? 0 : -1;
    if (stored <= 4) return stored;
    if (stored == 5) return -1;
    return stored - 1;
}

}  // namespace

// The key is the first 32 bytes of the BLAKE2b-512 digest of label and user name, with no
// separator or NUL. An empty name is accepted here; the callers check for it. On failure out is
// left untouched.
int loginprefs_key(const char *user, uint8_t out[32]) {
    if (!user || !out) return -1;
    size_t ul = strlen(user);
    if (ul > 32) return -1;
    uint8_t input[sizeof(PASSWORD_LABEL) - 1 + 32];
    uint8_t digest[CRYPTO_HASH_LEN];
    memcpy(input, PASSWORD_LABEL, sizeof(PASSWORD_LABEL) - 1);
    memcpy(input + sizeof(PASSWORD_LABEL) - 1, user, ul);
    int rc = crypto_blake2b512(input, sizeof(PASSWORD_LABEL) - 1 + ul, digest) == 0 ? 0 : -1;
    if (rc == 0) memcpy(out, digest, 32);
    crypto_wipe(input, sizeof input);
    crypto_wipe(digest, sizeof digest);
    return rc;
}

int loginprefs_write(const char *path, const loginprefs_rec *rec) {
    if (!path || !rec) return -1;
    uint8_t buf[IMAGE_MAX];
    byte_writer w = byte_writer_over(buf, sizeof buf);
    // Without remember_me the name is stored with length 0, and then no password can be sealed
    // either.
    size_t user_len = rec->remember_me ? strnlen(rec->user, 32) : 0;
    size_t pw_len = strnlen(rec->password, 255);
    w.u8(LOGINPREFS_VERSION);
    w.u8(rec->remember_me ? 1 : 0);
    w.u8(rec->remember_password ? 1 : 0);
    w.field8(rec->server, 127);
    w.u8((uint8_t)user_len);
    w.put(rec->user, user_len);
    int rc = 0;
    // The check box itself was stored above whatever happens here; the block follows only when
    // both boxes are set and neither text is empty.
    if (rec->remember_password && rec->remember_me && user_len && pw_len) {
        // loginprefs_key uses strlen, so it gets a terminated copy cut to the same 32 bytes that
        // went into the file. The reader derives its key from those bytes.
        char user[33] = {0};
        memcpy(user, rec->user, user_len);
        uint8_t key[32];
        w.u8(1);
        /* salt, tag, length (1), sealed password */
        uint8_t *salt = w.reserve(CRYPTO_SALT_LEN), *tag = w.reserve(CRYPTO_TAG_LEN);
        w.u8((uint8_t)pw_len);
        uint8_t *sealed = w.reserve(pw_len);
        // The key is the same for each write with this name, so a new random salt is drawn every
        // time. The user name goes into the seal as well and must be passed unchanged when
        // opening.
        if (!salt || !tag || !sealed || loginprefs_key(user, key) != 0 ||
            crypto_random_bytes(salt, CRYPTO_SALT_LEN) != 0 ||
            crypto_box_counter_seal(key, 0, salt, user, user_len, rec->password, pw_len, sealed, tag) != 0)
            rc = -1;
        crypto_wipe(key, sizeof key);
    } else {
        w.u8(0);
    }
    if (rc == 0) {
        w.u8(rec->link_previews ? 1 : 0);
        w.u8(rec->share_presence ? 1 : 0);
        w.u8(rec->client_option ? 1 : 0);
        int n = rec->recent_count < 0                   ? 0
                : rec->recent_count > LOGINPREFS_RECENT ? LOGINPREFS_RECENT
                                                        : rec->recent_count;
        // The count is filled in after the loop, because skipped empty entries make it smaller
        // than n: with "a", "", "b" it is 2.
        uint8_t *count_at = w.reserve(1);
        uint8_t written = 0;
        for (int i = 0; i < n; i++) {
            size_t len = strnlen(rec->recent[i], 127);
            if (len == 0) continue; /* an empty entry would end the list for the reader */
            w.field8(rec->recent[i], 127);
            written++;
        }
        if (count_at) *count_at = written;
        // The theme has one byte; -1 and other values outside 0 to 254 are stored as 0.
        w.u8((uint8_t)(rec->theme < 0 || rec->theme >= 255 ? 0 : rec->theme));
        w.u8(rec->emoji_style ? 1 : 0);
        w.u8(rec->auto_sign_in ? 1 : 0);
        w.u8(rec->signed_out ? 1 : 0);
        w.field8(rec->quick_reaction, 32);
        // Nothing reaches the disk unless the whole image fitted the buffer, so a failed write
        // leaves the earlier file as it was. Mode 0600 keeps other users of the machine out.
        if (!w.ok() || !q_file_write_atomic_mode(path, buf, w.n, 0600)) rc = -1;
    }
    crypto_wipe(buf, sizeof buf);
    return rc;
}

namespace {

/* Whether the record read back from the file (held) is what rec would
 * write: the fields as the writer keeps them (the user only with
 * remember_me, the password only with both boxes). Any doubt (a text the
 * writer would cut) counts as a change. */
bool prefs_hold(const loginprefs_rec &held, const loginprefs_rec &rec) {
    const auto text = [](const char *a, const char *b, size_t max) {
        // The length is checked first, so a text without a NUL within max + 1 bytes never gets to
        // strcmp.
        return strnlen(b, max + 1) <= max && strcmp(a, b) == 0;
    };
    const bool user_kept = rec.remember_me != 0;
    const bool password_kept = rec.remember_password && rec.remember_me && rec.user[0] && rec.password[0];
    if (!!held.remember_me != !!rec.remember_me || !!held.remember_password != !!rec.remember_password ||
        !text(held.server, rec.server, 127) || !text(held.user, user_kept ? rec.user : "", 32) ||
        !text(held.password, password_kept ? rec.password : "", 255) || !!held.link_previews != !!rec.link_previews ||
        !!held.share_presence != !!rec.share_presence || !!held.client_option != !!rec.client_option ||
        held.theme != rec.theme || !!held.emoji_style != !!rec.emoji_style ||
        !!held.auto_sign_in != !!rec.auto_sign_in || !!held.signed_out != !!rec.signed_out ||
        !text(held.quick_reaction, rec.quick_reaction, 32) || rec.recent_count < 0 ||
        rec.recent_count > LOGINPREFS_RECENT || held.recent_count != rec.recent_count)
        return false;
    // An empty entry counts as a change because the writer would leave it out.
    for (int i = 0; i < rec.recent_count; i++)
        if (!rec.recent[i][0] || !text(held.recent[i], rec.recent[i], 127)) return false;
    return true;
}

}  // namespace

int loginprefs_write_changed(const char *path, const loginprefs_rec *rec) {
    if (!path || !rec) return -1;
    loginprefs_rec held;
    // A missing or damaged file fails to read and is therefore written. An older version that
    // reads back equal is left alone and keeps its version.
    const bool same = loginprefs_read(path, &held) == 0 && prefs_hold(held, *rec);
    loginprefs_wipe(&held);
    return same ? 0 : loginprefs_write(path, rec);
}

void loginprefs_wipe(loginprefs_rec *rec) {
    if (rec) crypto_wipe(rec, sizeof *rec);
}

int loginprefs_read(const char *path, loginprefs_rec *rec) {
    // Starting from zeros is what terminates the strings below: each is at least one byte shorter
    // than its array and is copied without a NUL.
    if (rec) loginprefs_wipe(rec);
    if (!path || !rec) return -1;
    uint8_t *data = nullptr;
    size_t len = 0;
    /* No file yet is the first start, not an error worth a log line. */
    struct stat st;
    if (stat(path, &st) != 0 && errno == ENOENT) return -1;
    if (!q_file_read_bounded(path, LOGINPREFS_MAX_FILE, &data, &len)) return -1;
    byte_reader r = byte_reader_over(data, len);
    int rc = -1;
    int version = 0;
    uint8_t b = 0;
    size_t server_len = 0, user_len = 0;
    if (len < 3) goto done;
    r.u8(&b);
    version = b;
    if (version < 1 || version > 9) goto done;
    r.u8(&b);
    rec->remember_me = b ? 1 : 0;
    r.u8(&b);
    rec->remember_password = b ? 1 : 0;
    if (!r.u8(&b)) goto done;
    server_len = b;
    /* each field must leave room for the next length byte */
    if (server_len >= 128 || r.left < server_len + 1) goto done;
    r.take(rec->server, server_len);
    r.u8(&b);
    user_len = b;
    if (user_len > 32 || r.left < user_len + 1) goto done;
    r.take(rec->user, user_len);

    // Files too old to hold these three flags count as having them on, and no theme as chosen.
    rec->link_previews = rec->share_presence = rec->client_option = 1;
    rec->theme = -1;
    // From here on the file is accepted: one that ends early still gives 0, with defaults for what
    // is missing.
    rc = 0;
    r.u8(&b);
    if (b) {
        /* salt, tag, length (1), sealed password */
        bool opened = false;
        // The block is walked on a copy of the reader, so r moves past it only once all of it is
        // known to be there.
        byte_reader block = r;
        const uint8_t *salt = block.take(CRYPTO_SALT_LEN), *tag = block.take(CRYPTO_TAG_LEN);
        uint8_t pw_len = 0;
        const uint8_t *sealed = salt && tag && block.u8(&pw_len) ? block.take(pw_len) : NULL;
        if (sealed) { /* a length of 0 takes nothing but is whole */
            r = block;
            uint8_t key[32];
            char plain[256];
            if (pw_len >= 1 && user_len && loginprefs_key(rec->user, key) == 0 &&
                crypto_box_counter_open(key, 0, salt, rec->user, user_len, sealed, pw_len, tag, (uint8_t *)plain) ==
                    0) {
                memcpy(rec->password, plain, pw_len);
                rec->password[pw_len] = 0;
                opened = true;
            }
            crypto_wipe(key, sizeof key);
            crypto_wipe(plain, sizeof plain);
        } else {
            r.skip(r.left); /* a block cut short ends the file */
        }
        // A block that does not open turns the box off; a file without a block keeps the box as
        // stored.
        if (!opened) rec->remember_password = 0;
    }
    if (version >= 2 && r.u8(&b)) rec->link_previews = b ? 1 : 0;
    if (version >= 3 && r.u8(&b)) rec->share_presence = b ? 1 : 0;
    if (version >= 4 && r.u8(&b)) rec->client_option = b ? 1 : 0;
    if (version >= 5 && r.u8(&b)) {
        int n = b > LOGINPREFS_RECENT ? LOGINPREFS_RECENT : b;
        for (int i = 0; i < n; i++) {
            // The length is looked at before it is consumed. Leaving at done keeps rc at 0, so the
            // entries read so far stay.
            size_t l = r.left ? (size_t)r.p[0] : 0;
            if (l == 0 || l >= 128 || r.left < 1 + l) goto done; /* a bad entry ends the list and the file */
            r.skip(1);
            r.take(rec->recent[i], l);
            rec->recent_count = i + 1;
        }
    }
    if (version >= 6 && r.u8(&b)) {
        rec->theme = theme_from_file(version, b);
        if (r.u8(&b)) rec->emoji_style = b ? 1 : 0;
    }
    if (version >= 7 && r.u8(&b)) {
        rec->auto_sign_in = b ? 1 : 0;
        if (r.u8(&b)) rec->signed_out = b ? 1 : 0;
    }
    if (version >= 8 && r.u8(&b)) {
        size_t q = b;
        if (q <= 32 && r.left >= q) r.take(rec->quick_reaction, q);
    }
done:
    // Some fields may be filled in by now; a caller that gets -1 finds an empty record.
    if (rc != 0) loginprefs_wipe(rec);
    crypto_wipe(data, len);
    free(data);
    return rc;
}

void loginprefs_remember_recent(loginprefs_rec *rec, const char *server) {
    if (!rec || !server) return;
    size_t len = strlen(server);
    if (len == 0 || len > 127) return;
    int count = rec->recent_count < 0                   ? 0
                : rec->recent_count > LOGINPREFS_RECENT ? LOGINPREFS_RECENT
                                                        : rec->recent_count;
    int found = -1;
    for (int i = 0; i < count && found < 0; i++)
        if (!strcmp(rec->recent[i], server)) found = i;
    // The entries before this index move down one place and overwrite it. With A, B, C and server
    // C the index is 2 and the list becomes C, A, B. A new server in a full list pushes out the
    // last of the eight.
    int shift_from = found >= 0 ? found : (count < LOGINPREFS_RECENT ? count : LOGINPREFS_RECENT - 1);
    for (int i = shift_from; i > 0; i--)
        memcpy(rec->recent[i], rec->recent[i - 1], sizeof rec->recent[i]);
    memset(rec->recent[0], 0, sizeof rec->recent[0]);
    memcpy(rec->recent[0], server, len);
    if (found < 0 && count < LOGINPREFS_RECENT) count++;
    rec->recent_count = count;
}

int loginprefs_read_flags(const char *pin_path, int *client_option, int *share_presence) {
    // Both flags are set to 1 first, so a caller that gets -1 still has usable values. Either
    // pointer may be null.
    if (client_option) *client_option = 1;
    if (share_presence) *share_presence = 1;
    char path[1024];
    if (!pin_path || datadir_loginprefs_from_pin(pin_path, path, sizeof path) != 0) return -1;
    loginprefs_rec *rec = (loginprefs_rec *)calloc(1, sizeof(loginprefs_rec));
    if (!rec) return -1;
    int rc = loginprefs_read(path, rec);
    if (rc == 0) {
        if (client_option) *client_option = rec->client_option;
        if (share_presence) *share_presence = rec->share_presence;
    }
    loginprefs_wipe(rec);
    free(rec);
    return rc;
}

// Compares 16 bytes as unsigned values, first byte first. Equal ids give 0, as a strict order
// needs, and so does a null on either side.
int id16_less(const uint8_t *a, const uint8_t *b) { return a && b && memcmp(a, b, 16) < 0 ? 1 : 0; }
