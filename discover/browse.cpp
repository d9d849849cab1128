// Browsing for the service type through the Avahi daemon, resolving each instance as it
// appears. An instance is one device; it may be seen on several interfaces and protocols,
// whose addresses it collects, and it is gone when every one of them is withdrawn.
//
// The daemon allows each client a bounded number of objects (1 024 by default), and one host
// may announce more instances than that: resolvers are made at most max_resolvers at once,
// the other sightings queued in order, none dropped. Browsing ends once the daemon says its
// first answers are in and every sighting has been resolved, after a short grace for late
// responders; or at browse_seconds or the run's deadline, whichever comes first.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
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

// Resolvers at once: a few dozen, well under the daemon's limit of objects per client.
constexpr size_t max_resolvers = 32;
// A resolution that failed is tried again this many times before the instance is left
// unresolved.
constexpr int resolve_tries = 2;

// Where an instance was seen: interface and protocol.
using Sighting = std::tuple<AvahiIfIndex, AvahiProtocol>;

struct Instance {
    std::set<Sighting> seen;
    Device device;
};

// A sighting to resolve.
struct Pending {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    std::string name, type, domain;
    int tries = 0;
};

struct Browse {
    AvahiClient *client = nullptr;
    std::map<std::string, Instance> instances; // by name and domain
    std::deque<Pending> queue;
    // Each resolver with what it resolves, for a retry.
    std::vector<std::pair<AvahiServiceResolverPtr, Pending>> resolvers;
    bool all_for_now = false;
    std::string failure;
    Progress *progress = nullptr;
};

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
    if (avahi_string_list_get_pair(entry, &key, &value, nullptr) < 0)
        return discover_default_path;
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
    if (address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
        (address->data.ipv6.address[1] & 0xc0) == 0x80) {
        char name[IF_NAMESIZE];
        if (if_indextoname(static_cast<unsigned>(interface), name))
            out += std::string("%") + name;
    }
    return out;
}

void on_resolved(AvahiServiceResolver *r, AvahiIfIndex interface, AvahiProtocol,
                 AvahiResolverEvent event, const char *name, const char *, const char *domain,
                 const char *host_name, const AvahiAddress *address, uint16_t port,
                 AvahiStringList *txt, AvahiLookupResultFlags, void *userdata);

// Makes resolvers for queued sightings up to the bound; one the daemon refuses stays queued
// for when another is done.
void start_resolvers(Browse &browse)
{
    while (!browse.queue.empty() && browse.resolvers.size() < max_resolvers) {
        Pending &p = browse.queue.front();
        if (!browse.instances.count(instance_key(p.name.c_str(), p.domain.c_str()))) {
            browse.queue.pop_front(); // withdrawn meanwhile
            continue;
        }
        AvahiServiceResolverPtr resolver(
            avahi_service_resolver_new(browse.client, p.interface, p.protocol, p.name.c_str(),
                                       p.type.c_str(), p.domain.c_str(), AVAHI_PROTO_UNSPEC,
                                       static_cast<AvahiLookupFlags>(0), on_resolved, &browse));
        if (!resolver)
            return;
        browse.resolvers.emplace_back(std::move(resolver), std::move(p));
        browse.queue.pop_front();
    }
}

// Drops r once its callback is done with it, and queues its sighting again when it failed.
void forget_resolver(Browse &browse, AvahiServiceResolver *r, bool failed)
{
    auto it = std::find_if(browse.resolvers.begin(), browse.resolvers.end(),
                           [r](const auto &p) { return p.first.get() == r; });
    if (it == browse.resolvers.end())
        return;
    if (failed && ++it->second.tries < resolve_tries)
        browse.queue.push_back(std::move(it->second));
    browse.resolvers.erase(it);
    start_resolvers(browse);
}

void on_resolved(AvahiServiceResolver *r, AvahiIfIndex interface, AvahiProtocol,
                 AvahiResolverEvent event, const char *name, const char *, const char *domain,
                 const char *host_name, const AvahiAddress *address, uint16_t port,
                 AvahiStringList *txt, AvahiLookupResultFlags, void *userdata)
{
    auto &browse = *static_cast<Browse *>(userdata);
    auto it = browse.instances.find(instance_key(name, domain));
    if (event == AVAHI_RESOLVER_FOUND && it != browse.instances.end()) {
        Device &device = it->second.device;
        std::string text = url_address(address, interface);
        if (std::find(device.addresses.begin(), device.addresses.end(), text) ==
            device.addresses.end()) {
            // IPv4 first: it needs no interface to reach.
            if (address->proto == AVAHI_PROTO_INET)
                device.addresses.insert(device.addresses.begin(), text);
            else
                device.addresses.push_back(text);
        }
        device.host = host_name;
        device.port = port;
        device.path = txt_path(txt);
        device.resolved = true;
    }
    // A resolution that failed again leaves the device unresolved, reported as such unless
    // another sighting resolves it.
    forget_resolver(browse, r, event != AVAHI_RESOLVER_FOUND);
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
    if (event == AVAHI_BROWSER_ALL_FOR_NOW)
        browse.all_for_now = true;
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
        return;
    std::string key = instance_key(name, domain);
    if (event == AVAHI_BROWSER_REMOVE) {
        auto it = browse.instances.find(key);
        if (it != browse.instances.end()) {
            it->second.seen.erase({interface, protocol});
            if (it->second.seen.empty()) {
                browse.instances.erase(it);
                browse.progress->found--;
            }
        }
        return;
    }
    Instance &instance = browse.instances[key];
    if (instance.seen.empty()) {
        instance.device.name = name;
        browse.progress->found++;
        show_progress(*browse.progress);
    }
    instance.seen.insert({interface, protocol});
    browse.queue.push_back({interface, protocol, name, type, domain});
    start_resolvers(browse);
}

void on_client_state(AvahiClient *client, AvahiClientState state, void *userdata)
{
    if (state == AVAHI_CLIENT_FAILURE)
        static_cast<Browse *>(userdata)->failure = avahi_strerror(avahi_client_errno(client));
}

} // namespace

namespace
{

// Whether browsing is done: the daemon's first answers are in, nothing waits to be resolved,
// and the grace since then is over.
bool settled(const Browse &browse, clock_type::time_point &quiet_since, double grace_seconds)
{
    auto now = clock_type::now();
    if (!browse.all_for_now || !browse.queue.empty() || !browse.resolvers.empty()) {
        quiet_since = clock_type::time_point::max();
        return false;
    }
    if (quiet_since == clock_type::time_point::max())
        quiet_since = now;
    return now - quiet_since >= std::chrono::duration<double>(grace_seconds);
}

} // namespace

bool browse_devices(const DiscoverOptions &options, clock_type::time_point deadline,
                    std::vector<Device> &devices, Progress &progress, std::string &message)
{
    AvahiSimplePollPtr poll(avahi_simple_poll_new());
    if (!poll) {
        message = "out of memory";
        return false;
    }
    Browse browse;
    browse.progress = &progress;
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
    auto end = std::min(deadline, clock_type::now() +
                                      std::chrono::duration_cast<clock_type::duration>(
                                          std::chrono::duration<double>(options.browse_seconds)));
    auto quiet_since = clock_type::time_point::max();
    while (browse.failure.empty() && !settled(browse, quiet_since, options.grace_seconds)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
        if (left.count() <= 0)
            break;
        // Woken at least every 50 ms, for the grace's end and the line of progress.
        int wait = static_cast<int>(std::min<long long>(left.count(), 50));
        if (avahi_simple_poll_iterate(poll.get(), wait) != 0)
            break;
        show_progress(progress);
    }
    if (!browse.failure.empty()) {
        message = "browsing failed: " + browse.failure;
        return false;
    }
    // Resolvers and browser belong to the client: they go before it.
    browse.resolvers.clear();
    browser.reset();
    for (auto &[key, instance] : browse.instances)
        devices.push_back(std::move(instance.device));
    return true;
}
