// Browsing for the service type through the Avahi daemon, resolving each instance as it
// appears. An instance is one device; it may be seen on several interfaces and protocols,
// whose addresses it collects, and it is gone when every one of them is withdrawn.
//
// The daemon allows each client a bounded number of objects (1 024 by default), and one host
// may announce more instances than that: resolvers are made at most max_resolvers at once,
// the other sightings queued in order, none dropped. Browsing ends once the daemon says its
// first answers are in and every sighting has been resolved, after a short grace for late
// responders; or when the run says so. Each instance is handed on once its sightings are
// resolved, so it is asked while browsing goes on.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <net/if.h>

#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include "browse.h"
#include "dns_text.h"
#include "watch.h"

namespace
{

// Resolvers at once: a few dozen, well under the daemon's limit of objects per client.
constexpr size_t max_resolvers = 32;
// A resolution that failed is tried again this many times before the instance is left
// unresolved.
constexpr int resolve_tries = 2;

// The newline keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would give
// the same key. Both callbacks must build the key here, or a resolution would not find its
// instance.
std::string instance_key(const char *name, const char *domain)
{
    return std::string(name) + '\n' + domain;
}

// The TXT records as strings, for the path and the token.
std::vector<std::string> txt_strings(AvahiStringList *txt)
{
    std::vector<std::string> strings;
    for (AvahiStringList *entry = txt; entry; entry = avahi_string_list_get_next(entry))
        strings.emplace_back(reinterpret_cast<const char *>(avahi_string_list_get_text(entry)),
                             avahi_string_list_get_size(entry));
    return strings;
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
            avahi_service_resolver_new(browse.client.get(), p.interface, p.protocol, p.name.c_str(),
                                       p.type.c_str(), p.domain.c_str(), AVAHI_PROTO_UNSPEC,
                                       static_cast<AvahiLookupFlags>(0), on_resolved, &browse));
        if (!resolver)
            return;
        browse.resolvers.emplace_back(std::move(resolver), std::move(p));
        browse.queue.pop_front();
    }
}

void on_txt(AvahiRecordBrowser *, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
            const char *, uint16_t, uint16_t, const void *rdata, size_t size,
            AvahiLookupResultFlags, void *userdata)
{
    auto &watch = *static_cast<TxtWatch *>(userdata);
    Browse &browse = *watch.browse;
    auto it = browse.instances.find(watch.key);
    // A record withdrawn is the old one of a change, or the instance going: its service
    // browser says so.
    if (event != AVAHI_BROWSER_NEW || it == browse.instances.end())
        return;
    Device &device = it->second.device;
    std::vector<std::string> strings =
        txt_wire_strings(static_cast<const unsigned char *>(rdata), size);
    std::string token = txt_token(strings);
    if (watch_event(true, true, device.token, token) != WatchEvent::changed)
        return;
    device.token = token;
    device.path = txt_endpoint_path(strings);
    browse.hooks.changed(browse.hooks.context, device);
}

// A watch follows the instance's TXT records from now on, a browser of its own for each;
// the daemon's cache answers the ones it has at once, and tells of each new one.
void watch_txt(Browse &browse, const std::string &key, Instance &instance, const char *type,
               const char *domain)
{
    if (!browse.watching || instance.txt || browse.txt_watches >= max_txt_watches)
        return;
    char full[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(full, sizeof full, instance.device.name.c_str(), type, domain) < 0)
        return;
    auto watch = std::make_unique<TxtWatch>();
    watch->browse = &browse;
    watch->key = key;
    watch->browser.reset(avahi_record_browser_new(
        browse.client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, full, AVAHI_DNS_CLASS_IN,
        AVAHI_DNS_TYPE_TXT, static_cast<AvahiLookupFlags>(0), on_txt, watch.get()));
    if (!watch->browser)
        return;
    instance.txt = std::move(watch);
    browse.txt_watches++;
}

// Hands the instance on once none of its sightings waits and one of them resolved it; one
// left unresolved waits for another sighting, or the browse's end.
void hand_on_if_done(Browse &browse, Instance &instance, const std::string &key, const char *type,
                     const char *domain)
{
    if (instance.handed || instance.pending > 0 || !instance.device.resolved)
        return;
    instance.handed = true;
    browse.hooks.ready(browse.hooks.context, instance.device);
    watch_txt(browse, key, instance, type, domain);
}

// Drops r once its callback is done with it, and queues its sighting again when it failed.
void forget_resolver(Browse &browse, AvahiServiceResolver *r, bool failed)
{
    auto it = std::find_if(browse.resolvers.begin(), browse.resolvers.end(),
                           [r](const auto &p) { return p.first.get() == r; });
    if (it == browse.resolvers.end())
        return;
    Pending pending = std::move(it->second);
    browse.resolvers.erase(it);
    auto instance =
        browse.instances.find(instance_key(pending.name.c_str(), pending.domain.c_str()));
    if (failed && ++pending.tries < resolve_tries) {
        browse.queue.push_back(std::move(pending));
    } else if (instance != browse.instances.end()) {
        instance->second.pending--;
        hand_on_if_done(browse, instance->second, instance->first, pending.type.c_str(),
                        pending.domain.c_str());
    }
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
        std::vector<std::string> strings = txt_strings(txt);
        device.path = txt_endpoint_path(strings);
        device.token = txt_token(strings);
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
        browse.failure = avahi_strerror(avahi_client_errno(browse.client.get()));
        return;
    }
    if (event == AVAHI_BROWSER_ALL_FOR_NOW)
        browse.all_for_now = true;
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
        return;
    std::string key = instance_key(name, domain);
    if (event == AVAHI_BROWSER_REMOVE) {
        auto it = browse.instances.find(key);
        if (it == browse.instances.end())
            return;
        Instance &instance = it->second;
        instance.seen.erase({interface, protocol});
        if (instance.seen.empty()) {
            if (instance.handed)
                browse.hooks.withdrawn(browse.hooks.context, instance.device);
            if (instance.txt)
                browse.txt_watches--;
            browse.instances.erase(it);
            browse.progress->found--;
            // Its resolutions go too: one finishing later would count against the instance
            // if it is announced again.
            auto its = [&key](const Pending &p) {
                return instance_key(p.name.c_str(), p.domain.c_str()) == key;
            };
            std::erase_if(browse.queue, its);
            std::erase_if(browse.resolvers, [&its](const auto &r) { return its(r.second); });
            start_resolvers(browse);
        }
        return;
    }
    Instance &instance = browse.instances[key];
    if (instance.seen.empty()) {
        instance.device.name = name;
        instance.device.domain = domain;
        browse.progress->found++;
        show_progress(*browse.progress);
    }
    instance.seen.insert({interface, protocol});
    instance.pending++;
    browse.queue.push_back({interface, protocol, name, type, domain});
    start_resolvers(browse);
}

// Avahi can call this from within avahi_client_new, before browse.client is set, so the error is
// read from the client argument.
void on_client_state(AvahiClient *client, AvahiClientState state, void *userdata)
{
    if (state == AVAHI_CLIENT_FAILURE)
        static_cast<Browse *>(userdata)->failure = avahi_strerror(avahi_client_errno(client));
}

} // namespace

bool start_browse(Browse &browse, AvahiSimplePoll *poll, std::string &message)
{
    int error = 0;
    browse.client.reset(avahi_client_new(avahi_simple_poll_get(poll),
                                         static_cast<AvahiClientFlags>(0), on_client_state, &browse,
                                         &error));
    if (!browse.client) {
        message = std::string("cannot reach the Avahi daemon: ") + avahi_strerror(error);
        return false;
    }
    browse.browser.reset(avahi_service_browser_new(
        browse.client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, discover_service_type, nullptr,
        static_cast<AvahiLookupFlags>(0), on_browsed, &browse));
    if (!browse.browser) {
        message = std::string("cannot browse: ") +
                  avahi_strerror(avahi_client_errno(browse.client.get()));
        return false;
    }
    return true;
}

bool browse_settled(Browse &browse, double grace_seconds)
{
    auto now = clock_type::now();
    if (!browse.all_for_now || !browse.queue.empty() || !browse.resolvers.empty()) {
        browse.quiet_since = clock_type::time_point::max();
        return false;
    }
    if (browse.quiet_since == clock_type::time_point::max())
        browse.quiet_since = now;
    return now - browse.quiet_since >= std::chrono::duration<double>(grace_seconds);
}

clock_type::time_point browse_settles_at(const Browse &browse, double grace_seconds)
{
    if (browse.quiet_since == clock_type::time_point::max())
        return browse.quiet_since;
    return browse.quiet_since + std::chrono::duration_cast<clock_type::duration>(
                                    std::chrono::duration<double>(grace_seconds));
}

void stop_browse(Browse &browse)
{
    browse.resolvers.clear();
    browse.queue.clear();
    browse.browser.reset();
    for (auto &[key, instance] : browse.instances) {
        if (!instance.handed) {
            instance.handed = true;
            browse.hooks.ready(browse.hooks.context, instance.device);
        }
    }
}

void take_devices(Browse &browse, std::vector<Device> &devices)
{
    for (auto &[key, instance] : browse.instances)
        devices.push_back(std::move(instance.device));
    browse.instances.clear();
}
