// The announcer: the registry followed, its token announced on the link.
#include <cstring>

#include <systemd/sd-daemon.h>

#include "announce.h"
#include "daemon.h"
#include "link.h"
#include "log.h"
#include "registry_follow.h"
#include "site_dns.h"

namespace
{

// Everything the program holds. config.site_dns and service are what the site's DNS part
// (site_dns.h) is started with and told of: the instance, port and TXT as they are now, kept
// by update_service; dns is null when no domain is configured or the part could not start.
struct Announce {
    AnnounceConfig config;
    sd_event *event = nullptr;
    RegistryFollow registry;
    LinkAnnounce link;
    bool link_started = false;
    SdEventSourcePtr link_wait; // until the first token, at most first_token_wait_usec
    SiteService service;
    SiteDnsPtr dns;
};

// How long the first announcement waits for the list's token: a registry that the bus must
// start answers within it, and an announcement without the token would have clients that
// watch ask the device twice.
constexpr uint64_t first_token_wait_usec = 2 * 1000 * 1000;
// How long a stop waits for the site's DNS to answer the withdrawal: well within systemd's
// time-out for stopping; a server that does not answer lets the records run out by their TTL.
constexpr int dns_withdraw_wait_ms = 2000;

// The service as it stands, for the site's DNS, once the link is announced (the first token
// read or waited for). Its instance is named from the device's name in the domain, not from
// the link's: a rename after a collision on the link is the link's own matter, and the
// site's key for the device allows its own names only.
void update_service(Announce &a)
{
    a.service.instance = instance_name(a.config.name, a.config.site_dns.host);
    a.service.port = a.config.port;
    a.service.txt = a.link.txt;
    if (a.dns && a.link_started)
        site_dns_set_service(*a.dns, a.service);
}

// Follows avahi-daemon and announces, once.
int start_link(Announce &a)
{
    if (a.link_started)
        return 0;
    a.link_started = true;
    a.link_wait.reset();
    update_service(a);
    int r = link_start(a.link);
    if (r < 0)
        log_line(LOG_ERR, "cannot follow avahi-daemon: %s", strerror(-r));
    return r;
}

int link_wait_over(sd_event_source *, uint64_t, void *userdata)
{
    Announce &a = *static_cast<Announce *>(userdata);
    if (start_link(a) < 0)
        return sd_event_exit(a.event, 1);
    return 0;
}

void token_changed(void *userdata)
{
    Announce &a = *static_cast<Announce *>(userdata);
    link_set_txt(a.link, announced_txt(a.config.path, a.registry.token));
    update_service(a);
    if (start_link(a) < 0)
        (void)sd_event_exit(a.event, 1);
}

void instance_changed(void *userdata)
{
    update_service(*static_cast<Announce *>(userdata));
}

int signal_stop(sd_event_source *source, const struct signalfd_siginfo *info, void *userdata)
{
    Announce &a = *static_cast<Announce *>(userdata);
    link_withdraw(a.link);
    if (a.dns)
        site_dns_withdraw(*a.dns, dns_withdraw_wait_ms);
    return daemon_stopped(source, info);
}

int signal_hangup(sd_event_source *, const struct signalfd_siginfo *, void *)
{
    log_line(LOG_INFO, "SIGHUP ignored: the configuration is read at start");
    return 0;
}

} // namespace

std::vector<std::string> announced_txt(const std::string &path, const std::string &token)
{
    std::vector<std::string> txt = {"txtvers=1", "path=" + path};
    if (!token.empty())
        txt.push_back("token=" + token);
    return txt;
}

int run_announce(const AnnounceConfig &config)
{
    Announce a;
    a.config = config;
    SdEventPtr event;
    if (daemon_event(&event, signal_stop, signal_hangup, &a) < 0)
        return 1;
    a.event = event.get();
    SdBusPtr bus;
    if (daemon_bus(a.event, &bus) < 0)
        return 1;

    a.link.bus = a.registry.bus = bus.get();
    a.link.event = a.registry.event = a.event;
    a.link.name_template = config.name;
    a.link.port = config.port;
    a.link.txt = announced_txt(config.path, "");
    a.link.instance_changed = instance_changed;
    a.link.userdata = &a;
    a.registry.token_changed = token_changed;
    a.registry.userdata = &a;
    if (!config.site_dns.domain.empty()) {
        std::string message;
        if (!site_dns_start(a.event, config.site_dns, a.dns, message))
            log_line(LOG_ERR, "not registering in the site's DNS: %s", message.c_str());
    }

    // The registry first: the link is announced once its token is read, or without it when
    // the registry has not answered in time (a read that succeeds later updates the TXT).
    int r = registry_follow_start(a.registry);
    if (r < 0) {
        log_line(LOG_ERR, "cannot follow the registry: %s", strerror(-r));
        return 1;
    }
    r = sd_event_add_time_relative(a.event, out_ptr(a.link_wait), CLOCK_MONOTONIC,
                                   first_token_wait_usec, 0, link_wait_over, &a);
    if (r < 0) {
        log_line(LOG_ERR, "cannot set a timer: %s", strerror(-r));
        return 1;
    }
    (void)sd_notify(0, "READY=1");
    return daemon_run(a.event);
}
