// tessarin-discover: finds the devices that announce the API-discovery endpoint by DNS-SD,
// asks each one getSupportedVersions and getApiList over HTTP, and reports every device,
// those that failed with why. It never stops at one device's failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "handles.h" // common: JsonPtr
#include "net_handles.h"

// The DNS-SD service type that the device's Avahi service file announces.
inline constexpr const char *discover_service_type = "_tessarin._tcp";
inline constexpr const char *discover_default_path = "/api/discovery";

struct DiscoverOptions {
    double browse_seconds = 3.0;
    double timeout_seconds = 5.0; // per device, both requests together
    int in_flight = 16;           // devices asked at once: past 16, bench/discover.py finds no gain
    std::string api_id = "*";
    std::string api_version; // empty: any
    bool json = false;
    bool summary = false;  // the counts per API instead of the table
    std::string html_path; // set: the page is written there too
    std::string host;      // set: ask this device only, without browsing
    int port = 80;
    std::string path = discover_default_path;
};

enum class ParseResult { run, help, version, usage };

// Fills options from argv; usage carries a message for standard error.
ParseResult parse_discover_options(int argc, char **argv, DiscoverOptions &options,
                                   std::string &message);

// One device: where it is, then what it answered or why it did not.
struct Device {
    std::string name;                   // the DNS-SD instance, or --host
    std::string host;                   // its host name, when resolved
    std::vector<std::string> addresses; // for URLs: IPv6 link-local ones carry %interface
    int port = 0;
    std::string path;
    bool resolved = false;

    bool answered = false;
    JsonPtr versions;    // data.apiVersions of its reply
    JsonPtr api_list;    // data.apiList of its reply
    std::string cause;   // when it did not answer: a word from the list in the manual page
    std::string message; // for people
    long http_status = 0;
    JsonPtr error_reply; // the device's JSON error reply, when that was the cause
};

// Browses for seconds and returns every instance seen and not withdrawn, resolved or not.
// false with message when the Avahi daemon cannot be reached.
bool browse_devices(double seconds, std::vector<Device> &devices, std::string &message);

// Asks every resolved device, at most options.in_flight at once; fills each one's outcome.
void query_devices(std::vector<Device> &devices, const DiscoverOptions &options);

// What one HTTP exchange gave: the reply's JSON when it was a reply of the method named, or
// why not. Kept apart from the transfer so the tests can feed it bodies.
struct Exchange {
    bool ok = false;
    JsonPtr data; // the reply's data member
    std::string cause;
    std::string message;
    JsonPtr error_reply;
};
Exchange classify_reply(std::string_view method, long http_status, std::string_view content_type,
                        std::string_view body);

// The highest version with major version 1 of a getSupportedVersions list; empty if none.
std::string choose_api_version(const json_t *versions);

// The request bodies.
std::string versions_request();
std::string api_list_request(const std::string &api_version, const DiscoverOptions &options);

// The text of an API entry's member as the outputs show it: "-" when missing or empty.
std::string entry_field(const json_t *entry, const char *key);

// The table for people, or one JSON object a line.
std::string format_table(const std::vector<Device> &devices);
std::string format_json_lines(const std::vector<Device> &devices);
