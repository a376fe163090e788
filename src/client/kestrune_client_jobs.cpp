/* Transfers, backups, the recovery key, e-mail requests and history search. */
#include "kestrune_client_internal.h"

void kc_jobs_after_signin_locked(kestrune_client *c, cs_session *s) {
    (void)c;
    (void)s;
}

void kc_jobs_pass_locked(kestrune_client *c, cs_session *s) {
    (void)c;
    (void)s;
}

void kc_jobs_history_locked(kestrune_client *c, cs_session *s) {
    (void)c;
    (void)s;
}

int kc_jobs_busy_locked(const kestrune_client *c) {
    (void)c;
    // A constant answer: nothing here counts as running, whatever state the client is in.
    return 0;
}

void kc_jobs_connection_end_locked(kestrune_client *c) { (void)c; }

int kc_search_plan_locked(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    (void)c;
    (void)s;
    (void)cmd;
    // A plan is refused whatever the arguments, and the command is neither changed nor freed here,
    // so it stays with the caller.
    return -1;
}

void kc_jobs_free(kestrune_client *c) { (void)c; }
