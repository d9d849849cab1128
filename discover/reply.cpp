// What a device's answer is: the reply of the method asked, its JSON error reply, a web
// server's page, or anything else; and the requests sent.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "discover.h"

namespace
{

// The first bytes of a body, printable, for a message.
std::string excerpt(std::string_view head, size_t bytes)
{
    std::string out;
    for (char c : head.substr(0, 60)) {
        // Unsigned, so that a byte such as 0xff prints as \xff and is not sign-extended.
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        }
    }
    // Compares the size of the whole body, not of head, which read_reply cuts to 64 bytes when the
    // body is large.
    if (bytes > 60)
        out += "...";
    return out;
}

Answer failed(std::string cause, std::string message)
{
    Answer a;
    a.cause = std::move(cause);
    a.message = std::move(message);
    return a;
}

Answer garbage(const ReplyReader &reader, const std::string &what)
{
    return failed("garbage", what + ": " + excerpt(reader.head, reader.bytes));
}

} // namespace

// Sorts the reply in a fixed order: HTTP status, then faults of the reader, then an error reply,
// then the expected reply. It moves the data out of the reader, so it can be called once for each
// reader.
Answer take_reply(ReplyReader &reader, long http_status, std::string_view content_type)
{
    // Comes before the reader's fault, so an error page is reported by its status and not as
    // broken JSON.
    if (http_status != 200) {
        std::string message = "HTTP status " + std::to_string(http_status);
        if (!content_type.empty())
            message += " (" + std::string(content_type) + ")";
        Answer a = failed("http-status", message);
        a.http_status = http_status;
        return a;
    }
    // Only now is the body known to be over, so this is where one that was cut short becomes a
    // fault.
    finish_reply(reader);
    if (!reader.fault.empty())
        return reader.fault_excerpt ? garbage(reader, reader.fault)
                                    : failed("garbage", reader.fault);
    const char *method = reader.api_list ? "getApiList" : "getSupportedVersions";
    if (reader.has_error) {
        if (!reader.has_code || !reader.has_message)
            return garbage(reader, "a malformed error reply");
        // The error reply is parsed again from head below, which works just while head still holds
        // the whole body.
        if (!reader.head_whole)
            return failed("garbage", "an error reply larger than " +
                                         std::to_string(max_error_reply_bytes >> 10) + " KiB");
        Answer a = failed("error-reply", std::to_string(reader.code) + ": " + reader.message);
        a.error_reply.reset(json_loadb(reader.head.data(), reader.head.size(), 0, nullptr));
        return a;
    }
    // Catches a reply that had no method at all; a wrong one was already refused as it was read.
    if (reader.method != method || !reader.has_data)
        return garbage(reader, std::string("not a reply to ") + method);
    // The flag and not the size is tested, so an empty list is a valid answer.
    if (!(reader.api_list ? reader.has_list : reader.has_versions))
        return garbage(reader, "a reply without its data");
    Answer a;
    a.answered = true;
    a.versions = std::move(reader.versions);
    a.apis = std::move(reader.apis);
    a.apis.shrink_to_fit();
    return a;
}

// Classifies a body already held in full by the same path as a streamed one. The result of
// read_reply can be dropped because the fault stays in the reader for take_reply.
Answer classify_reply(std::string_view method, long http_status, std::string_view content_type,
                      std::string_view body)
{
    ReplyReader reader = reply_reader(method == "getApiList");
    (void)read_reply(reader, body);
    return take_reply(reader, http_status, content_type);
}

namespace
{

// A version's number: decimal digits only, of at most 18 digits; false otherwise.
bool version_number(std::string_view digits, unsigned long long &out)
{
    // Eighteen digits stay below 10^18, so the sum cannot overflow an unsigned long long.
    if (digits.empty() || digits.size() > 18)
        return false;
    out = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + static_cast<unsigned long long>(c - '0');
    }
    return true;
}

} // namespace

// Compares minors as numbers, so 1.10 wins over 1.9. Entries such as 2.0, 1 or 1.2.3 are passed
// over, and the result is empty when none is left. The device's own spelling is returned.
std::string choose_api_version(const std::vector<std::string> &versions)
{
    std::string best;
    unsigned long long best_minor = 0;
    for (const std::string &text : versions) {
        size_t dot = text.find('.');
        unsigned long long major = 0;
        unsigned long long minor = 0;
        if (dot == std::string::npos ||
            !version_number(std::string_view(text).substr(0, dot), major) ||
            !version_number(std::string_view(text).substr(dot + 1), minor) || major != 1)
            continue;
        // The test for empty lets 1.0 in, whose minor of 0 is not greater than the starting 0.
        if (best.empty() || minor > best_minor) {
            best_minor = minor;
            best = text;
        }
    }
    return best;
}

namespace
{

// Gives an empty string when value is null or json_dumps fails.
std::string dump(const JsonPtr &value)
{
    CStr text(value ? json_dumps(value.get(), JSON_COMPACT | JSON_PRESERVE_ORDER) : nullptr);
    return text ? std::string(text.get()) : std::string();
}

} // namespace

std::string versions_request()
{
    return R"({"method":"getSupportedVersions","context":"tessarin-discover"})";
}

// The api_version parameter is the version in which getApiList itself is called; the one in
// options, sent if not empty, goes into params beside the id.
std::string api_list_request(const std::string &api_version, const DiscoverOptions &options)
{
    JsonPtr params(json_pack("{ss}", "id", options.api_id.c_str()));
    if (!options.api_version.empty())
        (void)json_object_set_new(params.get(), "version",
                                  json_string(options.api_version.c_str()));
    // The O takes a reference of its own to params, which JsonPtr also releases; a small o would
    // take over the same one and free it twice.
    JsonPtr request(json_pack("{sssssOss}", "method", "getApiList", "apiVersion",
                              api_version.c_str(), "params", params.get(), "context",
                              "tessarin-discover"));
    return dump(request);
}
