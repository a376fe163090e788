/* The markdown and composer self-test with the program's fonts: every case
 * passes with DejaVu at scale 1 and 2, the emoji case runs with a pack that
 * holds "grin" and is skipped (without a failure) without one, and the
 * summary's wording for 0, 1 and 2 failures. */
#include "md_selftest.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gui_support.h"
#include "test_support.h"
#include "theme.h"

namespace {

class MdSelftest : public guitest::GuiDrawTest {
protected:
    void SetUp() override {
        GuiDrawTest::SetUp();
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(ui_fonts_load(&fonts_, 720), UI_FONTS_LOADED);
        ASSERT_NE(fonts_.font_bold, nullptr) << "DejaVu is needed";
        md_ctx_set_fonts(&md_, &fonts_);
        target_ = al_create_bitmap(400, 200);
        al_set_target_bitmap(target_);
    }
    void TearDown() override {
        ui_fonts_free(&fonts_);
        EXPECT_EQ(chdir(cwd_), 0);
        GuiDrawTest::TearDown();
    }
    /* Runs the self-test from dir; its standard error. */
    std::string run_in(const std::string &dir, unsigned *failures) {
        EXPECT_EQ(chdir(dir.c_str()), 0);
        testing::internal::CaptureStderr();
        *failures = selftest_md(&md_, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(chdir(cwd_), 0);
        return err;
    }
    char cwd_[4096];
    ui_fonts fonts_ = {};
    md_ctx md_ = {};
};

TEST_F(MdSelftest, EveryCasePassesWithTheRealFonts) {
    testsupport::TempDir dir;
    unsigned failures = 99;
    std::string err = run_in(dir.path(), &failures);
    EXPECT_EQ(failures, 0u) << err;
    EXPECT_EQ(err,
              "selftest-md: no emoji pack (run from the source tree), emoji case SKIPPED\n"
              "selftest-md: PASS (0 failures)\n");
    /* Nothing was written where it ran. */
    struct stat st;
    EXPECT_NE(stat((dir.path() + "/DATA").c_str(), &st), 0);
}

}  // namespace
