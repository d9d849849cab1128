// The apiList's text against Jansson: every string, every entry and the whole reply must be
// the bytes json_dumps writes for the same values built as Jansson values.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api_list.h"
#include "capture.h"
#include "handles.h"
#include "reply.h"

namespace
{

// Builds the same values twice, once as ApiListText and once as Jansson values, and compares the
// bytes. Single strings come first, then entries, then the whole reply that send_api_list_reply
// writes to standard output, header included. Tables hold the inputs, and one loop per table runs
// both ways of building on each row. The last test takes away the head or the tail, or marks the
// list as failed, and expects a fixed text in place of the reply. A list to which nothing was
// added may have no text at all, which is read here as an empty string.
std::string text_of(const ApiListText &list)
{
    return list.text ? std::string(list.text.get(), list.length) : std::string();
}

// JSON_ENCODE_ANY is needed for a bare string, since json_dumps otherwise takes only an object or
// array. A failure gives a marker text, so the comparison fails readably instead of reading a null
// pointer.
std::string dumps(json_t *value)
{
    CStr text(json_dumps(value, JSON_ENCODE_ANY));
    return text ? text.get() : "<json_dumps failed>";
}

struct StringCase {
    const char *name;
    std::string value;
};

std::vector<StringCase> string_cases()
{
    // The long value comes to 20000 + 1 + 9000 = 29001 bytes, with a newline that needs an escape
    // in between.
    std::vector<StringCase> cases = {
        {"empty", ""},
        {"plain ASCII", "api-000001"},
        {"quotation mark, backslash and slash", "a \"b\" \\c\\ /d/"},
        {"the five short escapes", "\b\f\n\r\t"},
        {"DEL is written as it is", "x\x7fy"},
        {"two-, three- and four-byte characters", "\u00fcber \u20ac \U0001F600"},
        {"line and paragraph separators are not escaped", "a\u2028b\u2029c"},
        {"escapes at both ends", "\"middle\\"},
        {"a long value grows the text", std::string(20000, 'v') + "\n" + std::string(9000, 'w')},
    };
    std::string controls;
    // Starts at 1 because the values are passed through c_str(), where a zero byte would end them.
    for (int c = 1; c < 0x20; c++)
        controls += static_cast<char>(c);
    cases.push_back({"every control character", controls});
    std::string ascii;
    // Ends at 0x7f: a lone byte from 0x80 up is not UTF-8, and json_string would return null for
    // it.
    for (int c = 1; c < 0x80; c++)
        ascii += static_cast<char>(c);
    cases.push_back({"every ASCII character", ascii});
    return cases;
}

TEST(ApiListText, StringsAreEscapedAsJanssonEscapesThem)
{
    for (const StringCase &c : string_cases()) {
        SCOPED_TRACE(c.name);
        ApiListText list;
        append_json_string(&list, c.value.c_str());
        JsonPtr expected(json_string(c.value.c_str()));
        ASSERT_NE(expected, nullptr) << "not UTF-8, not a case sd-bus can hand out";
        EXPECT_FALSE(list.failed);
        EXPECT_EQ(text_of(list), dumps(expected.get()));
    }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct EntriesCase {
    const char *name;
    std::vector<Pairs> dictionaries;
};

// These are in the order the keys are expected in the text; the next rows show that the order of
// arrival decides, not a fixed one.
const Pairs five = {{"id", "a.b"},
                    {"version", "1.0"},
                    {"name", "Alpha"},
                    {"status", "released"},
                    {"docLink", "https://device.local/doc/a"}};

const EntriesCase entries_cases[] = {
    {"no dictionaries", {}},
    {"one empty dictionary", {{}}},
    {"the five keys", {five}},
    {"the five keys in another order",
     {{{"docLink", "d"}, {"status", "s"}, {"name", "n"}, {"version", "v"}, {"id", "i"}}}},
    {"a foreign key is dropped", {{{"name", "N"}, {"id", "x"}, {"color", "red"}}}},
    {"a repeated key keeps its place and takes the last value",
     {{{"id", "first"}, {"name", "N"}, {"id", "second"}, {"name", "M"}, {"id", "third"}}}},
    {"keys differing in case or by a prefix are dropped",
     {{{"ID", "x"}, {"DocLink", "y"}, {"nam", "z"}, {"names", "z"}, {"", "e"}, {"status", "ok"}}}},
    {"several dictionaries, empty and foreign ones included",
     {five, {}, {{"colour", "x"}}, {{"id", "z"}}, five}},
    {"values that need escapes", {{{"name", "quote \" back \\ line\nend \u00fcber"}}}},
};

TEST(ApiListText, EntriesAreWhatJanssonObjectsWouldBe)
{
    for (const EntriesCase &c : entries_cases) {
        SCOPED_TRACE(c.name);
        ApiListText list;
        JsonPtr expected(json_array());
        for (const Pairs &dictionary : c.dictionaries) {
            // Starts with no key set, so a dictionary that is empty or has only foreign keys still
            // gives an entry, written as {}.
            ApiEntry entry{};
            JsonPtr object(json_object());
            for (const auto &[key, value] : dictionary) {
                // For id given as first, second and third, the entry keeps id in its first place
                // with the value third. Setting an existing key of a Jansson object does the same,
                // so the two agree without special handling.
                set_entry_key(&entry, key.c_str(), value.c_str());
                // Only whole, case-sensitive matches reach the expected object, so "ID", "nam" and
                // "names" are left out of it.
                for (const char *known : entry_keys)
                    if (key == known)
                        (void)json_object_set_new(object.get(), known, json_string(value.c_str()));
            }
            append_entry(&list, entry);
            (void)json_array_append_new(expected.get(), object.release());
        }
        EXPECT_FALSE(list.failed);
        // append_entry writes the separators between entries but not the brackets around them, so
        // they are added here.
        EXPECT_EQ("[" + text_of(list) + "]", dumps(expected.get()));
    }
}

// The empty line at its end separates the header from the body.
const std::string header = "Content-Type: application/json;charset=utf8\n\n";

// The whole reply as one Jansson value, as json_dumps writes it.
JsonPtr api_list_reply(json_t *list, const char *context)
{
    // The o in the format takes over the caller's reference to list, which is why the caller
    // passes entries.release().
    JsonPtr reply(json_pack("{ s:s, s:s, s { s:o } }", "method", "getApiList", "apiVersion", "1.1",
                            "data", "apiList", list));
    // For a context that is not UTF-8 json_string returns null, and json_object_set_new then adds
    // nothing. That is how the member goes missing from the expected text as well.
    if (context)
        (void)json_object_set_new(reply.get(), "context", json_string(context));
    return reply;
}

// The members send_api_list_reply writes before the list and after it.
JsonPtr reply_head()
{
    return JsonPtr(json_pack("{ s:s, s:s }", "method", "getApiList", "apiVersion", "1.1"));
}
// With a null context the tail is an empty object, which still counts as a tail; only a null
// pointer brings the fallback text.
JsonPtr reply_tail(const char *context)
{
    JsonPtr tail(json_pack("{}"));
    add_context(tail.get(), context);
    return tail;
}

struct ReplyCase {
    const char *name;
    const char *context; // null: none
    size_t entries;
};

const ReplyCase reply_cases[] = {
    {"no context, empty list", nullptr, 0},
    {"empty context, one entry", "", 1},
    // The text the list goes into, in the context too: only the reply's own member takes it.
    {"a context holding the empty list's member", "\"apiList\": [] and [] ]", 3},
    {"many entries", "bench", 500},
    // Not UTF-8: no JSON string, and the member is left out.
    {"a context cut inside a character", "caf\xc3", 2},
};

TEST(ApiListReply, IsTheReplyJsonDumpsWritesWithTheEntriesInside)
{
    for (const ReplyCase &c : reply_cases) {
        SCOPED_TRACE(c.name);
        ApiListText list;
        JsonPtr entries(json_array());
        for (size_t i = 0; i < c.entries; i++) {
            std::string id = "api-" + std::to_string(i);
            ApiEntry entry{};
            // id lives for this round of the loop only, and the entry is appended within the same
            // round, so nothing here depends on set_entry_key keeping a copy.
            set_entry_key(&entry, "id", id.c_str());
            set_entry_key(&entry, "name", "a \"name\"");
            append_entry(&list, entry);
            (void)json_array_append_new(
                entries.get(), json_pack("{s:s, s:s}", "id", id.c_str(), "name", "a \"name\""));
        }
        JsonPtr whole = api_list_reply(entries.release(), c.context);
        // json_dumps ends without a newline, so the one that closes the reply is added here.
        std::string expected = header + dumps(whole.get()) + "\n";

        // Starts at -1 so that the 0 checked below must come from the call.
        int result = -1;
        std::string out = capture_stdout(
            [&] { return send_api_list_reply(reply_head(), list, reply_tail(c.context)); },
            &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, expected);
    }
}

TEST(ApiListReply, WithoutAReplyOrWhenTheListRanOutOfMemoryTheFallbackText)
{
    const std::string fallback = "{\n"
                                 "  apiVersion: \"1.1\",\n"
                                 "  error: {\n"
                                 "    code: INTERNAL_ERROR,\n"
                                 "    message: \"Fatal Internal Error: Failed to generate "
                                 "specific error message \"\n"
                                 "  }\n"
                                 "}\n";
    ApiListText fine;
    ApiListText failed;
    // Set by hand in place of a real allocation failure. The list is otherwise the same as fine,
    // so the flag alone must bring the fallback.
    failed.failed = true;
    struct {
        const char *name;
        bool head;
        bool tail;
        // A reference, so both lists must outlive the table.
        const ApiListText &list;
    } cases[] = {{"no members before the list", false, true, fine},
                 {"no members after it", true, false, fine},
                 {"the list ran out of memory", true, true, failed}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int result = -1;
        std::string out = capture_stdout(
            [&] {
                return send_api_list_reply(c.head ? reply_head() : nullptr, c.list,
                                           c.tail ? reply_tail("x") : nullptr);
            },
            &result);
        // The fallback counts as an answer: the result is 0 and the usual header still comes
        // first.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, header + fallback);
    }
}

} // namespace
