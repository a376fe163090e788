/* Starting a sign-in: what the sign-in card holds becomes a running client.
 * login_start checks the user name and password, splits the server
 * address, prepares the account's directory under the data directory
 * (moving an account of the older one-account layout into place), installs
 * and loads the emoji and sticker packs, saves the sign-in preferences and
 * starts the client engine. A user name holding "@" is an e-mail address:
 * a short-lived client first looks up the account name that belongs to it,
 * and the per-frame poll starts the real sign-in with that name.
 *
 * Everything here runs on the user-interface thread and accepts a NULL app
 * (then does nothing). Failures are reported in the status line (kind 1);
 * nothing here throws or waits for the network. */
#pragma once

#include <stddef.h>

#include "app_ctx.h"
#include "kestrune_client_events.h"
#include "loginprefs.h"

/* Connection attempts a signing-in client makes before it gives up. */
#define SIGNIN_ATTEMPTS 3
/* Paths built inside the data directory (the most bytes, plus the NUL). */
#define SIGNIN_PATH_SIZE 1056
/* Bytes of a display name chosen at sign-up. */
#define SIGNIN_DISPLAY_NAME_MAX 64
/* What the card says of a longer one (the limit, then its length, in
 * bytes): it is refused, never cut. */
#define SIGNIN_DISPLAY_NAME_TOO_LONG                                                                           \
    "The display name is too long: it holds at most %u bytes and this one takes %u (an accented letter takes " \
    "2, an emoji 4 or more). Shorten it: nothing was cut."
/* Old-layout pins re-filed when an account is migrated, and the longest
 * such file name taken. */
#define MIGRATE_PINS_MAX 16
#define MIGRATE_PIN_NAME_MAX 159

/* Results of migrate_legacy_account. */
enum {
    MIGRATE_NOTHING = 0, /* no older account of this server: nothing moved */
    MIGRATE_MOVED = 1,   /* moved into place, pins re-filed */
    MIGRATE_FAILED = -1, /* the move failed (logged at ERR); the account starts fresh */
};

/* Sets the card's user name (its line and, when built, its field) to
 * text. Nothing for a NULL app or text. */
void login_set_user(app_ctx *app, const char *text);

/* 1 when this device's data folder already holds the account the card
 * names (its server and user name, as the sign-in would file them: a key
 * file is there), else 0 (also for a user name or server the sign-in
 * would refuse, and for NULL). Reads the card's values only. */
int login_account_held(app_ctx *app);

/* Turns the card's values into a running client (create 1: make a new
 * account, or regain one by a reset code or an e-mailed code). Check
 * failures set the status line with kind 1 and leave the screen as it is;
 * after a start the screen is the connecting dialog. The recovery inputs
 * are wiped once the signing-in client was started or failed to start (an
 * e-mail look-up keeps them for the sign-in that follows it). Ends by
 * refreshing the card's status label. */
void login_start(app_ctx *app, int create);

/* The answer of the short-lived e-mail client's errand (the connecting
 * dialog's take hook): 1 when ev is that answer (then released and the
 * client ended), 0 for any other event. A look-up signs in under the
 * account name found (or says "Could not look it up."), a reset-code
 * request returns to the forgot-password screen with the server's answer. */
int signin_email_take(app_ctx *app, kc_event *ev);

/* Takes the sign-in preferences read at start into the card's values: the
 * remember flags (automatic sign-in only with a remembered password), the
 * signed-out mark, the recent servers (at most APP_RECENT_MAX), the server
 * line, the user name while remembered and the password while remembered,
 * and the field the keyboard starts in. The record's texts are ended at
 * their last byte; the caller wipes it. NULL rec: nothing. */
void signin_take_prefs(app_ctx *app, loginprefs_rec *rec);

/* Writes the sign-in preferences file from the record (the password kept,
 * sealed, only while both remember flags are set) and, while signed in,
 * moves the server to the front of the recent servers. A failed write is
 * not reported. In screenshot mode (--screenshot) nothing is written. */
void app_save_prefs(app_ctx *app);

/* Creates the directories of path below base (an existing directory that
 * path starts with), each private to the user (mode 0700, never through a
 * link); false when path is not below base or one cannot be had. */
bool make_private_dirs_below(const char *base, const char *path);

/* Makes the account's emoji pack and atlas follow emoji_style (the second
 * pack first for the Noto style). Nothing without an emoji pack. */
void emoji_style_apply(app_ctx *app);

/* Moves the older layout's account directory data_dir/<account> to
 * account_dir when it holds the pin of this server, then re-files its
 * server pins (at most MIGRATE_PINS_MAX, by name) under "servers.d". A
 * result above; NULL arguments give MIGRATE_NOTHING. */
int migrate_legacy_account(const char *data_dir, const char *host, const char *port, const char *account,
                           const char *account_dir);
