// Follows the kernel's changes of the host's addresses in the event loop, through a
// NETLINK_ROUTE socket on the IPv4 and IPv6 address groups, and says so once they have been
// quiet for address_settle_usec: an interface coming up with several addresses is one change.
// It does not read the messages: the caller lists the addresses again (addresses.h).
#pragma once

#include <cstdint>

#include <systemd/sd-event.h>

#include "sd_handles.h"

inline constexpr uint64_t address_settle_usec = 500 * 1000;

using AddressChanged = void (*)(void *userdata);

struct AddressWatch {
    FdPtr socket;
    SdEventSourcePtr io;
    SdEventSourcePtr settle;
    AddressChanged changed = nullptr;
    void *userdata = nullptr;
};

// Starts following into w, which must not move while it is in use; negative errno on failure.
int address_watch_start(sd_event *event, AddressWatch &w, AddressChanged changed, void *userdata);
// Stops following; w may start again.
void address_watch_stop(AddressWatch &w);
