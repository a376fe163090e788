/* The instance descriptor the server lists and its limits, flags and
 * roles: a plain record, apart from its codec so that the window can read
 * the instance list without any codec. No functions. */
#pragma once

#include <stdint.h>

#include "ids.h"

#define INSTANCE_NAME_MAX 63
#define INSTANCE_DESCRIPTION_MAX 255
#define INSTANCE_CATEGORY_MAX 16
#define INSTANCE_CATEGORY_NAME_MAX 47
#define INSTANCE_CHANNEL_MAX 128
#define INSTANCE_CHANNEL_ITEM_SIZE 23
#define INSTANCE_FLAG_OPEN 0x02 /* everyone on the server belongs to it */
#define INSTANCE_CHANNEL_DEFAULT 0x01
#define INSTANCE_CATEGORY_NONE 255
#define INSTANCE_ROLE_MEMBER 0
#define INSTANCE_ROLE_ADMIN 1
#define INSTANCE_ROLE_MODERATOR 2

/* Texts are kept as received (bytes, NUL-terminated); they may hold control
 * characters or invalid UTF-8: pass them through descriptor_text_display
 * before showing them. */
typedef struct instance_descriptor {
    instance_id id;
    uint8_t flags;
    uint8_t role;
    uint32_t value;
    char name[INSTANCE_NAME_MAX + 1];
    char description[INSTANCE_DESCRIPTION_MAX + 1];
    int category_count;
    uint8_t category_index[INSTANCE_CATEGORY_MAX];
    char category_name[INSTANCE_CATEGORY_MAX][INSTANCE_CATEGORY_NAME_MAX + 1];
    int has_image;
    uint8_t image_digest[32];
    int channel_count;
    uint8_t channel_id[INSTANCE_CHANNEL_MAX][16];
    uint8_t channel_category[INSTANCE_CHANNEL_MAX];
    uint8_t channel_position[INSTANCE_CHANNEL_MAX];
    uint8_t channel_flags[INSTANCE_CHANNEL_MAX];
    uint32_t channel_value[INSTANCE_CHANNEL_MAX];
} instance_descriptor;
