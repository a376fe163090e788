/*
 * Builds the windows, labels and password fields of form screens and breaks paragraphs into lines
 * for them. A window comes first, since the functions that add widgets take the id it returned.
 * Wrapping asks one helper for the end of each line and gives each line a label of its own. The
 * title, the header's end and the rule under it are all worked out from ui_scale with the same
 * margin of 16 units, so a change to one has to be made in the others.
 */
#include "form.h"

#include <string.h>

#include <algorithm>

#include "draw_kit.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "screen_kit.h"
#include "theme.h"

namespace {

/* The screen whose table row names window name; -1 when none does. */
int screen_named(const char *name) {
    // A row that shares another screen's window is passed over, so the new id is stored under the
    // owner, where screen_window_id looks for it.
    for (int s = 0; s < SCREEN_COUNT; s++) {
        const screen_module *row = screen_module_of(s);
        if (row && row->window_owner == s && row->window_name && !strcmp(row->window_name, name)) return s;
    }
    return -1;
}

bool is_space(char c) { return c == ' '; }

/* The end of the line that starts at pos (pos < len, text[pos] not a space
 * after a break). */
size_t line_end(const ALLEGRO_FONT *font, const char *text, size_t len, size_t pos, float width) {
    // One byte longer than the longest line, for the closing 0. The tests of n against
    // FORM_LINE_MAX keep the copy below inside it.
    char candidate[FORM_LINE_MAX + 1];
    size_t end = pos;
    bool first = true;
    // With "aa bb cc" and room for five letters, the first pass sets end to 2, the second measures
    // "aa bb" and sets 5, and the third finds "aa bb cc" too wide, so 5 is returned.
    while (end < len) {
        size_t word_end = end;
        while (word_end < len && is_space(text[word_end]))
            word_end++;
        while (word_end < len && !is_space(text[word_end]))
            word_end++;
        const size_t n = word_end - pos;
        // The first word is taken without measuring it. Every call therefore moves on by at least
        // one byte, even at a width of 0, and the caller's loop comes to an end.
        if (first) {
            first = false;
            if (n > FORM_LINE_MAX) {
                // A word of 300 one-byte letters is cut at 255, and the other 45 begin the next
                // line.
                size_t cut = q_utf8_cut(text + pos, n, FORM_LINE_MAX);
                if (cut == 0) cut = FORM_LINE_MAX; /* never stall on bytes that are no character */
                return pos + cut;
            }
            end = word_end;
            continue;
        }
        if (n > FORM_LINE_MAX) break;
        memcpy(candidate, text + pos, n);
        candidate[n] = 0;
        // The whole line is measured each time, not just the added word. Without a font only the
        // byte limit breaks lines.
        const bool fits = !font || (float)q_gui_text_width(font, candidate) <= width;
        if (!fits) break;
        end = word_end;
    }
    return end;
}

}  // namespace

int form_window_new(app_ctx *app, const char *name) {
    if (!app || !app->gui || !name) return -1;
    const int screen = screen_named(name);
    // An unknown name ends here, before screen_window_add can change the toolkit's default theme.
    if (screen < 0) return -1;
    const int win = screen_window_add(app, screen, name);
    /* Content a short display cannot hold scrolls up and down, never
     * sideways: the labels' texts are wrapped to the window's width. */
    if (win >= 0)
        q_gui_window_set_flags(
            app->gui, win, Q_GUI_WIN_SCROLLING | Q_GUI_WIN_IMMOVABLE | Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_NO_HSCROLL);
    return win;
}

int form_add_label(app_ctx *app, int window, const char *text, int role) {
    if (!app || !app->gui) return -1;
    const int id = q_gui_add_label(app->gui, window, text ? text : "", 0, 0, 10, 10, 0);
    // A refused label needs no test of its own, because screen_widget_style ignores a negative id.
    screen_widget_style(app, id, role == FORM_ROLE_TITLE ? UI_STYLE_TITLE : UI_STYLE_MUTED);
    return id;
}

int form_add_password(app_ctx *app, int window) {
    if (!app || !app->gui) return -1;
    const int id = q_gui_add_textarea(app->gui, window, 0, 0, 10, 10, 0, FORM_PASSWORD_MAX, nullptr, app);
    if (id < 0) return -1;
    q_gui_textarea_set_mask_char(app->gui, id, '*');
    screen_widget_style(app, id, UI_STYLE_INPUT);
    return id;
}

int set_wrapped_labels(app_ctx *app, const char *text, const int *ids, int count, float width) {
    if (!app || !ids || count <= 0) return 0;
    const size_t len = text ? strlen(text) : 0;
    char line[FORM_LINE_MAX + 1];
    int used = 0;
    size_t pos = 0;
    while (len > 0 && pos < len && used < count) {
        // The end is past pos and at most FORM_LINE_MAX bytes from it, so the copy fits in line
        // with its closing 0.
        const size_t end = line_end(app->fonts.font, text, len, pos, width);
        memcpy(line, text + pos, end - pos);
        line[end - pos] = 0;
        if (app->gui) q_gui_label_set_text(app->gui, ids[used], line);
        used++;
        pos = end;
        // Skipped here so that the next line starts with a word, and so that spaces left at the
        // end of the text do not use up a label.
        while (pos < len && is_space(text[pos]))
            pos++;
    }
    for (int i = used; i < count && app->gui; i++)
        q_gui_label_set_text(app->gui, ids[i], "");
    // A result equal to count does not tell whether the text fitted exactly or lost its end.
    return used;
}

float form_header_bottom(const app_ctx *app) {
    if (!app) return 0.0f;
    const float s = app->ui_scale;
    return layout_bottom(16 * s, screen_line_height(app), 40 * s, s, 16 * s);
}

void form_place_title(app_ctx *app, int id, const char *text) {
    if (!app || !app->gui || id < 0) return;
    const float s = app->ui_scale;
    // The text's width is in pixels already, so only the position is scaled: at a scale of 2, a
    // text 100 wide goes to (32, 32) with a width of 116.
    const float w = app->fonts.font && text ? (float)q_gui_text_width(app->fonts.font, text) : 0.0f;
    q_gui_widget_set_rect(app->gui, id, 16 * s, 16 * s, w + 16, screen_line_height(app));
}

void form_draw_header_rule(app_ctx *app, int window) {
    if (!app || window < 0) return;
    const float s = app->ui_scale;
    // On a display 800 wide at a scale of 1 the rule is 768 long and leaves 16 free at both ends.
    draw_header_rule(app->gui, window, 16 * s, (float)app->display_w - 32 * s, form_header_bottom(app));
}

void form_wipe_widget(app_ctx *app, int id) {
    if (!app || !app->gui) return;
    const Q_GUI_WIDGET *w = q_gui_get_widget(app->gui, id);
    if (!w) return;
    /* A label's buffer keeps what lies past a shorter text: write spaces
     * over the whole of the old one first. */
    char filler[4096];
    if (w->type == Q_GUI_TYPE_LABEL) {
        // The length has to be read before the text is set: after emptying it would be 0 and
        // nothing would be overwritten.
        const size_t n = std::min(strlen(q_gui_label_get_text(app->gui, id)), sizeof filler - 1);
        memset(filler, ' ', n);
        filler[n] = 0;
        q_gui_label_set_text(app->gui, id, filler);
        q_gui_label_set_text(app->gui, id, "");
    } else if (w->type == Q_GUI_TYPE_TEXTAREA) {
        const size_t n = std::min(q_gui_textarea_get_length(app->gui, id), sizeof filler - 1);
        memset(filler, ' ', n);
        filler[n] = 0;
        q_gui_textarea_set_text(app->gui, id, filler);
        q_gui_textarea_set_text(app->gui, id, "");
    }
}
