// Owning wrappers for sd-bus handles, and the reader of GetApiList answers.
#pragma once

#include <memory>

#include <jansson.h>
#include <systemd/sd-bus.h>

struct BusDeleter {
    void operator()(sd_bus *bus) const { (void)sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct BusMessageDeleter {
    void operator()(sd_bus_message *m) const { (void)sd_bus_message_unref(m); }
};
using BusMessagePtr = std::unique_ptr<sd_bus_message, BusMessageDeleter>;

// An sd_bus_error that frees what it holds when it goes out of scope.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError &) = delete;
    BusError &operator=(const BusError &) = delete;
    ~BusError() { sd_bus_error_free(&error); }
};

// Appends one JSON object to list for each dictionary of every leading aa{ss} argument
// of reply. Returns 0, or -1 after logging a failure to read or leave a container.
int read_api_list(sd_bus_message *reply, json_t *list);
