/* The soak run shared by the soak test and its benchmark: two or three
 * real clients, each in a process of its own, and the protocol test server
 * in a third (the program kestrune-testserver beside this one), every
 * client streaming numbered texts to a group of all of them and the first
 * two to their direct conversation at the same time, each posting as fast
 * as its client accepts (its command queue full most of the time), while
 * the run injects faults (a clean server restart on the same port and
 * state, a SIGKILL of the first client and its start again on its folder)
 * at set shares of the texts the server accepted, as their senders' stores
 * say. The kill must find texts still going out from every client: one
 * that comes after all of a client's texts went out fails the run, as it
 * did not test a kill under load both ways.
 *
 * At the end every store is opened and checked: each text a client
 * accepted (kestrune_client_send_text returned 0) is held exactly once by
 * every member, its sender's copy accepted by the server, each sender's
 * texts in the order typed and the whole conversation in one order at
 * every member; every server process ended without a broken rule (no
 * device, ratchet key and message number, and no conversation-key salt,
 * used twice across the restarts; the server takes its log back at every
 * start). The progress line of each client and the figures (texts per
 * second before the first fault, and after each fault the time until
 * progress resumed and the longest time without it, progress being a text
 * accepted at its sender or stored at a member) come back to the caller;
 * nothing here judges a time. A run that makes no progress for
 * hang_guard_s stops and fails. */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace soak {

enum FaultKind {
    FAULT_SERVER_RESTART = 1, /* SIGTERM (the state is written), then the same port and folder again */
    FAULT_CLIENT_KILL = 2,    /* SIGKILL of the first client, then it starts again on its folder */
};

struct Fault {
    FaultKind kind;
    double at; /* share (0..1) of all texts that the server accepted, as their senders' stores say */
};

/* A restart early, a kill past the middle, a restart late: 33 %, 60 %, 80 %. */
std::vector<Fault> default_faults();

struct Plan {
    uint32_t per_stream = 500; /* texts per client and conversation */
    uint32_t clients = 2;      /* 2 or 3 */
    std::vector<Fault> faults = default_faults();
    std::string dir;          /* an existing, empty directory for the run's files */
    int hang_guard_s = 240;   /* no progress for this long fails the run */
    bool client_logs = false; /* the clients log at INFO into dir/<role>.log (they always log errors there) */
    /* The clients' reconnect delay (0: theirs): a short run's faults are
     * measured against its few seconds, not against a random back-off. */
    uint32_t reconnect_base_ms = 0;
};

struct FaultFigures {
    std::string what;
    double at_share = 0;  /* the accepted share when it was injected */
    double resumed_s = 0; /* from the fault to the first progress after it */
    double longest_s = 0; /* the longest time without progress from the fault to the next one or the end */
};

struct Result {
    std::vector<std::string> errors; /* empty: every check held */
    uint64_t texts = 0;              /* texts accepted by the clients */
    double seconds = 0;              /* from the first client's start to the last text stored everywhere */
    double rate_before_fault = 0;    /* texts accepted by the server per second before the first fault */
    std::vector<FaultFigures> faults;
};

/* Runs the plan; the processes it started are stopped and reaped before it
 * returns, whatever happened. */
Result run(const Plan &plan);

/* In a process the run started as one of its clients (KESTRUNE_SOAK_ROLE
 * set): runs that client until SIGTERM and returns the exit code. -1 in
 * any other process, which goes on as itself. Call it first in main. */
int child_main_if_asked();

}  // namespace soak
