// The registry's reader of Register calls against calls built from the input, on a bus that
// is never connected. Whatever it is given, the reader must accept exactly the calls that
// keep every rule, return their APIs as sent, and refuse the others at the first fault, in
// order, with a message that can be sent.
//
// Input: one flags byte, then dictionaries: a count of entries (mod 8) and for each entry a
// key byte and a value. Key bytes below 200 are the five entry keys (byte mod 5), below 240
// a foreign word, above a key of 65 bytes. A value is a length byte and that many token bytes
// (printable ASCII, then tab, line break, DEL, é, ☃ and 🦊; byte mod their count); lengths of
// 248 and up stand for the texts at the bounds. Flags: 1 adds 250 + (flags >> 2) % 10 good APIs
// after the dictionaries, 2 makes their texts 1000 bytes long.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api_entries.h"
#include "descriptor.h"
#include "fuzz_support.h"
#include "offline_bus.h"
#include "registration.h"
#include "registry_names.h"

namespace
{

constexpr uint8_t many_apis = 1;
constexpr uint8_t large_texts = 2;

constexpr const char *const foreign_keys[] = {"ID", "colour", "", "docLinks"};
// What values are made of: printable ASCII, then what the rules single out.
const std::vector<std::string> &tokens()
{
    static const std::vector<std::string> t = [] {
        std::vector<std::string> list;
        for (char c = 0x20; c < 0x7f; c++)
            list.emplace_back(1, c);
        for (const char *special :
             {"\t", "\n", "\x7f", "\xc3\xa9", "\xe2\x98\x83", "\xf0\x9f\xa6\x8a"})
            list.emplace_back(special);
        return list;
    }();
    return t;
}

sd_bus *call_bus = nullptr;

struct Source {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    bool done() const { return pos >= size; }
    uint8_t next() { return pos < size ? data[pos++] : 0; }
};

using Dictionary = Pairs;

std::string next_value(Source *src)
{
    const unsigned length = src->next();
    switch (length) {
    case 248:
        return std::string(255, 'a');
    case 249:
        return std::string(256, 'a');
    case 250:
        return std::string(1024, 'n');
    case 251:
        return std::string(1025, 'n');
    case 252:
        return std::string(1000, 't');
    default:
        break;
    }
    std::string value;
    for (unsigned i = 0; i < length && length < 248 && !src->done(); i++)
        value += tokens()[src->next() % tokens().size()];
    return value;
}

std::vector<Dictionary> next_dictionaries(Source *src, uint8_t flags)
{
    std::vector<Dictionary> dictionaries;
    while (!src->done()) {
        Dictionary d;
        for (unsigned n = src->next() % 8; n > 0; n--) {
            const unsigned k = src->next();
            std::string key = k < 200   ? entry_keys[k % 5]
                              : k < 240 ? foreign_keys[k % 4]
                                        : std::string(65, 'k');
            d.emplace_back(std::move(key), next_value(src));
        }
        dictionaries.push_back(std::move(d));
    }
    if (flags & many_apis) {
        const std::string text = (flags & large_texts) ? std::string(1000, 't') : "Text";
        const size_t more = 250 + (flags >> 2) % 10;
        for (size_t i = 0; i < more; i++)
            dictionaries.push_back({{"id", "many-" + std::to_string(i)},
                                    {"version", "1.0"},
                                    {"name", text},
                                    {"status", text},
                                    {"docLink", text}});
    }
    return dictionaries;
}

SdBusMessagePtr build_call(const std::vector<Dictionary> &dictionaries)
{
    SdBusMessagePtr m;
    int r = build_register_call(call_bus, dictionaries, &m);
    if (r < 0)
        fuzz_fail("cannot build the call", strerror(-r));
    return m;
}

// The API that a dictionary spells when it holds the five keys once each and nothing else.
bool spelled_api(const Dictionary &d, Api *api)
{
    std::string *fields[] = {&api->id, &api->version, &api->name, &api->status, &api->doc_link};
    bool seen[5] = {};
    for (const auto &[key, value] : d) {
        size_t k = 0;
        while (k < 5 && key != entry_keys[k])
            k++;
        if (k == 5 || seen[k])
            return false;
        seen[k] = true;
        *fields[k] = value;
    }
    for (bool s : seen)
        if (!s)
            return false;
    (void)parse_version(api->version, &api->major, &api->minor);
    return true;
}

// Where the reader must stop: the first dictionary that breaks a rule of its own, or whose
// APIs would pass a bound; -1 when every one keeps them.
long first_fault(const std::vector<Dictionary> &dictionaries, std::vector<Api> *apis,
                 bool *at_bound)
{
    size_t bytes = 0;
    *at_bound = false;
    for (size_t i = 0; i < dictionaries.size(); i++) {
        if (i == max_registered_apis) {
            *at_bound = true;
            return static_cast<long>(i);
        }
        Api api;
        std::string reason;
        if (!spelled_api(dictionaries[i], &api) || !valid_api(api, &reason))
            return static_cast<long>(i);
        bytes += answer_bytes(api);
        if (bytes > max_registration_bytes) {
            *at_bound = true;
            return static_cast<long>(i);
        }
        apis->push_back(api);
    }
    return -1;
}

// A refusal's message must go back to the caller: the bus would refuse an error reply whose
// message is not valid UTF-8, or holds what sd-bus does not send.
void check_sendable(sd_bus_message *call, const Refusal &refusal)
{
    SdBusError error;
    (void)sd_bus_error_set(&error.error, refusal.error, refusal.message.c_str());
    SdBusMessagePtr reply;
    int r = sd_bus_message_new_method_error(call, out_ptr(reply), &error.error);
    if (r < 0)
        fuzz_fail("a refusal that cannot be sent", refusal.message);
}

void check_verdict(const std::vector<Dictionary> &dictionaries, bool accepted,
                   const std::vector<Api> &read, const Refusal &refusal)
{
    std::vector<Api> expected;
    bool at_bound = false;
    const long fault = first_fault(dictionaries, &expected, &at_bound);
    std::string reason;
    const bool duplicates = fault < 0 && !no_duplicates(expected, &reason);
    if (fault < 0 && !duplicates) {
        if (!accepted)
            fuzz_fail("a good call was refused", refusal.message);
        if (read != expected)
            fuzz_fail("the APIs read differ from those sent", "");
        return;
    }
    if (accepted)
        fuzz_fail("a faulty call was accepted",
                  duplicates ? reason : "at apis[" + std::to_string(fault) + "]");
    const char *error = at_bound ? SD_BUS_ERROR_LIMITS_EXCEEDED : SD_BUS_ERROR_INVALID_ARGS;
    if (!refusal.error || strcmp(refusal.error, error) != 0)
        fuzz_fail("refused with the wrong error", refusal.message);
    const std::string where = "apis[" + std::to_string(fault) + "]: ";
    const bool named = duplicates ? refusal.message == reason
                       : at_bound && fault == static_cast<long>(max_registered_apis)
                           ? refusal.message.rfind("more than ", 0) == 0
                           : refusal.message.rfind(where, 0) == 0;
    if (!named)
        fuzz_fail("the refusal does not name the first fault", refusal.message);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Messages need a bus that has started; this one never connects. It lives as long as
    // the process.
    static OfflineBus offline;
    if (!offline.bus)
        fuzz_fail("no bus to build calls on", "");
    call_bus = offline.bus.get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Source src{data + 1, size - 1};
    const std::vector<Dictionary> dictionaries = next_dictionaries(&src, data[0]);
    SdBusMessagePtr call = build_call(dictionaries);
    std::vector<Api> read;
    Refusal refusal;
    const bool accepted = read_registration(call.get(), &read, &refusal);
    if (!accepted)
        check_sendable(call.get(), refusal);
    check_verdict(dictionaries, accepted, read, refusal);
    return 0;
}
