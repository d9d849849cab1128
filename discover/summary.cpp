// Counting the fleet's APIs and failures; see summary.h.
#include "summary.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

#include "terminal_text.h"

namespace
{

// A version of the shape digits.digits, as numbers; others (and those past 64 bits) sort
// after them, by their bytes.
bool numeric_version(std::string_view v, unsigned long long &major, unsigned long long &minor)
{
    // Digits alone (no sign for an unsigned type), within its range.
    auto number = [](std::string_view s, unsigned long long &out) {
        // from_chars stops at the first character that is no digit, so end must be the end of the
        // text: in "1.2.3" the part after the first dot is "2.3", which stops early, and the
        // version is not numeric.
        auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
        return !s.empty() && error == std::errc() && end == s.data() + s.size();
    };
    size_t dot = v.find('.');
    return dot != std::string_view::npos && number(v.substr(0, dot), major) &&
           number(v.substr(dot + 1), minor);
}

// Compares by number where it can, so 1.9 comes before 1.10, which comparing bytes would reverse.
bool version_less(const std::string &a, const std::string &b)
{
    unsigned long long a1 = 0, a2 = 0, b1 = 0, b2 = 0;
    bool na = numeric_version(a, a1, a2);
    bool nb = numeric_version(b, b1, b2);
    // Just one is numeric, and that one comes first; an empty version, shown as "-", thus sorts
    // after the numbered ones.
    if (na != nb)
        return na;
    if (na && (a1 != b1 || a2 != b2))
        return std::tie(a1, a2) < std::tie(b1, b2);
    // Also reached by equal numbers spelled differently, such as 1.2 and 1.02, so that different
    // texts never compare as equal.
    return a < b;
}

// Orders by id, then version, then status, the last by its bytes.
bool line_less(const SummaryLine &a, const SummaryLine &b)
{
    if (a.id != b.id)
        return a.id < b.id;
    if (a.version != b.version)
        return version_less(a.version, b.version);
    return a.status < b.status;
}

std::string device_count(size_t n)
{
    return std::to_string(n) + (n == 1 ? " device" : " devices");
}

} // namespace

std::string summary_heading(const FleetSummary &summary)
{
    return device_count(summary.devices) + ", " + std::to_string(summary.answered) + " answered";
}

// Counts devices, not entries: each line says how many devices list that id, version and status.
// Each device adds either to answered or to one cause, so these sum to the number of devices.
FleetSummary summarize(const std::vector<Device> &devices)
{
    using Key = std::tuple<std::string, std::string, std::string>;
    auto shown = [](const std::string &text) { return text.empty() ? std::string("-") : text; };
    std::map<Key, size_t> apis;
    std::map<std::string, size_t> causes;
    FleetSummary summary;
    summary.devices = devices.size();
    for (const Device &device : devices) {
        const Answer *answer = device.answer.get();
        if (!answer || !answer->answered) {
            // Grouped by cause alone; the messages are not kept.
            causes[answer ? answer->cause : "not asked"]++;
            continue;
        }
        summary.answered++;
        // A set for each device, so an API it lists twice with the same status counts once; with
        // two statuses it counts in both lines.
        std::set<Key> listed;
        for (const ApiEntry &e : answer->apis)
            listed.insert({shown(e.id), shown(e.version), shown(e.status)});
        for (const Key &key : listed)
            apis[key]++;
    }
    for (const auto &[key, n] : apis)
        summary.apis.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), n});
    // The map's order compares versions as plain text, so the lines are sorted again by number.
    // The causes below keep their map's order.
    std::sort(summary.apis.begin(), summary.apis.end(), line_less);
    for (const auto &[cause, n] : causes)
        summary.causes.push_back({cause, n});
    return summary;
}

// The heading, then a line for each API and one for each cause, each ended by a newline; without
// devices only the heading is left.
std::string format_summary(const FleetSummary &summary)
{
    std::string out = summary_heading(summary) + "\n";
    for (const SummaryLine &line : summary.apis)
        out += terminal_text(line.id) + " " + terminal_text(line.version) + ", " +
               terminal_text(line.status) + ": " + device_count(line.devices) + "\n";
    for (const SummaryCause &cause : summary.causes)
        out += "not answered, " + cause.cause + ": " + device_count(cause.devices) + "\n";
    return out;
}
