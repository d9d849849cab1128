/*
 * Picks the addresses to publish out of a getifaddrs list. host_addresses fetches the list and
 * passes it to addresses_from, which asks address_published about each entry, copies the accepted
 * ones by family and has sort_and_bound order them.
 */
#include "addresses.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <net/if.h>
#include <netinet/in.h>

namespace
{

struct IfaddrsDeleter {
    void operator()(ifaddrs *list) const { freeifaddrs(list); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

// The bytes are in network order, so a[0] is the first octet. Private ranges pass: a first octet
// of 10 or 192 meets none of the exclusions.
bool v4_published(const uint8_t *a)
{
    return a[0] != 0 && a[0] != 127 &&      // this network, loopback
           !(a[0] == 169 && a[1] == 254) && // link-local
           a[0] < 224;                      // multicast, reserved, broadcast
}

bool v6_published(const in6_addr &a)
{
    return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a) &&
           !IN6_IS_ADDR_LINKLOCAL(&a) && !IN6_IS_ADDR_SITELOCAL(&a) && !IN6_IS_ADDR_MULTICAST(&a) &&
           !IN6_IS_ADDR_V4MAPPED(&a) && !IN6_IS_ADDR_V4COMPAT(&a);
}

template <typename T> void sort_and_bound(std::vector<T> &v)
{
    // unique drops only neighbouring duplicates, so the sort comes first. Of ten distinct
    // addresses the eight lowest stay, whatever order the interfaces were listed in.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    if (v.size() > max_addresses_per_family)
        v.resize(max_addresses_per_family);
}

} // namespace

bool address_published(const sockaddr *addr, unsigned interface_flags)
{
    // getifaddrs may list an interface without an address, so null is checked before the family is
    // read.
    if (!addr || !(interface_flags & IFF_UP) || (interface_flags & IFF_LOOPBACK))
        return false;
    if (addr->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        return v4_published(reinterpret_cast<const uint8_t *>(&in->sin_addr));
    }
    if (addr->sa_family == AF_INET6)
        return v6_published(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr);
    return false;
}

HostAddresses addresses_from(const ifaddrs *list)
{
    HostAddresses out;
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        if (!address_published(i->ifa_addr, i->ifa_flags))
            continue;
        // address_published let the entry through, so its address is not null and a family other
        // than AF_INET is AF_INET6.
        if (i->ifa_addr->sa_family == AF_INET) {
            std::array<uint8_t, 4> a{};
            memcpy(a.data(), &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr, 4);
            out.v4.push_back(a);
        } else {
            std::array<uint8_t, 16> a{};
            memcpy(a.data(), &reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr, 16);
            out.v6.push_back(a);
        }
    }
    sort_and_bound(out.v4);
    sort_and_bound(out.v6);
    return out;
}

bool host_addresses(HostAddresses &ret, std::string &message)
{
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) < 0) {
        message = std::string("cannot list the host's addresses: ") + strerror(errno);
        return false;
    }
    // Frees the list on return; ret holds copies of the bytes, not pointers into it.
    IfaddrsPtr list(raw);
    ret = addresses_from(list.get());
    return true;
}
