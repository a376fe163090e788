/* Copies the emoji packs the program ships (in its data folder,
 * shipped_data.h) into an account's pack caches at sign-in: the account's
 * own pack ("emoji-pack") once, the second pack ("emoji-noto") again
 * whenever the shipped manifest differs from the installed one. A pack
 * directory holds its manifest "pack", its page images in "pages" and,
 * when the shipped pack has one, its "sequences" file. A pack is copied
 * whole or not at all: into "<cache>.new" beside the cache, renamed into
 * place once complete (what an install that stopped left there is removed
 * at the next), and only when the disk has room for it twice over. An
 * installed pack whose page is missing or fails its digest has it restored
 * from the shipped copy, and one whose manifest no longer loads is
 * installed again; "pages.checked" beside the manifest notes how it and
 * the pages looked when all were last found whole (size, change time,
 * inode), so that a sign-in reads them again only once one changed. Page
 * names come from the shipped manifest and become file names: a manifest that does not parse, which
 * includes a page name that is empty, dots only or holds a separator, is
 * refused before anything is copied. Blocking file work: call it where the
 * sign-in starts, not on every frame. */
#pragma once

/* The shipped packs, and where an account keeps them: the emoji cache of
 * the account directory, and the same path with "-noto" for the second. */
#define PACK_INSTALL_OWN "emoji-pack"
#define PACK_INSTALL_SECOND "emoji-noto"
#define PACK_INSTALL_CACHE_FORMAT "%s/emoji-cache"
#define PACK_INSTALL_SECOND_SUFFIX "-noto"

/* Flags of emoji_pack_install: bit 0 replaces an installed pack whose
 * manifest differs from the shipped one. */
#define PACK_INSTALL_REPLACE 1

/* Results. */
enum {
    PACK_INSTALL_DONE = 0,          /* copied */
    PACK_INSTALL_PRESENT = 1,       /* already installed (same manifest, or not to be replaced) */
    PACK_INSTALL_NOT_SHIPPED = 2,   /* no such pack in the data folder */
    PACK_INSTALL_ERR_ARG = -1,      /* NULL or empty argument, or a path too long */
    PACK_INSTALL_ERR_SOURCE = -2,   /* the shipped manifest is there but cannot be read (or is too big) */
    PACK_INSTALL_ERR_MANIFEST = -3, /* the shipped manifest does not parse (e.g. a bad page name) */
    PACK_INSTALL_ERR_PAGE = -4,     /* a shipped page is missing, or a page or the sequences file cannot be read */
    PACK_INSTALL_ERR_WRITE = -5,    /* the destination cannot be created or written */
    PACK_INSTALL_ERR_ROOM = -6,     /* the disk has too little room for it: not copied */
};

/* Installs the pack data_dir/name into destination (created 0700 with its
 * "pages"; files 0600). Without PACK_INSTALL_REPLACE an existing
 * destination manifest that loads means installed (its damaged pages then
 * restored). Every page the manifest names is copied (checked against its
 * digest), then the sequences file, then the manifest, into the new
 * directory that then takes the destination's place. A result above;
 * failures are logged at WARNING. NULL or empty arguments give
 * PACK_INSTALL_ERR_ARG. */
int emoji_pack_install(const char *data_dir, const char *name, const char *destination, int flags);

/* Both shipped packs for the account directory: PACK_INSTALL_OWN into its
 * emoji cache, PACK_INSTALL_SECOND (replacing a changed one) into the
 * cache path with PACK_INSTALL_SECOND_SUFFIX. 0 when neither failed (each
 * installed, present or not shipped), else the first failure's code.
 * own_result and second_result, when not NULL, get each pack's result. */
int emoji_packs_install(const char *data_dir, const char *account_dir, int *own_result, int *second_result);

/* A short English description of a result; never NULL. */
const char *emoji_pack_install_text(int result);
