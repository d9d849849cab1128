// Loading descriptor files and drop-in folders: good, broken, overridden and missing files.
// The cases live in data/ (TESSARIN_REGISTRY_DATA): good/ holds valid files, broken/ one file
// per fault with the expected reasons in broken.txt, vendor/ and admin/ an override pair.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api_entries.h"
#include "descriptor.h"
#include "files.h"
#include "handles.h"

namespace
{

std::string data_dir()
{
    const char *dir = getenv("TESSARIN_REGISTRY_DATA");
    return dir ? dir : "data";
}

// The descriptor files of a data folder, as the registry would find them.
std::set<std::string> descriptor_files(const std::string &folder)
{
    std::set<std::string> names;
    DirPtr dir(opendir(folder.c_str()));
    while (struct dirent *e = dir ? readdir(dir.get()) : nullptr) {
        if (is_descriptor_name(e->d_name))
            names.insert(e->d_name);
    }
    return names;
}

std::string describe(const FileTable &catalog)
{
    std::string text;
    for (const Api &api : catalog.apis)
        text += (text.empty() ? "" : " ") + api.id + "@" + api.version + "=" + api.name;
    return text;
}

std::string describe(const std::vector<Fault> &faults, const std::string &strip)
{
    std::string text;
    for (const Fault &fault : faults) {
        std::string path =
            fault.path.rfind(strip, 0) == 0 ? fault.path.substr(strip.size()) : fault.path;
        text += path + ": " + fault.reason + "\n";
    }
    return text;
}

// A scratch folder, removed with what it holds.
struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/tessarin-registry-test.XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string &name, const std::string &text) const
    {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

// A file of /proc whose size reads as 0 yet holds text: the command line of a child that writes
// the text over its arguments and environment. With the arguments' last NUL overwritten, the
// kernel reports that memory as it is, up to the first NUL.
struct ProcCommandLine {
    pid_t pid = -1;
    // 'r' ready; 'u' the arguments' place is not known, as under a user-mode emulator, whose
    // /proc/self/stat stops short of it or leaves it 0; 'f' a fault.
    char status = 'f';
    FdPtr release;
    explicit ProcCommandLine(const std::string &text)
    {
        int ready[2], hold[2];
        if (pipe2(ready, O_CLOEXEC) < 0)
            return;
        FdPtr ready_read(ready[0]), ready_write(ready[1]);
        if (pipe2(hold, O_CLOEXEC) < 0)
            return;
        FdPtr hold_read(hold[0]);
        release.reset(hold[1]);
        pid = fork();
        if (pid == 0) {
            release.reset(); // the child's copy would hold its own pipe open
            status = overwrite_command_line(text);
            (void)!write(ready_write.get().fd, &status, 1);
            (void)!read(hold_read.get().fd, &status, 1);
            _exit(0);
        }
        ready_write.reset();
        if (pid > 0 && read(ready_read.get().fd, &status, 1) != 1)
            status = 'f';
    }
    ~ProcCommandLine()
    {
        release.reset();
        if (pid > 0)
            (void)waitpid(pid, nullptr, 0);
    }
    std::string path() const { return "/proc/" + std::to_string(pid) + "/cmdline"; }

    // arg_start to env_end, fields 48 and 51 of /proc/self/stat, filled with text and spaces.
    static char overwrite_command_line(const std::string &text)
    {
        char stat[4096];
        FdPtr file(open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
        ssize_t n = file ? read(file.get().fd, stat, sizeof stat - 1) : -1;
        if (n <= 0)
            return 'f';
        stat[n] = '\0';
        const char *field = strrchr(stat, ')');
        unsigned long values[52] = {};
        for (int k = 3; field && k <= 51; k++) {
            field = strchr(field + 1, ' ');
            if (field)
                values[k] = strtoul(field + 1, nullptr, 10);
        }
        if (!field || values[48] == 0 || values[51] == 0)
            return 'u';
        char *start = reinterpret_cast<char *>(values[48]);
        const size_t length = values[51] - values[48];
        if (values[51] <= values[48] || length < text.size())
            return 'f';
        memset(start, ' ', length);
        memcpy(start, text.data(), text.size());
        return 'r';
    }
};

FileTable load_folders(const std::vector<std::string> &folders, std::vector<Fault> *faults,
                       const LoadedFiles *previous = nullptr, LoadedFiles *ret_files = nullptr,
                       uint64_t now_usec = 0)
{
    LoadedFiles files =
        load_drop_ins(list_drop_ins(folders, false, faults), previous, now_usec, faults);
    FileTable catalog = build_file_table(files, faults);
    if (ret_files)
        *ret_files = std::move(files);
    return catalog;
}

const char one_api[] =
    R"({"apis": [{"id": "x", "version": "1.0", "name": "X", "status": "s", "docLink": ""}]})";

TEST(Loading, GoodFilesLoad)
{
    const std::string good = data_dir() + "/good";
    std::set<std::string> names = descriptor_files(good);
    ASSERT_FALSE(names.empty());
    for (const std::string &name : names) {
        std::vector<Api> apis;
        std::string reason;
        EXPECT_TRUE(load_descriptor((good + "/" + name).c_str(), &apis, &reason))
            << name << ": " << reason;
    }
}

TEST(Loading, GoodFileValues)
{
    std::vector<Api> apis;
    std::string reason;
    ASSERT_TRUE(load_descriptor((data_dir() + "/good/several.json").c_str(), &apis, &reason));
    ASSERT_EQ(apis.size(), 3u);
    // The file's order; sorting is the catalogue's business.
    EXPECT_EQ(apis[0].id, "zeta");
    EXPECT_EQ(apis[1].id, "alpha");
    EXPECT_EQ(apis[1].version, "1.10");
    EXPECT_EQ(apis[1].major, 1u);
    EXPECT_EQ(apis[1].minor, 10u);
    EXPECT_EQ(apis[1].name, "Alpha");
    EXPECT_EQ(apis[1].status, "released");
    EXPECT_EQ(apis[1].doc_link, "https://docs.example/alpha/1.10");

    ASSERT_TRUE(load_descriptor((data_dir() + "/good/unicode.json").c_str(), &apis, &reason));
    ASSERT_EQ(apis.size(), 1u);
    EXPECT_EQ(apis[0].name, "K\xc3\xbc"
                            "chenlicht \xe2\x80\x93 Steuerung");
}

// Every file in broken/ fails with the reason broken.txt gives it, and broken.txt names
// every file there.
TEST(Loading, BrokenFilesFailWithTheirReasons)
{
    const std::string broken = data_dir() + "/broken";
    std::ifstream table(data_dir() + "/broken.txt");
    ASSERT_TRUE(table) << "no broken.txt";
    std::set<std::string> listed;
    std::string line;
    while (std::getline(table, line)) {
        size_t colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        std::string name = line.substr(0, colon);
        listed.insert(name);
        std::vector<Api> apis{Api{}};
        std::string reason;
        EXPECT_FALSE(load_descriptor((broken + "/" + name).c_str(), &apis, &reason)) << name;
        EXPECT_EQ(reason, line.substr(colon + 2)) << name;
        EXPECT_EQ(apis.size(), 1u) << name << ": the output was touched";
    }
    EXPECT_EQ(listed, descriptor_files(broken));
}

// The rest of a folder loads when some of its files are broken.
TEST(Loading, BrokenFilesAreSkipped)
{
    std::vector<Fault> faults;
    FileTable catalog = load_folders({data_dir() + "/good", data_dir() + "/broken"}, &faults);
    EXPECT_EQ(faults.size(), descriptor_files(data_dir() + "/broken").size());
    EXPECT_EQ(catalog.apis.size(), 6u);
    EXPECT_EQ(catalog.file_count, descriptor_files(data_dir() + "/good").size());
}

TEST(Loading, AdministratorOverridesVendorByName)
{
    std::vector<Fault> faults;
    FileTable catalog = load_folders({data_dir() + "/vendor", data_dir() + "/admin"}, &faults);
    // masked.json is empty in admin/, broken-override.json broken there: both hide the
    // vendor's file. notes.txt and the hidden file are not descriptors.
    EXPECT_EQ(describe(catalog), "base@1.0=Base extra@1.0=Extra replaced@2.0=The administrator's");
    EXPECT_EQ(describe(faults, data_dir() + "/"),
              "admin/broken-override.json: apis[0]: Object item not found: version\n");
}

TEST(Loading, DuplicateAcrossFilesKeepsTheFirstByName)
{
    std::vector<Fault> faults;
    FileTable catalog = load_folders({data_dir() + "/duplicates"}, &faults);
    EXPECT_EQ(describe(catalog), "own@1.0=Own shared@1.0=From a");
    const std::string dir = data_dir() + "/duplicates/";
    EXPECT_EQ(describe(faults, ""), dir +
                                        "b.json: id 'shared' version '1.0' is already listed by " +
                                        dir + "a.json; ignored here\n");

    // A third listing is named against the one kept, not the one just before it.
    TempDir three;
    for (const char *name : {"a.json", "b.json", "c.json"})
        three.file(name, R"({"apis": [{"id": "shared", "version": "1.0", "name": ")" +
                             std::string(name) + R"(", "status": "s", "docLink": ""}]})");
    faults.clear();
    catalog = load_folders({three.path}, &faults);
    EXPECT_EQ(describe(catalog), "shared@1.0=a.json");
    EXPECT_EQ(describe(faults, ""), three.path +
                                        "/b.json: id 'shared' version '1.0' is already listed by " +
                                        three.path + "/a.json; ignored here\n" + three.path +
                                        "/c.json: id 'shared' version '1.0' is already listed by " +
                                        three.path + "/a.json; ignored here\n");
}

TEST(Loading, MissingFoldersOfferNothing)
{
    std::vector<Fault> faults;
    FileTable catalog = load_folders({"/nonexistent/tessarin", data_dir() + "/good"}, &faults);
    EXPECT_TRUE(faults.empty()) << describe(faults, "");
    EXPECT_EQ(catalog.apis.size(), 6u);

    std::vector<DropIn> none = list_drop_ins({"/nonexistent/tessarin"}, true, &faults);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(describe(faults, ""), "/nonexistent/tessarin: No such file or directory\n");
}

TEST(Loading, FileNamesThatAreNotDescriptors)
{
    TempDir dir;
    dir.file("a.json", one_api);
    dir.file(".a.json", "junk");
    dir.file("a.json~", "junk");
    dir.file(".json", "junk");
    dir.file("b.JSON", "junk");
    std::vector<Fault> faults;
    std::vector<DropIn> drop_ins = list_drop_ins({dir.path}, true, &faults);
    ASSERT_EQ(drop_ins.size(), 1u);
    EXPECT_EQ(drop_ins[0].name, "a.json");
    EXPECT_TRUE(faults.empty());
}

TEST(Loading, EmptyFileAndLinkToDevNullMask)
{
    TempDir vendor, admin;
    vendor.file("a.json", one_api);
    vendor.file("b.json", one_api);
    admin.file("a.json", "");
    ASSERT_EQ(symlink("/dev/null", (admin.path + "/b.json").c_str()), 0);
    std::vector<Fault> faults;
    FileTable catalog = load_folders({vendor.path, admin.path}, &faults);
    EXPECT_TRUE(catalog.apis.empty()) << describe(catalog);
    EXPECT_TRUE(faults.empty()) << describe(faults, "");
    EXPECT_EQ(catalog.file_count, 2u);
}

TEST(Loading, FilesThatAreNotRegular)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir.path + "/fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir.path + "/folder.json").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/nonexistent", (dir.path + "/dangling.json").c_str()), 0);
    std::vector<Fault> faults;
    FileTable catalog = load_folders({dir.path}, &faults);
    EXPECT_TRUE(catalog.apis.empty());
    EXPECT_EQ(describe(faults, dir.path + "/"), "dangling.json: No such file or directory\n"
                                                "fifo.json: not a regular file\n"
                                                "folder.json: not a regular file\n");
}

// Files of /proc tell a size of 0 whatever they hold: read to the end, they list their APIs.
TEST(Loading, FileWhoseSizeReadsZeroIsReadToTheEnd)
{
    ProcCommandLine proc(one_api);
    if (proc.status == 'u')
        GTEST_SKIP() << "/proc/self/stat gives no place for the arguments here (an emulator)";
    ASSERT_EQ(proc.status, 'r');
    struct stat st;
    ASSERT_EQ(stat(proc.path().c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(st.st_size, 0);

    std::vector<Api> apis;
    std::string reason;
    bool empty = true;
    ASSERT_TRUE(load_descriptor(proc.path().c_str(), &apis, &reason, &empty)) << reason;
    EXPECT_FALSE(empty);
    ASSERT_EQ(apis.size(), 1u);
    EXPECT_EQ(apis[0].id, "x");

    // Through a folder, as the service finds it: a link to it lists its APIs, not a mask.
    TempDir vendor;
    vendor.file("a.json", R"({"apis": [{"id": "a", "version": "1.0", "name": "A", "status": "s",)"
                          R"( "docLink": ""}]})");
    ASSERT_EQ(symlink(proc.path().c_str(), (vendor.path + "/b.json").c_str()), 0);
    std::vector<Fault> faults;
    FileTable catalog = load_folders({vendor.path}, &faults);
    EXPECT_EQ(describe(catalog), "a@1.0=A x@1.0=X");
    EXPECT_TRUE(faults.empty()) << describe(faults, "");
}

TEST(Loading, LargeFileIsRefused)
{
    TempDir dir;
    std::string big = std::string(R"({"apis": [)") + std::string(max_descriptor_bytes, ' ') + "]}";
    std::string path = dir.file("big.json", big);
    std::vector<Api> apis;
    std::string reason;
    EXPECT_FALSE(load_descriptor(path.c_str(), &apis, &reason));
    EXPECT_EQ(reason, "larger than 1048576 bytes");
}

// A file that an edit breaks keeps what it listed before, for a running service; a removed
// file takes its APIs with it.
TEST(Loading, ReloadKeepsTheLastGoodLoadOfABrokenFile)
{
    TempDir dir;
    dir.file("a.json", one_api);
    dir.file("b.json", R"({"apis": [{"id": "y", "version": "2.0", "name": "Y", "status": "s",)"
                       R"( "docLink": ""}]})");
    std::vector<Fault> faults;
    LoadedFiles files;
    FileTable catalog = load_folders({dir.path}, &faults, nullptr, &files);
    ASSERT_EQ(describe(catalog), "x@1.0=X y@2.0=Y");

    dir.file("a.json", "{broken");
    LoadedFiles again;
    catalog = load_folders({dir.path}, &faults, &files, &again);
    EXPECT_EQ(describe(catalog), "x@1.0=X y@2.0=Y");
    EXPECT_EQ(
        describe(faults, dir.path + "/"),
        "a.json: line 1, column 7: string or '}' expected near 'broken'; keeping the 1 API that "
        "loaded from " +
            dir.path + "/a.json before\n");

    faults.clear();
    ASSERT_EQ(unlink((dir.path + "/b.json").c_str()), 0);
    LoadedFiles third;
    catalog = load_folders({dir.path}, &faults, &again, &third);
    EXPECT_EQ(describe(catalog), "x@1.0=X");
    // Without a previous load, as at start, the broken file lists nothing.
    faults.clear();
    catalog = load_folders({dir.path}, &faults);
    EXPECT_EQ(describe(catalog), "");
}

// An in-place rewrite truncates the file before it writes it: a reload that reads it then
// keeps its APIs, and it masks only once it has stayed empty for the gathering delay.
TEST(Loading, FileTurnedEmptyMasksOnlyOnceItStaysEmpty)
{
    TempDir vendor, admin;
    vendor.file("a.json", one_api);
    std::vector<Fault> faults;
    LoadedFiles first;
    ASSERT_EQ(describe(load_folders({vendor.path, admin.path}, &faults, nullptr, &first, 1000)),
              "x@1.0=X");

    vendor.file("a.json", "");
    LoadedFiles second;
    FileTable catalog = load_folders({vendor.path, admin.path}, &faults, &first, &second, 5000);
    EXPECT_EQ(describe(catalog), "x@1.0=X");
    EXPECT_EQ(second.at("a.json").empty_since_usec, 5000u);
    // Still empty just before the delay is over, then a mask.
    LoadedFiles third;
    catalog = load_folders({vendor.path, admin.path}, &faults, &second, &third,
                           5000 + gather_delay_usec - 1);
    EXPECT_EQ(describe(catalog), "x@1.0=X");
    EXPECT_EQ(third.at("a.json").empty_since_usec, 5000u);
    LoadedFiles fourth;
    catalog =
        load_folders({vendor.path, admin.path}, &faults, &third, &fourth, 5000 + gather_delay_usec);
    EXPECT_EQ(describe(catalog), "");
    EXPECT_TRUE(fourth.at("a.json").empty);
    EXPECT_EQ(fourth.at("a.json").empty_since_usec, 0u);

    // The rewrite finished in time: the new content, and nothing pending.
    vendor.file("a.json", one_api);
    LoadedFiles restored;
    (void)load_folders({vendor.path, admin.path}, &faults, &fourth, &restored, 200000);
    vendor.file("a.json", "");
    LoadedFiles truncated;
    (void)load_folders({vendor.path, admin.path}, &faults, &restored, &truncated, 300000);
    vendor.file("a.json", R"({"apis": []})");
    LoadedFiles rewritten;
    catalog = load_folders({vendor.path, admin.path}, &faults, &truncated, &rewritten, 300001);
    EXPECT_EQ(describe(catalog), "");
    EXPECT_EQ(rewritten.at("a.json").empty_since_usec, 0u);
    EXPECT_FALSE(rewritten.at("a.json").empty);

    // An empty file that was empty before, or that masks another folder's file, or a link to
    // /dev/null, masks at once.
    admin.file("a.json", "");
    vendor.file("b.json", R"({"apis": [{"id": "b", "version": "1.0", "name": "B", "status": "s",)"
                          R"( "docLink": ""}]})");
    LoadedFiles with_b;
    ASSERT_EQ(
        describe(load_folders({vendor.path, admin.path}, &faults, &rewritten, &with_b, 400000)),
        "b@1.0=B");
    ASSERT_EQ(symlink("/dev/null", (admin.path + "/b.json").c_str()), 0);
    catalog = load_folders({vendor.path, admin.path}, &faults, &with_b, nullptr, 400001);
    EXPECT_EQ(describe(catalog), "");
    EXPECT_TRUE(faults.empty()) << describe(faults, "");
}

// Files of long texts that together would make GetApiList's answer larger than the bound.
// Which files load is decided in name order; a file beyond the bound keeps what it listed at
// the last load if that still fits, like a broken file.
TEST(Loading, TableBoundRefusesFilesBeyondIt)
{
    const std::string text(1000, 't');
    auto descriptor = [&text](const std::string &prefix, size_t count) {
        std::string json = R"({"apis": [)";
        for (size_t i = 0; i < count; i++)
            json += std::string(i ? ", " : "") + R"({"id": ")" + prefix + std::to_string(i) +
                    R"(", "version": "1.0", "name": ")" + text + R"(", "status": ")" + text +
                    R"(", "docLink": ")" + text + R"("})";
        return json + "]}";
    };
    Api sample{"a0", "1.0", text, text, text, 1, 0};
    const size_t per_file = 300;
    const size_t files_that_fit = max_answer_bytes / (answer_bytes(sample) * per_file);
    ASSERT_GE(files_that_fit, 2u);
    TempDir dir;
    for (size_t f = 0; f <= files_that_fit; f++)
        dir.file("f" + std::to_string(f) + ".json",
                 descriptor("api" + std::to_string(f) + "-", per_file));
    const std::string last = "f" + std::to_string(files_that_fit) + ".json";

    std::vector<Fault> faults;
    LoadedFiles files;
    FileTable catalog = load_folders({dir.path}, &faults, nullptr, &files);
    EXPECT_EQ(catalog.apis.size(), files_that_fit * per_file);
    EXPECT_EQ(describe(faults, dir.path + "/"),
              last + ": its 300 APIs would make the answer larger than 4194304 bytes\n");
    size_t bytes = 0;
    for (const Api &api : catalog.apis)
        bytes += answer_bytes(api);
    EXPECT_LE(bytes, max_answer_bytes);

    // The last file shrinks and loads; when it grows again, what it listed before is kept.
    dir.file(last, descriptor("small-", 1));
    faults.clear();
    LoadedFiles second;
    catalog = load_folders({dir.path}, &faults, &files, &second);
    EXPECT_TRUE(faults.empty()) << describe(faults, "");
    EXPECT_EQ(catalog.apis.size(), files_that_fit * per_file + 1);
    dir.file(last, descriptor("api-again-", per_file));
    faults.clear();
    LoadedFiles third;
    catalog = load_folders({dir.path}, &faults, &second, &third);
    EXPECT_EQ(catalog.apis.size(), files_that_fit * per_file + 1);
    EXPECT_EQ(describe(faults, dir.path + "/"),
              last +
                  ": its 300 APIs would make the answer larger than 4194304 bytes; keeping "
                  "the 1 API that loaded from " +
                  dir.path + "/" + last + " before\n");

    // A new file first by name takes the room of the last big one, whose previous load does
    // not fit either: it is dropped.
    const std::string before_last = "f" + std::to_string(files_that_fit - 1) + ".json";
    dir.file("a.json", descriptor("new-", per_file));
    faults.clear();
    catalog = load_folders({dir.path}, &faults, &third, nullptr);
    EXPECT_EQ(catalog.apis.size(), files_that_fit * per_file + 1);
    EXPECT_EQ(describe(faults, dir.path + "/"),
              before_last + ": its 300 APIs would make the answer larger than 4194304 bytes\n" +
                  last +
                  ": its 300 APIs would make the answer larger than 4194304 bytes; "
                  "keeping the 1 API that loaded from " +
                  dir.path + "/" + last + " before\n");
}

} // namespace
