/* The conversation actions behind the buttons of the screens: opening a
 * conversation or a screen, starting a direct chat, creating a group or a
 * channel, adding, renaming and removing members, opening a link and
 * writing the clipboard. None waits: an action checks its preconditions,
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
#include "kestrune_client_events.h"
#include "screen_kit.h"

/* The longest group or channel name (bytes). */
#define CONV_NAME_MAX 63
/* The refusal of a new channel whose name is empty or only spaces. */
#define NEWCHANNEL_NO_NAME_TEXT "Enter a name for the channel."
/* What a conversation link starts with, before its 32 lower-case hex
 * digits. */
#define CONV_LINK_PREFIX "kestrune-conv:"

/* Children started to open links, reaped by the poll. */
#define APP_LINK_CHILDREN 8

/* A program started to open a link; pid 0 marks a free slot. */
typedef struct link_child {
    pid_t pid;
    int handle;
} link_child;

/* Removal spans of member_remove. */
enum {
    REMOVE_KEEP = 0,
    REMOVE_DAY = 1,
    REMOVE_WEEK = 2,
    REMOVE_MONTH = 3,
    REMOVE_ALL = 4,
};

/* Results of link_open. */
enum {
    LINK_OPENED = 0,        /* a program was started (its failure comes later) */
    LINK_CONV = 1,          /* a conversation link: the chat opened */
    LINK_REFUSED = -1,      /* not a conversation link nor an openable address */
    LINK_START_FAILED = -2, /* the opener could not be started: warning shown */
};

/* Opens a conversation (title may be NULL: empty; cut to 63 bytes on a
 * character): marks it open, resets the chat view's state, switches to the
 * chat screen and announces the own profile to it. The announcement's
 * result (0 or -1); -1 without a client or a conversation id. */
int chat_open(app_ctx *app, const uint8_t conv[16], const char *title);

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

/* The home screen's "New chat" with the name in new_chat_line (the home
 * screen's record). */
void new_chat_lookup(app_ctx *app);
/* "New chat" with name (NULL: empty) put into new_chat_line first. */
void new_chat_start(app_ctx *app, const char *name);
/* 1 while a chat start waits for the server's answer, else 0. */
int chat_start_waiting(const app_ctx *app);
/* "Message" on a user: opens the direct chat, or looks the user up by id to
 * create it. 0 when opened or posted; -1 without a client or user, for the
 * own id, or when refused (the reason in the status line). name may be
 * NULL. */
int chat_start_direct(app_ctx *app, const uint8_t user[16], const char *name);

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

/* Sets conv's vanish timer to days (0: off) and, once that was queued,
 * tells the conversation with a notice (vanish_notice_text) so that the
 * other members see the change in their chat and history. 0, or -1
 * without a client or conv (nothing sent) or when the client refused. */
int vanish_set(app_ctx *app, const uint8_t conv[16], uint32_t days);
/* The notice of a vanish-timer change: "Messages no longer vanish." for 0,
 * "Messages now vanish after 1 year." (or "N years") for whole years, else
 * "Messages now vanish after 1 day." (or "N days"). Nothing for NULL. */
#define VANISH_NOTICE_SIZE 64
void vanish_notice_text(uint32_t days, char out[VANISH_NOTICE_SIZE]);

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

/* Opens a link from a message: a conversation link opens the chat; an http
 * or https address that passes md_link_openable as a whole is handed to
 * xdg-open (one argument, no shell, started without waiting; app_poll reaps
 * it). A LINK_* result; anything else is ignored (LINK_REFUSED). A failed
 * start or a non-zero exit shows the warning "Could not open the link.". */
int link_open(app_ctx *app, const char *text);
/* Reaps the link openers that ended, without waiting; a failed one shows
 * the warning. */
void link_children_poll(app_ctx *app);
/* The link openers started and not reaped yet; 0 for NULL. */
int link_children_running(const app_ctx *app);

/* The poll's steps: the open conversation check, and the chat start's
 * time-out and its answer (someone else is started with once the
 * session's catch-up came, or KC_LOOKUP_HOLD_MS after the answer without
 * it). */
void open_conv_check(app_ctx *app);
/* The check on the open conversation's kind as the frame's read of the
 * client gave it (kestrune_client_conv_kind: negative when not listed). */
void open_conv_check_kind(app_ctx *app, int kind);
void chat_start_poll(app_ctx *app);
/* The take hooks' look-up answers (the home screen's chat start, the
 * new-group and the group-information member look-ups): 1 when ev is the
 * KC_EVENT_LOOKUP of the request the screen holds (then it is used and
 * released, and the request ends), else 0 with ev untouched. A chat
 * start's answer is kept for chat_start_poll instead (its request ends
 * there). */
int chat_start_take(app_ctx *app, kc_event *ev);
int newgroup_lookup_take(app_ctx *app, kc_event *ev);
int groupinfo_lookup_take(app_ctx *app, kc_event *ev);

/* The look-up hooks (chat_start_waiting is the home screen's pending one)
 * of the home screen (the chat start), the new-group
 * screen (its member look-up) and the group-information screen (its member
 * look-up and the role sync): whether it waits, and its end without an
 * answer. 0 or nothing for NULL. */
void chat_start_forget(app_ctx *app);
int newgroup_lookup_pending(const app_ctx *app);
void newgroup_lookup_forget(app_ctx *app);
int groupinfo_lookup_pending(const app_ctx *app);
void groupinfo_lookup_forget(app_ctx *app);
