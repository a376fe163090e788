/* What the message renderer learns from the application: its fonts, what a
 * name after "@" or "#" means, and the sideways offsets of wide tables.
 *
 * A name after "@" is the signed-in user (the sign-in card's user name,
 * ASCII case ignored) or, at 3 to 32 ASCII bytes, a plausible user name; no
 * look-up is made. A name after "#" is looked up among the names of the
 * client's groups and channels (direct conversations never), a list read
 * through the client's public calls at most once a second; a match gives a
 * conversation link "kestrune-conv:" and 32 lowercase hex digits, which
 * the conversation actions open.
 *
 * The state lives as long as the application record (one md_app_state in
 * the chat media's record). md_ctx_init fills a renderer context from the
 * application's fonts with this state as the callbacks' user data; the
 * screens that render message text build one whenever they render. User-
 * interface thread only. */
#pragma once

#include <stdint.h>

#include "app_ctx.h"
#include "md_layout.h"
#include "md_table_scroll.h"

#define MD_TAG_MAX 128
#define MD_TAG_NAME_SIZE 64
#define MD_TAG_LINK_SIZE 48
#define MD_CONV_LINK_PREFIX "kestrune-conv:"
/* The conversation names are read again at most this often (seconds). */
#define MD_TAG_REFRESH_SECONDS 1.0
/* A plausible user name after "@": this many ASCII bytes. */
#define MD_MENTION_NAME_MIN 3
#define MD_MENTION_NAME_MAX 32

/* One group or channel a "#" may name. */
typedef struct md_conv_tag {
    char name[MD_TAG_NAME_SIZE];
    char link[MD_TAG_LINK_SIZE];
} md_conv_tag;

typedef struct md_app_state {
    app_ctx *app; /* set by md_ctx_init; the client and the user name are read through it */
    md_conv_tag tags[MD_TAG_MAX];
    uint64_t tag_count;
    double tag_refresh; /* clock of the last refresh; 0 = never */
    md_table_scroll tables;
} md_app_state;

/* Fills md from the application's fonts (regular, bold, italic, bold
 * italic, monospace, the three headings), with md_mention_resolver and the
 * table callback over state->tables, state being the user data (state->app
 * set to app). With a NULL state there is neither resolver nor table
 * callback. Returns md; NULL for a NULL md or app (md untouched). */
md_ctx *md_ctx_init(md_ctx *md, app_ctx *app, md_app_state *state);

/* The renderer's resolver; user is an md_app_state. Sets *kind (0 first)
 * and returns the conversation link for a "#" tag (valid until the next
 * refresh), else NULL. A NULL state, name or kind, or a length of 0,
 * answers nothing. */
const char *md_mention_resolver(void *user, char sign, const char *name, size_t length, int *kind);

/* The application's one renderer state (part of the chat media's record,
 * app set): NULL for a NULL app. */
md_app_state *md_state_get(app_ctx *app);
