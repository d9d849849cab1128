// tessarin-discover's parts that need no network: what an answer is taken for, which version
// is asked, the requests, the command line and the table.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "discover.h"
#include "terminal_text.h"

namespace
{

// An entry of the registry's shape with the given id.
std::string entry(const std::string &id)
{
    // The id is pasted in as it stands, so one holding a quote or a backslash must come already
    // escaped for JSON.
    return R"({"id": ")" + id +
           R"(", "version": "1.0", "name": "N", "status": "released", "docLink": ""})";
}

// Entries are pasted between the brackets unchecked: the caller writes the commas, and can pass a
// faulty entry such as {} to see it refused.
std::string list_reply(const std::string &entries)
{
    return R"({"method": "getApiList", "apiVersion": "1.1", "data": {"apiList": [)" + entries +
           "]}}";
}

// One HTTP answer and the verdict expected of it. The method only chooses which of the two readers
// gets the body. The message is the one for a body read in one piece; read a byte at a time, its
// excerpt may be shorter.
struct ReplyCase {
    const char *what;
    const char *method;
    long status;
    const char *content_type;
    std::string body;
    const char *cause; // empty: the reply is taken
    std::string message;
};

// One entry with its five members. It must be defined above reply_cases, whose initializer reads
// it: within one source file such objects are initialized in the order of their definitions.
const std::string five = entry("a");

// Limits are tested on both sides: an id of 255 and 256 bytes, a name of 1024 and 1025. They count
// decoded bytes, so 2048 backslashes in the body are a name of 1024 and pass. The bodies nested
// too deep or with too long a text are also cut short, yet must be refused for the limit, which is
// met first, and not as broken JSON. A status such as 404 decides before the body is looked at as
// a reply.
const ReplyCase reply_cases[] = {
    {"versions reply", "getSupportedVersions", 200, "application/json",
     R"({"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}})", "", ""},
    {"list reply", "getApiList", 200, "application/json", list_reply(five), "", ""},
    {"empty list", "getApiList", 200, "", R"({"method":"getApiList","data":{"apiList":[]}})", "",
     ""},
    {"unknown members skipped, whatever they hold", "getApiList", 200, "",
     R"({"x": [{"y": [1, -2.5e3, true, null, "\u00e9"]}], "method": "getApiList",)"
     R"( "data": {"more": {}, "apiList": []}, "context": "c"})",
     "", ""},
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
    {"cut short", "getApiList", 200, "", R"({"method":"getApiList","data":{"apiList":[)", "garbage",
     R"(not a JSON reply: {"method":"getApiList","data":{"apiList":[)"},
    {"something after the reply", "getApiList", 200, "",
     R"({"method":"getApiList","data":{"apiList":[]}} x)", "garbage",
     R"(not a JSON reply: {"method":"getApiList","data":{"apiList":[]}} x)"},
    {"text not UTF-8", "getApiList", 200, "", "{\"method\":\"getApiList\xff\"}", "garbage",
     "not a JSON reply: {\"method\":\"getApiList\\xff\"}"},
    {"escaped NUL", "getApiList", 200, "", R"({"x":"\u0000"})", "garbage",
     R"(not a JSON reply: {"x":"\u0000"})"},
    {"lone surrogate", "getApiList", 200, "", R"({"x":"\ud800x"})", "garbage",
     R"(not a JSON reply: {"x":"\ud800x"})"},
    {"number with a leading zero", "getApiList", 200, "", R"({"x":01})", "garbage",
     R"(not a JSON reply: {"x":01})"},
    {"unknown literal", "getApiList", 200, "", R"({"x":nul})", "garbage",
     R"(not a JSON reply: {"x":nul})"},
    {"another method's reply", "getApiList", 200, "",
     R"({"method":"getSupportedVersions","data":{}})", "garbage",
     R"(not a reply to getApiList: {"method":"getSupportedVersions","data":{}})"},
    {"no method", "getApiList", 200, "", R"({"data":{"apiList":[]}})", "garbage",
     R"(not a reply to getApiList: {"data":{"apiList":[]}})"},
    {"list of non-objects", "getApiList", 200, "",
     R"({"method":"getApiList","data":{"apiList":[1]}})", "garbage",
     R"(a reply without its data: {"method":"getApiList","data":{"apiList":[1]}})"},
    {"entry with a number", "getApiList", 200, "",
     R"({"method":"getApiList","data":{"apiList":[{"id":1}]}})", "garbage",
     R"(a reply without its data: {"method":"getApiList","data":{"apiList":[{"id":1}]}})"},
    {"empty entry", "getApiList", 200, "", list_reply("{}"), "garbage",
     "an API entry without its five texts"},
    {"entry without its docLink", "getApiList", 200, "",
     list_reply(R"({"id": "a", "version": "1.0", "name": "N", "status": "s"})"), "garbage",
     "an API entry without its five texts"},
    {"entry with a sixth member", "getApiList", 200, "", list_reply(R"({"id": "a", "owner": "x"})"),
     "garbage", "an API entry with a member other than its five texts: owner"},
    {"entry with its id twice", "getApiList", 200, "", list_reply(R"({"id": "a", "id": "b"})"),
     "garbage", "an API entry with its id twice"},
    {"id of 255 bytes", "getApiList", 200, "", list_reply(entry(std::string(255, 'i'))), "", ""},
    {"id of 256 bytes", "getApiList", 200, "", list_reply(entry(std::string(256, 'i'))), "garbage",
     "an API entry whose id is longer than 255 bytes"},
    {"name of 1025 bytes", "getApiList", 200, "",
     list_reply(R"({"name": ")" + std::string(1025, 'n') + "\"}"), "garbage",
     "an API entry whose name is longer than 1024 bytes"},
    {"name of 1024 bytes, each written as two", "getApiList", 200, "",
     list_reply(R"({"id": "a", "version": "1.0", "status": "s", "docLink": "", "name": ")" +
                std::string(2048, '\\') + "\"}"),
     "", ""},
    {"version of 20 bytes", "getApiList", 200, "",
     list_reply(R"({"version": "1234567890.123456789"})"), "garbage",
     "an API entry whose version is longer than 19 bytes"},
    {"versions not strings", "getSupportedVersions", 200, "",
     R"({"method":"getSupportedVersions","data":{"apiVersions":[1]}})", "garbage",
     R"(a reply without its data: {"method":"getSupportedVersions","data":{"apiVersions":[1]}})"},
    {"versions reply without versions", "getSupportedVersions", 200, "",
     R"({"method":"getSupportedVersions","data":{}})", "garbage",
     R"(a reply without its data: {"method":"getSupportedVersions","data":{}})"},
    {"error without code", "getApiList", 200, "", R"({"error":{"message":"m"}})", "garbage",
     R"(a malformed error reply: {"error":{"message":"m"}})"},
    {"error code not an integer", "getApiList", 200, "",
     R"({"error":{"code":8000.5,"message":"m"}})", "garbage",
     R"(a malformed error reply: {"error":{"code":8000.5,"message":"m"}})"},
    {"error message not a text", "getApiList", 200, "", R"({"error":{"code":1,"message":[]}})",
     "garbage", R"(a malformed error reply: {"error":{"code":1,"message":[]}})"},
    {"nested too deep", "getApiList", 200, "", "{\"x\":" + std::string(100, '['), "garbage",
     "a reply nested deeper than 64"},
    {"text over 64 KiB", "getApiList", 200, "", R"({"x":")" + std::string(65537, 't'), "garbage",
     "a text longer than 64 KiB"},
};

// Each case read whole, then a byte at a time: the reader's verdict cannot depend on where
// the network cut the body.
TEST(DiscoverReply, EachAnswerTakenForWhatItIs)
{
    // The same expectations serve both passes, except that the excerpt of a garbage reply may end
    // earlier in the second.
    for (const ReplyCase &c : reply_cases) {
        // The first chunk size is larger than the body, so one call takes it whole. For the empty
        // body both sizes are 1 and read_reply() is not called at all: take_reply() must then
        // judge a reader that was given nothing.
        for (size_t chunk : {c.body.size() + 1, size_t(1)}) {
            ReplyReader reader = reply_reader(std::string_view(c.method) == "getApiList");
            // The result of read_reply() is ignored on purpose of the test: chunks keep coming
            // after a fault, and the verdict must still be that of the first one.
            for (size_t at = 0; at < c.body.size(); at += chunk)
                (void)read_reply(reader, std::string_view(c.body).substr(at, chunk));
            Answer a = take_reply(reader, c.status, c.content_type);
            std::string what = std::string(c.what) + (chunk == 1 ? ", a byte at a time" : "");
            EXPECT_EQ(a.answered, c.cause[0] == '\0') << what;
            EXPECT_EQ(a.cause, c.cause) << what;
            // The first colon and space separate the reason from the excerpt. Messages without
            // them, such as the one for an id that is too long, are compared whole in both passes.
            size_t excerpt = c.message.find(": ");
            // The roles in starts_with() are reversed: the message received must be a beginning of
            // the one expected. The size check makes it reach at least the colon, so that the
            // reason is complete and an empty message does not pass.
            if (chunk == 1 && std::string_view(c.cause) == "garbage" &&
                excerpt != std::string::npos) {
                // Reading stopped at the fault: the excerpt ends there.
                EXPECT_TRUE(c.message.starts_with(a.message) && a.message.size() > excerpt)
                    << what << ": " << a.message;
            } else {
                EXPECT_EQ(a.message, c.message) << what;
            }
            // The parsed reply is kept only for a well-formed error reply. A malformed one, such
            // as an error without its code, counts as garbage and leaves the pointer null.
            EXPECT_EQ(a.error_reply != nullptr, std::string(c.cause) == "error-reply") << what;
        }
    }
}

TEST(DiscoverReply, WhatAReplyHoldsIsKept)
{
    Answer a = classify_reply("getApiList", 200, "",
                              list_reply(entry("a") + ", " +
                                         R"({"docLink": "d", "status": "s", "name": "\u00e9\"",)"
                                         R"( "version": "2.0", "id": "b"})"));
    // The list is compared only if the reply was taken; otherwise the message says why it was not.
    ASSERT_TRUE(a.answered) << a.message;
    EXPECT_EQ(a.apis, (std::vector<ApiEntry>{{"a", "1.0", "N", "released", ""},
                                             {"b", "2.0", "\xc3\xa9\"", "s", "d"}}));
    a = classify_reply("getSupportedVersions", 200, "",
                       R"({"method": "getSupportedVersions", "data": {"apiVersions": ["1.1",)"
                       R"( "\ud83d\ude00"]}})");
    EXPECT_EQ(a.versions, (std::vector<std::string>{"1.1", "\xf0\x9f\x98\x80"}));
    a = classify_reply("getApiList", 200, "",
                       R"({"error": {"code": 8000, "message": "m"}, "context": "c"})");
    // The whole reply is kept, not just its error member: the context is still there, and the
    // members are in the order received. json_dumps() allocates the text, which CStr owns here.
    CStr reply(json_dumps(a.error_reply.get(), JSON_COMPACT | JSON_PRESERVE_ORDER));
    EXPECT_STREQ(reply.get(), R"({"error":{"code":8000,"message":"m"},"context":"c"})");
}

// An excerpt holds at most 60 bytes, and the dots appear only when something was cut. In the table
// above, the getSupportedVersions reply with [1] for its versions is exactly 60 bytes long and is
// shown without dots.
TEST(DiscoverReply, LongGarbageIsCut)
{
    std::string body(200, 'x');
    Answer a = classify_reply("getApiList", 200, "", body);
    EXPECT_EQ(a.message, "not a JSON reply: " + std::string(60, 'x') + "...");
}

// A list as large as the registry lets it be, and as long as the CGI can write it: as many
// entries as fit the registry's answer, their name, status and docLink of the most bytes,
// each of them a quote, written as two.
std::string largest_list(size_t extra_entries)
{
    // The longest id, so that together with the three longest texts each entry is as large as it
    // can be with a version of three bytes.
    const std::string id(max_id_bytes, 'i');
    // Each quote takes two bytes in the body but counts as one against the limit of a text, so the
    // body grows to almost twice the size of what it holds.
    std::string escaped;
    for (size_t i = 0; i < max_text_bytes; i++)
        escaped += "\\\"";
    // The size is that of the decoded texts: the id, 3 bytes for the version "1.0", then name,
    // status and docLink. With the limits of 255 and 1024 seen in the table of replies, that is
    // 255 + 3 + 3 * 1024 = 3330 bytes before what entry_answer_bytes() makes of it.
    size_t per_entry = entry_answer_bytes(id.size() + 3 + 3 * max_text_bytes);
    // The division rounds down, so this many entries fit the registry's answer and a single one
    // more does not. That is why extra_entries of 0 and 1 give the two sides of the limit.
    size_t count = max_answer_bytes / per_entry + extra_entries;
    std::string entries;
    for (size_t i = 0; i < count; i++) {
        entries += (i ? ", " : "") + std::string(R"({"id": ")") + id +
                   R"(", "version": "1.0", "name": ")" + escaped + R"(", "status": ")" + escaped +
                   R"(", "docLink": ")" + escaped + "\"}";
    }
    return list_reply(entries);
}

// Two separate bounds are tested: one on what the entries hold, reported as 4 MiB, and one on the
// raw bytes of the body, reported as 8 MiB. The first list must pass both, although its escapes
// make the body much larger than its contents.
TEST(DiscoverReply, BoundsAreTheRegistrys)
{
    std::string largest = largest_list(0);
    Answer a = classify_reply("getApiList", 200, "", largest);
    EXPECT_TRUE(a.answered) << a.message;
    EXPECT_GT(largest.size(), size_t(1) << 20) << "more than the 1 MiB once refused";
    // One entry past the limit is refused for the size of the list, so that bound must be met
    // before the one on the body.
    a = classify_reply("getApiList", 200, "", largest_list(1));
    EXPECT_EQ(a.message, "a list larger than the registry's answer of 4 MiB");

    // Padding makes no entry: the body's own bound holds, and the reader stops there.
    std::string padded = R"({"method": "getApiList", "data": {"apiList": [)" +
                         std::string(max_body_bytes, ' ') + "]}}";
    // True asks for the reader of getApiList replies, as the method's name does in the table test.
    ReplyReader reader = reply_reader(true);
    size_t fed = 0;
    // The count grows only after a chunk was accepted, so at the end it is the offset of the chunk
    // that was refused. With a bound of 8 MiB, which is 512 chunks of 16384 bytes, it is at most
    // 8388608.
    while (fed < padded.size() && read_reply(reader, std::string_view(padded).substr(fed, 16384)))
        fed += 16384;
    // Had each chunk been accepted, the count would have reached the size of the body or passed
    // it.
    EXPECT_LT(fed, padded.size()) << "read to the end";
    EXPECT_EQ(take_reply(reader, 200, "").message, "a reply larger than 8 MiB");
    // The capacity is checked rather than the size, since it tells what memory the string really
    // holds. An excerpt needs no more than the first 60 bytes.
    EXPECT_LE(reader.head.capacity(), 64u) << "the body is not kept past its first bytes";
}

TEST(DiscoverReply, StopsAtTheFirstFault)
{
    // The issue's lie: a megabyte of empty entries; refused at the first, keeping none.
    std::string lie = R"({"method": "getApiList", "data": {"apiList": [{})";
    // Each turn adds 3 bytes, so 349000 of them make 1047000, far more than the first chunk of
    // 4096.
    for (int i = 0; i < 349000; i++)
        lie += ",{}";
    ReplyReader reader = reply_reader(true);
    // The first empty entry lies within this chunk, so the call must already return false.
    EXPECT_FALSE(read_reply(reader, std::string_view(lie).substr(0, 4096)));
    // After a fault the reader stays stopped: a further call returns false again and must not add
    // to the count of bytes.
    EXPECT_FALSE(read_reply(reader, std::string_view(lie).substr(4096)));
    // The chunk with the fault is counted in full, although the fault is near its beginning.
    EXPECT_EQ(reader.bytes, 4096u) << "nothing read past the chunk with the fault";
    EXPECT_EQ(take_reply(reader, 200, "").message, "an API entry without its five texts");
}

// Versions are ordered by number and not as text: 1.10 is newer than 1.9. Another major version is
// passed over even when it is newer, and an empty result means that none is usable.
TEST(DiscoverVersion, NewestOfMajorOne)
{
    // The minor number of 20 digits does not fit 64 bits; it is passed over, not clamped to a
    // largest value, which would make it win over 1.3. A leading zero is accepted, and the version
    // is returned as the device wrote it: 01.4 has minor 4 and beats 1.2.
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"1.1"}, "1.1"},
        {{"1.0", "1.10", "1.9"}, "1.10"},
        {{"2.0", "1.2"}, "1.2"},
        {{"2.0"}, ""},
        {{}, ""},
        {{"1.x", "1", "1.1b", "1.", ".1", ""}, ""},
        // Only digits, a dot, digits: no sign, space or second dot that sscanf would take.
        {{" 1.6", "1.+5", "1. 5", "+1.2", "1.-1", "1.2 ", "1.2.3", "1.6\n"}, ""},
        {{"1.99999999999999999999", "1.3"}, "1.3"},
        {{"01.4", "1.2"}, "01.4"},
    };
    for (const auto &[versions, expected] : cases) {
        // The quotes make leading and trailing spaces in a version visible when a case fails.
        std::string what;
        for (const std::string &v : versions)
            what += "'" + v + "' ";
        EXPECT_EQ(choose_api_version(versions), expected) << what;
    }
}

// The requests are compared as text, so the order of the members is fixed too. With default
// options the id is "*" and there is no version member at all.
TEST(DiscoverRequest, FilterPassedAsParams)
{
    DiscoverOptions options;
    EXPECT_EQ(api_list_request("1.1", options),
              R"({"method":"getApiList","apiVersion":"1.1","params":{"id":"*"},)"
              R"("context":"tessarin-discover"})");
    // The quote in the id must come out escaped, or it would end the JSON string early.
    options.api_id = "light-\"*";
    options.api_version = "2.0";
    EXPECT_EQ(api_list_request("1.1", options),
              R"({"method":"getApiList","apiVersion":"1.1","params":{"id":"light-\"*",)"
              R"("version":"2.0"},"context":"tessarin-discover"})");
}

// A command line without the program's name, with the result and the exact message expected. The
// message is empty unless the result is usage.
struct OptionCase {
    std::vector<const char *> args;
    ParseResult result;
    const char *message;
};

// Builds an argv as main() gets it. The parser is called many times in this one process, so its
// result must not depend on an earlier call.
ParseResult parse(std::vector<const char *> args, DiscoverOptions &options, std::string &message)
{
    // The casts only satisfy the parameter's type. The arguments are string literals, so the
    // parser may reorder the pointers but must not write to the characters.
    std::vector<char *> argv = {const_cast<char *>("tessarin-discover")};
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    // The closing null pointer stands at argv[argc], as C and C++ promise for main(), and is
    // therefore left out of the count passed below.
    argv.push_back(nullptr);
    return parse_discover_options(static_cast<int>(argv.size() - 1), argv.data(), options, message);
}

TEST(DiscoverOptions, CommandLine)
{
    // Zero is accepted for --grace but refused for --deadline, --interval, --browse-time,
    // --timeout and --in-flight. Some options are wrong only in company: --port needs --host, and
    // --host refuses --domain even for "local", the default, so the parser must tell a domain that
    // was given from the default one. Bad values appear in the message byte for byte, even when
    // they are not UTF-8.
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
        {{"--deadline", "0.5", "--grace", "0"}, ParseResult::run, ""},
        {{"--deadline", "0"}, ParseResult::usage, "bad value for --deadline: 0"},
        {{"--deadline", "3601"}, ParseResult::usage, "bad value for --deadline: 3601"},
        {{"--grace", "-1"}, ParseResult::usage, "bad value for --grace: -1"},
        {{"--browse-time", "0"}, ParseResult::usage, "bad value for --browse-time: 0"},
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
        {{"--domain", "site.test", "--dns-server", "127.0.0.1#5353"}, ParseResult::run, ""},
        {{"--dns-server", "::1"}, ParseResult::run, ""},
        {{"--domain", ""}, ParseResult::usage, "bad value for --domain: "},
        {{"--domain", "."}, ParseResult::usage, "bad value for --domain: ."},
        {{"--domain", "a..b"}, ParseResult::usage, "bad value for --domain: a..b"},
        {{"--dns-server", "ns.site.test"},
         ParseResult::usage,
         "bad value for --dns-server: ns.site.test"},
        {{"--dns-server", "10.0.0.1#0"},
         ParseResult::usage,
         "bad value for --dns-server: 10.0.0.1#0"},
        {{"--dns-server", "10.0.0.1#"},
         ParseResult::usage,
         "bad value for --dns-server: 10.0.0.1#"},
        {{"--watch", "--interval", "0.5"}, ParseResult::run, ""},
        {{"--interval", "0"}, ParseResult::usage, "bad value for --interval: 0"},
        {{"--watch", "--summary"},
         ParseResult::usage,
         "--watch prints events: not with --summary or --html"},
        {{"--watch", "--html", "f.html"},
         ParseResult::usage,
         "--watch prints events: not with --summary or --html"},
        {{"--host", "h", "--watch"},
         ParseResult::usage,
         "--host asks one device without browsing: not with --domain or --watch"},
        {{"--host", "h", "--domain", "local"},
         ParseResult::usage,
         "--host asks one device without browsing: not with --domain or --watch"},
    };
    // Each case starts from fresh options, so that nothing set by one command line reaches the
    // next.
    for (const OptionCase &c : cases) {
        DiscoverOptions options;
        std::string message;
        std::string line;
        for (const char *a : c.args)
            line += std::string(a) + " ";
        EXPECT_EQ(parse(c.args, options, message), c.result) << line;
        EXPECT_EQ(message, c.message) << line;
    }
    // The table only checks results and messages; from here on the values stored are checked.
    DiscoverOptions options;
    std::string message;
    ASSERT_EQ(parse({"--json", "--browse-time", "0.5", "--timeout=2", "--in-flight", "4",
                     "--api-id", "a*", "--api-version", "1.0", "--deadline", "7", "--grace", "0.1",
                     "--html", "f.html"},
                    options, message),
              ParseResult::run);
    // Exact comparison of the fractions works because the text "0.1" and the literal 0.1 round to
    // the same double.
    EXPECT_EQ(options.deadline_seconds, 7.0);
    EXPECT_EQ(options.grace_seconds, 0.1);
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
    EXPECT_EQ(summary.domains, std::vector<std::string>{"local"}) << "the link by default";
    // Domains given replace the default instead of adding to it; otherwise "local" would come
    // first in the result. "site.test." and "Site.Test" are the same domain once the final dot is
    // dropped and case is ignored, and the first one given sets the place in the list.
    DiscoverOptions domains;
    ASSERT_EQ(parse({"--domain", "site.test.", "--domain", "local", "--domain", "Site.Test",
                     "--watch", "--interval", "2.5"},
                    domains, message),
              ParseResult::run);
    EXPECT_EQ(domains.domains, (std::vector<std::string>{"site.test", "local"}))
        << "the final dot dropped, a domain given twice browsed once";
    EXPECT_TRUE(domains.watch);
    EXPECT_EQ(domains.interval_seconds, 2.5);
}

// A device ready to be asked: it has an address and is marked resolved, but has no answer yet.
Device resolved(const char *name, const char *address, int port, const char *path)
{
    Device d;
    d.name = name;
    d.addresses = {address};
    d.port = port;
    d.path = path;
    d.resolved = true;
    return d;
}

// An endpoint is an address, port and path; devices that share all three share one request. The
// order takes one endpoint of each host in turn, so a host that announces many cannot hold up the
// others.
TEST(DiscoverQuery, EachEndpointOnceHostsInTurn)
{
    std::vector<Device> devices = {
        resolved("flood 0", "10.0.0.9", 80, "/a"),      resolved("flood 1", "10.0.0.9", 80, "/b"),
        resolved("flood 2", "10.0.0.9", 80, "/c"),      resolved("twin", "10.0.0.9", 80, "/a"),
        resolved("one", "10.0.0.1", 80, "/api"),        resolved("two", "10.0.0.2", 80, "/api"),
        resolved("other port", "10.0.0.1", 81, "/api"),
    };
    // The device is added before endpoints_of() runs, because the endpoints point into this
    // vector: growing it later could move the devices and leave those pointers dangling.
    devices.emplace_back();
    devices.back().name = "unresolved";
    // This vector owns the endpoints while the queue holds plain pointers to them, so it must live
    // as long as the queue is used.
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::deque<Endpoint *> order = endpoints_of(devices, endpoints);
    std::vector<std::vector<std::string>> asked;
    for (const Endpoint *e : order) {
        asked.emplace_back();
        for (const Device *d : e->devices)
            asked.back().push_back(d->name);
    }
    EXPECT_EQ(
        asked,
        (std::vector<std::vector<std::string>>{
            {"flood 0", "twin"}, {"one"}, {"two"}, {"flood 1"}, {"other port"}, {"flood 2"}}));
    // A device that was not resolved gets no endpoint; its answer is filled in at once, so that it
    // can still be reported.
    ASSERT_TRUE(devices.back().answer);
    EXPECT_EQ(devices.back().answer->cause, "unresolved");
}

// Devices handed over one at a time while browsing goes on: a step hands one over ("+name"),
// withdraws it ("-name") or starts the next endpoint (">"); whatever waits at the end is
// started after, and asked lists each endpoint started with the devices it answers for.
struct AskingCase {
    const char *what;
    std::vector<std::string> steps;
    std::vector<std::vector<std::string>> asked;
};

// "a", "a twin" and "b" are on one host, the first two on the same endpoint, and "x" is on
// another. In the last case "a" has started when "x" is found, so "x" goes before "b", although
// "b" was handed over earlier.
const AskingCase asking_cases[] = {
    {"withdrawn before it is asked: not asked", {"+a", "+b", "-a"}, {{"b"}}},
    {"withdrawn while its twin still announces it: asked for the twin",
     {"+a", "+a twin", "-a"},
     {{"a twin"}}},
    {"withdrawn once started: its endpoint answers for nobody",
     {"+a", ">", "-a", "+b"},
     {{}, {"b"}}},
    {"withdrawn and announced again: asked once", {"+a", "-a", "+a"}, {{"a"}}},
    {"a twin of an endpoint already started shares it", {"+a", ">", "+a twin"}, {{"a", "a twin"}}},
    {"a host found later takes its turn before the first host's second",
     {"+a", "+b", ">", "+x"},
     {{"a"}, {"x"}, {"b"}}},
};

TEST(DiscoverQuery, DevicesHandedOverWhileBrowsing)
{
    for (const AskingCase &c : asking_cases) {
        // The endpoints keep pointers to the devices handed over. The entries of a map stay where
        // they are when others are added, and each case gets a new map, so a device's state does
        // not carry over.
        std::map<std::string, Device> devices;
        devices.emplace("a", resolved("a", "10.0.0.9", 80, "/a"));
        devices.emplace("a twin", resolved("a twin", "10.0.0.9", 80, "/a"));
        devices.emplace("b", resolved("b", "10.0.0.9", 80, "/b"));
        devices.emplace("x", resolved("x", "10.0.0.1", 80, "/api"));
        DiscoverOptions options;
        Progress progress;
        Asking asking;
        // Options and progress are declared before the asking object and so are destroyed after
        // it.
        begin_asking(asking, options, clock_type::now(), progress);
        std::vector<Endpoint *> started;
        for (const std::string &step : c.steps) {
            if (step == ">")
                started.push_back(next_endpoint(asking));
            else if (step[0] == '+')
                ask_device(asking, devices.at(step.substr(1)));
            else
                withdraw_device(asking, devices.at(step.substr(1)));
        }
        // A null pointer means that nothing waits any more.
        while (Endpoint *endpoint = next_endpoint(asking))
            started.push_back(endpoint);
        std::vector<std::vector<std::string>> asked;
        // The names are read only after the last step, so a device withdrawn after its endpoint
        // had started is missing here: the endpoint then shows as an empty list.
        for (const Endpoint *e : started) {
            asked.emplace_back();
            // A ">" step stores what next_endpoint() returned, even null, hence the check. The
            // conditional yields a copy of the list, which lives until the loop ends.
            for (const Device *d : e ? e->devices : std::vector<Device *>{})
                asked.back().push_back(d->name);
        }
        EXPECT_EQ(asked, c.asked) << c.what;
    }
}

// The text is a std::string so that it can hold a NUL. The width is in terminal columns of the
// escaped text, not in bytes.
struct TextCase {
    const char *what;
    std::string text;
    const char *shown;
    size_t width;
};

const TextCase text_cases[] = {
    {"plain text", "Tessarin on dev1", "Tessarin on dev1", 16},
    {"C0: ESC, BEL, CR, LF, TAB, NUL", std::string("\x1b[2J\a\r\n\t\0.", 10),
     "\\x1b[2J\\x07\\x0d\\x0a\\x09\\x00.", 28},
    {"DEL", "a\x7f", "a\\x7f", 5},
    {"C1 CSI, written as UTF-8",
     "\xc2\x9b"
     "2J",
     "\\u009b2J", 8},
    {"a lone C1 byte",
     "\x9b"
     "2J",
     "\\x9b2J", 6},
    {"bidirectional overrides and isolates",
     "\xe2\x80\xae"
     "txt.exe\xe2\x81\xa6",
     "\\u202etxt.exe\\u2066", 19},
    {"line separator",
     "a\xe2\x80\xa8"
     "b",
     "a\\u2028b", 8},
    {"a backslash, so no escape can be forged", "\\x1b", "\\\\x1b", 5},
    {"not UTF-8", "\xff\xfe", "\\xff\\xfe", 8},
    {"cut short", "ab\xe2\x82", "ab\\xe2\\x82", 10},
    {"overlong", "\xc0\xaf", "\\xc0\\xaf", 8},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", 12},
    {"accents kept", "Caf\xc3\xa9", "Caf\xc3\xa9", 4},
    {"combining mark of no width", "e\xcc\x81", "e\xcc\x81", 1},
    {"wide characters kept, two columns each", "\xe8\xa8\xad\xe5\x82\x99",
     "\xe8\xa8\xad\xe5\x82\x99", 4},
    {"emoji", "\xf0\x9f\x92\xa1", "\xf0\x9f\x92\xa1", 2},
};

TEST(DiscoverText, EscapedForATerminal)
{
    for (const TextCase &c : text_cases) {
        std::string shown = terminal_text(c.text);
        EXPECT_EQ(shown, c.shown) << c.what;
        EXPECT_EQ(display_width(shown), c.width) << c.what;
        for (char ch : shown) {
            // Where plain char is signed, bytes from 0x80 up are negative and would fail the
            // comparison with 0x20, although they belong to kept characters such as accents.
            auto u = static_cast<unsigned char>(ch);
            EXPECT_TRUE(u >= 0x20 && u != 0x7f) << c.what << ": a control byte left";
        }
    }
}

// The answer is filled in before it is handed to the device, whose pointer gives only const access
// to it.
Device answering(const char *name, std::vector<ApiEntry> apis)
{
    auto answer = std::make_shared<Answer>();
    answer->answered = true;
    answer->versions = {"1.1"};
    answer->apis = std::move(apis);
    Device d;
    d.name = name;
    d.addresses = {"10.0.0.1"};
    d.port = 80;
    d.path = "/api/discovery";
    d.resolved = true;
    d.answer = std::move(answer);
    return d;
}

// The device has no addresses and its answer no HTTP status; a test that needs the status sets it
// afterwards.
Device failing(const char *name, const char *cause, const std::string &message)
{
    auto answer = std::make_shared<Answer>();
    answer->cause = cause;
    answer->message = message;
    Device d;
    d.name = name;
    d.port = 80;
    d.path = "/p";
    d.answer = std::move(answer);
    return d;
}

TEST(DiscoverOutput, TableAndJsonOfAFailedAndAnAnsweringDevice)
{
    std::vector<Device> devices;
    devices.push_back(answering(
        "a", {{"x", "1.0", "X", "beta", ""}, {"longer-id", "2.0", "Longer", "", "https://d"}}));
    devices.push_back(failing("device-b", "http-status", "HTTP status 404"));
    // Casting away const is allowed here because failing() created the object as a plain Answer;
    // only the device's pointer to it is const.
    std::const_pointer_cast<Answer>(devices[1].answer)->http_status = 404;
    // A device has one row for each API, or a single row with its cause and message under STATUS
    // when it failed. Empty values become "-". A column is as wide as its widest cell plus two
    // spaces: "device-b" has 8 characters, so ADDRESS starts after 10.
    EXPECT_EQ(format_table(devices), "DEVICE    ADDRESS   API ID     VERSION  STATUS\n"
                                     "a         10.0.0.1  x          1.0      beta\n"
                                     "a         10.0.0.1  longer-id  2.0      -\n"
                                     "device-b  -         -          -        http-status: HTTP "
                                     "status 404\n");
    // The empty status stays an empty string here, where the table has a dash. The httpStatus
    // member appears for the device whose answer has one set.
    EXPECT_EQ(format_json_lines(devices),
              R"({"name":"a","addresses":["10.0.0.1"],"port":80,"path":"/api/discovery",)"
              R"("versions":["1.1"],"apiList":[{"id":"x","version":"1.0","name":"X",)"
              R"("status":"beta","docLink":""},{"id":"longer-id","version":"2.0",)"
              R"("name":"Longer","status":"","docLink":"https://d"}]})"
              "\n"
              R"({"name":"device-b","addresses":[],"port":80,"path":"/p",)"
              R"("error":{"cause":"http-status","message":"HTTP status 404","httpStatus":404}})"
              "\n");
}

// What devices that lie send reaches the terminal escaped, one row a line, columns aligned.
TEST(DiscoverOutput, TableOfLyingDevices)
{
    std::vector<Device> devices;
    // The line breaks in this message must come out as text, or the device could add rows of its
    // own to the table.
    devices.push_back(failing("Tessarin \x1b[2J clear", "error-reply",
                              "8000: \x1b[2J\x1b]52;c;aGFja2Vk\a\rfine\nnext"));
    devices.push_back(answering("\xe8\xa8\xad\xe5\x82\x99", {{"a\tb", "1.0", "N",
                                                              "\xc2\x9b"
                                                              "1m",
                                                              ""}}));
    // Padding goes by columns after escaping. The first name is 22 columns wide once its ESC has
    // become four characters, so the column takes 24. The second name is 6 bytes but 4 columns
    // wide, and gets 20 spaces.
    EXPECT_EQ(
        format_table(devices),
        "DEVICE                  ADDRESS   API ID  VERSION  STATUS\n"
        "Tessarin \\x1b[2J clear  -         -       -        error-reply: 8000: "
        "\\x1b[2J\\x1b]52;c;aGFja2Vk\\x07\\x0dfine\\x0anext\n"
        "\xe8\xa8\xad\xe5\x82\x99                    10.0.0.1  a\\x09b  1.0      \\u009b1m\n");
}

// Whatever a device's name, path or host holds, its line is there and is JSON.
TEST(DiscoverOutput, OneJsonLinePerDeviceWhateverItHolds)
{
    std::vector<Device> devices;
    devices.push_back(failing("bad\xff name", "connect", "refused"));
    devices.back().path = "/api\xc3(";
    // The length is given because the host holds a NUL, at which the string would otherwise end
    // after "h".
    devices.back().host = std::string("h\0st", 4);
    devices.push_back(failing("Tessarin \x1b[2J clear", "timeout", "no answer"));
    devices.push_back(Device{}); // one that query_devices never reached
    std::string lines = format_json_lines(devices);
    EXPECT_EQ(lines,
              R"({"name":"bad\\xff name","addresses":[],"port":80,"path":"/api\\xc3(",)"
              R"("host":"h\u0000st","error":{"cause":"connect","message":"refused"}})"
              "\n"
              R"({"name":"Tessarin \u001B[2J clear","addresses":[],"port":80,"path":"/p",)"
              R"("error":{"cause":"timeout","message":"no answer"}})"
              "\n"
              R"({"name":"","addresses":[],"port":0,"path":"",)"
              R"("error":{"cause":"deadline","message":"not asked before the run's deadline"}})"
              "\n");
}

} // namespace
