// tessarin-publish: what it does, for its main.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Registers the APIs of the descriptor files at paths with the registry and holds them until
// SIGTERM or SIGINT, which withdraw them; registers them again when a new registry owns its
// name, and after a refusal that a change can cure, once the registry's table changes and
// retry_delay_usec has passed; SIGHUP reads the files again. Returns the exit status: 1 when a
// file is faulty, the files' APIs exceed one call's bounds, the registry refuses the APIs for
// good, or the bus goes away.
int run_publish(const std::vector<std::string> &paths);

// After a refusal that a change can cure, the wait between a change of the registry's table
// and the next attempt: first_retry_usec after the first refusal, doubling with each further
// one up to max_retry_usec, less a random part of up to half, so that publishers refused
// together come back apart.
inline constexpr uint64_t first_retry_usec = 250 * 1000;
inline constexpr uint64_t max_retry_usec = 30 * 1000 * 1000;
uint64_t retry_delay_usec(unsigned refusals, uint64_t random);
