// Browsing one unicast DNS-SD domain by asking its DNS server: the PTR records of the service
// type, then each instance's SRV and TXT and its target host's A and AAAA, at most
// max_dns_queries questions out at once, the rest waiting in order. The run's loop polls its
// sockets (unicast_fds) and steps it (pump_unicast). With watching, it asks the PTR and each
// known instance's TXT again on refresh_unicast: instances gone are withdrawn, new ones
// resolved and handed on, and one whose token changed is handed on as changed.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browse.h"
#include "dns_exchange.h"

inline constexpr size_t max_dns_queries = 32;

struct UnicastInstance {
    LdnsRdfPtr name; // the PTR's target, as the server wrote it
    Device device;
    std::string host; // the SRV target's key in hosts
    int pending = 0;  // its SRV, TXT and host questions not yet answered
    bool handed = false;
    bool listed = true; // in the latest PTR answer
};

// A target host's addresses, asked once however many instances it serves.
struct UnicastHost {
    std::string name; // in presentation form, without the root's dot
    std::vector<std::string> addresses;
    int pending = 0;                  // its A and AAAA questions
    std::vector<std::string> waiting; // the instances' keys
};

enum class UnicastAsk { ptr, srv, txt, a, aaaa };

struct UnicastQuery {
    UnicastAsk ask;
    std::string key; // the instance's or the host's
    LdnsRdfPtr name;
    bool refresh = false; // a watch's question about what is already known
    DnsExchange exchange;
};

struct UnicastBrowse {
    std::string domain;
    const DnsServer *server = nullptr;
    BrowseHooks hooks;
    Progress *progress = nullptr;
    bool watching = false;
    std::map<std::string, UnicastInstance> instances; // by dns_name_key
    std::map<std::string, UnicastHost> hosts;         // by dns_name_key
    std::deque<std::unique_ptr<UnicastQuery>> queue;
    std::vector<std::unique_ptr<UnicastQuery>> active;
    bool ptr_answered = false;
    bool refreshing = false;            // a PTR question of the watch is out
    std::string failure;                // of the PTR question: the browse's failure
    uint32_t smallest_ttl = UINT32_MAX; // of the PTR and TXT records seen
};

// Starts browsing domain (presentation form, without the final dot) at server; false with
// message when the domain is no DNS name.
bool start_unicast(UnicastBrowse &browse, const std::string &domain, const DnsServer &server,
                   std::string &message);
// Steps every question out, takes in their answers and starts waiting ones.
void pump_unicast(UnicastBrowse &browse);
// Adds the sockets of the questions out to fds.
void unicast_fds(const UnicastBrowse &browse, std::vector<curl_waitfd> &fds);
// Whether the PTR is answered and nothing waits to be resolved.
bool unicast_settled(const UnicastBrowse &browse);
// Asks the PTR and each known instance's TXT again (the watch).
void refresh_unicast(UnicastBrowse &browse);
// Ends browsing: questions go, and every instance not yet handed on is, as it stands.
void stop_unicast(UnicastBrowse &browse);
// Moves every instance's device into devices.
void take_unicast_devices(UnicastBrowse &browse, std::vector<Device> &devices);
