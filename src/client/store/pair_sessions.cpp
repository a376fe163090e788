#include "pair_sessions.h"
#include "store_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <vector>

#include "batch_hold.h"
#include "bytes.h"
#include "crypto_core.h"
#include "dir_tree.h"
#include "msg_files.h"
#include "q_hex.h"
#include "store_aside.h"
#include "store_envelope.h"

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool all_lower_hex(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!is_lower_hex(s[i])) return false;
    return true;
}

std::string hex_of(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

/* The names of a directory, sorted so that results do not depend on the
 * file system's own order. */
std::vector<std::string> sorted_names(const char *dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir);
    if (!d) return names;
    while (struct dirent *de = readdir(d))
        if (strcmp(de->d_name, ".") && strcmp(de->d_name, "..")) names.emplace_back(de->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

/* The names in the store directory that start with prefix, sorted. The
 * directory's stream stays open with the store and is rewound for each
 * listing, which reads the directory as it is then: a sender lists its
 * conversation's pairs for every text it seals, and an open, a stat and a
 * close each time cost more than the reading. */
std::vector<std::string> store_names_with(ms_store *s, const std::string &prefix) {
    std::vector<std::string> names;
    if (s->dir_stream)
        rewinddir(s->dir_stream);
    else
        s->dir_stream = opendir(s->path);
    if (!s->dir_stream) return names;
    while (struct dirent *de = readdir(s->dir_stream))
        if (strncmp(de->d_name, prefix.c_str(), prefix.size()) == 0) names.emplace_back(de->d_name);
    std::sort(names.begin(), names.end());
    return names;
}

/* The users whose pair devices were listed last: a sender lists
 * them for every text it seals (and a receiver for many it opens), and the
 * directory is read again only after a pair record came or went. */
constexpr unsigned kPairListsKept = 8;

/* The answered preambles' record: the next slot and the count, two bytes
 * each, then the digests. */
constexpr size_t RINIT_HEAD = 4;

}  // namespace

struct ms_pair_lists {
    struct entry {
        user_id user;
        uint64_t gen;
        bool used;
        std::vector<std::array<uint8_t, 32>> devices;
    };
    entry e[kPairListsKept];
    unsigned next;
};

void ms_pair_lists_free(ms_store *s) {
    if (!s) return;
    delete s->pair_lists;
    s->pair_lists = NULL;
}

namespace {

/* A record of pairs was written or removed: every listing kept is read
 * again at its next use. Moved after the change, so that a listing read
 * while the writer had let the store go is not kept past it. */
void pair_files_changed(ms_store *s) { s->pair_files_gen++; }

/* The devices with a pair record of user in the directory, in name order. */
std::vector<std::array<uint8_t, 32>> read_pair_devices(ms_store *s, const user_id &user) {
    std::string prefix = "r_" + hex_of(user.b, ID_LEN) + "_";
    std::vector<std::array<uint8_t, 32>> devices;
    for (const std::string &name : store_names_with(s, prefix)) {
        if (name.size() != prefix.size() + 64 + 4) continue;
        if (name.compare(name.size() - 4, 4, ".dat") != 0 || !all_lower_hex(name.c_str() + prefix.size(), 64)) continue;
        std::array<uint8_t, 32> d;
        if (q_hex_decode_to(d.data(), d.size(), name.c_str() + prefix.size(), d.size())) devices.push_back(d);
    }
    return devices;
}

int seal(ms_store *s, const ms_file_ref &ref, const uint8_t *bytes, size_t length) {
    return ms_seal_ref(s, &ref, bytes, length) == 0 ? 0 : -1;
}

/* A record of the pairs or the prekeys that does not open goes aside
 * before anything is written in its place (logged); a current pair's
 * conversation is noted for ms_take_lost_pair. */
void keep_damaged(ms_store *s, const ms_file_ref &ref) {
    char path[MS_FILE_PATH_SIZE];
    if (ms_file_path(s, &ref, path, sizeof path) != 0) return;
    const char *what = ref.kind == MS_KIND_PAIR        ? "a pair session record"
                       : ref.kind == MS_KIND_PAIR_PREV ? "an earlier pair session record"
                       : ref.kind == MS_KIND_PREKEYS   ? "the prekey bundle"
                                                       : "the record of answered preambles";
    if (ms_keep_damaged(path, what) != 0) return;
    if (ref.kind == MS_KIND_PAIR || ref.kind == MS_KIND_PAIR_PREV) pair_files_changed(s);
    if (ref.kind == MS_KIND_PREKEYS && s->prekeys_lost < 255) s->prekeys_lost++;
    if (ref.kind != MS_KIND_PAIR) return;
    const conv_id conv = conv_id::from(ref.id);
    for (uint8_t i = 0; i < s->lost_pair_count; i++)
        if (s->lost_pairs[i] == conv) return;
    if (s->lost_pair_count < MS_LOST_PAIRS_MAX) s->lost_pairs[s->lost_pair_count++] = conv;
}

/* Opens the file and copies at most capacity bytes of plaintext from offset
 * skip; the length copied, or 0 (a file that does not open is kept aside).
 * The plaintext is wiped. */
size_t open_into(ms_store *s, const ms_file_ref &ref, size_t skip, uint8_t *head, size_t head_len, uint8_t *out,
                 size_t capacity) {
    size_t len = 0;
    int status = MS_FILE_OK;
    uint8_t *plain = ms_open_ref(s, &ref, &len, &status);
    if (!plain && status == MS_FILE_DAMAGED) keep_damaged(s, ref);
    if (!plain) return 0;
    size_t got = 0;
    if (len > skip && len - skip <= capacity) {
        if (head) memcpy(head, plain, head_len);
        memcpy(out, plain + skip, len - skip);
        got = len - skip;
    }
    ms_buffer_free(plain, len);
    return got;
}

void remove_ref(ms_store *s, const ms_file_ref &ref) {
    char path[MS_FILE_PATH_SIZE];
    if (ms_file_path(s, &ref, path, sizeof path) == 0) unlink(path);
}

struct ring {
    unsigned next = 0, count = 0;
    uint8_t digests[MS_RINIT_SLOTS][MS_RINIT_DIGEST_SIZE] = {};
};

size_t read_rinit(ms_store *s, uint8_t *out, unsigned *next_slot, unsigned *count, bool *damaged);

bool read_ring(ms_store *s, ring *r, bool *damaged = nullptr) {
    uint8_t buf[MS_RINIT_MAX];
    unsigned next = 0, count = 0;
    size_t len = read_rinit(s, buf, &next, &count, damaged);
    if (!len) return false;
    r->next = next;
    r->count = count;
    memcpy(r->digests, buf + RINIT_HEAD, MS_RINIT_DIGEST_SIZE * (size_t)count);
    return true;
}

}  // namespace

int ms_save_ratchet(ms_store *s, const uint8_t user[16], const uint8_t device[32], const uint8_t *bytes,
                    size_t length) {
    if (!s || !user || !device || !bytes || !length) return -1;
    if (ms_batch_active(s)) {
        /* A pair already on disk waits for the batch's commit; a new one
         * is written now, after the messages waiting before it. */
        if (ms_has_ratchet(s, user, device))
            return ms_batch_hold_ratchet(s, user_id::from(user), device, bytes, length);
        if (ms_batch_barrier(s) != 0) return -1;
    }
    const int sealed = seal(s, {MS_KIND_PAIR, user, device, 0}, bytes, length);
    pair_files_changed(s); /* a new name, or a failed write that may have left none */
    if (sealed != 0) return -1;
    const user_id who = user_id::from(user);
    ms_batch_drop_ratchets(s, &who, device); /* an older copy a failed commit left must not follow */
    /* A new pair that answered a preamble: the preamble is known as
     * answered as soon as the pair is on disk, so that its replay is not
     * answered again over it. */
    if (ms_batch_active(s) && ms_batch_write_preambles(s) != 0) return -1;
    return 0;
}

int ms_has_ratchet(ms_store *s, const uint8_t user[16], const uint8_t device[32]) {
    if (!s || !user || !device) return 0;
    int held = 0;
    (void)ms_batch_held_ratchet(s, user_id::from(user), device, NULL, 0, &held);
    if (held) return 1;
    char path[MS_FILE_PATH_SIZE];
    ms_file_ref ref = {MS_KIND_PAIR, user, device, 0};
    struct stat st;
    return ms_file_path(s, &ref, path, sizeof path) == 0 && lstat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

size_t ms_load_ratchet(ms_store *s, const uint8_t user[16], const uint8_t device[32], uint8_t *out, size_t capacity) {
    if (!s || !user || !device || !out) return 0;
    int held = 0;
    size_t n = ms_batch_held_ratchet(s, user_id::from(user), device, out, capacity, &held);
    if (held) return n;
    return open_into(s, {MS_KIND_PAIR, user, device, 0}, 0, nullptr, 0, out, capacity);
}

void ms_remove_ratchet(ms_store *s, const uint8_t user[16], const uint8_t device[32]) {
    if (!s || !user || !device) return;
    const user_id who = user_id::from(user);
    ms_batch_drop_ratchets(s, &who, device);
    remove_ref(s, {MS_KIND_PAIR, user, device, 0});
    pair_files_changed(s);
}

size_t ms_list_ratchet_devices(ms_store *s, const uint8_t user[16], uint8_t (*out)[32], size_t capacity) {
    if (!s || !user) return 0;
    try {
        if (!s->pair_lists) s->pair_lists = new ms_pair_lists();
        ms_pair_lists &kept = *s->pair_lists;
        const user_id who = user_id::from(user);
        ms_pair_lists::entry *hit = nullptr;
        for (ms_pair_lists::entry &e : kept.e)
            if (e.used && e.gen == s->pair_files_gen && e.user == who) hit = &e;
        if (!hit) {
            hit = &kept.e[kept.next];
            kept.next = (kept.next + 1) % kPairListsKept;
            hit->used = false;
            hit->devices = read_pair_devices(s, who);
            hit->user = who;
            hit->gen = s->pair_files_gen;
            hit->used = true;
        }
        for (size_t i = 0; out && i < capacity && i < hit->devices.size(); i++)
            memcpy(out[i], hit->devices[i].data(), 32);
        return hit->devices.size();
    } catch (const std::bad_alloc &) {
        return 0; /* as an unreadable directory: no pair known */
    }
}

int ms_remove_device_ratchets(ms_store *s, const uint8_t device[32]) {
    if (!s || !device) return 0;
    ms_batch_drop_ratchets(s, NULL, device);
    std::string ending(1, '_');
    ending += hex_of(device, 32);
    ending += ".dat";
    int removed = 0;
    for (;;) {
        int pass = 0;
        for (const std::string &name : sorted_names(s->path)) {
            if (name.compare(0, 2, "r_") != 0 && name.compare(0, 2, "rp") != 0) continue;
            if (name.size() <= ending.size() || name.compare(name.size() - ending.size(), ending.size(), ending) != 0)
                continue;
            std::string path = std::string(s->path) + "/" + name;
            if (unlink(path.c_str()) == 0) pass++;
        }
        removed += pass;
        if (pass) pair_files_changed(s);
        if (!pass) return removed;
    }
}

int ms_save_ratchet_prev(ms_store *s, const uint8_t user[16], const uint8_t device[32], unsigned slot, uint64_t time,
                         const uint8_t *bytes, size_t length) {
    if (!s || !user || !device || !bytes || !length || slot > 1 || length > MS_RATCHET_STATE_MAX) return -1;
    /* written at once: the messages waiting in a batch go first */
    if (ms_batch_active(s) && ms_batch_barrier(s) != 0) return -1;
    uint8_t *plain = (uint8_t *)malloc(8 + length);
    if (!plain) return -1;
    be_put64(plain, time);
    memcpy(plain + 8, bytes, length);
    int rc = seal(s, {MS_KIND_PAIR_PREV, user, device, slot}, plain, 8 + length);
    ms_buffer_free(plain, 8 + length);
    return rc;
}

size_t ms_load_ratchet_prev(ms_store *s, const uint8_t user[16], const uint8_t device[32], unsigned slot,
                            uint64_t *time, uint8_t *out, size_t capacity) {
    if (!s || !user || !device || !out || slot > 1) return 0;
    uint8_t head[8];
    size_t n = open_into(s, {MS_KIND_PAIR_PREV, user, device, slot}, 8, head, 8, out, capacity);
    if (n && time) *time = be_get64(head);
    return n;
}

void ms_remove_ratchet_prev(ms_store *s, const uint8_t user[16], const uint8_t device[32], unsigned slot) {
    if (s && user && device && slot <= 1) remove_ref(s, {MS_KIND_PAIR_PREV, user, device, slot});
}

namespace {

/* ms_read_rinit; damaged (optional) set when the file is there and does
 * not open or is malformed. */
size_t read_rinit(ms_store *s, uint8_t *out, unsigned *next_slot, unsigned *count, bool *damaged) {
    if (next_slot) *next_slot = 0;
    if (count) *count = 0;
    if (damaged) *damaged = false;
    if (!s || !out) return 0;
    ms_file_ref ref = {MS_KIND_RINIT, nullptr, nullptr, 0};
    size_t len = 0;
    int status = MS_FILE_OK;
    uint8_t *plain = ms_open_ref(s, &ref, &len, &status);
    if (damaged) *damaged = status == MS_FILE_DAMAGED;
    if (!plain) return 0;
    size_t got = 0;
    byte_reader r = byte_reader_over(plain, len);
    uint16_t next = 0, n = 0;
    if (len <= MS_RINIT_MAX && r.u16(&next) && r.u16(&n)) {
        if (n <= MS_RINIT_SLOTS && next < MS_RINIT_SLOTS && r.left == MS_RINIT_DIGEST_SIZE * (size_t)n) {
            memcpy(out, plain, len);
            if (next_slot) *next_slot = next;
            if (count) *count = n;
            got = len;
        }
    }
    if (damaged && !got) *damaged = true;
    free(plain);
    return got;
}

}  // namespace

size_t ms_read_rinit(ms_store *s, uint8_t *out, unsigned *next_slot, unsigned *count) {
    return read_rinit(s, out, next_slot, count, NULL);
}

int ms_rinit_seen(ms_store *s, const uint8_t digest[16]) {
    if (!s || !digest) return 0;
    if (ms_batch_rinit_held(s, digest)) return 1;
    ring r;
    if (!read_ring(s, &r)) return 0;
    for (unsigned i = 0; i < r.count; i++)
        if (crypto_equal(r.digests[i], digest, MS_RINIT_DIGEST_SIZE)) return 1;
    return 0;
}

int ms_rinit_add(ms_store *s, const uint8_t digest[16]) {
    if (!s || !digest) return -1;
    if (ms_batch_active(s)) return ms_batch_hold_rinit(s, digest);
    return ms_rinit_add_now(s, digest);
}

int ms_rinit_add_now(ms_store *s, const uint8_t digest[MS_RINIT_DIGEST_SIZE]) {
    if (!s || !digest) return -1;
    ring r;
    bool damaged = false;
    if (!read_ring(s, &r, &damaged)) r = ring{};
    /* a ring that did not read goes aside before a new one replaces it */
    if (damaged) {
        const ms_file_ref ref = {MS_KIND_RINIT, nullptr, nullptr, 0};
        char path[MS_FILE_PATH_SIZE];
        if (ms_file_path(s, &ref, path, sizeof path) != 0 ||
            ms_keep_damaged(path, "the record of answered preambles") != 0)
            return -1;
    }
    unsigned slot = r.next;
    memcpy(r.digests[slot], digest, MS_RINIT_DIGEST_SIZE);
    r.next = (slot + 1) % MS_RINIT_SLOTS;
    /* The ring holds every slot up to the one just written. */
    if (slot + 1 > r.count) r.count = slot + 1;
    uint8_t plain[MS_RINIT_MAX];
    byte_writer w = byte_writer_over(plain, sizeof plain);
    w.u16((uint16_t)r.next);
    w.u16((uint16_t)r.count);
    w.put(r.digests, MS_RINIT_DIGEST_SIZE * (size_t)r.count);
    return seal(s, {MS_KIND_RINIT, nullptr, nullptr, 0}, plain, w.n);
}

int ms_save_prekeys(ms_store *s, const uint8_t *bytes, size_t length) {
    if (!s || !bytes || !length) return -1;
    if (ms_batch_active(s)) return ms_batch_hold_prekeys(s, bytes, length);
    return ms_save_prekeys_now(s, bytes, length);
}

int ms_save_prekeys_now(ms_store *s, const uint8_t *bytes, size_t length) {
    if (!s || !bytes || !length) return -1;
    return seal(s, {MS_KIND_PREKEYS, nullptr, nullptr, 0}, bytes, length);
}

size_t ms_load_prekeys(ms_store *s, uint8_t *out, size_t capacity) {
    if (!s || !out) return 0;
    int held = 0;
    size_t n = ms_batch_held_prekeys(s, out, capacity, &held);
    if (held) return n;
    return open_into(s, {MS_KIND_PREKEYS, nullptr, nullptr, 0}, 0, nullptr, 0, out, capacity);
}

int ms_prekeys_lost(const ms_store *s) { return s ? s->prekeys_lost : 0; }

uint32_t ms_prekeys_fresh_id(void) {
    /* Past every id a bundle numbered from 1 can have handed out (it
     * takes 18 per set), and past those of an earlier fresh start, which
     * counted up from its own second since 1970. */
    const uint64_t now = (uint64_t)time(NULL);
    const uint64_t floor = (uint64_t)1 << 30;
    const uint64_t id = now > floor ? now : floor;
    return (uint32_t)(id < 0xF0000000ull ? id : 0xF0000000ull);
}

int ms_take_lost_pair(ms_store *s, conv_id *conv) {
    if (!s || !conv || s->lost_pair_count == 0) return 0;
    *conv = s->lost_pairs[0];
    memmove(&s->lost_pairs[0], &s->lost_pairs[1], (size_t)(s->lost_pair_count - 1) * sizeof(conv_id));
    s->lost_pair_count--;
    return 1;
}

int ms_batch_write_preambles(ms_store *s) {
    size_t length = 0;
    if (const uint8_t *bundle = ms_batch_prekeys_to_write(s, &length)) {
        if (ms_save_prekeys_now(s, bundle, length) != 0) return -1;
        ms_batch_prekeys_written(s);
    }
    for (const uint8_t *digest; (digest = ms_batch_rinit_to_write(s)) != NULL; ms_batch_rinit_written(s))
        if (ms_rinit_add_now(s, digest) != 0) return -1;
    return 0;
}

int ms_remove_backups(const char *store_dir) {
    if (!store_dir || strlen(store_dir) >= 512) return 0;
    int removed = 0;
    for (const char *suffix : {".pre-recreate", ".pre-reset"}) {
        std::string dir = std::string(store_dir) + suffix;
        /* A link in place of the backup directory is not followed: only the
         * store's own set-aside copy is emptied. */
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dfd < 0) continue;
        empty_dir_at(dfd);
        close(dfd);
        if (rmdir(dir.c_str()) == 0) removed++;
    }
    return removed;
}
