// Matching the id and version a GetApiList call asks for against the APIs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api.h"
#include "registry_names.h"

// Longest id or version that a GetApiList call may ask for.
inline constexpr size_t max_selection_bytes = TESSARIN_MAX_SELECTION_BYTES;

// A glob compiled for matching in one pass over the text. Runs of '*' count as one '*'; each
// position of what remains is one bit of a set of states, so a match costs the same for every
// pattern of the same length, however it is written. A pattern is at most max_id_bytes
// characters other than '*', with a '*' around each: the bits fit in max_words words.
struct Glob {
    static constexpr size_t max_words = (2 * max_id_bytes + 2 + 63) / 64;
    size_t positions = 0; // length of the pattern once runs of '*' are one
    size_t literals = 0;  // characters other than '*': the shortest text it can match
    size_t words = 0;
    uint64_t stars[max_words] = {};
    uint64_t takes[256][max_words] = {}; // the positions that each byte may fill
};
// Compiles pattern, where '*' stands for any run of bytes and '?' for one byte. Returns false
// when the pattern has more than max_id_bytes characters other than '*', so no id can match.
bool compile_glob(std::string_view pattern, Glob *glob);
bool glob_matches(const Glob &glob, std::string_view text);
// Compiles and matches once; for callers that match a pattern against one text.
bool glob_match(std::string_view pattern, std::string_view text);

// What a GetApiList call asks for, decided once per call.
struct Selection {
    enum class Id { all, glob, exact, none } id_kind;
    enum class Version { all, major, exact } version_kind;
    std::string_view id;
    std::string_view version;
    Glob glob;
};
// An empty id or "*" selects every API; an id with '*' or '?' is a glob (and selects nothing
// when it needs a longer id than any API can have); any other id is matched exactly. An empty
// version selects every version; one without '.' selects the versions of that major version;
// any other version is matched exactly. Allocates nothing.
Selection make_selection(const char *id, const char *version);
// Whether the selection selects api. Allocates nothing.
bool selects(const Selection &selection, const Api &api);
