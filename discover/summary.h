// The fleet at a glance: per API id, version and status, how many devices offer it, and per
// cause how many did not answer. The terminal's --summary and the HTML page both show it.
#pragma once

#include <string>
#include <vector>

#include "discover.h"

struct SummaryLine {
    std::string id, version, status; // as the devices sent them; "-" when missing or empty
    size_t devices = 0;
};

struct SummaryCause {
    std::string cause;
    size_t devices = 0;
};

struct FleetSummary {
    size_t devices = 0;
    size_t answered = 0;
    std::vector<SummaryLine> apis;    // by id, then version (1.9 before 1.10), then status
    std::vector<SummaryCause> causes; // by cause
};

// A device counts once for each id, version and status it lists, however often it lists it.
FleetSummary summarize(const std::vector<Device> &devices);

// The summary's first line, without its newline: "40 devices, 39 answered".
std::string summary_heading(const FleetSummary &summary);

// The summary for the terminal, every device text escaped: a line with the counts, then one
// line an API ("light-control 1.4, deprecated: 37 devices"), then one a cause.
std::string format_summary(const FleetSummary &summary);
