// The announcer's pacing, as plain functions of time: TXT updates at most one a second, and
// the growing wait before a failed step is tried again.
#pragma once

#include <cstdint>

// At most one TXT update per this long; a change within it waits for its end, and only the
// newest TXT then goes out.
inline constexpr uint64_t txt_interval_usec = 1000 * 1000;

struct TxtPace {
    bool sent = false;      // an update has gone out
    uint64_t last_usec = 0; // when the last one did
};
// 0 when an update may go out at now_usec, else the earliest time it may.
uint64_t txt_update_at(const TxtPace &pace, uint64_t now_usec);
// Counts an update sent at now_usec.
void txt_update_sent(TxtPace &pace, uint64_t now_usec);

// The wait before trying a failed step again: first_retry_usec after the first failure,
// doubling with each further one up to max_retry_usec.
inline constexpr uint64_t first_retry_usec = 250 * 1000;
inline constexpr uint64_t max_retry_usec = 30 * 1000 * 1000;
uint64_t retry_delay_usec(unsigned failures);
