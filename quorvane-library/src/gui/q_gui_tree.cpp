/* Tab panel and tree: composites that keep toggle buttons and tied windows,
 * or a listbox of hierarchy rows, in step with a caller-owned record. */
#include <allegro5/allegro_primitives.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "q_gui_composites.h"
#include "q_gui_internal.h"

namespace {

// Drives two composites built from ordinary widgets: a row of toggle buttons that opens and closes
// tied windows, and a tree shown as rows of a listbox. The composite's address is handed to its
// widgets as callback data, so a click comes back to the record, which updates its state and then
// tells the caller. Tree nodes sit in one array with parents ahead of their children; changes to
// that array go through rebuild, which refills the listbox and the row-to-node map. Saved states
// refer to nodes by label path, because removal renumbers them. Dragging is polled through calls
// that compare the mouse button with its previous state.
void clear_button_callback(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WIDGET *wg = id >= 0 ? q_gui_get_widget(ctx, id) : NULL;
    if (!wg || !wg->data) return;
    if (wg->type == Q_GUI_TYPE_BUTTON) {
        ((Q_GUI_BUTTON_DATA *)wg->data)->callback = NULL;
        ((Q_GUI_BUTTON_DATA *)wg->data)->user_data = NULL;
    } else if (wg->type == Q_GUI_TYPE_LISTBOX) {
        ((Q_GUI_LISTBOX_DATA *)wg->data)->callback = NULL;
        ((Q_GUI_LISTBOX_DATA *)wg->data)->user_data = NULL;
    }
}

/* ---- tab panel ---------------------------------------------------------- */

void on_tab_button(int id, void *user) {
    // The button reports its widget id, so the tab index is found by searching the panel.
    // Selection comes first, so on_select already sees the new tab and its window. A direct call
    // to q_gui_tab_select does not reach on_select.
    Q_GUI_TAB_PANEL *p = (Q_GUI_TAB_PANEL *)user;
    for (int i = 0; i < p->count; i++) {
        if (p->buttons[i] != id) continue;
        q_gui_tab_select(p, i);
        if (p->on_select) p->on_select(i, p->user);
        return;
    }
}

/* ---- tree --------------------------------------------------------------- */

bool valid(const Q_GUI_TREE *t, int node) { return t && node >= 0 && node < t->node_count; }

// A lazy node counts even while it has no children, so that it shows a marker and can be opened to
// ask the loader.
bool expandable(const Q_GUI_TREE_NODE &n) { return n.has_children || n.lazy; }

// The type test keeps the cast valid if the id now belongs to another kind of widget; callers
// handle NULL.
Q_GUI_LISTBOX_DATA *listbox_data(const Q_GUI_TREE *t) {
    Q_GUI_WIDGET *wg = q_gui_get_widget(t->context, t->listbox);
    return wg && wg->type == Q_GUI_TYPE_LISTBOX ? (Q_GUI_LISTBOX_DATA *)wg->data : NULL;
}

/* Children lists in node order: first child and next sibling of each node,
 * and the first root, so that a rebuild visits every node once. */
struct Links {
    // Both are indexed by node number, and -1 ends a list.
    std::vector<int> first, next;
    int root = -1;
};

// Siblings are handled by the loop and children by recursion, which gives depth-first order.
// Listbox items and entries of rows are added in step, so listbox row r shows node rows[r].
void add_rows(Q_GUI_TREE *t, const Links &k, int node) {
    for (; node >= 0; node = k.next[node]) {
        const Q_GUI_TREE_NODE &n = t->nodes[node];
        char item[256];
        // Two blanks per level, capped at 62 so that a deep node keeps room for its label: depth 3
        // gives 6 blanks, depth 31 and beyond give 62.
        int blanks = std::min(2 * n.depth, 62);
        // The expanded flag is tested first, so a lazy node that is open but still empty shows "v
        // " and not "> ".
        const char *marker = n.expanded ? "v " : expandable(n) ? "> " : "  ";
        snprintf(item, sizeof item, "%*s%s%s", blanks, "", marker, n.label);
        q_gui_listbox_add_item(t->context, t->listbox, item);
        if (t->row_count < Q_GUI_TREE_MAX_NODES) t->rows[t->row_count++] = node;
        /* A parent always precedes its children, so the depth is bounded by
         * the node count and there are no cycles. */
        if (n.expanded) add_rows(t, k, k.first[node]);
    }
}

// Refills the listbox from the node array. The selected node is looked up through the old rows, so
// it must be read before they are cleared, and node numbers must not have changed since the last
// rebuild.
void rebuild(Q_GUI_TREE *t) {
    int selected = q_gui_tree_get_selected(t);
    Q_GUI_LISTBOX_DATA *ld = listbox_data(t);
    int first = ld ? ld->scroll : 0;
    q_gui_listbox_clear(t->context, t->listbox);
    t->row_count = 0;
    Links k;
    k.first.assign(t->node_count, -1);
    k.next.assign(t->node_count, -1);
    // Remembering the last child makes each append a single step. With parents -1, 0, 0, -1 the
    // result is root 0, first[0] = 1, next[1] = 2 and next[0] = 3.
    std::vector<int> last(t->node_count + 1, -1); /* last child, [node_count] the last root */
    for (int i = 0; i < t->node_count; i++) {
        int p = t->nodes[i].parent >= 0 ? t->nodes[i].parent : t->node_count;
        if (last[p] >= 0)
            k.next[last[p]] = i;
        else if (p == t->node_count)
            k.root = i;
        else
            k.first[p] = i;
        last[p] = i;
    }
    // An empty tree passes -1 here, and no rows are added.
    add_rows(t, k, k.root);
    // A selected node that now lies under a collapsed parent has no row, so its selection is not
    // put back.
    for (int r = 0; r < t->row_count && selected >= 0; r++)
        if (t->rows[r] == selected) q_gui_listbox_set_selected(t->context, t->listbox, r, 1);
    if (first > 0) q_gui_listbox_set_scroll(t->context, t->listbox, first);
    t->context->dirty = 1;
}

/* 1 when the node is now expanded; may call the lazy loader. */
int expand_node(Q_GUI_TREE *t, int node) {
    // Updates the node but not the listbox, so the callers rebuild afterwards. Without the lazy
    // flag the node opens only if it has children.
    Q_GUI_TREE_NODE *n = &t->nodes[node];
    if (!n->lazy) return n->expanded = n->has_children ? 1 : 0;
    if (!n->requested && t->on_expand) {
        // Set before the call, so that expanding the same node from inside the loader does not ask
        // again.
        n->requested = 1;
        t->on_expand(node, t->expand_user, t);
        // The loader may add nodes through the tree passed to it, so the node is looked up again
        // before its children are tested.
        n = &t->nodes[node];
        if (n->has_children) return n->expanded = 1;
        // Nothing was loaded: dropping the flag turns the node into a plain leaf without a marker.
        n->lazy = 0;
        n->expanded = 0;
        return 0;
    }
    // Reached when the loader was asked earlier or none is set; the node opens with whatever
    // children it has.
    return n->expanded = 1;
}

void on_tree_row(int, int row, int selected, void *user) {
    Q_GUI_TREE *t = (Q_GUI_TREE *)user;
    // Deselection is ignored, and so is a row outside the current map.
    if (!selected || row < 0 || row >= t->row_count) return;
    // The node number is taken before the toggle, because the toggle rebuilds rows and the same
    // row may then stand for another node.
    int node = t->rows[row];
    if (expandable(t->nodes[node])) q_gui_tree_toggle(t, node);
    if (t->on_select) t->on_select(node, t->select_user);
}

// -1 means no node, and position 1 means onto a row. prev_down is left alone, so a button still
// held is not mistaken for a new press.
void reset_drag(Q_GUI_TREE *t) {
    t->drag_source = t->drag_press = t->drop_target = -1;
    t->drop_pos = 1;
    t->dragging = 0;
}

// Listbox geometry in the same coordinates as the mouse; usable is the width left beside a
// vertical scrollbar, and first is the top visible row.
struct ListGeom {
    float left, top, w, h, row_h, inset, usable;
    int first;
};

// Works out where rows lie, for both hit testing and drawing the drop mark. Returns false, with g
// unfilled, if the listbox or its window is gone.
bool list_geom(Q_GUI_TREE *t, ListGeom *g) {
    Q_GUI_CTX *c = t->context;
    Q_GUI_WIDGET *wg = q_gui_get_widget(c, t->listbox);
    Q_GUI_WINDOW *win = q_gui_get_window(c, t->window);
    Q_GUI_LISTBOX_DATA *ld = listbox_data(t);
    if (!wg || !win || !ld) return false;
    ALLEGRO_FONT *font = _widget_font(c, wg);
    float lh = font ? (float)al_get_font_line_height(font) : 0;
    // An item height larger than the font line wins; otherwise the line height plus padding is
    // used. With a line of 16 and padding of 4, a height of 24 stays 24, while 10 gives 20.
    g->row_h = ld->item_height > lh ? ld->item_height : lh + c->style.item_height_pad;
    // update_drag divides by this height, so zero, negative and NaN values are replaced.
    if (!(g->row_h > 0)) g->row_h = 20;
    g->left = win->x + wg->x;
    g->top = win->y + _window_titlebar(win) + wg->y;
    g->w = wg->w;
    g->h = wg->h;
    g->first = ld->scroll;
    g->usable = (float)ld->count * g->row_h > g->h ? g->w - c->style.scrollbar_size : g->w;
    g->inset = c->style.item_selection_inset;
    return true;
}

}  // namespace

/* ---- tab panel ---------------------------------------------------------- */

Q_GUI_TAB_PANEL *q_gui_tab_create(Q_GUI_CTX *ctx, int window_id, float x, float y, float tab_w, float tab_h,
                                  Q_GUI_TAB_CB on_select, void *user) {
    q_assert(ctx, return NULL);
    Q_GUI_TAB_PANEL *panel = NULL;
    q_calloc(panel, Q_GUI_TAB_PANEL, 1);
    if (!panel) return NULL;
    panel->context = ctx;
    panel->window = window_id;
    // Zero could be a real id, so unused slots need -1; set_window and tab_select take a negative
    // id as no window.
    for (int i = 0; i < Q_GUI_TAB_MAX; i++)
        panel->buttons[i] = panel->windows[i] = -1;
    panel->selected = -1;
    panel->x = x;
    panel->y = y;
    panel->tab_w = tab_w;
    panel->tab_h = tab_h;
    panel->on_select = on_select;
    panel->user = user;
    return panel;
}

// Places the new button to the right of the earlier ones: with x 10 and width 80, the third starts
// at 170. Returns the tab index, or -1 when the panel is full or the button cannot be made. The
// count grows after success, so a failed add leaves its slot free.
int q_gui_tab_add(Q_GUI_TAB_PANEL *p, const char *label) {
    if (!p || !label || p->count >= Q_GUI_TAB_MAX) return -1;
    int i = p->count;
    int id = q_gui_add_button(p->context, p->window, label, p->x + i * p->tab_w, p->y, p->tab_w, p->tab_h, 0,
                              on_tab_button, p);
    if (id < 0) return -1;
    q_gui_button_set_toggle(p->context, id, 1);
    q_gui_button_set_toggled(p->context, id, i == 0);
    p->buttons[i] = id;
    p->count++;
    // The first tab starts selected without calling on_select or opening a window.
    if (i == 0) p->selected = 0;
    return i;
}

// Only records the tie; the window is opened or closed at the next selection. A negative id
// removes the tie.
void q_gui_tab_set_window(Q_GUI_TAB_PANEL *p, int index, int window_id) {
    if (p && index >= 0 && index < p->count) p->windows[index] = window_id;
}

void q_gui_tab_select(Q_GUI_TAB_PANEL *p, int index) {
    if (!p || index < 0 || index >= p->count) return;
    for (int i = 0; i < p->count; i++) {
        // Sets the state of all the buttons, so exactly one ends up on, even if the click had
        // switched the chosen one off.
        q_gui_button_set_toggled(p->context, p->buttons[i], i == index);
        if (p->windows[i] < 0) continue;
        if (i == index)
            q_gui_open_window(p->context, p->windows[i]);
        else
            q_gui_close_window(p->context, p->windows[i]);
    }
    p->selected = index;
}

int q_gui_tab_get_selected(const Q_GUI_TAB_PANEL *p) { return p ? p->selected : -1; }

void q_gui_tab_set_rect(Q_GUI_TAB_PANEL *p, float x, float y, float tab_w, float tab_h) {
    if (!p) return;
    p->x = x;
    p->y = y;
    // A size of zero or less keeps the old one, so the panel can be moved without being resized.
    if (tab_w > 0) p->tab_w = tab_w;
    if (tab_h > 0) p->tab_h = tab_h;
    for (int i = 0; i < p->count; i++)
        q_gui_widget_set_rect(p->context, p->buttons[i], p->x + i * p->tab_w, p->y, p->tab_w, p->tab_h);
    p->context->dirty = 1;
}

void q_gui_tab_destroy(Q_GUI_TAB_PANEL **pp) {
    if (!pp || !*pp) return;
    // The buttons outlive the panel and hold its address, so they are detached before it is freed.
    // The context must still exist at this point.
    for (int i = 0; i < (*pp)->count; i++)
        clear_button_callback((*pp)->context, (*pp)->buttons[i]);
    free(*pp);
    *pp = NULL;
}

/* ---- tree --------------------------------------------------------------- */

Q_GUI_TREE *q_gui_tree_create(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h,
                              Q_GUI_TREE_SELECT_CB on_select, void *user) {
    q_assert(ctx, return NULL);
    Q_GUI_TREE *tree = NULL;
    q_calloc(tree, Q_GUI_TREE, 1);
    if (!tree) return NULL;
    tree->context = ctx;
    tree->window = window_id;
    tree->on_select = on_select;
    tree->select_user = user;
    // Zeroed memory would name node 0 as the drag source and target.
    reset_drag(tree);
    // The listbox keeps the tree's address for on_tree_row, so the tree must be released through
    // q_gui_tree_destroy.
    tree->listbox = q_gui_add_listbox(ctx, window_id, x, y, w, h, 1, on_tree_row, tree);
    if (tree->listbox < 0) {
        free(tree);
        return NULL;
    }
    return tree;
}

// Appends at the end of the array, which keeps parents ahead of their children. A negative parent
// makes a root; an index past the end is refused with -1. The returned index holds until a removal
// renumbers the nodes.
int q_gui_tree_add(Q_GUI_TREE *t, const char *label, int parent, void *user) {
    if (!t || !label || t->node_count >= Q_GUI_TREE_MAX_NODES) return -1;
    if (parent >= 0 && !valid(t, parent)) return -1;
    int i = t->node_count++;
    Q_GUI_TREE_NODE *n = &t->nodes[i];
    // The slot may still hold a node from before a removal or clear.
    memset(n, 0, sizeof *n);
    _gui_copy_text(n->label, sizeof n->label, label);
    n->parent = parent >= 0 ? parent : -1;
    n->depth = parent >= 0 ? t->nodes[parent].depth + 1 : 0;
    n->user = user;
    if (parent >= 0) t->nodes[parent].has_children = 1;
    rebuild(t);
    return i;
}

// Removes the node with its whole subtree and closes the gaps, so later nodes get lower numbers
// and indices held by the caller must be looked up again. With parents -1, 0, 1, 0, -1, removing
// node 1 also drops 2; node 3 becomes 1 and 4 becomes 2.
void q_gui_tree_remove(Q_GUI_TREE *t, int node) {
    if (!valid(t, node)) return;
    std::vector<char> marked(t->node_count, 0);
    marked[node] = 1;
    // Repeats until a pass marks nothing new, which carries the mark down to the deepest
    // descendant.
    for (bool changed = true; changed;) {
        changed = false;
        for (int i = 0; i < t->node_count; i++)
            if (!marked[i] && t->nodes[i].parent >= 0 && marked[t->nodes[i].parent]) marked[i] = changed = true;
    }
    std::vector<int> renum(t->node_count, -1);
    int k = 0;
    for (int i = 0; i < t->node_count; i++) {
        if (marked[i]) continue;
        renum[i] = k;
        // Moving down in order means k never passes i, so no unread node is overwritten, and
        // parents stay ahead of children.
        if (k != i) t->nodes[k] = t->nodes[i];
        k++;
    }
    t->node_count = k;
    for (int i = 0; i < k; i++) {
        Q_GUI_TREE_NODE &n = t->nodes[i];
        // A surviving node's parent also survived, since children of marked nodes were marked, so
        // the new number is valid.
        if (n.parent >= 0) n.parent = renum[n.parent];
        n.has_children = 0;
    }
    for (int i = 0; i < k; i++)
        if (t->nodes[i].parent >= 0) t->nodes[t->nodes[i].parent].has_children = 1;
    /* The selected row's node index changed: select by the new number. */
    int sel_row = q_gui_listbox_get_selected(t->context, t->listbox);
    // The rows have not been rebuilt yet, so this is still the old numbering.
    int sel = sel_row >= 0 && sel_row < t->row_count ? t->rows[sel_row] : -1;
    if (sel >= 0) {
        int now = (size_t)sel < renum.size() ? renum[sel] : -1;
        // Cleared first, because rebuild would otherwise carry the old number over to a different
        // node.
        q_gui_listbox_set_selected(t->context, t->listbox, sel_row, 0);
        rebuild(t);
        for (int r = 0; r < t->row_count && now >= 0; r++)
            if (t->rows[r] == now) q_gui_listbox_set_selected(t->context, t->listbox, r, 1);
        return;
    }
    rebuild(t);
}

void q_gui_tree_clear(Q_GUI_TREE *t) {
    if (!t) return;
    t->node_count = 0;
    t->row_count = 0;
    q_gui_listbox_clear(t->context, t->listbox);
    t->context->dirty = 1;
}

// The row text is composed in add_rows, so the listbox must be refilled. The label is also part of
// the paths of this node and its descendants.
void q_gui_tree_set_label(Q_GUI_TREE *t, int node, const char *label) {
    if (!valid(t, node) || !label) return;
    _gui_copy_text(t->nodes[node].label, sizeof t->nodes[node].label, label);
    rebuild(t);
}

int q_gui_tree_get_selected(Q_GUI_TREE *t) {
    if (!t) return -1;
    int r = q_gui_listbox_get_selected(t->context, t->listbox);
    return r >= 0 && r < t->row_count ? t->rows[r] : -1;
}

void q_gui_tree_select(Q_GUI_TREE *t, int node) {
    if (!valid(t, node)) return;
    // Opens the ancestors directly, without the loader, since they already have a child. The node
    // itself stays as it was, and the guard bounds the walk.
    for (int p = t->nodes[node].parent, guard = 0; p >= 0 && guard < Q_GUI_TREE_MAX_NODES; p = t->nodes[p].parent)
        t->nodes[p].expanded = 1, guard++;
    // A hidden node gets its row only from this rebuild, so the search has to come after it.
    rebuild(t);
    for (int r = 0; r < t->row_count; r++) {
        if (t->rows[r] != node) continue;
        int cur = q_gui_listbox_get_selected(t->context, t->listbox);
        if (cur >= 0) q_gui_listbox_set_selected(t->context, t->listbox, cur, 0);
        q_gui_listbox_set_selected(t->context, t->listbox, r, 1);
        q_gui_listbox_set_scroll(t->context, t->listbox, r);
        break;
    }
}

void q_gui_tree_expand(Q_GUI_TREE *t, int node) {
    if (!valid(t, node) || t->nodes[node].expanded) return;
    if (expand_node(t, node)) rebuild(t);
}

void q_gui_tree_toggle(Q_GUI_TREE *t, int node) {
    if (!valid(t, node) || !expandable(t->nodes[node])) return;
    // Closing leaves the descendants' flags alone, so reopening shows the subtree as it was. The
    // rebuild also covers a loader that found nothing, where the marker goes away.
    if (t->nodes[node].expanded)
        t->nodes[node].expanded = 0;
    else
        expand_node(t, node);
    rebuild(t);
}

// Compares addresses, not contents, and returns the lowest matching index; NULL finds the first
// node added without user data.
int q_gui_tree_find_user(Q_GUI_TREE *t, const void *user) {
    for (int i = 0; t && i < t->node_count; i++)
        if (t->nodes[i].user == user) return i;
    return -1;
}

int q_gui_tree_get_path(Q_GUI_TREE *t, int node, char *buf, size_t size) {
    if (!valid(t, node) || !buf || size == 0) return -1;
    std::vector<int> chain;
    for (int n = node; n >= 0 && chain.size() <= (size_t)Q_GUI_TREE_MAX_NODES; n = t->nodes[n].parent)
        chain.push_back(n);
    std::string path;
    // The chain runs from node to root, so it is read backwards. With three labels i takes 2, 1,
    // 0, and a separator follows the first two.
    for (size_t i = chain.size(); i-- > 0;) {
        path += t->nodes[chain[i]].label;
        if (i > 0) path += Q_GUI_TREE_PATH_SEP;
    }
    // Emptied before the size test, so a buffer that is too small yields an empty string and -1,
    // not a cut path. The size must include the terminator.
    buf[0] = '\0';
    if (path.size() + 1 > size) return -1;
    memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

int q_gui_tree_find_path(Q_GUI_TREE *t, const char *path) {
    // Builds and compares the path of one node after another; if siblings share a label, the
    // lowest index wins.
    if (!t || !path) return -1;
    /* A path holds at most 2048 labels of 127 bytes and their separators. */
    std::string buf(Q_GUI_TREE_MAX_NODES * 128, '\0');
    for (int i = 0; i < t->node_count; i++)
        if (q_gui_tree_get_path(t, i, buf.data(), buf.size()) == 0 && strcmp(buf.c_str(), path) == 0) return i;
    return -1;
}

void q_gui_tree_set_loader(Q_GUI_TREE *t, Q_GUI_TREE_EXPAND_CB on_expand, void *user) {
    if (!t) return;
    // Nodes whose children were already requested are not asked about again by a new loader.
    t->on_expand = on_expand;
    t->expand_user = user;
}

void q_gui_tree_set_lazy(Q_GUI_TREE *t, int node, int flag) {
    if (!valid(t, node)) return;
    t->nodes[node].lazy = flag ? 1 : 0;
    rebuild(t);
}

void q_gui_tree_refresh(Q_GUI_TREE *t) {
    if (t) rebuild(t);
}

int q_gui_tree_save_state(Q_GUI_TREE *t, Q_GUI_TREE_STATE *state) {
    if (!t || !state) return -1;
    // Overwrites old pointers without freeing them, so a filled state must go through
    // q_gui_tree_free_state first.
    memset(state, 0, sizeof *state);
    std::string buf(Q_GUI_TREE_MAX_NODES * 128, '\0');
    // Open nodes beyond the capacity of the state are left out. Parents come first in the array,
    // so an open ancestor is saved before its descendants.
    for (int i = 0; i < t->node_count && state->count < Q_GUI_TREE_MAX_STATE; i++) {
        if (!t->nodes[i].expanded || q_gui_tree_get_path(t, i, buf.data(), buf.size()) != 0) continue;
        char *p = strdup(buf.c_str());
        if (!p) {
            q_gui_tree_free_state(state);
            return -1;
        }
        state->paths[state->count++] = p;
    }
    int sel = q_gui_tree_get_selected(t);
    if (sel >= 0 && q_gui_tree_get_path(t, sel, buf.data(), buf.size()) == 0) {
        state->selected = strdup(buf.c_str());
        if (!state->selected) {
            q_gui_tree_free_state(state);
            return -1;
        }
    }
    Q_GUI_LISTBOX_DATA *ld = listbox_data(t);
    state->first_row = ld ? ld->scroll : 0;
    state->scroll = ld ? ld->scroll_x : 0;
    return 0;
}

void q_gui_tree_restore_state(Q_GUI_TREE *t, const Q_GUI_TREE_STATE *state) {
    if (!t || !state) return;
    std::string buf(Q_GUI_TREE_MAX_NODES * 128, '\0');
    int count = std::clamp(state->count, 0, Q_GUI_TREE_MAX_STATE);
    // Opening a lazy node can add children that are also in the saved list, so passes repeat until
    // none opens another node. Nodes already open are not closed.
    for (bool expanded = true; expanded;) {
        expanded = false;
        for (int i = 0; i < t->node_count; i++) {
            if (t->nodes[i].expanded || q_gui_tree_get_path(t, i, buf.data(), buf.size()) != 0) continue;
            for (int k = 0; k < count; k++)
                if (state->paths[k] && strcmp(state->paths[k], buf.c_str()) == 0) {
                    if (expand_node(t, i)) expanded = true;
                    break;
                }
        }
    }
    rebuild(t);
    int sel = state->selected ? q_gui_tree_find_path(t, state->selected) : -1;
    if (sel >= 0) q_gui_tree_select(t, sel);
    // Comes after the selection, because q_gui_tree_select sets its own scroll position.
    q_gui_listbox_set_scroll(t->context, t->listbox, std::max(0, state->first_row));
    q_gui_listbox_set_scroll_x(t->context, t->listbox, state->scroll > 0 ? state->scroll : 0);
    t->context->dirty = 1;
}

void q_gui_tree_free_state(Q_GUI_TREE_STATE *state) {
    if (!state) return;
    // Walks the full array, not count, so the state must have been zeroed or saved before.
    // Pointers are reset, which makes a second call harmless.
    for (int i = 0; i < Q_GUI_TREE_MAX_STATE; i++) {
        free(state->paths[i]);
        state->paths[i] = NULL;
    }
    free(state->selected);
    state->selected = NULL;
    state->count = 0;
}

void q_gui_tree_set_drop_callback(Q_GUI_TREE *t, Q_GUI_TREE_DROP_CB on_drop, void *user) {
    if (!t) return;
    t->on_drop = on_drop;
    t->drop_user = user;
    // Abandons a gesture begun under the previous callback; a NULL callback turns dragging off.
    reset_drag(t);
}

// Advances the gesture by one poll: press, move past a threshold, release. It reports the drop but
// does not move nodes; that is left to the callback.
void q_gui_tree_update_drag(Q_GUI_TREE *t) {
    if (!t || !t->on_drop) return;
    ListGeom g;
    if (!list_geom(t, &g)) return;
    Q_GUI_CTX *c = t->context;
    float mx = (float)c->mouse_x, my = (float)c->mouse_y;
    int over = -1, pos = 1;
    if (mx >= g.left && mx < g.left + g.w && my >= g.top && my < g.top + g.h) {
        // With top 100, row height 20 and first row 5, a mouse y of 150 gives row 7. The remainder
        // of 10 lies between 8 and 12, so the position is 1.
        int row = (int)((my - g.top) / g.row_h) + g.first;
        if (row >= 0 && row < t->row_count) {
            over = t->rows[row];
            float r = (my - g.top) - (float)(row - g.first) * g.row_h;
            // The upper 40 percent means before the row, the lower 40 percent after it, and the
            // middle onto it.
            pos = r < 0.4f * g.row_h ? 0 : r > 0.6f * g.row_h ? 2 : 1;
        }
    }
    int down = c->mouse_down ? 1 : 0;
    if (down && !t->prev_down) {
        if (over >= 0) {
            t->drag_press = over;
            t->press_x = mx;
            t->press_y = my;
            t->dragging = 0;
        } else {
            // A press off the rows leaves drag_press at -1, so moving onto a row with the button
            // held starts no drag.
            reset_drag(t);
        }
    } else if (down && t->drag_press >= 0) {
        if (t->dragging) {
            t->drop_target = over;
            t->drop_pos = over >= 0 ? pos : 1;
        } else {
            float dx = mx - t->press_x, dy = my - t->press_y;
            // Compares squared distance with 4 pixels squared: a move of 3 and 3 gives 18 and
            // starts the drag, 3 and 2 gives 13 and remains a click.
            if (dx * dx + dy * dy >= 16) {
                t->dragging = 1;
                t->drag_source = t->drag_press;
                t->drop_target = over;
                t->drop_pos = over >= 0 ? pos : 1;
            }
        }
    } else if (!down && t->prev_down) {
        // Uses the target from the last poll with the button down. Releasing off the rows or on
        // the source itself drops nothing.
        if (t->dragging && t->drag_source >= 0 && t->drop_target >= 0 && t->drag_source != t->drop_target)
            t->on_drop(t->drag_source, t->drop_target, t->drop_pos, t->drop_user);
        reset_drag(t);
    }
    t->prev_down = down;
}

void q_gui_tree_draw_drop(Q_GUI_TREE *t) {
    if (!t || !t->dragging || t->drop_target < 0) return;
    ListGeom g;
    if (!list_geom(t, &g)) return;
    int row = -1;
    for (int r = 0; r < t->row_count; r++)
        if (t->rows[r] == t->drop_target) row = r;
    // Covers both a target scrolled off above and one without a row, where row is still -1.
    if (row < g.first) return;
    float top = g.top + (float)(row - g.first) * g.row_h, bottom = top + g.row_h;
    if (bottom > g.top + g.h) return;
    Q_GUI_WIDGET *wg = q_gui_get_widget(t->context, t->listbox);
    ALLEGRO_COLOR col = wg ? wg->theme.border_active : t->context->theme.border_active;
    float l = g.left + g.inset, r = g.left + g.usable - g.inset;
    // A box marks a drop onto the row; a line on its top or bottom edge marks a drop before or
    // after it.
    if (t->drop_pos == 1)
        al_draw_rectangle(l + 1, top + 1, r - 1, bottom - 1, col, 2);
    else
        al_draw_line(l, t->drop_pos == 0 ? top : bottom, r, t->drop_pos == 0 ? top : bottom, col, 2);
}

void q_gui_tree_destroy(Q_GUI_TREE **tp) {
    if (!tp || !*tp) return;
    // The listbox stays in its window and would otherwise call on_tree_row with a freed tree.
    clear_button_callback((*tp)->context, (*tp)->listbox);
    free(*tp);
    *tp = NULL;
}
