// Asking the devices over HTTP with libcurl's multi interface: getSupportedVersions, then
// getApiList in the newest version 1 the device names. At most in_flight endpoints are asked
// at once, each address, port and path once however many instances announce it, taking the
// addresses in turn so that one host's many instances wait behind the others' first. Each has
// one deadline for both requests, and the run has its own: what is left then is reported so.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include "discover.h"

// Not in the anonymous namespace: Asking holds them.
struct Transfer {
    // Points into Asking::endpoints, which owns it, so the endpoint must outlive this transfer;
    // prune_endpoints keeps an endpoint while a transfer in active names it.
    Endpoint *endpoint = nullptr;
    CurlPtr easy;
    CurlSlistPtr headers;
    // libcurl does not copy what CURLOPT_POSTFIELDS points to, so the bytes being sent live here
    // until the request is over.
    std::string request;
    ReplyReader reader;
    bool asking_list = false; // the second request
    // Set once in start_next and kept for the second request, which gets just the time that the
    // first one left over.
    clock_type::time_point deadline;
};

namespace
{

// libcurl's write callback, run for each piece of the body as it arrives; userdata is the Transfer
// set as CURLOPT_WRITEDATA. A refusal here comes back to finish_request as CURLE_WRITE_ERROR.
size_t on_body(char *data, size_t size, size_t count, void *userdata)
{
    auto &transfer = *static_cast<Transfer *>(userdata);
    size_t n = size * count;
    // Returning less than n ends the transfer at the first fault.
    return read_reply(transfer.reader, std::string_view(data, n)) ? n : 0;
}

// The device must have an address, which ask_device checks first; the first one is used. The
// result is also the key in by_url, so devices with equal URLs become twins that share one
// endpoint.
std::string url_of(const Device &device)
{
    const std::string &address = device.addresses.front();
    std::string host = address;
    if (address.find(':') != std::string::npos) {
        // An IPv6 literal; a zone's % is written %25 in a URL.
        host = "[";
        for (char c : address)
            host += c == '%' ? std::string("%25") : std::string(1, c);
        host += "]";
    }
    return "http://" + host + ":" + std::to_string(device.port) + device.path;
}

// Leaves versions and apis alone, so a failure after the first request keeps the versions already
// learned.
void fail(Answer &answer, std::string cause, std::string message)
{
    answer.answered = false;
    answer.cause = std::move(cause);
    answer.message = std::move(message);
}

// Sets up the transfer's next request; false with the endpoint's failure filled in.
bool start_request(Transfer &transfer, CURLM *multi, std::string body)
{
    Answer &answer = *transfer.endpoint->answer;
    transfer.request = std::move(body);
    transfer.reader = reply_reader(transfer.asking_list);
    // This frees the first request's handle when the second is set up, so that handle must already
    // be out of the multi handle; take_done removes it before it calls here.
    transfer.easy.reset(curl_easy_init());
    transfer.headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    CURL *easy = transfer.easy.get();
    if (!easy || !transfer.headers) {
        fail(answer, "transport", "out of memory");
        return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline -
                                                                      clock_type::now());
    // Zero would mean no time-out at all to libcurl, so a deadline that has passed or is under 1
    // ms away becomes 1 ms: 0.4 ms left is cut to 0 and raised to 1.
    long ms = left.count() > 1 ? static_cast<long>(left.count()) : 1L;
    (void)curl_easy_setopt(easy, CURLOPT_URL, transfer.endpoint->url.c_str());
    (void)curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    (void)curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    (void)curl_easy_setopt(easy, CURLOPT_NOPROXY, "*"); // devices are on the local network
    (void)curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get());
    (void)curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.request.c_str());
    (void)curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(transfer.request.size()));
    (void)curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
    (void)curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    (void)curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    (void)curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void *>(&transfer));
    // From here libcurl holds pointers to the transfer, its request, its headers and its reader's
    // owner. The Transfer must not move, which is why active holds unique_ptrs and not the
    // objects.
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        fail(answer, "transport", "cannot start the request");
        return false;
    }
    return true;
}

// run_over says that the transfer's deadline was the run's own, so that a time-out is blamed on
// the run and not on a slow device.
void transport_failure(const Transfer &transfer, CURLcode code, const DiscoverOptions &options,
                       bool run_over)
{
    Answer &answer = *transfer.endpoint->answer;
    if (code == CURLE_OPERATION_TIMEDOUT && run_over) {
        fail(answer, "deadline", "no answer before the run's deadline");
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        char text[64];
        snprintf(text, sizeof text, "no answer within %g s", options.timeout_seconds);
        fail(answer, "timeout", text);
    } else if (code == CURLE_COULDNT_CONNECT) {
        fail(answer, "connect", "connection refused or unreachable");
    } else {
        fail(answer, "transport", curl_easy_strerror(code));
    }
}

// Takes in a finished request; true when the endpoint has a next request to make.
bool finish_request(Transfer &transfer, CURLcode code, const DiscoverOptions &options,
                    bool run_over)
{
    Answer &answer = *transfer.endpoint->answer;
    long status = 0;
    const char *content_type = nullptr;
    (void)curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    (void)curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_TYPE, &content_type);
    // A body refused as it was read ends the transfer with a write error: the reader says why.
    bool refused = code == CURLE_WRITE_ERROR && !transfer.reader.fault.empty();
    // Failures of the connection or of time end here. A refused body goes on to take_reply
    // instead, because the HTTP status may explain it better: a 404 page that is not JSON is
    // reported as status 404.
    if (code != CURLE_OK && !refused) {
        transport_failure(transfer, code, options, run_over);
        return false;
    }
    Answer got = take_reply(transfer.reader, status, content_type ? content_type : "");
    transfer.reader = ReplyReader(); // its memory goes now, not with the transfer
    if (!got.answered) {
        // A failed reply starts from an empty Answer. When it was the list that failed, the
        // versions from the first request are carried over before the whole answer is replaced.
        got.versions = std::move(answer.versions);
        answer = std::move(got);
        return false;
    }
    if (transfer.asking_list) {
        answer.apis = std::move(got.apis);
        // Set after the second reply alone: an endpoint that gave just its versions does not count
        // as answered.
        answer.answered = true;
        return false;
    }
    answer.versions = std::move(got.versions);
    // Checked here so that take_done, which makes the same choice again for the request, can rely
    // on a version that is not empty.
    if (choose_api_version(answer.versions).empty()) {
        fail(answer, "unsupported", "no version 1 among the versions it supports");
        return false;
    }
    return true;
}

// Counts the endpoint's devices as answered or failed.
void finished(Asking &asking, Endpoint &endpoint)
{
    // Set before the callback runs. From now on ask_device and withdraw_device also move the
    // answered or failed count when a twin comes or goes.
    endpoint.done = true;
    (endpoint.answer->answered ? asking.progress->answered : asking.progress->failed) +=
        endpoint.devices.size();
    show_progress(*asking.progress);
    if (asking.endpoint_done)
        asking.endpoint_done(asking.done_context, endpoint);
}

// Fills the free places up to in_flight. A request that cannot be started ends its endpoint at
// once and takes no place, so the loop goes on to the next one.
void start_next(Asking &asking)
{
    auto timeout = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(asking.options->timeout_seconds));
    while (asking.multi && static_cast<int>(asking.active.size()) < asking.options->in_flight &&
           clock_type::now() < asking.deadline) {
        Endpoint *endpoint = next_endpoint(asking);
        if (!endpoint)
            return;
        auto transfer = std::make_unique<Transfer>();
        transfer->endpoint = endpoint;
        // Set before the devices are counted as asked; a twin that is announced later sees it and
        // adds itself to the count.
        endpoint->started = true;
        // With a time-out of 5 s and 3 s left of the run, this is the run's deadline itself, and
        // take_done recognises the case by comparing the two for equality.
        transfer->deadline = std::min(clock_type::now() + timeout, asking.deadline);
        asking.progress->asked += endpoint->devices.size();
        if (start_request(*transfer, asking.multi.get(), versions_request()))
            asking.active.push_back(std::move(transfer));
        else
            finished(asking, *endpoint);
    }
}

// Takes in one finished request: the endpoint's next request, or its end.
void take_done(Asking &asking, CURLMsg *msg)
{
    char *priv = nullptr;
    (void)curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    auto *transfer = reinterpret_cast<Transfer *>(priv);
    // Read before the handle is removed: libcurl's message does not survive
    // curl_multi_remove_handle.
    CURLcode code = msg->data.result;
    (void)curl_multi_remove_handle(asking.multi.get(), msg->easy_handle);
    // A time-out is the run's when the run's deadline came before the device's.
    bool next =
        finish_request(*transfer, code, *asking.options, transfer->deadline == asking.deadline);
    if (next) {
        // Must be set before start_request, which picks the reader for the list by it.
        transfer->asking_list = true;
        std::string version = choose_api_version(transfer->endpoint->answer->versions);
        next = start_request(*transfer, asking.multi.get(),
                             api_list_request(version, *asking.options));
    }
    // Reached when the endpoint has its final answer or its second request could not be started;
    // in both cases the Answer is already filled in.
    if (!next) {
        finished(asking, *transfer->endpoint);
        std::erase_if(asking.active, [transfer](const std::unique_ptr<Transfer> &t) {
            return t.get() == transfer;
        });
    }
}

} // namespace

// Defined here, where Transfer is complete, because Asking holds unique_ptrs to it and they need
// the full type to destroy it.
Asking::Asking() = default;

// Easy handles must leave the multi handle before either is cleaned up, and the members are
// destroyed after this body. Without a multi handle nothing was started, so active is empty.
Asking::~Asking()
{
    for (const auto &transfer : active)
        (void)curl_multi_remove_handle(multi.get(), transfer->easy.get());
}

// Keeps pointers to options and progress, so both must outlive the Asking.
void begin_asking(Asking &asking, const DiscoverOptions &options, clock_type::time_point deadline,
                  Progress &progress)
{
    asking.options = &options;
    asking.deadline = deadline;
    asking.progress = &progress;
    // May be null when memory is short. Then start_next starts nothing, asking_idle is true at
    // once and finish_asking gives the reason.
    asking.multi.reset(curl_multi_init());
}

void ask_device(Asking &asking, Device &device)
{
    // Fails at once without an endpoint, so it is counted as failed but not as asked.
    if (!device.resolved || device.addresses.empty()) {
        auto answer = std::make_shared<Answer>();
        fail(*answer, "unresolved", "announced, but its address was not found");
        device.answer = std::move(answer);
        asking.progress->failed++;
        return;
    }
    std::string url = url_of(device);
    // A new URL gets a null entry, which is filled through this reference. The map has its own
    // copy of the key, so url can be moved from below.
    Endpoint *&endpoint = asking.by_url[url];
    if (!endpoint) {
        asking.endpoints.push_back(std::make_unique<Endpoint>());
        endpoint = asking.endpoints.back().get();
        endpoint->url = std::move(url);
        auto &queue = asking.waiting[device.addresses.front()];
        // An address stays in this list when its queue runs empty, so it is added once and keeps
        // its place in the turn.
        if (std::find(asking.addresses.begin(), asking.addresses.end(), device.addresses.front()) ==
            asking.addresses.end())
            asking.addresses.push_back(device.addresses.front());
        queue.push_back(endpoint);
        asking.waiting_count++;
    }
    // The pointer is kept, so the Device must stay where it is until it is withdrawn or its
    // endpoint is released.
    endpoint->devices.push_back(&device);
    asking.by_device[&device] = endpoint;
    // A twin of an endpoint already asked shares its answer.
    if (endpoint->started)
        asking.progress->asked++;
    if (endpoint->done)
        (endpoint->answer->answered ? asking.progress->answered : asking.progress->failed)++;
}

// For a device with an endpoint, undoes ask_device: each count the device was in goes down by one,
// and the last device to go takes the endpoint out of use.
void withdraw_device(Asking &asking, Device &device)
{
    auto found = asking.by_device.find(&device);
    // Unresolved devices and those of a released endpoint have no entry.
    if (found == asking.by_device.end())
        return;
    Endpoint *endpoint = found->second;
    asking.by_device.erase(found);
    std::erase(endpoint->devices, &device);
    Progress &progress = *asking.progress;
    if (endpoint->started)
        progress.asked--;
    if (endpoint->done)
        (endpoint->answer->answered ? progress.answered : progress.failed)--;
    if (!endpoint->devices.empty())
        return;
    // Nobody announces it any more: it is not asked. A twin announcing it later makes a new
    // one.
    asking.by_url.erase(endpoint->url);
    // The queue is not looked up by address; erase returns 0 for the queues without the endpoint,
    // so waiting_count falls by what was really waiting.
    for (auto &[address, queue] : asking.waiting)
        asking.waiting_count -= std::erase(queue, endpoint);
    // A request under way is cut off without an answer. The Endpoint itself stays in endpoints
    // until prune_endpoints.
    auto transfer = std::find_if(asking.active.begin(), asking.active.end(),
                                 [endpoint](const auto &t) { return t->endpoint == endpoint; });
    if (transfer != asking.active.end()) {
        (void)curl_multi_remove_handle(asking.multi.get(), (*transfer)->easy.get());
        asking.active.erase(transfer);
    }
}

// Frees what withdraw_device left behind. By then the endpoint is out of by_url and the queues,
// and the check of active rules out the last pointer to it held here.
void prune_endpoints(Asking &asking)
{
    std::erase_if(asking.endpoints, [&asking](const std::unique_ptr<Endpoint> &e) {
        return e->devices.empty() &&
               std::none_of(asking.active.begin(), asking.active.end(),
                            [&e](const auto &t) { return t->endpoint == e.get(); });
    });
}

// Takes the next endpoint off its queue, one address after the other, or returns null when nothing
// waits. With three endpoints on A and one each on B and C the order is A, B, C, A, A.
Endpoint *next_endpoint(Asking &asking)
{
    size_t n = asking.addresses.size();
    for (size_t i = 0; i < n; i++) {
        // After the last of three addresses turn is 3, which gives 0 again; if a fourth was added
        // meanwhile, 3 % 4 picks it. With no addresses the loop does not run, so there is no
        // division by zero.
        size_t at = (asking.turn + i) % n;
        auto &queue = asking.waiting[asking.addresses[at]];
        if (queue.empty())
            continue;
        Endpoint *endpoint = queue.front();
        queue.pop_front();
        asking.waiting_count--;
        // Not wrapped here: an address first seen meanwhile, appended last, comes next.
        asking.turn = at + 1;
        return endpoint;
    }
    return nullptr;
}

// One round of work without waiting. Finished requests are taken in first, so the places they free
// are filled by start_next in the same call.
void pump_asking(Asking &asking)
{
    if (asking.multi && !asking.active.empty()) {
        int running = 0;
        (void)curl_multi_perform(asking.multi.get(), &running);
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(asking.multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE)
                take_done(asking, msg);
        }
    }
    start_next(asking);
}

// True when nothing runs and nothing more could start. Endpoints may still be waiting then, after
// the deadline or without a multi handle, and finish_asking must deal with them.
bool asking_idle(const Asking &asking)
{
    return asking.active.empty() &&
           (!asking.multi || asking.waiting_count == 0 || clock_type::now() >= asking.deadline);
}

void wait_asking(Asking &asking, curl_waitfd *extra, unsigned extra_count, int timeout_ms)
{
    (void)curl_multi_poll(asking.multi.get(), extra, extra_count, timeout_ms, nullptr);
}

// To be called once asking_idle is true: an endpoint still being asked would hand out an
// unfinished answer.
void finish_asking(Asking &asking)
{
    // These were not started, so they add to failed but not to asked.
    while (Endpoint *endpoint = next_endpoint(asking)) {
        if (asking.multi)
            fail(*endpoint->answer, "deadline", "not asked before the run's deadline");
        else
            fail(*endpoint->answer, "transport", "out of memory");
        finished(asking, *endpoint);
    }
    for (const auto &endpoint : asking.endpoints) {
        for (Device *device : endpoint->devices)
            device->answer = endpoint->answer;
    }
}

// Hands the answer to the devices and destroys the endpoint, so the pointer is dead afterwards.
// The queues and active are not searched: the endpoint must have left its queue and its requests
// must be over.
void release_endpoint(Asking &asking, Endpoint *endpoint)
{
    for (Device *device : endpoint->devices) {
        device->answer = endpoint->answer;
        asking.by_device.erase(device);
    }
    auto url = asking.by_url.find(endpoint->url);
    // After withdraw_device dropped this URL, a later announcement may have put a new endpoint
    // under it, and that entry must stay.
    if (url != asking.by_url.end() && url->second == endpoint)
        asking.by_url.erase(url);
    std::erase_if(asking.endpoints,
                  [endpoint](const std::unique_ptr<Endpoint> &e) { return e.get() == endpoint; });
}

// Uses Asking just for its grouping and order. begin_asking is not called, so there is no multi
// handle and nothing is sent; unresolved devices still get their failed answer, and the counts go
// to a local Progress.
std::deque<Endpoint *> endpoints_of(std::vector<Device> &devices,
                                    std::vector<std::unique_ptr<Endpoint>> &endpoints)
{
    Asking asking;
    DiscoverOptions options;
    Progress progress;
    asking.options = &options;
    asking.progress = &progress;
    for (Device &device : devices)
        ask_device(asking, device);
    std::deque<Endpoint *> order;
    while (Endpoint *endpoint = next_endpoint(asking))
        order.push_back(endpoint);
    // Moving the unique_ptrs leaves the Endpoints in place, so the pointers in order stay valid
    // for as long as the caller keeps endpoints.
    endpoints = std::move(asking.endpoints);
    return order;
}

void query_devices(std::vector<Device> &devices, const DiscoverOptions &options,
                   clock_type::time_point deadline, Progress &progress)
{
    Asking asking;
    begin_asking(asking, options, deadline, progress);
    for (Device &device : devices)
        ask_device(asking, device);
    // This ends even if devices stay silent, since each transfer's time-out falls no later than
    // the run's deadline, after which nothing new starts.
    for (pump_asking(asking); !asking_idle(asking); pump_asking(asking))
        wait_asking(asking, nullptr, 0, 100);
    finish_asking(asking);
}
