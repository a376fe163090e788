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
};
