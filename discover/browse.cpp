// Browsing for the service type through the Avahi daemon, resolving each instance as it
// appears. An instance is one device; it may be seen on several interfaces and protocols,
// whose addresses it collects, and it is gone when every one of them is withdrawn.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <net/if.h>
#include <set>
#include <tuple>

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include "discover.h"

namespace
{

// Where an instance was seen: interface and protocol.
using Sighting = std::tuple<AvahiIfIndex, AvahiProtocol>;

// One entry of Browse::instances. on_browsed creates it and keeps seen up to date, and on_resolved
// fills in the rest of device. It is erased once seen becomes empty, so a stored instance has at
// least one sighting.
struct Instance {
    std::set<Sighting> seen;
    Device device;
};

// State shared by the Avahi callbacks, which all receive it as userdata while browse_devices runs
// the poll loop. A non-empty failure ends that loop.
struct Browse {
    AvahiClient *client = nullptr;
    std::map<std::string, Instance> instances; // by name and domain
    std::vector<AvahiServiceResolverPtr> resolvers;
    std::string failure;
};

// The newline keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would give
// the same key. Both callbacks must build the key here, or a resolution would not find its
// instance.
std::string instance_key(const char *name, const char *domain)
{
    return std::string(name) + '\n' + domain;
}

// The path from the TXT records; the default when there is none.
std::string txt_path(AvahiStringList *txt)
{
    AvahiStringList *entry = avahi_string_list_find(txt, "path");
    if (!entry)
        return discover_default_path;
    char *key = nullptr;
    char *value = nullptr;
    // A bare "path" entry with no "=" still succeeds here but leaves value null, which the next
    // test turns into the default.
    if (avahi_string_list_get_pair(entry, &key, &value, nullptr) < 0)
        return discover_default_path;
    // Only an absolute path is taken: "path=/x" gives "/x", while "path=x" gives the default. The
    // text is copied into the string before value is freed.
    std::string path = value && value[0] == '/' ? value : discover_default_path;
    avahi_free(key);
    avahi_free(value);
    return path;
}

// The address as a URL host takes it: IPv6 link-local ones name their interface.
std::string url_address(const AvahiAddress *address, AvahiIfIndex interface)
{
    char text[AVAHI_ADDRESS_STR_MAX];
    avahi_address_snprint(text, sizeof text, address);
    std::string out = text;
    // Link-local is fe80::/10, so the first byte must be 0xfe and the top two bits of the second
    // must be 10. For febf, 0xbf & 0xc0 is 0x80 and matches; for fec0, 0xc0 & 0xc0 is 0xc0 and
    // does not.
    if (address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
        (address->data.ipv6.address[1] & 0xc0) == 0x80) {
        char name[IF_NAMESIZE];
        // If the interface has gone and its index has no name any more, the address is returned
        // without the suffix.
        if (if_indextoname(static_cast<unsigned>(interface), name))
            out += std::string("%") + name;
    }
    return out;
}

// Erasing the owner frees the resolver, so the caller must not use r afterwards.
void forget_resolver(Browse &browse, AvahiServiceResolver *r)
{
    auto it = std::find_if(browse.resolvers.begin(), browse.resolvers.end(),
                           [r](const AvahiServiceResolverPtr &p) { return p.get() == r; });
    if (it != browse.resolvers.end())
        browse.resolvers.erase(it);
}

// Runs inside the poll loop, once a resolver made by on_browsed succeeds or fails. Either way the
// resolver has done its work and is dropped at the end, so later changes to the announcement are
// not followed through it.
void on_resolved(AvahiServiceResolver *r, AvahiIfIndex interface, AvahiProtocol,
                 AvahiResolverEvent event, const char *name, const char *, const char *domain,
                 const char *host_name, const AvahiAddress *address, uint16_t port,
                 AvahiStringList *txt, AvahiLookupResultFlags, void *userdata)
{
    auto &browse = *static_cast<Browse *>(userdata);
    // Looked up with find, not [], because the instance may have been withdrawn while its resolver
    // was still running; [] would bring it back with no sighting.
    auto it = browse.instances.find(instance_key(name, domain));
    if (event == AVAHI_RESOLVER_FOUND && it != browse.instances.end()) {
        Device &device = it->second.device;
        std::string text = url_address(address, interface);
        // Several sightings can resolve to the same address, which is listed only once.
        if (std::find(device.addresses.begin(), device.addresses.end(), text) ==
            device.addresses.end()) {
            // IPv4 first: it needs no interface to reach.
            if (address->proto == AVAHI_PROTO_INET)
                device.addresses.insert(device.addresses.begin(), text);
            else
                device.addresses.push_back(text);
        }
        // Addresses add up over the sightings, but host, port and path are overwritten, so the
        // last resolution to arrive decides them.
        device.host = host_name;
        device.port = port;
        device.path = txt_path(txt);
        device.resolved = true;
    }
    // A failed resolution leaves the device unresolved, reported as such unless another
    // sighting resolves it.
    forget_resolver(browse, r);
}

void on_browsed(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                AvahiLookupResultFlags, void *userdata)
{
    auto &browse = *static_cast<Browse *>(userdata);
    if (event == AVAHI_BROWSER_FAILURE) {
        browse.failure = avahi_strerror(avahi_client_errno(browse.client));
        return;
    }
    // The remaining events, such as ALL_FOR_NOW, tell of the browser's progress and not of an
    // instance, so they must not reach the key below.
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
        return;
    std::string key = instance_key(name, domain);
    if (event == AVAHI_BROWSER_REMOVE) {
        auto it = browse.instances.find(key);
        if (it != browse.instances.end()) {
            // An instance seen on one interface over both IPv4 and IPv6 has two sightings: the
            // first removal leaves it listed, the second erases it. Addresses learned through a
            // withdrawn sighting stay in the device.
            it->second.seen.erase({interface, protocol});
            if (it->second.seen.empty())
                browse.instances.erase(it);
        }
        return;
    }
    // The first sighting creates the entry; later ones find it and only add to seen.
    Instance &instance = browse.instances[key];
    instance.device.name = name;
    instance.seen.insert({interface, protocol});
    // One resolver per sighting, so two interfaces with two protocols each start four. It is tied
    // to the sighting's interface and protocol, but the address it returns may be of either
    // family. If it cannot be created, the device stays listed as unresolved.
    AvahiServiceResolverPtr resolver(avahi_service_resolver_new(
        browse.client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
        static_cast<AvahiLookupFlags>(0), on_resolved, &browse));
    if (resolver)
        browse.resolvers.push_back(std::move(resolver));
}

// Avahi can call this from within avahi_client_new, before browse.client is set, so the error is
// read from the client argument.
void on_client_state(AvahiClient *client, AvahiClientState state, void *userdata)
{
    if (state == AVAHI_CLIENT_FAILURE)
        static_cast<Browse *>(userdata)->failure = avahi_strerror(avahi_client_errno(client));
}

} // namespace

// Devices are appended, and only on success: when it returns false, the caller's vector is as it
// was.
bool browse_devices(double seconds, std::vector<Device> &devices, std::string &message)
{
    AvahiSimplePollPtr poll(avahi_simple_poll_new());
    if (!poll) {
        message = "out of memory";
        return false;
    }
    Browse browse;
    int error = 0;
    AvahiClientPtr client(avahi_client_new(avahi_simple_poll_get(poll.get()),
                                           static_cast<AvahiClientFlags>(0), on_client_state,
                                           &browse, &error));
    if (!client) {
        message = std::string("cannot reach the Avahi daemon: ") + avahi_strerror(error);
        return false;
    }
    browse.client = client.get();
    AvahiServiceBrowserPtr browser(avahi_service_browser_new(
        client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, discover_service_type, nullptr,
        static_cast<AvahiLookupFlags>(0), on_browsed, &browse));
    if (!browser) {
        message = std::string("cannot browse: ") + avahi_strerror(avahi_client_errno(client.get()));
        return false;
    }
    using clock = std::chrono::steady_clock;
    // The loop runs for the full time even when devices turn up early, as nothing tells that the
    // last one has answered.
    auto deadline = clock::now() + std::chrono::duration<double>(seconds);
    while (browse.failure.empty()) {
        // Rounded down to whole milliseconds, so a rest of 0.4 ms counts as 0 and ends the loop.
        // The check must come before the poll call, where a negative timeout would mean waiting
        // without limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            break;
        if (avahi_simple_poll_iterate(poll.get(), static_cast<int>(left.count())) != 0)
            break;
    }
    if (!browse.failure.empty()) {
        message = "browsing failed: " + browse.failure;
        return false;
    }
    // Resolvers and browser belong to the client: they go before it.
    browse.resolvers.clear();
    browser.reset();
    // Instances come out in key order, including those whose resolution failed or had not
    // finished; their resolved is still false.
    for (auto &[key, instance] : browse.instances)
        devices.push_back(std::move(instance.device));
    return true;
}
