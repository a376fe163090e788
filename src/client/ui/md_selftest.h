/* The built-in check of message text geometry and composer cursor
 * handling, run against the application's real fonts ("--selftest-md").
 *
 * It needs Allegro with a current target (the composer cases draw once),
 * runs every case in a fixed order, prints one "selftest-md FAIL: ..." line
 * per failed case and a summary on standard error, and returns the number
 * of failures; nothing stops the run early. The emoji case uses the given
 * pack, else the shipped "emoji-pack" of the program's data folder
 * (shipped_data.h) when that directory exists (opened for the case and
 * freed again; nothing is written), and is skipped with a line of its own when there is no pack or
 * the pack has no "grin". User-interface thread only. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "md_layout.h"

/* The pack looked for when none is given, in the program's data folder. */
#define SELFTEST_MD_PACK_DIR "emoji-pack"
/* Buffers of the copy checks, and of the emoji and composer copies. */
#define SELFTEST_MD_COPY_SIZE 256
#define SELFTEST_MD_SMALL_SIZE 64

/* Runs every case with md (without a regular font: one failure, "no
 * regular font") and pack (NULL: look for SELFTEST_MD_PACK_DIR); prints the
 * summary "selftest-md: PASS (0 failures)" or "selftest-md: FAIL (%d
 * failure[s])" last. The number of failures. */
unsigned selftest_md(const md_ctx *md, const emoji_pack *pack);

/* 1 when md_copy_range of [start, end) of text (no pack) into 256 bytes
 * gives expected; otherwise prints what was copied and returns 0. */
int selftest_md_copy_check(const md_ctx *md, const char *text, int markdown, uint64_t start, uint64_t end,
                           const char *expected);

/* Prints the summary line for failures on standard error. */
void selftest_md_summary(unsigned failures);
