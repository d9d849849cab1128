// tessarin-registry --check: the service's loading, with every fault printed.
#include <cstdio>
#include <sys/stat.h>

#include "check.h"
#include "files.h"

namespace
{

// Keeps what follows the last slash: "conf/a.json" gives "a.json", and a path without a slash is
// returned whole.
std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The files that paths name: the descriptor files of folders and the files given themselves,
// later ones replacing earlier ones of the same name.
std::vector<DropIn> named_drop_ins(const std::vector<std::string> &paths,
                                   std::vector<Fault> *faults)
{
    // Keyed by file name, so a later path replaces an earlier one of that name, and the result
    // comes out sorted by name rather than in argument order.
    std::map<std::string, std::string> by_name;
    for (const std::string &path : paths) {
        struct stat st;
        // A path that stat cannot reach is not taken as a file: it goes to list_drop_ins below, as
        // a folder does.
        if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            by_name[base_name(path)] = path;
            continue;
        }
        for (DropIn &drop_in : list_drop_ins({path}, true, faults))
            by_name[drop_in.name] = std::move(drop_in.path);
    }
    std::vector<DropIn> drop_ins;
    for (auto &[name, path] : by_name)
        drop_ins.push_back({name, std::move(path)});
    return drop_ins;
}

} // namespace

int run_check(const std::vector<std::string> &paths, const Folders &folders)
{
    std::vector<Fault> faults;
    std::vector<DropIn> drop_ins =
        paths.empty() ? list_drop_ins({folders.vendor, folders.admin}, false, &faults)
                      : named_drop_ins(paths, &faults);
    // Loading and table building add to the same faults as the listing did, and printing waits for
    // them all, so one run shows the faults of every stage.
    LoadedFiles files = load_drop_ins(drop_ins, nullptr, 0, &faults);
    FileTable table = build_file_table(files, &faults);
    for (const Fault &fault : faults)
        (void)fprintf(stderr, "%s: %s\n", fault.path.c_str(), fault.reason.c_str());
    // One fault from any stage is enough for status 1, even if the table was built.
    if (!faults.empty()) {
        (void)fprintf(stderr, "%zu fault(s) in %zu descriptor file(s)\n", faults.size(),
                      drop_ins.size());
        return 1;
    }
    (void)printf("%zu API(s) in %zu descriptor file(s), no faults\n", table.apis.size(),
                 table.file_count);
    return 0;
}
