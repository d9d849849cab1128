// The two things tessarin-registry does: serve the catalogue on the bus, or check descriptors.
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

// Checks descriptor files, printing each fault with its path. paths are folders or files, later
// ones overriding earlier ones by file name; none means the service's own folders. Returns 0
// when nothing is wrong, 1 otherwise.
int run_check(const std::vector<std::string> &paths, const Folders &folders);
