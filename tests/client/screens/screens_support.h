/* Shared fixture of the window's tests: the application record started
 * in-process on the test's own Xvfb with a private data directory and the
 * toolkit clock pinned, synthetic events through the real event step, and
 * screenshots compared with the goldens in tests/golden/screens. */
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_memfile.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app_ctx.h"
#include "app_loop.h"
#include "app_options.h"
#include "app_screenshot.h"
#include "app_start.h"
#include "conv_actions.h"
#include "gui_support.h"
#include "log_support.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "test_support.h"

extern char **environ;

namespace screenstest {

/* The time every test pins (seconds since the epoch); an even second, so
 * that a caret is drawn. */
constexpr double kTestNow = 1700000000.0;

/* Compares a screenshot with tests/golden/screens/<name>.png. The GUI test
 * support knows only its own golden folder, so the name is given relative
 * to it (and its output folder gets a sibling for the actual images). */
inline void expect_screen_golden(ALLEGRO_BITMAP *bitmap, const std::string &name) {
    mkdir(KESTRUNE_GOLDEN_OUT_DIR, 0755);
    mkdir(KESTRUNE_GOLDEN_OUT_DIR "/../screens", 0755);
    guitest::expect_matches_golden(bitmap, "../screens/" + name);
}

/* A PNG file as a memory bitmap (NULL when it cannot be read). */
inline ALLEGRO_BITMAP *load_png(const std::string &path) {
    int old = al_get_new_bitmap_flags();
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *b = al_load_bitmap(path.c_str());
    al_set_new_bitmap_flags(old);
    return b;
}

/* Pixel colour as 0xRRGGBB. */
inline unsigned rgb_at(ALLEGRO_BITMAP *b, int x, int y) {
    guitest::Rgba p = guitest::pixel(b, x, y);
    return ((unsigned)p.r << 16) | ((unsigned)p.g << 8) | p.b;
}

/* Mesa loads its driver with the first GL context and unloads it with the
 * last; a leak report taken after that cannot name the library, so the
 * leak check's suppressions would not match. Every library mapped once the
 * display exists is kept loaded (the GUI test support does the same for
 * the displays it opens). */
inline void pin_loaded_libraries() {
    FILE *maps = fopen("/proc/self/maps", "re");
    if (!maps) return;
    char line[4096];
    while (fgets(line, sizeof line, maps)) {
        char *path = strchr(line, '/');
        if (!path || !strstr(path, ".so")) continue;
        path[strcspn(path, "\n")] = 0;
        dlopen(path, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
    fclose(maps);
}

/* Puts a stand-in xdg-open into dir and dir first on PATH (the caller
 * keeps and restores the old PATH): each call appends a line "argument
 * count|argument|…" to log and exits with code. False when it cannot be
 * written. */
inline bool install_recording_opener(const std::string &dir, const std::string &log, int code = 0) {
    const std::string script = "#!/bin/sh\nprintf '%s' \"$#\" >> '" + log +
                               "'\nfor a in \"$@\"; do printf '|%s' \"$a\" >> '" + log + "'; done\necho >> '" + log +
                               "'\nexit " + std::to_string(code) + "\n";
    const std::string path = dir + "/xdg-open";
    if (!testsupport::write_file(path, script) || chmod(path.c_str(), 0755) != 0) return false;
    setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    return true;
}

/* Polls until every program the window started to open something was
 * reaped (at most 60 s, a hang guard). */
inline void reap_openers(app_ctx *app) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        link_children_poll(app);
        if (link_children_running(app) == 0 || std::chrono::steady_clock::now() > end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class AppTest : public testsupport::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        ASSERT_TRUE(guitest::start_allegro());
        /* One display for all the cases of the program: making one is most
         * of a case's set-up, and a kept one starts as a new one would. */
        app_keep_display(1);
        q_gui_clock_pin(kTestNow);
    }
    void TearDown() override {
        if (started_) app_shutdown(&app_);
        started_ = false;
        q_gui_clock_pin(-1);
        LogFileTest::TearDown();
    }

    /* Starts the application with "--data <temp>" and args. */
    void start(std::vector<std::string> args = {}) {
        args_ = {"kestrune", "--data", data_.path()};
        args_.insert(args_.end(), args.begin(), args.end());
        argv_.clear();
        for (std::string &a : args_)
            argv_.push_back(a.data());
        app_options_parse(&opt_, (int)argv_.size(), argv_.data());
        ASSERT_EQ(app_start(&app_, &opt_), APP_START_OK);
        started_ = true;
        /* A sign-in installs and decodes the shipped emoji packs, over a
         * second each in the sanitizer build; a test that is about packs
         * points pack_source_dir at the ones it wrote. */
        app_.pack_source_dir = no_packs_.path().c_str();
        pin_loaded_libraries();
        /* app_start sets the program's log level; the test keeps its own. */
        set_log_verbosity(LOG_DEBUG);
        drain();
    }

    /* The status line holds text as a notice: still there a frame later,
     * gone once its seconds have passed (the clock is put back after). */
    void expect_notice_fades(const char *text) {
        const double now = app_clock();
        app_frame(&app_);
        EXPECT_STREQ(app_.status_text, text);
        q_gui_clock_pin(now + STATUS_NOTICE_SECONDS + 1);
        app_frame(&app_);
        EXPECT_STREQ(app_.status_text, "") << text;
        q_gui_clock_pin(now);
    }

    /* Drops what the real display queued (expose, focus), so that only the
     * test's events drive the record. */
    void drain() {
        ALLEGRO_EVENT ev;
        while (app_.queue && al_get_next_event(app_.queue, &ev)) {
        }
    }

    void send(const ALLEGRO_EVENT &ev) { app_event_step(&app_, &ev); }

    void key(int keycode, int unichar = 0, unsigned mods = 0) {
        send(guitest::key_event(ALLEGRO_EVENT_KEY_CHAR, keycode, unichar, mods, app_.display));
    }

    /* Types text one code point at a time. */
    void type(const std::string &text) {
        const unsigned char *p = (const unsigned char *)text.data();
        for (size_t at = 0; at < text.size();) {
            uint32_t cp = 0;
            int n = q_utf8_decode(p + at, text.size() - at, &cp);
            ASSERT_GT(n, 0) << "not UTF-8: " << text;
            key(0, (int)cp);
            at += (size_t)n;
        }
    }

    void key_at(int keycode, double timestamp) {
        ALLEGRO_EVENT ev = guitest::key_event(ALLEGRO_EVENT_KEY_CHAR, keycode, 0, 0, app_.display);
        ev.keyboard.timestamp = timestamp;
        send(ev);
    }

    /* A left click in the middle of a widget, through the event step. */
    void click(int widget) {
        float x, y, w, h;
        ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, widget, &x, &y, &w, &h)) << "widget " << widget;
        const float cx = x + w / 2, cy = y + h / 2;
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, cx, cy, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, cx, cy, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, cx, cy, 1, app_.display));
    }

    /* A left click at a point of the window, then a frame. */
    void click_at(float x, float y) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    }

    void focus(int widget) { q_gui_set_focus(app_.gui, widget); }

    /* Opens the chat, as the conversation actions do, on a conversation that
     * exists only in the record (no client): 16 bytes 0x11, titled "userb". */
    void open_record_chat() {
        uint8_t conv[16];
        memset(conv, 0x11, sizeof conv);
        (void)chat_open(&app_, conv, "userb"); /* -1 without a client; the chat is open all the same */
        ASSERT_EQ(app_.screen, SCREEN_CHAT);
    }

    std::string text_of(int widget) { return q_gui_textarea_get_text(app_.gui, widget); }

    /* The window as a screenshot would save it (NULL on failure). */
    ALLEGRO_BITMAP *capture() {
        const std::string path = data_.file("shot.png");
        if (app_screenshot(&app_, path.c_str()) != SHOT_OK) return nullptr;
        return load_png(path);
    }

    app_ctx app_;
    app_options opt_;
    testsupport::TempDir data_;
    testsupport::TempDir no_packs_; /* empty: no emoji packs to install */
    bool started_ = false;
    std::vector<std::string> args_;
    std::vector<char *> argv_;
};

/* An image of w x h in one colour, encoded by its extension ("" on
 * failure). */
inline std::string encode_image(int w, int h, const char *ext, unsigned char r = 20, unsigned char g = 120,
                                unsigned char b_ = 220) {
    const int old = al_get_new_bitmap_flags();
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *b = al_create_bitmap(w, h);
    al_set_new_bitmap_flags(old);
    if (!b) return "";
    ALLEGRO_STATE state;
    al_store_state(&state, ALLEGRO_STATE_TARGET_BITMAP);
    al_set_target_bitmap(b);
    al_clear_to_color(al_map_rgb(r, g, b_));
    al_restore_state(&state);
    std::string buf((size_t)w * h * 4 + 65536, '\0');
    ALLEGRO_FILE *f = al_open_memfile(buf.data(), (int64_t)buf.size(), "w");
    const bool ok = f && al_save_bitmap_f(f, ext, b);
    const int64_t n = f ? al_ftell(f) : 0;
    if (f) al_fclose(f);
    al_destroy_bitmap(b);
    buf.resize(ok && n > 0 ? (size_t)n : 0);
    return buf;
}

/* A conversation or instance id of 16 consecutive bytes from first. */
inline void fill_id(uint8_t id[16], uint8_t first) {
    for (int i = 0; i < 16; i++)
        id[i] = (uint8_t)(first + i);
}

/* Runs argv (searched in PATH) with this process's environment, where env's
 * entries replace variables (an empty value removes one), standard output
 * and standard error into the two files (mode 0600); waits for it. Its
 * exit code, or -1 when it could not start or ended by a signal. */
inline int spawn_and_wait(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                          const std::string &out_path, const std::string &err_path) {
    std::vector<std::string> argv_s = argv, env_s;
    std::vector<char *> args, envp;
    for (std::string &a : argv_s)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (char **e = environ; *e; e++) {
        const std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('=')))) env_s.push_back(entry);
    }
    for (const auto &[name, value] : env)
        if (!value.empty()) env_s.push_back(name + "=" + value);
    for (std::string &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int code = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return code;
}

/* A copy of program in dir, with data's content beside it as "DATA" when
 * data is not empty; "" when a copy fails. The program finds what it ships
 * beside its own file, so a run chooses what it finds by where it runs
 * from, not by its working directory. */
inline std::string program_copy(const std::string &program, const std::string &dir, const std::string &data = "") {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string copy = dir + "/" + fs::path(program).filename().string();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec);
    if (!ec && !data.empty()) fs::copy(data, dir + "/DATA", fs::copy_options::recursive, ec);
    return ec ? "" : copy;
}

/* The program (KESTRUNE_PROGRAM) with nothing shipped beside it, copied
 * once for the test program: its sign-ins install no emoji packs. */
inline const std::string &program_without_packs() {
    static testsupport::TempDir dir;
    static const std::string copy = program_copy(KESTRUNE_PROGRAM, dir.path());
    return copy;
}

}  // namespace screenstest
