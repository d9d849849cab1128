// The entry point's reading of CONTENT_LENGTH, and where log output goes.
#include <climits>

#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "capture.h"
#include "entry.h"
#include "glib_handles.h"
#include "korvellog.h"
#include "records.h"
#include "reply.h"
#include "request.h"

namespace
{

// Checks the steps around a request: reading the length from its text, sending the log away from
// the reply, and dispatching to an answer or a handler. Standard output carries the reply, so the
// log and dispatch tests run inside a capture and compare every byte. dispatch is given either a
// request or an error record, with null for the other. The handler used here counts its calls in a
// global, which a test must zero before it relies on the count.
struct LengthCase {
    const char *value;
    int32_t expected;
};

// strtol in base 10, then saturated to 32 bits so a 64-bit host agrees with the device.
const LengthCase length_cases[] = {
    {"0", 0},
    {"16384", 16384},
    {"16385", 16385},
    {" 42", 42},
    {"\t\n\v\f\r 7", 7},
    {"+16385", 16385},
    {"-5", -5},
    {"20000abc", 20000},
    {"12 34", 12},
    {"1e5", 1},
    {"0x10", 0},
    {"010", 10},
    {"abc", 0},
    {"", 0},
    {"-", 0},
    {"+", 0},
    {" +-5", 0},
    {"2147483647", INT32_MAX},
    {"2147483648", INT32_MAX},
    {"4294967295", INT32_MAX},
    {"4294967296", INT32_MAX},
    {"99999999999", INT32_MAX},
    {"99999999999999999999999999", INT32_MAX},
    {"-2147483648", INT32_MIN},
    {"-2147483649", INT32_MIN},
    {"-4294967296", INT32_MIN},
    {"-99999999999999999999999999", INT32_MIN},
};

TEST(ReadContentLength, StrtolSaturatedTo32Bits)
{
    // The rows beyond 32 bits tell saturating from cutting off: 4294967296 cut to its low 32 bits
    // would be 0 and pass for an empty body, while saturating gives INT32_MAX.
    for (const LengthCase &c : length_cases)
        EXPECT_EQ(read_content_length(c.value), c.expected)
            << "CONTENT_LENGTH \"" << c.value << "\"";
}

} // namespace

namespace
{

// GLib's default handler would print levels it does not know, such as the detail level
// 256, on standard output, in the middle of the reply.
TEST(KorvelLog, EveryLevelAndGPrintGoToStandardErrorOnly)
{
    int result = -1;
    Captured c = capture_output(
        [] {
            (void)korvel_log_syslog();
            // The shift is 8, so this is 1 << 8 = 256, the first bit GLib leaves free for a
            // program's own levels.
            int detail = 1 << G_LOG_LEVEL_USER_SHIFT;
            g_log(nullptr, static_cast<GLogLevelFlags>(detail), "%sdetail %d", "", 7);
            g_log(nullptr, G_LOG_LEVEL_WARNING, "%swarning %s", "", "w");
            g_log(nullptr, G_LOG_LEVEL_MESSAGE, "message");
            g_log(nullptr, G_LOG_LEVEL_INFO, "info");
            g_log(nullptr, G_LOG_LEVEL_DEBUG, "debug");
            // g_print is no log call, so its text is expected as it stands, without prefix or
            // level, but on standard error all the same.
            g_print("printed\n");
            return 0;
        },
        &result);
    EXPECT_EQ(c.out, "");
    // The capture redirects descriptors within this process and does not fork, so the process id
    // here is the one in the log lines.
    const std::string prefix = "tessarin[" + std::to_string(getpid()) + "]: ";
    EXPECT_EQ(c.err, prefix + "DETAIL: detail 7\n" + prefix + "WARNING: warning w\n" + prefix +
                         "MESSAGE: message\n" + prefix + "INFO: info\n" + prefix +
                         "DEBUG: debug\nprinted\n");
}

} // namespace

namespace
{

// Precedes the answers dispatch writes itself; when it calls a handler it adds nothing of its own.
const std::string header = "Content-Type: application/json;charset=utf8\n\n";

int handler_called = 0;

// Takes ownership of the request and frees it. The 7 differs from the 0 that dispatch returns for
// its own answers, so it can only have come from here.
int counting_handler(ApiRequestPtr request)
{
    handler_called++;
    request.reset();
    return 7;
}

ApiRequestPtr request_with(Handler handler, const char *context)
{
    ApiRequestPtr request(new ApiRequest{});
    request->handler = handler;
    if (context)
        request->context = GStr(g_strdup(context));
    return request;
}

// parse_request always names a handler; the guard still answers when one is missing.
TEST(Dispatch, RequestWithoutHandlerGetsTheInternalError)
{
    struct Case {
        const char *context;
        std::string json;
    };
    const Case cases[] = {
        {"ctx", "{\"apiVersion\": \"1.1\", \"error\": {\"code\": 8000, \"message\": \"Internal "
                "Error: Failed to set up method call\"}, \"context\": \"ctx\"}\n"},
        {nullptr, "{\"apiVersion\": \"1.1\", \"error\": {\"code\": 8000, \"message\": "
                  "\"Internal Error: Failed to set up method call\"}}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.context ? c.context : "no context");
        int result = -1;
        std::string out = capture_stdout(
            [&] { return dispatch(request_with(nullptr, c.context), nullptr); }, &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, header + c.json);
    }
}

TEST(Dispatch, AnswersTheErrorRecordOrCallsTheHandler)
{
    int result = -1;
    std::string out = capture_stdout(
        [] {
            // 3 and "x" fill the %d and %s of the format, and error_bad_request comes out as code
            // 4000. There is no request here, so the context in the answer can come only from the
            // record.
            return dispatch(nullptr, create_ws_error("JSON syntax error on line %d: %s", 3, "x",
                                                     error_bad_request, "from the record"));
        },
        &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, header +
                       "{\"apiVersion\": \"1.1\", \"error\": {\"code\": 4000, \"message\": "
                       "\"JSON syntax error on line 3: x\"}, \"context\": \"from the record\"}\n");

    handler_called = 0;
    out = capture_stdout([] { return dispatch(request_with(counting_handler, "c"), nullptr); },
                         &result);
    EXPECT_EQ(handler_called, 1);
    EXPECT_EQ(result, 7) << "the handler's result is the exit status";
    EXPECT_EQ(out, "");
}

} // namespace
