/* The event queue: request ids, the requests that wait for their answers,
 * and the answers the run loop takes in, in the order they came. */
#include <stdlib.h>
#include <string.h>

#include "crypto_core.h"
#include "kestrune_client_internal.h"
#include "kestrune_client_jobs.h"
#include "kestrune_client_jobs_internal.h"

/* The last request each thread queued, and on which client. */
static thread_local const kestrune_client *t_last_client;
// Means something only together with t_last_client: every client counts its own ids, so the same
// number can name a request on two clients. kestrune_client_last_request therefore gives 0 when
// asked about a client other than the one stored here.
static thread_local uint64_t t_last_request;

/* The size of one payload entry of the kind, for the wipe. */
static size_t entry_size(uint32_t kind) {
    switch (kind) {
        case KC_EVENT_LOOKUP:
            return sizeof(kc_event_lookup);
        case KC_EVENT_MEMBER_LIST:
            return sizeof(kc_event_member);
        case KC_EVENT_CHANNEL_LIST:
            return sizeof(kestrune_channel_entry);
        case KC_EVENT_VANISH_TIMER:
            return sizeof(kc_event_vanish);
        case KC_EVENT_OPTION_MASK:
            return sizeof(uint32_t);
        case KC_EVENT_INSTANCE_RESULT:
            return sizeof(kc_event_instance);
        case KC_EVENT_INVITES:
            return sizeof(kestrune_invite_entry);
        case KC_EVENT_INSTANCE_MEMBERS:
            return sizeof(kc_event_instance_member);
        case KC_EVENT_ACCOUNTS:
            return sizeof(kestrune_account_entry);
        case KC_EVENT_TRANSFER:
            return sizeof(kc_event_transfer);
        case KC_EVENT_SEARCH_PROGRESS:
        case KC_EVENT_SEARCH_END:
            return sizeof(kc_event_search);
        case KC_EVENT_HISTORY_PAGE:
            return sizeof(kc_event_history);
        case KC_EVENT_LOCAL_SEARCH_PROGRESS:
        case KC_EVENT_LOCAL_SEARCH_END:
            return sizeof(kc_event_local_search);
        case KC_EVENT_ROLE_SYNC:
            return sizeof(kc_event_role_sync);
        case KC_EVENT_EMAIL_ERRAND:
            return sizeof(kestrune_cs_email_result);
        default:
            return 0;
    }
}

// Ends by zeroing the whole event, so a second release finds data NULL and does nothing. The ring
// relies on this too: a released slot holds no stale pointer.
void kc_event_release(kc_event *ev) {
    if (!ev) return;
    if (ev->data) {
        // A transfer entry owns a second block, bytes. It has to be wiped and freed before data
        // is, because wiping data erases the pointer and the length needed to reach it.
        if (ev->kind == KC_EVENT_TRANSFER) {
            kc_event_transfer *t = (kc_event_transfer *)ev->data;
            for (size_t i = 0; i < ev->count; i++) {
                crypto_wipe(t[i].bytes, t[i].length);
                free(t[i].bytes);
            }
        }
        // kind and count must still be those the payload was made with, as together they give the
        // length to wipe: three members are 3 * sizeof(kc_event_member).
        crypto_wipe(ev->data, entry_size(ev->kind) * ev->count);
        free(ev->data);
    }
    memset(ev, 0, sizeof(*ev));
}

// NULL comes back both for nothing to copy and for memory that ran out; a caller that must tell
// them apart has to look at its own size.
void *kc_event_copy(const void *data, size_t size) {
    if (!data || size == 0) return NULL;
    void *p = malloc(size);
    if (p) memcpy(p, data, size);
    return p;
}

/* ---- the queue ---- */

static void push_locked(kestrune_client *c, kc_event *ev) {
    kc_events *e = &c->events;
    // A full ring gives up its head to make room. With head 511 and count 512, slot 511 is
    // released, head wraps to 0 and count falls to 511; the new event then goes to (0 + 511) % 512
    // = 511, the slot just emptied.
    if (e->count == KC_EVENT_QUEUE_MAX) {
        kc_event *oldest = &e->ring[e->head];
        q_log(LOG_WARNING, "client: the event queue is full; the oldest event (kind %u, request %llu) is dropped",
              oldest->kind, (unsigned long long)oldest->request);
        kc_event_release(oldest);
        e->head = (e->head + 1) % KC_EVENT_QUEUE_MAX;
        e->count--;
        e->dropped++;
    }
    e->ring[(e->head + e->count) % KC_EVENT_QUEUE_MAX] = *ev;
    e->count++;
    // The ring slot now holds the payload pointer, so the caller's copy is cleared to leave a
    // single owner.
    memset(ev, 0, sizeof(*ev));
    c->window.window_changed = 1; /* the window takes its answers when it wakes */
}

static void queue_event_locked(kestrune_client *c, uint64_t request, uint32_t kind, int32_t result,
                               const uint8_t subject[16], void *data, size_t count) {
    kc_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.request = request;
    ev.kind = kind;
    ev.result = result;
    if (subject) memcpy(ev.subject, subject, 16);
    ev.data = data;
    // Keeps count at 0 whenever there is no payload, so callers may pass a fixed count of 1 beside
    // a data pointer that may be NULL.
    ev.count = data ? count : 0;
    push_locked(c, &ev);
}

int kc_event_take_locked(kestrune_client *c, kc_event *out) {
    kc_assert_locked(c);
    kc_events *e = &c->events;
    if (!e->count) return 0;
    *out = e->ring[e->head];
    // The payload now belongs to out; a pointer left in the slot would be a second owner. What out
    // held before is overwritten, not released.
    memset(&e->ring[e->head], 0, sizeof(kc_event));
    e->head = (e->head + 1) % KC_EVENT_QUEUE_MAX;
    e->count--;
    if (out->kind == KC_EVENT_TRANSFER) kc_transfer_event_taken_locked(c, out->request);
    return 1;
}

int kestrune_client_take_event(kestrune_client *c, kc_event *out) {
    // Cleared before the arguments are checked, so that after a return of 0 the caller can still
    // pass out to kc_event_release.
    if (out) memset(out, 0, sizeof(*out));
    if (!c || !out) return 0;
    kc_lock(c);
    const int taken = kc_event_take_locked(c, out);
    kc_unlock(c);
    return taken;
}

size_t kestrune_client_event_count(kestrune_client *c) {
    return kc_read(c, (size_t)0, [&] { return (size_t)c->events.count; });
}

// Takes no lock and asserts none, so no other thread may still be using the client. Requests that
// still wait are forgotten without an event.
void kc_events_free(kestrune_client *c) {
    kc_events *e = &c->events;
    while (e->count) {
        kc_event_release(&e->ring[e->head]);
        e->head = (e->head + 1) % KC_EVENT_QUEUE_MAX;
        e->count--;
    }
    e->head = 0;
    e->waiting_count = 0;
}

/* ---- requests ---- */

uint64_t kestrune_client_last_request(const kestrune_client *c) { return c && t_last_client == c ? t_last_request : 0; }

// Stores the client with id 0 instead of leaving the pair alone; otherwise
// kestrune_client_last_request would report the id of the command before the refused one.
void kc_request_refused(const kestrune_client *c) {
    t_last_client = c;
    t_last_request = 0;
}

static int32_t not_sent_result(uint32_t kind) {
    return kind == KC_EVENT_EMAIL || kind == KC_EVENT_EMAIL_ERRAND ? KC_EMAIL_NOT_SENT : KC_RESULT_NOT_SENT;
}

/* Removes waiting entry i and queues its not-sent event. */
static void fail_at_locked(kestrune_client *c, uint32_t i) {
    kc_events *e = &c->events;
    // Copied out first, since the memmove overwrites slot i. With 4 waiting and i = 1, the 2
    // entries behind it move down, which keeps the table oldest first.
    kc_waiting w = e->waiting[i];
    memmove(&e->waiting[i], &e->waiting[i + 1], (e->waiting_count - i - 1) * sizeof(kc_waiting));
    e->waiting_count--;
    queue_event_locked(c, w.request, w.kind, not_sent_result(w.kind), w.subject, NULL, 0);
}

uint64_t kc_request_new_locked(kestrune_client *c, uint32_t kind, const uint8_t subject[16], uint32_t flags) {
    kc_assert_locked(c);
    kc_events *e = &c->events;
    // Incremented before use, so the first id is 1 and 0 stays free to mean unasked or refused.
    uint64_t id = ++e->next_request;
    t_last_client = c;
    t_last_request = id;
    // Kind 0 still uses up an id, but nothing is entered in the table and no event will follow
    // from it.
    if (!kind) return id;
    // Entry 0 is the oldest. Ending it brings the count from 512 to 511, so the new request fits
    // at index 511.
    if (e->waiting_count == KC_WAITING_MAX) {
        q_log(LOG_WARNING, "client: %u requests wait for answers; the oldest ends unanswered", KC_WAITING_MAX);
        fail_at_locked(c, 0);
    }
    kc_waiting *w = &e->waiting[e->waiting_count++];
    // Also leaves sent at 0: until kc_request_sent_locked marks it, a request that is not a job
    // cannot be matched to a reply.
    memset(w, 0, sizeof(*w));
    w->request = id;
    w->kind = kind;
    w->job = (flags & KC_REQUEST_JOB) ? 1 : 0;
    w->by_id = (flags & KC_REQUEST_BY_ID) ? 1 : 0;
    w->start_chat = (flags & KC_REQUEST_START_CHAT) ? 1 : 0;
    if (subject) memcpy(w->subject, subject, 16);
    return id;
}

static int find_request(const kc_events *e, uint64_t request) {
    for (uint32_t i = 0; i < e->waiting_count; i++)
        if (e->waiting[i].request == request) return (int)i;
    return -1;
}

void kc_request_sent_locked(kestrune_client *c, uint64_t request) {
    int i = request ? find_request(&c->events, request) : -1;
    if (i >= 0) c->events.waiting[i].sent = 1;
}

// Does nothing for id 0 or a request already answered, so a late failure cannot add a second
// ending.
void kc_request_fail_locked(kestrune_client *c, uint64_t request) {
    int i = request ? find_request(&c->events, request) : -1;
    if (i >= 0) fail_at_locked(c, (uint32_t)i);
}

void kc_request_fail_kind_locked(kestrune_client *c, uint32_t kind) {
    kc_events *e = &c->events;
    // i moves on only when the entry stays: fail_at_locked shifts the next one into slot i, and
    // stepping past it would skip it.
    for (uint32_t i = 0; i < e->waiting_count;)
        if (e->waiting[i].kind == kind)
            fail_at_locked(c, i);
        else
            i++;
}

// A command still queued cannot be what a reply answers. If a member list arrives while the only
// request for one is unsent, the list goes out as request 0 and the request keeps waiting. A job
// counts from the start.
static int answerable(const kc_waiting *w, uint32_t kind) { return w->kind == kind && (w->sent || w->job); }

int kc_request_kind_waiting_locked(const kestrune_client *c, uint32_t kind) {
    for (uint32_t i = 0; i < c->events.waiting_count; i++)
        if (answerable(&c->events.waiting[i], kind)) return 1;
    return 0;
}

// Finds the request whether or not it was sent, unlike kc_request_kind_waiting_locked, which
// passes over unsent commands.
int kestrune_client_request_waiting_locked(const kestrune_client *c, uint64_t request) {
    return request && find_request(&c->events, request) >= 0 ? 1 : 0;
}

int kestrune_client_request_waiting(kestrune_client *c, uint64_t request) {
    return kc_read(c, 0, [&] { return kestrune_client_request_waiting_locked(c, request); });
}

/* Takes waiting entry i out: its request id. */
static uint64_t take_at(kc_events *e, int i) {
    // Lets callers hand over a search result unchecked: no match (-1) becomes id 0, the mark of an
    // unasked event.
    if (i < 0) return 0;
    uint64_t id = e->waiting[i].request;
    memmove(&e->waiting[i], &e->waiting[i + 1], (e->waiting_count - (uint32_t)i - 1) * sizeof(kc_waiting));
    e->waiting_count--;
    return id;
}

static int oldest_answerable(const kc_events *e, uint32_t kind) {
    for (uint32_t i = 0; i < e->waiting_count; i++)
        if (answerable(&e->waiting[i], kind)) return (int)i;
    return -1;
}

uint64_t kc_request_oldest_locked(const kestrune_client *c, uint32_t kind) {
    int at = oldest_answerable(&c->events, kind);
    return at >= 0 ? c->events.waiting[at].request : 0;
}

int kc_request_drop_locked(kestrune_client *c, uint64_t request) {
    int at = request ? find_request(&c->events, request) : -1;
    return take_at(&c->events, at) != 0;
}

uint64_t kc_event_answer_locked(kestrune_client *c, uint32_t kind, int32_t result, const uint8_t subject[16],
                                void *data, size_t count) {
    kc_assert_locked(c);
    // The entry leaves the table with its first answer, so a further reply of the kind goes to the
    // next oldest request, or to 0.
    uint64_t id = take_at(&c->events, oldest_answerable(&c->events, kind));
    queue_event_locked(c, id, kind, result, subject, data, count);
    return id;
}

uint64_t kc_event_answer_about_locked(kestrune_client *c, uint32_t kind, int32_t result, const uint8_t subject[16],
                                      void *data, size_t count, int unasked_too) {
    kc_assert_locked(c);
    kc_events *e = &c->events;
    int at = -1;
    for (uint32_t i = 0; i < e->waiting_count && at < 0; i++)
        if (answerable(&e->waiting[i], kind) && memcmp(e->waiting[i].subject, subject, 16) == 0) at = (int)i;
    // The payload came with the call, so dropping the answer means wiping and freeing it here. The
    // 0 returned looks the same as for an unasked answer that was queued.
    if (at < 0 && !unasked_too) {
        if (data) {
            crypto_wipe(data, entry_size(kind) * count);
            free(data);
        }
        return 0;
    }
    uint64_t id = take_at(e, at);
    queue_event_locked(c, id, kind, result, subject, data, count);
    return id;
}

uint64_t kc_event_lookup_locked(kestrune_client *c, const kestrune_user_record *rec, int *start_chat) {
    kc_assert_locked(c);
    kc_events *e = &c->events;
    int at = -1;
    // An exact id match goes before age. With a by-name request 5 and a by-id request 6 waiting, a
    // record for the user of 6 ends 6; a record for another user falls through to the second loop
    // and ends 5.
    for (uint32_t i = 0; i < e->waiting_count && at < 0; i++) {
        const kc_waiting *w = &e->waiting[i];
        if (answerable(w, KC_EVENT_LOOKUP) && w->by_id && rec->valid && memcmp(w->subject, rec->user_id.b, 16) == 0)
            at = (int)i;
    }
    /* A by-name look-up names no id to compare; a reply for no user answers
     * the oldest of either kind. */
    for (uint32_t i = 0; i < e->waiting_count && at < 0; i++) {
        const kc_waiting *w = &e->waiting[i];
        if (answerable(w, KC_EVENT_LOOKUP) && (!w->by_id || !rec->valid)) at = (int)i;
    }
    /* the flag of the look-up it answers, not of the last one sent */
    *start_chat = at >= 0 ? e->waiting[at].start_chat : 0;
    // start_chat had to be read before this, because take_at moves later entries over slot at.
    uint64_t id = take_at(e, at);
    kc_event_lookup *p = (kc_event_lookup *)calloc(1, sizeof(kc_event_lookup));
    if (p && rec->valid) {
        p->record = *rec;
        p->start_chat = *start_chat ? 1 : 0;
    } else {
        free(p);
        p = NULL;
    }
    if (!p && rec->valid) q_log(LOG_WARNING, "client: no memory for a look-up answer's event");
    // When memory ran out for a found user, the event still carries result 0 and the user's id,
    // but data is NULL and count 0, so a reader has to check data.
    queue_event_locked(c, id, KC_EVENT_LOOKUP, rec->valid ? 0 : 1, rec->valid ? rec->user_id.b : NULL, p, 1);
    return id;
}

void kc_event_progress_locked(kestrune_client *c, uint32_t waiting_kind, uint32_t kind, int32_t result,
                              const uint8_t subject[16], void *data, size_t count) {
    kc_assert_locked(c);
    // Only looks the request up and leaves it in the table, so the final answer can still be
    // matched to it.
    int at = oldest_answerable(&c->events, waiting_kind);
    uint64_t id = at >= 0 ? c->events.waiting[at].request : 0;
    queue_event_locked(c, id, kind, result, subject, data, count);
}

int kc_event_request_progress_locked(kestrune_client *c, uint64_t request, uint32_t kind, void *data, size_t count) {
    kc_assert_locked(c);
    kc_events *e = &c->events;
    for (uint32_t i = 0; i < e->count; i++) {
        kc_event *ev = &e->ring[(e->head + i) % KC_EVENT_QUEUE_MAX];
        if (ev->request != request || ev->kind != kind) continue;
        // The old payload is released through a copy, because kc_event_release zeroes what it is
        // given and would blank the queued event. The event keeps its place, result and subject;
        // only data and count change.
        kc_event old = *ev;
        ev->data = data;
        ev->count = data ? count : 0;
        kc_event_release(&old);
        return 0;
    }
    queue_event_locked(c, request, kind, 0, NULL, data, count);
    return 1;
}

// Needs no sent mark, as the id names the request directly. The event is queued even when the
// request no longer waits, behind any progress event still in the ring.
void kc_event_request_end_locked(kestrune_client *c, uint64_t request, uint32_t kind, int32_t result, void *data,
                                 size_t count) {
    kc_assert_locked(c);
    (void)take_at(&c->events, request ? find_request(&c->events, request) : -1);
    queue_event_locked(c, request, kind, result, NULL, data, count);
}

void kc_events_connection_end_locked(kestrune_client *c) {
    kc_assert_locked(c);
    kc_events *e = &c->events;
    // Unsent commands stay in the table for the next connection, and jobs stay until their own
    // code ends them. As in kc_request_fail_kind_locked, i stands still after a removal.
    for (uint32_t i = 0; i < e->waiting_count;)
        if (e->waiting[i].sent && !e->waiting[i].job)
            fail_at_locked(c, i);
        else
            i++;
}
