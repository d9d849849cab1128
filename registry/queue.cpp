// The fair queue of held calls; see queue.h.
#include <algorithm>
#include <utility>

#include "queue.h"

namespace
{

// What a held call's texts take.
size_t text_bytes(const QueuedCall &call)
{
    return call.id.size() + call.version.size();
}

// Held without what it asks, to be refused in its turn: refused at once, the caller's place
// on the bus would be free for its next call straight away, and a flood would cycle through
// refusals as fast as the bus goes.
void refuse_in_turn(QueuedCall *call)
{
    // With both texts empty the call counts as 0 bytes on the way in and out, but it still takes
    // one of its user's places.
    call->id.clear();
    call->version.clear();
    call->refused = true;
}

// Only adjusts the counts; the caller removes the call from the deque. call must still hold its
// texts, so this runs before they are moved elsewhere, or bytes would stay too high.
void take_out(CallQueue *queue, CallQueue::User *user, const QueuedCall &call)
{
    user->messages -= call.ticket ? 1 : 0;
    user->bytes -= text_bytes(call);
    queue->calls--;
}

// Drops the held calls of user that the bus has already answered with NoReply: answering
// them would be work for no one, and their room is the next calls'.
void drop_expired(CallQueue *queue, CallQueue::User *user, uint64_t now_usec,
                  std::vector<QueuedCall> *dropped)
{
    // A call that came at 1,000,000 is dropped once now_usec is 26,000,001; at exactly 25 s it is
    // still kept.
    while (!user->calls.empty() &&
           user->calls.front().since_usec + bus_reply_timeout_usec < now_usec) {
        take_out(queue, user, user->calls.front());
        dropped->push_back(std::move(user->calls.front()));
        user->calls.pop_front();
    }
}

// False when the call is over the user's bounds, to be refused now.
bool queue_for_user(CallQueue *queue, uid_t uid, QueuedCall *call, uint64_t now_usec,
                    std::vector<QueuedCall> *dropped)
{
    CallQueue::User &user = queue->users[uid];
    drop_expired(queue, &user, now_usec, dropped);
    // With ids of 1024 bytes and no versions, 1024 calls fill the bound exactly and the next one
    // is emptied. This comes before the texts are counted below.
    if (!call->ticket && user.bytes + text_bytes(*call) > max_held_text_bytes_per_user)
        refuse_in_turn(call);
    if (user.calls.size() >= max_held_calls_per_user ||
        (call->ticket && user.messages >= max_held_messages_per_user)) {
        queue->refused++;
        if (user.calls.empty())
            queue->users.erase(uid);
        // *call has not been moved from, so queue_user_known can still hand it to *refused.
        return false;
    }
    // A user whose calls have all expired may still stand in turns; adding it again would give it
    // two turns a round.
    if (user.calls.empty() &&
        std::find(queue->turns.begin(), queue->turns.end(), uid) == queue->turns.end())
        queue->turns.push_back(uid);
    user.messages += call->ticket ? 1 : 0;
    user.bytes += text_bytes(*call);
    user.calls.push_back(std::move(*call));
    queue->calls++;
    queue->calls_peak = std::max(queue->calls_peak, queue->calls);
    return true;
}

} // namespace

Queued queue_add(CallQueue *queue, QueuedCall call, uint64_t now_usec,
                 std::vector<QueuedCall> *dropped)
{
    call.since_usec = now_usec;
    // added is true only for a sender's first call, which finds nothing waiting and so passes the
    // bound on waiting calls: ask_user is returned once per connection.
    auto [found, added] = queue->peers.try_emplace(call.sender);
    CallQueue::Peer &peer = found->second;
    if (peer.known)
        return queue_for_user(queue, peer.uid, &call, now_usec, dropped) ? Queued::held
                                                                         : Queued::refused;
    if (peer.waiting.size() >= max_calls_before_user) {
        queue->refused++;
        return Queued::refused;
    }
    // This bound is shared by all connections whose users are not known yet.
    if (!call.ticket && queue->waiting_bytes + text_bytes(call) > max_waiting_text_bytes)
        refuse_in_turn(&call);
    queue->waiting_bytes += text_bytes(call);
    peer.waiting.push_back(std::move(call));
    return added ? Queued::ask_user : Queued::held;
}

void queue_user_known(CallQueue *queue, const std::string &sender, uid_t uid, uint64_t now_usec,
                      std::vector<QueuedCall> *refused, std::vector<QueuedCall> *dropped)
{
    auto found = queue->peers.find(sender);
    // The sender may have been forgotten before its user was told.
    if (found == queue->peers.end())
        return;
    CallQueue::Peer &peer = found->second;
    peer.known = true;
    peer.uid = uid;
    // The peer stays, now known, so its later calls go straight to the user's queue.
    std::deque<QueuedCall> waiting = std::move(peer.waiting);
    peer.waiting.clear();
    for (QueuedCall &call : waiting) {
        // Taken off first: queue_for_user may clear the texts or move them away. since_usec is
        // left as it was, so the time-out runs from the call's arrival.
        queue->waiting_bytes -= text_bytes(call);
        if (!queue_for_user(queue, uid, &call, now_usec, dropped))
            refused->push_back(std::move(call));
    }
}

bool queue_next(CallQueue *queue, uint64_t now_usec, Turn *ret, uint64_t *ret_wake_usec,
                std::vector<QueuedCall> *dropped)
{
    uint64_t earliest = UINT64_MAX;
    for (auto turn = queue->turns.begin(); turn != queue->turns.end();) {
        auto user = queue->users.find(*turn);
        if (user != queue->users.end())
            drop_expired(queue, &user->second, now_usec, dropped);
        // Turns can outlast their users' calls, which may just have expired; such entries are
        // cleared here.
        if (user == queue->users.end() || user->second.calls.empty()) {
            if (user != queue->users.end())
                queue->users.erase(user);
            turn = queue->turns.erase(turn);
            continue;
        }
        // A paced user is passed over but keeps its place in the turns.
        if (user->second.ready_usec > now_usec) {
            earliest = std::min(earliest, user->second.ready_usec);
            ++turn;
            continue;
        }
        // Copied because the erase invalidates turn.
        const uid_t uid = *turn;
        queue->turns.erase(turn);
        ret->uid = uid;
        // Counted with the call being served: 129 held is flooding, 128 is not.
        ret->flooding = user->second.calls.size() > paced_above_calls;
        ret->call = std::move(user->second.calls.front());
        user->second.calls.pop_front();
        // The texts now live in ret->call, so the counts are taken from there.
        take_out(queue, &user->second, ret->call);
        // A call emptied for its bytes is counted as refused here, when its turn comes, not when
        // it was queued.
        if (ret->call.refused)
            queue->refused++;
        if (user->second.calls.empty())
            queue->users.erase(user);
        else
            queue->turns.push_back(uid);
        return true;
    }
    *ret_wake_usec = earliest;
    return false;
}

void queue_paced(CallQueue *queue, const Turn &turn, uint64_t bytes, uint64_t now_usec)
{
    auto user = queue->users.find(turn.uid);
    // A refusal counted as 16384 bytes makes the user wait 16384 * 1000000 / 16777216 = 976
    // microseconds. The user may have gone since its turn, and then there is nothing to pace.
    if (turn.flooding && user != queue->users.end())
        user->second.ready_usec = now_usec + bytes * 1000000 / paced_answer_bytes_per_second;
}

bool queue_trim_due(CallQueue *queue)
{
    // Counts only calls in users' queues, not those waiting for their user to be known.
    if (queue->calls != 0)
        return false;
    const bool due = queue->calls_peak >= trim_after_held_calls;
    // Resetting the peak makes one flood report true only once.
    queue->calls_peak = 0;
    return due;
}

void queue_forget(CallQueue *queue, const std::string &sender, std::vector<QueuedCall> *dropped)
{
    auto found = queue->peers.find(sender);
    if (found == queue->peers.end())
        return;
    CallQueue::Peer &peer = found->second;
    if (peer.known) {
        auto user = queue->users.find(peer.uid);
        if (user != queue->users.end()) {
            std::deque<QueuedCall> &calls = user->second.calls;
            for (auto call = calls.begin(); call != calls.end();) {
                // Other connections of the same user keep their calls, in order.
                if (call->sender != sender) {
                    ++call;
                    continue;
                }
                take_out(queue, &user->second, *call);
                dropped->push_back(std::move(*call));
                call = calls.erase(call);
            }
            if (calls.empty()) {
                // The user's turn goes together with its entry.
                std::erase(queue->turns, peer.uid);
                queue->users.erase(user);
            }
        }
    }
    for (QueuedCall &call : peer.waiting) {
        queue->waiting_bytes -= text_bytes(call);
        dropped->push_back(std::move(call));
    }
    // Last, since peer refers into this entry.
    queue->peers.erase(found);
}
