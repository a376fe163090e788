/* Connection pools: membership both ways, broadcast over the members'
 * queues (and through running engines), destroy and close in either order,
 * and the kind-message senders. */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "log_support.h"
#include "network_support.h"
#include "q_network_engine.h"
#include "q_network_internal.h"
#include "q_network_listen.h"
#include "q_network_msg.h"
#include "test_support.h"

namespace {

// Number of messages waiting to be sent; the count of messages to read is asked for as well
// because the call fills both.
size_t queued(NETWORK *n) {
    size_t to_send = 0, to_read = 0;
    netw_get_queue_status(n, &to_send, &to_read);
    return to_send;
}

class NetPool : public testsupport::LogFileTest {
protected:
    /* Records on real sockets (one end of a socket pair each), no engine. */
    void make_members(int count) {
        for (int i = 0; i < count; i++) {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            NETWORK *n = nullptr;
            // The record takes over sv[0], and netw_close is what ends it; the fixture closes only
            // the far ends kept in peers.
            ASSERT_TRUE(netw_adopt_client_fd(&n, sv[0], "127.0.0.1", "0"));
            members.push_back(n);
            peers.push_back(sv[1]);
        }
    }
    void TearDown() override {
        if (pool) netw_destroy_pool(&pool);
        // Taken by reference so that netw_close clears the entry itself. Members a test has
        // already closed are NULL and are skipped.
        for (NETWORK *&n : members)
            if (n) netw_close(&n);
        for (int fd : peers)
            close(fd);
        testsupport::LogFileTest::TearDown();
    }
    NETWORK_POOL *pool = nullptr;
    std::vector<NETWORK *> members;
    std::vector<int> peers;
};

TEST_F(NetPool, MembershipIsKeptBothWays) {
    pool = netw_new_pool(8);
    ASSERT_NE(pool, nullptr);
    make_members(3);
    for (NETWORK *n : members)
        ASSERT_TRUE(netw_pool_add(pool, n));
    EXPECT_EQ(netw_pool_nbclients(pool), 3u);
    // Membership is held twice, in the pool's client list and in the member's own list of pools,
    // and both must change together.
    EXPECT_EQ(members[0]->pools->item_count, 1u);

    // Adding a member again fails and leaves the count at 3; the log names the member by its
    // socket descriptor.
    EXPECT_FALSE(netw_pool_add(pool, members[0]));
    EXPECT_TRUE(logged("Network id " + std::to_string(members[0]->link.sock) + " already added !"));
    EXPECT_EQ(netw_pool_nbclients(pool), 3u);

    EXPECT_TRUE(netw_pool_remove(pool, members[0]));
    EXPECT_EQ(members[0]->pools->item_count, 0u);
    EXPECT_EQ(netw_pool_nbclients(pool), 2u);
    EXPECT_FALSE(netw_pool_remove(pool, members[0]));
    EXPECT_TRUE(logged("already removed !"));
    netw_close(&members[0]);

    /* Closing a member without removing it takes it out of the pool. */
    netw_close(&members[1]);
    // Two members were left after the removal above, and closing one brings the count to 1.
    EXPECT_EQ(netw_pool_nbclients(pool), 1u);
    EXPECT_EQ(netw_pool_nbclients(nullptr), 0u);
}

TEST_F(NetPool, BroadcastSkipsTheSenderAndLeavesTheMessageWithTheCaller) {
    pool = netw_new_pool(8);
    make_members(3);
    for (NETWORK *n : members)
        ASSERT_TRUE(netw_pool_add(pool, n));
    Q_STR *msg = char_to_qstr("to all");
    // The second argument is the member to leave out, here the sender.
    EXPECT_TRUE(netw_pool_broadcast(pool, members[0], msg));
    EXPECT_EQ(queued(members[0]), 0u);
    EXPECT_EQ(queued(members[1]), 1u);
    EXPECT_EQ(queued(members[2]), 1u);
    EXPECT_TRUE(netw_pool_broadcast(pool, nullptr, msg));
    // The first broadcast queued 0 + 1 + 1 messages. The second has no sender to leave out and
    // adds one for each of the three, which makes 5.
    EXPECT_EQ(queued(members[0]) + queued(members[1]) + queued(members[2]), 5u);
    EXPECT_STREQ(msg->data, "to all");
    // The queues hold copies, so the caller still owns msg and frees it.
    free_qstr(&msg);
    EXPECT_FALSE(netw_pool_broadcast(pool, nullptr, nullptr));
}

TEST_F(NetPool, DestroyingAPoolFirstThenClosingAMemberIsSafe) {
    pool = netw_new_pool(4);
    make_members(2);
    for (NETWORK *n : members)
        ASSERT_TRUE(netw_pool_add(pool, n));
    // Only members[0] is in this second pool, so after the first one is destroyed the two members
    // have different counts, 1 and 0.
    NETWORK_POOL *other = netw_new_pool(4);
    ASSERT_TRUE(netw_pool_add(other, members[0]));
    ASSERT_TRUE(netw_destroy_pool(&pool));
    EXPECT_EQ(pool, nullptr);
    // Destroying a pool that still has members succeeds, with a warning in the log.
    EXPECT_TRUE(logged("still active !!"));
    /* The destroyed pool is gone from both members' lists; the other stays. */
    EXPECT_EQ(members[0]->pools->item_count, 1u);
    EXPECT_EQ(members[1]->pools->item_count, 0u);
    netw_close(&members[0]); /* reaches only the live pool (ASan would see the freed one) */
    netw_close(&members[1]);
    // Closing members[0] took it out of the remaining pool.
    EXPECT_EQ(netw_pool_nbclients(other), 0u);
    EXPECT_TRUE(netw_destroy_pool(&other));
    EXPECT_FALSE(netw_destroy_pool(&other));
}

TEST_F(NetPool, AFailedLockFailsTheCall) {
    pool = netw_new_pool(4);
    make_members(1);
    /* The write lock held by this very thread: glibc answers EDEADLK. */
    ASSERT_EQ(pthread_rwlock_wrlock(&pool->rwlock), 0);
    EXPECT_FALSE(netw_pool_add(pool, members[0]));
    EXPECT_FALSE(netw_destroy_pool(&pool));
    EXPECT_NE(pool, nullptr);
    EXPECT_TRUE(logged("while write locking netw_pool->rwlock"));
    // Released before TearDown, whose netw_destroy_pool would otherwise fail on the same lock.
    pthread_rwlock_unlock(&pool->rwlock);
    // The failed add must not leave half an entry: the member's own list is still empty.
    EXPECT_EQ(members[0]->pools->item_count, 0u);
}

TEST_F(NetPool, SendersQueueTheKindMessages) {
    make_members(1);
    NETWORK *n = members[0];
    // This id is expected as the second integer of the string message below.
    EXPECT_TRUE(netw_set_user_id(n, 12));
    Q_STR *name = char_to_qstr("me"), *chan = char_to_qstr("#x"), *txt = char_to_qstr("hi");
    ASSERT_TRUE(netw_send_string_to_all(n, name, chan, txt, 3));
    ASSERT_TRUE(netw_send_string_to(n, 7, name, chan, txt, 4));
    ASSERT_TRUE(netw_send_quit(n));
    ASSERT_TRUE(netw_send_ping(n, NETMSG_PING, 1, 2, 3));
    ASSERT_TRUE(netw_send_position(n, 5, 1, 2, 3, 4, 5, 6, 7));
    ASSERT_TRUE(netw_send_ident(n, 0, 5, name, txt));
    // No engine runs on this record, so nothing drains the queue and all six messages can be
    // looked at in order.
    EXPECT_EQ(queued(n), 6u);

    // sendbolt guards send_buf. Only pointers are collected under it; the strings still belong to
    // the queue, so the test does not free them.
    pthread_mutex_lock(&n->sendbolt);
    std::vector<Q_STR *> sent;
    for (LIST_NODE *node = n->send_buf->start; node; node = node->next)
        sent.push_back((Q_STR *)node->item_ptr);
    pthread_mutex_unlock(&n->sendbolt);
    NETW_MSG *m = make_msg_from_str(sent[0]);
    ASSERT_NE(m, nullptr);
    // The integers come in the order kind, sender, receiver and one more. The receiver is -1 when
    // the string goes to all and 7 for the one sent to user 7.
    int32_t v[4] = {0};
    for (int32_t &x : v)
        ASSERT_TRUE(get_int_from_msg(m, &x));
    EXPECT_EQ(v[0], NETMSG_STRING);
    EXPECT_EQ(v[1], 12);
    EXPECT_EQ(v[2], -1);
    delete_msg(&m);
    m = make_msg_from_str(sent[1]);
    for (int32_t &x : v)
        ASSERT_TRUE(get_int_from_msg(m, &x));
    EXPECT_EQ(v[2], 7);
    delete_msg(&m);
    /* The quit message is a serialised message with the one integer 9. */
    EXPECT_EQ(testsupport::to_hex(sent[2]->data, sent[2]->written), "00000001000000000000000000000009");
    EXPECT_EQ(netw_msg_get_type(sent[3]), NETMSG_PING);
    EXPECT_EQ(netw_msg_get_type(sent[4]), NETMSG_POSITION);
    EXPECT_EQ(netw_msg_get_type(sent[5]), NETMSG_IDENT_REQUEST);
    for (Q_STR **q : {&name, &chan, &txt})
        free_qstr(q);
}

/* Members with running engines: broadcasts from several threads while
 * members join and leave, every copy arriving at the far ends. */
TEST_F(NetPool, BroadcastThroughRunningEnginesWhileMembersComeAndGo) {
    pool = netw_new_pool(16);
    const int count = 4;
    std::vector<NETWORK *> far;
    NETWORK *l = nullptr;
    ASSERT_TRUE(netw_make_listening(&l, "127.0.0.1", "0", 8, 1));
    for (int i = 0; i < count; i++) {
        NETWORK *c = nullptr;
        ASSERT_TRUE(netw_connect(&c, "127.0.0.1", l->link.port, 1));
        // Connections are made and accepted one at a time, so far[i] is the other end of
        // members[i].
        NETWORK *s = netw_accept_from_ex(l, (size_t)-1, (size_t)-1, 5000, nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(netw_start_thr_engine(c));
        ASSERT_TRUE(netw_start_thr_engine(s));
        members.push_back(s);
        far.push_back(c);
    }
    // The accepted connections do not depend on the listener and go on working after it is closed.
    netw_close(&l);
    // The last member is left out here; the churn thread below adds and removes it.
    for (int i = 0; i < count - 1; i++)
        ASSERT_TRUE(netw_pool_add(pool, members[i]));
    const int rounds = 200;
    // Results are ignored: the point is to change the member list while two other threads
    // broadcast over it.
    std::thread churn([&] {
        for (int i = 0; i < rounds; i++) {
            netw_pool_add(pool, members[count - 1]);
            netw_pool_nbclients(pool);
            netw_pool_remove(pool, members[count - 1]);
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; t++)
        senders.emplace_back([&] {
            // Each sender has its own message, so the threads share nothing but the pool.
            Q_STR *msg = char_to_qstr("tick");
            for (int i = 0; i < rounds; i++)
                netw_pool_broadcast(pool, nullptr, msg);
            free_qstr(&msg);
        });
    for (std::thread &t : senders)
        t.join();
    churn.join();
    for (int i = 0; i < count - 1; i++) {
        int got = 0;
        // Two senders with 200 rounds each make 400 messages for every steady member. A NULL ends
        // the loop early, so a lost message shows up as a low count and not as a hang. The member
        // that came and went is not counted, since its share depends on timing.
        while (got < 2 * rounds) {
            Q_STR *m = netw_wait_msg(far[i], 1000, 10000000);
            if (!m) break;
            got++;
            free_qstr(&m);
        }
        EXPECT_EQ(got, 2 * rounds) << i;
    }
    // The fixture does not know these ends, so they are closed here; TearDown closes the members.
    for (NETWORK *&c : far)
        netw_close(&c);
}

}  // namespace
