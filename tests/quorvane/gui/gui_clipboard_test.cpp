/* The clipboard module against a real peer on the same X server (xclip),
 * its table of selections and types, the DIB-to-BMP conversion, and eight
 * threads at once. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "gui_support.h"
#include "q_clipboard.h"
#include "q_gui_internal.h"
#include "q_utf8.h"
#include "test_support.h"

extern char **environ;

namespace {

using guitest::GuiTest;
using guitest::key_event;

// Reads a selection as another X client sees it. No event is pumped here: this thread waits in
// fread, so text owned by this process has to be served without its help. The timeout ends a read
// nobody answers, and with errors discarded that reads as an empty string.
std::string xclip_out(const char *selection) {
    std::string cmd = std::string("timeout 5 xclip -selection ") + selection + " -o 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "<no xclip>";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose also reaps the child, so repeated calls leave no zombies.
    pclose(p);
    return out;
}

class GuiClipboardTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        win_ = q_gui_add_window(ctx_, "w", 0, 0, 300, 200);
        q_gui_window_set_flags(ctx_, win_, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
    }
    int send(ALLEGRO_EVENT ev) { return q_gui_process_event(ctx_, &ev); }
    // Sends the key-down and then the character event, as a real key press would; the result is
    // that of the character event alone.
    int ctrl(int k) {
        send(key_event(ALLEGRO_EVENT_KEY_DOWN, k, 0, ALLEGRO_KEYMOD_CTRL, display_));
        return send(key_event(ALLEGRO_EVENT_KEY_CHAR, k, k, ALLEGRO_KEYMOD_CTRL, display_));
    }
    /* Waits until the clipboard reads want (a peer taking over). */
    bool wait_for(const std::string &want) { return guitest::clipboard_reads(want); }
    int win_ = -1;
};

TEST_F(GuiClipboardTest, CopyAndPasteWithAnotherProgram) {
    int id = q_gui_add_textarea(ctx_, win_, 10, 10, 200, 24, 0, 0, nullptr, nullptr);
    q_gui_set_focus(ctx_, id);
    q_gui_textarea_set_text(ctx_, id, "copy this text");
    // The end is exclusive: 5 to 9 of "copy this text" is "this".
    q_gui_textarea_set_selection(ctx_, id, 5, 9);
    EXPECT_EQ(ctrl(ALLEGRO_KEY_C), 1);
    EXPECT_EQ(xclip_out("clipboard"), "this");

    {
        guitest::XclipOwner peer("pasted \xC3\xA9");
        ASSERT_TRUE(peer.ok());
        // The peer takes the selection over in its own process and time. Pasting before this wait
        // ends could still read the text copied above.
        ASSERT_TRUE(wait_for("pasted \xC3\xA9"));
        q_gui_textarea_set_text(ctx_, id, "");
        EXPECT_EQ(ctrl(ALLEGRO_KEY_V), 1);  // the first paste already reads the peer's text
        EXPECT_STREQ(q_gui_textarea_get_text(ctx_, id), "pasted \xC3\xA9");
    }
    {
        // The length is given as the bytes are not valid UTF-8: 0xFF can never occur in it, and
        // 0xC3 opens a two-byte character that never ends. Each is expected back as U+FFFD. The
        // literal is split because "\xFFb" would be read as one longer hex escape.
        guitest::XclipOwner peer(
            std::string("a\xFF"
                        "b\xC3",
                        4));
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(
            wait_for("a\xEF\xBF\xBD"
                     "b\xEF\xBF\xBD"));
        q_gui_textarea_set_text(ctx_, id, "");
        ctrl(ALLEGRO_KEY_V);
        EXPECT_STREQ(q_gui_textarea_get_text(ctx_, id),
                     "a\xEF\xBF\xBD"
                     "b\xEF\xBF\xBD");
    }
    /* Cut moves the selection out. */
    q_gui_textarea_set_text(ctx_, id, "keep cut");
    q_gui_textarea_set_selection(ctx_, id, 5, 8);
    ctrl(ALLEGRO_KEY_X);
    EXPECT_STREQ(q_gui_textarea_get_text(ctx_, id), "keep ");
    EXPECT_EQ(xclip_out("clipboard"), "cut");
}

TEST_F(GuiClipboardTest, MaskedAreasGiveNothingAway) {
    int id = q_gui_add_textarea(ctx_, win_, 10, 10, 200, 24, 0, 0, nullptr, nullptr);
    q_gui_textarea_set_mask_char(ctx_, id, '*');
    q_gui_set_focus(ctx_, id);
    // A known text is put there first, so a copy that leaked or cleared anything would show.
    ASSERT_EQ(q_clipboard_set(0, "before"), 0);
    // Taken before the selection is made, since selecting text is what could change the primary
    // selection.
    std::string primary = xclip_out("primary");
    q_gui_textarea_set_text(ctx_, id, "secret");
    q_gui_textarea_set_selection(ctx_, id, 0, 6);
    // The key counts as handled although nothing is copied, so 1 here does not mean that the
    // clipboard changed.
    EXPECT_EQ(ctrl(ALLEGRO_KEY_C), 1);
    EXPECT_EQ(ctrl(ALLEGRO_KEY_X), 1);
    EXPECT_STREQ(q_gui_textarea_get_text(ctx_, id), "secret");  // nothing cut
    EXPECT_EQ(ctrl(ALLEGRO_KEY_A), 1);
    EXPECT_EQ(xclip_out("clipboard"), "before");
    EXPECT_EQ(xclip_out("primary"), primary);
}

TEST_F(GuiClipboardTest, SelectionsAndTypesTable) {
    EXPECT_EQ(q_clipboard_available(), 1);
    EXPECT_EQ(q_clipboard_set(0, "x"), 0);
    // Empty text is a valid value that replaces "x", not an error.
    EXPECT_EQ(q_clipboard_set(0, ""), 0);
    EXPECT_EQ(xclip_out("clipboard"), "");
    EXPECT_EQ(q_clipboard_set(0, "kept"), 0);
    // Selection 1 accepts text here but reads back as null, while 2 is refused outright. Neither
    // disturbs the text in selection 0.
    EXPECT_EQ(q_clipboard_set(1, "other"), 0);
    EXPECT_EQ(q_clipboard_set(2, "other"), -1);
    EXPECT_EQ(q_clipboard_get(1), nullptr);
    EXPECT_EQ(q_clipboard_get(2), nullptr);
    char *t = q_clipboard_get(0);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "kept");
    free(t);
    // One byte over the limit. This and the two refusals after it must leave "kept" in place.
    std::vector<char> big(Q_CLIPBOARD_MAX_BYTES + 1, 'a');
    EXPECT_EQ(q_clipboard_set_data(0, "text/plain", big.data(), big.size()), -1);
    EXPECT_EQ(q_clipboard_set_data(0, "image/png", "png", 3), -1);
    EXPECT_EQ(q_clipboard_set_data(0, nullptr, "abc", 3), -1);
    EXPECT_EQ(xclip_out("clipboard"), "kept");
    EXPECT_EQ(q_clipboard_set_data(0, "text/plain;charset=utf-8", "typed", 5), 0);
    const char *types[] = {"image/png", "text/plain"};
    size_t size = 99;
    int index = 99;
    // Types are tried against what the clipboard offers, and index tells which one matched: no
    // image is there, so it is 1. The stored type's charset parameter does not prevent the match.
    // The size excludes the terminator that the string comparison relies on, and the caller frees
    // the block.
    void *data = q_clipboard_get_data(0, types, 2, &size, &index);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ((char *)data, "typed");
    free(data);
    EXPECT_EQ(q_clipboard_get_data(0, types, 1, &size, &index), nullptr);
    // A miss overwrites the earlier index with -1.
    EXPECT_EQ(index, -1);
    EXPECT_EQ(q_clipboard_get_data(0, types, 2, nullptr, &index), nullptr);
    EXPECT_EQ(q_clipboard_get_data(1, types, 2, &size, &index), nullptr);
}

// Builds a zeroed block with only the fields the conversion is tested on, little-endian at their
// BITMAPINFOHEADER offsets. The last write ends at byte 35, so length must be at least 36; the
// shortest case uses 39.
std::vector<unsigned char> dib(uint32_t header, uint16_t bits, uint32_t compression, uint32_t colours, size_t length) {
    std::vector<unsigned char> d(length, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            d[at + i] = (unsigned char)(v >> (8 * i));
    };
    put32(0, header);
    d[14] = (unsigned char)bits;
    d[15] = (unsigned char)(bits >> 8);
    put32(16, compression);
    put32(32, colours);
    return d;
}

TEST(ClipboardDib, BitmapFileHeaders) {
    struct Case {
        const char *name;
        uint32_t header;
        uint16_t bits;
        uint32_t compression, colours;
        size_t length;
        int ok;
        // Where the pixels start in the file: 14 bytes of file header, the DIB header, then masks
        // or colour table. A colour count of 0 at 8 bits means 256 entries of 4 bytes, so 14 + 40
        // + 1024 = 1078; three bit-field masks give 14 + 40 + 12 = 66. The count 0x40000000 times
        // 4 is 0 in 32 bits, so a wrapped product would make the table look empty.
        uint32_t offset;
    } cases[] = {
        {"24-bit, no colour table", 40, 24, 0, 0, 40 + 12, 1, 54},
        {"8-bit, colour count 0", 40, 8, 0, 0, 40 + 1024 + 16, 1, 54 + 1024},
        {"8-bit, 16 colours", 40, 8, 0, 16, 40 + 64 + 16, 1, 54 + 64},
        {"bit-field masks", 40, 32, 3, 0, 40 + 12 + 16, 1, 66},
        {"header below 40", 12, 24, 0, 0, 64, 0, 0},
        {"header larger than the block", 124, 24, 0, 0, 100, 0, 0},
        {"block under 40 bytes", 40, 24, 0, 0, 39, 0, 0},
        {"pixels beyond the block", 40, 8, 0, 0, 100, 0, 0},
        {"huge colour count", 40, 8, 0, 0xFFFFFFFFu, 200, 0, 0},
        {"colour count wrapping 32 bits", 40, 8, 0, 0x40000000u, 200, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> d = dib(c.header, c.bits, c.compression, c.colours, c.length);
        unsigned char *bmp = nullptr;
        size_t len = 0;
        int r = q_clipboard_dib_to_bmp(d.data(), d.size(), &bmp, &len);
        EXPECT_EQ(r, c.ok ? 0 : -1);
        if (r != 0) {
            EXPECT_EQ(bmp, nullptr);
            continue;
        }
        ASSERT_EQ(len, c.length + 14);
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        // The top byte is cast first because shifting an int into its sign bit is best avoided;
        // the other shifts fit.
        uint32_t total = bmp[2] | bmp[3] << 8 | bmp[4] << 16 | (uint32_t)bmp[5] << 24;
        uint32_t offset = bmp[10] | bmp[11] << 8 | bmp[12] << 16 | (uint32_t)bmp[13] << 24;
        EXPECT_EQ(total, len);
        EXPECT_EQ(offset, c.offset);
        // The DIB itself is copied unchanged behind the 14 new bytes.
        EXPECT_EQ(memcmp(bmp + 14, d.data(), d.size()), 0);
        free(bmp);
    }
}

TEST_F(GuiClipboardTest, EightThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 10; i++) {
                std::string text = "thread " + std::to_string(t) + " \xC3\xA9 " + std::to_string(i);
                if (q_clipboard_set(0, text.c_str()) != 0) bad++;
                char *got = q_clipboard_get(0);
                // Another thread may have replaced the text, so its content is not compared and
                // null is accepted. The two-byte é in each text lets a cut through that character
                // show up as invalid UTF-8.
                if (got && !q_utf8_valid(got, strlen(got))) bad++;
                free(got);
            }
        });
    // All threads are joined before bad is read, and before it goes out of scope, as they hold a
    // reference to it.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
