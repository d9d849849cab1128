/* Written in C: GLib's user-defined levels, such as 256, lie outside the range of its
 * enum, which C allows and C++ does not. */
#include "korvellog.h"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <glib.h>

/* Detail lines use the first level above GLib's own. */
#define DETAIL_LEVEL (1 << G_LOG_LEVEL_USER_SHIFT)

struct level_info {
    int level;
    int priority;
    const char *name;
};

static const struct level_info levels[] = {
    {G_LOG_LEVEL_ERROR, LOG_CRIT, "ERROR"},
    {G_LOG_LEVEL_CRITICAL, LOG_ERR, "CRITICAL"},
    {G_LOG_LEVEL_WARNING, LOG_WARNING, "WARNING"},
    {G_LOG_LEVEL_MESSAGE, LOG_NOTICE, "MESSAGE"},
    {G_LOG_LEVEL_INFO, LOG_INFO, "INFO"},
    {G_LOG_LEVEL_DEBUG, LOG_DEBUG, "DEBUG"},
    {DETAIL_LEVEL, LOG_INFO, "DETAIL"},
};

static const struct level_info *level_info(int flags)
{
    for (size_t i = 0; i < G_N_ELEMENTS(levels); i++)
        if (flags & levels[i].level)
            return &levels[i];
    return &levels[3];
}

/* A web server run by systemd (lighttpd) hands the CGI its own standard error, a stream to
 * the journal, and none of its environment, so JOURNAL_STREAM cannot tell: the stream's peer,
 * the journal's stdout socket, does. There the line would be a second copy of the syslog one,
 * under the server's name. */
static int stderr_is_journal(void)
{
    struct sockaddr_un peer;
    socklen_t len = sizeof peer;
    memset(&peer, 0, sizeof peer);
    if (getpeername(STDERR_FILENO, (struct sockaddr *)&peer, &len) != 0 ||
        peer.sun_family != AF_UNIX)
        return 0;
    static const char prefix[] = "/run/systemd/journal";
    static const char suffix[] = "/stdout";
    size_t n = strnlen(peer.sun_path, sizeof peer.sun_path);
    return n >= sizeof prefix - 1 + sizeof suffix - 1 &&
           strncmp(peer.sun_path, prefix, sizeof prefix - 1) == 0 &&
           strcmp(peer.sun_path + n - (sizeof suffix - 1), suffix) == 0;
}

static void log_to_syslog_and_stderr(const char *domain, GLogLevelFlags flags, const char *message,
                                     gpointer data)
{
    const struct level_info *info = level_info((int)flags);
    const char *text = message ? message : "(null)";
    (void)data;
    if (domain)
        syslog(info->priority, "%s: %s: %s", domain, info->name, text);
    else
        syslog(info->priority, "%s: %s", info->name, text);
    if (stderr_is_journal())
        return;
    /* One write per line, so concurrent CGIs do not interleave within a line. */
    (void)fprintf(stderr, "tessarin[%d]: %s%s%s: %s\n", (int)getpid(), domain ? domain : "",
                  domain ? "-" : "", info->name, text);
}

/* GLib prints some diagnostics with g_print, among them the "Bail out!" line of a failed
 * assertion; on standard output that would pass for part of the reply. */
static void print_to_stderr(const gchar *text)
{
    (void)fputs(text, stderr);
}

int korvel_log_syslog(void)
{
    openlog("tessarin", LOG_PID, LOG_DAEMON);
    /* The default handler would print unknown levels, such as the detail level, on
     * standard output, in the middle of the reply. */
    (void)g_log_set_default_handler(log_to_syslog_and_stderr, NULL);
    (void)g_set_print_handler(print_to_stderr);
    return 0;
}
