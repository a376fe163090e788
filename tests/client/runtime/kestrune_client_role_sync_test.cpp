/* Membership by role against the protocol test server: the accounts that
 * hold a chosen role are counted and listed for adding, a member who holds
 * none of them is removed by a new key, one a call, and the server's member
 * list follows. */
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <set>

#include "client_member_entry.h"
#include "kestrune_client_api.h"
#include "kestrune_client_events.h"
#include "kestrune_client_fixture.h"
#include "kestrune_client_jobs.h"
#include "msg_members.h"
#include "wire_frames.h"

namespace {

const uint32_t kModerators = 1u << 2;

class ClientRoleSync : public ClientTest {
protected:
    kestrune_client *admin = nullptr;
    std::map<std::string, kestrune_client *> users;
    /* The admin's events taken and not yet claimed by a wait. */
    std::vector<kc_event> taken;

    void TearDown() override {
        for (kc_event &e : taken)
            kc_event_release(&e);
        ClientTest::TearDown();
    }
    /* Waits for the admin's event of that kind answering request (0: one
     * nobody asked for) and moves it into out (the caller releases it);
     * events before it stay taken. */
    bool answer(uint64_t request, uint32_t kind, kc_event *out) {
        return eventually([&] {
            kc_event e;
            while (kestrune_client_take_event(admin, &e))
                taken.push_back(e);
            for (size_t i = 0; i < taken.size(); i++)
                if (taken[i].request == request && taken[i].kind == kind) {
                    *out = taken[i];
                    taken.erase(taken.begin() + (long)i);
                    return true;
                }
            return false;
        });
    }
    /* The account list answering the admin's request, by name. */
    std::map<std::string, kestrune_account_entry> listed(uint64_t request, int32_t *result = nullptr,
                                                         uint8_t *kind = nullptr) {
        std::map<std::string, kestrune_account_entry> out;
        kc_event e;
        EXPECT_TRUE(answer(request, KC_EVENT_ACCOUNTS, &e)) << "request " << request;
        if (result) *result = e.result;
        if (kind) *kind = e.subject[0];
        for (size_t i = 0; i < e.count; i++) {
            const kestrune_account_entry &a = ((const kestrune_account_entry *)e.data)[i];
            out[a.name] = a;
        }
        kc_event_release(&e);
        return out;
    }

    void SetUp() override {
        ClientTest::SetUp();
        /* The first account is the server's admin. */
        for (const char *name : {"alice", "bob", "carol", "dave", "erin", "frank"})
            users[name] = signed_in(name);
        admin = users["alice"];
        ASSERT_EQ(server.account("alice").role, 1);
    }
    static std::string id_of(kestrune_client *c) { return std::string((const char *)status(c).user_id.b, 16); }
    /* The server's accounts with their roles, as the answer to the admin's
     * request gave them. */
    std::vector<kc_role_entry> accounts() {
        EXPECT_EQ(kestrune_client_request_accounts(admin), 0);
        std::vector<kc_role_entry> out;
        for (const auto &[name, a] : listed(kestrune_client_last_request(admin))) {
            kc_role_entry r;
            memset(&r, 0, sizeof r);
            r.user = a.user_id;
            r.role = a.role;
            out.push_back(r);
        }
        return out;
    }
    /* The members the admin's store holds for conv, by name. */
    std::set<std::string> stored(const uint8_t conv[16]) {
        std::set<std::string> out;
        kc_lock(admin);
        uint32_t n = ms_conv_member_count(admin->config.store, conv);
        for (uint32_t i = 0; i < n; i++) {
            uint8_t uid[16];
            if (ms_conv_member_at(admin->config.store, conv, i, uid, NULL, NULL, NULL) == 0) out.insert(name_of(uid));
        }
        kc_unlock(admin);
        return out;
    }
    /* The members of the newest key the server took for conv, by name. */
    std::set<std::string> at_server(const uint8_t conv[16]) {
        std::set<std::string> out;
        for (int type : {16, 17})
            for (const Received &r : server.received(type)) {
                const uint8_t *id = r.frame.fixed(17, 16);
                if (!id || memcmp(id, conv, 16) != 0) continue;
                out.clear();
                for (const Item *item : r.frame.all(19))
                    if (item->value.size() == 16) out.insert(name_of(item->value.data()));
            }
        return out;
    }
    std::string name_of(const uint8_t uid[16]) {
        for (auto &[name, c] : users)
            if (id_of(c) == std::string((const char *)uid, 16)) return name;
        return "?";
    }
    /* A group of the admin with these members, once each has its key. */
    void group(uint8_t conv[16], std::initializer_list<const char *> names) {
        std::vector<kestrune_member_entry> m;
        for (const char *n : names)
            m.push_back(member_entry_of(users[n]));
        uint8_t key[32];
        ASSERT_EQ(crypto_random_bytes(conv, 16), 0);
        ASSERT_EQ(crypto_random_key(key), 0);
        ASSERT_EQ(kestrune_client_create_group(admin, conv, key, m.data(), m.size()), 0);
        ASSERT_TRUE(eventually([&] { return stored(conv).size() == names.size() + 1; }, 20000));
    }
    /* Looks the user up by id and adds the answer, as the caller of a sync does. */
    void add_by_id(const uint8_t conv[16], const uint8_t uid[16]) {
        ASSERT_EQ(kestrune_client_lookup_user_by_id(admin, uid), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(eventually([&] { return kestrune_client_take_lookup_result(admin, &rec) == 1; }, 20000));
        ASSERT_TRUE(rec.valid);
        kestrune_member_entry entry;
        kestrune_cs_lookup_to_member(&entry, &rec);
        ASSERT_EQ(kestrune_client_add_member(admin, conv, &entry), 0);
        ASSERT_TRUE(eventually([&] { return stored(conv).count(name_of(uid)) == 1; }, 20000));
    }
};

TEST_F(ClientRoleSync, HoldersAreAddedAndTheOthersRemovedOneACall) {
    /* Each change is answered with an account list, its own. */
    for (const char *n : {"bob", "carol", "frank"}) {
        ASSERT_EQ(kestrune_client_set_account_role(admin, status(users[n]).user_id.b, 2), 0);
        int32_t result = -1;
        EXPECT_EQ(listed(kestrune_client_last_request(admin), &result)[n].role, 2) << n;
        EXPECT_EQ(result, 0) << n;
    }
    ASSERT_TRUE(eventually([&] { return server.account("carol").role == 2 && server.account("frank").role == 2; }));
    std::vector<kc_role_entry> roles = accounts();
    uint8_t conv[16];
    group(conv, {"bob", "dave", "erin"});
    const size_t key_frames = server.received_count(WIRE_FRAME_SHARE_KEY);

    /* No role chosen: nothing computed, nothing posted. */
    size_t to_add = 99;
    EXPECT_EQ(kestrune_client_sync_role_members(admin, conv, 0, roles.data(), roles.size(), &to_add), 0);
    EXPECT_EQ(to_add, 0u);
    uint8_t ids[4][16];
    EXPECT_EQ(kestrune_client_preview_role_members(admin, conv, 0, roles.data(), roles.size(), ids, 4), 0);

    /* The preview copies up to the caller's count and posts nothing. */
    EXPECT_EQ(kestrune_client_preview_role_members(admin, conv, kModerators, roles.data(), roles.size(), ids, 1), 1);
    EXPECT_TRUE(name_of(ids[0]) == "carol" || name_of(ids[0]) == "frank") << name_of(ids[0]);
    ASSERT_EQ(kestrune_client_preview_role_members(admin, conv, kModerators, roles.data(), roles.size(), ids, 4), 2);
    EXPECT_EQ((std::set<std::string>{name_of(ids[0]), name_of(ids[1])}), (std::set<std::string>{"carol", "frank"}));
    (void)accounts(); /* a round trip: anything posted would have reached the server */
    EXPECT_EQ(server.received_count(WIRE_FRAME_SHARE_KEY), key_frames);
    EXPECT_EQ(stored(conv), (std::set<std::string>{"alice", "bob", "dave", "erin"}));

    /* Dave and Erin hold no chosen role: one removal a call, each a new key
     * without that member; Bob holds one, and we (role 1) stay. */
    std::set<std::string> removed;
    for (int call = 0; call < 2; call++) {
        SCOPED_TRACE("call " + std::to_string(call));
        std::set<std::string> before = stored(conv);
        to_add = 0;
        ASSERT_EQ(kestrune_client_sync_role_members(admin, conv, kModerators, roles.data(), roles.size(), &to_add), 1);
        EXPECT_EQ(to_add, 2u);
        ASSERT_TRUE(eventually([&] { return stored(conv).size() == before.size() - 1; }, 20000));
        for (const std::string &n : before)
            if (!stored(conv).count(n)) removed.insert(n);
    }
    EXPECT_EQ(removed, (std::set<std::string>{"dave", "erin"}));
    EXPECT_EQ(at_server(conv), (std::set<std::string>{"alice", "bob"}));

    /* The caller adds the holders the preview lists; then nothing is left. */
    ASSERT_EQ(kestrune_client_preview_role_members(admin, conv, kModerators, roles.data(), roles.size(), ids, 4), 2);
    add_by_id(conv, ids[0]);
    to_add = 0;
    EXPECT_EQ(kestrune_client_sync_role_members(admin, conv, kModerators, roles.data(), roles.size(), &to_add), 0);
    EXPECT_EQ(to_add, 1u) << "the count still to add";
    add_by_id(conv, ids[1]);
    EXPECT_EQ(kestrune_client_sync_role_members(admin, conv, kModerators, roles.data(), roles.size(), &to_add), 0);
    EXPECT_EQ(to_add, 0u);
    EXPECT_EQ(at_server(conv), (std::set<std::string>{"alice", "bob", "carol", "frank"}));
}

/* The byte of an account decision or role is the one given (both once went
 * out as 0: a role change made a plain member, an approval a rejection). */
TEST_F(ClientRoleSync, AccountDecisionsAndRolesReachTheServer) {
    server.set_approval(true);
    kestrune_client *gina = start(config("gina"));
    ASSERT_NE(gina, nullptr);
    ASSERT_TRUE(wait_status(gina, KC_STATUS_AWAITING_APPROVAL)) << status(gina).text;
    ASSERT_EQ(kestrune_client_request_pending_accounts(admin), 0);
    uint8_t kind = 0;
    std::map<std::string, kestrune_account_entry> waiting = listed(kestrune_client_last_request(admin), nullptr, &kind);
    EXPECT_EQ(kind, 1) << "the pending list";
    ASSERT_EQ(waiting.size(), 1u);
    ASSERT_EQ(waiting.count("gina"), 1u);
    ASSERT_EQ(kestrune_client_approve_account(admin, waiting["gina"].user_id.b, 1), 0);
    EXPECT_TRUE(eventually([&] { return server.account("gina").approved; }));
    for (uint8_t role : {2, 3, 1}) {
        ASSERT_EQ(kestrune_client_set_account_role(admin, status(users["bob"]).user_id.b, role), 0);
        EXPECT_TRUE(eventually([&] { return server.account("bob").role == role; })) << (int)role;
    }
}

/* Role changes and a listing asked in a row, without waiting: each answer
 * is the list of its own request, in the order asked, a refusal on the
 * change it refuses; the readers keep the listing's answer only, never a
 * change's answer that came after the listing was asked. */
TEST_F(ClientRoleSync, EachAccountListAnswersItsOwnRequest) {
    struct Change {
        const char *name;
        uint8_t role;
        int32_t refused;
    } changes[] = {
        {"bob", 2, 0},
        {"alice", 0, KC_ROLE_REFUSED_LAST_ADMIN}, /* the only admin stays one */
        {"carol", 2, 0},
        {"frank", 2, 0},
    };
    /* the listing's answer waits until the changes' answers are in */
    server.hold_replies(WIRE_FRAME_LIST_ACCOUNTS);
    std::vector<uint64_t> asked;
    for (const Change &ch : changes) {
        ASSERT_EQ(kestrune_client_set_account_role(admin, status(users[ch.name]).user_id.b, ch.role), 0);
        asked.push_back(kestrune_client_last_request(admin));
    }
    ASSERT_EQ(kestrune_client_request_accounts(admin), 0);
    const uint64_t listing = kestrune_client_last_request(admin);

    for (size_t i = 0; i < asked.size(); i++) {
        SCOPED_TRACE(changes[i].name);
        int32_t result = -1;
        std::map<std::string, kestrune_account_entry> list = listed(asked[i], &result);
        EXPECT_EQ(result, changes[i].refused);
        EXPECT_EQ(list["alice"].role, 1);
        /* the changes before it and its own are in its list, none after it */
        for (size_t k = 0; k < asked.size(); k++) {
            if (changes[k].refused) continue;
            EXPECT_EQ(list[changes[k].name].role, k <= i ? changes[k].role : 0) << changes[k].name;
        }
    }
    EXPECT_EQ(kestrune_client_accounts_ready(admin), 0) << "the changes' answers are not the listing's";
    EXPECT_EQ(kestrune_client_get_accounts(admin, nullptr, 16), 0u);
    EXPECT_EQ(kestrune_client_request_waiting(admin, listing), 1);

    server.release_replies(WIRE_FRAME_LIST_ACCOUNTS);
    int32_t result = -1;
    uint8_t kind = 9;
    std::map<std::string, kestrune_account_entry> all = listed(listing, &result, &kind);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(kind, 0) << "the whole list";
    ASSERT_EQ(kestrune_client_accounts_ready(admin), 1);
    kestrune_account_entry kept[16];
    const size_t n = kestrune_client_get_accounts(admin, kept, 16);
    std::map<std::string, uint8_t> kept_roles, event_roles;
    for (size_t i = 0; i < n; i++)
        kept_roles[kept[i].name] = kept[i].role;
    for (const auto &[name, a] : all)
        event_roles[name] = a.role;
    EXPECT_EQ(kept_roles, (std::map<std::string, uint8_t>{
                              {"alice", 1}, {"bob", 2}, {"carol", 2}, {"dave", 0}, {"erin", 0}, {"frank", 2}}));
    EXPECT_EQ(event_roles, kept_roles) << "the readers keep the listing's answer";
}

/* Member role changes the server refuses, answered together: each refusal
 * is an event of its own about its conversation, though the session reads
 * them in one step. */
TEST_F(ClientRoleSync, EachRefusedMemberRoleChangeIsAnEventOfItsOwn) {
    uint8_t first[16], second[16];
    group(first, {"bob"});
    group(second, {"carol"});
    const kestrune_client_status own_status = status(admin);
    const uint8_t *own = own_status.user_id.b;
    server.hold_replies(WIRE_FRAME_SET_MEMBER_LEVEL);
    const size_t before = server.received_count(WIRE_FRAME_SET_MEMBER_LEVEL);
    /* the only admin of each steps down: refused, as the last admin */
    ASSERT_EQ(kestrune_client_set_member_level(admin, first, own, ROLE_MEMBER), 0);
    ASSERT_EQ(kestrune_client_set_member_level(admin, second, own, ROLE_MEMBER), 0);
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_SET_MEMBER_LEVEL) == before + 2; }));
    server.release_replies(WIRE_FRAME_SET_MEMBER_LEVEL);
    std::set<std::string> refused_in;
    for (int i = 0; i < 2; i++) {
        kc_event e;
        ASSERT_TRUE(answer(0, KC_EVENT_ROLE_REFUSED, &e)) << "refusal " << i;
        EXPECT_EQ(e.result, KC_ROLE_REFUSED_LAST_ADMIN);
        refused_in.insert(std::string((const char *)e.subject, 16));
        kc_event_release(&e);
    }
    EXPECT_EQ(refused_in,
              (std::set<std::string>{std::string((const char *)first, 16), std::string((const char *)second, 16)}));
}

/* The whole reconciliation in one call the worker runs to its end: each run
 * makes one change (the removals first, then one addition) and says so in
 * its event, answering the call's own request. */
TEST_F(ClientRoleSync, OneCallRunsTheSyncOnTheWorkerToItsEnd) {
    std::set<uint64_t> role_changes; /* their answers are account lists too */
    for (const char *n : {"bob", "carol", "frank"}) {
        ASSERT_EQ(kestrune_client_set_account_role(admin, status(users[n]).user_id.b, 2), 0);
        role_changes.insert(kestrune_client_last_request(admin));
    }
    ASSERT_TRUE(eventually([&] { return server.account("carol").role == 2 && server.account("frank").role == 2; }));
    uint8_t conv[16];
    group(conv, {"bob", "dave", "erin"});
    struct Run {
        kc_event_role_sync outcome;
        int32_t result;
    };
    auto run = [&](uint32_t mask) {
        Run r;
        memset(&r, 0, sizeof r);
        r.result = 99;
        server.hold_replies(WIRE_FRAME_LIST_ACCOUNTS); /* the run waits for its account list */
        EXPECT_EQ(kestrune_client_sync_roles(admin, conv_id::from(conv), mask), 0);
        const uint64_t id = kestrune_client_last_request(admin);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(kestrune_client_sync_roles(admin, conv_id::from(conv), mask), -1) << "one run at a time";
        EXPECT_EQ(kestrune_client_last_request(admin), 0u) << "a refused call asked nothing";
        server.release_replies(WIRE_FRAME_LIST_ACCOUNTS);
        kc_event e;
        memset(&e, 0, sizeof e);
        bool got = eventually(
            [&] {
                kc_event x;
                while (kestrune_client_take_event(admin, &x)) {
                    if (x.request == id) {
                        e = x;
                        return true;
                    }
                    if (!role_changes.count(x.request)) {
                        EXPECT_NE(x.kind, (uint32_t)KC_EVENT_ACCOUNTS) << "the run's account list is its own";
                    }
                    kc_event_release(&x);
                }
                return false;
            },
            30000);
        EXPECT_TRUE(got);
        if (!got) return r;
        EXPECT_EQ(e.kind, (uint32_t)KC_EVENT_ROLE_SYNC);
        EXPECT_EQ(std::string((const char *)e.subject, 16), std::string((const char *)conv, 16));
        r.result = e.result;
        if (e.count == 1) r.outcome = *(const kc_event_role_sync *)e.data;
        kc_event_release(&e);
        return r;
    };
    /* No role chosen: nothing to do. */
    Run none = run(0);
    EXPECT_EQ(none.result, 0);
    EXPECT_EQ(none.outcome.left, 0u);
    /* Dave and Erin hold no chosen role: one removal a run. */
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("removal " + std::to_string(i));
        const size_t before = stored(conv).size();
        Run r = run(kModerators);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.outcome.removed, 1);
        EXPECT_EQ(r.outcome.added, 0);
        EXPECT_EQ(r.outcome.left, 2u);
        ASSERT_TRUE(eventually([&] { return stored(conv).size() == before - 1; }, 20000));
    }
    EXPECT_EQ(stored(conv), (std::set<std::string>{"alice", "bob"}));
    /* Then Carol and Frank are added, one a run. */
    for (size_t left : {2u, 1u}) {
        SCOPED_TRACE("addition with " + std::to_string(left) + " left");
        const size_t before = stored(conv).size();
        Run r = run(kModerators);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.outcome.added, 1);
        EXPECT_EQ(r.outcome.left, left);
        ASSERT_TRUE(eventually([&] { return stored(conv).size() == before + 1; }, 20000));
    }
    EXPECT_EQ(stored(conv), (std::set<std::string>{"alice", "bob", "carol", "frank"}));
    Run done = run(kModerators);
    EXPECT_EQ(done.result, 0);
    EXPECT_EQ(done.outcome.left, 0u);
    EXPECT_EQ(done.outcome.added + done.outcome.removed, 0);
    EXPECT_EQ(kestrune_client_sync_roles(nullptr, conv_id::from(conv), 1), -1);
}

TEST_F(ClientRoleSync, FailuresAreNegative) {
    std::vector<kc_role_entry> roles = accounts();
    uint8_t conv[16], unknown[16];
    group(conv, {"dave"});
    memset(unknown, 0x5A, sizeof unknown);
    size_t to_add = 7;
    struct Row {
        const char *name;
        kestrune_client *c;
        const uint8_t *conv;
        const kc_role_entry *accounts;
        size_t count;
    } rows[] = {
        {"no client", nullptr, conv, roles.data(), roles.size()},
        {"no conversation", admin, nullptr, roles.data(), roles.size()},
        {"a conversation without members", admin, unknown, roles.data(), roles.size()},
        {"a count without accounts", admin, conv, nullptr, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        to_add = 7;
        EXPECT_LT(kestrune_client_sync_role_members(r.c, r.conv, kModerators, r.accounts, r.count, &to_add), 0);
        EXPECT_EQ(to_add, 0u);
        EXPECT_LT(kestrune_client_preview_role_members(r.c, r.conv, kModerators, r.accounts, r.count, NULL, 0), 0);
    }
    uint8_t ids[1][16];
    EXPECT_LT(kestrune_client_preview_role_members(admin, conv, kModerators, roles.data(), roles.size(), NULL, 1), 0);
    EXPECT_EQ(kestrune_client_preview_role_members(admin, conv, kModerators, roles.data(), roles.size(), ids, 1), 0);
    EXPECT_EQ(stored(conv), (std::set<std::string>{"alice", "dave"}));
    /* Dave holds no chosen role: he goes, the last other member as any
     * other, under a key for us alone. */
    to_add = 7;
    EXPECT_EQ(kestrune_client_sync_role_members(admin, conv, kModerators, roles.data(), roles.size(), &to_add), 1);
    EXPECT_EQ(to_add, 0u);
    EXPECT_TRUE(eventually([&] { return stored(conv) == std::set<std::string>{"alice"}; }));
}

}  // namespace
