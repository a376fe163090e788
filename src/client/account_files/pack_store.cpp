/*
 * Keeps an emoji pack in a directory: the manifest in "pack", its signature in "pack.sig", the
 * images under "pages", and a file that maps emoji typed as text to entries. Loading replaces the
 * manifest and builds two hash tables from names and from UTF-8 sequences to entry numbers;
 * look-ups use these and may also ask two other packs. An update runs beside the loaded pack:
 * begin checks the new manifest and counts missing pages, next_page and put_page are repeated
 * until none is missing, and commit installs the result or abort drops it.
 */
#include "pack_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "q_files.h"
#include "q_log.h"
#include "q_utf8.h"
#include "store_fs.h"

namespace {

std::string pages_dir(const emoji_pack *pack) { return std::string(pack->directory) + "/pages"; }
std::string page_path(const emoji_pack *pack, const char *name) { return pages_dir(pack) + "/" + name; }

bool file_present(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as absent, like a directory.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* Reads a whole file of at most cap bytes; false (quietly) when it is absent. */
bool read_capped(const std::string &path, size_t cap, uint8_t **out, size_t *len) {
    if (!file_present(path)) return false;
    return q_file_read_bounded(path.c_str(), cap, out, len) == TRUE;
}

/* Page names come from a signed manifest whose parser refuses separators and
 * names of dots; this second look keeps a path from leaving the pack. */
bool safe_page_name(const char *name) {
    return name && name[0] && !strchr(name, '/') && strcmp(name, ".") && strcmp(name, "..");
}

// Frees what an update holds and marks none as running. Commit must take new_manifest out first,
// or the manifest just installed would be freed here.
void drop_update(emoji_pack *pack) {
    free(pack->new_bytes);
    pack->new_bytes = nullptr;
    pack->new_length = 0;
    pack_manifest_free(pack->new_manifest);
    pack->new_manifest = nullptr;
    free(pack->page_states);
    pack->page_states = nullptr;
    pack->new_page_count = 0;
    pack->missing_count = 0;
    pack->updating = 0;
}

void drop_index(emoji_pack *pack) {
    if (pack->name_index) destroy_ht(&pack->name_index);
    pack->name_index = nullptr;
}

void drop_sequences(emoji_pack *pack) {
    if (pack->sequences) destroy_ht(&pack->sequences);
    pack->sequences = nullptr;
    // With 0 here pack_sequence_local refuses every length.
    pack->sequence_max = 0;
}

/* One line's code points ("1f468_200d_1f469") as UTF-8 into key (room for
 * PACK_SEQUENCE_MAX_BYTES and a NUL); false when it breaks the grammar: a
 * number that is empty, longer than six digits, upper case or not a Unicode
 * scalar value, a control character, more than PACK_SEQUENCE_MAX_POINTS
 * points, or nothing beyond ASCII (plain text is never a picture). */
bool sequence_key(std::string_view codes, char *key, size_t *key_len) {
    size_t n = 0, points = 0;
    bool beyond_ascii = false;
    while (true) {
        // find gives npos for the last number, and min turns that into the rest of the text.
        const size_t end = std::min(codes.find('_'), codes.size());
        const std::string_view hex = codes.substr(0, end);
        if (hex.empty() || hex.size() > 6 || ++points > PACK_SEQUENCE_MAX_POINTS) return false;
        uint32_t cp = 0;
        for (char ch : hex) {
            const int digit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
            if (digit < 0) return false;
            cp = cp * 16 + (uint32_t)digit;
        }
        // Other ASCII is let through as long as a later or earlier point lies beyond it:
        // "23_fe0f_20e3" starts with '#' and is accepted.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
        const int k = q_utf8_encode(cp, (unsigned char *)key + n);
        if (k == 0) return false;
        n += (size_t)k;
        // One point from 0x80 up is enough for the whole sequence.
        beyond_ascii = beyond_ascii || cp >= 0x80;
        if (end == codes.size()) break;
        codes.remove_prefix(end + 1);
    }
    key[n] = 0;
    *key_len = n;
    return beyond_ascii;
}

/* Reads {dir}/sequences for the loaded manifest. */
void load_sequences(emoji_pack *pack) {
    uint8_t *bytes = nullptr;
    size_t len = 0;
    if (!read_capped(std::string(pack->directory) + "/" PACK_SEQUENCES_FILE, PACK_SEQUENCES_MAX_BYTES, &bytes, &len))
        return;
    const std::string text((const char *)bytes, len);
    free(bytes);
    /* A line names its entry: every entry's index by its name, hidden ones
     * included. */
    HASH_TABLE *names = new_ht(std::max<size_t>(16, pack->manifest->entry_count));
    HASH_TABLE *table = new_ht(std::max<size_t>(16, pack->manifest->entry_count));
    // The tables stay local until the whole file has been read, so a bad line never leaves the
    // pack with half of its sequences.
    bool ok = names && table, header = false;
    for (size_t i = 0; ok && i < pack->manifest->entry_count; i++) {
        int64_t existing;
        if (ht_get_int(names, pack->manifest->entries[i].name, &existing) != TRUE)
            ok = ht_put_int(names, pack->manifest->entries[i].name, (int64_t)i) == TRUE;
    }
    size_t lines = 0, longest = 0, unnamed = 0;
    for (size_t pos = 0; ok && pos < text.size();) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string_view line(text.data() + pos, eol - pos);
        pos = eol + 1;
        if (line.empty()) continue;
        if (!header) {
            // The first line that is not empty must be the header. An empty file never sets header
            // and is refused after the loop.
            ok = header = line == PACK_SEQUENCES_HEADER;
            continue;
        }
        const size_t space = line.find(' ');
        // A line is the code points, one space and the entry name, as in "1f468_200d_1f469
        // family". The header and empty lines do not count towards the limit.
        if (++lines > PACK_SEQUENCES_MAX_LINES || space == std::string_view::npos) {
            ok = false;
            break;
        }
        const std::string_view name = line.substr(space + 1);
        char key[PACK_SEQUENCE_MAX_BYTES + 1];
        size_t key_len = 0;
        // A name as long as the entry's name field or longer could not match a terminated one.
        if (name.empty() || name.size() >= sizeof pack->manifest->entries[0].name ||
            name.find(' ') != std::string_view::npos || !sequence_key(line.substr(0, space), key, &key_len)) {
            ok = false;
            break;
        }
        const std::string name_z(name);
        int64_t index, existing;
        // A name the manifest lacks is only counted, so one stray line does not cost the pack its
        // other sequences.
        if (ht_get_int(names, name_z.c_str(), &index) != TRUE) {
            unnamed++; /* a sequence of an entry this manifest does not have */
            continue;
        }
        if (ht_get_int(table, key, &existing) == TRUE) continue; /* the first line wins */
        ok = ht_put_int(table, key, index) == TRUE;
        // Measured in UTF-8 bytes, not code points: "1f469" alone counts 4.
        longest = std::max(longest, key_len);
    }
    if (names) destroy_ht(&names);
    if (!ok || !header) {
        q_log(LOG_WARNING, "pack %s: the sequences file is not valid; emoji typed as text stay text", pack->directory);
        if (table) destroy_ht(&table);
        return;
    }
    if (unnamed) q_log(LOG_DEBUG, "pack %s: %zu sequences name no entry", pack->directory, unnamed);
    // The pack owns the table from here; drop_sequences destroys it.
    pack->sequences = table;
    pack->sequence_max = longest;
}

// Both tables hold positions in manifest->entries, so they go together with the manifest. Entry
// pointers handed out before this call are no longer valid after it.
void drop_loaded(emoji_pack *pack) {
    drop_sequences(pack);
    drop_index(pack);
    pack_manifest_free(pack->manifest);
    pack->manifest = nullptr;
    pack->version = 0;
}

/* After a commit the pages the new manifest no longer names are removed, so
 * retired images do not pile up across updates. */
void remove_unnamed_pages(emoji_pack *pack) {
    std::string dir = pages_dir(pack);
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    struct dirent *de;
    while ((de = readdir(d)) != nullptr) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
        bool named = false;
        for (size_t i = 0; i < pack->manifest->page_count && !named; i++)
            named = !strcmp(pack->manifest->pages[i].name, de->d_name);
        // Without AT_REMOVEDIR this removes files but not directories. Whatever the manifest does
        // not name goes, so the new manifest must be in place before the call.
        if (!named) unlinkat(dirfd(d), de->d_name, 0);
    }
    closedir(d);
}

}  // namespace

emoji_pack *pack_open(const char *directory) {
    // The length limit is what lets the strcpy below fit, NUL included.
    if (!directory || !directory[0] || strlen(directory) >= PACK_DIR_MAX) return nullptr;
    emoji_pack *pack = (emoji_pack *)calloc(1, sizeof(emoji_pack));
    if (!pack) return nullptr;
    strcpy(pack->directory, directory);
    /* Errors are ignored: a pack that cannot be created loads empty. */
    store_mkdir_private(directory);
    store_mkdir_private(pages_dir(pack).c_str());
    // A missing or unreadable manifest still gives a pack, with version 0 and no entries; null
    // means only a bad path or no memory. The caller releases it with pack_free.
    pack_load(pack);
    return pack;
}

void pack_free(emoji_pack *pack) {
    if (!pack) return;
    drop_update(pack);
    drop_loaded(pack);
    free(pack);
}

void pack_load(emoji_pack *pack) {
    if (!pack) return;
    // The old content goes first, so each early return below leaves an empty pack, not the
    // previous one. A running update is not touched.
    drop_loaded(pack);
    uint8_t *bytes = nullptr;
    size_t len = 0;
    if (!read_capped(std::string(pack->directory) + "/pack", PACK_MANIFEST_MAX, &bytes, &len)) return;
    if (pack->has_server_key && len) {
        /* A manifest cut at a line boundary still parses, as the same
         * version with fewer entries: only its signature tells. */
        uint8_t *sig = nullptr;
        size_t sig_len = 0;
        // A missing signature file or one of any length but 64 counts as a mismatch.
        bool ok = read_capped(std::string(pack->directory) + "/pack.sig", 64, &sig, &sig_len) && sig_len == 64 &&
                  pack_manifest_verify(bytes, len, sig, pack->server_key);
        free(sig);
        if (!ok) {
            q_log(LOG_ERR, "pack %s: the stored manifest does not match its signature; not loaded", pack->directory);
            free(bytes);
            return;
        }
    }
    pack_manifest *m = len ? pack_manifest_parse((const char *)bytes, len) : nullptr;
    free(bytes);
    if (!m) return;
    pack->manifest = m;
    pack->version = (int)m->version;
    // Both calls read pack->manifest, so it has to be set before them.
    pack_index_build(pack);
    load_sequences(pack);
}

void pack_set_server_key(emoji_pack *pack, const uint8_t server_key[32]) {
    if (!pack || !server_key) return;
    memcpy(pack->server_key, server_key, 32);
    pack->has_server_key = 1;
    // The signature is compared only while a key is held, so the pack is loaded again as soon as
    // there is one. If the stored manifest does not match, the pack becomes empty.
    pack_load(pack);
}

int pack_reload(emoji_pack *pack) {
    if (!pack) return -1;
    pack_load(pack);
    // 0 says only that a load was tried; pack_version or pack_parsed tells whether a manifest is
    // there.
    return 0;
}

void pack_index_build(emoji_pack *pack) {
    if (!pack) return;
    drop_index(pack);
    if (!pack->manifest) return;
    size_t buckets = std::max<size_t>(16, pack->manifest->entry_count);
    HASH_TABLE *index = new_ht(buckets);
    if (!index) return;
    for (size_t i = 0; i < pack->manifest->entry_count; i++) {
        const pack_entry *e = &pack->manifest->entries[i];
        int64_t existing;
        // Hidden entries stay out, so the index and the linear scan give the same answer for a
        // name.
        if (e->hidden || ht_get_int(index, e->name, &existing) == TRUE) continue;
        if (ht_put_int(index, e->name, (int64_t)i) != TRUE) {
            // A partly filled index must not be kept, since a name missing from it would be
            // reported as unknown.
            destroy_ht(&index);
            return; /* look-ups fall back to the linear scan */
        }
    }
    pack->name_index = index;
}

int pack_version(const emoji_pack *pack) { return pack ? pack->version : 0; }

const pack_manifest *pack_parsed(const emoji_pack *pack) { return pack ? pack->manifest : nullptr; }

const pack_entry *pack_lookup_local(const emoji_pack *pack, const char *name) {
    if (!pack || !pack->manifest || !name) return nullptr;
    // The scan is used only when there is no index; a name the index lacks is not searched for
    // again.
    if (!pack->name_index) return pack_manifest_find(pack->manifest, name);
    int64_t i;
    if (ht_get_int(pack->name_index, name, &i) != TRUE || i < 0 || (size_t)i >= pack->manifest->entry_count)
        return nullptr;
    return &pack->manifest->entries[i];
}

const pack_entry *pack_lookup(const emoji_pack *pack, const char *name) {
    if (!pack) return nullptr;
    const pack_entry *e = nullptr;
    // The preferred pack can override this one's entries, and the second only fills gaps. The
    // local look-up is used for both, so their own fallbacks are not followed and two packs may
    // name each other without a loop.
    if (pack->preferred_fallback && pack->preferred_fallback != pack)
        e = pack_lookup_local(pack->preferred_fallback, name);
    if (!e) e = pack_lookup_local(pack, name);
    if (!e && pack->second_fallback && pack->second_fallback != pack)
        e = pack_lookup_local(pack->second_fallback, name);
    return e;
}

void pack_set_fallbacks(emoji_pack *pack, emoji_pack *preferred, emoji_pack *second) {
    if (!pack) return;
    // The pointers are borrowed: pack_free does not release them, so a fallback must stay alive
    // for as long as it is set here. Null clears one.
    pack->preferred_fallback = preferred;
    pack->second_fallback = second;
}

int pack_owns_entry(const emoji_pack *pack, const pack_entry *entry) {
    if (!pack || !pack->manifest || !entry || !pack->manifest->entry_count) return 0;
    const pack_entry *first = pack->manifest->entries;
    // Tells by address which pack a result of pack_lookup came from, as page and cell numbers only
    // have meaning within their own pack.
    return entry >= first && entry < first + pack->manifest->entry_count ? 1 : 0;
}

const pack_entry *pack_sequence_local(const emoji_pack *pack, const char *bytes, size_t length) {
    // sequence_max is the longest key in the table, so this limit also keeps the copy within key.
    if (!pack || !pack->manifest || !pack->sequences || !bytes || length == 0 || length > pack->sequence_max)
        return nullptr;
    char key[PACK_SEQUENCE_MAX_BYTES + 1];
    memcpy(key, bytes, length);
    key[length] = 0;
    int64_t i;
    // A NUL inside the bytes would cut the key short and could match a shorter sequence. Hidden
    // entries can be found this way, unlike by name.
    if (strlen(key) != length || ht_get_int(pack->sequences, key, &i) != TRUE || i < 0 ||
        (size_t)i >= pack->manifest->entry_count)
        return nullptr;
    return &pack->manifest->entries[i];
}

const pack_entry *pack_lookup_sequence(const emoji_pack *pack, const char *bytes, size_t length) {
    if (!pack) return nullptr;
    const pack_entry *e = nullptr;
    // Asks the packs in the same order as pack_lookup, so a name and a sequence prefer the same
    // pack.
    if (pack->preferred_fallback && pack->preferred_fallback != pack)
        e = pack_sequence_local(pack->preferred_fallback, bytes, length);
    if (!e) e = pack_sequence_local(pack, bytes, length);
    if (!e && pack->second_fallback && pack->second_fallback != pack)
        e = pack_sequence_local(pack->second_fallback, bytes, length);
    return e;
}

// The longest sequence, in bytes, that pack_lookup_sequence can match over all three packs. A
// caller that tries lengths from long to short can start here.
size_t pack_sequence_max(const emoji_pack *pack) {
    if (!pack) return 0;
    size_t n = pack->sequence_max;
    if (pack->preferred_fallback && pack->preferred_fallback != pack)
        n = std::max(n, pack->preferred_fallback->sequence_max);
    if (pack->second_fallback && pack->second_fallback != pack) n = std::max(n, pack->second_fallback->sequence_max);
    return n;
}

int pack_read_page(const emoji_pack *pack, const char *page_name, uint8_t **out, size_t *out_length) {
    if (!pack || !pack->manifest || !safe_page_name(page_name) || !out || !out_length) return -1;
    const pack_page *page = nullptr;
    for (size_t i = 0; i < pack->manifest->page_count && !page; i++)
        if (!strcmp(pack->manifest->pages[i].name, page_name)) page = &pack->manifest->pages[i];
    // Only pages in the loaded manifest are served, whatever else lies in the directory.
    if (!page) return -1;
    uint8_t *bytes = nullptr;
    size_t len = 0;
    if (!read_capped(page_path(pack, page_name), PACK_PAGE_MAX_BYTES, &bytes, &len)) return -1;
    // The digest is checked on each read, so a file changed on disk since the update is refused.
    // On success the caller frees *out; on failure both outputs are left alone.
    if (!pack_page_hash_ok(page, bytes, len)) {
        free(bytes);
        return -1;
    }
    *out = bytes;
    *out_length = len;
    return 0;
}

int pack_update_begin(emoji_pack *pack, const uint8_t *manifest, size_t length, const uint8_t signature[64],
                      const uint8_t server_key[32]) {
    if (!pack || pack->updating || !manifest || length == 0 || !signature || !server_key) return -1;
    // The signature is checked over the raw bytes before the parser sees any of them.
    if (!pack_manifest_verify(manifest, length, signature, server_key)) return -1;
    pack_manifest *m = pack_manifest_parse((const char *)manifest, length);
    if (!m) return -1;
    /* The server says which manifest is newer, but it may answer with an
     * older one it once signed: that is never installed over the one held. */
    if (pack->version > 0 && m->version < (uint32_t)pack->version) {
        // An equal version passes, so the same manifest can be installed again to fetch lost
        // pages.
        pack_manifest_free(m);
        return -1;
    }
    pack->new_manifest = m;
    pack->new_bytes = (uint8_t *)malloc(length);
    // At least one element is asked for, because calloc may return null for zero and that would
    // look like a lack of memory.
    pack->page_states = (pack_page_state *)calloc(m->page_count ? m->page_count : 1, sizeof(pack_page_state));
    if (!pack->new_bytes || !pack->page_states) {
        // The manifest already belongs to the pack here, so drop_update frees it too.
        drop_update(pack);
        return -1;
    }
    // The exact bytes are kept for commit, because the signature covers them and not the parsed
    // form.
    memcpy(pack->new_bytes, manifest, length);
    pack->new_length = length;
    memcpy(pack->new_signature, signature, 64);
    pack->new_page_count = m->page_count;
    pack->missing_count = 0;
    for (size_t i = 0; i < m->page_count; i++) {
        pack_page_state *st = &pack->page_states[i];
        memcpy(st->name, m->pages[i].name, sizeof st->name);
        uint8_t *bytes = nullptr;
        size_t len = 0;
        // A page on disk counts if its content matches the new digest, whichever update stored it.
        // With 5 pages of which 3 match, begin returns 2; 0 means commit can follow at once.
        st->present = read_capped(page_path(pack, st->name), PACK_PAGE_MAX_BYTES, &bytes, &len) && len > 0 &&
                      pack_page_hash_ok(&m->pages[i], bytes, len);
        free(bytes);
        if (!st->present) pack->missing_count++;
    }
    pack->updating = 1;
    return (int)pack->missing_count;
}

int pack_update_next_page(const emoji_pack *pack, char *name_out, size_t size) {
    if (!pack || !pack->updating || !pack->missing_count || !name_out) return 0;
    for (size_t i = 0; i < pack->new_page_count; i++) {
        // The first missing page is named again on each call until it has been put. 0 can also
        // mean that name_out is too small: a name of 63 characters needs 64 bytes.
        if (pack->page_states[i].present) continue;
        size_t n = strlen(pack->page_states[i].name);
        if (n + 1 > size) return 0;
        memcpy(name_out, pack->page_states[i].name, n + 1);
        return 1;
    }
    return 0;
}

int pack_update_put_page(emoji_pack *pack, const char *page_name, const uint8_t *image, size_t length) {
    if (!pack || !pack->updating || !page_name || !image || length < 1 || length > PACK_PAGE_MAX_BYTES) return -1;
    size_t i = 0;
    while (i < pack->new_page_count && strcmp(pack->page_states[i].name, page_name))
        i++;
    if (i == pack->new_page_count || !safe_page_name(page_name)) return -1;
    // page_states and new_manifest->pages run in the same order, so i fits both.
    if (!pack_page_hash_ok(&pack->new_manifest->pages[i], image, length)) return -1;
    // The image goes straight into the live pages directory. After an abort it stays there, and a
    // later begin can count it as present.
    if (!q_file_write_atomic(page_path(pack, page_name).c_str(), image, length)) return -1;
    // A page put twice is written twice but lowers the count only once.
    if (!pack->page_states[i].present) {
        pack->page_states[i].present = 1;
        pack->missing_count--;
    }
    return 0;
}

int pack_update_commit(emoji_pack *pack) {
    if (!pack || !pack->updating || pack->missing_count) return -1;
    /* A page file that vanished since it was counted (removed by hand, or a
     * full disk) sends the update back for that page instead of installing a
     * manifest whose pages cannot be drawn. */
    for (size_t i = 0; i < pack->new_page_count; i++) {
        if (pack->page_states[i].present && !file_present(page_path(pack, pack->page_states[i].name))) {
            pack->page_states[i].present = 0;
            pack->missing_count++;
        }
    }
    // The update stays open on this and the other failures below, so the caller can fetch what is
    // missing and commit again.
    if (pack->missing_count) return -1;
    std::string base(pack->directory);
    if (!q_file_write_atomic((base + "/pack.sig").c_str(), pack->new_signature, 64)) return -1;
    if (!q_file_write_atomic((base + "/pack").c_str(), pack->new_bytes, pack->new_length)) return -1;
    /* The sequences file named the pictures of the pack this one replaces. */
    if (unlink((base + "/" PACK_SEQUENCES_FILE).c_str()) != 0 && errno != ENOENT)
        q_log(LOG_WARNING, "pack %s: the old sequences file could not be removed", pack->directory);
    // This also clears the sequences of the old pack. Sequence look-ups here find nothing until a
    // new sequences file is stored and the pack is loaded again.
    drop_loaded(pack);
    pack->manifest = pack->new_manifest;
    // Ownership has moved to pack->manifest; the null keeps drop_update from freeing it.
    pack->new_manifest = nullptr;
    pack->version = (int)pack->manifest->version;
    pack_index_build(pack);
    remove_unnamed_pages(pack);
    drop_update(pack);
    return 0;
}

// The loaded manifest is not changed, and calling this with no update running does no harm.
void pack_update_abort(emoji_pack *pack) {
    if (pack) drop_update(pack);
}
