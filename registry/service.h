// tessarin-registry's service: the table on the bus, until a signal ends it.
#pragma once

#include "files.h"

// Owns com.korvel.Tessarin1 on the system bus and answers GetApiList from the folders until
// SIGTERM or SIGINT; reloads on SIGHUP and when the folders change. Returns the exit status.
int run_service(const Folders &folders);
