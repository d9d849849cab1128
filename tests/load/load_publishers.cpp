// tessarin-load-publishers: many publishers in one process, each its own connection to the
// system bus (DBUS_SYSTEM_BUS_ADDRESS). Publisher C's APIs are PREFIX-CC-AA, version 1.0.
//   entries CONNECTIONS APIS        prints each publisher's APIs, one JSON list per line
//   hold CONNECTIONS APIS           registers every publisher's APIs, prints "ready", and holds
//                                   them until standard input ends
//   loop CONNECTIONS APIS SECONDS   for SECONDS, each publisher in turn registers its APIs,
//                                   withdraws them (Unregister or an empty Register) or
//                                   vanishes (closes its connection and opens another), at
//                                   random; prints what it did; exits 1 on a failed call
// --prefix=PREFIX (default "published") comes first.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <jansson.h>

#include "api_entries.h"
#include "handles.h"
#include "registry_names.h"
#include "sd_handles.h"

namespace
{

// One API as five owned strings; the calls below borrow their c_str() pointers, so an Entry must
// outlive the json_pack or append that reads it.
struct Entry {
    std::string id, version, name, status, doc_link;
};

// Depends on its arguments alone, so entries mode prints exactly what hold and loop register for
// the same prefix and counts. With prefix "published", publisher 3 and 2 APIs, the ids are
// published-03-00 and published-03-01; 0 APIs give an empty list.
std::vector<Entry> entries_of(const std::string &prefix, int publisher, int apis)
{
    std::vector<Entry> entries;
    for (int a = 0; a < apis; a++) {
        // The two numbers are padded to at least two digits, not cut to two: 7 becomes 07, 123
        // stays 123.
        char id[64];
        (void)snprintf(id, sizeof id, "%s-%02d-%02d", prefix.c_str(), publisher, a);
        entries.push_back({id, "1.0",
                           "Publisher " + std::to_string(publisher) + " API " + std::to_string(a),
                           "released", std::string("https://docs.korvel.example/") + id});
    }
    return entries;
}

// Needs no bus connection. A publisher without APIs still gets its line, [], so line N always
// belongs to publisher N, counted from 0.
int print_entries(const std::string &prefix, int connections, int apis)
{
    for (int c = 0; c < connections; c++) {
        JsonPtr list(json_array());
        for (const Entry &e : entries_of(prefix, c, apis))
            (void)json_array_append_new(
                list.get(),
                json_pack("{ss ss ss ss ss}", entry_key_id, e.id.c_str(), entry_key_version,
                          e.version.c_str(), entry_key_name, e.name.c_str(), entry_key_status,
                          e.status.c_str(), entry_key_doc_link, e.doc_link.c_str()));
        CStr text(json_dumps(list.get(), JSON_COMPACT | JSON_PRESERVE_ORDER));
        if (!text)
            return 1;
        (void)puts(text.get());
    }
    return 0;
}

// Registers entries (none withdraws) on bus; prints why when the call fails.
int call_register(sd_bus *bus, const std::vector<Entry> &entries, bool unregister = false)
{
    SdBusMessagePtr call;
    // r carries the first failure through the steps below: each runs only while r >= 0, so a
    // message that could not be built is never sent.
    int r = sd_bus_message_new_method_call(bus, out_ptr(call), TESSARIN_BUS_NAME,
                                           TESSARIN_OBJECT_PATH, TESSARIN_REGISTRATION_INTERFACE,
                                           unregister ? TESSARIN_UNREGISTER : TESSARIN_REGISTER);
    if (r >= 0 && !unregister)
        r = sd_bus_message_open_container(call.get(), 'a', "a{ss}");
    // With no entries the array is opened and closed around nothing, which sends a Register with
    // an empty list; Unregister skips the body and has no arguments at all.
    for (size_t i = 0; r >= 0 && !unregister && i < entries.size(); i++) {
        const Entry &e = entries[i];
        // The 5 is the number of key and value pairs that follow for this dictionary; it must
        // match the ten strings passed.
        r = sd_bus_message_append(call.get(), "a{ss}", 5, entry_key_id, e.id.c_str(),
                                  entry_key_version, e.version.c_str(), entry_key_name,
                                  e.name.c_str(), entry_key_status, e.status.c_str(),
                                  entry_key_doc_link, e.doc_link.c_str());
    }
    if (r >= 0 && !unregister)
        r = sd_bus_message_close_container(call.get());
    SdBusError error;
    // Blocks until the reply or sd-bus's default timeout (the 0). A failure while building leaves
    // no bus error message, so the print below falls back to strerror.
    if (r >= 0)
        r = sd_bus_call(bus, call.get(), 0, &error.error, nullptr);
    if (r < 0)
        (void)fprintf(stderr, "%s failed: %s\n", unregister ? "Unregister" : "Register",
                      error.error.message ? error.error.message : strerror(-r));
    return r;
}

// Opens a new connection each time rather than sharing one, so each publisher has its own unique
// name on the bus.
int connect(SdBusPtr *bus)
{
    int r = sd_bus_open_system(out_ptr(*bus));
    if (r < 0)
        (void)fprintf(stderr, "cannot connect to the system bus: %s\n", strerror(-r));
    return r;
}

int hold(const std::string &prefix, int connections, int apis)
{
    // Owns the connections until the function returns; dropping one earlier would end its
    // publisher's registration before standard input ends.
    std::vector<SdBusPtr> buses(connections);
    for (int c = 0; c < connections; c++)
        if (connect(&buses[c]) < 0 ||
            call_register(buses[c].get(), entries_of(prefix, c, apis)) < 0)
            return 1;
    (void)puts("ready");
    (void)fflush(stdout);
    // Input bytes are read and dropped; only the end of input matters.
    while (getchar() != EOF) {
    }
    return 0;
}

double seconds_since(const struct timespec &start)
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still add up: from 10.9 s to 12.1 s is 2 - 0.8 =
    // 1.2.
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

int loop(const std::string &prefix, int connections, int apis, double seconds)
{
    std::vector<SdBusPtr> buses(connections);
    std::vector<std::vector<Entry>> entries;
    // Connections and entries are prepared before the clock starts, so the measured time covers
    // only the random actions.
    for (int c = 0; c < connections; c++) {
        entries.push_back(entries_of(prefix, c, apis));
        if (connect(&buses[c]) < 0)
            return 1;
    }
    // The same run every time: a fixed seed.
    uint32_t state = 1;
    long registered = 0, unregistered = 0, emptied = 0, vanished = 0;
    struct timespec start;
    (void)clock_gettime(CLOCK_MONOTONIC, &start);
    // The time is checked between rounds, so a round that has begun is finished for every
    // publisher; with 0 seconds no round runs.
    while (seconds_since(start) < seconds) {
        for (int c = 0; c < connections; c++) {
            // A xorshift generator, which never reaches 0 from a nonzero state. From 1 the three
            // steps give 8193, 8193 and 270369; that modulo 8 is 1, so the first action is a
            // Register.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            int r = 0;
            // Of eight values, four register, one unregisters, one registers an empty list and two
            // reconnect. No publisher's state is tracked, so a Register may repeat a live one and
            // an Unregister may come with nothing registered; both must succeed or the run ends.
            switch (state % 8) {
            case 0:
            case 1:
            case 2:
            case 3:
                r = call_register(buses[c].get(), entries[c]);
                registered++;
                break;
            case 4:
                r = call_register(buses[c].get(), {}, true);
                unregistered++;
                break;
            case 5:
                r = call_register(buses[c].get(), {});
                emptied++;
                break;
            default:
                // The new connection has nothing registered until a later draw picks Register for
                // this publisher.
                r = connect(&buses[c]);
                vanished++;
                break;
            }
            if (r < 0)
                return 1;
        }
    }
    (void)printf("%.1f s: %ld registrations, %ld Unregister, %ld empty registrations, %ld "
                 "connections closed and opened again\n",
                 seconds_since(start), registered, unregistered, emptied, vanished);
    return 0;
}

// Returns 2, so that a wrong command line can be told from the 1 of a failed run.
int usage()
{
    (void)fputs("Usage: tessarin-load-publishers [--prefix=PREFIX] entries|hold CONNECTIONS APIS\n"
                "       tessarin-load-publishers [--prefix=PREFIX] loop CONNECTIONS APIS SECONDS\n",
                stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string prefix = "published";
    int arg = 1;
    // 9 is the length of "--prefix=". Stepping arg past the option lets the counts below work the
    // same with or without it.
    if (arg < argc && strncmp(argv[arg], "--prefix=", 9) == 0)
        prefix = argv[arg++] + 9;
    if (argc - arg < 3)
        return usage();
    const std::string mode = argv[arg];
    const int connections = atoi(argv[arg + 1]);
    const int apis = atoi(argv[arg + 2]);
    // atoi gives 0 for text that is not a number, so such a CONNECTIONS ends here, while 0 APIs is
    // accepted.
    if (connections <= 0 || apis < 0)
        return usage();
    if (mode == "entries" && argc - arg == 3)
        return print_entries(prefix, connections, apis);
    if (mode == "hold" && argc - arg == 3)
        return hold(prefix, connections, apis);
    if (mode == "loop" && argc - arg == 4)
        return loop(prefix, connections, apis, atof(argv[arg + 3]));
    // Reached by an unknown mode and by a known one with the wrong number of arguments, such as
    // loop without SECONDS.
    return usage();
}
