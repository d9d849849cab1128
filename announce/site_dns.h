// The device's records in the site's DNS: DNS-SD's PTR, SRV and TXT for its instance and its
// host's addresses, kept by dynamic updates signed with TSIG, refreshed before their TTL runs
// out, and withdrawn on stop. Nothing else on the device waits for it: a refused update or an
// absent server is logged once per cause and tried again later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <systemd/sd-event.h>

// Where the device registers; an empty domain means nowhere.
struct SiteDnsConfig {
    std::string domain; // the DNS-SD domain, as "plant.example"
    std::string server; // the primary's address, an IPv4 or IPv6 literal
    uint16_t server_port = 53;
    std::string key_file; // the TSIG key, as tsig-keygen writes it
    std::string host;     // the device's name in the domain: HOST.DOMAIN holds its addresses
    uint32_t ttl = 120;   // the records' TTL, in seconds
};

// What the device announces: the same instance, port and TXT as on the link.
struct SiteService {
    std::string instance; // "Tessarin on dev0"
    uint16_t port = 80;
    std::vector<std::string> txt; // "txtvers=1", "path=...", "token=..."
};

struct SiteDns;
struct SiteDnsFree {
    void operator()(SiteDns *dns) const;
};
using SiteDnsPtr = std::unique_ptr<SiteDns, SiteDnsFree>;

// Starts keeping the records from event's loop, reading the key now; false with message when
// the configuration or the key cannot be used.
bool site_dns_start(sd_event *event, const SiteDnsConfig &config, SiteDnsPtr &ret,
                    std::string &message);
// The service as it is now: an update goes out when it differs from what the server holds.
void site_dns_set_service(SiteDns &dns, const SiteService &service);
// Withdraws the records with one update, waiting for its answer at most timeout_ms; once, on
// stop.
void site_dns_withdraw(SiteDns &dns, int timeout_ms);
