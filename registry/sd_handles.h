// Owning wrappers for the sd-bus and sd-event handles of the registry service.
#pragma once

#include <memory>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

struct SdBusDeleter {
    void operator()(sd_bus *bus) const { (void)sd_bus_flush_close_unref(bus); }
};
// A bus connection; pending messages are flushed before it closes.
using SdBusPtr = std::unique_ptr<sd_bus, SdBusDeleter>;

struct SdBusMessageDeleter {
    void operator()(sd_bus_message *m) const { (void)sd_bus_message_unref(m); }
};
using SdBusMessagePtr = std::unique_ptr<sd_bus_message, SdBusMessageDeleter>;

struct SdEventDeleter {
    void operator()(sd_event *e) const { (void)sd_event_unref(e); }
};
using SdEventPtr = std::unique_ptr<sd_event, SdEventDeleter>;

struct SdEventSourceDeleter {
    void operator()(sd_event_source *s) const { (void)sd_event_source_disable_unref(s); }
};
// An event source that stops firing when released.
using SdEventSourcePtr = std::unique_ptr<sd_event_source, SdEventSourceDeleter>;
