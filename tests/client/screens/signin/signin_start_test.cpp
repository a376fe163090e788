/* Starting a sign-in: what login_start refuses and what it makes of the
 * card's values (the account name, the display name chosen at sign-up, the
 * server address), the account of the older one-account layout moved into
 * place, and the emoji packs copied from the shipped folder, loaded and
 * drawn, and rebuilt when the server sends a newer pack. */
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "datadir.h"
#include "emoji_atlas.h"
#include "home_screen.h"
#include "pack_store.h"
#include "screen_table.h"
#include "server_address.h"
#include "signin_card.h"
#include "signin_support.h"
#include "tiny_pack.h"

namespace {

using screenstest::SigninTest;
using testsupport::TinyPack;

int mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

void write_file(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class SigninStartTest : public SigninTest {};

TEST_F(SigninStartTest, RefusalsAndWhatTheCardBecomes) {
    const std::string long_name(70, 'n');
    /* 63 bytes, then a two-byte character across the 64-byte cut. */
    const std::string cut_name = std::string(63, 'c') + "\xc3\xa9" + "x";
    struct Case {
        const char *what;
        std::string server, user, password, display;
        int create;
        std::string status;        /* "" when the sign-in starts */
        std::string user_after;    /* the user-name line afterwards */
        std::string pending_after; /* the display name kept for the new account */
    } cases[] = {
        {"no user name", "127.0.0.1:1", "", "pw", "", 0, "Enter a username.", "", ""},
        {"no password", "127.0.0.1:1", "bob", "", "", 0, "Enter a password.", "bob", ""},
        {"two characters", "127.0.0.1:1", "ab", "pw", "", 0, "Username: 3-32 letters, digits, . _ -", "ab", ""},
        {"33 characters", "127.0.0.1:1", std::string(33, 'a'), "pw", "", 0, "Username: 3-32 letters, digits, . _ -",
         std::string(33, 'a'), ""},
        {"an inner space", "127.0.0.1:1", "bo b", "pw", "", 0, "Username: 3-32 letters, digits, . _ -", "bo b", ""},
        /* The server line says what is wrong with it. */
        {"a port out of range", "chat.example:99999", "bob", "pw", "", 0, "The server's port must be from 1 to 65535.",
         "bob", ""},
        {"port 0", "localhost:0", "bob", "pw", "", 0, "The server's port must be from 1 to 65535.", "bob", ""},
        {"a port of letters", "127.0.0.1:abc", "bob", "pw", "", 0, "The server's port is not a number.", "bob", ""},
        {"an inner space", "127.0.0.1 :1", "bob", "pw", "", 0, "A server address has no spaces.", "bob", ""},
        {"no server", "", "bob", "pw", "", 0, "Type the server's address, as host:port.", "bob", ""},
        {"only blanks", "  \t ", "bob", "pw", "", 0, "Type the server's address, as host:port.", "bob", ""},
        {"blanks around the server", " \t127.0.0.1:1  ", "bob", "pw", "", 0, "", "bob", ""},
        /* An address that names no directory. */
        {"a host with a slash", "chat/example", "bob", "pw", "", 0, "That server address is too long.", "bob", ""},
        /* A new account's password has 8 characters or more; a short one
         * still signs in to an account that has it. */
        {"a short new password", "127.0.0.1:1", "bob", "seven77", "", 1, "The password needs at least 8 characters.",
         "bob", ""},
        {"eight characters", "127.0.0.1:1", "bob", "eight888", "", 1, "", "bob", ""},
        {"an address in create mode", "127.0.0.1:1", "bob@mail.example", "long enough", "", 1,
         "Choose a username; add an email in Settings later.", "bob@mail.example", ""},
        {"blanks trimmed", "127.0.0.1:1", "  bob  ", "pw", "", 0, "", "bob", ""},
        {"capitals keep the display name", "127.0.0.1:1", "QuietFox", "long enough", "", 1, "", "quietfox", "QuietFox"},
        {"lower case: no display name", "127.0.0.1:1", "quietfox", "long enough", "", 1, "", "quietfox", ""},
        {"a plain sign-in keeps none", "127.0.0.1:1", "QuietFox", "pw", "", 0, "", "quietfox", ""},
        {"the display name field", "127.0.0.1:1", "QuietFox", "long enough", " \tQuiet Fox \t", 1, "", "quietfox",
         "Quiet Fox"},
        {"70 characters cut to 64", "127.0.0.1:1", "bob", "long enough", long_name, 1, "", "bob", std::string(64, 'n')},
        {"a cut inside a character", "127.0.0.1:1", "bob", "long enough", cut_name, 1, "", "bob", std::string(63, 'c')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start({"--host", c.server});
        if (c.create) click(signin_of(&app_)->login.mode);
        q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.name, c.display.c_str());
        text_line_set(&app_.login_user, c.user.c_str());
        text_line_set(&app_.login_pass, c.password.c_str());
        login_start(&app_, c.create);
        if (c.status.empty()) {
            EXPECT_EQ(app_.screen, SCREEN_CONNECTING) << app_.status_text;
            EXPECT_EQ(text_of(signin_of(&app_)->login.server), "127.0.0.1:1");
            EXPECT_NE(app_.client, nullptr);
            EXPECT_STREQ(app_.status_text, "");
            EXPECT_EQ(text_of(signin_of(&app_)->login.user), c.user_after);
            EXPECT_EQ(mode_of(app_.account_dir), 0700);
            EXPECT_EQ(mode_of(std::string(app_.account_dir) + "/.."), 0700);
        } else {
            EXPECT_EQ(app_.screen, SCREEN_LOGIN);
            EXPECT_EQ(app_.client, nullptr);
            EXPECT_EQ(std::string(app_.status_text), c.status);
            EXPECT_EQ(app_.status_kind, STATUS_ERROR);
            /* The card shows all of it, wrapped at spaces to its width. */
            std::string shown = label(signin_of(&app_)->login.status);
            std::replace(shown.begin(), shown.end(), '\n', ' ');
            EXPECT_EQ(shown, c.status);
        }
        EXPECT_EQ(std::string(text_line_str(&app_.login_user)), c.user_after);
        EXPECT_EQ(std::string(signin_of(&app_)->pending_display_name), c.pending_after);
        app_shutdown(&app_);
        started_ = false;
    }
}

/* "Create account" with a name this device already holds starts nothing
 * and asks to sign in instead: Cancel leaves the card as it was; "Sign in"
 * turns it to signing in with the name and password kept, and that signs
 * in. A name the device does not hold is created as before. */
TEST_F(SigninStartTest, CreatingANameThisDeviceHoldsAsksToSignIn) {
    ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("usera"));
    app_sign_out(&app_);
    ASSERT_TRUE(pump_to_screen(SCREEN_LOGIN));
    ui_rect b[2];
    for (int answer = 0; answer < 2; answer++) {
        submit("usera", "correct horse", true);
        app_frame(&app_);
        ASSERT_EQ(app_.back_ask, BACK_ASK_CONFIRM) << app_.status_text;
        EXPECT_EQ(app_.client, nullptr) << "a sign-up started";
        EXPECT_EQ(app_.screen, SCREEN_LOGIN);
        EXPECT_STRNE(app_.status_text, "Wrong password.");
        ASSERT_EQ(back_ask_buttons(&app_, b), 1);
        const ui_rect &r = b[answer];
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, r.x + r.w / 2, r.y + r.h / 2, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, r.x + r.w / 2, r.y + r.h / 2, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, r.x + r.w / 2, r.y + r.h / 2, 1, app_.display));
        app_frame(&app_);
        EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
        EXPECT_EQ(signin_of(&app_)->create_account, answer == 0 ? 1 : 0);
    }
    EXPECT_STREQ(app_.status_text, "Sign in to usera with its password.");
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "usera");
    click(signin_of(&app_)->login.submit);
    app_.backup_prompts_enabled = 0; /* as submit() leaves it: no recovery-key prompt on the way home */
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;

    app_sign_out(&app_);
    ASSERT_TRUE(pump_to_screen(SCREEN_LOGIN));
    submit("userc", "correct horse", true);
    app_frame(&app_);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    EXPECT_NE(app_.client, nullptr);
}

/* A sign-in that starts by itself (--autoconnect) begins before the
 * window is made, so that its key derivations overlap loading the
 * graphics: it still ends where one from the card ends, with the packs it
 * opened in the pictures' hands; one refused, or that could not start,
 * leaves the card open for typing with the reason, and nothing of the
 * store shown. */
TEST_F(SigninStartTest, AutomaticSignInStartedBeforeTheWindow) {
    ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("usera"));
    app_shutdown(&app_);
    started_ = false;
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool home;          /* the home list is reached */
        std::string status; /* "" for any error */
    } cases[] = {
        {"the right password", {"--user", "usera", "--pass", "correct horse", "--autoconnect"}, true, ""},
        {"a wrong password", {"--user", "usera", "--pass", "wrong horse", "--autoconnect"}, false, ""},
        {"no password", {"--user", "usera", "--autoconnect"}, false, "Enter a password."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start_on_server(c.args));
        app_.backup_prompts_enabled = 0;
        if (c.home) {
            ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
            EXPECT_GE(roster_rows_drawn(&app_), 0);
            ASSERT_NE(pack_parsed(app_.pack_emoji), nullptr) << "the shipped emoji pack was not opened";
            EXPECT_EQ(emoji_atlas_version(app_.atlas_emoji), pack_version(app_.pack_emoji));
        } else {
            ASSERT_TRUE(pump_until([&] { return app_.client == nullptr && app_.screen == SCREEN_LOGIN; }))
                << app_.status_text;
            EXPECT_EQ(app_.status_kind, STATUS_ERROR);
            if (!c.status.empty()) {
                EXPECT_STREQ(app_.status_text, c.status.c_str());
            }
            EXPECT_EQ(app_.signed_in, 0);
            EXPECT_EQ(roster_rows_drawn(&app_), -1) << "the home list was read";
            EXPECT_EQ(q_gui_get_focus(app_.gui), signin_of(&app_)->login.pass);
        }
        app_shutdown(&app_);
        started_ = false;
    }
}

TEST_F(SigninStartTest, ServerAddressSplitsAtItsLastColon) {
    struct Case {
        const char *text, *host, *port;
    } cases[] = {
        {"chat.example:7421", "chat.example", "7421"},
        {"chat.example", "chat.example", "7420"},
        {"host:", "host", "7420"},
        {":7420", ":7420", "7420"},
        {"[::1]:7421", "[::1]", "7421"},
        {"", "", "7420"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char host[SIGNIN_HOST_SIZE], port[SIGNIN_PORT_SIZE];
        split_host_port(c.text, host, port);
        EXPECT_STREQ(host, c.host);
        EXPECT_STREQ(port, c.port);
    }
    char host[SIGNIN_HOST_SIZE], port[SIGNIN_PORT_SIZE];
    split_host_port((std::string(200, 'h') + ":" + std::string(20, '9')).c_str(), host, port);
    EXPECT_EQ(strlen(host), 127u);
    EXPECT_EQ(strlen(port), 15u);
    /* The resolver gets an IPv6 address without its brackets. */
    char resolver[SIGNIN_HOST_SIZE];
    signin_resolver_host("[::1]", resolver);
    EXPECT_STREQ(resolver, "::1");
    signin_resolver_host("chat.example", resolver);
    EXPECT_STREQ(resolver, "chat.example");
}

TEST_F(SigninStartTest, OlderAccountMovesIntoPlaceWithTheFirstSixteenPins) {
    const std::string data = data_.path(), legacy = data + "/quietfox";
    ASSERT_EQ(mkdir(legacy.c_str(), 0700), 0);
    write_file(legacy + "/device.keys", "old keys");
    /* 20 pins: this server's and 19 others; by name, this server's first. */
    write_file(legacy + "/pin_127.0.0.1_7420", "this server");
    for (int i = 0; i < 19; i++) {
        char name[32];
        snprintf(name, sizeof name, "pin_host%02d_7420", i);
        write_file(legacy + "/" + name, name);
    }
    /* A pin that the new layout already has stays where it was. */
    char kept[SIGNIN_PATH_SIZE], server[SIGNIN_PATH_SIZE], account[APP_ACCOUNT_DIR_SIZE];
    ASSERT_EQ(datadir_server_path(data.c_str(), "host03", "7420", server, sizeof server), 0);
    ASSERT_TRUE(make_private_dirs_below(data.c_str(), server));
    ASSERT_EQ(datadir_pin_path(data.c_str(), "host03", "7420", kept, sizeof kept), 0);
    write_file(kept, "newer");
    ASSERT_EQ(datadir_account_path(data.c_str(), "127.0.0.1", "7420", "quietfox", account, sizeof account), 0);

    ASSERT_EQ(migrate_legacy_account(data.c_str(), "127.0.0.1", "7420", "quietfox", account), MIGRATE_MOVED);
    EXPECT_FALSE(testsupport::file_exists(legacy));
    EXPECT_EQ(testsupport::read_file(std::string(account) + "/device.keys"), "old keys");
    EXPECT_TRUE(logged("migrated the legacy account store to the per-server layout"));
    char pin[SIGNIN_PATH_SIZE];
    ASSERT_EQ(datadir_pin_path(data.c_str(), "127.0.0.1", "7420", pin, sizeof pin), 0);
    EXPECT_EQ(testsupport::read_file(pin), "this server");
    for (int i = 0; i < 19; i++) {
        char name[32], host[16];
        snprintf(name, sizeof name, "pin_host%02d_7420", i);
        snprintf(host, sizeof host, "host%02d", i);
        SCOPED_TRACE(name);
        ASSERT_EQ(datadir_pin_path(data.c_str(), host, "7420", pin, sizeof pin), 0);
        const bool left = testsupport::file_exists(std::string(account) + "/" + name);
        if (i == 3) {
            EXPECT_EQ(testsupport::read_file(pin), "newer");
            EXPECT_TRUE(left);
        } else if (i < 15) {
            EXPECT_EQ(testsupport::read_file(pin), name);
            EXPECT_FALSE(left);
        } else {
            EXPECT_FALSE(testsupport::file_exists(pin));
            EXPECT_TRUE(left);
        }
    }
}

TEST_F(SigninStartTest, OlderAccountWithoutThisServersPinStays) {
    const std::string data = data_.path(), legacy = data + "/quietfox";
    ASSERT_EQ(mkdir(legacy.c_str(), 0700), 0);
    write_file(legacy + "/pin_other.example_7420", "other");
    char account[APP_ACCOUNT_DIR_SIZE];
    ASSERT_EQ(datadir_account_path(data.c_str(), "127.0.0.1", "7420", "quietfox", account, sizeof account), 0);
    EXPECT_EQ(migrate_legacy_account(data.c_str(), "127.0.0.1", "7420", "quietfox", account), MIGRATE_NOTHING);
    EXPECT_EQ(testsupport::read_file(legacy + "/pin_other.example_7420"), "other");
    EXPECT_FALSE(testsupport::file_exists(account));
}

class SigninPacksTest : public SigninTest {
protected:
    std::string cache() { return app_.emoji_cache_path; }
    std::string noto() { return cache() + "-noto"; }
    /* The colour a pack entry draws with, read back from the window. */
    unsigned drawn(const emoji_atlas *atlas, const emoji_pack *pack, const char *name) {
        al_set_target_backbuffer(app_.display);
        al_clear_to_color(al_map_rgb(0, 0, 0));
        if (!emoji_draw_code(atlas, pack, name, 10, 10, 32)) return 0;
        ALLEGRO_COLOR c = al_get_pixel(al_get_backbuffer(app_.display), 26, 26);
        unsigned char r, g, b;
        al_unmap_rgb(c, &r, &g, &b);
        return ((unsigned)r << 16) | ((unsigned)g << 8) | b;
    }
    static unsigned colour(int set, int cell) {
        const testsupport::TinyCell &c = testsupport::tiny_pack_cells(set)[cell];
        return ((unsigned)c.r << 16) | ((unsigned)c.g << 8) | c.b;
    }
};

TEST_F(SigninPacksTest, ShippedPacksAreInstalledOnceLoadedAndDrawn) {
    ASSERT_TRUE(testsupport::write_tiny_pack(packs_.file("emoji-pack"), TinyPack{1, "smileys.png", 0}));
    ASSERT_TRUE(testsupport::write_tiny_pack(packs_.file("emoji-noto"), TinyPack{1, "smileys.png", 1}));
    make_account("alice");
    start_on_server();
    submit("alice", "correct horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    ASSERT_NE(app_.pack_emoji, nullptr);
    ASSERT_NE(app_.pack_noto, nullptr);
    EXPECT_EQ(emoji_atlas_version(app_.atlas_emoji), 1);
    EXPECT_EQ(emoji_atlas_version(app_.atlas_noto), 1);
    EXPECT_EQ(drawn(app_.atlas_emoji, app_.pack_emoji, "grin"), colour(0, 0));
    EXPECT_EQ(drawn(app_.atlas_emoji, app_.pack_emoji, "heart"), colour(0, 2));
    /* The Noto style puts the second pack first. */
    app_.emoji_style = EMOJI_STYLE_NOTO;
    emoji_style_apply(&app_);
    EXPECT_EQ(drawn(app_.atlas_emoji, app_.pack_emoji, "thumbsup"), colour(1, 1));

    /* Both shipped packs change: the own pack stays as installed, the
     * second is replaced. */
    const std::string own_manifest = testsupport::read_file(cache() + "/pack");
    ASSERT_TRUE(testsupport::write_tiny_pack(packs_.file("emoji-pack"), TinyPack{5, "smileys.png", 1}));
    ASSERT_TRUE(testsupport::write_tiny_pack(packs_.file("emoji-noto"), TinyPack{7, "smileys.png", 0}));
    app_sign_out(&app_);
    submit("alice", "correct horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    EXPECT_EQ(testsupport::read_file(cache() + "/pack"), own_manifest);
    EXPECT_EQ(testsupport::read_file(noto() + "/pack"), testsupport::read_file(packs_.file("emoji-noto/pack")));
    EXPECT_EQ(emoji_atlas_version(app_.atlas_noto), 7);
}

/* A field shows emoji as pictures before any sign-in opened a pack: the
 * sign-up card's display name with a thumbs-up draws the shipped pack's
 * picture for it, not a font's outline (or a box). */
TEST_F(SigninPacksTest, TheSignUpCardsFieldsDrawEmojiAsPictures) {
    TinyPack shape{1, "smileys.png", 0};
    shape.sequences = testsupport::kTinyPackSequences;
    ASSERT_TRUE(testsupport::write_tiny_pack(packs_.file("emoji-noto"), shape));
    start_on_server({"--register"});
    const login_card &card = signin_of(&app_)->login;
    q_gui_textarea_set_text(app_.gui, card.name, "Ann \xF0\x9F\x91\x8D");
    app_frame(&app_);
    float x, y, w, h;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, card.name, &x, &y, &w, &h));
    ALLEGRO_BITMAP *shot = al_get_backbuffer(app_.display);
    const unsigned thumbs = colour(0, 1);
    int found = 0;
    for (int py = (int)y; py < (int)(y + h); py++)
        for (int px = (int)x; px < (int)(x + w); px++) {
            unsigned char r, g, b;
            al_unmap_rgb(al_get_pixel(shot, px, py), &r, &g, &b);
            found += (((unsigned)r << 16) | ((unsigned)g << 8) | b) == thumbs;
        }
    EXPECT_GT(found, 20) << "no thumbs-up picture in the field";
}

TEST_F(SigninPacksTest, BadPageNameLeavesNoManifest) {
    ASSERT_TRUE(testsupport::write_tiny_pack(packs_.file("emoji-pack"), TinyPack{1, "../smileys.png", 0}));
    start_on_server();
    submit("bob", "correct horse", true);
    ASSERT_EQ(app_.screen, SCREEN_CONNECTING) << app_.status_text;
    EXPECT_FALSE(testsupport::file_exists(cache() + "/pack"));
    EXPECT_FALSE(testsupport::file_exists(std::string(app_.account_dir) + "/smileys.png"));
    EXPECT_EQ(emoji_atlas_version(app_.atlas_emoji), 0);
}

TEST_F(SigninPacksTest, NewServerPackVersionRebuildsThePictures) {
    ASSERT_TRUE(testsupport::write_tiny_pack(packs_.file("emoji-pack"), TinyPack{1, "smileys.png", 0}));
    make_account("alice");
    start_on_server();
    submit("alice", "correct horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    const std::string png = testsupport::tiny_pack_png(1);
    const TinyPack served{3, "smileys.png", 1};
    srv_.set_pack(0, 3, testsupport::tiny_pack_manifest(served, png),
                  {{"smileys.png", ts::Bytes(png.begin(), png.end())}});
    ASSERT_TRUE(pump_until([&] { return emoji_atlas_version(app_.atlas_emoji) == 3; }, 15000))
        << emoji_atlas_version(app_.atlas_emoji);
    EXPECT_EQ(app_.emoji_version_seen, 3);
    EXPECT_EQ(drawn(app_.atlas_emoji, app_.pack_emoji, "grin"), colour(1, 0));
}

}  // namespace
