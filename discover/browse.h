// The state of one browse for the service type, for the run's loop (run.cpp) to drive: the
// instances seen, the sightings waiting to be resolved and the resolvers at work. It hands
// each instance on once its sightings are resolved, and says so when it drops one withdrawn.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "discover.h"

// Where an instance was seen: interface and protocol.
using Sighting = std::tuple<AvahiIfIndex, AvahiProtocol>;

struct Browse;

// A watch's browser of an instance's TXT records, and what it tells.
struct TxtWatch {
    Browse *browse = nullptr;
    std::string key; // the instance's
    AvahiRecordBrowserPtr browser;
};

struct Instance {
    std::set<Sighting> seen;
    Device device;
    int pending = 0;               // its sightings queued or being resolved
    bool handed = false;           // given to BrowseHooks::ready
    std::unique_ptr<TxtWatch> txt; // a watch's, once handed
};

// A sighting to resolve.
struct Pending {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    std::string name, type, domain;
    int tries = 0;
};

// What a browse tells its user. ready: the instance's sightings are resolved (or browsing
// ended), the device may be asked; withdrawn: a device given to ready is gone from the
// network while browsing, and is dropped; changed (a watch's, may be null): a device given
// to ready announces another token now. None may call back into the browse.
struct BrowseHooks {
    void *context = nullptr;
    void (*ready)(void *context, Device &device) = nullptr;
    void (*withdrawn)(void *context, Device &device) = nullptr;
    void (*changed)(void *context, Device &device) = nullptr;
};

// Instances whose TXT a watch follows at most: with the browser and the resolvers, under the
// daemon's 1 024 objects per client. Those past it are watched for coming and going only.
inline constexpr size_t max_txt_watches = 900;

struct Browse {
    BrowseHooks hooks;
    Progress *progress = nullptr;
    bool watching = false; // follow each handed instance's TXT for a changed token
    size_t txt_watches = 0;
    // The client goes last: its browser and resolvers before it.
    AvahiClientPtr client;
    AvahiServiceBrowserPtr browser;
    std::map<std::string, Instance> instances; // by name and domain
    std::deque<Pending> queue;
    // Each resolver with what it resolves, for a retry.
    std::vector<std::pair<AvahiServiceResolverPtr, Pending>> resolvers;
    bool all_for_now = false;
    std::string failure;
    clock_type::time_point quiet_since = clock_type::time_point::max();
};

// Connects to the Avahi daemon through poll and starts browsing; false with message when the
// daemon cannot be reached.
bool start_browse(Browse &browse, AvahiSimplePoll *poll, std::string &message);
// Whether browsing is done: the daemon's first answers are in, nothing waits to be resolved,
// and grace_seconds since then are over.
bool browse_settled(Browse &browse, double grace_seconds);
// When browsing will be done if nothing more turns up: the end of the grace once nothing
// waits to be resolved; time_point::max() before.
clock_type::time_point browse_settles_at(const Browse &browse, double grace_seconds);
// Ends browsing: its resolvers and browser go, and every instance not yet handed on is, as
// it stands, resolved or not.
void stop_browse(Browse &browse);
// Moves every instance's device into devices, in the order of their names.
void take_devices(Browse &browse, std::vector<Device> &devices);
