// The two outputs: a table for people, one row per API (a device without APIs, or that did not
// answer, has one row saying so), and one JSON object per device per line for programs.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "discover.h"
#include "terminal_text.h"

namespace
{

// Only the first address is shown in the table, while device_object writes them all; a device with
// no address gets "-", so its column is never blank.
std::string first_address(const Device &device)
{
    return device.addresses.empty() ? std::string("-") : device.addresses.front();
}

// Stands in for a text the device left empty, so that a row still has five visible columns.
std::string cell(const std::string &text)
{
    return text.empty() ? std::string("-") : text;
}

// A cell as the terminal gets it, and its width there.
struct Cell {
    std::string text;
    // In terminal columns, as display_width counts them, not in bytes: a multi-byte character
    // would otherwise throw the padding off.
    size_t width;
};

// The width is taken from the text after terminal_text, since that is what is written; measuring
// the raw text could give another number.
Cell shown(const std::string &text)
{
    Cell c{terminal_text(text), 0};
    c.width = display_width(c.text);
    return c;
}

// Fills the column up to width and adds a gap of two spaces: a cell 4 wide in a column of 9 is
// followed by 7. The width must be at least the cell's own, as the subtraction is unsigned and
// would wrap to a huge count; callers ensure this by measuring the same rows first.
void pad(std::string &out, const Cell &cell, size_t width)
{
    out += cell.text;
    out.append(width - cell.width + 2, ' ');
}

} // namespace

// Gives at least one row for each device, whatever became of it. The texts are still raw here;
// cells_of makes them fit for the terminal.
std::vector<Row> rows_of(const Device &device)
{
    std::vector<Row> rows;
    std::string address = first_address(device);
    const Answer *answer = device.answer.get();
    if (!answer || !answer->answered) {
        // The reason takes the status column, as "cause: message"; a device without an answer
        // object was not asked at all.
        std::string why = answer ? answer->cause + ": " + answer->message : "not asked";
        rows.push_back({device.name, address, "-", "-", why});
        return rows;
    }
    for (const ApiEntry &e : answer->apis)
        rows.push_back({device.name, address, cell(e.id), cell(e.version), cell(e.status)});
    // The device answered, but its list holds no entries.
    if (rows.empty())
        rows.push_back({device.name, address, "-", "-", "no API matches"});
    return rows;
}

namespace
{

std::array<Cell, 5> cells_of(const Row &r)
{
    return {shown(r.device), shown(r.address), shown(r.id), shown(r.version), shown(r.status)};
}

const Row heading = {"DEVICE", "ADDRESS", "API ID", "VERSION", "STATUS"};

} // namespace

void write_table(FILE *out, const std::vector<Device> &devices)
{
    // Two passes, one device's rows at a time: the widths, then the rows. The table is never
    // whole in memory, however many rows the devices' lists make.
    size_t w[4] = {0, 0, 0, 0};
    // Widens the first four columns to fit a row. The status is last and is not padded, so its
    // width does not matter.
    auto measure = [&w](const Row &r) {
        auto cells = cells_of(r);
        for (size_t i = 0; i < 4; i++)
            w[i] = std::max(w[i], cells[i].width);
    };
    // The heading counts too, so a column is never narrower than its title, even with no devices.
    measure(heading);
    for (const Device &device : devices) {
        for (const Row &r : rows_of(device))
            measure(r);
    }
    std::string line;
    // Calls rows_of and cells_of afresh in the second pass, so the devices must not change between
    // the passes: pad relies on the widths covering each cell.
    auto write = [&](const Row &r) {
        auto cells = cells_of(r);
        line.clear();
        for (size_t i = 0; i < 4; i++)
            pad(line, cells[i], w[i]);
        line += cells[4].text + "\n";
        (void)fwrite(line.data(), 1, line.size(), out);
    };
    write(heading);
    for (const Device &device : devices) {
        for (const Row &r : rows_of(device))
            write(r);
    }
}

namespace
{

// text as a JSON string: as it is when it is UTF-8, else with each byte that is not as the
// four characters \xHH, so a device's bad name or path= is shown, never a reason to drop it.
json_t *json_text(const std::string &text)
{
    // json_stringn checks for UTF-8 and returns null when the text is not; the usual good text
    // ends here without a copy being built.
    if (json_t *s = json_stringn(text.data(), text.size()))
        return s;
    std::string out;
    for (size_t at = 0; at < text.size();) {
        // next_code_point moves at onward, so the start is kept to copy the whole character, or to
        // find the byte that failed.
        size_t start = at;
        if (next_code_point(text, at) >= 0) {
            out.append(text, start, at - start);
        } else {
            char hex[8];
            // The cast keeps a byte above 7f from being sign-extended: e9 gives the four
            // characters \xe9, not \xffffffe9. With the terminator that is five bytes, within hex.
            snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[start]));
            out += hex;
        }
    }
    // Left: a NUL, which json_stringn refuses too.
    if (json_t *s = json_stringn(out.data(), out.size()))
        return s;
    std::replace(out.begin(), out.end(), '\0', '?');
    return json_stringn(out.data(), out.size());
}

// Keeps the order of the texts. json_array_append_new takes over the reference json_text returns,
// so nothing is released here.
JsonPtr texts_array(const std::vector<std::string> &texts)
{
    JsonPtr array(json_array());
    for (const std::string &t : texts)
        (void)json_array_append_new(array.get(), json_text(t));
    return array;
}

JsonPtr entries_array(const std::vector<ApiEntry> &apis)
{
    JsonPtr array(json_array());
    for (const ApiEntry &e : apis) {
        // Owned by the JsonPtr while it is filled, then released into the array, which takes the
        // reference over.
        JsonPtr entry(json_object());
        (void)json_object_set_new(entry.get(), "id", json_text(e.id));
        (void)json_object_set_new(entry.get(), "version", json_text(e.version));
        (void)json_object_set_new(entry.get(), "name", json_text(e.name));
        (void)json_object_set_new(entry.get(), "status", json_text(e.status));
        (void)json_object_set_new(entry.get(), "docLink", json_text(e.doc_link));
        (void)json_array_append_new(array.get(), entry.release());
    }
    return array;
}

// The error member of a device that did not answer: cause and message are always set, the HTTP
// status and the device's own reply only where they apply.
JsonPtr error_object(const Answer &answer)
{
    JsonPtr error(json_object());
    (void)json_object_set_new(error.get(), "cause", json_text(answer.cause));
    (void)json_object_set_new(error.get(), "message", json_text(answer.message));
    if (answer.http_status != 0 && answer.cause == "http-status")
        (void)json_object_set_new(error.get(), "httpStatus", json_integer(answer.http_status));
    // json_object_set, not the _new form: the answer keeps its own reference to the reply, and the
    // object adds another.
    if (answer.error_reply)
        (void)json_object_set(error.get(), "reply", answer.error_reply.get());
    return error;
}

} // namespace

// One device as JSON; a null event leaves out the event member. Domain, host and token are left
// out when empty, and a device has either versions and apiList or an error, never both.
JsonPtr device_object(const Device &device, const char *event)
{
    JsonPtr object(json_object());
    if (event)
        (void)json_object_set_new(object.get(), "event", json_string(event));
    (void)json_object_set_new(object.get(), "name", json_text(device.name));
    if (!device.domain.empty())
        (void)json_object_set_new(object.get(), "domain", json_text(device.domain));
    (void)json_object_set_new(object.get(), "addresses", texts_array(device.addresses).release());
    (void)json_object_set_new(object.get(), "port", json_integer(device.port));
    (void)json_object_set_new(object.get(), "path", json_text(device.path));
    if (!device.host.empty())
        (void)json_object_set_new(object.get(), "host", json_text(device.host));
    if (!device.token.empty())
        (void)json_object_set_new(object.get(), "token", json_text(device.token));
    // A watch drops a device's answer once it is shown, so going on would report an error for a
    // device that merely left.
    if (event && strcmp(event, "left") == 0)
        return object; // not asked
    const Answer *answer = device.answer.get();
    if (answer && answer->answered) {
        (void)json_object_set_new(object.get(), "versions",
                                  texts_array(answer->versions).release());
        (void)json_object_set_new(object.get(), "apiList", entries_array(answer->apis).release());
    } else {
        // Stands in for the missing answer so that both cases go through error_object; it need
        // only live until that call returns, as the JSON strings are copies.
        Answer none;
        none.cause = "deadline";
        none.message = "not asked before the run's deadline";
        (void)json_object_set_new(object.get(), "error",
                                  error_object(answer ? *answer : none).release());
    }
    return object;
}

void write_json_line(FILE *out, const Device &device, const char *event)
{
    JsonPtr object = device_object(device, event);
    // Written straight from jansson's text: a device's line may be megabytes.
    CStr text(json_dumps(object.get(), JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENSURE_ASCII));
    // The dumped text is a separate allocation, so the tree is freed before writing rather than
    // held alongside it.
    object.reset();
    (void)fputs(text ? text.get() : R"({"error":{"cause":"transport"}})", out);
    (void)fputc('\n', out);
}

void write_json_lines(FILE *out, const std::vector<Device> &devices)
{
    for (const Device &device : devices)
        write_json_line(out, device);
}

namespace
{

// What write_* writes, as a string.
template <typename Write> std::string written(Write write, const std::vector<Device> &devices)
{
    // open_memstream allocates the buffer and stores its address and size through these pointers,
    // so both must outlive the stream. Gives an empty string when the stream cannot be opened.
    char *buffer = nullptr;
    size_t size = 0;
    FilePtr f(open_memstream(&buffer, &size));
    if (!f)
        return {};
    write(f.get(), devices);
    f.reset(); // sets buffer and size
    // Frees the buffer on return, after the string has been copied from it; the size is passed so
    // that the copy does not depend on a terminator.
    CStr owned(buffer);
    return std::string(buffer, size);
}

} // namespace

std::string format_table(const std::vector<Device> &devices)
{
    return written(write_table, devices);
}

std::string format_json_lines(const std::vector<Device> &devices)
{
    return written(write_json_lines, devices);
}

// Rows for one event of a watch, without a heading. Widths are measured over this event's rows
// alone, since later events are not known yet, so columns of different events may not line up.
void write_event_rows(FILE *out, const Device &device, const char *event)
{
    std::vector<Row> rows;
    // The answer is gone by the time a device leaves, and rows_of would say "not asked"; one row
    // with dashes is made instead.
    if (strcmp(event, "left") == 0)
        rows.push_back({device.name, first_address(device), "-", "-", "-"});
    else
        rows = rows_of(device);
    size_t w[4] = {0, 0, 0, 0};
    for (const Row &r : rows) {
        auto cells = cells_of(r);
        for (size_t i = 0; i < 4; i++)
            w[i] = std::max(w[i], cells[i].width);
    }
    std::string line;
    for (const Row &r : rows) {
        auto cells = cells_of(r);
        // The event fills a column of 10: "left" gets 6 spaces. A name longer than 10 would make
        // the unsigned count wrap.
        line = std::string(event) + std::string(10 - strlen(event), ' ');
        for (size_t i = 0; i < 4; i++)
            pad(line, cells[i], w[i]);
        line += cells[4].text + "\n";
        (void)fwrite(line.data(), 1, line.size(), out);
    }
}
