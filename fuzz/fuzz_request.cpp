// Arbitrary bytes as the request text, through parsing, the getSupportedVersions handler
// and the error reply, as the entry point dispatches them. A parsed getApiList request is
// checked and released: its handler would need a bus.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "method_api_list.h"
#include "method_supported_versions.h"
#include "records.h"
#include "reply.h"
#include "request.h"

namespace
{

bool within_bound(const char *value)
{
    return value && strlen(value) <= max_string_bytes;
}

// Length of the line break that ends text, 0 if none. GRegex's default newline is any
// Unicode line break: LF, CR, CR LF, VT, FF, NEL, LS and PS.
size_t final_line_break(const char *text, size_t n)
{
    constexpr const char *const breaks[] = {"\r\n", "\n",       "\r",           "\v",
                                            "\f",   "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
    for (const char *b : breaks) {
        size_t len = strlen(b);
        if (n >= len && memcmp(text + n - len, b, len) == 0)
            return len;
    }
    return 0;
}

// An id passed its pattern, whose "$" also matches before a final line break.
bool is_valid_id(const char *id)
{
    size_t n = strlen(id);
    n -= final_line_break(id, n);
    return strspn(id, "*?ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") == n;
}

// What parse_request promises about a request it returns; returns what is wrong, or nullptr.
const char *check_request(const ApiRequest &request)
{
    if (request.context && strlen(request.context.get()) > max_string_bytes)
        return "context longer than 1024 bytes";
    if (request.handler == get_supported_versions) {
        if (request.apiVersion || request.params_id || request.params_version)
            return "getSupportedVersions request with getApiList fields";
        return nullptr;
    }
    if (request.handler != call_sd_bus_method)
        return "request without one of the two handlers";
    const char *version = request.apiVersion.get();
    if (!within_bound(version) || version[0] != '1' || (version[1] != '\0' && version[1] != '.'))
        return "getApiList request whose apiVersion is not of major version 1";
    if (!within_bound(request.params_id.get()) || !within_bound(request.params_version.get()))
        return "getApiList request without params_id and params_version of at most 1024 bytes";
    if (!is_valid_id(request.params_id.get()))
        return "params_id with a character outside [*?A-Za-z0-9_-]";
    return nullptr;
}

// The entry point's dispatch, with the request checked before its handler runs.
int run_pass(const char *text, bool *released)
{
    WsErrorPtr ws_error;
    ApiRequestPtr request = parse_request(text, &ws_error);
    if (!request) {
        if (!ws_error)
            fuzz_fail("parse_request returned neither a request nor an error", "");
        return generate_http_error_reply(std::move(ws_error));
    }
    if (ws_error)
        fuzz_fail("parse_request returned a request and an error", "");
    const char *wrong = check_request(*request);
    if (wrong)
        fuzz_fail(wrong, "");
    if (request->handler == call_sd_bus_method) {
        request.reset();
        *released = true;
        return 0;
    }
    Handler handler = request->handler;
    return handler(std::move(request));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The body as the CGI library hands it over: its own copy, NUL-terminated, so that a
    // NUL byte ends the text there.
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size > 0)
        memcpy(text.get(), data, size);
    text[size] = '\0';

    bool released = false;
    int result = -1;
    std::string output = capture_reply([&] { return run_pass(text.get(), &released); }, &result);
    if (released) {
        if (!output.empty())
            fuzz_fail("parsing a getApiList request wrote output", output);
        return 0;
    }
    check_reply(output, result);
    return 0;
}
