// Run-time registration: the APIs that connections register, each connection's as one whole,
// and the table GetApiList answers from, which merges them with the descriptor files' APIs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <systemd/sd-bus.h>

#include "registry.h"

// Most APIs that one connection may register.
inline constexpr size_t max_registered_apis = 256;
// Most connections that may hold registrations at once.
inline constexpr size_t max_publishers = 64;
// Most that one call's APIs may take in a full answer (answer_bytes): a fair share of the
// answer's bound for each of max_publishers, with room for long texts. The bound on the whole
// answer, max_answer_bytes, holds for registrations too.
inline constexpr size_t max_registration_bytes = 256 << 10;

// Why a call is refused: the D-Bus error's name and its message.
struct Refusal {
    const char *error = nullptr;
    std::string message;
};

// What one connection has registered.
struct Publisher {
    std::vector<Api> apis; // sorted by api_less
    size_t answer_bytes = 0;
    // When it registered, as a count of registrations: when files leave too little room in
    // the answer, the latest registrations are hidden first.
    uint64_t since = 0;
};
// The connections with registrations, by unique bus name.
using Publishers = std::map<std::string, Publisher>;

// A registered API and the connection that holds it.
struct Claim {
    const Api *api;
    const std::string *owner;
};

// A registered API that is not served, and why: a descriptor file lists it, or the files
// leave no room for its connection's APIs in the answer.
struct Hidden {
    std::string owner;
    std::string id;
    std::string version;
    std::string why;
    bool operator==(const Hidden &) const = default;
};
// The order of Table::hidden.
inline bool hidden_less(const Hidden &a, const Hidden &b)
{
    return std::tie(a.owner, a.id, a.version) < std::tie(b.owner, b.id, b.version);
}

// What GetApiList answers from: the files' APIs and the registered ones that are served, in
// api_less order. It points into the catalog and the publishers it was built from, so it is
// built anew whenever either changes.
struct Table {
    std::vector<const Api *> apis;
    std::vector<Claim> claims;  // every registered API, in api_less order, served or not
    std::vector<Hidden> hidden; // by owner, then id and version
    size_t answer_bytes = 0;
};

// table.cpp
// Merges the files' APIs with the registered ones. A registered API that a file lists is
// hidden: the files are the administrator's word. Connections whose APIs the answer has no
// room left for, after the files', are hidden whole, the latest registered first.
Table build_table(const Catalog &files, const Publishers &publishers);
// Whether owner may register apis (valid, none twice; in the call's order) in place of what it
// holds: no id and version that a file lists (Conflict) or that another connection holds
// (Conflict, even when hidden), no more than max_publishers connections, and an answer within
// max_answer_bytes with every registration counted whole (LimitsExceeded). table is the one
// built from files and publishers.
bool admit_registration(const Catalog &files, const Publishers &publishers, const Table &table,
                        const std::string &owner, const std::vector<Api> &apis, Refusal *refusal);

// Calls visit(api) for each API of the table that selection selects, in table order: one pass,
// so the cost is linear in the number of APIs. Stops at the first negative result of visit and
// returns it; returns 0 otherwise.
template <typename Visit>
int for_each_selected(const Table &table, const Selection &selection, Visit &&visit)
{
    for (const Api *api : table.apis) {
        if (selects(selection, *api)) {
            int r = visit(*api);
            if (r < 0)
                return r;
        }
    }
    return 0;
}

// registration.cpp
// Reads a Register call's argument, aa{ss}, into *apis (in the call's order), by the rules of
// a descriptor file: each dictionary holds the five entry keys once each and nothing else,
// each API is valid (valid_api), no id and version twice; and at most max_registered_apis
// APIs, together at most max_registration_bytes. Reads no further than the first fault.
// Returns false with *refusal set otherwise, its message naming the entry ("apis[N]") and the
// rule; *apis is then untouched.
bool read_registration(sd_bus_message *call, std::vector<Api> *apis, Refusal *refusal);
// Whether apis keep within one call's bounds, max_registered_apis and max_registration_bytes,
// refused as read_registration refuses them: bounds that no change of the table lifts.
bool within_call_bounds(const std::vector<Api> &apis, Refusal *refusal);
