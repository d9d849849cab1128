// The fair queue of held calls, without a bus: users in turn, each bound, pacing, what is freed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue.h"

namespace
{

// Drives the held-call queue directly, passing the time in as plain microsecond numbers so that
// nothing sleeps. A call whose sender has no known user waits under that sender; queue_user_known
// then moves it to its user's calls, and queue_next picks among the users in turn. Fixture keeps
// one queue and the two lists in which calls are handed back: refused for those over a user's
// bounds, dropped for those freed without being served. The tests compare the order of service and
// also look at the queue's own maps and counters, which must return to empty or zero.
constexpr uint64_t start_usec = 1000 * 1000;

// The text counted for such a call is its id and version, so the default id makes 3 + 3 = 6 bytes.
QueuedCall get_call(const std::string &sender, const std::string &id = "a.b")
{
    QueuedCall call;
    call.sender = sender;
    call.cookie = 7;
    call.id = id;
    call.version = "1.0";
    return call;
}

// Carries neither id nor version, so it tells on a user's bound of messages and not on the bound
// of text bytes.
QueuedCall message_call(const std::string &sender, uint64_t ticket)
{
    QueuedCall call;
    call.sender = sender;
    call.ticket = ticket;
    return call;
}

// A queue where each sender's user is known already.
struct Fixture {
    CallQueue queue;
    std::vector<QueuedCall> dropped;
    std::vector<QueuedCall> refused;

    // Runs one call through the whole path, so the sender's user is remembered but nothing stays
    // held. queue_next must hand back this very call, so use it before adding others. A second use
    // for the same sender would fail, as ask_user is answered only once.
    void known(const std::string &sender, uid_t uid)
    {
        EXPECT_EQ(queue_add(&queue, get_call(sender, "first"), start_usec, &dropped),
                  Queued::ask_user);
        queue_user_known(&queue, sender, uid, start_usec, &refused, &dropped);
        Turn turn;
        uint64_t wake = 0;
        ASSERT_TRUE(queue_next(&queue, start_usec, &turn, &wake, &dropped));
        EXPECT_EQ(turn.call.id, "first");
    }
    Queued add(QueuedCall call, uint64_t now = start_usec)
    {
        return queue_add(&queue, std::move(call), now, &dropped);
    }
    // The senders and ids served from now on, until none is ready.
    std::vector<std::string> served(uint64_t now = start_usec)
    {
        std::vector<std::string> order;
        Turn turn;
        uint64_t wake = 0;
        // The time stays fixed and queue_paced is never called, so even a flooding user's calls
        // all come out in one go. Calls that queue_next drops land in dropped and are missing from
        // the order.
        while (queue_next(&queue, now, &turn, &wake, &dropped))
            order.push_back(turn.call.sender + " " + turn.call.id);
        return order;
    }
};

TEST(Queue, UsersAreServedInTurnNotInArrivalOrder)
{
    Fixture f;
    f.known(":1.1", 1000);
    f.known(":1.2", 1001);
    f.known(":1.3", 1000);
    for (const char *id : {"a1", "a2", "a3"})
        EXPECT_EQ(f.add(get_call(":1.1", id)), Queued::held);
    // User 1000 now holds a1, a2, a3 and c1. Once 1001 has had b1 and b2 served it leaves the
    // turns, so a3 and c1 follow each other directly.
    EXPECT_EQ(f.add(get_call(":1.3", "c1")), Queued::held);
    for (const char *id : {"b1", "b2"})
        EXPECT_EQ(f.add(get_call(":1.2", id)), Queued::held);
    // :1.1 and :1.3 are one user: its calls keep their order, and alternate with 1001's.
    EXPECT_EQ(f.served(), (std::vector<std::string>{":1.1 a1", ":1.2 b1", ":1.1 a2", ":1.2 b2",
                                                    ":1.1 a3", ":1.3 c1"}));
    EXPECT_EQ(f.queue.calls, 0u);
    EXPECT_TRUE(f.queue.turns.empty());
    EXPECT_TRUE(f.queue.users.empty()) << "a user with nothing held is not kept";
}

TEST(Queue, CallsWaitForTheirUserThenJoinItsTurn)
{
    Fixture f;
    EXPECT_EQ(f.add(get_call(":1.5", "w1")), Queued::ask_user) << "a new connection is asked";
    EXPECT_EQ(f.add(get_call(":1.5", "w2")), Queued::held) << "asked once only";
    EXPECT_TRUE(f.served().empty()) << "nothing is served before its user is known";
    // Two calls of 5 bytes: 2 for the id and 3 for the version.
    EXPECT_EQ(f.queue.waiting_bytes, 10u);
    queue_user_known(&f.queue, ":1.5", 1000, start_usec, &f.refused, &f.dropped);
    EXPECT_EQ(f.queue.waiting_bytes, 0u);
    EXPECT_TRUE(f.refused.empty());
    EXPECT_EQ(f.served(), (std::vector<std::string>{":1.5 w1", ":1.5 w2"}));
}

// Each bound: how many calls of one kind are held, and what becomes of the next.
TEST(Queue, EachBoundRefusesTheNextCall)
{
    // Each call with this id counts 1024 + 3 = 1027 bytes, so the division in the last row gives
    // the most whole calls that fit, and one more goes over. That number must stay below
    // max_held_calls_per_user, or the next call would be refused outright.
    const std::string long_id(1024, 'x');
    struct Case {
        const char *what;
        bool user_known;
        bool message;
        std::string id;
        size_t held;
        Queued next;       // what queue_add says of the call past the bound
        bool next_refused; // held, but to be refused in its turn
    } cases[] = {
        {"messages of one user", true, true, "", max_held_messages_per_user, Queued::refused,
         false},
        {"calls before the user is known", false, false, "a", max_calls_before_user,
         Queued::refused, false},
        {"GetApiList calls of one user", true, false, "a", max_held_calls_per_user, Queued::refused,
         false},
        {"the ids of one user's calls", true, false, long_id,
         max_held_text_bytes_per_user / (1024 + 3), Queued::held, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        if (c.user_known)
            f.known(":1.1", 1000);
        uint64_t ticket = 0;
        auto make = [&]() {
            return c.message ? message_call(":1.1", ++ticket) : get_call(":1.1", c.id);
        };
        // Compared with refused and not with held, because the first call of an unknown sender
        // answers ask_user.
        for (size_t i = 0; i < c.held; i++)
            ASSERT_NE(f.add(make()), Queued::refused) << "call " << i;
        const uint64_t refused_before = f.queue.refused;
        EXPECT_EQ(f.add(make()), c.next);
        // The counter moves only for calls turned away at once; one that is held but marked
        // refused leaves it alone.
        EXPECT_EQ(f.queue.refused, refused_before + (c.next == Queued::refused ? 1 : 0));
        if (c.next_refused) {
            const CallQueue::User &user = f.queue.users.at(1000);
            EXPECT_TRUE(user.calls.back().refused);
            EXPECT_TRUE(user.calls.back().id.empty()) << "its text is not kept";
            EXPECT_LE(user.bytes, max_held_text_bytes_per_user);
        }
    }
}

TEST(Queue, TheWaitingTextBoundHoldsTheRestWithoutTheirIds)
{
    Fixture f;
    const std::string long_id(1000, 'x');
    // Connections of their own: the bound is on all that wait before their users are known.
    size_t i = 0;
    // Stops when one more call of 1000 + 3 bytes would pass the bound, so the call added after the
    // loop is the first whose text does not fit.
    for (; f.queue.waiting_bytes + 1003 <= max_waiting_text_bytes; i++)
        ASSERT_EQ(f.add(get_call(":1." + std::to_string(i), long_id)), Queued::ask_user);
    // The sender is still to be asked about: the call keeps its place and loses only its text.
    EXPECT_EQ(f.add(get_call(":1.x", long_id)), Queued::ask_user);
    const QueuedCall &last = f.queue.peers.at(":1.x").waiting.back();
    EXPECT_TRUE(last.refused);
    EXPECT_TRUE(last.id.empty());
    EXPECT_LE(f.queue.waiting_bytes, max_waiting_text_bytes);
}

TEST(Queue, CallsOverTheUsersBoundsAreRefusedWhenItBecomesKnown)
{
    Fixture f;
    f.known(":1.1", 1000);
    for (size_t i = 0; i < max_held_messages_per_user; i++)
        ASSERT_EQ(f.add(message_call(":1.1", i + 1)), Queued::held);
    // :1.2 belongs to the same user, whose messages are at their bound, but the queue cannot tell
    // until the uid arrives. The call is therefore taken now and handed back by queue_user_known.
    EXPECT_EQ(f.add(message_call(":1.2", 900)), Queued::ask_user);
    queue_user_known(&f.queue, ":1.2", 1000, start_usec, &f.refused, &f.dropped);
    ASSERT_EQ(f.refused.size(), 1u);
    EXPECT_EQ(f.refused[0].ticket, 900u);
}

TEST(Queue, AFloodingUserIsPacedAndTheOthersServedMeanwhile)
{
    Fixture f;
    f.known(":1.1", 1000);
    f.known(":1.2", 1001);
    // The <= adds paced_above_calls + 1 calls, one over the threshold. The first turn is therefore
    // flooding, and it leaves exactly the threshold held, which no longer is.
    for (size_t i = 0; i <= paced_above_calls; i++)
        ASSERT_EQ(f.add(get_call(":1.1", "f" + std::to_string(i))), Queued::held);
    Turn turn;
    uint64_t wake = 0;
    ASSERT_TRUE(queue_next(&f.queue, start_usec, &turn, &wake, &f.dropped));
    EXPECT_TRUE(turn.flooding);
    const uint64_t bytes = paced_answer_bytes_per_second / 16; // 62.5 ms worth
    // A sixteenth of a second's bytes costs the user 1000000 / 16 = 62500 microseconds before its
    // next turn.
    queue_paced(&f.queue, turn, bytes, start_usec);

    EXPECT_EQ(f.add(get_call(":1.2", "o")), Queued::held);
    ASSERT_TRUE(queue_next(&f.queue, start_usec, &turn, &wake, &f.dropped));
    EXPECT_EQ(turn.call.sender, ":1.2") << "the other user is not held up by the pace";
    EXPECT_FALSE(turn.flooding);
    queue_paced(&f.queue, turn, bytes, start_usec);

    // One microsecond too early: calls are held but none is ready, and wake tells when to ask
    // again.
    EXPECT_FALSE(queue_next(&f.queue, start_usec + 62499, &turn, &wake, &f.dropped));
    EXPECT_EQ(wake, start_usec + 62500);
    EXPECT_TRUE(queue_next(&f.queue, start_usec + 62500, &turn, &wake, &f.dropped));
    EXPECT_FALSE(turn.flooding) << "at paced_above_calls held it no longer floods";
}

TEST(Queue, NothingHeldWakesNever)
{
    Fixture f;
    Turn turn;
    // Starts at 0 so that the check sees queue_next set it even when it returns false.
    uint64_t wake = 0;
    EXPECT_FALSE(queue_next(&f.queue, start_usec, &turn, &wake, &f.dropped));
    EXPECT_EQ(wake, UINT64_MAX);
}

TEST(Queue, AConnectionThatLeftHasItsCallsFreed)
{
    Fixture f;
    f.known(":1.1", 1000);
    // The same user as :1.1, so forgetting one connection must pick its calls out of a list shared
    // with the other.
    f.known(":1.2", 1000);
    EXPECT_EQ(f.add(message_call(":1.1", 1)), Queued::held);
    EXPECT_EQ(f.add(get_call(":1.2", "kept")), Queued::held);
    EXPECT_EQ(f.add(get_call(":1.1", "gone")), Queued::held);
    EXPECT_EQ(f.add(get_call(":1.3", "waiting")), Queued::ask_user);

    queue_forget(&f.queue, ":1.1", &f.dropped);
    queue_forget(&f.queue, ":1.3", &f.dropped);
    // The message and "gone" from :1.1, and "waiting" from :1.3, whose user was never known.
    ASSERT_EQ(f.dropped.size(), 3u);
    EXPECT_EQ(f.dropped[0].ticket, 1u) << "its message, for the bus side to let go of";
    EXPECT_EQ(f.queue.peers.count(":1.1") + f.queue.peers.count(":1.3"), 0u);
    EXPECT_EQ(f.queue.waiting_bytes, 0u);
    EXPECT_EQ(f.queue.users.at(1000).messages, 0u);
    EXPECT_EQ(f.served(), (std::vector<std::string>{":1.2 kept"}));

    queue_forget(&f.queue, ":1.2", &f.dropped);
    EXPECT_TRUE(f.queue.users.empty());
    EXPECT_TRUE(f.queue.turns.empty());
    EXPECT_TRUE(f.queue.peers.empty());
}

TEST(Queue, CallsTheBusHasAnsweredNoReplyAreDropped)
{
    Fixture f;
    f.known(":1.1", 1000);
    EXPECT_EQ(f.add(message_call(":1.1", 5)), Queued::held);
    EXPECT_EQ(f.add(get_call(":1.1", "late"), start_usec + 1), Queued::held);
    // At this time the message is one microsecond over the timeout and is dropped while "new" is
    // added. "late" came a microsecond after it, is exactly at the timeout and stays, until the
    // queue_next at later + 1 drops it too.
    const uint64_t later = start_usec + bus_reply_timeout_usec + 1;
    EXPECT_EQ(f.add(get_call(":1.1", "new"), later), Queued::held);
    ASSERT_EQ(f.dropped.size(), 1u);
    EXPECT_EQ(f.dropped[0].ticket, 5u);
    EXPECT_EQ(f.served(later + 1), (std::vector<std::string>{":1.1 new"}));
    EXPECT_EQ(f.dropped.size(), 2u);
    EXPECT_EQ(f.queue.calls, 0u);
}

TEST(Queue, MemoryIsTrimmedOnceAFloodIsServed)
{
    Fixture f;
    f.known(":1.1", 1000);
    EXPECT_FALSE(queue_trim_due(&f.queue)) << "a call or two is no flood";
    // One user holds them all, so trim_after_held_calls must not exceed max_held_calls_per_user.
    for (size_t i = 0; i < trim_after_held_calls; i++)
        ASSERT_EQ(f.add(get_call(":1.1")), Queued::held);
    EXPECT_FALSE(queue_trim_due(&f.queue)) << "not while calls are held";
    EXPECT_EQ(f.served().size(), trim_after_held_calls);
    // Asking changes the state: a true answer uses the flood up, so a caller must act on it at
    // once.
    EXPECT_TRUE(queue_trim_due(&f.queue));
    EXPECT_FALSE(queue_trim_due(&f.queue)) << "once per flood";
}

} // namespace
