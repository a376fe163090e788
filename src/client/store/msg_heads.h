/* The summary of each conversation's message window, kept in "heads.dat"
 * (sealed like every store file) so that the open need not read every
 * message file: what the home list and the sign-in's walks ask of a window
 * (how many messages, the newest of them, the unread counts and mentions
 * per sender, the messages waiting to be sent again) while the window
 * itself stays on disk until something reads it. The file is written at
 * close from the windows in memory and the summaries not yet replaced by
 * them; an entry is trusted only while the conversation's message file and
 * journal are the ones it was taken from (their size, change time and
 * inode), and a file that does not open or parse is ignored whole: those
 * windows are read at open as before. Private to the store. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "store_internal.h"
#include "store_types.h"

/* The distinct senders a summary keeps unread figures for; a window with
 * more unread senders keeps none (its unread reads load the window). */
enum : uint32_t { MS_HEAD_SENDERS = MS_MAX_MEMBERS };

/* What a file looked like when the summary was taken: missing, or its
 * size, change time and inode. */
struct ms_file_stamp {
    uint8_t exists;
    uint64_t size;
    uint64_t mtime_ns;
    uint64_t ino;
};

/* One sender's share of the unread messages: those counted unread, and the
 * first message of theirs (counted from the newest, at mention_at) that
 * the unread walk found to mention the name, with that answer. */
struct ms_head_sender {
    user_id sender;
    uint32_t unread;
    uint32_t mention_at;
    uint8_t mention; /* 0: none */
};

struct ms_head {
    ms_file_stamp files[2]; /* the message file, its journal */
    uint32_t msg_count;
    uint64_t window_newest; /* the highest server time in the window (0: none) */
    uint32_t unconfirmed;   /* messages waiting for their sender's confirmation that a sign-in sends again */
    uint32_t sent;          /* messages in the sent state (a lost connection marks them unconfirmed) */
    /* The unread figures hold while the read mark is read_upto. */
    uint8_t unread_known;
    uint64_t read_upto;
    uint8_t sender_count;
    ms_head_sender senders[MS_HEAD_SENDERS];
    /* The mentions hold for this name (empty: none known). */
    char mention_name[MS_DISPLAY_NAME_MAX + 1];
    uint8_t has_last; /* the newest message, with its text (owned) */
    ms_msg last;
};

/* c's summary while its window is unread (NULL otherwise, or c NULL). */
const ms_head *ms_conv_head(const ms_conv *c);

/* Frees a summary and its text; NULL is ignored. */
void ms_head_free(ms_head *h);

/* At open, after "convs.dat": reads "heads.dat" and gives each conversation
 * whose files are still the ones its entry was taken from, and whose
 * window needs no trim, its summary (c->head). Missing, damaged or
 * unreadable file: none given. s may not be NULL. */
void ms_heads_attach(ms_store *s);
/* The stamps of the conversation's message file and journal now: 0, or -1
 * when one cannot be told (an error other than a missing file). */
int ms_head_stamps(const ms_store *s, const conv_id &id, ms_file_stamp out[2]);
/* How "heads.dat" is found now: MS_FILE_OK when it opens under the
 * store's key, else MS_FILE_MISSING, MS_FILE_DAMAGED or MS_FILE_UNREADABLE
 * (also for NULL). Nothing is read into the store. */
int ms_heads_state(const ms_store *s);
/* Writes "heads.dat" with the n summaries, heads[i] that of convs[i]: 0, or
 * -1 when it could not be written, and then removes the file (a summary
 * left from before must not stand for the windows written since). None of
 * the pointers may be NULL where n asks for them. */
int ms_heads_write(const ms_store *s, const ms_conv *const *convs, const ms_head *const *heads, size_t n);

/* The unread count of a summary with its figures known, leaving own's
 * messages out (own may be NULL). h may not be NULL. */
uint32_t ms_head_unread(const ms_head *h, const user_id *own);
/* The unread walk's first mention answer among senders other than own
 * (own may be NULL); 0 when none. h may not be NULL. */
int ms_head_mention(const ms_head *h, const user_id *own);
