// The watch's decisions. A token tells whether the device's API list changed: asked again
// only when it announces a token other than the one it had, also its first; a device whose
// token went away, or that never had one, is not asked again, since nothing says its list
// changed.
#include <algorithm>

#include "watch.h"

WatchEvent watch_event(bool known, bool seen, const std::string &known_token,
                       const std::string &seen_token)
{
    if (!known)
        return seen ? WatchEvent::appeared : WatchEvent::none;
    if (!seen)
        return WatchEvent::left;
    if (!seen_token.empty() && seen_token != known_token)
        return WatchEvent::changed;
    return WatchEvent::none;
}

bool watch_asks(WatchEvent event)
{
    return event == WatchEvent::appeared || event == WatchEvent::changed;
}

const char *watch_event_name(WatchEvent event)
{
    switch (event) {
    case WatchEvent::appeared:
        return "appeared";
    case WatchEvent::changed:
        return "changed";
    case WatchEvent::left:
        return "left";
    case WatchEvent::none:
        break;
    }
    return "";
}

double watch_interval(double interval_seconds, uint32_t smallest_ttl)
{
    return std::max(std::min(interval_seconds, static_cast<double>(smallest_ttl)), 1.0);
}
