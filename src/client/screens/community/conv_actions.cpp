/*
 * Opens the community screens and carries out what the user asks there: adding members, creating
 * groups and channels, renaming, syncing roles and removing people. The open functions reset a
 * screen's record and then switch app->screen. An add runs in two halves: the name is checked and
 * a look-up posted with its request id and name kept, and later the matching take function
 * recognises the answer by that id, uses the record and clears both. Creating posts to the client
 * and moves on to the chat only when the post succeeds. The open_conv_check functions drop the
 * open conversation once it has left the client's list, along with the group-information work that
 * hung on it.
 */
#include "conv_actions.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "admin.h"
#include "channels.h"
#include "chat_actions.h"
#include "chat_view.h"
#include "groupinfo.h"
#include "instance_list.h"
#include "instance_records.h"
#include "kestrune_client_events.h"
#include "kestrune_client_jobs.h"
#include "newgroup.h"
#include "profile.h"
#include "q_url.h"
#include "role_sync.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "text_rules.h"
#include "wire_kinds.h"

namespace {

// 24 * 60 * 60 * 1000 = 86,400,000 milliseconds. The type is 64-bit because 30 of these make
// 2,592,000,000, more than a signed 32-bit int holds.
constexpr uint64_t kDayMs = 86400000ull;

/* Posts the look-up of a member to add (new group, group information):
 * the name kept in pending (APP_USERNAME_SIZE bytes) for the answer, the
 * request's id kept in request and the screen's field emptied; "Not
 * connected." when the post is refused. What these screens say is a
 * notice: it fades, and it does not follow the user to the chat or the
 * home screen they go to next (an answer that comes after the user left
 * shows there a moment). */
void post_member_lookup(app_ctx *app, const char *name, char *pending, uint64_t *request, text_line *field) {
    // The copy comes first because the look-up is posted from it. The request id must be read
    // straight after the post, before another request becomes the client's last one. On a refused
    // post *request and the typed text stay as they were, so the user can try again.
    screen_copy_cut(pending, APP_USERNAME_SIZE, name);
    if (kestrune_client_lookup_user(app->client, pending) != 0) {
        pending[0] = 0;
        status_not_connected(app, 1);
        return;
    }
    *request = kestrune_client_last_request(app->client);
    status_set(app, STATUS_INFO, "Looking that user up…");
    text_line_set(field, "");
}

// False while signed out. The match is exact, byte for byte, against the text of the login field.
bool is_own_name(const app_ctx *app, const char *name) {
    return app->signed_in && strcmp(name, text_line_str(&app->login_user)) == 0;
}

/* The username typed in line into name; false, with the notice that says
 * why, when none is typed or a look-up is already under way. */
bool name_to_look_up(app_ctx *app, const text_line *line, char name[APP_USERNAME_SIZE]) {
    typed_user_name(text_line_str(line), name);
    if (!name[0]) {
        status_notice(app, STATUS_ERROR, "Enter a username to add.");
        return false;
    }
    // Each screen has one slot for the pending name and one for the request id. A second look-up
    // would overwrite them, and the first answer would then match nothing.
    if (lookup_busy(app)) {
        status_notice(app, STATUS_INFO, LOOKUP_BUSY_TEXT);
        return false;
    }
    return true;
}

/* The group-information screen asks the client again: no join requests
 * kept (their keys wiped), retention and option mask unknown. */
void groupinfo_forget(app_ctx *app) {
    // Wipes the whole array, not just the counted entries. The look-up's own request id is not
    // touched here, so callers clear it themselves: with groupinfo_approving back at 0, the answer
    // to an approval still under way would otherwise be handled as a plain add.
    secure_wipe(groupinfo_of(app)->groupinfo_requests, sizeof groupinfo_of(app)->groupinfo_requests);
    groupinfo_of(app)->groupinfo_request_count = 0;
    groupinfo_of(app)->groupinfo_requests_request = 0;
    groupinfo_of(app)->groupinfo_retention_request = 0;
    groupinfo_of(app)->groupinfo_retention_known = 0;
    groupinfo_of(app)->groupinfo_autojoin_request = 0;
    groupinfo_of(app)->groupinfo_autojoin_known = 0;
    groupinfo_of(app)->groupinfo_approving = 0;
}

}  // namespace

// A request id of 0 means no look-up is under way.
int newgroup_lookup_pending(const app_ctx *app) { return app && newgroup_of(app)->newgroup_lookup_request ? 1 : 0; }

// Nothing is cancelled at the client; the screen just stops waiting for the answer. Members
// already added stay.
void newgroup_lookup_forget(app_ctx *app) {
    if (!app) return;
    newgroup_of(app)->newgroup_lookup_request = 0;
    newgroup_of(app)->newgroup_pending_user[0] = 0;
}

// A running role sync counts as pending too, not just a member look-up.
int groupinfo_lookup_pending(const app_ctx *app) {
    if (!app) return 0;
    const groupinfo_state *g = groupinfo_of(app);
    return g->groupinfo_lookup_request || g->groupinfo_sync_busy ? 1 : 0;
}

// groupinfo_pending_conv may keep its old value: it is read only when an answer matches a live
// request, and groupinfo_add_member sets it anew before posting.
void groupinfo_lookup_forget(app_ctx *app) {
    if (!app) return;
    groupinfo_of(app)->groupinfo_lookup_request = 0;
    groupinfo_of(app)->groupinfo_pending_user[0] = 0;
    groupinfo_of(app)->groupinfo_approving = 0;
    groupinfo_of(app)->groupinfo_sync_busy = 0;
}

// Of the two input lines the add line gets the focus and the rename line loses it, so typing goes
// to one place. The look-up id is cleared next to groupinfo_forget, which leaves it alone. A
// refused channel-list request is ignored and the screen opens all the same.
void groupinfo_open(app_ctx *app) {
    if (!app) return;
    app->status_text[0] = 0;
    text_line_set(&groupinfo_of(app)->groupinfo_add_line, "");
    groupinfo_of(app)->groupinfo_add_line.focused = 1;
    text_line_set(&groupinfo_of(app)->groupinfo_rename_line, "");
    groupinfo_of(app)->groupinfo_rename_line.focused = 0;
    groupinfo_of(app)->groupinfo_lookup_request = 0;
    groupinfo_of(app)->groupinfo_pending_user[0] = 0;
    groupinfo_of(app)->groupinfo_sync_busy = 0;
    groupinfo_forget(app);
    chat_start_forget(app);
    if (app->client) (void)kestrune_client_request_channel_list(app->client);
    app->screen = SCREEN_GROUPINFO;
}

void newgroup_open(app_ctx *app) {
    if (!app) return;
    app->status_text[0] = 0;
    text_line_set(&newgroup_of(app)->newgroup_name_line, "");
    newgroup_of(app)->newgroup_name_line.focused = 1;
    text_line_set(&newgroup_of(app)->newgroup_user_line, "");
    // Members, names and count are reset together: entry i of the names belongs to entry i of the
    // members, and the count bounds both.
    secure_wipe(newgroup_of(app)->newgroup_members, sizeof newgroup_of(app)->newgroup_members);
    memset(newgroup_of(app)->newgroup_member_names, 0, sizeof newgroup_of(app)->newgroup_member_names);
    newgroup_of(app)->newgroup_member_count = 0;
    newgroup_of(app)->newgroup_lookup_request = 0;
    newgroup_of(app)->newgroup_pending_user[0] = 0;
    chat_start_forget(app);
    newgroup_of(app)->newgroup_prefill = 1;
    app->screen = SCREEN_NEWGROUP;
}

// The visibility goes back to private each time, so a "Public" chosen on an earlier visit does not
// carry over to the next channel.
void newchannel_open(app_ctx *app) {
    if (!app) return;
    app->status_text[0] = 0;
    text_line_set(&newchannel_of(app)->newchannel_name_line, "");
    newchannel_of(app)->newchannel_public = 0;
    newchannel_of(app)->newchannel_prefill = 1;
    app->screen = SCREEN_NEWCHANNEL;
}

// The status line is emptied before channels_ask runs, so that clearing it cannot erase anything
// the request reports.
void channels_open(app_ctx *app) {
    if (!app) return;
    app->status_text[0] = 0;
    app->screen = SCREEN_CHANNELS;
    channels_ask(app);
}

void admin_open(app_ctx *app) {
    if (!app) return;
    app->status_text[0] = 0;
    admin_of(app)->admin_tab = ADMIN_TAB_PENDING;
    admin_of(app)->admin_retention_request = 0;
    admin_of(app)->admin_scope_wanted = 0; /* opened by hand: no dialog of its own */
    app->screen = SCREEN_ADMIN;
    admin_ask_list(app);
}

// conv may be NULL, for a profile opened outside a conversation. profile_conv is then all zeros,
// so profile_has_conv has to be checked before it is used.
void profile_open(app_ctx *app, const uint8_t user[16], const uint8_t conv[16]) {
    if (!app || !user) return;
    app->status_text[0] = 0;
    profile_of(app)->profile_active = 1;
    profile_of(app)->profile_panel_open = 0; /* the removal choices were for the last one */
    profile_of(app)->profile_user = user_id::from(user);
    profile_of(app)->profile_has_conv = conv != nullptr;
    profile_of(app)->profile_conv = conv ? conv_id::from(conv) : conv_id{};
    app->screen = SCREEN_PROFILE;
}

// The local checks all come before the post, so a refused name costs no request and leaves the
// typed text in the field.
void newgroup_add(app_ctx *app) {
    if (!app || !app->client) return;
    char name[APP_USERNAME_SIZE];
    if (!name_to_look_up(app, &newgroup_of(app)->newgroup_user_line, name)) return;
    if (newgroup_of(app)->newgroup_member_count >= APP_NEWGROUP_MAX) {
        status_notice(app, STATUS_ERROR, "This group is already full.");
        return;
    }
    if (is_own_name(app, name)) {
        status_notice(app, STATUS_ERROR, "You are already in the group.");
        return;
    }
    // Names are compared because the user's id is not known until the look-up answers. The stored
    // names are the ones that were looked up, so both sides have been through typed_user_name.
    for (int i = 0; i < newgroup_of(app)->newgroup_member_count; i++) {
        if (strcmp(newgroup_of(app)->newgroup_member_names[i], name) == 0) {
            status_notice(app, STATUS_ERROR, "That member is already added.");
            return;
        }
    }
    post_member_lookup(app, name, newgroup_of(app)->newgroup_pending_user, &newgroup_of(app)->newgroup_lookup_request,
                       &newgroup_of(app)->newgroup_user_line);
}

// Does nothing while a look-up is under way, since the member still being looked up would be
// missing from the new group. On failure the members and the name stay for another try.
void newgroup_create(app_ctx *app) {
    if (!app || !app->client || newgroup_of(app)->newgroup_member_count <= 0 ||
        newgroup_of(app)->newgroup_lookup_request)
        return;
    const char *name = text_line_str(&newgroup_of(app)->newgroup_name_line);
    conv_id conv;
    const int posted = kestrune_client_new_group(app->client, newgroup_of(app)->newgroup_members,
                                                 (size_t)newgroup_of(app)->newgroup_member_count, name, &conv);
    // Has to come before the general test for non-zero, which would otherwise swallow this case
    // and its own message.
    if (posted == KC_NEW_CONV_NO_KEY) {
        status_notice(app, STATUS_ERROR, "Could not generate a group key.");
        return;
    }
    if (posted != 0) {
        status_notice(app, STATUS_ERROR, "Could not create the group.");
        return;
    }
    // An empty name goes to the client as it is; "Group" is only what the chat is opened with
    // here.
    chat_open(app, conv.b, name[0] ? name : "Group");
}

int channel_title_from_name(const char *name, char out[CONV_NAME_MAX + 1]) {
    if (!out) return 0;
    // out is filled even when the result is 0, so callers must go by the return value. The check
    // runs on the cut text, because that is what would be published.
    screen_copy_cut(out, CONV_NAME_MAX + 1, name);
    return name_is_valid(out, strlen(out));
}

void newchannel_create(app_ctx *app) {
    if (!app || !app->client) return;
    /* An unnamed channel has nothing to be told apart by, in the list or
     * in its own header. */
    const char *name = text_line_str(&newchannel_of(app)->newchannel_name_line);
    // strspn counts the leading spaces: for three spaces it gives 3 and name[3] is the final NUL,
    // so the name is refused; for "  a" it gives 2 and name[2] is 'a', so it passes. The name
    // itself is not trimmed.
    if (name[strspn(name, " ")] == 0) {
        status_set(app, STATUS_ERROR, NEWCHANNEL_NO_NAME_TEXT);
        return;
    }
    char title[CONV_NAME_MAX + 1];
    // title is filled only for a public channel, and is read only when titled is true. A private
    // channel sends no title, and a public one whose cut name fails the check is still created,
    // without one.
    const bool titled = newchannel_of(app)->newchannel_public && channel_title_from_name(name, title);
    /* A channel made while an instance is selected belongs to it; on Home
     * to none. */
    const instance_descriptor *inst = current_instance(app);
    // On Home the client gets a null pointer rather than the zero id, so "no instance" cannot be
    // mistaken for an instance.
    const instance_id owner = inst ? inst->id : instance_id{};
    conv_id conv;
    const int posted =
        kestrune_client_new_channel(app->client, (uint8_t)(newchannel_of(app)->newchannel_public ? 1 : 0),
                                    inst ? &owner : nullptr, name, titled ? title : nullptr, &conv);
    if (posted == KC_NEW_CONV_NO_KEY) {
        status_set(app, STATUS_ERROR, "Could not generate a channel key.");
        return;
    }
    if (posted != 0) {
        status_set(app, STATUS_ERROR, "Could not create the channel.");
        return;
    }
    chat_open(app, conv.b, name);
}

/* The group-information screen's outcomes below are notices: the screen
 * is left with Back into the chat, whose status line would otherwise keep
 * them for good. */
void groupinfo_add_member(app_ctx *app) {
    if (!app || !app->client || !app->conv_open) return;
    char name[APP_USERNAME_SIZE];
    if (!name_to_look_up(app, &groupinfo_of(app)->groupinfo_add_line, name)) return;
    if (is_own_name(app, name)) {
        status_notice(app, STATUS_ERROR, "You are already in the group.");
        return;
    }
    // The target is fixed when the user asks. If another conversation is open by the time the
    // answer arrives, the member still goes into this one.
    groupinfo_of(app)->groupinfo_pending_conv = app->open_conv;
    post_member_lookup(app, name, groupinfo_of(app)->groupinfo_pending_user,
                       &groupinfo_of(app)->groupinfo_lookup_request, &groupinfo_of(app)->groupinfo_add_line);
}

void groupinfo_sync_roles(app_ctx *app) {
    if (!app || !app->client || !app->conv_open) return;
    // Role 1 is the account admin. The checks run from the lasting obstacles to the passing one,
    // and nothing is posted until they have all been met.
    if (app->own_role != 1) {
        status_notice(app, STATUS_ERROR, "Syncing members needs an account admin.");
        return;
    }
    // A mask not yet known gets the same answer as an empty one: either way there are no roles to
    // sync by.
    if (!groupinfo_of(app)->groupinfo_autojoin_known || groupinfo_of(app)->groupinfo_autojoin_mask == 0) {
        status_notice(app, STATUS_INFO, "No auto-join roles set for this channel.");
        return;
    }
    if (groupinfo_of(app)->groupinfo_sync_busy) {
        status_notice(app, STATUS_INFO, "Already syncing — one moment.");
        return;
    }
    if (kestrune_client_sync_roles(app->client, app->open_conv, groupinfo_of(app)->groupinfo_autojoin_mask) != 0) {
        status_not_connected(app, 1);
        return;
    }
    // The busy mark is set only after the post was accepted; set earlier, a refused post would
    // block later tries. The text is set with status_set, not as a notice, and
    // open_conv_check_kind compares against this same text to remove it.
    groupinfo_of(app)->groupinfo_sync_request = kestrune_client_last_request(app->client);
    groupinfo_of(app)->groupinfo_sync_busy = 1;
    status_set(app, STATUS_INFO, GROUPINFO_SYNCING);
}

void groupinfo_rename(app_ctx *app) {
    if (!app || !app->client || !app->conv_open) return;
    const char *name = text_line_str(&groupinfo_of(app)->groupinfo_rename_line);
    if (!name[0]) {
        status_notice(app, STATUS_ERROR, "Enter a new name.");
        return;
    }
    // The limit is in bytes, so a name with accented letters reaches it with fewer characters.
    if (strlen(name) > CONV_NAME_MAX) {
        status_notice(app, STATUS_ERROR, "That name is too long.");
        return;
    }
    // The rename goes first: when it is refused, neither the public title nor the notice in the
    // chat may announce it.
    if (kestrune_client_rename_conv(app->client, app->open_conv.b, name) != 0) {
        status_not_connected(app, 1);
        return;
    }
    char title[CONV_NAME_MAX + 1];
    // The public title follows the name only for a channel the client reports as listed, and only
    // if the name is valid as a title. Otherwise the title is left alone and the rename still
    // stands.
    if (kestrune_client_channel_listed(app->client, app->open_conv.b) == 1 && channel_title_from_name(name, title))
        (void)kestrune_client_set_conv_title(app->client, app->open_conv.b, title);
    /* Who renamed it to what, as the renamer names themselves. */
    char who[KC_PERSON_NAME_SIZE], notice[KC_PERSON_NAME_SIZE + CONV_NAME_MAX + 48];
    // A failed name look-up leaves an empty string, which becomes "Someone" below.
    if (kestrune_client_user_name(app->client, app->own_user_id, &app->open_conv, who, sizeof who) < 0) who[0] = 0;
    const bool channel = kestrune_client_conv_kind(app->client, app->open_conv.b) == CONV_CHANNEL;
    snprintf(notice, sizeof notice, CHAT_RENAMED_NOTICE_FORMAT, who[0] ? who : "Someone", channel ? "channel" : "group",
             name);
    (void)kestrune_client_send_notice(app->client, app->open_conv.b, notice);
    status_notice(app, STATUS_INFO, "Renamed — it updates on the next sync.");
    // The line is emptied last because name was taken from it and is used up to the notice.
    text_line_set(&groupinfo_of(app)->groupinfo_rename_line, "");
    groupinfo_of(app)->groupinfo_rename_line.focused = 0;
}

// Gives the start of the span in milliseconds since 1970. For now_s = 1,700,000,000 and
// REMOVE_DAY: 1,700,000,000,000 - 86,400,000 = 1,699,913,600,000. A span other than day, week or
// month gives 0.
uint64_t member_remove_cutoff(int span, int64_t now_s) {
    // A clock at or before 1970 counts as 0; a negative value cast to unsigned would become a huge
    // time.
    const uint64_t now_ms = now_s > 0 ? (uint64_t)now_s * 1000u : 0;
    uint64_t back = 0;
    switch (span) {
        case REMOVE_DAY:
            back = kDayMs;
            break;
        case REMOVE_WEEK:
            back = 7 * kDayMs;
            break;
        case REMOVE_MONTH:
            back = 30 * kDayMs;
            break;
        default:
            return 0;
    }
    // Guards the unsigned subtraction against wrapping: with now_s = 3600 and REMOVE_DAY,
    // 3,600,000 is less than 86,400,000 and the result is 0.
    return now_ms > back ? now_ms - back : 0;
}

void member_remove(app_ctx *app, const uint8_t conv[16], const uint8_t user[16], int span) {
    if (!app || !app->client || !conv || !user) return;
    /* Refused when nobody else would remain: the group screen that follows
     * would show the same members without a word of why. The engine's
     * notice names who removed whom. */
    if (kestrune_client_remove_member(app->client, conv_id::from(conv), user_id::from(user)) != 0)
        status_notice(app, STATUS_ERROR, GROUPINFO_SYNC_FAILED);
    // Has to return before the cutoff is computed: REMOVE_KEEP has no case of its own there, so it
    // would yield 0 and a purge would still be posted.
    if (span == REMOVE_KEEP) return;
    const uint64_t cutoff = member_remove_cutoff(span, (int64_t)time(nullptr));
    (void)kestrune_client_purge_member_messages(app->client, conv, user, cutoff);
}

// For callers that do not have the conversation's kind at hand; it asks the client and passes the
// answer on.
void open_conv_check(app_ctx *app) {
    if (!app || !app->client || !app->conv_open || !app->signed_in) return;
    open_conv_check_kind(app, kestrune_client_conv_kind(app->client, app->open_conv.b));
}

// A negative kind means the client does not list the conversation.
void open_conv_check_kind(app_ctx *app, int kind) {
    if (!app || !app->client || !app->conv_open || !app->signed_in) return;
    const bool listed = kind >= 0;
    if (listed) {
        app->open_conv_seen = 1;
        return;
    }
    // A conversation just opened may not be in the client's list yet. It is closed only if it was
    // listed at an earlier check and is now gone.
    if (!app->open_conv_seen) return;
    app->conv_open = 0;
    app->open_conv_seen = 0;
    groupinfo_of(app)->groupinfo_lookup_request = 0;
    groupinfo_of(app)->groupinfo_pending_user[0] = 0;
    /* A run dropped here never reports: its progress line would stay. */
    if (groupinfo_of(app)->groupinfo_sync_busy && strcmp(app->status_text, GROUPINFO_SYNCING) == 0)
        status_set(app, STATUS_INFO, nullptr);
    // Cleared after the test above, which needs the old value. That test also compares the text,
    // so a newer message in the status line survives.
    groupinfo_of(app)->groupinfo_sync_busy = 0;
    groupinfo_forget(app);
    groupinfo_of(app)->groupinfo_confirm_delete = 0;
    // Screens that show the open conversation, or were reached from it, give way to the roster. On
    // other screens the user stays where they are.
    switch (app->screen) {
        case SCREEN_CHAT:
        case SCREEN_VERIFY:
        case SCREEN_GROUPINFO:
        case SCREEN_GALLERY:
        case SCREEN_PROFILE:
            app->screen = SCREEN_ROSTER;
            break;
        default:
            break;
    }
}

// Returns 0 and leaves the event untouched when it does not answer this screen's look-up. Once it
// returns 1 the event has been released and the caller must not use it.
int newgroup_lookup_take(app_ctx *app, kc_event *ev) {
    if (!app || !ev || !answers_lookup(ev, newgroup_of(app)->newgroup_lookup_request)) return 0;
    const kestrune_user_record *rec = lookup_found(ev);
    if (ev->result == KC_RESULT_NOT_SENT) {
        status_not_connected(app, 1);
    } else if (!rec || !rec->valid) {
        no_such_user(app, newgroup_of(app)->newgroup_pending_user, 1);
    } else if (newgroup_of(app)->newgroup_member_count < APP_NEWGROUP_MAX) {
        // The old count is the free slot. The limit is tested again here, right before the write,
        // so the array cannot overrun; an answer that finds the list full is dropped without a
        // message.
        const int i = newgroup_of(app)->newgroup_member_count++;
        kestrune_cs_lookup_to_member(&newgroup_of(app)->newgroup_members[i], rec);
        screen_copy_cut(newgroup_of(app)->newgroup_member_names[i], sizeof newgroup_of(app)->newgroup_member_names[i],
                        newgroup_of(app)->newgroup_pending_user);
        status_set(app, STATUS_SUCCESS, "");
    }
    // Released only now because rec was obtained from the event. The pending name is likewise
    // cleared after its last use above.
    kc_event_release(ev);
    newgroup_of(app)->newgroup_pending_user[0] = 0;
    newgroup_of(app)->newgroup_lookup_request = 0;
    return 1;
}

// Serves both a typed name and an approved join request; groupinfo_approving tells them apart.
// Returns as newgroup_lookup_take does.
int groupinfo_lookup_take(app_ctx *app, kc_event *ev) {
    if (!app || !ev || !answers_lookup(ev, groupinfo_of(app)->groupinfo_lookup_request)) return 0;
    const kestrune_user_record *rec = lookup_found(ev);
    const bool approving = groupinfo_of(app)->groupinfo_approving != 0;
    if (ev->result == KC_RESULT_NOT_SENT) {
        if (approving)
            status_notice(app, STATUS_ERROR, "Could not add the member.");
        else
            status_not_connected(app, 1);
    } else if (approving && (!rec || !rec->valid || !groupinfo_of(app)->groupinfo_approve_user.is(rec->user_id.b))) {
        // For an approval the record must also carry the id of the user who was approved, so a
        // name that leads to another account is not let in. This case stands before the general
        // one, which would speak of an unknown user instead.
        status_notice(app, STATUS_ERROR, "Could not add the member.");
    } else if (!rec || !rec->valid) {
        no_such_user(app, groupinfo_of(app)->groupinfo_pending_user, 1);
    } else if (!app->client) {
        status_notice(app, STATUS_ERROR, "Could not add the member.");
    } else {
        // The member entry is a local copy and is wiped after the post, whether or not it was
        // accepted.
        kestrune_member_entry member;
        kestrune_cs_lookup_to_member(&member, rec);
        /* An approved join request is added with the devices just looked
         * up (the request itself carries none). */
        const int posted =
            approving ? kestrune_client_approve_join_request(app->client, groupinfo_of(app)->groupinfo_pending_conv.b,
                                                             &member)
                      : kestrune_client_add_member(app->client, groupinfo_of(app)->groupinfo_pending_conv.b, &member);
        if (posted == 0)
            status_notice(app, STATUS_SUCCESS, "Member added.");
        else
            status_notice(app, STATUS_ERROR, "Could not add the member.");
        secure_wipe(&member, sizeof member);
    }
    kc_event_release(ev);
    // Cleared after every outcome, failures included, or the screen would count as busy and take
    // no further name.
    groupinfo_of(app)->groupinfo_pending_user[0] = 0;
    groupinfo_of(app)->groupinfo_approving = 0;
    groupinfo_of(app)->groupinfo_lookup_request = 0;
    return 1;
}
