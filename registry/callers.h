// The calls the registry holds before it serves them: taken off the bus as they arrive, kept in
// a bounded queue per user, served one user after another, and only while what it has queued
// for the bus to read stays within a bound. So any local user's flood costs a bounded amount
// of memory and delays the other users' calls by about one call of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

#include <sys/types.h>

#include "api.h"
#include "sd_handles.h"

// Most GetApiList calls held for one user (every connection of its together): as many as the
// bus lets a user have in flight, 256 connections with 128 calls each, so that a flood waits
// for its answers rather than cycling through refusals that keep the bus busy. Each is held
// as what it asks and whom to answer, about 100 bytes, not as the message, about 2 KiB.
inline constexpr size_t max_held_calls_per_user = 256 * 128;
// Most other calls held for one user, as messages. Beyond either bound a call is refused at
// once with a short LimitsExceeded.
inline constexpr size_t max_held_messages_per_user = 256;
// While this much of what was answered waits to be written, no more answers are made: the
// bus reads what the registry writes no faster than it can, and the rest would wait in memory.
inline constexpr size_t max_queued_answer_bytes = max_answer_bytes;
// Most that the ids and versions of one user's held calls take: beyond, with ids of the most
// a call may ask for, 1024 bytes, the calls are held without them, to be refused in turn.
inline constexpr size_t max_held_text_bytes_per_user = 1 << 20;
// The same, for all the calls held before their users are known.
inline constexpr size_t max_waiting_text_bytes = 1 << 20;
// Most calls held for a connection whose user the bus has not told yet: the bus's bound on
// one connection's calls in flight.
inline constexpr size_t max_calls_before_user = 128;
// Nor while this many messages wait, whatever their size.
inline constexpr uint64_t max_queued_messages = 512;
// A user with more calls held than one connection can have in flight is flooding: its
// answers are paced to this rate, so that the bus has room for everyone else's.
inline constexpr size_t paced_above_calls = 128;
inline constexpr uint64_t paced_answer_bytes_per_second = 16 << 20;
// What a refusal in turn counts as in that pace: about a thousand a second.
inline constexpr uint64_t refusal_cost_bytes = 16 << 10;
// How long the bus waits for an answer before it answers the caller NoReply itself.
inline constexpr uint64_t bus_reply_timeout_usec = 25 * 1000 * 1000;
// Memory goes back to the system this long after the last call answered at once.
inline constexpr uint64_t trim_delay_usec = 200 * 1000;
// Messages read, at the most, before the next call is served.
inline constexpr uint64_t reads_per_serve = 64;
// Held calls past which memory is given back once the queues are empty.
inline constexpr size_t trim_after_held_calls = 1024;

struct Callers;

// One held call: a GetApiList call as what it asks and whom to answer, any other as itself.
struct HeldCall {
    SdBusMessagePtr message;
    std::string sender;
    uint64_t cookie = 0;
    std::string id;
    std::string version;
    uint64_t since_usec = 0; // when it came
    bool refused = false;    // to be answered LimitsExceeded in its turn
};

// Told of a unique name that left the bus.
using NameGone = void (*)(const std::string &name, void *userdata);
// Answers a call at once, unheld, and returns true: one refused for its size, not to be kept.
using AtOnce = bool (*)(sd_bus_message *call);

// A connection that called: its user, once the bus has told it, and its calls until then.
struct Peer {
    Callers *callers = nullptr;
    std::string name;
    bool known = false;
    uid_t uid = 0;
    std::deque<HeldCall> waiting;
    SdBusSlotPtr lookup;
};

struct Callers {
    sd_bus *bus = nullptr;
    sd_event *event = nullptr;
    NameGone gone = nullptr;
    AtOnce at_once = nullptr;
    void *userdata = nullptr;
    // Calls that pass at once while held is set: registrations, so that publishers can
    // register again while GetApiList waits after a restart.
    const char *passing_interface = nullptr;
    bool held = false;
    std::map<std::string, Peer> peers;
    struct UserCalls {
        std::deque<HeldCall> calls;
        size_t messages = 0;
        size_t bytes = 0;        // of the ids and versions held
        uint64_t ready_usec = 0; // paced until then
    };
    std::map<uid_t, UserCalls> users;
    std::deque<uid_t> turns;  // users with calls, the next to be served first
    size_t calls = 0;         // held, in all
    size_t waiting_bytes = 0; // of the ids and versions held before their users are known
    size_t calls_peak = 0;    // since the queues were last empty
    // Calls released to sd-bus's own dispatch, which the filter lets through once.
    std::set<const sd_bus_message *> released;
    // Bytes of the answers queued for writing, oldest first, as noted by callers_answered.
    std::deque<size_t> answers;
    size_t answer_bytes = 0;
    uint64_t refused = 0;
    uint64_t refusal_logged_usec = 0;
    // The hold after the start: it ends once no registration came for hold_quiet_usec, or
    // hold_most_usec after it began.
    uint64_t hold_started_usec = 0;
    uint64_t hold_quiet_usec = 0;
    uint64_t hold_most_usec = 0;
    uint64_t hold_registrations = 0;
    SdEventSourcePtr hold_timer;
    SdEventSourcePtr pace_timer;
    SdEventSourcePtr trim_timer;
    size_t last_answer_bytes = 0;
    uint64_t reads_since_serve = 0;
    SdBusSlotPtr filter;
    SdBusSlotPtr departures;
    SdEventSourcePtr serve;
    SdEventSourcePtr resume;
};

// Takes every method call off bus from now on. Call before the name is owned.
int callers_start(Callers *callers, sd_bus *bus, sd_event *event);
// While held, only passing_interface's calls are served; the rest wait in their queues.
void callers_hold(Callers *callers, bool held);
// Holds the calls until no passing call came for quiet_usec, and for most_usec at the most:
// after a restart, publishers register again before the first GetApiList is answered.
void callers_hold_after_start(Callers *callers, uint64_t quiet_usec, uint64_t most_usec);
// Notes an answer of bytes queued for writing; the answer to a released call notes it.
void callers_answered(Callers *callers, size_t bytes);
