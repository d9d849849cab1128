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

namespace
{

struct Transfer {
    Endpoint *endpoint = nullptr;
    CurlPtr easy;
    CurlSlistPtr headers;
    std::string request;
    ReplyReader reader;
    bool asking_list = false; // the second request
    clock_type::time_point deadline;
};

size_t on_body(char *data, size_t size, size_t count, void *userdata)
{
    auto &transfer = *static_cast<Transfer *>(userdata);
    size_t n = size * count;
    // Returning less than n ends the transfer at the first fault.
    return read_reply(transfer.reader, std::string_view(data, n)) ? n : 0;
}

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
    transfer.easy.reset(curl_easy_init());
    transfer.headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    CURL *easy = transfer.easy.get();
    if (!easy || !transfer.headers) {
        fail(answer, "transport", "out of memory");
        return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline -
                                                                      clock_type::now());
    long ms = left.count() > 1 ? static_cast<long>(left.count()) : 1L;
    std::string url = url_of(*transfer.endpoint->devices.front());
    (void)curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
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
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        fail(answer, "transport", "cannot start the request");
        return false;
    }
    return true;
}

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
    if (code != CURLE_OK && !refused) {
        transport_failure(transfer, code, options, run_over);
        return false;
    }
    Answer got = take_reply(transfer.reader, status, content_type ? content_type : "");
    transfer.reader = ReplyReader(); // its memory goes now, not with the transfer
    if (!got.answered) {
        got.versions = std::move(answer.versions);
        answer = std::move(got);
        return false;
    }
    if (transfer.asking_list) {
        answer.apis = std::move(got.apis);
        answer.answered = true;
        return false;
    }
    answer.versions = std::move(got.versions);
    if (choose_api_version(answer.versions).empty()) {
        fail(answer, "unsupported", "no version 1 among the versions it supports");
        return false;
    }
    return true;
}

} // namespace

std::deque<Endpoint *> endpoints_of(std::vector<Device> &devices,
                                    std::vector<std::unique_ptr<Endpoint>> &endpoints)
{
    std::map<std::string, Endpoint *> by_url;
    std::map<std::string, std::deque<Endpoint *>> by_address;
    std::vector<std::string> addresses; // in the order first seen
    for (Device &device : devices) {
        if (!device.resolved || device.addresses.empty()) {
            auto answer = std::make_shared<Answer>();
            fail(*answer, "unresolved", "announced, but its address was not found");
            device.answer = std::move(answer);
            continue;
        }
        Endpoint *&endpoint = by_url[url_of(device)];
        if (!endpoint) {
            endpoints.push_back(std::make_unique<Endpoint>());
            endpoint = endpoints.back().get();
            auto &queue = by_address[device.addresses.front()];
            if (queue.empty())
                addresses.push_back(device.addresses.front());
            queue.push_back(endpoint);
        }
        endpoint->devices.push_back(&device);
    }
    std::deque<Endpoint *> order;
    for (bool more = true; more;) {
        more = false;
        for (const std::string &a : addresses) {
            auto &queue = by_address[a];
            if (!queue.empty()) {
                order.push_back(queue.front());
                queue.pop_front();
                more = more || !queue.empty();
            }
        }
    }
    return order;
}

void query_devices(std::vector<Device> &devices, const DiscoverOptions &options,
                   clock_type::time_point deadline, Progress &progress)
{
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::deque<Endpoint *> waiting = endpoints_of(devices, endpoints);
    CurlMultiPtr multi(curl_multi_init());
    for (const Device &device : devices)
        progress.failed += device.answer ? 1 : 0;
    std::vector<std::unique_ptr<Transfer>> active;
    auto timeout = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(options.timeout_seconds));
    auto finished = [&](Endpoint &endpoint) {
        (endpoint.answer->answered ? progress.answered : progress.failed) +=
            endpoint.devices.size();
        show_progress(progress);
    };
    auto start_next = [&]() {
        while (multi && !waiting.empty() && static_cast<int>(active.size()) < options.in_flight &&
               clock_type::now() < deadline) {
            auto transfer = std::make_unique<Transfer>();
            transfer->endpoint = waiting.front();
            waiting.pop_front();
            transfer->deadline = std::min(clock_type::now() + timeout, deadline);
            progress.asked += transfer->endpoint->devices.size();
            if (start_request(*transfer, multi.get(), versions_request()))
                active.push_back(std::move(transfer));
            else
                finished(*transfer->endpoint);
        }
    };
    start_next();
    while (!active.empty()) {
        int running = 0;
        (void)curl_multi_perform(multi.get(), &running);
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            char *priv = nullptr;
            (void)curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
            auto *transfer = reinterpret_cast<Transfer *>(priv);
            CURLcode code = msg->data.result;
            (void)curl_multi_remove_handle(multi.get(), msg->easy_handle);
            // A time-out is the run's when the run's deadline came before the device's.
            bool next = finish_request(*transfer, code, options, transfer->deadline == deadline);
            if (next) {
                transfer->asking_list = true;
                std::string version = choose_api_version(transfer->endpoint->answer->versions);
                next = start_request(*transfer, multi.get(), api_list_request(version, options));
            }
            if (!next) {
                finished(*transfer->endpoint);
                std::erase_if(active, [transfer](const std::unique_ptr<Transfer> &t) {
                    return t.get() == transfer;
                });
            }
        }
        start_next();
        if (!active.empty())
            (void)curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    for (Endpoint *endpoint : waiting) {
        if (multi)
            fail(*endpoint->answer, "deadline", "not asked before the run's deadline");
        else
            fail(*endpoint->answer, "transport", "out of memory");
        finished(*endpoint);
    }
    for (const auto &endpoint : endpoints) {
        for (Device *device : endpoint->devices)
            device->answer = endpoint->answer;
    }
}
