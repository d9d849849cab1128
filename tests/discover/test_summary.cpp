// The fleet as a whole: the counts of --summary and what its lines show.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "summary.h"

namespace
{

// Builds small fleets by hand, has them counted, and compares the formatted lines as one text, so
// that order and wording are checked along with the numbers. One helper makes a device that
// answered with the given APIs, the other a device whose question failed for a given cause. A
// device left as constructed has no answer at all and stands for one that was not asked.
Device listing(const char *name, std::vector<ApiEntry> apis)
{
    auto answer = std::make_shared<Answer>();
    answer->answered = true;
    answer->apis = std::move(apis);
    Device device;
    device.name = name;
    device.answer = std::move(answer);
    return device;
}

// Leaves the answered flag as constructed and sets only the cause; the cause is what the summary
// groups such devices by.
Device refusing(const char *name, const char *cause)
{
    auto answer = std::make_shared<Answer>();
    answer->cause = cause;
    Device device;
    device.name = name;
    device.answer = std::move(answer);
    return device;
}

TEST(DiscoverSummary, CountsDevicesPerApiVersionAndStatus)
{
    std::vector<Device> devices;
    // The repeated entry counts once for this device, so with the next one light-control 1.4 comes
    // to 2 devices, not 3. The next device's door 1.9 has two statuses and so adds to two lines.
    devices.push_back(listing("a", {{"light-control", "1.4", "L", "deprecated", ""},
                                    {"light-control", "1.4", "L", "deprecated", ""},
                                    {"door", "1.10", "D", "released", ""}}));
    devices.push_back(listing("b", {{"light-control", "1.4", "L", "deprecated", ""},
                                    {"door", "1.9", "D", "released", ""},
                                    {"door", "1.9", "D", "beta", ""}}));
    // By number 1.10 follows 1.9, and 10.0 follows both. The version of twenty nines is above
    // 2^64, about 1.8 times 10^19, so it is ordered by bytes and precedes x because "9" is the
    // smaller byte.
    devices.push_back(listing("c", {{"light-control", "2.0", "L", "released", ""},
                                    {"door", "x", "D", "", ""},
                                    {"door", "10.0", "D", "", ""},
                                    {"door", "99999999999999999999.0", "D", "", ""},
                                    {"\x1b[2J", "1.0", "", "\xe2\x80\xaereleased", ""}}));
    // An empty list is still an answer: this device counts among the 4 but adds no line.
    devices.push_back(listing("d", {}));
    devices.push_back(refusing("e", "timeout"));
    devices.push_back(refusing("f", "garbage"));
    devices.push_back(refusing("g", "timeout"));
    // Without an answer object it must be reported as "not asked", not skipped or dereferenced.
    devices.push_back(Device{});
    FleetSummary summary = summarize(devices);
    EXPECT_EQ(summary.devices, 8U);
    EXPECT_EQ(summary.answered, 4U);
    // A device counts once per id, version and status; versions of the shape digits.digits by
    // their numbers, then the others (past 64 bits too) by their bytes; device texts escaped.
    EXPECT_EQ(format_summary(summary), "8 devices, 4 answered\n"
                                       "\\x1b[2J 1.0, \\u202ereleased: 1 device\n"
                                       "door 1.9, beta: 1 device\n"
                                       "door 1.9, released: 1 device\n"
                                       "door 1.10, released: 1 device\n"
                                       "door 10.0, -: 1 device\n"
                                       "door 99999999999999999999.0, -: 1 device\n"
                                       "door x, -: 1 device\n"
                                       "light-control 1.4, deprecated: 2 devices\n"
                                       "light-control 2.0, released: 1 device\n"
                                       "not answered, garbage: 1 device\n"
                                       "not answered, not asked: 1 device\n"
                                       "not answered, timeout: 2 devices\n");
}

TEST(DiscoverSummary, NoDevices)
{
    // The headline is written even when there is nothing to count.
    EXPECT_EQ(format_summary(summarize({})), "0 devices, 0 answered\n");
}

} // namespace
