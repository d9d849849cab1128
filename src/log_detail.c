/* Detail lines use the first log level above GLib's own, 256. GLib's enum does not name
 * it, and in C++ a value outside an enum's range is undefined, so the call is made in C. */
#include <stdarg.h>

#include <glib.h>

#include "log_detail.h"

void log_detail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_logv(NULL, (GLogLevelFlags)(1 << G_LOG_LEVEL_USER_SHIFT), format, args);
    va_end(args);
}
