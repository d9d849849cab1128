// What --watch makes of each look at a device: whether it appeared, changed or left, and
// whether it is asked (again). A device is asked when it appears, and again only when its
// token= changed to another token; one without a token is asked when it appears only.
#pragma once

#include <cstdint>
#include <string>

enum class WatchEvent { none, appeared, changed, left };

// known: listed before this look; seen: listed in it; the tokens: the one it had, the one
// it announces now (empty: none).
WatchEvent watch_event(bool known, bool seen, const std::string &known_token,
                       const std::string &seen_token);
// Whether the event asks the device.
bool watch_asks(WatchEvent event);
// The event's word in the output: "appeared", "changed", "left"; empty for none.
const char *watch_event_name(WatchEvent event);
// Seconds between a watch's looks at a unicast domain: the interval asked for, but never
// longer than the smallest TTL of the records seen there (a server may drop a record then),
// nor shorter than a second.
double watch_interval(double interval_seconds, uint32_t smallest_ttl);
