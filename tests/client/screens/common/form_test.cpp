/* The form routines: the paragraph wrapper over a fixed set of labels, the
 * form window and its fields, and the emptying of a label that showed a
 * secret. */
#include "form.h"

#include "screens_support.h"

namespace {

using screenstest::AppTest;

// Each test starts with a fresh backup window and ten labels that already hold "old", so a label
// the code under test fails to clear shows up as leftover text.
class FormTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        start();
        win_ = form_window_new(&app_, "backup");
        ASSERT_GE(win_, 0);
        for (int &id : ids_) {
            id = form_add_label(&app_, win_, "old", FORM_ROLE_BODY);
            ASSERT_GE(id, 0);
        }
    }
    // Copies each text into a string, so the result does not depend on the labels staying
    // unchanged.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (int id : ids_)
            out.push_back(q_gui_label_get_text(app_.gui, id));
        return out;
    }
    // Limits are measured with the app's own font, so the table needs no pixel sizes tied to one
    // font.
    float width_of(const std::string &s) { return (float)q_gui_text_width(app_.fonts.font, s.c_str()); }
    int win_ = -1;
    int ids_[10];
};

TEST_F(FormTest, WrappedLabelsTable) {
    /* A 300-byte word whose bytes 255 and 256 form one character: the cut
     * ends before it, at 254 bytes, and the rest is the next line. */
    const std::string long_word = std::string(254, 'a') + "\xC3\xA9" + std::string(44, 'b');
    ASSERT_EQ(long_word.size(), 300u);
    std::string eleven;
    for (int i = 0; i < 11; i++)
        eleven += (i ? " " : "") + std::string("line") + std::to_string(i);
    // The longest word of the eleven; one unit more than its width holds a single word but not
    // two, which forces one word per line.
    const float one_word = width_of("line10");

    struct Case {
        const char *name;
        std::string text;
        float width;
        // The expected return value, which is also the index of the first label that must be
        // empty.
        int used;
        std::vector<std::string> first;
    };
    // The 1e6 width rules out a break by width, leaving the byte limit as the only cause of the
    // cut. At 1.5 times "one", the first word fits but "one two" does not.
    const std::vector<Case> cases = {
        {"empty", "", 500, 0, {"", ""}},
        {"a word wider than the width goes alone",
         "a supercalifragilistic b",
         20,
         3,
         {"a", "supercalifragilistic", "b", ""}},
        {"a 300-byte word is cut on a character",
         long_word,
         1e6f,
         2,
         {long_word.substr(0, 254), long_word.substr(254), ""}},
        {"spaces after a break are skipped", "one   two", 1.5f * width_of("one"), 2, {"one", "two", ""}},
        {"words fill a line while they fit", "aa bb cc", width_of("aa bb") + 1, 2, {"aa bb", "cc"}},
        {"11 lines into 10 drop the last",
         eleven,
         one_word + 1,
         10,
         {"line0", "line1", "line2", "line3", "line4", "line5", "line6", "line7", "line8", "line9"}},
    };
    // The labels are not reset between cases, so each case must clear what the last one left: the
    // long word uses two labels after a case that put "b" in the third.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set_wrapped_labels(&app_, c.text.c_str(), ids_, 10, c.width), c.used);
        const std::vector<std::string> got = lines();
        for (size_t i = 0; i < c.first.size(); i++)
            EXPECT_EQ(got[i], c.first[i]) << "label " << i;
        for (size_t i = (size_t)c.used; i < got.size(); i++)
            EXPECT_EQ(got[i], "") << "label " << i << " is emptied";
        // A cut at 255 bytes would leave a lone 0xC3 at the end of a line and fail here.
        for (const std::string &line : got)
            EXPECT_TRUE(q_utf8_valid(line.data(), line.size()));
    }
    EXPECT_EQ(set_wrapped_labels(&app_, nullptr, ids_, 10, 100), 0);
    EXPECT_EQ(set_wrapped_labels(&app_, "x", nullptr, 10, 100), 0);
}

TEST_F(FormTest, WindowPasswordFieldAndWipedLabel) {
    Q_GUI_WINDOW *w = q_gui_get_window(app_.gui, win_);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(app_.screen_window[SCREEN_BACKUP], win_);
    EXPECT_EQ(form_window_new(&app_, "no such window"), -1);

    const int pass = form_add_password(&app_, win_);
    ASSERT_GE(pass, 0);
    // The return value is the length kept, not the 300 bytes offered.
    EXPECT_EQ(q_gui_textarea_set_text(app_.gui, pass, std::string(300, 'p').c_str()), (size_t)FORM_PASSWORD_MAX);

    /* A long secret then the wipe: no byte of it stays in the label. */
    const std::string secret = "ABCD-EFGH-JKMN-PQRS";
    q_gui_label_set_text(app_.gui, ids_[0], secret.c_str());
    form_wipe_widget(&app_, ids_[0]);
    const char *buf = q_gui_label_get_text(app_.gui, ids_[0]);
    EXPECT_EQ(buf[0], 0);
    // Looks past the terminator at buf[0], where a string comparison would stop; this needs the
    // getter to return the label's storage, still at least 19 bytes long.
    for (size_t i = 1; i < secret.size(); i++)
        EXPECT_TRUE(buf[i] == ' ' || buf[i] == 0) << i;
}

}  // namespace
