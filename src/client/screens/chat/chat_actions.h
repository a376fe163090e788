/* The conversation actions that end in the chat, which every area's
 * buttons use: opening a conversation, starting a direct chat (the home
 * screen's "New chat", "Message" on a user), opening a link from a message
 * and setting the vanish timer. None waits: an action checks its
 * preconditions, posts to the client and reports in the status line; a
 * chat start keeps its request id, and its answer comes as the client's
 * look-up event to the home screen's take hook (chat_start_take).
 *
 * User-interface thread only; every function accepts a NULL app and then
 * does nothing (returns -1 where it returns a value). */
#pragma once

#include <sys/types.h>

#include "app_ctx.h"
#include "kestrune_client_events.h"
#include "screen_kit.h"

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

/* Results of link_open. */
enum {
    LINK_OPENED = 0,        /* a program was started (its failure comes later) */
    LINK_CONV = 1,          /* a conversation link: the chat opened */
    LINK_REFUSED = -1,      /* not a conversation link nor an openable address */
    LINK_START_FAILED = -2, /* the opener could not be started: warning shown */
};

/* The chat actions' own record (chat_actions_of). A direct chat being
 * started: the name typed (or given), the request id of its look-up (0:
 * none) with when it was posted (app_clock seconds), and its answer once
 * taken (chat_start_held, since when; the event's result and the found
 * user's record) for the poll, which starts with someone else only once
 * this session's catch-up came, so that a conversation with them which the
 * catch-up brings is opened rather than a second one made. The
 * conversation's id and key are drawn by the client when the answer is
 * used. Then the programs opening links, until the poll reaps them. */
typedef struct chat_actions_state {
    uint64_t chat_start_request;
    double chat_start_time;
    char chat_start_name[APP_USERNAME_SIZE];
    int chat_start_held;
    int32_t chat_start_result;
    double chat_start_held_time;
    kestrune_user_record chat_start_record;
    link_child link_children[APP_LINK_CHILDREN];
} chat_actions_state;

/* The record, made on first use; never NULL for a non-NULL app (a record
 * that could not be made is a zeroed stand-in shared by all), NULL for a
 * NULL app. */
chat_actions_state *chat_actions_of(app_ctx *app);
const chat_actions_state *chat_actions_of(const app_ctx *app);

/* Opens a conversation (title may be NULL: empty; cut to 63 bytes on a
 * character): marks it open, resets the chat view's state, switches to the
 * chat screen, lets the screens follow it (screens_conv_opened) and
 * announces the own profile to it. The announcement's result (0 or -1);
 * -1 without a client or a conversation id. */
int chat_open(app_ctx *app, const uint8_t conv[16], const char *title);

/* Starts a direct chat with name (APP_USERNAME_SIZE bytes at most, as
 * typed on the home screen and already checked not empty): refused while
 * another start or any other look-up runs (the reason in the status line),
 * else the look-up is posted with "Looking up NAME…" in the status line. 0
 * when posted; -1 when refused, without a client or when the post failed
 * ("Not connected."). */
int chat_start_named(app_ctx *app, const char *name);
/* 1 while a chat start waits for the server's answer, else 0. */
int chat_start_waiting(const app_ctx *app);
/* "Message" on a user: opens the direct chat, or looks the user up by id to
 * create it. 0 when opened or posted; -1 without a client or user, for the
 * own id, or when refused (the reason in the status line). name may be
 * NULL. */
int chat_start_direct(app_ctx *app, const uint8_t user[16], const char *name);
/* The chat start's end without an answer (the home screen's look-up
 * hook), its time-out and its answer (someone else is started with once
 * the session's catch-up came, or KC_LOOKUP_HOLD_MS after the answer
 * without it), and the take of that answer: 1 when ev is the
 * KC_EVENT_LOOKUP of the start's request (kept for chat_start_poll, whose
 * request ends there), else 0 with ev untouched. */
void chat_start_forget(app_ctx *app);
void chat_start_poll(app_ctx *app);
int chat_start_take(app_ctx *app, kc_event *ev);

/* Sets conv's vanish timer to days (0: off) and, once that was queued,
 * tells the conversation with a notice (vanish_notice_text) so that the
 * other members see the change in their chat and history. 0, or -1
 * for a NULL app, without a client (nothing sent) or when the client
 * refused. */
int vanish_set(app_ctx *app, const conv_id &conv, uint32_t days);
/* The notice of a vanish-timer change: "Messages no longer vanish." for 0,
 * "Messages now vanish after 1 year." (or "N years") for whole years, else
 * "Messages now vanish after 1 day." (or "N days"). Nothing for NULL. */
#define VANISH_NOTICE_SIZE 64
void vanish_notice_text(uint32_t days, char out[VANISH_NOTICE_SIZE]);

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
