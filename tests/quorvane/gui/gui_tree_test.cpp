/* Tab panel and tree: tabs and their tied windows, the tree's nodes, rows,
 * lazy loading, paths, saved state and drag and drop, clicks through the
 * dispatch, and clicks after destroy that must reach nothing (ASan). */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_support.h"
#include "q_gui_composites.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;
using guitest::mouse_event;

// The callbacks are plain functions with no access to the fixture, so what they record goes into
// these globals. SetUp empties them, otherwise one test's clicks would count in the next.
std::vector<int> tabs_selected, nodes_selected;
std::vector<std::vector<int>> drops;
int loads = 0;
void on_tab(int tab, void *) { tabs_selected.push_back(tab); }
void on_node(int node, void *) { nodes_selected.push_back(node); }
void on_drop(int a, int b, int pos, void *) { drops.push_back({a, b, pos}); }
/* Loads two children under nodes labelled "dir", none under others. */
void loader(int node, void *, Q_GUI_TREE *t) {
    // Counts each call, including those for nodes that get no children, so a test can tell "asked
    // and got nothing" from "not asked".
    loads++;
    if (strcmp(t->nodes[node].label, "dir") != 0) return;
    q_gui_tree_add(t, "x", node, NULL);
    q_gui_tree_add(t, "y", node, NULL);
}

class GuiTreeTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // The same start value as now_. Within a test the pinned time moves on only through click.
        q_gui_clock_pin(500.0);
        tabs_selected.clear();
        nodes_selected.clear();
        drops.clear();
        loads = 0;
        win_ = q_gui_add_window(ctx_, "w", 0, 0, 300, 220);
        // Without a title bar and at 0,0, widget positions can be used directly as mouse positions
        // in the tests.
        q_gui_window_set_flags(ctx_, win_, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
    }
    void TearDown() override {
        // Each test leaves at least one of the two pointers null, and some have already destroyed
        // theirs, so both calls must accept that. They come before the base TearDown, while the
        // context is still in place.
        q_gui_tab_destroy(&tabs_);
        q_gui_tree_destroy(&tree_);
        q_gui_clock_pin(-1);
        GuiTest::TearDown();
    }
    int send(ALLEGRO_EVENT ev) { return q_gui_process_event(ctx_, &ev); }
    // Moves the mouse to the point first, then presses and releases there. The clock then advances
    // by one second, so two clicks in a row never carry the same time.
    void click(float x, float y) {
        send(mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, display_));
        send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, display_));
        send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, display_));
        q_gui_clock_pin(now_ += 1.0);
    }
    // Returns the rows now shown, not all the nodes. A row is two blanks per level, then "v " for
    // expanded, "> " for collapsed or two blanks for no children, then the label: "  > dir" is a
    // collapsed node at level one.
    std::vector<std::string> items() {
        std::vector<std::string> v;
        for (int i = 0; i < q_gui_listbox_get_count(ctx_, tree_->listbox); i++)
            v.push_back(q_gui_listbox_get_item(ctx_, tree_->listbox, i));
        return v;
    }
    void make_tree() {
        tree_ = q_gui_tree_create(ctx_, win_, 10, 10, 200, 160, on_node, nullptr);
        // A fatal assertion in a helper leaves only the helper, not the test that called it.
        ASSERT_NE(tree_, nullptr);
        ((Q_GUI_LISTBOX_DATA *)q_gui_get_widget(ctx_, tree_->listbox)->data)->item_height = 20;
    }
    /* The context's mouse state as the dispatch leaves it, then a drag update. */
    void pointer(float x, float y, int down) {
        // Bypasses the event dispatch: a drag is one call with down 1 to press, more with down 1
        // to move, and one with down 0 to release.
        ctx_->mouse_x = (int)x;
        ctx_->mouse_y = (int)y;
        ctx_->mouse_down = down;
        q_gui_tree_update_drag(tree_);
    }
    int win_ = -1;
    double now_ = 500.0;
    Q_GUI_TAB_PANEL *tabs_ = nullptr;
    Q_GUI_TREE *tree_ = nullptr;
};

TEST_F(GuiTreeTest, TabsSelectTheirWindowsAndRefuseTheSeventeenth) {
    // Tabs are 16 wide and 20 high, so tab i covers x from 16 * i to 16 * i + 16.
    tabs_ = q_gui_tab_create(ctx_, win_, 0, 0, 16, 20, on_tab, nullptr);
    int pages[2] = {q_gui_add_window(ctx_, "p0", 0, 0, 50, 50), q_gui_add_window(ctx_, "p1", 0, 0, 50, 50)};
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(q_gui_tab_add(tabs_, "t"), i);
    EXPECT_EQ(q_gui_tab_add(tabs_, "17th"), -1);
    EXPECT_EQ(q_gui_tab_add(tabs_, NULL), -1);
    EXPECT_EQ(q_gui_tab_get_selected(tabs_), 0);
    q_gui_tab_set_window(tabs_, 0, pages[0]);
    q_gui_tab_set_window(tabs_, 1, pages[1]);
    struct {
        // The rows run in order on one panel. Tab 5 has no window, so both pages close; 99 is out
        // of range and leaves tab 5 selected.
        int select, want_selected, p0_open, p1_open;
    } cases[] = {{1, 1, 0, 1}, {0, 0, 1, 0}, {5, 5, 0, 0}, {99, 5, 0, 0}};
    for (const auto &c : cases) {
        q_gui_tab_select(tabs_, c.select);
        EXPECT_EQ(q_gui_tab_get_selected(tabs_), c.want_selected) << c.select;
        EXPECT_EQ(q_gui_window_is_open(ctx_, pages[0]), c.p0_open) << c.select;
        EXPECT_EQ(q_gui_window_is_open(ctx_, pages[1]), c.p1_open) << c.select;
        for (int i = 0; i < 16; i++) {
            auto *bd = (Q_GUI_BUTTON_DATA *)q_gui_get_widget(ctx_, tabs_->buttons[i])->data;
            EXPECT_EQ(bd->toggled, i == c.want_selected) << c.select << " tab " << i;
        }
    }
    // Selecting from code does not call on_tab; only the click below does.
    EXPECT_TRUE(tabs_selected.empty());
    q_gui_close_window(ctx_, pages[0]);
    q_gui_close_window(ctx_, pages[1]);
    // x 56 is the middle of tab 3, which spans 48 to 64.
    click(16 * 3 + 8, 10);
    EXPECT_EQ(tabs_selected, std::vector<int>{3});
    EXPECT_EQ(q_gui_tab_get_selected(tabs_), 3);
    q_gui_tab_set_rect(tabs_, 0, 30, 0, 0);
    EXPECT_FLOAT_EQ(q_gui_get_widget(ctx_, tabs_->buttons[2])->y, 30);
    q_gui_tab_destroy(&tabs_);
    // The point lies over tab 2 at its moved position, with its top at y 30. The count stays at 1,
    // from the earlier click on tab 3.
    click(16 * 2 + 8, 40);
    EXPECT_EQ(tabs_selected.size(), 1u);
}

TEST_F(GuiTreeTest, NodesRowsLazyLoadingAndRenumbering) {
    make_tree();
    // Nodes are numbered in the order they are added: a 0, a1 1, b 2, dir 3, empty 4, a2 5. Rows
    // follow the hierarchy instead, so a2 is listed right after a1.
    int a = q_gui_tree_add(tree_, "a", -1, NULL);
    int a1 = q_gui_tree_add(tree_, "a1", a, NULL);
    int b = q_gui_tree_add(tree_, "b", -1, NULL);
    int dir = q_gui_tree_add(tree_, "dir", b, NULL);
    int empty = q_gui_tree_add(tree_, "empty", b, (void *)&loads);
    q_gui_tree_add(tree_, "a2", a, NULL);
    EXPECT_EQ(q_gui_tree_add(tree_, "orphan", 99, NULL), -1);
    q_gui_tree_set_loader(tree_, loader, nullptr);
    // A lazy node shows the ">" marker although it has no children yet.
    q_gui_tree_set_lazy(tree_, dir, 1);
    q_gui_tree_set_lazy(tree_, empty, 1);
    q_gui_tree_expand(tree_, b);
    q_gui_tree_toggle(tree_, a);
    EXPECT_EQ(items(), (std::vector<std::string>{"v a", "    a1", "    a2", "v b", "  > dir", "  > empty"}));
    q_gui_tree_expand(tree_, empty); /* the loader adds nothing */
    q_gui_tree_expand(tree_, dir);
    EXPECT_EQ(loads, 2);
    // The request is used up even when nothing was loaded, and the row then loses its marker.
    EXPECT_EQ(tree_->nodes[empty].lazy, 0);
    EXPECT_EQ(items(), (std::vector<std::string>{"v a", "    a1", "    a2", "v b", "  v dir", "      x", "      y",
                                                 "    empty"}));
    q_gui_tree_toggle(tree_, dir);
    q_gui_tree_toggle(tree_, dir); /* requested already: no second load */
    EXPECT_EQ(loads, 2);

    char path[32];
    // Path labels are joined by the byte 0x1f. The literals are split after it because a hex
    // escape takes in every hex digit that follows, and the "d" of "dir" is one.
    ASSERT_EQ(q_gui_tree_get_path(tree_,
                                  q_gui_tree_find_path(tree_,
                                                       "b\x1f"
                                                       "dir\x1fx"),
                                  path, sizeof path),
              0);
    EXPECT_STREQ(path,
                 "b\x1f"
                 "dir\x1fx");
    // The last node is y, whose path has 7 characters: 1 + 1 + 3 + 1 + 1. With the terminator it
    // needs 8 bytes, so a size of 7 is one short.
    EXPECT_EQ(q_gui_tree_get_path(tree_, tree_->node_count - 1, path, 7), -1);
    EXPECT_EQ(q_gui_tree_find_user(tree_, &loads), empty);

    /* Removing "a" renumbers every later node and keeps the hierarchy. */
    q_gui_tree_select(tree_, dir);
    // Takes a1 and a2 along, so 8 nodes become 5: b 0, dir 1, empty 2, x 3, y 4. The selection
    // follows dir from 3 to 1, while the local variables keep their old numbers.
    q_gui_tree_remove(tree_, a);
    EXPECT_EQ(tree_->node_count, 5);
    EXPECT_STREQ(tree_->nodes[0].label, "b");
    EXPECT_EQ(tree_->nodes[1].parent, 0);
    EXPECT_EQ(tree_->nodes[4].parent, 1);
    EXPECT_EQ(q_gui_tree_get_selected(tree_), 1);
    EXPECT_EQ(q_gui_tree_find_path(tree_, "a"), -1);
    (void)a1;

    /* Two nodes with one path: the first is found. */
    int twin = q_gui_tree_add(tree_, "b", -1, NULL);
    EXPECT_EQ(q_gui_tree_find_path(tree_, "b"), 0);
    EXPECT_NE(twin, 0);

    q_gui_tree_clear(tree_);
    // Numbering starts again at 0 after the clear. Node 0 is the root and the others are its
    // children, up to the limit.
    for (int i = 0; i < Q_GUI_TREE_MAX_NODES; i++)
        ASSERT_EQ(q_gui_tree_add(tree_, "n", i > 0 ? 0 : -1, NULL), i);
    EXPECT_EQ(q_gui_tree_add(tree_, "2049th", -1, NULL), -1);
}

TEST_F(GuiTreeTest, StateRestoredThroughALazyLoader) {
    make_tree();
    int root = q_gui_tree_add(tree_, "root", -1, NULL);
    int dir = q_gui_tree_add(tree_, "dir", root, NULL);
    q_gui_tree_set_loader(tree_, loader, nullptr);
    q_gui_tree_set_lazy(tree_, dir, 1);
    q_gui_tree_expand(tree_, root);
    q_gui_tree_expand(tree_, dir);
    q_gui_tree_select(tree_, q_gui_tree_find_path(tree_,
                                                  "root\x1f"
                                                  "dir\x1fy"));
    Q_GUI_TREE_STATE state;
    ASSERT_EQ(q_gui_tree_save_state(tree_, &state), 0);
    // Two nodes are expanded, root and dir; the selected y does not add to the count.
    EXPECT_EQ(state.count, 2);

    /* A fresh tree of the same shape: the loader runs during the restore. */
    q_gui_tree_destroy(&tree_);
    make_tree();
    loads = 0;
    root = q_gui_tree_add(tree_, "root", -1, NULL);
    dir = q_gui_tree_add(tree_, "dir", root, NULL);
    q_gui_tree_set_loader(tree_, loader, nullptr);
    q_gui_tree_set_lazy(tree_, dir, 1);
    // Expanding dir again runs the loader, which creates y; only then can the saved selection be
    // found. The loader and the lazy flag must therefore be set beforehand.
    q_gui_tree_restore_state(tree_, &state);
    q_gui_tree_free_state(&state);
    EXPECT_EQ(state.count, 0);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(items(), (std::vector<std::string>{"v root", "  v dir", "      x", "      y"}));
    char path[64];
    ASSERT_EQ(q_gui_tree_get_path(tree_, q_gui_tree_get_selected(tree_), path, sizeof path), 0);
    EXPECT_STREQ(path,
                 "root\x1f"
                 "dir\x1fy");
}

TEST_F(GuiTreeTest, DragAndDropAndClicks) {
    make_tree();
    for (const char *l : {"r0", "r1", "r2"})
        q_gui_tree_add(tree_, l, -1, NULL);
    // Parent 2 is r2. It stays collapsed, so three rows are visible during the drags.
    q_gui_tree_add(tree_, "kid", 2, NULL);
    q_gui_tree_set_drop_callback(tree_, on_drop, nullptr);
    /* Rows of 20 from y 10: r0 10..30, r1 30..50, r2 50..70. */
    pointer(50, 20, 1);
    pointer(51, 21, 1);
    pointer(51, 21, 0);
    EXPECT_TRUE(drops.empty()) << "moved less than 4 pixels";
    pointer(50, 20, 1);
    // Five pixels down is enough to start a drag, but still inside r0, which ends at 30.
    pointer(50, 25, 1);
    EXPECT_TRUE(tree_->dragging);
    pointer(50, 25, 0);
    EXPECT_TRUE(drops.empty()) << "dropped on itself";
    struct {
        float y;
        // Source, target and position within the target row. In r1, from 30 to 50, y 32 is near
        // the top and gives 0, 40 is the middle and gives 1, 48 is near the bottom and gives 2.
        std::vector<int> want;
    } cases[] = {{32, {0, 1, 0}}, {40, {0, 1, 1}}, {48, {0, 1, 2}}, {66, {0, 2, 2}}};
    for (const auto &c : cases) {
        drops.clear();
        pointer(50, 20, 1);
        pointer(50, c.y, 1);
        pointer(50, c.y, 1);
        pointer(50, c.y, 0);
        ASSERT_EQ(drops.size(), 1u) << c.y;
        EXPECT_EQ(drops[0], c.want) << c.y;
    }
    drops.clear();
    pointer(50, 20, 1);
    // Still inside the tree, which reaches down to 170, but the last row ends at 70.
    pointer(50, 150, 1);
    pointer(50, 150, 0);
    EXPECT_TRUE(drops.empty()) << "no target below the rows";

    /* A click on a parent row expands it and reports the node. */
    click(50, 60);
    EXPECT_EQ(nodes_selected, std::vector<int>{2});
    EXPECT_EQ(items(), (std::vector<std::string>{"  r0", "  r1", "v r2", "    kid"}));
    q_gui_tree_destroy(&tree_);
    // The middle of r1, which would have reported node 1 had the tree still been there.
    click(50, 40);
    EXPECT_EQ(nodes_selected.size(), 1u);
}

}  // namespace
