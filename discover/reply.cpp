// What a device's answer is: the reply of the method asked, its JSON error reply, a web
// server's page, or anything else; and the requests sent.
#include <cstdio>
#include <cstring>

#include "discover.h"

namespace
{

// The first bytes of a body, printable, for a message.
std::string excerpt(std::string_view body)
{
    // The limit counts bytes of the body, not of the result: a newline comes out as the four
    // characters \x0a, so 60 bytes can become 240 characters.
    std::string out;
    for (char c : body.substr(0, 60)) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        }
    }
    if (body.size() > 60)
        out += "...";
    return out;
}

Exchange failed(std::string cause, std::string message)
{
    Exchange e;
    e.cause = std::move(cause);
    e.message = std::move(message);
    return e;
}

// An empty array passes, and the device then fails in finish_request as having no version 1. A
// null pointer, from a missing key, does not pass.
bool is_string_array(const json_t *a)
{
    if (!json_is_array(a))
        return false;
    size_t i;
    json_t *v;
    json_array_foreach(a, i, v)
    {
        if (!json_is_string(v))
            return false;
    }
    return true;
}

// Checks only that each entry is an object whose values are all strings. No key is required, so
// the report has to cope with entries lacking one; an empty list passes too.
bool is_api_list(const json_t *a)
{
    if (!json_is_array(a))
        return false;
    size_t i;
    json_t *entry;
    json_array_foreach(a, i, entry)
    {
        if (!json_is_object(entry))
            return false;
        const char *key;
        json_t *v;
        json_object_foreach(entry, key, v)
        {
            if (!json_is_string(v))
                return false;
        }
    }
    return true;
}

} // namespace

Exchange classify_reply(std::string_view method, long http_status, std::string_view content_type,
                        std::string_view body)
{
    // Decided before the body is parsed, so a web server's page is reported by its status, as in
    // "HTTP status 404 (text/html)".
    if (http_status != 200) {
        std::string message = "HTTP status " + std::to_string(http_status);
        if (!content_type.empty())
            message += " (" + std::string(content_type) + ")";
        Exchange e = failed("http-status", message);
        return e;
    }
    json_error_t error;
    // Owns the whole tree; the pointers taken from it below are borrowed and valid only as long as
    // it is.
    JsonPtr reply(json_loadb(body.data(), body.size(), 0, &error));
    if (!reply || !json_is_object(reply.get()))
        return failed("garbage", "not a JSON reply: " + excerpt(body));
    // Looked at before the method name, so an error reply need not carry one. A JSON null here
    // still counts as present and ends as malformed, since it has no code or message.
    json_t *err = json_object_get(reply.get(), "error");
    if (err) {
        json_t *code = json_object_get(err, "code");
        json_t *text = json_object_get(err, "message");
        if (!json_is_integer(code) || !json_is_string(text))
            return failed("garbage", "a malformed error reply: " + excerpt(body));
        Exchange e = failed("error-reply", std::to_string(json_integer_value(code)) + ": " +
                                               json_string_value(text));
        // Moved only after the message is built, because code and text point into this tree.
        e.error_reply = std::move(reply);
        return e;
    }
    json_t *got = json_object_get(reply.get(), "method");
    json_t *data = json_object_get(reply.get(), "data");
    if (!json_is_string(got) || json_string_value(got) != method || !json_is_object(data))
        return failed("garbage", "not a reply to " + std::string(method) + ": " + excerpt(body));
    // Any method other than getApiList is expected to bring apiVersions.
    bool fits = method == "getApiList" ? is_api_list(json_object_get(data, "apiList"))
                                       : is_string_array(json_object_get(data, "apiVersions"));
    if (!fits)
        return failed("garbage", "a reply without its data: " + excerpt(body));
    Exchange e;
    e.ok = true;
    // The extra reference lets data survive when reply releases the object around it on return.
    e.data.reset(json_incref(data));
    return e;
}

// Compares minors as numbers and returns the device's own spelling: from "1.2", "1.10" and "2.0"
// it picks "1.10". The first of equal minors wins, and the result is empty when nothing fits.
std::string choose_api_version(const json_t *versions)
{
    std::string best;
    long best_minor = -1;
    size_t i;
    json_t *v;
    json_array_foreach(versions, i, v)
    {
        const char *text = json_string_value(v);
        unsigned long major = 0;
        unsigned long minor = 0;
        int end = 0;
        // %n stores where parsing stopped and is not counted in the result, so 2 means both
        // numbers were read. The test of text[end] then rejects trailing text such as "1.2.3" or
        // "1.2b".
        if (!text || sscanf(text, "%lu.%lu%n", &major, &minor, &end) != 2 || text[end] != '\0' ||
            major != 1)
            continue;
        if (static_cast<long>(minor) > best_minor) {
            best_minor = static_cast<long>(minor);
            best = text;
        }
    }
    return best;
}

namespace
{

// A null value, from a json_pack that failed, gives an empty string.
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

// The two versions differ: api_version is the one the request itself is written in, while
// options.api_version goes into params and is left out when empty.
std::string api_list_request(const std::string &api_version, const DiscoverOptions &options)
{
    JsonPtr params(json_pack("{ss}", "id", options.api_id.c_str()));
    if (!options.api_version.empty())
        (void)json_object_set_new(params.get(), "version",
                                  json_string(options.api_version.c_str()));
    // The O in the format adds a reference to params, which its JsonPtr still releases; a
    // lower-case o would take that reference over and it would be released twice.
    JsonPtr request(json_pack("{sssssOss}", "method", "getApiList", "apiVersion",
                              api_version.c_str(), "params", params.get(), "context",
                              "tessarin-discover"));
    return dump(request);
}
