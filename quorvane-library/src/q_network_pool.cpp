/* Connection pools (a table of connections keyed by socket behind a
 * read/write lock, with broadcast over the engine) and the one-call senders
 * of the library's kind messages. */
#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include "q_network_engine.h"
#include "q_network_internal.h"
#include "q_network_msg.h"

/* Logs a failed lock operation the way every pool call does. */
static void log_lock_error(int rc, const char *what, const char *func, int line) {
    // rc is the value the pthread call returned; these functions report errors that way and not
    // through errno.
    char *text = netw_system_error_text(rc);
    q_log(LOG_ERR, "Error %s while %s %s at %s:%s:%d", text ? text : "NULL", what, "netw_pool->rwlock", __FILE__, func,
          line);
    free(text);
}

// Calls fn (the read or write variant) on the pool's lock and yields true when it is held. On
// false the error is already logged, and the caller must return without unlocking. The lambda
// makes the whole step usable as an if condition.
#define POOL_LOCK(fn, pool, what)                                    \
    [&]() {                                                          \
        int rc_ = fn(&(pool)->rwlock);                               \
        if (rc_ != 0) log_lock_error(rc_, what, __func__, __LINE__); \
        return rc_ == 0;                                             \
    }()

// func and line come from the caller, so a failed unlock is logged with the place that asked for
// it.
static void pool_unlock(NETWORK_POOL *pool, const char *func, int line) {
    int rc = pthread_rwlock_unlock(&pool->rwlock);
    if (rc != 0) log_lock_error(rc, "unlocking", func, line);
}

// The key is the socket number in decimal, so socket 7 is stored under "7". Two records with the
// same number therefore share a key; 32 bytes hold any 64-bit value.
static void member_key(const NETWORK *netw, char key[32]) { snprintf(key, 32, "%lld", (long long)netw->link.sock); }

NETWORK_POOL *netw_new_pool(size_t nb_min_element) {
    NETWORK_POOL *netw_pool = NULL;
    q_calloc(netw_pool, NETWORK_POOL, 1);
    if (!netw_pool) return NULL;
    netw_pool->pool = new_ht(nb_min_element);
    q_assert(netw_pool->pool, free(netw_pool); return NULL);
    int rc = pthread_rwlock_init(&netw_pool->rwlock, NULL);
    if (rc != 0) {
        char *text = netw_system_error_text(rc);
        q_log(LOG_ERR, "Error %s while initializing %s at %s:%s:%d", text ? text : "NULL", "netw_pool->rwlock",
              __FILE__, __func__, __LINE__);
        free(text);
    }
    return netw_pool;
}

/* Takes pool out of a member's pools list, if it is there. */
static void unlink_pool(NETWORK *netw, NETWORK_POOL *pool) {
    if (!netw->pools) return;
    LIST_NODE *node = list_search(netw->pools, pool);
    if (node) remove_list_node_f(netw->pools, node);
}

// The members themselves stay open and still belong to their owners. No other thread may be using
// the pool or waiting for its lock, because both are gone on return. If the lock cannot be taken,
// nothing is freed and *pool keeps its value.
int netw_destroy_pool(NETWORK_POOL **pool) {
    q_assert(pool && (*pool), return FALSE);
    NETWORK_POOL *p = *pool;
    if (!POOL_LOCK(pthread_rwlock_wrlock, p, "write locking")) return FALSE;
    /* Members that stay open must forget the pool: their netw_close
     * would otherwise reach it after it is freed. */
    ht_foreach(node, p->pool) unlink_pool((NETWORK *)node->data.ptr, p);
    destroy_ht(&p->pool);
    // The lock must be released first: destroying an rwlock that is still held is undefined.
    pool_unlock(p, __func__, __LINE__);
    int rc = pthread_rwlock_destroy(&p->rwlock);
    if (rc != 0) log_lock_error(rc, "destroying", __func__, __LINE__);
    free(p);
    *pool = NULL;
    return TRUE;
}

int netw_pool_add(NETWORK_POOL *pool, NETWORK *netw) {
    q_assert(pool, return FALSE);
    q_assert(netw, return FALSE);
    q_log(LOG_DEBUG, "Trying to add %lld to %p", (long long)netw->link.sock, (void *)pool->pool);
    if (!POOL_LOCK(pthread_rwlock_wrlock, pool, "write locking")) return FALSE;
    char key[32];
    member_key(netw, key);
    void *existing = NULL;
    int ok = FALSE;
    // Any record under this key blocks the add, be it netw itself or another one with the same
    // socket number.
    if (ht_get_ptr(pool->pool, key, &existing) && existing) {
        NETW_PUSH_LOG(netw, LOG_ERR, "Network id %zu already added !", NETW_SOCK_PRINT(netw));
    } else if (ht_put_ptr(pool->pool, key, netw, netw_pool_netw_close, NULL)) {
        // Membership is recorded twice, in the table and in the member's pools list, and both must
        // agree. When the list is missing or the push fails, the table entry is taken out again,
        // so the table keeps no member that does not know the pool.
        if (netw->pools && list_push(netw->pools, pool, NULL)) {
            q_log(LOG_DEBUG, "added netw %zu to pool %p", NETW_SOCK_PRINT(netw), (void *)pool);
            ok = TRUE;
        } else {
            ht_remove(pool->pool, key);
        }
    }
    // A duplicate was already logged above, so this covers only the failed insertions.
    if (!ok && !existing)
        NETW_PUSH_LOG(netw, LOG_ERR, "could not add netw %zu to pool %p", NETW_SOCK_PRINT(netw), (void *)pool);
    pool_unlock(pool, __func__, __LINE__);
    return ok;
}

/* The key under which netw itself is stored: the socket's key when it holds
 * this record, else any key holding it (its socket may have changed since it
 * joined). FALSE when netw is not a member. */
static int find_member_key(NETWORK_POOL *pool, NETWORK *netw, char key[32]) {
    member_key(netw, key);
    void *found = NULL;
    // The pointer is compared as well, because the key may now belong to another record that
    // reuses the socket number.
    if (ht_get_ptr(pool->pool, key, &found) && found == netw) return TRUE;
    int hit = FALSE;
    // Slow path by identity: a record that joined as socket 7 and now has socket 9 is still found
    // under "7". The walk runs over the whole table, and hit keeps the first match.
    ht_foreach(node, pool->pool) {
        if (!hit && node->data.ptr == netw) {
            snprintf(key, 32, "%s", node->key);
            hit = TRUE;
        }
    }
    return hit;
}

int netw_pool_remove(NETWORK_POOL *pool, NETWORK *netw) {
    q_assert(pool, return FALSE);
    q_assert(netw, return FALSE);
    if (!POOL_LOCK(pthread_rwlock_wrlock, pool, "write locking")) return FALSE;
    char key[32];
    // The key comes from find_member_key and not from the current socket, so a different record
    // under the same number is never removed by mistake.
    if (!find_member_key(pool, netw, key) || !ht_remove(pool->pool, key)) {
        NETW_PUSH_LOG(netw, LOG_ERR, "Network id %zu already removed !", NETW_SOCK_PRINT(netw));
        pool_unlock(pool, __func__, __LINE__);
        return FALSE;
    }
    // The second half of the membership goes under the same lock, mirroring netw_pool_add.
    if (netw->pools) {
        LIST_NODE *node = list_search(netw->pools, pool);
        if (node && !remove_list_node_f(netw->pools, node) && netw->pools->item_count > 0)
            NETW_PUSH_LOG(netw, LOG_ERR, "Network id %zu could not be removed !", NETW_SOCK_PRINT(netw));
    }
    pool_unlock(pool, __func__, __LINE__);
    q_log(LOG_DEBUG, "Network id %zu removed !", NETW_SOCK_PRINT(netw));
    return TRUE;
}

int netw_pool_broadcast(NETWORK_POOL *pool, NETWORK *from, Q_STR *msg) {
    q_assert(pool, return FALSE);
    q_assert(msg, return FALSE);
    // A read lock is enough because the table is only walked: broadcasts can run side by side,
    // while adding, removing and destroying wait until the walk ends.
    if (!POOL_LOCK(pthread_rwlock_rdlock, pool, "read locking")) return FALSE;
    ht_foreach(node, pool->pool) {
        NETWORK *member = (NETWORK *)node->data.ptr;
        // The sender is skipped by socket number, not by pointer; with a NULL from, no member is
        // skipped.
        if (from && member->link.sock == from->link.sock) continue;
        // Each member needs its own copy, since a queued message passes to the connection; one
        // that is refused is freed here. The caller keeps msg.
        Q_STR *copy = qstrdup(msg);
        if (copy && !netw_add_msg(member, copy)) free_qstr(&copy);
    }
    pool_unlock(pool, __func__, __LINE__);
    // TRUE means the walk took place, not that every member got the message: a failed copy or a
    // refused message is passed over.
    return TRUE;
}

// 0 stands for an empty pool, a NULL pool and a failed lock alike. The count may be out of date
// once the lock is released.
size_t netw_pool_nbclients(NETWORK_POOL *pool) {
    if (!pool) return 0;
    if (!POOL_LOCK(pthread_rwlock_rdlock, pool, "read locking")) return 0;
    size_t n = pool->pool->key_count;
    pool_unlock(pool, __func__, __LINE__);
    return n;
}

// Handed to ht_put_ptr with each member. It only logs, and neither closes nor frees the
// connection, so the pool does not own its members.
void netw_pool_netw_close(void *netw_ptr) {
    NETWORK *netw = (NETWORK *)netw_ptr;
    q_log(LOG_DEBUG, "Network pool %p: network id %zu still active !!", netw_ptr,
          netw ? NETW_SOCK_PRINT(netw) : (size_t)INVALID_SOCKET);
}

// This id goes out as the sender in netw_send_string_to and netw_send_string_to_all, so set it
// before using them.
int netw_set_user_id(NETWORK *netw, int id) {
    q_assert(netw, return FALSE);
    netw->user_id = id;
    return TRUE;
}

/* ---- senders ---- */

/* Queues a built message; releases it when it cannot be queued. */
static int queue_built(NETWORK *netw, Q_STR *tmpstr) {
    // A builder that failed hands over NULL, which is caught here; the senders below can therefore
    // pass the builder's result straight on.
    q_assert(tmpstr, return FALSE);
    // On success the message belongs to the connection and must not be touched again; on failure
    // it is still ours to free.
    if (!netw_add_msg(netw, tmpstr)) {
        free_qstr(&tmpstr);
        return FALSE;
    }
    return TRUE;
}

int netw_send_ping(NETWORK *netw, int kind, int id_from, int id_to, int time) {
    q_assert(netw, return FALSE);
    return queue_built(netw, netmsg_make_ping(kind, id_from, id_to, time));
}

int netw_send_ident(NETWORK *netw, int kind, int id, Q_STR *name, Q_STR *passwd) {
    q_assert(netw, return FALSE);
    return queue_built(netw, netmsg_make_ident(kind, id, name, passwd));
}

int netw_send_position(NETWORK *netw, int id, double X, double Y, double vx, double vy, double acc_x, double acc_y,
                       int time_stamp) {
    q_assert(netw, return FALSE);
    return queue_built(netw, netmsg_make_position_msg(id, X, Y, vx, vy, acc_x, acc_y, time_stamp));
}

int netw_send_string_to(NETWORK *netw, int id_to, Q_STR *name, Q_STR *chan, Q_STR *txt, int color) {
    q_assert(netw, return FALSE);
    // netw is checked before this line because its user_id is read while the message is built.
    return queue_built(netw, netmsg_make_string_msg(netw->user_id, id_to, name, chan, txt, color));
}

int netw_send_string_to_all(NETWORK *netw, Q_STR *name, Q_STR *chan, Q_STR *txt, int color) {
    q_assert(netw, return FALSE);
    // The recipient id -1 marks a message for everyone; it is still queued on this one connection
    // only.
    return queue_built(netw, netmsg_make_string_msg(netw->user_id, -1, name, chan, txt, color));
}

int netw_send_quit(NETWORK *netw) {
    q_assert(netw, return FALSE);
    return queue_built(netw, netmsg_make_quit_msg());
}
