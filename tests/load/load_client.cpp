// tessarin-load-client: calls GetApiList on the system bus (DBUS_SYSTEM_BUS_ADDRESS) CALLS
// times over one connection, cycling through a few selections, and checks each answer's type
// and number of APIs. Prints the calls made and the time they took; exits 1 on the first
// failed or malformed answer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>

#include <systemd/sd-bus.h>

#include "handles.h"
#include "registry_names.h"
#include "sd_handles.h"

namespace
{

// What one call asks for, and how many APIs it must answer (-1: any number).
struct Selection {
    const char *id;
    const char *version;
    long expected;
};

// Counts the dictionaries of an aa{ss} answer; -1 when it is not one.
long count_apis(sd_bus_message *reply)
{
    int r = sd_bus_message_enter_container(reply, 'a', "a{ss}");
    if (r <= 0)
        return -1;
    long n = 0;
    while ((r = sd_bus_message_skip(reply, "a{ss}")) > 0)
        n++;
    if (r < 0 || sd_bus_message_exit_container(reply) < 0)
        return -1;
    return n;
}

int call_once(sd_bus *bus, const Selection &selection)
{
    SdBusError error;
    SdBusMessagePtr reply;
    int r = sd_bus_call_method(bus, TESSARIN_BUS_NAME, TESSARIN_OBJECT_PATH, TESSARIN_INTERFACE,
                               TESSARIN_GET_API_LIST, &error.error, out_ptr(reply),
                               TESSARIN_GET_API_LIST_IN, selection.id, selection.version);
    if (r < 0) {
        (void)fprintf(stderr, "GetApiList(%s, %s) failed: %s\n", selection.id, selection.version,
                      error.error.message ? error.error.message : strerror(-r));
        return -1;
    }
    long n = count_apis(reply.get());
    if (n < 0 || (selection.expected >= 0 && n != selection.expected)) {
        (void)fprintf(stderr, "GetApiList(%s, %s) answered %ld APIs, expected %ld\n", selection.id,
                      selection.version, n, selection.expected);
        return -1;
    }
    return 0;
}

double seconds_since(const struct timespec &start)
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    char *end = nullptr;
    long calls = argc > 1 ? strtol(argv[1], &end, 10) : -1;
    long all = argc > 2 ? strtol(argv[2], nullptr, 10) : -1;
    if (argc < 2 || argc > 3 || *end != '\0' || calls < 0) {
        (void)fputs("Usage: tessarin-load-client CALLS [APIS]\n"
                    "  APIS: the number of APIs the registry lists, checked on every full list\n",
                    stderr);
        return 2;
    }
    const Selection selections[] = {
        {"*", "", all},
        {"", "", all},
        {"light-*", "2", -1},
        {"no-such-api", "", 0},
        {"?ight-control", "1.4", -1},
    };
    SdBusPtr bus;
    int r = sd_bus_open_system(out_ptr(bus));
    if (r < 0) {
        (void)fprintf(stderr, "cannot connect to the system bus: %s\n", strerror(-r));
        return 1;
    }
    struct timespec start;
    (void)clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < calls; i++) {
        if (call_once(bus.get(), selections[i % std::size(selections)]) < 0)
            return 1;
    }
    (void)printf("%ld calls in %.3f s\n", calls, seconds_since(start));
    return 0;
}
