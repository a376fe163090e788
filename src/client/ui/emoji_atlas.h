/* The drawable form of an emoji or sticker pack.
 *
 * An emoji_atlas holds one toolkit atlas page per pack page, decoded from
 * the pack's page images after their digests were checked, and remembers
 * the pack version it was built from. A holder may name a fallback holder
 * and its pack: an entry that the fallback pack owns is drawn from the
 * fallback's pictures, any other entry from the holder's own. Drawing goes
 * through Q_ATLAS onto the current Allegro target; building needs Allegro
 * with its image addon (and decodes into the current display's bitmaps).
 *
 * The holder does not own the packs it is given; the caller keeps a pack
 * alive as long as a holder names it as fallback pack. User-interface
 * thread only. */
#pragma once

#include <stdint.h>

#include "pack_store.h"
#include "q_atlas.h"

/* Results of emoji_atlas_load. */
enum {
    EMOJI_ATLAS_OK = 0,
    EMOJI_ATLAS_FAILED = -1, /* NULL holder, 0 or over 64 pages, a page unread, unverified, undecodable or
                                not the PNG of the size its manifest gives */
};

/* Emoji styles: which of the two emoji packs is looked up first. */
enum {
    EMOJI_STYLE_OWN = 0,  /* the account's own pack first, the second pack after it */
    EMOJI_STYLE_NOTO = 1, /* the second ("Noto") pack first */
};

typedef struct emoji_atlas {
    Q_ATLAS *atlas;                     /* owned; NULL until built */
    int32_t version;                    /* pack version the pictures come from */
    int32_t dirty;                      /* 1 asks emoji_atlas_refresh to rebuild */
    struct emoji_atlas *fallback_atlas; /* not owned; never the holder itself */
    const emoji_pack *fallback_pack;    /* not owned; the pack fallback_atlas draws */
} emoji_atlas;

/* A zeroed holder, or NULL when out of memory. */
[[nodiscard]] emoji_atlas *emoji_atlas_new(void);
/* Destroys the holder's pictures and frees it; NULL does nothing. The
 * fallback holder is not freed. */
void emoji_atlas_free(emoji_atlas *holder);

/* Builds the pictures from every page of pack, each read and checked
 * against its digest and, before it is decoded, its PNG header against the
 * size its manifest gives (columns x cell by rows x cell), then installs
 * them with the pack's version and clears dirty. EMOJI_ATLAS_OK, or
 * EMOJI_ATLAS_FAILED for a NULL holder or a failed build, which leaves the
 * previous pictures and version in place. A NULL pack or one without a
 * parsed manifest empties the holder (no pictures, version 0, not dirty)
 * and gives EMOJI_ATLAS_OK. The fallback stays either way. */
[[nodiscard]] int emoji_atlas_load(emoji_atlas *holder, const emoji_pack *pack);
/* Rebuilds (as emoji_atlas_load) when the holder is dirty or its version
 * differs from pack_version(pack); 1 when it rebuilt successfully, 0
 * otherwise and for a NULL holder. */
int emoji_atlas_refresh(emoji_atlas *holder, const emoji_pack *pack);
/* The version the pictures were built from; 0 for NULL. */
int emoji_atlas_version(const emoji_atlas *holder);
/* Asks the next emoji_atlas_refresh to rebuild; NULL does nothing. */
void emoji_atlas_mark_dirty(emoji_atlas *holder);
/* Sets the fallback pack, and the fallback holder unless it is the holder
 * itself (then none); NULL holder does nothing, NULL fallbacks clear. */
void emoji_atlas_set_fallback(emoji_atlas *holder, emoji_atlas *fallback, const emoji_pack *fallback_pack);

/* Draws entry's cell scaled into the square (x, y, size, size): from the
 * fallback holder's pictures when the fallback pack owns the entry, else
 * from the holder's own. 1 when drawn; 0 for a NULL holder or entry, a
 * missing picture page or cell, size <= 0, or an entry of the fallback pack
 * while no fallback pictures exist (never another pack's cell). */
int emoji_draw_cell(const emoji_atlas *holder, const pack_entry *entry, float x, float y, float size);
/* emoji_draw_cell for the entry pack_lookup(pack, name) finds (the pack's
 * own fallbacks included); 0 when it finds none or for NULL arguments. */
int emoji_draw_code(const emoji_atlas *holder, const emoji_pack *pack, const char *name, float x, float y, float size);

/* Makes the account's emoji pack and atlas follow the emoji style. Nothing
 * happens without an emoji pack. With a second pack: style EMOJI_STYLE_NOTO
 * makes it the emoji pack's preferred fallback (looked up before the pack
 * itself), any other style its second fallback (looked up after it); and
 * the emoji atlas gets the second atlas and pack as its fallback. Without a
 * second pack both pack fallbacks and the atlas fallback are cleared.
 * atlas and second_atlas may be NULL (no pictures to link). */
void emoji_style_apply(emoji_pack *emoji, emoji_atlas *atlas, emoji_pack *second, emoji_atlas *second_atlas, int style);
