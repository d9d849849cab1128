// The registry on the bus: the service's state, its methods beside their vtables, the
// announcements, the publishers' lifetime, reloading, and the loop that runs it all.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <malloc.h>

#include "callers.h"
#include "daemon.h"
#include "files.h"
#include "log.h"
#include "pacing.h"
#include "registry_names.h"
#include "sd_handles.h"
#include "service.h"
#include "table.h"
#include "watch.h"

namespace
{

// ApiListChanged: a few at once, then one per gathering delay for whatever changed meanwhile.
constexpr uint64_t announce_burst = 8;
// After the name is taken, GetApiList waits until publishers have registered again: until no
// registration came for this long, and for no longer than the most.
constexpr uint64_t restart_quiet_usec = 50 * 1000;
constexpr uint64_t restart_most_usec = 500 * 1000;
// Memory goes back to the system this long after the last call refused for its size.
constexpr uint64_t trim_delay_usec = 200 * 1000;

struct Service;

struct Service {
    std::vector<std::string> folders;
    LoadedFiles files;
    FileTable file_table;
    Publishers publishers;
    // The registry's calls, held per user and served in turn by serve.
    Callers callers;
    SdEventSourcePtr serve;
    SdBusSlotPtr departures;
    SdEventSourcePtr trim_timer;
    // What GetApiList answers, built from file_table and publishers.
    Table table;
    uint64_t registrations = 0;
    uint64_t serial = 0; // of the last ApiListChanged
    Pace announcing{gather_delay_usec, announce_burst, 0};
    bool announce_due = false;
    SdEventSourcePtr announce_timer;
    Repeats refusals{refusal_log_usec, {}};
    sd_bus *bus = nullptr;
    sd_event *event = nullptr;
    SdEventSourcePtr reload_timer;
    Watches watches;
};

const char *sender_of(sd_bus_message *call)
{
    const char *sender = sd_bus_message_get_sender(call);
    return sender ? sender : "(no sender)";
}

// Fails the call with the bus error of r, after saying why in the log: a failure to answer
// would otherwise leave no trace in the service.
int answer_failed(sd_bus_message *call, const char *what, int r)
{
    log_line(LOG_WARNING, "GetApiList from %s: cannot %s the answer: %s", sender_of(call), what,
             strerror(-r));
    return r;
}

// Which of a GetApiList call's arguments is too long, or nullptr.
const char *too_long(const char *id, const char *version)
{
    if (strlen(id) > max_selection_bytes)
        return "id";
    return strlen(version) > max_selection_bytes ? "version" : nullptr;
}

// Answers a failed call as sd-bus answers a method handler's failure: error when it is set,
// else the errno of r.
void answer_error(sd_bus_message *call, int r, const sd_bus_error *error)
{
    if (sd_bus_error_is_set(error))
        (void)sd_bus_reply_method_error(call, error);
    else if (r < 0)
        (void)sd_bus_reply_method_errno(call, r, nullptr);
}

void send_announcement(Service *service)
{
    service->announce_due = false;
    uint64_t now = 0;
    (void)sd_event_now(service->event, CLOCK_MONOTONIC, &now);
    pace_take(&service->announcing, now);
    service->serial++;
    int r = sd_bus_emit_signal(service->bus, TESSARIN_OBJECT_PATH, TESSARIN_INTERFACE,
                               TESSARIN_API_LIST_CHANGED, TESSARIN_API_LIST_CHANGED_OUT,
                               service->serial);
    if (r < 0)
        log_line(LOG_WARNING, "cannot send %s %llu: %s", TESSARIN_API_LIST_CHANGED,
                 static_cast<unsigned long long>(service->serial), strerror(-r));
}

// Tells every listener that what GetApiList answers may have changed: at once, unless a burst
// of changes has just been told, and then once for all the changes of the next delay. Before
// the service is on the bus there is no one to tell.
void announce(Service *service)
{
    if (!service->bus)
        return;
    uint64_t now = 0;
    (void)sd_event_now(service->event, CLOCK_MONOTONIC, &now);
    const uint64_t next = pace_next(service->announcing, now);
    if (next == 0) {
        send_announcement(service);
        return;
    }
    if (service->announce_due)
        return;
    service->announce_due = true;
    int r = sd_event_source_set_time(service->announce_timer.get(), next);
    if (r >= 0)
        r = sd_event_source_set_enabled(service->announce_timer.get(), SD_EVENT_ONESHOT);
    if (r < 0) {
        log_line(LOG_WARNING, "cannot gather changes: %s", strerror(-r));
        send_announcement(service);
    }
}

int timer_announce(sd_event_source *, uint64_t, void *userdata)
{
    Service *service = static_cast<Service *>(userdata);
    if (service->announce_due)
        send_announcement(service);
    return 0;
}

bool still_registered(const Publishers &publishers, const Hidden &hidden)
{
    auto found = publishers.find(hidden.owner);
    return found != publishers.end() &&
           std::any_of(found->second.apis.begin(), found->second.apis.end(),
                       [&hidden](const Api &api) {
                           return api.id == hidden.id && api.version == hidden.version;
                       });
}

// Logs the registered APIs that the new table hides, and those that it serves again.
void log_hidden_changes(const std::vector<Hidden> &before, const Service &service)
{
    const std::vector<Hidden> &after = service.table.hidden;
    for (const Hidden &hidden : after) {
        auto found = std::lower_bound(before.begin(), before.end(), hidden, hidden_less);
        if (found == before.end() || !(*found == hidden))
            log_line(LOG_NOTICE, "%s of %s is hidden: %s",
                     api_label(hidden.id, hidden.version).c_str(), hidden.owner.c_str(),
                     hidden.why.c_str());
    }
    for (const Hidden &hidden : before) {
        if (!std::binary_search(after.begin(), after.end(), hidden, hidden_less) &&
            still_registered(service.publishers, hidden))
            log_line(LOG_NOTICE, "%s of %s is served again",
                     api_label(hidden.id, hidden.version).c_str(), hidden.owner.c_str());
    }
}

// Builds the table anew after the files' table or the publishers changed, and announces it when
// what it answers may differ.
void rebuild_table(Service *service, bool changed)
{
    std::vector<Hidden> hidden = std::move(service->table.hidden);
    service->table = build_table(service->file_table, service->publishers);
    log_hidden_changes(hidden, *service);
    if (changed)
        announce(service);
}

// Drops what name registered, with one announcement. name is never the map's key that this
// erases: callers pass the call's sender or the departure signal's own copy of the name.
void withdraw(Service *service, const std::string &name, const char *why)
{
    auto found = service->publishers.find(name);
    if (found == service->publishers.end())
        return;
    const size_t count = found->second.apis.size();
    service->publishers.erase(found);
    log_line(LOG_INFO, "%s: %zu API(s) withdrawn: %s", name.c_str(), count, why);
    rebuild_table(service, true);
    // What the publisher held goes back to the system, as after a reload.
    (void)malloc_trim(0);
}

// A connection that left the bus: its held calls are dropped and its registration goes. The
// departure match that calls this is never freed here; what withdraw erases holds no slot.
int bus_signal_name_owner_changed(sd_bus_message *signal, void *userdata, sd_bus_error *)
{
    Service *service = static_cast<Service *>(userdata);
    const char *name = nullptr;
    const char *old_owner = nullptr;
    const char *new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0 || name[0] != ':' ||
        new_owner[0] != '\0')
        return 0;
    // A string of its own: both erase entries keyed by equal strings.
    const std::string gone = name;
    callers_forget(&service->callers, gone);
    if (service->publishers.count(gone))
        withdraw(service, gone, "the connection left the bus");
    return 0;
}

// One pass over the table; the reply message is the only thing that grows. The table's bound
// keeps the answer within max_answer_bytes; the count here makes sure that an answer the bus
// would refuse, and disconnect the service for, is never sent. *ret_bytes: its size.
int answer_api_list(Service *service, sd_bus_message *call, const char *id, const char *version,
                    sd_bus_error *error, size_t *ret_bytes)
{
    const Selection selection = make_selection(id, version);
    SdBusMessagePtr reply;
    int r = sd_bus_message_new_method_return(call, out_ptr(reply));
    if (r < 0)
        return answer_failed(call, "make", r);
    size_t bytes = 0;
    r = sd_bus_message_open_container(reply.get(), 'a', "a{ss}");
    if (r >= 0)
        r = for_each_selected(service->table, selection, [&reply, &bytes](const Api &api) {
            bytes += answer_bytes(api);
            return bytes > max_answer_bytes ? -EMSGSIZE : append_api(reply.get(), api);
        });
    if (r == -EMSGSIZE) {
        (void)answer_failed(call, "send", r);
        return sd_bus_error_setf(error, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                 "the answer would be larger than %zu bytes", max_answer_bytes);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply.get());
    if (r < 0)
        return answer_failed(call, "build", r);
    r = sd_bus_send(nullptr, reply.get(), nullptr);
    if (r < 0)
        return answer_failed(call, "send", r);
    *ret_bytes = bytes;
    return r;
}

// A call refused for the length of what it asks is answered at once, not held: it may be tens
// of MiB. While such calls come, the heap keeps their room for the next one (mapping it anew
// each time would read them slower than the bus sends them); once they stop it goes back.
int refuse_too_long(Service *service, const char *arg, sd_bus_error *error)
{
    uint64_t now = 0;
    (void)sd_event_now(service->event, CLOCK_MONOTONIC, &now);
    (void)sd_event_source_set_time(service->trim_timer.get(), now + trim_delay_usec);
    (void)sd_event_source_set_enabled(service->trim_timer.get(), SD_EVENT_ONESHOT);
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "%s is longer than %zu bytes", arg,
                             max_selection_bytes);
}

// Bus methods, each beside its vtable. Each call is held and answered in its turn (serve).

int method_get_api_list(sd_bus_message *call, void *userdata, sd_bus_error *error)
{
    Service *service = static_cast<Service *>(userdata);
    const char *id = nullptr;
    const char *version = nullptr;
    int r = sd_bus_message_read(call, TESSARIN_GET_API_LIST_IN, &id, &version);
    if (r < 0)
        return r;
    if (const char *arg = too_long(id, version))
        return refuse_too_long(service, arg, error);
    if (callers_hold_call(&service->callers, call, id, version))
        return 1;
    size_t bytes = 0;
    return answer_api_list(service, call, id, version, error, &bytes);
}

// Logged once per interval for each refusal that callers repeat, with how many were not.
int refused(Service *service, sd_bus_message *call, const Refusal &refusal, sd_bus_error *error)
{
    uint64_t now = 0;
    (void)sd_event_now(service->event, CLOCK_MONOTONIC, &now);
    uint64_t left_out = 0;
    if (repeat_logged(&service->refusals, refusal.message, now, &left_out)) {
        if (left_out > 0)
            log_line(LOG_NOTICE,
                     "Register from %s refused: %s (and %llu time(s) more since it "
                     "was last logged)",
                     sender_of(call), refusal.message.c_str(),
                     static_cast<unsigned long long>(left_out));
        else
            log_line(LOG_NOTICE, "Register from %s refused: %s", sender_of(call),
                     refusal.message.c_str());
    }
    return sd_bus_error_set(error, refusal.error, refusal.message.c_str());
}

// All or nothing: the caller's registration is replaced only when every API passes.
int register_now(Service *service, sd_bus_message *call, sd_bus_error *error)
{
    const std::string sender = sender_of(call);
    std::vector<Api> apis;
    Refusal refusal;
    if (!read_registration(call, &apis, &refusal))
        return refused(service, call, refusal, error);
    if (apis.empty()) {
        withdraw(service, sender, "an empty registration");
        return sd_bus_reply_method_return(call, "");
    }
    if (!admit_registration(service->file_table, service->publishers, service->table, sender, apis,
                            &refusal))
        return refused(service, call, refusal, error);
    std::sort(apis.begin(), apis.end(), api_less);
    Publisher &publisher = service->publishers[sender];
    const bool changed = publisher.apis != apis;
    if (changed) {
        publisher.answer_bytes = answer_bytes(apis);
        publisher.apis = std::move(apis);
        publisher.sequence = ++service->registrations;
    }
    log_line(LOG_INFO, "%s: %zu API(s) registered%s", sender.c_str(), publisher.apis.size(),
             changed ? "" : ", as before");
    rebuild_table(service, changed);
    return sd_bus_reply_method_return(call, "");
}

int unregister_now(Service *service, sd_bus_message *call)
{
    withdraw(service, sender_of(call), "unregistered");
    return sd_bus_reply_method_return(call, "");
}

// While GetApiList waits after the start, registrations are answered at once, so that
// publishers can register again meanwhile; otherwise they are held as any call.
bool held_registration(Service *service, sd_bus_message *call)
{
    if (service->callers.held) {
        callers_registration_passed(&service->callers);
        return false;
    }
    return callers_hold_message(&service->callers, call);
}

int method_register(sd_bus_message *call, void *userdata, sd_bus_error *error)
{
    Service *service = static_cast<Service *>(userdata);
    return held_registration(service, call) ? 1 : register_now(service, call, error);
}

int method_unregister(sd_bus_message *call, void *userdata, sd_bus_error *)
{
    Service *service = static_cast<Service *>(userdata);
    return held_registration(service, call) ? 1 : unregister_now(service, call);
}

const sd_bus_vtable registry_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES(TESSARIN_GET_API_LIST, TESSARIN_GET_API_LIST_IN,
                             SD_BUS_PARAM(id) SD_BUS_PARAM(version), TESSARIN_GET_API_LIST_OUT,
                             SD_BUS_PARAM(apis), method_get_api_list, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL_WITH_NAMES(TESSARIN_API_LIST_CHANGED, TESSARIN_API_LIST_CHANGED_OUT,
                             SD_BUS_PARAM(serial), 0),
    SD_BUS_VTABLE_END,
};

// Who may call it is the bus policy's business, so sd-bus's own check is off.
const sd_bus_vtable registration_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES(TESSARIN_REGISTER, TESSARIN_REGISTER_IN, SD_BUS_PARAM(apis), "", ,
                             method_register, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD(TESSARIN_UNREGISTER, "", "", method_unregister, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

void schedule_reload(Service *service)
{
    sd_event_source *timer = service->reload_timer.get();
    int enabled = SD_EVENT_OFF;
    (void)sd_event_source_get_enabled(timer, &enabled);
    if (enabled != SD_EVENT_OFF)
        return;
    int r = sd_event_source_set_time_relative(timer, gather_delay_usec);
    if (r >= 0)
        r = sd_event_source_set_enabled(timer, SD_EVENT_ONESHOT);
    if (r < 0)
        log_line(LOG_WARNING, "cannot schedule a reload: %s", strerror(-r));
}

// The new watches are in place before the folders are read, so no change goes unseen.
void reload(Service *service, const char *why)
{
    arm_watches(&service->watches, service->event, service->folders);
    uint64_t now = 0;
    (void)sd_event_now(service->event, CLOCK_MONOTONIC, &now);
    std::vector<Fault> faults;
    std::vector<DropIn> drop_ins = list_drop_ins(service->folders, false, &faults);
    LoadedFiles files = load_drop_ins(drop_ins, &service->files, now, &faults);
    FileTable file_table = build_file_table(files, &faults);
    for (const Fault &fault : faults)
        log_line(LOG_WARNING, "%s: %s", fault.path.c_str(), fault.reason.c_str());
    bool settling = false;
    for (const auto &[name, file] : files) {
        if (file.empty_since_usec == 0)
            continue;
        log_line(LOG_INFO, "%s: empty; its %zu API(s) stay until it has been empty for %llu ms",
                 file.path.c_str(), file.apis.size(),
                 static_cast<unsigned long long>(gather_delay_usec / 1000));
        settling = true;
    }
    log_line(LOG_INFO, "%s: %zu API(s) from %zu descriptor file(s), %zu fault(s)", why,
             file_table.apis.size(), file_table.file_count, faults.size());
    const bool changed = file_table.apis != service->file_table.apis;
    service->files = std::move(files);
    service->file_table = std::move(file_table);
    // Registrations are kept; the files may hide some of them, or serve them again.
    rebuild_table(service, changed);
    // The old table's memory goes back to the system, not only to the allocator.
    (void)malloc_trim(0);
    if (settling)
        schedule_reload(service);
}

int timer_reload(sd_event_source *, uint64_t, void *userdata)
{
    reload(static_cast<Service *>(userdata), "folders changed");
    return 0;
}

int signal_hangup(sd_event_source *, const struct signalfd_siginfo *, void *userdata)
{
    reload(static_cast<Service *>(userdata), "reload on SIGHUP");
    return 0;
}

// One held call a turn of the loop, so that reading the bus goes on between them.
int defer_serve(sd_event_source *, void *userdata)
{
    Service *service = static_cast<Service *>(userdata);
    Released released;
    if (callers_next(&service->callers, &released) <= 0)
        return 0;
    sd_bus_message *call = released.call.get();
    SdBusError error;
    size_t bytes = 0;
    int r = 0;
    if (released.get_api_list)
        r = answer_api_list(service, call, released.id.c_str(), released.version.c_str(),
                            &error.error, &bytes);
    else if (sd_bus_message_is_method_call(call, nullptr, TESSARIN_REGISTER))
        r = register_now(service, call, &error.error);
    else // only the registration interface's calls are held as messages
        r = unregister_now(service, call);
    answer_error(call, r, &error.error);
    callers_answered(&service->callers, released, bytes);
    return 0;
}

int timer_trim(sd_event_source *, uint64_t, void *)
{
    (void)malloc_trim(0);
    return 0;
}

int signal_stop(sd_event_source *source, const struct signalfd_siginfo *info, void *)
{
    return daemon_stopped(source, info);
}

// The timers, before anything can arrive.
int add_timers(Service *service)
{
    int r = sd_event_add_time(service->event, out_ptr(service->announce_timer), CLOCK_MONOTONIC,
                              UINT64_MAX, 0, timer_announce, service);
    if (r >= 0)
        r = sd_event_source_set_enabled(service->announce_timer.get(), SD_EVENT_OFF);
    if (r >= 0)
        r = sd_event_add_time_relative(service->event, out_ptr(service->reload_timer),
                                       CLOCK_MONOTONIC, gather_delay_usec, 0, timer_reload,
                                       service);
    if (r >= 0)
        r = sd_event_source_set_enabled(service->reload_timer.get(), SD_EVENT_OFF);
    if (r >= 0)
        r = sd_event_add_time(service->event, out_ptr(service->trim_timer), CLOCK_MONOTONIC,
                              UINT64_MAX, 0, timer_trim, service);
    if (r >= 0)
        r = sd_event_source_set_enabled(service->trim_timer.get(), SD_EVENT_OFF);
    if (r >= 0)
        r = sd_event_add_defer(service->event, out_ptr(service->serve), defer_serve, service);
    if (r < 0)
        log_line(LOG_ERR, "cannot set up timers: %s", strerror(-r));
    return r;
}

// Connects and serves the object; the name is taken once the table is loaded, so that a call
// queued by D-Bus activation finds the method and the table in place. Connecting first puts
// the bus's long-lived allocations below the table's in the heap, where they cannot keep its
// top from being trimmed after a reload that shrinks the table.
int connect_bus(Service *service, SdBusPtr *ret_bus)
{
    SdBusPtr bus;
    int r = daemon_bus(service->event, &bus);
    if (r < 0)
        return r;
    r = sd_bus_add_object_vtable(bus.get(), nullptr, TESSARIN_OBJECT_PATH, TESSARIN_INTERFACE,
                                 registry_vtable, service);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus.get(), nullptr, TESSARIN_OBJECT_PATH,
                                     TESSARIN_REGISTRATION_INTERFACE, registration_vtable, service);
    if (r < 0) {
        log_line(LOG_ERR, "cannot serve %s: %s", TESSARIN_OBJECT_PATH, strerror(-r));
        return r;
    }
    r = sd_bus_add_match(bus.get(), out_ptr(service->departures),
                         "type='signal',sender='org.freedesktop.DBus',"
                         "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                         "member='NameOwnerChanged',arg2=''",
                         bus_signal_name_owner_changed, service);
    if (r >= 0)
        r = callers_start(&service->callers, bus.get(), service->event, service->serve.get());
    if (r < 0) {
        log_line(LOG_ERR, "cannot take the calls off the bus: %s", strerror(-r));
        return r;
    }
    *ret_bus = std::move(bus);
    return 0;
}

int own_name(sd_bus *bus)
{
    int r = sd_bus_request_name(bus, TESSARIN_BUS_NAME, 0);
    if (r < 0)
        log_line(LOG_ERR, "cannot own %s: %s", TESSARIN_BUS_NAME,
                 r == -EEXIST ? "another connection owns it" : strerror(-r));
    return r;
}

} // namespace

int run_service(const Folders &folders)
{
    Service service;
    service.folders = {folders.vendor, folders.admin};
    service.watches.changed = [](void *userdata) {
        schedule_reload(static_cast<Service *>(userdata));
    };
    service.watches.userdata = &service;
    SdEventPtr event;
    if (daemon_event(&event, signal_stop, signal_hangup, &service) < 0)
        return 1;
    service.event = event.get();
    if (add_timers(&service) < 0)
        return 1;
    SdBusPtr bus;
    if (connect_bus(&service, &bus) < 0)
        return 1;
    reload(&service, "start");
    callers_hold(&service.callers, true);
    if (own_name(bus.get()) < 0)
        return 1;
    callers_hold_after_start(&service.callers, restart_quiet_usec, restart_most_usec);
    // From now on changes are announced.
    service.bus = bus.get();
    return daemon_run(event.get());
}
