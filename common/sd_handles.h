// Owning wrappers for sd-bus and sd-event handles, for the programs that link libsystemd: the
// registry, the publisher, the test service and the load clients. The CGI, which loads
// libsystemd only on the path that needs it, has the same wrappers releasing through its table
// of entry points (src/sdbus_api.h). Fill them with out_ptr (handles.h).
#pragma once

#include <memory>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "handles.h"

struct SdBusDeleter {
    void operator()(sd_bus *bus) const { (void)sd_bus_flush_close_unref(bus); }
};
// A bus connection; pending messages are flushed before it closes.
using SdBusPtr = std::unique_ptr<sd_bus, SdBusDeleter>;

struct SdBusMessageDeleter {
    void operator()(sd_bus_message *m) const { (void)sd_bus_message_unref(m); }
};
using SdBusMessagePtr = std::unique_ptr<sd_bus_message, SdBusMessageDeleter>;

struct SdBusSlotDeleter {
    void operator()(sd_bus_slot *s) const { (void)sd_bus_slot_unref(s); }
};
// A registration on a bus (object, match, ...); released, it ends the registration.
using SdBusSlotPtr = std::unique_ptr<sd_bus_slot, SdBusSlotDeleter>;

struct SdEventDeleter {
    void operator()(sd_event *e) const { (void)sd_event_unref(e); }
};
using SdEventPtr = std::unique_ptr<sd_event, SdEventDeleter>;

struct SdEventSourceDeleter {
    void operator()(sd_event_source *s) const { (void)sd_event_source_disable_unref(s); }
};
// An event source that stops firing when released.
using SdEventSourcePtr = std::unique_ptr<sd_event_source, SdEventSourceDeleter>;

// An sd_bus_error that frees what it holds when it goes out of scope; calls take &x.error.
struct SdBusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    SdBusError() = default;
    SdBusError(const SdBusError &) = delete;
    SdBusError &operator=(const SdBusError &) = delete;
    ~SdBusError() { sd_bus_error_free(&error); }
};
