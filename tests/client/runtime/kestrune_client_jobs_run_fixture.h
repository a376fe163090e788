/* Signed-in clients on the protocol test server for the run-loop tests of
 * the transfer job and the history search: Alice and Bob with groups made by
 * Alice, and readers of the job and the stores. */
#pragma once

#include <array>

#include "content_codec.h"
#include "kestrune_client_fixture.h"
#include "kestrune_client_jobs.h"
#include "wire_frames.h"

namespace {

class ClientJobsRun : public ClientTest {
protected:
    /* Frames 6 of the user's connections for the name. */
    size_t lookups(const std::string &by, const std::string &name) {
        size_t n = 0;
        for (const ts::Received &r : server.received(WIRE_FRAME_LOOKUP_USER)) {
            const ts::Item *it = r.frame.find(1);
            if (r.user == by && it && std::string(it->value.begin(), it->value.end()) == name) n++;
        }
        return n;
    }
    /* The device keys of a user's first key file. */
    device_keys *keys_of(const std::string &key_file) {
        device_keys *k = devkeys_new();
        EXPECT_EQ(devkeys_load(key_file.c_str(), "correct horse", k), 0);
        return k;
    }
    /* Alice (a) and Bob (b) signed in, with `count` groups of the two made
     * by Alice; each has arrived at Bob. */
    kestrune_client *a = nullptr, *b = nullptr;
    std::vector<std::array<uint8_t, 16>> convs;
    void two_users(size_t count) {
        b = signed_in("bob");
        ASSERT_NE(b, nullptr);
        a = signed_in("alice");
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(kestrune_client_post_lookup(a, "bob", 0), 0);
        ASSERT_TRUE(server.wait_for([&] { return lookups("alice", "bob") >= 1; }, 10000));
        device_keys *ka = keys_of(paths[1]->key), *kb = keys_of(paths[0]->key);
        const kestrune_client_status sa = status(a), sb = status(b);
        for (size_t i = 0; i < count; i++) {
            std::array<uint8_t, 16> conv;
            uint8_t key[32];
            ASSERT_EQ(crypto_random_bytes(conv.data(), 16), 0);
            ASSERT_EQ(crypto_random_key(key), 0);
            kestrune_client_cmd *create = command(KC_CMD_CREATE_GROUP);
            memcpy(create->conv, conv.data(), 16);
            memcpy(create->key, key, 32);
            create->members = (kestrune_member_entry *)calloc(2, sizeof(kestrune_member_entry));
            create->members[0] = member(sa.user_id.b, ka);
            create->members[1] = member(sb.user_id.b, kb);
            create->member_count = 2;
            while (kestrune_client_command_push(a, create) != 0) /* a full queue drains */
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            convs.push_back(conv);
        }
        devkeys_free(ka);
        devkeys_free(kb);
        ASSERT_TRUE(
            eventually([&] { return locked(b, [&] { return ms_conv_count(b->config.store); }) == count; }, 30000));
    }
    size_t msg_count(kestrune_client *c, const uint8_t conv[16]) {
        return locked(c, [&] { return (size_t)ms_conv_msg_count(c->config.store, conv); });
    }
    void send_text(kestrune_client *c, const uint8_t conv[16], const std::string &text) {
        ASSERT_EQ(kestrune_client_command_push(c, text_command(KC_CMD_SEND_TEXT, conv, text.c_str())), 0);
    }
    struct Job {
        int busy = 0, done = 0, success = 0;
    };
    static Job job(kestrune_client *c) {
        Job j;
        EXPECT_EQ(kestrune_client_transfer_status(c, &j.busy, &j.done, &j.success), 0);
        return j;
    }
    static std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
        std::vector<uint8_t> v(n);
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < n; i++) {
            x = x * 1103515245u + 12345u;
            v[i] = (uint8_t)(x >> 24);
        }
        return v;
    }
    /* The bytes the server holds so far for its only blob. */
    size_t stored_bytes() {
        std::vector<ts::Bytes> ids = server.blob_ids();
        return ids.size() == 1 ? server.blob(ids[0]).size() : 0;
    }
};

}  // namespace
