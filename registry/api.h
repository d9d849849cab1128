// The records every part of the registry and the publisher share: an API, a fault, and the
// bounds that hold for both.
//
// Errors: nothing throws. A function that can fail returns false (or, for a call into sd-bus,
// its negative errno) and says why in the *reason, *refusal or *faults it is given; its other
// outputs are then untouched. A program logs one line per failed step, naming the step, and
// the line's text does not change once released: tests and administrators read it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "api_bounds.h" // common: the bounds the client holds replies to too

// One API as a descriptor lists it. The strings are the descriptor's; major and minor are the
// version's two numbers, for ordering.
struct Api {
    std::string id;
    std::string version;
    std::string name;
    std::string status;
    std::string doc_link;
    uint32_t major = 0;
    uint32_t minor = 0;
    bool operator==(const Api &) const = default;
};

// Something wrong with one file or folder, and why.
struct Fault {
    std::string path;
    std::string reason;
};

// Largest descriptor file that is read.
inline constexpr long max_descriptor_bytes = 1 << 20;
// Changes to a folder are gathered for this long, so that one edit causes one reload; a file
// that turned empty is a mask only once it has stayed empty this long.
inline constexpr uint64_t gather_delay_usec = 100 * 1000;

// The most that api takes in GetApiList's answer: its five key and value strings, each with
// its length and NUL, the dictionary's length and the padding of each entry.
inline size_t answer_bytes(const Api &api)
{
    return entry_answer_bytes(api.id.size() + api.version.size() + api.name.size() +
                              api.status.size() + api.doc_link.size());
}
inline size_t answer_bytes(const std::vector<Api> &apis)
{
    size_t bytes = 0;
    for (const Api &api : apis)
        bytes += answer_bytes(api);
    return bytes;
}

// Orders APIs by id, then by version number.
bool api_less(const Api &a, const Api &b);

// How messages name an API: "id 'ID' version 'VERSION'".
std::string api_label(const std::string &id, const std::string &version);
inline std::string api_label(const Api &api)
{
    return api_label(api.id, api.version);
}
// How messages name the i-th API of a file or a call: "apis[I]".
std::string position(size_t i);

// An API listed again: the index of the one listed first and of the one listed again.
struct Repeat {
    size_t first;
    size_t again;
};
// The indices of count APIs (api_at(i) is the i-th) in api_less order, an id and version
// listed more than once in the order given; each listing after the first is added to *repeats
// with the first's index, in that order.
template <typename ApiAt>
std::vector<size_t> api_order(size_t count, ApiAt api_at, std::vector<Repeat> *repeats)
{
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&api_at](size_t a, size_t b) { return api_less(api_at(a), api_at(b)); });
    size_t first = 0;
    for (size_t k = 1; k < order.size(); k++) {
        if (api_less(api_at(order[first]), api_at(order[k])))
            first = k;
        else
            repeats->push_back({order[first], order[k]});
    }
    return order;
}
