// The drop-in folders and the files' table built from the descriptor files in them.
#include <cerrno>
#include <cstring>
#include <dirent.h>

#include <algorithm>

#include "api_entries.h"
#include "descriptor.h"
#include "files.h"
#include "handles.h"

namespace
{

// Adds the descriptor files of one folder to by_name, replacing files of the same name.
void scan_folder(const std::string &folder, bool missing_is_fault,
                 std::map<std::string, std::string> *by_name, std::vector<Fault> *faults)
{
    // A folder that fails to open adds no names. ENOENT is passed over in silence unless
    // missing_is_fault; any other error becomes a fault.
    DirPtr dir(opendir(folder.c_str()));
    if (!dir) {
        if (errno != ENOENT || missing_is_fault)
            faults->push_back({folder, strerror(errno)});
        return;
    }
    // readdir returns null both at the end of the folder and on an error, and only errno tells
    // them apart, so it must be 0 before each call.
    errno = 0;
    while (struct dirent *entry = readdir(dir.get())) {
        if (is_descriptor_name(entry->d_name))
            (*by_name)[entry->d_name] = folder + "/" + entry->d_name;
        // Building the strings above may have set errno, which would make a normal end of the
        // folder look like a read error.
        errno = 0;
    }
    // Names found before the error stay in by_name, so a folder that fails halfway still offers
    // those files.
    if (errno != 0)
        faults->push_back({folder, strerror(errno)});
}

std::string count_text(size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::vector<DropIn> list_drop_ins(const std::vector<std::string> &folders, bool missing_is_fault,
                                  std::vector<Fault> *faults)
{
    // The map does two jobs: assigning to a name that is present replaces its path, so the last
    // folder wins, and iterating gives the names sorted.
    std::map<std::string, std::string> by_name;
    for (const std::string &folder : folders)
        scan_folder(folder, missing_is_fault, &by_name, faults);
    std::vector<DropIn> drop_ins;
    drop_ins.reserve(by_name.size());
    for (auto &[name, path] : by_name)
        drop_ins.push_back({name, std::move(path)});
    return drop_ins;
}

// Keeps a running total of the answer's size in name order, so an earlier name takes its room
// first and it is the later file that gets refused. Each drop-in ends as its new content, as its
// previous content, or absent.
LoadedFiles load_drop_ins(const std::vector<DropIn> &drop_ins, const LoadedFiles *previous,
                          uint64_t now_usec, std::vector<Fault> *faults)
{
    LoadedFiles files;
    size_t answer = 0;
    for (const DropIn &drop_in : drop_ins) {
        // Points into *previous, so it is copied below, never moved from: the caller's table stays
        // whole.
        const LoadedFile *before = nullptr;
        if (previous) {
            auto found = previous->find(drop_in.name);
            before = found != previous->end() ? &found->second : nullptr;
        }
        LoadedFile file{drop_in.path, {}};
        std::string reason;
        bool loaded = load_descriptor(drop_in.path.c_str(), &file.apis, &reason, &file.empty);
        // The path must be the same as before: an empty file in another folder is a mask and takes
        // effect at once, without the wait.
        if (loaded && file.empty && before && before->path == file.path && !before->empty) {
            // Zero means that this is the first load to see the file empty. The kept copy carries
            // the start time and still has empty false, so the next load comes back here and the
            // wait goes on instead of starting over.
            const uint64_t since = before->empty_since_usec ? before->empty_since_usec : now_usec;
            if (now_usec - since < gather_delay_usec) {
                file = *before;
                file.empty_since_usec = since;
            }
        }
        // Checked after the step above, so APIs kept for a file being rewritten count against the
        // limit too.
        if (loaded && answer + answer_bytes(file.apis) > max_answer_bytes) {
            loaded = false;
            reason = "its " + count_text(file.apis.size(), "API", "APIs") +
                     " would make the answer larger than " + std::to_string(max_answer_bytes) +
                     " bytes";
        }
        if (loaded) {
            answer += answer_bytes(file.apis);
            files.emplace(drop_in.name, std::move(file));
            continue;
        }
        // The old APIs must fit as well, since files earlier by name may have grown since the last
        // load. If they do not, the name is left out.
        if (before && answer + answer_bytes(before->apis) <= max_answer_bytes) {
            reason += "; keeping the " + count_text(before->apis.size(), "API", "APIs") +
                      " that loaded from " + before->path + " before";
            LoadedFile kept = *before;
            // This load did not find the file empty, so a later empty one must start a full wait
            // of its own.
            kept.empty_since_usec = 0;
            answer += answer_bytes(kept.apis);
            files.emplace(drop_in.name, std::move(kept));
        }
        // The fault is reported whether or not old APIs were kept.
        faults->push_back({drop_in.path, std::move(reason)});
    }
    return files;
}

FileTable build_file_table(const LoadedFiles &files, std::vector<Fault> *faults)
{
    // Points to an API inside files, which saves copying the ones that are dropped; file is an
    // index into table.paths.
    struct Listed {
        const Api *api;
        uint32_t file;
    };
    FileTable table;
    table.file_count = files.size();
    std::vector<Listed> listed;
    for (const auto &[name, file] : files) {
        const auto index = static_cast<uint32_t>(table.paths.size());
        table.paths.push_back(file.path);
        for (const Api &api : file.apis)
            listed.push_back({&api, index});
    }
    // Files in name order: of two files listing the same API, the one first by name keeps it.
    std::vector<Repeat> repeats;
    // Positions in listed, sorted by id and version. Repeats show up here too, and the loop below
    // drops them.
    const std::vector<size_t> order = api_order(
        listed.size(), [&listed](size_t i) -> const Api & { return *listed[i].api; }, &repeats);
    std::vector<bool> again(listed.size(), false);
    for (const Repeat &repeat : repeats)
        again[repeat.again] = true;

    table.apis.reserve(listed.size() - repeats.size());
    table.path_of.reserve(listed.size() - repeats.size());
    // Moves one step for each dropped entry, so it relies on repeats being in the same sequence as
    // order meets them.
    auto repeat = repeats.begin();
    for (size_t i : order) {
        const Listed &entry = listed[i];
        if (again[i]) {
            const Listed &first = listed[repeat->first];
            ++repeat;
            faults->push_back(
                {table.paths[entry.file], api_label(*entry.api) + " is already listed by " +
                                              table.paths[first.file] + "; ignored here"});
            continue;
        }
        // apis and path_of grow together: path_of[n] is the file of apis[n].
        table.apis.push_back(*entry.api);
        table.path_of.push_back(entry.file);
        table.answer_bytes += answer_bytes(*entry.api);
    }
    return table;
}
