/* The backups and recovery-key screens: their lines as tables (key state,
 * ages at the edges, plurals, the key's four lines, the confirmation), and
 * against the test server the prompt after a sign-in the user started, the
 * key shown, copied (and taken off the clipboard again) and confirmed, the
 * key wiped from the record, the labels and the toolkit's text cache when
 * the screen is left, the typed key and the restore it starts, and the two
 * taps of a new key. */
#include "backup.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include <allegro5/allegro_primitives.h>

#include "chat_view.h"
#include "device_keys.h"
#include "msg_conv.h"
#include "msg_store.h"
#include "msg_unreadable.h"
#include "recovery_text.h"
#include "settings.h"
#include "signin_support.h"
#include "theme.h"
#include "wire_frames.h"

namespace {

using screenstest::kTestNow;
using screenstest::SigninTest;

kestrune_backup_status status_of(std::initializer_list<std::pair<const char *, uint32_t>> fields) {
    kestrune_backup_status st;
    memset(&st, 0, sizeof st);
    for (const auto &[name, v] : fields) {
        const std::string n = name;
        if (n == "has_key") st.recovery_key_present = v;
        if (n == "known") st.escrow_answered = v;
        if (n == "current") st.escrow_verified = v;
        if (n == "unsaved") st.write_down_pending = v;
    }
    return st;
}

TEST(BackupLines, KeyStateTable) {
    struct Row {
        int client;
        kestrune_backup_status st;
        const char *line;
        int entry;
    };
    const Row rows[] = {
        {0, status_of({{"has_key", 1}, {"known", 1}, {"current", 1}}), "Recovery key: not signed in", 1},
        {1, status_of({}), "Recovery key: checking…", 1},
        {1, status_of({{"known", 1}}), "Recovery key: not on this device", 1},
        {1, status_of({{"has_key", 1}}), "Recovery key: checking…", 1},
        {1, status_of({{"has_key", 1}, {"known", 1}}), "Recovery key: replaced on another device — enter the new one",
         1},
        {1, status_of({{"has_key", 1}, {"current", 1}, {"unsaved", 1}}), "Recovery key: checking…", 0},
        {1, status_of({{"has_key", 1}, {"current", 1}, {"known", 1}}), "Recovery key: on this device", 0},
        {1, status_of({{"has_key", 1}, {"current", 1}, {"known", 1}, {"unsaved", 1}}),
         "Recovery key: on this device — not saved yet", 0},
    };
    for (const Row &r : rows) {
        char line[BACKUP_LINE_SIZE];
        int entry = -1, actions = -1;
        backup_state_line(&r.st, r.client, line, sizeof line, &entry, &actions);
        EXPECT_STREQ(line, r.line);
        EXPECT_EQ(entry, r.entry) << r.line;
        EXPECT_EQ(actions, 1 - r.entry) << r.line;
    }
}

TEST(BackupLines, AgesAtTheEdgesAndTheLastBackupLine) {
    const uint64_t now = 1700000000000ull;
    const struct {
        uint64_t age_ms;
        const char *text;
    } ages[] = {
        {0, "just now"},      {119999, "just now"},    {120000, "2 min ago"},     {7199999, "119 min ago"},
        {7200000, "2 h ago"}, {172799999, "47 h ago"}, {172800000, "2 days ago"},
    };
    for (const auto &a : ages) {
        char out[BACKUP_AGE_SIZE];
        backup_age_text(now - a.age_ms, now, out, sizeof out);
        EXPECT_STREQ(out, a.text) << a.age_ms;
    }
    char out[BACKUP_AGE_SIZE];
    backup_age_text(now + 5000, now, out, sizeof out);
    EXPECT_STREQ(out, "just now") << "a time later than the clock";

    kestrune_backup_status st;
    memset(&st, 0, sizeof st);
    char line[BACKUP_LINE_SIZE];
    backup_last_line(&st, now, line, sizeof line);
    EXPECT_STREQ(line, "Last backup from this device: never");
    st.last_backup_ms = now - 180000;
    st.last_result = -1;
    backup_last_line(&st, now, line, sizeof line);
    EXPECT_STREQ(line, "Last backup from this device: 3 min ago (the last try failed; trying again soon)");
    snprintf(st.last_error, sizeof st.last_error, "the upload did not finish");
    st.retry_ms = now + 540001;
    backup_last_line(&st, now, line, sizeof line);
    EXPECT_STREQ(line,
                 "Last backup from this device: 3 min ago (the last try failed: the upload did not finish; "
                 "trying again in 10 min)");
    st.busy = 1;
    backup_last_line(&st, now, line, sizeof line);
    EXPECT_STREQ(line, "Last backup from this device: 3 min ago (working…)");
}

TEST(BackupLines, RestoreAndServerCountPlurals) {
    const struct {
        uint32_t done, imported, failed, skipped, listed;
        const char *text;
    } rows[] = {
        {1, 1, 0, 0, 5, "Restored 1 backup."},
        {1, 0, 0, 0, 5, "Restored 0 backups."},
        {1, 3, 1, 2, 0, "Restored 3 backups, some could not be opened, some are from before a reset."},
        {0, 0, 0, 0, 1, "1 backup on the server."},
        {0, 0, 0, 0, 2, "2 backups on the server."},
        {0, 0, 0, 0, 0, ""},
    };
    for (const auto &r : rows) {
        kestrune_backup_status st;
        memset(&st, 0, sizeof st);
        st.restore_finished = r.done;
        st.imported = r.imported;
        st.failed = r.failed;
        st.skipped = r.skipped;
        st.listed = r.listed;
        char line[BACKUP_LINE_SIZE];
        backup_third_line(&st, line, sizeof line);
        EXPECT_STREQ(line, r.text);
    }
}

TEST(BackupLines, ConfirmTable) {
    const char *key = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789-ABCD-EFGH-JKMN-PQRS-TVWX-Y10Z";
    const struct {
        const char *typed;
        int result;
    } rows[] = {
        {"Y10Z", RKSHOW_GROUP_MATCH},   {"y10z", RKSHOW_GROUP_MATCH},    {" y-1 0 z ", RKSHOW_GROUP_MATCH},
        {"YIOZ", RKSHOW_GROUP_MATCH},   {"ylOz", RKSHOW_GROUP_MATCH},    {"Y10ZA", RKSHOW_GROUP_MISMATCH},
        {"Y10", RKSHOW_GROUP_MISMATCH}, {"TVWX", RKSHOW_GROUP_MISMATCH}, {"", RKSHOW_GROUP_EMPTY},
        {" - -  ", RKSHOW_GROUP_EMPTY},
    };
    for (const auto &r : rows)
        EXPECT_EQ(rkshow_check_group(key, r.typed), r.result) << "'" << r.typed << "'";
    EXPECT_EQ(rkshow_check_group("WXYZ", "wxyz"), RKSHOW_GROUP_MATCH) << "a text without '-' is the group";
    EXPECT_EQ(rkshow_check_group("ABCD-", "x"), RKSHOW_GROUP_MISMATCH) << "a final '-' leaves nothing to match";
}

TEST(BackupLines, KeyLinesHoldFourFourFourAndTwoGroups) {
    const char *key = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789-ABCD-EFGH-JKMN-PQRS-TVWX-Y10Z";
    const char *want[] = {"ABCD  EFGH  JKMN  PQRS", "TVWX  YZ01  2345  6789", "ABCD  EFGH  JKMN  PQRS", "TVWX  Y10Z"};
    for (int i = 0; i < RKSHOW_LINES; i++) {
        char line[RKSHOW_LINE_SIZE];
        rkshow_key_line(key, i, line);
        EXPECT_STREQ(line, want[i]) << i;
    }
    char line[RKSHOW_LINE_SIZE];
    rkshow_key_line("ABCD-EFGH", 1, line);
    EXPECT_STREQ(line, "");
}

/* The window against the test server. */
class BackupTest : public SigninTest {
protected:
    BackupTest() { backup_prompts_ = true; }
    /* Signs a new account up through the card and waits until the client
     * knows the escrow (the screen stays where the poll put it). */
    void sign_up(const std::string &user) {
        start_on_server();
        submit(user, "correct horse", true);
        ASSERT_TRUE(pump_until([&] { return app_.signed_in && status().escrow_answered; }, 20000)) << app_.status_text;
    }
    kestrune_backup_status status() {
        kestrune_backup_status st;
        kestrune_client_backup_status(app_.client, &st);
        return st;
    }
    std::string key_text() {
        char key[70] = {0};
        EXPECT_EQ(kestrune_client_recovery_key_text(app_.client, key), 1);
        return key;
    }
    void frames(int n) {
        for (int i = 0; i < n; i++)
            app_frame(&app_);
    }
    /* The clipboard's text as another program reads it. */
    static std::string xclip_out() {
        FILE *p = popen("timeout 5 xclip -o -selection clipboard 2>/dev/null", "r");
        if (!p) return "<popen failed>";
        std::string out;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }
    /* Whether needle is among n bytes at p; a plain loop that the address
     * sanitiser leaves alone, as it walks whole data segments (the
     * sanitiser's red zones among them). */
    __attribute__((no_sanitize("address"))) static bool contains(const char *p, size_t n, const char *needle,
                                                                 size_t len) {
        if (len == 0 || n < len) return false;
        for (size_t i = 0; i + len <= n; i++) {
            size_t k = 0;
            while (k < len && p[i + k] == needle[k])
                k++;
            if (k == len) return true;
        }
        return false;
    }
    /* Another program owning the clipboard with text: xclip in the
     * foreground, serving three requests and then ending (the caller reaps
     * it). Its pid, or -1. */
    static pid_t offer(const std::string &text) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        const char *argv[] = {"xclip", "-i", "-quiet", "-l", "3", "-selection", "clipboard", nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, "xclip", &fa, nullptr, const_cast<char **>(argv), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[0]);
        if (pid > 0 && write(fds[1], text.data(), text.size()) != (ssize_t)text.size()) pid = -1;
        close(fds[1]);
        return pid;
    }
    /* Where any of the needles is in the record, in the key labels' whole
     * buffers, or in the program's own writable data (the toolkit's text
     * cache among it); "" when nowhere. */
    std::string find_secret(const std::vector<std::string> &needles) {
        auto has = [&](const char *p, size_t n) {
            for (const std::string &s : needles)
                if (contains(p, n, s.data(), s.size())) return true;
            return false;
        };
        if (has(reinterpret_cast<const char *>(&app_), sizeof app_)) return "app_ctx";
        if (rkshow_of(&app_)->rkshow_key_text && has(rkshow_of(&app_)->rkshow_key_text, APP_RKSHOW_KEY_SIZE))
            return "key block";
        if (has(q_gui_label_get_text(app_.gui, rkshow_of(&app_)->rkshow_key_label), 4096)) return "key label";
        std::ifstream maps("/proc/self/maps");
        std::string line, exe;
        char path[4096];
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n > 0) exe.assign(path, (size_t)n);
        while (std::getline(maps, line)) {
            unsigned long lo, hi;
            char perms[5];
            if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[1] != 'w') continue;
            /* The executable's data and the anonymous block right after it
             * (its .bss). */
            const bool own = line.find(exe) != std::string::npos;
            static unsigned long last_own_end = 0;
            if (own) last_own_end = hi;
            if (!own && !(lo == last_own_end && line.find('/') == std::string::npos)) continue;
            if (has(reinterpret_cast<const char *>(lo), hi - lo)) return "program data " + line;
        }
        return "";
    }
    /* Starts the headless device of an account make_account made again,
     * from its files; NULL when it does not sign in. */
    kestrune_client *restart(const std::string &user) {
        kestrune_client *c = start_headless(user, false);
        return headless_signed_in(c) ? c : nullptr;
    }
    /* Compares the current screen with a golden, the pointer out of the
     * way; mask_key paints the recovery key's lines over. */
    void shoot(const std::string &name, bool mask_key = false) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, app_.display_h - 2, 0, app_.display));
        frames(2);
        ALLEGRO_BITMAP *shot = capture();
        ASSERT_NE(shot, nullptr);
        if (mask_key) {
            al_set_target_bitmap(shot);
            float x, y, w, h;
            ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, rkshow_of(&app_)->rkshow_key_label, &x, &y, &w, &h));
            /* The last line's descenders reach below the label. */
            h += (float)al_get_font_descent(app_.fonts.font);
            al_draw_filled_rectangle(x, y, x + w, y + h, theme_al_color(theme_slot::panel));
            al_set_target_backbuffer(app_.display);
        }
        screenstest::expect_screen_golden(shot, name);
        al_destroy_bitmap(shot);
    }
    /* The key's lines as its label shows them, a blank line between two. */
    std::vector<std::string> shown_lines() {
        std::vector<std::string> out;
        const std::string text = label(rkshow_of(&app_)->rkshow_key_label);
        size_t at = 0;
        for (int i = 0; i < RKSHOW_LINES; i++) {
            const size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            EXPECT_EQ(text.compare(end, 2, "\n\n"), 0) << text;
            at = end + 2;
        }
        EXPECT_EQ(out.size(), (size_t)RKSHOW_LINES) << text;
        return out;
    }
    static std::vector<std::string> needles_of(const std::string &key) {
        std::vector<std::string> out = {key};
        for (int i = 0; i < RKSHOW_LINES; i++) {
            char line[RKSHOW_LINE_SIZE];
            rkshow_key_line(key.c_str(), i, line);
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(BackupTest, PromptShowsTheKeyCopyIsTakenBackAndTheGroupConfirms) {
    ASSERT_NO_FATAL_FAILURE(sign_up("alice"));
    ASSERT_TRUE(pump_to_screen(SCREEN_RKSHOW)) << "a new key not yet saved is offered once";
    EXPECT_EQ(rkshow_of(&app_)->rkshow_return, SCREEN_ROSTER);
    frames(2);
    EXPECT_EQ(q_gui_get_focus(app_.gui), rkshow_of(&app_)->rkshow_confirm_field)
        << "the keyboard waits where the last group is typed";
    const std::string key = key_text();
    ASSERT_EQ(key.size(), 69u);
    const char *want_groups[] = {"4", "4", "4", "2"};
    const std::vector<std::string> lines = shown_lines();
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        size_t groups = l.empty() ? 0 : 1;
        for (size_t at = l.find("  "); at != std::string::npos; at = l.find("  ", at + 2))
            groups++;
        EXPECT_EQ(std::to_string(groups), want_groups[i]) << l;
        EXPECT_NE(key.find(l.substr(0, 4)), std::string::npos);
    }

    /* Copy: another program reads the key; 60 s later it is gone. */
    click(rkshow_of(&app_)->rkshow_copy_button);
    EXPECT_STREQ(app_.status_text, "Copied. Paste it into your password manager, then type the last group below.");
    EXPECT_EQ(xclip_out(), key);
    q_gui_clock_pin(kTestNow + RKSHOW_CLIPBOARD_SECONDS - 1);
    frames(1);
    EXPECT_EQ(xclip_out(), key) << "not before its time";
    q_gui_clock_pin(kTestNow + RKSHOW_CLIPBOARD_SECONDS + 1);
    frames(1);
    EXPECT_EQ(xclip_out(), "");
    EXPECT_EQ(rkshow_of(&app_)->rkshow_clip_pending, 0);
    /* Copied again, then another program took the clipboard: what it put
     * there stays. */
    click(rkshow_of(&app_)->rkshow_copy_button);
    const pid_t other = offer("something else");
    ASSERT_GT(other, 0);
    ASSERT_TRUE(pump_until([&] { return xclip_out() == "something else"; }, 5000));
    q_gui_clock_pin(kTestNow + 2 * RKSHOW_CLIPBOARD_SECONDS + 2);
    frames(1);
    EXPECT_EQ(rkshow_of(&app_)->rkshow_clip_pending, 0);
    EXPECT_EQ(xclip_out(), "something else");
    int wstatus = 0;
    EXPECT_EQ(waitpid(other, &wstatus, 0), other);

    /* The confirmation through the field: wrong, then the last group typed
     * loosely. */
    q_gui_textarea_set_text(app_.gui, rkshow_of(&app_)->rkshow_confirm_field, "-  -");
    click(rkshow_of(&app_)->rkshow_saved_button);
    EXPECT_STREQ(app_.status_text, "Type the last group of four characters above to confirm you saved the key.");
    q_gui_textarea_set_text(app_.gui, rkshow_of(&app_)->rkshow_confirm_field, "AAAA");
    this->key(ALLEGRO_KEY_ENTER);
    EXPECT_STREQ(app_.status_text, "That is not the last group of your key. Check what you saved.");
    EXPECT_EQ(app_.screen, SCREEN_RKSHOW);
    std::string last = key.substr(key.rfind('-') + 1);
    for (char &c : last)
        c = (char)tolower((unsigned char)c);
    q_gui_textarea_set_text(app_.gui, rkshow_of(&app_)->rkshow_confirm_field,
                            (last.substr(0, 2) + " " + last.substr(2)).c_str());
    click(rkshow_of(&app_)->rkshow_saved_button);
    EXPECT_STREQ(app_.status_text, "Recovery key saved.");
    EXPECT_EQ(app_.status_kind, STATUS_SUCCESS);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    ASSERT_TRUE(pump_until([&] { return status().write_down_pending == 0; }));
    frames(5);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);

    backup_open(&app_, 0);
    frames(2);
    EXPECT_EQ(label(backup_of(&app_)->backup_state_lines[0]), "Recovery key: on this device");
}

TEST_F(BackupTest, LaterLeavesNoKeyBytesBehindAndPromptsOnlyOnceFromHome) {
    ASSERT_NO_FATAL_FAILURE(sign_up("bob"));
    ASSERT_TRUE(pump_to_screen(SCREEN_RKSHOW));
    frames(3);
    const std::string key = key_text();
    const std::vector<std::string> needles = needles_of(key);
    EXPECT_NE(find_secret(needles), "") << "the scan finds the key while it is shown";
    click(rkshow_of(&app_)->rkshow_later_button);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_EQ(find_secret(needles), "");
    frames(10);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER) << "once per sign-in";

    /* A new key (two taps) is offered again, but only from home. */
    backup_open(&app_, 0);
    frames(1);
    click(backup_of(&app_)->backup_newkey_button);
    click(backup_of(&app_)->backup_newkey_button);
    EXPECT_STREQ(app_.status_text, "Making a new recovery key…");
    ASSERT_TRUE(pump_until([&] { return key_text() != key && status().write_down_pending; }));
    frames(5);
    EXPECT_EQ(app_.screen, SCREEN_BACKUP);
    EXPECT_EQ(backup_of(&app_)->backup_newkey_request, 0u) << "its answer was taken";
    EXPECT_STREQ(app_.status_text, "") << "the key's state line says it is not saved yet";
    click(backup_of(&app_)->backup_back);
    ASSERT_TRUE(pump_to_screen(SCREEN_RKSHOW));
    frames(2);
    const std::string new_key = key_text();
    const std::vector<std::string> new_needles = needles_of(new_key);
    EXPECT_EQ(shown_lines(), std::vector<std::string>(new_needles.begin() + 1, new_needles.end()));

    /* Sign-out wipes the key shown and a key left typed in the backups
     * screen, and takes the key off the clipboard. */
    click(rkshow_of(&app_)->rkshow_copy_button);
    ASSERT_EQ(xclip_out(), new_key);
    q_gui_textarea_set_text(app_.gui, backup_of(&app_)->backup_key_field, key.c_str());
    app_sign_out(&app_);
    EXPECT_EQ(xclip_out(), "");
    EXPECT_EQ(find_secret(needles_of(new_key)), "");
    EXPECT_EQ(text_of(backup_of(&app_)->backup_key_field), "");
}

/* "Later" on a new account's key: the next sign-in the user starts asks
 * again, as the key is still not written down. */
TEST_F(BackupTest, LaterAtSignUpAsksAgainAfterTheNextSignIn) {
    ASSERT_NO_FATAL_FAILURE(sign_up("erin"));
    ASSERT_TRUE(pump_to_screen(SCREEN_RKSHOW));
    ASSERT_TRUE(pump_until([&] { return status().escrow_verified != 0; }));
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    app_sign_out(&app_);
    submit("erin", "correct horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_RKSHOW, 20000)) << app_.screen << " " << app_.status_text;
    frames(2);
    EXPECT_EQ(shown_lines().size(), (size_t)RKSHOW_LINES);
    q_gui_textarea_set_text(app_.gui, rkshow_of(&app_)->rkshow_confirm_field,
                            key_text().substr(key_text().rfind('-') + 1).c_str());
    key(ALLEGRO_KEY_ENTER);
    EXPECT_STREQ(app_.status_text, "Recovery key saved.");
    app_sign_out(&app_);
    submit("erin", "correct horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 20000));
    frames(10);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER) << "saved: not asked again";
}

TEST_F(BackupTest, NoPromptAfterAnAutomaticSignIn) {
    start_on_server({"--register", "--autoconnect", "--user", "carol", "--pass", "correct horse"});
    ASSERT_TRUE(pump_until([&] { return app_.signed_in && status().escrow_answered; }, 20000)) << app_.status_text;
    EXPECT_EQ(status().write_down_pending, 1u);
    frames(10);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
}

TEST_F(BackupTest, TypedKeyRefusalsARejectedKeyAndTwoTapsForANewKey) {
    ASSERT_NO_FATAL_FAILURE(sign_up("dave"));
    ASSERT_TRUE(pump_to_screen(SCREEN_RKSHOW));
    rkshow_leave(&app_);
    const std::string key = key_text();
    backup_open(&app_, 1);
    frames(2);
    /* The key is on this device: no key field shows, and Enter asks for
     * none ("Type or paste your recovery key." named a field nobody saw). */
    ASSERT_EQ(q_gui_get_widget(app_.gui, backup_of(&app_)->backup_key_field)->visible, 0);
    this->key(ALLEGRO_KEY_ENTER);
    EXPECT_STREQ(app_.status_text, "");

    /* A key that parses but opens nothing: its text shows once the status
     * line is empty. */
    uint8_t other[32];
    memset(other, 0x5a, sizeof other);
    char other_text[RECOVERY_TEXT_SIZE];
    ASSERT_EQ(recovery_key_format(other, other_text), 0);
    ASSERT_EQ(kestrune_client_set_recovery_key(app_.client, other_text), 0);
    ASSERT_TRUE(pump_until([&] { return status().typed_restore_result < 0; }));
    backup_open(&app_, 1);
    frames(1);
    EXPECT_STREQ(app_.status_text, "That key does not open this account's backups.");

    /* Two taps for a new key; Back disarms the first. */
    status_set(&app_, STATUS_INFO, "");
    frames(1);
    click(backup_of(&app_)->backup_newkey_button);
    EXPECT_EQ(app_.status_kind, STATUS_WARNING);
    EXPECT_EQ(std::string(app_.status_text).rfind("Tap again for a new key", 0), 0u);
    click(backup_of(&app_)->backup_back);
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS);
    backup_open(&app_, 1);
    frames(1);
    click(backup_of(&app_)->backup_newkey_button);
    EXPECT_EQ(app_.status_kind, STATUS_WARNING) << "a first tap again";
    EXPECT_EQ(key_text(), key);

    /* The server refuses the new key: the user is told, and the old key
     * stays this device's key. */
    const std::string state_line = label(backup_of(&app_)->backup_state_lines[0]);
    srv_.force_status(WIRE_FRAME_STORE_ESCROW, 1);
    click(backup_of(&app_)->backup_newkey_button);
    EXPECT_STREQ(app_.status_text, "Making a new recovery key…");
    ASSERT_TRUE(pump_until([&] { return backup_of(&app_)->backup_newkey_request == 0; }, 20000));
    frames(2);
    EXPECT_STREQ(app_.status_text, "The server could not take the new key. Your recovery key did not change.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_EQ(key_text(), key);
    EXPECT_EQ(label(backup_of(&app_)->backup_state_lines[0]), state_line);
}

/* A new device of an account with backups: the poll sends it once to the
 * backups screen, where the key typed there restores them; a new key made
 * on the first device reads as replaced after the next sign-in. */
TEST_F(BackupTest, NewDeviceIsAskedForTheKeyAndRestores) {
    char a1_key[70] = {0};
    ASSERT_NO_FATAL_FAILURE(account_with_backups("frank", 3, a1_key));
    kestrune_client *a1 = nullptr; /* the first device, started again below */
    auto a1_status = [&] {
        kestrune_backup_status st;
        kestrune_client_backup_status(a1, &st);
        return st;
    };

    start_on_server();
    submit("frank", "correct horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_BACKUP, 30000)) << app_.screen << " " << app_.status_text;
    EXPECT_STREQ(app_.status_text,
                 "Restore your history: enter the recovery key you saved when you created your account.");
    EXPECT_EQ(backup_of(&app_)->backup_from_settings, 0);
    frames(2);
    EXPECT_EQ(label(backup_of(&app_)->backup_state_lines[0]), "Recovery key: not on this device");
    EXPECT_TRUE(
        pump_until([&] { return label(backup_of(&app_)->backup_state_lines[2]) == "3 backups on the server."; }, 20000))
        << "nothing was restored yet: " << label(backup_of(&app_)->backup_state_lines[2]);
    EXPECT_EQ(q_gui_get_widget(app_.gui, backup_of(&app_)->backup_key_field)->visible, 1);
    EXPECT_EQ(q_gui_get_widget(app_.gui, backup_of(&app_)->backup_now_button)->visible, 0);
    EXPECT_EQ(q_gui_get_widget(app_.gui, backup_of(&app_)->backup_show_button)->visible, 0);

    /* What the shown field refuses, each left to be corrected. */
    const std::string good = a1_key;
    const struct {
        std::string text;
        const char *status;
    } refused[] = {
        {"", "Type or paste your recovery key."},
        {std::string(good).replace(0, 1, good[0] == 'A' ? "B" : "A"), "That key has a typo: check each group of four."},
        {"not a key", "That is not a recovery key: it has 14 groups of 4."},
    };
    for (const auto &r : refused) {
        q_gui_textarea_set_text(app_.gui, backup_of(&app_)->backup_key_field, r.text.c_str());
        backup_use_key(&app_);
        EXPECT_STREQ(app_.status_text, r.status);
        EXPECT_EQ(app_.status_kind, STATUS_ERROR);
        EXPECT_EQ(text_of(backup_of(&app_)->backup_key_field), r.text) << "left to be corrected";
    }
    q_gui_textarea_set_text(app_.gui, backup_of(&app_)->backup_key_field, "");
    q_gui_set_focus(app_.gui, backup_of(&app_)->backup_key_field);

    /* Typed (or pasted) as soon as asked for, without a click into the
     * field first. */
    type(a1_key);
    EXPECT_EQ(text_of(backup_of(&app_)->backup_key_field), a1_key);
    click(backup_of(&app_)->backup_use_button);
    EXPECT_STREQ(app_.status_text, "Checking the key…");
    EXPECT_EQ(text_of(backup_of(&app_)->backup_key_field), "");
    bool accepted_shown = false;
    ASSERT_TRUE(pump_until(
        [&] {
            accepted_shown = accepted_shown || strcmp(app_.status_text, "Key accepted. Restoring your history…") == 0;
            return label(backup_of(&app_)->backup_state_lines[2]) == "Restored 3 backups." && !app_.status_text[0];
        },
        30000))
        << label(backup_of(&app_)->backup_state_lines[2]) << " / " << app_.status_text;
    EXPECT_TRUE(accepted_shown);
    EXPECT_EQ(label(backup_of(&app_)->backup_state_lines[0]), "Recovery key: on this device");
    /* Again by the button: the line saying it runs goes once it ended. */
    click(backup_of(&app_)->backup_restore_button);
    EXPECT_STREQ(app_.status_text, "Restoring…");
    EXPECT_TRUE(pump_until([&] { return !app_.status_text[0]; }, 30000)) << app_.status_text;
    EXPECT_EQ(label(backup_of(&app_)->backup_state_lines[2]), "Restored 3 backups.");
    click(backup_of(&app_)->backup_back);
    frames(10);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER) << "once per sign-in";

    /* The first device, back, makes a new key; this one finds its own
     * replaced at its next sign-in. */
    a1 = restart("frank");
    ASSERT_NE(a1, nullptr);
    ASSERT_TRUE(srv_.wait_for([&] { return a1_status().escrow_verified != 0; }, 10000));
    ASSERT_EQ(kestrune_client_request_new_recovery_key(a1), 0);
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            char now[70] = {0};
            return kestrune_client_recovery_key_text(a1, now) == 1 && strcmp(now, a1_key) != 0 &&
                   a1_status().escrow_verified && !a1_status().busy;
        },
        10000));
    /* Away again: while it is online it hands the new key over itself. */
    kestrune_client_destroy(a1);
    others_.pop_back();
    app_sign_out(&app_);
    submit("frank", "correct horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 30000));
    backup_open(&app_, 0);
    EXPECT_TRUE(pump_until(
        [&] {
            return label(backup_of(&app_)->backup_state_lines[0]) ==
                   "Recovery key: replaced on another device — enter the new one";
        },
        20000))
        << label(backup_of(&app_)->backup_state_lines[0]);
}

/* A new device left the prompt for later. A chat with no history (a new
 * conversation) says nothing of a backup; one whose history did not open
 * here says so, with how much, and offers the restore; once the key restored
 * the backups, the chat without history still says nothing. */
TEST_F(BackupTest, OnlyAChatWhoseHistoryDidNotOpenOffersTheRestore) {
    char rkey[70] = {0};
    ASSERT_NO_FATAL_FAILURE(account_with_backups("hana", 1, rkey));
    start_on_server();
    auto reach_home = [&] {
        submit("hana", "correct horse");
        ASSERT_TRUE(pump_to_screen(SCREEN_BACKUP, 30000)) << app_.screen << " " << app_.status_text;
        key(ALLEGRO_KEY_ESCAPE);
        frames(2);
        ASSERT_EQ(app_.screen, SCREEN_ROSTER);
    };
    ASSERT_NO_FATAL_FAILURE(reach_home());
    ASSERT_NO_FATAL_FAILURE(open_record_chat());
    frames(2);
    EXPECT_EQ(chat_of(&app_)->chat_unreadable_shown, 0u);
    EXPECT_EQ(chat_of(&app_)->chat_restore_button.w, 0.0f) << "a chat without history has nothing to restore";

    /* A group whose three envelopes did not open on this device, as the
     * session counts them, written while the window is signed out. */
    uint8_t group[16];
    memset(group, 0x5a, sizeof group);
    const std::string account = app_.account_dir;
    app_sign_out(&app_);
    device_keys *keys = devkeys_new();
    ASSERT_NE(keys, nullptr);
    ASSERT_EQ(devkeys_load((account + "/device.keys").c_str(), "correct horse", keys), 0);
    ms_store *st = ms_open((account + "/msgstore").c_str(), keys);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(ms_conv_add(st, group), 0);
    for (uint64_t seq = 1; seq <= 3; seq++)
        ASSERT_EQ(ms_conv_note_unreadable(st, conv_id::from(group), seq), 1);
    ms_close(st);
    devkeys_free(keys);
    ASSERT_NO_FATAL_FAILURE(reach_home());

    (void)chat_open(&app_, group, "Ops");
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    frames(2);
    EXPECT_EQ(chat_of(&app_)->chat_unreadable_shown, 3u) << "it tells how many could not be read";
    const ui_rect r = chat_of(&app_)->chat_restore_button;
    ASSERT_GT(r.w, 0.0f) << "the chat whose history did not open offers the restore";
    EXPECT_GT(r.y, chat_of(&app_)->chat_list_top);
    EXPECT_LT(r.y + r.h, chat_of(&app_)->chat_list_bottom);
    click_at(r.x + r.w / 2, r.y + r.h / 2);
    ASSERT_EQ(app_.screen, SCREEN_BACKUP);
    EXPECT_EQ(backup_of(&app_)->backup_from_settings, 0) << "Back returns home, not to the settings";
    frames(1);
    type(rkey);
    click(backup_of(&app_)->backup_use_button);
    ASSERT_TRUE(
        pump_until([&] { return label(backup_of(&app_)->backup_state_lines[2]) == "Restored 1 backup."; }, 30000))
        << label(backup_of(&app_)->backup_state_lines[2]);
    ASSERT_NO_FATAL_FAILURE(open_record_chat());
    frames(2);
    EXPECT_EQ(chat_of(&app_)->chat_restore_button.w, 0.0f);
    EXPECT_EQ(chat_of(&app_)->chat_unreadable_shown, 0u);
}

/* The first device comes online after the new one was asked for the key,
 * and hands it over itself: the prompt to type it goes, on the backups
 * screen and on the home screen it is left for. */
TEST_F(BackupTest, KeyHandedOverAfterThePromptEndsThePrompt) {
    ASSERT_NO_FATAL_FAILURE(make_account("gwen"));
    kestrune_client *a1 = others_.back();
    ASSERT_NO_FATAL_FAILURE(make_backups(a1, 1));
    /* The first device hands the key only to a device that its own
     * account record lists: while no record comes back, it waits. */
    srv_.hold_replies(WIRE_FRAME_LOOKUP_USER);
    start_on_server();
    submit("gwen", "correct horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_BACKUP, 30000)) << app_.screen << " " << app_.status_text;
    ASSERT_STREQ(app_.status_text,
                 "Restore your history: enter the recovery key you saved when you created your account.");
    ASSERT_EQ(status().recovery_key_present, 0u);
    srv_.release_replies(WIRE_FRAME_LOOKUP_USER);
    ASSERT_TRUE(pump_until([&] { return status().recovery_key_present != 0; }, 30000)) << app_.status_text;
    frames(2);
    EXPECT_EQ(label(backup_of(&app_)->backup_state_lines[0]), "Recovery key: on this device");
    EXPECT_STREQ(app_.status_text, "") << "nothing is left to type";
    EXPECT_EQ(q_gui_get_widget(app_.gui, backup_of(&app_)->backup_key_field)->visible, 0);
    key(ALLEGRO_KEY_ESCAPE);
    frames(2);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_STREQ(app_.status_text, "");
}

/* The screens as drawn: signed out, with the key on this device, with the
 * first tap of a new key; the recovery key with its lines painted over
 * (a new key every run). */
/* The screen's content starts where another screen's does (under the
 * header, one margin down), and its blocks stand one spacing apart: a
 * state line with nothing to say leaves no empty band before the next
 * block. Measured from the laid-out widgets, signed out (the field for a
 * key follows the lines) and with a key on the device (the buttons
 * follow). */
TEST_F(BackupTest, ContentStartsWhereOtherScreensDoAndLeavesNoEmptyBand) {
    auto rect = [&](int id) {
        float x = 0, y = 0, w = 0, h = 0;
        EXPECT_TRUE(q_gui_widget_screen_rect(app_.gui, id, &x, &y, &w, &h)) << id;
        return ui_rect{x, y, w, h};
    };
    auto check = [&](int backup_state::*next) {
        const backup_state *st = backup_of(&app_);
        const ui_frame_metrics m = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
        settings_open(&app_);
        frames(1);
        const float settings_top = rect(settings_of(&app_)->settings_name_label).y;
        backup_open(&app_, 1);
        frames(2);
        EXPECT_NEAR(rect(st->backup_para).y, settings_top, 0.5);
        std::vector<int> blocks = {st->backup_para};
        for (int i = 0; i < 3; i++)
            if (!label(st->backup_state_lines[i]).empty()) blocks.push_back(st->backup_state_lines[i]);
        EXPECT_GE(blocks.size(), 3u);
        blocks.push_back(st->*next);
        for (size_t i = 1; i < blocks.size(); i++) {
            const ui_rect above = rect(blocks[i - 1]), r = rect(blocks[i]);
            EXPECT_NEAR(r.y - (above.y + above.h), m.spacing, 0.5) << "above widget " << blocks[i];
        }
    };
    {
        SCOPED_TRACE("signed out");
        start_on_server();
        check(&backup_state::backup_key_label);
    }
    app_shutdown(&app_);
    started_ = false;
    {
        SCOPED_TRACE("a key on the device");
        ASSERT_NO_FATAL_FAILURE(sign_up("ida"));
        ASSERT_TRUE(pump_to_screen(SCREEN_RKSHOW));
        rkshow_later_cb(-1, &app_);
        check(&backup_state::backup_now_button);
    }
}

TEST_F(BackupTest, Goldens) {
    start_on_server();
    backup_open(&app_, 1);
    shoot("backup_signed_out");

    app_shutdown(&app_);
    started_ = false;
    ASSERT_NO_FATAL_FAILURE(sign_up("erin"));
    ASSERT_TRUE(pump_to_screen(SCREEN_RKSHOW));
    shoot("rkshow", true);
    const std::string key = key_text();
    q_gui_textarea_set_text(app_.gui, rkshow_of(&app_)->rkshow_confirm_field, key.substr(key.rfind('-') + 1).c_str());
    rkshow_confirm(&app_);
    ASSERT_EQ(kestrune_client_backup_now(app_.client), 0);
    ASSERT_TRUE(pump_until([&] {
        const kestrune_backup_status st = status();
        return !st.busy && st.last_backup_ms != 0 && st.last_result >= 0 && !st.write_down_pending;
    }));
    backup_open(&app_, 1);
    frames(2);
    EXPECT_EQ(label(backup_of(&app_)->backup_state_lines[0]), "Recovery key: on this device");
    EXPECT_EQ(label(backup_of(&app_)->backup_state_lines[1]), "Last backup from this device: just now");
    shoot("backup_key_on_device");
    click(backup_of(&app_)->backup_newkey_button);
    shoot("backup_new_key_armed");
}

}  // namespace
