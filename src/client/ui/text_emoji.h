/* Emoji as pictures in every text the toolkit measures and draws: field
 * texts, labels, button labels, titles and the window's own lines, not only
 * messages. The toolkit is handed a finder and a painter
 * (q_gui_set_text_pictures): an emoji typed as text (a single code point,
 * a keycap, a flag, a skin tone, a ZWJ sequence; never a ":short_code:",
 * which stays what was typed) that the window's emoji pack lists is drawn
 * from its atlas, one line of the font high. Before a sign-in has opened
 * the account's packs, the second pack shipped beside the program is
 * opened read-only the first time a text may hold an emoji, so that the
 * sign-up card's fields show pictures too.
 *
 * The pack and atlas are read through the pointers given at each call: the
 * window replaces its packs at every sign-in and style change, and says so
 * with text_emoji_changed. User-interface thread only. */
#pragma once

#include "emoji_atlas.h"
#include "pack_store.h"

/* Makes the toolkit's text calls show the emoji of *pack (its chain of
 * fallbacks included) from *atlas (both read at each call; either may
 * point at NULL, then the shipped pack is used). The shipped packs are
 * looked for in *source_dir when it is not NULL (the window's own choice
 * of that folder, read when the shipped pack is first needed), else in
 * shipped_data_dir(); source_dir itself may be NULL. NULL pack or atlas
 * pointers uninstall (as text_emoji_uninstall). */
void text_emoji_install(emoji_pack *const *pack, emoji_atlas *const *atlas, const char *const *source_dir);
/* The window's packs changed: widths measured with the old ones go. */
void text_emoji_changed(void);
/* The toolkit shows emoji as text again, and the shipped pack opened for
 * it is freed. */
void text_emoji_uninstall(void);
