// The fair queue of held calls: per connection until its user is known, then per user, served
// one user after another within each user's bounds, a flooding user paced. Plain records and
// clock values only; the bus side (callers.h) takes calls off the bus and answers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

// Most GetApiList calls held for one user (every connection of its together): as many as the
// bus lets a user have in flight, 256 connections with 128 calls each, so that a flood waits
// for its answers rather than cycling through refusals that keep the bus busy. Each is held
// as what it asks and whom to answer, about 100 bytes, not as the message, about 2 KiB.
inline constexpr size_t max_held_calls_per_user = 256 * 128;
// Most other calls held for one user, as messages. Beyond either bound a call is refused at
// once with a short LimitsExceeded.
inline constexpr size_t max_held_messages_per_user = 256;
// Most that the ids and versions of one user's held calls take: beyond, with ids of the most
// a call may ask for, 1024 bytes, the calls are held without them, to be refused in turn.
inline constexpr size_t max_held_text_bytes_per_user = 1 << 20;
// The same, for all the calls held before their users are known.
inline constexpr size_t max_waiting_text_bytes = 1 << 20;
// Most calls held for a connection whose user the bus has not told yet: the bus's bound on
// one connection's calls in flight.
inline constexpr size_t max_calls_before_user = 128;
// A user with more calls held than one connection can have in flight is flooding: its
// answers are paced to this rate, so that the bus has room for everyone else's.
inline constexpr size_t paced_above_calls = 128;
inline constexpr uint64_t paced_answer_bytes_per_second = 16 << 20;
// What a refusal in turn counts as in that pace: about a thousand a second.
inline constexpr uint64_t refusal_cost_bytes = 16 << 10;
// How long the bus waits for an answer before it answers the caller NoReply itself.
inline constexpr uint64_t bus_reply_timeout_usec = 25 * 1000 * 1000;
// Held calls past which memory is given back once the queues are empty.
inline constexpr size_t trim_after_held_calls = 1024;
// The user that calls go to when the bus cannot say whose they are.
inline constexpr uid_t unknown_user = static_cast<uid_t>(-1);

// One held call: a GetApiList call as what it asks and whom to answer, any other as the
// ticket under which the bus side keeps its message.
struct QueuedCall {
    std::string sender;
    uint64_t cookie = 0; // the call's serial, which its answer names
    std::string id;
    std::string version;
    uint64_t ticket = 0;     // nonzero: a message the bus side keeps
    uint64_t since_usec = 0; // when it came
    bool refused = false;    // to be answered LimitsExceeded in its turn
};

struct CallQueue {
    // A connection that called: its user once the bus has told it, and its calls until then.
    struct Peer {
        bool known = false;
        uid_t uid = 0;
        std::deque<QueuedCall> waiting;
    };
    std::map<std::string, Peer> peers;
    struct User {
        std::deque<QueuedCall> calls;
        size_t messages = 0;
        size_t bytes = 0;        // of the ids and versions held
        uint64_t ready_usec = 0; // paced until then
    };
    std::map<uid_t, User> users;
    std::deque<uid_t> turns;  // users with calls, the next to be served first
    size_t calls = 0;         // held per user, in all
    size_t waiting_bytes = 0; // of the ids and versions held before their users are known
    size_t calls_peak = 0;    // since the queues were last empty
    uint64_t refused = 0;     // calls refused for the bounds, in all
};

// What became of a call given to queue_add.
enum class Queued {
    held,     // held in its queue
    ask_user, // held; its connection is new, and whose it is should be asked of the bus
    refused,  // over a bound: to be refused now, by whoever has it
};

// Holds call of its sender at now_usec. Calls dropped meanwhile (past the bus's time-out)
// are added to *dropped, for the bus side to let go of their messages.
Queued queue_add(CallQueue *queue, QueuedCall call, uint64_t now_usec,
                 std::vector<QueuedCall> *dropped);
// The bus said whose sender is: its waiting calls join that user's queue; those over the
// user's bounds are added to *refused, the expired ones to *dropped.
void queue_user_known(CallQueue *queue, const std::string &sender, uid_t uid, uint64_t now_usec,
                      std::vector<QueuedCall> *refused, std::vector<QueuedCall> *dropped);

// The next call to serve, taken out of its queue.
struct Turn {
    QueuedCall call;
    uid_t uid = 0;
    bool flooding = false; // its user had more than paced_above_calls held
};
// Takes the first call of the first user in turn that is not paced, and puts the user at the
// end of the turns. False when none is ready: *ret_wake_usec is when the first paced user
// may be served, or UINT64_MAX when nothing is held.
bool queue_next(CallQueue *queue, uint64_t now_usec, Turn *ret, uint64_t *ret_wake_usec,
                std::vector<QueuedCall> *dropped);
// A flooding user's turn cost bytes of answer: it waits as long as they take at the pace.
void queue_paced(CallQueue *queue, const Turn &turn, uint64_t bytes, uint64_t now_usec);
// Whether the queues just emptied after holding trim_after_held_calls or more: the memory a
// flood took can go back to the system. Resets the peak once they are empty.
bool queue_trim_due(CallQueue *queue);
// Drops every call of sender, and sender itself: it left the bus, and no one is left to answer.
void queue_forget(CallQueue *queue, const std::string &sender, std::vector<QueuedCall> *dropped);
