/* The search of this device's messages on the client's search thread,
 * beside the worker: its events (the first hits before its end, a newer
 * search or a stop ending the one running, what changed meanwhile found as
 * it is at the end), what people wrote found here and in older history
 * against the protocol test server, and a search running while texts
 * arrive, the store trims and a conversation goes (also run under
 * ThreadSanitizer). */
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_member_entry.h"
#include "content_codec.h"
#include "kestrune_client_api.h"
#include "kestrune_client_events.h"
#include "kestrune_client_fixture.h"
#include "kestrune_client_jobs.h"
#include "kestrune_client_jobs_fixture.h"
#include "msg_files.h"
#include "msgstore_support.h"
#include "store_internal.h"

namespace {

const uint32_t kAll = SEARCH_SCOPE_TEXT | SEARCH_SCOPE_FILES | SEARCH_SCOPE_NAMES;

/* An event the test owns. */
struct Event {
    kc_event ev;
    Event() { memset(&ev, 0, sizeof ev); }
    Event(Event &&o) noexcept : ev(o.ev) { memset(&o.ev, 0, sizeof o.ev); }
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
    ~Event() { kc_event_release(&ev); }
    const kc_event_local_search *search() const {
        return ev.data && ev.count == 1 ? (const kc_event_local_search *)ev.data : nullptr;
    }
};

/* Holds the search thread in the notify callback it calls after its first
 * new event, until opened: the events queued by then are read while the
 * search has not gone on. */
struct Gate {
    std::atomic<int> calls{0};
    std::atomic<bool> held{false}, open{false};
    static void cb(void *user) {
        Gate *g = (Gate *)user;
        if (g->calls.fetch_add(1) != 0 || g->open.load()) return;
        g->held = true;
        while (!g->open.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g->held = false;
    }
    void rearm() {
        calls = 0;
        open = false;
    }
};

class ClientLocalSearch : public ClientTest {
protected:
    std::vector<Event> events;

    /* Takes what waits into events. */
    void drain(kestrune_client *c) {
        Event e;
        while (kestrune_client_take_event(c, &e.ev))
            events.push_back(std::move(e));
    }
    const Event *find(uint64_t request, uint32_t kind) const {
        for (const Event &e : events)
            if (e.ev.request == request && e.ev.kind == kind) return &e;
        return nullptr;
    }
    /* The end of that search (a hang guard only). */
    const Event *end_of(kestrune_client *c, uint64_t request) {
        const Event *end = nullptr;
        eventually([&] {
            drain(c);
            return (end = find(request, KC_EVENT_LOCAL_SEARCH_END)) != nullptr;
        });
        return end;
    }
    /* A local search of the query run to its end: its hits' snippets. */
    std::multiset<std::string> searched(kestrune_client *c, const char *query) {
        events.clear(); /* request ids are each client's own */
        EXPECT_EQ(kestrune_client_local_search_start(c, query, kAll), 0);
        const Event *end = end_of(c, kestrune_client_last_request(c));
        std::multiset<std::string> out;
        EXPECT_NE(end, nullptr) << query;
        if (!end || !end->search()) return out;
        EXPECT_EQ(end->ev.result, 0) << query;
        for (uint32_t i = 0; i < end->search()->hit_count; i++)
            out.insert(end->search()->hits[i].snippet);
        return out;
    }

    /* A client whose worker ended, with a store of its own. */
    kestrune_client *record() {
        kestrune_client *c = ended();
        if (!c) return nullptr;
        keys_ = msgtest::keys_with_seed(4);
        ms_store *s = ms_open(dir.file("record-store").c_str(), keys_);
        EXPECT_NE(s, nullptr);
        jobstest::lend(c, s); /* closed by the client's free */
        return c;
    }
    void TearDown() override {
        gate.open = true; /* a search held by a test that stopped early goes on */
        ClientTest::TearDown();
        devkeys_free(keys_);
    }
    device_keys *keys_ = nullptr;
    /* The search thread may call the gate until the client is freed in
     * TearDown: it lives as long as the fixture, not the test's body. */
    Gate gate;

    /* The id of the newest message of the conversation whose text is text,
     * 0 when none is held. */
    static uint64_t id_of_text(kestrune_client *c, const uint8_t conv[16], const char *text) {
        uint64_t found = 0;
        kc_lock(c);
        ms_msg_view *v = (ms_msg_view *)calloc(1, sizeof(ms_msg_view));
        const uint32_t n = ms_conv_msg_count(c->config.store, conv);
        for (uint32_t i = 0; v && i < n; i++)
            if (ms_msg_at(c->config.store, conv, i, v) == 0 && strcmp(v->text, text) == 0) found = v->msg_id;
        free(v);
        kc_unlock(c);
        return found;
    }

    /* Waits for the transfer job (an attachment, a link card) to end well. */
    static bool transfer_done(kestrune_client *c) {
        int busy = 1, done = 0, success = 0;
        return eventually([&] {
                   kestrune_client_transfer_status(c, &busy, &done, &success);
                   return done && !busy;
               }) &&
               success;
    }

    /* A client record with three conversations (fill), and a search of
     * "needle" on it held in the notify callback after its first event:
     * its request. */
    kestrune_client *held_search(Gate &gate, uint64_t *request) {
        kestrune_client *c = record();
        EXPECT_NE(c, nullptr);
        if (!c) return nullptr;
        fill(c, 3, 40);
        kestrune_client_set_notify_callback(c, Gate::cb, &gate);
        EXPECT_EQ(kestrune_client_local_search_start(c, "needle", kAll), 0);
        *request = kestrune_client_last_request(c);
        EXPECT_NE(*request, 0u);
        EXPECT_TRUE(eventually([&] { return gate.held.load(); }));
        return c;
    }

    /* Conversations 1..n of `per` texts each, every fourth with "needle",
     * the older half archived. */
    static void fill(kestrune_client *c, uint8_t n, uint64_t per) {
        kc_lock(c);
        for (uint8_t k = 1; k <= n; k++) {
            ASSERT_EQ(ms_conv_add(c->config.store, msgtest::id(k)), 0);
            for (uint64_t i = 1; i <= per; i++) {
                const std::string text =
                    (i % 4 == 0 ? "a needle " : "hay ") + std::to_string(k) + "/" + std::to_string(i);
                ms_msg_view v = msgtest::view(k, 2, i, 1000 * k + i, CONTENT_TEXT, text);
                ASSERT_EQ(ms_add_message(c->config.store, &v), 1);
            }
        }
        ms_set_history_limit(c->config.store, per / 2);
        kc_unlock(c);
    }
};

/* The first hits come as a progress event before the search ends, while
 * it has searched only part of the conversations, and its end brings them
 * all (the archived ones too), newest first. */
TEST_F(ClientLocalSearch, TellsItsFirstHitsBeforeItsEnd) {
    uint64_t request = 0;
    kestrune_client *c = held_search(gate, &request);
    ASSERT_TRUE(c && gate.held.load());
    drain(c);
    const Event *progress = find(request, KC_EVENT_LOCAL_SEARCH_PROGRESS);
    ASSERT_NE(progress, nullptr);
    ASSERT_NE(progress->search(), nullptr);
    EXPECT_EQ(progress->search()->running, 1);
    EXPECT_GT(progress->search()->hit_count, 0u) << "hits are told as they are found";
    EXPECT_EQ(progress->search()->convs_total, 3u);
    EXPECT_LT(progress->search()->convs_done, 3u);
    EXPECT_EQ(find(request, KC_EVENT_LOCAL_SEARCH_END), nullptr);
    EXPECT_EQ(kestrune_client_request_waiting(c, request), 1);
    gate.open = true;

    const Event *end = end_of(c, request);
    ASSERT_NE(end, nullptr);
    ASSERT_NE(end->search(), nullptr);
    EXPECT_EQ(end->ev.result, 0);
    EXPECT_EQ(end->search()->running, 0);
    EXPECT_EQ(end->search()->convs_done, 3u);
    EXPECT_EQ(end->search()->examined, 120u);
    ASSERT_EQ(end->search()->hit_count, 30u) << "ten in each, half of them archived";
    for (uint32_t i = 0; i < 30; i++) {
        EXPECT_EQ(std::string(end->search()->hits[i].snippet).rfind("a needle ", 0), 0u);
        if (i > 0) {
            EXPECT_GE(end->search()->hits[i - 1].time_ms, end->search()->hits[i].time_ms);
        }
    }
    EXPECT_EQ(kestrune_client_request_waiting(c, request), 0);
    EXPECT_GE(gate.calls.load(), 2) << "the end woke the interface too";

    /* The same search on the caller's thread finds the same. */
    search_hit hits[64];
    ASSERT_EQ(kestrune_client_search_local(c, "needle", kAll, hits, 64), 30u);
    EXPECT_EQ(memcmp(hits, end->search()->hits, 30 * sizeof(search_hit)), 0);
}

/* A newer search ends the one running (its end says so) and runs; a stop
 * ends the running one; a search of nothing or on a client without a
 * store is refused. */
TEST_F(ClientLocalSearch, ANewerSearchOrAStopEndsTheOneRunning) {
    uint64_t first = 0;
    kestrune_client *c = held_search(gate, &first);
    ASSERT_TRUE(c && gate.held.load());
    EXPECT_EQ(kestrune_client_local_search_start(c, "", kAll), -1);
    EXPECT_EQ(kestrune_client_local_search_start(nullptr, "needle", kAll), -1);
    ASSERT_EQ(kestrune_client_local_search_start(c, "hay", kAll), 0);
    const uint64_t second = kestrune_client_last_request(c);
    ASSERT_EQ(kestrune_client_local_search_start(c, "needle 2", kAll), 0);
    const uint64_t third = kestrune_client_last_request(c);
    gate.open = true;
    const Event *e1 = end_of(c, first);
    ASSERT_NE(e1, nullptr);
    EXPECT_EQ(e1->ev.result, KC_LOCAL_SEARCH_STOPPED);
    const Event *e2 = end_of(c, second);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(e2->ev.result, KC_LOCAL_SEARCH_STOPPED) << "replaced before it began";
    const Event *e3 = end_of(c, third);
    ASSERT_NE(e3, nullptr);
    EXPECT_EQ(e3->ev.result, 0);
    ASSERT_NE(e3->search(), nullptr);
    EXPECT_EQ(e3->search()->hit_count, 10u);

    gate.rearm();
    ASSERT_EQ(kestrune_client_local_search_start(c, "needle", kAll), 0);
    const uint64_t fourth = kestrune_client_last_request(c);
    ASSERT_TRUE(eventually([&] { return gate.held.load(); }));
    kestrune_client_local_search_stop(c);
    gate.open = true;
    const Event *e4 = end_of(c, fourth);
    ASSERT_NE(e4, nullptr);
    EXPECT_EQ(e4->ev.result, KC_LOCAL_SEARCH_STOPPED);
    kestrune_client_local_search_stop(c); /* nothing runs: nothing happens */

    kestrune_client *storeless = ended(); /* an e-mail action's run opens no store */
    ASSERT_NE(storeless, nullptr);
    EXPECT_EQ(kestrune_client_local_search_start(storeless, "needle", kAll), -1);
    EXPECT_EQ(kestrune_client_last_request(storeless), 0u);
}

/* What changes while the search is under way is found as it is when the
 * search ends: a conversation deleted before its turn is not searched, a
 * hit edited away or deleted after it was found goes, and one edited to
 * other words that still match shows them. */
TEST_F(ClientLocalSearch, WhatChangesWhileItRunsIsFoundAsItIsAtItsEnd) {
    uint64_t request = 0;
    kestrune_client *c = held_search(gate, &request);
    ASSERT_TRUE(c && gate.held.load());
    /* The first conversation's window is searched, its archive not yet. */
    kc_lock_store_write(c);
    EXPECT_EQ(ms_msg_edit(c->config.store, msgtest::id(1), msgtest::id(2), nullptr, 40, "no longer", 9), 1);
    EXPECT_EQ(ms_msg_edit(c->config.store, msgtest::id(1), msgtest::id(2), nullptr, 36, "a needle, edited", 16), 1);
    EXPECT_EQ(ms_msg_delete(c->config.store, msgtest::id(1), msgtest::id(2), nullptr, 32), 1);
    EXPECT_EQ(ms_conv_delete(c->config.store, msgtest::id(3)), 0);
    kc_unlock(c);
    gate.open = true;
    const Event *end = end_of(c, request);
    ASSERT_NE(end, nullptr);
    ASSERT_NE(end->search(), nullptr);
    EXPECT_EQ(end->ev.result, 0);
    std::multiset<std::string> got;
    for (uint32_t i = 0; i < end->search()->hit_count; i++) {
        got.insert(end->search()->hits[i].snippet);
        EXPECT_NE(end->search()->hits[i].conv.b[0], 3) << "a conversation deleted meanwhile";
    }
    EXPECT_EQ(got.size(), 18u) << "ten of the second, eight of the first";
    EXPECT_EQ(got.count("a needle, edited"), 1u);
    EXPECT_EQ(got.count("a needle 1/40"), 0u);
    EXPECT_EQ(got.count("a needle 1/32"), 0u);
    EXPECT_EQ(got.count("a needle 1/36"), 0u);
}

/* Searches run one after another on alice's search thread while bob's
 * texts arrive, her worker stores them and trims her small windows into
 * the archives on the trim thread, and a conversation she leaves is
 * deleted mid-search: each ends, none finds a message twice or a hay for a
 * needle, and once everything arrived the search finds every needle of the
 * group and none of the conversation that went. */
TEST_F(ClientLocalSearch, RunsBesideTheWorkerWhileTextsArriveAndTheStoreTrims) {
    kestrune_client *alice = signed_in("alice");
    kestrune_client *bob = signed_in("bob");
    ASSERT_TRUE(alice && bob);
    kestrune_member_entry bob_entry = member_entry_of(bob);
    conv_id conv, gone;
    ASSERT_EQ(kestrune_client_new_group(alice, &bob_entry, 1, "Team", &conv), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_kind(bob, conv.b) >= 0; }));
    ASSERT_TRUE(eventually([&] { return kestrune_client_new_group(alice, &bob_entry, 1, "Gone", &gone) == 0; }));
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_kind(bob, gone.b) >= 0; }));
    for (int i = 0; i < 5; i++) {
        const std::string text = "needle gone " + std::to_string(i);
        ASSERT_TRUE(eventually([&] { return kestrune_client_send_text(bob, gone.b, text.c_str()) == 0; }));
    }
    ASSERT_TRUE(eventually([&] { return kestrune_client_message_count(alice, gone.b) >= 5; }));
    /* Small windows, trimmed every few texts on the trim thread. */
    kc_lock_store_write(alice);
    ms_set_history_limit(alice->config.store, 30);
    alice->config.store->trim_batch = 8;
    kc_unlock(alice);

    const int texts = 300, needles = texts / 10;
    std::atomic<bool> sent{false};
    std::thread writer([&] {
        for (int i = 0; i < texts; i++) {
            const std::string text = (i % 10 == 0 ? "needle " : "hay ") + std::to_string(i);
            while (kestrune_client_send_text(bob, conv.b, text.c_str()) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sent = true;
    });
    int searches = 0;
    while (!sent.load() || searches < 4) {
        ASSERT_EQ(kestrune_client_local_search_start(alice, "needle", kAll), 0);
        const uint64_t request = kestrune_client_last_request(alice);
        if (searches == 2) {
            ASSERT_EQ(kestrune_client_leave_conv(alice, gone.b), 0);
        }
        search_hit sync[SEARCH_LOCAL_HITS_MAX];
        const size_t n = kestrune_client_search_local(alice, "needle", kAll, sync, SEARCH_LOCAL_HITS_MAX);
        const Event *end = end_of(alice, request);
        ASSERT_NE(end, nullptr);
        ASSERT_NE(end->search(), nullptr);
        EXPECT_EQ(end->ev.result, 0);
        std::vector<std::pair<const search_hit *, size_t>> lists = {{end->search()->hits, end->search()->hit_count},
                                                                    {sync, n}};
        for (const auto &[hits, count] : lists) {
            std::set<std::pair<std::string, uint64_t>> seen;
            for (size_t i = 0; i < count; i++) {
                EXPECT_EQ(std::string(hits[i].snippet).rfind("needle ", 0), 0u) << hits[i].snippet;
                EXPECT_TRUE(seen.insert({std::string((const char *)hits[i].conv.b, ID_LEN), hits[i].msg_id}).second)
                    << "found twice: " << hits[i].snippet;
            }
        }
        events.clear();
        searches++;
    }
    writer.join();
    std::multiset<std::string> found;
    EXPECT_TRUE(eventually([&] {
        found = searched(alice, "needle");
        return found.size() == (size_t)needles;
    })) << found.size()
        << " of " << needles;
    for (const std::string &f : found)
        EXPECT_EQ(f.find("gone"), std::string::npos) << f;
}

/* Bob writes in his group a reply, a link card, a picture and two texts,
 * then edits one and deletes the other; alice, added afterwards, holds
 * none of it. What each reads is what the search finds: bob's on his
 * device, alice's through "Search older…" in what only the server keeps. */
TEST_F(ClientLocalSearch, WhatPeopleWroteIsFoundHereAndInOlderHistory) {
    kestrune_client *bob = signed_in("bob");
    kestrune_client *alice = signed_in("alice");
    ASSERT_TRUE(bob && alice);
    uint8_t conv[16], key[32];
    memset(conv, 0x44, sizeof conv);
    memset(key, 0x5b, sizeof key);
    ASSERT_EQ(kestrune_client_create_group(bob, conv, key, nullptr, 0), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_kind(bob, conv) >= 0; }));
    const kestrune_client_status sb = status(bob);
    auto send = [&](const char *text) {
        ASSERT_TRUE(eventually([&] { return kestrune_client_send_text(bob, conv, text) == 0; }));
        ASSERT_TRUE(eventually([&] { return id_of_text(bob, conv, text) != 0; }));
    };
    ASSERT_NO_FATAL_FAILURE(send("the first draft"));
    const uint64_t draft = id_of_text(bob, conv, "the first draft");
    ASSERT_EQ(kestrune_client_send_reply(bob, conv, sb.user_id.b, draft, "a reply about turnips"), 0);
    link_preview lp;
    memset(&lp, 0, sizeof lp);
    snprintf(lp.url, sizeof lp.url, "https://example.org/squash");
    snprintf(lp.title, sizeof lp.title, "Harvest festival");
    snprintf(lp.description, sizeof lp.description, "All about pumpkins");
    ASSERT_TRUE(eventually([&] { return kestrune_client_send_link_preview(bob, conv, &lp, nullptr, 0) == 0; }));
    ASSERT_TRUE(transfer_done(bob));
    const uint8_t picture[] = "not really a picture";
    ASSERT_EQ(kestrune_client_send_attachment(bob, conv, picture, sizeof picture, "beach-sunset.jpg", "image/jpeg"), 0);
    ASSERT_TRUE(transfer_done(bob));
    ASSERT_NO_FATAL_FAILURE(send("doomed words"));
    ASSERT_EQ(kestrune_client_delete_message(bob, conv, sb.user_id.b, nullptr, id_of_text(bob, conv, "doomed words")),
              0);
    ASSERT_EQ(kestrune_client_edit_message(bob, conv, nullptr, draft, "the final version"), 0);
    /* A text after them taken by the server: all of them are there before
     * alice joins (one connection keeps their order). */
    ASSERT_NO_FATAL_FAILURE(send("that is all"));
    const uint64_t last = id_of_text(bob, conv, "that is all");
    ms_msg_view *v = (ms_msg_view *)calloc(1, sizeof(ms_msg_view));
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(eventually([&] {
        return locked(bob, [&] { return ms_msg_find(bob->config.store, conv, sb.user_id.b, last, v) == 0; }) &&
               v->state == MS_STATE_ACCEPTED;
    }));
    free(v);

    struct Case {
        const char *query;
        const char *snippet; /* nullptr: nothing found */
    } cases[] = {
        {"turnips", "a reply about turnips"},
        {"harvest", "Harvest festival"},
        {"pumpkins", "All about pumpkins"},
        {"sunset", "beach-sunset.jpg"},
        {"final version", "the final version"},
        {"first draft", nullptr},
        {"doomed", nullptr},
    };
    for (const Case &k : cases) {
        const std::multiset<std::string> hits = searched(bob, k.query);
        EXPECT_EQ(hits, k.snippet ? std::multiset<std::string>{k.snippet} : std::multiset<std::string>{})
            << "bob's device: " << k.query;
    }

    kestrune_member_entry to_alice = member_entry_of(alice);
    ASSERT_TRUE(eventually([&] { return kestrune_client_add_member(bob, conv, &to_alice) == 0; }));
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_kind(alice, conv) >= 0; }));
    ASSERT_TRUE(eventually([&] { return kestrune_client_send_text(bob, conv, "welcome") == 0; }));
    ASSERT_TRUE(eventually([&] { return id_of_text(alice, conv, "welcome") != 0; }));
    for (const Case &k : cases) {
        ASSERT_EQ(kestrune_client_search_start(alice, k.query, kAll), 0) << k.query;
        int running = 1;
        ASSERT_TRUE(eventually([&] {
            kestrune_client_search_status(alice, &running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
            return running == 0;
        }));
        search_hit hits[8];
        const size_t n = kestrune_client_search_results(alice, hits, 8);
        std::multiset<std::string> got;
        for (size_t i = 0; i < n; i++)
            got.insert(hits[i].snippet);
        EXPECT_EQ(got, k.snippet ? std::multiset<std::string>{k.snippet} : std::multiset<std::string>{})
            << "older messages: " << k.query;
    }

    /* Paged into alice's store as the chat pages older messages in (newest
     * first: the edit and the delete before the texts they name), what she
     * holds reads as bob left it. */
    for (int page = 0, more = 1; page < 20 && more; page++) {
        uint32_t before = 0, after = 0;
        ASSERT_EQ(kestrune_client_history_status(alice, conv, nullptr, nullptr, &before), 0);
        ASSERT_TRUE(eventually([&] { return kestrune_client_fetch_older_history(alice, conv) == 0; }));
        ASSERT_TRUE(eventually([&] {
            kestrune_client_history_status(alice, conv, nullptr, &more, &after);
            return after != before;
        }));
    }
    ASSERT_NE(id_of_text(alice, conv, "the final version"), 0u);
    for (const Case &k : cases) {
        const std::multiset<std::string> hits = searched(alice, k.query);
        EXPECT_EQ(hits, k.snippet ? std::multiset<std::string>{k.snippet} : std::multiset<std::string>{})
            << "paged into alice's device: " << k.query;
    }
    EXPECT_EQ(id_of_text(alice, conv, "the first draft"), 0u);
    EXPECT_EQ(id_of_text(alice, conv, "doomed words"), 0u);
}

}  // namespace
