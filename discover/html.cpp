// The HTML page; see html.h. Its structure is fixed here: only text from the devices varies,
// and that always goes through html_text.
#include "html.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "terminal_text.h"

namespace
{

// Builds the fleet page out of string pieces and writes it to a stream or a named file. write_html
// opens the file and calls write_page, which puts out this fixed head, the summary tables, and
// then one section per device in the order given. The helpers return finished markup, except
// where_of and or_dash, which return plain text that their callers still have to escape. html_text
// is the single place where text is made fit for markup, and cell applies it to whatever it is
// given.
const char page_head[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    // Should a device's text ever get through as markup, the browser still runs and fetches
    // nothing of it.
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"referrer\" content=\"no-referrer\">\n"
    "<title>tessarin-discover</title>\n"
    "<style>\n"
    "body { font-family: sans-serif; margin: 1.5em; color: #222; }\n"
    "table { border-collapse: collapse; margin: 0.5em 0 1em; }\n"
    "th, td { border: 1px solid #bbb; padding: 0.2em 0.6em; text-align: left; }\n"
    "th { background: #eee; }\n"
    "td.count { text-align: right; }\n"
    "section.device { border-top: 1px solid #888; margin-top: 1em; }\n"
    "section.device h3 { margin: 0.5em 0 0.2em; font-family: monospace; }\n"
    "p.where { font-family: monospace; margin: 0.2em 0; }\n"
    "p.failure { color: #a00; }\n"
    "td, p.failure { font-family: monospace; white-space: pre-wrap; word-break: break-all; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n";

// text is escaped here, so callers pass it raw; escaping it beforehand would show the references
// themselves. cls goes into the tag as it is and must be a fixed word such as "count".
std::string cell(std::string_view text, const char *cls = nullptr)
{
    std::string open = cls ? std::string("<td class=\"") + cls + "\">" : std::string("<td>");
    return open + html_text(text) + "</td>";
}

std::string summary_tables(const FleetSummary &summary)
{
    std::string out = "<h2>Summary</h2>\n<table class=\"summary\">\n<thead><tr><th>API ID</th>"
                      "<th>Version</th><th>Status</th><th>Devices</th></tr></thead>\n<tbody>\n";
    for (const SummaryLine &line : summary.apis)
        out += "<tr>" + cell(line.id) + cell(line.version) + cell(line.status) +
               cell(std::to_string(line.devices), "count") + "</tr>\n";
    out += "</tbody>\n</table>\n";
    // With no causes the second table is left out altogether, not shown with an empty body.
    if (summary.causes.empty())
        return out;
    out += "<table class=\"causes\">\n<thead><tr><th>Not answered</th><th>Devices</th></tr>"
           "</thead>\n<tbody>\n";
    for (const SummaryCause &cause : summary.causes)
        out +=
            "<tr>" + cell(cause.cause) + cell(std::to_string(cause.devices), "count") + "</tr>\n";
    return out + "</tbody>\n</table>\n";
}

std::string or_dash(const std::string &text)
{
    return text.empty() ? std::string("-") : text;
}

std::string doc_cell(const std::string &link)
{
    // A link of another scheme, such as javascript:, is shown as plain text and never reaches an
    // href. An empty link fails the test too and comes out as a dash.
    if (!is_web_link(link))
        return cell(or_dash(link));
    // One escaped copy serves both the attribute and the visible text. A double quote is printable
    // ASCII and passes is_web_link, so without the escaping it would end the href early.
    std::string shown = html_text(link);
    return "<td><a href=\"" + shown + "\" rel=\"noopener noreferrer nofollow\">" + shown +
           "</a></td>";
}

// Returns plain text such as "A, B port 80, path /x, host h"; device_section escapes it as a
// whole. The host is left out when empty.
std::string where_of(const Device &device)
{
    std::string where;
    for (const std::string &a : device.addresses)
        where += (where.empty() ? "" : ", ") + a;
    if (where.empty())
        where = "no address";
    where += " port " + std::to_string(device.port) + ", path " + device.path;
    if (!device.host.empty())
        where += ", host " + device.host;
    return where;
}

std::string device_section(const Device &device)
{
    std::string out = "<section class=\"device\">\n<h3>" + html_text(device.name) + "</h3>\n" +
                      "<p class=\"where\">" + html_text(where_of(device)) + "</p>\n";
    const Answer *answer = device.answer.get();
    // A null answer means the device was not asked; one that is there but not answered carries the
    // cause and message shown. Each of the three ways out of this function closes the section
    // itself.
    if (!answer || !answer->answered) {
        std::string why = answer ? answer->cause + ": " + answer->message : "not asked";
        return out + "<p class=\"failure\">" + html_text(why) + "</p>\n</section>\n";
    }
    if (answer->apis.empty())
        return out + "<p>no API matches</p>\n</section>\n";
    out += "<table>\n<thead><tr><th>API ID</th><th>Version</th><th>Name</th><th>Status</th>"
           "<th>Documentation</th></tr></thead>\n<tbody>\n";
    for (const ApiEntry &e : answer->apis)
        out += "<tr>" + cell(or_dash(e.id)) + cell(or_dash(e.version)) + cell(or_dash(e.name)) +
               cell(or_dash(e.status)) + doc_cell(e.doc_link) + "</tr>\n";
    return out + "</tbody>\n</table>\n</section>\n";
}

} // namespace

std::string html_text(std::string_view text)
{
    // terminal_text goes first, so that whatever it puts out is quoted for HTML as well.
    std::string shown = terminal_text(text);
    std::string out;
    out.reserve(shown.size());
    // One pass over the bytes, so the ampersand of a reference just written is not escaped again:
    // a<b becomes a&lt;b. Going byte by byte leaves UTF-8 whole, because its multi-byte sequences
    // contain no ASCII bytes.
    for (char c : shown) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool is_web_link(std::string_view link)
{
    auto starts = [&](std::string_view scheme) {
        return link.size() > scheme.size() &&
               strncasecmp(link.data(), scheme.data(), scheme.size()) == 0;
    };
    if (!starts("http://") && !starts("https://"))
        return false;
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the
    // first bound, as positive ones the second.
    return std::all_of(link.begin(), link.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

void write_page(FILE *out, const std::vector<Device> &devices, const FleetSummary &summary)
{
    // A section at a time: the page is never whole in memory, however long the lists.
    (void)fputs(page_head, out);
    std::string head = "<h1>" + summary_heading(summary) + "</h1>\n" + summary_tables(summary) +
                       "<h2>Devices</h2>\n";
    (void)fputs(head.c_str(), out);
    for (const Device &device : devices)
        (void)fputs(device_section(device).c_str(), out);
    (void)fputs("</body>\n</html>\n", out);
}

bool write_html(const std::string &path, const std::vector<Device> &devices,
                const FleetSummary &summary, std::string &message)
{
    // Opening with "w" empties an existing file at once, so a failure later on does not leave the
    // old page in place. The test below checks file before fflush, which would flush all open
    // output streams if given null.
    FilePtr file(fopen(path.c_str(), "w"));
    if (file)
        write_page(file.get(), devices, summary);
    // A failed write leaves the stream's error set, and errno with why.
    if (!file || fflush(file.get()) != 0 || ferror(file.get())) {
        message = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}
