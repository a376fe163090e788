/* The sign-in preferences file ("loginprefs" at the top of the data
 * directory): the last server and user, the sign-in check boxes, a few
 * interface settings and the recent servers. Not encrypted; a remembered
 * password is sealed under a key derived from a fixed label and the user
 * name, which keeps it out of plain sight but is not real protection: the
 * interface calls that option "not secure". Written as version 9, read in
 * versions 1 to 9. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define LOGINPREFS_VERSION 9
#define LOGINPREFS_MAX_FILE 4096
#define LOGINPREFS_RECENT 8

typedef struct loginprefs_rec {
    char server[128];
    char user[33];
    int remember_me;
    int remember_password;
    char password[256];
    int link_previews;
    int share_presence;
    int client_option;
    char recent[LOGINPREFS_RECENT][128];
    int recent_count;
    int theme;
    int emoji_style;
    int auto_sign_in;
    int signed_out;
    char quick_reaction[33];
} loginprefs_rec;

int loginprefs_key(const char *user, uint8_t out[32]);
int loginprefs_write(const char *path, const loginprefs_rec *rec);
/* loginprefs_write, unless the file already reads back as rec would be
 * written (its sealed password's salt apart): 0 then too. -1 as the
 * writer; NULL refused. */
int loginprefs_write_changed(const char *path, const loginprefs_rec *rec);
[[nodiscard]] int loginprefs_read(const char *path, loginprefs_rec *rec);
void loginprefs_remember_recent(loginprefs_rec *rec, const char *server);
int loginprefs_read_flags(const char *pin_path, int *client_option, int *share_presence);
int id16_less(const uint8_t *a, const uint8_t *b);
/* Wipes the record (it may hold the password). */
void loginprefs_wipe(loginprefs_rec *rec);
