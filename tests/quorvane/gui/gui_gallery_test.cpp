/* The gallery program draws every widget kind in its states and saves a
 * screenshot that matches its golden. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "gui_support.h"
#include "test_support.h"

namespace {

using guitest::GuiTest;

class GuiGalleryTest : public GuiTest {};

TEST_F(GuiGalleryTest, ScreenshotShowsEveryKindInItsStates) {
    testsupport::TempDir dir;
    std::string path = dir.file("gallery.png");
    std::string out;
    /* In the sanitizer build the child's leak report would end in Mesa's
     * driver after Allegro unloaded it at exit, where no suppression can name
     * it; the toolkit paths it runs are leak-checked in-process by the other
     * GUI tests. */
    const char *old = getenv("ASAN_OPTIONS");
    std::string saved = old ? old : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    ASSERT_EQ(testsupport::run_command({QGUI_GALLERY_PATH, "--screenshot", path}, "", &out), 0);
    int flags = al_get_new_bitmap_flags();
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *shot = al_load_bitmap(path.c_str());
    al_set_new_bitmap_flags(flags);
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(al_get_bitmap_width(shot), 660);
    EXPECT_EQ(al_get_bitmap_height(shot), 694 + 250);
    guitest::expect_matches_golden(shot, "gallery_every_kind_in_its_states");
    al_destroy_bitmap(shot);
    EXPECT_NE(testsupport::run_command({QGUI_GALLERY_PATH, "--bogus"}, "", &out), 0);
    if (old)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

}  // namespace
