// Pacing: a budget of events that refills at a steady rate.
#include <iterator>

#include "pacing.h"

namespace
{

// Kinds of line remembered at most; the ones whose interval has passed are forgotten first.
constexpr size_t max_repeat_kinds = 256;

} // namespace

uint64_t pace_next(const Pace &pace, uint64_t now_usec)
{
    const uint64_t slack = (pace.burst - 1) * pace.interval_usec;
    const uint64_t allowed = pace.due_usec > slack ? pace.due_usec - slack : 0;
    return now_usec >= allowed ? 0 : allowed;
}

void pace_take(Pace *pace, uint64_t now_usec)
{
    pace->due_usec = (pace->due_usec > now_usec ? pace->due_usec : now_usec) + pace->interval_usec;
}

bool repeat_logged(Repeats *repeats, const std::string &key, uint64_t now_usec, uint64_t *left_out)
{
    if (repeats->kinds.size() >= max_repeat_kinds && !repeats->kinds.count(key)) {
        for (auto it = repeats->kinds.begin(); it != repeats->kinds.end();)
            it = pace_next(it->second.pace, now_usec) == 0 ? repeats->kinds.erase(it)
                                                           : std::next(it);
        // Every kind is recent: the new one is logged, unpaced, rather than the map grow.
        if (repeats->kinds.size() >= max_repeat_kinds) {
            *left_out = 0;
            return true;
        }
    }
    Repeats::Kind &kind = repeats->kinds[key];
    kind.pace.interval_usec = repeats->interval_usec;
    if (pace_next(kind.pace, now_usec) != 0) {
        kind.left_out++;
        return false;
    }
    pace_take(&kind.pace, now_usec);
    *left_out = kind.left_out;
    kind.left_out = 0;
    return true;
}
