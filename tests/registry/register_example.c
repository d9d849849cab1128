/* A service that registers its own API with the registry: the README's example, which the
 * tests build and run. The API is listed while the connection lasts. */
#include <stdint.h>
#include <systemd/sd-bus.h>

static int register_api(sd_bus *bus)
{
    return sd_bus_call_method(bus, "com.korvel.Tessarin1", "/com/korvel/Tessarin1",
                              "com.korvel.Tessarin1.Registration", "Register", NULL, NULL, "aa{ss}",
                              1, 5, "id", "example-service", "version", "1.0", "name",
                              "Example service", "status", "released", "docLink", "");
}

/* A registry that restarts has forgotten the API: register it again with the new one. */
static int on_new_owner(sd_bus_message *m, void *bus, sd_bus_error *error)
{
    const char *name, *old_owner, *new_owner;
    (void)error;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 && *new_owner)
        (void)register_api(bus);
    return 0;
}

int main(void)
{
    sd_bus *bus = NULL;
    if (sd_bus_open_system(&bus) < 0 ||
        sd_bus_add_match(bus, NULL,
                         "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                         "arg0='com.korvel.Tessarin1'",
                         on_new_owner, bus) < 0 ||
        register_api(bus) < 0)
        return 1;
    for (;;) { /* the service's own event loop */
        int r = sd_bus_process(bus, NULL);
        if (r == 0)
            r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0)
            return 1;
    }
}
