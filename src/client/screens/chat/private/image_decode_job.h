/* A fetched picture being decoded on a thread of its own (attachments.cpp
 * starts and reaps it): the thread reads only data, max_side and cancel,
 * writes pixels and result, then done last; the poll joins the thread once
 * done is set, and puts the picture where purpose says. key: the message of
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
    image_pixels pixels;
    int result;
    std::atomic<int> cancel{0};
    std::atomic<int> done{0};
    ALLEGRO_THREAD *thread = nullptr;
};
