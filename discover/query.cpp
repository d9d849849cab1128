// Asking the devices over HTTP with libcurl's multi interface: getSupportedVersions, then
// getApiList in the newest version 1 the device names. At most in_flight devices are asked at
// once; each has one deadline for both requests, so a device that never answers holds its
// slot no longer than the time-out.
#include <chrono>
#include <cstring>
#include <deque>

#include "discover.h"

namespace
{

using clock_type = std::chrono::steady_clock;

// A reply larger than this is no reply of the endpoint's.
constexpr size_t body_limit = 1024 * 1024;

// One device's state across both requests. libcurl keeps raw pointers into it: CURLOPT_POSTFIELDS
// does not copy the request text, and CURLOPT_WRITEDATA and CURLOPT_PRIVATE hold the object's own
// address. It therefore has to stay at one address while its handle is in use, which is why
// query_devices keeps it behind a unique_ptr and not by value in the vector.
struct Transfer {
    Device *device = nullptr;
    CurlPtr easy;
    CurlSlistPtr headers;
    std::string request;
    std::string body;
    bool too_large = false;
    bool asking_list = false; // the second request
    // Set once, when the device gets its slot; start_request turns what is left of it into each
    // request's time-out.
    clock_type::time_point deadline;
};

// libcurl may call this several times for one reply, so the pieces are collected in body.
// Returning a number other than n makes libcurl stop the transfer with an error.
size_t on_body(char *data, size_t size, size_t count, void *userdata)
{
    auto &transfer = *static_cast<Transfer *>(userdata);
    size_t n = size * count;
    // Tested before appending, so body never grows past the limit: a total of exactly 1048576
    // bytes is accepted, one more is not.
    if (transfer.body.size() + n > body_limit) {
        transfer.too_large = true;
        return 0; // ends the transfer
    }
    transfer.body.append(data, n);
    return n;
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

// Leaves http_status, versions and error_reply alone, so what was learned before the failure stays
// in the device.
void fail(Device &device, std::string cause, std::string message)
{
    device.answered = false;
    device.cause = std::move(cause);
    device.message = std::move(message);
}

// Sets up the transfer's next request; false with the device's failure filled in.
bool start_request(Transfer &transfer, CURLM *multi, std::string body)
{
    // Kept in the transfer because the handle reads the text from here while sending.
    transfer.request = std::move(body);
    // Without this the second reply would be appended to the first and the two would not parse as
    // one JSON text.
    transfer.body.clear();
    // Frees the handle of the previous request, if any; query_devices has taken that one out of
    // the multi handle by then.
    transfer.easy.reset(curl_easy_init());
    transfer.headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    CURL *easy = transfer.easy.get();
    if (!easy || !transfer.headers) {
        fail(*transfer.device, "transport", "out of memory");
        return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline -
                                                                      clock_type::now());
    // A time-out of 0 means none at all to libcurl, so a spent deadline becomes 1 ms. With 5 s
    // allowed and the first reply finished after 3.2 s, the second request gets about 1800 ms.
    long ms = left.count() > 1 ? static_cast<long>(left.count()) : 1L;
    std::string url = url_of(*transfer.device);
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
        fail(*transfer.device, "transport", "cannot start the request");
        return false;
    }
    return true;
}

// An oversized reply reaches this point as a write error caused by on_body, so it is told apart by
// the flag and not by the code.
void transport_failure(Transfer &transfer, CURLcode code, const DiscoverOptions &options)
{
    Device &device = *transfer.device;
    if (code == CURLE_OPERATION_TIMEDOUT) {
        char text[64];
        snprintf(text, sizeof text, "no answer within %g s", options.timeout_seconds);
        fail(device, "timeout", text);
    } else if (code == CURLE_COULDNT_CONNECT) {
        fail(device, "connect", "connection refused or unreachable");
    } else if (transfer.too_large) {
        fail(device, "garbage", "reply larger than 1 MiB");
    } else {
        fail(device, "transport", curl_easy_strerror(code));
    }
}

// Takes in a finished request; true when the device has a next request to make.
bool finish_request(Transfer &transfer, CURLcode code, const DiscoverOptions &options)
{
    Device &device = *transfer.device;
    if (code != CURLE_OK) {
        transport_failure(transfer, code, options);
        return false;
    }
    long status = 0;
    // The text belongs to the easy handle and stays null when the reply has no Content-Type, hence
    // the empty string passed below.
    const char *content_type = nullptr;
    (void)curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    (void)curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_TYPE, &content_type);
    // Stored before the reply is judged, so that a refused reply keeps its status for the report.
    device.http_status = status;
    const char *method = transfer.asking_list ? "getApiList" : "getSupportedVersions";
    Exchange exchange =
        classify_reply(method, status, content_type ? content_type : "", transfer.body);
    if (!exchange.ok) {
        fail(device, exchange.cause, exchange.message);
        device.error_reply = std::move(exchange.error_reply);
        return false;
    }
    if (transfer.asking_list) {
        // json_object_get only lends its result; the added reference keeps the list alive once
        // exchange is gone. classify_reply has already checked that it is an array.
        device.api_list.reset(json_incref(json_object_get(exchange.data.get(), "apiList")));
        device.answered = true;
        return false;
    }
    device.versions.reset(json_incref(json_object_get(exchange.data.get(), "apiVersions")));
    // Ending here guarantees that query_devices gets a version that is not empty when it chooses
    // again for the second request.
    if (choose_api_version(device.versions.get()).empty()) {
        fail(device, "unsupported", "no version 1 among the versions it supports");
        return false;
    }
    return true;
}

} // namespace

// Returns when no transfer is left. The waiting queue and the transfers hold pointers to the
// elements of devices, so the vector must not grow or shrink meanwhile.
void query_devices(std::vector<Device> &devices, const DiscoverOptions &options)
{
    CurlMultiPtr multi(curl_multi_init());
    std::deque<Device *> waiting;
    for (Device &device : devices) {
        if (!device.resolved || device.addresses.empty())
            fail(device, "unresolved", "announced, but its address was not found");
        else if (!multi)
            fail(device, "transport", "out of memory");
        else
            waiting.push_back(&device);
    }
    std::vector<std::unique_ptr<Transfer>> active;
    auto timeout = std::chrono::duration<double>(options.timeout_seconds);
    // Fills the free slots. A device's time starts here and not while it waits in the queue, and
    // one whose request cannot be started takes no slot, so the loop goes on to the next.
    auto start_next = [&]() {
        while (!waiting.empty() && static_cast<int>(active.size()) < options.in_flight) {
            auto transfer = std::make_unique<Transfer>();
            transfer->device = waiting.front();
            waiting.pop_front();
            transfer->deadline =
                clock_type::now() + std::chrono::duration_cast<clock_type::duration>(timeout);
            if (start_request(*transfer, multi.get(), versions_request()))
                active.push_back(std::move(transfer));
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
            // Copied out first, because the message does not outlive the removal of its handle.
            CURLcode code = msg->data.result;
            (void)curl_multi_remove_handle(multi.get(), msg->easy_handle);
            bool next = finish_request(*transfer, code, options);
            if (next) {
                // Tells finish_request to read the next reply as one to getApiList.
                transfer->asking_list = true;
                std::string version = choose_api_version(transfer->device->versions.get());
                next = start_request(*transfer, multi.get(), api_list_request(version, options));
            }
            // Reached with false when the device is done, when its reply failed, or when the
            // second request could not be started. The handle is already out of the multi handle
            // or was never added, so the transfer can be destroyed.
            if (!next) {
                std::erase_if(active, [transfer](const std::unique_ptr<Transfer> &t) {
                    return t.get() == transfer;
                });
            }
        }
        // Handles added here do nothing until the next curl_multi_perform; the poll below waits
        // 100 ms at most before the loop gets there.
        start_next();
        if (!active.empty())
            (void)curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
}
