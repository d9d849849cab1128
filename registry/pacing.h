// Pacing of what callers can make the registry do for everyone: signals, and log lines that
// a caller can repeat at will.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// A refusal that callers repeat is logged once per this long.
inline constexpr uint64_t refusal_log_usec = 1000 * 1000;

// Up to burst events at once, then one per interval_usec.
struct Pace {
    uint64_t interval_usec = 0;
    uint64_t burst = 1;
    uint64_t due_usec = 0; // when the budget would be empty again
};
// 0 when an event may happen at now_usec, else the earliest time it may.
uint64_t pace_next(const Pace &pace, uint64_t now_usec);
// Counts an event at now_usec.
void pace_take(Pace *pace, uint64_t now_usec);

// Log lines of one kind (key) at most once per interval; the ones left out are counted.
struct Repeats {
    uint64_t interval_usec = 0;
    struct Kind {
        Pace pace;
        uint64_t left_out = 0;
    };
    std::map<std::string, Kind> kinds;
};
// Whether the line of key is logged at now_usec; when it is, *left_out says how many of it
// were not since the last one.
bool repeat_logged(Repeats *repeats, const std::string &key, uint64_t now_usec, uint64_t *left_out);
