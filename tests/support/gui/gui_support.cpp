/*
 * Runs drawing tests against a real Allegro display and checks what was drawn or copied. The
 * display, fonts and event queue are static and live for a whole suite, while the toolkit context
 * is made and destroyed around each test. Drawing tests render a frame into a bitmap of their own,
 * which is then compared with a stored PNG, leaving the actual picture and a difference picture on
 * disk when they disagree. The event builders return filled structs and post nothing, so the
 * caller hands them on. Clipboard tests run a second process as the peer and poll until its text
 * arrives.
 */
#include "gui_support.h"

#include "q_clipboard.h"
#include "q_gui_internal.h"

#include <allegro5/allegro_image.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>

// Handed to the spawned xclip so that it inherits DISPLAY and reaches the same X server as the
// test.
extern char **environ;

namespace guitest {

bool start_allegro() {
    // -1 means not tried yet, 0 failed, 1 running. A failure is remembered too, so later calls
    // return false without trying again.
    static int started = -1;
    if (started >= 0) return started == 1;
    started =
        al_init() && al_init_font_addon() && al_init_ttf_addon() && al_init_image_addon() && al_init_primitives_addon();
    return started == 1;
}

namespace {

/* Mesa loads its driver when a GL context is made and unloads it with the
 * last one; a leak report taken after that cannot name the library, so the
 * leak check's suppressions would not match. Every library mapped once a
 * display exists is marked never to be unloaded. */
void pin_loaded_libraries() {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> seen;
    std::string line;
    while (std::getline(maps, line)) {
        // The path is the last field of a maps line, so it starts at the first slash; anonymous
        // mappings have none. A library is mapped in several segments, and the set lets it through
        // once.
        size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        if (path.find(".so") == std::string::npos || !seen.insert(path).second) continue;
        // RTLD_NOLOAD loads nothing new and merely adds RTLD_NODELETE to a library already in the
        // process.
        dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

}  // namespace

ALLEGRO_DISPLAY *open_display(int w, int h) {
    if (!start_allegro()) return nullptr;
    al_set_new_display_flags(ALLEGRO_WINDOWED | ALLEGRO_OPENGL);
    ALLEGRO_DISPLAY *d = al_create_display(w, h);
    // Has to follow the creation of the display, since the GL driver is not mapped before that.
    if (d) pin_loaded_libraries();
    return d;
}

ALLEGRO_FONT *load_dejavu(int px) { return al_load_ttf_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", px, 0); }

ALLEGRO_DISPLAY *GuiTest::display_ = nullptr;
ALLEGRO_FONT *GuiTest::builtin_font_ = nullptr;
ALLEGRO_FONT *GuiTest::dejavu_ = nullptr;
ALLEGRO_EVENT_QUEUE *GuiTest::queue_ = nullptr;

void GuiTest::SetUpTestSuite() {
    display_ = open_display(kDisplayW, kDisplayH);
    // A missing display is not reported here: the pointers stay null and SetUp fails each test
    // with the reason.
    if (!display_) return;
    builtin_font_ = al_create_builtin_font();
    dejavu_ = load_dejavu(14);
    queue_ = al_create_event_queue();
}

void GuiTest::TearDownTestSuite() {
    // The display goes last, as the fonts' bitmaps may belong to it. The pointers are cleared
    // because the next suite in the process shares them and checks them for null.
    if (queue_) al_destroy_event_queue(queue_);
    if (dejavu_) al_destroy_font(dejavu_);
    if (builtin_font_) al_destroy_font(builtin_font_);
    if (display_) al_destroy_display(display_);
    queue_ = nullptr;
    dejavu_ = builtin_font_ = nullptr;
    display_ = nullptr;
}

void GuiTest::SetUp() {
    LogFileTest::SetUp();
    ASSERT_NE(display_, nullptr) << "no display: run the program under run_with_xvfb.sh";
    ASSERT_NE(builtin_font_, nullptr);
    ASSERT_NE(dejavu_, nullptr) << "DejaVu Sans missing (package fonts-dejavu-core)";
    // The target bitmap is thread state that outlives a test, so each one starts again from the
    // backbuffer.
    al_set_target_backbuffer(display_);
    ctx_ = q_gui_new_ctx(builtin_font_);
    ASSERT_NE(ctx_, nullptr);
    q_gui_set_display(ctx_, display_);
    q_gui_set_display_size(ctx_, kDisplayW, kDisplayH);
}

void GuiTest::TearDown() {
    if (ctx_) q_gui_destroy_ctx(&ctx_);
    LogFileTest::TearDown();
}

// Zeroing leaves the wheel and movement fields at 0. Coordinates are cut towards zero, as
// Allegro's are integers: 10.9 becomes 10.
ALLEGRO_EVENT mouse_event(unsigned type, float x, float y, unsigned button, ALLEGRO_DISPLAY *display) {
    ALLEGRO_EVENT ev;
    memset(&ev, 0, sizeof ev);
    ev.mouse.type = type;
    ev.mouse.timestamp = al_get_time();
    ev.mouse.display = display;
    ev.mouse.x = (int)x;
    ev.mouse.y = (int)y;
    ev.mouse.button = button;
    ev.mouse.pressure = button ? 1.0f : 0.0f;
    return ev;
}

ALLEGRO_EVENT wheel_event(float x, float y, int dz, int dw, ALLEGRO_DISPLAY *display) {
    ALLEGRO_EVENT ev = mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, display);
    ev.mouse.dz = dz;
    ev.mouse.dw = dw;
    // The absolute wheel position equals the step, as if the wheel had stood at 0; it does not add
    // up over several events.
    ev.mouse.z = dz;
    ev.mouse.w = dw;
    return ev;
}

ALLEGRO_EVENT key_event(unsigned type, int keycode, int unichar, unsigned modifiers, ALLEGRO_DISPLAY *display) {
    ALLEGRO_EVENT ev;
    memset(&ev, 0, sizeof ev);
    ev.keyboard.type = type;
    ev.keyboard.timestamp = al_get_time();
    ev.keyboard.display = display;
    ev.keyboard.keycode = keycode;
    ev.keyboard.unichar = unichar;
    ev.keyboard.modifiers = modifiers;
    return ev;
}

ALLEGRO_EVENT display_event(unsigned type, ALLEGRO_DISPLAY *display, int w, int h) {
    ALLEGRO_EVENT ev;
    memset(&ev, 0, sizeof ev);
    ev.display.type = type;
    ev.display.timestamp = al_get_time();
    ev.display.source = display;
    ev.display.width = w;
    ev.display.height = h;
    return ev;
}

Rgba pixel(ALLEGRO_BITMAP *bitmap, int x, int y) {
    Rgba out{0, 0, 0, 0};
    al_unmap_rgba(al_get_pixel(bitmap, x, y), &out.r, &out.g, &out.b, &out.a);
    return out;
}

namespace {

bool save_png(ALLEGRO_BITMAP *bmp, const std::string &path) { return al_save_bitmap(path.c_str(), bmp); }

std::string out_dir() {
    std::string dir = KESTRUNE_GOLDEN_OUT_DIR;
    mkdir(dir.c_str(), 0755);
    return dir;
}

}  // namespace

// Alpha counts like the colour channels, and a pixel's difference is its largest channel
// difference. With the defaults a 320x240 picture has 76800 pixels, so 384 beyond the tolerance
// still pass (a share of 0.005) and 385 fail. A size mismatch fails before any pixel is compared.
void expect_matches_golden(ALLEGRO_BITMAP *bitmap, const std::string &name, int tolerance, double max_share_beyond) {
    ASSERT_NE(bitmap, nullptr);
    const std::string golden = std::string(KESTRUNE_GOLDEN_DIR) + "/" + name + ".png";
    const char *update = getenv("KESTRUNE_UPDATE_GOLDENS");
    if (update && strcmp(update, "1") == 0) {
        ASSERT_TRUE(save_png(bitmap, golden)) << "could not write " << golden;
        printf("golden written: %s\n", golden.c_str());
        return;
    }
    // New-bitmap flags are thread state, so they are put back after each use; otherwise bitmaps
    // made later by the test would silently become memory bitmaps.
    int old_flags = al_get_new_bitmap_flags();
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *want = al_load_bitmap(golden.c_str());
    al_set_new_bitmap_flags(old_flags);
    const std::string actual_path = out_dir() + "/" + name + ".actual.png";
    if (!want) {
        save_png(bitmap, actual_path);
        ADD_FAILURE() << "missing golden " << golden << " (actual image: " << actual_path
                      << "; write goldens on purpose with KESTRUNE_UPDATE_GOLDENS=1)";
        return;
    }
    const int w = al_get_bitmap_width(bitmap), h = al_get_bitmap_height(bitmap);
    if (w != al_get_bitmap_width(want) || h != al_get_bitmap_height(want)) {
        save_png(bitmap, actual_path);
        ADD_FAILURE() << "golden " << golden << " is " << al_get_bitmap_width(want) << "x" << al_get_bitmap_height(want)
                      << ", actual " << w << "x" << h << " (" << actual_path << ")";
        al_destroy_bitmap(want);
        return;
    }
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *diff = al_create_bitmap(w, h);
    al_set_new_bitmap_flags(old_flags);
    // One common format makes the bytes comparable whatever each bitmap stores: R, G, B, A in
    // memory on a little-endian machine. The pitch can be negative, hence the signed row
    // arithmetic below.
    ALLEGRO_LOCKED_REGION *la = al_lock_bitmap(bitmap, ALLEGRO_PIXEL_FORMAT_ABGR_8888, ALLEGRO_LOCK_READONLY);
    ALLEGRO_LOCKED_REGION *lw = al_lock_bitmap(want, ALLEGRO_PIXEL_FORMAT_ABGR_8888, ALLEGRO_LOCK_READONLY);
    ALLEGRO_LOCKED_REGION *ld =
        diff ? al_lock_bitmap(diff, ALLEGRO_PIXEL_FORMAT_ABGR_8888, ALLEGRO_LOCK_WRITEONLY) : nullptr;
    long beyond = 0;
    int worst = 0;
    for (int y = 0; la && lw && y < h; y++) {
        const unsigned char *pa = (const unsigned char *)la->data + (long)y * la->pitch;
        const unsigned char *pw = (const unsigned char *)lw->data + (long)y * lw->pitch;
        unsigned char *pd = ld ? (unsigned char *)ld->data + (long)y * ld->pitch : nullptr;
        for (int x = 0; x < w; x++) {
            int d = 0;
            for (int c = 0; c < 4; c++)
                d = std::max(d, std::abs((int)pa[4 * x + c] - (int)pw[4 * x + c]));
            worst = std::max(worst, d);
            if (d > tolerance) beyond++;
            if (pd) {
                // Within the tolerance the red is four times the difference, so 5 gives 20; beyond
                // it the pixel is full red without green.
                unsigned char v = d > tolerance ? 255 : (unsigned char)(d * 4 > 255 ? 255 : d * 4);
                pd[4 * x + 0] = v;                                     /* red: how far */
                pd[4 * x + 1] = d > tolerance ? 0 : pa[4 * x + 1] / 4; /* faint picture */
                pd[4 * x + 2] = pa[4 * x + 2] / 4;
                pd[4 * x + 3] = 255;
            }
        }
    }
    // Unlocking comes before the saving below, because a locked bitmap cannot be locked again to
    // be read.
    if (ld) al_unlock_bitmap(diff);
    if (lw) al_unlock_bitmap(want);
    if (la) al_unlock_bitmap(bitmap);
    al_destroy_bitmap(want);
    const double share = (double)beyond / ((double)w * h);
    // A failed lock skips the loop and leaves the share at 0, so it is tested separately or it
    // would pass as a match.
    if (!la || !lw || share > max_share_beyond) {
        const std::string diff_path = out_dir() + "/" + name + ".diff.png";
        save_png(bitmap, actual_path);
        if (diff) save_png(diff, diff_path);
        ADD_FAILURE() << "image differs from golden " << golden << ": " << beyond << " pixels (" << share * 100
                      << "%) beyond tolerance " << tolerance << ", worst channel difference " << worst
                      << "\n  actual: " << actual_path << "\n  diff:   " << diff_path;
    }
    if (diff) al_destroy_bitmap(diff);
}

void GuiDrawTest::SetUp() {
    GuiTest::SetUp();
    q_gui_clock_pin(1000.0);
    _text_cache_clear();
}

void GuiDrawTest::TearDown() {
    q_gui_clock_pin(-1);
    if (target_) al_destroy_bitmap(target_);
    target_ = nullptr;
    al_set_target_backbuffer(display_);
    GuiTest::TearDown();
}

// The fixture owns the returned bitmap, which is valid until the next frame or TearDown. It stays
// the drawing target afterwards.
ALLEGRO_BITMAP *GuiDrawTest::frame(int w, int h) {
    if (target_) al_destroy_bitmap(target_);
    target_ = al_create_bitmap(w, h);
    al_set_target_bitmap(target_);
    al_clear_to_color(al_map_rgb(16, 16, 16));
    q_gui_set_display_size(ctx_, (float)w, (float)h);
    q_gui_draw(ctx_);
    return target_;
}

int GuiDrawTest::window(float w, float h) {
    int id = q_gui_add_window(ctx_, "w", 0, 0, w, h);
    q_gui_window_set_flags(ctx_, id, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
    return id;
}

// 100 tries 20 ms apart. A null clipboard reads as empty text, so waiting for "" succeeds on it.
bool clipboard_reads(const std::string &want) {
    for (int i = 0; i < 100; i++) {
        char *t = q_clipboard_get(0);
        std::string got = t ? t : "";
        free(t);
        if (got == want) return true;
        usleep(20000);
    }
    return false;
}

// The -quiet option keeps xclip in the foreground; otherwise it forks and pid_ would name a parent
// that has already exited. The constructor does not wait for xclip to take the selection, so
// follow it with clipboard_reads.
XclipOwner::XclipOwner(const std::string &bytes) {
    const std::string path = dir_.file("in.txt");
    testsupport::write_file(path, bytes);
    const char *argv[] = {"xclip", "-selection", "clipboard", "-i", "-quiet", path.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp returns an error number and may leave the pid undefined on failure, so it is
    // reset for ok() and the destructor.
    if (posix_spawnp(&pid_, "xclip", &fa, nullptr, (char *const *)argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
}

XclipOwner::~XclipOwner() {
    // The guard matters: kill with -1 would signal every process the user may signal. The input
    // file outlives the child, as dir_ is destroyed after this body.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace guitest
