#include "groupinfo.h"

#include <allegro5/allegro_primitives.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "attachments.h"
#include "contact.h"
#include "conv_actions.h"
#include "draw_kit.h"
#include "instance_list.h"
#include "instance_records.h"
#include "permissions.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "role_sync.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "text_rules.h"
#include "theme.h"
#include "wire_kinds.h"

namespace {

constexpr char kDefaultTitle[] = "Group members";
constexpr char kRenamePlaceholder[] = "rename this conversation";
constexpr char kRetentionNote[] = "Applies to the server and this device; other members' devices may keep copies.";
constexpr char kNoMembers[] = "No member list yet — it arrives on the next sync.";
constexpr char kDeleteQuestion[] = "Delete this conversation for everyone? Cannot be undone.";
constexpr char kRemovalKept[] = "The server kept the member: the removal did not go through.";
constexpr char kLeaveExplanation[] = "Your copy of its history is removed.";
constexpr char kStepDownExplanation[] = "You become a member. Another admin can make you admin again.";
constexpr char kRemoveExplanation[] = "They stop receiving its messages; what they already have stays with them.";
constexpr char kThisGroup[] = "this group";
constexpr char kRemovedMembers[] = "Its members when you were removed:";
constexpr char kDeleteHereExplanation[] =
    "You are no longer a member: its history on this device goes, and nothing "
    "is sent.";

struct retention_choice {
    const char *label;
    uint32_t days;
};
constexpr retention_choice kRetention[GROUPINFO_RETENTION_CHOICES] = {
    {"Forever", 0}, {"7d", 7}, {"30d", 30}, {"90d", 90}, {"1y", 365},
};

/* Sizes of the formatted texts (bytes, the terminator included). */
constexpr size_t kCountSize = 96;
constexpr size_t kCategorySize = 71;
constexpr size_t kRetentionSize = 64;
constexpr size_t kAutojoinSize = 80;
constexpr size_t kTagsSize = 64;
constexpr size_t kRowNameSize = KC_PERSON_NAME_SIZE + kTagsSize;
/* The instance action that allows setting a channel's category. */
constexpr int kManageChannel = 2;

/* Formats into out (size bytes) cut on a character: snprintf alone would
 * cut inside one. */
[[gnu::format(printf, 3, 4)]] void format_cut(char *out, size_t size, const char *format, ...) {
    if (!out || size == 0) return;
    char full[256];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(full, sizeof full, format, ap);
    va_end(ap);
    const size_t len = n < 0 ? 0 : std::min<size_t>((size_t)n, sizeof full - 1);
    const size_t keep = q_utf8_cut(full, len, size - 1);
    memcpy(out, full, keep);
    out[keep] = 0;
}

void hit_add(app_ctx *app, const char *label, int member, float x, float y, float w, float h) {
    if (groupinfo_of(app)->groupinfo_hit_count >= GROUPINFO_HITS_MAX) return;
    groupinfo_hit &hit = groupinfo_of(app)->groupinfo_hits[groupinfo_of(app)->groupinfo_hit_count++];
    screen_copy_cut(hit.label, sizeof hit.label, label);
    hit.member = member;
    hit.rect[0] = x;
    hit.rect[1] = y;
    hit.rect[2] = w;
    hit.rect[3] = h;
}

/* The accent of a destructive button (deleting, removing, leaving): the
 * frame's danger kind. */
constexpr int kDanger = 2;

/* A button at a fixed place, secondary, primary when accent is 1, danger
 * for kDanger: 1 when it took the click (used up). */
int button_at(app_ctx *app, const char *label, int member, float x, float y, float w, float h, int accent) {
    hit_add(app, label, member, x, y, w, h);
    const int kind = accent == kDanger ? UI_BUTTON_DANGER : accent ? UI_BUTTON_PRIMARY : UI_BUTTON_SECONDARY;
    if (!ui_button_kind(app->fonts.font, x, y, w, h, label, &app->ui_mouse, kind)) return 0;
    app->ui_mouse.clicked = 0;
    return 1;
}

/* Home after the conversation was left or deleted: what this screen last
 * said (a member added, a rename) is about a conversation the user no
 * longer has, and is not carried to the home screen. */
void gone_home(app_ctx *app) {
    status_set(app, STATUS_INFO, nullptr);
    app->screen = SCREEN_ROSTER;
}

/* A member row's button: "Remove…" takes the member out, a danger button. */
int row_accent(const char *label) { return strcmp(label, GROUPINFO_REMOVE) == 0 ? kDanger : 0; }

/* The answers of the two questions: data is the conversation, then (for a
 * removal) the member, as they were when asked. */
constexpr size_t kAskConv = 0, kAskUser = 16, kAskSize = 32;

void remove_answer(app_ctx *app, const uint8_t *data) {
    member_remove(app, data + kAskConv, data + kAskUser, REMOVE_KEEP);
}

void step_down_answer(app_ctx *app, const uint8_t *data) {
    if (kestrune_client_set_member_level(app->client, data + kAskConv, app->own_user_id.b, ROLE_MEMBER) != 0)
        status_not_connected(app, 1);
}

void leave_answer(app_ctx *app, const uint8_t *data) {
    /* Home only once the leave was queued. */
    if (kestrune_client_leave_conv(app->client, data + kAskConv) != 0) {
        status_not_connected(app, 1);
        return;
    }
    app->conv_open = 0;
    groupinfo_of(app)->groupinfo_confirm_delete = 0;
    gone_home(app);
}

/* Asks before leaving (user NULL) or removing user, in the window's one
 * question, naming the group by its title and the member as every screen
 * names them. The only admin leaving is told who takes over. */
void ask(app_ctx *app, const user_id *user, const char *title) {
    const char *group = title && title[0] ? title : kThisGroup;
    char question[APP_QUESTION_TEXT_SIZE];
    uint8_t data[kAskSize] = {};
    app->open_conv.to(data + kAskConv);
    if (!user) {
        format_cut(question, sizeof question, "Leave %s?", group);
        char explanation[APP_QUESTION_TEXT_SIZE];
        groupinfo_leave_explanation(app, explanation, sizeof explanation);
        app_ask(app, question, explanation, nullptr, "Leave", UI_BUTTON_DANGER, SCREEN_GROUPINFO, leave_answer, data,
                sizeof data);
        return;
    }
    char name[KC_PERSON_NAME_SIZE];
    (void)kestrune_client_user_name(app->client, *user, &app->open_conv, name, sizeof name);
    format_cut(question, sizeof question, "Remove %s from %s?", name, group);
    user->to(data + kAskUser);
    app_ask(app, question, kRemoveExplanation, nullptr, "Remove", UI_BUTTON_DANGER, SCREEN_GROUPINFO, remove_answer,
            data, sizeof data);
}

uint32_t conv_admins(app_ctx *app);

void delete_here_answer(app_ctx *app, const uint8_t *data) {
    if (kestrune_client_clear_conv_history(app->client, data + kAskConv) != 0) {
        status_notice(app, STATUS_ERROR, "The conversation could not be deleted here.");
        return;
    }
    if (app->conv_open && app->open_conv.is(data + kAskConv)) app->conv_open = 0;
    gone_home(app);
}

/* Asks the user removed from the group before deleting its copy here. */
void ask_delete_here(app_ctx *app, const char *title) {
    char question[APP_QUESTION_TEXT_SIZE];
    format_cut(question, sizeof question, "Delete %s from this device?", title && title[0] ? title : kThisGroup);
    uint8_t data[kAskSize] = {};
    app->open_conv.to(data + kAskConv);
    app_ask(app, question, kDeleteHereExplanation, nullptr, "Delete", UI_BUTTON_DANGER, SCREEN_GROUPINFO,
            delete_here_answer, data, sizeof data);
}

/* Asks the admin before stepping down; refused at once, saying why, when
 * the group would be left without an admin. */
void ask_step_down(app_ctx *app, const char *title) {
    if (conv_admins(app) <= 1) {
        status_notice(app, STATUS_ERROR, groupinfo_role_refused_text(KC_ROLE_REFUSED_LAST_ADMIN));
        return;
    }
    char question[APP_QUESTION_TEXT_SIZE];
    format_cut(question, sizeof question, "Step down as admin of %s?", title && title[0] ? title : kThisGroup);
    uint8_t data[kAskSize] = {};
    app->open_conv.to(data + kAskConv);
    app_ask(app, question, kStepDownExplanation, nullptr, GROUPINFO_STEP_DOWN, UI_BUTTON_DANGER, SCREEN_GROUPINFO,
            step_down_answer, data, sizeof data);
}

/* The frame's metrics for the window as it is now. */
ui_frame_metrics frame_of(const app_ctx *app) {
    return ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
}

/* The frame's button width (label plus padding, never below its minimum),
 * at most max_width. */
float button_width(const app_ctx *app, const char *label, float max_width) {
    const ui_frame_metrics m = frame_of(app);
    return std::min(ui_button_width(&m, label), max_width);
}

void field(app_ctx *app, const char *hit, text_line *line, text_line *other, float x, float y, float w, float h,
           const char *placeholder);

/* A paragraph of the column in slot's colour, wrapped, never cut. */
void column_text(ui_column *col, unsigned slot, const char *text) { (void)ui_column_draw_text(col, slot, text); }

/* A row of buttons of the column (the frame's widths, wrapping when
 * narrow), each recorded for member -1; kinds[i] is its UI_BUTTON_* kind.
 * Returns the index clicked (the click used up) or -1. */
int column_buttons(app_ctx *app, ui_column *col, const char *const *labels, const int *kinds, int count) {
    ui_rect r[8];
    count = std::min(count, 8);
    if (ui_column_buttons(col, labels, count, 0, r) <= 0) return -1;
    int clicked = -1;
    for (int i = 0; i < count; i++) {
        const int accent = kinds[i] == UI_BUTTON_DANGER ? 2 : kinds[i] == UI_BUTTON_PRIMARY ? 1 : 0;
        if (button_at(app, labels[i], -1, r[i].x, r[i].y, r[i].w, r[i].h, accent) && clicked < 0) clicked = i;
    }
    return clicked;
}

/* A field across the column with its action button at the right, one
 * button gap apart: 1 when the button took the click. */
int field_row(app_ctx *app, ui_column *col, const char *hit, text_line *line, text_line *other, const char *placeholder,
              const char *action) {
    const ui_rect r = ui_column_take(col, col->m.button_h);
    const float bw = button_width(app, action, r.w);
    field(app, hit, line, other, r.x, r.y, r.w - bw - col->m.button_gap, r.h, placeholder);
    return button_at(app, action, -1, r.x + r.w - bw, r.y, bw, r.h, 1);
}

/* A click into a field's box focuses it and takes the focus from the
 * other one. */
void field(app_ctx *app, const char *hit, text_line *line, text_line *other, float x, float y, float w, float h,
           const char *placeholder) {
    hit_add(app, hit, -1, x, y, w, h);
    /* A field of the keyboard's order, named by its hint. */
    (void)ui_focus_stop(&app->focus, placeholder, x, y, w, h, UI_STOP_FIELD, 0, -1);
    ui_focus_bind(&app->focus, ui_focus_key_of(placeholder, 0), &line->focused, &line->focus_seen);
    if (line->focused) other->focused = 0;
    text_line_draw(line, app->fonts.font, x, y, w, h, app_clock(), placeholder);
    if (app->ui_mouse.clicked && point_in_rect(x, y, w, h, app->ui_mouse.x, app->ui_mouse.y)) {
        line->focused = 1;
        other->focused = 0;
        app->ui_mouse.clicked = 0;
    }
}

void groupinfo_build(app_ctx *app) {
    const int win = screen_window_add(app, SCREEN_GROUPINFO, "groupinfo");
    if (win < 0) return;
    ui_header h;
    (void)ui_header_build(&h, app->gui, win, groupinfo_back_cb, nullptr, 0, app);
    groupinfo_of(app)->groupinfo_back_button = h.back;
    groupinfo_of(app)->groupinfo_title_label = h.title;
    groupinfo_layout(app);
}

/* The header of the frame from the record's ids. */
ui_header header_of(const app_ctx *app) {
    ui_header h{};
    h.window = app->screen_window[SCREEN_GROUPINFO];
    h.back = groupinfo_of(app)->groupinfo_back_button;
    h.title = groupinfo_of(app)->groupinfo_title_label;
    for (int &id : h.actions)
        id = -1;
    return h;
}

/* The title: the shared title cut on a character, else the default; the
 * header shows it (shortened with "…" when the window is too narrow). */
void set_title(app_ctx *app, char title[CONV_NAME_MAX + 1]) {
    title[0] = 0;
    if (kestrune_client_conv_group_title(app->client, app->open_conv.b, title, CONV_NAME_MAX + 1) != 1) title[0] = 0;
    title[q_utf8_cut(title, strnlen(title, CONV_NAME_MAX), std::min<size_t>(CONV_NAME_MAX, GROUPINFO_TITLE_MAX))] = 0;
    if (!app->gui || app->screen_window[SCREEN_GROUPINFO] < 0) return;
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    const ui_header h = header_of(app);
    (void)ui_header_place(&h, app->gui, &m, title[0] ? title : kDefaultTitle);
}

/* A flow's button recorded for member row member (-1: none). */
int flow_button(app_ctx *app, groupinfo_flow *flow, const char *label, int accent, int member) {
    const float w = std::min(button_width(app, label, flow->width), flow->width);
    if (flow->x > flow->left && flow->x + w > flow->left + flow->width) {
        flow->y += flow->height + flow->gap;
        flow->x = flow->left;
    }
    const float x = flow->x;
    flow->x += w + flow->gap;
    return button_at(app, label, member, x, flow->y, w, flow->height, accent);
}

/* A flow of the column's buttons from its cursor, across its width. */
groupinfo_flow column_flow(const ui_column *col) {
    return groupinfo_flow{col->x, col->w, col->x, col->y, col->m.button_h, col->m.button_gap};
}

/* The column's cursor below a flow's last line. */
void column_after_flow(ui_column *col, const groupinfo_flow &flow) { col->y = flow.y + flow.height + col->m.spacing; }

/* "Approve": a join request carries no devices, and a member added
 * without them could not read the group; the user is looked up by id and
 * the module's take hook approves with the answer. */
void approve(app_ctx *app, const user_id &user) {
    if (lookup_busy(app)) {
        status_notice(app, STATUS_INFO, LOOKUP_BUSY_TEXT);
        return;
    }
    if (kestrune_client_lookup_user_by_id(app->client, user.b) != 0) {
        status_not_connected(app, 1);
        return;
    }
    groupinfo_of(app)->groupinfo_approve_user = user;
    groupinfo_of(app)->groupinfo_pending_conv = app->open_conv;
    groupinfo_of(app)->groupinfo_pending_user[0] = 0;
    groupinfo_of(app)->groupinfo_approving = 1;
    groupinfo_of(app)->groupinfo_lookup_request = kestrune_client_last_request(app->client);
}

/* The request id of a question just posted with result rc. */
uint64_t posted(app_ctx *app, int rc) {
    const uint64_t id = rc == 0 ? kestrune_client_last_request(app->client) : 0;
    return id ? id : GROUPINFO_REQUEST_REFUSED;
}

void draw_join_requests(app_ctx *app, ui_column *col) {
    groupinfo_state *g = groupinfo_of(app);
    /* The list taken last stays shown until the new one comes (asked again
     * after the server said the members changed). */
    if (!g->groupinfo_requests_request)
        g->groupinfo_requests_request = posted(app, kestrune_client_request_members(app->client, app->open_conv.b));
    const uint64_t count = std::min<uint64_t>(groupinfo_of(app)->groupinfo_request_count, GROUPINFO_REQUESTS_MAX);
    if (count == 0) return;
    column_text(col, theme_slot::text_muted, "Pending join requests");
    const float approve_w = button_width(app, "Approve", col->w), deny_w = button_width(app, "Deny", col->w);
    for (uint64_t i = 0; i < count; i++) {
        const kestrune_member_entry &e = groupinfo_of(app)->groupinfo_requests[i];
        const ui_rect r = ui_column_take(col, col->m.button_h);
        char name[GROUPINFO_REQUEST_TEXT_SIZE];
        groupinfo_request_text(app, i, name, sizeof name);
        (void)ui_frame_draw_text(&col->m, ui_rect{r.x - UI_FRAME_LABEL_PAD, r.y, r.w, r.h}, theme_slot::text, name);
        const float ax = r.x + r.w - approve_w;
        bool acted = false;
        if (button_at(app, "Approve", (int)i, ax, r.y, approve_w, r.h, 1)) {
            approve(app, e.user_id);
            acted = true;
        } else if (button_at(app, "Deny", (int)i, ax - col->m.button_gap - deny_w, r.y, deny_w, r.h, 0)) {
            (void)kestrune_client_deny_join_request(app->client, app->open_conv.b, e.user_id.b);
            acted = true;
        }
        if (acted) {
            /* Asked again on the next frame; the entries copied are done. */
            groupinfo_of(app)->groupinfo_requests_request = 0;
            groupinfo_of(app)->groupinfo_request_count = 0;
            break;
        }
    }
}

/* The channel's category and default flag, for those who may manage its
 * instance. */
void draw_channel_settings(app_ctx *app, ui_column *col) {
    uint64_t count = 0;
    const instance_descriptor *instances = sidebar_instances(app, &count);
    if (!instances) return;
    const int64_t at = instance_of_conv(instances, (size_t)count, app->open_conv.b);
    if (at < 0) return;
    const instance_descriptor &inst = instances[at];
    if (!perm_can_manage(kManageChannel, inst.role, app->own_role)) return;
    int k = -1;
    for (int i = 0; i < inst.channel_count && i < INSTANCE_CHANNEL_MAX; i++)
        if (app->open_conv.is(inst.channel_id[i])) {
            k = i;
            break;
        }
    if (k < 0) return;
    const int categories = std::clamp(inst.category_count, 0, INSTANCE_CATEGORY_MAX);
    const uint8_t category = inst.channel_category[k];
    const uint8_t flags = inst.channel_flags[k];
    const uint8_t default_flag = (uint8_t)inst.channel_value[k];
    char name[INSTANCE_CATEGORY_NAME_MAX + 1] = "(none)";
    if (category != GROUPINFO_CATEGORY_NONE && category < categories)
        (void)descriptor_text_display(inst.category_name[category], name, sizeof name);
    char label[kCategorySize];
    format_cut(label, sizeof label, "Category: %s", name);
    groupinfo_flow flow = column_flow(col);
    if (groupinfo_row_button(app, &flow, label, 0))
        (void)kestrune_client_set_channel_category(app->client, app->open_conv.b,
                                                   groupinfo_next_category(category, categories), flags, default_flag);
    const bool is_default = (default_flag & 1) != 0;
    if (groupinfo_row_button(app, &flow, is_default ? "Default channel: on" : "Default channel: off", is_default))
        (void)kestrune_client_set_channel_category(app->client, app->open_conv.b, category, flags,
                                                   (uint8_t)(default_flag ^ 1));
    column_after_flow(col, flow);
}

void draw_retention(app_ctx *app, ui_column *col) {
    if (!groupinfo_of(app)->groupinfo_retention_request)
        groupinfo_of(app)->groupinfo_retention_request =
            posted(app, kestrune_client_request_vanish_timer(app->client, app->open_conv.b));
    char heading[kRetentionSize];
    groupinfo_retention_heading(groupinfo_of(app)->groupinfo_retention_known,
                                groupinfo_of(app)->groupinfo_retention_days, heading, sizeof heading);
    column_text(col, theme_slot::text_muted, heading);
    groupinfo_flow flow = column_flow(col);
    for (const retention_choice &c : kRetention) {
        const bool current =
            groupinfo_of(app)->groupinfo_retention_known && groupinfo_of(app)->groupinfo_retention_days == c.days;
        if (!groupinfo_row_button(app, &flow, c.label, current)) continue;
        if (c.days != groupinfo_of(app)->groupinfo_retention_days || !groupinfo_of(app)->groupinfo_retention_known)
            (void)vanish_set(app, app->open_conv, c.days);
        groupinfo_of(app)->groupinfo_retention_request = 0;
        groupinfo_of(app)->groupinfo_retention_known = 0;
    }
    column_after_flow(col, flow);
    column_text(col, theme_slot::text_muted, kRetentionNote);
}

/* Members by server role join channels, which people find and join by
 * themselves; a group's members are the ones added to it. */
bool autojoin_applies(app_ctx *app) {
    return app->client && kestrune_client_conv_kind(app->client, app->open_conv.b) == CONV_CHANNEL;
}

void draw_autojoin(app_ctx *app, ui_column *col) {
    if (!groupinfo_of(app)->groupinfo_autojoin_request)
        groupinfo_of(app)->groupinfo_autojoin_request =
            posted(app, kestrune_client_request_conv_flags(app->client, app->open_conv.b));
    const bool known = groupinfo_of(app)->groupinfo_autojoin_known != 0;
    const char *changed = groupinfo_roles_changed(app) ? " · roles changed" : "";
    char line[kAutojoinSize];
    if (!known)
        format_cut(line, sizeof line, "Auto-join roles: …%s", changed);
    else
        format_cut(line, sizeof line, "Auto-join roles: %s%s",
                   groupinfo_of(app)->groupinfo_autojoin_mask ? "on" : "none", changed);
    column_text(col, theme_slot::text_muted, line);
    groupinfo_flow flow = column_flow(col);
    const struct {
        const char *label;
        uint32_t bit;
    } roles[] = {{"Moderators", AUTOJOIN_MODERATORS}, {"Admins", AUTOJOIN_ADMINS}};
    for (const auto &r : roles) {
        const bool set = known && (groupinfo_of(app)->groupinfo_autojoin_mask & r.bit) != 0;
        /* Before the mask is known a click would wipe the bits this screen
         * does not show: the buttons act only once it is known, and then
         * flip just their own bit. */
        if (!groupinfo_row_button(app, &flow, r.label, set) || !known) continue;
        (void)kestrune_client_set_conv_flags(app->client, app->open_conv.b,
                                             groupinfo_of(app)->groupinfo_autojoin_mask ^ r.bit);
        groupinfo_of(app)->groupinfo_autojoin_request = 0;
        groupinfo_of(app)->groupinfo_autojoin_known = 0;
        break;
    }
    if (app->own_role == ROLE_ADMIN && groupinfo_of(app)->groupinfo_autojoin_known &&
        groupinfo_of(app)->groupinfo_autojoin_mask != 0 && groupinfo_row_button(app, &flow, "Sync members", 0))
        groupinfo_sync_roles(app);
    column_after_flow(col, flow);
}

/* One member row's geometry for its button labels. */
struct row_shape {
    float buttons_w; /* d: the buttons' widths plus a gap each */
    bool wrapped;    /* the buttons flow below the name */
    float name_w;
    float height;
    int lines; /* button lines when wrapped */
};

/* A row is one line of the frame's buttons with half a button gap above
 * and below; wrapped buttons take a line each below the name's. */
row_shape shape_row(const app_ctx *app, const char *const *labels, int n) {
    const ui_frame_metrics m = frame_of(app);
    const float u = m.display_w - 2 * m.margin, line = m.button_h + m.button_gap;
    row_shape r{0, false, u, line, 0};
    for (int i = 0; i < n; i++)
        r.buttons_w += button_width(app, labels[i], u) + m.button_gap;
    if (r.buttons_w <= 0.6f * u) {
        r.name_w = u - r.buttons_w;
        return r;
    }
    r.wrapped = true;
    /* The same wrapping as a flow across the column. */
    float x = 0;
    r.lines = 1;
    for (int i = 0; i < n; i++) {
        const float w = button_width(app, labels[i], u);
        if (x > 0 && x + w > u) {
            r.lines++;
            x = 0;
        }
        x += w + m.button_gap;
    }
    r.height = line * (float)(1 + r.lines);
    return r;
}

/* Admins among the open conversation's members. */
uint32_t conv_admins(app_ctx *app) {
    const uint32_t n = kestrune_client_conv_member_count(app->client, app->open_conv.b);
    uint32_t admins = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t role = 0;
        if (kestrune_client_conv_member(app->client, app->open_conv.b, i, nullptr, nullptr, nullptr, &role) == 0)
            admins += role == ROLE_ADMIN;
    }
    return admins;
}

/* A row's buttons: the own row's by our role there (none while removed:
 * caps are then none), another member's by the viewer's caps. */
int row_labels(const groupinfo_caps &caps, uint8_t role, int muted, bool own,
               const char *labels[GROUPINFO_ROW_BUTTONS_MAX]) {
    if (own) return caps.administer || caps.moderate ? groupinfo_own_row_labels(role, labels) : 0;
    return groupinfo_row_labels(&caps, role, muted, labels);
}

/* "Make …" on a member's row: refused here when it would leave the
 * conversation without an admin; a refusal of the server's comes back to
 * groupinfo_take. */
void change_member_role(app_ctx *app, const user_id &user, uint8_t row_role, uint32_t level) {
    if (row_role == ROLE_ADMIN && level != ROLE_ADMIN && conv_admins(app) <= 1) {
        status_notice(app, STATUS_ERROR, groupinfo_role_refused_text(KC_ROLE_REFUSED_LAST_ADMIN));
        return;
    }
    if (kestrune_client_set_member_level(app->client, app->open_conv.b, user.b, level) != 0)
        status_not_connected(app, 1);
}

/* Draws member row index at top and acts on its clicks; false when a
 * click on the name left the screen. */
bool draw_member_row(app_ctx *app, const groupinfo_caps &caps, uint32_t index, const user_id &user, uint8_t role,
                     bool own, float top, bool first) {
    const ui_frame_metrics m = frame_of(app);
    const float v = m.margin, u = m.display_w - 2 * m.margin, bh = m.button_h, line_y = top + m.button_gap / 2;
    const int muted = kestrune_client_conv_member_muted(app->client, app->open_conv.b, index);
    const char *labels[GROUPINFO_ROW_BUTTONS_MAX] = {};
    const int n = row_labels(caps, role, muted, own, labels);
    const row_shape shape = shape_row(app, labels, n);
    if (!first) al_draw_line(v, top, v + u, top, theme_al_color(theme_slot::rule), 1);
    char tags[kTagsSize];
    groupinfo_member_tags(role, muted, kestrune_client_member_marks(app->client, app->open_conv, user), tags,
                          kTagsSize);
    char name[kRowNameSize];
    char display[KC_PERSON_NAME_SIZE];
    if (own) {
        snprintf(name, sizeof name, "You%s", tags);
    } else {
        (void)kestrune_client_user_name(app->client, user, &app->open_conv, display, sizeof display);
        format_cut(name, sizeof name, "%s%s", display, tags);
    }
    const theme_rgb t = theme_color(theme_slot::text);
    text_shorten_draw(app->fonts.font, v, line_y + (bh - m.line_h) / 2, shape.name_w - m.button_gap, t.r, t.g, t.b,
                      name, app->pack_emoji, app->atlas_emoji);
    hit_add(app, GROUPINFO_HIT_NAME, (int)index, v, line_y, shape.name_w, bh);
    /* The name opens the member's profile: a stop of the keyboard's too. */
    const bool name_pressed =
        ui_focus_stop(&app->focus, name, v, line_y, shape.name_w, bh, UI_STOP_BUTTON, 0, UI_BUTTON_PLAIN) &
        UI_STOP_PRESSED;

    int clicked = -1;
    if (!shape.wrapped) {
        float x = v + u - shape.buttons_w + m.button_gap;
        for (int i = 0; i < n; i++) {
            const float w = button_width(app, labels[i], u);
            if (clicked < 0 && button_at(app, labels[i], (int)index, x, line_y, w, bh, row_accent(labels[i])))
                clicked = i;
            x += w + m.button_gap;
        }
    } else {
        groupinfo_flow flow{v, u, v, line_y + bh + m.button_gap, bh, m.button_gap};
        for (int i = 0; i < n; i++)
            if (flow_button(app, &flow, labels[i], row_accent(labels[i]), (int)index) && clicked < 0) clicked = i;
    }
    if (clicked < 0) {
        if (name_pressed ||
            (app->ui_mouse.clicked && point_in_rect(v, line_y, shape.name_w, bh, app->ui_mouse.x, app->ui_mouse.y))) {
            app->ui_mouse.clicked = 0;
            profile_open(app, user.b, app->open_conv.b);
            return false;
        }
        return true;
    }
    /* The server's answer changes the list; the rows stay as drawn. */
    const char *label = labels[clicked];
    if (strcmp(label, GROUPINFO_STEP_DOWN) == 0) {
        char title[CONV_NAME_MAX + 1] = "";
        (void)kestrune_client_conv_group_title(app->client, app->open_conv.b, title, sizeof title);
        ask_step_down(app, title);
    } else if (strcmp(label, GROUPINFO_UNMUTE) == 0) {
        (void)kestrune_client_set_member_can_post(app->client, app->open_conv.b, user.b, 1);
    } else if (strcmp(label, GROUPINFO_MUTE) == 0) {
        (void)kestrune_client_set_member_can_post(app->client, app->open_conv.b, user.b, 0);
    } else if (strcmp(label, GROUPINFO_REMOVE) == 0) {
        /* Asked first; a refused removal (nobody else would remain) then
         * says so (member_remove). */
        char title[CONV_NAME_MAX + 1] = "";
        (void)kestrune_client_conv_group_title(app->client, app->open_conv.b, title, sizeof title);
        ask(app, &user, title);
    } else {
        const uint32_t level = strcmp(label, GROUPINFO_MAKE_MOD) == 0     ? ROLE_MODERATOR
                               : strcmp(label, GROUPINFO_MAKE_ADMIN) == 0 ? ROLE_ADMIN
                                                                          : ROLE_MEMBER;
        change_member_role(app, user, role, level);
    }
    return true;
}

/* The heights a row can have here: one for every member when no row's
 * buttons wrap, so that the rows outside the view need not be read. */
bool uniform_rows(const app_ctx *app, const groupinfo_caps &caps, float *height) {
    const uint8_t roles[] = {ROLE_MEMBER, ROLE_ADMIN, ROLE_MODERATOR};
    for (uint8_t role : roles)
        for (int muted = 0; muted < 2; muted++) {
            const char *labels[GROUPINFO_ROW_BUTTONS_MAX] = {};
            const int n = groupinfo_row_labels(&caps, role, muted, labels);
            if (shape_row(app, labels, n).wrapped) return false;
        }
    const ui_frame_metrics m = frame_of(app);
    *height = m.button_h + m.button_gap;
    return true;
}

/* The member rows; without_own leaves the user's own row out (one removed
 * from the group is no member of it). */
void draw_members(app_ctx *app, ui_column *col, const groupinfo_caps &caps, uint32_t count, float view_top, float H,
                  bool without_own) {
    if (count == 0) {
        column_text(col, theme_slot::text_muted, kNoMembers);
        return;
    }
    float y = col->y;
    float uniform = 0;
    /* rows skipped unread count by index: not with one left out */
    const bool fixed = !without_own && uniform_rows(app, caps, &uniform);
    uint32_t i = 0;
    if (fixed && y + uniform < view_top) {
        /* Every row is as high: skip those above the view unread. */
        const uint32_t skip = std::min<uint32_t>(count, (uint32_t)((view_top - y) / uniform));
        i = skip;
        y += (float)skip * uniform;
    }
    bool first = i == 0;
    for (; i < count; i++) {
        if (fixed && y > H) {
            y += (float)(count - i) * uniform;
            break;
        }
        user_id user;
        uint8_t role = 0;
        if (kestrune_client_conv_member(app->client, app->open_conv.b, i, user.b, nullptr, nullptr, &role) != 0)
            continue;
        const bool own = app->signed_in && user == app->own_user_id;
        if (own && without_own) continue;
        const char *labels[GROUPINFO_ROW_BUTTONS_MAX] = {};
        const int n =
            row_labels(caps, role, kestrune_client_conv_member_muted(app->client, app->open_conv.b, i), own, labels);
        const float height = fixed ? uniform : shape_row(app, labels, n).height;
        if (y + height >= view_top && y <= H && !draw_member_row(app, caps, i, user, role, own, y, first)) {
            /* The member screen opened: nothing more of this one. */
            y += (float)(count - i) * (fixed ? uniform : height);
            break;
        }
        first = false;
        y += height;
    }
    col->y = y + col->m.spacing;
}

void draw_delete(app_ctx *app, ui_column *col) {
    if (!groupinfo_of(app)->groupinfo_confirm_delete) {
        const char *ask[] = {"Delete for everyone…"};
        const int kinds[] = {UI_BUTTON_DANGER};
        if (column_buttons(app, col, ask, kinds, 1) == 0) groupinfo_of(app)->groupinfo_confirm_delete = 1;
        return;
    }
    column_text(col, theme_slot::warning, kDeleteQuestion);
    const char *labels[] = {"Delete", "Cancel"};
    const int kinds[] = {UI_BUTTON_DANGER, UI_BUTTON_SECONDARY};
    const int clicked = column_buttons(app, col, labels, kinds, 2);
    /* Home only once the deletion was queued: a refused post leaves the
     * screen and the question up, so that it does not look done. */
    if (clicked == 0 && kestrune_client_delete_conv_for_all(app->client, app->open_conv.b) == 0) {
        groupinfo_of(app)->groupinfo_confirm_delete = 0;
        app->conv_open = 0;
        gone_home(app);
    }
    if (clicked == 1) groupinfo_of(app)->groupinfo_confirm_delete = 0;
}

/* What the viewer may do in the open group: nothing once removed from it,
 * whatever the account's role on the server (the list shown is the one
 * kept for the history, and the group's key went on without them); else
 * as their roles allow. */
groupinfo_caps viewer_caps(app_ctx *app) {
    if (kestrune_client_conv_removed(app->client, app->open_conv) == 1) return groupinfo_caps{0, 0, 0};
    return groupinfo_caps_of(kestrune_client_conv_own_role(app->client, app->open_conv.b), app->own_role);
}

}  // namespace

/* Roles changed on the server matter only where this channel takes
 * members by role, and only until its members were synced by them: "none
 * · roles changed" said nothing true. */
bool groupinfo_roles_changed(app_ctx *app) {
    if (!app || !app->client) return false;
    const groupinfo_state *g = groupinfo_of(app);
    const uint32_t roles_now = kestrune_client_roles_generation(app->client);
    const bool synced_since = g->groupinfo_synced_conv == app->open_conv && g->groupinfo_synced_generation == roles_now;
    return autojoin_applies(app) && g->groupinfo_autojoin_known && g->groupinfo_autojoin_mask != 0 && roles_now != 0 &&
           !synced_since;
}

const char *groupinfo_role_refused_text(int reason) {
    switch (reason) {
        case KC_ROLE_REFUSED_NOT_ALLOWED:
            return "Only the group's admins can change roles.";
        case KC_ROLE_REFUSED_LAST_ADMIN:
            return "The group needs an admin: make another member admin first.";
        default:
            return nullptr;
    }
}

void groupinfo_request_text(app_ctx *app, uint64_t index, char *out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (!app || !app->client || index >= groupinfo_of(app)->groupinfo_request_count) return;
    /* Who asks, as every screen names them: the user name the server lists
     * with the request when nothing better is known. */
    char who[KC_PERSON_NAME_SIZE];
    (void)kestrune_client_user_name(app->client, groupinfo_of(app)->groupinfo_requests[index].user_id, &app->open_conv,
                                    who, sizeof who);
    format_cut(out, size, "%s%s", who, groupinfo_of(app)->groupinfo_request_reset[index] ? " (account reset)" : "");
}

groupinfo_caps groupinfo_caps_of(int conv_role, uint8_t server_role) {
    const uint8_t role = conv_role < 0 ? (uint8_t)ROLE_MEMBER : (uint8_t)conv_role;
    groupinfo_caps caps;
    caps.administer = perm_action_allowed(PERM_ADMINISTER, role, server_role);
    caps.moderate = perm_action_allowed(PERM_MODERATE, role, server_role);
    caps.delete_all = perm_action_allowed(PERM_DELETE_FOR_ALL, role, server_role);
    return caps;
}

int groupinfo_row_labels(const groupinfo_caps *caps, uint8_t row_role, int muted,
                         const char *out[GROUPINFO_ROW_BUTTONS_MAX]) {
    if (!caps || !out) return 0;
    for (int i = 0; i < GROUPINFO_ROW_BUTTONS_MAX; i++)
        out[i] = nullptr;
    if (!caps->administer && (!caps->moderate || row_role == ROLE_ADMIN)) return 0;
    out[0] = muted ? GROUPINFO_UNMUTE : GROUPINFO_MUTE;
    out[1] = GROUPINFO_REMOVE;
    if (!caps->administer) return 2;
    if (row_role == ROLE_MEMBER) {
        out[2] = GROUPINFO_MAKE_MOD;
        return 3;
    }
    if (row_role == ROLE_MODERATOR) {
        /* up, or back down to a member */
        out[2] = GROUPINFO_MAKE_ADMIN;
        out[3] = GROUPINFO_MAKE_MEMBER;
        return 4;
    }
    out[2] = GROUPINFO_MAKE_MEMBER;
    return 3;
}

int groupinfo_own_row_labels(int own_role, const char *out[GROUPINFO_ROW_BUTTONS_MAX]) {
    if (!out) return 0;
    for (int i = 0; i < GROUPINFO_ROW_BUTTONS_MAX; i++)
        out[i] = nullptr;
    if (own_role != ROLE_ADMIN) return 0;
    out[0] = GROUPINFO_STEP_DOWN;
    return 1;
}

void groupinfo_leave_explanation(app_ctx *app, char *out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (!app) return;
    user_id heir;
    if (app->client && app->conv_open && kestrune_client_conv_successor(app->client, app->open_conv, &heir) == 1) {
        char name[KC_PERSON_NAME_SIZE];
        (void)kestrune_client_user_name(app->client, heir, &app->open_conv, name, sizeof name);
        format_cut(out, size, "You are its only admin: %s becomes admin when you leave. %s", name, kLeaveExplanation);
        return;
    }
    format_cut(out, size, "%s", kLeaveExplanation);
}

void groupinfo_count_line(uint32_t n, const groupinfo_caps *caps, char *out, size_t size) {
    if (!out || size == 0) return;
    const char *standing = !caps              ? ""
                           : caps->administer ? " · you are an admin"
                           : caps->moderate   ? " · you can moderate"
                                              : "";
    format_cut(out, size, "%u member%s%s", n, n == 1 ? "" : "s", standing);
}

void groupinfo_retention_heading(int known, uint32_t days, char *out, size_t size) {
    if (!out || size == 0) return;
    if (!known)
        format_cut(out, size, "Retention: …");
    else if (days == 0)
        format_cut(out, size, "Retention: keep forever");
    else
        format_cut(out, size, "Retention: %u days", days);
}

void groupinfo_member_tags(uint8_t role, int muted, uint32_t marks, char *out, size_t size) {
    if (!out || size == 0) return;
    format_cut(out, size, "%s%s%s%s",
               role == ROLE_ADMIN       ? " (admin)"
               : role == ROLE_MODERATOR ? " (mod)"
                                        : "",
               muted ? " (muted)" : "", marks & KC_MEMBER_IDENTITY_REFUSED ? " (identity key changed)" : "",
               marks & KC_MEMBER_REMOVAL_PENDING ? " (removal pending)" : "");
}

uint8_t groupinfo_next_category(uint8_t current, int count) {
    if (count <= 0) return GROUPINFO_CATEGORY_NONE;
    if (current == GROUPINFO_CATEGORY_NONE || (int)current >= count) return 0;
    return (int)current + 1 < count ? (uint8_t)(current + 1) : (uint8_t)GROUPINFO_CATEGORY_NONE;
}

int groupinfo_row_button(app_ctx *app, groupinfo_flow *flow, const char *label, int accent) {
    if (!app || !flow || !label) return 0;
    return flow_button(app, flow, label, accent, -1);
}

void groupinfo_back_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    if (!app) return;
    groupinfo_of(app)->groupinfo_confirm_delete = 0;
    app->screen = SCREEN_CHAT;
}

void groupinfo_layout(app_ctx *app) {
    if (!app || !app->gui || app->screen_window[SCREEN_GROUPINFO] < 0) return;
    const float W = (float)app->display_w, H = (float)app->display_h;
    q_gui_window_set_rect(app->gui, app->screen_window[SCREEN_GROUPINFO], 0, 0, W, H);
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, W, H);
    const ui_header h = header_of(app);
    const char *now = q_gui_label_get_text(app->gui, h.title);
    (void)ui_header_place(&h, app->gui, &m, now && now[0] ? now : kDefaultTitle);
}

void groupinfo_key(app_ctx *app, const ALLEGRO_KEYBOARD_EVENT &key) {
    if (!app) return;
    const bool rename = groupinfo_of(app)->groupinfo_rename_line.focused != 0;
    /* A field the frame does not draw for this viewer takes no key: Enter
     * there would add or rename through a control nobody was offered. */
    if (app->client && app->conv_open) {
        const groupinfo_caps caps = viewer_caps(app);
        if (rename ? !caps.moderate : !caps.administer) return;
    }
    /* Typed while a button has the focus: the add field takes it. */
    if (!rename) groupinfo_of(app)->groupinfo_add_line.focused = 1;
    if (key.keycode == ALLEGRO_KEY_ENTER || key.keycode == ALLEGRO_KEY_PAD_ENTER) {
        if (rename)
            groupinfo_rename(app);
        else
            groupinfo_add_member(app);
        return;
    }
    text_line_key(rename ? &groupinfo_of(app)->groupinfo_rename_line : &groupinfo_of(app)->groupinfo_add_line,
                  key.keycode, key.unichar, key.modifiers);
}

const groupinfo_hit *groupinfo_hit_find(const app_ctx *app, const char *label, int member) {
    if (!app || !label) return nullptr;
    for (int i = 0; i < groupinfo_of(app)->groupinfo_hit_count; i++) {
        const groupinfo_hit &h = groupinfo_of(app)->groupinfo_hits[i];
        if (strcmp(h.label, label) == 0 && (member == -2 || h.member == member)) return &h;
    }
    return nullptr;
}

void groupinfo_frame(app_ctx *app) {
    if (!app) return;
    if (!app->client || !app->conv_open) {
        app->screen = SCREEN_ROSTER;
        return;
    }
    const float W = (float)app->display_w, H = (float)app->display_h;
    groupinfo_of(app)->groupinfo_hit_count = 0;
    avatar_status_take(app, 1, groupinfo_of(app)->groupinfo_photo_seen, sizeof groupinfo_of(app)->groupinfo_photo_seen);

    if (app->gui && app->screen_window[SCREEN_GROUPINFO] < 0) groupinfo_build(app);
    char title[CONV_NAME_MAX + 1];
    set_title(app, title);
    const ui_frame_metrics fm = ui_frame_metrics_of(&app->fonts, W, H);
    if (app->gui) q_gui_draw(app->gui);
    if (app->gui && app->screen_window[SCREEN_GROUPINFO] >= 0)
        ui_header_draw_rule(app->gui, app->screen_window[SCREEN_GROUPINFO], &fm);
    const float view_top = fm.header_h + 1;
    scroll_view view;
    scroll_view_begin(&view, view_top, H, app->list_scroll);
    /* The content passes under the header when scrolled: a click outside
     * the view is not its. */
    const int saved_click = app->ui_mouse.clicked;
    const bool withheld = (float)app->ui_mouse.y < view_top || (float)app->ui_mouse.y > H;
    if (withheld) app->ui_mouse.clicked = 0;
    const float y0 = view_top + fm.margin - std::max(0.0f, app->list_scroll);
    ui_column col;
    ui_column_begin(&col, &fm, y0);

    const groupinfo_caps caps = viewer_caps(app);

    const uint32_t n = kestrune_client_conv_member_count(app->client, app->open_conv.b);
    /* Removed, the user is told so and sees whom the group had then; the
     * list kept for the history still names her, and is not shown so. */
    const bool removed = kestrune_client_conv_removed(app->client, app->open_conv) == 1;
    if (removed) {
        column_text(&col, theme_slot::warning, GROUPINFO_REMOVED_TEXT);
        column_text(&col, theme_slot::text_muted, kRemovedMembers);
    } else {
        char count[kCountSize];
        groupinfo_count_line(n, &caps, count, sizeof count);
        column_text(&col, theme_slot::text_muted, count);
    }

    if (caps.administer) {
        if (field_row(app, &col, GROUPINFO_HIT_ADD_FIELD, &groupinfo_of(app)->groupinfo_add_line,
                      &groupinfo_of(app)->groupinfo_rename_line, "add a username", "Add"))
            groupinfo_add_member(app);
        const char *photo[] = {GROUPINFO_PHOTO_LABEL};
        const int kinds[] = {UI_BUTTON_SECONDARY};
        if (column_buttons(app, &col, photo, kinds, 1) == 0) groupinfo_photo_cb(app);
    }
    if (caps.moderate) {
        if (field_row(app, &col, GROUPINFO_HIT_RENAME_FIELD, &groupinfo_of(app)->groupinfo_rename_line,
                      &groupinfo_of(app)->groupinfo_add_line, title[0] ? title : kRenamePlaceholder, "Rename"))
            groupinfo_rename(app);
        draw_join_requests(app, &col);
    }
    draw_channel_settings(app, &col);
    /* nothing comes to notify of once removed */
    if (!removed) col.y = draw_notify_settings(app, col.x, col.y, col.w, fm.button_h) + fm.spacing;
    if (caps.moderate) draw_retention(app, &col);
    if (caps.administer && autojoin_applies(app)) draw_autojoin(app, &col);
    if (app->status_text[0]) (void)ui_column_draw_status(&col, app->status_kind, app->status_text);
    draw_members(app, &col, caps, n, view_top, H, removed);
    if (caps.delete_all && app->screen == SCREEN_GROUPINFO) draw_delete(app, &col);
    /* Leaving is for a member; one removed can only let go of her copy. */
    const char *leave[] = {removed ? GROUPINFO_DELETE_HERE : GROUPINFO_LEAVE};
    const int leave_kind[] = {UI_BUTTON_DANGER};
    if (app->screen == SCREEN_GROUPINFO && column_buttons(app, &col, leave, leave_kind, 1) == 0) {
        if (removed)
            ask_delete_here(app, title);
        else
            ask(app, nullptr, title);
    }

    (void)scroll_view_end(&view);
    if (withheld) app->ui_mouse.clicked = saved_click;
    /* The column's cursor stands one spacing below the last block: one
     * margin below it ends the content. */
    const float content = (col.y - col.m.spacing + fm.margin) - (y0 - fm.margin);
    app->list_scroll_max = std::max(0.0f, content - (H - view_top));
    if (app->list_scroll > app->list_scroll_max) app->list_scroll = app->list_scroll_max;
}

namespace {

/* Back on the group's information: its delete confirmation closes
 * first (the window's question is closed by the shell before). */
void back_groupinfo(app_ctx *app) {
    if (groupinfo_of(app)->groupinfo_confirm_delete) {
        groupinfo_of(app)->groupinfo_confirm_delete = 0;
        return;
    }
    screen_back_to_chat_or_home(app);
}

int groupinfo_module_key(app_ctx *app, const ALLEGRO_KEYBOARD_EVENT *k) {
    groupinfo_key(app, *k);
    return 1;
}

/* Whether an answer's subject is the open conversation; a reply that named
 * none (subject zero) answered the request it was matched to. */
bool about_open_conv(const app_ctx *app, const kc_event *ev, bool none_too) {
    return app->conv_open && (app->open_conv.is(ev->subject) || (none_too && conv_id::from(ev->subject).zero()));
}

/* The join requests of the member list this screen asked for last. */
bool take_join_requests(app_ctx *app, groupinfo_state *g, kc_event *ev) {
    if (ev->kind != KC_EVENT_MEMBER_LIST || ev->request == 0 || ev->request != g->groupinfo_requests_request)
        return false;
    /* One not sent leaves the list taken last. */
    if (ev->result != 0 || !about_open_conv(app, ev, true)) return true;
    const kc_event_member *rows = static_cast<const kc_event_member *>(ev->data);
    const size_t n = rows ? std::min<size_t>(ev->count, GROUPINFO_REQUESTS_MAX) : 0;
    secure_wipe(g->groupinfo_requests, sizeof g->groupinfo_requests);
    memset(g->groupinfo_request_reset, 0, sizeof g->groupinfo_request_reset);
    for (size_t i = 0; i < n; i++) {
        g->groupinfo_requests[i] = rows[i].member;
        g->groupinfo_request_reset[i] = rows[i].was_reset;
    }
    g->groupinfo_request_count = n;
    return true;
}

/* The retention (vanish timer) and the option mask: the answer to this
 * screen's own question, or one nobody asked for about the open
 * conversation (another device changed it). A reply about another
 * conversation or the account's default is not this screen's; one to
 * another screen's question is left to it. */
bool take_setting(app_ctx *app, const kc_event *ev, uint64_t request, int *known, uint32_t *value) {
    if (ev->request == 0 ? !about_open_conv(app, ev, false) : ev->request != request) return false;
    uint32_t got = 0;
    bool have = false;
    if (ev->kind == KC_EVENT_VANISH_TIMER) {
        const kc_event_vanish *v = static_cast<const kc_event_vanish *>(ev->data);
        have = v && ev->count >= 1 && v->conv_present;
        if (have) got = v->value;
    } else if (const uint32_t *mask = static_cast<const uint32_t *>(ev->data); mask && ev->count >= 1) {
        have = true;
        got = *mask;
    }
    if (ev->result == 0 && have && about_open_conv(app, ev, false)) {
        *known = 1;
        *value = got;
    }
    return true;
}

/* A removal of ours settled: one the server kept is said as failed,
 * wherever the user is. */
bool take_removal(app_ctx *app, const kc_event *ev) {
    if (ev->kind != KC_EVENT_REMOVAL) return false;
    /* The engine told the group of one that landed. */
    if (ev->result != 0) status_notice(app, STATUS_ERROR, kRemovalKept);
    return true;
}

/* Whatever screen is shown: a change of members, the approval's or the
 * added member's look-up, the role sync's end, a removal's end, the join
 * requests, the retention and the option mask. */
int groupinfo_take(app_ctx *app, kc_event *ev) {
    if (groupinfo_lookup_take(app, ev) || groupinfo_sync_take(app, ev)) return 1;
    groupinfo_state *g = groupinfo_of(app);
    if (!g || !ev) return 0;
    if (ev->kind == KC_EVENT_ROLE_REFUSED) {
        /* Said where the change was made: the group's own screen. */
        const char *why = groupinfo_role_refused_text(ev->result);
        if (why && app->screen == SCREEN_GROUPINFO && app->conv_open && app->open_conv.is(ev->subject))
            status_notice(app, STATUS_ERROR, why);
        kc_event_release(ev);
        return 1;
    }
    if (ev->kind == KC_EVENT_MEMBERS_CHANGED) {
        g->groupinfo_requests_request = 0; /* the join requests are asked for again when drawn */
        kc_event_release(ev);
        return 1;
    }
    bool taken = take_removal(app, ev) || take_join_requests(app, g, ev);
    if (!taken && ev->kind == KC_EVENT_VANISH_TIMER)
        taken = take_setting(app, ev, g->groupinfo_retention_request, &g->groupinfo_retention_known,
                             &g->groupinfo_retention_days);
    if (!taken && ev->kind == KC_EVENT_OPTION_MASK)
        taken = take_setting(app, ev, g->groupinfo_autojoin_request, &g->groupinfo_autojoin_known,
                             &g->groupinfo_autojoin_mask);
    if (taken) kc_event_release(ev);
    return taken ? 1 : 0;
}

void groupinfo_init(app_ctx *app) {
    groupinfo_state *g = groupinfo_of(app);
    if (g) g->groupinfo_back_button = g->groupinfo_title_label = -1;
}

/* The answers the frame asks for the viewer's role and then shows (the
 * retention, the auto-join roles) have not all come. */
int groupinfo_loading(app_ctx *app) {
    if (!app->client || !app->conv_open) return 0;
    const groupinfo_caps caps = viewer_caps(app);
    const groupinfo_state *g = groupinfo_of(app);
    return (caps.moderate && !g->groupinfo_retention_known) ||
           (caps.administer && autojoin_applies(app) && !g->groupinfo_autojoin_known);
}

}  // namespace

groupinfo_state *groupinfo_of(app_ctx *app) {
    return static_cast<groupinfo_state *>(app_screen_state(app, SCREEN_GROUPINFO, sizeof(groupinfo_state)));
}

const groupinfo_state *groupinfo_of(const app_ctx *app) { return groupinfo_of(const_cast<app_ctx *>(app)); }

const screen_module groupinfo_module = {
    .screen = SCREEN_GROUPINFO,
    .goto_name = nullptr,
    .window_name = "groupinfo",
    .window_owner = SCREEN_GROUPINFO,
    .is_form = 0,
    .open = groupinfo_open,
    .frame = groupinfo_frame,
    .layout = groupinfo_layout,
    .enter = nullptr,
    .back = back_groupinfo,
    .escape = nullptr,
    .key = groupinfo_module_key,
    .poll = groupinfo_sync_poll,
    .take = groupinfo_take,
    .init = groupinfo_init,
    .release = nullptr,
    .loading = groupinfo_loading,
    .lookup_pending = groupinfo_lookup_pending,
    .lookup_forget = groupinfo_lookup_forget,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
