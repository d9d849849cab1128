// The table GetApiList answers from: the files' table merged with what connections register,
// each connection's APIs as one whole, and who may register what.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "api.h"
#include "files.h"
#include "match.h"
#include "registration.h"

// The registry's record of one connection that has registered APIs.
struct Publisher {
    std::vector<Api> apis; // sorted by api_less
    size_t answer_bytes = 0;
    // The registration's sequence number, counting every change of any connection's APIs:
    // when files leave too little room in the answer, the latest registrations are hidden
    // first.
    uint64_t sequence = 0;
};
// The connections with registrations, by unique bus name: the one record of each, found from
// the name alone when it leaves the bus.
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
// api_less order. It points into the files' table and the publishers it was built from, so it
// is built anew whenever either changes.
struct Table {
    std::vector<const Api *> apis;
    std::vector<Claim> claims;  // every registered API, in api_less order, served or not
    std::vector<Hidden> hidden; // by owner, then id and version
    size_t answer_bytes = 0;
};

// Merges the files' APIs with the registered ones. A registered API that a file lists is
// hidden: the files are the administrator's word. Connections whose APIs the answer has no
// room left for, after the files', are hidden whole, the latest registered first.
Table build_table(const FileTable &files, const Publishers &publishers);
// Whether owner may register apis (valid, none twice; in the call's order) in place of what it
// holds: no id and version that a file lists (Conflict) or that another connection holds
// (Conflict, even when hidden), no more than max_publishers connections, and an answer within
// max_answer_bytes with every registration counted whole (LimitsExceeded). table is the one
// built from files and publishers.
bool admit_registration(const FileTable &files, const Publishers &publishers, const Table &table,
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
