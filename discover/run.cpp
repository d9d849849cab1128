// One run of tessarin-discover on the network: browsing the link and the unicast domains and
// asking the devices, driven by one loop, so that each device is asked as soon as it is
// resolved while browsing goes on. With the link, Avahi's simple poll is the loop, its poll
// function waiting in curl_multi_poll with Avahi's descriptors and the DNS questions' sockets
// added; without it, curl_multi_poll with the sockets alone. Either side wakes it and none
// busy waits. A watch browses on and prints each event as its device is answered, until
// SIGINT or SIGTERM, taken from a signalfd in the same wait.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "browse.h"
#include "discover.h"
#include "unicast.h"
#include "watch.h"

namespace
{

// What a watch has shown of a device, and what its next answer is shown as.
struct WatchState {
    bool shown = false;
    WatchEvent next = WatchEvent::appeared;
};

struct Run {
    const DiscoverOptions *options = nullptr;
    Asking asking;
    bool link = false;
    Browse browse;
    DnsServer server;
    std::vector<std::unique_ptr<UnicastBrowse>> domains;
    // A watch's.
    bool watching = false;
    std::map<const Device *, WatchState> watched;
    std::vector<Endpoint *> done; // endpoints answered since the loop last looked
    FdPtr signals;
};

void show_event(Run &run, const Device &device, WatchEvent event)
{
    const char *name = watch_event_name(event);
    if (run.options->json)
        write_json_line(stdout, device, name);
    else
        write_event_rows(stdout, device, name);
    (void)fflush(stdout); // each event at once, also down a pipe
}

// Shows a device of the watch once it has its answer; the answer goes then, so what a watch
// holds does not grow with the devices' lists.
void show_answered(Run &run, Device &device)
{
    WatchState &state = run.watched[&device];
    show_event(run, device, state.next);
    state.shown = true;
    device.answer.reset();
}

void ask(Run &run, Device &device, WatchEvent event)
{
    if (run.watching)
        run.watched[&device].next = event;
    ask_device(run.asking, device);
    if (run.watching && device.answer) // unresolved: answered at once
        show_answered(run, device);
}

void on_ready(void *context, Device &device)
{
    ask(*static_cast<Run *>(context), device, WatchEvent::appeared);
}

void on_withdrawn(void *context, Device &device)
{
    auto &run = *static_cast<Run *>(context);
    withdraw_device(run.asking, device);
    if (!run.watching)
        return;
    prune_endpoints(run.asking);
    auto it = run.watched.find(&device);
    if (it != run.watched.end() && it->second.shown)
        show_event(run, device, WatchEvent::left);
    run.watched.erase(&device);
}

void on_changed(void *context, Device &device)
{
    auto &run = *static_cast<Run *>(context);
    withdraw_device(run.asking, device); // an answer still coming is of the old list
    prune_endpoints(run.asking);
    device.answer.reset();
    bool shown = run.watched[&device].shown;
    ask(run, device, shown ? WatchEvent::changed : WatchEvent::appeared);
}

void on_endpoint_done(void *context, Endpoint &endpoint)
{
    static_cast<Run *>(context)->done.push_back(&endpoint);
}

void show_done(Run &run)
{
    std::vector<Endpoint *> done = std::move(run.done);
    run.done.clear();
    for (Endpoint *endpoint : done) {
        std::vector<Device *> devices = endpoint->devices;
        release_endpoint(run.asking, endpoint);
        for (Device *device : devices)
            show_answered(run, *device);
    }
}

// The sockets the loop waits for besides Avahi's and libcurl's.
void extra_fds(const Run &run, std::vector<curl_waitfd> &fds)
{
    for (const auto &domain : run.domains)
        unicast_fds(*domain, fds);
    if (run.signals)
        fds.push_back({run.signals.get().fd, CURL_WAIT_POLLIN, 0});
}

// Avahi's poll, with libcurl's sockets and timers and the extra sockets waited for as well.
int poll_both(struct pollfd *fds, unsigned int count, int timeout, void *userdata)
{
    auto &run = *static_cast<Run *>(userdata);
    std::vector<curl_waitfd> extra(count);
    for (unsigned i = 0; i < count; i++) {
        extra[i].fd = fds[i].fd;
        extra[i].events = static_cast<short>(((fds[i].events & POLLIN) ? CURL_WAIT_POLLIN : 0) |
                                             ((fds[i].events & POLLPRI) ? CURL_WAIT_POLLPRI : 0) |
                                             ((fds[i].events & POLLOUT) ? CURL_WAIT_POLLOUT : 0));
        extra[i].revents = 0;
    }
    extra_fds(run, extra);
    // Avahi waits without end when it has no timer; the run's loop wakes for its own.
    int wait = timeout < 0 ? 100 : timeout;
    if (!run.asking.multi) {
        std::vector<struct pollfd> all(extra.size());
        for (size_t i = 0; i < extra.size(); i++)
            all[i] = {extra[i].fd, static_cast<short>(i < count ? fds[i].events : POLLIN), 0};
        int n = poll(all.data(), all.size(), wait);
        for (unsigned i = 0; i < count; i++)
            fds[i].revents = all[i].revents;
        return n;
    }
    wait_asking(run.asking, extra.data(), static_cast<unsigned>(extra.size()), wait);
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

// SIGINT and SIGTERM as a descriptor of the loop: nothing runs in a handler.
bool take_signals(Run &run, std::string &message)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0) {
        message = "cannot take the signals";
        return false;
    }
    run.signals.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!run.signals) {
        message = "cannot take the signals";
        return false;
    }
    return true;
}

bool signalled(const Run &run)
{
    signalfd_siginfo info;
    return run.signals && read(run.signals.get().fd, &info, sizeof info) == sizeof info;
}

bool start_domains(Run &run, Progress &progress, std::string &message)
{
    for (const std::string &domain : run.options->domains) {
        if (strcasecmp(domain.c_str(), discover_link_domain) == 0) {
            run.link = true;
            continue;
        }
        if (run.domains.empty() && !dns_server_of(run.options->dns_server, run.server, message))
            return false;
        auto browse = std::make_unique<UnicastBrowse>();
        browse->hooks = {&run, on_ready, on_withdrawn, on_changed};
        browse->progress = &progress;
        browse->watching = run.watching;
        if (!start_unicast(*browse, domain, run.server, message))
            return false;
        run.domains.push_back(std::move(browse));
    }
    return true;
}

// A browse's failure, said as today's are; empty when none failed.
std::string browse_failure(const Run &run)
{
    if (run.link && !run.browse.failure.empty())
        return "browsing failed: " + run.browse.failure;
    for (const auto &domain : run.domains) {
        if (!domain->failure.empty())
            return "browsing " + domain->domain + " failed: " + domain->failure;
    }
    return {};
}

clock_type::duration look_interval(const Run &run, const UnicastBrowse &browse)
{
    return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(
        watch_interval(run.options->interval_seconds, browse.smallest_ttl)));
}

// The watch's looks at each unicast domain that is due; the time of the next.
clock_type::time_point look_again(Run &run, std::vector<clock_type::time_point> &due)
{
    auto now = clock_type::now();
    auto next = clock_type::time_point::max();
    for (size_t i = 0; i < run.domains.size(); i++) {
        UnicastBrowse &browse = *run.domains[i];
        if (due[i] == clock_type::time_point::max() && unicast_settled(browse))
            due[i] = now + look_interval(run, browse); // the first look is done
        if (now >= due[i]) {
            refresh_unicast(browse);
            due[i] = now + look_interval(run, browse);
        }
        next = std::min(next, due[i]);
    }
    return next;
}

void stop_browsing(Run &run)
{
    if (run.link)
        stop_browse(run.browse);
    for (const auto &domain : run.domains)
        stop_unicast(*domain);
}

bool settled(Run &run)
{
    return (!run.link || browse_settled(run.browse, run.options->grace_seconds)) &&
           std::all_of(run.domains.begin(), run.domains.end(),
                       [](const auto &d) { return unicast_settled(*d); });
}

} // namespace

bool discover_devices(const DiscoverOptions &options, clock_type::time_point deadline,
                      std::vector<Device> &devices, Progress &progress, std::string &message)
{
    AvahiSimplePollPtr poll; // outlives the browse's client, in run
    Run run;
    run.options = &options;
    run.watching = options.watch;
    begin_asking(run.asking, options, run.watching ? clock_type::time_point::max() : deadline,
                 progress);
    if (run.watching) {
        run.asking.endpoint_done = on_endpoint_done;
        run.asking.done_context = &run;
        if (!take_signals(run, message))
            return false;
    }
    if (!start_domains(run, progress, message))
        return false;
    if (run.link) {
        poll.reset(avahi_simple_poll_new());
        if (!poll) {
            message = "out of memory";
            return false;
        }
        avahi_simple_poll_set_func(poll.get(), poll_both, &run);
        run.browse.progress = &progress;
        run.browse.watching = run.watching;
        run.browse.hooks = {&run, on_ready, on_withdrawn, on_changed};
        if (!start_browse(run.browse, poll.get(), message))
            return false;
    }
    auto browse_end =
        run.watching
            ? clock_type::time_point::max()
            : std::min(deadline, clock_type::now() +
                                     std::chrono::duration_cast<clock_type::duration>(
                                         std::chrono::duration<double>(options.browse_seconds)));
    std::vector<clock_type::time_point> due(run.domains.size(), clock_type::time_point::max());
    bool browsing = true;
    bool polling = run.link; // Avahi's poll still works: once it fails, libcurl's alone waits
    std::vector<curl_waitfd> fds;
    for (;;) {
        for (const auto &domain : run.domains)
            pump_unicast(*domain);
        if (browsing && !(message = browse_failure(run)).empty())
            return false;
        if (browsing && !run.watching && (settled(run) || clock_type::now() >= browse_end)) {
            for (const auto &domain : run.domains) {
                if (!domain->ptr_answered) {
                    message = "browsing " + domain->domain + " failed: no answer from the DNS " +
                              "server " + run.server.text + " within the browse time";
                    return false;
                }
            }
            stop_browsing(run);
            browsing = false;
        }
        auto next_look = run.watching ? look_again(run, due) : clock_type::time_point::max();
        pump_asking(run.asking);
        if (run.watching)
            show_done(run);
        if ((!browsing && asking_idle(run.asking)) || signalled(run))
            break;
        // Woken at the grace's end, and at least every 50 ms while browsing for the line of
        // progress and the DNS questions' time-outs.
        auto wake = std::min({browse_end, next_look,
                              run.link ? browse_settles_at(run.browse, options.grace_seconds)
                                       : clock_type::time_point::max()});
        auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - clock_type::now());
        int wait = browsing ? static_cast<int>(std::clamp<long long>(left.count(), 1, 50)) : 100;
        if (!polling) {
            fds.clear();
            extra_fds(run, fds);
            wait_asking(run.asking, fds.data(), static_cast<unsigned>(fds.size()), wait);
        } else if (avahi_simple_poll_iterate(poll.get(), wait) != 0) {
            polling = false;
            if (browsing)
                stop_browsing(run);
            browsing = false;
        }
        show_progress(progress);
    }
    if (run.watching)
        return true;
    finish_asking(run.asking);
    if (run.link)
        take_devices(run.browse, devices);
    for (const auto &domain : run.domains)
        take_unicast_devices(*domain, devices);
    return true;
}
