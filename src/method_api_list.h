// The getApiList handler (method_api_list.cpp). It takes the request over, writes the reply
// and returns the exit status.
#pragma once

#include "records.h"

// getApiList, answered from one GetApiList call to the registry.
int call_sd_bus_method(ApiRequestPtr request);
