// The table GetApiList answers from, and who may add to it.
#include <algorithm>
#include <set>

#include <systemd/sd-bus.h>

#include "registry_names.h"
#include "table.h"

namespace
{

// Compares the APIs alone and ignores the owner, so a probe with a null owner can be searched for
// among claims.
bool claim_less(const Claim &a, const Claim &b)
{
    return api_less(*a.api, *b.api);
}

// The file that lists api, or nullptr.
const std::string *file_listing(const FileTable &files, const Api &api)
{
    auto found = std::lower_bound(files.apis.begin(), files.apis.end(), api, api_less);
    // lower_bound stops at the first API not less than the one sought, which may be a greater one;
    // only when neither is less than the other are they the same. This relies on files.apis being
    // in api_less order.
    if (found == files.apis.end() || api_less(api, *found))
        return nullptr;
    // path_of runs parallel to apis and gives an index into paths, so several APIs can share one
    // path.
    return &files.paths[files.path_of[static_cast<size_t>(found - files.apis.begin())]];
}

// For each claim, the file that lists the same API, or nullptr: one merge of two sorted lists.
std::vector<const std::string *> listed_by_files(const FileTable &files,
                                                 const std::vector<Claim> &claims)
{
    std::vector<const std::string *> by_file(claims.size(), nullptr);
    size_t f = 0;
    // Both lists are in api_less order, so f never moves back. It stays put after a match, since
    // the next claim may need the same position.
    for (size_t c = 0; c < claims.size(); c++) {
        while (f < files.apis.size() && api_less(files.apis[f], *claims[c].api))
            f++;
        if (f < files.apis.size() && !api_less(*claims[c].api, files.apis[f]))
            by_file[c] = &files.paths[files.path_of[f]];
    }
    return by_file;
}

// The connections whose APIs do not fit in what the files leave of the answer, earliest
// registered served first. What a file hides takes no room.
std::set<const std::string *> crowded_out(const FileTable &files, const Publishers &publishers,
                                          const std::vector<Claim> &claims,
                                          const std::vector<const std::string *> &by_file)
{
    // Keyed by the address of the name inside publishers, not by its text. The claims must
    // therefore come from this same map.
    std::map<const std::string *, size_t> bytes;
    for (size_t c = 0; c < claims.size(); c++)
        if (!by_file[c])
            bytes[claims[c].owner] += answer_bytes(*claims[c].api);
    std::vector<std::pair<uint64_t, const std::string *>> order;
    for (const auto &[name, publisher] : publishers)
        order.emplace_back(publisher.sequence, &name);
    std::sort(order.begin(), order.end());
    std::set<const std::string *> crowded;
    size_t used = files.answer_bytes;
    for (const auto &[sequence, owner] : order) {
        // A connection that does not fit uses no room, so a later, smaller one may still be
        // served. With a limit of 100 and 60 used, connections of 30, 20 and 10 bytes in sequence
        // order give 90, then 110 (crowded out), then 100 (served).
        if (used + bytes[owner] > max_answer_bytes) {
            crowded.insert(owner);
            continue;
        }
        used += bytes[owner];
    }
    return crowded;
}

} // namespace

Table build_table(const FileTable &files, const Publishers &publishers)
{
    Table table;
    for (const auto &[name, publisher] : publishers)
        for (const Api &api : publisher.apis)
            table.claims.push_back({&api, &name});
    // The merges here and the binary search in admit_registration depend on this order.
    std::sort(table.claims.begin(), table.claims.end(), claim_less);
    const std::vector<const std::string *> by_file = listed_by_files(files, table.claims);
    const std::set<const std::string *> crowded =
        crowded_out(files, publishers, table.claims, by_file);

    table.apis.reserve(files.apis.size() + table.claims.size());
    table.answer_bytes = files.answer_bytes;
    size_t f = 0;
    for (size_t c = 0; c < table.claims.size(); c++) {
        const Claim &claim = table.claims[c];
        // A file's listing is given as the reason even when the connection is crowded out too.
        if (by_file[c] || crowded.count(claim.owner)) {
            table.hidden.push_back({*claim.owner, claim.api->id, claim.api->version,
                                    by_file[c] ? "listed by " + *by_file[c]
                                               : "the answer would be larger than " +
                                                     std::to_string(max_answer_bytes) + " bytes"});
            continue;
        }
        // A file's API equal to the claim cannot turn up here, as such a claim was hidden above.
        // With files listing A and C and claims on B and C, this adds A, then B; the second claim
        // is hidden and the loop below adds the file's C.
        while (f < files.apis.size() && api_less(files.apis[f], *claim.api))
            table.apis.push_back(&files.apis[f++]);
        table.apis.push_back(claim.api);
        table.answer_bytes += answer_bytes(*claim.api);
    }
    while (f < files.apis.size())
        table.apis.push_back(&files.apis[f++]);
    std::sort(table.hidden.begin(), table.hidden.end(), hidden_less);
    return table;
}

bool admit_registration(const FileTable &files, const Publishers &publishers, const Table &table,
                        const std::string &owner, const std::vector<Api> &apis, Refusal *refusal)
{
    auto mine = publishers.find(owner);
    // The limit stops newcomers only; a connection that already holds a registration may still
    // replace it.
    if (mine == publishers.end() && publishers.size() >= max_publishers) {
        return refuse(refusal, SD_BUS_ERROR_LIMITS_EXCEEDED,
                      std::to_string(max_publishers) +
                          " connections hold registrations already, the most there may be");
    }
    size_t bytes = 0;
    for (size_t i = 0; i < apis.size(); i++) {
        const Api &api = apis[i];
        const std::string where = position(i) + ": " + api_label(api);
        if (const std::string *path = file_listing(files, api)) {
            return refuse(refusal, TESSARIN_ERROR_CONFLICT,
                          where + " is already listed by " + *path);
        }
        auto held = std::lower_bound(table.claims.begin(), table.claims.end(), Claim{&api, nullptr},
                                     claim_less);
        // A claim of the owner's own is no conflict, since the new registration replaces it.
        if (held != table.claims.end() && !api_less(api, *held->api) && *held->owner != owner) {
            return refuse(refusal, TESSARIN_ERROR_CONFLICT,
                          where + " is already registered by " + *held->owner);
        }
        bytes += answer_bytes(api);
    }
    // The owner's present APIs are left out because they are being replaced. With a limit of 100,
    // files at 40, others at 30 and the owner going from 20 to 25, the sum is 95 and passes;
    // counting the old 20 as well would refuse it at 115.
    size_t others = 0;
    for (const auto &[name, publisher] : publishers)
        if (name != owner)
            others += publisher.answer_bytes;
    if (files.answer_bytes + others + bytes > max_answer_bytes) {
        return refuse(refusal, SD_BUS_ERROR_LIMITS_EXCEEDED,
                      "with these " + std::to_string(apis.size()) +
                          " APIs the answer would be larger than " +
                          std::to_string(max_answer_bytes) + " bytes");
    }
    return true;
}
