/* The quick reactions: seven short codes in the order in which the settings
 * screen cycles the user's choice, each with its label. Constant data;
 * any thread. */
#pragma once

#define QUICK_REACTION_COUNT 7
/* The quick reaction at start, and what an unknown name moves on to. */
#define QUICK_REACTION_FIRST "thumbsup"

/* Nonzero when name is one of the seven short codes (exact, case-sensitive);
 * 0 for NULL. */
int reaction_is_known(const char *name);
/* The short code after name in cycling order, "check" wrapping to
 * "thumbsup"; "thumbsup" for NULL or an unknown name. Static text. */
const char *reaction_next(const char *name);
/* The label of a known short code ("thumbs up" for "thumbsup"), name
 * itself for any other name, "" for NULL. */
const char *reaction_label(const char *name);
