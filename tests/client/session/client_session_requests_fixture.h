/* Real signed-in clients against the protocol test server, for the request
 * and content tests: each client has its own device keys, message store and
 * session, and the first one registered moderates the whole server. */
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account_keys.h"
#include "client_session.h"
#include "client_session_requests.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "key_costs.h"
#include "msg_conv.h"
#include "msg_members.h"
#include "msg_store.h"
#include "test_server_gtest.h"
#include "wire_frames.h"

namespace kt {

using namespace ts;

// Steady-clock milliseconds: only differences count, and a change of the system time cannot
// shorten or stretch a wait.
inline uint64_t real_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One client and what it owns. The destructor releases in the reverse order of set-up: the session
// was given the store, the keys and auth, and the store was opened with the keys. A half-built
// client is destroyed the same way, with the pointers not yet set still null.
struct Client {
    std::string name, password = "pw", store_dir;
    device_keys *keys = nullptr;
    ms_store *store = nullptr;
    cs_session *s = nullptr;
    // Derived from password and name. params() hands over both password and auth, so a test that
    // changes the password must derive auth again before sign_in().
    uint8_t auth[32] = {0};
    ~Client() {
        kestrune_cs_free(s);
        ms_close(store);
        devkeys_free(keys);
        crypto_wipe(auth, sizeof(auth));
    }
    Bytes id() const { return bytes_of(kestrune_cs_user_id(s), 16); }
};

class SessionClients : public ServerTest {
protected:
    // A member, so it is constructed before SetUp and destroyed after TearDown, and spans every
    // key derivation of a test.
    testsupport::CheapPasswords cheap_passwords;
    std::string dir, pin, port;
    // Held by pointer so that the Client addresses client() returns stay valid when the vector
    // grows.
    std::vector<std::unique_ptr<Client>> clients;

    void SetUp() override {
        ServerTest::SetUp();
        // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/kestrune-req-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        pin = dir + "/server.pin";
        port = std::to_string(server.port());
    }
    void TearDown() override {
        // The clients go first: their stores lie below dir and their sessions are connected to the
        // server, so both are closed before the directory is removed and the server is torn down.
        clients.clear();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
        ServerTest::TearDown();
    }
    kestrune_cs_params params(Client &c) {
        // Zeroed first, so account creation and the slow hooks stay off unless the caller sets
        // them. The strings and buffers are borrowed from the fixture and the client, which must
        // outlive the use of p.
        kestrune_cs_params p{};
        p.host = "127.0.0.1";
        p.port = port.c_str();
        p.user_name = c.name.c_str();
        p.password = c.password.c_str();
        p.keys = c.keys;
        p.pin_file = pin.c_str();
        p.store = c.store;
        p.auth_key = c.auth;
        return p;
    }
    /* Steps the sessions until pred holds (true) or the time is up (false). */
    template <class P>
    bool step(std::initializer_list<cs_session *> ss, P pred, int timeout_ms = 10000) {
        uint64_t end = real_ms() + (uint64_t)timeout_ms;
        while (real_ms() < end) {
            // Tested before stepping, so a condition that already holds returns without touching a
            // session. It is not tested again once the time is up.
            if (pred()) return true;
            for (cs_session *x : ss)
                kestrune_cs_step(x);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
    /* Steps every client's session. */
    template <class P>
    bool step_all(P pred, int timeout_ms = 10000) {
        uint64_t end = real_ms() + (uint64_t)timeout_ms;
        while (real_ms() < end) {
            if (pred()) return true;
            // A client whose session a test has freed and set to null is passed over.
            for (auto &c : clients)
                if (c->s) kestrune_cs_step(c->s);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
    void settle(int ms) {
        // The predicate never holds, so this steps for the whole time; tests use it to let answers
        // or unwanted frames arrive.
        step_all([] { return false; }, ms);
    }
    /* Signs the client in again with a fresh session (its store stays). */
    bool sign_in(Client &c) {
        // The old session goes before the new one opens; on the first sign-in it is still null.
        kestrune_cs_free(c.s);
        kestrune_cs_params p = params(c);
        c.s = kestrune_cs_new(&p);
        // A final state ends the wait too, so a refused sign-in returns false at once instead of
        // after ten seconds.
        return c.s &&
               step({c.s},
                    [&] {
                        return kestrune_cs_is_final(kestrune_cs_state(c.s)) ||
                               kestrune_cs_state(c.s) == CS_STATE_SIGNED_IN;
                    }) &&
               kestrune_cs_state(c.s) == CS_STATE_SIGNED_IN;
    }
    /* A registered client, signed in, with its prekeys published; NULL on failure. */
    Client *client(const std::string &name) {
        auto c = std::make_unique<Client>();
        c->name = name;
        c->keys = devkeys_new();
        if (!c->keys || devkeys_generate(nullptr, c->keys) != 0 ||
            crypto_password_key(c->password.c_str(), name.c_str(), c->auth) != 0)
            return nullptr;
        kestrune_cs_params p = params(*c);
        // Registration takes a session of its own that ends in CS_STATE_CREATED; sign_in() then
        // opens a second one without this flag.
        p.create_account = 1;
        cs_session *r = kestrune_cs_new(&p);
        if (!r) return nullptr;
        // The result is not needed: after a timeout the state is not CS_STATE_CREATED, and the
        // check below fails.
        step({r}, [&] { return kestrune_cs_is_final(kestrune_cs_state(r)); });
        uint32_t created = kestrune_cs_state(r);
        kestrune_cs_free(r);
        if (created != CS_STATE_CREATED) return nullptr;
        c->store_dir = dir + "/" + name;
        c->store = ms_open(c->store_dir.c_str(), c->keys);
        // Counted before the upload because earlier clients have uploaded too: for the second
        // client the wait is for 2 > 1.
        size_t uploads = server.received_count(WIRE_FRAME_UPLOAD_PREKEYS);
        if (!c->store || !sign_in(*c) || kestrune_cs_upload_prekeys(c->s) != 0 ||
            !step({c->s}, [&] { return server.received_count(WIRE_FRAME_UPLOAD_PREKEYS) > uploads; }))
            return nullptr;
        clients.push_back(std::move(c));
        return clients.back().get();
    }
    /* The client's entry in a key distribution, with its one device. */
    static kestrune_member_entry member(const Client &c) {
        kestrune_member_entry m;
        // Clears the unused device slots as well.
        memset(&m, 0, sizeof(m));
        // The id comes from the session, so the client must have signed in.
        memcpy(m.user_id.b, kestrune_cs_user_id(c.s), 16);
        memcpy(m.key, c.keys->dh_pub, 32);
        m.device_count = 1;
        memcpy(m.devices[0][0], c.keys->dh_pub, 32);
        memcpy(m.devices[0][1], c.keys->sign_pub, 32);
        return m;
    }
    /* A conversation created by the first client with every client listed;
     * true once each has its key and member list. */
    bool conversation(const Bytes &conv, const Bytes &key, std::initializer_list<Client *> members) {
        std::vector<kestrune_member_entry> m;
        for (Client *c : members)
            m.push_back(member(*c));
        // The first listed client creates, so the list must not be empty.
        Client *creator = *members.begin();
        if (kestrune_cs_create_conv(creator->s, conv.data(), key.data(), m.data(), m.size()) != 0) return false;
        // Each member learns the key through its own session, so all of them are stepped, not just
        // the creator.
        return step_all([&] {
            for (Client *c : members) {
                uint8_t have[32];
                if (ms_conv_key(c->store, conv.data(), have) != 1 || memcmp(have, key.data(), 32) != 0 ||
                    ms_conv_member_count(c->store, conv.data()) != m.size())
                    return false;
            }
            return true;
        });
    }
};

}  // namespace kt
