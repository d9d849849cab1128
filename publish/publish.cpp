// The publisher: descriptor files' APIs registered with the registry for as long as it runs.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <systemd/sd-daemon.h>

#include "daemon.h"
#include "descriptor.h"
#include "log.h"
#include "publish.h"
#include "registration.h"
#include "registry_names.h"
#include "sd_handles.h"

namespace
{

// How long a withdrawal on the way out may take.
constexpr uint64_t withdraw_timeout_usec = 5 * 1000 * 1000;
constexpr uint64_t retry_accuracy_usec = 1000;

// The client's side: what this program registers, and where its registration stands (the
// registry's record of it is a Publisher, table.h).
struct Client {
    std::vector<std::string> paths;
    std::vector<Api> apis;
    sd_bus *bus = nullptr;
    sd_event *event = nullptr;
    SdBusSlotPtr pending; // the last Register call sent
    bool in_flight = false;
    // Refused for now (a conflict, a bound): tried again, after retry_delay_usec, once the
    // registry's table changes.
    bool waiting = false;
    bool changed = false;    // the table changed while the call was in flight
    unsigned refusals = 0;   // such refusals in a row
    SdEventSourcePtr retry;  // the attempt to come, once a change has been seen
    std::string refused_for; // the refusal last logged: a repeated one is not logged again
    bool ready = false;      // systemd has been told
};

uint64_t random_bits()
{
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == sizeof bits)
        return bits;
    struct timespec ts = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return (static_cast<uint64_t>(getpid()) * 0x9e3779b97f4a7c15u) ^
           static_cast<uint64_t>(ts.tv_nsec);
}

// Reads every file; on the first fault prints it and returns false, *apis untouched.
bool load_files(const std::vector<std::string> &paths, std::vector<Api> *apis)
{
    struct Listed {
        Api api;
        size_t file;
    };
    std::vector<Listed> listed;
    for (size_t f = 0; f < paths.size(); f++) {
        std::vector<Api> file_apis;
        std::string reason;
        if (!load_descriptor(paths[f].c_str(), &file_apis, &reason)) {
            log_line(LOG_ERR, "%s: %s", paths[f].c_str(), reason.c_str());
            return false;
        }
        for (Api &api : file_apis)
            listed.push_back({std::move(api), f});
    }
    std::vector<Repeat> repeats;
    const std::vector<size_t> order = api_order(
        listed.size(), [&listed](size_t i) -> const Api & { return listed[i].api; }, &repeats);
    if (!repeats.empty()) {
        const Listed &first = listed[repeats.front().first];
        const Listed &again = listed[repeats.front().again];
        log_line(LOG_ERR, "%s: %s is already listed by %s", paths[again.file].c_str(),
                 api_label(again.api).c_str(), paths[first.file].c_str());
        return false;
    }
    std::vector<Api> all;
    all.reserve(listed.size());
    for (size_t i : order)
        all.push_back(std::move(listed[i].api));
    // No change of the registry's table lifts these bounds: waiting would be for ever.
    Refusal refusal;
    if (!within_call_bounds(all, &refusal)) {
        log_line(LOG_ERR, "cannot register the files' %zu APIs: %s", all.size(),
                 refusal.message.c_str());
        return false;
    }
    *apis = std::move(all);
    return true;
}

bool has_name(const sd_bus_error *error, const char *const *names)
{
    for (; *names; names++)
        if (sd_bus_error_has_name(error, *names))
            return true;
    return false;
}

// Errors that no later attempt can cure: the APIs break the registry's rules, or this user
// may not register.
const char *const lasting_errors[] = {SD_BUS_ERROR_INVALID_ARGS, SD_BUS_ERROR_ACCESS_DENIED,
                                      SD_BUS_ERROR_UNKNOWN_METHOD, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                                      nullptr};
// Refusals that a change in the registry's table can cure.
const char *const passing_errors[] = {TESSARIN_ERROR_CONFLICT, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                      nullptr};

int send_registration(Client *p);

int timer_retry(sd_event_source *, uint64_t, void *userdata)
{
    Client *p = static_cast<Client *>(userdata);
    return send_registration(p) < 0 ? sd_event_exit(p->event, 1) : 0;
}

// Waits before trying again, longer after each refusal, so that a table that changes often
// does not turn every waiting publisher into a refused call per change.
void schedule_retry(Client *p)
{
    if (p->retry)
        return;
    // A fine accuracy: sd-event's default would align every publisher's wake-up again.
    int r = sd_event_add_time_relative(p->event, out_ptr(p->retry), CLOCK_MONOTONIC,
                                       retry_delay_usec(p->refusals, random_bits()),
                                       retry_accuracy_usec, timer_retry, p);
    if (r < 0) {
        log_line(LOG_ERR, "cannot wait to try again: %s", strerror(-r));
        (void)sd_event_exit(p->event, 1);
    }
}

int reply_registered(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    Client *p = static_cast<Client *>(userdata);
    p->in_flight = false;
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    if (!error) {
        p->waiting = false;
        p->refusals = 0;
        p->refused_for.clear();
        log_line(LOG_INFO, "%zu API(s) registered with %s", p->apis.size(),
                 sd_bus_message_get_sender(reply));
        if (!p->ready) {
            (void)sd_notify(0, "READY=1");
            p->ready = true;
        }
        return 0;
    }
    if (has_name(error, lasting_errors)) {
        log_line(LOG_ERR, "the registry refused the APIs: %s: %s", error->name, error->message);
        return sd_event_exit(p->event, 1);
    }
    if (has_name(error, passing_errors)) {
        p->waiting = true;
        if (p->refusals < UINT_MAX)
            p->refusals++;
        if (p->refused_for != error->message) {
            p->refused_for = error->message;
            log_line(LOG_WARNING,
                     "the registry refused the APIs for now: %s; trying again when its "
                     "table changes",
                     error->message);
        }
        if (p->changed)
            schedule_retry(p);
        return 0;
    }
    log_line(LOG_WARNING, "cannot register: %s; trying again when the registry is on the bus",
             error->message);
    return 0;
}

// Sends the APIs, replacing a call still in flight, which went to an earlier registry.
int send_registration(Client *p)
{
    p->retry.reset();
    p->waiting = false;
    p->changed = false;
    SdBusMessagePtr call;
    int r = sd_bus_message_new_method_call(p->bus, out_ptr(call), TESSARIN_BUS_NAME,
                                           TESSARIN_OBJECT_PATH, TESSARIN_REGISTRATION_INTERFACE,
                                           TESSARIN_REGISTER);
    if (r >= 0)
        r = sd_bus_message_open_container(call.get(), 'a', "a{ss}");
    for (size_t i = 0; r >= 0 && i < p->apis.size(); i++)
        r = append_api(call.get(), p->apis[i]);
    if (r >= 0)
        r = sd_bus_message_close_container(call.get());
    if (r >= 0)
        r = sd_bus_call_async(p->bus, out_ptr(p->pending), call.get(), reply_registered, p, 0);
    p->in_flight = r >= 0;
    if (r < 0)
        log_line(LOG_ERR, "cannot send the registration: %s", strerror(-r));
    return r;
}

// A new registry has its APIs from no one: register again.
int bus_signal_owner_changed(sd_bus_message *signal, void *userdata, sd_bus_error *)
{
    Client *p = static_cast<Client *>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0)
        return 0;
    if (new_owner[0] == '\0') {
        log_line(LOG_INFO, "the registry left the bus; registering again when it returns");
        return 0;
    }
    (void)send_registration(p);
    return 0;
}

int bus_signal_table_changed(sd_bus_message *, void *userdata, sd_bus_error *)
{
    Client *p = static_cast<Client *>(userdata);
    if (p->in_flight)
        p->changed = true;
    else if (p->waiting)
        schedule_retry(p);
    return 0;
}

int signal_hangup(sd_event_source *, const struct signalfd_siginfo *, void *userdata)
{
    Client *p = static_cast<Client *>(userdata);
    std::vector<Api> apis;
    if (!load_files(p->paths, &apis)) {
        log_line(LOG_WARNING, "keeping the %zu API(s) registered before", p->apis.size());
        return 0;
    }
    p->apis = std::move(apis);
    (void)send_registration(p);
    return 0;
}

// Withdraws the APIs before leaving, so that they are gone when the program is; a registry
// that is not running is not started for it.
int signal_stop(sd_event_source *source, const struct signalfd_siginfo *info, void *userdata)
{
    Client *p = static_cast<Client *>(userdata);
    p->pending.reset();
    p->retry.reset();
    SdBusMessagePtr call;
    SdBusError error;
    int r = sd_bus_message_new_method_call(p->bus, out_ptr(call), TESSARIN_BUS_NAME,
                                           TESSARIN_OBJECT_PATH, TESSARIN_REGISTRATION_INTERFACE,
                                           TESSARIN_UNREGISTER);
    if (r >= 0)
        r = sd_bus_message_set_auto_start(call.get(), 0);
    if (r >= 0)
        r = sd_bus_call(p->bus, call.get(), withdraw_timeout_usec, &error.error, nullptr);
    if (r < 0 && !sd_bus_error_has_name(&error.error, SD_BUS_ERROR_SERVICE_UNKNOWN))
        log_line(LOG_WARNING, "cannot withdraw the APIs: %s",
                 error.error.message ? error.error.message : strerror(-r));
    return daemon_stopped(source, info);
}

// The registry's arrival and its table's changes are followed before the first registration,
// so that neither goes unseen.
int follow_registry(Client *p)
{
    int r = sd_bus_add_match(p->bus, nullptr,
                             "type='signal',sender='org.freedesktop.DBus',"
                             "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                             "member='NameOwnerChanged',arg0='" TESSARIN_BUS_NAME "'",
                             bus_signal_owner_changed, p);
    if (r >= 0)
        r = sd_bus_match_signal(p->bus, nullptr, TESSARIN_BUS_NAME, TESSARIN_OBJECT_PATH,
                                TESSARIN_INTERFACE, TESSARIN_API_LIST_CHANGED,
                                bus_signal_table_changed, p);
    return r;
}

int run(Client *p)
{
    SdEventPtr event;
    if (daemon_event(&event, signal_stop, signal_hangup, p) < 0)
        return 1;
    p->event = event.get();
    SdBusPtr bus;
    if (daemon_bus(p->event, &bus) < 0)
        return 1;
    p->bus = bus.get();
    int r = follow_registry(p);
    if (r >= 0)
        r = send_registration(p);
    if (r < 0) {
        log_line(LOG_ERR, "cannot follow the registry: %s", strerror(-r));
        return 1;
    }
    r = daemon_run(p->event);
    p->pending.reset();
    return r;
}

} // namespace

uint64_t retry_delay_usec(unsigned refusals, uint64_t random)
{
    uint64_t delay = first_retry_usec;
    for (unsigned n = 1; n < refusals && delay < max_retry_usec; n++)
        delay *= 2;
    delay = std::min(delay, max_retry_usec);
    return delay - random % (delay / 2 + 1);
}

int run_publish(const std::vector<std::string> &paths)
{
    Client p;
    p.paths = paths;
    if (!load_files(p.paths, &p.apis))
        return 1;
    return run(&p);
}
