/* The home list's read with alice, bob and carol as real clients of the
 * protocol test server: alice's conversations come newest activity first,
 * a new text moves its conversation to the top, a conversation without
 * messages just made goes on top, and each row holds what the single
 * readers give. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"

namespace {

const int kWait = 20000;

class ClientHomeRows : public ClientTest {
protected:
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t with_bob[16], with_carol[16];

    void SetUp() override {
        ClientTest::SetUp();
        alice = signed_in("alice");
        bob = signed_in("bob");
        carol = signed_in("carol");
        ASSERT_TRUE(alice && bob && carol);
        ASSERT_NO_FATAL_FAILURE(start_chat(bob, "bob", with_bob));
        ASSERT_NO_FATAL_FAILURE(start_chat(carol, "carol", with_carol));
    }
    /* alice starts a direct chat as the window does and writes "hello". */
    void start_chat(kestrune_client *to, const char *name, uint8_t conv[16]) {
        start_direct_chat(alice, to, name, conv, false, kWait);
    }
    /* alice's rows, newest first (rows wiped after use, as the window
     * does). */
    struct Read {
        std::vector<kestrune_home_row> rows;
        std::vector<uint32_t> order;
        uint32_t total = 0;
        size_t n = 0;
        explicit Read(kestrune_client *c, size_t capacity = 8) : rows(capacity), order(capacity) {
            n = kestrune_client_home_rows(c, rows.data(), order.data(), capacity, &total);
        }
        ~Read() { crypto_wipe(rows.data(), rows.size() * sizeof(kestrune_home_row)); }
        const kestrune_home_row &at(size_t i) const { return rows[order[i]]; }
        /* The names of the rows in the list's order. */
        std::vector<std::string> names() const {
            std::vector<std::string> out;
            for (size_t i = 0; i < n; i++)
                out.emplace_back(at(i).name);
            return out;
        }
    };
    /* peer writes text in conv and alice stores it. */
    void text_from(kestrune_client *peer, const uint8_t conv[16], const char *text) {
        const uint32_t had = kestrune_client_message_count(alice, conv);
        ASSERT_EQ(kestrune_client_send_text(peer, conv, text), 0);
        ASSERT_TRUE(eventually([&] { return kestrune_client_message_count(alice, conv) > had; }, kWait));
    }
};

TEST_F(ClientHomeRows, ANewTextMovesItsConversationToTheTop) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(Read(alice).names(), (Names{"carol", "bob"})) << "alice wrote to carol last";
    ASSERT_NO_FATAL_FAILURE(text_from(bob, with_bob, "from bob"));
    EXPECT_EQ(Read(alice).names(), (Names{"bob", "carol"}));
    ASSERT_NO_FATAL_FAILURE(text_from(carol, with_carol, "from carol"));
    {
        Read r(alice);
        ASSERT_EQ(r.names(), (Names{"carol", "bob"}));
        /* The row is what the single readers give. */
        const kestrune_home_row &top = r.at(0);
        EXPECT_TRUE(top.conv.is(with_carol));
        EXPECT_EQ(top.name_result, 1);
        EXPECT_EQ(top.kind, kestrune_client_conv_kind(alice, with_carol));
        EXPECT_EQ(top.member_count, 2u);
        EXPECT_EQ(top.message_count, kestrune_client_message_count(alice, with_carol));
        ASSERT_EQ(top.last_result, 0);
        EXPECT_EQ(std::string(top.last.text, top.last.text_len), "from carol");
        EXPECT_GT(top.activity, r.at(1).activity);
        EXPECT_EQ(top.notify, kestrune_client_conv_notify_effective(alice, with_carol, 0));
        EXPECT_EQ(top.blocked, 0);
        EXPECT_EQ(top.locked, 0);
    }

    /* alice's own text counts as activity too, before and after the
     * server's copy comes back. */
    ASSERT_EQ(kestrune_client_send_text(alice, with_bob, "back to bob"), 0);
    EXPECT_TRUE(eventually([&] { return Read(alice).names() == Names{"bob", "carol"}; }, kWait));

    /* A muted chat carries its unread count, which the list shows as a dot
     * instead of the cache's pill. */
    ASSERT_EQ(kestrune_client_conv_set_notify(alice, with_carol, 0, 1), 0);
    {
        Read r(alice);
        const kestrune_home_row &carol_row = r.at(1);
        EXPECT_EQ(carol_row.notify, 1);
        EXPECT_EQ(carol_row.muted_unread, kestrune_client_conv_unread(alice, with_carol, nullptr));
        EXPECT_GT(carol_row.muted_unread, 0u);
    }

    /* A group just made, without a message yet, goes on top. */
    uint8_t group[16], key[32];
    ASSERT_EQ(crypto_random_bytes(group, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    ASSERT_EQ(kestrune_client_create_group(alice, group, key, nullptr, 0), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_kind(alice, group) >= 0; }, kWait));
    {
        Read r(alice);
        ASSERT_EQ(r.n, 3u);
        EXPECT_TRUE(r.at(0).conv.is(group));
        EXPECT_EQ(r.at(0).message_count, 0u);
        EXPECT_EQ(r.at(0).last_result, -1);
    }

    /* Less room than conversations: the first ones in the store's order,
     * and how many there are; none at all without room. */
    {
        Read r(alice, 2);
        EXPECT_EQ(r.n, 2u);
        EXPECT_EQ(r.total, 3u);
        EXPECT_EQ(r.names(), (Names{"bob", "carol"}));
    }
    uint32_t total = 0;
    EXPECT_EQ(kestrune_client_home_rows(alice, nullptr, nullptr, 0, &total), 0u);
    EXPECT_EQ(total, 3u);

    /* A conversation whose history was cleared is not listed. */
    ASSERT_EQ(kestrune_client_clear_conv_history(alice, with_bob), 0);
    {
        Read r(alice);
        EXPECT_EQ(r.total, 2u);
        for (size_t i = 0; i < r.n; i++)
            EXPECT_FALSE(r.at(i).conv.is(with_bob));
    }
}

}  // namespace
