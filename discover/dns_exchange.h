// One question to the site's DNS server and its answer, without blocking: over UDP with EDNS
// (a 4 096-byte payload), sent again when no answer comes, and over TCP when the answer comes
// back truncated. The run's loop polls its socket and steps it; ldns makes and reads the
// messages, the sockets are our own so that many questions are out at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "handles.h" // common: FdPtr
#include "ldns_handles.h"

// The server asked: its address and, for messages, how it was given.
struct DnsServer {
    sockaddr_storage address{};
    socklen_t size = 0;
    std::string text; // ADDRESS#PORT
};

// The server of text, ADDRESS or ADDRESS#PORT (an IPv4 or IPv6 literal); without text, the
// first nameserver of /etc/resolv.conf. false with message when there is none.
bool dns_server_of(const std::string &text, DnsServer &server, std::string &message);

struct DnsExchange {
    FdPtr socket;
    bool tcp = false;
    uint16_t id = 0;
    LdnsRdfPtr name; // the question
    ldns_rr_type type = LDNS_RR_TYPE_A;
    std::vector<uint8_t> query; // its wire form; over TCP with the length in front
    std::vector<uint8_t> got;   // over TCP: what is read of the answer
    size_t written = 0;         // over TCP: of the query
    int tries = 0;
    std::chrono::steady_clock::time_point deadline; // of this try
};

enum class DnsStep { waiting, answered, failed };

// Asks the question name, type: false with why when not even a socket can be had.
bool start_exchange(DnsExchange &exchange, const DnsServer &server, LdnsRdfPtr name,
                    ldns_rr_type type, std::string &why);
// Reads and writes what the socket lets it without waiting: answered with the answer (whose
// id and question are the query's), or failed with why (no answer after the last try, a
// refused connection).
DnsStep step_exchange(DnsExchange &exchange, const DnsServer &server, LdnsPktPtr &answer,
                      std::string &why);
// What the socket is waited for: POLLIN, or POLLOUT while a TCP query is being written.
short exchange_events(const DnsExchange &exchange);
