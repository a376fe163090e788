/* The store's own files: "convs.dat" (every conversation and the
 * store-wide preference bytes, versions 13..23 read, 19..23 written),
 * "idents.dat" (identity keys trusted on first use), "profile.dat" (the own
 * profile) and "session.dat" (what the interface had open at sign-out).
 * Writers return 0 / -1 and leave the previous file when they fail; the
 * readers fill the open store and report how the file was found. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "store_types.h"

#define MS_CONVS_VERSION 23

/* ---- The conversation array (kept in the locked area) ---- */

/* Appends an all-zero conversation with this id (no duplicate check); the
 * new record, or NULL at 4096 conversations or when memory runs out.
 * Pointers into the array are invalidated by an append. */
ms_conv *ms_conv_append(ms_store *s, const conv_id &id);
/* Makes room for n conversations (cut to 4096) in one allocation, keeping
 * those held: 0, or -1 when memory runs out (nothing changed). Pointers into
 * the array are invalidated when it grows. */
int ms_convs_reserve(ms_store *s, uint32_t n);
/* Wipes and releases the conversation array itself and each record's
 * members (not the message and reaction arrays, which their owner frees
 * first). */
void ms_convs_release(ms_store *s);
/* Room for n members (cut to MS_MAX_MEMBERS) in c's member list, the slots
 * it adds zero, the members held kept: 0, or -1 for NULL or when memory
 * runs out (nothing changed). Pointers to members are invalidated when the
 * list grows. */
int ms_members_room(ms_conv *c, size_t n);
/* Wipes and frees c's member list (count and room 0); NULL does nothing. */
void ms_members_free(ms_conv *c);

/* ---- "convs.dat" ---- */

/* The version ms_save_convs writes for this store from now on: 19 to 22
 * when asked for one of those, else 23; returns the version chosen. */
int ms_set_convs_version(ms_store *s, int version);
/* Writes every conversation and the store-wide bytes. -1 also when the file
 * was unreadable at open (it is kept until a later open reads it). */
int ms_save_convs(ms_store *s);
/* Serialises into a new buffer (wiped and freed by the caller); NULL on failure. */
uint8_t *ms_convs_serialize(const ms_store *s, int version, size_t *out_len);
/* Parses a plaintext into the store: appends every complete record and,
 * when all were read, the store-wide bytes. Returns 1 when the whole file
 * was read, 0 when it was read only partly (or ignored), -1 when memory ran out. */
[[nodiscard]] int ms_convs_parse(ms_store *s, const uint8_t *p, size_t len);
/* Reads "convs.dat" at open; returns the MS_FILE_* state (also kept in the
 * store). A file read only partly is copied aside, sealed as it was, to
 * "convs.dat.bad-<seconds>" before anything can replace it; when that copy
 * cannot be made, saves are refused for this session. */
[[nodiscard]] int ms_load_convs(ms_store *s);

/* 1 when "convs.dat" did not open at this open although the store's other
 * files did, and the conversations were rebuilt from the message files (the
 * damaged file kept aside as "convs.dat.bad-<seconds>"): their settings,
 * names and keys come back only with the server's information. Else 0 (also
 * for NULL). */
int ms_convs_rebuilt(const ms_store *s);

/* ---- "idents.dat" ---- */

/* -1 also while the pins are lost or the file was unreadable at open. */
int ms_save_idents(ms_store *s);
/* Results of ms_ident_remember. */
enum {
    MS_IDENT_STORED = 0,     /* stored now */
    MS_IDENT_KNOWN = 1,      /* the same key is known */
    MS_IDENT_CONFLICT = -1,  /* another key is known (kept) */
    MS_IDENT_FAILED = -2,    /* bad argument, 2048 held, no memory or the write failed (taken back) */
    MS_IDENT_PINS_LOST = -3, /* the pinned keys were lost (ms_idents_lost): nothing stored */
};
/* One of MS_IDENT_*, or MS_IDENT_PINS_LOST while s->idents_lost is set:
 * nothing is stored and no key counts as a first use until the loss was
 * shown and accepted. */
int ms_ident_remember(ms_store *s, const uint8_t user_id[16], const uint8_t key[32]);
/* The identity key this device trusts for the user: 1 with it in out, 0
 * when none is held, -1 for a NULL s or out. */
int ms_ident_pinned(const ms_store *s, const user_id &user, uint8_t out[32]);
/* 1 the whole list was read (also an empty one), 0 not (nothing changed),
 * -1 no memory. */
[[nodiscard]] int ms_idents_parse(ms_store *s, const uint8_t *p, size_t len);
/* Reads "idents.dat" at open; the MS_FILE_* state. A damaged file is moved
 * aside to "idents.dat.bad-<seconds>" and s->idents_lost set; the mark is
 * set again at every open while such a copy exists and no new file was
 * written (see ms_idents_accept_loss). */
[[nodiscard]] int ms_load_idents(ms_store *s);
/* Called once the interface has shown that the pinned keys were lost and
 * the user went on: clears s->idents_lost and writes a fresh file with the
 * keys remembered from now on. 0; -1 when it cannot be written (the mark
 * stays). */
int ms_idents_accept_loss(ms_store *s);
/* 1 while the pinned identity keys are lost (a damaged "idents.dat" was kept
 * aside and the loss not yet accepted), else 0 (also for NULL). */
int ms_idents_lost(const ms_store *s);

/* ---- "profile.dat" ---- */
int ms_save_profile(ms_store *s);
void ms_profile_parse(ms_store *s, const uint8_t *p, size_t len);
[[nodiscard]] int ms_load_profile(ms_store *s);

/* ---- "session.dat" ---- */
int ms_save_session(ms_store *s, int flag, const uint8_t conv_id[16], int32_t scroll, const char *draft);
[[nodiscard]] int ms_load_session(ms_store *s, int *flag, uint8_t conv_id[16], int32_t *scroll, char *draft,
                                  size_t draft_size);
