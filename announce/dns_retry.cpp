/*
 * Paces the repeats of failed updates and thins their logging; what must last between calls lives
 * in the caller's DnsLogState, where success clears what failures gathered.
 */
#include "dns_retry.h"

static_assert(static_cast<unsigned>(DnsCause::count) <= 32, "a bit per cause");

uint64_t dns_retry_delay_usec(unsigned failures, double jitter)
{
    uint64_t delay = dns_first_retry_usec;
    // Stopping at the cap keeps delay from overflowing however large failures grows; the tenth
    // failure reaches 512 s, cut to 300 s.
    for (unsigned i = 1; i < failures && delay < dns_max_retry_usec; i++)
        delay *= 2;
    if (delay > dns_max_retry_usec)
        delay = dns_max_retry_usec;
    if (jitter < 0 || jitter >= 1)
        jitter = 0;
    return delay - static_cast<uint64_t>(static_cast<double>(delay) * jitter / 4);
}

bool dns_note_failure(DnsLogState &state, DnsCause cause)
{
    state.failures++;
    state.registered = false;
    uint32_t bit = 1u << static_cast<unsigned>(cause);
    if (state.logged & bit)
        return false;
    state.logged |= bit;
    return true;
}

bool dns_note_success(DnsLogState &state)
{
    bool log = !state.registered;
    state.failures = 0;
    state.logged = 0;
    state.registered = true;
    return log;
}
