/* Answers as events against the protocol test server: each answer carries
 * the request id of the command that asked for it, two requests of one kind
 * get their own answers in order, a request that cannot go out or loses its
 * connection ends with a failure, a stopped search ends at once, the
 * payloads are the answers' own, the
 * queue keeps its bound, and what nobody took is freed with the client. */
#include "kestrune_client_events.h"

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <map>
#include <set>

#include "client_member_entry.h"
#include "engine_clock.h"
#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "kestrune_client_jobs.h"
#include "wire_frames.h"
#include "wire_results.h"

namespace {

/* An event the test owns: released however the test ends. */
struct Event {
    kc_event ev;
    Event() { memset(&ev, 0, sizeof ev); }
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
    ~Event() { kc_event_release(&ev); }
};

class ClientEvents : public ClientTest {
protected:
    /* Events taken from each client and not yet claimed by a wait. */
    std::map<kestrune_client *, std::vector<kc_event>> taken;

    void TearDown() override {
        for (auto &[c, list] : taken)
            for (kc_event &e : list)
                kc_event_release(&e);
        ClientTest::TearDown();
    }
    void drain(kestrune_client *c) {
        kc_event e;
        while (kestrune_client_take_event(c, &e))
            taken[c].push_back(e);
    }
    /* Waits for the event of that kind (0: any) that answers request, and
     * moves it into out; events before it stay taken. */
    bool answer(kestrune_client *c, uint64_t request, Event &out, int timeout_ms = 20000, uint32_t kind = 0) {
        return eventually(
            [&] {
                drain(c);
                std::vector<kc_event> &list = taken[c];
                for (size_t i = 0; i < list.size(); i++)
                    if (list[i].request == request && (kind == 0 || list[i].kind == kind)) {
                        out.ev = list[i];
                        list.erase(list.begin() + (long)i);
                        return true;
                    }
                return false;
            },
            timeout_ms);
    }
    /* Events of kind taken so far (drained first). */
    size_t count_of(kestrune_client *c, uint32_t kind) {
        drain(c);
        size_t n = 0;
        for (const kc_event &e : taken[c])
            n += e.kind == kind;
        return n;
    }
    static std::string id_of(kestrune_client *c) { return std::string((const char *)status(c).user_id.b, 16); }
    /* bob's group, which alice joins after texts "old needle N": only the
     * server still has those for her, and her search pages below the
     * newest message, which she holds. */
    void group_with_old_texts(kestrune_client *bob, kestrune_client *alice, int texts) {
        uint8_t conv[16], key[32];
        memset(conv, 0x33, sizeof conv);
        memset(key, 0x5a, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(bob, conv, key, nullptr, 0), 0);
        ASSERT_TRUE(eventually([&] { return kestrune_client_conv_kind(bob, conv) >= 0; }));
        /* A send or an addition is refused while a change of the group is
         * still going out. */
        for (int i = 0; i < texts; i++) {
            const std::string text = "old needle " + std::to_string(i);
            ASSERT_TRUE(eventually([&] { return kestrune_client_send_text(bob, conv, text.c_str()) == 0; }));
        }
        const Bytes conv_bytes(conv, conv + 16);
        ASSERT_TRUE(eventually([&] { return server.envelopes(conv_bytes).size() >= (size_t)texts; }));
        kestrune_member_entry to_alice = member_entry_of(alice);
        ASSERT_TRUE(eventually([&] { return kestrune_client_add_member(bob, conv, &to_alice) == 0; }));
        ASSERT_TRUE(eventually([&] { return kestrune_client_conv_kind(alice, conv) >= 0; }));
        ASSERT_TRUE(eventually([&] { return kestrune_client_send_text(bob, conv, "welcome") == 0; }));
        ASSERT_TRUE(eventually([&] { return kestrune_client_message_count(alice, conv) >= 1; }));
    }
    /* The search's examined and matched counts. */
    static std::pair<uint64_t, uint64_t> search_counts(kestrune_client *c) {
        uint64_t examined = 0, matched = 0;
        (void)kestrune_client_search_status(c, nullptr, &examined, &matched, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
        return {examined, matched};
    }
    /* Waits for the answer of a look-up asked now: what the server sent
     * before it has been taken in. */
    bool caught_up(kestrune_client *c) {
        if (kestrune_client_lookup_user(c, "bob") != 0) return false;
        Event e;
        return answer(c, kestrune_client_last_request(c), e, 20000, KC_EVENT_LOOKUP);
    }
    static std::string id_str(const uint8_t id[16]) { return std::string((const char *)id, 16); }
    /* A client whose worker ended: store open, every command stays queued. */
    kestrune_client *offline(const char *user) {
        kestrune_client_config cfg = config(user, 1, "1");
        cfg.max_attempts = 1;
        kestrune_client *c = start(cfg);
        EXPECT_NE(c, nullptr);
        if (!c) return nullptr;
        EXPECT_TRUE(wait_status(c, KC_STATUS_UNREACHABLE));
        return c;
    }
};

/* Every kind a screen waits for, posted on a signed-in client: its answer
 * comes with the id the post got, with its own payload. */
TEST_F(ClientEvents, EachAnswerCarriesTheRequestIdOfItsCommandAndItsPayload) {
    kestrune_client *alice = signed_in("alice"); /* the server's admin */
    kestrune_client *bob = signed_in("bob");
    kestrune_client *carol = signed_in("carol");
    ASSERT_TRUE(alice && bob && carol);
    kestrune_member_entry bob_entry = member_entry_of(bob);
    conv_id conv;
    ASSERT_EQ(kestrune_client_new_group(alice, &bob_entry, 1, "Team", &conv), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_member_count(alice, conv.b) == 2; }, 20000));
    uint8_t inst[16];
    memset(inst, 0x17, sizeof inst);
    const kestrune_client_status alice_status = status(alice);
    server.seed_instance(Bytes(inst, inst + 16), {{Bytes(alice_status.user_id.b, alice_status.user_id.b + 16), 1}},
                         Bytes());

    using Check = std::function<void(const kc_event &)>;
    struct Row {
        const char *name;
        std::function<int()> post;
        uint32_t kind;
        Check check;
    };
    const Row rows[] = {
        {"look-up by name", [&] { return kestrune_client_lookup_user(alice, "bob"); }, KC_EVENT_LOOKUP,
         [&](const kc_event &e) {
             EXPECT_EQ(e.result, 0);
             ASSERT_EQ(e.count, 1u);
             const kc_event_lookup *l = (const kc_event_lookup *)e.data;
             EXPECT_TRUE(l->record.valid);
             EXPECT_EQ(id_str(l->record.user_id.b), id_of(bob));
             EXPECT_EQ(id_str(e.subject), id_of(bob));
             EXPECT_EQ(l->start_chat, 0);
         }},
        {"look-up by id, for a chat", [&] { return kestrune_client_lookup_user_by_id(alice, status(carol).user_id.b); },
         KC_EVENT_LOOKUP,
         [&](const kc_event &e) {
             ASSERT_EQ(e.count, 1u);
             const kc_event_lookup *l = (const kc_event_lookup *)e.data;
             EXPECT_EQ(id_str(l->record.user_id.b), id_of(carol));
             EXPECT_EQ(l->start_chat, 1);
         }},
        {"look-up of nobody", [&] { return kestrune_client_lookup_user(alice, "nobody"); }, KC_EVENT_LOOKUP,
         [&](const kc_event &e) {
             EXPECT_EQ(e.result, 1);
             EXPECT_EQ(e.data, nullptr);
         }},
        /* the server's list of those who asked to join: nobody here */
        {"member list", [&] { return kestrune_client_request_members(alice, conv.b); }, KC_EVENT_MEMBER_LIST,
         [&](const kc_event &e) {
             EXPECT_EQ(id_str(e.subject), id_str(conv.b));
             EXPECT_EQ(e.count, 0u);
             EXPECT_EQ(e.data, nullptr);
         }},
        {"channel list", [&] { return kestrune_client_request_channel_list(alice); }, KC_EVENT_CHANNEL_LIST,
         [&](const kc_event &e) { EXPECT_EQ(e.result, 0); }},
        {"vanish timer set", [&] { return kestrune_client_set_vanish_timer(alice, conv.b, 3600); },
         KC_EVENT_VANISH_TIMER,
         [&](const kc_event &e) {
             ASSERT_EQ(e.count, 1u);
             EXPECT_EQ(((const kc_event_vanish *)e.data)->value, 3600u);
             EXPECT_EQ(id_str(e.subject), id_str(conv.b));
         }},
        {"vanish timer asked", [&] { return kestrune_client_request_vanish_timer(alice, conv.b); },
         KC_EVENT_VANISH_TIMER,
         [&](const kc_event &e) {
             ASSERT_EQ(e.count, 1u);
             EXPECT_EQ(((const kc_event_vanish *)e.data)->value, 3600u);
         }},
        {"option mask set", [&] { return kestrune_client_set_conv_flags(alice, conv.b, 5); }, KC_EVENT_OPTION_MASK,
         [&](const kc_event &e) {
             ASSERT_EQ(e.count, 1u);
             EXPECT_EQ(*(const uint32_t *)e.data, 5u);
             EXPECT_EQ(id_str(e.subject), id_str(conv.b));
         }},
        {"option mask asked", [&] { return kestrune_client_request_conv_flags(alice, conv.b); }, KC_EVENT_OPTION_MASK,
         [&](const kc_event &e) {
             ASSERT_EQ(e.count, 1u);
             EXPECT_EQ(*(const uint32_t *)e.data, 5u);
         }},
        {"all accounts", [&] { return kestrune_client_request_accounts(alice); }, KC_EVENT_ACCOUNTS,
         [&](const kc_event &e) {
             std::set<std::string> names;
             for (size_t i = 0; i < e.count; i++)
                 names.insert(((const kestrune_account_entry *)e.data)[i].name);
             EXPECT_EQ(names, (std::set<std::string>{"alice", "bob", "carol"}));
         }},
        {"pending accounts", [&] { return kestrune_client_request_pending_accounts(alice); }, KC_EVENT_ACCOUNTS,
         [&](const kc_event &e) { EXPECT_EQ(e.count, 0u); }},
        {"instance members", [&] { return kestrune_client_request_instance_members(alice, inst); },
         KC_EVENT_INSTANCE_MEMBERS,
         [&](const kc_event &e) {
             EXPECT_EQ(id_str(e.subject), id_str(inst));
             ASSERT_GE(e.count, 1u);
             const kc_event_instance_member *m = (const kc_event_instance_member *)e.data;
             EXPECT_EQ(id_str(m[0].user_id.b), id_of(alice));
         }},
        {"invite created", [&] { return kestrune_client_create_invite(alice, inst, 0, 0); }, KC_EVENT_INSTANCE_RESULT,
         [&](const kc_event &e) {
             ASSERT_EQ(e.count, 1u);
             EXPECT_EQ(e.result, ((const kc_event_instance *)e.data)->status);
         }},
        {"invites", [&] { return kestrune_client_request_invites(alice, inst); }, KC_EVENT_INVITES,
         [&](const kc_event &e) { EXPECT_EQ(e.result, 0); }},
        {"device revoke of no device",
         [&] {
             uint8_t k[32];
             memset(k, 0x42, sizeof k);
             return kestrune_client_revoke_device(alice, k, k);
         },
         KC_EVENT_DEVICE_REVOKE, [&](const kc_event &e) { EXPECT_NE(e.result, KC_RESULT_NOT_SENT); }},
        {"password change with a wrong password",
         [&] { return kestrune_client_change_password(carol, "wrong horse", "new horse staple"); },
         KC_EVENT_PASSWORD_CHANGE, [&](const kc_event &e) { EXPECT_NE(e.result, 0); }},
        {"account delete with a wrong password", [&] { return kestrune_client_delete_account(carol, "wrong horse"); },
         KC_EVENT_ACCOUNT_DELETE, [&](const kc_event &e) { EXPECT_NE(e.result, 0); }},
        {"e-mail code", [&] { return kestrune_client_email_send_code(bob, "bob@example.org", "correct horse"); },
         KC_EVENT_EMAIL, [&](const kc_event &e) { EXPECT_NE(e.result, KC_EMAIL_NOT_SENT); }},
        {"older history", [&] { return kestrune_client_fetch_older_history(alice, conv.b); }, KC_EVENT_HISTORY_PAGE,
         [&](const kc_event &e) {
             EXPECT_EQ(id_str(e.subject), id_str(conv.b));
             EXPECT_EQ(e.count, 1u);
         }},
        {"history search", [&] { return kestrune_client_search_start(alice, "needle", SEARCH_SCOPE_TEXT); },
         KC_EVENT_SEARCH_END,
         [&](const kc_event &e) {
             ASSERT_EQ(e.count, 1u);
             const kc_event_search *s = (const kc_event_search *)e.data;
             EXPECT_EQ(s->running, 0);
             EXPECT_EQ(e.result, s->stop_reason);
             EXPECT_NE(e.result, HSEARCH_CONNECTION_LOST);
         }},
    };
    uint64_t last = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kestrune_client *c = r.kind == KC_EVENT_PASSWORD_CHANGE || r.kind == KC_EVENT_ACCOUNT_DELETE ? carol
                             : r.kind == KC_EVENT_EMAIL                                              ? bob
                                                                                                     : alice;
        ASSERT_EQ(r.post(), 0);
        const uint64_t id = kestrune_client_last_request(c);
        ASSERT_NE(id, 0u);
        if (c == alice) {
            EXPECT_GT(id, last) << "ids rise on one client";
            last = id;
        }
        Event e;
        ASSERT_TRUE(answer(c, id, e, 20000, r.kind)) << "no answer for request " << id;
        EXPECT_EQ(e.ev.kind, r.kind);
        EXPECT_EQ(kestrune_client_request_waiting(c, id), 0);
        r.check(e.ev);
    }
    EXPECT_GE(count_of(alice, KC_EVENT_SEARCH_PROGRESS), 1u) << "the search told its pages before its end";
}

/* Each user search ends with an event of its own, and the reader of its
 * end speaks of the newest search only: the answer to the last one does
 * not end the next. */
TEST_F(ClientEvents, EachUserSearchEndsWithItsOwnEvent) {
    kestrune_client *alice = signed_in("alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(kestrune_client_get_state(alice), 0);
    ASSERT_EQ(kestrune_client_post_string_request(alice, "bo"), 0);
    const uint64_t first = kestrune_client_last_request(alice);
    Event one;
    ASSERT_TRUE(answer(alice, first, one, 20000, KC_EVENT_USER_SEARCH));
    EXPECT_EQ(one.ev.result, 0);
    EXPECT_EQ(kestrune_client_get_state(alice), 1);

    server.hold_replies(WIRE_FRAME_SEARCH_USERS);
    const size_t searches = server.received_count(WIRE_FRAME_SEARCH_USERS);
    ASSERT_EQ(kestrune_client_post_string_request(alice, "ca"), 0);
    const uint64_t second = kestrune_client_last_request(alice);
    ASSERT_NE(second, first);
    EXPECT_EQ(kestrune_client_get_state(alice), 0) << "the first search's end is not the second's";
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_SEARCH_USERS) == searches + 1; }));
    EXPECT_EQ(kestrune_client_get_state(alice), 0);
    server.release_replies(WIRE_FRAME_SEARCH_USERS);
    Event two;
    ASSERT_TRUE(answer(alice, second, two, 20000, KC_EVENT_USER_SEARCH));
    EXPECT_EQ(kestrune_client_get_state(alice), 1);
    EXPECT_EQ(kestrune_client_request_waiting(alice, second), 0);
}

/* A transfer's end is an event: an upload, then a fetch into memory with
 * the bytes themselves, then a download to a file with the path written. */
TEST_F(ClientEvents, TransfersEndWithTheirBytesOrPath) {
    kestrune_client *alice = signed_in("alice");
    ASSERT_NE(alice, nullptr);
    std::vector<uint8_t> picture(3000);
    for (size_t i = 0; i < picture.size(); i++)
        picture[i] = (uint8_t)(i * 7);
    ASSERT_EQ(kestrune_client_upload_avatar(alice, picture.data(), picture.size(), "me"), 0);
    const uint64_t upload = kestrune_client_last_request(alice);
    Event up;
    ASSERT_TRUE(answer(alice, upload, up));
    EXPECT_EQ(up.ev.kind, KC_EVENT_TRANSFER);
    EXPECT_EQ(up.ev.result, 0);
    ASSERT_EQ(up.ev.count, 1u);
    EXPECT_EQ(((const kc_event_transfer *)up.ev.data)->kind, (uint32_t)KC_TRANSFER_OWN_AVATAR);

    media_desc desc;
    ASSERT_TRUE(eventually([&] { return kestrune_client_get_own_avatar_desc(alice, &desc) == 1; }));
    ASSERT_EQ(kestrune_client_fetch_attachment(alice, &desc), 0);
    Event fetched;
    ASSERT_TRUE(answer(alice, kestrune_client_last_request(alice), fetched));
    ASSERT_EQ(fetched.ev.result, 0);
    const kc_event_transfer *t = (const kc_event_transfer *)fetched.ev.data;
    ASSERT_EQ(t->length, picture.size());
    EXPECT_EQ(memcmp(t->bytes, picture.data(), picture.size()), 0);
    /* The event carried the plaintext: the single slot keeps no copy of it
     * behind. Before the event is taken, the slot hands its own out once. */
    uint8_t *data = nullptr;
    size_t length = 0;
    EXPECT_EQ(kestrune_client_take_fetched_data(alice, &data, &length), 0);
    ASSERT_EQ(kestrune_client_fetch_attachment(alice, &desc), 0);
    const uint64_t again = kestrune_client_last_request(alice);
    ASSERT_TRUE(eventually([&] { return kestrune_client_request_waiting(alice, again) == 0; }));
    ASSERT_EQ(kestrune_client_take_fetched_data(alice, &data, &length), 1);
    EXPECT_EQ(length, picture.size());
    free(data);
    Event second;
    ASSERT_TRUE(answer(alice, again, second));
    EXPECT_EQ(((const kc_event_transfer *)second.ev.data)->length, picture.size()) << "the event keeps its own";

    const std::string path = dir.file("avatar.bin");
    ASSERT_EQ(kestrune_client_download_attachment(alice, &desc, path.c_str()), 0);
    Event saved;
    ASSERT_TRUE(answer(alice, kestrune_client_last_request(alice), saved));
    EXPECT_EQ(saved.ev.result, 0);
    EXPECT_EQ(std::string(((const kc_event_transfer *)saved.ev.data)->path), path);
}

/* Two requests of one kind in flight: each answer goes to its own request,
 * in the order they were asked. */
TEST_F(ClientEvents, TwoRequestsOfOneKindGetTheirOwnAnswersInOrder) {
    kestrune_client *alice = signed_in("alice");
    kestrune_client *bob = signed_in("bob");
    kestrune_client *carol = signed_in("carol");
    ASSERT_TRUE(alice && bob && carol);
    server.hold_replies(WIRE_FRAME_LOOKUP_USER); /* both look-ups are in flight before either answer */
    const size_t lookups = server.received_count(WIRE_FRAME_LOOKUP_USER);
    ASSERT_EQ(kestrune_client_lookup_user(alice, "bob"), 0);
    const uint64_t first = kestrune_client_last_request(alice);
    ASSERT_EQ(kestrune_client_lookup_user(alice, "carol"), 0);
    const uint64_t second = kestrune_client_last_request(alice);
    ASSERT_EQ(second, first + 1);
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_LOOKUP_USER) >= lookups + 2; }));
    server.release_replies(WIRE_FRAME_LOOKUP_USER);
    Event a, b;
    ASSERT_TRUE(answer(alice, first, a));
    ASSERT_TRUE(answer(alice, second, b));
    ASSERT_TRUE(a.ev.data && b.ev.data) << a.ev.result << " " << b.ev.result;
    EXPECT_EQ(id_str(((const kc_event_lookup *)a.ev.data)->record.user_id.b), id_of(bob));
    EXPECT_EQ(id_str(((const kc_event_lookup *)b.ev.data)->record.user_id.b), id_of(carol));

    /* Member lists (those asking to join) of two conversations, read in one
     * step: each answer to its own, though the session keeps one list. */
    kestrune_member_entry to_bob = member_entry_of(bob), to_carol = member_entry_of(carol);
    conv_id with_bob, with_carol;
    ASSERT_EQ(kestrune_client_new_group(alice, &to_bob, 1, nullptr, &with_bob), 0);
    ASSERT_EQ(kestrune_client_new_group(alice, &to_carol, 1, nullptr, &with_carol), 0);
    ASSERT_TRUE(eventually([&] {
        return kestrune_client_conv_member_count(alice, with_bob.b) == 2 &&
               kestrune_client_conv_member_count(alice, with_carol.b) == 2;
    }));
    server.hold_replies(WIRE_FRAME_REQUEST_MEMBERS);
    const size_t lists = server.received_count(WIRE_FRAME_REQUEST_MEMBERS);
    ASSERT_EQ(kestrune_client_request_members(alice, with_bob.b), 0);
    const uint64_t list_bob = kestrune_client_last_request(alice);
    ASSERT_EQ(kestrune_client_request_members(alice, with_carol.b), 0);
    const uint64_t list_carol = kestrune_client_last_request(alice);
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_REQUEST_MEMBERS) >= lists + 2; }));
    server.release_replies(WIRE_FRAME_REQUEST_MEMBERS);
    Event lb, lc;
    ASSERT_TRUE(answer(alice, list_bob, lb));
    ASSERT_TRUE(answer(alice, list_carol, lc));
    EXPECT_EQ(id_str(lb.ev.subject), id_str(with_bob.b));
    EXPECT_EQ(id_str(lc.ev.subject), id_str(with_carol.b));

    /* Two joins answered in one step, a refusal and a success: each request
     * gets its own status, though the session keeps one instance result. */
    uint8_t inst[16], unknown[16];
    memset(inst, 0x21, sizeof inst);
    memset(unknown, 0x99, sizeof unknown);
    const kestrune_client_status admin = status(alice);
    server.seed_instance(Bytes(inst, inst + 16), {{Bytes(admin.user_id.b, admin.user_id.b + 16), 1}}, Bytes());
    ASSERT_EQ(kestrune_client_create_invite(alice, inst, 0, 0), 0);
    Event made;
    ASSERT_TRUE(answer(alice, kestrune_client_last_request(alice), made));
    ASSERT_EQ(made.ev.result, 0);
    ASSERT_EQ(made.ev.count, 1u);
    const kc_event_instance *invite = (const kc_event_instance *)made.ev.data;
    ASSERT_TRUE(invite->invite_present);
    server.hold_replies(WIRE_FRAME_JOIN_INVITE);
    const size_t joins = server.received_count(WIRE_FRAME_JOIN_INVITE);
    ASSERT_EQ(kestrune_client_join_instance(bob, unknown), 0);
    const uint64_t refused = kestrune_client_last_request(bob);
    ASSERT_EQ(kestrune_client_join_instance(bob, invite->invite_id), 0);
    const uint64_t joined = kestrune_client_last_request(bob);
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_JOIN_INVITE) >= joins + 2; }));
    server.release_replies(WIRE_FRAME_JOIN_INVITE);
    Event no, yes;
    ASSERT_TRUE(answer(bob, refused, no));
    ASSERT_TRUE(answer(bob, joined, yes));
    EXPECT_EQ(no.ev.result, WIRE_INSTANCE_UNKNOWN_INVITE);
    EXPECT_EQ(yes.ev.result, 0);
    ASSERT_EQ(yes.ev.count, 1u);
    EXPECT_EQ(id_str(((const kc_event_instance *)yes.ev.data)->instance_id.b), id_str(inst));
    EXPECT_EQ(id_str(yes.ev.subject), id_str(inst));
}

/* Look-ups answered together, the run loop's own among them, each reach
 * the one that asked: the answer about our own account becomes the own
 * record (no window's event), and each of the window's look-ups ends its
 * own request with the start-chat wish that look-up had, whatever the
 * other asked; the reader keeps the newest. */
TEST_F(ClientEvents, LookUpsAnsweredTogetherEachReachTheirOwnTaker) {
    kestrune_client *bob = signed_in("bob");
    kestrune_client *carol = signed_in("carol");
    ASSERT_TRUE(bob && carol);
    server.hold_replies(WIRE_FRAME_LOOKUP_USER);
    const size_t lookups = server.received_count(WIRE_FRAME_LOOKUP_USER);
    kestrune_client *dave = signed_in("dave"); /* its look-up of itself after sign-in waits */
    ASSERT_TRUE(dave);
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_LOOKUP_USER) >= lookups + 1; }));
    EXPECT_EQ(locked(dave, [&] { return dave->own.own_device_count; }), 0u);
    ASSERT_EQ(kestrune_client_lookup_user_for_chat(dave, "bob"), 0);
    const uint64_t for_chat = kestrune_client_last_request(dave);
    ASSERT_EQ(kestrune_client_lookup_user(dave, "carol"), 0);
    const uint64_t plain = kestrune_client_last_request(dave);
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_LOOKUP_USER) >= lookups + 3; }));
    server.release_replies(WIRE_FRAME_LOOKUP_USER); /* the three answers leave in one write */
    Event to_bob, to_carol;
    ASSERT_TRUE(answer(dave, for_chat, to_bob));
    ASSERT_TRUE(answer(dave, plain, to_carol));
    ASSERT_TRUE(to_bob.ev.data && to_carol.ev.data) << to_bob.ev.result << " " << to_carol.ev.result;
    const kc_event_lookup *b = (const kc_event_lookup *)to_bob.ev.data;
    const kc_event_lookup *c = (const kc_event_lookup *)to_carol.ev.data;
    EXPECT_EQ(id_str(b->record.user_id.b), id_of(bob));
    EXPECT_EQ(b->start_chat, 1);
    EXPECT_EQ(id_str(c->record.user_id.b), id_of(carol));
    EXPECT_EQ(c->start_chat, 0);
    ASSERT_TRUE(eventually([&] { return locked(dave, [&] { return dave->own.own_device_count; }) == 1u; }));
    EXPECT_EQ(count_of(dave, KC_EVENT_LOOKUP), 0u) << "our own record answered a window's look-up";
    kestrune_user_record newest;
    ASSERT_EQ(kestrune_client_take_lookup_result(dave, &newest), 1);
    EXPECT_EQ(id_str(newest.user_id.b), id_of(carol));
}

/* A search tells the messages it examined while a page still comes in;
 * stopped by the caller, it ends at once: its end is queued before the
 * stop returns (no pass of the worker needed), with the stop's reason and
 * the counts its status reads. */
TEST_F(ClientEvents, ASearchTellsItsProgressAndAStoppedOneEndsAtOnce) {
    kestrune_client *alice = signed_in("alice");
    kestrune_client *bob = signed_in("bob");
    ASSERT_TRUE(alice && bob);
    const int texts = 3;
    ASSERT_NO_FATAL_FAILURE(group_with_old_texts(bob, alice, texts));

    server.hold_replies(WIRE_FRAME_REQUEST_HISTORY); /* the end of the search's first page */
    ASSERT_EQ(kestrune_client_search_start(alice, "needle", SEARCH_SCOPE_TEXT), 0);
    const uint64_t search = kestrune_client_last_request(alice);
    ASSERT_NE(search, 0u);
    ASSERT_TRUE(eventually([&] {
        drain(alice);
        for (const kc_event &e : taken[alice])
            if (e.request == search && e.kind == KC_EVENT_SEARCH_PROGRESS && e.data &&
                ((const kc_event_search *)e.data)->matched == (uint64_t)texts)
                return true;
        return false;
    })) << "the page's texts are told before its end";
    kestrune_client_search_stop(alice);
    drain(alice);
    const kc_event *end = nullptr;
    for (const kc_event &e : taken[alice])
        if (e.request == search && e.kind == KC_EVENT_SEARCH_END) end = &e;
    ASSERT_NE(end, nullptr) << "queued by the stop itself";
    EXPECT_EQ(end->result, HSEARCH_STOPPED);
    ASSERT_EQ(end->count, 1u);
    const kc_event_search *p = (const kc_event_search *)end->data;
    int running = 1, reason = 0;
    uint64_t plan = 0, finished = 0;
    ASSERT_EQ(
        kestrune_client_search_status(alice, &running, nullptr, nullptr, nullptr, &plan, &finished, nullptr, &reason),
        1);
    EXPECT_EQ(p->running, 0);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(p->stop_reason, (uint8_t)reason);
    EXPECT_GE(plan, 1u);
    EXPECT_EQ(p->plan_count, plan);
    EXPECT_EQ(p->plan_finished, finished);
    EXPECT_EQ(kestrune_client_request_waiting(alice, search), 0);
    server.release_replies(WIRE_FRAME_REQUEST_HISTORY);
}

/* What a search's page brings is examined once, by a search that runs: a
 * page still coming in when the search is stopped feeds it nothing, and a
 * page asked again because its end never came brings back messages that
 * are not counted twice. */
TEST_F(ClientEvents, ASearchExaminesAPageOnceAndNothingAfterItsStop) {
    ShiftedClock clock;
    kestrune_client *alice = signed_in("alice");
    kestrune_client *bob = signed_in("bob");
    ASSERT_TRUE(alice && bob);
    const int texts = 3;
    ASSERT_NO_FATAL_FAILURE(group_with_old_texts(bob, alice, texts));
    Bytes alice_device;
    for (const ConnInfo &ci : server.connections())
        if (ci.user == "alice" && ci.signed_in) alice_device = ci.device_key;
    ASSERT_FALSE(alice_device.empty());

    /* Stopped while the page waits at the server. */
    server.relay_mode(alice_device, RELAY_HOLD);
    server.hold_replies(WIRE_FRAME_REQUEST_HISTORY);
    size_t asked = server.received_count(WIRE_FRAME_REQUEST_HISTORY);
    ASSERT_EQ(kestrune_client_search_start(alice, "needle", SEARCH_SCOPE_TEXT), 0);
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_REQUEST_HISTORY) > asked; }));
    kestrune_client_search_stop(alice);
    server.relay_mode(alice_device, RELAY_PASS);
    server.relay_release(alice_device);
    server.release_replies(WIRE_FRAME_REQUEST_HISTORY);
    ASSERT_TRUE(caught_up(alice));
    EXPECT_EQ(search_counts(alice), std::make_pair(uint64_t{0}, uint64_t{0})) << "fed after the stop";

    /* The page's messages come, its end does not: after the session's wait
     * for progress the same page is asked again. */
    server.hold_replies(WIRE_FRAME_REQUEST_HISTORY);
    asked = server.received_count(WIRE_FRAME_REQUEST_HISTORY);
    ASSERT_EQ(kestrune_client_search_start(alice, "needle", SEARCH_SCOPE_TEXT), 0);
    ASSERT_TRUE(eventually([&] { return search_counts(alice).second == (uint64_t)texts; }));
    const uint64_t examined = search_counts(alice).first;
    EXPECT_GE(examined, (uint64_t)texts);
    clock.advance(CS_PROGRESS_LIMIT_MS + 1000);
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_REQUEST_HISTORY) >= asked + 2; }));
    const std::vector<Received> pages = server.received(WIRE_FRAME_REQUEST_HISTORY);
    ASSERT_GE(pages.size(), 2u);
    EXPECT_EQ(pages[pages.size() - 1].frame.payload, pages[pages.size() - 2].frame.payload) << "the same page";
    ASSERT_TRUE(caught_up(alice));
    EXPECT_EQ(search_counts(alice), std::make_pair(examined, (uint64_t)texts));
    kestrune_client_search_stop(alice);
    server.release_replies(WIRE_FRAME_REQUEST_HISTORY);
}

/* A command whose frame cannot be sent, and one whose connection ends
 * before the answer, end with a failure event: nobody waits for ever. The
 * single slots say the same as before. */
TEST_F(ClientEvents, ARequestThatCannotGoOutEndsWithAFailure) {
    kestrune_client *alice = signed_in("alice");
    ASSERT_NE(alice, nullptr);
    /* A look-up of an empty name is refused by the session, not the poster. */
    ASSERT_EQ(kestrune_client_command_push(alice, kestrune_client_command_new(KC_CMD_LOOKUP)), 0);
    const uint64_t refused = kestrune_client_last_request(alice);
    Event e;
    ASSERT_TRUE(answer(alice, refused, e));
    EXPECT_EQ(e.ev.kind, KC_EVENT_LOOKUP);
    EXPECT_EQ(e.ev.result, KC_RESULT_NOT_SENT);

    /* The channel list went out; the connection ends before its answer. */
    server.hold_replies(WIRE_FRAME_LIST_CHANNELS);
    const size_t before = server.received_count(WIRE_FRAME_LIST_CHANNELS);
    ASSERT_EQ(kestrune_client_request_channel_list(alice), 0);
    const uint64_t lost = kestrune_client_last_request(alice);
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_LIST_CHANNELS) > before; }));
    server.drop(Target::user_name("alice"));
    Event l;
    ASSERT_TRUE(answer(alice, lost, l));
    EXPECT_EQ(l.ev.kind, KC_EVENT_CHANNEL_LIST);
    EXPECT_EQ(l.ev.result, KC_RESULT_NOT_SENT);
    EXPECT_EQ(l.ev.count, 0u);

    /* Back on a new connection, the next request is answered. */
    server.release_replies(WIRE_FRAME_LIST_CHANNELS);
    ASSERT_TRUE(wait_status(alice, KC_STATUS_SIGNED_IN, 20000));
    ASSERT_EQ(kestrune_client_request_channel_list(alice), 0);
    Event again;
    ASSERT_TRUE(answer(alice, kestrune_client_last_request(alice), again));
    EXPECT_EQ(again.ev.result, 0);

    /* A refused post leaves no request: the thread's last id is 0. */
    kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_SYNC);
    kc_lock(alice); /* no pass between the pushes: the queue fills */
    int queued = 0;
    for (int i = 0; i < KC_QUEUE_MAX; i++)
        queued += kestrune_client_command_push_locked(alice, kestrune_client_command_new(KC_CMD_NONE_FIRST)) == 0;
    const int pushed = kestrune_client_command_push_locked(alice, cmd);
    kc_unlock(alice);
    EXPECT_EQ(queued, KC_QUEUE_MAX);
    EXPECT_EQ(pushed, -1);
    EXPECT_EQ(kestrune_client_last_request(alice), 0u);
}

/* A page of older history asked for while the server is away waits in the
 * queue through the failed attempts to reach it, and is answered once the
 * next connection has sent it. */
TEST_F(ClientEvents, AHistoryPageAskedForWhileAwayIsAnsweredAfterTheReconnect) {
    kestrune_client *alice = signed_in("alice");
    kestrune_client *bob = signed_in("bob");
    ASSERT_TRUE(alice && bob);
    ASSERT_NO_FATAL_FAILURE(group_with_old_texts(bob, alice, 3));
    uint8_t conv[16];
    memset(conv, 0x33, sizeof conv);
    server.stop();
    ASSERT_TRUE(eventually([&] { return status(alice).code != KC_STATUS_SIGNED_IN; }));
    ASSERT_EQ(kestrune_client_fetch_older_history(alice, conv), 0);
    const uint64_t page = kestrune_client_last_request(alice);
    /* a connection's end after the post: a failed attempt */
    ASSERT_TRUE(eventually([&] { return locked(alice, [&] { return alice->jobs.history_running; }) == 0; }));
    ASSERT_TRUE(server.restart());
    Event e;
    ASSERT_TRUE(answer(alice, page, e, 30000, KC_EVENT_HISTORY_PAGE));
    EXPECT_EQ(e.ev.result, 0);
    EXPECT_EQ(id_str(e.ev.subject), id_str(conv));
    EXPECT_TRUE(eventually([&] { return kestrune_client_message_count(alice, conv) >= 4; }))
        << "the old texts came with the page";
}

/* The queue holds 512 events: the oldest go first, and what is left when the
 * client ends is freed with it (the sanitizer build sees any leak). */
TEST_F(ClientEvents, TheQueueKeepsTheNewestAndIsFreedWithTheClient) {
    kestrune_client *c = offline("ann");
    ASSERT_NE(c, nullptr);
    const size_t total = KC_EVENT_QUEUE_MAX + 40;
    kc_lock(c);
    for (size_t i = 0; i < total; i++) {
        uint64_t id = kc_request_new_locked(c, KC_EVENT_CHANNEL_LIST, nullptr, KC_REQUEST_JOB);
        kestrune_channel_entry *entry = (kestrune_channel_entry *)calloc(1, sizeof(*entry));
        snprintf(entry->title, sizeof entry->title, "channel %zu", i);
        EXPECT_EQ(kc_event_answer_locked(c, KC_EVENT_CHANNEL_LIST, 0, nullptr, entry, 1), id);
    }
    kc_unlock(c);
    EXPECT_EQ(kestrune_client_event_count(c), (size_t)KC_EVENT_QUEUE_MAX);
    Event first;
    ASSERT_EQ(kestrune_client_take_event(c, &first.ev), 1);
    EXPECT_STREQ(((const kestrune_channel_entry *)first.ev.data)->title, "channel 40");
    /* An answer nobody asked for is request 0. */
    kc_lock(c);
    EXPECT_EQ(kc_event_answer_locked(c, KC_EVENT_INVITES, 0, nullptr, nullptr, 0), 0u);
    kc_unlock(c);
    /* The rest (511 with payloads, and the unasked one) stay for the free. */
    EXPECT_EQ(kestrune_client_event_count(c), (size_t)KC_EVENT_QUEUE_MAX);
    Event none;
    EXPECT_EQ(kestrune_client_take_event(nullptr, &none.ev), 0);
    EXPECT_EQ(none.ev.data, nullptr);
    kc_event_release(nullptr);
}

/* The last request is the calling thread's own: two threads posting on one
 * client each see the ids their posts got, and every id is used once. */
TEST_F(ClientEvents, TheLastRequestIsTheCallingThreadsOwn) {
    kestrune_client *c = offline("ann");
    ASSERT_NE(c, nullptr);
    stage_signed_in(c);
    std::vector<uint64_t> ids[2];
    auto poster = [&](int t) {
        for (int i = 0; i < 100; i++) {
            uint8_t conv[16];
            memset(conv, t + 1, sizeof conv);
            if (kestrune_client_request_conv_flags(c, conv) == 0) ids[t].push_back(kestrune_client_last_request(c));
        }
    };
    std::thread a(poster, 0), b(poster, 1);
    a.join();
    b.join();
    std::set<uint64_t> all;
    for (auto &list : ids) {
        ASSERT_EQ(list.size(), 100u);
        for (size_t i = 1; i < list.size(); i++)
            EXPECT_GT(list[i], list[i - 1]);
        all.insert(list.begin(), list.end());
        for (uint64_t id : list)
            EXPECT_EQ(kestrune_client_request_waiting(c, id), 1);
    }
    EXPECT_EQ(all.size(), 200u);
    EXPECT_EQ(kestrune_client_last_request(nullptr), 0u);
}

/* The one-call conversations: the id comes back, the key was drawn inside
 * and reached the members; a second chat start finds the first. */
TEST_F(ClientEvents, NewConversationsAreMadeInOneCall) {
    kestrune_client *alice = signed_in("alice");
    kestrune_client *bob = signed_in("bob");
    ASSERT_TRUE(alice && bob);
    kestrune_member_entry to_bob = member_entry_of(bob);
    conv_id group, channel, chat, again;
    ASSERT_EQ(kestrune_client_new_group(alice, &to_bob, 1, "Team", &group), 0);
    ASSERT_TRUE(eventually(
        [&] {
            return kestrune_client_conv_kind(bob, group.b) >= 0 && kestrune_client_conv_member_count(bob, group.b) == 2;
        },
        20000));
    char name[64];
    ASSERT_TRUE(eventually(
        [&] {
            return kestrune_client_conv_display_name(bob, group.b, name, sizeof name) == 0 && strcmp(name, "Team") == 0;
        },
        20000));

    ASSERT_EQ(kestrune_client_new_channel(alice, 1, nullptr, "lobby", "Lobby", &channel), 0);
    ASSERT_EQ(kestrune_client_request_channel_list(bob), 0);
    Event list;
    ASSERT_TRUE(eventually(
        [&] {
            kc_event_release(&list.ev);
            if (kestrune_client_request_channel_list(bob) != 0) return false;
            if (!answer(bob, kestrune_client_last_request(bob), list, 5000)) return false;
            for (size_t i = 0; i < list.ev.count; i++)
                if (memcmp(((const kestrune_channel_entry *)list.ev.data)[i].conv.b, channel.b, 16) == 0) return true;
            return false;
        },
        20000));

    ASSERT_EQ(kestrune_client_lookup_user(alice, "bob"), 0);
    Event found;
    ASSERT_TRUE(answer(alice, kestrune_client_last_request(alice), found));
    const kestrune_user_record &rec = ((const kc_event_lookup *)found.ev.data)->record;
    ASSERT_EQ(kestrune_client_start_chat(alice, &rec, "Bobby", &chat), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_find_dm_conv(alice, rec.user_id.b, again.b) == 1; }));
    EXPECT_EQ(kestrune_client_start_chat(alice, &rec, "Bobby", &again), 1);
    EXPECT_EQ(id_str(again.b), id_str(chat.b));
    /* the name is queued behind the creation: the chat can be found first */
    EXPECT_TRUE(eventually([&] {
        return kestrune_client_conv_local_name(alice, chat.b, name, sizeof name) == 0 && strcmp(name, "Bobby") == 0;
    }));

    kestrune_user_record nobody;
    memset(&nobody, 0, sizeof nobody);
    EXPECT_EQ(kestrune_client_start_chat(alice, &nobody, "x", &chat), -1);
    EXPECT_EQ(kestrune_client_new_group(alice, nullptr, 0, "x", &chat), -1);
    EXPECT_EQ(kestrune_client_new_channel(nullptr, 0, nullptr, "x", nullptr, &chat), -1);
}

/* A channel needs a name: an empty or all-space one is refused before
 * anything goes out. A private channel, named or not, is in nobody's
 * directory, a public one is; both are channels to their members, at any
 * size. */
TEST_F(ClientEvents, ChannelsNeedANameAndPrivateOnesAreNotListed) {
    kestrune_client *alice = signed_in("alice");
    kestrune_client *bob = signed_in("bob");
    ASSERT_TRUE(alice && bob);
    conv_id none, open_room, named;
    uint8_t unnamed[16];
    const size_t sent = server.received_count(WIRE_FRAME_CREATE_CHANNEL);
    for (const char *name : {(const char *)nullptr, "", "   "}) {
        EXPECT_EQ(kestrune_client_new_channel(alice, 1, nullptr, name, "Title", &none), KC_NEW_CONV_NO_NAME);
        EXPECT_EQ(kestrune_client_new_channel(alice, 0, nullptr, name, nullptr, &none), KC_NEW_CONV_NO_NAME);
    }
    EXPECT_STREQ(kestrune_client_new_conv_text(KC_NEW_CONV_NO_NAME), "a channel needs a name");
    ASSERT_EQ(kestrune_client_new_channel(alice, 1, nullptr, "square", "Square", &open_room), 0);
    ASSERT_EQ(kestrune_client_new_channel(alice, 0, nullptr, "backroom", "Backroom", &named), 0);
    kestrune_member_entry to_bob = member_entry_of(bob);
    uint8_t key[32];
    memset(key, 0x5a, sizeof key);
    memset(unnamed, 0x6b, sizeof unnamed);
    ASSERT_EQ(kestrune_client_create_channel(alice, unnamed, key, 0, &to_bob, 1, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_CREATE_CHANNEL) == sent + 3; }, 20000));

    Event list;
    ASSERT_TRUE(eventually(
        [&] {
            kc_event_release(&list.ev);
            if (kestrune_client_request_channel_list(bob) != 0) return false;
            if (!answer(bob, kestrune_client_last_request(bob), list, 5000)) return false;
            for (size_t i = 0; i < list.ev.count; i++)
                if (memcmp(((const kestrune_channel_entry *)list.ev.data)[i].conv.b, open_room.b, 16) == 0) return true;
            return false;
        },
        20000));
    std::set<std::string> shown;
    for (size_t i = 0; i < list.ev.count; i++)
        shown.insert(id_str(((const kestrune_channel_entry *)list.ev.data)[i].conv.b));
    EXPECT_EQ(shown.count(id_str(named.b)), 0u) << "a named private channel is listed";
    EXPECT_EQ(shown.count(id_str(unnamed)), 0u) << "an unnamed private channel is listed";
    for (const ts::Received &got : server.received(WIRE_FRAME_SET_CONV_TITLE)) {
        const uint8_t *conv = got.frame.fixed(17, 16);
        EXPECT_FALSE(conv && memcmp(conv, named.b, 16) == 0) << "a private channel's title went to the server";
    }

    for (kestrune_client *c : {alice, bob})
        ASSERT_TRUE(eventually(
            [&] {
                return kestrune_client_conv_kind(c, unnamed) == 2 && kestrune_client_conv_member_count(c, unnamed) == 2;
            },
            20000));
    EXPECT_EQ(kestrune_client_conv_kind(alice, named.b), 2);
}

}  // namespace
