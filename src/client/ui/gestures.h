/* Pointer gestures: telling a vertical scroll from a horizontal swipe, the
 * fling after release, the hit rectangles recorded while drawing, and what
 * a long press means.
 *
 * The records live in the application record; these functions keep no
 * state of their own. NULL records make every call do nothing (or return
 * 0 / false). User-interface thread. */
#pragma once

#include <stdint.h>

/* The main loop's drag record; zeroed by swipe_reset. */
typedef struct drag_tracker {
    int32_t active;           /* a press is being tracked */
    int32_t scrolling;        /* recognised as a vertical scroll */
    int32_t start_x, start_y; /* where the press began (start_y moves when scrolling starts) */
    int32_t last_y;           /* pointer y at the last velocity sample */
    double last_time;         /* seconds, of the last velocity sample */
    float dy;                 /* vertical distance from start_y */
    float velocity;           /* smoothed, pixels per second, within +-DRAG_VELOCITY_MAX */
    int32_t horizontal;       /* recognised as a horizontal swipe */
    float dx;                 /* horizontal distance from start_x */
} drag_tracker;

#define DRAG_VELOCITY_MAX 6000.0f
/* Velocity samples take a time step within these bounds, in seconds. */
#define DRAG_DT_MIN 0.001
#define DRAG_DT_MAX 0.05
/* New velocity = DRAG_SMOOTHING x sample + (1 - DRAG_SMOOTHING) x old. */
#define DRAG_SMOOTHING 0.3f
/* Fling: the most time one frame advances, the decay time constant, and
 * the speed under which the fling stops (pixels per second). */
#define FLING_DT_MAX 0.05f
#define FLING_DECAY_TIME 0.325f
#define FLING_STOP_SPEED 40.0f

/* Starts tracking a press at (x, y) at time (seconds). */
void swipe_begin(drag_tracker *t, int x, int y, double time);
/* Follows the pointer; slop is the distance in pixels that decides the
 * drag's direction. 1 while the drag is a vertical scroll (its velocity
 * updated), else 0. */
int swipe_move(drag_tracker *t, int x, int y, double time, float slop);
/* Ends the press: 1 when it was a scroll or a swipe (the release is then no
 * click; the velocity stays for the fling), else 0 (velocity cleared). */
int swipe_end(drag_tracker *t);
/* The distance to scroll in this frame of dt seconds after release; the
 * velocity decays and stops under FLING_STOP_SPEED. 0 while a press is
 * active, without velocity or for dt <= 0. */
float fling_step(drag_tracker *t, float dt);
/* Clears the whole record. */
void swipe_reset(drag_tracker *t);

/* Rectangles recorded while drawing a frame, tested by the next events. */
#define HITRECTS_MAX 16
typedef struct hitrect {
    float x, y, w, h;
} hitrect;
typedef struct hitrects {
    hitrect rects[HITRECTS_MAX];
    int32_t count;
} hitrects;

/* Appends a rectangle; when HITRECTS_MAX are stored the last grows to cover
 * itself and the new one. A negative count counts as 0. */
void hitrects_add(hitrects *set, float x, float y, float w, float h);
/* True when (px, py) lies in a stored rectangle, edges included. */
bool hitrects_contains(const hitrects *set, int px, int py);
/* Forgets every rectangle. */
void hitrects_clear(hitrects *set);

/* What a long press does. */
enum {
    ROW_STATE_NONE = 0,    /* nothing under the pointer */
    ROW_STATE_PASTE = 1,   /* over the focused text field or the composer: paste */
    ROW_STATE_MESSAGE = 2, /* over a message: its actions */
    ROW_STATE_MARKED = 3,  /* over a marked text box of a message */
};
/* The long-press meaning from what the pointer is over. */
int row_state(bool over_field, bool over_message, bool over_marked_text);
/* True for ROW_STATE_MESSAGE and ROW_STATE_MARKED. */
bool row_state_busy(int state);
