// Building sd-bus messages with no daemon and no peer, for the tests and fuzz targets that
// hand real messages to a reader or ask sd-bus itself whether it would send a value.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "handles.h"
#include "sd_handles.h"

// A bus that has started authenticating on one end of a socket pair whose other end stays
// open and silent: enough to build and seal messages on. bus is empty if it could not start.
struct OfflineBus {
    SdBusPtr bus;
    FdPtr peer;
    OfflineBus();
    ~OfflineBus();
    OfflineBus(const OfflineBus &) = delete;
    OfflineBus &operator=(const OfflineBus &) = delete;
};

// The key and value pairs of one dictionary, in their order; keys may repeat.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A Register call of the dictionaries given, sealed and rewound for reading, in *ret.
// Returns a negative errno-style value when it cannot be built.
int build_register_call(sd_bus *bus, const std::vector<Pairs> &apis, SdBusMessagePtr *ret);
