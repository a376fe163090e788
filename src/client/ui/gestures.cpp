/*
 * Tells vertical scrolling from sideways swipes, carries a scroll on after release, and records
 * rectangles for hit tests. A drag runs from swipe_begin through swipe_move to swipe_end; the
 * velocity gathered on the way stays in the drag_tracker, where fling_step uses it up frame by
 * frame. The hitrects functions and the row states stand apart from the tracker.
 */
#include "gestures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void swipe_begin(drag_tracker *t, int x, int y, double time) {
    if (!t) return;
    *t = drag_tracker{};
    t->active = 1;
    t->start_x = x;
    t->start_y = y;
    t->last_y = y;
    t->last_time = time;
}

int swipe_move(drag_tracker *t, int x, int y, double time, float slop) {
    if (!t || !t->active) return 0;
    // Updated before the horizontal test, so dx keeps following the pointer during a sideways
    // swipe although 0 is returned.
    t->dx = (float)x - (float)t->start_x;
    if (t->horizontal) return 0;
    t->dy = (float)y - (float)t->start_y;
    if (!t->scrolling) {
        const float adx = std::fabs(t->dx), ady = std::fabs(t->dy);
        // Sideways must be strictly larger; an exact diagonal counts as scrolling.
        if (adx >= slop && adx > ady) {
            t->horizontal = 1;
            t->dy = 0;
            return 0;
        }
        if (ady < slop) return 0;
        // The scroll starts from the point where the slop was crossed, so
        // the list does not jump by the distance spent deciding.
        t->scrolling = 1;
        const float sign = t->dy < 0 ? -1.0f : 1.0f;
        t->dy = sign * slop;
        // With slop 10, a start at 100 and a move to 113, dy is 10 and start_y becomes 103, so a
        // next move to 115 gives 12.
        t->start_y = (int32_t)std::lround((float)y - sign * slop);
    }
    // The lower bound keeps two events with nearly the same time from giving a huge speed. The
    // first sample spans the whole time since swipe_begin, as undecided moves leave last_y and
    // last_time alone.
    const double dt = std::clamp(time - t->last_time, DRAG_DT_MIN, DRAG_DT_MAX);
    const float sample = (float)((double)(y - t->last_y) / dt);
    t->velocity = std::clamp(DRAG_SMOOTHING * sample + (1.0f - DRAG_SMOOTHING) * t->velocity, -DRAG_VELOCITY_MAX,
                             DRAG_VELOCITY_MAX);
    t->last_y = y;
    t->last_time = time;
    return 1;
}

int swipe_end(drag_tracker *t) {
    if (!t) return 0;
    const int moved = t->scrolling || t->horizontal;
    t->active = 0;
    t->scrolling = 0;
    t->horizontal = 0;
    // A press that never passed the slop must not start a fling.
    if (!moved) t->velocity = 0;
    return moved;
}

float fling_step(drag_tracker *t, float dt) {
    if (!t || t->active || t->velocity == 0 || !(dt > 0)) return 0;
    dt = std::min(dt, FLING_DT_MAX);
    // Taken before the decay, so the step that stops the fling still returns its last distance.
    const float distance = t->velocity * dt;
    t->velocity -= t->velocity * dt / FLING_DECAY_TIME;
    if (std::fabs(t->velocity) < FLING_STOP_SPEED) t->velocity = 0;
    return distance;
}

void swipe_reset(drag_tracker *t) {
    if (t) *t = drag_tracker{};
}

void hitrects_add(hitrects *set, float x, float y, float w, float h) {
    if (!set) return;
    if (set->count < 0) set->count = 0;
    if (set->count < HITRECTS_MAX) {
        set->rects[set->count++] = hitrect{x, y, w, h};
        return;
    }
    // Full: the last rectangle grows to cover the new one too, so nothing
    // recorded is ever left open to clicks beneath it.
    hitrect &last = set->rects[HITRECTS_MAX - 1];
    // The union also covers the space between: (0, 0, 10, 10) and (20, 5, 10, 10) become (0, 0,
    // 30, 15).
    const float x0 = std::min(last.x, x), y0 = std::min(last.y, y);
    const float x1 = std::max(last.x + last.w, x + w), y1 = std::max(last.y + last.h, y + h);
    last = hitrect{x0, y0, x1 - x0, y1 - y0};
    set->count = HITRECTS_MAX;
}

bool hitrects_contains(const hitrects *set, int px, int py) {
    if (!set) return false;
    const int n = std::clamp(set->count, 0, HITRECTS_MAX);
    for (int i = 0; i < n; i++) {
        const hitrect &r = set->rects[i];
        if (r.x <= (float)px && (float)px <= r.x + r.w && r.y <= (float)py && (float)py <= r.y + r.h) return true;
    }
    return false;
}

void hitrects_clear(hitrects *set) {
    if (set) set->count = 0;
}

int row_state(bool over_field, bool over_message, bool over_marked_text) {
    // The field wins over a message beneath it.
    if (over_field) return ROW_STATE_PASTE;
    if (!over_message) return ROW_STATE_NONE;
    return over_marked_text ? ROW_STATE_MARKED : ROW_STATE_MESSAGE;
}

bool row_state_busy(int state) { return state == ROW_STATE_MESSAGE || state == ROW_STATE_MARKED; }
