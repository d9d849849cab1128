// Following the registry: its whole list (GetApiList("*", "")) read at start, again after
// each ApiListChanged and each new owner of its name, and made the list's token (token.h).
// At most one call is in flight; signals that come meanwhile make one more read after it. A
// failed read is logged once per cause and tried again after a growing wait; the token last
// read stays until a read succeeds. It does not pace the reads: the registry paces its signal.
#pragma once

#include <string>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "sd_handles.h"

struct RegistryFollow {
    sd_bus *bus = nullptr;
    sd_event *event = nullptr;
    // Called when the token changes, the first read's included.
    void (*token_changed)(void *userdata) = nullptr;
    void *userdata = nullptr;

    bool have_token = false;
    std::string token;

    SdBusSlotPtr owner_match;
    SdBusSlotPtr changed_match;
    SdBusSlotPtr pending; // the GetApiList in flight
    bool again = false;   // read once more when it returns
    unsigned failures = 0;
    std::string failed_for; // the cause last logged
    SdEventSourcePtr retry;
};

// Subscribes to the registry's signals and sends the first read; a negative errno when the
// bus refuses.
int registry_follow_start(RegistryFollow &follow);
