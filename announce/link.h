// The announcement on the link: one avahi-daemon entry group, over its D-Bus interface, with
// the instance, the port and the TXT. It follows avahi-daemon onto the bus and through its
// restarts, adds the service once the server is running, renames the instance as avahi says
// on a collision, and updates the TXT at most once a second (pacing.h), the newest only.
// Calls to avahi-daemon wait for their answer, up to avahi_timeout_usec: it answers from
// memory, and while it does not, there is nothing else to announce.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "pacing.h"
#include "sd_handles.h"

inline constexpr uint64_t avahi_timeout_usec = 5 * 1000 * 1000;

struct LinkAnnounce {
    sd_bus *bus = nullptr;
    sd_event *event = nullptr;
    std::string name_template;
    uint16_t port = 80;
    std::vector<std::string> txt; // the TXT wanted
    // Called when the instance is established on the link under a new name.
    void (*instance_changed)(void *userdata) = nullptr;
    void *userdata = nullptr;

    // What avahi-daemon holds.
    std::string host;        // its host name, from which the instance was named
    std::string instance;    // the instance's name, after any renaming
    std::string group;       // the entry group's object path; empty when there is none
    bool added = false;      // the service is in the group, committed
    std::string established; // the instance last established
    std::vector<std::string> txt_held;
    TxtPace pace;
    SdEventSourcePtr txt_timer;

    SdBusSlotPtr owner_match;
    SdBusSlotPtr server_match;
    SdBusSlotPtr group_match;
    unsigned failures = 0;
    std::string failed_for;
    SdEventSourcePtr retry;
};

// Follows avahi-daemon and announces once it runs; a negative errno when the bus refuses.
int link_start(LinkAnnounce &link);
// The TXT to announce: sent now, or when a second has passed since the last update.
void link_set_txt(LinkAnnounce &link, const std::vector<std::string> &txt);
// Withdraws the announcement; once, on stop.
void link_withdraw(LinkAnnounce &link);
