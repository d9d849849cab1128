// tessarin-discover: finds the devices that announce the API-discovery endpoint by DNS-SD,
// asks each one getSupportedVersions and getApiList over HTTP, and reports every device,
// those that failed with why. It never stops at one device's failure.
#pragma once

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handles.h" // common: JsonPtr
#include "net_handles.h"
#include "reply_reader.h"

// The DNS-SD service type that the device's Avahi service file announces.
inline constexpr const char *discover_service_type = "_tessarin._tcp";
inline constexpr const char *discover_default_path = "/api/discovery";

struct DiscoverOptions {
    double browse_seconds = 3.0;  // the most browsing may take
    double grace_seconds = 0.1;   // after the network's first answers are in, for late ones
    double deadline_seconds = 20; // the whole run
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
    // Where to browse: "local", the link through avahi-daemon, or unicast DNS-SD domains
    // asked of dns_server (ADDRESS[#PORT]; empty: the first nameserver of resolv.conf).
    std::vector<std::string> domains;
    std::string dns_server;
    bool watch = false;           // browse on, printing what appears, changes and leaves
    double interval_seconds = 10; // between a watch's looks at a unicast domain
};

// The domain of the link.
inline constexpr const char *discover_link_domain = "local";

enum class ParseResult { run, help, version, usage };

// Fills options from argv; usage carries a message for standard error.
ParseResult parse_discover_options(int argc, char **argv, DiscoverOptions &options,
                                   std::string &message);

// What one endpoint gave, or why it gave nothing. Instances announced with the same address,
// port and path are asked once and share it.
struct Answer {
    bool answered = false;
    std::vector<std::string> versions; // data.apiVersions of its reply
    std::vector<ApiEntry> apis;        // data.apiList of its reply
    std::string cause;   // when it did not answer: a word from the list in the manual page
    std::string message; // for people
    long http_status = 0;
    JsonPtr error_reply; // the device's JSON error reply, when that was the cause
};

// One device: where it is, then what it answered.
struct Device {
    std::string name;                   // the DNS-SD instance, or --host
    std::string domain;                 // where it was browsed; empty for --host
    std::string host;                   // its host name, when resolved
    std::vector<std::string> addresses; // for URLs: IPv6 link-local ones carry %interface
    int port = 0;
    std::string path;
    bool resolved = false;
    std::string token; // its TXT token=, the change token of its API list; empty: none
    std::shared_ptr<const Answer> answer; // set for every device by the asking
};

using clock_type = std::chrono::steady_clock;

// How far the run is, for the line of progress on a terminal.
struct Progress {
    bool shown = false; // standard error is a terminal
    size_t found = 0, asked = 0, answered = 0, failed = 0;
    clock_type::time_point written;
};
// Rewrites the line in place, at most ten times a second unless now; nothing when not shown.
void show_progress(Progress &progress, bool now = false);
// Takes the line away.
void end_progress(Progress &progress);

// One endpoint to ask, and the instances that announce it.
struct Endpoint {
    std::string url;
    std::vector<Device *> devices;
    std::shared_ptr<Answer> answer = std::make_shared<Answer>();
    bool started = false, done = false;
};

struct Transfer; // one endpoint being asked, query.cpp's own

// The asking of endpoints as devices are handed to it: endpoints wait in turns by address,
// and at most options.in_flight are asked at once, until the deadline. Its devices must stay
// where they are until finish_asking.
struct Asking {
    const DiscoverOptions *options = nullptr;
    clock_type::time_point deadline;
    Progress *progress = nullptr;
    CurlMultiPtr multi; // null when it could not be made: every endpoint fails then
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::map<std::string, Endpoint *> by_url;
    std::map<const Device *, Endpoint *> by_device;
    // The endpoints not yet started, per address, the addresses in the order first seen.
    std::map<std::string, std::deque<Endpoint *>> waiting;
    std::vector<std::string> addresses;
    size_t turn = 0, waiting_count = 0;
    std::vector<std::unique_ptr<Transfer>> active;
    // Told of each endpoint once it is done (a watch's): it may not call back into the
    // asking, only note the endpoint for later.
    void (*endpoint_done)(void *context, Endpoint &endpoint) = nullptr;
    void *done_context = nullptr;
    // Where Transfer is whole.
    Asking();
    ~Asking();
    Asking(const Asking &) = delete;
    Asking &operator=(const Asking &) = delete;
};

// Sets asking up for a run; progress counts what it asks.
void begin_asking(Asking &asking, const DiscoverOptions &options, clock_type::time_point deadline,
                  Progress &progress);
// Hands a device over: a resolved one waits for its endpoint to be asked, or shares the
// endpoint's answer when a twin already announced it; an unresolved one gets its answer now.
void ask_device(Asking &asking, Device &device);
// Forgets a device withdrawn while browsing, as if it had never been seen: an endpoint that
// no other device announces is not asked, or no longer.
void withdraw_device(Asking &asking, Device &device);
// Frees the endpoints that no device announces any more and nothing asks: a watch's, whose
// devices come and go.
void prune_endpoints(Asking &asking);
// The next endpoint to start, taking the addresses in turn; null when none waits.
Endpoint *next_endpoint(Asking &asking);
// Takes in finished transfers and starts waiting endpoints, up to the bounds.
void pump_asking(Asking &asking);
// Whether nothing is being asked and nothing more can be started.
bool asking_idle(const Asking &asking);
// Waits at most timeout_ms for a transfer, or one of extra, to have something to do.
void wait_asking(Asking &asking, curl_waitfd *extra, unsigned extra_count, int timeout_ms);
// Fails what was never started and sets every device's answer from its endpoint.
void finish_asking(Asking &asking);
// Sets a done endpoint's devices' answer and forgets it, so that a watch holds only what is
// being asked; a device handed over again later gets a new endpoint.
void release_endpoint(Asking &asking, Endpoint *endpoint);

// The endpoints that the devices announce, in the order they are asked: instances with the
// same address, port and path are one endpoint, and the addresses take turns, so one host's
// many endpoints wait behind every other host's first. Unresolved devices get their answer
// here.
std::deque<Endpoint *> endpoints_of(std::vector<Device> &devices,
                                    std::vector<std::unique_ptr<Endpoint>> &endpoints);

// Asks every device given (--host), as the browse's run does.
void query_devices(std::vector<Device> &devices, const DiscoverOptions &options,
                   clock_type::time_point deadline, Progress &progress);

// Browses options.domains (the link through the Avahi daemon, unicast domains through their
// DNS server) for the devices and asks each one as soon as it is resolved: browsing ends
// once the network's first answers are in and every instance found is resolved, plus
// grace_seconds on the link, and at most at browse_seconds or the deadline; the run once
// browsing has ended and every endpoint found was asked, or at the deadline. Instances
// withdrawn before they are asked are dropped. With options.watch, it browses on and prints
// each device's events itself, leaving devices empty, until SIGINT or SIGTERM. false with
// message when the Avahi daemon or the DNS server cannot be reached or browsing fails.
bool discover_devices(const DiscoverOptions &options, clock_type::time_point deadline,
                      std::vector<Device> &devices, Progress &progress, std::string &message);

// What one HTTP exchange gave, from the reader that read its body: answered (with the versions
// or the entries) when it was a reply of the method asked, or why not.
Answer take_reply(ReplyReader &reader, long http_status, std::string_view content_type);
// The same for a whole body, as the tests give it.
Answer classify_reply(std::string_view method, long http_status, std::string_view content_type,
                      std::string_view body);

// The highest version with major version 1 of a getSupportedVersions list, of those of the
// form MAJOR.MINOR in decimal digits; empty if none.
std::string choose_api_version(const std::vector<std::string> &versions);

// The request bodies.
std::string versions_request();
std::string api_list_request(const std::string &api_version, const DiscoverOptions &options);

// One row of the table: the texts as the device sent them, not yet escaped.
struct Row {
    std::string device, address, id, version, status;
};
// A device's rows: one per API, or one saying why there is none.
std::vector<Row> rows_of(const Device &device);

// The table for people, every text escaped for a terminal; or one JSON object a line, one for
// each device whatever it holds. Written a row or a line at a time, so a fleet's output is
// never whole in memory.
void write_table(FILE *out, const std::vector<Device> &devices);
void write_json_lines(FILE *out, const std::vector<Device> &devices);
// The same as strings.
std::string format_table(const std::vector<Device> &devices);
std::string format_json_lines(const std::vector<Device> &devices);
// One device's object of the JSON lines; with event (a watch's), that member first, and for
// "left" no answer.
JsonPtr device_object(const Device &device, const char *event = nullptr);
// Its line.
void write_json_line(FILE *out, const Device &device, const char *event = nullptr);
// A watch's rows of one event: the event's word in a first column, the rest as the table's,
// aligned among themselves.
void write_event_rows(FILE *out, const Device &device, const char *event);
