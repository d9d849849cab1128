// The getSupportedVersions handler (method_supported_versions.cpp). It takes the request
// over, writes the reply and returns the exit status.
#pragma once

#include "records.h"

// getSupportedVersions, answered from our own constants.
int get_supported_versions(ApiRequestPtr request);
