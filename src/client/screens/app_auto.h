/* The program driving itself from its command line: after the sign-in it
 * opens a chat, sends a text, a sticker or a file, opens a screen, builds a
 * group, selects an instance and asks for its invite, exactly as a person
 * would through the same actions. Each option is used once; a step that
 * cannot run yet (wrong screen, a look-up pending, no open chat) waits for
 * a later frame, and a step whose action fails reports in the status line
 * as the action does by hand (nothing is retried).
 *
 * User-interface thread only; every function accepts a NULL app and then
 * does nothing. */
#pragma once

#include <stddef.h>

#include "app_ctx.h"

/* The group --makegroup creates. */
#define AUTO_GROUP_NAME "Team"
/* --say sends at most this many bytes (cut on a character boundary). */
#define AUTO_SAY_MAX 4096
/* A --makegroup name is cut to at most this many bytes. */
#define AUTO_MEMBER_NAME_MAX 32

/* The automation steps, the last step of app_poll, in this order: the
 * picker's names and check, "gallery", --chat, --sticker, --say, --attach,
 * --verify, --makegroup, --groupinfo, --inst, --invite, then the home
 * screen's --goto names; the search screen takes --search into its query
 * once its window is built. */
void app_auto_step(app_ctx *app);

/* The text --say sends: text (NULL: empty) cut to at most AUTO_SAY_MAX
 * bytes without splitting a character, into out (AUTO_SAY_MAX + 1 bytes,
 * NUL-terminated). Returns the length kept. */
size_t auto_say_text(const char *text, char out[AUTO_SAY_MAX + 1]);

/* The next --makegroup name from *list: the text up to the first comma
 * (empty names are skipped), cut to AUTO_MEMBER_NAME_MAX bytes on a
 * character into out (AUTO_MEMBER_NAME_MAX + 1 bytes); *list advances past
 * it and one comma. 1 when a name was taken, 0 when none remains (then
 * *list points at the end). NULL list or *list: 0. */
int auto_next_member(const char **list, char out[AUTO_MEMBER_NAME_MAX + 1]);

/* Whether the command line asks for a step that runs on the home screen
 * (--chat, --makegroup, --inst, --invite, a home --goto name): the last
 * open chat is then not restored, as it would take the window off home and
 * be captured in place of what was asked for. 0 for NULL. */
int app_auto_wants_home(const app_ctx *app);

/* Whether name is a --goto name: a screen of the table, one of the
 * administration screen's, one the open chat takes or a start screen's. 0
 * for NULL. */
int app_goto_known(const char *name);

/* What a --goto screen needs that the command line does not give, as the
 * words that refuse it ("--goto instmanage needs ..."): the management
 * screen manages the instance --inst selects. NULL when nothing is missing
 * (or for NULL). */
const char *app_goto_missing(const app_options *opt);

/* Whether the --inst step has selected its instance or has nothing to do
 * (no --inst). */
int auto_inst_done(const app_ctx *app);
