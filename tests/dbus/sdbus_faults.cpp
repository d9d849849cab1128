// A fault-injecting sd-bus table, linked only into the test build tessarin-faults.
// TESSARIN_FAULT=NAME=ERRNO makes one call fail with that (negative) result:
//   open_system, new_method_call, append_id, append_version, call  the call steps
//   call_noreply   sd_bus_call succeeds but hands back no reply message
//   read_key, read_value  the first key or value read of the answer
//   exit_entry, exit_dict, exit_array  the first exit from a container of that depth
// Everything else goes to the real libsystemd.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sdbus_api.h"

namespace
{

struct Fault {
    char name[32];
    int result;
};

Fault fault;
bool fault_read = false;
int append_calls = 0;
int read_calls = 0;
int depth = 0;

// Returns the injected result for name, once, or 0 when that call is not to fail.
int injected(const char *name)
{
    if (!fault_read) {
        fault_read = true;
        const char *setting = getenv("TESSARIN_FAULT");
        const char *eq = setting ? strchr(setting, '=') : nullptr;
        size_t n = eq ? static_cast<size_t>(eq - setting) : (setting ? strlen(setting) : 0);
        if (setting && n < sizeof fault.name) {
            memcpy(fault.name, setting, n);
            fault.name[n] = '\0';
            fault.result = eq ? atoi(eq + 1) : -EIO;
        }
    }
    if (fault.name[0] && strcmp(fault.name, name) == 0) {
        fault.name[0] = '\0';
        return fault.result;
    }
    return 0;
}

int open_system(sd_bus **ret)
{
    int r = injected("open_system");
    return r ? r : sd_bus_open_system(ret);
}

int new_method_call(sd_bus *bus, sd_bus_message **m, const char *destination, const char *path,
                    const char *interface, const char *member)
{
    int r = injected("new_method_call");
    return r ? r : sd_bus_message_new_method_call(bus, m, destination, path, interface, member);
}

int append_basic(sd_bus_message *m, char type, const void *p)
{
    int r = injected(++append_calls == 1 ? "append_id" : "append_version");
    return r ? r : sd_bus_message_append_basic(m, type, p);
}

int call(sd_bus *bus, sd_bus_message *m, uint64_t usec, sd_bus_error *error, sd_bus_message **reply)
{
    int r = injected("call");
    if (r)
        return r;
    if (injected("call_noreply")) {
        *reply = nullptr;
        return 1;
    }
    return sd_bus_call(bus, m, usec, error, reply);
}

int enter_container(sd_bus_message *m, char type, const char *contents)
{
    int r = sd_bus_message_enter_container(m, type, contents);
    if (r > 0)
        depth++;
    return r;
}

int read_basic(sd_bus_message *m, char type, void *p)
{
    int r = injected(++read_calls % 2 == 1 ? "read_key" : "read_value");
    return r ? r : sd_bus_message_read_basic(m, type, p);
}

int exit_container(sd_bus_message *m)
{
    static const char *const names[] = {"", "exit_array", "exit_dict", "exit_entry"};
    int r = depth >= 1 && depth <= 3 ? injected(names[depth]) : 0;
    if (r)
        return r;
    r = sd_bus_message_exit_container(m);
    if (r >= 0)
        depth--;
    return r;
}

const SdBusApi faulty_api = {
    open_system,
    new_method_call,
    append_basic,
    call,
    enter_container,
    read_basic,
    exit_container,
    sd_bus_error_set_errno,
    sd_bus_error_free,
    sd_bus_message_unref,
    sd_bus_flush_close_unref,
};

} // namespace

const SdBusApi *sd_bus_api(const char **why)
{
    (void)why;
    return &faulty_api;
}
