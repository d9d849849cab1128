// What a person sees of the devices' texts and of the fleet as a whole: the visible escaping
// every output shares, and the counts of --summary.
#include <gtest/gtest.h>

#include <vector>

#include "escape.h"
#include "summary.h"

namespace
{

TEST(DiscoverEscape, DeviceTextShownVisibly)
{
    const std::pair<const char *, const char *> cases[] = {
        {"Tessarin on dev0", "Tessarin on dev0"},
        {"", ""},
        {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x92\xa1", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x92\xa1"},
        // Screen cleared, clipboard written, row overwritten, a line added.
        {"\x1b[2J\x1b]52;c;aGFja2Vk\x07\rfine\nnext",
         "\\x1b[2J\\x1b]52;c;aGFja2Vk\\x07\\x0dfine\\x0anext"},
        {"\t\x7f\x01", "\\x09\\x7f\\x01"},
        {"\xc2\x9b"
         "2J \xc2\x85",
         "\\u009b2J \\u0085"},
        {"abc\xe2\x80\xae"
         "fed \xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f",
         "abc\\u202efed \\u2066x\\u2069 \\u200f"},
        {"\xff", "\\xff"},
        {"\x9b", "\\x9b"},
        {"cut \xe2\x80", "cut \\xe2\\x80"},
        {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xf4\\x90\\x80\\x80"},
        {"lead then ASCII \xc3("
         "x",
         "lead then ASCII \\xc3(x"},
        {"a\\x1b", "a\\\\x1b"},
    };
    for (const auto &[text, shown] : cases)
        EXPECT_EQ(escape_text(text), shown) << shown;
    EXPECT_EQ(escape_text(std::string_view("nul\0here", 8)), "nul\\x00here");
}

Device answering(const char *name, const char *api_list)
{
    Device device;
    device.name = name;
    device.answered = true;
    device.api_list.reset(json_loads(api_list, 0, nullptr));
    return device;
}

Device failing(const char *name, const char *cause)
{
    Device device;
    device.name = name;
    device.cause = cause;
    device.message = "m";
    return device;
}

TEST(DiscoverSummary, CountsDevicesPerApiVersionAndStatus)
{
    std::vector<Device> devices;
    devices.push_back(
        answering("a", R"([{"id":"light-control","version":"1.4","status":"deprecated"},
        {"id":"light-control","version":"1.4","status":"deprecated"},
        {"id":"door","version":"1.10","status":"released"}])"));
    devices.push_back(
        answering("b", R"([{"id":"light-control","version":"1.4","status":"deprecated"},
        {"id":"door","version":"1.9","status":"released"},
        {"id":"door","version":"1.9","status":"beta"}])"));
    devices.push_back(answering("c", R"([{"id":"light-control","version":"2.0","status":"released"},
        {"id":"door","version":"x","status":""},
        {"id":"door","version":"10.0"},
        {"id":"\u001b[2J","version":"1.0","status":"\u202ereleased"}])"));
    devices.push_back(answering("d", "[]"));
    devices.push_back(failing("e", "timeout"));
    devices.push_back(failing("f", "garbage"));
    devices.push_back(failing("g", "timeout"));
    FleetSummary summary = summarize(devices);
    EXPECT_EQ(summary.devices, 7U);
    EXPECT_EQ(summary.answered, 4U);
    // Versions of the shape digits.digits by their numbers, then the others by their bytes.
    EXPECT_EQ(format_summary(summary), "7 devices, 4 answered\n"
                                       "\\x1b[2J 1.0, \\u202ereleased: 1 device\n"
                                       "door 1.9, beta: 1 device\n"
                                       "door 1.9, released: 1 device\n"
                                       "door 1.10, released: 1 device\n"
                                       "door 10.0, -: 1 device\n"
                                       "door x, -: 1 device\n"
                                       "light-control 1.4, deprecated: 2 devices\n"
                                       "light-control 2.0, released: 1 device\n"
                                       "not answered, garbage: 1 device\n"
                                       "not answered, timeout: 2 devices\n");
}

TEST(DiscoverSummary, NoDevices)
{
    EXPECT_EQ(format_summary(summarize({})), "0 devices, 0 answered\n");
}

} // namespace
