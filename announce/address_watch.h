// Follows the kernel's changes of the host's addresses in the event loop, through a
// NETLINK_ROUTE socket on the IPv4 and IPv6 address groups, and says so once they have been
// quiet for address_settle_usec: an interface coming up with several addresses is one change.
// Of each message it reads only the type and the address's scope, so that the link-local
// addresses the kernel gives each link are no change; the caller lists the addresses again
// (addresses.h).
#pragma once

#include <cstddef>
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

// Whether a datagram of the socket's messages tells of an address that may be published: one
// of global or site scope added or removed. A datagram that cannot be read counts, as a lost
// one does: the list is read again anyway.
bool address_messages_matter(const void *data, size_t size);

// Starts following into w, which must not move while it is in use; negative errno on failure.
int address_watch_start(sd_event *event, AddressWatch &w, AddressChanged changed, void *userdata);
// Stops following; w may start again.
void address_watch_stop(AddressWatch &w);
