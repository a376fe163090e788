/* Frames after sign-in other than look-ups, receipts, envelopes and
 * conversation information: request results, presence, typing and read
 * marks, and their readers. Devices, keys, blobs, packs and history pages
 * have files of their own. */
#include <stdlib.h>
#include <string.h>

#include "client_session_internal.h"
#include "client_session_results_internal.h"
#include "crypto_core.h"
#include "msg_conv.h"
#include "msg_prefs.h"
#include "record_codec.h"
#include "text_rules.h"
#include "wire_codec.h"

// Decodes frames that arrive after sign-in into the results kept on the session, and hands those
// results to the client. cs_handle_result_frame looks first for a plain answer row and then for a
// handler in RESULT_FRAMES, and calls the reply hook last, so the hook finds the new values in
// place. Most results pair their data with a ready flag: decoding sets it, cs_clear_result_for
// drops it for the matching request, a copy reader leaves it standing and a take reader clears it.
// Handlers keep copies, because the payload pointers refer into the caller's frame buffer.
int cs_payload(const uint8_t *frame, size_t length, const uint8_t **payload, size_t *plen) {
    frame_header h;
    if (!frame || frame_header_parse(frame, length, &h) != WIRE_OK) return -1;
    // The length named in the header has to account for the whole buffer, neither more nor less: a
    // header naming 40 payload bytes is accepted when exactly FRAME_HEADER_SIZE + 40 bytes are
    // given. On failure the two outputs are left unwritten, so callers must test the result before
    // using them.
    if ((size_t)h.payload_length + FRAME_HEADER_SIZE != length) return -1;
    *payload = frame + FRAME_HEADER_SIZE;
    *plen = h.payload_length;
    return 0;
}

/* ---- lists walked item by item ---- */

/* The account list: a user id starts an entry; name (cleaned for
 * display), role and status fill the current one. */
static void handle_accounts(cs_results *r, const uint8_t *p, size_t n) {
    uint8_t kind = 0;
    const uint8_t *v;
    // The kind and the refusal byte belong to the whole list, so they are looked up apart from the
    // walk over the entries. A missing field reads as 0.
    if (tlv_find_exact(p, n, WIRE_TAG_ACCOUNT_LIST_KIND, 1, &v) == WIRE_OK) kind = v[0];
    r->accounts_kind = kind;
    r->accounts_refused = tlv_find_exact(p, n, WIRE_TAG_ROLE_REFUSED, 1, &v) == WIRE_OK ? v[0] : 0;
    r->account_count = 0;
    // Zeroing the entries gives name, role and status a defined value when the server sends an id
    // without them, and keeps the previous list from showing through.
    memset(r->accounts, 0, sizeof(r->accounts));
    kestrune_account_entry *cur = NULL;
    tlv_reader rd;
    tlv_reader_init(&rd, p, n);
    uint8_t tag;
    uint32_t vlen;
    while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK) {
        if (tag == WIRE_TAG_USER_ID && vlen == 16) {
            // Once the array is full cur becomes NULL instead of staying on the last entry.
            // Otherwise the name and role of an account that found no room would overwrite those
            // of the last one stored.
            cur = r->account_count < CS_ACCOUNTS_MAX ? &r->accounts[r->account_count++] : NULL;
            if (cur) cur->user_id = user_id::from(v);
        } else if (!cur) {
            // Reached by fields that come before the first user id and by those of accounts beyond
            // CS_ACCOUNTS_MAX.
            continue;
        } else if (tag == WIRE_TAG_USER_NAME) {
            /* shown as it stands in the administration lists: cleaned as
             * every received name is, and cut on a character */
            (void)display_text_copy((const char *)v, vlen, cur->name, sizeof(cur->name));
        } else if (tag == WIRE_TAG_ROLE && vlen == 1) {
            cur->role = v[0];
        } else if (tag == WIRE_TAG_ACCOUNT_STATUS && vlen == 1) {
            cur->status = v[0];
        }
    }
    // Set even when no entry was found, so an empty list counts as an answer and a waiting client
    // can tell it from no answer at all.
    r->accounts_ready = 1;
}

/* The channel list: a conversation id names the next entry, its member count creates it, a title names it. */
static void handle_channels(cs_results *r, const uint8_t *p, size_t n) {
    r->channel_count = 0;
    memset(r->channels, 0, sizeof(r->channels));
    // Points into the payload and waits for the member count that turns it into an entry. A second
    // conversation id arriving before the count replaces the first.
    const uint8_t *named = NULL;
    kestrune_channel_entry *last = NULL;
    tlv_reader rd;
    tlv_reader_init(&rd, p, n);
    uint8_t tag;
    const uint8_t *v;
    uint32_t vlen;
    while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK) {
        if (tag == WIRE_TAG_CONV && vlen == 16) {
            named = v;
        } else if (tag == WIRE_TAG_MEMBER_COUNT && named) {
            // With the list full, last is dropped so that a title following this count is not
            // written onto the last stored channel. The walk goes on, but adds nothing more.
            if (r->channel_count >= CS_CHANNELS_MAX) {
                last = NULL;
                continue;
            }
            last = &r->channels[r->channel_count++];
            last->conv = conv_id::from(named);
            // The count creates the entry even when its size is wrong; the channel is then listed
            // with 0 members instead of being lost.
            last->member_count = vlen == 4 ? be_get32(v) : 0;
            // The id is used up here, so a second count without a new id creates no duplicate. A
            // title goes to the entry created last and therefore has to follow its own count.
            named = NULL;
        } else if (tag == WIRE_TAG_TITLE && last && vlen < sizeof(last->title) &&
                   name_is_valid((const char *)v, vlen)) {
            (void)display_text_copy((const char *)v, vlen, last->title, sizeof(last->title));
        }
    }
    r->channels_ready = 1;
}

/* The member list: the first conversation id; a user id then a device key adds a member; a reset account id a reset
 * account. */
static void handle_member_list(cs_results *r, const uint8_t *p, size_t n) {
    r->members_conv_present = 0;
    // Resetting the counts is enough to empty the lists: the id and key arrays keep old bytes, but
    // the readers stop at the counts.
    r->member_count = r->reset_count = 0;
    const uint8_t *v;
    if (tlv_find_exact(p, n, WIRE_TAG_CONV, 16, &v) == WIRE_OK) {
        r->members_conv = conv_id::from(v);
        r->members_conv_present = 1;
    }
    const uint8_t *uid = NULL;
    tlv_reader rd;
    tlv_reader_init(&rd, p, n);
    uint8_t tag;
    uint32_t vlen;
    while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK) {
        if (tag == WIRE_TAG_USER_ID && vlen == 16) {
            uid = v;
        } else if (tag == WIRE_TAG_DEVICE_KEY && vlen == 32 && uid) {
            // A pair beyond the limit is skipped without ending the walk, since reset accounts may
            // still follow and have a count of their own.
            if (r->member_count < CS_MEMBER_LIST_MAX) {
                r->member_ids[r->member_count] = user_id::from(uid);
                r->member_keys[r->member_count] = key32::from(v);
                r->member_count++;
            }
            // A user id serves one device key. A user with two devices takes two id and key pairs
            // in the frame and appears twice in the list, once per key; a key with no fresh id
            // before it is ignored.
            uid = NULL;
        } else if (tag == WIRE_TAG_RESET_ACCOUNT && vlen == 16 && r->reset_count < CS_MEMBER_LIST_MAX) {
            r->reset_ids[r->reset_count++] = user_id::from(v);
        }
    }
    r->members_ready = 1;
}

/* The directory: descriptors one after the other, up to the first that does not decode. */
static void handle_directory(cs_results *r, const uint8_t *p, size_t n) {
    // The array is allocated by the first directory frame and reused by later ones;
    // cs_results_free releases it. If the allocation fails the ready flag is not set, so readers
    // report no directory instead of an empty one.
    if (!r->directory) {
        r->directory = (instance_descriptor *)calloc(CS_DIRECTORY_MAX, sizeof(instance_descriptor));
        if (!r->directory) return;
    }
    r->directory_count = 0;
    // The decoder is handed the position by address, so each descriptor is read from where the one
    // before it ended. A failed decode may leave a partly filled slot, which stays out of reach
    // because the count is not raised for it.
    size_t pos = 0;
    while (r->directory_count < CS_DIRECTORY_MAX &&
           descriptor_decode(p, n, &pos, &r->directory[r->directory_count]) == 0)
        r->directory_count++;
    r->directory_ready = 1;
}

/* The invite list: an invite key starts an entry; expiry, use limit, use count and creator fill the current one. */
static void handle_invites(cs_results *r, const uint8_t *p, size_t n) {
    r->invite_count = 0;
    memset(r->invites, 0, sizeof(r->invites));
    kestrune_invite_entry *cur = NULL;
    tlv_reader rd;
    tlv_reader_init(&rd, p, n);
    uint8_t tag;
    const uint8_t *v;
    uint32_t vlen;
    while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK) {
        if (tag == WIRE_TAG_INVITE_KEY && vlen == 32) {
            // As with accounts, a full list sets cur to NULL, so the expiry and limits of an
            // invite without a slot are dropped and do not land on another one.
            cur = r->invite_count < CS_INVITES_MAX ? &r->invites[r->invite_count++] : NULL;
            if (cur) memcpy(cur->invite_key, v, 32);
        } else if (!cur) {
            continue;
        } else if (tag == WIRE_TAG_INVITE_EXPIRY && vlen == 8) {
            cur->expiry = be_get64(v);
        } else if (tag == WIRE_TAG_INVITE_USE_LIMIT && vlen == 4) {
            cur->use_limit = be_get32(v);
        } else if (tag == WIRE_TAG_INVITE_USE_COUNT && vlen == 4) {
            cur->use_count = be_get32(v);
        } else if (tag == WIRE_TAG_USER_ID && vlen == 16) {
            // In this frame a user id is a field of the current invite and does not start an
            // entry, so it must come after the invite key it belongs to.
            cur->creator = user_id::from(v);
        }
    }
    r->invites_ready = 1;
}

// Decodes the shared answer to the requests grouped under WIRE_FRAME_JOIN_INVITE in
// cs_clear_result_for. The status and the two ids are optional on the wire: a missing status
// becomes CS_INSTANCE_STATUS_ABSENT, and a missing id leaves its present flag at 0, which tells it
// from an id made of zeros.
static void handle_instance_result(cs_results *r, const uint8_t *p, size_t n) {
    r->instance_present = r->invite_present = 0;
    r->instance = instance_id{};
    r->invite = cs_invite_id{};
    const uint8_t *v;
    r->instance_status =
        tlv_find_exact(p, n, WIRE_TAG_INSTANCE_STATUS, 1, &v) == WIRE_OK ? v[0] : CS_INSTANCE_STATUS_ABSENT;
    if (tlv_find_exact(p, n, WIRE_TAG_INSTANCE_ID, 16, &v) == WIRE_OK) {
        r->instance = instance_id::from(v);
        r->instance_present = 1;
    }
    if (tlv_find_exact(p, n, WIRE_TAG_INVITE_ID, 16, &v) == WIRE_OK) {
        r->invite = cs_invite_id::from(v);
        r->invite_present = 1;
    }
    r->instance_ready = 1;
}

static void handle_instance_image(cs_results *r, const uint8_t *p, size_t n) {
    const uint8_t *id, *img;
    uint32_t ilen;
    // Without the instance id the picture could not be matched to anything, so the frame is
    // dropped before the stored image is touched.
    if (tlv_find_exact(p, n, WIRE_TAG_INSTANCE_ID, 16, &id) != WIRE_OK) return;
    // The session owns the stored image until it is taken, so one that nobody took is freed before
    // the pointer is replaced.
    free(r->image);
    r->image = NULL;
    r->image_length = 0;
    r->image_instance = instance_id::from(id);
    // The lower bound of 1 keeps a zero-length allocation out. A missing, empty or oversized
    // image, or a failed malloc, leaves NULL with length 0.
    if (tlv_find_bounded(p, n, WIRE_TAG_IMAGE, 1, CS_INSTANCE_IMAGE_MAX, &img, &ilen) == WIRE_OK) {
        r->image = (uint8_t *)malloc(ilen);
        if (r->image) {
            memcpy(r->image, img, ilen);
            r->image_length = ilen;
        }
    }
    // Ready without image bytes is a valid result: it says that the server answered for this
    // instance and there is no picture to show.
    r->image_ready = 1;
}

// Replaces the stored member lists of one instance. A frame without an instance id returns early,
// leaving the earlier lists and their ready flag as they were.
static void handle_instance_members(cs_results *r, const uint8_t *p, size_t n) {
    const uint8_t *v;
    if (tlv_find_exact(p, n, WIRE_TAG_INSTANCE_ID, 16, &v) != WIRE_OK) return;
    r->imembers_instance = instance_id::from(v);
    r->imember_count = r->imember_other_count = 0;
    tlv_reader rd;
    tlv_reader_init(&rd, p, n);
    uint8_t tag;
    uint32_t vlen;
    while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK) {
        if (tag == WIRE_TAG_INSTANCE_MEMBER && vlen == 17 && r->imember_count < CS_INSTANCE_MEMBERS_MAX) {
            r->imember_ids[r->imember_count] = user_id::from(v);
            // A member item is 17 bytes: the user id in bytes 0 to 15 and the role in byte 16.
            // Roles 0, 1 and 2 are kept; a larger value, such as 5, is stored as 0, so readers
            // never see a role outside that range. The count goes up here, after both arrays have
            // used the same index.
            r->imember_roles[r->imember_count++] = v[16] <= 2 ? v[16] : 0;
        } else if (tag == WIRE_TAG_INSTANCE_OTHER && vlen == 16 && r->imember_other_count < CS_INSTANCE_OTHERS_MAX) {
            r->imember_others[r->imember_other_count++] = user_id::from(v);
        }
    }
    r->imembers_ready = 1;
}

// Fills the backup list from fixed-size entries; items of another size or tag, and entries beyond
// CS_BACKUPS_MAX, are passed over while the rest are still read.
static void handle_backups(cs_results *r, const uint8_t *p, size_t n) {
    r->backup_count = 0;
    memset(r->backups, 0, sizeof(r->backups));
    tlv_reader rd;
    tlv_reader_init(&rd, p, n);
    uint8_t tag;
    const uint8_t *v;
    uint32_t vlen;
    while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK) {
        if (tag != WIRE_TAG_BACKUP_ENTRY || vlen != 70 || r->backup_count >= CS_BACKUPS_MAX) continue;
        kestrune_backup_entry *e = &r->backups[r->backup_count++];
        // The 70 bytes are laid out as reference 0 to 15, blob id 16 to 31, time 32 to 39, size 40
        // to 47, flag at 48 and marker 49 to 69. The offsets must add up to the length tested
        // above: 49 + 21 = 70.
        memcpy(e->reference, v, 16);
        e->blob_id = blob_id::from(v + 16);
        e->time = be_get64(v + 32);
        e->size = be_get64(v + 40);
        e->flag = v[48] ? 1 : 0;
        memcpy(e->marker, v + 49, 21);
    }
    r->backups_ready = 1;
}

static void handle_email_info(cs_results *r, const uint8_t *p, size_t n) {
    // Clearing first keeps the tail of a longer earlier address from following a shorter new one,
    // and makes fields missing from the frame read as empty or 0.
    memset(&r->email_info, 0, sizeof(r->email_info));
    const uint8_t *v;
    uint32_t vlen;
    if (tlv_find_bounded(p, n, WIRE_TAG_EMAIL, 1, 254, &v, &vlen) == WIRE_OK) memcpy(r->email_info.address, v, vlen);
    if (tlv_find_bounded(p, n, WIRE_TAG_EMAIL_TEXT, 1, 254, &v, &vlen) == WIRE_OK) memcpy(r->email_info.text, v, vlen);
    if (tlv_find_exact(p, n, WIRE_TAG_EMAIL_VALUE, 8, &v) == WIRE_OK) r->email_info.value = be_get64(v);
    r->email_info_ready = 1;
}

// Updates one user's entry in a table that builds up over many frames, unlike the lists above,
// which are replaced whole. The user id and the online byte are required; without either the table
// is left alone.
static void handle_presence(cs_results *r, const uint8_t *p, size_t n) {
    const uint8_t *uid, *on, *seen;
    if (tlv_find_exact(p, n, WIRE_TAG_USER_ID, 16, &uid) != WIRE_OK ||
        tlv_find_exact(p, n, WIRE_TAG_ONLINE, 1, &on) != WIRE_OK)
        return;
    cs_presence_entry *e = NULL;
    for (uint32_t i = 0; i < r->presence_count && !e; i++)
        if (r->presence[i].user.is(uid)) e = &r->presence[i];
    if (!e) {
        // A full table turns new users away but goes on updating those it already holds.
        if (r->presence_count >= CS_PRESENCE_MAX) return;
        e = &r->presence[r->presence_count++];
        memset(e, 0, sizeof(*e));
        e->user = user_id::from(uid);
    }
    e->online = on[0] ? 1 : 0;
    // The last-seen time is taken only from a notice that the user is offline, and only moves
    // forward. With 500 stored, an offline notice carrying 400 changes nothing and one carrying
    // 600 is kept; going online leaves the stored time as it is.
    if (!e->online && tlv_find_exact(p, n, WIRE_TAG_LAST_SEEN, 8, &seen) == WIRE_OK && be_get64(seen) > e->last_seen)
        e->last_seen = be_get64(seen);
}

/* A plain answer from its row: the id it is about when there, and its
 * number, or the row's absent value when the field is missing or of
 * another size. */
static void decode_answer(const wire_answer_row *row, const uint8_t *p, size_t n, cs_answer *a) {
    // The slot is cleared before each decode, so a subject from an earlier answer of the same kind
    // cannot remain when the new one has none.
    memset(a, 0, sizeof(*a));
    a->frame = row->answer;
    a->value = row->absent;
    const uint8_t *v;
    // A subject or value tag of 0 in the row means that this kind of answer has no such field, and
    // the search is skipped.
    if (row->subject_tag && tlv_find_exact(p, n, row->subject_tag, 16, &v) == WIRE_OK) {
        memcpy(a->subject, v, 16);
        a->subject_present = 1;
    }
    if (row->value_tag && tlv_find_exact(p, n, row->value_tag, row->value_size, &v) == WIRE_OK)
        a->value = row->value_size == 4 ? be_get32(v) : v[0];
}

// One hook is held per session, so setting another replaces it and NULL turns the calls off. The
// user pointer is stored untouched and passed back as the hook's first argument.
void kestrune_cs_set_reply_hook(cs_session *s, cs_reply_hook hook, void *user) {
    if (!s) return;
    s->reply_hook = hook;
    s->reply_hook_user = user;
}

/* The sender the server names on a member's typing notice or seen mark.
 * The server relays the member's items and appends its own user id
 * (WIRE_TAG_USER_ID) after them: a member can put user ids of its own in front, never behind the
 * server's, so the last one is the server's word. 0 with the id, -1 when
 * the frame names nobody. */
static int server_sender_tag(const uint8_t *p, size_t n, const uint8_t **sender) {
    *sender = NULL;
    tlv_reader rd;
    tlv_reader_init(&rd, p, n);
    uint8_t tag;
    const uint8_t *v;
    uint32_t vlen;
    // Runs to the end without stopping at the first match, so that each later user id replaces the
    // one before: with ids A, B and C in that order the result is C. The pointer refers into the
    // payload.
    while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK)
        if (tag == WIRE_TAG_USER_ID && vlen == 16) *sender = v;
    return *sender ? 0 : -1;
}

/* ---- the frames after sign-in, one handler each ---- */

/* Taken by the reply hook right after, as the frame's own. */
static void on_typing(cs_session *s, uint8_t, const uint8_t *p, size_t n) {
    cs_results *r = &s->results;
    const uint8_t *v, *w;
    if (tlv_find_exact(p, n, WIRE_TAG_CONV, 16, &v) != WIRE_OK) return;
    r->typing = cs_typing_news{};
    r->typing.kind = CS_TYPING_NOTICE;
    r->typing.conv = conv_id::from(v);
    /* The server names who types; a notice without the name belongs to
     * whoever else posts there. */
    if (server_sender_tag(p, n, &w) == 0) {
        r->typing.named = 1;
        r->typing.sender = user_id::from(w);
    }
    r->typing_ready = 1;
}

/* whose mark it is counts: the store keeps one per member */
static void on_seen(cs_session *s, uint8_t, const uint8_t *p, size_t n) {
    // Stays NULL when the frame names nobody, which is why the helper's return value can be
    // ignored.
    const uint8_t *sender = NULL, *v, *w;
    (void)server_sender_tag(p, n, &sender);
    if (s->params.store && tlv_find_exact(p, n, WIRE_TAG_CONV, 16, &v) == WIRE_OK &&
        tlv_find_exact(p, n, WIRE_TAG_SEQUENCE, 8, &w) == WIRE_OK) {
        // The id is copied into a local so that its address can be passed on. An unnamed sender
        // goes to the store as NULL, not as a zero id, so the two cases stay distinct there.
        const user_id named = sender ? user_id::from(sender) : user_id{};
        (void)ms_conv_note_seen(s->params.store, conv_id::from(v), sender ? &named : NULL, s->user_id, be_get64(w));
    }
}

// Moves the stored read position of a conversation. The counter goes up only when the store
// returns 1, so a client polling kestrune_cs_read_change_count is not woken for a mark that got
// another result.
static void on_read_mark(cs_session *s, uint8_t, const uint8_t *p, size_t n) {
    const uint8_t *v, *w;
    if (s->params.store && tlv_find_exact(p, n, WIRE_TAG_CONV, 16, &v) == WIRE_OK &&
        tlv_find_exact(p, n, WIRE_TAG_SEQUENCE, 8, &w) == WIRE_OK &&
        ms_conv_set_read_upto(s->params.store, v, be_get64(w)) == 1)
        s->read_marks_moved++;
}

static void on_presence(cs_session *s, uint8_t, const uint8_t *p, size_t n) { handle_presence(&s->results, p, n); }

static void on_account_list(cs_session *s, uint8_t, const uint8_t *p, size_t n) {
    handle_accounts(&s->results, p, n);
    cs_note_user_names(s, p, n, WIRE_TAG_USER_ID); /* the server's names for the people it lists */
}

static void on_channel_list(cs_session *s, uint8_t, const uint8_t *p, size_t n) { handle_channels(&s->results, p, n); }

static void on_member_list(cs_session *s, uint8_t, const uint8_t *p, size_t n) {
    handle_member_list(&s->results, p, n);
    cs_note_user_names(s, p, n, WIRE_TAG_USER_ID);
}

static void on_conv_deleted(cs_session *s, uint8_t, const uint8_t *p, size_t n) { cs_handle_conv_removed(s, p, n); }

// Handles two cases under one frame kind: a refusal of a role change, which is stored for
// kestrune_cs_take_role_refusal, and news that roles did change, which starts a sync. The change
// counter goes up in both.
static void on_roles_changed(cs_session *s, uint8_t, const uint8_t *p, size_t n) {
    cs_results *r = &s->results;
    r->roles_changed++;
    const uint8_t *conv, *why;
    // It counts as a refusal when both the conversation and a non-zero reason are there. A reason
    // byte of 0 falls through to the sync, like a notice without the field.
    if (tlv_find_exact(p, n, WIRE_TAG_CONV, 16, &conv) == WIRE_OK &&
        tlv_find_exact(p, n, WIRE_TAG_ROLE_REFUSED, 1, &why) == WIRE_OK && why[0]) {
        r->role_refusal_conv = conv_id::from(conv);
        r->role_refusal = why[0];
        r->role_refusal_ready = 1;
        return;
    }
    /* The notice names no roles: the members' roles come with the
     * conversations' information, which a sync brings. Without it a member
     * made an admin would not be offered the tools, and an admin made a
     * member would keep being offered them, until the next sign-in. */
    (void)kestrune_cs_send_sync(s);
}

static void on_members_changed(cs_session *s, uint8_t, const uint8_t *, size_t) { s->results.members_changed++; }

static void on_directory(cs_session *s, uint8_t, const uint8_t *p, size_t n) { handle_directory(&s->results, p, n); }

static void on_directory_changed(cs_session *s, uint8_t, const uint8_t *, size_t) { s->results.directory_changed++; }

static void on_invite_list(cs_session *s, uint8_t, const uint8_t *p, size_t n) { handle_invites(&s->results, p, n); }

static void on_instance_result(cs_session *s, uint8_t, const uint8_t *p, size_t n) {
    handle_instance_result(&s->results, p, n);
}

static void on_instance_image(cs_session *s, uint8_t, const uint8_t *p, size_t n) {
    handle_instance_image(&s->results, p, n);
}

static void on_instance_members(cs_session *s, uint8_t, const uint8_t *p, size_t n) {
    handle_instance_members(&s->results, p, n);
}

static void on_history_end(cs_session *s, uint8_t, const uint8_t *p, size_t n) { cs_handle_history_end(s, p, n); }

static void on_backup_list(cs_session *s, uint8_t, const uint8_t *p, size_t n) { handle_backups(&s->results, p, n); }

static void on_escrow(cs_session *s, uint8_t, const uint8_t *p, size_t n) {
    cs_results *r = &s->results;
    const uint8_t *v;
    // The record counts as present only at exactly CS_ESCROW_LEN bytes. Clearing the buffer before
    // the copy means that an answer without a record also removes the one stored earlier.
    r->escrow_present = tlv_find_exact(p, n, WIRE_TAG_ESCROW, CS_ESCROW_LEN, &v) == WIRE_OK;
    memset(r->escrow, 0, sizeof(r->escrow));
    if (r->escrow_present) memcpy(r->escrow, v, CS_ESCROW_LEN);
    // Set whether or not a record came, so that the client can tell the answer "none" from no
    // answer yet.
    r->escrow_ready = 1;
}

static void on_email_info(cs_session *s, uint8_t, const uint8_t *p, size_t n) { handle_email_info(&s->results, p, n); }

/* The frames whose answer is more than a plain field (those are decoded
 * from their rows in wire_answers.h): each with its handler, given the
 * session, the frame kind and the payload. */
struct result_frame_row {
    uint8_t frame;
    // The frame kind is passed along because several rows share one handler, which needs it to
    // tell its frames apart.
    void (*handle)(cs_session *s, uint8_t type, const uint8_t *p, size_t n);
};

// Searched from the top, with the search ending at the first match, so a second row for the same
// frame kind would not be reached. A new frame kind needs either a row here or a plain answer row,
// not both.
static constexpr result_frame_row RESULT_FRAMES[] = {
    {WIRE_FRAME_BLOB_CHUNK, cs_handle_transfer_frame},
    {WIRE_FRAME_UPLOAD_READY, cs_handle_transfer_frame},
    {WIRE_FRAME_DOWNLOAD_READY, cs_handle_transfer_frame},
    {WIRE_FRAME_TYPING, on_typing},
    {WIRE_FRAME_SEEN, on_seen},
    {WIRE_FRAME_PRESENCE, on_presence},
    {WIRE_FRAME_PACK_MANIFEST_NEWER, cs_handle_pack_frame},
    {WIRE_FRAME_PACK_MANIFEST_CURRENT, cs_handle_pack_frame},
    {WIRE_FRAME_PACK_FILE_CHUNK, cs_handle_pack_frame},
    {WIRE_FRAME_PACK_FILE_END, cs_handle_pack_frame},
    {WIRE_FRAME_PACK_CHANGED, cs_handle_pack_frame},
    {WIRE_FRAME_ACCOUNT_LIST, on_account_list},
    {WIRE_FRAME_CHANNEL_LIST, on_channel_list},
    {WIRE_FRAME_MEMBER_LIST, on_member_list},
    {WIRE_FRAME_CONV_DELETED, on_conv_deleted},
    {WIRE_FRAME_ROLES_CHANGED, on_roles_changed},
    {WIRE_FRAME_DEVICE_REVOKED, cs_handle_device_frame},
    {WIRE_FRAME_LINK_OUT, cs_handle_device_frame},
    {WIRE_FRAME_LINK_CHUNK, cs_handle_device_frame},
    {WIRE_FRAME_CONV_KEY_REQUEST, cs_handle_device_frame},
    {WIRE_FRAME_DEVICE_KEY_REQUEST, cs_handle_device_frame},
    {WIRE_FRAME_RECOVERY_KEY_DELIVERY, cs_handle_device_frame},
    {WIRE_FRAME_MEMBERS_CHANGED, on_members_changed},
    {WIRE_FRAME_DIRECTORY, on_directory},
    {WIRE_FRAME_DIRECTORY_CHANGED, on_directory_changed},
    {WIRE_FRAME_INVITE_LIST, on_invite_list},
    {WIRE_FRAME_INSTANCE_RESULT, on_instance_result},
    {WIRE_FRAME_INSTANCE_IMAGE, on_instance_image},
    {WIRE_FRAME_INSTANCE_MEMBERS, on_instance_members},
    {WIRE_FRAME_HISTORY_END, on_history_end},
    {WIRE_FRAME_BACKUP_LIST, on_backup_list},
    {WIRE_FRAME_ESCROW, on_escrow},
    {WIRE_FRAME_EMAIL_INFO, on_email_info},
    {WIRE_FRAME_READ_MARK, on_read_mark},
};

// Checks at compile time that no kind in RESULT_FRAMES also has a plain answer row. The dispatcher
// tries the plain row first, so a handler for such a kind would silently never run.
static constexpr bool handled_once() {
    for (const result_frame_row &row : RESULT_FRAMES)
        if (wire_answer_of(row.frame)) return false;
    return true;
}
static_assert(handled_once(), "a frame both decoded from its plain row and by a handler");

void cs_handle_result_frame(cs_session *s, const uint8_t *frame, size_t length) {
    frame_header h;
    const uint8_t *p;
    size_t n;
    // The header is parsed here as well as in cs_payload because the frame kind is needed for the
    // dispatch and, after it, for the hook.
    if (!s || !frame || frame_header_parse(frame, length, &h) != WIRE_OK) return;
    if (cs_payload(frame, length, &p, &n) == 0) {
        if (const wire_answer_row *row = wire_answer_of(h.type)) {
            const size_t i = wire_answer_index_of(row);
            decode_answer(row, p, n, &s->results.answers[i]);
            // Each plain answer has one slot, found by the row's index. A second answer of the
            // same kind replaces one not yet taken.
            s->results.answer_ready[i] = 1;
        } else {
            for (const result_frame_row &row : RESULT_FRAMES)
                if (row.frame == h.type) {
                    row.handle(s, h.type, p, n);
                    break;
                }
            /* any other frame is not one this client handles */
        }
    }
    // Called after decoding, so the hook can take the result straight away. It also runs for kinds
    // that have neither a row nor a handler.
    if (s->reply_hook) s->reply_hook(s->reply_hook_user, s, h.type);
}

/* ---- "cleared by" ---- */

void cs_clear_result_for(cs_session *s, uint8_t request_type) {
    if (!s) return;
    cs_results *r = &s->results;
    // Requests with a plain answer are cleared through their table row; the switch below covers
    // results with storage of their own. Both steps run, so a request may use either or both.
    if (const wire_request_row *row = wire_plain_request_of(request_type)) r->answer_ready[row->answer] = 0;
    switch (request_type) {
        case WIRE_FRAME_LIST_PENDING_ACCOUNTS:
        case WIRE_FRAME_LIST_ACCOUNTS:
            r->account_count = 0;
            r->accounts_ready = 0;
            break;
        case WIRE_FRAME_APPROVE_ACCOUNT:
        case WIRE_FRAME_SET_ACCOUNT_ROLE:
        case WIRE_FRAME_SET_MODERATION_SCOPE:
            // Only the flag is dropped: these requests change accounts, so the list held may be
            // out of date, and the copy reader refuses it until a new list arrives.
            r->accounts_ready = 0;
            break;
        case WIRE_FRAME_LIST_CHANNELS:
            r->channel_count = 0;
            r->channels_ready = 0;
            break;
        case WIRE_FRAME_REQUEST_MEMBERS:
            r->member_count = r->reset_count = 0;
            r->members_conv_present = 0;
            r->members_ready = 0;
            break;
        case WIRE_FRAME_REVOKE_DEVICE:
            r->device_ready = 0;
            break;
        case WIRE_FRAME_REQUEST_KEY_BUNDLE:
            cs_bundle_clear(s);
            break;
        case WIRE_FRAME_REQUEST_DIRECTORY:
            r->directory_count = 0;
            r->directory_ready = 0;
            break;
        case WIRE_FRAME_JOIN_INVITE:
        case WIRE_FRAME_LEAVE_INSTANCE:
        case WIRE_FRAME_CREATE_INVITE:
        case WIRE_FRAME_REVOKE_INVITE:
        case WIRE_FRAME_SAVE_CATEGORIES:
        case WIRE_FRAME_SET_CHANNEL_CATEGORY:
        case WIRE_FRAME_INSTANCE_MODERATE:
        case WIRE_FRAME_INSTANCE_SET_ROLE:
            // These eight requests share one result slot. Clearing it before any of them keeps the
            // outcome of an earlier request from being read as the answer to the new one.
            crypto_wipe(&r->instance_status, sizeof(r->instance_status));
            r->instance_ready = r->instance_present = r->invite_present = 0;
            r->instance = instance_id{};
            r->invite = cs_invite_id{};
            break;
        case WIRE_FRAME_LIST_INVITES:
            r->invite_count = 0;
            r->invites_ready = 0;
            break;
        case WIRE_FRAME_REQUEST_INSTANCE_IMAGE:
            // The image is heap memory owned by the session, so it is freed here; setting the
            // pointer to NULL prevents a second free when the next image arrives or the session
            // ends.
            free(r->image);
            r->image = NULL;
            r->image_length = 0;
            r->image_ready = 0;
            break;
        case WIRE_FRAME_REQUEST_INSTANCE_MEMBERS:
            // The lists themselves stay in memory, but both the ready check and the copy reader go
            // by this flag.
            r->imembers_ready = 0;
            break;
        default:
            break;
    }
}

void cs_note_own_delete(cs_session *s, const conv_id &conv) {
    if (!s) return;
    cs_results *r = &s->results;
    // A conversation already noted is left where it is, so repeated deletes neither take up
    // further slots nor change the order.
    for (uint32_t i = 0; i < r->own_delete_count; i++)
        if (r->own_deletes[i] == conv) return;
    if (r->own_delete_count == 16) {
        memmove(&r->own_deletes[0], &r->own_deletes[1], (CS_OWN_DELETES_MAX - 1) * sizeof(conv_id));
        r->own_delete_count--;
    }
    r->own_deletes[r->own_delete_count++] = conv;
}

void cs_results_free(cs_session *s) {
    if (!s) return;
    cs_results *r = &s->results;
    // The heap pointers live inside the results, so they are released before the wipe at the end
    // overwrites them. The helpers are called before it for the same reason: they work on a
    // session whose results are still intact.
    free(r->directory);
    free(r->image);
    cs_bundle_clear(s);
    cs_export_drop(s);
    cs_transfer_free(s);
    cs_pack_free(s);
    crypto_wipe(r, sizeof(*r));
}

/* ---- readers ---- */

int kestrune_cs_accounts_ready(const cs_session *s) { return s ? s->results.accounts_ready : 0; }

// Marks the list as not ready without touching its entries, kind or refusal byte; the readers of
// the last two do not check the flag and go on returning the values of the latest frame.
void kestrune_cs_clear_accounts(cs_session *s) {
    if (s) s->results.accounts_ready = 0;
}

uint8_t kestrune_cs_accounts_kind(const cs_session *s) { return s ? s->results.accounts_kind : 0; }

uint8_t kestrune_cs_accounts_refused(const cs_session *s) { return s ? s->results.accounts_refused : 0; }

// Hands out a refusal once. Either output may be NULL, and the refusal is used up all the same.
int kestrune_cs_take_role_refusal(cs_session *s, conv_id *conv, uint8_t *reason) {
    if (!s || !s->results.role_refusal_ready) return 0;
    cs_results *r = &s->results;
    if (conv) *conv = r->role_refusal_conv;
    if (reason) *reason = r->role_refusal;
    r->role_refusal_ready = 0;
    return 1;
}

template <class T>
static size_t copy_list(const T *from, uint32_t count, T *out, size_t max) {
    if (!out) return 0;
    size_t k = count < max ? count : max;
    if (k) memcpy(out, from, k * sizeof(T));
    return k;
}

size_t kestrune_cs_copy_accounts(const cs_session *s, kestrune_account_entry *out, size_t max) {
    if (!s || !s->results.accounts_ready) return 0;
    return copy_list(s->results.accounts, s->results.account_count, out, max);
}

int kestrune_cs_channel_list_ready(const cs_session *s) { return s ? s->results.channels_ready : 0; }

size_t kestrune_cs_copy_channel_list(const cs_session *s, kestrune_channel_entry *out, size_t max) {
    if (!s || !s->results.channels_ready) return 0;
    return copy_list(s->results.channels, s->results.channel_count, out, max);
}

int kestrune_cs_member_list_ready(const cs_session *s) { return s ? s->results.members_ready : 0; }

// Copies the ids as one block, which relies on a stored user_id being exactly its 16 bytes. A user
// listed with several device keys appears once per key.
size_t kestrune_cs_copy_member_ids(const cs_session *s, uint8_t (*out)[16], size_t max) {
    if (!s || !out || !s->results.members_ready) return 0;
    size_t k = s->results.member_count < max ? s->results.member_count : max;
    memcpy(out, s->results.member_ids, k * 16);
    return k;
}

size_t kestrune_cs_copy_member_entries(const cs_session *s, kestrune_member_entry *out, size_t max) {
    if (!s || !out || !s->results.members_ready) return 0;
    size_t k = s->results.member_count < max ? s->results.member_count : max;
    for (size_t i = 0; i < k; i++) {
        memset(&out[i], 0, sizeof(out[i]));
        out[i].user_id = s->results.member_ids[i];
        s->results.member_keys[i].to(out[i].key);
    }
    return k;
}

// Returns 0 both when no list is ready and when the list came without a conversation id; out is
// not written in either case.
int kestrune_cs_member_list_conv(const cs_session *s, uint8_t out[16]) {
    if (!s || !out || !s->results.members_ready || !s->results.members_conv_present) return 0;
    s->results.members_conv.to(out);
    return 1;
}

// The answer 0 also covers a list that is not ready, so a caller who needs to know that the
// account was not reset has to check kestrune_cs_member_list_ready first.
int kestrune_cs_member_is_reset(const cs_session *s, const uint8_t user_id[16]) {
    if (!s || !user_id || !s->results.members_ready) return 0;
    for (uint32_t i = 0; i < s->results.reset_count; i++)
        if (s->results.reset_ids[i].is(user_id)) return 1;
    return 0;
}

int kestrune_cs_answer_ready(const cs_session *s, wire_answer_index which) {
    // The range check keeps an index at or past WIRE_ANSWER_COUNT from reading outside the array;
    // kestrune_cs_take_answer relies on it, and on the NULL test, for its own accesses.
    return s && which < WIRE_ANSWER_COUNT ? s->results.answer_ready[which] : 0;
}

int kestrune_cs_take_answer(cs_session *s, wire_answer_index which, cs_answer *out) {
    if (!kestrune_cs_answer_ready(s, which)) return 0;
    if (out) *out = s->results.answers[which];
    // Clearing the flag is what makes an answer be delivered once; the value stays in its slot but
    // cannot be taken again until another frame sets the flag.
    s->results.answer_ready[which] = 0;
    return 1;
}

int kestrune_cs_user_search_done(const cs_session *s) {
    return kestrune_cs_answer_ready(s, WIRE_ANSWER_USER_SEARCH_DONE);
}

int kestrune_cs_take_device_result(cs_session *s, uint8_t *result, uint8_t device_id[16]) {
    if (!s || !s->results.device_ready) return 0;
    if (result) *result = s->results.device_result;
    if (device_id) s->results.device.to(device_id);
    s->results.device_ready = 0;
    return 1;
}

/* The result byte of a one-byte answer. */
static int take_byte(cs_session *s, wire_answer_index which, uint8_t *out) {
    cs_answer a;
    if (!kestrune_cs_take_answer(s, which, &a)) return 0;
    // Keeps the low 8 bits of the value, which is the whole of it for an answer decoded from one
    // byte. When the field was missing from the frame this is the low byte of the row's absent
    // value.
    if (out) *out = (uint8_t)a.value;
    return 1;
}

int kestrune_cs_take_delete_result(cs_session *s, uint8_t *result) {
    return take_byte(s, WIRE_ANSWER_DELETE_RESULT, result);
}

int kestrune_cs_take_password_result(cs_session *s, uint8_t *result) {
    return take_byte(s, WIRE_ANSWER_PASSWORD_RESULT, result);
}

int kestrune_cs_take_email_reply(cs_session *s, uint8_t *result) {
    return take_byte(s, WIRE_ANSWER_EMAIL_REPLY, result);
}

int kestrune_cs_take_backup_status(cs_session *s, uint8_t *result) {
    return take_byte(s, WIRE_ANSWER_BACKUP_STATUS, result);
}

int kestrune_cs_take_email_info(cs_session *s, kestrune_email_info *out) {
    if (!s || !s->results.email_info_ready) return 0;
    if (out) *out = s->results.email_info;
    s->results.email_info_ready = 0;
    return 1;
}

int kestrune_cs_take_escrow(cs_session *s, int *present, uint8_t *record) {
    if (!s || !s->results.escrow_ready) return 0;
    if (present) *present = s->results.escrow_present;
    // The record is written only when there is one, so a caller must look at present before using
    // the buffer, which has to hold CS_ESCROW_LEN bytes.
    if (record && s->results.escrow_present) memcpy(record, s->results.escrow, CS_ESCROW_LEN);
    s->results.escrow_ready = 0;
    return 1;
}

int kestrune_cs_take_backup_list(cs_session *s, kestrune_backup_entry *out, size_t max, size_t *count) {
    if (!s || !s->results.backups_ready) return 0;
    // Taking uses up the whole list even when max is smaller than the number stored, and entries
    // that did not fit cannot be fetched later. With out NULL the count is 0 and the list is gone
    // too.
    size_t k = copy_list(s->results.backups, s->results.backup_count, out, max);
    if (count) *count = k;
    s->results.backups_ready = 0;
    return 1;
}

int kestrune_cs_directory_ready(const cs_session *s) { return s ? s->results.directory_ready : 0; }

size_t kestrune_cs_copy_directory(const cs_session *s, instance_descriptor *out, size_t max) {
    if (!s || !s->results.directory_ready || !s->results.directory) return 0;
    return copy_list(s->results.directory, s->results.directory_count, out, max);
}

uint32_t kestrune_cs_directory_change_count(const cs_session *s) { return s ? s->results.directory_changed : 0; }

int kestrune_cs_take_instance_result(cs_session *s, uint8_t *status, int *instance_present, uint8_t instance_id[16],
                                     int *invite_present, uint8_t invite_id[16]) {
    if (!s || !s->results.instance_ready) return 0;
    cs_results *r = &s->results;
    if (status) *status = r->instance_status;
    if (instance_present) *instance_present = r->instance_present;
    // The id buffers are written only when their present flag is set, so the caller's earlier
    // bytes remain otherwise.
    if (instance_id && r->instance_present) r->instance.to(instance_id);
    if (invite_present) *invite_present = r->invite_present;
    if (invite_id && r->invite_present) r->invite.to(invite_id);
    // Uses the clearing code of the shared instance slot, for which any request kind of that group
    // would do. It has to come after the copies above, because it resets the status and both ids.
    cs_clear_result_for(s, WIRE_FRAME_JOIN_INVITE);
    return 1;
}

int kestrune_cs_invites_ready(const cs_session *s) { return s ? s->results.invites_ready : 0; }

size_t kestrune_cs_copy_invites(const cs_session *s, kestrune_invite_entry *out, size_t max) {
    if (!s || !s->results.invites_ready) return 0;
    return copy_list(s->results.invites, s->results.invite_count, out, max);
}

int kestrune_cs_instance_members_ready(const cs_session *s) { return s ? s->results.imembers_ready : 0; }

size_t kestrune_cs_copy_instance_members(const cs_session *s, uint8_t instance_id[16], uint8_t (*ids)[16],
                                         uint8_t *roles, size_t max, uint8_t (*others)[16], size_t others_max,
                                         size_t *others_count) {
    // Set before the ready check, so the caller has a defined count even when the function returns
    // early.
    if (others_count) *others_count = 0;
    if (!s || !s->results.imembers_ready) return 0;
    const cs_results *r = &s->results;
    if (instance_id) r->imembers_instance.to(instance_id);
    size_t k = 0;
    // The roles run parallel to the ids, so they are copied only along with them and roles needs
    // room for max bytes. With ids NULL the return value is 0 even if members are stored, while
    // the others can still be fetched.
    if (ids) {
        k = r->imember_count < max ? r->imember_count : max;
        memcpy(ids, r->imember_ids, k * 16);
        if (roles) memcpy(roles, r->imember_roles, k);
    }
    if (others) {
        size_t o = r->imember_other_count < others_max ? r->imember_other_count : others_max;
        memcpy(others, r->imember_others, o * 16);
        if (others_count) *others_count = o;
    }
    return k;
}

// Passes the stored image to the caller, who then owns it and must release it with free. The
// pointer may be NULL with length 0 although the function returns 1, when the answer carried no
// usable image.
int kestrune_cs_take_instance_image(cs_session *s, uint8_t instance_id[16], uint8_t **image, size_t *length) {
    if (!s || !s->results.image_ready) return 0;
    cs_results *r = &s->results;
    if (instance_id) r->image_instance.to(instance_id);
    if (length) *length = r->image_length;
    // A caller that passes no place for the image gives it up, so it is freed here; clearing the
    // pointer below would otherwise leak it.
    if (image)
        *image = r->image;
    else
        free(r->image);
    r->image = NULL;
    r->image_length = 0;
    r->image_ready = 0;
    return 1;
}

// A running count of notices, not a flag: a client remembers the last value it saw and acts when
// the number differs, so several readers can watch it without using it up.
uint32_t kestrune_cs_roles_change_count(const cs_session *s) { return s ? s->results.roles_changed : 0; }

uint32_t kestrune_cs_members_change_count(const cs_session *s) { return s ? s->results.members_changed : 0; }

uint32_t kestrune_cs_read_change_count(const cs_session *s) { return s ? s->read_marks_moved : 0; }

int kestrune_cs_take_typing(cs_session *s, cs_typing_news *out) {
    // A NULL out leaves the news waiting, unlike the take functions above, which use up their
    // result even when the outputs are NULL.
    if (!s || !out || !s->results.typing_ready) return 0;
    *out = s->results.typing;
    s->results.typing_ready = 0;
    return 1;
}

/* Whether it ends a notice is the client's to say: the notice it holds may
 * have come on an earlier connection. */
void cs_typing_note_message(cs_session *s, const conv_id &conv, const user_id &sender) {
    cs_results *r = &s->results;
    r->typing = cs_typing_news{};
    r->typing.kind = CS_TYPING_STORED;
    r->typing.conv = conv;
    r->typing.sender = sender;
    r->typing_ready = 1;
    // The hook is told of a typing frame although none arrived, which leads a client that takes
    // typing news on that kind to this entry as well.
    if (s->reply_hook) s->reply_hook(s->reply_hook_user, s, WIRE_FRAME_TYPING);
}

size_t kestrune_cs_presence_list(const cs_session *s, uint8_t (*ids)[16], uint8_t *online, size_t max) {
    if (!s || !ids || !online) return 0;
    size_t k = s->results.presence_count < max ? s->results.presence_count : max;
    for (size_t i = 0; i < k; i++) {
        s->results.presence[i].user.to(ids[i]);
        online[i] = s->results.presence[i].online;
    }
    return k;
}

// Gives the latest last-seen time held for a user. 0 means that the user is not in the table or
// that no time has been reported; for a user who is online it is the time from an earlier offline
// notice.
uint64_t kestrune_cs_presence_of(const cs_session *s, const uint8_t user_id[16]) {
    if (!s || !user_id) return 0;
    for (uint32_t i = 0; i < s->results.presence_count; i++)
        if (s->results.presence[i].user.is(user_id)) return s->results.presence[i].last_seen;
    return 0;
}

// True from a gap of 30000 upwards: a = 1000 and b = 31000 give 1, while b = 30999 leaves 29999
// and gives 0. An a of 0 counts as not set. Testing a <= b first matters because the values are
// unsigned, and b - a would wrap to a huge number if b were the earlier one.
int kestrune_cs_gap_exceeds(uint64_t a, uint64_t b) { return a != 0 && a <= b && b - a > 29999; }
