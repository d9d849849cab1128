// The command line of tessarin-discover.
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <getopt.h>
#include <strings.h>

#include "discover.h"

namespace
{

// Seconds, more than 0 (or also 0 with may_be_zero) and at most an hour.
bool parse_seconds(const char *text, double &out, bool may_be_zero = false)
{
    char *end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    // end == text catches text without a number and *end trailing characters, so "5s" is refused.
    // isfinite is needed for "nan", which strtod accepts and for which each of the comparisons
    // after it is false. out is written only on success.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value < 0 ||
        (value == 0 && !may_be_zero) || value > 3600)
        return false;
    out = value;
    return true;
}

// Sent inside the JSON request, so UTF-8 text.
bool is_utf8(const char *text)
{
    // json_string returns null for text that is not valid UTF-8. JsonPtr releases the value made
    // just for this test.
    return JsonPtr(json_string(text)) != nullptr;
}

bool parse_int(const char *text, long low, long high, int &out)
{
    char *end = nullptr;
    // strtol reports overflow only through errno and leaves it alone on success, so an older error
    // must be cleared first.
    errno = 0;
    long value = strtol(text, &end, 10);
    // The range is checked while value is still a long. The cast below is lossless as long as low
    // and high themselves fit an int.
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        return false;
    out = static_cast<int>(value);
    return true;
}

// ADDRESS[#PORT], ADDRESS an IPv4 or IPv6 literal.
bool is_dns_server(const std::string &text)
{
    size_t hash = text.find('#');
    // Without a '#' hash is npos and substr takes the whole text as the address.
    std::string address = text.substr(0, hash);
    // 16 bytes hold an IPv6 address, the larger of the two; the result is used only to see whether
    // the text parses.
    unsigned char bytes[16];
    if (inet_pton(AF_INET, address.c_str(), bytes) != 1 &&
        inet_pton(AF_INET6, address.c_str(), bytes) != 1)
        return false;
    int port = 0;
    // The port is checked and then dropped, since the caller keeps the whole text. A '#' with
    // nothing after it fails, because parse_int refuses empty text.
    return hash == std::string::npos || parse_int(text.c_str() + hash + 1, 1, 65535, port);
}

// A domain as given, without its final dot; false for an empty one. ASCII case is kept: it
// is only shown, and DNS compares without it.
bool add_domain(std::vector<std::string> &domains, std::string domain)
{
    // A dot right after a backslash is kept, as \. stands for a dot inside a label. A lone "."
    // becomes empty here and is refused below.
    if (!domain.empty() && domain.back() == '.' &&
        (domain.size() < 2 || domain[domain.size() - 2] != '\\'))
        domain.pop_back();
    if (domain.empty() || domain.find("..") != std::string::npos || domain.front() == '.')
        return false;
    // Compared after the final dot is gone, so "Site.test." and "site.test" count as one domain
    // and the first spelling is kept.
    for (const std::string &d : domains) {
        if (strcasecmp(d.c_str(), domain.c_str()) == 0)
            return true; // given twice: browsed once
    }
    domains.push_back(std::move(domain));
    return true;
}

// The values start above those of a char, so none can equal the '?' that getopt_long returns for
// an unknown option or a missing value.
enum : int {
    opt_browse_time = 256,
    opt_grace,
    opt_timeout,
    opt_deadline,
    opt_in_flight,
    opt_api_id,
    opt_api_version,
    opt_json,
    opt_summary,
    opt_html,
    opt_host,
    opt_port,
    opt_path,
    opt_domain,
    opt_dns_server,
    opt_watch,
    opt_interval,
    opt_help,
    opt_version,
};

// The last member of a row selects the case in the switch, and the row's name is used in the "bad
// value" message, so the order of rows is free. The row of nulls ends the table for getopt_long
// and must stay last.
const option long_options[] = {
    {"browse-time", required_argument, nullptr, opt_browse_time},
    {"grace", required_argument, nullptr, opt_grace},
    {"timeout", required_argument, nullptr, opt_timeout},
    {"deadline", required_argument, nullptr, opt_deadline},
    {"in-flight", required_argument, nullptr, opt_in_flight},
    {"api-id", required_argument, nullptr, opt_api_id},
    {"api-version", required_argument, nullptr, opt_api_version},
    {"json", no_argument, nullptr, opt_json},
    {"summary", no_argument, nullptr, opt_summary},
    {"html", required_argument, nullptr, opt_html},
    {"host", required_argument, nullptr, opt_host},
    {"port", required_argument, nullptr, opt_port},
    {"path", required_argument, nullptr, opt_path},
    {"domain", required_argument, nullptr, opt_domain},
    {"dns-server", required_argument, nullptr, opt_dns_server},
    {"watch", no_argument, nullptr, opt_watch},
    {"interval", required_argument, nullptr, opt_interval},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

} // namespace

// Reads each option into options as it comes, then checks the combinations once the whole line is
// known, so the order of options does not matter to them. The first problem ends parsing with a
// message; options may by then hold part of the line, including the refused text, and should be
// used only after ParseResult::run.
ParseResult parse_discover_options(int argc, char **argv, DiscoverOptions &options,
                                   std::string &message)
{
    // Remembers that either option was given, since port and path alone cannot tell a default from
    // the same value typed by the user.
    bool port_or_path = false;
    bool help = false;
    bool version = false;
    optind = 0; // a fresh scan, also when called again (the tests)
    // Stops getopt_long from printing its own errors; the caller prints message instead.
    opterr = 0;
    int c;
    int index = 0;
    while ((c = getopt_long(argc, argv, "", long_options, &index)) != -1) {
        const char *arg = optarg;
        bool ok = true;
        switch (c) {
        case opt_browse_time:
            ok = parse_seconds(arg, options.browse_seconds);
            break;
        case opt_grace:
            // Zero is allowed for the grace time alone; the other times must be above it.
            ok = parse_seconds(arg, options.grace_seconds, true);
            break;
        case opt_timeout:
            ok = parse_seconds(arg, options.timeout_seconds);
            break;
        case opt_deadline:
            ok = parse_seconds(arg, options.deadline_seconds);
            break;
        case opt_in_flight:
            ok = parse_int(arg, 1, 1024, options.in_flight);
            break;
        case opt_api_id:
            options.api_id = arg;
            // An empty id pattern is refused, while an empty version below passes, as it is valid
            // UTF-8.
            ok = !options.api_id.empty() && is_utf8(arg);
            break;
        case opt_api_version:
            options.api_version = arg;
            ok = is_utf8(arg);
            break;
        case opt_json:
            options.json = true;
            break;
        case opt_summary:
            options.summary = true;
            break;
        case opt_html:
            options.html_path = arg;
            ok = !options.html_path.empty();
            break;
        case opt_host:
            options.host = arg;
            ok = !options.host.empty();
            break;
        case opt_port:
            ok = parse_int(arg, 1, 65535, options.port);
            port_or_path = true;
            break;
        case opt_path:
            options.path = arg;
            ok = !options.path.empty() && options.path[0] == '/';
            port_or_path = true;
            break;
        case opt_domain:
            ok = add_domain(options.domains, arg);
            break;
        case opt_dns_server:
            options.dns_server = arg;
            ok = is_dns_server(options.dns_server);
            break;
        case opt_watch:
            options.watch = true;
            break;
        case opt_interval:
            ok = parse_seconds(arg, options.interval_seconds);
            break;
        case opt_help:
            help = true;
            break;
        case opt_version:
            version = true;
            break;
        default:
            message = "unknown option or missing value: " + std::string(argv[optind - 1]);
            return ParseResult::usage;
        }
        if (!ok) {
            // index is the table row getopt_long matched, so the full name is shown even if the
            // user shortened the option. arg is not null here, because ok can only turn false for
            // options that require a value.
            message = "bad value for --" + std::string(long_options[index].name) + ": " + arg;
            return ParseResult::usage;
        }
    }
    // Looked at only after the loop, so a bad option anywhere on the line wins over --help, and
    // --help wins over --version. The combination checks below are skipped for both.
    if (help)
        return ParseResult::help;
    if (version)
        return ParseResult::version;
    // getopt_long moves plain arguments behind the options, so one left anywhere on the line is
    // found here.
    if (optind < argc) {
        message = "unexpected argument: " + std::string(argv[optind]);
        return ParseResult::usage;
    }
    if (options.summary && options.json) {
        message = "--summary and --json exclude each other";
        return ParseResult::usage;
    }
    if (port_or_path && options.host.empty()) {
        // Browsing learns port and path from each announcement.
        message = "--port and --path go with --host";
        return ParseResult::usage;
    }
    // Tests the domains the user gave, so it has to run before the default one is added below;
    // otherwise --host would be refused each time.
    if (!options.host.empty() && (options.watch || !options.domains.empty())) {
        message = "--host asks one device without browsing: not with --domain or --watch";
        return ParseResult::usage;
    }
    if (options.watch && (options.summary || !options.html_path.empty())) {
        message = "--watch prints events: not with --summary or --html";
        return ParseResult::usage;
    }
    // The link's own domain is browsed only when no --domain was given; naming another domain
    // replaces it, and local must then be given as well to keep it.
    if (options.domains.empty())
        options.domains.push_back(discover_link_domain);
    return ParseResult::run;
}
