/* Linux stand-ins for the log's Windows interfaces: the system event log
 * becomes syslog(3); "the console accepts colour sequences" becomes
 * "standard output is a terminal and NO_COLOR is not set". */
#pragma once

/* Sends one event to the system log: the level is the priority, source the
 * identity (NULL: "NULL"). The message goes through a fixed "%s" format and
 * never reaches a shell. */
void q_platform_syslog(int level, const char *event_type, const char *source, const char *message);

/* TRUE when terminal colour sequences should be written to the console. */
int q_platform_console_colours(void);
