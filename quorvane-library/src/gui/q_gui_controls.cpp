/* Accessors of the value and display kinds: buttons (bitmap, toggle, glyph
 * and shortcut variants), check boxes, sliders, scroll bars, labels, images,
 * progress bars and custom widgets, with the slider's snapping rule and the
 * label's fit measurement. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "q_gui_internal.h"

namespace {

/* The kind data of id when it is a widget of that kind, else NULL. */
template <typename T>
T *kind_data(Q_GUI_CTX *ctx, int id, int type) {
    // Nearly all accessors below get their record through here, and the kind check is what makes
    // the cast from the untyped data pointer valid. An unknown id and a widget of another kind
    // both end as NULL, which the accessors turn into "do nothing" or a default result.
    if (!ctx) return NULL;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    if (!wg || wg->type != type) return NULL;
    return (T *)wg->data;
}

// Each macro pairs a data struct with its kind constant. The compiler cannot check that pairing,
// because the data pointer is cast, so a new macro must name the struct that really belongs to the
// kind.
#define BUTTON(ctx, id) kind_data<Q_GUI_BUTTON_DATA>(ctx, id, Q_GUI_TYPE_BUTTON)
#define CHECKBOX(ctx, id) kind_data<Q_GUI_CHECKBOX_DATA>(ctx, id, Q_GUI_TYPE_CHECKBOX)
#define SLIDER(ctx, id) kind_data<Q_GUI_SLIDER_DATA>(ctx, id, Q_GUI_TYPE_SLIDER)
#define SCROLLBAR(ctx, id) kind_data<Q_GUI_SCROLLBAR_DATA>(ctx, id, Q_GUI_TYPE_SCROLLBAR)
#define LABEL(ctx, id) kind_data<Q_GUI_LABEL_DATA>(ctx, id, Q_GUI_TYPE_LABEL)

// Brings any nonzero int to 1, so a caller passing 4 still stores 1 and the getters hand back
// exactly 0 or 1.
int flag(int on) { return on ? 1 : 0; }

// The format receives exactly one double, so a custom one must hold a single floating-point
// conversion. Without one, 45 gives "45%" in mode 1 and "45.0" in other modes. Text beyond 31
// characters is cut.
void slider_label_text(const Q_GUI_SLIDER_DATA *sd, double v, char buf[32]) {
    /* The value format comes from the application, never from input. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (sd->value_format[0])
        snprintf(buf, 32, sd->value_format, v);
    else
        snprintf(buf, 32, sd->mode == 1 ? "%.0f%%" : "%.1f", v);
#pragma GCC diagnostic pop
}

// Repeats the lookup of kind_data to decide whether to log, so setters call it only after their
// own lookup has failed. A NULL context also ends in the warning.
void warn_kind(Q_GUI_CTX *ctx, int id, int type, const char *fn, const char *kind) {
    Q_GUI_WIDGET *wg = ctx ? q_gui_get_widget(ctx, id) : NULL;
    if (!wg || wg->type != type || !wg->data) q_log(LOG_WARNING, "%s: widget %d is not a %s", fn, id, kind);
}

}  // namespace

// The grid starts at min, not at 0: with min 1, max 10 and step 4 the stops are 1, 5 and 9, so 6
// becomes 5. Clamping comes after rounding because rounding can overshoot: 20 rounds to 21 and is
// then cut to 10, a max that need not lie on the grid.
double _snap_value(double value, double min, double max, double step) {
    // Keeps the division below away from zero; a missing step acts as whole units.
    if (step <= 0) step = 1;
    double v = min + step * round((value - min) / step);
    v = std::max(min, v);
    return std::min(max, v);
}

// Falls back from the explicit key step to the snapping step and then to a twentieth of the range,
// so 0 to 100 without steps moves by 5. An empty range yields 1, so the result is always positive.
double _slider_key_step(const Q_GUI_SLIDER_DATA *sd) {
    if (sd->key_step > 0) return sd->key_step;
    if (sd->step > 0) return sd->step;
    double s = (sd->max - sd->min) / 20;
    return s > 0 ? s : 1;
}

// The one rule that value, range and step setters share: snapping when a step is set, plain
// clamping for a continuous slider.
double _slider_fit(const Q_GUI_SLIDER_DATA *sd, double v) {
    if (sd->step > 0) return _snap_value(v, sd->min, sd->max, sd->step);
    if (v < sd->min) return sd->min;
    return std::min(sd->max, v);
}

// A widget's own font wins over the context default. The result is NULL when neither exists, so
// callers must test it before measuring.
ALLEGRO_FONT *_widget_font(const Q_GUI_CTX *ctx, const Q_GUI_WIDGET *wgt) {
    if (wgt && wgt->font) return wgt->font;
    return ctx ? ctx->default_font : NULL;
}

/* ---- variant constructors ---------------------------------------------- */

int q_gui_add_button_bitmap(Q_GUI_CTX *ctx, int window_id, const char *label, float x, float y, float w, float h,
                            ALLEGRO_BITMAP *bitmap_normal, ALLEGRO_BITMAP *bitmap_hover, ALLEGRO_BITMAP *bitmap_active,
                            Q_GUI_BUTTON_CB callback, void *user_data) {
    // Mode 2 is the same mode that q_gui_button_set_bitmaps switches an existing button to.
    int id = q_gui_add_button(ctx, window_id, label, x, y, w, h, 2, callback, user_data);
    if (id < 0) return -1;
    Q_GUI_BUTTON_DATA *bd = BUTTON(ctx, id);
    if (bd) {
        bd->bitmap_normal = bitmap_normal;
        bd->bitmap_hover = bitmap_hover;
        bd->bitmap_active = bitmap_active;
    }
    return id;
}

int q_gui_add_button_toggle(Q_GUI_CTX *ctx, int window_id, const char *label, float x, float y, float w, float h,
                            int mode, int toggled, Q_GUI_BUTTON_CB callback, void *user_data) {
    // The button is made as an ordinary one first; the toggle fields can be filled only once its
    // id exists.
    int id = q_gui_add_button(ctx, window_id, label, x, y, w, h, mode, callback, user_data);
    if (id < 0) return -1;
    Q_GUI_BUTTON_DATA *bd = BUTTON(ctx, id);
    if (bd) {
        bd->toggle = 1;
        bd->toggled = flag(toggled);
    }
    return id;
}

int q_gui_add_slider_vertical(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, double min, double max,
                              double value, int mode, Q_GUI_SLIDER_CB callback, void *user_data) {
    int id = q_gui_add_slider(ctx, window_id, x, y, w, h, min, max, value, mode, callback, user_data);
    if (id < 0) return -1;
    Q_GUI_SLIDER_DATA *sd = SLIDER(ctx, id);
    // Only the orientation field changes. q_gui_slider_handle_geometry reads it to swap the axes,
    // while range and value work as for a horizontal slider.
    if (sd) sd->orientation = 1;
    return id;
}

/* ---- buttons ------------------------------------------------------------ */

const char *q_gui_button_get_label(Q_GUI_CTX *ctx, int id) {
    q_assert(ctx, return NULL);
    Q_GUI_BUTTON_DATA *bd = BUTTON(ctx, id);
    // The pointer leads into the widget's own buffer, so a later q_gui_button_set_label changes
    // the text behind it. Copy the label if it must outlast that.
    return bd ? bd->label : NULL;
}

void q_gui_button_set_label(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_BUTTON_DATA *bd = BUTTON(ctx, id);
    // A NULL text leaves the old label in place; an empty string is the way to blank it.
    if (bd && text) _gui_copy_text(bd->label, sizeof bd->label, text);
}

void q_gui_button_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_normal, ALLEGRO_BITMAP *bitmap_hover,
                              ALLEGRO_BITMAP *bitmap_active) {
    Q_GUI_BUTTON_DATA *bd = BUTTON(ctx, id);
    if (!bd) return;
    bd->bitmap_normal = bitmap_normal;
    bd->bitmap_hover = bitmap_hover;
    bd->bitmap_active = bitmap_active;
    // Without the mode change, a button created in another mode would hold the bitmaps but keep
    // its old mode.
    bd->mode = 2;
}

void q_gui_button_set_icon(Q_GUI_CTX *ctx, int id, int icon) {
    Q_GUI_BUTTON_DATA *bd = BUTTON(ctx, id);
    // An icon outside 0 to 8 is ignored and the present one stays; it is not reset to 0.
    if (!bd || icon < 0 || icon > 8) return;
    bd->icon = icon;
    // The context needs no test of its own here, since a NULL one gives no button data and has
    // already returned.
    ctx->dirty = 1;
}

int q_gui_button_get_icon(Q_GUI_CTX *ctx, int id) {
    Q_GUI_BUTTON_DATA *bd = BUTTON(ctx, id);
    return bd ? bd->icon : 0;
}

void q_gui_button_set_toggle(Q_GUI_CTX *ctx, int id, int on) {
    Q_GUI_BUTTON_DATA *bd = BUTTON(ctx, id);
    if (!bd) return;
    bd->toggle = flag(on);
    // Leaving toggle behaviour also drops the pressed state, so it cannot reappear when toggling
    // is switched on again. Switching on keeps the state as it is.
    if (!on) bd->toggled = 0;
}

void q_gui_button_set_toggled(Q_GUI_CTX *ctx, int id, int on) {
    Q_GUI_BUTTON_DATA *bd = BUTTON(ctx, id);
    // Only the state changes; the button's callback is not run.
    if (bd) bd->toggled = flag(on);
}

int q_gui_button_is_toggled(Q_GUI_CTX *ctx, int id) {
    Q_GUI_BUTTON_DATA *bd = BUTTON(ctx, id);
    return bd ? bd->toggled : 0;
}

void q_gui_button_set_keycode(Q_GUI_CTX *ctx, int id, int key, uint32_t mods) {
    Q_GUI_BUTTON_DATA *bd = BUTTON(ctx, id);
    if (!bd) return;
    bd->key = key;
    // The mask keeps bits 0, 1, 2 and 6 and drops the rest, so 0x103 is stored as 0x03. Other
    // modifier bits can therefore never become part of the shortcut.
    bd->key_mods = mods & 0x47u;
}

// Does what q_gui_button_set_keycode does and also limits the shortcut to a list of up to 8 ids,
// which is copied, so the caller's array may go away afterwards.
void q_gui_button_set_keycode_scoped(Q_GUI_CTX *ctx, int id, int key, uint32_t mods, const int *ids, int count) {
    Q_GUI_BUTTON_DATA *bd = BUTTON(ctx, id);
    if (!bd) return;
    bd->key = key;
    bd->key_mods = mods & 0x47u;
    bd->key_scoped = 1;
    // A NULL list or a negative count gives an empty scope, and ids past the eighth are dropped.
    int n = ids ? std::clamp(count, 0, 8) : 0;
    for (int i = 0; i < n; i++)
        bd->key_scope[i] = ids[i];
    // The -1 ends a short list: three ids put it in entry 3. A full list of 8 has no room for it,
    // so code that walks the scope must stop at 8 entries as well as at -1.
    if (n < 8) bd->key_scope[n] = -1;
}

/* ---- check boxes -------------------------------------------------------- */

int q_gui_checkbox_is_checked(Q_GUI_CTX *ctx, int id) {
    Q_GUI_CHECKBOX_DATA *cd = CHECKBOX(ctx, id);
    // A 0 means either unchecked or not a check box at all.
    return cd ? cd->checked : 0;
}

void q_gui_checkbox_set_checked(Q_GUI_CTX *ctx, int id, int on) {
    Q_GUI_CHECKBOX_DATA *cd = CHECKBOX(ctx, id);
    // Sets the state without running a callback.
    if (cd) cd->checked = flag(on);
}

void q_gui_checkbox_set_label(Q_GUI_CTX *ctx, int id, const char *text) {
    q_assert(ctx, return );
    Q_GUI_CHECKBOX_DATA *cd = CHECKBOX(ctx, id);
    if (cd && text) _gui_copy_text(cd->label, sizeof cd->label, text);
}

const char *q_gui_checkbox_get_label(Q_GUI_CTX *ctx, int id) {
    q_assert(ctx, return NULL);
    Q_GUI_CHECKBOX_DATA *cd = CHECKBOX(ctx, id);
    return cd ? cd->label : NULL;
}

void q_gui_checkbox_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_unchecked,
                                ALLEGRO_BITMAP *bitmap_checked, ALLEGRO_BITMAP *bitmap_hover) {
    Q_GUI_CHECKBOX_DATA *cd = CHECKBOX(ctx, id);
    if (!cd) {
        // The bitmap setters of check boxes, sliders, scroll bars and labels log a wrong id, where
        // the plain value setters ignore it silently.
        warn_kind(ctx, id, Q_GUI_TYPE_CHECKBOX, "q_gui_checkbox_set_bitmaps", "checkbox");
        return;
    }
    cd->bitmap_unchecked = bitmap_unchecked;
    cd->bitmap_checked = bitmap_checked;
    cd->bitmap_hover = bitmap_hover;
}

/* ---- sliders ------------------------------------------------------------ */

double q_gui_slider_get_value(Q_GUI_CTX *ctx, int id) {
    Q_GUI_SLIDER_DATA *sd = SLIDER(ctx, id);
    return sd ? sd->value : 0;
}

void q_gui_slider_set_value(Q_GUI_CTX *ctx, int id, double value) {
    Q_GUI_SLIDER_DATA *sd = SLIDER(ctx, id);
    // The stored value may differ from the one given: in a range of 0 to 10 with step 3, setting 7
    // stores 6.
    if (sd) sd->value = _slider_fit(sd, value);
}

void q_gui_slider_set_range(Q_GUI_CTX *ctx, int id, double min, double max) {
    Q_GUI_SLIDER_DATA *sd = SLIDER(ctx, id);
    if (!sd) return;
    // Both bounds must be stored before the value is fitted again, because _slider_fit reads them
    // from the record. A value of 80 in 0 to 100 becomes 50 when the range shrinks to 0 to 50.
    sd->min = min;
    sd->max = max;
    sd->value = _slider_fit(sd, sd->value);
}

void q_gui_slider_set_step(Q_GUI_CTX *ctx, int id, double step) {
    Q_GUI_SLIDER_DATA *sd = SLIDER(ctx, id);
    if (!sd) return;
    sd->step = step;
    // A new step can leave the current value between two stops, so it is snapped at once. A step
    // of 0 or less makes the slider continuous, and the value stays put.
    if (step > 0) sd->value = _slider_fit(sd, sd->value);
}

void q_gui_slider_set_key_step(Q_GUI_CTX *ctx, int id, double step) {
    Q_GUI_SLIDER_DATA *sd = SLIDER(ctx, id);
    // The stored 0 stands for "not set" and sends _slider_key_step to its fallbacks.
    if (sd) sd->key_step = step > 0 ? step : 0;
}

double q_gui_slider_get_key_step(Q_GUI_CTX *ctx, int id) {
    Q_GUI_SLIDER_DATA *sd = SLIDER(ctx, id);
    // Returns the step in effect, fallbacks included, so it can be positive though no key step was
    // ever set.
    return sd ? _slider_key_step(sd) : 0;
}

void q_gui_slider_set_reset_value(Q_GUI_CTX *ctx, int id, double value) {
    Q_GUI_SLIDER_DATA *sd = SLIDER(ctx, id);
    if (!sd) return;
    // A separate flag is needed because 0 is itself a valid reset value. The value is stored as
    // given, without being fitted to range or step.
    sd->has_reset = 1;
    sd->reset_value = value;
}

int q_gui_slider_get_reset_value(Q_GUI_CTX *ctx, int id, double *out) {
    Q_GUI_SLIDER_DATA *sd = SLIDER(ctx, id);
    // On FALSE the output is left untouched, so the caller must check the result before using it.
    if (!sd || !sd->has_reset || !out) return FALSE;
    *out = sd->reset_value;
    return TRUE;
}

void q_gui_slider_set_value_format(Q_GUI_CTX *ctx, int id, const char *format) {
    Q_GUI_SLIDER_DATA *sd = SLIDER(ctx, id);
    if (!sd) return;
    // An empty format brings back the built-in forms, since slider_label_text tests the first
    // character.
    _gui_copy_text(sd->value_format, sizeof sd->value_format, format);
}

void q_gui_slider_set_show_value(Q_GUI_CTX *ctx, int id, int on) {
    Q_GUI_SLIDER_DATA *sd = SLIDER(ctx, id);
    if (sd) sd->show_value = flag(on);
}

// Reserves room for the value text: the wider of the two end labels plus the style's offset, or 0
// when the value is not shown or no font is available.
float q_gui_slider_value_label_width(Q_GUI_CTX *ctx, int id) {
    Q_GUI_SLIDER_DATA *sd = SLIDER(ctx, id);
    if (!sd || !sd->show_value) return 0;
    ALLEGRO_FONT *font = _widget_font(ctx, q_gui_get_widget(ctx, id));
    if (!font) return 0;
    // Both ends are measured because the minimum can be the longer text: for -100 to 50 it is
    // "-100.0" against "50.0". The current value plays no part, so the width stays steady while
    // the handle moves.
    char a[32], b[32];
    slider_label_text(sd, sd->min, a);
    slider_label_text(sd, sd->max, b);
    return std::max(_text_width_cached(font, a), _text_width_cached(font, b)) + ctx->style.slider_value_label_offset;
}

int q_gui_slider_handle_geometry(Q_GUI_CTX *ctx, int id, float *out_pos, float *out_radius) {
    if (!ctx) return FALSE;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    if (!wg || wg->type != Q_GUI_TYPE_SLIDER || !wg->data) return FALSE;
    const Q_GUI_SLIDER_DATA *sd = (const Q_GUI_SLIDER_DATA *)wg->data;
    double range = sd->max - sd->min;
    // An empty or reversed range puts the handle at the start instead of dividing by zero.
    float f = range > 0 ? (float)((sd->value - sd->min) / range) : 0;
    bool vertical = sd->orientation == 1;
    // Length and thickness are swapped for a vertical slider, so that the formulas below serve
    // both orientations.
    float L = vertical ? wg->h : wg->w, across = vertical ? wg->w : wg->h;
    float r = std::max(ctx->style.slider_handle_min_r, across * 0.5f - ctx->style.slider_handle_edge_offset);
    float track = L - 2 * r;
    // The centre runs from r to L - r, which keeps the whole handle inside the widget: with L 200,
    // r 10 and a quarter of the range, the track is 180 and the centre 55. A widget shorter than
    // the handle gets it in the middle.
    float pos = track < 0 ? L * 0.5f : r + track * f;
    // Screen y grows downwards, so the position is mirrored to put the maximum at the top: 55 of
    // 200 becomes 145.
    if (vertical) pos = wg->h - pos;
    // The position is measured from the widget's own left or top edge; its x and y are not added.
    // Either output may be NULL.
    if (out_pos) *out_pos = pos;
    if (out_radius) *out_radius = r;
    return TRUE;
}

void q_gui_slider_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_track, ALLEGRO_BITMAP *bitmap_fill,
                              ALLEGRO_BITMAP *bitmap_handle, ALLEGRO_BITMAP *bitmap_handle_hover,
                              ALLEGRO_BITMAP *bitmap_handle_active) {
    Q_GUI_SLIDER_DATA *sd = SLIDER(ctx, id);
    if (!sd) {
        warn_kind(ctx, id, Q_GUI_TYPE_SLIDER, "q_gui_slider_set_bitmaps", "slider");
        return;
    }
    sd->bitmap_track = bitmap_track;
    sd->bitmap_fill = bitmap_fill;
    sd->bitmap_handle = bitmap_handle;
    sd->bitmap_handle_hover = bitmap_handle_hover;
    sd->bitmap_handle_active = bitmap_handle_active;
}

/* ---- scroll bars -------------------------------------------------------- */

static void scrollbar_clamp(Q_GUI_SCROLLBAR_DATA *sb) {
    // The furthest position is the content that does not fit in the view: content 500 and view 200
    // allow 0 to 300. When everything fits, the inner max keeps that limit at 0 instead of letting
    // it go negative.
    if (sb->position < 0)
        sb->position = 0;
    else
        sb->position = std::min(sb->position, std::max(0.0, sb->content_size - sb->view_size));
}

double q_gui_scrollbar_get_position(Q_GUI_CTX *ctx, int id) {
    Q_GUI_SCROLLBAR_DATA *sb = SCROLLBAR(ctx, id);
    return sb ? sb->position : 0;
}

void q_gui_scrollbar_set_position(Q_GUI_CTX *ctx, int id, double position) {
    Q_GUI_SCROLLBAR_DATA *sb = SCROLLBAR(ctx, id);
    if (!sb) return;
    sb->position = position;
    scrollbar_clamp(sb);
}

void q_gui_scrollbar_set_step(Q_GUI_CTX *ctx, int id, double step) {
    Q_GUI_SCROLLBAR_DATA *sb = SCROLLBAR(ctx, id);
    if (sb) sb->step = step > 0 ? step : 0;
}

void q_gui_scrollbar_set_sizes(Q_GUI_CTX *ctx, int id, double content_size, double view_size) {
    Q_GUI_SCROLLBAR_DATA *sb = SCROLLBAR(ctx, id);
    if (!sb) return;
    // Sizes of 0 or less become 1, so both stay positive. The position is clamped only after both
    // are stored: at 300 with a view of 200, content shrinking to 250 pulls it back to 50.
    sb->content_size = content_size > 0 ? content_size : 1;
    sb->view_size = view_size > 0 ? view_size : 1;
    scrollbar_clamp(sb);
}

void q_gui_scrollbar_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_track, ALLEGRO_BITMAP *bitmap_thumb,
                                 ALLEGRO_BITMAP *bitmap_thumb_hover, ALLEGRO_BITMAP *bitmap_thumb_active) {
    Q_GUI_SCROLLBAR_DATA *sb = SCROLLBAR(ctx, id);
    if (!sb) {
        warn_kind(ctx, id, Q_GUI_TYPE_SCROLLBAR, "q_gui_scrollbar_set_bitmaps", "scrollbar");
        return;
    }
    sb->bitmap_track = bitmap_track;
    sb->bitmap_thumb = bitmap_thumb;
    sb->bitmap_thumb_hover = bitmap_thumb_hover;
    sb->bitmap_thumb_active = bitmap_thumb_active;
}

/* ---- labels ------------------------------------------------------------- */

static void copy_label_text(Q_GUI_LABEL_DATA *ld, const char *text) {
    // Carriage returns are squeezed out in place, turning "a\r\nb" into "a\nb". The write index
    // never passes the read index, so no unread character is overwritten. The text is cut to the
    // buffer before this, so removed characters still count towards the limit.
    size_t n = _gui_copy_text(ld->text, sizeof ld->text, text), out = 0;
    for (size_t i = 0; i < n; i++)
        if (ld->text[i] != '\r') ld->text[out++] = ld->text[i];
    // The old terminator now lies beyond the shortened text, so a new one is needed.
    ld->text[out] = 0;
}

int q_gui_add_label_link(Q_GUI_CTX *ctx, int window_id, const char *text, const char *link, float x, float y, float w,
                         float h, int align, Q_GUI_LINK_CB link_callback, void *link_user_data) {
    int id = q_gui_add_label(ctx, window_id, text, x, y, w, h, align);
    if (id < 0) return -1;
    Q_GUI_LABEL_DATA *ld = LABEL(ctx, id);
    // The link and its callback are added once the plain label exists; a failed creation has
    // already returned -1.
    if (ld) {
        _gui_copy_text(ld->link, sizeof ld->link, link);
        ld->link_callback = link_callback;
        ld->link_user_data = link_user_data;
    }
    return id;
}

const char *q_gui_label_get_text(Q_GUI_CTX *ctx, int id) {
    q_assert(ctx, return NULL);
    Q_GUI_LABEL_DATA *ld = LABEL(ctx, id);
    // As with buttons, this is the live buffer, which q_gui_label_set_text rewrites.
    return ld ? ld->text : NULL;
}

void q_gui_label_set_text(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_LABEL_DATA *ld = LABEL(ctx, id);
    if (ld) copy_label_text(ld, text);
}

void q_gui_label_set_link(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_LABEL_DATA *ld = LABEL(ctx, id);
    if (ld) _gui_copy_text(ld->link, sizeof ld->link, text);
}

void q_gui_label_set_ellipsis(Q_GUI_CTX *ctx, int id, int mode) {
    Q_GUI_LABEL_DATA *ld = LABEL(ctx, id);
    // Modes other than 1 and 2 are stored as 0.
    if (ld) ld->ellipsis = (mode == 1 || mode == 2) ? mode : 0;
}

int q_gui_label_get_ellipsis(Q_GUI_CTX *ctx, int id) {
    Q_GUI_LABEL_DATA *ld = LABEL(ctx, id);
    return ld ? ld->ellipsis : 0;
}

// Works out the size the text needs and compares it with the widget's size. Both outputs may be
// NULL.
int q_gui_label_fits(Q_GUI_CTX *ctx, int id, float *out_w, float *out_h) {
    // Cleared first, so that each early return below reports a needed size of 0 along with "fits".
    if (out_w) *out_w = 0;
    if (out_h) *out_h = 0;
    q_assert(ctx, return 1);
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    if (!wg || wg->type != Q_GUI_TYPE_LABEL || !wg->data) return 1;
    const Q_GUI_LABEL_DATA *ld = (const Q_GUI_LABEL_DATA *)wg->data;
    ALLEGRO_FONT *font = _widget_font(ctx, wg);
    // Nothing can be measured without a font, and an empty text needs no room, so both count as
    // fitting.
    if (!font || !ld->text[0]) return 1;
    float p = ctx->style.label_padding, lh = (float)al_get_font_line_height(font), nw, nh;
    if (ld->align == 3) {
        // Wrapped text adapts to the width it has, so the needed width is the widget's own and
        // only the height can fail. The wrap width is held at 1 or more for widgets narrower than
        // their padding.
        nw = wg->w;
        nh = _label_wrapped_height(ld, font, std::max(1.0f, wg->w - 2 * p)) + p;
    } else if (strchr(ld->text, '\n')) {
        // There is one more line than there are newlines, and a trailing newline counts too:
        // "a\nb\n" is three lines high.
        int n = 1;
        for (const char *c = ld->text; *c; c++)
            n += *c == '\n';
        nw = _text_widest_line(font, ld->text) + 2 * p;
        nh = lh * (float)n;
    } else {
        nw = _text_width_cached(font, ld->text) + 2 * p;
        nh = lh;
    }
    if (out_w) *out_w = nw;
    if (out_h) *out_h = nh;
    // Half a pixel of tolerance absorbs fractional layout sizes: text needing 100.4 fits a width
    // of 100, text needing 100.6 does not.
    return wg->w + 0.5f >= nw && wg->h + 0.5f >= nh ? 1 : 0;
}

void q_gui_label_set_bitmap(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap) {
    Q_GUI_LABEL_DATA *ld = LABEL(ctx, id);
    if (!ld) {
        warn_kind(ctx, id, Q_GUI_TYPE_LABEL, "q_gui_label_set_bitmap", "label");
        return;
    }
    ld->bitmap = bitmap;
}

// Turns the two stored ends into an ordered range within the text. The result is TRUE only when at
// least one character is selected; the outputs are not written when either end is negative.
int _label_selection(const Q_GUI_LABEL_DATA *ld, int *s0, int *s1) {
    if (ld->sel_start < 0 || ld->sel_end < 0) return FALSE;
    int len = (int)strlen(ld->text);
    // The ends may be stored in either order, and q_gui_label_set_text does not adjust them when
    // the text gets shorter, hence the sorting and the cut to the length: 9 and 2 in a text of 5
    // give 2 to 5.
    int a = std::min(std::min(ld->sel_start, ld->sel_end), len);
    int b = std::min(std::max(ld->sel_start, ld->sel_end), len);
    *s0 = a;
    *s1 = b;
    return a < b;
}

/* ---- images, progress bars, custom widgets ------------------------------ */

void q_gui_image_set_bitmap(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap) {
    Q_GUI_IMAGE_DATA *im = kind_data<Q_GUI_IMAGE_DATA>(ctx, id, Q_GUI_TYPE_IMAGE);
    // Only the pointer is stored and the widget keeps its size, whatever the bitmap measures.
    if (im) im->bitmap = bitmap;
}

void q_gui_progressbar_set_value(Q_GUI_CTX *ctx, int id, float fraction) {
    Q_GUI_PROGRESSBAR_DATA *pd = kind_data<Q_GUI_PROGRESSBAR_DATA>(ctx, id, Q_GUI_TYPE_PROGRESSBAR);
    // The value is a fraction, not a percentage: 0.5 is half full, and 50 would be cut to 1.
    if (pd) pd->value = std::clamp(fraction, 0.0f, 1.0f);
}

float q_gui_progressbar_get_value(Q_GUI_CTX *ctx, int id) {
    Q_GUI_PROGRESSBAR_DATA *pd = kind_data<Q_GUI_PROGRESSBAR_DATA>(ctx, id, Q_GUI_TYPE_PROGRESSBAR);
    return pd ? pd->value : 0;
}

void q_gui_progressbar_set_text(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_PROGRESSBAR_DATA *pd = kind_data<Q_GUI_PROGRESSBAR_DATA>(ctx, id, Q_GUI_TYPE_PROGRESSBAR);
    if (pd) _gui_copy_text(pd->text, sizeof pd->text, text);
}

void q_gui_custom_set_mouse(Q_GUI_CTX *ctx, int id, Q_GUI_CUSTOM_MOUSE_CB mouse, void *mouse_user_data) {
    q_assert(ctx, return );
    Q_GUI_CUSTOM_DATA *cd = kind_data<Q_GUI_CUSTOM_DATA>(ctx, id, Q_GUI_TYPE_CUSTOM);
    if (!cd) return;
    // The callback and its user pointer are replaced together, so a new callback never meets the
    // previous one's data.
    cd->mouse = mouse;
    cd->mouse_user_data = mouse_user_data;
}

void q_gui_custom_set_destroy(Q_GUI_CTX *ctx, int id, Q_GUI_CUSTOM_DESTROY_CB destroy) {
    q_assert(ctx, return );
    Q_GUI_CUSTOM_DATA *cd = kind_data<Q_GUI_CUSTOM_DATA>(ctx, id, Q_GUI_TYPE_CUSTOM);
    // Replaces only the destroy callback; the mouse callback and its user pointer stay as they
    // were.
    if (cd) cd->destroy = destroy;
}
