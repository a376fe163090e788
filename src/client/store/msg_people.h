/* The people this store knows, whoever they are to the account: for each
 * user id the name they last gave themselves (their profile, with the time
 * they sent it) and their user name as the server names them. A person
 * outlives the conversations they were seen in, so that a member who left
 * still names her old messages and one added back is named at once. The
 * table is read at ms_open (seeded, in a store that never had one, from the
 * member names and peer profiles of its conversations), kept in memory and
 * written to "people.dat", sealed like every store file, by the next
 * ms_flush or ms_close after a change. At most MS_PEOPLE_MAX people: a new
 * one then takes the place of the one noted longest ago. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "store_types.h"

#define MS_PEOPLE_MAX 4096
/* The longest user name kept (bytes). */
#define MS_USER_NAME_MAX 32

/* Notes the name a person gave themselves, sent at `time` (ms since 1970):
 * taken unless the name held was sent later. An empty name notes nothing.
 * 1 when the table changed, 0 when not; -1 for a NULL store or name, or
 * no memory. The name is kept as given (cut to MS_DISPLAY_NAME_MAX bytes
 * on a character): filter it before. */
int ms_person_note_name(ms_store *s, const user_id &user, const char *name, uint64_t time);
/* Notes a person's user name (1 to MS_USER_NAME_MAX bytes of a valid user
 * name, else refused): 1 changed, 0 not, -1 refused, a NULL store or
 * user_name, or no memory. */
int ms_person_note_user_name(ms_store *s, const user_id &user, const char *user_name);

/* What the store knows of a person: 1 with their name and user name copied
 * (each may be empty; either output may be NULL with size 0; cut on a
 * character to fit); 0 with the outputs emptied when the person is not
 * known; -1 for a NULL store. */
int ms_person(const ms_store *s, const user_id &user, char *name, size_t name_size, char *user_name,
              size_t user_name_size);

/* 1 when someone the store knows other than `user` has a name or a user
 * name that could pass for `shown` (names_confusable); else 0, also for a
 * NULL store or `shown`, or an empty `shown`. */
int ms_person_name_shared(const ms_store *s, const user_id &user, const char *shown);

/* Reads "people.dat" into the store (at open): a missing file seeds the
 * table from the conversations' member names, peer profiles and the names
 * looked up to start direct chats; one that does not open is kept as it is
 * and the table starts empty and is not written over it. */
void ms_people_load(ms_store *s);
/* Writes the table when it changed since the last write: 0 (also when
 * nothing changed or s is NULL), -1 when the write failed (it stays
 * pending). */
int ms_people_flush(ms_store *s);
/* Frees the table (at the store's release). */
void ms_people_release(ms_store *s);
