/* Shared fixture of the GUI toolkit tests: Allegro with its addons, one
 * small real display per test suite (the program runs under its own Xvfb,
 * see run_with_xvfb.sh), the built-in font for pixel goldens and DejaVu Sans
 * for measurements, a fresh toolkit context per test, synthetic events for
 * the toolkit's own dispatch, and golden PNG comparison. */
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <gtest/gtest.h>

#include <string>

#include <sys/types.h>

#include "log_support.h"
#include "q_gui.h"
#include "test_support.h"

namespace guitest {

/* Starts Allegro and its addons once per process; FALSE when no display
 * server answers. */
bool start_allegro();

/* A display of the given size (windowed, OpenGL), or NULL. */
ALLEGRO_DISPLAY *open_display(int w, int h);

/* DejaVu Sans at px pixels through the TTF addon, or NULL. */
ALLEGRO_FONT *load_dejavu(int px);

class GuiTest : public testsupport::LogFileTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static ALLEGRO_DISPLAY *display_;
    static ALLEGRO_FONT *builtin_font_;
    static ALLEGRO_FONT *dejavu_;
    static ALLEGRO_EVENT_QUEUE *queue_;
    Q_GUI_CTX *ctx_ = nullptr;
};

/* Display size of the fixture. */
constexpr int kDisplayW = 320;
constexpr int kDisplayH = 240;

/* Synthetic events as Allegro delivers them; display may be NULL. */
ALLEGRO_EVENT mouse_event(unsigned type, float x, float y, unsigned button, ALLEGRO_DISPLAY *display);
ALLEGRO_EVENT wheel_event(float x, float y, int dz, int dw, ALLEGRO_DISPLAY *display);
ALLEGRO_EVENT key_event(unsigned type, int keycode, int unichar, unsigned modifiers, ALLEGRO_DISPLAY *display);
ALLEGRO_EVENT display_event(unsigned type, ALLEGRO_DISPLAY *display, int w, int h);

/* Compares bitmap with tests/golden/gui/<name>.png: each channel may differ
 * by the tolerance, and a small share of pixels may go beyond it. A mismatch
 * or a missing golden is a test failure; the actual image and a diff are
 * written next to the build and their paths printed. With
 * KESTRUNE_UPDATE_GOLDENS=1 the golden is written instead. */
void expect_matches_golden(ALLEGRO_BITMAP *bitmap, const std::string &name, int tolerance = 8,
                           double max_share_beyond = 0.005);

/* The colour of one pixel as 0..255 bytes. */
struct Rgba {
    unsigned char r, g, b, a;
};
Rgba pixel(ALLEGRO_BITMAP *bitmap, int x, int y);

/* Drawing tests: the toolkit's clock pinned at 1000 s, an empty text cache,
 * and frames drawn into a fresh bitmap. */
class GuiDrawTest : public GuiTest {
protected:
    void SetUp() override;
    void TearDown() override;
    /* One frame of the context drawn into a fresh w x h bitmap (replacing the last). */
    ALLEGRO_BITMAP *frame(int w, int h);
    /* A window of w x h at the origin without title bar, immovable; its id. */
    int window(float w, float h);
    ALLEGRO_BITMAP *target_ = nullptr;
};

/* Waits up to two seconds until the clipboard (q_clipboard_get) reads
 * want, as when a peer takes the selection over: true once it does. */
bool clipboard_reads(const std::string &want);

/* A real clipboard peer on the test's X server: xclip serving bytes on
 * CLIPBOARD from its own process until the object goes (then stopped and
 * reaped). ok() is false when xclip could not be started. */
class XclipOwner {
public:
    explicit XclipOwner(const std::string &bytes);
    ~XclipOwner();
    XclipOwner(const XclipOwner &) = delete;
    XclipOwner &operator=(const XclipOwner &) = delete;
    bool ok() const { return pid_ > 0; }

private:
    testsupport::TempDir dir_;
    pid_t pid_ = -1;
};

}  // namespace guitest
