/* Wide-table offsets, the frame's tables, their scrollbars and the
 * pointer's press, drag and wheel on them. */
#include "md_table_scroll.h"

#include <allegro5/allegro_primitives.h>
#include <string.h>

#include <algorithm>

#include "theme.h"

namespace {

// Multiplying by the factor keeps tables of neighbouring seeds apart as long as a message has
// fewer tables than the factor: seed 2, index 3 gives 2000010. Overflow wraps, as for any unsigned
// value.
uint64_t table_key(uint64_t seed, uint64_t index) { return seed * MD_TABLE_KEY_FACTOR + index + 1; }

const md_table_slot *find_slot(const md_table_scroll *t, uint64_t key) {
    for (uint64_t i = 0; i < t->slot_count; i++)
        if (t->slots[i].key == key) return &t->slots[i];
    return NULL;
}

float stored_offset(const md_table_scroll *t, uint64_t key) {
    const md_table_slot *s = find_slot(t, key);
    return s ? s->offset : 0.0f;
}

float keep_in(float offset, const md_frame_table &f) {
    // Negative when the table fits its view; the max below then turns the upper limit into 0. With
    // a total of 900 and 300 visible, an offset of 700 becomes 600.
    float most = f.total_width - f.visible_width;
    if (!(offset > 0)) return 0; /* NaN too */
    return std::min(offset, std::max(0.0f, most));
}

void set_offset(md_table_scroll *t, const md_frame_table &f, float offset) {
    // May shift the slot array to make room, so no slot pointer obtained earlier may be used after
    // this call.
    float *slot = md_table_scroll_slot(t, f.key);
    if (slot) *slot = keep_in(offset, f);
    t->redraw = 1;
}

bool narrower(const md_frame_table &f) { return f.visible_width < f.total_width; }

float thumb_length(const md_frame_table &f) {
    // The thumb takes the share of the bar that the view takes of the table: 300 visible of 900
    // gives 100. The floor of two thicknesses keeps very wide tables' thumbs large enough to grab.
    return std::max(2 * f.bar_thickness, f.visible_width * f.visible_width / f.total_width);
}

}  // namespace

float md_table_scroll_cb(md_table_scroll *t, uint64_t index, float x, float y, float visible_width, float height,
                         float total_width, float bar_thickness, int draw, int on_accent) {
    if (!t) return 0;
    md_frame_table f = {
        table_key(t->seed, index), x, y, visible_width, height, total_width, bar_thickness, y + height, on_accent};
    // A table beyond the frame's limit still gets its offset below, but has no bar and takes no
    // pointer input.
    if (draw && t->frame_count < MD_TABLE_FRAME_MAX) t->frame[t->frame_count++] = f;
    return keep_in(stored_offset(t, f.key), f);
}

float *md_table_scroll_slot(md_table_scroll *t, uint64_t key) {
    if (!t) return NULL;
    for (uint64_t i = 0; i < t->slot_count; i++)
        if (t->slots[i].key == key) return &t->slots[i].offset;
    if (t->slot_count >= MD_TABLE_SLOTS) {
        // Slots stand in order of creation, not of last use, so index 0 is the oldest. The shift
        // moves every remaining offset down one place.
        memmove(&t->slots[0], &t->slots[1], (MD_TABLE_SLOTS - 1) * sizeof t->slots[0]);
        t->slot_count = MD_TABLE_SLOTS - 1;
    }
    md_table_slot &s = t->slots[t->slot_count++];
    s.key = key;
    s.offset = 0;
    return &s.offset;
}

int md_table_scroll_press(md_table_scroll *t, float px, float py) {
    if (!t) return 0;
    for (uint64_t i = 0; i < t->frame_count; i++) {
        const md_frame_table &f = t->frame[i];
        // Passing this test also makes range positive, which the divisions below rely on.
        if (!narrower(f) || px < f.x || px > f.x + f.visible_width) continue;
        const float range = f.total_width - f.visible_width;
        float offset = keep_in(stored_offset(t, f.key), f);
        const float bar = f.bar_position, thick = f.bar_thickness;
        // Half a thickness of slack on either side: a bar at 200, 10 thick, takes presses from 195
        // to 215. Tested before the body because a stuck bar lies over the table's own rows.
        if (py >= bar - 0.5f * thick && py <= bar + 1.5f * thick) {
            const float length = thumb_length(f);
            const float track = f.visible_width - length;
            const float thumb_x = f.x + offset / range * track;
            /* A track of a pixel or less has nowhere to jump to. */
            if ((px < thumb_x || px > thumb_x + length) && track > 1) {
                // Centres the thumb on the pointer. With 300 visible of 900, length is 100, track
                // 200 and range 600, so a press 200 from the left edge gives (200 - 50) / 200 *
                // 600 = 450.
                offset = keep_in((px - f.x - length / 2) / track * range, f);
                set_offset(t, f, offset);
            }
            t->drag = {MD_TABLE_DRAG_THUMB, f.key, offset, px, track > 1 ? range / track : 1.0f};
            return MD_TABLE_DRAG_THUMB;
        }
        if (py >= f.y && py <= f.y + f.height) {
            // The ratio of -1 makes the content move with the pointer: dragging right lowers the
            // offset.
            t->drag = {MD_TABLE_DRAG_BODY, f.key, offset, px, -1.0f};
            return MD_TABLE_DRAG_BODY;
        }
    }
    return 0;
}

void md_table_scroll_drag(md_table_scroll *t, float px) {
    if (!t || t->drag.kind == MD_TABLE_DRAG_NONE) return;
    for (uint64_t i = 0; i < t->frame_count; i++) {
        const md_frame_table &f = t->frame[i];
        // Matched by key, since a table's place in the frame can change between frames.
        if (f.key != t->drag.key) continue;
        // Reckoned from the press rather than the last move, so clamping at an end adds up no
        // error: the content is back where it was when the pointer returns to its starting point.
        set_offset(t, f, t->drag.offset_at_press + (px - t->drag.x_at_press) * t->drag.ratio);
        return;
    }
}

int md_table_scroll_wheel(md_table_scroll *t, float px, float py, float delta) {
    if (!t) return 0;
    for (uint64_t i = 0; i < t->frame_count; i++) {
        const md_frame_table &f = t->frame[i];
        if (px < f.x || px > f.x + f.visible_width || py < f.y || py > f.y + f.height + f.bar_thickness) continue;
        // The stored offset is clamped before delta is added, since the range may have shrunk:
        // with 600 stored and a range of 400, a delta of -50 gives 350 at once.
        set_offset(t, f, keep_in(stored_offset(t, f.key), f) + delta);
        return 1;
    }
    return 0;
}

void md_table_scroll_draw(md_table_scroll *t, float view_top, float view_bottom) {
    if (!t) return;
    for (uint64_t i = 0; i < t->frame_count; i++) {
        md_frame_table &f = t->frame[i];
        const float thick = f.bar_thickness;
        if (!narrower(f) || !(thick > 0)) continue;
        const float bottom = f.y + f.height;
        float bar = MD_TABLE_BAR_HIDDEN;
        if (bottom + thick > view_bottom) {
            const float sticky = view_bottom - thick;
            if (f.y <= sticky && view_top <= sticky + thick) {
                bar = sticky;
                if (bottom > sticky)
                    al_draw_filled_rectangle(f.x, sticky, f.x + f.visible_width, sticky + thick,
                                             theme_al_color(f.on_accent ? theme_slot::accent : theme_slot::panel));
            }
        } else if (view_top <= bottom + thick) {
            bar = bottom;
        }
        // Stored even when hidden, so that the next press tests against what this draw showed.
        f.bar_position = bar;
        if (bar == MD_TABLE_BAR_HIDDEN) continue;
        const float track_r = 0.15f * thick, thumb_r = 0.3f * thick;
        al_draw_filled_rounded_rectangle(
            f.x, bar + 0.35f * thick, f.x + f.visible_width, bar + 0.65f * thick, track_r, track_r,
            theme_al_color(f.on_accent ? theme_slot::on_own_bubble : theme_slot::text_muted));
        const float length = thumb_length(f);
        const float offset = keep_in(stored_offset(t, f.key), f);
        // The inverse of the jump in md_table_scroll_press: offset 300 of a range of 600 on a
        // track of 200 puts the thumb 100 from the left.
        const float left = f.x + offset / (f.total_width - f.visible_width) * (f.visible_width - length);
        al_draw_filled_rounded_rectangle(left, bar + 0.15f * thick, left + length, bar + 0.85f * thick, thumb_r,
                                         thumb_r,
                                         theme_al_color(f.on_accent ? theme_slot::on_accent : theme_slot::accent));
    }
}
