/* NETW_MSG: the library's typed network message (ordered lists of int32,
 * doubles and byte strings), its big-endian wire form, and five fixed
 * message kinds with a builder and a reader each. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "q_list.h"
#include "q_str.h"

/* Largest string buffer size a wire message may declare (1 GiB). */
#define NETW_MSG_MAX_STRING_LENGTH 0x40000000u

/* Most items a wire message may declare per list: each costs a heap cell
 * and a list node, far more than its bytes on the wire. */
#define NETW_MSG_MAX_ITEMS (1u << 20)

/* Kind numbers (the first integer of a kind message). */
#define NETMSG_IDENT_REQUEST 0
#define NETMSG_IDENT_REPLY_OK 1
#define NETMSG_IDENT_REPLY_NOK 2
#define NETMSG_STRING 3
#define NETMSG_POSITION 4
#define NETMSG_PING 5
#define NETMSG_PING_REPLY 6
#define NETMSG_QUIT 9

typedef struct NETW_MSG {
    LIST *tabint; /* int32_t cells */
    LIST *tabstr; /* Q_STR */
    LIST *tabflt; /* double cells */
} NETW_MSG;

/* Makes *msg an empty message; *msg must be NULL. FALSE (logged, *msg NULL)
 * otherwise or when memory runs out. */
[[nodiscard]] int create_msg(NETW_MSG **msg);

/* Frees the message and its items, sets *msg to NULL; FALSE for NULL. */
int delete_msg(NETW_MSG **msg);

/* Empties the three lists; FALSE for NULL. */
int empty_msg(NETW_MSG **msg);

/* Append a copy of a value; FALSE (nothing added) for NULL msg or no memory. */
int add_int_to_msg(NETW_MSG *msg, int32_t value);
int add_nb_to_msg(NETW_MSG *msg, double value);

/* Appends str itself (the message owns it on success); FALSE for NULL msg,
 * str or str->data. */
int add_qstrptr_to_msg(NETW_MSG *msg, Q_STR *str);

/* Append a copy of a Q_STR, of a zero-terminated text, or of len bytes;
 * FALSE (nothing added) for NULL arguments or no memory. */
int add_qstrdup_to_msg(NETW_MSG *msg, const Q_STR *str);
int add_strdup_to_msg(NETW_MSG *msg, const char *str);
int add_bytes_to_msg(NETW_MSG *msg, const void *bytes, size_t len);

/* Take the first int or double out; FALSE, silently, when none is left. */
[[nodiscard]] int get_int_from_msg(NETW_MSG *msg, int32_t *value);
[[nodiscard]] int get_nb_from_msg(NETW_MSG *msg, double *value);

/* Take the first string out as a Q_STR (the caller owns it); FALSE when none
 * is left. A non-NULL *value is logged and overwritten (not freed). */
[[nodiscard]] int get_qstr_from_msg(NETW_MSG *msg, Q_STR **value);

/* Take the first string out as its zero-terminated buffer (the caller frees
 * it); FALSE when none is left. A non-NULL *value is logged and overwritten. */
[[nodiscard]] int get_str_from_msg(NETW_MSG *msg, char **value);

/* Take the first string out as bytes and count (the caller frees them);
 * FALSE when none is left or the string is empty (then NULL and 0). */
[[nodiscard]] int get_bytes_from_msg(NETW_MSG *msg, unsigned char **out_bytes, size_t *out_len);

/* Copies the process-wide counters of created and deleted messages into the
 * non-NULL out-parameters. */
void netw_msg_get_stats(uint64_t *created, uint64_t *deleted);

/* The double with its eight bytes reversed (host to network order on this
 * little-endian host and back). */
double double_swap(double value);
double htond(double value);
double ntohd(double value);

/* The wire form of msg (the caller frees it), or NULL (logged). */
[[nodiscard]] Q_STR *make_str_from_msg(NETW_MSG *msg);

/* Parses a wire form (read up to its written count, never beyond); a new
 * message (free it with delete_msg) or NULL (logged) for a short, lying or
 * oversized input. */
[[nodiscard]] NETW_MSG *make_msg_from_str(Q_STR *str);

/* The first integer of a wire form without parsing the rest; -1 when there
 * is none or str is NULL. */
int netw_msg_get_type(Q_STR *str);

/* Kind builders: the wire form of one kind message (strings are copied), or
 * NULL when a step fails. */
/* The ident message carries the password in clear: send it over TLS only. */
[[nodiscard]] Q_STR *netmsg_make_ident(int type, int id, Q_STR *name, Q_STR *passwd);
[[nodiscard]] Q_STR *netmsg_make_string_msg(int id_from, int id_to, Q_STR *name, Q_STR *chan, Q_STR *txt, int color);
[[nodiscard]] Q_STR *netmsg_make_position_msg(int id, double X, double Y, double vx, double vy, double acc_x,
                                              double acc_y, int time_stamp);
[[nodiscard]] Q_STR *netmsg_make_ping(int type, int id_from, int id_to, int time);
[[nodiscard]] Q_STR *netmsg_make_quit_msg(void);

/* Kind readers: parse a wire form and take the fields out; FALSE (logged,
 * except for a wrong kind) when it does not parse or a field is missing.
 * Leading integers may be stored before a failure; strings are freed and
 * set to NULL on failure. */
[[nodiscard]] int netw_get_ident(Q_STR *msg, int *type, int *id, Q_STR **name, Q_STR **passwd);
[[nodiscard]] int netw_get_string(Q_STR *msg, int *id, Q_STR **name, Q_STR **chan, Q_STR **txt, int *color);
[[nodiscard]] int netw_get_position(Q_STR *msg, int *id, double *X, double *Y, double *vx, double *vy, double *acc_x,
                                    double *acc_y, int *time_stamp);
[[nodiscard]] int netw_get_ping(Q_STR *str, int *type, int *id_from, int *id_to, int *time);
/* TRUE when the first integer is 9 (quit); FALSE otherwise or unparsable. */
[[nodiscard]] int netw_get_quit(Q_STR *str);
