// A device's reply read as it arrives: each byte is checked once, against JSON and against
// the shape of the reply asked for and the registry's bounds, and reading stops at the first
// fault. What is kept is what the reply is for (its versions, its API entries, a small error
// reply whole), never the body, so a lying device's memory is bounded by what a real one may
// send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api_bounds.h" // common
#include "handles.h"    // common: JsonPtr

// One API as a device's getApiList reply lists it.
struct ApiEntry {
    std::string id, version, name, status, doc_link;
    bool operator==(const ApiEntry &) const = default;
};

// Largest body taken: the CGI's JSON of the registry's largest answer. Each API's JSON takes
// less than it takes on the bus, except that a quote or backslash in a text is written as two
// bytes, so twice the answer, and the reply's few other members.
inline constexpr size_t max_body_bytes = 2 * max_answer_bytes + 64 * 1024;
// Largest error reply kept whole, longest text of any member, and longest member's name.
inline constexpr size_t max_error_reply_bytes = 64 * 1024;
inline constexpr size_t max_member_bytes = 64 * 1024;
inline constexpr size_t max_name_bytes = 1024;
// Deepest nesting and most versions a reply may hold.
inline constexpr size_t max_depth = 64;
inline constexpr size_t max_versions = 1024;

// The containers a reply is made of, and where a value goes.
enum class Context : unsigned char { top, data, versions, list, entry, error, skip };
enum class Place : unsigned char {
    top,
    method,
    data,
    versions,
    version,
    list,
    entry,
    field,
    error,
    code,
    message,
    skip,
};

struct ReplyReader {
    bool api_list = false;      // the reply asked for: getApiList, or getSupportedVersions
    std::string fault;          // set at the first fault; nothing more is read
    bool fault_excerpt = false; // the fault's message is followed by the body's first bytes
    size_t bytes = 0;
    std::string head; // the first bytes, for messages; the whole body while it may be an error
    bool head_whole = true;

    // What the reply holds so far.
    std::string method;
    bool has_data = false, has_versions = false, has_list = false, has_error = false;
    bool has_code = false, has_message = false;
    long long code = 0;
    std::string message;
    std::vector<std::string> versions;
    std::vector<ApiEntry> apis;
    size_t answer_bytes = 0;
    unsigned entry_keys = 0; // those seen in the entry being read

    // The lexer.
    enum class Lex : unsigned char {
        value,
        value_or_close,
        key,
        key_or_close,
        colon,
        comma_or_close,
        string,
        escape,
        unicode,
        number,
        literal,
        end,
    } lex = Lex::value;
    std::vector<Context> stack;    // the containers open
    std::vector<bool> in_object;   // for each, whether it is an object
    std::vector<std::string> keys; // each open object's current member
    std::string token;
    bool token_is_key = false;
    unsigned unicode = 0, unicode_digits = 0, high_surrogate = 0;
    Place place = Place::skip; // where the value being read goes
    size_t field = 0;          // which of an entry's texts, when it goes there
};

// A reader for the reply to getApiList (true) or to getSupportedVersions.
ReplyReader reply_reader(bool api_list);
// Reads the next bytes; false once a fault is found (reader.fault says which).
bool read_reply(ReplyReader &reader, std::string_view bytes);
// The fault, if any, once the body is whole: JSON that ends too soon, a reply without the
// members its method has.
void finish_reply(ReplyReader &reader);
