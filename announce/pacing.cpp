// The announcer's pacing.
#include "pacing.h"

uint64_t txt_update_at(const TxtPace &pace, uint64_t now_usec)
{
    if (!pace.sent)
        return 0;
    const uint64_t allowed = pace.last_usec + txt_interval_usec;
    return now_usec >= allowed ? 0 : allowed;
}

void txt_update_sent(TxtPace &pace, uint64_t now_usec)
{
    pace.sent = true;
    pace.last_usec = now_usec;
}

uint64_t retry_delay_usec(unsigned failures)
{
    uint64_t delay = first_retry_usec;
    // Stopping at the maximum keeps the doubling from overflowing: 4 failures wait 2 s, while 8
    // reach 32 s and are cut to 30 s; 0 waits like 1.
    for (unsigned n = 1; n < failures && delay < max_retry_usec; n++)
        delay *= 2;
    return delay < max_retry_usec ? delay : max_retry_usec;
}
