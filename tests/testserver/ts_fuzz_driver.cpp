/*
 * Drives the server's message handling with arbitrary bytes, using in-memory state and no sockets.
 * Each run builds a small fixed world of users, a conversation, a blob and a pack, then attaches
 * four connections already past their handshake. The input is cut into chunks that are handed to
 * chosen connections, so one input can interleave several clients. The state is local to the call
 * and filled with constants, so nothing carries over between runs.
 */
#include <string.h>

#include "test_server_internal.h"

namespace ts {

static Bytes fill(size_t n, uint8_t v) { return Bytes(n, v); }

// Fields get neighbouring fill values so that they differ within a device: v = 0x20 gives key
// bytes 0x20, sign bytes 0x21 and one-time keys of 0x26 to 0x29 with ids 1 to 4.
static Device device(uint8_t v) {
    Device d;
    d.key = fill(32, v);
    d.sign = fill(32, (uint8_t)(v + 1));
    d.sig = fill(64, (uint8_t)(v + 2));
    d.id = fill(16, (uint8_t)(v + 3));
    d.has_spk = true;
    d.spk = fill(32, (uint8_t)(v + 4));
    d.spk_sig = fill(64, (uint8_t)(v + 5));
    d.spk_id = v;
    for (uint32_t i = 1; i <= 4; i++)
        d.one_time.push_back({fill(32, (uint8_t)(v + 5 + i)), i});
    return d;
}

static User user(const std::string &name, uint8_t v, int devices) {
    User u;
    u.name = name;
    u.id = fill(16, v);
    u.identity = fill(32, (uint8_t)(v + 1));
    memset(u.auth_salt, v, sizeof(u.auth_salt));
    memset(u.auth_hash, v, sizeof(u.auth_hash));
    u.escrow_password = fill(82, v);
    // Devices are spaced 16 apart to keep their fill values from overlapping: alice, built from
    // 0x10, gets devices from 0x20 and 0x30.
    for (int i = 0; i < devices; i++)
        u.devices.push_back(device((uint8_t)(v + 16 * (i + 1))));
    return u;
}

void fuzz_streams(const uint8_t *data, size_t size) {
    Server::Impl m;
    m.opt.record_received = true;
    m.opt.max_output = 8u << 20;
    memset(m.seed, 7, sizeof(m.seed));
    memset(m.pub, 8, sizeof(m.pub));
    m.users["alice"] = user("alice", 0x10, 2);
    m.users["bob"] = user("bob", 0x80, 1);
    m.users["alice"].role = ROLE_ADMIN;
    Conv cv;
    cv.id = fill(16, 0x42);
    for (const char *n : {"alice", "bob"}) {
        Member mem;
        mem.uid = m.users[n].id;
        cv.members.push_back(mem);
    }
    Logged l;
    l.seq = 5;
    memcpy(l.sender.b, m.users["alice"].id.data(), 16);
    // Matches the key of alice's first device, so the logged message has a sender device that
    // exists.
    memset(l.device, 0x20, 32);
    l.bytes = fill(100, 1);
    cv.log.push_back(l);
    // Must agree with the seq of the last log entry above.
    cv.last_seq = 5;
    m.convs[cv.id] = cv;
    Blob b;
    b.data = fill(70000, 3);
    b.total = b.data.size();
    b.complete = true;
    b.owner = "alice";
    m.blobs[fill(16, 9)] = b;
    Pack p;
    p.version = 2;
    p.manifest = "m";
    p.sig = fill(64, 1);
    p.files["a"] = fill(70000, 4);
    m.packs[0] = p;

    uint64_t ids[4];
    // Two devices of alice, one of bob, and a connection with no user and device index -1, which
    // reaches the paths for a client not signed in.
    const char *who[4] = {"alice", "alice", "bob", ""};
    int devs[4] = {0, 1, 0, -1};
    for (int i = 0; i < 4; i++) {
        Conn c;
        c.id = (uint64_t)(i + 1);
        c.hs_done = true;
        c.user = who[i];
        c.dev = devs[i];
        ids[i] = c.id;
        m.conns.emplace(c.id, std::move(c));
    }
    size_t pos = 0;
    // Each chunk has a 3-byte head: a connection selector and a big-endian length. For example 06
    // 00 05 picks index 2, bob, and passes on 5 bytes.
    while (size - pos >= 3) {
        auto it = m.conns.find(ids[data[pos] % 4]);
        size_t n = ((size_t)data[pos + 1] << 8) | data[pos + 2];
        pos += 3;
        // Trimming to what is left keeps pos at or below size, so the unsigned subtraction in the
        // loop condition cannot wrap.
        if (n > size - pos) n = size - pos;
        if (it != m.conns.end() && !it->second.dead) m.consume(it->second, data + pos, n);
        pos += n;
        for (auto &kv : m.conns) {
            Conn &c = kv.second;
            if (c.out.size() > (1u << 20)) c.out.clear(); /* nothing writes them out here */
            // No event loop runs here, so active downloads are pushed along by hand after every
            // chunk, on all connections.
            if (c.down_active) m.stream_download(c);
        }
    }
}

}  // namespace ts
