/* The thread engine: one connected NETWORK as a two-way message pipe run by
 * a send and a receive thread, its queues and frames; connection pools with
 * broadcast; and the one-call senders of the library's kind messages. */
#pragma once

#include <stdint.h>

#include "q_hash.h"
#include "q_network.h"

/* Largest payload length an engine frame may declare (1 GiB). */
#define NETW_MSG_MAX_FRAME_SIZE 0x40000000u

/* How long a stop waits for the peer's QUIT before it shuts the socket's
 * read side (a silent peer must not hold netw_close). */
#define NETW_ENGINE_STOP_WAIT_MS 2000

/* Exit codes of the engine's threads, as the error history reports them. */
#define NETW_THR_RECV_STATE_FAILED 1
#define NETW_THR_RECV_LENGTH_FAILED 2
#define NETW_THR_RECV_MSG_ALLOC 3
#define NETW_THR_RECV_DATA_ALLOC 4
#define NETW_THR_RECV_DATA_FAILED 5
#define NETW_THR_RECV_QUEUE_FAILED 6
#define NETW_THR_RECV_EXPAND_FAILED 7
#define NETW_THR_RECV_OVERSIZED 8
#define NETW_THR_SEND_FRAME_FAILED 1
#define NETW_THR_SEND_QUIT_FAILED 4
#define NETW_THR_FOUND_ERROR 666

/* Starts the send and receive threads on a connected record whose state is
 * NETW_RUN. FALSE (pushed and logged) when already started or a thread
 * cannot be made (nothing is left running then). NULL: FALSE. */
int netw_start_thr_engine(NETWORK *netw);

/* Asks the peer to quit, waits for its answer at most
 * NETW_ENGINE_STOP_WAIT_MS, then joins both threads; leaves NETW_EXITED and
 * NETW_THR_ENGINE_STOPPED. FALSE when the engine is not started. NULL: FALSE. */
int netw_stop_thr_engine(NETWORK *netw);

/* Queues msg for sending; the engine owns it on success. FALSE, msg still
 * the caller's, for a NULL msg or data, a length of 0 or a full queue. */
int netw_add_msg(NETWORK *netw, Q_STR *msg);

/* Queues length bytes of str (a malloc'ed buffer) without copying them; the
 * engine frees str on success. FALSE, str still the caller's, for NULL str,
 * length 0, no memory or a full queue. */
int netw_add_msg_ex(NETWORK *netw, char *str, uint32_t length);

/* The oldest received message (the caller owns it), or NULL when there is
 * none or netw is NULL; never waits. */
[[nodiscard]] Q_STR *netw_get_msg(NETWORK *netw);

/* Polls for a message every refresh microseconds (0 counts as 1) for at
 * most timeout microseconds (0: no limit). NULL (pushed and logged) on time-out, when
 * the engine ended in NETW_EXITED or NETW_ERROR, or, with no limit, when the
 * receive thread is not running and nothing is queued. NULL netw: NULL. */
[[nodiscard]] Q_STR *netw_wait_msg(NETWORK *netw, uint32_t refresh, uint64_t timeout);

/* Copies the item counts of the send and receive queues; FALSE for NULL
 * arguments. */
int netw_get_queue_status(NETWORK *netw, size_t *nb_to_send, size_t *nb_to_read);

/* Copies the process-wide byte counters (queued by netw_add_msg, taken by
 * netw_get_msg) into the non-NULL out-parameters. */
void netw_get_queue_bytes(uint64_t *queued, uint64_t *taken);

/* The thread bodies (argument: the NETWORK); callers never run them, except
 * the fuzz target, which feeds the receive body through recv_data. */
void *netw_send_func(void *netw);
void *netw_recv_func(void *netw);

/* ---- pools ---- */

typedef struct NETWORK_POOL {
    HASH_TABLE *pool; /* member socket as "%lld" -> NETWORK *, not owned */
    pthread_rwlock_t rwlock;
} NETWORK_POOL;

/* A new empty pool, or NULL (logged) when the record or table cannot be made. */
[[nodiscard]] NETWORK_POOL *netw_new_pool(size_t nb_min_element);

/* Takes the pool out of every member's pools list, frees it and sets *pool
 * to NULL; members stay open. FALSE for NULL or when the lock fails. */
int netw_destroy_pool(NETWORK_POOL **pool);

/* Adds a connection under its socket number; FALSE (pushed and logged) for
 * NULL arguments, a socket already in the pool or a failed lock. One
 * connection must not join or leave two pools from two threads at once. */
int netw_pool_add(NETWORK_POOL *pool, NETWORK *netw);

/* Removes a connection; FALSE (pushed and logged) when it is not in the
 * pool, for NULL arguments or a failed lock. */
int netw_pool_remove(NETWORK_POOL *pool, NETWORK *netw);

/* Queues a copy of msg on every member whose socket differs from from's
 * (every member when from is NULL); msg stays the caller's. FALSE only for
 * NULL pool or msg or a failed lock. */
int netw_pool_broadcast(NETWORK_POOL *pool, NETWORK *from, Q_STR *msg);

/* Number of members; 0 for NULL or a failed lock. */
size_t netw_pool_nbclients(NETWORK_POOL *pool);

/* The pool table's item destructor: logs that a member is still open and
 * leaves it alone. */
void netw_pool_netw_close(void *netw);

/* Sets the sender id of the string messages; FALSE for NULL. */
int netw_set_user_id(NETWORK *netw, int id);

/* ---- senders of kind messages: build, queue; FALSE (nothing queued) when
 * the message cannot be built or queued. ---- */

int netw_send_ping(NETWORK *netw, int kind, int id_from, int id_to, int time);
/* The ident message carries the password in clear: use it over TLS only. */
int netw_send_ident(NETWORK *netw, int kind, int id, Q_STR *name, Q_STR *passwd);
int netw_send_position(NETWORK *netw, int id, double X, double Y, double vx, double vy, double acc_x, double acc_y,
                       int time_stamp);
int netw_send_string_to(NETWORK *netw, int id_to, Q_STR *name, Q_STR *chan, Q_STR *txt, int color);
int netw_send_string_to_all(NETWORK *netw, Q_STR *name, Q_STR *chan, Q_STR *txt, int color);
int netw_send_quit(NETWORK *netw);
