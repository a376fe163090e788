/*
 * Creates widgets through their constructors and checks what is stored, what is clamped or cut,
 * and what is freed. The fixture opens one window of 400 by 200, and the tests look a widget up by
 * its id to read its data struct directly. A table drives the checks of defaults, with one row per
 * kind and a common loop for the fields all widgets share. The later tests turn to ownership:
 * destroying the context, a constructor whose index insert fails, and the growth of item arrays.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;

class GuiWidgetsTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        win_ = q_gui_add_window(ctx_, "w", 0, 0, 400, 200);
    }
    // Gives null for an unknown id. The cast is not checked, so T must be the data struct of the
    // widget's real kind.
    template <typename T>
    T *data(int id) {
        Q_GUI_WIDGET *w = q_gui_get_widget(ctx_, id);
        return w ? (T *)w->data : nullptr;
    }
    int win_ = -1;
};

// Only its address matters: it lets a test recognise the user pointer it passed in.
int dummy_user;

/* One row per kind: the constructor in window `win`, and a check of the
 * defaults it stores. */
struct KindRow {
    int kind;
    // Takes the window as an argument, because the loop first calls it with a missing window and
    // then with the real one.
    std::function<int(Q_GUI_CTX *, int)> make;
    // An ASSERT inside leaves only this function; the loop then goes on with the next kind.
    std::function<void(Q_GUI_WIDGET *)> check;
};

TEST_F(GuiWidgetsTest, EveryKindIsCreatedWithItsDefaults) {
    const KindRow rows[] = {
        {Q_GUI_TYPE_BUTTON,
         [](Q_GUI_CTX *c, int w) { return q_gui_add_button(c, w, "Go", 1, 2, 40, 20, 1, nullptr, &dummy_user); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_BUTTON_DATA *)wg->data;
             EXPECT_STREQ(d->label, "Go");
             EXPECT_EQ(d->mode, 1);
             EXPECT_EQ(d->user_data, &dummy_user);
             EXPECT_EQ(d->key, 0);
         }},
        {Q_GUI_TYPE_SLIDER,
         [](Q_GUI_CTX *c, int w) { return q_gui_add_slider(c, w, 1, 2, 40, 20, 10, 20, 5, 0, nullptr, nullptr); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_SLIDER_DATA *)wg->data;
             EXPECT_DOUBLE_EQ(d->min, 10);
             EXPECT_DOUBLE_EQ(d->max, 20);
             // The starting value 5 lies below the range 10..20 and is raised to 10.
             EXPECT_DOUBLE_EQ(d->value, 10);
             EXPECT_EQ(d->show_value, 1);
             EXPECT_STREQ(d->value_format, "");
         }},
        {Q_GUI_TYPE_TEXTAREA,
         [](Q_GUI_CTX *c, int w) { return q_gui_add_textarea(c, w, 1, 2, 40, 20, 1, 0, nullptr, nullptr); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_TEXTAREA_DATA *)wg->data;
             // A maximum of 0 selects the default of 4095 bytes. The buffer has one byte more for
             // the terminator, which is why text[4095] can be read.
             EXPECT_EQ(d->max_length, 4095u);
             EXPECT_EQ(d->size, 4096u);
             EXPECT_EQ(d->length, 0u);
             EXPECT_EQ(d->multiline, 1);
             ASSERT_NE(d->text, nullptr);
             EXPECT_EQ(d->text[4095], 0);
         }},
        {Q_GUI_TYPE_CHECKBOX,
         [](Q_GUI_CTX *c, int w) { return q_gui_add_checkbox(c, w, nullptr, 1, 2, 40, 20, 7, nullptr, nullptr); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_CHECKBOX_DATA *)wg->data;
             // A null label is stored as an empty string, and any nonzero state, here 7, as 1.
             EXPECT_STREQ(d->label, "");
             EXPECT_EQ(d->checked, 1);
         }},
        {Q_GUI_TYPE_SCROLLBAR,
         [](Q_GUI_CTX *c, int w) { return q_gui_add_scrollbar(c, w, 1, 2, 40, 20, 1, 1, 0, -3, nullptr, nullptr); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_SCROLLBAR_DATA *)wg->data;
             EXPECT_DOUBLE_EQ(d->content_size, 1);
             EXPECT_DOUBLE_EQ(d->view_size, 1);
             EXPECT_DOUBLE_EQ(d->position, 0);
             EXPECT_EQ(d->orientation, 1);
         }},
        {Q_GUI_TYPE_LISTBOX,
         [](Q_GUI_CTX *c, int w) { return q_gui_add_listbox(c, w, 1, 2, 40, 20, 2, nullptr, nullptr); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_LISTBOX_DATA *)wg->data;
             EXPECT_EQ(d->selection_mode, 2);
             EXPECT_FLOAT_EQ(d->item_height, 20);
             EXPECT_EQ(d->hover, -1);
             EXPECT_EQ(d->items, nullptr);
         }},
        {Q_GUI_TYPE_RADIOLIST,
         [](Q_GUI_CTX *c, int w) { return q_gui_add_radiolist(c, w, 1, 2, 40, 20, nullptr, nullptr); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_RADIOLIST_DATA *)wg->data;
             EXPECT_EQ(d->selected, -1);
             // The item height is a default of its own here, since the widget is only 20 high. The
             // combo box and the drop menu take theirs from the widget's height.
             EXPECT_FLOAT_EQ(d->item_height, 22);
         }},
        {Q_GUI_TYPE_COMBOBOX,
         [](Q_GUI_CTX *c, int w) { return q_gui_add_combobox(c, w, 1, 2, 40, 24, nullptr, nullptr); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_COMBOBOX_DATA *)wg->data;
             EXPECT_EQ(d->selected, -1);
             EXPECT_EQ(d->hover, -1);
             EXPECT_FLOAT_EQ(d->item_height, 24);
             EXPECT_EQ(d->max_visible, 6);
         }},
        {Q_GUI_TYPE_IMAGE, [](Q_GUI_CTX *c, int w) { return q_gui_add_image(c, w, 1, 2, 40, 20, nullptr, 2); },
         [](Q_GUI_WIDGET *wg) { EXPECT_EQ(((Q_GUI_IMAGE_DATA *)wg->data)->scale_mode, 2); }},
        {Q_GUI_TYPE_LABEL, [](Q_GUI_CTX *c, int w) { return q_gui_add_label(c, w, "a\r\nb\r\n", 1, 2, 40, 20, 3); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_LABEL_DATA *)wg->data;
             // Carriage returns are removed, so Windows line ends become single newlines.
             EXPECT_STREQ(d->text, "a\nb\n");
             EXPECT_EQ(d->align, 3);
             EXPECT_EQ(d->sel_start, -1);
             EXPECT_EQ(d->sel_end, -1);
         }},
        {Q_GUI_TYPE_DROPMENU,
         [](Q_GUI_CTX *c, int w) { return q_gui_add_dropmenu(c, w, "Menu", 1, 2, 40, 18, nullptr, nullptr); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_DROPMENU_DATA *)wg->data;
             EXPECT_STREQ(d->label, "Menu");
             EXPECT_EQ(d->hover, -1);
             EXPECT_EQ(d->max_visible, 12);
             EXPECT_FLOAT_EQ(d->item_height, 18);
         }},
        {Q_GUI_TYPE_SPLITPANE,
         [](Q_GUI_CTX *c, int w) { return q_gui_add_splitpane(c, w, 1, 2, 40, 20, 2, 0.01f, nullptr, nullptr); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_SPLITPANE_DATA *)wg->data;
             // The direction 2 is stored as 0, while 1 is kept as 1 in the clamp test below. The
             // ratio 0.01 is raised to the lower limit 0.05.
             EXPECT_EQ(d->vertical, 0);
             EXPECT_FLOAT_EQ(d->ratio, 0.05f);
             EXPECT_FLOAT_EQ(d->max_ratio, 0.95f);
             EXPECT_FLOAT_EQ(d->band, 6);
         }},
        {Q_GUI_TYPE_HEXVIEW, [](Q_GUI_CTX *c, int w) { return q_gui_add_hexview(c, w, 1, 2, 40, 20); },
         [](Q_GUI_WIDGET *wg) { EXPECT_EQ(((Q_GUI_HEXVIEW_DATA *)wg->data)->bytes_per_row, 16); }},
        {Q_GUI_TYPE_SYNTAXVIEW, [](Q_GUI_CTX *c, int w) { return q_gui_add_syntaxview(c, w, 1, 2, 40, 20, 3); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_SYNTAXVIEW_DATA *)wg->data;
             EXPECT_EQ(d->syntax, 3);
             EXPECT_EQ(d->sel_start, -1);
             EXPECT_EQ(d->text, nullptr);
         }},
        {Q_GUI_TYPE_DATAGRID,
         [](Q_GUI_CTX *c, int w) { return q_gui_add_datagrid(c, w, 1, 2, 40, 20, nullptr, nullptr); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_DATAGRID_DATA *)wg->data;
             // -1 stands for none in the drag, sort, selection and anchor fields, because 0 is a
             // valid index. The direction is already ascending although no column is sorted.
             EXPECT_EQ(d->col_drag, -1);
             EXPECT_EQ(d->sort_col, -1);
             EXPECT_EQ(d->sort_dir, 1);
             EXPECT_EQ(d->selected, -1);
             EXPECT_EQ(d->anchor, -1);
         }},
        {Q_GUI_TYPE_PROGRESSBAR, [](Q_GUI_CTX *c, int w) { return q_gui_add_progressbar(c, w, 1, 2, 40, 20); },
         [](Q_GUI_WIDGET *wg) {
             // The one kind that starts disabled; the common loop makes the same exception.
             EXPECT_EQ(wg->enabled, 0);
             EXPECT_FLOAT_EQ(((Q_GUI_PROGRESSBAR_DATA *)wg->data)->value, 0);
         }},
        {Q_GUI_TYPE_CUSTOM,
         [](Q_GUI_CTX *c, int w) { return q_gui_add_custom(c, w, 1, 2, 40, 20, nullptr, &dummy_user); },
         [](Q_GUI_WIDGET *wg) {
             auto *d = (Q_GUI_CUSTOM_DATA *)wg->data;
             EXPECT_EQ(d->user_data, &dummy_user);
             EXPECT_EQ(d->destroy, nullptr);
         }},
    };
    // Ids start at 1 and rise by one per widget. The failed call with window 999 comes before each
    // real one, so an id spent on a failure would show up as a gap.
    int expected_id = 1;
    for (const KindRow &row : rows) {
        SCOPED_TRACE(row.kind);
        /* A missing window uses no id. */
        EXPECT_EQ(row.make(ctx_, 999), -1);
        int id = row.make(ctx_, win_);
        ASSERT_EQ(id, expected_id++);
        Q_GUI_WIDGET *wg = q_gui_get_widget(ctx_, id);
        ASSERT_NE(wg, nullptr);
        EXPECT_EQ(wg->type, row.kind);
        EXPECT_FLOAT_EQ(wg->x, 1);
        EXPECT_FLOAT_EQ(wg->y, 2);
        EXPECT_EQ(wg->visible, 1);
        EXPECT_EQ(wg->enabled, row.kind == Q_GUI_TYPE_PROGRESSBAR ? 0 : 1);
        EXPECT_EQ(wg->state, 0u);
        EXPECT_EQ(wg->font, nullptr);
        EXPECT_EQ(wg->tooltip, nullptr);
        EXPECT_STREQ(wg->name, "");
        // The normalised rectangle is relative to the window: x 1 of 400 wide, and the height as a
        // part of 200.
        EXPECT_FLOAT_EQ(wg->norm_x, 1.0f / 400);
        EXPECT_FLOAT_EQ(wg->norm_h, wg->h / 200);
        // A new widget is appended, so it is the last one in the window's list.
        EXPECT_EQ(((Q_GUI_WIDGET *)q_gui_get_window(ctx_, win_)->widgets->end->item_ptr), wg);
        row.check(wg);
    }
    EXPECT_EQ(q_gui_add_button(nullptr, win_, "x", 0, 0, 1, 1, 0, nullptr, nullptr), -1);
    // The null context fails at the window lookup, and the log holds the text of the condition
    // that stopped it.
    EXPECT_TRUE(logged("if( !(win) )"));
}

TEST_F(GuiWidgetsTest, ClampsAndCutsOfConstructors) {
    // A percent slider ignores the range passed in: -50..7 becomes 0..100, and the value 150 is
    // cut to 100.
    int pct = q_gui_add_slider(ctx_, win_, 0, 0, 10, 10, -50, 7, 150, 1, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(data<Q_GUI_SLIDER_DATA>(pct)->min, 0);
    EXPECT_DOUBLE_EQ(data<Q_GUI_SLIDER_DATA>(pct)->max, 100);
    EXPECT_DOUBLE_EQ(data<Q_GUI_SLIDER_DATA>(pct)->value, 100);
    int above = q_gui_add_slider(ctx_, win_, 0, 0, 10, 10, 0, 7, 9, 0, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(data<Q_GUI_SLIDER_DATA>(above)->value, 7);
    int hi = q_gui_add_splitpane(ctx_, win_, 0, 0, 10, 10, 1, 2.0f, nullptr, nullptr);
    EXPECT_FLOAT_EQ(data<Q_GUI_SPLITPANE_DATA>(hi)->ratio, 0.95f);
    EXPECT_EQ(data<Q_GUI_SPLITPANE_DATA>(hi)->vertical, 1);
    int ta = q_gui_add_textarea(ctx_, win_, 0, 0, 10, 10, 0, 16, nullptr, nullptr);
    // One byte is added to the requested 16 for the terminator.
    EXPECT_EQ(data<Q_GUI_TEXTAREA_DATA>(ta)->size, 17u);
    EXPECT_EQ(data<Q_GUI_TEXTAREA_DATA>(ta)->max_length, 16u);

    std::string label(200, 'x');
    int b = q_gui_add_button(ctx_, win_, label.c_str(), 0, 0, 10, 10, 0, nullptr, nullptr);
    EXPECT_EQ(std::string(data<Q_GUI_BUTTON_DATA>(b)->label), std::string(127, 'x'));
    /* The cut never splits a character: a 3-byte one at bytes 126..128 goes. */
    std::string euro = std::string(126, 'y') + "\xe2\x82\xac";
    int cb = q_gui_add_checkbox(ctx_, win_, euro.c_str(), 0, 0, 10, 10, 0, nullptr, nullptr);
    EXPECT_EQ(std::string(data<Q_GUI_CHECKBOX_DATA>(cb)->label), std::string(126, 'y'));
    int dm = q_gui_add_dropmenu(ctx_, win_, euro.c_str(), 0, 0, 10, 10, nullptr, nullptr);
    EXPECT_EQ(std::string(data<Q_GUI_DROPMENU_DATA>(dm)->label), std::string(126, 'y'));

    /* Label: 4095 bytes kept first, carriage returns removed after. */
    std::string text = std::string(4090, 'a') + "\r\n\r\nbbbbbbbb";
    int lb = q_gui_add_label(ctx_, win_, text.c_str(), 0, 0, 10, 10, 0);
    // The text has 4102 bytes. The first 4095 hold the 4090 letters, both line ends of 2 bytes and
    // a single "b"; dropping the carriage returns afterwards leaves 4093. In the opposite order
    // three "b" would have remained.
    EXPECT_EQ(std::string(data<Q_GUI_LABEL_DATA>(lb)->text), std::string(4090, 'a') + "\n\nb");
    std::string utf = std::string(4094, 'a') + "\xc3\xa9";
    int lb2 = q_gui_add_label(ctx_, win_, utf.c_str(), 0, 0, 10, 10, 0);
    // The last character takes bytes 4094 and 4095, one more than fits, so it is dropped whole and
    // 4094 bytes remain.
    EXPECT_EQ(strlen(data<Q_GUI_LABEL_DATA>(lb2)->text), 4094u);
    int lb3 = q_gui_add_label(ctx_, win_, nullptr, 0, 0, 10, 10, 0);
    EXPECT_STREQ(data<Q_GUI_LABEL_DATA>(lb3)->text, "");
}

TEST_F(GuiWidgetsTest, ZeroSizeWindowGivesZeroNormalisedRectangle) {
    int zero = q_gui_add_window(ctx_, "zero", 0, 0, 0, 100);
    int id = q_gui_add_button(ctx_, zero, "b", 10, 10, 10, 10, 0, nullptr, nullptr);
    Q_GUI_WIDGET *w = q_gui_get_widget(ctx_, id);
    // A width of 0 cannot be divided by. All four values become 0, even norm_y and norm_h, for
    // which the height of 100 would have worked.
    EXPECT_FLOAT_EQ(w->norm_x, 0);
    EXPECT_FLOAT_EQ(w->norm_y, 0);
    EXPECT_FLOAT_EQ(w->norm_w, 0);
    EXPECT_FLOAT_EQ(w->norm_h, 0);
}

// These outlive a single test, so the count is set to 0 just before the context is destroyed.
int destroy_calls = 0;
void *destroy_arg = nullptr;
void count_destroy(void *p) {
    destroy_calls++;
    destroy_arg = p;
}

TEST_F(GuiWidgetsTest, DestroyingTheContextFreesEveryWidgetOnce) {
    /* Widgets of every kind with owned buffers filled in; ASan reports a
     * double free or a leak. */
    int other = q_gui_add_window(ctx_, "other", 0, 0, 10, 10);
    int ta = q_gui_add_textarea(ctx_, win_, 0, 0, 10, 10, 1, 0, nullptr, nullptr);
    auto *td = data<Q_GUI_TEXTAREA_DATA>(ta);
    // The buffers are planted by hand in the fields that the widgets own. They must come from
    // malloc, calloc or strdup, because the clean-up releases them with free.
    td->placeholder = strdup("type here");
    td->suggest_items = (Q_GUI_LISTITEM *)calloc(64, sizeof(Q_GUI_LISTITEM));
    int lb = q_gui_add_listbox(ctx_, other, 0, 0, 10, 10, 1, nullptr, nullptr);
    auto *ld = data<Q_GUI_LISTBOX_DATA>(lb);
    for (int i = 0; i < 20; i++) {
        // Growing comes before each write and does something only when count has reached the
        // capacity: 8, 16, then 32 for 20 items.
        ASSERT_TRUE(_items_grow(&ld->items, ld->count, &ld->capacity));
        snprintf(ld->items[ld->count++].text, 128, "item %d", i);
    }
    EXPECT_EQ(ld->capacity, 32u);
    EXPECT_STREQ(ld->items[19].text, "item 19");
    int hv = q_gui_add_hexview(ctx_, win_, 0, 0, 10, 10);
    data<Q_GUI_HEXVIEW_DATA>(hv)->data = (unsigned char *)malloc(10);
    int sv = q_gui_add_syntaxview(ctx_, win_, 0, 0, 10, 10, 0);
    data<Q_GUI_SYNTAXVIEW_DATA>(sv)->text = strdup("x = 1");
    int dm = q_gui_add_dropmenu(ctx_, win_, "m", 0, 0, 10, 10, nullptr, nullptr);
    data<Q_GUI_DROPMENU_DATA>(dm)->entries = (Q_GUI_DROPMENU_ENTRY *)calloc(4, sizeof(Q_GUI_DROPMENU_ENTRY));
    int dg = q_gui_add_datagrid(ctx_, win_, 0, 0, 10, 10, nullptr, nullptr);
    auto *gd = data<Q_GUI_DATAGRID_DATA>(dg);
    // The 2 by 2 size has to match the 4 cell pointers, since the strings are found through it.
    // Two cells stay null, so the clean-up also meets empty ones.
    gd->ncols = 2;
    gd->nrows = 2;
    gd->cells = (char **)calloc(4, sizeof(char *));
    gd->cells[0] = strdup("a");
    gd->cells[3] = strdup("d");
    gd->cols = (Q_GUI_DATAGRID_COL *)calloc(2, sizeof(Q_GUI_DATAGRID_COL));
    gd->order = (size_t *)calloc(2, sizeof(size_t));
    gd->row_sel = (unsigned char *)calloc(2, 1);
    gd->row_color = (ALLEGRO_COLOR *)calloc(2, sizeof(ALLEGRO_COLOR));
    gd->row_has_color = (unsigned char *)calloc(2, 1);
    int cu = q_gui_add_custom(ctx_, win_, 0, 0, 10, 10, nullptr, &dummy_user);
    data<Q_GUI_CUSTOM_DATA>(cu)->destroy = count_destroy;
    q_gui_get_widget(ctx_, cu)->tooltip = strdup("tip");
    for (int cb : {q_gui_add_combobox(ctx_, win_, 0, 0, 10, 10, nullptr, nullptr),
                   q_gui_add_radiolist(ctx_, win_, 0, 0, 10, 10, nullptr, nullptr)}) {
        Q_GUI_WIDGET *w = q_gui_get_widget(ctx_, cb);
        // Both kinds keep their items in the same kind of array but in different structs, so the
        // pointers to the array and its capacity are picked by type.
        Q_GUI_LISTITEM **items = w->type == Q_GUI_TYPE_COMBOBOX ? &((Q_GUI_COMBOBOX_DATA *)w->data)->items
                                                                : &((Q_GUI_RADIOLIST_DATA *)w->data)->items;
        size_t *cap = w->type == Q_GUI_TYPE_COMBOBOX ? &((Q_GUI_COMBOBOX_DATA *)w->data)->capacity
                                                     : &((Q_GUI_RADIOLIST_DATA *)w->data)->capacity;
        ASSERT_TRUE(_items_grow(items, 0, cap));
    }
    destroy_calls = 0;
    // Takes the address of ctx_ and sets it to null. No widget pointer obtained above may be used
    // after this, only the two globals.
    q_gui_destroy_ctx(&ctx_);
    EXPECT_EQ(ctx_, nullptr);
    EXPECT_EQ(destroy_calls, 1);
    EXPECT_EQ(destroy_arg, &dummy_user);
    // A null widget is accepted and ignored.
    _free_widget(nullptr);
}

TEST_F(GuiWidgetsTest, WidgetThatCannotBeIndexedLeavesNothingBehind) {
    /* The next id's table key already holds a value of another type, so the
     * insert fails: the widget must not stay drawn but unreachable. */
    char key[Q_GUI_ID_KEY_SIZE];
    // Builds the key under which the next constructor will try to store its widget.
    _gui_id_key(key, ctx_->next_widget_id);
    ASSERT_TRUE(ht_put_int(ctx_->widgets, key, 5));
    int id = q_gui_add_button(ctx_, win_, "lost", 0, 0, 10, 10, 0, nullptr, nullptr);
    EXPECT_EQ(id, -1);
    // The list entry has to be undone along with the insert, or the window would still hold a
    // widget that no id leads to.
    EXPECT_EQ(q_gui_get_window(ctx_, win_)->widgets->item_count, 0u);
    EXPECT_EQ(q_gui_window_find_button(ctx_, win_, "lost"), -1);
    /* The id was used up; the next constructor works. */
    int next = q_gui_add_button(ctx_, win_, "ok", 0, 0, 10, 10, 0, nullptr, nullptr);
    // The lost button had id 1, and that id is not given out again.
    EXPECT_EQ(next, 2);
    EXPECT_EQ(q_gui_get_window(ctx_, win_)->widgets->item_count, 1u);
}

TEST_F(GuiWidgetsTest, ItemArraysGrowFromEightByDoubling) {
    Q_GUI_LISTITEM *items = nullptr;
    size_t cap = 0;
    ASSERT_TRUE(_items_grow(&items, 0, &cap));
    EXPECT_EQ(cap, 8u);
    snprintf(items[7].text, 128, "kept");
    // A count of 7 still leaves a free slot, so the call succeeds without growing. At 8 the array
    // is full and doubles to 16.
    ASSERT_TRUE(_items_grow(&items, 7, &cap));
    EXPECT_EQ(cap, 8u);
    ASSERT_TRUE(_items_grow(&items, 8, &cap));
    EXPECT_EQ(cap, 16u);
    EXPECT_STREQ(items[7].text, "kept");
    // The added part is zeroed, so a new item starts with an empty text, while the old items are
    // kept.
    EXPECT_STREQ(items[8].text, "");
    size_t huge = SIZE_MAX / 2;
    Q_GUI_LISTITEM *before = items;
    // Doubling this capacity and multiplying it by the item size would overflow. The call must
    // fail and leave the old array untouched, which is why it can still be freed below.
    EXPECT_FALSE(_items_grow(&items, huge, &huge));
    EXPECT_EQ(items, before);
    free(items);
}

}  // namespace
