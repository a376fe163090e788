/* Requests of a signed-in session that carry plain fields: accounts and
 * roles, conversation settings, users, directory and instances, backups,
 * escrow and e-mail. One frame each, built in a fixed buffer. */
#include "client_session_requests.h"

#include <string.h>

#include "account_keys.h"
#include "client_session_internal.h"
#include "crypto_core.h"
#include "record_codec.h"
#include "wire_codec.h"

namespace {

// Turns each call into one frame to the server: check the arguments, pack them as tagged fields,
// hand the frame over. Every builder refuses with -1 unless the session is signed in, and that
// refusal leaves the last result of the request untouched. The request object collects the fields
// on the stack; its send closes the payload, clears the stored result for that frame type and
// queues the frame. Frames with no field or a single id go through send_empty and send_id. A
// return of 0 says only that the frame was accepted for sending, not that the server agreed.
bool signed_in(const cs_session *s) { return s && s->state == CS_STATE_SIGNED_IN; }

/* One request payload; the used bytes are wiped when it goes, since some
 * carry password keys or escrow records. */
struct request {
    // Fixed at the largest frame payload. The field helpers report nothing themselves; send checks
    // the writer once at the end and refuses the request if it did not finish well.
    uint8_t buf[CS_FRAME_PAYLOAD_MAX];
    tlv_writer w;
    request() { tlv_writer_init(&w, buf, sizeof(buf)); }
    // The length is capped at the buffer size, so the wipe cannot run past the end.
    ~request() { crypto_wipe(buf, w.length < sizeof(buf) ? w.length : sizeof(buf)); }
    // The writer holds a pointer into this object's own buffer, so a copy would go on writing into
    // the original.
    request(const request &) = delete;
    request &operator=(const request &) = delete;
    // Reads 16 bytes without a check; each caller has to rule out NULL first.
    request &id(uint8_t tag, const uint8_t *v) { return put(tag, v, 16); }
    request &put(uint8_t tag, const void *v, size_t n) {
        tlv_put(&w, tag, v, (uint32_t)n);
        return *this;
    }
    request &u8(uint8_t tag, uint8_t v) {
        tlv_put_u8(&w, tag, v);
        return *this;
    }
    request &u32(uint8_t tag, uint32_t v) {
        tlv_put_u32(&w, tag, v);
        return *this;
    }
    request &u64(uint8_t tag, uint64_t v) {
        tlv_put_u64(&w, tag, v);
        return *this;
    }
    /* Clears the request's result slot, then queues the frame. */
    int send(cs_session *s, uint8_t type) {
        size_t n = 0;
        // A payload that cannot be finished is refused before the result slot is touched.
        if (tlv_writer_finish(&w, &n) != WIRE_OK) return -1;
        // Clearing comes before queuing, so a caller that polls the slot cannot take an earlier
        // answer for the answer to this request.
        cs_clear_result_for(s, type);
        return cs_send_frame(s, type, buf, n);
    }
};

// For requests that consist of the frame type alone. The result slot is cleared here as well,
// since no request object is involved.
int send_empty(cs_session *s, uint8_t type) {
    if (!signed_in(s)) return -1;
    cs_clear_result_for(s, type);
    return cs_send_empty(s, type);
}

/* A frame of one 16-byte id. */
int send_id(cs_session *s, uint8_t type, uint8_t tag, const uint8_t *id) {
    if (!signed_in(s) || !id) return -1;
    // The temporary lives until the end of the statement, so its buffer is valid throughout send
    // and is wiped right after. The chained calls elsewhere rely on the same rule.
    return request().id(tag, id).send(s, type);
}

}  // namespace

/* ---- accounts and roles ---- */

int kestrune_cs_list_pending_accounts(cs_session *s) { return send_empty(s, WIRE_FRAME_LIST_PENDING_ACCOUNTS); }

// The decision byte is sent as given; no range is checked on this side.
int kestrune_cs_approve_account(cs_session *s, const uint8_t user_id[16], uint8_t decision) {
    if (!signed_in(s) || !user_id) return -1;
    return request()
        .id(WIRE_TAG_USER_ID, user_id)
        .u8(WIRE_TAG_ACCOUNT_DECISION, decision)
        .send(s, WIRE_FRAME_APPROVE_ACCOUNT);
}

int kestrune_cs_set_account_role(cs_session *s, const uint8_t user_id[16], uint8_t role) {
    if (!signed_in(s) || !user_id) return -1;
    return request().id(WIRE_TAG_USER_ID, user_id).u8(WIRE_TAG_ROLE, role).send(s, WIRE_FRAME_SET_ACCOUNT_ROLE);
}

int kestrune_cs_list_accounts(cs_session *s) { return send_empty(s, WIRE_FRAME_LIST_ACCOUNTS); }

// Sends either "everything" or an explicit list of conversations. When all is set, convs and count
// are ignored and may be anything. A zero all with a zero count is accepted and sends a scope
// without conversations.
int kestrune_cs_set_moderation_scope(cs_session *s, const uint8_t user_id[16], int all, const uint8_t (*convs)[16],
                                     size_t count) {
    if (!signed_in(s) || !user_id) return -1;
    if (!all && (count > CS_SCOPE_CONVS_MAX || (count && !convs))) return -1;
    request r;
    r.id(WIRE_TAG_USER_ID, user_id).u8(WIRE_TAG_SCOPE_ALL, all ? 1 : 0);
    // One repeated field per conversation: two ids give the user id, a 0 flag and two conversation
    // fields.
    if (!all)
        for (size_t i = 0; i < count; i++)
            r.id(WIRE_TAG_CONV, convs[i]);
    return r.send(s, WIRE_FRAME_SET_MODERATION_SCOPE);
}

// The password itself is not sent, only a key derived from it and the user name. An empty password
// is refused before the costly derivation.
int kestrune_cs_delete_account(cs_session *s, const char *password) {
    if (!signed_in(s) || !password || !password[0]) return -1;
    uint8_t key[32];
    // Covers the return after a failed derivation; on the normal path the key is wiped earlier.
    CRYPTO_WIPE_ON_EXIT(key);
    cs_slow_begin(s);
    int derived = crypto_password_key(password, s->params.user_name, key);
    // Runs before the result is looked at, so the slow section is closed after a failure too.
    cs_slow_end(s);
    if (derived != 0) return -1;
    request r;
    r.put(WIRE_TAG_AUTH_KEY, key, 32);
    // The request now holds its own copy, which its destructor wipes, so this one need not outlive
    // the send.
    crypto_wipe(key, sizeof(key));
    return r.send(s, WIRE_FRAME_DELETE_ACCOUNT);
}

/* ---- conversations ---- */

int kestrune_cs_send_typing(cs_session *s, const uint8_t conv[16]) {
    return send_id(s, WIRE_FRAME_TYPING, WIRE_TAG_CONV, conv);
}

int kestrune_cs_send_seen(cs_session *s, const uint8_t conv[16], uint64_t sequence) {
    if (!signed_in(s) || !conv) return -1;
    return request().id(WIRE_TAG_CONV, conv).u64(WIRE_TAG_SEQUENCE, sequence).send(s, WIRE_FRAME_SEEN);
}

int kestrune_cs_set_member_level(cs_session *s, const uint8_t conv[16], const uint8_t member[16], uint8_t level) {
    if (!signed_in(s) || !conv || !member) return -1;
    return request()
        .id(WIRE_TAG_CONV, conv)
        .id(WIRE_TAG_MEMBER, member)
        .u8(WIRE_TAG_MEMBER_LEVEL, level)
        .send(s, WIRE_FRAME_SET_MEMBER_LEVEL);
}

// Any non-zero value is sent as 1. A plain cast to one byte would turn 256 into 0 and take the
// right to post away instead of granting it.
int kestrune_cs_set_member_can_post(cs_session *s, const uint8_t conv[16], const uint8_t member[16], int can_post) {
    if (!signed_in(s) || !conv || !member) return -1;
    return request()
        .id(WIRE_TAG_CONV, conv)
        .id(WIRE_TAG_MEMBER, member)
        .u8(WIRE_TAG_CAN_POST, can_post ? 1 : 0)
        .send(s, WIRE_FRAME_SET_MEMBER_CAN_POST);
}

int kestrune_cs_list_channels(cs_session *s) { return send_empty(s, WIRE_FRAME_LIST_CHANNELS); }

int kestrune_cs_join_channel(cs_session *s, const uint8_t conv[16]) {
    return send_id(s, WIRE_FRAME_JOIN_CHANNEL, WIRE_TAG_CONV, conv);
}

int kestrune_cs_request_members(cs_session *s, const uint8_t conv[16]) {
    return send_id(s, WIRE_FRAME_REQUEST_MEMBERS, WIRE_TAG_CONV, conv);
}

int kestrune_cs_deny_join_request(cs_session *s, const uint8_t conv[16], const uint8_t user_id[16]) {
    if (!signed_in(s) || !conv || !user_id) return -1;
    return request().id(WIRE_TAG_CONV, conv).id(WIRE_TAG_USER_ID, user_id).send(s, WIRE_FRAME_DENY_JOIN_REQUEST);
}

int kestrune_cs_delete_conv_for_all(cs_session *s, const uint8_t conv[16]) {
    /* the local copy goes when the server's removal confirms it, not before: a
     * refused frame must not lose a conversation the server still has */
    if (send_id(s, WIRE_FRAME_DELETE_CONV_FOR_ALL, WIRE_TAG_CONV, conv) != 0) return -1;
    // Reached only when the frame was accepted, so a refused request leaves no note of a deletion.
    cs_note_own_delete(s, conv_id::from(conv));
    return 0;
}

int kestrune_cs_purge_member_messages(cs_session *s, const uint8_t conv[16], const uint8_t member[16],
                                      uint64_t cutoff) {
    if (!signed_in(s) || !conv || !member) return -1;
    return request()
        .id(WIRE_TAG_CONV, conv)
        .id(WIRE_TAG_MEMBER, member)
        .u64(WIRE_TAG_CUTOFF, cutoff)
        .send(s, WIRE_FRAME_PURGE_MEMBER_MESSAGES);
}

// Builds a frame from its row in the wire table, which names the tag for the subject and for the
// value. An argument the row has no tag for is dropped without an error. A missing subject is
// refused only when the row has a subject tag and does not mark it optional.
int kestrune_cs_send_plain_request(cs_session *s, uint8_t request_frame, const uint8_t *subject, uint32_t value) {
    const wire_request_row *row = wire_plain_request_of(request_frame);
    // Frame types without a row, or whose row is not meant to be built this way, are refused,
    // since the row alone could not describe their fields.
    if (!signed_in(s) || !row || row->build != WIRE_REQUEST_FROM_ROW) return -1;
    if (!subject && row->subject_tag && !row->subject_optional) return -1;
    request r;
    if (subject && row->subject_tag) r.id(row->subject_tag, subject);
    // Whether the value is sent depends on the row and not on the value, so a 0 still travels as a
    // field.
    if (row->value_tag) r.u32(row->value_tag, value);
    return r.send(s, request_frame);
}

// Whether conv may be NULL is settled by the table row, not here. The 0 is only a filler unless
// the row has a value tag.
int kestrune_cs_request_vanish_timer(cs_session *s, const uint8_t *conv) {
    return kestrune_cs_send_plain_request(s, WIRE_FRAME_REQUEST_VANISH_TIMER, conv, 0);
}

int kestrune_cs_set_vanish_timer(cs_session *s, const uint8_t *conv, uint32_t value) {
    return kestrune_cs_send_plain_request(s, WIRE_FRAME_SET_VANISH_TIMER, conv, value);
}

int kestrune_cs_request_conv_flags(cs_session *s, const uint8_t conv[16]) {
    return kestrune_cs_send_plain_request(s, WIRE_FRAME_REQUEST_CONV_FLAGS, conv, 0);
}

int kestrune_cs_set_conv_flags(cs_session *s, const uint8_t conv[16], uint32_t mask) {
    return kestrune_cs_send_plain_request(s, WIRE_FRAME_SET_CONV_FLAGS, conv, mask);
}

int kestrune_cs_request_conv_key(cs_session *s, const uint8_t conv[16]) {
    return send_id(s, WIRE_FRAME_REQUEST_CONV_KEY, WIRE_TAG_CONV, conv);
}

// A NULL or empty title sends the frame with the conversation id and no title field. Any other
// title must pass name_is_valid, or nothing is sent.
int kestrune_cs_set_conv_title(cs_session *s, const uint8_t conv[16], const char *title) {
    if (!signed_in(s) || !conv) return -1;
    size_t len = title ? strlen(title) : 0;
    if (len && !name_is_valid(title, len)) return -1;
    request r;
    r.id(WIRE_TAG_CONV, conv);
    if (len) r.put(WIRE_TAG_TITLE, title, len);
    return r.send(s, WIRE_FRAME_SET_CONV_TITLE);
}

// Position 0 is refused here, while kestrune_cs_send_seen passes a 0 on. Both use the same
// sequence tag and differ in the frame type.
int kestrune_cs_send_read_position(cs_session *s, const uint8_t conv[16], uint64_t position) {
    if (!signed_in(s) || !conv || position == 0) return -1;
    return request().id(WIRE_TAG_CONV, conv).u64(WIRE_TAG_SEQUENCE, position).send(s, WIRE_FRAME_READ_POSITION);
}

/* ---- users, directory and instances ---- */

int kestrune_cs_search_users(cs_session *s, const char *text) {
    // NULL counts as an empty search. The text field is still sent then, with length 0, so the
    // frame has the same shape every time.
    size_t len = text ? strlen(text) : 0;
    if (!signed_in(s) || len > CS_SEARCH_TEXT_MAX) return -1;
    return request().put(WIRE_TAG_SEARCH_TEXT, text ? text : "", len).send(s, WIRE_FRAME_SEARCH_USERS);
}

int kestrune_cs_request_directory(cs_session *s) { return send_empty(s, WIRE_FRAME_REQUEST_DIRECTORY); }

int kestrune_cs_join_invite(cs_session *s, const uint8_t invite_id[16]) {
    return send_id(s, WIRE_FRAME_JOIN_INVITE, WIRE_TAG_INVITE_ID, invite_id);
}

int cs_send_instance_req(cs_session *s, uint8_t type, const uint8_t instance_id[16]) {
    return send_id(s, type, WIRE_TAG_INSTANCE_ID, instance_id);
}

// Shared by the requests that set one byte for one member of an instance. The caller picks both
// the frame type and the tag of the byte, and the two must belong together.
int cs_send_instance_member(cs_session *s, uint8_t type, const uint8_t instance_id[16], const uint8_t user_id[16],
                            uint8_t tag, uint8_t value) {
    if (!signed_in(s) || !instance_id || !user_id) return -1;
    return request().id(WIRE_TAG_INSTANCE_ID, instance_id).id(WIRE_TAG_USER_ID, user_id).u8(tag, value).send(s, type);
}

int kestrune_cs_leave_instance(cs_session *s, const uint8_t instance_id[16]) {
    return cs_send_instance_req(s, WIRE_FRAME_LEAVE_INSTANCE, instance_id);
}

// An expiry or limit of 0 leaves its field out instead of sending a zero. With expiry 0 and limit
// 5 the frame holds the instance id and the limit only.
int kestrune_cs_create_invite(cs_session *s, const uint8_t instance_id[16], uint64_t expiry, uint32_t limit) {
    if (!signed_in(s) || !instance_id) return -1;
    request r;
    r.id(WIRE_TAG_INSTANCE_ID, instance_id);
    if (expiry) r.u64(WIRE_TAG_INVITE_EXPIRY, expiry);
    if (limit) r.u32(WIRE_TAG_INVITE_USE_LIMIT, limit);
    return r.send(s, WIRE_FRAME_CREATE_INVITE);
}

int kestrune_cs_list_invites(cs_session *s, const uint8_t instance_id[16]) {
    return cs_send_instance_req(s, WIRE_FRAME_LIST_INVITES, instance_id);
}

// Takes the 32-byte invite key, not the 16-byte invite id that joining uses.
int kestrune_cs_revoke_invite(cs_session *s, const uint8_t instance_id[16], const uint8_t invite_key[32]) {
    if (!signed_in(s) || !instance_id || !invite_key) return -1;
    return request()
        .id(WIRE_TAG_INSTANCE_ID, instance_id)
        .put(WIRE_TAG_INVITE_KEY, invite_key, 32)
        .send(s, WIRE_FRAME_REVOKE_INVITE);
}

// Sends each non-empty line as one field made of its index and its text. Too many lines refuse the
// whole call, so a list is never sent in part.
int kestrune_cs_save_categories(cs_session *s, const uint8_t instance_id[16],
                                const char (*lines)[CS_CATEGORY_LINE_SIZE], size_t count) {
    if (!signed_in(s) || !instance_id || count > CS_CATEGORY_LINES_MAX || (count && !lines)) return -1;
    request r;
    r.id(WIRE_TAG_INSTANCE_ID, instance_id);
    for (size_t i = 0; i < count; i++) {
        // One byte less than the line size is read at most, which leaves room for the index in
        // item. A line without a terminator is cut at that length and not read beyond its array.
        size_t len = strnlen(lines[i], CS_CATEGORY_LINE_SIZE - 1);
        if (len == 0) continue; /* an empty line keeps its index: later lines carry their own */
        uint8_t item[CS_CATEGORY_LINE_SIZE];
        // For the lines "A", "" and "B" the frame carries 0 with "A" and 2 with "B", so the gap at
        // 1 stays visible to the reader.
        item[0] = (uint8_t)i;
        memcpy(item + 1, lines[i], len);
        // The length counts the index byte and the text; no terminator is sent.
        r.put(WIRE_TAG_CATEGORY_LINE, item, len + 1);
    }
    return r.send(s, WIRE_FRAME_SAVE_CATEGORIES);
}

int kestrune_cs_set_channel_category(cs_session *s, const uint8_t conv[16], uint8_t index, uint8_t flag, uint8_t mode) {
    if (!signed_in(s) || !conv) return -1;
    // The three bytes share one field and are told apart only by position, so their order is part
    // of the wire format.
    const uint8_t v[3] = {index, flag, mode};
    return request()
        .id(WIRE_TAG_CONV, conv)
        .put(WIRE_TAG_CHANNEL_CATEGORY, v, 3)
        .send(s, WIRE_FRAME_SET_CHANNEL_CATEGORY);
}

int kestrune_cs_instance_moderate(cs_session *s, const uint8_t instance_id[16], const uint8_t user_id[16],
                                  uint8_t action) {
    return cs_send_instance_member(s, WIRE_FRAME_INSTANCE_MODERATE, instance_id, user_id, WIRE_TAG_MODERATE_ACTION,
                                   action);
}

int kestrune_cs_instance_set_role(cs_session *s, const uint8_t instance_id[16], const uint8_t user_id[16],
                                  uint8_t role) {
    return cs_send_instance_member(s, WIRE_FRAME_INSTANCE_SET_ROLE, instance_id, user_id, WIRE_TAG_ROLE, role);
}

int kestrune_cs_request_instance_image(cs_session *s, const uint8_t instance_id[16]) {
    return cs_send_instance_req(s, WIRE_FRAME_REQUEST_INSTANCE_IMAGE, instance_id);
}

int kestrune_cs_request_instance_members(cs_session *s, const uint8_t instance_id[16]) {
    return cs_send_instance_req(s, WIRE_FRAME_REQUEST_INSTANCE_MEMBERS, instance_id);
}

// Any non-zero value is sent as 1, as with the right to post.
int kestrune_cs_set_share_presence(cs_session *s, int share) {
    if (!signed_in(s)) return -1;
    return request().u8(WIRE_TAG_SHARE_PRESENCE, share ? 1 : 0).send(s, WIRE_FRAME_SET_SHARE_PRESENCE);
}

/* ---- after sign-in, backups, escrow and e-mail ---- */

int kestrune_cs_request_after_signin(cs_session *s) { return send_empty(s, WIRE_FRAME_AFTER_SIGNIN); }

// The array size in the parameter is not enforced by the language. The caller must supply
// CS_BACKUP_HEADER_LEN readable bytes, since that many are copied.
int kestrune_cs_register_backup(cs_session *s, const uint8_t blob_id[16], const uint8_t header[CS_BACKUP_HEADER_LEN]) {
    if (!signed_in(s) || !blob_id || !header) return -1;
    return request()
        .id(WIRE_TAG_BLOB_ID, blob_id)
        .put(WIRE_TAG_BACKUP_HEADER, header, CS_BACKUP_HEADER_LEN)
        .send(s, WIRE_FRAME_REGISTER_BACKUP);
}

int kestrune_cs_list_backups(cs_session *s) { return send_empty(s, WIRE_FRAME_LIST_BACKUPS); }

int kestrune_cs_query_backup(cs_session *s) { return send_empty(s, WIRE_FRAME_QUERY_BACKUP); }

// The same holds for the escrow record, whose copy in the request is wiped when the statement
// ends.
int kestrune_cs_store_escrow(cs_session *s, const uint8_t record[CS_ESCROW_LEN]) {
    if (!signed_in(s) || !record) return -1;
    return request().put(WIRE_TAG_ESCROW, record, CS_ESCROW_LEN).send(s, WIRE_FRAME_STORE_ESCROW);
}

// The wish to ask other devices is shown by the field being there; without it the frame is empty
// and no 0 is sent.
int kestrune_cs_request_escrow(cs_session *s, int ask_devices) {
    if (!signed_in(s)) return -1;
    request r;
    if (ask_devices) r.u8(WIRE_TAG_ASK_RECOVERY_KEY, 1);
    return r.send(s, WIRE_FRAME_REQUEST_ESCROW);
}

// Common builder for the three e-mail changes; any other frame type is refused. A NULL argument
// leaves its field out, while one that is given must be valid: an address of 1 to CS_EMAIL_MAX
// bytes, a non-empty password, a code of exactly CS_EMAIL_CODE_LEN characters. Which arguments a
// change requires is checked by the wrappers below.
int cs_send_email_change(cs_session *s, uint8_t type, const char *email, const char *password, const char *code) {
    if (!signed_in(s) ||
        (type != WIRE_FRAME_EMAIL_SET && type != WIRE_FRAME_EMAIL_CONFIRM && type != WIRE_FRAME_EMAIL_REMOVE))
        return -1;
    size_t elen = email ? strlen(email) : 0;
    // An empty string is an error here and not the same as NULL, so a blank input field is not
    // taken for a request without an address.
    if (email && (elen < 1 || elen > CS_EMAIL_MAX)) return -1;
    if (password && !password[0]) return -1;
    if (code && strlen(code) != CS_EMAIL_CODE_LEN) return -1;
    request r;
    if (email) r.put(WIRE_TAG_EMAIL, email, elen);
    if (password) {
        // The key exists only inside this block, after all cheap checks have passed. What remains
        // for sending is the copy in the request, wiped with it.
        uint8_t key[32];
        CRYPTO_WIPE_ON_EXIT(key);
        if (crypto_password_key(password, s->params.user_name, key) != 0) return -1;
        r.put(WIRE_TAG_AUTH_KEY, key, 32);
    }
    if (code) r.put(WIRE_TAG_EMAIL_CODE, code, CS_EMAIL_CODE_LEN);
    return r.send(s, type);
}

// Requires both values, because the shared builder would take a NULL for a field left out on
// purpose and send an incomplete request.
int kestrune_cs_email_set(cs_session *s, const char *email, const char *password) {
    if (!email || !password) return -1;
    return cs_send_email_change(s, WIRE_FRAME_EMAIL_SET, email, password, NULL);
}

// Neither address nor password is sent along; the code is the only field of this frame.
int kestrune_cs_email_confirm(cs_session *s, const char *code) {
    if (!code) return -1;
    return cs_send_email_change(s, WIRE_FRAME_EMAIL_CONFIRM, NULL, NULL, code);
}

// Only the key derived from the password is sent, so the frame does not name the address to
// remove.
int kestrune_cs_email_remove(cs_session *s, const char *password) {
    if (!password) return -1;
    return cs_send_email_change(s, WIRE_FRAME_EMAIL_REMOVE, NULL, password, NULL);
}

int kestrune_cs_request_email_info(cs_session *s) { return send_empty(s, WIRE_FRAME_REQUEST_EMAIL_INFO); }

int kestrune_cs_email_cancel_reset(cs_session *s) { return send_empty(s, WIRE_FRAME_EMAIL_CANCEL_RESET); }
