/* Voice messages in the chat: the recorder (the microphone's fragments
 * arrive as events of the main queue and are collected here, up to two
 * minutes), the send of a finished recording, and the playback of a
 * received voice message (fetched into memory, decoded from IMA ADPCM and
 * played as one Allegro sample).
 *
 * The engine runs one transfer at a time (the chat media's one transfer in
 * flight, attachments.h): a recording finished while another transfer runs
 * waits for it and is sent then; the end of this module's transfers (and
 * of the link preview's send) comes to voice_transfer_end through the
 * media's take hook. Its errors are notices: they fade as "Attachment
 * sent." does, so a later success does not sit under an old failure.
 * User-interface thread only. Every function accepts a NULL app and then
 * does nothing (or returns 0). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app_ctx.h"
#include "content_records.h"
#include "ids.h"

/* Recording: 16,000 Hz mono, signed 16 bits; the recorder delivers
 * fragments of VOICE_FRAGMENT_SAMPLES samples and keeps VOICE_FRAGMENTS of
 * them; the buffer starts at VOICE_GROWTH_FIRST samples and doubles; a
 * recording stops and is sent at VOICE_MAX_SAMPLES (120 seconds). */
#define VOICE_RATE 16000u
#define VOICE_FRAGMENTS 4
#define VOICE_FRAGMENT_SAMPLES 1024
#define VOICE_GROWTH_FIRST 16000u
#define VOICE_MAX_SAMPLES 1920000u

/* The voice messages' state: the recorder (made on first use, kept until
 * exit), whether it records, the samples (16-bit mono; the buffer stays
 * for the next recording), the last fragment's peak (0 to 1), when
 * recording began (app_clock) and the conversation it records for. A
 * finished recording waiting for the transfer slot, with the client it is
 * for. Playback: the message loading or playing (its conversation and
 * id), its rate, the sample and the id of its playing instance, when it
 * began (0 while not playing) and its length in seconds. */
typedef struct voice_state {
    struct ALLEGRO_AUDIO_RECORDER *voice_recorder;
    int voice_recording;
    int16_t *voice_samples;
    uint64_t voice_sample_count, voice_sample_capacity;
    float voice_level;
    double voice_record_start;
    conv_id voice_record_conv;
    int voice_send_pending;
    const kestrune_client *voice_send_client;
    int voice_play_active, voice_play_loading;
    conv_id voice_play_conv;
    uint64_t voice_play_msg_id;
    uint32_t voice_play_rate;
    ALLEGRO_SAMPLE *voice_play_data;
    ALLEGRO_SAMPLE_ID voice_play_sample;
    double voice_play_start, voice_play_length;
} voice_state;

/* The voice messages' record of app (part of the chat media's record);
 * never NULL for a non-NULL app, NULL for a NULL app. */
voice_state *voice_of(const app_ctx *app);

/* voice_play_state's answers. */
enum { VOICE_IDLE = 0, VOICE_LOADING = 1, VOICE_PLAYING = 2 };

/* The texts this module shows. */
#define VOICE_NO_AUDIO_TEXT "Audio is unavailable on this device."
#define VOICE_NO_MIC_TEXT "Could not open the microphone."
#define VOICE_NO_START_TEXT "Could not start recording."
#define VOICE_RECORDING_TEXT "Recording\xE2\x80\xA6 tap again to send."
#define VOICE_SEND_FAILED_TEXT "Could not send the voice message."
#define VOICE_BUSY_TEXT "A transfer is already in progress."
#define VOICE_LOADING_TEXT "Loading voice message\xE2\x80\xA6"

/* The chat's voice button, with a client and an open conversation: stops
 * and sends the recording in progress, else starts one for the open
 * conversation ("Audio is unavailable on this device." without audio,
 * "Could not open the microphone." when no recorder can be made, "Could
 * not start recording." when it does not start). */
void voice_record_toggle(app_ctx *app);

/* One fragment of the recorder (count samples; NULL or 0: nothing). Kept
 * while recording; the level becomes the fragment's peak / 32768. At
 * VOICE_MAX_SAMPLES (samples beyond it are dropped), or when the buffer
 * cannot grow, the recording stops and is sent. */
void voice_record_append(app_ctx *app, const int16_t *samples, size_t count);

/* Hands ev to voice_record_append when it is a fragment of the recorder;
 * true when it was one. NULL ev: false. */
bool voice_record_event(app_ctx *app, ALLEGRO_EVENT *ev);

/* Stops the recorder and sends what was recorded to the conversation it
 * was recorded in, when that is still the open one ("Could not send the
 * voice message." otherwise, or when the engine refuses). While another
 * transfer runs the recording waits and goes once the slot is free. No
 * samples: the status line is emptied and nothing is sent. */
void voice_record_stop(app_ctx *app);

/* Stops the recorder and drops the recording; nothing is sent. */
app_ctx *voice_record_cancel(app_ctx *app);

/* Once a frame, before the poll: a recording stops unsent once the chat
 * with its conversation is no longer shown (another screen, or another
 * conversation opened), and what waits for a client that is gone (a
 * recording or a link preview to send, a preview being fetched, a
 * transfer the slot no longer holds) is dropped. */
void voice_frame_step(app_ctx *app);

/* The voice bubble's click (all arguments required): stops the message
 * when it plays; else fetches it to be played ("Audio is unavailable on
 * this device." without audio, "A transfer is already in progress." while
 * the slot is taken or the engine refuses), "Loading voice message…". */
void voice_play_toggle(app_ctx *app, const voice_desc *voice, const uint8_t conv[16], uint64_t msg_id);

/* VOICE_IDLE, VOICE_LOADING or VOICE_PLAYING for the message; while it
 * plays, the position and the length in seconds go where asked (either
 * may be NULL). A NULL conv is idle. */
int voice_play_state(app_ctx *app, const uint8_t conv[16], uint64_t msg_id, double *position, double *length);

/* The media's voice step of the frame: the frame step, the loading line
 * of a message being fetched, and the post of a recording or preview that
 * waited for the transfer in flight to end. */
void voice_poll(app_ctx *app);

/* The end of a transfer of this module, what its MEDIA_FOR_* (ok: it
 * succeeded; data, length: a fetch's bytes, owned and freed here, NULL
 * accepted): a fetched voice message is decoded and played, or its
 * failure shown; a recording that did not go says so. */
void voice_transfer_end(app_ctx *app, int what, int ok, uint8_t *data, size_t length);

/* At exit, before audio is uninstalled and the queue destroyed: joins a
 * running preview thread, stops and frees the playing sample and the
 * recorder (its event source unregistered), frees the recording and every
 * kept preview. */
void voice_shutdown(app_ctx *app);
