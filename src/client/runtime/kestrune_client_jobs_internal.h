/* The client record's transfer job, backups, recovery key, e-mail requests
 * and history search; part of the record. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "client_session.h"
#include "client_session_results.h"
#include "content_codec.h"
#include "ids.h"
#include "kestrune_client_jobs.h"

/* The one transfer job (an upload or a download of one blob). */
struct kc_transfer {
    uint32_t kind; /* KC_TRANSFER_* */
    uint32_t running;
    uint32_t started; /* the session's transfer was started */
    uint32_t done;
    uint32_t success;
    conv_id conv;
    blob_id upload_id; /* the server's id, for resuming */
    uint32_t upload_id_known;
    uint8_t *upload; /* sealed */
    size_t upload_len;
    uint8_t *download; /* sealed, the descriptor's sealed size */
    size_t download_size;
    uint64_t download_seen; /* bytes received at the end of the last step */
    media_desc desc;
    char path[512];       /* KC_TRANSFER_DOWNLOAD_FILE: the path asked for */
    char final_path[512]; /* KC_TRANSFER_DOWNLOAD_FILE: where the file was written */
    uint8_t *result;      /* KC_TRANSFER_DOWNLOAD_MEMORY: the plaintext until it or the job's event is taken */
    size_t result_len;
    uint64_t request; /* the request id the job's end answers */
    uint32_t duration_ms, sample_rate;
    uint8_t wave_len;
    uint8_t wave[VOICE_WAVE_MAX];
    link_preview link;
    uint8_t *thumb; /* sealed thumbnail of an attachment */
    size_t thumb_len;
    uint32_t thumb_pending;
    uint32_t thumb_started;
    media_ref thumb_ref;
    uint32_t thumb_w, thumb_h;
    /* Own avatar stored: the conversations are told over as many passes as
     * the send ring needs, from this index on. */
    uint32_t avatar_sending;
    uint32_t avatar_next;
};

/* What the user answered to restoring the server's backups, until the
 * listing starts: nothing yet, restore them, or declined. */
enum kc_restore_request : uint32_t {
    KC_RESTORE_NONE = 0,
    KC_RESTORE_WANTED = 1,
    KC_RESTORE_DECLINED = 2,
};

/* The most backups one listing restores (the server's list is cut there). */
inline constexpr uint32_t KC_RESTORE_MAX = 8;

/* A failed upload kept for its retry (kestrune_failed_upload); id 0: free. */
struct kc_failed_upload {
    uint64_t id;
    uint32_t again_at_signin; /* goes again by itself after the next sign-in */
    uint32_t again_now;       /* a sign-in came since it failed: goes when no job runs */
    kc_transfer job;          /* as it failed, with its sealed bytes */
};

struct kc_jobs {
    kc_transfer transfer;
    kc_failed_upload failed_uploads[KC_FAILED_UPLOADS_MAX];
    uint64_t failed_upload_ids; /* the last id given */

    /* History search (the state made by the first search and kept). */
    hsearch_state *search;
    uint32_t search_stop_requested;
    uint32_t search_generation;
    uint32_t search_id;      /* bumped by every start */
    uint32_t search_page_id; /* the search a pending page was asked for */
    uint32_t search_page_pending;
    uint32_t search_plan_pending;   /* started, its plan command not run yet */
    uint32_t search_event_seen;     /* the generation the last search event told */
    uint64_t search_event_examined; /* and the messages examined it told */

    /* Older-history paging. */
    uint32_t history_running;
    conv_id history_conv;
    uint32_t history_conv_known;
    uint64_t history_cursor;      /* the sequence asked for */
    uint64_t history_lowest_sent; /* the lowest held when it was asked for */
    history_resume resume;
    uint32_t history_more;
    uint32_t history_no_more;
    uint32_t history_generation;
    uint32_t history_pages;

    /* Escrow and the recovery key (the typed and new keys in secrets). */
    uint32_t escrow_answered;
    uint32_t escrow_present;
    uint32_t escrow_verified;
    uint32_t typed_restore_pending;
    int32_t typed_restore_result; /* 0 waiting, 1 opened, -1 failed */
    uint32_t new_key_requested;

    /* Backups. */
    uint32_t backup_state; /* KC_BACKUP_* */
    uint32_t backup_requested;
    uint32_t backup_removal_requested;
    uint64_t backup_next_attempt_ms;
    int32_t backup_last_result; /* 0 none, 1 done, -1 failed */
    /* Why the last try failed (a fixed text, NULL when it did not); it is
     * tried again from backup_next_attempt_ms on. */
    const char *backup_last_error;
    kc_restore_request restore_request;
    uint32_t restore_finished;
    uint32_t restore_imported, restore_failed, restore_skipped, restore_listed;
    uint64_t restore_newest_ms;

    uint8_t escrow_record[82];
    uint32_t escrow_asked_with_flag;
    /* A new key sent in an escrow record whose answer has not come yet
     * (in secrets->new_recovery_key); kept across reconnects. */
    uint32_t escrow_key_pending;
    /* The recovery key changed during the escrow step: the key file that
     * keeps it is rewritten at the step's end. */
    uint32_t key_file_stale;
    uint32_t backup_transfer_running;
    uint64_t backup_first_ms; /* 0 until the first check */
    uint8_t *backup_upload;
    size_t backup_upload_len;
    uint8_t backup_marker[21];
    uint32_t restore_wanted;
    kestrune_backup_entry restore_list[KC_RESTORE_MAX];
    uint32_t restore_count;
    uint32_t restore_index;
    uint8_t *restore_buffer;
    size_t restore_size;

    /* The answers the escrow step and the backup machine wait for, kept by
     * the reply hooks as they are read (a hook sends nothing) until the
     * job's next pass in the state that waits for them takes them. A new
     * session starts without any. */
    uint32_t escrow_answer_ready;
    uint32_t escrow_answer_present;
    uint8_t escrow_answer[CS_ESCROW_LEN];
    uint32_t backup_status_ready;
    uint8_t backup_status;
    uint32_t backup_list_ready;
    uint32_t backup_list_count;
    kestrune_backup_entry backup_list[KC_RESTORE_MAX];

    /* The account's e-mail information (signed in), kept by the reply hook
     * as it comes; an e-mail answer makes it stale until the pass has asked
     * for it again. */
    kestrune_email_info email_info;
    uint32_t email_info_ready;
    uint32_t email_info_stale;

    /* The instance directory, copied by the reply hook as it comes; the
     * readers leave it in place until the next. (Instance results, invite
     * and member lists go to the window as their events alone.) */
    struct instance_descriptor *directory; /* CS_DIRECTORY_MAX, allocated by the first copy */
    uint32_t directory_count;
    uint32_t directory_generation;
    uint32_t instance_avatar_generation; /* rises with each instance picture written */
};

/* Backup settings kept beside the key file ("<key file>.bk"). Owned by
 * kestrune_client_jobs_backup.cpp, which reads them at start
 * (kc_load_backup_settings) and writes them as they change; under the
 * client's mutex (the path is set by kestrune_client_start before the
 * worker runs and read without it; the worker's key step also marks the
 * recovery key unwritten). */
struct kc_backup_prefs {
    char *backup_settings_path;
    uint8_t backup_include_dms;
    uint64_t backup_last_ms;
    uint8_t recovery_key_unwritten;
};

/* Frees the copied directory. */
void kc_jobs_lists_free(kestrune_client *c);

/* ---- the worker's side of the jobs (mutex held unless said) ---- */

/* KC_CMD_OLDER_HISTORY on the worker (mutex held): sends the page request; when it
 * cannot be sent, clears running and bumps the change counter. 0 or -1. */
int kc_jobs_older_history_send_locked(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd);

/* Reads the backup settings file at start, before the worker runs:
 * version 1, include-direct-messages flag, BE64 time of the last backup in
 * ms, recovery-key-not-written-down flag. Its first 11 bytes are read (a
 * longer file is read by them); no file, a shorter one or another version
 * leaves every value 0. */
void kc_load_backup_settings(kestrune_client *c);
/* Writes the 11-byte settings file when its path is known (mutex held);
 * 0, or -1 when it could not be written. */
int kc_save_backup_settings_locked(kestrune_client *c);
/* kestrune_client_backup_status's body (mutex held): out zero-filled, then
 * filled. */
void kc_backup_status_locked(const kestrune_client *c, kestrune_backup_status *out);

/* The pass's e-mail step (mutex held, signed-in session). */
void kc_jobs_email_step_locked(kestrune_client *c, cs_session *s);

/* Writes the plaintext to a new file at path, or "name (n).ext" when taken,
 * through a 0600 temporary that is never a followed link; never replaces a
 * file. 0 with the name used in final_path, or -1 (nothing left behind). */
int kc_write_new_file(const char *path, const uint8_t *data, size_t length, char *final_path, size_t final_size);

/* The pass's transfer step; the reconnect rule; the job's buffers freed. */
void kc_transfer_step_locked(kestrune_client *c, cs_session *s);
void kc_transfer_after_signin_locked(kestrune_client *c);
void kc_transfer_free_locked(kestrune_client *c);
/* After a sign-in: the failed uploads kept (also one the sign-in just
 * failed) go again once each, one at a time as no job runs. */
void kc_failed_uploads_after_signin_locked(kestrune_client *c);
/* Wipes and frees every failed upload kept. */
void kc_failed_uploads_free_locked(kestrune_client *c);
/* The failed uploads of conv into out (at most cap): their count. */
size_t kc_failed_uploads_locked(const kestrune_client *c, const conv_id &conv, kestrune_failed_upload *out, size_t cap);
/* The queue's event of the job that answers request was taken, with its own
 * copy of a fetch's plaintext: the single slot's copy is wiped and freed, so
 * that no plaintext stays in the client when nobody asks the slot for it. */
void kc_transfer_event_taken_locked(kestrune_client *c, uint64_t request);

/* 1 when the key opens the escrow record for our user name and identity and
 * the seed inside is ours; else 0 (mutex held). */
int kc_check_account_key_locked(kestrune_client *c, const uint8_t record[82], const uint8_t key[32]);
/* After sign-in: escrow flags reset and the record asked for; interrupted
 * backup work set to run again. */
void kc_backup_after_signin_locked(kestrune_client *c, cs_session *s);
/* The pass's escrow, recovery-key and backup steps. Backup encryption and
 * restore decryption run with the mutex released (on buffers only the
 * worker touches); it is held again on return. */
void kc_backup_step_locked(kestrune_client *c, cs_session *s, uint64_t now_ms);
void kc_backup_free_buffers_locked(kestrune_client *c);
