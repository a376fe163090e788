#ifndef KESTRUNE_WIRE_ANSWERS_H
#define KESTRUNE_WIRE_ANSWERS_H

/* The server's plain answers, a frame that carries at most the thing it is
 * about and one number, and the requests they answer. Each is described
 * once here: the session decodes every plain answer from its row and builds
 * every plain request from its row; the client's table of requests
 * (kestrune_client_replies.cpp) names the command that asks and the event
 * that carries the answer to the window. Answers that hold lists or
 * records have handlers of their own in the session.
 *
 * Adding a plain request: its rows here, and a row in the client's table.
 * Constants only. */

#include <stddef.h>
#include <stdint.h>

#include "wire_frames.h"
#include "wire_tags.h"

/* The value an answer reads as when the server left its field out. */
enum wire_answer_absent : uint32_t {
    WIRE_VANISH_TIMER_ABSENT = 0, /* no timer */
    WIRE_CONV_FLAGS_ABSENT = 0,   /* no option set */
    WIRE_DELETE_RESULT_ABSENT = 4,
    WIRE_PASSWORD_RESULT_ABSENT = 4,
    WIRE_BACKUP_STATUS_ABSENT = 4,
    WIRE_EMAIL_REPLY_ABSENT = 10,
};

struct wire_answer_row {
    uint8_t answer;      /* the frame the server answers with */
    uint8_t subject_tag; /* the 16-byte id it is about (WIRE_TAG_CONV), 0 for none */
    uint8_t value_tag;   /* its number, 0 for none (the frame itself is the answer) */
    uint8_t value_size;  /* 1 or 4 bytes, big-endian; another size reads as absent */
    uint32_t absent;     /* the number when value_tag is missing */
};

/* Row order is the slot order of the session: append, never reorder. */
enum wire_answer_index : uint8_t {
    WIRE_ANSWER_VANISH_TIMER,
    WIRE_ANSWER_CONV_FLAGS,
    WIRE_ANSWER_DELETE_RESULT,
    WIRE_ANSWER_PASSWORD_RESULT,
    WIRE_ANSWER_BACKUP_STATUS,
    WIRE_ANSWER_EMAIL_REPLY,
    WIRE_ANSWER_USER_SEARCH_DONE,
    WIRE_ANSWER_COUNT
};

inline constexpr wire_answer_row WIRE_ANSWERS[WIRE_ANSWER_COUNT] = {
    {WIRE_FRAME_VANISH_TIMER, WIRE_TAG_CONV, WIRE_TAG_VANISH_TIMER, 4, WIRE_VANISH_TIMER_ABSENT},
    {WIRE_FRAME_CONV_FLAGS, WIRE_TAG_CONV, WIRE_TAG_CONV_FLAGS, 4, WIRE_CONV_FLAGS_ABSENT},
    {WIRE_FRAME_DELETE_ACCOUNT_RESULT, 0, WIRE_TAG_DELETE_RESULT, 1, WIRE_DELETE_RESULT_ABSENT},
    {WIRE_FRAME_PASSWORD_RESULT, 0, WIRE_TAG_PASSWORD_RESULT, 1, WIRE_PASSWORD_RESULT_ABSENT},
    /* pushed after a backup is stored or asked about */
    {WIRE_FRAME_BACKUP_STATUS, 0, WIRE_TAG_BACKUP_STATUS, 1, WIRE_BACKUP_STATUS_ABSENT},
    /* the e-mail errands read it in turn */
    {WIRE_FRAME_EMAIL_RESULT, 0, WIRE_TAG_EMAIL_RESULT, 1, WIRE_EMAIL_REPLY_ABSENT},
    {WIRE_FRAME_USER_SEARCH_DONE, 0, 0, 0, 0},
};

/* How a request's payload is made. */
enum wire_request_build : uint8_t {
    WIRE_REQUEST_FROM_ROW = 0, /* the row's id, then its number: nothing else */
    WIRE_REQUEST_OWN = 1,      /* by a function of its own (a password key, a search text) */
};

/* A request answered by a plain answer. Sending it empties the answer's
 * slot first, so that a reply read later is never one to an older request. */
struct wire_request_row {
    uint8_t request;          /* the frame the client sends */
    wire_request_build build; /* from the row, or by its own function */
    uint8_t subject_tag;      /* the 16-byte id it is about, 0 for none */
    uint8_t subject_optional; /* 1: without an id it asks about the account (sent without the tag) */
    uint8_t value_tag;        /* a 4-byte number it sets, 0 for none */
    wire_answer_index answer; /* the answer that comes back */
};

inline constexpr wire_request_row WIRE_PLAIN_REQUESTS[] = {
    {WIRE_FRAME_REQUEST_VANISH_TIMER, WIRE_REQUEST_FROM_ROW, WIRE_TAG_CONV, 1, 0, WIRE_ANSWER_VANISH_TIMER},
    {WIRE_FRAME_SET_VANISH_TIMER, WIRE_REQUEST_FROM_ROW, WIRE_TAG_CONV, 1, WIRE_TAG_VANISH_TIMER,
     WIRE_ANSWER_VANISH_TIMER},
    {WIRE_FRAME_REQUEST_CONV_FLAGS, WIRE_REQUEST_FROM_ROW, WIRE_TAG_CONV, 0, 0, WIRE_ANSWER_CONV_FLAGS},
    {WIRE_FRAME_SET_CONV_FLAGS, WIRE_REQUEST_FROM_ROW, WIRE_TAG_CONV, 0, WIRE_TAG_CONV_FLAGS, WIRE_ANSWER_CONV_FLAGS},
    {WIRE_FRAME_DELETE_ACCOUNT, WIRE_REQUEST_OWN, 0, 0, 0, WIRE_ANSWER_DELETE_RESULT},
    {WIRE_FRAME_CHANGE_PASSWORD, WIRE_REQUEST_OWN, 0, 0, 0, WIRE_ANSWER_PASSWORD_RESULT},
    {WIRE_FRAME_SEARCH_USERS, WIRE_REQUEST_OWN, 0, 0, 0, WIRE_ANSWER_USER_SEARCH_DONE},
};

/* The row of a request frame, or NULL when no plain answer answers it. */
constexpr const wire_request_row *wire_plain_request_of(uint8_t frame) {
    for (const wire_request_row &row : WIRE_PLAIN_REQUESTS)
        if (row.request == frame) return &row;
    return nullptr;
}

/* The row of an answer frame, or NULL when the frame is no plain answer. */
constexpr const wire_answer_row *wire_answer_of(uint8_t frame) {
    for (const wire_answer_row &row : WIRE_ANSWERS)
        if (row.answer == frame) return &row;
    return nullptr;
}

constexpr size_t wire_answer_index_of(const wire_answer_row *row) { return (size_t)(row - WIRE_ANSWERS); }

static_assert(WIRE_ANSWERS[WIRE_ANSWER_VANISH_TIMER].answer == WIRE_FRAME_VANISH_TIMER &&
                  WIRE_ANSWERS[WIRE_ANSWER_USER_SEARCH_DONE].answer == WIRE_FRAME_USER_SEARCH_DONE,
              "the index names its row");

#endif
