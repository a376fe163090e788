/* The run loop of a signed-in connection and its result collection. */
#include "kestrune_client_internal.h"

int kc_command_fits_locked(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    (void)c;
    (void)s;
    (void)cmd;
    return 1;
}
