/* Names and paths inside the data directory: one directory per server under
 * "servers.d" (readable, file-name safe, unique through a digest check), one
 * per account inside it, the sign-in preferences file, the older
 * single-account layout kept for migration, and the normalised forms of what
 * a user types at sign-in. Every function returns 0 or -1 and empties its
 * output on failure. */
#pragma once

#include <stddef.h>

#define KESTRUNE_DEFAULT_PORT "7420"
#define LOGIN_RECOVERY_PREFIX "recovery \xc2\xb7 "

int datadir_server_dirname(const char *host, const char *port, char *out, size_t size);
int datadir_account_dirname(const char *account, char *out, size_t size);
int datadir_server_path(const char *data_dir, const char *host, const char *port, char *out, size_t size);
int datadir_pin_path(const char *data_dir, const char *host, const char *port, char *out, size_t size);
int datadir_account_path(const char *data_dir, const char *host, const char *port, const char *account, char *out,
                         size_t size);
int datadir_loginprefs_path(const char *data_dir, char *out, size_t size);
int datadir_loginprefs_from_pin(const char *pin_path, char *out, size_t size);
int datadir_legacy_account_path(const char *data_dir, const char *account, char *out, size_t size);
int datadir_legacy_pin_name(const char *host, const char *port, char *out, size_t size);
[[nodiscard]] int datadir_parse_legacy_pin_name(const char *file_name, char *host, size_t host_size, char *port,
                                                size_t port_size);

int login_email_normalize(const char *text, char *out, size_t size);
int login_host_normalize(const char *text, char *out, size_t size);
int login_address_format(const char *user, const char *server, char *out, size_t size);
int login_recovery_label(const char *user, const char *server, char *out, size_t size);
/* 2 for a recovery label, 1 for a plain one, 0 on failure. */
[[nodiscard]] int login_address_parse(const char *label, char *user, size_t user_size, char *server,
                                      size_t server_size);
