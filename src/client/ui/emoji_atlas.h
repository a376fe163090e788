/* The drawable form of an emoji or sticker pack.
 *
 * An emoji_atlas names the pack whose pictures it draws and remembers the
 * pack version it was made for. A page of a pack is decoded only when a
 * picture on it is first drawn, and decoded pages are kept in one cache
 * for every holder, keyed by the page's digest: two packs that ship the
 * same page (the own pack's pages are the Noto pack's first pages) share
 * one decoded copy. The cache keeps at most EMOJI_PAGE_CACHE_BYTES of
 * pages not drawn in the last frame (emoji_pages_frame_end trims it), and
 * never more than four times that, least recently drawn first; a
 * page that cannot be read, verified or decoded is logged once and its
 * pictures are not drawn. A holder may name a fallback holder and its
 * pack: an entry that the fallback pack owns is drawn from the fallback's
 * pictures, any other entry from the holder's own pack. Drawing goes
 * through Q_ATLAS onto the current Allegro target; decoding needs Allegro
 * with its image addon (and decodes into the current display's bitmaps).
 *
 * The holder does not own the packs it is given; the caller keeps a pack
 * alive as long as a holder names it (as its pack or fallback pack). The
 * decoded pages go when the last holder is freed. User-interface thread
 * only. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pack_store.h"
#include "q_atlas.h"

/* Results of emoji_atlas_load. */
enum {
    EMOJI_ATLAS_OK = 0,
    EMOJI_ATLAS_FAILED = -1, /* NULL holder, or a pack of 0 or over 64 pages */
};

/* Emoji styles: which of the two emoji packs is looked up first. */
enum {
    EMOJI_STYLE_OWN = 0,  /* the account's own pack first, the second pack after it */
    EMOJI_STYLE_NOTO = 1, /* the second ("Noto") pack first */
};

/* The decoded pages kept beyond those drawn in the last frame. */
#define EMOJI_PAGE_CACHE_BYTES (24u * 1024 * 1024)

typedef struct emoji_atlas {
    const emoji_pack *pack;             /* not owned; the pack drawn from, NULL when empty */
    int32_t version;                    /* pack version it was made for */
    int32_t dirty;                      /* 1 asks emoji_atlas_refresh to make it again */
    struct emoji_atlas *fallback_atlas; /* not owned; never the holder itself */
    const emoji_pack *fallback_pack;    /* not owned; the pack fallback_atlas draws */
} emoji_atlas;

/* A zeroed holder, or NULL when out of memory. */
[[nodiscard]] emoji_atlas *emoji_atlas_new(void);
/* Frees the holder; NULL does nothing. The fallback holder is not freed.
 * Freeing the last holder destroys every decoded page. */
void emoji_atlas_free(emoji_atlas *holder);

/* Makes the holder draw from pack: its pages are decoded when first drawn
 * (each read and checked against its digest and, before it is decoded, its
 * PNG header against the size its manifest gives). Sets the pack's version
 * and clears dirty. EMOJI_ATLAS_OK, or EMOJI_ATLAS_FAILED for a NULL holder
 * or a pack with no pages or more than PACK_MAX_PAGES, which leaves the
 * holder as it was. A NULL pack or one without a parsed manifest empties
 * the holder (no pack, version 0, not dirty) and gives EMOJI_ATLAS_OK. The
 * fallback stays either way. */
[[nodiscard]] int emoji_atlas_load(emoji_atlas *holder, const emoji_pack *pack);
/* Loads again (as emoji_atlas_load) when the holder is dirty or its version
 * differs from pack_version(pack); 1 when it did successfully, 0 otherwise
 * and for a NULL holder. */
int emoji_atlas_refresh(emoji_atlas *holder, const emoji_pack *pack);
/* The version the holder was made for; 0 for NULL. */
int emoji_atlas_version(const emoji_atlas *holder);
/* Asks the next emoji_atlas_refresh to load again; NULL does nothing. */
void emoji_atlas_mark_dirty(emoji_atlas *holder);
/* Sets the fallback pack, and the fallback holder unless it is the holder
 * itself (then none); NULL holder does nothing, NULL fallbacks clear. */
void emoji_atlas_set_fallback(emoji_atlas *holder, emoji_atlas *fallback, const emoji_pack *fallback_pack);

/* Draws entry's cell scaled into the square (x, y, size, size): from the
 * fallback holder's pack when the fallback pack owns the entry, else from
 * the holder's own pack, decoding its page first when no holder drew from
 * it yet. 1 when drawn; 0 for a NULL holder or entry, an entry neither pack
 * owns, a page or cell that cannot be had, size <= 0, or an entry of the
 * fallback pack while there is no fallback holder (never another pack's
 * cell). */
int emoji_draw_cell(const emoji_atlas *holder, const pack_entry *entry, float x, float y, float size);
/* emoji_draw_cell for the entry pack_lookup(pack, name) finds (the pack's
 * own fallbacks included); 0 when it finds none or for NULL arguments. */
int emoji_draw_code(const emoji_atlas *holder, const emoji_pack *pack, const char *name, float x, float y, float size);

/* Ends a frame for the page cache: pages not drawn since the last call go,
 * least recently drawn first, until those left take at most
 * EMOJI_PAGE_CACHE_BYTES (pages drawn in the frame stay even beyond it).
 * The window calls it after each drawn frame. */
void emoji_pages_frame_end(void);
/* The decoded pages held and their bytes (width x height x 4); either
 * output may be NULL. */
void emoji_pages_held(size_t *pages, size_t *bytes);

/* Makes the account's emoji pack and atlas follow the emoji style. Nothing
 * happens without an emoji pack. With a second pack: style EMOJI_STYLE_NOTO
 * makes it the emoji pack's preferred fallback (looked up before the pack
 * itself), any other style its second fallback (looked up after it); and
 * the emoji atlas gets the second atlas and pack as its fallback. Without a
 * second pack both pack fallbacks and the atlas fallback are cleared.
 * atlas and second_atlas may be NULL (no pictures to link). */
void emoji_style_apply(emoji_pack *emoji, emoji_atlas *atlas, emoji_pack *second, emoji_atlas *second_atlas, int style);
