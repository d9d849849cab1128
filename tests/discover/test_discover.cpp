// tessarin-discover's parts that need no network: what an answer is taken for, which version
// is asked, the requests, the command line and the table.
#include <gtest/gtest.h>

#include <vector>

#include "discover.h"

namespace
{

struct ReplyCase {
    const char *what;
    const char *method;
    long status;
    const char *content_type;
    const char *body;
    const char *cause; // empty: the reply is taken
    const char *message;
};

const ReplyCase reply_cases[] = {
    {"versions reply", "getSupportedVersions", 200, "application/json",
     R"({"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}})", "", ""},
    {"list reply", "getApiList", 200, "application/json",
     R"({"method": "getApiList", "apiVersion": "1.1", "data": {"apiList": [{"id": "a"}]}})", "",
     ""},
    {"empty list", "getApiList", 200, "", R"({"method":"getApiList","data":{"apiList":[]}})", "",
     ""},
    {"error reply", "getApiList", 200, "application/json",
     R"({"apiVersion": "1.1", "error": {"code": 8000, "message": "DBus call failed: x"}})",
     "error-reply", "8000: DBus call failed: x"},
    {"error page", "getSupportedVersions", 404, "text/html", "<html>Not Found</html>",
     "http-status", "HTTP status 404 (text/html)"},
    {"error page without type", "getApiList", 500, "", "", "http-status", "HTTP status 500"},
    {"not JSON", "getSupportedVersions", 200, "text/plain", "hello\n\x01", "garbage",
     "not a JSON reply: hello\\x0a\\x01"},
    {"empty body", "getSupportedVersions", 200, "", "", "garbage", "not a JSON reply: "},
    {"JSON array", "getApiList", 200, "", "[1]", "garbage", "not a JSON reply: [1]"},
    {"another method's reply", "getApiList", 200, "",
     R"({"method":"getSupportedVersions","data":{}})", "garbage",
     R"(not a reply to getApiList: {"method":"getSupportedVersions","data":{}})"},
    {"list of non-objects", "getApiList", 200, "",
     R"({"method":"getApiList","data":{"apiList":[1]}})", "garbage",
     R"(a reply without its data: {"method":"getApiList","data":{"apiList":[1]}})"},
    {"entry with a number", "getApiList", 200, "",
     R"({"method":"getApiList","data":{"apiList":[{"id":1}]}})", "garbage",
     R"(a reply without its data: {"method":"getApiList","data":{"apiList":[{"id":1}]}})"},
    {"versions not strings", "getSupportedVersions", 200, "",
     R"({"method":"getSupportedVersions","data":{"apiVersions":[1]}})", "garbage",
     R"(a reply without its data: {"method":"getSupportedVersions","data":{"apiVersions":[1]}})"},
    {"error without code", "getApiList", 200, "", R"({"error":{"message":"m"}})", "garbage",
     R"(a malformed error reply: {"error":{"message":"m"}})"},
};

TEST(DiscoverReply, EachAnswerTakenForWhatItIs)
{
    for (const ReplyCase &c : reply_cases) {
        Exchange e = classify_reply(c.method, c.status, c.content_type, c.body);
        EXPECT_EQ(e.ok, c.cause[0] == '\0') << c.what;
        EXPECT_EQ(e.cause, c.cause) << c.what;
        EXPECT_EQ(e.message, c.message) << c.what;
        EXPECT_EQ(e.error_reply != nullptr, std::string(c.cause) == "error-reply") << c.what;
        EXPECT_EQ(e.data != nullptr, e.ok) << c.what;
    }
}

TEST(DiscoverReply, LongGarbageIsCut)
{
    std::string body(200, 'x');
    Exchange e = classify_reply("getApiList", 200, "", body);
    EXPECT_EQ(e.message, "not a JSON reply: " + std::string(60, 'x') + "...");
}

TEST(DiscoverVersion, NewestOfMajorOne)
{
    const std::pair<const char *, const char *> cases[] = {
        {R"(["1.1"])", "1.1"},
        {R"(["1.0", "1.10", "1.9"])", "1.10"},
        {R"(["2.0", "1.2"])", "1.2"},
        {R"(["2.0"])", ""},
        {R"([])", ""},
        {R"(["1.x", "1", "1.1b", 3])", ""},
    };
    for (const auto &[versions, expected] : cases) {
        JsonPtr v(json_loads(versions, 0, nullptr));
        EXPECT_EQ(choose_api_version(v.get()), expected) << versions;
    }
}

TEST(DiscoverRequest, FilterPassedAsParams)
{
    DiscoverOptions options;
    EXPECT_EQ(api_list_request("1.1", options),
              R"({"method":"getApiList","apiVersion":"1.1","params":{"id":"*"},)"
              R"("context":"tessarin-discover"})");
    options.api_id = "light-\"*";
    options.api_version = "2.0";
    EXPECT_EQ(api_list_request("1.1", options),
              R"({"method":"getApiList","apiVersion":"1.1","params":{"id":"light-\"*",)"
              R"("version":"2.0"},"context":"tessarin-discover"})");
}

struct OptionCase {
    std::vector<const char *> args;
    ParseResult result;
    const char *message;
};

ParseResult parse(std::vector<const char *> args, DiscoverOptions &options, std::string &message)
{
    std::vector<char *> argv = {const_cast<char *>("tessarin-discover")};
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    return parse_discover_options(static_cast<int>(argv.size() - 1), argv.data(), options, message);
}

TEST(DiscoverOptions, CommandLine)
{
    const OptionCase cases[] = {
        {{}, ParseResult::run, ""},
        {{"--help"}, ParseResult::help, ""},
        {{"--version"}, ParseResult::version, ""},
        {{"--json", "--browse-time", "0.5", "--timeout=2"}, ParseResult::run, ""},
        {{"--host", "10.0.0.1", "--port", "8080", "--path", "/x"}, ParseResult::run, ""},
        {{"--bogus"}, ParseResult::usage, "unknown option or missing value: --bogus"},
        {{"--timeout"}, ParseResult::usage, "unknown option or missing value: --timeout"},
        {{"--timeout", "0"}, ParseResult::usage, "bad value for --timeout: 0"},
        {{"--timeout=nan"}, ParseResult::usage, "bad value for --timeout: nan"},
        {{"--browse-time", "3s"}, ParseResult::usage, "bad value for --browse-time: 3s"},
        {{"--in-flight", "0"}, ParseResult::usage, "bad value for --in-flight: 0"},
        {{"--in-flight", "1025"}, ParseResult::usage, "bad value for --in-flight: 1025"},
        {{"--host", "h", "--port", "65536"}, ParseResult::usage, "bad value for --port: 65536"},
        {{"--host", "h", "--path", "x"}, ParseResult::usage, "bad value for --path: x"},
        {{"--api-id", ""}, ParseResult::usage, "bad value for --api-id: "},
        {{"--api-id", "a\xff"}, ParseResult::usage, "bad value for --api-id: a\xff"},
        {{"--api-version", "\xc3"}, ParseResult::usage, "bad value for --api-version: \xc3"},
        {{"--port", "81"}, ParseResult::usage, "--port and --path go with --host"},
        {{"--summary", "--html", "fleet.html"}, ParseResult::run, ""},
        {{"--json", "--summary"}, ParseResult::usage, "--summary and --json exclude each other"},
        {{"--html", ""}, ParseResult::usage, "bad value for --html: "},
        {{"--html"}, ParseResult::usage, "unknown option or missing value: --html"},
        {{"extra"}, ParseResult::usage, "unexpected argument: extra"},
    };
    for (const OptionCase &c : cases) {
        DiscoverOptions options;
        std::string message;
        std::string line;
        for (const char *a : c.args)
            line += std::string(a) + " ";
        EXPECT_EQ(parse(c.args, options, message), c.result) << line;
        EXPECT_EQ(message, c.message) << line;
    }
    DiscoverOptions options;
    std::string message;
    ASSERT_EQ(parse({"--json", "--browse-time", "0.5", "--timeout=2", "--in-flight", "4",
                     "--api-id", "a*", "--api-version", "1.0", "--html", "f.html"},
                    options, message),
              ParseResult::run);
    EXPECT_TRUE(options.json);
    EXPECT_EQ(options.browse_seconds, 0.5);
    EXPECT_EQ(options.timeout_seconds, 2.0);
    EXPECT_EQ(options.in_flight, 4);
    EXPECT_EQ(options.api_id, "a*");
    EXPECT_EQ(options.api_version, "1.0");
    EXPECT_EQ(options.html_path, "f.html");
    DiscoverOptions summary;
    ASSERT_EQ(parse({"--summary"}, summary, message), ParseResult::run);
    EXPECT_TRUE(summary.summary);
}

TEST(DiscoverOutput, TableAndJsonOfAFailedAndAnAnsweringDevice)
{
    std::vector<Device> devices(2);
    devices[0].name = "a";
    devices[0].addresses = {"10.0.0.1"};
    devices[0].port = 80;
    devices[0].path = "/api/discovery";
    devices[0].answered = true;
    devices[0].versions.reset(json_loads(R"(["1.1"])", 0, nullptr));
    devices[0].api_list.reset(json_loads(
        R"([{"id":"x","version":"1.0","status":"beta"},{"id":"longer-id","version":"2.0"}])", 0,
        nullptr));
    devices[1].name = "device-b";
    devices[1].port = 80;
    devices[1].path = "/p";
    devices[1].cause = "http-status";
    devices[1].message = "HTTP status 404";
    devices[1].http_status = 404;
    EXPECT_EQ(format_table(devices), "DEVICE    ADDRESS   API ID     VERSION  STATUS\n"
                                     "a         10.0.0.1  x          1.0      beta\n"
                                     "a         10.0.0.1  longer-id  2.0      -\n"
                                     "device-b  -         -          -        http-status: HTTP "
                                     "status 404\n");
    EXPECT_EQ(format_json_lines(devices),
              R"({"name":"a","addresses":["10.0.0.1"],"port":80,"path":"/api/discovery",)"
              R"("versions":["1.1"],"apiList":[{"id":"x","version":"1.0","status":"beta"},)"
              R"({"id":"longer-id","version":"2.0"}]})"
              "\n"
              R"({"name":"device-b","addresses":[],"port":80,"path":"/p",)"
              R"("error":{"cause":"http-status","message":"HTTP status 404","httpStatus":404}})"
              "\n");
}

} // namespace
