/* Helpers shared by the toolkit's own files; not part of its interface.
 * Tests include it to reach the steps that drawing and event processing run. */
#pragma once

#include <string.h>

#include "q_gui.h"

/* Room for an id printed "%d". */
#define Q_GUI_ID_KEY_SIZE 32

/* Writes the widget table key of id into key. */
void _gui_id_key(char key[Q_GUI_ID_KEY_SIZE], int id);

/* Copies src (NULL: empty) into dst of cap bytes, cut on a UTF-8 character
 * boundary to at most cap - 1 bytes; always terminated. Returns the length. */
size_t _gui_copy_text(char *dst, size_t cap, const char *src);

/* The toolkit's clock in seconds (Allegro's clock unless pinned). */
double _gui_now(void);
/* Pins the clock at t for tests; a negative t returns to the real clock. */
void _gui_pin_time(double t);

/* The window record holding widget id (open or not), NULL when none. */
Q_GUI_WINDOW *_widget_window(Q_GUI_CTX *ctx, int id);
/* Content origin of the first open window holding widget id; returns that
 * window, or NULL with (0, 0). Out pointers may be NULL. */
Q_GUI_WINDOW *_widget_window_origin(Q_GUI_CTX *ctx, int id, float *ox, float *oy);
/* Title-bar height that counts for the window (0 with flag 0x80). */
float _window_titlebar(const Q_GUI_WINDOW *win);

/* Stable sort of the window list by z rank (and z value in mode 3). */
void _sort_windows_by_zorder(Q_GUI_CTX *ctx);
/* Rank of a z mode (unknown modes rank as normal). */
int _zorder_rank(int z_mode);
/* Frees a window, its widget list and its widgets (the window list's item
 * destructor). The native display must be closed before. */
void _free_window(void *window);
/* Recomputes content_w / content_h from the visible widgets. */
void _window_content_extent(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win);
/* Normalized rectangle of the window against the reference display size;
 * with policy 2 also its widgets'. */
void _window_compute_normalized(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win);
/* Every widget's normalized rectangle as fractions of the window size. */
void _window_widgets_normalize(Q_GUI_WINDOW *win);
/* Re-places attached windows for a display of w x h by their policies. */
void _apply_resize_policies(Q_GUI_CTX *ctx, float w, float h);

/* Maximise toggle of a window inside its display (attached or framed). */
void _maximize_in_display(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win);

/* Native windows. */
void _native_close(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win);
void _native_apply_geometry(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win);
/* 1 when an X window manager supporting maximised states runs on the
 * display's server; 0 without one (then maximising never completes). */
int _wm_supports_maximize(void);
/* Overrides the window-manager answer for tests: 0 or 1, -1 asks X again. */
void _wm_supports_maximize_override(int answer);

/* DPI scale from the display size dw x dh and back buffer bw x bh. */
float _dpi_scale_from_sizes(float dw, float dh, float bw, float bh);

/* Display-wide scrolling, run at the start of each frame: the content
 * extent of the open windows on display (NULL: the main display's attached
 * windows), which bars are needed for the view vw x vh, and the clamping of
 * the scroll offsets. */
void _update_global_content(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *display);
void _global_scrollbars_needed(Q_GUI_CTX *ctx, float vw, float vh, int *need_v, int *need_h);
void _global_scroll_update(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *display);

/* Shows the requested cursor on the display under the pointer. */
void _apply_cursor(Q_GUI_CTX *ctx);
/* Records a primary press on widget id at time t and position (x, y) and
 * decides whether it completes a double click (sets dclick_id). */
void _gui_register_press(Q_GUI_CTX *ctx, int id, double t, int x, int y);
