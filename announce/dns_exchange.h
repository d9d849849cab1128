// One update's exchange with the server over UDP: a socket of its own for each update, so
// that the kernel picks a new random source port each time, connected to the server so that
// only datagrams from its address and port arrive; the update sent once, then answers read
// until one with the update's id is signed with the key, or says the key was refused, or the
// time runs out. Another answer that is not signed is kept as the cause only if no signed one
// follows, so a forged answer cannot end the exchange. No TCP: updates stay below
// max_update_bytes (dns_update.h).
#pragma once

#include <cstdint>
#include <string>

#include <sys/socket.h>
#include <systemd/sd-event.h>

#include "dns_cause.h"
#include "dns_update.h"
#include "sd_handles.h"
#include "tsig_key.h"

struct ServerAddress {
    sockaddr_storage address{};
    socklen_t size = 0;
    std::string text; // "192.0.2.53:53", "[2001:db8::53]:53", for the log
};

// The server at an IPv4 or IPv6 literal (with %interface for a link-local one) and port;
// false with why.
bool parse_server_address(const std::string &literal, uint16_t port, ServerAddress &ret,
                          std::string &why);

struct ExchangeResult {
    bool ok = false;
    DnsCause cause{};
    std::string detail; // an error code's name, an errno's text
};

using ExchangeDone = void (*)(const ExchangeResult &result, void *userdata);

// An exchange in the event loop; its sources point at it, so it must not move while one runs.
struct DnsExchange {
    FdPtr socket;
    SdEventSourcePtr io;
    SdEventSourcePtr timer;
    DnsUpdate update;
    const TsigKey *key = nullptr;
    ExchangeResult result; // the cause so far, or the result once it is known
    ExchangeDone done = nullptr;
    void *userdata = nullptr;
};

// Sends update to server and calls done once, from event's loop, with the result: a failure
// to send is one too. Negative errno when the loop cannot take the exchange's sources; done
// is not called then.
int dns_exchange_start(sd_event *event, DnsExchange &x, const ServerAddress &server,
                       DnsUpdate update, const TsigKey &key, uint64_t timeout_usec,
                       ExchangeDone done, void *userdata);
// Ends an exchange without calling its done.
void dns_exchange_cancel(DnsExchange &x);
// Sends update to server and waits for the result at most timeout_ms, outside any loop.
ExchangeResult dns_exchange_wait(const ServerAddress &server, const DnsUpdate &update,
                                 const TsigKey &key, int timeout_ms);
