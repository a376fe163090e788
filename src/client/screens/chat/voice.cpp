// Records speech for the open conversation and sends it, and fetches and plays received voice
// messages. Recorder fragments pass through voice_record_event into one growing buffer; stopping
// posts that buffer, or leaves it waiting until voice_poll finds the shared transfer slot free.
// Playback claims the same slot in voice_play_toggle, and voice_transfer_end brings the bytes back
// to be decoded and played. The state lives in the record that voice_of returns. ALLEGRO_UNSTABLE
// must be defined before the Allegro headers are included, since they declare the recorder only
// then.
#define ALLEGRO_UNSTABLE 1 /* the audio recorder */

#include "voice.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_audio.h>
#include <stdlib.h>
#include <string.h>

#include "attachments.h"
#include "kestrune_client_jobs.h"
#include "link_preview.h"
#include "secure_bytes.h"

namespace {

/* The recording's conversation is still the open one in the chat. */
bool recording_conv_open(const app_ctx *app) {
    return app->screen == SCREEN_CHAT && app->conv_open && voice_of(app)->voice_record_conv == app->open_conv;
}

/* The chat media's one transfer is taken (by this module or the
 * attachments'). */
bool slot_busy(const app_ctx *app) { return media_transfer_busy(app); }

// Resets the recording flag, level and start time but leaves the samples and their conversation
// alone, because voice_record_stop still needs both after calling this.
void clear_recording(app_ctx *app) {
    voice_of(app)->voice_recording = 0;
    voice_of(app)->voice_level = 0.0f;
    voice_of(app)->voice_record_start = 0.0;
}

// Wipes the recorded speech and forgets a waiting send. The wipe takes its length from the sample
// count, so it has to come before the count is zeroed. The buffer and its capacity stay for the
// next recording.
void drop_samples(app_ctx *app) {
    if (voice_of(app)->voice_samples)
        secure_wipe(voice_of(app)->voice_samples, (size_t)voice_of(app)->voice_sample_count * sizeof(int16_t));
    voice_of(app)->voice_sample_count = 0;
    voice_of(app)->voice_send_pending = 0;
    voice_of(app)->voice_send_client = nullptr;
}

/* Posts the kept samples to the recording's conversation; the recording
 * is gone afterwards whatever the engine answers. */
void post_recording(app_ctx *app) {
    const int rc =
        kestrune_client_send_voice(app->client, voice_of(app)->voice_record_conv.b, voice_of(app)->voice_samples,
                                   (size_t)voice_of(app)->voice_sample_count, VOICE_RATE);
    if (rc == 0) {
        // The slot is marked as taken only after the engine accepted the job; a refused one would
        // leave a transfer that has no end to report.
        media_transfer_posted(app, MEDIA_FOR_VOICE_SEND);
        status_set(app, STATUS_INFO, "");
    } else {
        status_notice(app, STATUS_ERROR, VOICE_SEND_FAILED_TEXT);
    }
    drop_samples(app);
}

// Stops the playing instance before destroying its sample, because the instance reads the sample's
// buffer. Without a sample it does nothing, so it can be called before each new playback and again
// at shutdown.
void stop_sample(app_ctx *app) {
    if (!voice_of(app)->voice_play_data) return;
    al_stop_sample(&voice_of(app)->voice_play_sample);
    al_destroy_sample(voice_of(app)->voice_play_data);
    voice_of(app)->voice_play_data = nullptr;
    memset(&voice_of(app)->voice_play_sample, 0, sizeof voice_of(app)->voice_play_sample);
}

// Makes voice_play_state answer VOICE_IDLE. The sample itself is left to stop_sample.
void end_playback(app_ctx *app) {
    voice_of(app)->voice_play_active = 0;
    voice_of(app)->voice_play_loading = 0;
    voice_of(app)->voice_play_start = 0.0;
}

/* The fetched voice message (data, freed here): decoded and played, or
 * its failure shown. */
void finish_voice_play(app_ctx *app, int ok, uint8_t *data, size_t length) {
    voice_of(app)->voice_play_start = 0.0;
    voice_of(app)->voice_play_loading = 0;
    if (!ok || !data) {
        if (data) secure_wipe(data, length);
        free(data);
        end_playback(app);
        status_notice(app, STATUS_ERROR, "Could not load the voice message.");
        return;
    }
    // The count sizes the output buffer, and the decoder must then return exactly that many
    // samples; a shorter result counts as a failure and is not played.
    const uint32_t count = kestrune_voice_sample_count(data, length);
    // Allocated with al_malloc because the sample is created with its free flag set, so Allegro
    // releases the buffer itself with al_free.
    int16_t *pcm = count ? (int16_t *)al_malloc((size_t)count * sizeof(int16_t)) : nullptr;
    const char *error = nullptr;
    if (!count)
        error = "Empty voice message.";
    else if (!pcm)
        error = "Out of memory.";
    else if (kestrune_voice_decode(data, length, pcm, count) != count)
        error = "Empty voice message.";
    // The encoded bytes are finished with on success and failure alike, so they are wiped and
    // freed before the error is looked at.
    secure_wipe(data, length);
    free(data);
    ALLEGRO_SAMPLE *sample = nullptr;
    if (!error) {
        const uint32_t rate = voice_of(app)->voice_play_rate ? voice_of(app)->voice_play_rate : VOICE_RATE;
        sample = al_create_sample(pcm, count, rate, ALLEGRO_AUDIO_DEPTH_INT16, ALLEGRO_CHANNEL_CONF_1, true);
        if (!sample) error = "Could not play the voice message.";
    }
    if (error) {
        // On every path that leads here no sample was created, so the decoded buffer is still ours
        // to free. Once a sample exists, al_destroy_sample frees it instead.
        if (pcm) al_free(pcm);
        end_playback(app);
        status_notice(app, STATUS_ERROR, error);
        return;
    }
    /* The sample owns the samples now. */
    stop_sample(app);
    ALLEGRO_SAMPLE_ID id;
    memset(&id, 0, sizeof id);
    if (!al_play_sample(sample, 1.0f, 0.0f, 1.0f, ALLEGRO_PLAYMODE_ONCE, &id)) {
        al_destroy_sample(sample);
        end_playback(app);
        status_notice(app, STATUS_ERROR, "Could not play the voice message.");
        return;
    }
    voice_of(app)->voice_play_data = sample;
    voice_of(app)->voice_play_sample = id;
    voice_of(app)->voice_play_start = app_clock();
    // The length in seconds comes from the decoded count: 48000 samples at 16000 Hz give 3.0.
    // voice_play_state compares the clock with it to tell when playback has ended.
    voice_of(app)->voice_play_length = (double)count / (double)al_get_sample_frequency(sample);
    status_set(app, STATUS_INFO, "");
}

}  // namespace

void voice_record_toggle(app_ctx *app) {
    if (!app || !app->client || !app->conv_open) return;
    if (voice_of(app)->voice_recording) {
        voice_record_stop(app);
        return;
    }
    if (!app->audio_ok) {
        status_notice(app, STATUS_ERROR, VOICE_NO_AUDIO_TEXT);
        return;
    }
    /* The last recording still waits for the slot: it is not replaced. */
    if (voice_of(app)->voice_send_pending) {
        status_notice(app, STATUS_ERROR, VOICE_BUSY_TEXT);
        return;
    }
    // The recorder is made once and kept. A fragment of 1024 samples at 16000 Hz lasts 64 ms and
    // four are held, so the queue has about 256 ms to deliver one before its memory is reused.
    if (!voice_of(app)->voice_recorder) {
        ALLEGRO_AUDIO_RECORDER *r = al_create_audio_recorder(VOICE_FRAGMENTS, VOICE_FRAGMENT_SAMPLES, VOICE_RATE,
                                                             ALLEGRO_AUDIO_DEPTH_INT16, ALLEGRO_CHANNEL_CONF_1);
        if (!r) {
            status_notice(app, STATUS_ERROR, VOICE_NO_MIC_TEXT);
            return;
        }
        voice_of(app)->voice_recorder = r;
        if (app->queue) al_register_event_source(app->queue, al_get_audio_recorder_event_source(r));
    }
    // Starting over at zero overwrites the old samples, which is why a recording still waiting to
    // be sent is turned away above.
    voice_of(app)->voice_sample_count = 0;
    voice_of(app)->voice_level = 0.0f;
    if (!al_start_audio_recorder(voice_of(app)->voice_recorder)) {
        status_notice(app, STATUS_ERROR, VOICE_NO_START_TEXT);
        return;
    }
    // Set only once the recorder has started; voice_record_append ignores fragments while this is
    // 0.
    voice_of(app)->voice_recording = 1;
    voice_of(app)->voice_record_start = app_clock();
    // Remembered here because the user may open another conversation before stopping; the send
    // compares this with the one open then.
    voice_of(app)->voice_record_conv = app->open_conv;
    status_set(app, STATUS_INFO, VOICE_RECORDING_TEXT);
}

// Copies the fragment, since the recorder reuses its own memory. Fragments still queued after a
// stop arrive with voice_recording at 0 and are ignored.
void voice_record_append(app_ctx *app, const int16_t *samples, size_t count) {
    if (!app || !voice_of(app)->voice_recording || !samples || count == 0) return;
    // The count never passes VOICE_MAX_SAMPLES, so this subtraction cannot wrap below zero.
    const uint64_t room = VOICE_MAX_SAMPLES - voice_of(app)->voice_sample_count;
    if (count > room) count = (size_t)room;
    const uint64_t need = voice_of(app)->voice_sample_count + count;
    if (need > voice_of(app)->voice_sample_capacity) {
        // Doubles until the fragment fits. With 15360 samples held, another 1024 need 16384, so a
        // capacity of 16000 becomes 32000. The largest capacity reached is 2048000, the first
        // doubling that holds the 1920000 limit.
        uint64_t capacity =
            voice_of(app)->voice_sample_capacity ? voice_of(app)->voice_sample_capacity : VOICE_GROWTH_FIRST;
        while (capacity < need)
            capacity *= 2;
        int16_t *grown = (int16_t *)realloc(voice_of(app)->voice_samples, (size_t)capacity * sizeof(int16_t));
        // A failed realloc leaves the old buffer valid, so what was recorded up to here is still
        // sent; only this fragment is lost.
        if (!grown) {
            voice_record_stop(app);
            return;
        }
        voice_of(app)->voice_samples = grown;
        voice_of(app)->voice_sample_capacity = capacity;
    }
    int peak = 0;
    for (size_t i = 0; i < count; i++) {
        // Widened to int before negating, because 32768 does not fit in 16 bits. A sample of
        // -32768 therefore gives a level of exactly 1.0.
        const int v = samples[i] < 0 ? -(int)samples[i] : (int)samples[i];
        if (v > peak) peak = v;
    }
    memcpy(voice_of(app)->voice_samples + voice_of(app)->voice_sample_count, samples, count * sizeof(int16_t));
    voice_of(app)->voice_sample_count = need;
    voice_of(app)->voice_level = (float)peak / 32768.0f;
    if (voice_of(app)->voice_sample_count >= VOICE_MAX_SAMPLES) voice_record_stop(app);
}

// Returns true for a fragment of some other recorder as well: it is not recorded, but the event
// counts as dealt with.
bool voice_record_event(app_ctx *app, ALLEGRO_EVENT *ev) {
    if (!app || !ev || ev->type != ALLEGRO_EVENT_AUDIO_RECORDER_FRAGMENT) return false;
    const ALLEGRO_AUDIO_RECORDER_EVENT *rec = al_get_audio_recorder_event(ev);
    /* A fragment of a recorder that is not ours is not a recording. */
    if (rec && (void *)rec->source == (void *)voice_of(app)->voice_recorder)
        voice_record_append(app, (const int16_t *)rec->buffer, rec->samples);
    app->redraw = 1;
    return true;
}

// Also reached from voice_record_append at the limit or when memory runs out. The flag is read
// before clear_recording resets it, so a second call returns without sending twice.
void voice_record_stop(app_ctx *app) {
    if (!app) return;
    if (voice_of(app)->voice_recorder) al_stop_audio_recorder(voice_of(app)->voice_recorder);
    const bool was_recording = voice_of(app)->voice_recording != 0;
    clear_recording(app);
    if (!was_recording) return;
    if (voice_of(app)->voice_sample_count == 0) {
        status_set(app, STATUS_INFO, "");
        return;
    }
    if (!app->client || !recording_conv_open(app)) {
        status_notice(app, STATUS_ERROR, VOICE_SEND_FAILED_TEXT);
        drop_samples(app);
        return;
    }
    if (slot_busy(app)) {
        /* Sent once the transfer in progress has ended (voice_poll). */
        voice_of(app)->voice_send_pending = 1;
        // Kept so that voice_frame_step can drop the recording if the client changes before the
        // slot is free.
        voice_of(app)->voice_send_client = app->client;
        status_set(app, STATUS_INFO, "");
        return;
    }
    post_recording(app);
}

// Acts only on a recording in progress; a finished one waiting for the slot is kept and still
// sent.
app_ctx *voice_record_cancel(app_ctx *app) {
    if (!app) return app;
    if (voice_of(app)->voice_recording) {
        if (voice_of(app)->voice_recorder) al_stop_audio_recorder(voice_of(app)->voice_recorder);
        clear_recording(app);
        drop_samples(app);
        /* The line would go on saying it records (and that a tap sends)
         * on whatever screen the user went to. */
        if (app->status_kind == STATUS_INFO && strcmp(app->status_text, VOICE_RECORDING_TEXT) == 0)
            status_set(app, STATUS_INFO, "");
    }
    return app;
}

// The order matters at the end: giving up the slot of a departed client comes before the loading
// test, so a message that was being fetched stops showing as loading in the same step.
void voice_frame_step(app_ctx *app) {
    if (!app) return;
    if (voice_of(app)->voice_recording && !recording_conv_open(app)) voice_record_cancel(app);
    if (voice_of(app)->voice_send_pending && voice_of(app)->voice_send_client != app->client) drop_samples(app);
    if (link_preview_of(app)->preview_send_pending && link_preview_of(app)->preview_send_client != app->client)
        link_preview_drop_pending(app);
    /* A preview still being fetched is for the client that was signed in
     * when it started; once signed out, a later client (perhaps at the
     * same address) never sends it. */
    if (!app->client) link_preview_of(app)->preview_client = nullptr;
    /* A transfer of this module whose client went never ends. */
    attachments_state *a = attachments_of(app);
    if (!app->client && (a->transfer_for == MEDIA_FOR_VOICE_SEND || a->transfer_for == MEDIA_FOR_VOICE_PLAY ||
                         a->transfer_for == MEDIA_FOR_PREVIEW)) {
        a->transfer_for = MEDIA_FOR_NONE;
        a->transfer_request = 0;
    }
    /* The fetch of the message loading was given up (the client went). */
    if (voice_of(app)->voice_play_loading && a->transfer_for != MEDIA_FOR_VOICE_PLAY) end_playback(app);
}

void voice_play_toggle(app_ctx *app, const voice_desc *voice, const uint8_t conv[16], uint64_t msg_id) {
    if (!app || !voice || !conv || !app->client) return;
    // Only a playing message is stopped by its click. One that is still loading goes on to the
    // slot test below and gets the busy notice.
    if (voice_play_state(app, conv, msg_id, nullptr, nullptr) == VOICE_PLAYING) {
        stop_sample(app);
        voice_of(app)->voice_play_start = 0.0;
        voice_of(app)->voice_play_active = 0;
        return;
    }
    if (!app->audio_ok) {
        status_notice(app, STATUS_ERROR, VOICE_NO_AUDIO_TEXT);
        return;
    }
    /* A finished transfer nobody has taken yet stays its owner's. */
    if (slot_busy(app) || kestrune_client_fetch_attachment_max(app->client, &voice->media, KC_FETCH_VIEWER_MAX) != 0) {
        status_notice(app, STATUS_ERROR, VOICE_BUSY_TEXT);
        return;
    }
    media_transfer_posted(app, MEDIA_FOR_VOICE_PLAY);
    voice_of(app)->voice_play_loading = 1;
    voice_of(app)->voice_play_active = 1;
    voice_of(app)->voice_play_conv = conv_id::from(conv);
    voice_of(app)->voice_play_msg_id = msg_id;
    voice_of(app)->voice_play_start = 0.0;
    // Kept from the descriptor because finish_voice_play receives only the bytes; a rate of 0
    // falls back to 16000 Hz.
    voice_of(app)->voice_play_rate = voice->sample_rate ? voice->sample_rate : VOICE_RATE;
    status_set(app, STATUS_INFO, VOICE_LOADING_TEXT);
}

// Worked out from the clock, not asked of the mixer. With a start of 10.0 and a length of 3.0, a
// clock of 11.5 gives position 1.5, and 13.0 already answers idle although the sample is freed
// later.
int voice_play_state(app_ctx *app, const uint8_t conv[16], uint64_t msg_id, double *position, double *length) {
    if (!app || !conv || !voice_of(app)->voice_play_active) return VOICE_IDLE;
    if (voice_of(app)->voice_play_msg_id != msg_id || !voice_of(app)->voice_play_conv.is(conv)) return VOICE_IDLE;
    if (voice_of(app)->voice_play_loading) return VOICE_LOADING;
    if (!(voice_of(app)->voice_play_start > 0.0)) return VOICE_IDLE;
    const double t = app_clock() - voice_of(app)->voice_play_start;
    if (t < 0.0 || t >= voice_of(app)->voice_play_length) return VOICE_IDLE;
    if (position) *position = t;
    if (length) *length = voice_of(app)->voice_play_length;
    return VOICE_PLAYING;
}

void voice_transfer_end(app_ctx *app, int what, int ok, uint8_t *data, size_t length) {
    if (!app) return;
    if (what == MEDIA_FOR_VOICE_PLAY) {
        finish_voice_play(app, ok, data, length);
        return;
    }
    // A send or a preview has nothing to play, so any bytes that came along are wiped and dropped.
    if (data) secure_wipe(data, length);
    free(data);
    if (what == MEDIA_FOR_VOICE_SEND && !ok) status_notice(app, STATUS_ERROR, VOICE_SEND_FAILED_TEXT);
}

void voice_poll(app_ctx *app) {
    if (!app) return;
    // Runs first so that a recording for a departed client is dropped before it could be posted
    // below.
    voice_frame_step(app);
    /* While the message loads, the line says so again when something else
     * wrote it. */
    if (attachments_of(app)->transfer_for == MEDIA_FOR_VOICE_PLAY && app->client &&
        (app->status_kind != STATUS_INFO || strcmp(app->status_text, VOICE_LOADING_TEXT) != 0))
        status_set(app, STATUS_INFO, VOICE_LOADING_TEXT);
    if (!app->client || slot_busy(app)) return;
    if (voice_of(app)->voice_send_pending) {
        // A waiting recording goes ahead of a waiting preview, which gets its turn in a later
        // frame because this post may have taken the slot.
        post_recording(app);
        return;
    }
    link_preview_send_pending(app);
}

void voice_shutdown(app_ctx *app) {
    if (!app) return;
    link_preview_shutdown(app);
    stop_sample(app);
    end_playback(app);
    if (voice_of(app)->voice_recorder) {
        al_stop_audio_recorder(voice_of(app)->voice_recorder);
        // Unregistered while the recorder still exists, since the event source belongs to it.
        if (app->queue)
            al_unregister_event_source(app->queue, al_get_audio_recorder_event_source(voice_of(app)->voice_recorder));
        al_destroy_audio_recorder(voice_of(app)->voice_recorder);
        voice_of(app)->voice_recorder = nullptr;
    }
    clear_recording(app);
    // Wipes the samples, so it has to run before the buffer is freed and its pointer cleared.
    drop_samples(app);
    free(voice_of(app)->voice_samples);
    voice_of(app)->voice_samples = nullptr;
    voice_of(app)->voice_sample_capacity = 0;
}
