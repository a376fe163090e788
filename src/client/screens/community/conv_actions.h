/* The conversation actions behind the buttons of the screens: opening a
 * screen, creating a group or a channel,
 * adding, renaming and removing members (opening a conversation, starting
 * a direct chat, links and the vanish timer: chat_actions.h). None waits: an action checks its preconditions,
 * posts to the client and reports in the status line; a look-up keeps its
 * request id, and its answer comes as the client's look-up event to the
 * take hook of the screen that asked (the *_take functions below).
 *
 * One look-up of the screens runs at a time: while any is pending, every
 * other starter refuses (LOOKUP_BUSY_TEXT), as the user sees one status
 * line and one "Looking up" at a time.
 *
 * User-interface thread only; every function accepts a NULL app and then
 * does nothing (returns -1 where it returns a value). */
#pragma once

#include "app_ctx.h"
#include "chat_actions.h"
#include "kestrune_client_events.h"
#include "screen_kit.h"

/* The longest group or channel name (bytes). */
#define CONV_NAME_MAX 63
/* The refusal of a new channel whose name is empty or only spaces. */
#define NEWCHANNEL_NO_NAME_TEXT "Enter a name for the channel."
/* Removal spans of member_remove. */
enum {
    REMOVE_KEEP = 0,
    REMOVE_DAY = 1,
    REMOVE_WEEK = 2,
    REMOVE_MONTH = 3,
    REMOVE_ALL = 4,
};

/* Resets each screen's state and switches to it. groupinfo_open and
 * newgroup_open also drop a pending chat start. */
void groupinfo_open(app_ctx *app);
void newgroup_open(app_ctx *app);
void newchannel_open(app_ctx *app);
void channels_open(app_ctx *app);
/* The administration screen; asks the client for the waiting accounts. */
void admin_open(app_ctx *app);
/* Opens the member screen on user, about conv (NULL: none). Nothing for a
 * NULL user. */
void profile_open(app_ctx *app, const uint8_t user[16], const uint8_t conv[16]);

/* The new-group screen's "Add" (name from newgroup_user_line) and
 * "Create". */
void newgroup_add(app_ctx *app);
void newgroup_create(app_ctx *app);
/* The new-channel screen's "Create": refused with NEWCHANNEL_NO_NAME_TEXT
 * in the status line while the name is empty or only spaces. */
void newchannel_create(app_ctx *app);
/* name cut to at most 63 bytes on a character into out (64 bytes): 1 when
 * that is a valid title, else 0 (out holds the cut text, or "" for NULL). */
int channel_title_from_name(const char *name, char out[CONV_NAME_MAX + 1]);

/* The group-information screen's "Add" (name from groupinfo_add_line) and
 * "Rename" (groupinfo_rename_line), on the open conversation. */
void groupinfo_add_member(app_ctx *app);
void groupinfo_rename(app_ctx *app);
/* "Sync members": starts the client's role sync of the open conversation
 * with its auto-join roles, whose end the screen's take hook reports (groupinfo_sync_busy
 * until then). Refused with a status line for a user who is no account
 * admin, without a known non-zero mask or while a sync runs. */
void groupinfo_sync_roles(app_ctx *app);

/* Removes user from conv (kestrune_client_remove_member: the re-key and
 * the notice naming who removed whom), and for a span other than
 * REMOVE_KEEP purges the member's messages from the cut-off of
 * member_remove_cutoff. A refused re-key (nobody else would remain) is the
 * error notice GROUPINFO_SYNC_FAILED; the purge is posted all the same.
 * Nothing for NULL arguments or without a client. */
void member_remove(app_ctx *app, const uint8_t conv[16], const uint8_t user[16], int span);
/* The purge cut-off (ms since the epoch) of a span at now_s whole seconds:
 * 0 (everything) for REMOVE_ALL and unknown spans. */
uint64_t member_remove_cutoff(int span, int64_t now_s);

/* The poll's step: the open conversation check. */
void open_conv_check(app_ctx *app);
/* The check on the open conversation's kind as the frame's read of the
 * client gave it (kestrune_client_conv_kind: negative when not listed). */
void open_conv_check_kind(app_ctx *app, int kind);
/* The take hooks' look-up answers (the new-group and the
 * group-information member look-ups): 1 when ev is the KC_EVENT_LOOKUP of
 * the request the screen holds (then it is used and released, and the
 * request ends), else 0 with ev untouched. */
int newgroup_lookup_take(app_ctx *app, kc_event *ev);
int groupinfo_lookup_take(app_ctx *app, kc_event *ev);

/* The look-up hooks of the new-group screen (its member look-up) and the
 * group-information screen (its member look-up and the role sync):
 * whether it waits, and its end without an answer. 0 or nothing for NULL. */
int newgroup_lookup_pending(const app_ctx *app);
void newgroup_lookup_forget(app_ctx *app);
int groupinfo_lookup_pending(const app_ctx *app);
void groupinfo_lookup_forget(app_ctx *app);
