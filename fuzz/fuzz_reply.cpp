// Bytes as a device's reply to tessarin-discover: the first byte chooses the method asked and
// the size of the pieces the body arrives in, the rest is the body. Read whole and read in
// pieces, the reply is taken for the same thing; one taken has every entry within the
// registry's bounds and its texts UTF-8; and whatever it held, the table's rows have no
// control character and the device's JSON line is one line of JSON.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "discover.h"
#include "fuzz_support.h"
#include "terminal_text.h"

namespace
{

bool is_utf8(const std::string &text)
{
    for (size_t at = 0; at < text.size();) {
        if (next_code_point(text, at) < 0)
            return false;
    }
    return true;
}

void check_entries(const Answer &a)
{
    for (const ApiEntry &e : a.apis) {
        if (e.id.size() > max_id_bytes || e.version.size() > max_version_bytes ||
            e.name.size() > max_text_bytes || e.status.size() > max_text_bytes ||
            e.doc_link.size() > max_text_bytes)
            fuzz_fail("an entry past the registry's bounds was taken", e.id);
        for (const std::string *text : {&e.id, &e.version, &e.name, &e.status, &e.doc_link}) {
            if (!is_utf8(*text))
                fuzz_fail("a text that is not UTF-8 was taken", *text);
        }
    }
}

// No character a terminal acts on, and one line per row.
void check_table(const std::string &table, size_t rows)
{
    size_t lines = 0;
    for (size_t at = 0; at < table.size();) {
        long point = next_code_point(table, at);
        if (point == '\n')
            lines++;
        else if (point < 0x20 || (point >= 0x7f && point < 0xa0))
            fuzz_fail("a control character reached the table", table);
    }
    if (lines != rows + 1)
        fuzz_fail("the table's rows are not one line each", table);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool api_list = (data[0] & 1) != 0;
    const size_t piece = (data[0] >> 1) + 1u;
    std::string_view body(reinterpret_cast<const char *>(data) + 1, size - 1);

    ReplyReader whole = reply_reader(api_list);
    (void)read_reply(whole, body);
    Answer a = take_reply(whole, 200, "application/json");
    ReplyReader pieces = reply_reader(api_list);
    for (size_t at = 0; at < body.size() && read_reply(pieces, body.substr(at, piece)); at += piece)
        ;
    Answer b = take_reply(pieces, 200, "application/json");
    if (a.answered != b.answered || a.cause != b.cause || a.apis != b.apis ||
        a.versions != b.versions)
        fuzz_fail("read in pieces, the reply was taken for something else",
                  a.cause + ": " + a.message + "\n" + b.cause + ": " + b.message);
    if (a.answered)
        check_entries(a);

    // The body's first bytes stand for what a device may announce as its name and path.
    std::vector<Device> devices(1);
    devices[0].name = std::string(body.substr(0, 40));
    devices[0].path = std::string(body.substr(body.size() / 2, 40));
    devices[0].addresses = {"10.0.0.1"};
    devices[0].answer = std::make_shared<Answer>(std::move(a));
    check_table(format_table(devices), rows_of(devices[0]).size());
    std::string line = format_json_lines(devices);
    JsonPtr parsed(json_loadb(line.data(), line.size(), JSON_ALLOW_NUL, nullptr));
    if (line.find('\n') != line.size() - 1 || !json_is_object(parsed.get()))
        fuzz_fail("the device's JSON line is not one line of JSON", line);
    return 0;
}
