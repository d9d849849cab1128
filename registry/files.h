// The drop-in folders, the descriptor files in them, and the files' table: the APIs of every
// file that loaded, merged. Registrations are not its business (table.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api.h"

// The drop-in folders, in override order: the vendor folder, then the administrator's.
struct Folders {
    std::string vendor;
    std::string admin;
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
    // so for gather_delay_usec, it may be a rewrite in progress and its old APIs are kept.
    uint64_t empty_since_usec = 0;
};

// Loaded files by name, as the last load left them.
using LoadedFiles = std::map<std::string, LoadedFile>;

// The APIs of the descriptor files, merged and sorted by id, then version: what GetApiList
// answers beside the registered APIs (table.h).
struct FileTable {
    std::vector<Api> apis;
    size_t file_count = 0;
    // The path of each loaded file, in name order, and for each API the file that lists it.
    std::vector<std::string> paths;
    std::vector<uint32_t> path_of;
    // What apis take in a full answer (answer_bytes).
    size_t answer_bytes = 0;
};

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
FileTable build_file_table(const LoadedFiles &files, std::vector<Fault> *faults);
