#include "q_platform_log.h"

#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

void q_platform_syslog(int level, const char *event_type, const char *source, const char *message) {
    /* openlog keeps the identity pointer: pass a literal-lifetime text and
     * name the source in the message instead. */
    openlog("quorvane", LOG_PID | LOG_NDELAY, LOG_USER);
    syslog(LOG_USER | (level & 7), "%s %s: %s", event_type ? event_type : "INFORMATION", source ? source : "NULL",
           message ? message : "");
}

int q_platform_console_colours(void) {
    const char *no_colour = getenv("NO_COLOR");
    if (no_colour && no_colour[0]) return 0;
    return isatty(STDOUT_FILENO) ? 1 : 0;
}
