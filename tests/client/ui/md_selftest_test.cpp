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
#include "shipped_data.h"
#include "test_support.h"
#include "theme.h"
#include "tiny_pack.h"

namespace {

class MdSelftest : public guitest::GuiDrawTest {
protected:
    void SetUp() override {
        GuiDrawTest::SetUp();
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(ui_fonts_load(&fonts_, 2 * height_, height_), UI_FONTS_LOADED);
        ASSERT_NE(fonts_.font_bold, nullptr) << "DejaVu is needed";
        md_ctx_set_fonts(&md_, &fonts_);
        target_ = al_create_bitmap(400, 200);
        al_set_target_bitmap(target_);
    }
    void TearDown() override {
        ui_fonts_free(&fonts_);
        EXPECT_EQ(chdir(cwd_), 0);
        shipped_data_set_dir(nullptr);
        GuiDrawTest::TearDown();
    }
    /* Runs the self-test as a program whose data folder is dir/DATA; its
     * standard error. */
    std::string run_in(const std::string &dir, unsigned *failures) {
        shipped_data_set_dir((dir + "/DATA").c_str());
        testing::internal::CaptureStderr();
        *failures = selftest_md(&md_, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        shipped_data_set_dir(nullptr);
        return err;
    }
    char cwd_[4096];
    int height_ = 720;
    ui_fonts fonts_ = {};
    md_ctx md_ = {};
};

TEST_F(MdSelftest, EveryCasePassesWithTheRealFonts) {
    testsupport::TempDir dir;
    unsigned failures = 99;
    std::string err = run_in(dir.path(), &failures);
    EXPECT_EQ(failures, 0u) << err;
    EXPECT_EQ(err,
              "selftest-md: no emoji pack beside the program, emoji case SKIPPED\n"
              "selftest-md: PASS (0 failures)\n");
    /* Nothing was written where it ran. */
    struct stat st;
    EXPECT_NE(stat((dir.path() + "/DATA").c_str(), &st), 0);
}

TEST_F(MdSelftest, TheEmojiCaseRunsWithAPackThatHoldsGrin) {
    testsupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("DATA").c_str(), 0700), 0);
    ASSERT_TRUE(testsupport::write_tiny_pack(dir.file("DATA/emoji-pack")));
    unsigned failures = 99;
    std::string err = run_in(dir.path(), &failures);
    EXPECT_EQ(failures, 0u) << err;
    EXPECT_EQ(err, "selftest-md: PASS (0 failures)\n");

    /* The account's pack is used when there is one. */
    emoji_pack *pack = pack_open(dir.file("DATA/emoji-pack").c_str());
    ASSERT_NE(pack, nullptr);
    testsupport::TempDir elsewhere;
    ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(selftest_md(&md_, pack), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "selftest-md: PASS (0 failures)\n");
    ASSERT_EQ(chdir(cwd_), 0);
    pack_free(pack);

    /* A pack without "grin" skips the case, without a failure; its
     * directory is not filled in. */
    testsupport::TempDir empty;
    ASSERT_EQ(mkdir(empty.file("DATA").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(empty.file("DATA/emoji-pack").c_str(), 0700), 0);
    err = run_in(empty.path(), &failures);
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(err,
              "selftest-md: no :grin: in the pack, emoji case SKIPPED\n"
              "selftest-md: PASS (0 failures)\n");
    struct stat st;
    EXPECT_NE(stat(empty.file("DATA/emoji-pack/pages").c_str(), &st), 0);
    /* A manifest without "grin" skips it too. */
    testsupport::TempDir other;
    ASSERT_EQ(mkdir(other.file("DATA").c_str(), 0700), 0);
    ASSERT_TRUE(testsupport::write_tiny_pack(other.file("DATA/emoji-pack")));
    std::string manifest = testsupport::read_file(other.file("DATA/emoji-pack/pack"));
    for (size_t at; (at = manifest.find("grin")) != std::string::npos;)
        manifest.replace(at, 4, "smug");
    ASSERT_TRUE(testsupport::write_file(other.file("DATA/emoji-pack/pack"), manifest));
    err = run_in(other.path(), &failures);
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(err,
              "selftest-md: no :grin: in the pack, emoji case SKIPPED\n"
              "selftest-md: PASS (0 failures)\n");
}

class MdSelftestLarge : public MdSelftest {
protected:
    void SetUp() override {
        height_ = 1440;  // scale 2: the fonts at 32 pixels
        MdSelftest::SetUp();
    }
};

TEST_F(MdSelftestLarge, EveryCasePassesAtScaleTwo) {
    testsupport::TempDir dir;
    unsigned failures = 99;
    std::string err = run_in(dir.path(), &failures);
    EXPECT_EQ(failures, 0u) << err;
}

TEST_F(MdSelftest, FailuresAreCountedAndWorded) {
    struct Case {
        unsigned failures;
        const char *line;
    } cases[] = {
        {0, "selftest-md: PASS (0 failures)\n"},
        {1, "selftest-md: FAIL (1 failure)\n"},
        {2, "selftest-md: FAIL (2 failures)\n"},
        {17, "selftest-md: FAIL (17 failures)\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        selftest_md_summary(c.failures);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
    /* A failing copy check prints what it copied. */
    testing::internal::CaptureStderr();
    EXPECT_EQ(selftest_md_copy_check(&md_, "**bold** text", 1, 0, 4, "bolt"), 0);
    EXPECT_EQ(selftest_md_copy_check(&md_, "**bold** text", 1, 0, 4, "bold"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "selftest-md: copy [0,4) of \"**bold** text\" = \"bold\"\n");
    /* Without fonts every check fails: one line and the count. */
    md_ctx none = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(selftest_md(&none, nullptr), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "selftest-md FAIL: no regular font\n"
              "selftest-md: FAIL (1 failure)\n");
}

}  // namespace
