// What an API entry is made of, and which files in a drop-in folder list entries.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

// The keys of an API entry: the registry sends each of them, in this order, in every
// dictionary of its answer, and the CGI keeps these and drops any other key.
inline constexpr const char entry_key_id[] = "id";
inline constexpr const char entry_key_version[] = "version";
inline constexpr const char entry_key_name[] = "name";
inline constexpr const char entry_key_status[] = "status";
inline constexpr const char entry_key_doc_link[] = "docLink";
inline constexpr const char *const entry_keys[] = {entry_key_id, entry_key_version, entry_key_name,
                                                   entry_key_status, entry_key_doc_link};
inline constexpr size_t entry_key_count = std::size(entry_keys);

// A descriptor file: its name ends in ".json" after at least one character and does not
// start with ".", which leaves out editors' and tools' hidden files.
constexpr bool is_descriptor_name(std::string_view name)
{
    constexpr std::string_view suffix = ".json";
    return name.size() > suffix.size() && name[0] != '.' &&
           name.substr(name.size() - suffix.size()) == suffix;
}
