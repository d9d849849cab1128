// The device's records in the site's DNS, kept from the event loop: one update at a time,
// each setting every record of the instance and the host; a change while one is out goes in
// the next, with whatever is newest then. After an update takes, the next one goes out at half
// the TTL, or at the first change; after one fails, at the retry's wait, which a change does
// not shorten.
#include "site_dns.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/random.h>

#include "address_watch.h"
#include "addresses.h"
#include "dns_exchange.h"
#include "dns_retry.h"
#include "dns_update.h"
#include "log.h"
#include "tsig_key.h"

namespace
{

constexpr uint64_t answer_timeout_usec = 2 * 1000 * 1000;
// The longest TTL DNS allows (RFC 2181).
constexpr uint32_t max_ttl = 0x7fffffff;

} // namespace

struct SiteDns {
    SdEventPtr event;
    DnsNames names;
    ServerAddress server;
    TsigKey key;
    uint32_t ttl = 0;
    AddressWatch watch;
    DnsRecords wanted;
    bool have_service = false;
    DnsRecords held; // what the last update that took set
    bool holds = false;
    std::string unsure;    // the instance of an update whose answer was lost, which may have taken
    std::string announced; // the instance the log last said was registered
    DnsExchange exchange;
    bool in_flight = false;
    DnsRecords sending;
    SdEventSourcePtr next; // the refresh, or the retry after a failure
    bool retrying = false;
    DnsLogState log;
    bool withdrawn = false;
};

namespace
{

uint32_t random_u32()
{
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v) {
        // Early at boot, before the pool is ready: the clock's nanoseconds still vary.
        timespec ts{};
        (void)clock_gettime(CLOCK_MONOTONIC, &ts);
        v = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) * 2654435761u;
    }
    return v;
}

void send_update(SiteDns &dns);

int on_next(sd_event_source *, uint64_t, void *userdata)
{
    auto *dns = static_cast<SiteDns *>(userdata);
    dns->retrying = false;
    send_update(*dns);
    return 0;
}

void schedule(SiteDns &dns, uint64_t usec)
{
    int r = sd_event_add_time_relative(dns.event.get(), out_ptr(dns.next), CLOCK_MONOTONIC, usec,
                                       10 * 1000, on_next, &dns);
    if (r < 0)
        log_line(LOG_ERR, "cannot wait to update the site's DNS again: %s", strerror(-r));
}

void failed(SiteDns &dns, DnsCause cause, const std::string &detail)
{
    if (dns_note_failure(dns.log, cause))
        log_line(LOG_WARNING, "cannot register in DNS at %s: %s%s%s%s; trying again later",
                 dns.server.text.c_str(), dns_cause_text(cause), detail.empty() ? "" : " (",
                 detail.c_str(), detail.empty() ? "" : ")");
    dns.retrying = true;
    schedule(dns, dns_retry_delay_usec(dns.log.failures, random_u32() / 4294967296.0));
}

// Sends the update unless it would say what the server holds.
void update_if_changed(SiteDns &dns)
{
    if (!dns.have_service || dns.in_flight || dns.retrying || dns.withdrawn)
        return;
    if (dns.holds && dns.held == dns.wanted)
        return;
    send_update(dns);
}

void answered(const ExchangeResult &result, void *userdata)
{
    auto &dns = *static_cast<SiteDns *>(userdata);
    dns.in_flight = false;
    if (!result.ok) {
        if (dns_cause_may_have_taken(result.cause))
            dns.unsure = dns.sending.instance;
        failed(dns, result.cause, result.detail);
        return;
    }
    dns.unsure.clear();
    dns.held = dns.sending;
    dns.holds = true;
    if (dns_note_success(dns.log) || dns.announced != dns.held.instance) {
        dns.announced = dns.held.instance;
        log_line(LOG_INFO, "registered in DNS as %s at %s",
                 instance_name_text(dns.names, dns.held.instance).c_str(), dns.server.text.c_str());
    }
    // Before caches let the records go, and in case the server lost them.
    schedule(dns, std::max<uint64_t>(uint64_t{dns.ttl} * 1000 * 1000 / 2, 1000 * 1000));
    update_if_changed(dns);
}

void send_update(SiteDns &dns)
{
    if (!dns.have_service || dns.in_flight || dns.withdrawn)
        return;
    dns.next.reset();
    // An instance renamed: the one the server holds, or may hold, goes in the same update.
    const std::string &old = dns.holds ? dns.held.instance : dns.unsure;
    DnsUpdate update;
    DnsCause cause{};
    std::string why;
    if (!build_refresh(dns.names, dns.wanted, old, dns.ttl, dns.key,
                       static_cast<uint16_t>(random_u32()), update, cause, why)) {
        failed(dns, cause, why);
        return;
    }
    int r = dns_exchange_start(dns.event.get(), dns.exchange, dns.server, std::move(update),
                               dns.key, answer_timeout_usec, answered, &dns);
    if (r < 0) {
        failed(dns, DnsCause::local, strerror(-r));
        return;
    }
    dns.in_flight = true;
    dns.sending = dns.wanted;
}

void addresses_changed(void *userdata)
{
    auto &dns = *static_cast<SiteDns *>(userdata);
    std::string message;
    HostAddresses now;
    if (!host_addresses(now, message)) {
        log_line(LOG_WARNING, "%s", message.c_str());
        return;
    }
    if (now == dns.wanted.addresses)
        return;
    dns.wanted.addresses = std::move(now);
    update_if_changed(dns);
}

bool check_config(const SiteDnsConfig &config, SiteDns &dns, std::string &message)
{
    if (config.domain.empty()) {
        message = "no domain to register in";
        return false;
    }
    dns.names = {config.domain, config.host};
    if (!check_dns_names(dns.names, message) ||
        !parse_server_address(config.server, config.server_port, dns.server, message))
        return false;
    if (config.ttl == 0 || config.ttl > max_ttl) {
        message = "the TTL must be 1 to " + std::to_string(max_ttl) + " seconds";
        return false;
    }
    dns.ttl = config.ttl;
    return read_tsig_key(config.key_file.c_str(), dns.key, message);
}

} // namespace

void SiteDnsFree::operator()(SiteDns *dns) const
{
    delete dns;
}

bool site_dns_start(sd_event *event, const SiteDnsConfig &config, SiteDnsPtr &ret,
                    std::string &message)
{
    SiteDnsPtr dns(new SiteDns);
    if (!check_config(config, *dns, message))
        return false;
    dns->event.reset(sd_event_ref(event));
    if (!host_addresses(dns->wanted.addresses, message))
        return false;
    int r = address_watch_start(event, dns->watch, addresses_changed, dns.get());
    if (r < 0) {
        message = std::string("cannot follow the host's addresses: ") + strerror(-r);
        return false;
    }
    ret = std::move(dns);
    return true;
}

void site_dns_set_service(SiteDns &dns, const SiteService &service)
{
    dns.wanted.instance = service.instance;
    dns.wanted.port = service.port;
    dns.wanted.txt = service.txt;
    dns.have_service = true;
    update_if_changed(dns);
}

void site_dns_withdraw(SiteDns &dns, int timeout_ms)
{
    if (dns.withdrawn)
        return;
    dns.withdrawn = true;
    dns_exchange_cancel(dns.exchange);
    if (dns.in_flight && !dns.holds)
        dns.unsure = dns.sending.instance;
    dns.in_flight = false;
    dns.next.reset();
    address_watch_stop(dns.watch);
    // The instance the server holds; one it may hold only when it holds none, since an update
    // naming an instance the key may not change would be refused whole.
    std::vector<std::string> instances;
    if (dns.holds)
        instances.push_back(dns.held.instance);
    else if (!dns.unsure.empty())
        instances.push_back(dns.unsure);
    if (instances.empty())
        return; // nothing took
    DnsUpdate update;
    DnsCause cause{};
    std::string why;
    ExchangeResult result;
    if (build_withdraw(dns.names, instances, dns.key, static_cast<uint16_t>(random_u32()), update,
                       cause, why)) {
        result = dns_exchange_wait(dns.server, update, dns.key, timeout_ms);
    } else {
        result.cause = cause;
        result.detail = why;
    }
    if (result.ok)
        log_line(LOG_INFO, "withdrawn from DNS: %s",
                 instance_name_text(dns.names, instances.front()).c_str());
    else
        log_line(LOG_WARNING, "cannot withdraw from DNS at %s: %s%s%s%s", dns.server.text.c_str(),
                 dns_cause_text(result.cause), result.detail.empty() ? "" : " (",
                 result.detail.c_str(), result.detail.empty() ? "" : ")");
}
