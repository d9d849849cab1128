// The updates that keep the device's records in the site's DNS, signed with its TSIG key, and
// the reading of their answers: plain functions of what they hold, with no socket and no clock
// but the signature's.
//
// For instance I = INSTANCE._tessarin._tcp.DOMAIN and host H = HOST.DOMAIN, one update sets
// them all: it deletes I's SRV and TXT and H's A and AAAA sets and adds the records as they are
// now, with the PTR from _tessarin._tcp.DOMAIN to I. The PTR set is every device's, so it is
// never deleted whole: the withdrawal deletes this device's one PTR record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "addresses.h"
#include "dns_cause.h"
#include "ldns_handles.h"
#include "tsig_key.h"

// The zone the device registers in, which must be a zone of the server (its apex), and the
// device's host label in it.
struct DnsNames {
    std::string domain; // "plant.example"
    std::string host;   // "dev0": HOST.DOMAIN holds the addresses
};

// Whether names can be written in an update; false with why.
bool check_dns_names(const DnsNames &names, std::string &why);

// What the server should hold for the device.
struct DnsRecords {
    std::string instance; // the instance's label: any bytes, 1 to 63 of them
    uint16_t port = 0;
    std::vector<std::string> txt; // each 0 to 255 bytes; none is written as one empty string
    HostAddresses addresses;
    bool operator==(const DnsRecords &) const = default;
};

// One update as sent: its id, its wire bytes, and its signature's MAC, which the signature
// of the answer covers.
struct DnsUpdate {
    uint16_t id = 0;
    std::vector<uint8_t> wire;
    LdnsRdfPtr mac;
};

// Updates stay below this, which no path fragments and every server reads over UDP: one
// instance's few records never need TCP.
inline constexpr size_t max_update_bytes = 1232;

// The update that sets records with ttl. With old_instance (not empty, not records.instance)
// the instance was renamed: the old one's SRV, TXT and PTR record go in the same update.
// false with cause and why when records cannot be written or exceed max_update_bytes.
bool build_refresh(const DnsNames &names, const DnsRecords &records,
                   const std::string &old_instance, uint32_t ttl, const TsigKey &key, uint16_t id,
                   DnsUpdate &ret, DnsCause &cause, std::string &why);
// The update that removes the device at stop: each instance's SRV and TXT sets and its one PTR
// record, and the host's A and AAAA sets.
bool build_withdraw(const DnsNames &names, const std::vector<std::string> &instances,
                    const TsigKey &key, uint16_t id, DnsUpdate &ret, DnsCause &cause,
                    std::string &why);

enum class AnswerKind {
    ignored,    // not an answer to sent: unreadable, another id, not an update's
    verified,   // signed by the server with the key
    unverified, // an answer to sent that its signature does not vouch for
    key_error,  // unsigned, as it must be, with the signature's error: BADKEY, BADSIG, BADTIME
};
struct DnsAnswer {
    AnswerKind kind = AnswerKind::ignored;
    bool ok = false;    // verified and NOERROR
    DnsCause cause{};   // when not ok
    std::string detail; // the error code's name, for other_rcode
};
// Reads a datagram that came from the server as an answer to sent.
DnsAnswer read_update_answer(const uint8_t *data, size_t size, const DnsUpdate &sent,
                             const TsigKey &key);

// The instance's name in presentation form, for the log ("Tessarin\ on\ dev0._tessarin...").
std::string instance_name_text(const DnsNames &names, const std::string &instance);
