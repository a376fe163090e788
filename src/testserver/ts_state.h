/* The test server's state file: what a restarted server needs to serve the
 * same users again (accounts with their devices, prekeys, escrows and
 * settings; conversations with members, key boxes and their envelope logs;
 * blobs, packs, instances and the channel directory).
 *
 * File: "KTSSTATE", BE32 version, BE64 body length, the body, then the first
 * 32 bytes of SHA-512 over the body. The body is a sequence of plain fields
 * (u8, BE32, BE64; byte strings as a BE32 length and the bytes); lists are a
 * BE32 count and their entries. Every length and count is checked against
 * the bytes left, and fields of a fixed size against that size, before
 * anything is allocated or kept.
 *
 * What is not kept: connections, the sign-in failure counts, the record of
 * received frames and look-ups, and scripted behaviour. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "test_server_internal.h"

namespace ts {

constexpr char STATE_FILE_NAME[] = "state.bin";
/* Files are written in STATE_VERSION; every version from STATE_OLDEST_VERSION
 * on is read (version 2 added to each conversation the users who left it,
 * version 3 the ids of the conversations deleted for everyone, version 4
 * each device's sealed name, when it registered and when it was last
 * connected, version 5 to each conversation the users removed from it and
 * by whom). */
constexpr uint32_t STATE_VERSION = 5;
constexpr uint32_t STATE_OLDEST_VERSION = 1;
constexpr size_t STATE_HEADER_LEN = 20;
constexpr size_t STATE_SUM_LEN = 32;
/* A larger file is refused rather than read into memory. */
constexpr uint64_t STATE_MAX_BYTES = 4ull << 30;

enum {
    STATE_OK = 0,
    STATE_MISSING = 1,       /* no state file: the server starts empty */
    STATE_IO = -1,           /* cannot read or write the file */
    STATE_TRUNCATED = -2,    /* shorter than its header says */
    STATE_BAD_MAGIC = -3,    /* not a state file */
    STATE_BAD_VERSION = -4,  /* written by a version of the format this server does not read */
    STATE_BAD_LENGTH = -5,   /* a length or count runs past its data, or bytes follow the end */
    STATE_BAD_CHECKSUM = -6, /* the body does not match its checksum */
    STATE_TOO_BIG = -7,      /* over STATE_MAX_BYTES */
    STATE_BAD_VALUE = -8,    /* a field has the wrong size or a name is repeated */
};

/* A short English text for a result above; "unknown result" otherwise. */
const char *state_result_text(int rc);

/* The whole file for the server's current state (call with its lock held). */
Bytes state_encode(const Server::Impl &m);
/* Header and checksum around a body (for tests that craft bodies). */
Bytes state_seal(const Bytes &body);

/* Checks and decodes a whole file into m's accounts, conversations, blobs,
 * packs, instances and directory, replacing them; on any failure m is left
 * as it was. A NULL bytes with length 0 is a truncated file. */
[[nodiscard]] int state_decode(const uint8_t *bytes, size_t length, Server::Impl *m);

/* dir/STATE_FILE_NAME. */
std::string state_path(const std::string &dir);
/* Reads the state file of dir: STATE_OK, STATE_MISSING, STATE_IO or STATE_TOO_BIG. */
[[nodiscard]] int state_read(const std::string &dir, Bytes *out);
/* Replaces the state file of dir atomically (temporary file 0600, fsync,
 * rename, fsync of the directory): STATE_OK or STATE_IO (the old file stays). */
[[nodiscard]] int state_write(const std::string &dir, const Bytes &file);

}  // namespace ts
