// The two method handlers (methods.cpp, methods_dbus.cpp). Each takes the request over,
// writes the reply and returns the exit status.
#pragma once

#include "tessarin.h"

// getSupportedVersions, answered from our own constants.
int get_supported_versions(ApiRequestPtr request);
// getApiList, answered from one GetApiList call to the registry.
int call_sd_bus_method(ApiRequestPtr request);
