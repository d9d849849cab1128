// Owning wrappers for sd-bus and sd-event handles, for the programs that link libsystemd:
// the registry service and the test and load tools. (The CGI calls sd-bus through the table
// of bus.h, whose wrappers release through that table.)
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

struct SdBusSlotDeleter {
    void operator()(sd_bus_slot *s) const { (void)sd_bus_slot_unref(s); }
};
using SdBusSlotPtr = std::unique_ptr<sd_bus_slot, SdBusSlotDeleter>;

struct SdBusErrorDeleter {
    void operator()(sd_bus_error *e) const { sd_bus_error_free(e); }
};
// Frees what a caller's sd_bus_error holds (the structure itself lives on the stack).
using SdBusErrorOwner = std::unique_ptr<sd_bus_error, SdBusErrorDeleter>;

struct SdEventDeleter {
    void operator()(sd_event *e) const { (void)sd_event_unref(e); }
};
using SdEventPtr = std::unique_ptr<sd_event, SdEventDeleter>;

struct SdEventSourceDeleter {
    void operator()(sd_event_source *s) const { (void)sd_event_source_disable_unref(s); }
};
// An event source that stops firing when released.
using SdEventSourcePtr = std::unique_ptr<sd_event_source, SdEventSourceDeleter>;
