/* Attachments and images: the native file chooser on a thread of its own,
 * sending a file (name, MIME type, thumbnail), the small PNG of avatars and
 * thumbnails, avatar and group-photo uploads, downloads to the downloads
 * folder (to keep or to open), images fetched into memory for the chat and
 * the viewer, and the caches of decoded images, failures and avatars.
 *
 * Every operation only starts work: the engine runs one transfer at a time,
 * and the request id of the one this area started is kept; its end comes
 * as the client's transfer event to attachments_take, which hands a
 * fetched picture to a decoding thread and starts a queued request.
 * attachments_poll reaps the sealing thread, the decoding threads (whose
 * pictures it puts into the caches) and the program opening a download.
 * Reading and sealing a picked file (and shrinking a picked avatar) run on
 * a short-lived thread, so that the frame loop never waits for a 64 MiB
 * file; a fetched picture is decoded on one too, scaled to the size it is
 * shown at within the budget of a peer's picture (image_decode.h), so that
 * the frame loop never waits for a hostile one. Every image passes the
 * image probe before it decodes.
 *
 * User-interface thread only, except where a line says otherwise. Every
 * function accepts a NULL app (and NULL descriptors, ids and paths) and then
 * does nothing or returns 0 / NULL. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "app_ctx.h"
#include "ids.h"
#include "kestrune_client_events.h"
#include "screen_frame.h"
#include "screen_kit.h"

/* A sent file: 1 byte to 64 MiB. */
#define ATTACHMENT_SIZE_MAX 67108864ull
/* Attachment names, in bytes without the terminator. */
#define ATTACHMENT_NAME_MAX 255
/* Avatars and thumbnails: the longer side, and the PNG buffer. */
#define AVATAR_SIDE 256
#define AVATAR_PNG_MAX 1048576u
/* The largest picked picture read to make an avatar. */
#define AVATAR_SOURCE_MAX 67108864ull
/* Decoded images in the cache: the longer side of a thumbnail or inline
 * image, and the most of a full view (which is decoded at the window's
 * longer side, at least IMAGE_THUMB_SIDE). */
#define IMAGE_THUMB_SIDE 512
#define IMAGE_VIEW_SIDE 2048
/* A failed inline fetch is not tried again for this long (seconds). */
#define IMAGE_RETRY_SECONDS 30.0
/* Paths built for downloads (bytes with the terminator). */
#define DOWNLOAD_BUILD_PATH_SIZE 1024

/* Kinds of the one queued request. */
enum { QUEUED_NONE = 0, QUEUED_SAVE = 1, QUEUED_OPEN = 2, QUEUED_VIEW = 3 };

/* What the chat media's one transfer in flight is for. */
enum {
    MEDIA_FOR_NONE = 0,
    MEDIA_FOR_SEND = 1,          /* a picked file being sent */
    MEDIA_FOR_DOWNLOAD = 2,      /* an attachment saved (or opened) */
    MEDIA_FOR_IMAGE = 3,         /* an image fetched for the chat or the viewer */
    MEDIA_FOR_AVATAR = 4,        /* a conversation's avatar fetched */
    MEDIA_FOR_AVATAR_UPLOAD = 5, /* the own avatar or a group photo */
    MEDIA_FOR_VOICE_SEND = 6,    /* a recording being sent */
    MEDIA_FOR_VOICE_PLAY = 7,    /* a voice message fetched to be played */
    MEDIA_FOR_PREVIEW = 8,       /* a link preview being sent */
};

/* The completion of the file chooser: called on the user-interface thread
 * with the chosen path, valid only during the call. */
typedef void (*file_dialog_cb)(app_ctx *app, const char *path);

/* A message's key, and the records of the image and avatar caches. */
typedef struct media_key {
    conv_id conv;
    uint64_t msg_id;
} media_key;
#define IMAGE_CACHE_SIZE 16
#define IMAGE_FAILURES_SIZE 16
#define AVATAR_CACHE_SIZE 8
typedef struct image_cache_entry {
    int in_use;
    media_key key;
    ALLEGRO_BITMAP *bitmap;
    int thumbnail; /* the bitmap is a thumbnail, not the full image */
} image_cache_entry;
typedef struct image_failure {
    media_key key;
    int in_use;
    double time; /* app_clock() of the failure */
} image_failure;
/* A conversation's avatar; bitmap NULL: its picture did not decode. */
typedef struct avatar_cache_entry {
    int in_use;
    conv_id conv;
    ALLEGRO_BITMAP *bitmap;
} avatar_cache_entry;
#define AVATAR_STATUS_SIZE 64
#define DOWNLOAD_PATH_SIZE 600
#define DOWNLOAD_MIME_SIZE 128
/* A file this session saved into the downloads folder: its content (the
 * digest and size the sender's descriptor gives) and where it was written,
 * so that "Open" opens that copy instead of saving another. The oldest
 * goes first when all SAVED_DOWNLOADS_MAX are in use. */
#define SAVED_DOWNLOADS_MAX 16
typedef struct saved_download {
    int in_use;
    uint8_t digest[64];
    uint64_t size;
    char path[DOWNLOAD_PATH_SIZE];
} saved_download;
struct media_job;
/* A fetched picture being decoded on a thread of its own (one inline
 * picture, one avatar and the viewer's at a time). */
struct image_decode_job;
#define IMAGE_DECODES_MAX 3

/* The attachments' and the viewer's state. The chooser: its thread writes
 * only chooser_done (through std::atomic_ref), and the poll joins it
 * before touching the dialog. The chat media's one transfer in flight
 * (this module's, the voice messages' or a link preview's): what it is
 * for (transfer_for, MEDIA_FOR_NONE when none) and the request id its
 * answer carries (transfer_request); while one is in flight no other is
 * posted (the engine runs one at a time). media_job: a file being read and
 * sealed, or a picked avatar being shrunk and sealed, off the frame loop;
 * transfer_for is set while it runs and transfer_request once its thread
 * is reaped. early_answer: a transfer's end that came while a job had not
 * been reaped (it may be the job's own: kept until its id is known).
 * decodes: fetched pictures decoding off the frame loop, each put into its
 * cache by the poll that finds it done (until then the chat shows the
 * card or the empty band, the viewer "Loading…"). The
 * download to a file and the program opening it; the image fetch into
 * memory and one request queued behind an inline fetch; the caches; the
 * viewer's image (its window is screen_window[SCREEN_GALLERY]; its
 * "Delete" is armed by a first press). */
typedef struct attachments_state {
    int chooser_running;
    int chooser_done;
    struct ALLEGRO_FILECHOOSER *chooser_dialog;
    ALLEGRO_THREAD *chooser_thread;
    file_dialog_cb chooser_cb;
    int transfer_for; /* MEDIA_FOR_* */
    uint64_t transfer_request;
    kc_event early_answer;
    struct media_job *media_job;
    struct image_decode_job *decodes[IMAGE_DECODES_MAX];
    char avatar_upload_status[AVATAR_STATUS_SIZE];
    int avatar_upload_kind; /* the status_kind of avatar_upload_status */
    int avatar_upload_is_group;
    conv_id avatar_upload_conv;
    int download_open_after;
    char download_path[DOWNLOAD_PATH_SIZE];
    char download_mime[DOWNLOAD_MIME_SIZE];
    uint8_t download_digest[64]; /* the running download's content */
    uint64_t download_size;
    saved_download saved[SAVED_DOWNLOADS_MAX];
    int saved_next;
    pid_t download_opener_pid;
    int download_opener_handle;
    int image_fetch_inline;
    int image_fetch_preview; /* a link preview's picture: a small PNG only */
    media_key image_fetch_key;
    int queued_kind; /* QUEUED_* */
    media_desc queued_desc;
    media_key queued_key;
    image_cache_entry image_cache[IMAGE_CACHE_SIZE];
    int image_cache_next;
    image_failure image_failures[IMAGE_FAILURES_SIZE];
    int image_failures_next;
    avatar_cache_entry avatar_cache[AVATAR_CACHE_SIZE];
    int avatar_cache_next;
    conv_id avatar_fetch_conv;
    conv_id viewer_conv;
    user_id viewer_sender;
    uint8_t viewer_device[32];
    uint64_t viewer_msg_id;
    media_desc viewer_desc;
    int viewer_open, viewer_delete_armed;
    /* --attach: sent (done either way), and the chat's message count
     * before it (the screenshot waits for the file to leave). */
    int auto_attach_done;
    uint64_t auto_attach_count;
} attachments_state;

/* The attachments' record of app (part of the chat media's record, made on
 * first use, freed at shutdown after attachments_release); never NULL for a
 * non-NULL app, NULL for a NULL app. */
attachments_state *attachments_of(const app_ctx *app);

/* ---- pure rules ---- */

/* ".png", ".jpg", ".gif" or ".webp" for exactly "image/png", "image/jpeg",
 * "image/gif", "image/webp"; NULL for any other type or NULL. */
const char *mime_image_ext(const char *mime);

/* The MIME type of a file name by its final extension, compared without
 * case ("application/octet-stream" for none or an unknown one; never
 * NULL). */
const char *attachment_mime_for_name(const char *name);

/* The name an attachment is sent under (at most ATTACHMENT_NAME_MAX bytes,
 * cut on a character boundary): a "content://" path gives its text after
 * the last "/", ":" or "%2F" percent-decoded ("attachment" when that is
 * empty, "." or ".."); any other path its text after the last "/" or "\"
 * ("attachment" when empty). out holds ATTACHMENT_NAME_MAX + 1 bytes; NULL
 * path gives "attachment", NULL out does nothing. */
void attachment_name_from_path(const char *path, char out[ATTACHMENT_NAME_MAX + 1]);

/* Avatars and thumbnails: the image (probed, decoded by its content)
 * shrunk so that its longer side is at most AVATAR_SIDE, as a PNG in a new
 * buffer of AVATAR_PNG_MAX bytes that the caller frees. 0 with the buffer,
 * its length and the size; -1 with nothing allocated when the image does
 * not pass the probe, does not decode or its PNG does not fit. Any thread
 * (memory bitmaps only). */
[[nodiscard]] int image_to_avatar_png_mem(const uint8_t *data, size_t length, uint8_t **out, size_t *out_length,
                                          uint32_t *width, uint32_t *height);
/* The same for a file: a regular file of at most AVATAR_SOURCE_MAX bytes,
 * opened without blocking (a FIFO is refused at once). Any thread. */
[[nodiscard]] int image_to_avatar_png(const char *path, uint8_t **out, size_t *out_length, uint32_t *width,
                                      uint32_t *height);

/* Whether a finished download may be handed to the system's opener: path
 * names a regular file (not a link) directly inside the directory dir,
 * whose final extension maps to mime (attachment_mime_for_name) and mime is
 * not "application/octet-stream". 1 with the file's absolute path in
 * resolved (size bytes), else 0. */
int download_openable(const char *dir, const char *path, const char *mime, char *resolved, size_t size);

/* ---- the chooser ---- */

/* Opens the native file chooser titled title; done(app, path) runs from
 * chooser_poll when the user chose a file. Nothing while one is open;
 * "Could not open the file dialog." when it cannot be made. */
void file_dialog_open(app_ctx *app, const char *title, file_dialog_cb done);
/* With a client and an open conversation: the chooser "Attach a file"
 * sending what is picked. */
void chat_attach_file(app_ctx *app);

/* ---- the file_dialog_cb completions ---- */

/* Sends the file at path to the open conversation (with a client and an
 * open conversation): only a regular file (else "Cannot open that file."),
 * 1 byte to 64 MiB (else "Empty, unreadable, or over the 64 MiB limit."),
 * read, given a thumbnail when it is an image and sealed on a thread;
 * "Sending file…" meanwhile; "A transfer is already in progress." while
 * another runs. A refusal, and later a failed send, is an error notice: it
 * fades as "Attachment sent." does. */
void attachment_send_file(app_ctx *app, const char *path);
/* Uploads the picked picture as the user's avatar / the open group's
 * photo (a 256-pixel PNG made on a thread); the outcome goes to
 * avatar_upload_status. */
void set_avatar_cb(app_ctx *app, const char *path);
void set_group_avatar_cb(app_ctx *app, const char *path);

/* The group information's photo button: with a client and an open
 * conversation, the chooser "Choose a group photo" uploading what is
 * picked. The button keeps its label (GROUPINFO_PHOTO_LABEL); the upload
 * answers on the status line (avatar_status_take). */
#define GROUPINFO_PHOTO_LABEL "Set group photo…"
void groupinfo_photo_cb(app_ctx *app);

/* Puts an avatar upload's progress and outcome on the status line, once
 * each: the own avatar's (group 0) or the open conversation's group
 * photo's (group 1). seen (seen_size bytes, the caller's) keeps the text
 * last put there. A success is a notice that fades; the rest stands until
 * replaced. NULL app or seen: nothing. */
void avatar_status_take(app_ctx *app, int group, char *seen, size_t seen_size);

/* ---- downloads ---- */

/* Downloads desc into the downloads folder of the data directory (made
 * 0700 when missing) under its safe name; open_after: open it with the
 * system's program when it is complete. With open_after, a file of the
 * same content this session saved and still there (a regular file of its
 * size) is opened as it is, with no download and no second copy. Queued
 * behind a running inline fetch (one request at a time), else "A transfer
 * is already in progress.". That refusal and "Download failed." fade as
 * "Attachment sent." does. A file that cannot be opened says where it was
 * saved ("Saved to …", with ", but no app is set to open it." when the
 * system has no program for it). */
void attachment_download(app_ctx *app, const media_desc *desc, int open_after);
void attachment_save(app_ctx *app, const media_desc *desc);
void attachment_open(app_ctx *app, const media_desc *desc);

/* ---- images in memory ---- */

/* The cached bitmap of a message (NULL when none), and its thumbnail flag
 * (0 when absent). */
ALLEGRO_BITMAP *image_cache_find(app_ctx *app, const uint8_t conv[16], uint64_t msg_id);
int image_cache_flag(app_ctx *app, const uint8_t conv[16], uint64_t msg_id);
/* 1 when a fetch for the message failed less than IMAGE_RETRY_SECONDS ago. */
int image_failed_recently(app_ctx *app, const uint8_t conv[16], uint64_t msg_id);
/* The chat's picture fetches below return 1 while the picture is still to
 * come (its fetch started now, or it waits for the one transfer, which may
 * be its own), and 0 when there is nothing to wait for: cached, failed
 * recently, never fetched (a size or type refused) or the request refused;
 * 0 for NULL arguments. */
/* Starts fetching the thumbnail of a file content (its decoded desc) for
 * the chat, unless cached, failed recently, a request is queued or a
 * transfer runs. */
int image_thumb_fetch(app_ctx *app, const media_desc *file, const uint8_t conv[16], uint64_t msg_id);
/* Starts fetching a link preview's picture (its decoded image desc) the
 * way a thumbnail is fetched, under the same conditions: only 1 byte to
 * KC_FETCH_SMALL_MAX (a larger one is noted as failed and never fetched),
 * and decoded only as a PNG of at most AVATAR_SIDE pixels a side, the
 * picture every sender makes. */
int image_preview_fetch(app_ctx *app, const media_desc *image, const conv_id &conv, uint64_t msg_id);
/* Starts fetching an image without a thumbnail of 1 byte to 8 MiB whose
 * MIME type has an extension, under the same conditions. */
int image_inline_fetch(app_ctx *app, const media_desc *desc, const uint8_t conv[16], uint64_t msg_id);
/* Starts loading the full image for the viewer unless its full bitmap is
 * cached: "Loading image…"; queued behind an inline fetch; "Unsupported
 * image format." or "A transfer is already in progress." otherwise. */
void image_view_load(app_ctx *app, const media_desc *desc, const uint8_t conv[16], uint64_t msg_id);
/* The conversation's avatar, or NULL while it is not (yet) there; starts
 * its fetch when nothing else runs. */
ALLEGRO_BITMAP *avatar_get(app_ctx *app, const uint8_t conv[16]);
/* avatar_get with the descriptor already read (kestrune_chat_header's
 * avatar_result and avatar), so that asking the engine takes no lock of
 * its own. NULL app or desc: NULL. */
ALLEGRO_BITMAP *avatar_get_read(app_ctx *app, const conv_id &conv, int result, const media_desc *desc);
/* With the same descriptor: 1 while the avatar it names (an image type) has
 * neither come nor failed, else 0 (0 for NULL arguments or no client). */
int avatar_due_read(app_ctx *app, const conv_id &conv, int result, const media_desc *desc);

/* ---- the viewer (SCREEN_GALLERY, window "gallery") ---- */

/* Opens the viewer on a message's image (app, desc, conv and sender
 * required; device may be NULL: zero): keeps a copy of desc, starts
 * loading the full image and shows SCREEN_GALLERY. */
void gallery_open(app_ctx *app, const media_desc *desc, const uint8_t conv[16], const uint8_t sender[16],
                  const uint8_t device[32], uint64_t msg_id);
/* Builds the viewer's window once (a toolkit context needed), and places
 * it for the display. */
void gallery_build(app_ctx *app);
void gallery_layout(app_ctx *app);
/* The viewer's header actions, right to left, into out (its "< Back" is
 * the header's own): while an image is shown "Save"; when the user may
 * also modify its message "Delete", or "Confirm?" once armed (a danger
 * button). Returns their number (0 for a NULL app or out, or while no
 * image is shown). */
#define GALLERY_ACTIONS 2
enum { GALLERY_SAVE = 0, GALLERY_DELETE = 1 };
int gallery_header_actions(const app_ctx *app, ui_header_action out[GALLERY_ACTIONS]);
/* The header's "< Back": wipes the viewed reference, empties and disarms
 * the viewer and returns to the chat. user_data is the app; id is not
 * used. */
void gallery_close_cb(int id, void *user_data);
/* Back by key (Escape): the same, leaving "Delete" armed as it was. */
void gallery_back(app_ctx *app);
/* One frame of the viewer: the near-black background, the header ("< Back",
 * the file name as its title, gallery_header_actions at the right), and the
 * cached image fitted into its area or "Loading…" (the status line's error
 * instead when there is one). */
void gallery_frame(app_ctx *app);

/* ---- automation ---- */

/* With the chat shown and a conversation open: --attach sends its file
 * once. */
void attachments_automation(app_ctx *app);
/* With the chat shown and a conversation open: the --goto name "gallery"
 * opens the newest picture of the chat in the viewer and is consumed then
 * (it waits while the chat has none). */
void gallery_automation(app_ctx *app);

/* ---- the one transfer ---- */

/* True while the chat media's one transfer is in flight, or a media job
 * reads and seals a file for one: nothing else of the area is posted. */
bool media_transfer_busy(const app_ctx *app);
/* Keeps the transfer this thread just posted on app->client (its request
 * id) as the area's one in flight, for what (MEDIA_FOR_*). */
void media_transfer_posted(app_ctx *app, int what);
/* True while the own avatar or a group photo is being read or uploaded. */
bool avatar_upload_running(const app_ctx *app);

/* ---- the poll and the end ---- */

/* The media's steps of the frame: the chooser (first step), and the
 * sealing thread with the opener of a download and the progress line of a
 * transfer in flight. */
void chooser_poll(app_ctx *app);
void attachments_poll(app_ctx *app);
/* The take hook's part for the chat media: the end of the transfer in
 * flight (a KC_EVENT_TRANSFER carrying its request id) is taken and
 * released, 1; any other event is left, 0 (NULL app or ev: 0). The end
 * goes to what the transfer was for: the caches, the status line, the
 * upload's status, the system's opener, or the voice messages. */
int attachments_take(app_ctx *app, kc_event *ev);

/* Ends everything of this module before the client goes (sign-out, a
 * failed sign-in, exit): waits for the sealing thread, drops the chooser's
 * completion (joining the chooser only once it closed), destroys the
 * cached bitmaps, wipes the descriptor copies and clears the markers. Must
 * run before kestrune_client_destroy while a media job may use the
 * client. */
void attachments_release(app_ctx *app);

/* The viewer's row of the shell's table. */
extern const screen_module gallery_module;
