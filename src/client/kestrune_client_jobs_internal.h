/* The client record's transfer job, backups, recovery key, e-mail requests
 * and history search; part of the record. */
#pragma once

#include <stdint.h>

#include "kestrune_client_jobs.h"

struct kc_jobs {
    /* History search (the state made by the first search and kept). */
    hsearch_state *search;
    uint32_t search_stop_requested;
    uint32_t search_generation;
    uint32_t search_id;      /* bumped by every start */
    uint32_t search_page_id; /* the search a pending page was asked for */
    uint32_t search_page_pending;

    /* Older-history paging. */
    uint32_t history_running;
    uint8_t history_conv[16];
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
    uint32_t restore_request;   /* 0 none, 1 restore, 2 declined */
    uint32_t restore_finished;
    uint32_t restore_imported, restore_failed, restore_skipped, restore_listed;
    uint64_t restore_newest_ms;

    /* The account's e-mail information (signed in). */
    kestrune_email_info email_info;
    uint32_t email_info_ready;
};
