/* A fetched picture being decoded on a thread of its own (attachments.cpp
 * starts and reaps it): the thread reads only data, max_side and cancel,
 * writes bitmap (a memory bitmap of the decoded picture) and result, then
 * done last; the poll joins the thread once done is set, makes the bitmap
 * drawable (an upload of its rows) and puts it where purpose says. key: the message of
 * an inline or viewed picture; conv: the conversation of an avatar. */
#pragma once

#include <allegro5/allegro.h>

#include <atomic>

#include "attachments.h"
#include "image_decode.h"

/* What a fetched picture is decoded for. */
enum { DECODE_INLINE = 1, DECODE_VIEW = 2, DECODE_AVATAR = 3 };

struct image_decode_job {
    int purpose;
    media_key key;
    conv_id conv;
    int max_side;
    uint8_t *data;
    size_t length;
    ALLEGRO_BITMAP *bitmap;
    int result;
    std::atomic<int> cancel{0};
    std::atomic<int> done{0};
    ALLEGRO_THREAD *thread = nullptr;
};
