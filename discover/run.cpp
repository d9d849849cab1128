// One run of tessarin-discover on the network: browsing and asking driven by one loop, so that
// each device is asked as soon as it is resolved while browsing goes on. Avahi's simple poll
// is the loop; its poll function waits in curl_multi_poll with Avahi's descriptors added, so
// either side wakes it and neither busy waits.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <vector>

#include "browse.h"
#include "discover.h"

namespace
{

void on_ready(void *context, Device &device)
{
    ask_device(*static_cast<Asking *>(context), device);
}

void on_withdrawn(void *context, Device &device)
{
    withdraw_device(*static_cast<Asking *>(context), device);
}

// Avahi's poll, with libcurl's sockets and timers waited for as well.
int poll_both(struct pollfd *fds, unsigned int count, int timeout, void *userdata)
{
    auto &asking = *static_cast<Asking *>(userdata);
    if (!asking.multi)
        return poll(fds, count, timeout);
    std::vector<curl_waitfd> extra(count);
    for (unsigned i = 0; i < count; i++) {
        extra[i].fd = fds[i].fd;
        extra[i].events = static_cast<short>(((fds[i].events & POLLIN) ? CURL_WAIT_POLLIN : 0) |
                                             ((fds[i].events & POLLPRI) ? CURL_WAIT_POLLPRI : 0) |
                                             ((fds[i].events & POLLOUT) ? CURL_WAIT_POLLOUT : 0));
        extra[i].revents = 0;
    }
    // Avahi waits without end when it has no timer; the run's loop wakes for its own.
    wait_asking(asking, extra.data(), count, timeout < 0 ? 100 : timeout);
    int ready = 0;
    for (unsigned i = 0; i < count; i++) {
        short r = extra[i].revents;
        fds[i].revents = static_cast<short>(((r & CURL_WAIT_POLLIN) ? POLLIN : 0) |
                                            ((r & CURL_WAIT_POLLPRI) ? POLLPRI : 0) |
                                            ((r & CURL_WAIT_POLLOUT) ? POLLOUT : 0));
        ready += fds[i].revents ? 1 : 0;
    }
    return ready;
}

} // namespace

bool discover_devices(const DiscoverOptions &options, clock_type::time_point deadline,
                      std::vector<Device> &devices, Progress &progress, std::string &message)
{
    AvahiSimplePollPtr poll(avahi_simple_poll_new());
    if (!poll) {
        message = "out of memory";
        return false;
    }
    Asking asking;
    begin_asking(asking, options, deadline, progress);
    avahi_simple_poll_set_func(poll.get(), poll_both, &asking);
    Browse browse;
    browse.progress = &progress;
    browse.hooks = {&asking, on_ready, on_withdrawn};
    if (!start_browse(browse, poll.get(), message))
        return false;
    auto browse_end = std::min(
        deadline, clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                          std::chrono::duration<double>(options.browse_seconds)));
    bool browsing = true;
    bool polling = true; // Avahi's poll still works: once it fails, libcurl's alone waits
    for (;;) {
        if (browsing && !browse.failure.empty()) {
            message = "browsing failed: " + browse.failure;
            return false;
        }
        if (browsing &&
            (browse_settled(browse, options.grace_seconds) || clock_type::now() >= browse_end)) {
            stop_browse(browse);
            browsing = false;
        }
        pump_asking(asking);
        if (!browsing && asking_idle(asking))
            break;
        // Woken at the grace's end, and at least every 50 ms while browsing for the line of
        // progress.
        auto wake = std::min(browse_end, browse_settles_at(browse, options.grace_seconds));
        auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - clock_type::now());
        int wait = browsing ? static_cast<int>(std::clamp<long long>(left.count(), 1, 50)) : 100;
        if (!polling) {
            wait_asking(asking, nullptr, 0, wait);
        } else if (avahi_simple_poll_iterate(poll.get(), wait) != 0) {
            polling = false;
            if (browsing)
                stop_browse(browse);
            browsing = false;
        }
        show_progress(progress);
    }
    finish_asking(asking);
    take_devices(browse, devices);
    return true;
}
