// The calls the registry holds before it serves them, on the bus side of the fair queue
// (queue.h): so any local user's flood costs a bounded amount of memory and delays the other
// users' calls by about one call of its own. A call's journey, one way:
//
//   bus -> sd-bus's dispatch -> method_* (service.cpp) reads the arguments once
//       -> callers_hold_call / callers_hold_message -> queue_add  (held: no answer yet)
//   serve (service.cpp, one call a turn of the loop) -> callers_next -> queue_next
//       -> the service answers the call it got back -> callers_answered  (pacing, bounds)
//
// A GetApiList call is held as what it asks, whom to answer and the serial its answer names;
// a registration as the message, with its reference. Nothing goes back into the bus's queue.
// Calls that sd-bus answers itself (Introspect) are not held; a filter lets them through while
// the answers waiting to be written are within bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "api.h"
#include "queue.h"
#include "sd_handles.h"

// While this much of what was answered waits to be written, no more answers are made: the
// bus reads what the registry writes no faster than it can, and the rest would wait in memory.
inline constexpr size_t max_queued_answer_bytes = max_answer_bytes;
// Nor while this many messages wait, whatever their size.
inline constexpr uint64_t max_queued_messages = 512;
// Calls taken, at the most, before the next call is served.
inline constexpr uint64_t reads_per_serve = 64;

struct Callers;

// A connection whose user has been asked of the bus.
struct UserLookup {
    Callers *callers = nullptr;
    std::string name;
    SdBusSlotPtr slot;
};

struct Callers {
    sd_bus *bus = nullptr;
    sd_event *event = nullptr;
    // The service's source that serves the next call; enabled while one may be ready.
    sd_event_source *serve = nullptr;
    CallQueue queue;
    // The held calls other than GetApiList, by their tickets.
    std::map<uint64_t, SdBusMessagePtr> messages;
    uint64_t last_ticket = 0;
    std::map<std::string, UserLookup> lookups;
    // While held, only registrations are served, at once; the rest wait in their queues.
    bool held = false;
    // Bytes of the answers queued for writing, oldest first, as noted by callers_answered.
    std::deque<size_t> answers;
    size_t answer_bytes = 0;
    uint64_t refusal_logged_usec = 0;
    uint64_t reads_since_serve = 0;
    // The hold after the start: it ends once no registration came for hold_quiet_usec, or
    // hold_most_usec after it began.
    uint64_t hold_started_usec = 0;
    uint64_t hold_quiet_usec = 0;
    uint64_t hold_most_usec = 0;
    uint64_t hold_registrations = 0;
    SdEventSourcePtr hold_timer;
    SdEventSourcePtr pace_timer;
    SdEventSourcePtr resume;
    SdBusSlotPtr filter;
};

// Sets up the filter on bus and the timers on event; serve is the source that serves the
// next call, off until calls are held. Call before the name is owned.
int callers_start(Callers *callers, sd_bus *bus, sd_event *event, sd_event_source *serve);
// While held, the calls wait in their queues.
void callers_hold(Callers *callers, bool held);
// Holds the calls until no registration came for quiet_usec, and for most_usec at the most:
// after a restart, publishers register again before the first GetApiList is answered.
void callers_hold_after_start(Callers *callers, uint64_t quiet_usec, uint64_t most_usec);
// A registration answered at once during that hold: it waits a little longer for the next.
void callers_registration_passed(Callers *callers);

// Holds a GetApiList call as what it asks; it is answered later, or refused here at once.
// False when the call has no sender, whose user could be told, or wants no answer: the
// caller answers it now.
bool callers_hold_call(Callers *callers, sd_bus_message *call, const char *id, const char *version);
// Holds any other call with its reference; false as above.
bool callers_hold_message(Callers *callers, sd_bus_message *call);

// The next call to answer: the message, or for a GetApiList call one made with its sender
// and serial to answer by, with what it asks.
struct Released {
    SdBusMessagePtr call;
    bool get_api_list = false;
    std::string id;
    std::string version;
    Turn turn;
};
// 1 and the next call in *ret; 0 when none is to be answered on this turn of the loop (the
// serve source is then off until one may be).
int callers_next(Callers *callers, Released *ret);
// Notes that the released call's answer, of bytes (0 when none was made), is queued for
// writing, and paces its user by it.
void callers_answered(Callers *callers, const Released &released, size_t bytes);
// The calls of a connection that left the bus are not answered: there is no one to answer.
void callers_forget(Callers *callers, const std::string &name);
