/* The window's snapshot of the open conversation and the worker's wait,
 * with real clients on the protocol test server: a snapshot follows the
 * range the window asks for and the texts, delivery states and reactions
 * that arrive, stays unchanged while it is held, and is taken and asked
 * for while another thread holds the client's mutex; the signed-in wait
 * ends on bytes at its socket as it does on a command, a wake or a stop. */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "kestrune_client_view.h"
#include "msg_files.h"

namespace {

class ClientViewTest : public ClientTest {
protected:
    uint8_t conv[16];
    kestrune_client *a = nullptr, *b = nullptr;

    /* A client signed in to a new account (a hang guard of a minute: the
     * sanitizer builds on a loaded machine sign in slowly). */
    kestrune_client *joined(const char *user) {
        kestrune_client *c = start(config(user));
        EXPECT_NE(c, nullptr);
        if (c) {
            EXPECT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN, 60000)) << status(c).text;
        }
        return c;
    }
    /* A and B signed in, in a conversation of the two under one key. */
    void pair() {
        b = joined("viewb");
        ASSERT_NE(b, nullptr);
        const std::string bkey = paths.back()->key;
        a = joined("viewa");
        ASSERT_NE(a, nullptr);
        const std::string akey = paths.back()->key;
        kestrune_client_cmd *add = kestrune_client_command_new(KC_CMD_CREATE_GROUP);
        ASSERT_EQ(crypto_random_bytes(conv, 16), 0);
        memcpy(add->conv, conv, 16);
        ASSERT_EQ(crypto_random_key(add->key), 0);
        add->members = (kestrune_member_entry *)calloc(2, sizeof(kestrune_member_entry));
        const std::string *files[2] = {&akey, &bkey};
        kestrune_client *owners[2] = {a, b};
        for (int i = 0; i < 2; i++) {
            device_keys *k = devkeys_new();
            ASSERT_EQ(devkeys_load(files[i]->c_str(), "correct horse", k), 0);
            add->members[i] = member(status(owners[i]).user_id, k);
            devkeys_free(k);
        }
        add->member_count = 2;
        ASSERT_EQ(kestrune_client_command_push(a, add), 0);
        ASSERT_TRUE(eventually([&] {
            return locked(b, [&] { return ms_conv_find(b->store, conv) && !ms_conv_lacks_key(b->store, conv); });
        }));
    }
    void send(kestrune_client *c, const std::string &t) {
        ASSERT_EQ(kestrune_client_command_push(c, text_command(KC_CMD_SEND_TEXT, conv, t.c_str())), 0);
    }
    /* The texts a snapshot holds, oldest first. */
    static std::vector<std::string> texts(const kc_view_snapshot *s) {
        std::vector<std::string> out;
        for (uint32_t i = 0; s && i < s->count; i++)
            out.emplace_back(s->messages[i].text, s->messages[i].text_len);
        return out;
    }
    /* Waits until c's newest snapshot answers request r and pred holds for
     * it; true then. */
    bool snapshot_where(kestrune_client *c, uint64_t r, const std::function<bool(const kc_view_snapshot *)> &pred) {
        return eventually([&] {
            const kc_view_snapshot *s = kestrune_client_view_acquire(c);
            bool ok = s && s->request >= r && pred(s);
            kestrune_client_view_release(c, s);
            return ok;
        });
    }
};

TEST_F(ClientViewTest, SnapshotFollowsTheRangeAndTheArrivingTexts) {
    pair();
    ASSERT_FALSE(HasFailure());
    uint64_t r = kestrune_client_view_set(b, conv, KC_VIEW_NEWEST, 3);
    ASSERT_GT(r, 0u);
    for (int i = 0; i < 5; i++)
        send(a, "text " + std::to_string(i));
    ASSERT_TRUE(snapshot_where(b, r, [](const kc_view_snapshot *s) { return s->total == 5; }));
    const kc_view_snapshot *newest = kestrune_client_view_acquire(b);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->known, 1);
    EXPECT_EQ(memcmp(newest->conv, conv, 16), 0);
    EXPECT_EQ(newest->first, 2u);
    EXPECT_EQ(texts(newest), (std::vector<std::string>{"text 2", "text 3", "text 4"}));
    for (uint32_t i = 0; i < newest->count; i++) {
        EXPECT_EQ(memcmp(newest->messages[i].sender, status(a).user_id, 16), 0);
        EXPECT_EQ(newest->messages[i].text[newest->messages[i].text_len], '\0');
    }

    /* Held, it stays as it was while newer ones are published. */
    const std::vector<std::string> held = texts(newest);
    const uint64_t held_version = newest->version;
    send(a, "text 5");
    ASSERT_TRUE(snapshot_where(b, r, [](const kc_view_snapshot *s) { return s->total == 6; }));
    const kc_view_snapshot *later = kestrune_client_view_acquire(b);
    ASSERT_NE(later, nullptr);
    EXPECT_GT(later->version, held_version);
    EXPECT_EQ(texts(later), (std::vector<std::string>{"text 3", "text 4", "text 5"}));
    EXPECT_EQ(texts(newest), held);
    EXPECT_EQ(newest->version, held_version);
    kestrune_client_view_release(b, newest);
    kestrune_client_view_release(b, later);

    /* A range from the start; a count past the window holds what there is. */
    r = kestrune_client_view_set(b, conv, 0, 2);
    ASSERT_TRUE(snapshot_where(b, r, [](const kc_view_snapshot *) { return true; }));
    const kc_view_snapshot *start = kestrune_client_view_acquire(b);
    EXPECT_EQ(start->first, 0u);
    EXPECT_EQ(texts(start), (std::vector<std::string>{"text 0", "text 1"}));
    kestrune_client_view_release(b, start);
    r = kestrune_client_view_set(b, conv, 4, 100);
    ASSERT_TRUE(snapshot_where(b, r, [](const kc_view_snapshot *) { return true; }));
    const kc_view_snapshot *tail = kestrune_client_view_acquire(b);
    EXPECT_EQ(tail->first, 4u);
    EXPECT_EQ(texts(tail), (std::vector<std::string>{"text 4", "text 5"}));
    kestrune_client_view_release(b, tail);
}

TEST_F(ClientViewTest, SnapshotCarriesDeliveryStatesReactionsAndTitle) {
    pair();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(kestrune_client_set_conv_title_local(a, conv, "Planning"), 0);
    uint64_t r = kestrune_client_view_set(a, conv, KC_VIEW_NEWEST, 10);
    send(a, "ours");
    /* The own copy reaches the accepted state. */
    ASSERT_TRUE(snapshot_where(
        a, r, [](const kc_view_snapshot *s) { return s->count == 1 && s->messages[0].state == MS_STATE_ACCEPTED; }));
    const kc_view_snapshot *s = kestrune_client_view_acquire(a);
    EXPECT_STREQ(s->title, "Planning");
    EXPECT_EQ(s->verified, 0);
    EXPECT_EQ(s->identity_changed, 0);
    EXPECT_EQ(s->reaction_total, 0u);
    const kc_view_message m = s->messages[0];
    kestrune_client_view_release(a, s);

    /* B reacts to its copy: A's snapshot counts the reaction on that message. */
    ASSERT_TRUE(eventually([&] { return kestrune_client_message_count(b, conv) == 1; }));
    ms_msg_view copy;
    ASSERT_EQ(kestrune_client_message_at(b, conv, 0, &copy), 0);
    EXPECT_EQ(copy.msg_id, m.msg_id);
    ASSERT_EQ(kestrune_client_send_reaction(b, conv, copy.sender, copy.sender_device, copy.msg_id, "thumbsup", 1), 0);
    ASSERT_TRUE(snapshot_where(
        a, r, [](const kc_view_snapshot *v) { return v->count == 1 && v->messages[0].reaction_count == 1; }));
    s = kestrune_client_view_acquire(a);
    const kc_view_reaction &re = s->reactions[s->messages[0].reaction_first];
    EXPECT_STREQ(re.name, "thumbsup");
    EXPECT_EQ(re.count, 1u);
    EXPECT_EQ(re.own, 0u);
    kestrune_client_view_release(a, s);
}

TEST_F(ClientViewTest, TakingAndAskingNeverWaitForTheClientMutex) {
    pair();
    ASSERT_FALSE(HasFailure());
    uint64_t r = kestrune_client_view_set(b, conv, KC_VIEW_NEWEST, 5);
    ASSERT_TRUE(snapshot_where(b, r, [](const kc_view_snapshot *s) { return s->known == 1; }));
    /* This thread holds B's mutex (as a whole pass would); another takes
     * the snapshot and asks for a new range meanwhile. */
    kc_lock(b);
    auto other = std::async(std::launch::async, [&] {
        const kc_view_snapshot *s = kestrune_client_view_acquire(b);
        bool held = s != nullptr && s->known == 1;
        kestrune_client_view_release(b, s);
        return held && kestrune_client_view_set(b, conv, 0, 1) > r;
    });
    /* a hang guard only: the call never needs the mutex */
    bool done = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    kc_unlock(b);
    ASSERT_TRUE(done);
    EXPECT_TRUE(other.get());
}

TEST_F(ClientViewTest, UnknownConversationAndRefusedArguments) {
    kestrune_client *c = joined("viewalone");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kestrune_client_view_acquire(c), nullptr); /* nothing asked yet */
    uint8_t unknown[16];
    memset(unknown, 0x7a, sizeof(unknown));
    EXPECT_EQ(kestrune_client_view_set(c, unknown, 0, 0), 0u);
    uint64_t r = kestrune_client_view_set(c, unknown, KC_VIEW_NEWEST, 20);
    ASSERT_GT(r, 0u);
    ASSERT_TRUE(snapshot_where(c, r, [](const kc_view_snapshot *) { return true; }));
    const kc_view_snapshot *s = kestrune_client_view_acquire(c);
    EXPECT_EQ(s->known, 0);
    EXPECT_EQ(s->kind, -1);
    EXPECT_EQ(s->count, 0u);
    EXPECT_EQ(memcmp(s->conv, unknown, 16), 0);
    kestrune_client_view_release(c, s);
    /* Closed: the last snapshot stays, no new one is made. */
    ASSERT_GT(kestrune_client_view_set(c, nullptr, 0, 0), r);
    ASSERT_EQ(kestrune_client_view_build(c), -1);

    EXPECT_EQ(kestrune_client_view_set(nullptr, unknown, 0, 1), 0u);
    EXPECT_EQ(kestrune_client_view_acquire(nullptr), nullptr);
    kestrune_client_view_release(c, nullptr);
    EXPECT_EQ(kestrune_client_view_build(nullptr), -1);
}

TEST_F(ClientViewTest, BuildPublishesAtOnceWithoutAWorkerPass) {
    kestrune_client *c = ended();
    ASSERT_NE(c, nullptr);
    uint8_t id[16];
    memset(id, 0x11, sizeof(id));
    uint64_t r = kestrune_client_view_set(c, id, KC_VIEW_NEWEST, 4);
    /* no store: nothing to build from */
    EXPECT_EQ(kestrune_client_view_build(c), locked(c, [&] { return c->store ? 0 : -1; }));
    const kc_view_snapshot *s = kestrune_client_view_acquire(c);
    if (s) {
        EXPECT_EQ(s->request, r);
    }
    kestrune_client_view_release(c, s);
}

/* While the worker writes a commit with the mutex let go, a reader takes
 * the mutex at once and a change of the store waits until the commit is
 * back; then it goes on. */
TEST_F(ClientViewTest, AStoreChangeWaitsForTheCommitAReadDoesNot) {
    kestrune_client *c = ended();
    ASSERT_NE(c, nullptr);
    locked(c, [&] { return c->store_syncing = 1; }); /* as the gate's leave sets it */
    EXPECT_EQ(kestrune_client_get_share_presence(c), kestrune_client_get_share_presence(c)); /* reads go on */
    std::atomic<bool> changed{false};
    std::thread writer([&] {
        kc_lock_store_write(c);
        changed = true;
        kc_unlock(c);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(changed.load()) << "a change went on during the commit";
    kc_lock(c); /* as the gate's enter does */
    c->store_syncing = 0;
    pthread_cond_broadcast(&c->sync_cond);
    kc_unlock(c);
    writer.join();
    EXPECT_TRUE(changed.load());
}

/* The signed-in wait ends on each of its causes long before its limit: bytes
 * at the socket (here a pipe), its end, a queued command, a wake, a stop.
 * Only a wait that saw nothing at the socket says so: the pass after it
 * does not read the socket. */
TEST_F(ClientViewTest, SignedInWaitEndsOnSocketDataCommandWakeAndStop) {
    struct Case {
        const char *name;
        std::function<void(kestrune_client *, int &)> end_it;
        int quiet;
    };
    const std::vector<Case> cases = {
        {"socket data", [](kestrune_client *, int &fd) { ASSERT_EQ(write(fd, "x", 1), 1); }, 0},
        {"socket closed",
         [](kestrune_client *, int &fd) {
             close(fd);
             fd = -1;
         },
         0},
        {"command",
         [](kestrune_client *c, int &) {
             kc_lock(c);
             c->queue_count++; /* as a push does; taken back below */
             kc_unlock(c);
         },
         1},
        {"wake", [](kestrune_client *c, int &) { kestrune_client_wake(c); }, 1},
        {"stop",
         [](kestrune_client *c, int &) {
             kc_lock(c);
             c->stop = 1;
             kc_unlock(c);
         },
         1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kestrune_client *c = ended();
        ASSERT_NE(c, nullptr);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        kc_lock(c);
        const uint64_t queued = c->queue_count;
        kc_unlock(c);
        std::promise<void> waiting;
        auto waiter = std::async(std::launch::async, [&] {
            kc_lock(c);
            waiting.set_value();
            int quiet = kc_wait_io_locked(c, 600000, p[0]); /* ten minutes: only a cause ends it */
            kc_unlock(c);
            return quiet;
        });
        waiting.get_future().wait();
        /* the waiter lets the mutex go inside the wait; the cause is set once it polls */
        ASSERT_TRUE(eventually([&] { return locked(c, [&] { return c->waiter_polling != 0; }); }));
        k.end_it(c, p[1]);
        bool ended_wait = waiter.wait_for(std::chrono::seconds(60)) == std::future_status::ready; /* hang guard */
        EXPECT_TRUE(ended_wait);
        if (!ended_wait) locked(c, [&] { return c->stop = 1; }); /* ends it, so that the test goes on */
        EXPECT_EQ(waiter.get(), k.quiet);
        kc_lock(c);
        c->queue_count = queued;
        c->stop = 0;
        kc_unlock(c);
        close(p[0]);
        if (p[1] >= 0) close(p[1]);
        free_client(c);
    }
    /* the time up with nothing at the socket */
    kestrune_client *c = ended();
    ASSERT_NE(c, nullptr);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    kc_lock(c);
    EXPECT_EQ(kc_wait_io_locked(c, 5, p[0]), 1);
    kc_unlock(c);
    close(p[0]);
    close(p[1]);
    free_client(c);
}

}  // namespace
