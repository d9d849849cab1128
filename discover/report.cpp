// The two outputs: a table for people, one row per API (a device without APIs, or that did not
// answer, has one row saying so), and one JSON object per device per line for programs.
#include <algorithm>

#include "discover.h"

namespace
{

struct Row {
    std::string device, address, id, version, status;
};

std::string first_address(const Device &device)
{
    return device.addresses.empty() ? std::string("-") : device.addresses.front();
}

std::vector<Row> rows_of(const Device &device)
{
    std::vector<Row> rows;
    std::string address = first_address(device);
    if (!device.answered) {
        rows.push_back({device.name, address, "-", "-", device.cause + ": " + device.message});
        return rows;
    }
    size_t i;
    json_t *entry;
    json_array_foreach(device.api_list.get(), i, entry)
    {
        rows.push_back({device.name, address, entry_field(entry, "id"),
                        entry_field(entry, "version"), entry_field(entry, "status")});
    }
    if (rows.empty())
        rows.push_back({device.name, address, "-", "-", "no API matches"});
    return rows;
}

void pad(std::string &out, const std::string &text, size_t width)
{
    out += text;
    out.append(width - text.size() + 2, ' ');
}

} // namespace

std::string entry_field(const json_t *entry, const char *key)
{
    const char *text = json_string_value(json_object_get(entry, key));
    return text && *text ? text : "-";
}

std::string format_table(const std::vector<Device> &devices)
{
    std::vector<Row> rows = {{"DEVICE", "ADDRESS", "API ID", "VERSION", "STATUS"}};
    for (const Device &device : devices) {
        std::vector<Row> more = rows_of(device);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    size_t w[4] = {0, 0, 0, 0};
    for (const Row &r : rows) {
        w[0] = std::max(w[0], r.device.size());
        w[1] = std::max(w[1], r.address.size());
        w[2] = std::max(w[2], r.id.size());
        w[3] = std::max(w[3], r.version.size());
    }
    std::string out;
    for (const Row &r : rows) {
        pad(out, r.device, w[0]);
        pad(out, r.address, w[1]);
        pad(out, r.id, w[2]);
        pad(out, r.version, w[3]);
        out += r.status + "\n";
    }
    return out;
}

namespace
{

JsonPtr device_object(const Device &device)
{
    JsonPtr addresses(json_array());
    for (const std::string &a : device.addresses)
        (void)json_array_append_new(addresses.get(), json_string(a.c_str()));
    JsonPtr object(json_pack("{sssOsiss}", "name", device.name.c_str(), "addresses",
                             addresses.get(), "port", device.port, "path", device.path.c_str()));
    if (!object)
        return object;
    if (!device.host.empty())
        (void)json_object_set_new(object.get(), "host", json_string(device.host.c_str()));
    if (device.answered) {
        (void)json_object_set(object.get(), "versions", device.versions.get());
        (void)json_object_set(object.get(), "apiList", device.api_list.get());
        return object;
    }
    JsonPtr error(
        json_pack("{ssss}", "cause", device.cause.c_str(), "message", device.message.c_str()));
    if (device.http_status != 0 && device.cause == "http-status")
        (void)json_object_set_new(error.get(), "httpStatus", json_integer(device.http_status));
    if (device.error_reply)
        (void)json_object_set(error.get(), "reply", device.error_reply.get());
    (void)json_object_set_new(object.get(), "error", error.release());
    return object;
}

} // namespace

std::string format_json_lines(const std::vector<Device> &devices)
{
    std::string out;
    for (const Device &device : devices) {
        JsonPtr object = device_object(device);
        CStr text(object ? json_dumps(object.get(),
                                      JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENSURE_ASCII)
                         : nullptr);
        if (text)
            out += std::string(text.get()) + "\n";
    }
    return out;
}
