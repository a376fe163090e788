/* NETW_MSG: three ordered value lists, their big-endian wire form and the
 * library's five kind messages. */
#include "q_network_msg.h"

#include <arpa/inet.h>
#include <string.h>

#include <atomic>

// Packs integers, doubles and byte strings into one buffer and unpacks them again. A message holds
// one list per value type: the add functions append to them, the get functions take values from
// the front, and order is kept within a type but not between types. The builders fill a message,
// serialise it and delete it; the readers parse a buffer, take the fields out in the builder's
// order and delete the message. Builder and reader must therefore change together. Two atomic
// counters, shared by all threads, track how many messages were made and deleted.
static std::atomic<uint64_t> msgs_created{0};
static std::atomic<uint64_t> msgs_deleted{0};

// The two values are loaded separately, so while other threads work their difference is only an
// approximate number of live messages. Either pointer may be NULL when that count is not wanted.
void netw_msg_get_stats(uint64_t *created, uint64_t *deleted) {
    if (created) *created = msgs_created.load();
    if (deleted) *deleted = msgs_deleted.load();
}

// Reverses the eight bytes by exchanging the outer pairs inwards, 0 with 7 up to 3 with 4. On a
// little-endian host 1.0 is stored as 00 00 00 00 00 00 F0 3F and becomes 3F F0 followed by six
// zeros, which is network order.
double double_swap(double value) {
    unsigned char b[8];
    memcpy(b, &value, 8);
    for (int i = 0; i < 4; i++) {
        unsigned char t = b[i];
        b[i] = b[7 - i];
        b[7 - i] = t;
    }
    double out;
    memcpy(&out, b, 8);
    return out;
}

// The result is a byte pattern for the wire held in a double; it must not be used in arithmetic
// until ntohd has turned it back.
double htond(double value) { return double_swap(value); }

// Reversing twice restores the original bytes, so the same swap serves both directions.
double ntohd(double value) { return double_swap(value); }

/* ---- container ---- */

int create_msg(NETW_MSG **msg) {
    // *msg must be NULL on entry, so an uninitialised pointer is a caller error: the function
    // would read garbage and refuse.
    q_assert(msg, return FALSE);
    if (*msg) {
        q_log(LOG_ERR, "create_msg destination is valid and should be NULL !");
        return FALSE;
    }
    q_calloc((*msg), NETW_MSG, 1);
    if (!*msg) return FALSE;
    (*msg)->tabstr = new_generic_list(0);
    // Each failure from here on releases the lists made so far and sets *msg back to NULL, so the
    // caller sees either three lists or no message.
    q_assert((*msg)->tabstr, free(*msg); *msg = NULL; return FALSE);
    (*msg)->tabint = new_generic_list(0);
    q_assert((*msg)->tabint, list_destroy(&(*msg)->tabstr); free(*msg); *msg = NULL; return FALSE);
    (*msg)->tabflt = new_generic_list(0);
    q_assert((*msg)->tabflt, list_destroy(&(*msg)->tabstr); list_destroy(&(*msg)->tabint); free(*msg); *msg = NULL;
             return FALSE);
    // Counted only after all three lists exist; a half-built message is unwound above without
    // passing through delete_msg, which keeps the two counters consistent.
    msgs_created++;
    return TRUE;
}

int delete_msg(NETW_MSG **msg) {
    q_assert(msg, return FALSE);
    if (!*msg) {
        q_log(LOG_ERR, "(*msg) already NULL");
        return FALSE;
    }
    if ((*msg)->tabint) list_destroy(&(*msg)->tabint);
    if ((*msg)->tabflt) list_destroy(&(*msg)->tabflt);
    if ((*msg)->tabstr) list_destroy(&(*msg)->tabstr);
    free(*msg);
    *msg = NULL;
    msgs_deleted++;
    return TRUE;
}

// Drops the values but keeps the message and its lists, so it can be filled again without a new
// create_msg and without touching the counters.
int empty_msg(NETW_MSG **msg) {
    q_assert(msg && (*msg), return FALSE);
    list_empty((*msg)->tabint);
    list_empty((*msg)->tabflt);
    list_empty((*msg)->tabstr);
    return TRUE;
}

// The value is copied into a heap cell that the list owns once the push succeeds, with free as its
// release function. If the list refuses, the cell still belongs to this function and is freed
// here.
int add_int_to_msg(NETW_MSG *msg, int32_t value) {
    q_assert(msg, return FALSE);
    int32_t *new_val = NULL;
    q_calloc(new_val, int, 1);
    if (!new_val) return FALSE;
    *new_val = value;
    if (!list_push(msg->tabint, new_val, free)) {
        free(new_val);
        return FALSE;
    }
    return TRUE;
}

int add_nb_to_msg(NETW_MSG *msg, double value) {
    q_assert(msg, return FALSE);
    double *new_val = NULL;
    q_calloc(new_val, double, 1);
    if (!new_val) return FALSE;
    *new_val = value;
    if (!list_push(msg->tabflt, new_val, free)) {
        free(new_val);
        return FALSE;
    }
    return TRUE;
}

// On TRUE the message takes over str itself and the caller must stop using it. On FALSE nothing
// was taken, and the caller still has to free it.
int add_qstrptr_to_msg(NETW_MSG *msg, Q_STR *str) {
    q_assert(msg, return FALSE);
    q_assert(str, return FALSE);
    q_assert(str->data, return FALSE);
    return list_push(msg->tabstr, str, free_qstr_cb);
}

/* Appends a copy made by the caller, releasing it when the list refuses. */
static int add_copy(NETW_MSG *msg, Q_STR *copy) {
    if (!copy) return FALSE;
    if (!list_push(msg->tabstr, copy, free_qstr_cb)) {
        free_qstr(&copy);
        return FALSE;
    }
    return TRUE;
}

// Stores a duplicate, so the caller keeps its string and may free or change it straight away. A
// failed duplication arrives in add_copy as NULL and gives FALSE.
int add_qstrdup_to_msg(NETW_MSG *msg, const Q_STR *str) {
    q_assert(msg, return FALSE);
    q_assert(str, return FALSE);
    q_assert(str->data, return FALSE);
    return add_copy(msg, qstrdup(str));
}

int add_strdup_to_msg(NETW_MSG *msg, const char *str) {
    q_assert(msg, return FALSE);
    q_assert(str, return FALSE);
    return add_copy(msg, char_to_qstr(str));
}

/* A Q_STR of len bytes plus a terminating zero, length len + 1. */
static Q_STR *bytes_to_qstr(const void *bytes, size_t len) {
    Q_STR *str = NULL;
    q_calloc(str, Q_STR, 1);
    if (!str) return NULL;
    // The zeroed allocation supplies the final terminator, which the copy below does not write.
    // For "ab" the buffer is three bytes, length is 3 and written is 2.
    q_calloc(str->data, char, len + 1);
    if (!str->data) {
        free(str);
        return NULL;
    }
    if (len) memcpy(str->data, bytes, len);
    str->length = len + 1;
    str->written = len;
    return str;
}

int add_bytes_to_msg(NETW_MSG *msg, const void *bytes, size_t len) {
    q_assert(msg, return FALSE);
    q_assert(bytes, return FALSE);
    // len + 1 would wrap to 0 for this value, giving a buffer far too small for the copy.
    if (len == SIZE_MAX) return FALSE;
    return add_copy(msg, bytes_to_qstr(bytes, len));
}

// Removes the oldest integer from the message, so reading is destructive and a field can be
// fetched once. FALSE means the list is empty, and *value is left as it was.
int get_int_from_msg(NETW_MSG *msg, int32_t *value) {
    q_assert(msg, return FALSE);
    q_assert(value, return FALSE);
    int32_t *cell = (int32_t *)list_shift_f(msg->tabint, __FILE__, __LINE__);
    if (!cell) return FALSE;
    *value = *cell;
    free(cell);
    return TRUE;
}

int get_nb_from_msg(NETW_MSG *msg, double *value) {
    q_assert(msg, return FALSE);
    q_assert(value, return FALSE);
    double *cell = (double *)list_shift_f(msg->tabflt, __FILE__, __LINE__);
    if (!cell) return FALSE;
    *value = *cell;
    free(cell);
    return TRUE;
}

// Ownership of the string passes to the caller. A non-NULL *value is logged and then overwritten
// without being freed, so callers should start with NULL.
int get_qstr_from_msg(NETW_MSG *msg, Q_STR **value) {
    q_assert(msg, return FALSE);
    q_assert(value, return FALSE);
    Q_STR *str = (Q_STR *)list_shift_f(msg->tabstr, __FILE__, __LINE__);
    if (!str) return FALSE;
    if (*value) q_log(LOG_ERR, "Previous pointer value %p overriden by pointer %p", (void *)*value, (void *)str);
    *value = str;
    return TRUE;
}

// Hands over just the character buffer, which the caller must free, and discards the Q_STR around
// it. The byte count is lost, so data with embedded zeros should be read with get_bytes_from_msg.
int get_str_from_msg(NETW_MSG *msg, char **value) {
    q_assert(msg, return FALSE);
    q_assert(value, return FALSE);
    Q_STR *str = (Q_STR *)list_shift_f(msg->tabstr, __FILE__, __LINE__);
    if (!str) return FALSE;
    if (*value) q_log(LOG_ERR, "Previous pointer value %p overriden by pointer %p", (void *)*value, (void *)str->data);
    *value = str->data;
    free(str);
    return TRUE;
}

int get_bytes_from_msg(NETW_MSG *msg, unsigned char **out_bytes, size_t *out_len) {
    q_assert(msg, return FALSE);
    q_assert(out_bytes, return FALSE);
    q_assert(out_len, return FALSE);
    Q_STR *str = (Q_STR *)list_shift_f(msg->tabstr, __FILE__, __LINE__);
    if (!str) return FALSE;
    // An empty item is still removed from the list, yet reported as FALSE with the outputs
    // cleared. An empty list also returns FALSE but leaves the outputs untouched.
    if (!str->data || str->written == 0) {
        free_qstr(&str);
        *out_bytes = NULL;
        *out_len = 0;
        return FALSE;
    }
    *out_bytes = (unsigned char *)str->data;
    *out_len = str->written;
    // Only the wrapper is freed here; its data buffer now belongs to the caller through
    // *out_bytes.
    free(str);
    return TRUE;
}

/* ---- wire form ---- */

static void put_u32(unsigned char **p, uint32_t v) {
    uint32_t be = htonl(v);
    memcpy(*p, &be, 4);
    *p += 4;
}

// Does no bounds check of its own, so callers must make sure four bytes are available at p.
static uint32_t read_u32(const unsigned char *p) {
    uint32_t be;
    memcpy(&be, p, 4);
    return ntohl(be);
}

// The layout is three 32-bit counts, the integers, the doubles, then for every string its length,
// its written size and its bytes. The lists are only walked, so the message is unchanged and still
// belongs to the caller.
Q_STR *make_str_from_msg(NETW_MSG *msg) {
    q_assert(msg, return NULL);
    size_t nb_int = msg->tabint->item_count, nb_flt = msg->tabflt->item_count, nb_str = msg->tabstr->item_count;
    // The counts travel as 32-bit fields, and a larger list would be silently cut by the casts
    // below.
    if (nb_int >= UINT32_MAX) {
        q_log(LOG_ERR, "too much items (>=UINT32_MAX) in int list of message %p", (void *)msg);
        return NULL;
    }
    if (nb_flt >= UINT32_MAX) {
        q_log(LOG_ERR, "too much items (>=UINT32_MAX) in float list of message %p", (void *)msg);
        return NULL;
    }
    if (nb_str >= UINT32_MAX) {
        q_log(LOG_ERR, "too much items (>=UINT32_MAX) in string list of message %p", (void *)msg);
        return NULL;
    }
    // One integer and the string "ab" need 12 + 4 + 8 + 2 = 26 bytes. The total has to match what
    // the write loops produce exactly, as they do not check for the end of the buffer.
    size_t total = 12 + 4 * nb_int + 8 * nb_flt;
    for (LIST_NODE *node = msg->tabstr->start; node; node = node->next) {
        const Q_STR *s = (const Q_STR *)node->item_ptr;
        if (s->length >= UINT32_MAX || s->written >= UINT32_MAX) {
            q_log(LOG_ERR, "string too long (>=UINT32_MAX) in string list of message %p", (void *)msg);
            return NULL;
        }
        total += 8 + s->written;
    }
    Q_STR *generated_str = NULL;
    q_calloc(generated_str, Q_STR, 1);
    if (!generated_str) return NULL;
    // The extra byte is a terminating zero that is not part of the message: written stays at
    // total, and length counts it.
    q_calloc(generated_str->data, char, total + 1);
    if (!generated_str->data) {
        free(generated_str);
        return NULL;
    }
    generated_str->length = total + 1;
    generated_str->written = total;
    unsigned char *p = (unsigned char *)generated_str->data;
    put_u32(&p, (uint32_t)nb_int);
    put_u32(&p, (uint32_t)nb_flt);
    put_u32(&p, (uint32_t)nb_str);
    for (LIST_NODE *node = msg->tabint->start; node; node = node->next)
        put_u32(&p, (uint32_t) * (const int32_t *)node->item_ptr);
    for (LIST_NODE *node = msg->tabflt->start; node; node = node->next) {
        double v = htond(*(const double *)node->item_ptr);
        memcpy(p, &v, 8);
        p += 8;
    }
    for (LIST_NODE *node = msg->tabstr->start; node; node = node->next) {
        const Q_STR *s = (const Q_STR *)node->item_ptr;
        // Both sizes are sent, but just the written bytes follow. The reader uses length to
        // validate the string, not to find the next one.
        put_u32(&p, (uint32_t)s->length);
        put_u32(&p, (uint32_t)s->written);
        if (s->written) memcpy(p, s->data, s->written);
        p += s->written;
    }
    return generated_str;
}

/* Refuses a list count above NETW_MSG_MAX_ITEMS. */
static int too_many(uint32_t count, const char *what) {
    if (count <= NETW_MSG_MAX_ITEMS) return FALSE;
    q_log(LOG_ERR, "message claims %u %s, more than NETW_MSG_MAX_ITEMS (%u)", count, what, NETW_MSG_MAX_ITEMS);
    return TRUE;
}

// Parses into a new message that owns copies of all values, so str can be freed afterwards. The
// counts and sizes in the input are checked against the bytes left before anything is read through
// them; a violation discards the partial message and returns NULL.
NETW_MSG *make_msg_from_str(Q_STR *str) {
    q_assert(str, return NULL);
    q_assert(str->data || str->written == 0, return NULL);
    if (str->written < 12) {
        q_log(LOG_ERR, "message too short: %zu bytes, need at least %zu", str->written, (size_t)12);
        return NULL;
    }
    const unsigned char *p = (const unsigned char *)str->data;
    uint32_t nb_int = read_u32(p), nb_flt = read_u32(p + 4), nb_str = read_u32(p + 8);
    p += 12;
    size_t remaining = str->written - 12;
    // The caps are checked before any list or cell is allocated, so an absurd count costs nothing.
    if (too_many(nb_int, "ints") || too_many(nb_flt, "floats") || too_many(nb_str, "strings")) return NULL;

    NETW_MSG *msg = NULL;
    if (!create_msg(&msg)) return NULL;
    // Shared exit for the checks below: it frees the partly filled message together with the
    // values already added.
    auto fail = [&msg]() -> NETW_MSG * {
        delete_msg(&msg);
        return NULL;
    };
    // Dividing the remaining bytes avoids multiplying a count taken from the input. With 10 bytes
    // left and 3 integers claimed, 10 / 4 = 2 is less than 3 and the message is refused.
    if (remaining / 4 < nb_int) {
        q_log(LOG_ERR, "message claims %u ints but only %zu bytes remain", nb_int, remaining);
        return fail();
    }
    remaining -= 4 * (size_t)nb_int;
    // Integer and float space are both verified before the first value is added, so the two loops
    // below can advance p without further checks.
    if (remaining / 8 < nb_flt) {
        q_log(LOG_ERR, "message claims %u floats but only %zu bytes remain", nb_flt, remaining);
        return fail();
    }
    for (uint32_t i = 0; i < nb_int; i++, p += 4) {
        if (!add_int_to_msg(msg, (int32_t)read_u32(p))) {
            q_log(LOG_ERR, "failed to add int %u/%u to message", i, nb_int);
            return fail();
        }
    }
    for (uint32_t i = 0; i < nb_flt; i++, p += 8) {
        double v;
        memcpy(&v, p, 8);
        if (!add_nb_to_msg(msg, ntohd(v))) {
            q_log(LOG_ERR, "failed to add float %u/%u to message", i, nb_flt);
            return fail();
        }
    }
    // A message without strings is complete here; any bytes after the last float are ignored.
    if (nb_str == 0) return msg;
    remaining -= 8 * (size_t)nb_flt;
    // Every string needs at least its two 4-byte size fields, so this rejects an impossible count
    // before the loop starts.
    if (remaining / 8 < nb_str) {
        q_log(LOG_ERR, "message claims %u strings but only %zu bytes remain (need at least %zu for headers)", nb_str,
              remaining, 8 * (size_t)nb_str);
        return fail();
    }
    for (uint32_t k = 0; k < nb_str; k++) {
        size_t length = read_u32(p), written = read_u32(p + 4);
        p += 8;
        // written must be smaller than length to leave room for the terminating zero; for "ab" the
        // smallest valid pair is length 3, written 2.
        if (length == 0 || written >= length) {
            q_log(LOG_ERR, "string %u/%u: written (%zu) >= length (%zu), violates Q_STR invariant", k, nb_str, written,
                  length);
            return fail();
        }
        // Cannot go below zero: the check before the loop covers the first header, and the check
        // at the end of each round covers the next one.
        remaining -= 8;
        if (written > remaining) {
            q_log(LOG_ERR, "string %u/%u: written size %zu exceeds remaining %zu bytes", k, nb_str, written, remaining);
            return fail();
        }
        // Since written is already known to be below length, this cap also limits how much is
        // copied for one string.
        if (length > NETW_MSG_MAX_STRING_LENGTH) {
            q_log(LOG_ERR, "string %u/%u: length %zu exceeds NETW_MSG_MAX_STRING_LENGTH (%zu)", k, nb_str, length,
                  (size_t)NETW_MSG_MAX_STRING_LENGTH);
            return fail();
        }
        // The buffer is sized from the bytes present and not from the sender's length, so the
        // item's length becomes written + 1 and may differ from the one received.
        Q_STR *item = bytes_to_qstr(p, written);
        if (!item || !add_qstrptr_to_msg(msg, item)) {
            // A refused string was not taken over by the message, so it has to be freed separately
            // before the message is dropped.
            if (item) free_qstr(&item);
            return fail();
        }
        p += written;
        // After the last string no further header is needed, so the space check below is skipped
        // and trailing bytes are ignored.
        if (k + 1 == nb_str) return msg;
        remaining -= written;
        if (remaining <= 7) {
            q_log(LOG_ERR, "string %u/%u: not enough data for string headers (%zu remaining)", k + 1, nb_str,
                  remaining);
            return fail();
        }
    }
    return msg;
}

// Looks at the type without building a message, which makes it cheap enough for choosing a reader.
// It relies on the convention that the first integer of a message is its type.
int netw_msg_get_type(Q_STR *msg) {
    q_assert(msg, return -1);
    q_assert(msg->data, return -1);
    // The 16 bytes are the 12-byte header plus the first integer. Only that much is checked, so a
    // valid type does not mean the rest of the message will parse.
    if (msg->written < 16) return -1;
    uint32_t nb_int = read_u32((const unsigned char *)msg->data);
    // With no integers, the bytes at offset 12 belong to a float or a string header and would be
    // misread as a type.
    if (nb_int == 0) {
        q_log(LOG_ERR, "netw_msg_get_type: message has no int fields (nb_int=%u), cannot read type", nb_int);
        return -1;
    }
    return (int32_t)read_u32((const unsigned char *)msg->data + 12);
}

/* ---- kind builders ---- */

/* Serialises and deletes a built message; NULL when building failed. */
static Q_STR *finish(NETW_MSG **msg, int ok) {
    // The message is deleted on both paths, so a builder that ends with this call has nothing left
    // to release. The returned string belongs to the caller.
    Q_STR *out = ok ? make_str_from_msg(*msg) : NULL;
    delete_msg(msg);
    return out;
}

// The type is stored unchecked, while netw_get_ident accepts only the range from
// NETMSG_IDENT_REQUEST to NETMSG_IDENT_REPLY_NOK.
Q_STR *netmsg_make_ident(int type, int id, Q_STR *name, Q_STR *passwd) {
    q_assert(name, return NULL);
    q_assert(passwd, return NULL);
    NETW_MSG *msg = NULL;
    if (!create_msg(&msg)) return NULL;
    // The chain stops at the first failed add, and finish then drops the message. The strings are
    // duplicated, so name and passwd stay with the caller.
    int ok = add_int_to_msg(msg, type) && add_int_to_msg(msg, id) && add_qstrdup_to_msg(msg, name) &&
             add_qstrdup_to_msg(msg, passwd);
    return finish(&msg, ok);
}

Q_STR *netmsg_make_string_msg(int id_from, int id_to, Q_STR *name, Q_STR *chan, Q_STR *txt, int color) {
    q_assert(name, return NULL);
    q_assert(chan, return NULL);
    q_assert(txt, return NULL);
    NETW_MSG *msg = NULL;
    if (!create_msg(&msg)) return NULL;
    // The integers go out as type, sender, receiver, colour, which differs from the parameter
    // order; netw_get_string has to take them in this same sequence.
    int ok = add_int_to_msg(msg, NETMSG_STRING) && add_int_to_msg(msg, id_from) && add_int_to_msg(msg, id_to) &&
             add_int_to_msg(msg, color) && add_qstrdup_to_msg(msg, name) && add_qstrdup_to_msg(msg, chan) &&
             add_qstrdup_to_msg(msg, txt);
    return finish(&msg, ok);
}

Q_STR *netmsg_make_position_msg(int id, double X, double Y, double vx, double vy, double acc_x, double acc_y,
                                int time_stamp) {
    NETW_MSG *msg = NULL;
    if (!create_msg(&msg)) return NULL;
    // time_stamp is added last but becomes the third integer on the wire, ahead of all six
    // doubles, because integers and doubles live in separate lists.
    int ok = add_int_to_msg(msg, NETMSG_POSITION) && add_int_to_msg(msg, id) && add_nb_to_msg(msg, X) &&
             add_nb_to_msg(msg, Y) && add_nb_to_msg(msg, vx) && add_nb_to_msg(msg, vy) && add_nb_to_msg(msg, acc_x) &&
             add_nb_to_msg(msg, acc_y) && add_int_to_msg(msg, time_stamp);
    return finish(&msg, ok);
}

Q_STR *netmsg_make_ping(int type, int id_from, int id_to, int time) {
    NETW_MSG *msg = NULL;
    if (!create_msg(&msg)) return NULL;
    int ok = add_int_to_msg(msg, type) && add_int_to_msg(msg, id_from) && add_int_to_msg(msg, id_to) &&
             add_int_to_msg(msg, time);
    return finish(&msg, ok);
}

Q_STR *netmsg_make_quit_msg(void) {
    NETW_MSG *msg = NULL;
    if (!create_msg(&msg)) return NULL;
    return finish(&msg, add_int_to_msg(msg, NETMSG_QUIT));
}

/* ---- kind readers ---- */

static NETW_MSG *parse_for_reader(Q_STR *msg) {
    q_assert(msg, return NULL);
    NETW_MSG *netmsg = make_msg_from_str(msg);
    q_assert(netmsg, return NULL);
    return netmsg;
}

// Frees whatever the given slots hold after a partly failed read. Callers should therefore pass
// string pointers that start as NULL; an uninitialised one would be freed as if it were a string.
static void drop_strings(Q_STR **a, Q_STR **b, Q_STR **c) {
    for (Q_STR **s : {a, b, c})
        if (s && *s) free_qstr(s);
}

// On success the caller owns both strings, and they do not depend on msg. *type and *id are filled
// before the type is checked, so they can hold values even when FALSE is returned.
int netw_get_ident(Q_STR *msg, int *type, int *id, Q_STR **name, Q_STR **passwd) {
    q_assert(type && id && name && passwd, return FALSE);
    NETW_MSG *netmsg = parse_for_reader(msg);
    if (!netmsg) return FALSE;
    int32_t t = 0, i = 0;
    if (!get_int_from_msg(netmsg, &t) || !get_int_from_msg(netmsg, &i)) {
        q_log(LOG_ERR, "failed to extract type/ident from ident message");
        delete_msg(&netmsg);
        return FALSE;
    }
    *type = t;
    *id = i;
    // A range test works here only while the identification kinds keep consecutive numbers with no
    // unrelated kind between them.
    if (t < NETMSG_IDENT_REQUEST || t > NETMSG_IDENT_REPLY_NOK) {
        q_log(LOG_ERR, "unknow (*type) %d", t);
        delete_msg(&netmsg);
        return FALSE;
    }
    if (!get_qstr_from_msg(netmsg, name) || !get_qstr_from_msg(netmsg, passwd)) {
        q_log(LOG_ERR, "failed to extract name/passwd from ident message");
        drop_strings(name, passwd, NULL);
        delete_msg(&netmsg);
        return FALSE;
    }
    delete_msg(&netmsg);
    return TRUE;
}

int netw_get_string(Q_STR *msg, int *id, Q_STR **name, Q_STR **chan, Q_STR **txt, int *color) {
    q_assert(id && name && chan && txt && color, return FALSE);
    NETW_MSG *netmsg = parse_for_reader(msg);
    if (!netmsg) return FALSE;
    int32_t kind = 0, from = 0, to = 0, col = 0;
    int ok = FALSE;
    if (!get_int_from_msg(netmsg, &kind)) {
        q_log(LOG_ERR, "failed to extract type from string message");
    } else if (kind != NETMSG_STRING) {
        /* another kind: not an error worth a message */
    } else if (!get_int_from_msg(netmsg, &from) || !get_int_from_msg(netmsg, &to) || !get_int_from_msg(netmsg, &col)) {
        q_log(LOG_ERR, "failed to extract int fields from string message");
    } else {
        *id = from;
        *color = col;
        // By now *id and *color are already set, so after a FALSE caused by a missing string they
        // are not a sign of success.
        if (!get_qstr_from_msg(netmsg, name) || !get_qstr_from_msg(netmsg, chan) || !get_qstr_from_msg(netmsg, txt)) {
            q_log(LOG_ERR, "failed to extract string fields from string message");
            drop_strings(name, chan, txt);
        } else {
            ok = TRUE;
        }
    }
    delete_msg(&netmsg);
    return ok;
}

int netw_get_position(Q_STR *msg, int *id, double *X, double *Y, double *vx, double *vy, double *acc_x, double *acc_y,
                      int *time_stamp) {
    q_assert(id && X && Y && vx && vy && acc_x && acc_y && time_stamp, return FALSE);
    NETW_MSG *netmsg = parse_for_reader(msg);
    if (!netmsg) return FALSE;
    int32_t kind = 0, i = 0, ts = 0;
    int ok = FALSE;
    if (!get_int_from_msg(netmsg, &kind)) {
        q_log(LOG_ERR, "failed to extract type from position message");
    } else if (kind == NETMSG_POSITION) {
        // The doubles are written directly into the caller's variables, so a short message can
        // leave some of them changed; *id and *time_stamp are set only when every field was found.
        if (get_int_from_msg(netmsg, &i) && get_nb_from_msg(netmsg, X) && get_nb_from_msg(netmsg, Y) &&
            get_nb_from_msg(netmsg, vx) && get_nb_from_msg(netmsg, vy) && get_nb_from_msg(netmsg, acc_x) &&
            get_nb_from_msg(netmsg, acc_y) && get_int_from_msg(netmsg, &ts)) {
            *id = i;
            *time_stamp = ts;
            ok = TRUE;
        } else {
            q_log(LOG_ERR, "failed to extract fields from position message");
        }
    }
    delete_msg(&netmsg);
    return ok;
}

// *type is filled as soon as it can be read, so for a message of another kind the caller gets
// FALSE but still learns what arrived. The remaining outputs change only on success.
int netw_get_ping(Q_STR *str, int *type, int *id_from, int *id_to, int *time) {
    q_assert(type && id_from && id_to && time, return FALSE);
    NETW_MSG *netmsg = parse_for_reader(str);
    if (!netmsg) return FALSE;
    int32_t kind = 0, from = 0, to = 0, t = 0;
    int ok = FALSE;
    if (!get_int_from_msg(netmsg, &kind)) {
        q_log(LOG_ERR, "failed to extract type from ping message");
    } else {
        *type = kind;
        if (kind == NETMSG_PING || kind == NETMSG_PING_REPLY) {
            if (get_int_from_msg(netmsg, &from) && get_int_from_msg(netmsg, &to) && get_int_from_msg(netmsg, &t)) {
                *id_from = from;
                *id_to = to;
                *time = t;
                ok = TRUE;
            } else {
                q_log(LOG_ERR, "failed to extract fields from ping message");
            }
        }
    }
    delete_msg(&netmsg);
    return ok;
}

// Parses the whole message, so a buffer that merely begins with the quit type but is malformed
// further on gives FALSE. NULL input is an ordinary FALSE here.
int netw_get_quit(Q_STR *str) {
    if (!str) return FALSE;
    NETW_MSG *netmsg = make_msg_from_str(str);
    if (!netmsg) return FALSE;
    int32_t kind = 0;
    int ok = get_int_from_msg(netmsg, &kind) && kind == NETMSG_QUIT;
    delete_msg(&netmsg);
    return ok;
}
