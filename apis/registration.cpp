// Reading a Register call's APIs, by the rules of a descriptor file.
#include <cstring>

#include "api_entries.h"
#include "descriptor.h"
#include "registration.h"

namespace
{

// Keys longer than this are not quoted back.
constexpr size_t max_quoted_key_bytes = 64;

// r is the negative errno of an sd-bus call; i is the index of the dictionary being read.
bool unreadable(Refusal *refusal, size_t i, int r)
{
    return refuse(refusal, SD_BUS_ERROR_INVALID_ARGS,
                  position(i) + ": cannot be read: " + strerror(-r));
}

// The longest value that the key may hold: longer ones are refused before they are copied.
size_t longest_value(size_t key)
{
    return entry_keys[key] == entry_key_id ? max_id_bytes : max_text_bytes;
}

// Reads one dictionary's entries into *api; the caller has entered it.
bool read_entry(sd_bus_message *call, size_t i, Api *api, Refusal *refusal)
{
    // Must keep the order of entry_keys, because the same index k picks the key there and the
    // field here. A change to one alone would store values in the wrong fields.
    std::string *fields[entry_key_count] = {&api->id, &api->version, &api->name, &api->status,
                                            &api->doc_link};
    bool seen[entry_key_count] = {};
    for (;;) {
        const char *key = nullptr;
        const char *value = nullptr;
        // Returns 0 at the end of the dictionary. The two pointers point into the message, so the
        // value is copied into the field below.
        int r = sd_bus_message_read(call, "{ss}", &key, &value);
        if (r == 0)
            break;
        if (r < 0)
            return unreadable(refusal, i, r);
        size_t k = 0;
        // Ends at entry_key_count when no key matches, which the next test relies on.
        while (k < entry_key_count && strcmp(key, entry_keys[k]) != 0)
            k++;
        if (k == entry_key_count) {
            const size_t length = strlen(key);
            return refuse(refusal, SD_BUS_ERROR_INVALID_ARGS,
                          position(i) + ": " +
                              (length > max_quoted_key_bytes
                                   ? "a key of " + std::to_string(length) + " bytes"
                                   : "key '" + std::string(key) + "'") +
                              " is not one of id, version, name, status, docLink");
        }
        // Tested before the value is stored, so a repeated key is refused instead of replacing the
        // first value.
        if (seen[k])
            return refuse(refusal, SD_BUS_ERROR_INVALID_ARGS,
                          position(i) + ": key '" + key + "' is given twice");
        // Looks at one byte more than the limit at most: enough to tell a value that is too long
        // without measuring all of it. A value of exactly the limit passes.
        if (strnlen(value, longest_value(k) + 1) > longest_value(k))
            return refuse(refusal, SD_BUS_ERROR_INVALID_ARGS,
                          position(i) + ": " + key + " is longer than " +
                              std::to_string(longest_value(k)) + " bytes");
        seen[k] = true;
        *fields[k] = value;
    }
    // Every key must be present, even docLink, whose value may be empty.
    for (size_t k = 0; k < entry_key_count; k++)
        if (!seen[k])
            return refuse(refusal, SD_BUS_ERROR_INVALID_ARGS,
                          position(i) + ": key '" + entry_keys[k] + "' is missing");
    return true;
}

} // namespace

// Walks the message as nested containers: the outer array, then each dictionary, then its entries.
// The APIs gather in a local vector, and *ret_apis is set only when the whole array has passed, so
// a refusal leaves it untouched. An empty array is accepted and gives an empty list.
bool read_registration(sd_bus_message *call, std::vector<Api> *ret_apis, Refusal *refusal)
{
    int r = sd_bus_message_enter_container(call, 'a', "a{ss}");
    if (r <= 0)
        return refuse(refusal, SD_BUS_ERROR_INVALID_ARGS,
                      "the APIs must be an array of "
                      "dictionaries, aa{ss}");
    std::vector<Api> apis;
    size_t bytes = 0;
    for (;;) {
        // Both the index of the dictionary about to be read and the number already accepted.
        const size_t i = apis.size();
        r = sd_bus_message_enter_container(call, 'a', "{ss}");
        if (r == 0)
            break;
        if (r < 0)
            return unreadable(refusal, i, r);
        // Comes after entering, so exactly max_registered_apis dictionaries pass, and one more is
        // refused before its entries are read.
        if (i == max_registered_apis)
            return refuse(refusal, SD_BUS_ERROR_LIMITS_EXCEEDED,
                          "more than " + std::to_string(max_registered_apis) +
                              " APIs in one registration");
        Api api;
        if (!read_entry(call, i, &api, refusal))
            return false;
        // Leaves the dictionary; otherwise the next turn would look for another one inside it.
        r = sd_bus_message_exit_container(call);
        if (r < 0)
            return unreadable(refusal, i, r);
        std::string reason;
        // Must come before parse_version, whose result is ignored because valid_api has already
        // accepted the same version text.
        if (!valid_api(api, &reason))
            return refuse(refusal, SD_BUS_ERROR_INVALID_ARGS, position(i) + ": " + reason);
        (void)parse_version(api.version, &api.major, &api.minor);
        // Summed as the APIs arrive, so reading stops at the first one that takes the total over
        // the limit, and the message names it. A total equal to the limit passes.
        bytes += answer_bytes(api);
        if (bytes > max_registration_bytes)
            return refuse(refusal, SD_BUS_ERROR_LIMITS_EXCEEDED,
                          position(i) + ": the registration would take more than " +
                              std::to_string(max_registration_bytes) + " bytes of the answer");
        apis.push_back(std::move(api));
    }
    r = sd_bus_message_exit_container(call);
    if (r < 0)
        return unreadable(refusal, apis.size(), r);
    std::string reason;
    // Runs last because it compares the whole list.
    if (!no_duplicates(apis, &reason))
        return refuse(refusal, SD_BUS_ERROR_INVALID_ARGS, reason);
    *ret_apis = std::move(apis);
    return true;
}

// Applies the count and size limits of read_registration to a list that is already built. It
// checks neither the values nor duplicates.
bool within_call_bounds(const std::vector<Api> &apis, Refusal *refusal)
{
    if (apis.size() > max_registered_apis)
        return refuse(refusal, SD_BUS_ERROR_LIMITS_EXCEEDED,
                      "more than " + std::to_string(max_registered_apis) +
                          " APIs in one registration");
    size_t bytes = 0;
    for (size_t i = 0; i < apis.size(); i++) {
        bytes += answer_bytes(apis[i]);
        if (bytes > max_registration_bytes)
            return refuse(refusal, SD_BUS_ERROR_LIMITS_EXCEEDED,
                          position(i) + ": the registration would take more than " +
                              std::to_string(max_registration_bytes) + " bytes of the answer");
    }
    return true;
}
