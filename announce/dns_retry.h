// When a failed update is tried again, and which failures and recoveries the log shows, as
// plain functions of the count and the cause: a cause is logged once until an update takes,
// and the update that takes after failures is logged once.
#pragma once

#include <cstdint>

#include "dns_cause.h"

inline constexpr uint64_t dns_first_retry_usec = 1000 * 1000;
inline constexpr uint64_t dns_max_retry_usec = 300ull * 1000 * 1000;

// The wait after the failures-th failure in a row (1 for the first): dns_first_retry_usec,
// doubling up to dns_max_retry_usec, less up to a quarter by jitter (in [0, 1)), so that a
// fleet that lost its server together does not come back in step.
uint64_t dns_retry_delay_usec(unsigned failures, double jitter);

struct DnsLogState {
    uint32_t logged = 0;     // a bit per cause logged since the last update that took
    unsigned failures = 0;   // failures in a row
    bool registered = false; // the last update took
};

// Counts a failure; true when its cause is to be logged.
bool dns_note_failure(DnsLogState &state, DnsCause cause);
// Counts an update that took; true when it is to be logged: the first, and the first after
// failures.
bool dns_note_success(DnsLogState &state);
