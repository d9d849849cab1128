// The host's addresses that the site's DNS holds under its name: those of its interfaces that
// are up, of global scope (not loopback, not link-local, not multicast), sorted, at most
// max_addresses_per_family of each family so that the update stays one datagram.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <ifaddrs.h>
#include <sys/socket.h>

inline constexpr size_t max_addresses_per_family = 8;

struct HostAddresses {
    std::vector<std::array<uint8_t, 4>> v4;
    std::vector<std::array<uint8_t, 16>> v6;
    bool operator==(const HostAddresses &) const = default;
};

// Whether addr, of an interface with interface_flags (IFF_*), is one the DNS holds.
bool address_published(const sockaddr *addr, unsigned interface_flags);
// The published addresses of a getifaddrs list.
HostAddresses addresses_from(const ifaddrs *list);
// The host's published addresses now; false with message when getifaddrs fails.
bool host_addresses(HostAddresses &ret, std::string &message);
