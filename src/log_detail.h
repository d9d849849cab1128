/* Logging at the detail level (256), without a log domain. */
#pragma once

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

void log_detail(const char *format, ...) G_GNUC_PRINTF(1, 2);

#ifdef __cplusplus
}
#endif
