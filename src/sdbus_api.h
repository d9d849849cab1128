// sd-bus as the getApiList handler uses it: a table of the entry points, owning
// wrappers for its handles, and the reader of GetApiList answers. The wrappers are those
// of common/sd_handles.h, releasing through the table instead of a linked libsystemd;
// fill them with out_ptr (handles.h).
#pragma once

#include <memory>

#include <systemd/sd-bus.h>

struct ApiListText;

// The sd-bus calls the handler makes. The shipped CGI loads libsystemd only when a
// request needs the bus; tests link other tables to inject faults.
struct SdBusApi {
    decltype(&sd_bus_open_system) open_system;
    decltype(&sd_bus_message_new_method_call) message_new_method_call;
    decltype(&sd_bus_message_append_basic) message_append_basic;
    decltype(&sd_bus_call) call;
    decltype(&sd_bus_message_enter_container) message_enter_container;
    decltype(&sd_bus_message_read_basic) message_read_basic;
    decltype(&sd_bus_message_exit_container) message_exit_container;
    decltype(&sd_bus_error_set_errno) error_set_errno;
    decltype(&sd_bus_error_free) error_free;
    decltype(&sd_bus_message_unref) message_unref;
    decltype(&sd_bus_flush_close_unref) flush_close_unref;
};

// The table, or nullptr when libsystemd cannot be had; *why then says why.
const SdBusApi *sd_bus_api(const char **why);

struct BusDeleter {
    const SdBusApi *api;
    void operator()(sd_bus *bus) const { (void)api->flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct BusMessageDeleter {
    const SdBusApi *api;
    void operator()(sd_bus_message *m) const { (void)api->message_unref(m); }
};
using BusMessagePtr = std::unique_ptr<sd_bus_message, BusMessageDeleter>;

// An sd_bus_error that frees what it holds when it goes out of scope; calls take &x.error.
struct BusError {
    const SdBusApi *api;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    explicit BusError(const SdBusApi *a) : api(a) {}
    BusError(const BusError &) = delete;
    BusError &operator=(const BusError &) = delete;
    ~BusError() { api->error_free(&error); }
};

// Appends one JSON object to list (api_list.h) for each dictionary of every leading aa{ss}
// argument of reply. Returns 0, or -1 after logging a failure to read or leave a container.
int read_api_list(const SdBusApi *api, sd_bus_message *reply, ApiListText *list);
