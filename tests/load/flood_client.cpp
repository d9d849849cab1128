// tessarin-flood: what one local user can do to the registry, over the system bus
// (DBUS_SYSTEM_BUS_ADDRESS), and an ordinary caller's view meanwhile.
//   get CONNECTIONS INFLIGHT SECONDS [ID_BYTES]
//       every connection keeps INFLIGHT GetApiList(id, "") calls in flight, id "" or ID_BYTES
//       bytes long; prints one JSON line of what came back
//   register CONNECTIONS APIS SECONDS
//       every connection registers APIS APIs and withdraws them, in turn, as fast as it is
//       answered; prints one JSON line
//   probe SECONDS APIS [ID]
//       one call at a time, GetApiList(ID, ""), ID "" by default, each answer checked to hold
//       APIS APIs; prints
//       one JSON line of the latencies
// A connection the bus refuses is not retried: the JSON line says how many were opened.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "api_entries.h"
#include "handles.h"
#include "registry_names.h"
#include "sd_handles.h"

namespace
{

// Uses the monotonic clock, so that setting the system time during a run changes neither its
// length nor the latencies.
double now_seconds()
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Declared ahead because Connection points to its Flood while Flood holds the connections by
// value.
struct Flood;

// Its address is the userdata of pending calls, so a Connection must not move once sending has
// begun.
struct Connection {
    Flood *flood = nullptr;
    SdBusPtr bus;
    int index = 0;
    // What the next registration message carries: false means the full list, true an empty one
    // that withdraws it.
    bool registered = false;
};

// The counters are shared by the connections without locking, because one event loop on one thread
// runs the callbacks. At any time between callbacks, sent equals answers plus the counted errors
// plus in_flight.
struct Flood {
    // Borrowed: flood() owns the loop and declares it before this struct, so it outlives it.
    sd_event *event = nullptr;
    // On the scale of now_seconds(). Replies arriving later are still counted but start no new
    // call.
    double until = 0;
    std::string id;
    // Also selects the mode: above 0 send_next() registers, at 0 it calls GetApiList.
    int apis = 0;
    std::vector<Connection> connections;
    long sent = 0;
    long answers = 0;
    std::map<std::string, long> errors;
    long send_failures = 0;
    // Whatever remains here when the loop ends is printed as "unanswered".
    long in_flight = 0;
};

// Declared ahead because on_reply() and send_next() refer to each other.
int send_next(Connection *c);

int on_reply(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    Connection *c = static_cast<Connection *>(userdata);
    Flood *flood = c->flood;
    // Must come before the check for zero below, and before send_next() counts the replacement
    // call.
    flood->in_flight--;
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    if (error)
        flood->errors[std::string(error->name ? error->name : "?") + ": " +
                      std::string(error->message ? error->message : "").substr(0, 40)]++;
    else
        flood->answers++;
    // Each reply sends its own successor, which keeps the number in flight steady without a timer.
    // After the end time the last reply owed stops the loop early.
    if (now_seconds() < flood->until)
        (void)send_next(c);
    else if (flood->in_flight == 0)
        (void)sd_event_exit(flood->event, 0);
    return 0;
}

// With apis at 0 this writes an empty array, which is how a withdrawal is sent.
int append_entries(sd_bus_message *call, int connection, int apis)
{
    int r = sd_bus_message_open_container(call, 'a', "a{ss}");
    for (int a = 0; r >= 0 && a < apis; a++) {
        char id[64];
        (void)snprintf(id, sizeof id, "flood-%03d-%03d", connection, a);
        // The 5 tells sd-bus how many key and value pairs follow, so it must change with them.
        // Connection 2 and API 7 give the id "flood-002-007", so ids do not clash between
        // connections.
        r = sd_bus_message_append(call, "a{ss}", 5, entry_key_id, id, entry_key_version, "1.0",
                                  entry_key_name, "Flooding API", entry_key_status, "released",
                                  entry_key_doc_link, "https://docs.korvel.example/flood");
    }
    return r >= 0 ? sd_bus_message_close_container(call) : r;
}

int send_next(Connection *c)
{
    Flood *flood = c->flood;
    SdBusMessagePtr call;
    int r;
    if (flood->apis > 0) {
        r = sd_bus_message_new_method_call(c->bus.get(), out_ptr(call), TESSARIN_BUS_NAME,
                                           TESSARIN_OBJECT_PATH, TESSARIN_REGISTRATION_INTERFACE,
                                           TESSARIN_REGISTER);
        if (r >= 0)
            r = append_entries(call.get(), c->index, c->registered ? 0 : flood->apis);
        // Flipped only after the line above has read it. With 3 APIs, successive messages carry 3,
        // 0, 3 and 0 entries.
        c->registered = !c->registered;
    } else {
        r = sd_bus_message_new_method_call(c->bus.get(), out_ptr(call), TESSARIN_BUS_NAME,
                                           TESSARIN_OBJECT_PATH, TESSARIN_INTERFACE,
                                           TESSARIN_GET_API_LIST);
        if (r >= 0)
            r = sd_bus_message_append(call.get(), TESSARIN_GET_API_LIST_IN, flood->id.c_str(), "");
    }
    if (r >= 0)
        r = sd_bus_call_async(c->bus.get(), nullptr, call.get(), on_reply, c, 0);
    if (r < 0) {
        // No reply will come for this call, so it is left out of sent and in_flight; counting it
        // would keep in_flight from reaching zero.
        flood->send_failures++;
        return r;
    }
    flood->sent++;
    flood->in_flight++;
    return 0;
}

// Fires one second after the sending period, for the case where some replies never come and
// on_reply() cannot end the loop.
int on_deadline(sd_event_source *, uint64_t, void *userdata)
{
    Flood *flood = static_cast<Flood *>(userdata);
    // Answers still owed after a grace second are not waited for.
    return sd_event_exit(flood->event, 0);
}

int flood(int connections, int in_flight, double seconds, long id_bytes, int apis)
{
    SdEventPtr event;
    int r = sd_event_new(out_ptr(event));
    if (r < 0)
        return 1;
    Flood f;
    f.event = event.get();
    f.id.assign(static_cast<size_t>(id_bytes), 'x');
    f.apis = apis;
    // Sized once, before any address is taken; growing the vector later would leave the callbacks
    // with dangling pointers.
    f.connections.resize(static_cast<size_t>(connections));
    int opened = 0;
    for (Connection &c : f.connections) {
        c.flood = &f;
        c.index = opened;
        r = sd_bus_open_system(out_ptr(c.bus));
        if (r >= 0)
            r = sd_bus_attach_event(c.bus.get(), event.get(), 0);
        if (r < 0) {
            (void)fprintf(stderr, "connection %d: %s\n", opened, strerror(-r));
            // Drops a bus that opened but could not be attached, so the closing loop skips it.
            // Stopping here also keeps the usable connections at indexes 0 to opened - 1.
            c.bus.reset();
            break;
        }
        opened++;
    }
    // Taken after the connections are open, so that connecting does not eat into the sending time.
    f.until = now_seconds() + seconds;
    // Primes the run with in_flight calls per connection; from here on replies drive the sending.
    for (int i = 0; i < opened; i++)
        for (int k = 0; k < in_flight; k++)
            (void)send_next(&f.connections[static_cast<size_t>(i)]);
    SdEventSourcePtr deadline;
    // In microseconds and with the grace second added: a run of 10 seconds gives 11000000.
    r = sd_event_add_time_relative(event.get(), out_ptr(deadline), CLOCK_MONOTONIC,
                                   static_cast<uint64_t>((seconds + 1) * 1e6), 0, on_deadline, &f);
    // With nothing in flight no reply could end the loop, so it is skipped rather than left idle
    // until the deadline.
    if (r >= 0 && f.in_flight > 0)
        r = sd_event_loop(event.get());
    (void)printf("{\"connections\": %d, \"sent\": %ld, \"answers\": %ld, \"unanswered\": %ld, "
                 "\"send_failures\": %ld, \"errors\": {",
                 opened, f.sent, f.answers, f.in_flight, f.send_failures);
    const char *comma = "";
    for (const auto &[name, count] : f.errors) {
        (void)printf("%s\"%s\": %ld", comma, name.c_str(), count);
        comma = ", ";
    }
    (void)printf("}}\n");
    // Closing 200 connections with answers queued would flush them first.
    for (Connection &c : f.connections)
        if (c.bus)
            (void)sd_bus_close_unref(c.bus.release());
    return r < 0 ? 1 : 0;
}

// Counts the dictionaries of an aa{ss} answer; -1 when it is not one.
long count_apis(sd_bus_message *reply)
{
    // An empty list can still be entered and counts as 0, which keeps it apart from the -1 of a
    // wrong type.
    if (sd_bus_message_enter_container(reply, 'a', "a{ss}") <= 0)
        return -1;
    long n = 0;
    int r;
    while ((r = sd_bus_message_skip(reply, "a{ss}")) > 0)
        n++;
    return r < 0 ? -1 : n;
}

int probe(double seconds, long apis, const char *id)
{
    SdBusPtr bus;
    if (sd_bus_open_system(out_ptr(bus)) < 0) {
        (void)puts("{\"error\": \"cannot connect\"}");
        return 1;
    }
    std::vector<double> times;
    std::map<std::string, long> failures;
    const double until = now_seconds() + seconds;
    // Checked only between calls, so a call begun just before the end still runs to completion.
    while (now_seconds() < until) {
        SdBusError error;
        SdBusMessagePtr reply;
        const double start = now_seconds();
        int r = sd_bus_call_method(bus.get(), TESSARIN_BUS_NAME, TESSARIN_OBJECT_PATH,
                                   TESSARIN_INTERFACE, TESSARIN_GET_API_LIST, &error.error,
                                   out_ptr(reply), TESSARIN_GET_API_LIST_IN, id, "");
        // Recorded before the result is looked at: failed calls count towards the latencies, and
        // the time spent counting APIs does not.
        times.push_back((now_seconds() - start) * 1000);
        if (r < 0)
            failures[std::string(error.error.name ? error.error.name : strerror(-r)) + ": " +
                     std::string(error.error.message ? error.error.message : "").substr(0, 60)]++;
        else if (count_apis(reply.get()) != apis)
            failures["wrong number of APIs"]++;
    }
    std::sort(times.begin(), times.end());
    // Needs times sorted. The index is q * (size - 1), rounded down: of 200 calls, p50 takes index
    // 99, p99 index 197 and the maximum index 199. The empty case is handled first because size()
    // - 1 would wrap around.
    auto at = [&times](double q) {
        return times.empty()
                   ? 0.0
                   : times[static_cast<size_t>(q * static_cast<double>(times.size() - 1))];
    };
    (void)printf("{\"calls\": %zu, \"p50_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f, "
                 "\"failures\": {",
                 times.size(), at(0.5), at(0.99), at(1.0));
    const char *comma = "";
    for (const auto &[name, count] : failures) {
        (void)printf("%s\"%s\": %ld", comma, name.c_str(), count);
        comma = ", ";
    }
    (void)printf("}}\n");
    // Failed calls do not change the exit status; they are reported in the JSON line.
    return 0;
}

int usage()
{
    (void)fputs("Usage: tessarin-flood get CONNECTIONS INFLIGHT SECONDS [ID_BYTES]\n"
                "       tessarin-flood register CONNECTIONS APIS SECONDS\n"
                "       tessarin-flood probe SECONDS APIS [ID]\n",
                stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::string mode = argv[1];
    if (mode == "get" && (argc == 5 || argc == 6))
        return flood(atoi(argv[2]), atoi(argv[3]), atof(argv[4]), argc == 6 ? atol(argv[5]) : 0, 0);
    // One call in flight per connection makes a withdrawal wait for the answer to its
    // registration. An APIS of 0 is refused because flood() would take it for the get mode.
    if (mode == "register" && argc == 5 && atoi(argv[3]) > 0)
        return flood(atoi(argv[2]), 1, atof(argv[4]), 0, atoi(argv[3]));
    if (mode == "probe" && (argc == 4 || argc == 5))
        return probe(atof(argv[2]), atol(argv[3]), argc == 5 ? argv[4] : "");
    return usage();
}
