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
};

// Loaded files by name, as the last load left them.
using LoadedFiles = std::map<std::string, LoadedFile>;

// The table that GetApiList answers from, sorted by id, then version.
struct Catalog {
    std::vector<Api> apis;
    size_t files = 0;
};

// Longest id, and longest name, status or docLink, that a descriptor may hold.
inline constexpr size_t max_id_bytes = 255;
inline constexpr size_t max_text_bytes = 1024;
// Largest descriptor file that is read.
inline constexpr long max_descriptor_bytes = 1 << 20;

// descriptor.cpp
// Reads one descriptor file into *apis. An empty file, or a link to /dev/null, lists nothing
// (it masks a file of the same name in an earlier folder). Returns false with *reason set when
// the file cannot be read or is not a valid descriptor; *apis is then untouched.
bool load_descriptor(const char *path, std::vector<Api> *apis, std::string *reason);
// Checks one API's values; returns false with *reason set when one is out of bounds.
bool valid_api(const Api &api, std::string *reason);
// Orders APIs by id, then by version number.
bool api_less(const Api &a, const Api &b);

// catalog.cpp
// The descriptor files (*.json, not hidden) of folders, later folders overriding earlier ones
// by file name, sorted by name. A folder that does not exist offers nothing; it is a fault only
// when missing_is_fault. A folder that cannot be read is a fault.
std::vector<DropIn> list_drop_ins(const std::vector<std::string> &folders, bool missing_is_fault,
                                  std::vector<Fault> *faults);
// Loads every drop-in. A file that fails is a fault; when previous holds a file of the same
// name, that file's APIs are kept in its place, so an edit that breaks a file does not take
// its APIs away from a running registry.
LoadedFiles load_drop_ins(const std::vector<DropIn> &drop_ins, const LoadedFiles *previous,
                          std::vector<Fault> *faults);
// Merges loaded files into the sorted table. An id and version that a file lists after an
// earlier file (by name) listed them are dropped, as a fault of the later file.
Catalog build_catalog(const LoadedFiles &files, std::vector<Fault> *faults);

// match.cpp
// What a GetApiList call asks for, decided once per call.
struct Selection {
    enum class Id { all, glob, exact } id_kind;
    enum class Version { all, major, exact } version_kind;
    std::string_view id;
    std::string_view version;
};
// An empty id or "*" selects every API; an id with '*' or '?' is a glob; any other id is
// matched exactly. An empty version selects every version; one without '.' selects the
// versions of that major version; any other version is matched exactly.
Selection make_selection(const char *id, const char *version);
// Whether text matches pattern, where '*' stands for any run of bytes and '?' for one byte.
bool glob_match(std::string_view pattern, std::string_view text);
// Whether the selection selects api. Allocates nothing.
bool selects(const Selection &selection, const Api &api);

// Calls visit(api) for each API of the catalog that selection selects, in table order: one pass,
// so the cost is linear in the number of APIs. Stops at the first negative result of visit and
// returns it; returns 0 otherwise.
template <typename Visit>
int for_each_selected(const Catalog &catalog, const Selection &selection, Visit &&visit)
{
    for (const Api &api : catalog.apis) {
        if (selects(selection, api)) {
            int r = visit(api);
            if (r < 0)
                return r;
        }
    }
    return 0;
}
