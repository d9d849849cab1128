// tessarin-registry's service: the table on the bus, until a signal ends it.
#pragma once

#include <string>
#include <vector>

// The drop-in folders, in override order: the vendor folder, then the administrator's.
struct Folders {
    std::string vendor;
    std::string admin;
};

// Owns com.korvel.Tessarin1 on the system bus and answers GetApiList from the folders until
// SIGTERM or SIGINT; reloads on SIGHUP and when the folders change. Returns the exit status.
int run_service(const Folders &folders);
