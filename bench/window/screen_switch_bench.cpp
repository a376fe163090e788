/* The cost of switching to each screen the signed-in window shows: from
 * the screen's own way in (the call or the assignment its button makes)
 * through the end of the first frame drawn on it, the display flipped. The
 * first switch builds the screen's toolkit window; later ones find it
 * built. One table: first, p50, p99 and max of the later switches, and the
 * first frame split into the open call and the frame itself; a mark on
 * every screen whose p99 or first switch passes a 60 Hz frame (16 ms).
 *
 * The window signs up on the protocol test server in-process (the real
 * engine over TLS on loopback); a headless peer opens a direct chat and a
 * group with it and writes into both, an instance is published with the
 * user as its owner, and the viewer's image is put into the window's
 * image cache (no attachment is fetched). Needs a display: run under
 * tests/support/gui/run_with_xvfb.sh from the repository's root (fonts).
 * Beside the table, two parts of the slowest switches timed alone: the
 * direct chat's safety number (the contact screen works it out again on
 * every visit), p50 of 20; and the read mark the chat stores from the
 * poll on the window's thread when it shows unread lines (each after a new
 * line from the peer), p50 and max of 5.
 *   screen_switch_bench [--marks] [later-switches]   (default 50)
 * --marks writes each first switch's span in CLOCK_MONOTONIC seconds to
 * standard error, for a profiler's time filter (perf record -k mono, then
 * perf report --time START,END). */
#include <allegro5/allegro.h>
#include <allegro5/allegro_primitives.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin.h"
#include "app_loop.h"
#include "app_start.h"
#include "attachments.h"
#include "backup.h"
#include "conv_actions.h"
#include "delacct.h"
#include "device_keys.h"
#include "devices.h"
#include "email.h"
#include "home_screen.h"
#include "kestrune_client_api.h"
#include "kestrune_client_jobs.h"
#include "record_codec.h"
#include "screen_table.h"
#include "search.h"
#include "settings.h"
#include "sidebar.h"
#include "signin_start.h"
#include "test_server.h"
#include "window_bench_support.h"
#include "wire_codec.h"

namespace {

using Clock = std::chrono::steady_clock;
const crypto_scrypt_params kCheapKeys = {16384, 1, 1};
constexpr double kFrameBudgetMs = 16.0;
constexpr int kDefaultLater = 50;
constexpr int kSettleFrames = 2; /* frames on the screen switched from */

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Bench {
    ts::Server server;
    std::string host, dir;
    app_ctx app;
    app_options opt;
    WindowBenchArgs cmd;
    bool started = false;
    kestrune_client *peer = nullptr;
    uint8_t dm[16], group[16], peer_id[16], instance[16];
    media_desc image;
    uint64_t image_msg = 0x5eed;

    ~Bench() {
        if (started) app_shutdown(&app);
        if (peer) kestrune_client_destroy(peer);
        server.stop();
    }

    bool frames_until(const std::function<bool()> &pred, int max_frames = 1200) {
        return window_bench_frames_until(&app, pred, max_frames) > 0;
    }

    bool sign_in() {
        devkeys_set_scrypt_cost(&kCheapKeys);
        if (!server.start()) return false;
        host = "127.0.0.1:" + std::to_string(server.port());
        return window_bench_sign_up(&app, &opt, &cmd, &dir, "switch-bench", host, "benchuser", "correct horse",
                                    &started);
    }

    /* The peer's direct chat with the window's user, a group of the two,
     * and a few lines in each; true once the window holds both. */
    bool seed_chats() {
        peer = window_bench_dm_peer(server.port(), "benchuser", dm);
        if (!peer) return false;
        kestrune_client_status st;
        kestrune_client_get_status(peer, &st);
        memcpy(peer_id, st.user_id.b, 16);
        kestrune_user_record rec;
        bool ok = kestrune_client_lookup_user(peer, "benchuser") == 0 &&
                  bench_wait_until([&] { return kestrune_client_take_lookup_result(peer, &rec) == 1; }, 30, 2000);
        if (!ok) return false;
        kestrune_member_entry member;
        kestrune_cs_lookup_to_member(&member, &rec);
        uint8_t key[32];
        memset(group, 0x6a, sizeof group);
        memset(key, 0x2b, sizeof key);
        if (kestrune_client_create_group(peer, group, key, &member, 1) != 0) return false;
        if (!bench_wait_until([&] { return kestrune_client_conv_kind(peer, group) >= 0; }, 30, 2000)) return false;
        if (!frames_until([&] {
                return kestrune_client_conv_kind(app.client, dm) >= 0 &&
                       kestrune_client_conv_kind(app.client, group) >= 0;
            }))
            return false;
        for (int i = 0; i < 20; i++) {
            const std::string line = "Line " + std::to_string(i) +
                                     " of the seeded history, long enough to wrap a "
                                     "little on a narrow window and show a bubble.";
            if (kestrune_client_send_text(peer, dm, line.c_str()) != 0 ||
                kestrune_client_send_text(peer, group, line.c_str()) != 0)
                return false;
        }
        /* A second of frames for the lines to arrive. */
        return window_bench_frames_until(
                   &app, [] { return false; }, 60) < 0;
    }

    /* An instance owned by the user, published in the directory and
     * selected on the home screen. */
    bool seed_instance() {
        memset(instance, 0x4c, sizeof instance);
        server.seed_instance(ts::Bytes(instance, instance + 16),
                             {{ts::Bytes(app.own_user_id.b, app.own_user_id.b + 16), 2}}, ts::Bytes());
        instance_descriptor d;
        memset(&d, 0, sizeof d);
        memcpy(d.id.b, instance, 16);
        d.role = 2;
        snprintf(d.name, sizeof d.name, "Bench Club");
        snprintf(d.description, sizeof d.description, "An instance to switch screens in.");
        ts::Bytes payload(64 * 1024);
        tlv_writer w;
        tlv_writer_init(&w, payload.data(), payload.size());
        size_t n = 0;
        if (descriptor_encode(&w, &d) != 0 || tlv_writer_finish(&w, &n) != WIRE_OK) return false;
        payload.resize(n);
        server.seed_directory(payload);
        server.push(ts::Target::user_name("benchuser"), 165, ts::Bytes());
        if (!frames_until([&] { return app.instance_count == 1; })) return false;
        instance_select(&app, 0);
        return current_instance(&app) != nullptr;
    }

    /* A 1600 x 1200 picture in the window's image cache as the full image
     * of a message of the direct chat: the viewer shows it at once. */
    bool seed_image() {
        ALLEGRO_BITMAP *bmp = al_create_bitmap(1600, 1200);
        if (!bmp) return false;
        ALLEGRO_BITMAP *target = al_get_target_bitmap();
        al_set_target_bitmap(bmp);
        al_clear_to_color(al_map_rgb(40, 90, 140));
        for (int i = 0; i < 12; i++)
            al_draw_filled_circle(130.0f * (float)i + 60, 600, 50, al_map_rgb(230, 180 - 10 * i, 60 + 15 * i));
        al_set_target_bitmap(target);
        image_cache_entry &e = attachments_of(&app)->image_cache[IMAGE_CACHE_SIZE - 1];
        if (e.in_use) return false;
        e.in_use = 1;
        e.key.conv = conv_id::from(dm);
        e.key.msg_id = image_msg;
        e.bitmap = bmp;
        e.thumbnail = 0;
        memset(&image, 0, sizeof image);
        snprintf(image.mime_type, sizeof image.mime_type, "image/png");
        snprintf(image.file_name, sizeof image.file_name, "bench.png");
        return image_cache_find(&app, dm, image_msg) == bmp;
    }
};

struct Row {
    const char *name;
    int screen;
    std::function<void(Bench &)> from; /* to the screen switched from */
    std::function<void(Bench &)> open; /* the switch */
    const char *note;
};

struct Result {
    const char *name;
    bool shown = false;
    double first = 0, first_open = 0, first_frame = 0;
    std::vector<double> later, later_open, later_frame;
};

void home(Bench &b) { b.app.screen = SCREEN_ROSTER; }
void dm_chat(Bench &b) { (void)chat_open(&b.app, b.dm, "benchpeer"); }
void group_chat(Bench &b) { (void)chat_open(&b.app, b.group, "Bench group"); }
void settings(Bench &b) { settings_open(&b.app); }
/* Home with the instance selected (opening a chat leaves it). */
void instance_home(Bench &b) {
    b.app.screen = SCREEN_ROSTER;
    if (!current_instance(&b.app)) instance_select(&b.app, 0);
}

/* The rows in the order measured: a screen is switched to for the first
 * time before it serves as another's starting point, so that its first
 * switch is the one that builds it. Home was built by the sign-in. */
std::vector<Row> rows() {
    return {
        {"chat", SCREEN_CHAT, home, dm_chat, "direct chat, 20 lines"},
        {"contact", SCREEN_VERIFY, dm_chat, [](Bench &b) { b.app.screen = SCREEN_VERIFY; }, "its chat's header"},
        {"group information", SCREEN_GROUPINFO, group_chat, [](Bench &b) { groupinfo_open(&b.app); }, "2 members"},
        {"profile", SCREEN_PROFILE, group_chat, [](Bench &b) { profile_open(&b.app, b.peer_id, b.group); },
         "the peer in the group"},
        {"gallery", SCREEN_GALLERY, dm_chat,
         [](Bench &b) { gallery_open(&b.app, &b.image, b.dm, b.peer_id, nullptr, b.image_msg); },
         "1600x1200 image from the cache"},
        {"settings", SCREEN_SETTINGS, home, settings, ""},
        {"new group", SCREEN_NEWGROUP, home, [](Bench &b) { newgroup_open(&b.app); }, ""},
        {"channels", SCREEN_CHANNELS, home, [](Bench &b) { channels_open(&b.app); }, ""},
        {"new channel", SCREEN_NEWCHANNEL, [](Bench &b) { channels_open(&b.app); },
         [](Bench &b) { newchannel_open(&b.app); }, ""},
        {"admin", SCREEN_ADMIN, home, [](Bench &b) { admin_open(&b.app); }, ""},
        {"search", SCREEN_SEARCH, home, [](Bench &b) { search_open(&b.app); }, "empty query"},
        {"join instance", SCREEN_JOININST, home, [](Bench &b) { screen_module_of(SCREEN_JOININST)->open(&b.app); }, ""},
        {"instance management", SCREEN_INSTMANAGE, instance_home,
         [](Bench &b) { screen_module_of(SCREEN_INSTMANAGE)->open(&b.app); }, "owner, 1 member"},
        {"devices", SCREEN_DEVICES, settings, [](Bench &b) { devices_open(&b.app); }, "from settings"},
        {"e-mail", SCREEN_EMAIL, settings, [](Bench &b) { email_open(&b.app); }, "from settings"},
        {"delete account", SCREEN_DELACCT, settings, [](Bench &b) { delacct_open(&b.app); }, "from settings"},
        {"change password", SCREEN_CHPASS, settings, [](Bench &b) { settings_chpass_cb(-1, &b.app); }, "from settings"},
        {"backups", SCREEN_BACKUP, settings, [](Bench &b) { backup_open(&b.app, 1); }, "from settings"},
        {"recovery key", SCREEN_RKSHOW, [](Bench &b) { backup_open(&b.app, 1); }, [](Bench &b) { rkshow_open(&b.app); },
         "from backups"},
        {"home", SCREEN_ROSTER, settings, home, "built at sign-in; from settings"},
    };
}

/* One switch: the starting screen for a few frames, then the open call and
 * the first frame, timed apart. False when the switch did not land. */
bool g_marks = false;

double mono_seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

bool switch_once(Bench &b, const Row &r, double *open_ms, double *frame_ms, bool first) {
    r.from(b);
    for (int i = 0; i < kSettleFrames; i++)
        app_frame(&b.app);
    const auto t0 = Clock::now();
    r.open(b);
    *open_ms = ms_since(t0);
    const auto t1 = Clock::now();
    app_frame(&b.app);
    *frame_ms = ms_since(t1);
    if (first && g_marks) fprintf(stderr, "mark %s: %.6f,%.6f\n", r.name, mono_seconds(t0), mono_seconds(Clock::now()));
    return b.app.screen == r.screen;
}

/* The direct chat's safety number through the client alone (ms, p50). */
double safety_number_ms(Bench &b) {
    std::vector<double> ms;
    char number[128];
    for (int i = 0; i < 20; i++) {
        const auto t0 = Clock::now();
        if (kestrune_client_dm_safety_number(b.app.client, b.dm, number, sizeof number) != 0) return -1;
        ms.push_back(ms_since(t0));
    }
    return window_bench_percentile(ms, 0.5);
}

Result measure(Bench &b, const Row &r, int later) {
    Result res;
    res.name = r.name;
    double o = 0, f = 0;
    if (!switch_once(b, r, &o, &f, true)) return res;
    res.shown = true;
    res.first_open = o;
    res.first_frame = f;
    res.first = o + f;
    for (int i = 0; i < later; i++) {
        if (!switch_once(b, r, &o, &f, false)) {
            res.shown = false;
            return res;
        }
        res.later.push_back(o + f);
        res.later_open.push_back(o);
        res.later_frame.push_back(f);
    }
    return res;
}

/* The read mark of the direct chat after a new line from the peer, taken
 * as the poll does on the window's thread; false when a step fails. */
bool read_mark_ms(Bench &b, double *p50, double *max) {
    std::vector<double> ms;
    b.app.screen = SCREEN_ROSTER;
    for (int i = 0; i < 5; i++) {
        if (kestrune_client_send_text(b.peer, b.dm, "One more line.") != 0) return false;
        if (!b.frames_until([&] { return kestrune_client_conv_unread(b.app.client, b.dm, nullptr) > 0; }, 600))
            return false;
        const auto t0 = Clock::now();
        const int r = kestrune_client_send_read_marker(b.app.client, b.dm);
        ms.push_back(ms_since(t0));
        if (r != 1) return false;
    }
    *p50 = window_bench_percentile(ms, 0.5);
    *max = window_bench_percentile(ms, 1.0);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int later = kDefaultLater;
    int arg = 1;
    if (arg < argc && !strcmp(argv[arg], "--marks")) {
        g_marks = true;
        arg++;
    }
    if (arg < argc) {
        char *end = nullptr;
        const long n = strtol(argv[arg], &end, 10);
        if (!end || *end || n < 1 || n > 10000 || arg + 1 < argc) {
            fprintf(stderr, "usage: %s [--marks] [later-switches 1..10000]\n", argv[0]);
            return 2;
        }
        later = (int)n;
    }
    /* The window's state is large: not on the stack; and it goes before
     * the graphics library's own exit handlers run. */
    std::unique_ptr<Bench> owner = std::make_unique<Bench>();
    Bench &b = *owner;
    if (!b.sign_in()) {
        fprintf(stderr, "no signed-in window (a display? the fonts?)\n");
        return 1;
    }
    if (!b.seed_chats() || !b.seed_instance() || !b.seed_image()) {
        fprintf(stderr, "seeding the chats, the instance or the image failed\n");
        return 1;
    }
    /* No paced sync from the frames: it would time a server round trip
     * into whichever switch it falls on. */
    b.app.sync_time = 1e300;
    printf("Screen switch, open call + first frame with flip, %dx%d, %d later switches each (ms)\n", b.app.display_w,
           b.app.display_h, later);
    printf("%-20s %8s %8s %8s %8s %8s | %10s %10s | %s\n", "screen", "first", "p50", "p99", "max", "", "first:open",
           "first:frm", "note");
    int over = 0;
    for (const Row &r : rows()) {
        const Result res = measure(b, r, later);
        if (!res.shown) {
            printf("%-20s not shown (the switch did not land on screen %d)\n", r.name, r.screen);
            continue;
        }
        const double p50 = window_bench_percentile(res.later, 0.5), p99 = window_bench_percentile(res.later, 0.99);
        const double max = window_bench_percentile(res.later, 1.0);
        const bool slow = p99 > kFrameBudgetMs || res.first > kFrameBudgetMs;
        over += slow;
        printf("%-20s %8.2f %8.2f %8.2f %8.2f %8s | %10.2f %10.2f | %s\n", r.name, res.first, p50, p99, max,
               slow ? "> 16 ms" : "", res.first_open, res.first_frame, r.note);
    }
    printf("%d screen(s) over %.0f ms (first or p99)\n", over, kFrameBudgetMs);
    printf("the direct chat's safety number alone (client call, p50 of 20): %.2f ms\n", safety_number_ms(b));
    double mark_p50 = 0, mark_max = 0;
    if (read_mark_ms(b, &mark_p50, &mark_max))
        printf("the chat's read mark alone (client call, unread lines, 5 runs): p50 %.2f ms, max %.2f ms\n", mark_p50,
               mark_max);
    else
        printf("the chat's read mark alone: not measured (no unread line arrived or the call refused)\n");
    fflush(stdout);
    return 0;
}
