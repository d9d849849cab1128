// The sd-bus table of a CGI that cannot load libsystemd: getApiList then answers error
// 8000 without touching a bus, which keeps the fuzz targets free of one.
#include "sdbus_api.h"

const SdBusApi *sd_bus_api(const char **why)
{
    if (why)
        *why = "libsystemd.so.0: not loaded in the fuzz targets";
    return nullptr;
}
