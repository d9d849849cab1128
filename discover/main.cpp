// tessarin-discover: lists the devices on the local network that announce the API-discovery
// endpoint, with the APIs each one offers.
#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "discover.h"
#include "html.h"
#include "summary.h"

#ifndef TESSARIN_VERSION
// Stands in when the build does not define the version.
#define TESSARIN_VERSION "unknown"
#endif

namespace
{

// Runs the tool from command line to exit status. Parsing comes first and may end the run with
// help, the version or a usage error. The device list then comes either from --host, as one
// hand-made entry that is queried directly, or from discover_devices. Unless it was a watch, the
// list is sorted and summarized, printed in one format and, if asked, also written as HTML. Both
// ways of getting devices share one deadline and one Progress, which is ended before results or
// errors are printed.
const char usage_text[] =
    "Usage: tessarin-discover [OPTION]...\n"
    "Finds the devices that announce the API-discovery endpoint (DNS-SD, _tessarin._tcp)\n"
    "and lists the APIs each one offers.\n"
    "\n"
    "  --domain DOMAIN        browse DOMAIN: local for the link (the default), any other\n"
    "                         by asking the DNS server; may be given more than once\n"
    "  --dns-server ADDRESS[#PORT]  the DNS server to ask (default: resolv.conf's first)\n"
    "  --watch                browse on: print each device that appears, changes its\n"
    "                         token or leaves, until SIGINT or SIGTERM\n"
    "  --interval SECONDS     between a watch's looks at a unicast domain (default 10,\n"
    "                         at most the records' smallest TTL)\n"
    "  --browse-time SECONDS  the most time to look for devices (default 3)\n"
    "  --grace SECONDS        how long to wait for late devices once the network has\n"
    "                         answered (default 0.1)\n"
    "  --timeout SECONDS      how long each device may take to answer (default 5)\n"
    "  --deadline SECONDS     how long the whole run may take (default 20)\n"
    "  --in-flight N          devices asked at once (default 16)\n"
    "  --api-id GLOB          only APIs whose id matches (default *)\n"
    "  --api-version VERSION  only APIs of this version\n"
    "  --json                 one JSON object per device per line\n"
    "  --summary              per API id, version and status, how many devices offer it\n"
    "  --html FILE            also write the fleet as one HTML page to FILE\n"
    "  --host HOST            ask this device only, without browsing\n"
    "  --port N               its port (default 80; with --host)\n"
    "  --path PATH            its endpoint's path (default /api/discovery; with --host)\n"
    "  --help                 show this help\n"
    "  --version              show the version\n"
    "\n"
    "Exit status: 0 when every device found answered, 1 when some did not, 2 for usage.\n";

} // namespace

int main(int argc, char **argv)
{
    DiscoverOptions options;
    std::string message;
    switch (parse_discover_options(argc, argv, options, message)) {
    case ParseResult::help:
        fputs(usage_text, stdout);
        return 0;
    case ParseResult::version:
        printf("tessarin-discover %s\n", TESSARIN_VERSION);
        return 0;
    case ParseResult::usage:
        fprintf(stderr, "tessarin-discover: %s\nTry 'tessarin-discover --help'.\n",
                message.c_str());
        return 2;
    case ParseResult::run:
        break;
    }
    // Set up before any device is asked; the paths from here on call curl_global_cleanup before
    // they return.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        fputs("tessarin-discover: cannot set up libcurl\n", stderr);
        return 1;
    }
    // Fixed once, so browsing and asking draw on the same time. The option may be a fraction and
    // is converted to the clock's own ticks: 0.5 seconds is 500000000 of them if a tick is a
    // nanosecond.
    auto deadline =
        clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                std::chrono::duration<double>(options.deadline_seconds));
    Progress progress;
    // Progress is shown only when stderr is a terminal, so redirected errors stay free of it, and
    // not during a watch.
    progress.shown = !options.watch && isatty(STDERR_FILENO) == 1;
    std::vector<Device> devices;
    // The host given serves as both name and address, and resolved is set by hand because no
    // browsing will do it. query_devices is called from here only on this path.
    if (!options.host.empty()) {
        Device device;
        device.name = options.host;
        device.addresses.push_back(options.host);
        device.port = options.port;
        device.path = options.path;
        device.resolved = true;
        devices.push_back(std::move(device));
        progress.found = 1;
        query_devices(devices, options, deadline, progress);
    } else if (!discover_devices(options, deadline, devices, progress, message)) {
        end_progress(progress);
        fprintf(stderr, "tessarin-discover: %s\n", message.c_str());
        curl_global_cleanup();
        return 1;
    }
    end_progress(progress);
    curl_global_cleanup();
    if (options.watch)
        return 0; // ended by a signal; every event is written
    // Sorted before any output, so that the table, the JSON lines and the HTML page list devices
    // in the same order by name.
    std::sort(devices.begin(), devices.end(),
              [](const Device &a, const Device &b) { return a.name < b.name; });
    FleetSummary summary = summarize(devices);
    // The option parser refuses --json together with --summary, so the order of these tests
    // decides nothing.
    if (options.json)
        write_json_lines(stdout, devices);
    else if (options.summary)
        fputs(format_summary(summary).c_str(), stdout);
    else
        write_table(stdout, devices);
    // The page comes on top of the output above, not instead of it. With no path given, written is
    // true and write_html is not called.
    bool written =
        options.html_path.empty() || write_html(options.html_path, devices, summary, message);
    if (!written)
        fprintf(stderr, "tessarin-discover: %s\n", message.c_str());
    if (devices.empty())
        fputs("tessarin-discover: no device found\n", stderr);
    // all_of is true for an empty list, so a run that finds no device prints the notice above and
    // still exits with 0, unless the page could not be written.
    bool all = std::all_of(devices.begin(), devices.end(),
                           [](const Device &d) { return d.answer && d.answer->answered; });
    return all && written ? 0 : 1;
}
