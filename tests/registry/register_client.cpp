// tessarin-test-register: one connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS) that the
// tests register with, by the line. It prints its unique name as ["name", NAME], then reads
// commands from standard input, each answered with one JSON line, ["ok"] or
// ["error", NAME, MESSAGE]:
//   register JSON   Register with JSON, a list of dictionaries, each a list of [key, value]
//                   pairs, sent as given (in order, twice, missing or foreign keys alike)
//   unregister      Unregister
// The connection, and what it registered, lasts until standard input ends.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <jansson.h>

#include "handles.h"
#include "registry_names.h"
#include "sd_handles.h"

namespace
{

void print(json_t *line)
{
    JsonPtr owned(line);
    CStr text(json_dumps(owned.get(), JSON_COMPACT));
    (void)puts(text ? text.get() : "[\"error\", \"\", \"cannot print\"]");
    (void)fflush(stdout);
}

int append_apis(sd_bus_message *call, json_t *apis)
{
    int r = sd_bus_message_open_container(call, 'a', "a{ss}");
    size_t i, k;
    json_t *api, *pair;
    json_array_foreach(apis, i, api)
    {
        if (r >= 0)
            r = sd_bus_message_open_container(call, 'a', "{ss}");
        json_array_foreach(api, k, pair)
        {
            const char *key = json_string_value(json_array_get(pair, 0));
            const char *value = json_string_value(json_array_get(pair, 1));
            if (r >= 0)
                r = key && value ? sd_bus_message_append(call, "{ss}", key, value) : -EINVAL;
        }
        if (r >= 0)
            r = sd_bus_message_close_container(call);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(call);
    return r;
}

void run_command(sd_bus *bus, const std::string &line)
{
    const bool is_register = line.rfind("register ", 0) == 0;
    if (!is_register && line != "unregister") {
        print(json_pack("[sss]", "error", "", ("unknown command: " + line).c_str()));
        return;
    }
    SdBusMessagePtr call;
    int r = sd_bus_message_new_method_call(bus, out_ptr(call), TESSARIN_BUS_NAME,
                                           TESSARIN_OBJECT_PATH, TESSARIN_REGISTRATION_INTERFACE,
                                           is_register ? TESSARIN_REGISTER : TESSARIN_UNREGISTER);
    if (r >= 0 && is_register) {
        json_error_t error;
        JsonPtr apis(json_loads(line.c_str() + strlen("register "), 0, &error));
        r = apis && json_is_array(apis.get()) ? append_apis(call.get(), apis.get()) : -EINVAL;
    }
    if (r < 0) {
        print(json_pack("[sss]", "error", "", ("cannot build the call: " + line).c_str()));
        return;
    }
    SdBusError error;
    r = sd_bus_call(bus, call.get(), 0, &error.error, nullptr);
    if (r < 0)
        print(json_pack("[sss]", "error", error.error.name ? error.error.name : "",
                        error.error.message ? error.error.message : strerror(-r)));
    else
        print(json_pack("[s]", "ok"));
}

} // namespace

int main()
{
    SdBusPtr bus;
    const char *name = nullptr;
    int r = sd_bus_open_system(out_ptr(bus));
    if (r >= 0)
        r = sd_bus_get_unique_name(bus.get(), &name);
    if (r < 0) {
        (void)fprintf(stderr, "tessarin-test-register: %s\n", strerror(-r));
        return 1;
    }
    print(json_pack("[ss]", "name", name));
    std::string line;
    for (int c; (c = getchar()) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        run_command(bus.get(), line);
        line.clear();
    }
    return 0;
}
