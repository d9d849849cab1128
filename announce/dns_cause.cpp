/*
 * Gives each DnsCause its words for the log and tells which causes leave an update's outcome open.
 */
#include "dns_cause.h"

const char *dns_cause_text(DnsCause cause)
{
    // The switch has no default, so a compiler that warns of unhandled enumerators points out a
    // new cause without a text. count, which is no cause, and values outside the enum end at
    // "unknown".
    switch (cause) {
    case DnsCause::notauth:
        return "the server does not accept the key for the zone (NOTAUTH)";
    case DnsCause::badkey:
        return "the server refused the key: unknown to it, or not allowed these names (BADKEY)";
    case DnsCause::badsig:
        return "the server found the key's signature wrong (BADSIG)";
    case DnsCause::badtime:
        return "this device's clock and the server's differ too much (BADTIME)";
    case DnsCause::refused:
        return "the server refused the update (REFUSED)";
    case DnsCause::servfail:
        return "the server failed (SERVFAIL)";
    case DnsCause::other_rcode:
        return "the server answered with an error";
    case DnsCause::unverified:
        return "an answer not signed with the key (unverified)";
    case DnsCause::no_answer:
        return "no answer";
    case DnsCause::no_server:
        return "nothing listens on the server's port";
    case DnsCause::unreachable:
        return "the network is unreachable";
    case DnsCause::bad_records:
        return "the service cannot be written in DNS";
    case DnsCause::too_large:
        return "the update is too large for one datagram";
    case DnsCause::local:
        return "cannot send";
    case DnsCause::count:
        break;
    }
    return "unknown";
}

bool dns_cause_may_have_taken(DnsCause cause)
{
    // For every other cause the result is false, the server's own errors included. A new cause
    // also gives false unless it is added here.
    return cause == DnsCause::no_answer || cause == DnsCause::unverified;
}
