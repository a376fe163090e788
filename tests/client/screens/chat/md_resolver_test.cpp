/* Mentions and conversation tags as the renderer sees them, for a client
 * signed in to the protocol test server: "@" names checked without a
 * look-up, "#" names matched against the client's groups (never a direct
 * chat) read at most once a second, and the renderer's context and table
 * callback built from the application record. */
#include "md_resolver.h"
#include "account_keys.h"

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "device_keys.h"
#include "gui_support.h"
#include "kestrune_client.h"
#include "kestrune_client_api.h"
#include "md_render.h"
#include "q_gui_text.h"
#include "test_server_gtest.h"
#include "test_support.h"

namespace {

// Cheaper than kRealCost in its first two values, so each key derivation in these tests takes less
// work.
const crypto_scrypt_params kLowCost = {16384, 1, 1};
// TearDown sets this again, because the cost is a global setting that outlives the fixture.
const crypto_scrypt_params kRealCost = {32768, 8, 1};

// Polls every 5 ms and returns at the first true, so a predicate that takes a result out of the
// client is not called again after it succeeds. The steady clock keeps the timeout independent of
// changes to the system time.
bool eventually(const std::function<bool()> &pred, int timeout_ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Each snprintf writes two digits and a terminator, which the next one overwrites; the last
// terminator fills the 33rd byte. An id starting 0x01, 0x00 gives "0100...", the lower-case form
// used in conversation links.
std::string hex(const uint8_t id[16]) {
    char s[33];
    for (int i = 0; i < 16; i++)
        snprintf(s + 2 * i, 3, "%02x", id[i]);
    return s;
}

struct Resolved {
    int kind;
    std::string link;
};

// kind starts at -1, so a resolver that left it unset would match no expected value. A null link
// becomes "", and the text is copied before another call can change it.
Resolved resolve(md_app_state *st, char sign, const std::string &name) {
    int kind = -1;
    const char *link = md_mention_resolver(st, sign, name.data(), name.size(), &kind);
    return {kind, link ? link : ""};
}

// Gives each test a server, an application record whose login name is alice, and the resolver
// state. The record starts without a client; a test that needs one calls sign_in and stores the
// result in app_->client. clients_ owns the clients, app_ only borrows one.
class MdResolver : public ts::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_EQ(devkeys_set_scrypt_cost(&kLowCost), 0);
        (void)crypto_set_password_cost(&kLowCost); /* refused without the test hooks: full cost */
        port_ = std::to_string(server.port());
        app_ = new app_ctx();
        text_line_init(&app_->login_user, 0);
        text_line_set(&app_->login_user, "alice");
        state_ = new md_app_state();
        // The resolver times its list reads by this clock, so with it pinned a test decides
        // exactly when a second has passed.
        q_gui_clock_pin(100.0);
    }
    // Clients go first, while the server is still up and before the record that may point at one.
    // The clock and both costs are global, so they are reset for later tests.
    void TearDown() override {
        for (kestrune_client *c : clients_)
            kestrune_client_destroy(c);
        delete state_;
        delete app_;
        q_gui_clock_pin(-1);
        devkeys_set_scrypt_cost(&kRealCost);
        (void)crypto_set_password_cost(&kRealCost);
        ServerTest::TearDown();
    }
    // Creates the account and waits until it is signed in; null means the start failed or the wait
    // ran out. Key, pin and store files are named after the user, so clients do not share them.
    kestrune_client *sign_in(const char *user) {
        std::string *paths =
            new std::string[3]{dir_.file(std::string(user) + ".key"), dir_.file(std::string(user) + ".pin"),
                               dir_.file(std::string(user) + "-store")};
        // cfg holds bare pointers into these strings. keep_ owns them until the fixture is
        // destroyed, which is after TearDown has destroyed the clients.
        keep_.emplace_back(paths);
        kestrune_client_config cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.host = "127.0.0.1";
        cfg.port = port_.c_str();
        cfg.user = user;
        cfg.password = "correct horse";
        cfg.key_file = paths[0].c_str();
        cfg.pin_file = paths[1].c_str();
        cfg.store_path = paths[2].c_str();
        cfg.create_account = 1;
        cfg.approval_retry_ms = 20;
        kestrune_client *c = kestrune_client_start(&cfg);
        if (!c) return nullptr;
        // Recorded before the wait, so a client that never signs in is still destroyed in
        // TearDown.
        clients_.push_back(c);
        bool in = eventually([&] {
            kestrune_client_status st;
            kestrune_client_get_status(c, &st);
            return st.code == KC_STATUS_SIGNED_IN;
        });
        return in ? c : nullptr;
    }
    /* The member entry of a user, looked up by c. */
    bool member_of(kestrune_client *c, const char *name, kestrune_member_entry *out) {
        if (kestrune_client_post_lookup(c, name, 0) != 0) return false;
        kestrune_user_record rec;
        // rec is filled only when a result was taken; the order of the || keeps rec.valid from
        // being read before that.
        if (!eventually([&] { return kestrune_client_take_lookup_result(c, &rec) == 1; }) || !rec.valid) return false;
        kestrune_cs_lookup_to_member(out, &rec);
        return true;
    }
    /* A conversation of c with the given others (its own entry comes
     * first), named locally; kind is what the server makes of it. */
    void make_conv(kestrune_client *c, uint8_t id, const kestrune_member_entry *others, size_t count, const char *name,
                   int kind, uint8_t out[16]) {
        // id becomes the first byte of the conversation id and all 32 key bytes, so each call in a
        // test needs a different one.
        uint8_t key[32];
        memset(out, 0, 16);
        out[0] = id;
        memset(key, id, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(c, out, key, others, count), 0);
        ASSERT_TRUE(eventually([&] { return kestrune_client_conv_kind(c, out) == kind; }));
        ASSERT_EQ(kestrune_client_set_conv_title_local(c, out, name), 0);
        // Tags are matched by name, so the helper returns only once the new title is the one
        // displayed.
        ASSERT_TRUE(eventually([&] {
            char shown[64];
            return kestrune_client_conv_display_name(c, out, shown, sizeof shown) == 0 && strcmp(shown, name) == 0;
        }));
    }
    testsupport::TempDir dir_;
    std::string port_;
    std::vector<std::unique_ptr<std::string[]>> keep_;
    std::vector<kestrune_client *> clients_;
    app_ctx *app_ = nullptr;
    md_app_state *state_ = nullptr;
};

TEST_F(MdResolver, AtNamesAreCheckedWithoutALookUp) {
    md_ctx md;
    // This call also sets state_->app, which resolve() depends on, so it has to come before the
    // first look at a name.
    ASSERT_EQ(md_ctx_init(&md, app_, state_), &md);
    EXPECT_EQ(md.resolver, md_mention_resolver);
    EXPECT_EQ(md.user, state_);
    EXPECT_EQ(state_->app, app_);
    // Names of 3 to 32 ASCII characters pass: "ab" and 33 letters do not. "bob" counts as a user
    // although no such account was created. The literals are split because \xB8b or \xAFce would
    // be read as one longer hex escape.
    struct Case {
        std::string name;
        int kind;
    } cases[] = {
        {"alice", MD_MENTION_SELF},
        {"ALICE", MD_MENTION_SELF},
        {"Alice", MD_MENTION_SELF},
        {"bob", MD_MENTION_USER},
        {std::string(32, 'b'), MD_MENTION_USER},
        {std::string(33, 'b'), MD_MENTION_NONE},
        {"ab", MD_MENTION_NONE},
        {"b\xC3\xB8"
         "b",
         MD_MENTION_NONE},
        {"al\xC3\xAF"
         "ce",
         MD_MENTION_NONE},
    };
    for (const Case &c : cases) {
        Resolved r = resolve(state_, '@', c.name);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.link, "") << c.name;
    }
    // The stale 7 shows that kind is reset to 0 even when the resolver returns early.
    int kind = 7;
    EXPECT_EQ(md_mention_resolver(nullptr, '@', "bob", 3, &kind), nullptr);
    EXPECT_EQ(kind, 0);
    kind = 7;
    EXPECT_EQ(md_mention_resolver(state_, '@', "bob", 0, &kind), nullptr);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(md_mention_resolver(state_, '@', nullptr, 3, &kind), nullptr);
    EXPECT_EQ(md_mention_resolver(state_, '@', "bob", 3, nullptr), nullptr);
    /* Without a client "#" names nothing. */
    EXPECT_EQ(resolve(state_, '#', "general").kind, MD_MENTION_NONE);
    // A null record fails the set-up, while a null state still gives a usable context, only
    // without the callbacks.
    EXPECT_EQ(md_ctx_init(&md, nullptr, state_), nullptr);
    md_ctx bare;
    ASSERT_EQ(md_ctx_init(&bare, app_, nullptr), &bare);
    EXPECT_EQ(bare.resolver, nullptr);
    EXPECT_EQ(bare.table_scroll, nullptr);
}

TEST_F(MdResolver, HashNamesAGroupNeverADirectChat) {
    kestrune_client *alice = sign_in("alice");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(sign_in("bob"), nullptr);
    ASSERT_NE(sign_in("carol"), nullptr);
    app_->client = alice;
    kestrune_member_entry others[2];
    ASSERT_TRUE(member_of(alice, "bob", &others[0]));
    ASSERT_TRUE(member_of(alice, "carol", &others[1]));
    uint8_t group[16], direct[16];
    make_conv(alice, 1, others, 2, "Project-Team", 1, group);
    // A count of 1 passes only bob from others, which makes this a chat of two.
    make_conv(alice, 2, others, 1, "Direct-Pal", 0, direct);  // a chat of two is direct

    md_ctx md;
    md_ctx_init(&md, app_, state_);
    // Letter case is ignored, but the whole name has to match: "project-tea" below is one letter
    // short and finds nothing.
    Resolved r = resolve(state_, '#', "project-TEAM");
    EXPECT_EQ(r.kind, MD_MENTION_CONV);
    EXPECT_EQ(r.link, std::string(MD_CONV_LINK_PREFIX) + hex(group));
    EXPECT_EQ(resolve(state_, '#', "Direct-Pal").kind, MD_MENTION_NONE);
    EXPECT_EQ(resolve(state_, '#', "project-tea").kind, MD_MENTION_NONE);
    // The first "#" name read the list at the pinned 100.0. It holds one entry because the direct
    // chat was left out.
    EXPECT_EQ(state_->tag_refresh, 100.0);
    EXPECT_EQ(state_->tag_count, 1u);

    /* The list is read again only once a second has passed. */
    uint8_t late[16];
    make_conv(alice, 3, others, 2, "Late-Group", 1, late);
    // Only 0.9 s after the read at 100.0, so the old list still answers; at 101.0 a full second
    // has passed and the new group is found.
    q_gui_clock_pin(100.9);
    EXPECT_EQ(resolve(state_, '#', "late-group").kind, MD_MENTION_NONE);
    q_gui_clock_pin(101.0);
    r = resolve(state_, '#', "late-group");
    EXPECT_EQ(r.kind, MD_MENTION_CONV);
    EXPECT_EQ(r.link, std::string(MD_CONV_LINK_PREFIX) + hex(late));
    EXPECT_EQ(state_->tag_count, 2u);
    /* Without a client the last list stays. */
    app_->client = nullptr;
    // Long past the next read, but there is no client to read from, so the names already held
    // still resolve.
    q_gui_clock_pin(500.0);
    EXPECT_EQ(resolve(state_, '#', "project-team").kind, MD_MENTION_CONV);
    app_->client = alice;

    /* Through the renderer: the tag is a link to the conversation, and
     * the direct chat's name stays text. */
    ASSERT_TRUE(guitest::start_allegro());
    ALLEGRO_FONT *font = al_create_builtin_font();
    ASSERT_NE(font, nullptr);
    md.regular = font;
    // at is the width of "see ", so the point at + 2, lh / 2 lies just inside the tag, halfway
    // down the first line.
    const float lh = (float)al_get_font_line_height(font), at = (float)q_gui_text_width(font, "see ");
    char out[64];
    // Starts at 1 so that the 0 checked below must have been written by md_link_at.
    int differs = 1;
    EXPECT_EQ(md_link_at(&md, 0, 0, 500, "see #Project-Team", nullptr, at + 2, lh / 2, out, sizeof out, &differs), 1);
    EXPECT_EQ(std::string(out), std::string(MD_CONV_LINK_PREFIX) + hex(group));
    EXPECT_EQ(differs, 0);
    EXPECT_EQ(md_link_at(&md, 0, 0, 500, "see #Direct-Pal", nullptr, at + 2, lh / 2, out, sizeof out, nullptr), 0);
    // md.regular still points at the font, so md must not be used after this.
    al_destroy_font(font);
}

}  // namespace
