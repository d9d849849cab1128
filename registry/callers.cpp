// Calls held per user and served in turn, on the bus side; see callers.h.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <malloc.h>
#include <vector>

#include "callers.h"
#include "log.h"
#include "pacing.h"
#include "registry_names.h"

namespace
{

uint64_t now_usec(const Callers *callers)
{
    uint64_t now = 0;
    (void)sd_event_now(callers->event, CLOCK_MONOTONIC, &now);
    return now;
}

void wake(Callers *callers)
{
    if (!callers->held && !callers->queue.turns.empty())
        (void)sd_event_source_set_enabled(callers->serve, SD_EVENT_ON);
}

// The messages of calls the queue let go of.
void let_go(Callers *callers, const std::vector<QueuedCall> &dropped)
{
    for (const QueuedCall &call : dropped)
        if (call.ticket)
            callers->messages.erase(call.ticket);
}

// Made with a held call's sender and serial, so that sd-bus answers it as the one that came.
int remade(Callers *callers, const QueuedCall &held, SdBusMessagePtr *ret)
{
    SdBusMessagePtr call;
    int r = sd_bus_message_new_method_call(callers->bus, out_ptr(call), TESSARIN_BUS_NAME,
                                           TESSARIN_OBJECT_PATH, TESSARIN_INTERFACE,
                                           TESSARIN_GET_API_LIST);
    if (r >= 0)
        r = sd_bus_message_set_sender(call.get(), held.sender.c_str());
    if (r >= 0)
        r = sd_bus_message_seal(call.get(), held.cookie, 0);
    if (r >= 0)
        *ret = std::move(call);
    return r;
}

// The message to answer a held call by: its own, or one made for it.
int message_of(Callers *callers, QueuedCall *held, SdBusMessagePtr *ret)
{
    if (!held->ticket)
        return remade(callers, *held, ret);
    auto found = callers->messages.find(held->ticket);
    if (found == callers->messages.end())
        return -ENOENT;
    *ret = std::move(found->second);
    callers->messages.erase(found);
    return 0;
}

// Logged once per refusal_log_usec, with how many in all.
void refuse(Callers *callers, sd_bus_message *call)
{
    const uint64_t now = now_usec(callers);
    if (now >= callers->refusal_logged_usec + refusal_log_usec) {
        log_line(LOG_NOTICE, "calls refused: too many of one user wait (%llu refused in all)",
                 static_cast<unsigned long long>(callers->queue.refused));
        callers->refusal_logged_usec = now;
    }
    (void)sd_bus_reply_method_errorf(call, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                     "too many calls of this user wait");
}

// Refuses held calls that the queue turned away.
void refuse_held(Callers *callers, std::vector<QueuedCall> *refused)
{
    for (QueuedCall &call : *refused) {
        SdBusMessagePtr message;
        if (message_of(callers, &call, &message) >= 0)
            refuse(callers, message.get());
    }
}

void user_known(Callers *callers, const std::string &name, uid_t uid)
{
    std::vector<QueuedCall> refused;
    std::vector<QueuedCall> dropped;
    queue_user_known(&callers->queue, name, uid, now_usec(callers), &refused, &dropped);
    let_go(callers, dropped);
    refuse_held(callers, &refused);
    wake(callers);
}

int reply_user(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    UserLookup *lookup = static_cast<UserLookup *>(userdata);
    Callers *callers = lookup->callers;
    uint32_t uid = unknown_user;
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    if (error || sd_bus_message_read(reply, "u", &uid) < 0) {
        log_line(LOG_WARNING, "cannot tell the user of %s: %s", lookup->name.c_str(),
                 error && error->message ? error->message : "an unreadable answer");
        uid = unknown_user;
    }
    const std::string name = lookup->name;
    // The slot of the reply being handled: sd-bus holds its own reference while it dispatches,
    // so it goes once this returns.
    callers->lookups.erase(name);
    user_known(callers, name, uid);
    return 0;
}

void ask_user(Callers *callers, const std::string &name)
{
    UserLookup &lookup = callers->lookups[name];
    lookup.callers = callers;
    lookup.name = name;
    int r = sd_bus_call_method_async(
        callers->bus, out_ptr(lookup.slot), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "GetConnectionUnixUser", reply_user, &lookup, "s", name.c_str());
    if (r < 0) {
        log_line(LOG_WARNING, "cannot ask the user of %s: %s", name.c_str(), strerror(-r));
        callers->lookups.erase(name);
        user_known(callers, name, unknown_user);
    }
}

// Reading goes before serving, as holding a call costs little and serving one may cost
// milliseconds; but not for ever, or a stream of calls would stop every answer.
void count_read(Callers *callers)
{
    if (++callers->reads_since_serve == reads_per_serve)
        (void)sd_event_source_set_priority(callers->serve, SD_EVENT_PRIORITY_NORMAL - 1);
}

// Holds call; a refusal has already been answered, with message.
void hold(Callers *callers, QueuedCall call, sd_bus_message *message)
{
    count_read(callers);
    const std::string sender = call.sender;
    const uint64_t ticket = call.ticket;
    std::vector<QueuedCall> dropped;
    const Queued queued = queue_add(&callers->queue, std::move(call), now_usec(callers), &dropped);
    let_go(callers, dropped);
    if (queued == Queued::refused) {
        if (ticket)
            callers->messages.erase(ticket);
        refuse(callers, message);
        return;
    }
    if (queued == Queued::ask_user)
        ask_user(callers, sender);
    wake(callers);
}

// Reads how many messages wait to be written; the answers noted beyond that many, oldest
// first, have been written.
bool within_bounds(Callers *callers)
{
    uint64_t waiting = 0;
    (void)sd_bus_get_n_queued_write(callers->bus, &waiting);
    while (callers->answers.size() > waiting) {
        callers->answer_bytes -= callers->answers.front();
        callers->answers.pop_front();
    }
    return callers->answer_bytes < max_queued_answer_bytes && waiting < max_queued_messages;
}

// Calls that sd-bus answers itself, Introspect among them, are not held: they pass while the
// answers waiting to be written are within bounds and are refused beyond, so that a flood of
// them takes no more memory than the held calls' answers may.
int filter_message(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    Callers *callers = static_cast<Callers *>(userdata);
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr))
        return 0;
    const char *interface = sd_bus_message_get_interface(m);
    if (interface && (strcmp(interface, TESSARIN_INTERFACE) == 0 ||
                      strcmp(interface, TESSARIN_REGISTRATION_INTERFACE) == 0))
        return 0; // their handlers hold them
    count_read(callers);
    if (within_bounds(callers))
        return 0;
    callers->queue.refused++;
    refuse(callers, m);
    return 1;
}

// After anything the loop did, the bus may have written what waited.
int post_resume(sd_event_source *, void *userdata)
{
    Callers *callers = static_cast<Callers *>(userdata);
    if (!callers->held && !callers->queue.turns.empty() && within_bounds(callers))
        wake(callers);
    return 0;
}

int timer_paced(sd_event_source *, uint64_t, void *userdata)
{
    wake(static_cast<Callers *>(userdata));
    return 0;
}

int timer_hold_end(sd_event_source *, uint64_t, void *userdata)
{
    Callers *callers = static_cast<Callers *>(userdata);
    log_line(
        LOG_INFO, "serving after %llu ms, %llu registration(s) since the name was taken",
        static_cast<unsigned long long>((now_usec(callers) - callers->hold_started_usec) / 1000),
        static_cast<unsigned long long>(callers->hold_registrations));
    callers_hold(callers, false);
    return 0;
}

int add_timer(Callers *callers, SdEventSourcePtr *ret, sd_event_time_handler_t handler)
{
    int r = sd_event_add_time(callers->event, out_ptr(*ret), CLOCK_MONOTONIC, UINT64_MAX, 0,
                              handler, callers);
    if (r >= 0)
        r = sd_event_source_set_enabled(ret->get(), SD_EVENT_OFF);
    return r;
}

} // namespace

int callers_start(Callers *callers, sd_bus *bus, sd_event *event, sd_event_source *serve)
{
    callers->bus = bus;
    callers->event = event;
    callers->serve = serve;
    int r = sd_bus_add_filter(bus, out_ptr(callers->filter), filter_message, callers);
    if (r >= 0)
        r = sd_event_source_set_priority(serve, SD_EVENT_PRIORITY_NORMAL + 1);
    if (r >= 0)
        r = sd_event_source_set_enabled(serve, SD_EVENT_OFF);
    if (r >= 0)
        r = sd_event_add_post(event, out_ptr(callers->resume), post_resume, callers);
    if (r >= 0)
        r = add_timer(callers, &callers->hold_timer, timer_hold_end);
    if (r >= 0)
        r = add_timer(callers, &callers->pace_timer, timer_paced);
    return r;
}

void callers_hold(Callers *callers, bool held)
{
    callers->held = held;
    if (!held)
        (void)sd_event_source_set_enabled(callers->hold_timer.get(), SD_EVENT_OFF);
    wake(callers);
}

void callers_hold_after_start(Callers *callers, uint64_t quiet_usec, uint64_t most_usec)
{
    callers->hold_quiet_usec = quiet_usec;
    callers->hold_most_usec = most_usec;
    callers->hold_started_usec = now_usec(callers);
    callers->hold_registrations = 0;
    callers->held = true;
    int r = sd_event_source_set_time(callers->hold_timer.get(),
                                     callers->hold_started_usec + quiet_usec);
    if (r >= 0)
        r = sd_event_source_set_enabled(callers->hold_timer.get(), SD_EVENT_ONESHOT);
    if (r < 0) {
        log_line(LOG_WARNING, "cannot wait for publishers: %s", strerror(-r));
        callers_hold(callers, false);
    }
}

void callers_registration_passed(Callers *callers)
{
    const uint64_t until = std::min(now_usec(callers) + callers->hold_quiet_usec,
                                    callers->hold_started_usec + callers->hold_most_usec);
    (void)sd_event_source_set_time(callers->hold_timer.get(), until);
    callers->hold_registrations++;
}

bool callers_hold_call(Callers *callers, sd_bus_message *call, const char *id, const char *version)
{
    const char *sender = sd_bus_message_get_sender(call);
    uint64_t cookie = 0;
    if (!sender || sd_bus_message_get_expect_reply(call) <= 0 ||
        sd_bus_message_get_cookie(call, &cookie) < 0)
        return false;
    QueuedCall held;
    held.sender = sender;
    held.cookie = cookie;
    held.id = id;
    held.version = version;
    hold(callers, std::move(held), call);
    return true;
}

bool callers_hold_message(Callers *callers, sd_bus_message *call)
{
    const char *sender = sd_bus_message_get_sender(call);
    if (!sender)
        return false;
    QueuedCall held;
    held.sender = sender;
    held.ticket = ++callers->last_ticket;
    callers->messages[held.ticket].reset(sd_bus_message_ref(call));
    hold(callers, std::move(held), call);
    return true;
}

int callers_next(Callers *callers, Released *ret)
{
    if (callers->held || callers->queue.turns.empty() || !within_bounds(callers)) {
        (void)sd_event_source_set_enabled(callers->serve, SD_EVENT_OFF);
        return 0;
    }
    const uint64_t now = now_usec(callers);
    std::vector<QueuedCall> dropped;
    uint64_t wake_usec = UINT64_MAX;
    const bool ready = queue_next(&callers->queue, now, &ret->turn, &wake_usec, &dropped);
    let_go(callers, dropped);
    if (!ready) {
        if (wake_usec != UINT64_MAX) {
            (void)sd_event_source_set_time(callers->pace_timer.get(), wake_usec);
            (void)sd_event_source_set_enabled(callers->pace_timer.get(), SD_EVENT_ONESHOT);
        }
        (void)sd_event_source_set_enabled(callers->serve, SD_EVENT_OFF);
        return 0;
    }
    if (callers->reads_since_serve >= reads_per_serve)
        (void)sd_event_source_set_priority(callers->serve, SD_EVENT_PRIORITY_NORMAL + 1);
    callers->reads_since_serve = 0;
    QueuedCall &held = ret->turn.call;
    int r = message_of(callers, &held, &ret->call);
    if (r < 0) {
        log_line(LOG_WARNING, "cannot answer %s: %s", held.sender.c_str(), strerror(-r));
        return 0;
    }
    if (held.refused) {
        refuse(callers, ret->call.get());
        queue_paced(&callers->queue, ret->turn, refusal_cost_bytes, now);
        return 0;
    }
    ret->get_api_list = held.ticket == 0;
    ret->id = std::move(held.id);
    ret->version = std::move(held.version);
    return 1;
}

void callers_answered(Callers *callers, const Released &released, size_t bytes)
{
    if (bytes > 0) {
        callers->answers.push_back(bytes);
        callers->answer_bytes += bytes;
    }
    // The bus carries every user's calls: one user's flood of answers would slow it for all,
    // so it gets no more than its rate.
    queue_paced(&callers->queue, released.turn, bytes, now_usec(callers));
    // What a flood took goes back to the system, not only to the allocator.
    if (queue_trim_due(&callers->queue))
        (void)malloc_trim(0);
}

void callers_forget(Callers *callers, const std::string &name)
{
    std::vector<QueuedCall> dropped;
    queue_forget(&callers->queue, name, &dropped);
    let_go(callers, dropped);
    // Frees the pending lookup's slot, never the departure match that is dispatching.
    callers->lookups.erase(name);
}
