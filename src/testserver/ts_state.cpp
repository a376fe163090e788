/* The test server's state file (format in ts_state.h). */
#include "ts_state.h"

#include <stdlib.h>
#include <string.h>

#include "crypto_core.h"
#include "session_records.h"
#include "store_fs.h"

namespace ts {

namespace {

// Eight separate chars with no terminating zero, so sizeof(MAGIC) is exactly the 8 bytes written
// and compared, and the version follows at offset 8.
constexpr char MAGIC[8] = {'K', 'T', 'S', 'S', 'T', 'A', 'T', 'E'};

// Appends fields to one growing buffer and has no error state. Integers go out big-endian. A byte
// string or text gets a 32-bit length in front, which In::bytes needs to find its end.
class Out {
public:
    void u8(uint8_t v) { b_.push_back(v); }
    void u32(uint32_t v) {
        uint8_t t[4];
        put_be32(t, v);
        b_.insert(b_.end(), t, t + 4);
    }
    void u64(uint64_t v) {
        uint8_t t[8];
        put_be64(t, v);
        b_.insert(b_.end(), t, t + 8);
    }
    // Writes no length, so a reader must know the size some other way. The header's magic and the
    // checksum have fixed sizes, and the body's length stands in the header.
    void raw(const void *p, size_t n) {
        const uint8_t *q = (const uint8_t *)p;
        b_.insert(b_.end(), q, q + n);
    }
    /* No field of the server comes near 4 GiB (blobs stop at 300 MiB). */
    void bytes(const void *p, size_t n) {
        u32((uint32_t)n);
        raw(p, n);
    }
    void bytes(const Bytes &v) { bytes(v.data(), v.size()); }
    void text(const std::string &v) { bytes(v.data(), v.size()); }
    void count(size_t n) { u32((uint32_t)n); }
    // Gives a non-const reference so that state_seal can move the finished buffer out instead of
    // copying it.
    Bytes &data() { return b_; }

private:
    Bytes b_;
};

/* Reads fields; the first failure sticks and every later read yields zeros. */
class In {
public:
    // Keeps pointers into the caller's buffer and copies nothing, so that buffer must outlive the
    // reader.
    In(const uint8_t *p, size_t n, uint32_t version) : p_(p), end_(p + n), version_(version) {}
    int rc() const { return rc_; }
    uint32_t version() const { return version_; }
    bool ok() const { return rc_ == STATE_OK; }
    bool at_end() const { return p_ == end_; }
    // Keeps the first code: the zeros that later reads yield may break other rules, and those
    // follow-on errors must not hide the cause.
    void fail(int rc) {
        if (rc_ == STATE_OK) rc_ = rc;
    }
    // The one place where the position advances, so the bounds check here covers all the field
    // readers. It compares n with the bytes left rather than forming p_ + n, which could point
    // past the buffer.
    const uint8_t *take(size_t n) {
        if (!ok()) return nullptr;
        if ((size_t)(end_ - p_) < n) {
            fail(STATE_BAD_LENGTH);
            return nullptr;
        }
        const uint8_t *q = p_;
        p_ += n;
        return q;
    }
    uint8_t u8() {
        const uint8_t *q = take(1);
        return q ? q[0] : 0;
    }
    // Takes any non-zero byte as true, so 2 reads the same as 1.
    bool flag() { return u8() != 0; }
    uint32_t u32() {
        const uint8_t *q = take(4);
        return q ? be32(q) : 0;
    }
    uint64_t u64() {
        const uint8_t *q = take(8);
        return q ? be64(q) : 0;
    }
    // With a length of 100 and 10 bytes left, take fails before anything is allocated and the
    // result is empty. An empty result can also be a valid field of length 0, so callers tell the
    // two apart by ok().
    Bytes bytes() {
        uint32_t n = u32();
        const uint8_t *q = take(n);
        return q ? Bytes(q, q + n) : Bytes();
    }
    /* A string of exactly n bytes, or of 0 or n bytes when optional. */
    Bytes fixed(size_t n, bool optional = false) {
        Bytes v = bytes();
        if (ok() && v.size() != n && !(optional && v.empty())) fail(STATE_BAD_VALUE);
        return v;
    }
    // The length prefix in the file must equal n, the size of the caller's array. On failure out
    // is not written at all, so its contents count only while ok() holds.
    void fixed_into(uint8_t *out, size_t n) {
        Bytes v = fixed(n);
        if (ok()) memcpy(out, v.data(), n);
    }
    std::string text() {
        Bytes v = bytes();
        return std::string(v.begin(), v.end());
    }
    /* A list count; each entry takes at least min_entry bytes, so a count
     * the remaining bytes cannot hold is refused before anything grows. */
    uint32_t count(size_t min_entry) {
        uint32_t n = u32();
        // The product is taken in 64 bits because it could wrap in 32: a count of 0x40000000 times
        // 8 would become 0 and pass. A min_entry below the real minimum only loosens the check,
        // while one above it would refuse good files.
        if (ok() && (uint64_t)n * min_entry > (uint64_t)(end_ - p_)) {
            fail(STATE_BAD_LENGTH);
            return 0;
        }
        return ok() ? n : 0;
    }

private:
    const uint8_t *p_, *end_;
    uint32_t version_;
    int rc_ = STATE_OK;
};

// Shared by state_seal and state_decode, so both sides hash alike. SHA-512 fills all 64 bytes of
// h, of which the leading STATE_SUM_LEN are kept.
void checksum(const uint8_t *body, size_t n, uint8_t out[STATE_SUM_LEN]) {
    uint8_t h[64];
    if (crypto_sha512(body, n, h) != 0) memset(h, 0, sizeof(h));
    memcpy(out, h, STATE_SUM_LEN);
}

/* ---- the body, section by section; each reader mirrors its writer ---- */

void put_device(Out &o, const Device &d) {
    // The order of these calls is the format, and get_device must read in the same order. A new
    // field needs the same place in both, a higher STATE_VERSION and a version test in the reader,
    // or older files stop loading.
    o.bytes(d.key);
    o.bytes(d.sign);
    o.bytes(d.sig);
    o.bytes(d.id);
    o.u8(d.revoked);
    o.u8(d.has_spk);
    o.bytes(d.spk);
    o.bytes(d.spk_sig);
    o.u32(d.spk_id);
    o.count(d.one_time.size());
    for (const auto &p : d.one_time) {
        o.bytes(p.first);
        o.u32(p.second);
    }
    o.bytes(d.name_box);
    o.u64(d.added);
    o.u64(d.last_seen);
}

// After a failure this returns a partly filled device. The callers look at in.ok() before they
// keep the user it belongs to.
Device get_device(In &in) {
    Device d;
    d.key = in.fixed(32);
    d.sign = in.fixed(32);
    d.sig = in.fixed(64);
    d.id = in.fixed(16);
    d.revoked = in.flag();
    d.has_spk = in.flag();
    // The signed prekey and its signature may be missing only when has_spk is false. Then a length
    // of 0 is accepted beside the full 32 or 64 bytes, but still nothing in between.
    d.spk = in.fixed(32, !d.has_spk);
    d.spk_sig = in.fixed(64, !d.has_spk);
    d.spk_id = in.u32();
    // The 8 bytes are the key's length prefix and the id. A real entry takes 40, as the key must
    // be 32 bytes long.
    for (uint32_t i = 0, n = in.count(8); i < n && in.ok(); i++) {
        Bytes k = in.fixed(32);
        uint32_t id = in.u32();
        d.one_time.push_back({k, id});
    }
    /* Files before version 4 kept no names or times of devices. */
    if (in.version() >= 4) {
        d.name_box = in.bytes();
        d.added = in.u64();
        d.last_seen = in.u64();
        if (in.ok() && d.name_box.size() > CS_DEVICE_NAME_BOX_MAX) in.fail(STATE_BAD_VALUE);
    }
    return d;
}

void put_user(Out &o, const User &u) {
    o.text(u.name);
    o.bytes(u.id);
    o.bytes(u.identity);
    // The array has a fixed size but still gets a length prefix, so fixed_into can refuse a file
    // whose size differs from this build's array.
    o.bytes(u.auth_salt, sizeof(u.auth_salt));
    o.bytes(u.auth_hash, sizeof(u.auth_hash));
    o.bytes(u.escrow_password);
    o.bytes(u.escrow_recovery);
    o.u8(u.role);
    o.u8(u.approved);
    o.u8(u.reset);
    o.count(u.devices.size());
    for (const Device &d : u.devices)
        put_device(o, d);
    o.text(u.email);
    o.text(u.pending_email);
    o.text(u.email_code);
    o.bytes(u.reset_code);
    o.u8(u.share_presence);
    o.u32(u.default_timer);
    o.count(u.backups.size());
    for (const User::Backup &b : u.backups) {
        o.bytes(b.ref);
        o.bytes(b.blob_id);
        o.bytes(b.marker);
        o.u64(b.time);
        o.u64(b.size);
    }
}

User get_user(In &in) {
    User u;
    u.name = in.text();
    u.id = in.fixed(16);
    u.identity = in.fixed(32);
    in.fixed_into(u.auth_salt, sizeof(u.auth_salt));
    in.fixed_into(u.auth_hash, sizeof(u.auth_hash));
    u.escrow_password = in.bytes();
    u.escrow_recovery = in.bytes();
    u.role = in.u8();
    u.approved = in.flag();
    u.reset = in.flag();
    // A loose bound: the four fixed fields at the start of a device take 160 bytes with their
    // prefixes. The count is read once, in the loop's initializer, and in.ok() ends the loop at
    // the first bad device.
    for (uint32_t i = 0, n = in.count(16); i < n && in.ok(); i++)
        u.devices.push_back(get_device(in));
    u.email = in.text();
    u.pending_email = in.text();
    u.email_code = in.text();
    u.reset_code = in.fixed(10, true);
    u.share_presence = in.flag();
    u.default_timer = in.u32();
    // Three length prefixes (12) and two 64-bit numbers (16) make 28. With its fixed strings
    // filled in, a backup takes 81 bytes.
    for (uint32_t i = 0, n = in.count(28); i < n && in.ok(); i++) {
        User::Backup b;
        b.ref = in.fixed(16);
        b.blob_id = in.fixed(16);
        b.marker = in.fixed(21);
        b.time = in.u64();
        b.size = in.u64();
        u.backups.push_back(b);
    }
    // The name becomes the key in the users map, so it cannot be empty, and an account without a
    // device is refused too.
    if (in.ok() && (u.name.empty() || u.devices.empty())) in.fail(STATE_BAD_VALUE);
    return u;
}

// A std::map is walked in key order, so equal maps give the same bytes whatever the order of
// insertion.
void put_box_map(Out &o, const std::map<Bytes, Bytes, BytesLess> &m) {
    o.count(m.size());
    for (const auto &kv : m) {
        o.bytes(kv.first);
        o.bytes(kv.second);
    }
}

void get_box_map(In &in, std::map<Bytes, Bytes, BytesLess> *m) {
    for (uint32_t i = 0, n = in.count(8); i < n && in.ok(); i++) {
        Bytes k = in.fixed(16);
        Bytes v = in.bytes();
        // emplace reports false when the key is already there. A repeated key fails the whole file
        // instead of one box silently winning over the other.
        if (in.ok() && !m->emplace(k, v).second) in.fail(STATE_BAD_VALUE);
    }
}

void put_conv(Out &o, const Conv &cv) {
    o.bytes(cv.id);
    o.u8(cv.kind);
    o.count(cv.members.size());
    for (const Member &mem : cv.members) {
        o.bytes(mem.uid);
        o.u8(mem.role);
        o.u8(mem.muted);
    }
    put_box_map(o, cv.device_box);
    put_box_map(o, cv.member_box);
    o.bytes(cv.history_box);
    o.count(cv.log.size());
    for (const Logged &e : cv.log) {
        o.u64(e.seq);
        o.u64(e.message_id);
        o.u8(e.pair);
        o.bytes(e.sender.b, sizeof(e.sender.b));
        o.bytes(e.device, sizeof(e.device));
        o.bytes(e.bytes);
    }
    o.u64(cv.last_seq);
    o.count(cv.join_requests.size());
    for (const Bytes &r : cv.join_requests)
        o.bytes(r);
    o.u32(cv.timer);
    o.u32(cv.mask);
    o.bytes(cv.title);
    o.bytes(cv.instance);
    o.u8(cv.visibility);
    o.count(cv.left.size());
    for (const Bytes &uid : cv.left)
        o.bytes(uid);
    o.count(cv.removed.size());
    for (const auto &r : cv.removed) {
        o.bytes(r.first);
        o.bytes(r.second);
    }
}

Conv get_conv(In &in) {
    Conv cv;
    cv.id = in.fixed(16);
    cv.kind = in.u8();
    // A length prefix, the role and the muted byte make 6; a full member takes 22 with its 16-byte
    // id.
    for (uint32_t i = 0, n = in.count(6); i < n && in.ok(); i++) {
        Member mem;
        mem.uid = in.fixed(16);
        mem.role = in.u8();
        mem.muted = in.u8();
        cv.members.push_back(mem);
    }
    get_box_map(in, &cv.device_box);
    get_box_map(in, &cv.member_box);
    cv.history_box = in.bytes();
    // The two numbers and the pair byte take 17 bytes and the three length prefixes 12; the other
    // 48 allow for the sender and device arrays.
    for (uint32_t i = 0, n = in.count(77); i < n && in.ok(); i++) {
        Logged e;
        e.seq = in.u64();
        e.message_id = in.u64();
        e.pair = in.flag();
        in.fixed_into(e.sender.b, sizeof(e.sender.b));
        in.fixed_into(e.device, sizeof(e.device));
        e.bytes = in.bytes();
        cv.log.push_back(std::move(e));
    }
    cv.last_seq = in.u64();
    for (uint32_t i = 0, n = in.count(4); i < n && in.ok(); i++)
        cv.join_requests.push_back(in.fixed(16));
    cv.timer = in.u32();
    cv.mask = in.u32();
    cv.title = in.bytes();
    // Either empty or a 16-byte id; put_conv writes the field in both cases, so the fields after
    // it keep their place.
    cv.instance = in.fixed(16, true);
    cv.visibility = in.u8();
    /* A version 1 file predates the leave marks: nobody had left. */
    if (in.version() >= 2)
        for (uint32_t i = 0, n = in.count(4); i < n && in.ok(); i++)
            cv.left.push_back(in.fixed(16));
    /* Before version 5 nobody had been told of a removal. */
    if (in.version() >= 5)
        for (uint32_t i = 0, n = in.count(4); i < n && in.ok(); i++) {
            // Read into a variable first because C++ does not fix the order in which arguments are
            // evaluated. With both in.fixed calls in one argument list, the two ids of the pair
            // could be swapped.
            Bytes uid = in.fixed(16);
            cv.removed.emplace_back(std::move(uid), in.fixed(16));
        }
    return cv;
}

// The id is the map key and not part of Blob, so it is passed in and written first. decode_body
// reads these fields itself, so a change here must be made there.
void put_blob(Out &o, const Bytes &id, const Blob &b) {
    o.bytes(id);
    o.bytes(b.data);
    o.u64(b.total);
    o.u8(b.complete);
    o.text(b.owner);
}

// Also read inline by decode_body, in this order: kind, version, manifest, signature, then the
// files as pairs of name and data.
void put_pack(Out &o, uint8_t kind, const Pack &p) {
    o.u8(kind);
    o.u32(p.version);
    o.text(p.manifest);
    o.bytes(p.sig);
    o.count(p.files.size());
    for (const auto &f : p.files) {
        o.text(f.first);
        o.bytes(f.second);
    }
}

// Writes the id as well, but get_instance does not read it: decode_body takes the id first and
// then calls get_instance for the rest.
void put_instance(Out &o, const Bytes &id, const Instance &in) {
    o.bytes(id);
    o.count(in.members.size());
    for (const auto &mem : in.members) {
        o.bytes(mem.first);
        o.u8(mem.second);
    }
    o.bytes(in.image);
    o.count(in.invites.size());
    for (const Instance::Invite &inv : in.invites) {
        o.bytes(inv.key);
        o.u64(inv.expiry);
        o.u32(inv.limit);
        o.u32(inv.used);
        o.bytes(inv.creator);
    }
}

Instance get_instance(In &in) {
    Instance st;
    for (uint32_t i = 0, n = in.count(5); i < n && in.ok(); i++) {
        Bytes uid = in.fixed(16);
        uint8_t role = in.u8();
        st.members.push_back({uid, role});
    }
    st.image = in.bytes();
    // 24 is the two length prefixes (8), the expiry (8) and the two 32-bit numbers (8).
    for (uint32_t i = 0, n = in.count(24); i < n && in.ok(); i++) {
        Instance::Invite inv;
        inv.key = in.fixed(32);
        inv.expiry = in.u64();
        inv.limit = in.u32();
        inv.used = in.u32();
        inv.creator = in.fixed(16);
        st.invites.push_back(inv);
    }
    return st;
}

/* Everything the body holds, decoded apart from the server so that a
 * failure leaves the server untouched. */
struct Decoded {
    std::map<std::string, User> users;
    std::map<Bytes, Conv, BytesLess> convs;
    std::map<Bytes, Blob, BytesLess> blobs;
    std::map<uint8_t, Pack> packs;
    std::map<Bytes, Instance, BytesLess> instances;
    Bytes directory;
    std::set<Bytes, BytesLess> deleted_convs;
};

// Reads the sections in the order state_encode writes them. After a failure count gives 0 and the
// loops do not run, so control falls through to the end and the first error is returned. What d
// then holds is incomplete and must be dropped.
int decode_body(const uint8_t *p, size_t n, uint32_t version, Decoded *d) {
    In in(p, n, version);
    /* The smallest encodings of one entry of each list bound its count. */
    for (uint32_t i = 0, c = in.count(200); i < c && in.ok(); i++) {
        User u = get_user(in);
        // The key is built from u.name before u is moved into the value, since a pair initializes
        // first before second. The map key therefore always equals the name in the record.
        if (in.ok() && !d->users.emplace(u.name, std::move(u)).second) in.fail(STATE_BAD_VALUE);
    }
    // With all its lists and optional strings empty, a version 1 conversation still takes 70
    // bytes.
    for (uint32_t i = 0, c = in.count(60); i < c && in.ok(); i++) {
        Conv cv = get_conv(in);
        if (in.ok() && !d->convs.emplace(cv.id, std::move(cv)).second) in.fail(STATE_BAD_VALUE);
    }
    for (uint32_t i = 0, c = in.count(33); i < c && in.ok(); i++) {
        Bytes id = in.fixed(16);
        Blob b;
        b.data = in.bytes();
        b.total = in.u64();
        b.complete = in.flag();
        b.owner = in.text();
        // A blob may be saved while only part of it has arrived, so fewer bytes than total are
        // fine: 10 of 100 passes, 101 of 100 is refused.
        if (in.ok() && b.data.size() > b.total) in.fail(STATE_BAD_VALUE);
        if (in.ok() && !d->blobs.emplace(id, std::move(b)).second) in.fail(STATE_BAD_VALUE);
    }
    // Exactly an empty pack: the kind (1), the version (4), two length prefixes (8) and the file
    // count (4).
    for (uint32_t i = 0, c = in.count(17); i < c && in.ok(); i++) {
        uint8_t kind = in.u8();
        Pack pk;
        pk.version = in.u32();
        pk.manifest = in.text();
        pk.sig = in.bytes();
        for (uint32_t j = 0, f = in.count(8); j < f && in.ok(); j++) {
            std::string name = in.text();
            Bytes data = in.bytes();
            if (in.ok() && !pk.files.emplace(name, std::move(data)).second) in.fail(STATE_BAD_VALUE);
        }
        if (in.ok() && !d->packs.emplace(kind, std::move(pk)).second) in.fail(STATE_BAD_VALUE);
    }
    for (uint32_t i = 0, c = in.count(28); i < c && in.ok(); i++) {
        Bytes id = in.fixed(16);
        Instance st = get_instance(in);
        if (in.ok() && !d->instances.emplace(id, std::move(st)).second) in.fail(STATE_BAD_VALUE);
    }
    d->directory = in.bytes();
    /* Files before version 3 kept no deletions for everyone. */
    if (in.version() >= 3)
        for (uint32_t i = 0, c = in.count(4); i < c && in.ok(); i++) {
            Bytes id = in.fixed(16);
            if (in.ok() && !d->deleted_convs.insert(std::move(id)).second) in.fail(STATE_BAD_VALUE);
        }
    // Bytes left over mean that the body and the fields read from it disagree, so the file is
    // refused rather than loaded in part.
    if (in.ok() && !in.at_end()) in.fail(STATE_BAD_LENGTH);
    return in.rc();
}

}  // namespace

// The results are string literals: they stay valid for the whole run and must not be freed.
const char *state_result_text(int rc) {
    switch (rc) {
        case STATE_OK:
            return "loaded";
        case STATE_MISSING:
            return "no state file";
        case STATE_IO:
            return "cannot be read or written";
        case STATE_TRUNCATED:
            return "is truncated";
        case STATE_BAD_MAGIC:
            return "is not a state file of the test server";
        case STATE_BAD_VERSION:
            return "was written in another version of the state format";
        case STATE_BAD_LENGTH:
            return "has a length that does not match its data";
        case STATE_BAD_CHECKSUM:
            return "is corrupt (its checksum does not match)";
        case STATE_TOO_BIG:
            return "is larger than the 4 GiB a state file may hold";
        case STATE_BAD_VALUE:
            return "holds a field of the wrong size or a repeated name";
        default:
            return "unknown result";
    }
}

// Does not look inside the body. A body of 100 bytes gives a file of 152: 20 of header (8 + 4 +
// 8), the body and 32 of checksum.
Bytes state_seal(const Bytes &body) {
    Out o;
    o.raw(MAGIC, sizeof(MAGIC));
    o.u32(STATE_VERSION);
    o.u64(body.size());
    o.raw(body.data(), body.size());
    uint8_t sum[STATE_SUM_LEN];
    checksum(body.data(), body.size(), sum);
    o.raw(sum, sizeof(sum));
    // data() returns an lvalue reference, so without the move the whole file would be copied here.
    return std::move(o.data());
}

// Users and conversations carry their map key inside the record, while blobs, packs and instances
// have it passed to the writer. Each count is written ahead of its entries, so a container that
// changed in between would make the file unreadable.
Bytes state_encode(const Server::Impl &m) {
    Out o;
    o.count(m.users.size());
    for (const auto &kv : m.users)
        put_user(o, kv.second);
    o.count(m.convs.size());
    for (const auto &kv : m.convs)
        put_conv(o, kv.second);
    o.count(m.blobs.size());
    for (const auto &kv : m.blobs)
        put_blob(o, kv.first, kv.second);
    o.count(m.packs.size());
    for (const auto &kv : m.packs)
        put_pack(o, kv.first, kv.second);
    o.count(m.instances.size());
    for (const auto &kv : m.instances)
        put_instance(o, kv.first, kv.second);
    o.bytes(m.directory);
    o.count(m.deleted_convs.size());
    for (const Bytes &id : m.deleted_convs)
        o.bytes(id);
    return state_seal(o.data());
}

int state_decode(const uint8_t *bytes, size_t length, Server::Impl *m) {
    if (!m || (!bytes && length)) return STATE_IO;
    // The three bytes "KTS" are a truncated file, "KTX" a bad magic. Testing length first keeps
    // memcmp away from a null pointer when there are no bytes.
    if (length < sizeof(MAGIC)) {
        /* A file cut inside its magic is truncated only when what is there agrees. */
        return length && memcmp(bytes, MAGIC, length) != 0 ? STATE_BAD_MAGIC : STATE_TRUNCATED;
    }
    if (memcmp(bytes, MAGIC, sizeof(MAGIC)) != 0) return STATE_BAD_MAGIC;
    if (length < STATE_HEADER_LEN) return STATE_TRUNCATED;
    const uint32_t version = be32(bytes + 8);
    if (version < STATE_OLDEST_VERSION || version > STATE_VERSION) return STATE_BAD_VERSION;
    uint64_t body_len = be64(bytes + 12);
    uint64_t have = length - STATE_HEADER_LEN;
    // Must come before the sums below: a body_len of 2^64 - 1 plus 32 would wrap to 31 and slip
    // past the truncation test.
    if (body_len > STATE_MAX_BYTES) return STATE_BAD_LENGTH;
    // For a body of 100 bytes exactly 132 must follow the header: 131 is truncated, 133 a bad
    // length.
    if (have < body_len + STATE_SUM_LEN) return STATE_TRUNCATED;
    if (have > body_len + STATE_SUM_LEN) return STATE_BAD_LENGTH;
    const uint8_t *body = bytes + STATE_HEADER_LEN;
    uint8_t sum[STATE_SUM_LEN];
    checksum(body, (size_t)body_len, sum);
    // Checked before decoding, so damage to the body is reported as corruption and not as some odd
    // field value.
    if (crypto_equal(sum, body + body_len, STATE_SUM_LEN) != 1) return STATE_BAD_CHECKSUM;
    Decoded d;
    int rc = decode_body(body, (size_t)body_len, version, &d);
    if (rc != STATE_OK) return rc;
    // Nothing from here on returns an error, which is what makes the replacement all or nothing.
    // Members of m that are not named here keep their values.
    m->users = std::move(d.users);
    m->convs = std::move(d.convs);
    m->blobs = std::move(d.blobs);
    m->packs = std::move(d.packs);
    m->instances = std::move(d.instances);
    m->directory = std::move(d.directory);
    // For files of versions 1 and 2 the decoded set is empty, so ids that m held before are
    // dropped here too.
    m->deleted_convs = std::move(d.deleted_convs);
    return STATE_OK;
}

std::string state_path(const std::string &dir) { return dir + "/" + STATE_FILE_NAME; }

int state_read(const std::string &dir, Bytes *out) {
    if (!out) return STATE_IO;
    // Cleared first so that a failed read leaves out empty and not with older contents.
    out->clear();
    unsigned char *buf = nullptr;
    size_t len = 0;
    int rc = store_read_whole(state_path(dir).c_str(), (size_t)STATE_MAX_BYTES, &buf, &len);
    if (rc == STORE_READ_MISSING) return STATE_MISSING;
    if (rc == STORE_READ_TOO_BIG) return STATE_TOO_BIG;
    if (rc != STORE_READ_OK) return STATE_IO;
    // Copies the bytes, so the buffer from store_read_whole can be freed right after. The contents
    // are not checked here; that is the work of state_decode.
    out->assign(buf, buf + len);
    free(buf);
    return STATE_OK;
}

int state_write(const std::string &dir, const Bytes &file) {
    return store_write_replace(state_path(dir).c_str(), file.data(), file.size()) == 0 ? STATE_OK : STATE_IO;
}

}  // namespace ts
