// tessarin-publish: what it does, for its main.
#pragma once

#include <string>
#include <vector>

// Registers the APIs of the descriptor files at paths with the registry and holds them until
// SIGTERM or SIGINT, which withdraw them; registers them again when a new registry owns its
// name, and after a refusal that a change can cure, when the registry's table changes; SIGHUP
// reads the files again. Returns the exit status: 1 when a file is faulty, the registry
// refuses the APIs for good, or the bus goes away.
int run_publish(const std::vector<std::string> &paths);
