// tessarin-test-listener: subscribes to the registry's ApiListChanged on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS), prints "ready" once subscribed, then "ApiListChanged SERIAL" for
// each signal, until it is killed. The tests read its lines to see which signals came.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "registry_names.h"
#include "sd_handles.h"

namespace
{

int on_changed(sd_bus_message *signal, void *, sd_bus_error *)
{
    uint64_t serial = 0;
    if (sd_bus_message_read(signal, TESSARIN_API_LIST_CHANGED_OUT, &serial) < 0)
        (void)printf("%s unreadable\n", TESSARIN_API_LIST_CHANGED);
    else
        (void)printf("%s %llu\n", TESSARIN_API_LIST_CHANGED,
                     static_cast<unsigned long long>(serial));
    (void)fflush(stdout);
    return 0;
}

} // namespace

int main()
{
    SdBusPtr bus;
    int r = sd_bus_open_system(out_ptr(bus));
    if (r >= 0)
        r = sd_bus_match_signal(bus.get(), nullptr, TESSARIN_BUS_NAME, TESSARIN_OBJECT_PATH,
                                TESSARIN_INTERFACE, TESSARIN_API_LIST_CHANGED, on_changed, nullptr);
    if (r < 0) {
        (void)fprintf(stderr, "tessarin-test-listener: %s\n", strerror(-r));
        return 1;
    }
    (void)puts("ready");
    (void)fflush(stdout);
    for (;;) {
        r = sd_bus_process(bus.get(), nullptr);
        if (r == 0)
            r = sd_bus_wait(bus.get(), UINT64_MAX);
        if (r < 0) {
            (void)fprintf(stderr, "tessarin-test-listener: %s\n", strerror(-r));
            return 1;
        }
    }
}
