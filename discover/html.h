// The fleet as one self-contained HTML page (--html FILE): the summary, then a table per
// device. Nothing on it is fetched from anywhere, no script runs on it (its own policy says
// so to the browser), and every text a device sent is escaped, as the terminal shows it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "discover.h"
#include "summary.h"

// text for an HTML element or a quoted attribute: visibly escaped as for a terminal
// (terminal_text), then & < > " and ' as character references.
std::string html_text(std::string_view text);

// Whether a docLink becomes a link: an http or https URL of printable ASCII, nothing a
// browser would strip or reinterpret first.
bool is_web_link(std::string_view link);

// Writes the page to out.
void write_page(FILE *out, const std::vector<Device> &devices, const FleetSummary &summary);

// Writes the page to the file at path; false with message when it cannot.
bool write_html(const std::string &path, const std::vector<Device> &devices,
                const FleetSummary &summary, std::string &message);
