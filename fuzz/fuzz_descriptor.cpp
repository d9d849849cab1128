// Bytes as a descriptor file through the registry's loader. A file it accepts must list only
// what the registry can answer with: every API valid_api, its id 1 to 255 id characters, its
// version MAJOR.MINOR with the numbers it was read into, no id and version twice, each
// string one that sd-bus puts in a message (the answer's own test), and the entries those of
// the file, in order. A file it refuses gives a reason and leaves the list untouched.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "descriptor.h"
#include "fuzz_support.h"
#include "offline_bus.h"
#include "registration.h"

namespace
{

constexpr char id_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// An API's strings by the keys of its descriptor entry.
constexpr const char *const api_keys[] = {"id", "version", "name", "status", "docLink"};

std::array<const std::string *, 5> api_strings(const Api &api)
{
    return {&api.id, &api.version, &api.name, &api.status, &api.doc_link};
}

// The file the loader reads: in memory, rewritten for each input, opened by its path.
int file_fd = -1;
char file_path[40];
sd_bus *answer_bus = nullptr;
GRegex *version_pattern = nullptr;

void write_file(const uint8_t *data, size_t size)
{
    if (ftruncate(file_fd, 0) != 0)
        fuzz_fail("cannot truncate the descriptor file", "");
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(file_fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            fuzz_fail("cannot write the descriptor file", "");
        done += static_cast<size_t>(n);
    }
}

std::string describe(size_t i, const Api &api)
{
    return "apis[" + std::to_string(i) + "] id '" + api.id + "' version '" + api.version + "'";
}

// The id and version rules, stated apart from the loader's code.
void check_bounds(size_t i, const Api &api)
{
    std::string reason;
    if (!valid_api(api, &reason))
        fuzz_fail(("accepted, but valid_api refuses it: " + reason).c_str(), describe(i, api));
    if (api.id.empty() || api.id.size() > max_id_bytes ||
        strspn(api.id.c_str(), id_chars) != api.id.size())
        fuzz_fail("accepted an id that is not 1 to 255 id characters", describe(i, api));
    if (!g_regex_match(version_pattern, api.version.c_str(), static_cast<GRegexMatchFlags>(0),
                       nullptr))
        fuzz_fail("accepted a version that is not MAJOR.MINOR", describe(i, api));
    char *end = nullptr;
    unsigned long major = strtoul(api.version.c_str(), &end, 10);
    unsigned long minor = strtoul(end + 1, nullptr, 10);
    if (major != api.major || minor != api.minor)
        fuzz_fail("the version's numbers differ from its text", describe(i, api));
}

// One message of one string: which of an API's strings sd-bus refuses, and why.
std::string refused_string(const Api &api)
{
    const auto strings = api_strings(api);
    for (size_t k = 0; k < strings.size(); k++) {
        SdBusMessagePtr m;
        int r = sd_bus_message_new(answer_bus, out_ptr(m), SD_BUS_MESSAGE_METHOD_RETURN);
        if (r >= 0)
            r = sd_bus_message_append_basic(m.get(), 's', strings[k]->c_str());
        if (r < 0) {
            GStr escaped(g_strescape(strings[k]->substr(0, 32).c_str(), nullptr));
            return std::string(api_keys[k]) + " starting \"" + escaped.get() +
                   "\": " + strerror(-r);
        }
    }
    return "";
}

// The APIs as the registry answers them, by its own append: an aa{ss} of the five keys, sealed.
void check_sendable(const std::vector<Api> &apis)
{
    SdBusMessagePtr m;
    int r = sd_bus_message_new(answer_bus, out_ptr(m), SD_BUS_MESSAGE_METHOD_RETURN);
    if (r < 0)
        fuzz_fail("cannot make a message", strerror(-r));
    r = sd_bus_message_open_container(m.get(), 'a', "a{ss}");
    for (size_t i = 0; r >= 0 && i < apis.size(); i++) {
        const Api &api = apis[i];
        r = append_api(m.get(), api);
        if (r < 0)
            fuzz_fail("accepted a string that sd-bus refuses to send",
                      describe(i, api) + ", " + refused_string(api));
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m.get());
    if (r >= 0)
        r = sd_bus_message_seal(m.get(), 1, 0);
    if (r < 0)
        fuzz_fail("cannot seal the answer", strerror(-r));
}

const char *member(json_t *entry, const char *key, size_t *length)
{
    json_t *value = json_object_get(entry, key);
    *length = json_string_length(value);
    return json_string_value(value);
}

// The entries are the file's, in order, each string whole.
void check_entries(const uint8_t *data, size_t size, const std::vector<Api> &apis)
{
    json_error_t error;
    JsonPtr root(json_loadb(reinterpret_cast<const char *>(data), size, 0, &error));
    json_t *list = json_object_get(root.get(), "apis");
    if (json_array_size(list) != apis.size())
        fuzz_fail("the APIs are not the file's entries", std::to_string(apis.size()) + " read");
    for (size_t i = 0; i < apis.size(); i++) {
        json_t *entry = json_array_get(list, i);
        const Api &api = apis[i];
        const auto strings = api_strings(api);
        for (size_t k = 0; k < strings.size(); k++) {
            size_t length = 0;
            const char *text = member(entry, api_keys[k], &length);
            if (!text || *strings[k] != std::string(text, length))
                fuzz_fail("an API's string differs from the file's",
                          describe(i, api) + ", " + api_keys[k]);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_logs();
    file_fd = memfd_create("descriptor.json", MFD_CLOEXEC);
    if (file_fd < 0)
        fuzz_fail("memfd_create failed", strerror(errno));
    (void)snprintf(file_path, sizeof file_path, "/proc/self/fd/%d", file_fd);
    // Messages need a bus that has started; this one never connects. It lives as long as
    // the process.
    static OfflineBus offline;
    if (!offline.bus)
        fuzz_fail("no bus to build answers on", "");
    answer_bus = offline.bus.get();
    version_pattern =
        g_regex_new("^(0|[1-9][0-9]{0,8})\\.(0|[1-9][0-9]{0,8})$",
                    static_cast<GRegexCompileFlags>(G_REGEX_RAW | G_REGEX_DOLLAR_ENDONLY),
                    static_cast<GRegexMatchFlags>(0), nullptr);
    if (!version_pattern)
        fuzz_fail("bad version pattern", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    write_file(data, size);
    const Api untouched{"untouched", "0.0", "-", "-", "", 0, 0};
    std::vector<Api> apis{untouched};
    std::string reason;
    if (!load_descriptor(file_path, &apis, &reason)) {
        if (reason.empty())
            fuzz_fail("refused without a reason", "");
        if (apis.size() != 1 || apis[0].id != untouched.id)
            fuzz_fail("a refused file changed the list", reason);
        return 0;
    }
    if (size == 0) {
        if (!apis.empty())
            fuzz_fail("an empty file lists APIs", "");
        return 0;
    }
    std::set<std::tuple<std::string, uint32_t, uint32_t>> seen;
    for (size_t i = 0; i < apis.size(); i++) {
        check_bounds(i, apis[i]);
        if (!seen.emplace(apis[i].id, apis[i].major, apis[i].minor).second)
            fuzz_fail("accepted an id and version listed twice", describe(i, apis[i]));
    }
    check_sendable(apis);
    check_entries(data, size, apis);
    return 0;
}
