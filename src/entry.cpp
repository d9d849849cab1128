// The CGI's one pass: logging, the method and size gates, capture, parse, dispatch.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "body.h"
#include "cgi.h"
#include "entry.h"
#include "korvellog.h"
#include "records.h"
#include "reply.h"
#include "request.h"

namespace
{

constexpr const char msg_http_method[] =
    "HTTP request type '%2$s' not supported, only POST supported";
constexpr const char msg_too_large[] = "Request content unnaturally large. Size is %d";
constexpr const char msg_capture_failed[] = "Failed to handle query";
constexpr const char msg_no_handler[] = "Internal Error: Failed to set up method call";

// Answers a request refused before its body was taken in, then discards the rest of the
// body; the reply leaves when the process ends.
int refuse(WsErrorPtr ws_error)
{
    int result = generate_http_error_reply(std::move(ws_error));
    drain_request_body();
    return result;
}

} // namespace

int dispatch(ApiRequestPtr request, WsErrorPtr ws_error)
{
    if (!request)
        return generate_http_error_reply(std::move(ws_error));
    if (!request->handler) {
        ws_error = create_ws_error(msg_no_handler, 0, "", error_internal, request->context.get());
        return generate_http_error_reply(std::move(ws_error));
    }
    Handler handler = request->handler;
    return handler(std::move(request));
}

// strtol's reading of a decimal number, saturated to 32 bits so that the device, whose
// long is 32 bits, and a 64-bit host agree.
int32_t read_content_length(const char *value)
{
    long long n = strtoll(value, nullptr, 10);
    if (n > INT32_MAX)
        return INT32_MAX;
    if (n < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(n);
}

int tessarin_main()
{
    (void)korvel_log_syslog();
    start_body_wait();

    const char *method = getenv("REQUEST_METHOD");
    if (!method || strcmp(method, "POST") != 0)
        return refuse(create_ws_error(msg_http_method, 0, method, error_http_method, nullptr));

    const char *length = getenv("CONTENT_LENGTH");
    if (length) {
        int32_t declared = read_content_length(length);
        if (declared > max_content_length)
            return refuse(
                create_ws_error(msg_too_large, declared, nullptr, error_bad_request, nullptr));
    }

    if (CGI_save_env() != 0)
        return refuse(create_ws_error(msg_capture_failed, 0, nullptr, error_internal, nullptr));
    end_body_wait();

    WsErrorPtr ws_error;
    ApiRequestPtr request = parse_request(CGI_get_query(nullptr), &ws_error);
    int result = dispatch(std::move(request), std::move(ws_error));
    CGI_cleanup();
    return result;
}
