// tessarin-registry --check: the service's loading of descriptor files, every fault printed.
#pragma once

#include <string>
#include <vector>

#include "files.h"

// Checks descriptor files, printing each fault with its path. paths are folders or files, later
// ones overriding earlier ones by file name; none means the service's own folders. Returns 0
// when nothing is wrong, 1 otherwise.
int run_check(const std::vector<std::string> &paths, const Folders &folders);
