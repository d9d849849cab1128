// Why an update did not take: what the server answered, or what kept it from answering. The
// retry policy counts them, the log names them.
#pragma once

#include <cstdint>

enum class DnsCause : uint8_t {
    notauth,     // NOTAUTH: the server is not authoritative for the zone, or denies the key
    badkey,      // the server does not know the key, or does not let it change these names
    badsig,      // the server found the signature wrong
    badtime,     // the clocks differ by more than the signature allows
    refused,     // REFUSED: the key may not change these names
    servfail,    // SERVFAIL
    other_rcode, // another error code
    unverified,  // an answer not signed with the key, or signed wrongly
    no_answer,   // nothing came in time
    no_server,   // nothing listens on the server's port
    unreachable, // no route to the server
    bad_records, // the instance or a TXT string cannot be a DNS name or string
    too_large,   // the update would not fit one datagram
    local,       // this host could not send (a socket's error)
    count
};

// A short text for the log, as "the server refused the update (REFUSED)".
const char *dns_cause_text(DnsCause cause);
// Whether an update that failed for cause may still have taken: its answer was lost or not
// signed. A server applies an update whole or not at all, so every answer it signs, and
// every failure to reach it, says the update did not take.
bool dns_cause_may_have_taken(DnsCause cause);
