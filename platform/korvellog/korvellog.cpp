#include "korvellog.h"

#include <cstdio>
#include <syslog.h>
#include <unistd.h>

#include <glib.h>

namespace
{

// Detail lines use the first level above GLib's own.
constexpr unsigned detail_level = 1u << G_LOG_LEVEL_USER_SHIFT;

struct LevelInfo {
    unsigned level;
    int priority;
    const char *name;
};

constexpr LevelInfo levels[] = {
    {G_LOG_LEVEL_ERROR, LOG_CRIT, "ERROR"},
    {G_LOG_LEVEL_CRITICAL, LOG_ERR, "CRITICAL"},
    {G_LOG_LEVEL_WARNING, LOG_WARNING, "WARNING"},
    {G_LOG_LEVEL_MESSAGE, LOG_NOTICE, "MESSAGE"},
    {G_LOG_LEVEL_INFO, LOG_INFO, "INFO"},
    {G_LOG_LEVEL_DEBUG, LOG_DEBUG, "DEBUG"},
    {detail_level, LOG_INFO, "DETAIL"},
};

const LevelInfo &level_info(GLogLevelFlags flags)
{
    for (const LevelInfo &info : levels)
        if (flags & info.level)
            return info;
    return levels[3];
}

void log_to_syslog_and_stderr(const char *domain, GLogLevelFlags flags, const char *message,
                              gpointer)
{
    const LevelInfo &info = level_info(flags);
    const char *text = message ? message : "(null)";
    if (domain)
        syslog(info.priority, "%s: %s: %s", domain, info.name, text);
    else
        syslog(info.priority, "%s: %s", info.name, text);
    // One write per line, so concurrent CGIs do not interleave within a line.
    (void)fprintf(stderr, "tessarin[%d]: %s%s%s: %s\n", static_cast<int>(getpid()),
                  domain ? domain : "", domain ? "-" : "", info.name, text);
}

// GLib prints some diagnostics with g_print, among them the "Bail out!" line of a failed
// assertion; on standard output that would pass for part of the reply.
void print_to_stderr(const gchar *text)
{
    (void)fputs(text, stderr);
}

} // namespace

int korvel_log_syslog(void)
{
    openlog("tessarin", LOG_PID, LOG_DAEMON);
    // The default handler would print unknown levels, such as the detail level, on
    // standard output, in the middle of the reply.
    (void)g_log_set_default_handler(log_to_syslog_and_stderr, nullptr);
    (void)g_set_print_handler(print_to_stderr);
    return 0;
}
