/* Composite widgets built from basic ones in one window: a key-value table
 * (rows of key, value, description and an enabled flag, with draggable
 * column dividers and optional row tools) and a section list (titled
 * sections that collapse or expand groups of member widgets). The caller
 * owns each record; its widgets stay in the window after destroy, with
 * their callbacks cleared. */
#pragma once

#include "q_gui.h"

/* ---- key-value table --------------------------------------------------- */

#define Q_GUI_KVTABLE_MAX_ROWS 128

typedef void (*Q_GUI_KVTABLE_REMOVE_CB)(int slot, void *user);

typedef struct Q_GUI_KVTABLE_ROW {
    int key, value, desc, enabled, remove, move_up, move_down, duplicate;
    int active;
} Q_GUI_KVTABLE_ROW;

typedef struct Q_GUI_KVTABLE {
    Q_GUI_CTX *context;
    int window;
    Q_GUI_KVTABLE_ROW rows[Q_GUI_KVTABLE_MAX_ROWS];
    int slot_count;
    int active_count;
    float row_h;
    float margin;
    float header_h;
    float orig_w, orig_h;
    int key_label, value_label, desc_label, on_label;
    int add_button;
    Q_GUI_KVTABLE_REMOVE_CB on_remove;
    void *user;
    int show_value, show_desc, show_enabled;
    int row_tools;
    char *key_placeholder, *value_placeholder;
    float top;
    float ratios[3];
    int ratio_cols;
    int divider1, divider2;
} Q_GUI_KVTABLE;

/* A table in window_id laid out at once; NULL for a NULL context or when
 * memory runs out (logged). */
[[nodiscard]] Q_GUI_KVTABLE *q_gui_kvtable_create(Q_GUI_CTX *ctx, int window_id, float row_h, float margin,
                                                  Q_GUI_KVTABLE_REMOVE_CB on_remove, void *user);
/* Adds a row (NULL texts as empty) in the first free slot; the slot, or -1
 * for a NULL table or when all 128 slots are active. */
int q_gui_kvtable_add_row(Q_GUI_KVTABLE *t, const char *key, const char *value, const char *desc, int enabled);
/* Hides a row and frees its slot for reuse; a bad slot or NULL: nothing. */
void q_gui_kvtable_remove_row(Q_GUI_KVTABLE *t, int slot);
/* Removes every row; NULL: nothing. */
void q_gui_kvtable_clear(Q_GUI_KVTABLE *t);
/* Column switches, vertical offset, layout again; NULL: nothing. */
void q_gui_kvtable_set_columns(Q_GUI_KVTABLE *t, int show_value, int show_desc, int show_enabled);
void q_gui_kvtable_set_top(Q_GUI_KVTABLE *t, float top);
void q_gui_kvtable_relayout(Q_GUI_KVTABLE *t);
/* Shows or hides the move, duplicate and remove tool buttons; NULL: nothing. */
void q_gui_kvtable_set_row_tools(Q_GUI_KVTABLE *t, int flag);
/* Swaps a row with its previous (direction < 0) or next active row; the slot
 * that now holds it, or -1 (NULL, direction 0, inactive slot, no neighbour). */
int q_gui_kvtable_move_row(Q_GUI_KVTABLE *t, int slot, int direction);
/* Inserts a copy after the row; the copy's slot, or -1 (NULL, inactive slot,
 * table full). */
int q_gui_kvtable_duplicate_row(Q_GUI_KVTABLE *t, int slot);
/* Placeholders of the key and value fields (NULL for none); NULL table:
 * nothing. */
void q_gui_kvtable_set_placeholders(Q_GUI_KVTABLE *t, const char *key, const char *value);
/* Active rows, 0 for NULL. */
int q_gui_kvtable_count(const Q_GUI_KVTABLE *t);
/* Frees the record and clears *t; the widgets stay with their callbacks
 * cleared. NULL or *t NULL: nothing. */
void q_gui_kvtable_destroy(Q_GUI_KVTABLE **t);

/* ---- section list ------------------------------------------------------ */

#define Q_GUI_SECTIONLIST_MAX 16
#define Q_GUI_SECTION_MAX_MEMBERS 128

typedef void (*Q_GUI_SECTION_TOGGLE_CB)(int section, int collapsed, void *user);

typedef struct Q_GUI_SECTION {
    char name[64];
    int header;
    int members[Q_GUI_SECTION_MAX_MEMBERS];
    float offsets[Q_GUI_SECTION_MAX_MEMBERS];
    int member_hidden[Q_GUI_SECTION_MAX_MEMBERS];
    int member_count;
    int collapsed;
    float content_h;
} Q_GUI_SECTION;

typedef struct Q_GUI_SECTIONLIST {
    Q_GUI_CTX *context;
    int window;
    float x, y, width, header_h, spacing;
    Q_GUI_SECTION sections[Q_GUI_SECTIONLIST_MAX];
    int section_count;
    float first_inset;
    int order[Q_GUI_SECTIONLIST_MAX];
    int hidden[Q_GUI_SECTIONLIST_MAX];
    Q_GUI_SECTION_TOGGLE_CB on_toggle;
    void *user;
} Q_GUI_SECTIONLIST;

/* A list in window_id; NULL for a NULL context or when memory runs out
 * (logged). */
[[nodiscard]] Q_GUI_SECTIONLIST *q_gui_sectionlist_create(Q_GUI_CTX *ctx, int window_id, float x, float y, float width,
                                                          float header_h, float spacing,
                                                          Q_GUI_SECTION_TOGGLE_CB on_toggle, void *user);
/* A section with its header button; its index, or -1 (NULL list or name,
 * 16 sections already). */
int q_gui_sectionlist_add_section(Q_GUI_SECTIONLIST *sl, const char *name, float header_y, int collapsed);
/* Makes an existing widget a member, its offset taken from its current y; 0,
 * or -1 (bad arguments, unknown widget, full section: logged). */
int q_gui_sectionlist_add_widget(Q_GUI_SECTIONLIST *sl, int section, int widget_id);
/* Member offset and member hiding (hiding hides the widget at once); no
 * layout; unknown members: nothing. */
void q_gui_sectionlist_set_widget_offset(Q_GUI_SECTIONLIST *sl, int section, int widget_id, float offset);
void q_gui_sectionlist_set_widget_hidden(Q_GUI_SECTIONLIST *sl, int section, int widget_id, int flag);
/* Position and metrics (width, header_h only when > 0, spacing when >= 0),
 * first header inset (negative as 0); no layout. */
void q_gui_sectionlist_set_rect(Q_GUI_SECTIONLIST *sl, float x, float y, float width, float header_h, float spacing);
void q_gui_sectionlist_set_first_inset(Q_GUI_SECTIONLIST *sl, float inset);
/* Display order: the given indices first (bad or repeated ones skipped),
 * then the rest in index order; lays out. NULL indices: the index order. */
void q_gui_sectionlist_set_order(Q_GUI_SECTIONLIST *sl, const int *indices, int count);
/* Section index at a display position, -1 when out of range. */
int q_gui_sectionlist_get_order(const Q_GUI_SECTIONLIST *sl, int position);
/* Hidden and collapsed flags (set lays out; get is 0 for bad arguments). */
void q_gui_sectionlist_set_hidden(Q_GUI_SECTIONLIST *sl, int section, int flag);
void q_gui_sectionlist_set_collapsed(Q_GUI_SECTIONLIST *sl, int section, int flag);
int q_gui_sectionlist_is_hidden(const Q_GUI_SECTIONLIST *sl, int section);
int q_gui_sectionlist_is_collapsed(const Q_GUI_SECTIONLIST *sl, int section);
void q_gui_sectionlist_relayout(Q_GUI_SECTIONLIST *sl);
/* y below the last shown section, 0 for NULL. */
float q_gui_sectionlist_bottom(const Q_GUI_SECTIONLIST *sl);
int q_gui_sectionlist_count(const Q_GUI_SECTIONLIST *sl);
/* Frees the record and clears *sl; the headers stay with their callbacks
 * cleared. NULL or *sl NULL: nothing. */
void q_gui_sectionlist_destroy(Q_GUI_SECTIONLIST **sl);

/* ---- tab panel --------------------------------------------------------- */

#define Q_GUI_TAB_MAX 16

typedef void (*Q_GUI_TAB_CB)(int tab, void *user);

typedef struct Q_GUI_TAB_PANEL {
    Q_GUI_CTX *context;
    int window;
    int buttons[Q_GUI_TAB_MAX];
    int windows[Q_GUI_TAB_MAX];
    int count;
    int selected;
    float x, y;
    float tab_w, tab_h;
    Q_GUI_TAB_CB on_select;
    void *user;
} Q_GUI_TAB_PANEL;

/* A panel without tabs; NULL for a NULL context or when memory runs out
 * (logged). */
[[nodiscard]] Q_GUI_TAB_PANEL *q_gui_tab_create(Q_GUI_CTX *ctx, int window_id, float x, float y, float tab_w,
                                                float tab_h, Q_GUI_TAB_CB on_select, void *user);
/* A tab button; its index, or -1 (NULL panel or label, 16 tabs, no button). */
int q_gui_tab_add(Q_GUI_TAB_PANEL *p, const char *label);
/* Ties a window to a tab (-1 for none); bad arguments: nothing. */
void q_gui_tab_set_window(Q_GUI_TAB_PANEL *p, int index, int window_id);
/* Presses only that tab's button, opens its window and closes the other
 * tabs' windows; no callback; bad arguments: nothing. */
void q_gui_tab_select(Q_GUI_TAB_PANEL *p, int index);
int q_gui_tab_get_selected(const Q_GUI_TAB_PANEL *p);
/* Moves the tab row (sizes only when > 0); NULL: nothing. */
void q_gui_tab_set_rect(Q_GUI_TAB_PANEL *p, float x, float y, float tab_w, float tab_h);
/* Frees the record, clears *p and the buttons' callbacks. NULL: nothing. */
void q_gui_tab_destroy(Q_GUI_TAB_PANEL **p);

/* ---- tree -------------------------------------------------------------- */

#define Q_GUI_TREE_MAX_NODES 2048
#define Q_GUI_TREE_MAX_STATE 512
/* Separator of the labels in a node path. */
#define Q_GUI_TREE_PATH_SEP '\x1f'

typedef struct Q_GUI_TREE Q_GUI_TREE;
typedef void (*Q_GUI_TREE_SELECT_CB)(int node, void *user);
typedef void (*Q_GUI_TREE_EXPAND_CB)(int node, void *user, Q_GUI_TREE *tree);
typedef void (*Q_GUI_TREE_DROP_CB)(int dragged, int target, int position, void *user);

typedef struct Q_GUI_TREE_NODE {
    char label[128];
    int parent;
    int expanded;
    int depth;
    int has_children;
    void *user;
    int lazy;
    int requested;
} Q_GUI_TREE_NODE;

struct Q_GUI_TREE {
    Q_GUI_CTX *context;
    int listbox;
    int window;
    Q_GUI_TREE_NODE nodes[Q_GUI_TREE_MAX_NODES];
    int node_count;
    int rows[Q_GUI_TREE_MAX_NODES];
    int row_count;
    Q_GUI_TREE_SELECT_CB on_select;
    void *select_user;
    Q_GUI_TREE_EXPAND_CB on_expand;
    void *expand_user;
    Q_GUI_TREE_DROP_CB on_drop;
    void *drop_user;
    int drag_source, drag_press, drop_target;
    int drop_pos; /* 0 before, 1 onto, 2 after */
    int dragging;
    float press_x, press_y;
    int prev_down;
};

typedef struct Q_GUI_TREE_STATE {
    char *paths[Q_GUI_TREE_MAX_STATE];
    int count;
    char *selected;
    int first_row;
    float scroll;
} Q_GUI_TREE_STATE;

/* A tree shown in a new single-selection listbox; NULL for a NULL context,
 * when memory runs out (logged) or the listbox cannot be made. */
[[nodiscard]] Q_GUI_TREE *q_gui_tree_create(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h,
                                            Q_GUI_TREE_SELECT_CB on_select, void *user);
/* A node under parent (negative: a root); its index, or -1 (bad tree,
 * label or parent, 2048 nodes). */
int q_gui_tree_add(Q_GUI_TREE *t, const char *label, int parent, void *user);
/* Removes the node and its subtree; later indices shift down. */
void q_gui_tree_remove(Q_GUI_TREE *t, int node);
void q_gui_tree_clear(Q_GUI_TREE *t);
void q_gui_tree_set_label(Q_GUI_TREE *t, int node, const char *label);
/* Node of the selected row, -1 when none. */
int q_gui_tree_get_selected(Q_GUI_TREE *t);
/* Expands the ancestors, selects the node's row and scrolls to it. */
void q_gui_tree_select(Q_GUI_TREE *t, int node);
void q_gui_tree_expand(Q_GUI_TREE *t, int node);
void q_gui_tree_toggle(Q_GUI_TREE *t, int node);
/* First node with that user pointer, -1 when none. */
int q_gui_tree_find_user(Q_GUI_TREE *t, const void *user);
/* The labels from the root joined by Q_GUI_TREE_PATH_SEP; 0, or -1 when it
 * does not fit (buf emptied) or an argument is bad. */
int q_gui_tree_get_path(Q_GUI_TREE *t, int node, char *buf, size_t size);
/* First node with that path, -1 when none. */
int q_gui_tree_find_path(Q_GUI_TREE *t, const char *path);
void q_gui_tree_set_loader(Q_GUI_TREE *t, Q_GUI_TREE_EXPAND_CB on_expand, void *user);
void q_gui_tree_set_lazy(Q_GUI_TREE *t, int node, int flag);
void q_gui_tree_refresh(Q_GUI_TREE *t);
/* Snapshot of the expanded paths, selection and scroll into a state the
 * caller frees with q_gui_tree_free_state; 0, or -1 (NULL argument; also
 * when memory runs out, the state then empty). */
int q_gui_tree_save_state(Q_GUI_TREE *t, Q_GUI_TREE_STATE *state);
/* Expands the saved paths (calling loaders), selects and scrolls. */
void q_gui_tree_restore_state(Q_GUI_TREE *t, const Q_GUI_TREE_STATE *state);
void q_gui_tree_free_state(Q_GUI_TREE_STATE *state);
/* Drag and drop: the callback (resets the drag), the update after every
 * processed event, the indicator after the frame is drawn. */
void q_gui_tree_set_drop_callback(Q_GUI_TREE *t, Q_GUI_TREE_DROP_CB on_drop, void *user);
void q_gui_tree_update_drag(Q_GUI_TREE *t);
void q_gui_tree_draw_drop(Q_GUI_TREE *t);
/* Frees the record, clears *t and the listbox callback. NULL: nothing. */
void q_gui_tree_destroy(Q_GUI_TREE **t);
