/* The chat media's record: what the attachments, the image viewer, voice
 * messages, link previews, the emoji picker and the message renderer's
 * resolver keep between frames. One record for the area's media modules,
 * kept in the viewer's slot (app_screen_state of SCREEN_GALLERY): the
 * viewer's module makes it (init) and frees what it holds at shutdown
 * (release). Each module reaches its part through its own accessor
 * (attachments_of, voice_of, link_preview_of, emoji_picker_of,
 * md_state_get). User-interface thread only. */
#pragma once

#include "app_ctx.h"
#include "attachments.h"
#include "emoji_picker_screen.h"
#include "link_preview.h"
#include "md_resolver.h"
#include "voice.h"

typedef struct chat_media_state {
    attachments_state attachments;
    voice_state voice;
    link_preview_state preview;
    emoji_picker_rec picker;
    md_app_state md;
} chat_media_state;

/* The record of app, made on first use; NULL for a NULL app. When memory
 * runs out a record of the program's own stands in, so that a frame never
 * meets a missing one. */
chat_media_state *chat_media_of(const app_ctx *app);
