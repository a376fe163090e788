/* Helpers for the message store tests: device keys with a chosen identity
 * seed, a conversation's members with their devices, a store in a temporary
 * directory, and message views. */
#pragma once

#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "device_keys.h"
#include "ids.h"
#include "msg_members.h"
#include "msg_store.h"
#include "test_support.h"

namespace msgtest {

/* Device keys whose identity seed is 32 bytes of value seed. */
inline device_keys *keys_with_seed(uint8_t seed) {
    device_keys *dk = devkeys_new();
    if (dk) memset(dk->identity_seed, seed, 32);
    return dk;
}

inline void id_of(uint8_t out[16], uint8_t v) { memset(out, v, 16); }

/* 16 bytes of value v (a conversation or sender id), valid for the whole run. */
inline uint8_t *id(uint8_t v) {
    static uint8_t ids[256][16];
    id_of(ids[v], v);
    return ids[v];
}

/* The same 16 bytes as a typed id, for the functions that take one. */
inline conv_id cid(uint8_t v) { return conv_id::from(id(v)); }
inline user_id uid(uint8_t v) { return user_id::from(id(v)); }
inline device_id did(uint8_t v) { return device_id::from(id(v)); }

/* A member of a conversation: the user id and the keys of its one device. */
struct listed_member {
    const uint8_t *user;
    const device_keys *keys;
};

/* Lists the users and their devices as the conversation's members in the
 * store, as the conversation's information from the server would: an
 * envelope over a pair opens only from a device listed for its sender.
 * 0, or -1 when the store refused a part. */
inline int list_members(ms_store *st, const uint8_t conv[16], std::initializer_list<listed_member> members) {
    const size_t n = members.size();
    std::vector<uint8_t> ids, identities, boxes(32 * n, 0), roles(n, 0);
    for (const listed_member &m : members) {
        ids.insert(ids.end(), m.user, m.user + 16);
        identities.insert(identities.end(), m.keys->identity_pub, m.keys->identity_pub + 32);
    }
    if (ms_conv_set_members(st, conv, ids.data(), identities.data(), boxes.data(), roles.data(), n) < 0) return -1;
    for (const listed_member &m : members)
        if (ms_conv_member_set_devices(st, conv, m.user, m.keys->dh_pub, m.keys->sign_pub, m.keys->identity_sig, 1) < 0)
            return -1;
    return 0;
}

/* A store directory in a temporary directory, opened with seed 1. */
struct StoreDir {
    testsupport::TempDir tmp;
    std::string path = tmp.path() + "/msgstore";
    device_keys *keys = keys_with_seed(1);
    ms_store *s = NULL;
    StoreDir() { s = ms_open(path.c_str(), keys); }
    ~StoreDir() {
        ms_close(s);
        devkeys_free(keys);
    }
    void reopen() {
        ms_close(s);
        s = ms_open(path.c_str(), keys);
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string msgs_file(uint8_t conv) const { return file("m_" + hexpairs(conv) + ".dat"); }
    std::string archive_file(uint8_t conv) const { return file("a_" + hexpairs(conv) + ".dat"); }
    static std::string hexpairs(uint8_t v) {
        std::string h;
        for (int i = 0; i < 16; i++) {
            h += "0123456789abcdef"[v >> 4];
            h += "0123456789abcdef"[v & 15];
        }
        return h;
    }
};

/* A view of one message in conversation conv (16 bytes of that value). */
inline ms_msg_view view(uint8_t conv, uint8_t sender, uint64_t msg_id, uint64_t order_time, uint8_t type = 1,
                        const std::string &text = "hi") {
    ms_msg_view v;
    memset(&v, 0, sizeof(v));
    id_of(v.conv_id.b, conv);
    id_of(v.sender.b, sender);
    v.msg_id = msg_id;
    v.sender_time = 1700000000000ull + msg_id;
    v.order_time = order_time;
    v.type = type;
    /* A longer text keeps its length so that the refusal can be seen. */
    size_t n = text.size() > MS_TEXT_MAX ? MS_TEXT_MAX : text.size();
    memcpy(v.text, text.data(), n);
    v.text_len = text.size();
    return v;
}

/* A conversation's journal file in d. */
inline std::string journal_of(const StoreDir &d, uint8_t conv) {
    return d.file("j_" + StoreDir::hexpairs(conv) + ".dat");
}

/* The ids and texts of the window, oldest first, as "id:text". */
inline std::vector<std::string> window(ms_store *s, uint8_t conv) {
    std::vector<std::string> out;
    ms_msg_view v;
    for (uint32_t i = 0; i < ms_conv_msg_count(s, id(conv)); i++)
        if (ms_msg_at(s, id(conv), i, &v) == 0) out.push_back(std::to_string(v.msg_id) + ":" + v.text);
    return out;
}

/* Message msg_id of conversation 1 from sender 2, "text <id>". */
inline ms_msg_view text_view(uint64_t msg_id) {
    return view(1, 2, msg_id, 100 + msg_id, 1, "text " + std::to_string(msg_id));
}

/* What window() gives for the texts first..last. */
inline std::vector<std::string> expected(uint64_t first, uint64_t last) {
    std::vector<std::string> out;
    for (uint64_t m = first; m <= last; m++)
        out.push_back(std::to_string(m) + ":text " + std::to_string(m));
    return out;
}

}  // namespace msgtest
