// Error records, the error reply and the writer of standard output.
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "glib_handles.h"
#include "handles.h"
#include "korvellog.h"
#include "method_supported_versions.h"
#include "records.h"
#include "reply.h"

namespace
{

using Opt = std::optional<std::string>;

// The second line break is the blank line that ends the CGI header, so the body starts right after
// this string. Expected outputs are built as header plus body and compared as one text.
const std::string header = "Content-Type: application/json;charset=utf8\n\n";
// Tests expecting this text pass records with code 2002 or 8000 and a context, yet none of that
// shows here: it is a fixed text, sent when the JSON value is absent or cannot be serialised. It
// is compared as raw bytes, line breaks and indentation included.
const std::string fallback = "{\n"
                             "  apiVersion: \"1.1\",\n"
                             "  error: {\n"
                             "    code: INTERNAL_ERROR,\n"
                             "    message: \"Fatal Internal Error: Failed to generate specific "
                             "error message \"\n"
                             "  }\n"
                             "}\n";

// Turns an absent value into a null pointer and keeps "" as a pointer to an empty string. The
// pointer is borrowed from s, so it is valid only while the case that holds s lives unchanged.
const char *c_str(const Opt &s)
{
    return s ? s->c_str() : nullptr;
}

// Reverse of c_str: null becomes nullopt, which avoids building a std::string from a null pointer
// and lets a comparison tell an absent field from an empty one.
Opt opt(const char *s)
{
    return s ? Opt(s) : std::nullopt;
}

// The message templates of every error the CGI raises.
constexpr const char t_http_method[] =
    "HTTP request type '%2$s' not supported, only POST supported";
// Both values are passed in a fixed order, number first and string second. A plain %d takes the
// number, while %2$s in other templates picks the string and leaves the number out of the text.
constexpr const char t_too_large[] = "Request content unnaturally large. Size is %d";
constexpr const char t_capture[] = "Failed to handle query";
constexpr const char t_json_syntax[] = "JSON syntax error on line %d: %s";
constexpr const char t_json_format[] = "JSON format error on line: %d: %s";
constexpr const char t_forbidden[] =
    "'apiVersion' must not be provided for method 'getSupportedVersions'";
constexpr const char t_missing[] = "'apiVersion' is missing";
constexpr const char t_api_syntax[] =
    "Syntax error in apiVersion '%2$s'. apiVersion must be in format [0-9]*.[0-9] and be "
    "maximally 1024 characters long.";
constexpr const char t_unsupported[] = "Unsupported API version '%2$s'. Supported version: 1.1";
constexpr const char t_unknown[] = "JSON semantic error: Unknown method '%2$s'";
constexpr const char t_params[] = "JSON semantic error in object 'params': %2$s";
constexpr const char t_id[] =
    "Syntax error in 'id': %2$s. 'name' can only contain characters [*?A-Za-z0-9_-] and be "
    "maximally 1024 characters long.";
constexpr const char t_version[] =
    "Syntax error in version '%2$s'. version must be in format [0-9]*.[0-9] and be maximally "
    "1024 characters long.";
constexpr const char t_no_handler[] = "Internal Error: Failed to set up method call";
constexpr const char t_dbus[] = "DBus call failed: %2$s";

struct FormatCase {
    const char *name;
    const char *template_;
    int number;
    Opt string;
    std::string expected;
};

std::vector<FormatCase> format_cases()
{
    // Much longer than the 1024-byte cut applied to a context, so the long-value row shows that a
    // value inserted into a message is not shortened.
    const std::string long_value(5000, 'v');
    // An absent string prints as (null) where the template uses it and leaves no trace where the
    // template has no string conversion, as in the forbidden and missing rows. The number 42 in
    // the first row must not appear either.
    return {
        {"method PUT, number not shown", t_http_method, 42, "PUT",
         "HTTP request type 'PUT' not supported, only POST supported"},
        {"method unset", t_http_method, 0, std::nullopt,
         "HTTP request type '(null)' not supported, only POST supported"},
        {"size", t_too_large, 16385, std::nullopt,
         "Request content unnaturally large. Size is 16385"},
        {"size saturated", t_too_large, INT_MAX, std::nullopt,
         "Request content unnaturally large. Size is 2147483647"},
        {"size negative", t_too_large, -7, std::nullopt,
         "Request content unnaturally large. Size is -7"},
        {"capture, values ignored", t_capture, 9, "ignored", "Failed to handle query"},
        {"syntax line 3", t_json_syntax, 3, "unexpected token",
         "JSON syntax error on line 3: unexpected token"},
        {"syntax, absent text", t_json_syntax, -1, std::nullopt,
         "JSON syntax error on line -1: (null)"},
        {"format line 1", t_json_format, 1, "Expected object, got array",
         "JSON format error on line: 1: Expected object, got array"},
        {"forbidden, absent string not shown", t_forbidden, 0, std::nullopt,
         "'apiVersion' must not be provided for method 'getSupportedVersions'"},
        {"missing", t_missing, 0, std::nullopt, "'apiVersion' is missing"},
        {"apiVersion syntax", t_api_syntax, 0, "1.1.1",
         "Syntax error in apiVersion '1.1.1'. apiVersion must be in format [0-9]*.[0-9] and be "
         "maximally 1024 characters long."},
        {"unsupported, empty name", t_unsupported, 0, "",
         "Unsupported API version ''. Supported version: 1.1"},
        {"unknown method", t_unknown, 0, "getapilist",
         "JSON semantic error: Unknown method 'getapilist'"},
        {"params", t_params, 0, "1 object item(s) left unpacked: x",
         "JSON semantic error in object 'params': 1 object item(s) left unpacked: x"},
        {"id", t_id, 0, "a b",
         "Syntax error in 'id': a b. 'name' can only contain characters [*?A-Za-z0-9_-] and be "
         "maximally 1024 characters long."},
        {"version", t_version, 0, "1.2.3",
         "Syntax error in version '1.2.3'. version must be in format [0-9]*.[0-9] and be "
         "maximally 1024 characters long."},
        {"no handler", t_no_handler, 0, "", "Internal Error: Failed to set up method call"},
        {"dbus", t_dbus, 0, "No such file or directory",
         "DBus call failed: No such file or directory"},
        {"dbus, absent message", t_dbus, 0, std::nullopt, "DBus call failed: (null)"},
        // The value is data, never a format of its own.
        {"value holding conversions", t_unknown, 5, "%d%s%2$s%n%%",
         "JSON semantic error: Unknown method '%d%s%2$s%n%%'"},
        {"non-ASCII value", t_unknown, 0, "m\xc3\xa9thode",
         "JSON semantic error: Unknown method 'm\xc3\xa9thode'"},
        {"long value inserted whole", t_unsupported, 0, long_value,
         "Unsupported API version '" + long_value + "'. Supported version: 1.1"},
        {"doubled percent", "100%% %d", 1, std::nullopt, "100% 1"},
    };
}

TEST(FormatMessage, EveryTemplateAndValue)
{
    for (const FormatCase &c : format_cases()) {
        SCOPED_TRACE(c.name);
        GStr message = format_message(c.template_, c.number, c_str(c.string));
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(std::string(message.get()), c.expected);
    }
}

struct ContextCase {
    const char *name;
    Opt context;
    Opt stored;
};

std::vector<ContextCase> context_cases()
{
    // With 1023 letters before it, the two-byte \xc3\xa9 fills bytes 1024 and 1025, so a cut at
    // 1024 keeps \xc3 alone. Dropping one letter moves the character to bytes 1023 and 1024, where
    // it survives and the following x is lost.
    const std::string a1023(1023, 'a');
    return {
        {"absent", std::nullopt, std::nullopt},
        {"empty", "", ""},
        {"short", "ctx", "ctx"},
        {"exactly 1024", std::string(1024, 'c'), std::string(1024, 'c')},
        {"1025 cut", std::string(1025, 'c'), std::string(1024, 'c')},
        {"4000 cut", std::string(4000, 'c'), std::string(1024, 'c')},
        {"cut after the first byte of a two-byte character", a1023 + "\xc3\xa9", a1023 + "\xc3"},
        {"two-byte character ends at 1024", a1023.substr(1) + "\xc3\xa9x",
         a1023.substr(1) + "\xc3\xa9"},
    };
}

TEST(CreateWsError, StoresCodeMessageAndCutContext)
{
    for (const ContextCase &c : context_cases()) {
        SCOPED_TRACE(c.name);
        WsErrorPtr ws_error =
            create_ws_error(t_too_large, 20000, nullptr, error_bad_request, c_str(c.context));
        ASSERT_NE(ws_error, nullptr);
        EXPECT_EQ(ws_error->code, error_bad_request);
        EXPECT_STREQ(ws_error->message.get(), "Request content unnaturally large. Size is 20000");
        EXPECT_EQ(opt(ws_error->context.get()), c.stored);
        // An absent context has no source pointer to compare with. For a present one, differing
        // addresses show that the record does not depend on the caller's string staying alive.
        if (c.context) {
            EXPECT_NE(ws_error->context.get(), c.context->c_str()) << "context must be a copy";
        }
    }
}

// Passing 3 as the number and 4000 as the code makes a mix-up of the two integers visible: only
// the 3 may reach the text.
TEST(CreateWsError, CodeIsNeverPartOfTheMessage)
{
    WsErrorPtr ws_error = create_ws_error(t_json_syntax, 3, "bad", 4000, nullptr);
    EXPECT_STREQ(ws_error->message.get(), "JSON syntax error on line 3: bad");
    EXPECT_EQ(ws_error->code, 4000);
}

// Leaves the outer object open after the error member, so a row can close it with "}\n" or first
// add a context member. The code is inserted unquoted as a JSON number, and the message has to
// arrive already escaped because it is pasted in unchanged.
std::string error_line(const std::string &code, const std::string &message)
{
    return R"({"apiVersion": "1.1", "error": {"code": )" + code + R"(, "message": ")" + message +
           "\"}";
}

struct ErrorReplyCase {
    const char *name;
    const char *template_;
    int number;
    Opt string;
    int32_t code;
    Opt context;
    std::string expected; // whole standard output
};

std::vector<ErrorReplyCase> error_reply_cases()
{
    // Adding \xc3\xa9 gives 1025 bytes. The record keeps 1024 of them, ending in a lone \xc3,
    // which is not valid UTF-8, so the reply is expected without a context member rather than as
    // the fallback.
    const std::string a1023(1023, 'a');
    const std::string syntax = error_line("4000", "JSON syntax error on line 3: bad");
    // A bad context and a bad message have different results: a context that is not UTF-8 is
    // dropped and the error is still reported, while a message that is not UTF-8 replaces the
    // whole body with the fallback. Quotes, backslashes and control characters are escaped;
    // slashes and non-ASCII characters stay raw.
    return {
        {"no context: two members", t_json_syntax, 3, "bad", 4000, std::nullopt,
         header + syntax + "}\n"},
        {"empty context is present", t_json_syntax, 3, "bad", 4000, "",
         header + syntax + R"(, "context": ""})" + "\n"},
        {"context 1024 echoed whole", t_json_syntax, 3, "bad", 4000, std::string(1024, 'x'),
         header + syntax + R"(, "context": ")" + std::string(1024, 'x') + "\"}\n"},
        {"context 1025 echoed as 1024", t_json_syntax, 3, "bad", 4000, std::string(1025, 'x'),
         header + syntax + R"(, "context": ")" + std::string(1024, 'x') + "\"}\n"},
        {"cut inside a multi-byte character drops context", t_json_syntax, 3, "bad", 4000,
         a1023 + "\xc3\xa9", header + syntax + "}\n"},
        {"context not UTF-8 drops context", t_json_syntax, 3, "bad", 4000, "\xff",
         header + syntax + "}\n"},
        {"context escaped", t_missing, 0, std::nullopt, 4002, "q\"b\\n\nt\tc\x01/\xc3\xa9",
         header + error_line("4002", "'apiVersion' is missing") +
             R"(, "context": "q\"b\\n\nt\tc\u0001/)" + "\xc3\xa9\"}\n"},
        {"message escaped, non-ASCII raw", t_unknown, 0, "a\"b\\c\n\xe2\x82\xac", 2004,
         std::nullopt,
         header +
             error_line("2004", R"(JSON semantic error: Unknown method 'a\"b\\c\n)"
                                "\xe2\x82\xac'") +
             "}\n"},
        {"size code and number", t_too_large, 16385, std::nullopt, 4000, std::nullopt,
         header + error_line("4000", "Request content unnaturally large. Size is 16385") + "}\n"},
        {"dbus error with context", t_dbus, 0, "Access denied", 8000, "c",
         header + error_line("8000", "DBus call failed: Access denied") + R"(, "context": "c"})" +
             "\n"},
        {"message not UTF-8 gives the fallback", t_http_method, 0, "G\xff", 2002, "c",
         header + fallback},
    };
}

TEST(GenerateHttpErrorReply, WritesTheErrorReplyByteForByte)
{
    for (const ErrorReplyCase &c : error_reply_cases()) {
        SCOPED_TRACE(c.name);
        WsErrorPtr ws_error =
            create_ws_error(c.template_, c.number, c_str(c.string), c.code, c_str(c.context));
        int result = -1;
        // The lambda moves the record out of ws_error, so nothing below may read it again.
        std::string out =
            capture_stdout([&] { return generate_http_error_reply(std::move(ws_error)); }, &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(GenerateHttpErrorReply, AbsentMessageGivesTheFallback)
{
    // create_ws_error fills in the message from its template, so the record is built by hand here
    // to leave message null. Code and context are set, and the expected output contains neither.
    WsErrorPtr ws_error(new WsError{});
    ws_error->code = 8000;
    ws_error->context = GStr(g_strdup("c"));
    int result = -1;
    std::string out =
        capture_stdout([&] { return generate_http_error_reply(std::move(ws_error)); }, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, header + fallback);
}

// As in the CGI, logging is set up first; the failed assertion must write nothing where
// the reply goes.
TEST(GenerateHttpErrorReplyDeathTest, AbsentRecordAbortsWithNothingOnStdout)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    FilePtr out(tmpfile());
    ASSERT_NE(out, nullptr);
    EXPECT_DEATH(
        {
            (void)korvel_log_syslog();
            (void)dup2(fileno(out.get()), STDOUT_FILENO);
            (void)generate_http_error_reply(nullptr);
        },
        "'ws_error' should not be NULL");
    (void)fseek(out.get(), 0, SEEK_END);
    EXPECT_EQ(ftell(out.get()), 0L) << "the assertion wrote to standard output";
}

// Values for send_json_reply; each owns its value until the call takes it.
struct SendCase {
    const char *name;
    // A factory rather than a ready value: each run makes a fresh json_t whose reference can be
    // given away, and the static table owns nothing that would have to be released.
    json_t *(*make)();
    std::string expected;
};

// json_string_nocheck skips the UTF-8 test, so the invalid byte gets as far as serialisation and
// fails there. The bare string is valid, but Jansson serialises only arrays and objects unless
// JSON_ENCODE_ANY is set.
const SendCase send_cases[] = {
    {"no value: header and fallback", [] { return static_cast<json_t *>(nullptr); },
     header + fallback},
    {"empty object", [] { return json_object(); }, header + "{}\n"},
    {"separators and order",
     [] {
         // The keys z, e, d, a are not in alphabetical order, so the expected line shows that
         // insertion order is kept; it also has an unescaped slash and a space after commas and
         // colons.
         return json_pack("{s:s, s:[], s:{s:i, s:[s, s]}, s:s}", "z", "a/b", "e", "d", "n", 1, "l",
                          "x", "y", "a", "");
     },
     header + R"({"z": "a/b", "e": [], "d": {"n": 1, "l": ["x", "y"]}, "a": ""})" + "\n"},
    {"replaced member keeps its place",
     [] {
         json_t *v = json_pack("{s:i, s:i}", "a", 1, "b", 2);
         (void)json_object_set_new(v, "a", json_integer(3));
         return v;
     },
     header + R"({"a": 3, "b": 2})" + "\n"},
    {"serialisation fails on a string that is not UTF-8",
     [] { return json_pack("{s:o}", "m", json_string_nocheck("\xff")); }, header + fallback},
    {"serialisation fails on a bare string", [] { return json_string("x"); }, header + fallback},
};

TEST(SendJsonReply, WritesHeaderThenOneLineOrTheFallback)
{
    for (const SendCase &c : send_cases) {
        SCOPED_TRACE(c.name);
        json_t *value = c.make();
        // A second reference shows that the call releases exactly the one it was given.
        JsonPtr kept(json_incref(value));
        int result = -1;
        std::string out = capture_stdout([&] { return send_json_reply(JsonPtr(value)); }, &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, c.expected);
        if (kept) {
            // The value starts with one reference and json_incref makes two, so one release by the
            // call leaves 1. A count of 2 would mean a leak, while a second release would free the
            // value that kept still points to. The null case has nothing to count.
            EXPECT_EQ(kept->refcount, 1u);
        }
    }
}

TEST(GetSupportedVersions, RepliesWithTheVersionListAndContext)
{
    // The last context ends in a lone \xc3, the shape left by a cut at 1024 bytes inside a
    // character. The member is dropped and the version list is still sent.
    struct {
        const char *name;
        Opt context;
        std::string line;
    } const cases[] = {
        {"no context", std::nullopt,
         R"({"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}})"},
        {"empty context", "",
         R"({"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}, "context": ""})"},
        {"context not UTF-8 left out", "abc\xc3",
         R"({"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApiRequestPtr request(new ApiRequest{});
        // g_strdup returns null for null, so an absent context stays absent instead of turning
        // into "". The other strings of the request remain unset, as after parsing a
        // getSupportedVersions request.
        request->context = GStr(g_strdup(c_str(c.context)));
        request->handler = get_supported_versions;
        int result = -1;
        std::string out =
            capture_stdout([&] { return get_supported_versions(std::move(request)); }, &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, header + c.line + "\n");
    }
}

} // namespace
