// The records and constants that the CGI's parts share. Each part declares its functions in
// a header of its own: entry.h, request.h, reply.h and the handlers' method_*.h.
#pragma once

#include <cstdint>
#include <memory>

#include "body_bound.h"
#include "glib_handles.h"
#include "registry_names.h"

// Compile-time names and versions of the service; nothing changes them.
struct ServiceConstants {
    const char *method_get_supported_versions;
    const char *supported_major_version;
    const char *method_get_api_list;
    const char *reply_api_version;
    const char *dbus_object_path;
    const char *dbus_destination;
    const char *dbus_interface;
};

inline constexpr ServiceConstants service_constants = {
    .method_get_supported_versions = "getSupportedVersions",
    .supported_major_version = "1",
    .method_get_api_list = "getApiList",
    .reply_api_version = "1.1",
    .dbus_object_path = TESSARIN_OBJECT_PATH,
    .dbus_destination = TESSARIN_BUS_NAME,
    .dbus_interface = TESSARIN_INTERFACE,
};

// Error codes sent to the client as the JSON number "code".
inline constexpr int32_t error_http_method = 2002;     // not a POST
inline constexpr int32_t error_api_version = 2003;     // apiVersion malformed or unsupported
inline constexpr int32_t error_unknown_method = 2004;  // method is neither of ours
inline constexpr int32_t error_bad_request = 4000;     // too large, or not JSON
inline constexpr int32_t error_invalid_request = 4002; // JSON that does not fit the request
inline constexpr int32_t error_internal = 8000;        // capture, dispatch or D-Bus failure

// g_assert_nonnull with the message that GLib gives in C ("should not be NULL"); its C++
// form says "nullptr" instead.
#define TESSARIN_ASSERT_NONNULL(expr)                                                              \
    do {                                                                                           \
        if (G_UNLIKELY((expr) == nullptr))                                                         \
            g_assertion_message(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC,                       \
                                "'" #expr "' should not be NULL");                                 \
    } while (0)

// Longest client string that is validated, and the cut applied to the context: the bound
// the registry holds the id and version to as well.
inline constexpr size_t max_string_bytes = TESSARIN_MAX_SELECTION_BYTES;
// Largest declared body that the entry point admits.
inline constexpr int32_t max_content_length = TESSARIN_MAX_BODY_BYTES;

// An error on its way to the client; generate_http_error_reply consumes it.
struct WsError {
    GStr context; // at most 1024 bytes; absent when no context is known
    int32_t code;
    GStr message;
};
using WsErrorPtr = std::unique_ptr<WsError>;

struct ApiRequest;
// Releases a request and every string it holds (request.cpp).
void free_request(ApiRequest *request);
struct ApiRequestDeleter {
    void operator()(ApiRequest *request) const { free_request(request); }
};
using ApiRequestPtr = std::unique_ptr<ApiRequest, ApiRequestDeleter>;

// A method handler takes the request over and returns the exit status.
using Handler = int (*)(ApiRequestPtr request);

// A parsed request. Every string is the record's own copy.
struct ApiRequest {
    GStr context;    // cut to 1024 bytes; absent when the request had none
    GStr apiVersion; // getApiList only
    Handler handler;
    GStr params_id;      // getApiList only; empty when not given
    GStr params_version; // getApiList only; empty when not given
};
