// Calls held per user and served in turn; see callers.h.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "callers.h"
#include "log.h"
#include "registry_names.h"

namespace
{

// Refusals of one kind are logged at most this often.
constexpr uint64_t refusal_log_usec = 1000 * 1000;
// The user that calls go to when the bus cannot say whose they are.
constexpr uid_t unknown_user = static_cast<uid_t>(-1);

uint64_t now_usec(const Callers *callers)
{
    uint64_t now = 0;
    (void)sd_event_now(callers->event, CLOCK_MONOTONIC, &now);
    return now;
}

void wake(Callers *callers)
{
    if (!callers->held && !callers->turns.empty())
        (void)sd_event_source_set_enabled(callers->serve.get(), SD_EVENT_ON);
}

void refuse_held(Callers *callers, sd_bus_message *call)
{
    callers->refused++;
    const uint64_t now = now_usec(callers);
    if (now >= callers->refusal_logged_usec + refusal_log_usec) {
        log_line(LOG_NOTICE, "calls refused: too many of one user wait (%llu refused in all)",
                 static_cast<unsigned long long>(callers->refused));
        callers->refusal_logged_usec = now;
    }
    (void)sd_bus_reply_method_errorf(call, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                     "too many calls of this user wait");
}

// What a held call's texts take.
size_t text_bytes(const HeldCall &held)
{
    return held.id.size() + held.version.size();
}

// Answers a call held as what it asks: the same call, made again with its sender and cookie,
// so that sd-bus answers it as the one that came.
int remade(Callers *callers, const HeldCall &held, SdBusMessagePtr *ret)
{
    SdBusMessagePtr call;
    int r = sd_bus_message_new_method_call(callers->bus, out_ptr(call), TESSARIN_BUS_NAME,
                                           TESSARIN_OBJECT_PATH, TESSARIN_INTERFACE,
                                           TESSARIN_GET_API_LIST);
    if (r >= 0)
        r = sd_bus_message_append(call.get(), TESSARIN_GET_API_LIST_IN, held.id.c_str(),
                                  held.version.c_str());
    if (r >= 0)
        r = sd_bus_message_set_sender(call.get(), held.sender.c_str());
    if (r >= 0)
        r = sd_bus_message_seal(call.get(), held.cookie, 0);
    if (r >= 0)
        *ret = std::move(call);
    return r;
}

// What to hold of a call: a GetApiList call that expects an answer is held small.
HeldCall held_of(const Callers *callers, sd_bus_message *m)
{
    HeldCall held;
    held.since_usec = now_usec(callers);
    uint64_t cookie = 0;
    const char *id = nullptr;
    const char *version = nullptr;
    if (sd_bus_message_is_method_call(m, TESSARIN_INTERFACE, TESSARIN_GET_API_LIST) &&
        sd_bus_message_get_expect_reply(m) > 0 && sd_bus_message_get_cookie(m, &cookie) >= 0 &&
        sd_bus_message_read(m, TESSARIN_GET_API_LIST_IN, &id, &version) >= 0) {
        held.sender = sd_bus_message_get_sender(m);
        held.cookie = cookie;
        held.id = id;
        held.version = version;
        return held;
    }
    (void)sd_bus_message_rewind(m, 1);
    held.message.reset(sd_bus_message_ref(m));
    return held;
}

// Drops the held calls of user that the bus has already answered with NoReply: answering
// them would be work for no one, and their room is the next calls'.
void drop_expired(Callers *callers, Callers::UserCalls *user)
{
    const uint64_t now = now_usec(callers);
    while (!user->calls.empty() && user->calls.front().since_usec + bus_reply_timeout_usec < now) {
        user->messages -= user->calls.front().message ? 1 : 0;
        user->bytes -= text_bytes(user->calls.front());
        user->calls.pop_front();
        callers->calls--;
    }
}

void queue_for_user(Callers *callers, uid_t uid, HeldCall call, sd_bus_message *m)
{
    Callers::UserCalls &user = callers->users[uid];
    drop_expired(callers, &user);
    // Refused in turn rather than at once: a refusal at once frees the caller's place on the
    // bus for its next call straight away, and a flood would cycle through refusals as fast
    // as the bus goes.
    if (!call.message && user.bytes + text_bytes(call) > max_held_text_bytes_per_user) {
        call.id.clear();
        call.version.clear();
        call.refused = true;
    }
    if (user.calls.size() >= max_held_calls_per_user ||
        (call.message && user.messages >= max_held_messages_per_user)) {
        if (m)
            refuse_held(callers, m);
        else if (call.message)
            refuse_held(callers, call.message.get());
        return;
    }
    if (user.calls.empty() &&
        std::find(callers->turns.begin(), callers->turns.end(), uid) == callers->turns.end())
        callers->turns.push_back(uid);
    user.messages += call.message ? 1 : 0;
    user.bytes += text_bytes(call);
    user.calls.push_back(std::move(call));
    callers->calls++;
    callers->calls_peak = std::max(callers->calls_peak, callers->calls);
    wake(callers);
}

int reply_user(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    Peer *peer = static_cast<Peer *>(userdata);
    Callers *callers = peer->callers;
    uint32_t uid = unknown_user;
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    if (error || sd_bus_message_read(reply, "u", &uid) < 0) {
        log_line(LOG_WARNING, "cannot tell the user of %s: %s", peer->name.c_str(),
                 error && error->message ? error->message : "an unreadable answer");
        uid = unknown_user;
    }
    peer->known = true;
    peer->uid = uid;
    std::deque<HeldCall> waiting = std::move(peer->waiting);
    for (const HeldCall &held : waiting)
        callers->waiting_bytes -= text_bytes(held);
    // The slot of the reply being handled: sd-bus holds its own reference while it dispatches,
    // so it goes once this returns.
    peer->lookup.reset();
    for (HeldCall &call : waiting)
        queue_for_user(callers, uid, std::move(call), nullptr);
    return 0;
}

void ask_user(Peer *peer)
{
    Callers *callers = peer->callers;
    int r = sd_bus_call_method_async(
        callers->bus, out_ptr(peer->lookup), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "GetConnectionUnixUser", reply_user, peer, "s", peer->name.c_str());
    if (r < 0) {
        log_line(LOG_WARNING, "cannot ask the user of %s: %s", peer->name.c_str(), strerror(-r));
        peer->known = true;
        peer->uid = unknown_user;
        std::deque<HeldCall> waiting = std::move(peer->waiting);
        for (const HeldCall &held : waiting)
            callers->waiting_bytes -= text_bytes(held);
        for (HeldCall &call : waiting)
            queue_for_user(callers, unknown_user, std::move(call), nullptr);
    }
}

// A registration while GetApiList waits after the start: wait a little longer for the next.
void extend_hold(Callers *callers)
{
    const uint64_t until = std::min(now_usec(callers) + callers->hold_quiet_usec,
                                    callers->hold_started_usec + callers->hold_most_usec);
    (void)sd_event_source_set_time(callers->hold_timer.get(), until);
    callers->hold_registrations++;
}

int filter_message(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    Callers *callers = static_cast<Callers *>(userdata);
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr))
        return 0;
    auto released = callers->released.find(m);
    if (released != callers->released.end()) {
        callers->released.erase(released);
        return 0;
    }
    // Reading goes before serving, as holding a call costs little and serving one may cost
    // milliseconds; but not for ever, or a stream of calls would stop every answer.
    if (++callers->reads_since_serve == reads_per_serve)
        (void)sd_event_source_set_priority(callers->serve.get(), SD_EVENT_PRIORITY_NORMAL - 1);
    if (callers->at_once && callers->at_once(m)) {
        // Such calls may be tens of MiB. While they come, the heap keeps their room for the
        // next one (mapping it anew each time would read them slower than the bus sends
        // them); once they stop it goes back to the system.
        (void)sd_event_source_set_time(callers->trim_timer.get(),
                                       now_usec(callers) + trim_delay_usec);
        (void)sd_event_source_set_enabled(callers->trim_timer.get(), SD_EVENT_ONESHOT);
        return 1;
    }
    const char *interface = sd_bus_message_get_interface(m);
    if (callers->held && interface && callers->passing_interface &&
        strcmp(interface, callers->passing_interface) == 0) {
        extend_hold(callers);
        return 0;
    }
    const char *sender = sd_bus_message_get_sender(m);
    if (!sender)
        return 0;
    auto [found, added] = callers->peers.try_emplace(sender);
    Peer &peer = found->second;
    if (added) {
        peer.callers = callers;
        peer.name = sender;
    }
    if (peer.known) {
        queue_for_user(callers, peer.uid, held_of(callers, m), m);
        return 1;
    }
    HeldCall held = held_of(callers, m);
    if (peer.waiting.size() >= max_calls_before_user) {
        refuse_held(callers, m);
        return 1;
    }
    if (!held.message && callers->waiting_bytes + text_bytes(held) > max_waiting_text_bytes) {
        held.id.clear();
        held.version.clear();
        held.refused = true;
    }
    callers->waiting_bytes += text_bytes(held);
    peer.waiting.push_back(std::move(held));
    if (!peer.lookup)
        ask_user(&peer);
    return 1;
}

// The calls of a connection that has gone are not answered: there is no one to answer. Erasing
// the peer frees its pending lookup's slot, never the departure match that is dispatching.
void forget(Callers *callers, const std::string &name)
{
    auto found = callers->peers.find(name);
    if (found == callers->peers.end())
        return;
    if (found->second.known) {
        const uid_t uid = found->second.uid;
        auto user = callers->users.find(uid);
        if (user != callers->users.end()) {
            std::deque<HeldCall> &queue = user->second.calls;
            const size_t before = queue.size();
            std::erase_if(queue, [&name, &user](const HeldCall &call) {
                const char *sender =
                    call.message ? sd_bus_message_get_sender(call.message.get()) : nullptr;
                const bool gone = call.message ? sender && name == sender : call.sender == name;
                if (gone) {
                    user->second.messages -= call.message ? 1 : 0;
                    user->second.bytes -= text_bytes(call);
                }
                return gone;
            });
            callers->calls -= before - queue.size();
            if (queue.empty()) {
                callers->users.erase(user);
                std::erase(callers->turns, uid);
            }
        }
    }
    for (const HeldCall &held : found->second.waiting)
        callers->waiting_bytes -= text_bytes(held);
    callers->peers.erase(found);
}

int bus_signal_name_owner_changed(sd_bus_message *signal, void *userdata, sd_bus_error *)
{
    Callers *callers = static_cast<Callers *>(userdata);
    const char *name = nullptr;
    const char *old_owner = nullptr;
    const char *new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0 || name[0] != ':' ||
        new_owner[0] != '\0')
        return 0;
    // A string of its own: forget and the service erase entries keyed by equal strings.
    const std::string gone = name;
    forget(callers, gone);
    if (callers->gone)
        callers->gone(gone, callers->userdata);
    return 0;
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

// One call at a time, and one per turn of the event loop, so that reading the bus goes on
// between them; the next once the one released has been answered.
int defer_serve(sd_event_source *source, void *userdata)
{
    Callers *callers = static_cast<Callers *>(userdata);
    if (!callers->released.empty() || callers->held || callers->turns.empty() ||
        !within_bounds(callers))
        return sd_event_source_set_enabled(source, SD_EVENT_OFF);
    // The first user in turn that is not paced; the others keep their places.
    const uint64_t now = now_usec(callers);
    uint64_t earliest = UINT64_MAX;
    auto turn = callers->turns.begin();
    for (; turn != callers->turns.end(); ++turn) {
        const uint64_t ready = callers->users[*turn].ready_usec;
        if (ready <= now)
            break;
        earliest = std::min(earliest, ready);
    }
    if (turn == callers->turns.end()) {
        (void)sd_event_source_set_time(callers->pace_timer.get(), earliest);
        (void)sd_event_source_set_enabled(callers->pace_timer.get(), SD_EVENT_ONESHOT);
        return sd_event_source_set_enabled(source, SD_EVENT_OFF);
    }
    const uid_t uid = *turn;
    callers->turns.erase(turn);
    if (callers->reads_since_serve >= reads_per_serve)
        (void)sd_event_source_set_priority(source, SD_EVENT_PRIORITY_NORMAL + 1);
    callers->reads_since_serve = 0;
    auto user = callers->users.find(uid);
    if (user == callers->users.end())
        return 0;
    drop_expired(callers, &user->second);
    if (user->second.calls.empty()) {
        callers->users.erase(user);
        return 0;
    }
    const bool flooding = user->second.calls.size() > paced_above_calls;
    HeldCall held = std::move(user->second.calls.front());
    user->second.calls.pop_front();
    user->second.messages -= held.message ? 1 : 0;
    user->second.bytes -= text_bytes(held);
    if (user->second.calls.empty()) {
        callers->users.erase(user);
        user = callers->users.end();
    } else {
        callers->turns.push_back(uid);
    }
    callers->calls--;
    SdBusMessagePtr call = std::move(held.message);
    int r = call ? 0 : remade(callers, held, &call);
    if (r < 0) {
        log_line(LOG_WARNING, "cannot answer %s: %s", held.sender.c_str(), strerror(-r));
        return 0;
    }
    if (held.refused) {
        refuse_held(callers, call.get());
        if (flooding && user != callers->users.end())
            user->second.ready_usec =
                now + refusal_cost_bytes * 1000000 / paced_answer_bytes_per_second;
        return 0;
    }
    callers->released.insert(call.get());
    r = sd_bus_enqueue_for_read(callers->bus, call.get());
    if (r < 0) {
        callers->released.erase(call.get());
        (void)sd_bus_reply_method_errno(call.get(), -r, nullptr);
    } else {
        // Dispatched now: left to the bus's own turn, released calls would be all it ever
        // dispatched, and nothing new would be read.
        callers->last_answer_bytes = 0;
        (void)sd_bus_process(callers->bus, nullptr);
        // The bus carries every user's calls: one user's flood of answers would slow it for
        // all, so it gets no more than its rate.
        if (flooding && user != callers->users.end())
            user->second.ready_usec = now + static_cast<uint64_t>(callers->last_answer_bytes) *
                                                1000000 / paced_answer_bytes_per_second;
    }
    if (callers->calls == 0) {
        // What a flood took goes back to the system, not only to the allocator.
        if (callers->calls_peak >= trim_after_held_calls)
            (void)malloc_trim(0);
        callers->calls_peak = 0;
    }
    return 0;
}

// After anything the loop did, the bus may have written what waited.
int post_resume(sd_event_source *, void *userdata)
{
    Callers *callers = static_cast<Callers *>(userdata);
    if (!callers->held && !callers->turns.empty() && callers->released.empty() &&
        within_bounds(callers))
        wake(callers);
    return 0;
}

int timer_trim(sd_event_source *, uint64_t, void *)
{
    (void)malloc_trim(0);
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

} // namespace

int callers_start(Callers *callers, sd_bus *bus, sd_event *event)
{
    callers->bus = bus;
    callers->event = event;
    int r = sd_bus_add_filter(bus, out_ptr(callers->filter), filter_message, callers);
    if (r >= 0)
        r = sd_bus_add_match(bus, out_ptr(callers->departures),
                             "type='signal',sender='org.freedesktop.DBus',"
                             "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                             "member='NameOwnerChanged',arg2=''",
                             bus_signal_name_owner_changed, callers);
    if (r >= 0)
        r = sd_event_add_defer(event, out_ptr(callers->serve), defer_serve, callers);
    if (r >= 0)
        r = sd_event_source_set_priority(callers->serve.get(), SD_EVENT_PRIORITY_NORMAL + 1);
    if (r >= 0)
        r = sd_event_source_set_enabled(callers->serve.get(), SD_EVENT_OFF);
    if (r >= 0)
        r = sd_event_add_post(event, out_ptr(callers->resume), post_resume, callers);
    if (r >= 0)
        r = sd_event_add_time(event, out_ptr(callers->hold_timer), CLOCK_MONOTONIC, UINT64_MAX, 0,
                              timer_hold_end, callers);
    if (r >= 0)
        r = sd_event_source_set_enabled(callers->hold_timer.get(), SD_EVENT_OFF);
    if (r >= 0)
        r = sd_event_add_time(event, out_ptr(callers->pace_timer), CLOCK_MONOTONIC, UINT64_MAX, 0,
                              timer_paced, callers);
    if (r >= 0)
        r = sd_event_source_set_enabled(callers->pace_timer.get(), SD_EVENT_OFF);
    if (r >= 0)
        r = sd_event_add_time(event, out_ptr(callers->trim_timer), CLOCK_MONOTONIC, UINT64_MAX, 0,
                              timer_trim, callers);
    if (r >= 0)
        r = sd_event_source_set_enabled(callers->trim_timer.get(), SD_EVENT_OFF);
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

void callers_answered(Callers *callers, size_t bytes)
{
    callers->last_answer_bytes = bytes;
    callers->answers.push_back(bytes);
    callers->answer_bytes += bytes;
}
