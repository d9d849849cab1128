// Stand-in for the device's logging library.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Sends every GLib log message of the process, whatever its level, to the system log
// (identity "tessarin", with the process id) and to standard error, and never to
// standard output; not to standard error when that is a stream to the journal, which has
// the system log's copy. Text printed with g_print goes to standard error. Returns 0.
int korvel_log_syslog(void);

#ifdef __cplusplus
}
#endif
