// The sd-bus table bound at link time, for programs that link libsystemd anyway.
#include "sdbus_api.h"

namespace
{

constexpr SdBusApi linked_api = {
    sd_bus_open_system,
    sd_bus_message_new_method_call,
    sd_bus_message_append_basic,
    sd_bus_call,
    sd_bus_message_enter_container,
    sd_bus_message_read_basic,
    sd_bus_message_exit_container,
    sd_bus_error_set_errno,
    sd_bus_error_free,
    sd_bus_message_unref,
    sd_bus_flush_close_unref,
};

} // namespace

const SdBusApi *sd_bus_api(const char **why)
{
    (void)why;
    return &linked_api;
}
