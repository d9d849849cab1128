// The API registry's catalogue: descriptor files, the drop-in folders they live in, and the
// matching of GetApiList's id and version against the APIs they list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// A descriptor file that one folder offers under its name; a later folder's file of the same
// name replaces an earlier folder's.
struct DropIn {
    std::string name;
    std::string path;
};

// The APIs of one descriptor file that loaded.
struct LoadedFile {
    std::string path;
    std::vector<Api> apis;
    // An empty regular file: it masks a file of the same name in an earlier folder.
    bool empty = false;
    // When a file that had content at the last load was first seen empty; until it has stayed
    // so for rewrite_settle_usec, it may be a rewrite in progress and its old APIs are kept.
    uint64_t empty_since_usec = 0;
};

// Loaded files by name, as the last load left them.
using LoadedFiles = std::map<std::string, LoadedFile>;

// The APIs of the descriptor files, merged and sorted by id, then version: what GetApiList
// answers beside the registered APIs (registration.h).
struct Catalog {
    std::vector<Api> apis;
    size_t files = 0;
    // The path of each loaded file, in name order, and for each API the file that lists it.
    std::vector<std::string> paths;
    std::vector<uint32_t> path_of;
    // What apis take in a full answer (answer_bytes).
    size_t answer_bytes = 0;
};

// Longest id, and longest name, status or docLink, that a descriptor may hold.
inline constexpr size_t max_id_bytes = 255;
inline constexpr size_t max_text_bytes = 1024;
// Largest descriptor file that is read.
inline constexpr long max_descriptor_bytes = 1 << 20;
// Largest answer to GetApiList that the table may make, as the bus marshals it: an eighth of
// the bus's default 32 MiB message limit, and within what the CGI can hold in memory on the
// device while it turns the answer into JSON (about 5 times its size at peak).
inline constexpr size_t max_answer_bytes = 4 << 20;
// Changes to a folder are gathered for this long, so that one edit causes one reload; a file
// that turned empty is a mask only once it has stayed empty this long.
inline constexpr uint64_t gather_delay_usec = 100 * 1000;

// The most that api takes in GetApiList's answer: its five key and value strings, each with
// its length and NUL, the dictionary's length and the padding of each entry.
inline size_t answer_bytes(const Api &api)
{
    constexpr size_t per_api = 4 + 7 + 5 * (7 + 4 + 1 + 3 + 4 + 1) + 26;
    return per_api + api.id.size() + api.version.size() + api.name.size() + api.status.size() +
           api.doc_link.size();
}

// descriptor.cpp
// Reads one descriptor file into *apis. An empty file, or a link to /dev/null, lists nothing
// (it masks a file of the same name in an earlier folder); *empty tells the empty regular file,
// when given. Returns false with *reason set when the file cannot be read or is not a valid
// descriptor; *apis is then untouched.
bool load_descriptor(const char *path, std::vector<Api> *apis, std::string *reason,
                     bool *empty = nullptr);
// Checks one API's values; returns false with *reason set when one is out of bounds.
bool valid_api(const Api &api, std::string *reason);
// Reads a valid MAJOR.MINOR version's two numbers.
bool parse_version(std::string_view version, uint32_t *major, uint32_t *minor);
// Returns false with *reason set, naming both positions ("apis[N]"), when apis lists an id and
// version twice.
bool no_duplicates(const std::vector<Api> &apis, std::string *reason);
// Orders APIs by id, then by version number.
bool api_less(const Api &a, const Api &b);

// catalog.cpp
// The descriptor files (*.json, not hidden) of folders, later folders overriding earlier ones
// by file name, sorted by name. A folder that does not exist offers nothing; it is a fault only
// when missing_is_fault. A folder that cannot be read is a fault.
std::vector<DropIn> list_drop_ins(const std::vector<std::string> &folders, bool missing_is_fault,
                                  std::vector<Fault> *faults);
// Loads every drop-in, in name order. A file that fails, or whose APIs would make the answer
// larger than max_answer_bytes, is a fault; when previous holds a file of the same name that
// still fits, that file's APIs are kept in its place, so an edit that breaks a file does not
// take its APIs away from a running registry. A file of previous that had content and is now
// empty keeps its APIs until it has been empty for gather_delay_usec (now_usec is the
// monotonic clock), so that a rewrite in place is not taken for a mask.
LoadedFiles load_drop_ins(const std::vector<DropIn> &drop_ins, const LoadedFiles *previous,
                          uint64_t now_usec, std::vector<Fault> *faults);
// Merges loaded files into the sorted table. An id and version that a file lists after an
// earlier file (by name) listed them are dropped, as a fault of the later file.
Catalog build_catalog(const LoadedFiles &files, std::vector<Fault> *faults);

// match.cpp
// Longest id or version that a GetApiList call may ask for: the CGI's own bound.
inline constexpr size_t max_selection_bytes = 1024;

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
