/* The text area editor over random key, click and paste streams (built-in
 * font, no display): the text stays valid UTF-8 within its maximum, the
 * caret and the selection stay on character boundaries, and the change
 * callback runs exactly when the text changed. */
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "q_gui_internal.h"
#include "q_utf8.h"

namespace {

// Set to zero before each step, so it counts the callbacks of one step and not of the whole run.
int changes = 0;
void on_change(int, const char *, void *) { changes++; }

struct Env {
    ALLEGRO_FONT *font = nullptr;
    Env() {
        set_log_verbosity(LOG_OFF);
        if (al_init() && al_init_font_addon()) font = al_create_builtin_font();
    }
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// A data byte modulo the 16 entries picks the key: 0x1A is 26, which gives index 10, the C key.
const int kKeys[] = {ALLEGRO_KEY_BACKSPACE, ALLEGRO_KEY_DELETE, ALLEGRO_KEY_ENTER,  ALLEGRO_KEY_HOME,
                     ALLEGRO_KEY_END,       ALLEGRO_KEY_LEFT,   ALLEGRO_KEY_RIGHT,  ALLEGRO_KEY_UP,
                     ALLEGRO_KEY_DOWN,      ALLEGRO_KEY_A,      ALLEGRO_KEY_C,      ALLEGRO_KEY_X,
                     ALLEGRO_KEY_V,         ALLEGRO_KEY_TAB,    ALLEGRO_KEY_ESCAPE, ALLEGRO_KEY_SPACE};

}  // namespace

// Two bytes set up the widget: in the first, bit 0 makes it multiline, bit 1 lowers the maximum to
// 16 and bit 2 turns on the mask; the second sets a width from 120 to 183. The rest is a stream of
// steps, each led by an op byte whose low two bits choose the action.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Env env;
    if (!env.font || size < 2) return 0;
    Q_GUI_CTX *ctx = q_gui_new_ctx(env.font);
    if (!ctx) return 0;
    int win = q_gui_add_window(ctx, "f", 0, 0, 300, 200);
    q_gui_window_set_flags(ctx, win, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
    int multiline = data[0] & 1;
    size_t max = (data[0] & 2) ? 16 : 400;
    int id =
        q_gui_add_textarea(ctx, win, 0, 0, 120 + data[1] % 64, multiline ? 60 : 24, multiline, max, on_change, nullptr);
    if (data[0] & 4) q_gui_textarea_set_mask_char(ctx, id, '*');
    q_gui_set_focus(ctx, id);
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wg->data;
    size_t i = 2;
    while (i < size) {
        uint8_t op = data[i++];
        std::string before(td->text, td->length);
        changes = 0;
        ALLEGRO_EVENT ev;
        memset(&ev, 0, sizeof ev);
        switch (op % 4) {
            case 0:
            case 1: {
                // This leaves the switch and not the loop: a single byte left over is then read as
                // the next op.
                if (i + 2 > size) break;
                ev.keyboard.type = ALLEGRO_EVENT_KEY_CHAR;
                ev.keyboard.keycode = kKeys[data[i] % (sizeof kKeys / sizeof kKeys[0])];
                ev.keyboard.modifiers = (op >> 2) & 3;  // Shift 1, Ctrl 2
                // The high four bits of op shift the byte by 0 to 15, so two bytes reach far
                // beyond ASCII. Op 0x80 with byte 0xD8 gives 0xD800, a surrogate, and the largest
                // value, 0x7F8000, lies above the Unicode range.
                ev.keyboard.unichar = (int)((uint32_t)data[i + 1] << ((op >> 4) & 0x0F));
                i += 2;
                q_gui_process_event(ctx, &ev);
                break;
            }
            case 2: {
                if (i + 2 > size) break;
                ev.mouse.type = op & 0x80 ? ALLEGRO_EVENT_MOUSE_AXES : ALLEGRO_EVENT_MOUSE_BUTTON_DOWN;
                ev.mouse.button = op & 0x80 ? 0 : 1;
                ev.mouse.x = data[i] % 200;
                ev.mouse.y = data[i + 1] % 80;
                i += 2;
                q_gui_process_event(ctx, &ev);
                // The release reuses the event at the same point, so no press is left open for the
                // next step.
                if (ev.mouse.type == ALLEGRO_EVENT_MOUSE_BUTTON_DOWN) {
                    ev.mouse.type = ALLEGRO_EVENT_MOUSE_BUTTON_UP;
                    q_gui_process_event(ctx, &ev);
                }
                // A click can land outside the text area, so focus is set again for the keys that
                // follow.
                q_gui_set_focus(ctx, id);
                break;
            }
            default: {
                // The paste takes up to 63 bytes, cut to what is left of the input; zero is
                // possible.
                size_t n = std::min(size - i, (size_t)(op >> 2));
                char *clean = _utf8_sanitise((const char *)data + i, n);
                i += n;
                if (clean) _textarea_insert(ctx, wg, clean);
                al_free(clean);
                break;
            }
        }
        check(q_utf8_valid(td->text, td->length));
        check(td->text[td->length] == 0 && td->length <= td->max_length);
        // Bytes of the form 10xxxxxx continue a character. In a two-byte character at offset 0,
        // positions 0 and 2 pass and 1 traps.
        for (size_t v : {td->caret, td->sel_start, td->sel_end})
            check(v <= td->length && (v == td->length || ((unsigned char)td->text[v] & 0xC0) != 0x80));
        // A step that changes the text must report it once, however many characters it inserts or
        // removes.
        check(changes == (before != std::string(td->text, td->length) ? 1 : 0));
    }
    q_gui_destroy_ctx(&ctx);
    return 0;
}
