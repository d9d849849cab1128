// parse_request: every refusal with its message, code and context, and what an accepted
// request holds.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handles.h"
#include "method_api_list.h"
#include "method_supported_versions.h"
#include "records.h"
#include "request.h"

namespace
{

using Opt = std::optional<std::string>;

Opt opt(const char *s)
{
    return s ? Opt(s) : std::nullopt;
}

// s as a quoted JSON string.
std::string js(const std::string &s)
{
    // json_stringn returns null when the bytes are not UTF-8; no text can then be dumped and the
    // marker is returned. The marker has no quotes, so a request built with it would fail as a
    // syntax error instead of testing what its row names.
    JsonPtr value(json_stringn(s.data(), s.size()));
    // JSON_ENCODE_ANY is needed because Jansson otherwise refuses to dump a value that is neither
    // an array nor an object.
    CStr text(json_dumps(value.get(), JSON_ENCODE_ANY));
    return text ? text.get() : "<not UTF-8>";
}

// rest is pasted in as raw JSON before the closing brace, so it has to begin with a comma. For
// example, version "1" with rest `, "context": "c"` gives {"method": "getApiList", "apiVersion":
// "1", "context": "c"}.
std::string api_list(const std::string &api_version, const std::string &rest = "")
{
    // The version goes through js, so a value with a line break or a quote still makes a valid
    // document and reaches the version check instead of failing in the JSON parser.
    return R"({"method": "getApiList", "apiVersion": )" + js(api_version) + rest + "}";
}

// params is raw JSON, which allows null, an array or a number to be tried where an object is
// expected. An empty context means that no context member is written, so a case about a present
// but empty context has to spell out its own text.
std::string with_params(const std::string &params, const std::string &context = "")
{
    std::string ctx = context.empty() ? "" : R"(, "context": )" + js(context);
    return api_list("1.1", R"(, "params": )" + params + ctx);
}

// Starts with the quote that closes the value, so a row supplies the opening quote and the value
// itself, as in "Syntax error in apiVersion '1.1.1" followed by this tail.
const std::string api_syntax_tail =
    "'. apiVersion must be in format [0-9]*.[0-9] and be maximally 1024 characters long.";
// Unlike the other two tails this one has no leading quote, because the id message shows the value
// unquoted.
const std::string id_tail =
    ". 'name' can only contain characters [*?A-Za-z0-9_-] and be maximally 1024 characters long.";
const std::string version_tail =
    "'. version must be in format [0-9]*.[0-9] and be maximally 1024 characters long.";

// One row for parse_request, of either outcome. Rows use designated initialisers, which must
// follow the order of declaration, so the position of a field matters: context comes before
// handler even in accepted rows. In an accepted row the fields left out keep their defaults and
// are still checked.
struct ParseCase {
    std::string name;
    Opt text;
    // Refused when code is not 0: the error record's code, message and context.
    int32_t code = 0;
    std::string message = "";
    Opt context = std::nullopt;
    // Accepted: the request's fields (context above).
    Handler handler = nullptr;
    // nullopt demands a null field and "" demands an empty string. A getSupportedVersions request
    // leaves this field and the next two null, while a getApiList request must hold strings even
    // without params, because call_sd_bus_method ends the process when params_id or params_version
    // is null.
    Opt api_version = std::nullopt;
    Opt params_id = std::nullopt;
    Opt params_version = std::nullopt;
};

// The rows follow the order in which a request is refused: JSON syntax, envelope types, apiVersion
// forbidden or missing, version syntax, supported version, method name, params, id, version.
// Several rows break two rules at once and expect the earlier one, such as method nosuch with
// version 2.0, which reports the version with 2003 and not the method with 2004.
std::vector<ParseCase> refused_cases()
{
    // A context of 2000 bytes has to come back as the 1024 bytes of c1024, both for an early
    // refusal (apiVersion missing) and for a late one (version syntax).
    const std::string c2000(2000, 'k');
    const std::string c1024(1024, 'k');
    // The brackets balance, so nothing but the depth can be refused. Jansson's parser stops at
    // 2048 levels, and 3000 is beyond that.
    const std::string deep = std::string(3000, '[') + std::string(3000, ']');
    // The JSON refusals carry Jansson's own wording after the line number, so these texts depend
    // on the library as well as on parse_request. A context in a text that parses is still left
    // out when the envelope is wrong: the row with method 1 sends "c" and expects none back.
    return {
        // Not a document: 4000, never a context.
        {.name = "absent text",
         .text = std::nullopt,
         .code = 4000,
         .message = "JSON syntax error on line -1: wrong arguments"},
        {.name = "empty text",
         .text = "",
         .code = 4000,
         .message = "JSON syntax error on line 1: '[' or '{' expected near end of file"},
        {.name = "unterminated object with context",
         .text = R"({"method": "getSupportedVersions", "context": "c")",
         .code = 4000,
         .message = "JSON syntax error on line 1: '}' expected near end of file"},
        {.name = "garbage after the document",
         .text = R"({"method": "getSupportedVersions", "context": "c"} x)",
         .code = 4000,
         .message = "JSON syntax error on line 1: end of file expected near 'x'"},
        {.name = "line of the fault",
         .text = "{\n\"method\":\n  x}",
         .code = 4000,
         .message = "JSON syntax error on line 3: invalid token near 'x'"},
        {.name = "bare string",
         .text = R"("getSupportedVersions")",
         .code = 4000,
         .message = "JSON syntax error on line 1: '[' or '{' expected"},
        {.name = "bare number",
         .text = "5",
         .code = 4000,
         .message = "JSON syntax error on line 1: '[' or '{' expected near '5'"},
        {.name = "bare null",
         .text = "null",
         .code = 4000,
         .message = "JSON syntax error on line 1: '[' or '{' expected near 'null'"},
        {.name = "invalid UTF-8",
         .text = "{\"method\": \"\xff\", \"context\": \"c\"}",
         .code = 4000,
         .message = "JSON syntax error on line 1: unable to decode byte 0xff near '\"'"},
        {.name = "escaped NUL",
         .text = R"({"method": "get\u0000", "context": "c"})",
         .code = 4000,
         .message = "JSON syntax error on line 1: \\u0000 is not allowed without JSON_ALLOW_NUL "
                    "near '\"get\\u0000\"'"},
        {.name = "nesting too deep",
         .text = deep,
         .code = 4000,
         .message = "JSON syntax error on line 1: maximum parsing depth reached near '['"},

        // A document that is no envelope: 4002 on line 1, never a context.
        {.name = "top-level array",
         .text = R"([{"method": "getSupportedVersions"}])",
         .code = 4002,
         .message = "JSON format error on line: 1: Expected object, got array"},
        {.name = "method missing",
         .text = R"({"context": "c"})",
         .code = 4002,
         .message = "JSON format error on line: 1: Object item not found: method"},
        {.name = "method a number",
         .text = R"({"method": 1, "context": "c"})",
         .code = 4002,
         .message = "JSON format error on line: 1: Expected string, got integer"},
        {.name = "method null",
         .text = R"({"method": null})",
         .code = 4002,
         .message = "JSON format error on line: 1: Expected string, got null"},
        {.name = "apiVersion null is not absent",
         .text = R"({"method": "getSupportedVersions", "apiVersion": null, "context": "c"})",
         .code = 4002,
         .message = "JSON format error on line: 1: Expected string, got null"},
        {.name = "apiVersion a number",
         .text = R"({"method": "getApiList", "apiVersion": 1.1})",
         .code = 4002,
         .message = "JSON format error on line: 1: Expected string, got real"},
        {.name = "context an object",
         .text = R"({"method": "getSupportedVersions", "context": {}})",
         .code = 4002,
         .message = "JSON format error on line: 1: Expected string, got object"},

        // From here on the client's context comes back, cut to 1024 bytes.
        {.name = "getSupportedVersions with empty apiVersion",
         .text = R"({"method": "getSupportedVersions", "apiVersion": "", "context": "c"})",
         .code = 4002,
         .message = "'apiVersion' must not be provided for method 'getSupportedVersions'",
         .context = "c"},
        {.name = "getSupportedVersions with apiVersion, no context",
         .text = R"({"method": "getSupportedVersions", "apiVersion": "1.1"})",
         .code = 4002,
         .message = "'apiVersion' must not be provided for method 'getSupportedVersions'"},
        {.name = "getApiList without apiVersion, empty context",
         .text = R"({"method": "getApiList", "context": ""})",
         .code = 4002,
         .message = "'apiVersion' is missing",
         .context = ""},
        {.name = "unknown method without apiVersion",
         .text = R"({"method": "getapilist", "context": )" + js(c2000) + "}",
         .code = 4002,
         .message = "'apiVersion' is missing",
         .context = c1024},
        {.name = "apiVersion syntax before unknown method",
         .text = R"({"method": "nosuch", "apiVersion": "1.1.1", "context": "c"})",
         .code = 2003,
         .message = "Syntax error in apiVersion '1.1.1" + api_syntax_tail,
         .context = "c"},
        {.name = "unsupported before unknown method",
         .text = R"({"method": "nosuch", "apiVersion": "2.0", "context": "c"})",
         .code = 2003,
         .message = "Unsupported API version '2.0'. Supported version: 1.1",
         .context = "c"},
        {.name = "unknown method differs in case",
         .text = R"({"method": "getapilist", "apiVersion": "1.1", "context": "c"})",
         .code = 2004,
         .message = "JSON semantic error: Unknown method 'getapilist'",
         .context = "c"},
        {.name = "getSupportedVersions in other case with apiVersion",
         .text = R"({"method": "getsupportedversions", "apiVersion": "1"})",
         .code = 2004,
         .message = "JSON semantic error: Unknown method 'getsupportedversions'"},
        {.name = "empty method",
         .text = R"({"method": "", "apiVersion": "1"})",
         .code = 2004,
         .message = "JSON semantic error: Unknown method ''"},
        {.name = "method quoted whole",
         .text = R"({"method": ")" + std::string(1500, 'm') + R"(", "apiVersion": "1"})",
         .code = 2004,
         .message = "JSON semantic error: Unknown method '" + std::string(1500, 'm') + "'"},

        {.name = "params null",
         .text = with_params("null", "c"),
         .code = 4002,
         .message = "JSON semantic error in object 'params': Expected object, got null",
         .context = "c"},
        {.name = "params array",
         .text = with_params(R"(["*"])"),
         .code = 4002,
         .message = "JSON semantic error in object 'params': Expected object, got array"},
        {.name = "params string",
         .text = with_params(R"("*")"),
         .code = 4002,
         .message = "JSON semantic error in object 'params': Expected object, got string"},
        {.name = "params number",
         .text = with_params("7"),
         .code = 4002,
         .message = "JSON semantic error in object 'params': Expected object, got integer"},
        {.name = "params extra member",
         .text = with_params(R"({"id": "*", "name": "x"})", "c"),
         .code = 4002,
         .message = "JSON semantic error in object 'params': 1 object item(s) left unpacked: name",
         .context = "c"},
        {.name = "params two extra members",
         .text = with_params(R"({"b": 1, "a": 2})"),
         .code = 4002,
         .message = "JSON semantic error in object 'params': 2 object item(s) left unpacked: b, a"},
        {.name = "id a number",
         .text = with_params(R"({"id": 5})"),
         .code = 4002,
         .message = "JSON semantic error in object 'params': Expected string, got integer"},
        {.name = "id null",
         .text = with_params(R"({"id": null})"),
         .code = 4002,
         .message = "JSON semantic error in object 'params': Expected string, got null"},
        {.name = "version an object",
         .text = with_params(R"({"version": {}})"),
         .code = 4002,
         .message = "JSON semantic error in object 'params': Expected string, got object"},

        {.name = "id with a space",
         .text = with_params(R"({"id": "a b"})", "c"),
         .code = 4002,
         .message = "Syntax error in 'id': a b" + id_tail,
         .context = "c"},
        {.name = "id with a dot",
         .text = with_params(R"({"id": "a.b"})"),
         .code = 4002,
         .message = "Syntax error in 'id': a.b" + id_tail},
        {.name = "id with a slash",
         .text = with_params(R"({"id": "a/b"})"),
         .code = 4002,
         .message = "Syntax error in 'id': a/b" + id_tail},
        {.name = "id non-ASCII letter",
         .text = with_params(R"({"id": "\u00e9"})"),
         .code = 4002,
         .message = "Syntax error in 'id': \xc3\xa9" + id_tail},
        {.name = "id 1025 bytes quoted whole",
         .text = with_params(R"({"id": ")" + std::string(1025, 'i') + "\"}"),
         .code = 4002,
         .message = "Syntax error in 'id': " + std::string(1025, 'i') + id_tail},
        {.name = "id inner line break",
         .text = with_params(R"({"id": "a\nb"})"),
         .code = 4002,
         .message = "Syntax error in 'id': a\nb" + id_tail},
        {.name = "id two trailing line breaks",
         .text = with_params(R"({"id": "a\n\n"})"),
         .code = 4002,
         .message = "Syntax error in 'id': a\n\n" + id_tail},
        {.name = "id tested before version",
         .text = with_params(R"({"id": "a b", "version": "1.2.3"})"),
         .code = 4002,
         .message = "Syntax error in 'id': a b" + id_tail},
        {.name = "version three parts",
         .text = with_params(R"({"id": "x", "version": "1.2.3"})", "c"),
         .code = 4002,
         .message = "Syntax error in version '1.2.3" + version_tail,
         .context = "c"},
        {.name = "version inner line break",
         .text = with_params(R"({"version": "1\n2"})"),
         .code = 4002,
         .message = "Syntax error in version '1\n2" + version_tail},
        {.name = "version 1025 bytes",
         .text = with_params(R"({"version": ")" + std::string(1025, '1') + "\"}"),
         .code = 4002,
         .message = "Syntax error in version '" + std::string(1025, '1') + version_tail},
        {.name = "version error keeps the cut context",
         .text = with_params(R"({"version": "a.b"})", c2000),
         .code = 4002,
         .message = "Syntax error in version 'a.b" + version_tail,
         .context = c1024},
    };
}

// What is left out of a row is expected to be null, so the getSupportedVersions rows also show
// that params are not looked at: {"x": [1, null], "id": 3} passes there, although an id of 5 is
// refused for getApiList.
std::vector<ParseCase> accepted_cases()
{
    // The following \xc3\xa9 takes bytes 1024 and 1025, so the stored context ends in half a
    // character. The parser keeps that; leaving out a context that is not UTF-8 is up to the code
    // that writes the reply.
    const std::string a1023(1023, 'a');
    // Exactly at the limit for both uses, as id and as context. With "Z" added the context has
    // 1025 bytes and comes back without the Z, whereas an id of 1025 bytes is refused: a context
    // is shortened, an id is not.
    const std::string id1024(1024, 'I');
    // 2 + 1022 = 1024 bytes, the longest value accepted. As apiVersion it also passes negotiation,
    // since the part before the dot is 1.
    const std::string v1024 = "1." + std::string(1022, '0');
    Handler gsv = get_supported_versions;
    Handler list = call_sd_bus_method;
    // An omitted id or version becomes "" for getApiList. Accepted values are stored as sent,
    // without normalising: "ab\n" keeps its line break, and the version "1x2" passes because the
    // dot in the pattern matches the x.
    return {
        {.name = "getSupportedVersions",
         .text = R"({"method": "getSupportedVersions"})",
         .handler = gsv},
        {.name = "getSupportedVersions empty context",
         .text = R"({"method": "getSupportedVersions", "context": ""})",
         .context = "",
         .handler = gsv},
        {.name = "getSupportedVersions params of any kind",
         .text = R"({"method": "getSupportedVersions", "params": {"x": [1, null], "id": 3}})",
         .handler = gsv},
        {.name = "getSupportedVersions params null",
         .text = R"({"method": "getSupportedVersions", "params": null})",
         .handler = gsv},
        {.name = "getSupportedVersions params string",
         .text = R"({"method": "getSupportedVersions", "params": "*", "extra": 1})",
         .handler = gsv},
        {.name = "last of a repeated member counts",
         .text = R"({"method": "getApiList", "method": "getSupportedVersions"})",
         .handler = gsv},
        {.name = "context 1024 kept whole",
         .text = R"({"method": "getSupportedVersions", "context": )" + js(id1024) + "}",
         .context = id1024,
         .handler = gsv},
        {.name = "context 1025 cut",
         .text = R"({"method": "getSupportedVersions", "context": )" + js(id1024 + "Z") + "}",
         .context = id1024,
         .handler = gsv},
        {.name = "context cut inside a two-byte character",
         .text = R"({"method": "getSupportedVersions", "context": )" + js(a1023 + "\xc3\xa9") + "}",
         .context = a1023 + "\xc3",
         .handler = gsv},
        {.name = "context escapes and non-ASCII",
         .text = R"({"method": "getSupportedVersions", "context": "q\"\\\n\u00e9"})",
         .context = "q\"\\\n\xc3\xa9",
         .handler = gsv},

        {.name = "getApiList without params",
         .text = api_list("1", R"(, "context": "c")"),
         .context = "c",
         .handler = list,
         .api_version = "1",
         .params_id = "",
         .params_version = ""},
        {.name = "getApiList extra top-level member",
         .text = api_list("1.1", R"(, "x": [])"),
         .handler = list,
         .api_version = "1.1",
         .params_id = "",
         .params_version = ""},
        {.name = "params empty object",
         .text = with_params("{}"),
         .handler = list,
         .api_version = "1.1",
         .params_id = "",
         .params_version = ""},
        {.name = "params empty strings",
         .text = with_params(R"({"id": "", "version": ""})"),
         .handler = list,
         .api_version = "1.1",
         .params_id = "",
         .params_version = ""},
        {.name = "params id and version",
         .text = with_params(R"({"version": "2.5", "id": "a?b_C-9*"})"),
         .handler = list,
         .api_version = "1.1",
         .params_id = "a?b_C-9*",
         .params_version = "2.5"},
        {.name = "id of 1024 characters",
         .text = with_params(R"({"id": ")" + id1024 + "\"}"),
         .handler = list,
         .api_version = "1.1",
         .params_id = id1024,
         .params_version = ""},
        {.name = "id keeps its final line break",
         .text = with_params(R"({"id": "ab\n"})"),
         .handler = list,
         .api_version = "1.1",
         .params_id = "ab\n",
         .params_version = ""},
        {.name = "version wildcard dot",
         .text = with_params(R"({"version": "1x2"})"),
         .handler = list,
         .api_version = "1.1",
         .params_id = "",
         .params_version = "1x2"},
        {.name = "version single letter",
         .text = with_params(R"({"version": "v"})"),
         .handler = list,
         .api_version = "1.1",
         .params_id = "",
         .params_version = "v"},
        {.name = "version of 1024 bytes",
         .text = with_params(R"({"version": ")" + v1024 + "\"}"),
         .handler = list,
         .api_version = "1.1",
         .params_id = "",
         .params_version = v1024},
        {.name = "apiVersion of 1024 bytes",
         .text = api_list(v1024),
         .handler = list,
         .api_version = v1024,
         .params_id = "",
         .params_version = ""},
    };
}

// Parses one row and checks either the error record or the request. A failed ASSERT returns from
// this helper alone, so the callers' loops go on with the next row.
void check_case(const ParseCase &c)
{
    SCOPED_TRACE(c.name);
    // The slot is left alone on success; a sentinel shows that.
    WsError *sentinel = new WsError{};
    // ws_error owns the sentinel. On a refusal the slot must hold another record, so after the
    // parse the raw pointer may be compared but not read, since what it pointed to may be gone.
    WsErrorPtr ws_error(sentinel);
    ApiRequestPtr request = parse_request(c.text ? c.text->c_str() : nullptr, &ws_error);
    // 0 stands for acceptance, so a refused row that leaves out its code is checked as an accepted
    // one and fails on the null request.
    if (c.code != 0) {
        ASSERT_EQ(request, nullptr) << "expected error " << c.code << ": " << c.message;
        ASSERT_NE(ws_error, nullptr);
        ASSERT_NE(ws_error.get(), sentinel);
        EXPECT_EQ(ws_error->code, c.code);
        EXPECT_EQ(opt(ws_error->message.get()), Opt(c.message));
        EXPECT_EQ(opt(ws_error->context.get()), c.context);
        return;
    }
    ASSERT_NE(request, nullptr) << "refused with " << ws_error->code << ": "
                                << ws_error->message.get();
    // The same address means that success neither cleared nor replaced the caller's record, so a
    // caller has to look at the returned request, not at the slot, to learn the outcome.
    EXPECT_EQ(ws_error.get(), sentinel);
    EXPECT_EQ(request->handler, c.handler);
    EXPECT_EQ(opt(request->context.get()), c.context);
    EXPECT_EQ(opt(request->apiVersion.get()), c.api_version);
    EXPECT_EQ(opt(request->params_id.get()), c.params_id);
    EXPECT_EQ(opt(request->params_version.get()), c.params_version);
}

TEST(ParseRequest, RefusalsCarryMessageCodeAndContext)
{
    for (const ParseCase &c : refused_cases())
        check_case(c);
}

TEST(ParseRequest, AcceptedRequestsHoldTheirOwnCopies)
{
    for (const ParseCase &c : accepted_cases())
        check_case(c);
}

// unsupported and syntax share the code 2003, so the message is what tells them apart.
enum class Version { accepted, unsupported, syntax };

struct VersionCase {
    const char *name;
    std::string value;
    Version outcome;
};

// Only the text before the first "." is negotiated; the pattern's dot is a wildcard and its
// "$" also matches before one final line break.
const VersionCase version_cases[] = {
    {"major only", "1", Version::accepted},
    {"trailing dot", "1.", Version::accepted},
    {"1.0", "1.0", Version::accepted},
    {"1.1", "1.1", Version::accepted},
    {"1.25", "1.25", Version::accepted},
    {"final LF kept", "1.1\n", Version::accepted},
    {"final CR LF", "1.1\r\n", Version::accepted},
    {"final CR", "1.1\r", Version::accepted},
    {"2.0", "2.0", Version::unsupported},
    {"11", "11", Version::unsupported},
    {"1x, dot as wildcard", "1x", Version::unsupported},
    {".1", ".1", Version::unsupported},
    {"empty", "", Version::unsupported},
    {"1 then LF: first piece is not 1", "1\n", Version::unsupported},
    {"wildcard matches one multi-byte character", "1\xc3\xa9", Version::unsupported},
    {"lone letter", "v", Version::unsupported},
    {"1.1.1", "1.1.1", Version::syntax},
    {"v1.1", "v1.1", Version::syntax},
    {"1..1", "1..1", Version::syntax},
    {"inner LF", "1\n1", Version::syntax},
    {"inner CR", "1\r1", Version::syntax},
    {"two final LFs", "1.1\n\n", Version::syntax},
    {"space", "1 .1", Version::syntax},
    {"1025 bytes", "1." + std::string(1023, '1'), Version::syntax},
};

// Sends each value as the apiVersion of a getApiList request that is otherwise valid, so a refusal
// can come only from the version.
TEST(ParseRequest, ApiVersionNegotiation)
{
    for (const VersionCase &c : version_cases) {
        SCOPED_TRACE(c.name);
        WsErrorPtr ws_error;
        ApiRequestPtr request =
            parse_request(api_list(c.value, R"(, "context": "c")").c_str(), &ws_error);
        switch (c.outcome) {
        case Version::accepted:
            // The text after << is evaluated only when the assertion fails, so the empty ws_error
            // is not dereferenced for an accepted value.
            ASSERT_NE(request, nullptr) << ws_error->message.get();
            // The value is kept whole, although only the part before the dot decides: "1.1\r\n" is
            // accepted on its 1 and stored with both line end characters.
            EXPECT_EQ(opt(request->apiVersion.get()), Opt(c.value));
            break;
        // The value passed the syntax check but its first piece is not exactly 1. For "1\n" there
        // is no dot, so the piece is "1\n"; for ".1" it is empty. An empty apiVersion lands here
        // as well, because validate_string lets empty values through without applying the pattern.
        case Version::unsupported:
            ASSERT_EQ(request, nullptr);
            EXPECT_EQ(ws_error->code, 2003);
            EXPECT_EQ(opt(ws_error->message.get()),
                      Opt("Unsupported API version '" + c.value + "'. Supported version: 1.1"));
            EXPECT_EQ(opt(ws_error->context.get()), Opt("c"));
            break;
        // Reported before negotiation: 1.1.1 and 1..1 begin with a supported major number but are
        // still refused for their form, with the full value quoted.
        case Version::syntax:
            ASSERT_EQ(request, nullptr);
            EXPECT_EQ(ws_error->code, 2003);
            EXPECT_EQ(opt(ws_error->message.get()),
                      Opt("Syntax error in apiVersion '" + c.value + api_syntax_tail));
            EXPECT_EQ(opt(ws_error->context.get()), Opt("c"));
            break;
        }
    }
}

TEST(ValidateString, AbsentAndEmptyPassWithoutThePattern)
{
    // A pattern that matches nothing shows that it was never applied.
    const char never[] = "^(?!)$";
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        WsErrorPtr ws_error;
        // Success leaves the slot empty. Since null passes here, a required value such as the
        // apiVersion of getApiList needs its own test for being absent, with its own message.
        EXPECT_TRUE(validate_string(value, never, "%2$s", 1, "c", &ws_error));
        EXPECT_EQ(ws_error, nullptr);
    }
    WsErrorPtr ws_error;
    // A one-letter value does reach the pattern and fails. The 77 is the error code and does not
    // get into the text: the %d comes out as 0, the number handed to the template along with the
    // value.
    EXPECT_FALSE(validate_string("x", never, "bad '%2$s' %d", 77, "c", &ws_error));
    ASSERT_NE(ws_error, nullptr);
    EXPECT_EQ(ws_error->code, 77);
    EXPECT_STREQ(ws_error->message.get(), "bad 'x' 0");
    EXPECT_STREQ(ws_error->context.get(), "c");
}

TEST(ValidateString, LengthLimitComesBeforeThePattern)
{
    // Matches both strings of x, so the refusal of the 1025-byte one can come only from the length
    // limit.
    const char any[] = "^.*$";
    WsErrorPtr ws_error;
    EXPECT_TRUE(
        validate_string(std::string(1024, 'x').c_str(), any, "%2$s", 1, nullptr, &ws_error));
    EXPECT_EQ(ws_error, nullptr);
    EXPECT_FALSE(
        validate_string(std::string(1025, 'x').c_str(), any, "%2$s", 1, nullptr, &ws_error));
    ASSERT_NE(ws_error, nullptr);
    // A null context is carried over as null, so a client that sent none gets none back.
    EXPECT_EQ(ws_error->context, nullptr);
}

} // namespace
