/* The markdown and composer self-test: each case checks one rule of the
 * renderer's geometry, copy and word finding, or of the composer's cursor
 * and pointer handling, with the fonts the program really uses. */
#include "md_selftest.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "composer.h"
#include "md_render.h"
#include "q_gui_text.h"
#include "shipped_data.h"

namespace {

// Collects the outcome of a run. One object is created in selftest_md and passed by reference to
// the emoji and composer cases, so all of them add to the same failure count.
struct Run {
    unsigned failures = 0;
    // A failed check prints its message and adds one to the count, then returns normally. Code
    // after a check therefore runs even when it failed and must not rely on its result.
    void check(bool ok, const char *message) {
        if (ok) return;
        fprintf(stderr, "selftest-md FAIL: %s\n", message);
        failures++;
    }
};

// The cast gives the type md_draw_line returns, so the line cases can compare the two widths with
// ==.
float text_width(const ALLEGRO_FONT *font, const char *text) { return (float)q_gui_text_width(font, text); }

bool is_dir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Uses the caller's pack if there is one, else tries the shipped one. Finding no usable pack
// prints a SKIPPED line and is not counted as a failure.
void emoji_case(Run &run, const md_ctx *md, const emoji_pack *given) {
    const emoji_pack *pack = given;
    emoji_pack *opened = NULL;
    if (!pack) {
        const std::string dir = std::string(shipped_data_dir()) + "/" SELFTEST_MD_PACK_DIR;
        // An empty data folder name would turn dir into "/emoji-pack" at the file system root, so
        // it is ruled out before the directory test.
        if (!shipped_data_dir()[0] || !is_dir(dir.c_str())) {
            fprintf(stderr, "selftest-md: no emoji pack beside the program, emoji case SKIPPED\n");
            return;
        }
        /* Opening makes what a pack directory lacks, and the self-test
         * writes nothing: a directory without its manifest and pages holds
         * no "grin". */
        if (is_file((dir + "/pack").c_str()) && is_dir((dir + "/pages").c_str()))
            pack = opened = pack_open(dir.c_str());
    }
    // The count doubles as the test for "grin": as an emoji it is one character, and with the
    // space, "h" and "i" that makes 4. Left as typed text, ":grin: hi" would count 9. The null
    // test comes first because pack is still NULL when the directory lacked its manifest or pages.
    if (!pack || md_char_count(md, ":grin: hi", pack, 0) != 4) {
        fprintf(stderr, "selftest-md: no :grin: in the pack, emoji case SKIPPED\n");
    } else {
        char out[SELFTEST_MD_SMALL_SIZE];
        md_copy_range(md, ":grin: hi", pack, 0, 0, 1, out, sizeof out);
        run.check(strcmp(out, ":grin:") == 0, "an emoji copies as :code:");
    }
    // opened is set only when this function opened the pack itself, so a pack given by the caller
    // stays the caller's.
    pack_free(opened);
}

// Drives one composer through a fixed sequence in which most steps start from the cursor,
// selection or text the previous step left. Inserting or reordering a step changes what the later
// checks see.
void composer_cases(Run &run, const md_ctx *md) {
    composer c;
    composer_init(&c);
    ALLEGRO_FONT *font = md->regular;
    auto draw = [&]() { composer_draw(&c, font, 0, 0, 2000, 10, 2000, 0, NULL); };
    // Gives the length of the current selection by copying it. The longest text used here is 33
    // bytes, so a whole selection fits the 64-byte buffer.
    auto copy_len = [&]() {
        char out[SELFTEST_MD_SMALL_SIZE];
        return composer_copy_selection(&c, out, sizeof out);
    };
    // The lines start at offsets 0, 11 and 28, and the text ends at 33; the cursor checks below
    // are built on these numbers.
    composer_set_text(&c, "first line\nsecond line here\nthird");
    c.focused = 1;
    draw();

    composer_move(&c, COMPOSER_UP, 0);
    run.check(c.cursor >= 12 && c.cursor <= 27, "composer: Up lands on the line above");
    // From the end of "third", column 5, the same column on the second line is 11 + 5 = 16. One
    // character either way is accepted because letter widths depend on the font.
    run.check(c.cursor >= 15 && c.cursor <= 17, "composer: Up keeps the column");
    composer_move(&c, COMPOSER_UP, 0);
    composer_move(&c, COMPOSER_UP, 0);
    run.check(c.cursor == 0, "composer: Up on line 1 -> the start");
    composer_move(&c, COMPOSER_DOWN, 0);
    // The cursor was at column 0 of the first line, so Down gives exactly 11, the start of the
    // second line, with no tolerance needed.
    run.check(c.cursor == 11, "composer: Down lands on the line below");
    composer_move(&c, COMPOSER_END, 0);
    run.check(c.cursor == c.len, "composer: End -> the end of the text");
    composer_move(&c, COMPOSER_START, 0);
    run.check(c.cursor == 0, "composer: Home -> the start of the text");
    composer_move(&c, COMPOSER_RIGHT, 1);
    composer_move(&c, COMPOSER_RIGHT, 1);
    {
        char out[SELFTEST_MD_SMALL_SIZE];
        size_t n = composer_copy_selection(&c, out, sizeof out);
        run.check(n == 2 && strcmp(out, "fi") == 0, "composer: Shift+Right selects");
    }
    composer_move(&c, COMPOSER_LEFT, 0);
    // The selection was [0, 2) with the cursor at its right end. A plain step left would give 1; 0
    // shows that the selection collapsed instead.
    run.check(c.cursor == 0 && !c.selecting, "composer: Left collapses to the selection's start");
    composer_move(&c, COMPOSER_END, 1);
    run.check(copy_len() == (size_t)c.len, "composer: Shift+End selects to the end");
    composer_insert(&c, 'Z');
    run.check(strcmp(composer_str(&c), "Z") == 0, "composer: typing replaces the selection");

    composer_set_text(&c, "hello world");
    draw();
    // Pointer positions are offsets from the composer's own origin, so the checks don't depend on
    // where the text is placed inside the box.
    run.check(composer_index_at(&c, c.origin_x - 50, c.origin_y + 2) == 0, "composer: a click left of the text -> 0");
    composer_mouse_down(&c, c.origin_x + 0.5f, c.origin_y + 2, 0);
    composer_mouse_drag(&c, c.origin_x + 1000, c.origin_y + 2);
    composer_mouse_up(&c);
    // The drag runs from just inside the first letter to far beyond the last one, so all 11
    // characters of "hello world" are selected.
    run.check(copy_len() == 11, "composer: a mouse drag selects");
    composer_backspace(&c);
    run.check(composer_is_empty(&c), "composer: Backspace deletes the selection");
    composer_set_text(&c, "ab");
    composer_mouse_down(&c, c.origin_x + 1, c.origin_y + 2, 0);
    composer_mouse_up(&c);
    run.check(!c.selecting, "composer: a plain click selects nothing");
    composer_clear(&c);
}

}  // namespace

// Passes no pack, so short codes in text stay plain characters. A NULL expected always counts as a
// mismatch, which prints what was copied.
int selftest_md_copy_check(const md_ctx *md, const char *text, int markdown, uint64_t start, uint64_t end,
                           const char *expected) {
    char out[SELFTEST_MD_COPY_SIZE];
    md_copy_range(md, text, NULL, markdown, start, end, out, sizeof out);
    if (expected && strcmp(out, expected) == 0) return 1;
    // The bounds are cast to match %zu, and a NULL text is printed as an empty string because %s
    // needs a valid pointer.
    fprintf(stderr, "selftest-md: copy [%zu,%zu) of \"%s\" = \"%s\"\n", (size_t)start, (size_t)end, text ? text : "",
            out);
    return 0;
}

void selftest_md_summary(unsigned failures) {
    fprintf(stderr, "selftest-md: %s (%u failure%s)\n", failures ? "FAIL" : "PASS", failures, failures == 1 ? "" : "s");
}

unsigned selftest_md(const md_ctx *md, const emoji_pack *pack) {
    Run run;
    // Every case below measures with the regular font, so without it the run ends here, still with
    // a summary and a count of 1.
    if (!md || !md->regular) {
        run.check(false, "no regular font");
        selftest_md_summary(run.failures);
        return run.failures;
    }
    const float lh = (float)al_get_font_line_height(md->regular);
    // Without a bold font the expected width of bold text is measured in the regular one.
    ALLEGRO_FONT *bold = md->bold ? md->bold : md->regular;

    float w = md_draw_line(md, 0, 0, 0, 255, 255, 255, NULL, "**bold**", 1, NULL, NULL);
    run.check(w == text_width(bold, "bold"), "line: ** markers take no width");
    w = md_draw_line(md, 0, 0, 0, 255, 255, 255, NULL, "- one\n- two", 1, NULL, NULL);
    run.check(w == text_width(md->regular, "one two"), "line: list items join with a space, bullets dropped");
    // The fourth argument is the width limit, 40 pixels here. The two calls above pass 0 and
    // expect the full width back.
    w = md_draw_line(md, 0, 0, 40, 255, 255, 255,
                     "Bob: ", "**a long run of bold words that cannot fit** in forty pixels", 1, NULL, NULL);
    run.check(w > 0 && w <= 40, "line: clipped within its limit");

    const char *hw = "hello world";
    run.check(md_char_count(md, hw, NULL, 0) == 11, "plain count");
    // 99 is a value no case expects, so a call that returns 1 without writing its outputs still
    // fails. The outputs are reset before each later word check for the same reason.
    uint64_t s = 99, e = 99;
    run.check(md_word_at(md, hw, NULL, 0, 2, &s, &e) && s == 0 && e == 5, "plain word_at inside 'hello'");
    s = e = 99;
    // Index 5 is the space itself; "hello" covers [0, 5) and ends just before it.
    run.check(md_word_at(md, hw, NULL, 0, 5, &s, &e) && s == 0 && e == 5, "word_at on the space takes the word before");
    run.check(selftest_md_copy_check(md, hw, 0, 0, 5, "hello"), "plain copy");
    run.check(selftest_md_copy_check(md, hw, 0, 11, 6, "world"), "copy with reversed bounds");
    run.check(md_char_count(md, "**bold** text", NULL, 1) == 9, "markdown count excludes the ** markers");
    run.check(selftest_md_copy_check(md, "**bold** text", 1, 0, 4, "bold"), "markdown copy of the bold word");
    run.check(selftest_md_copy_check(md, "a `code` b", 1, 0, 8, "a code b"), "inline code markers stripped");
    run.check(md_char_count(md, "- one\n- two", NULL, 1) == 6, "list count excludes the bullets");
    // The newline between the items appears in the copy but is not a counted character: the range
    // [0, 6) yields 7 bytes.
    run.check(selftest_md_copy_check(md, "- one\n- two", 1, 0, 6, "one\ntwo"), "list items copy on their own lines");
    s = e = 99;
    run.check(md_word_at(md, "dog, with", NULL, 0, 1, &s, &e) && s == 0 && e == 3, "word stops at a comma");
    // Each accented letter takes two bytes, so 13 bytes make 11 characters. A hex escape runs on
    // through any following hex digit; here "l" and "r" end it.
    const char *accents = "h\xC3\xA9llo w\xC3\xB6rld";
    run.check(md_char_count(md, accents, NULL, 0) == 11, "multi-byte count is in characters");
    run.check(selftest_md_copy_check(md, accents, 0, 0, 5, "h\xC3\xA9llo"), "multi-byte copy");
    {
        char small[4];
        md_copy_range(md, "h\xC3\xA9llo", NULL, 0, 0, 5, small, sizeof small);
        // "h" takes one byte, the accented letter two and the terminating NUL one, which fills all
        // 4 bytes; the next "l" has no room.
        run.check(strcmp(small, "h\xC3\xA9") == 0, "a full buffer never cuts a character");
    }
    run.check(md_index_at(md, 0, 0, 1000, hw, NULL, 0, -5, lh / 2) == 0, "left of the text -> 0");
    run.check(md_index_at(md, 0, 0, 1000, hw, NULL, 0, 5000, lh / 2) == 11, "right of the line -> its end");
    // x = 1 lies near the start of the line, so the answer 11 can only come from the point being
    // below the text.
    run.check(md_index_at(md, 0, 0, 1000, hw, NULL, 0, 1, 9 * lh) == 11, "below the text -> the end");
    float px = -1, py = -1;
    run.check(md_index_pos(md, 0, 0, 1000, hw, NULL, 0, 6, &px, &py) && px > 0 && py == 0,
              "index_pos of 'w' is on line 0, right of the start");
    px = py = -1;
    // The wrap width holds "hello " and no more, which pushes "world" to the second line. Index 7
    // is inside that word, clear of the break at 6.
    const float narrow = (float)q_gui_text_width(md->regular, "hello ");
    run.check(md_index_pos(md, 0, 0, narrow, hw, NULL, 0, 7, &px, &py) && py > lh / 2,
              "index_pos after a wrap is on the next line");

    emoji_case(run, md, pack);
    composer_cases(run, md);
    selftest_md_summary(run.failures);
    return run.failures;
}
