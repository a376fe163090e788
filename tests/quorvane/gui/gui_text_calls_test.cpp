/* The toolkit's public text calls (q_gui_text.h) with invalid UTF-8: each
 * call comes back at once and measures or draws exactly what Allegro does
 * with U+FFFD in place of every invalid byte; NULL arguments are taken. A
 * watchdog ends the program with the name of a call that does not return.
 * And the toolkit clock's pin. */
#include "q_gui_text.h"

#include <allegro5/allegro_primitives.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui_support.h"

namespace {

using guitest::GuiTest;

// U+FFFD takes three bytes in UTF-8, so text grows when single bad bytes are replaced by it.
const std::string fffd = "\xEF\xBF\xBD";

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// Both texts are passed on as C strings, so no case may hold a zero byte: the calls would stop
// there and compare less than the table shows.
struct bad_text {
    const char *what;
    std::string bytes;
    std::string clean;  // each byte that starts no valid character becomes U+FFFD
};

// Each bad byte counts by itself, not each broken sequence. In the surrogate case 0xED may not be
// followed by 0xA0, so 0xED is replaced alone, then 0xA0 and 0x80 as strays, which makes three.
// The slash case is split into several literals because a hex escape would swallow the "b" after
// it. The last case grows from 4000 bytes to 12000.
const std::vector<bad_text> &bad_texts() {
    static const std::vector<bad_text> texts = {
        {"cut-short two-byte", "\xC3", fffd},
        {"cut-short four-byte", "\xF0\x9F", repeat(fffd, 2)},
        {"overlong slash",
         "a\xC0\xAF"
         "b",
         "a" + repeat(fffd, 2) + "b"},
        {"overlong three-byte", "\xE0\x80\xAF", repeat(fffd, 3)},
        {"surrogate", "x\xED\xA0\x80y", "x" + repeat(fffd, 3) + "y"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", repeat(fffd, 4)},
        {"five-byte form", "\xF8\x88\x80\x80\x80", repeat(fffd, 5)},
        {"0xFE 0xFF", "\xFE\xFF", repeat(fffd, 2)},
        {"stray continuation in text", "ok \x80 \xBF!", "ok " + fffd + " " + fffd + "!"},
        {"long, copied to the heap", repeat("\xF7\xBF\xBF\xBF", 1000), repeat(fffd, 4000)},
    };
    return texts;
}

/* Ends the program when a stage runs longer than the limit: a text call that
 * loops for ever would otherwise hold the test until the harness's time-out. */
class Watchdog {
public:
    // The limit runs from construction over the whole life of the object; a new stage changes the
    // name that is reported and does not restart the time.
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate covers spurious wake-ups, and also a destructor that sets done_
              // before this thread starts to wait.
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  fprintf(stderr, "text call did not return: %s\n", stage_.load());
                  fflush(stderr);
                  // The main thread is still inside the stuck call, so _exit is used: it runs no
                  // static destructors under that thread. It does not flush stdio either, hence
                  // the flush before it.
                  _exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            // done_ changes under the mutex, so the waiting thread cannot miss it between testing
            // the predicate and going to sleep. The inner scope frees the mutex before the join;
            // joining with it held would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    // Only the pointer is kept, so the name has to outlive the watchdog; string literals do.
    void stage(const char *what) { stage_.store(what); }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    // Written by the test's thread and read by the watchdog's without the mutex, hence atomic.
    std::atomic<const char *> stage_{"start"};
    // Declared last on purpose of order: members are built in this sequence, and the thread uses
    // the mutex, the condition, done_ and stage_ as soon as it runs.
    std::thread thread_;
};

class GuiTextCallsTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        a_ = al_create_bitmap(240, 60);
        b_ = al_create_bitmap(240, 60);
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
    }
    void TearDown() override {
        // The target moves off the two bitmaps before they are destroyed, and this needs the
        // display, so it comes before the base teardown.
        al_set_target_backbuffer(display_);
        if (a_) al_destroy_bitmap(a_);
        if (b_) al_destroy_bitmap(b_);
        GuiTest::TearDown();
    }
    // Every comparison starts from black, so pixels of the case before cannot make two drawings
    // look equal or different.
    static void start(ALLEGRO_BITMAP *bmp) {
        al_set_target_bitmap(bmp);
        al_clear_to_color(al_map_rgb(0, 0, 0));
    }
    /* 1 when both bitmaps hold the same pixels. */
    bool same_pixels() {
        // The bounds repeat the 240x60 given in SetUp and have to change with it.
        for (int y = 0; y < 60; y++)
            for (int x = 0; x < 240; x++) {
                guitest::Rgba p = guitest::pixel(a_, x, y), q = guitest::pixel(b_, x, y);
                if (p.r != q.r || p.g != q.g || p.b != q.b || p.a != q.a) return false;
            }
        return true;
    }
    ALLEGRO_BITMAP *a_ = nullptr;
    ALLEGRO_BITMAP *b_ = nullptr;
};

// The line is taken by its size, as Allegro does not end it with a zero byte. Returning true asks
// for the next line.
bool collect_line(int, const char *line, int size, void *extra) {
    ((std::vector<std::string> *)extra)->emplace_back(line, (size_t)size);
    return true;
}

TEST_F(GuiTextCallsTest, InvalidTextIsMeasuredAndDrawnAsReplacementCharacters) {
    Watchdog dog(std::chrono::seconds(180));
    const ALLEGRO_COLOR white = al_map_rgb(255, 255, 255);
    for (const ALLEGRO_FONT *font : {(const ALLEGRO_FONT *)builtin_font_, (const ALLEGRO_FONT *)dejavu_}) {
        for (const bad_text &t : bad_texts()) {
            SCOPED_TRACE(t.what);
            const char *bad = t.bytes.c_str(), *clean = t.clean.c_str();

            dog.stage("q_gui_text_width");
            // Allegro measuring the already replaced text is the reference throughout this test,
            // so no pixel numbers are written down.
            EXPECT_EQ(q_gui_text_width(font, bad), al_get_text_width(font, clean));

            dog.stage("q_gui_text_dimensions");
            int box[4], want[4];
            q_gui_text_dimensions(font, bad, &box[0], &box[1], &box[2], &box[3]);
            al_get_text_dimensions(font, clean, &want[0], &want[1], &want[2], &want[3]);
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(box[i], want[i]) << i;
            // Callers may ask for one value and pass null for the others.
            int only_w = -1;
            q_gui_text_dimensions(font, bad, nullptr, nullptr, &only_w, nullptr);
            EXPECT_EQ(only_w, want[2]);

            dog.stage("q_gui_draw_text");
            start(a_);
            q_gui_draw_text(font, white, 2, 2, 0, bad);
            start(b_);
            al_draw_text(font, white, 2, 2, 0, clean);
            EXPECT_TRUE(same_pixels());

            dog.stage("q_gui_do_multiline_text");
            std::vector<std::string> lines, want_lines;
            // The lines are compared byte for byte, so the callback must be handed U+FFFD and not
            // the bad bytes, and the breaks must fall in the same places.
            q_gui_do_multiline_text(font, 80, bad, collect_line, &lines);
            al_do_multiline_text(font, 80, clean, collect_line, &want_lines);
            EXPECT_EQ(lines, want_lines);

            dog.stage("q_gui_draw_multiline_text");
            start(a_);
            q_gui_draw_multiline_text(font, white, 2, 2, 120, 0, 0, bad);
            start(b_);
            al_draw_multiline_text(font, white, 2, 2, 120, 0, 0, clean);
            EXPECT_TRUE(same_pixels());
        }
    }
}

TEST_F(GuiTextCallsTest, NullArgumentsMeasureZeroAndDrawNothing) {
    const ALLEGRO_COLOR white = al_map_rgb(255, 255, 255);
    EXPECT_EQ(q_gui_text_width(builtin_font_, nullptr), 0);
    EXPECT_EQ(q_gui_text_width(nullptr, "text"), 0);
    // Three characters of 8 pixels: a check that zero is not simply the answer to everything.
    EXPECT_EQ(q_gui_text_width(builtin_font_, "abc"), 24);
    // Filled with 9 so that a zero proves the call wrote it.
    int box[4] = {9, 9, 9, 9};
    q_gui_text_dimensions(nullptr, "text", &box[0], &box[1], &box[2], &box[3]);
    for (int v : box)
        EXPECT_EQ(v, 0);
    q_gui_text_dimensions(builtin_font_, nullptr, nullptr, nullptr, nullptr, nullptr);
    std::vector<std::string> lines;
    q_gui_do_multiline_text(builtin_font_, 80, nullptr, collect_line, &lines);
    q_gui_do_multiline_text(nullptr, 80, "text", collect_line, &lines);
    q_gui_do_multiline_text(builtin_font_, 80, "text", nullptr, nullptr);
    EXPECT_TRUE(lines.empty());
    // One bitmap receives only the draws with a null font or text, the other is just cleared;
    // equal pixels mean that nothing was drawn.
    start(a_);
    q_gui_draw_text(builtin_font_, white, 0, 0, 0, nullptr);
    q_gui_draw_text(nullptr, white, 0, 0, 0, "text");
    q_gui_draw_multiline_text(builtin_font_, white, 0, 0, 100, 0, 0, nullptr);
    q_gui_draw_multiline_text(nullptr, white, 0, 0, 100, 0, 0, "text");
    start(b_);
    EXPECT_TRUE(same_pixels());
}

/* Pictures in text: "★" (U+2605) is a picture here, a green square. */
const std::string star = "\xE2\x98\x85";
// Answers with the number of bytes the picture stands for, or 0 for none. The length is tested
// first so that memcmp cannot read past the end of the text.
size_t star_match(void *, const char *text, size_t length) {
    return length >= star.size() && memcmp(text, star.data(), star.size()) == 0 ? star.size() : 0;
}
// Counts its calls through the user pointer, which lets the test tell drawing from mere measuring.
void star_draw(void *user, const char *, size_t, float x, float y, float side) {
    (*(int *)user)++;
    al_draw_filled_rectangle(x, y, x + side, y + side, al_map_rgb(0, 255, 0));
}

/* With pictures set, every text call shows the sequence as a square one
 * line high, the text around it measured and drawn by the font, wherever
 * the alignment puts the line; without them the font draws it; a
 * measurement made before is not kept when they change. */
TEST_F(GuiTextCallsTest, PicturesStandInTheTextAsSquaresOfTheLine) {
    const ALLEGRO_FONT *font = dejavu_;
    const int lh = al_get_font_line_height(font);
    const std::string text = "a" + star + "b";
    // Taken before pictures are set, so a width kept from here would show up wrongly in the next
    // measurement.
    const int plain = q_gui_text_width(font, text.c_str());
    int drawn = 0;
    const Q_GUI_TEXT_PICTURES pictures = {star_match, star_draw, &drawn};
    q_gui_set_text_pictures(&pictures);
    const int wa = al_get_text_width(font, "a"), wb = al_get_text_width(font, "b");
    // The star takes the line height as its width, and "a" and "b" are measured apart, so no
    // kerning is counted across the picture.
    EXPECT_EQ(q_gui_text_width(font, text.c_str()), wa + lh + wb);
    int box[4];
    q_gui_text_dimensions(font, text.c_str(), &box[0], &box[1], &box[2], &box[3]);
    EXPECT_EQ(box[2], wa + lh + wb);
    EXPECT_EQ(q_gui_text_width(font, "ab"), al_get_text_width(font, "ab")); /* ASCII: the font alone */
    for (int flags : {ALLEGRO_ALIGN_LEFT, ALLEGRO_ALIGN_CENTRE, ALLEGRO_ALIGN_RIGHT}) {
        SCOPED_TRACE(flags);
        start(a_);
        // The anchor is the left edge, the middle or the right edge of the line: 10, 120 or 230 in
        // a bitmap 240 wide.
        const float at = flags == ALLEGRO_ALIGN_LEFT ? 10.0f : (flags == ALLEGRO_ALIGN_CENTRE ? 120.0f : 230.0f);
        q_gui_draw_text(font, al_map_rgb(255, 255, 255), at, 2, flags, text.c_str());
        const int w = wa + lh + wb;
        const int left = flags == ALLEGRO_ALIGN_LEFT ? 10 : (flags == ALLEGRO_ALIGN_CENTRE ? 120 - w / 2 : 230 - w);
        // The middle of the square: past the "a", then half a line to the right and half a line
        // down from the top at 2. White glyphs would have red in them, so no red with full green
        // can only be the picture.
        const guitest::Rgba p = guitest::pixel(a_, left + wa + lh / 2, 2 + lh / 2);
        EXPECT_TRUE(p.g == 255 && p.r == 0) << "no picture where the star stands";
    }
    // One call for each of the three alignments; the measurements above drew nothing.
    EXPECT_EQ(drawn, 3);
    // Unset before the test returns, because the user pointer leads to a local counter.
    q_gui_set_text_pictures(nullptr);
    EXPECT_EQ(q_gui_text_width(font, text.c_str()), plain);
    start(a_);
    q_gui_draw_text(font, al_map_rgb(255, 255, 255), 10, 2, 0, text.c_str());
    EXPECT_EQ(drawn, 3);
}

// Zero is a time like any other and stays pinned; -1 frees the clock, which then follows
// al_get_time. There is no fixture here, so the test starts Allegro itself.
TEST(GuiClock, PinnedAndFree) {
    ASSERT_TRUE(guitest::start_allegro());
    q_gui_clock_pin(12.5);
    EXPECT_DOUBLE_EQ(q_gui_clock(), 12.5);
    q_gui_clock_pin(0.0);
    EXPECT_DOUBLE_EQ(q_gui_clock(), 0.0);
    q_gui_clock_pin(-1);
    double before = al_get_time();
    double now = q_gui_clock();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 1.0);
}

}  // namespace
