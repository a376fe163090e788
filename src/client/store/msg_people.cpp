/* The people table: records sorted by user id for the readers, each with
 * the order in which it was last noted (which one a full table gives up),
 * and the skeletons of the names they are shown by, sorted, so that a
 * reader finds in a few steps whether another person looks alike. Only
 * writers (under the store's exclusive use) change them; readers that may
 * run at once only read. The file: "KPL1", a count, then per person the
 * user id, the name's time, the name and the user name (each after its
 * length byte), oldest noted first. */
#include "msg_people.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "crypto_core.h"
#include "q_log.h"
#include "q_utf8.h"
#include "store_aside.h"
#include "store_envelope.h"
#include "store_internal.h"
#include "text_rules.h"

namespace {

const char kFile[] = "people.dat";
const char kAad[] = "kestrune people v1";
const uint8_t kMagic[4] = {'K', 'P', 'L', '1'};

/* A user's id as the tables' sort key (user ids have no order of their own). */
using id_key = std::array<uint8_t, ID_LEN>;

struct person {
    id_key id;
    uint64_t time = 0;  /* when the name was sent */
    uint64_t order = 0; /* when it was last noted: the smallest goes first */
    char name[MS_DISPLAY_NAME_MAX + 1] = "";
    char user_name[MS_USER_NAME_MAX + 1] = "";
};

/* A skeleton of a shown name with the person it is theirs. */
using skeleton_entry = std::pair<std::string, id_key>;

/* A person's record in the file before its two names: the id and the time
 * the name was sent. */
const size_t PERSON_FIXED = ID_LEN + 8;

}  // namespace

struct ms_people {
    std::vector<person> by_id;
    std::vector<skeleton_entry> skeletons; /* sorted */
    uint64_t next_order = 1;
    bool dirty = false;
    bool held = false; /* the file did not open: never written over */
};

namespace {

id_key id_of(const user_id &user) {
    id_key a;
    user.to(a.data());
    return a;
}

std::string skeleton(const char *name) {
    char out[2 * MS_DISPLAY_NAME_MAX + 2];
    return std::string(out, name_skeleton(name, out, sizeof out));
}

void copy_cut(char *out, size_t size, const char *text) {
    if (!out || size == 0) return;
    const size_t n = q_utf8_cut(text, strlen(text), size - 1);
    memcpy(out, text, n);
    out[n] = 0;
}

/* The record of a user, or NULL. */
person *find(ms_people *t, const user_id &user) {
    const id_key key = id_of(user);
    auto it = std::lower_bound(t->by_id.begin(), t->by_id.end(), key,
                               [](const person &p, const id_key &k) { return p.id < k; });
    return it != t->by_id.end() && it->id == key ? &*it : nullptr;
}

const person *find(const ms_people *t, const user_id &user) { return find(const_cast<ms_people *>(t), user); }

/* The skeletons a person could be taken for: their name and their user
 * name (once when the two look alike). */
std::vector<std::string> skeletons_of(const person &p) {
    std::vector<std::string> out;
    for (const char *text : {p.name, p.user_name}) {
        std::string k = skeleton(text);
        if (!k.empty() && (out.empty() || out[0] != k)) out.push_back(std::move(k));
    }
    return out;
}

void rebuild_skeletons(ms_people *t) {
    t->skeletons.clear();
    for (const person &p : t->by_id)
        for (std::string &k : skeletons_of(p))
            t->skeletons.emplace_back(std::move(k), p.id);
    std::sort(t->skeletons.begin(), t->skeletons.end());
}

/* Takes a person's names out of the skeletons (before they change or the
 * person goes), or puts them in (after). */
void unindex(ms_people *t, const person &p) {
    for (std::string &k : skeletons_of(p)) {
        const skeleton_entry e{std::move(k), p.id};
        auto it = std::lower_bound(t->skeletons.begin(), t->skeletons.end(), e);
        if (it != t->skeletons.end() && *it == e) t->skeletons.erase(it);
    }
}
void index(ms_people *t, const person &p) {
    for (std::string &k : skeletons_of(p)) {
        skeleton_entry e{std::move(k), p.id};
        t->skeletons.insert(std::upper_bound(t->skeletons.begin(), t->skeletons.end(), e), std::move(e));
    }
}

/* The record of a user, made (taking the place of the one noted longest
 * ago when the table is full) when absent; marked as noted now. */
person *take(ms_people *t, const user_id &user) {
    person *p = find(t, user);
    if (!p) {
        if (t->by_id.size() >= MS_PEOPLE_MAX) {
            auto oldest = std::min_element(t->by_id.begin(), t->by_id.end(),
                                           [](const person &a, const person &b) { return a.order < b.order; });
            unindex(t, *oldest);
            t->by_id.erase(oldest);
        }
        person made;
        made.id = id_of(user);
        auto at = std::lower_bound(t->by_id.begin(), t->by_id.end(), made,
                                   [](const person &a, const person &b) { return a.id < b.id; });
        p = &*t->by_id.insert(at, made);
    }
    p->order = t->next_order++;
    return p;
}

ms_people *table_of(ms_store *s) {
    if (!s->people) s->people = new (std::nothrow) ms_people;
    return s->people;
}

bool people_path(const ms_store *s, char *out, size_t size) {
    const int n = snprintf(out, size, "%s/%s", s->path, kFile);
    return n > 0 && (size_t)n < size;
}

/* A text field of the file (length byte, bytes): false when it runs past
 * the end or is longer than max. */
bool read_text(const uint8_t *p, size_t len, size_t *at, char *out, size_t max) {
    if (*at >= len || p[*at] > max || *at + 1 + p[*at] > len) return false;
    const size_t n = p[*at];
    memcpy(out, p + *at + 1, n);
    out[n] = 0;
    *at += 1 + n;
    return q_utf8_valid(out, n) != 0;
}

bool parse(ms_people *t, const uint8_t *p, size_t len) {
    if (len < 8 || memcmp(p, kMagic, 4) != 0) return false;
    const uint32_t count = be_get32(p + 4);
    if (count > MS_PEOPLE_MAX) return false;
    size_t at = 8;
    std::vector<person> read;
    read.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        person r;
        byte_reader f = byte_reader_over(p + at, len - at);
        if (!f.take(r.id.data(), ID_LEN) || !f.u64(&r.time)) return false;
        at += PERSON_FIXED;
        if (!read_text(p, len, &at, r.name, MS_DISPLAY_NAME_MAX) ||
            !read_text(p, len, &at, r.user_name, MS_USER_NAME_MAX))
            return false;
        r.order = i + 1;
        read.push_back(r);
    }
    if (at != len) return false;
    std::sort(read.begin(), read.end(), [](const person &a, const person &b) { return a.id < b.id; });
    for (size_t i = 1; i < read.size(); i++)
        if (read[i].id == read[i - 1].id) return false;
    t->by_id = std::move(read);
    t->next_order = (uint64_t)count + 1;
    return true;
}

/* A store without the file: what its conversations already say of people. */
void seed(ms_store *s, ms_people *t) {
    for (uint32_t i = 0; i < s->conv_count; i++) {
        const ms_conv &c = s->convs[i];
        for (uint32_t m = 0; m < c.member_count; m++)
            if (c.members[m].name[0])
                copy_cut(take(t, c.members[m].user_id)->name, MS_DISPLAY_NAME_MAX + 1, c.members[m].name);
        if (!c.has_peer_identity || ms_conv_record_kind(&c) != 0) continue;
        if (c.has_peer_profile && c.peer_name[0])
            copy_cut(take(t, c.peer_user_id)->name, MS_DISPLAY_NAME_MAX + 1, c.peer_name);
        char user_name[MS_USER_NAME_MAX + 1];
        if (c.name[0] && username_normalize(c.name, user_name, sizeof user_name) == 1)
            memcpy(take(t, c.peer_user_id)->user_name, user_name, sizeof user_name);
    }
    if (!t->by_id.empty()) t->dirty = true;
}

}  // namespace

int ms_person_note_name(ms_store *s, const user_id &user, const char *name, uint64_t time) {
    if (!s || !name) return -1;
    if (!name[0]) return 0;
    ms_people *t = table_of(s);
    if (!t) return -1;
    try {
        const person *held = find(t, user);
        if (held && held->name[0] && held->time > time) return 0;
        char cut[MS_DISPLAY_NAME_MAX + 1];
        copy_cut(cut, sizeof cut, name);
        person *p = take(t, user);
        p->time = time;
        /* The same name sent again moves its time in memory only: no write
         * for each profile a member announces again. */
        if (strcmp(p->name, cut) == 0) return 0;
        unindex(t, *p);
        memcpy(p->name, cut, sizeof cut);
        index(t, *p);
        t->dirty = true;
        s->conv_changes++; /* what lists people draws again */
        return 1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int ms_person_note_user_name(ms_store *s, const user_id &user, const char *user_name) {
    if (!s || !user_name) return -1;
    char norm[MS_USER_NAME_MAX + 1];
    if (username_normalize(user_name, norm, sizeof norm) != 1) return -1;
    ms_people *t = table_of(s);
    if (!t) return -1;
    try {
        const person *held = find(t, user);
        if (held && strcmp(held->user_name, norm) == 0) return 0;
        person *p = take(t, user);
        unindex(t, *p);
        memcpy(p->user_name, norm, sizeof norm);
        index(t, *p);
        t->dirty = true;
        s->conv_changes++;
        return 1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int ms_person(const ms_store *s, const user_id &user, char *name, size_t name_size, char *user_name,
              size_t user_name_size) {
    if (name && name_size) name[0] = 0;
    if (user_name && user_name_size) user_name[0] = 0;
    if (!s) return -1;
    const ms_people *t = s->people;
    if (!t) return 0;
    const person *p = find(t, user);
    if (!p) return 0;
    if (name && name_size) copy_cut(name, name_size, p->name);
    if (user_name && user_name_size) copy_cut(user_name, user_name_size, p->user_name);
    return 1;
}

int ms_person_name_shared(const ms_store *s, const user_id &user, const char *shown) {
    if (!s || !shown || !s->people) return 0;
    const std::string key = skeleton(shown);
    if (key.empty()) return 0;
    const ms_people *t = s->people;
    auto it = std::lower_bound(t->skeletons.begin(), t->skeletons.end(), key,
                               [](const skeleton_entry &e, const std::string &k) { return e.first < k; });
    for (; it != t->skeletons.end() && it->first == key; ++it)
        if (!user.is(it->second.data())) return 1;
    return 0;
}

void ms_people_load(ms_store *s) {
    if (!s) return;
    ms_people *t = table_of(s);
    char path[MS_FILE_PATH_SIZE];
    if (!t || !people_path(s, path, sizeof path)) return;
    size_t len = 0;
    int status = MS_FILE_OK;
    uint8_t *p = ms_open_file_status(s, path, kAad, strlen(kAad), &len, &status);
    try {
        if (p && !parse(t, p, len)) {
            status = MS_FILE_DAMAGED;
            t->by_id.clear();
        }
        /* Damage is kept aside (the table is then seeded again from the
         * conversations, as for a store that never had one); a file that
         * cannot be moved, or read, is left as it is and the names learnt in
         * this run live in memory only. */
        if (status == MS_FILE_DAMAGED && ms_keep_damaged(path, "the table of people's names") == 0)
            status = MS_FILE_MISSING;
        if (status == MS_FILE_MISSING) seed(s, t);
        rebuild_skeletons(t);
    } catch (const std::bad_alloc &) {
        t->by_id.clear();
        t->skeletons.clear();
    }
    ms_buffer_free(p, len);
    if (status != MS_FILE_OK && status != MS_FILE_MISSING) {
        t->held = true;
        q_log(LOG_WARNING, "message store: %s did not open; names learnt now are not kept", path);
    }
}

int ms_people_flush(ms_store *s) {
    ms_people *t = s ? s->people : nullptr;
    if (!t || !t->dirty || t->held) return 0;
    char path[MS_FILE_PATH_SIZE];
    if (!people_path(s, path, sizeof path)) return -1;
    std::vector<const person *> noted;
    std::vector<uint8_t> out;
    try {
        for (const person &p : t->by_id)
            noted.push_back(&p);
        std::sort(noted.begin(), noted.end(), [](const person *a, const person *b) { return a->order < b->order; });
        out.insert(out.end(), kMagic, kMagic + 4);
        out.resize(8);
        be_put32(out.data() + 4, (uint32_t)noted.size());
        for (const person *p : noted) {
            const size_t at = out.size();
            out.resize(at + PERSON_FIXED);
            byte_writer w = byte_writer_over(out.data() + at, PERSON_FIXED);
            w.put(p->id.data(), ID_LEN);
            w.u64(p->time);
            for (const char *text : {p->name, p->user_name}) {
                const size_t n = strlen(text);
                out.push_back((uint8_t)n);
                out.insert(out.end(), text, text + n);
            }
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    const int rc = ms_seal_file(s, path, kAad, strlen(kAad), out.data(), out.size());
    if (!out.empty()) crypto_wipe(out.data(), out.size());
    if (rc != 0) return -1;
    t->dirty = false;
    return 0;
}

void ms_people_release(ms_store *s) {
    if (!s) return;
    delete s->people;
    s->people = nullptr;
}
