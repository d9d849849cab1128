// Turns the request text into an ApiRequest, or into the WsError of the first failed test.
#include <cstring>

#include "glib_handles.h"
#include "handles.h"
#include "method_api_list.h"
#include "method_supported_versions.h"
#include "records.h"
#include "reply.h"
#include "request.h"

namespace
{

constexpr const char version_pattern[] = "^[0-9]*.[0-9]*$";
constexpr const char id_pattern[] = "^[*?A-Za-z0-9_-]{0,1024}$";

// The first two templates take both the line number and Jansson's text; the later ones are given 0
// as the number and name the string, where they use it, as %2$s.
constexpr const char msg_json_syntax[] = "JSON syntax error on line %d: %s";
constexpr const char msg_json_format[] = "JSON format error on line: %d: %s";
constexpr const char msg_api_version_forbidden[] =
    "'apiVersion' must not be provided for method 'getSupportedVersions'";
constexpr const char msg_api_version_missing[] = "'apiVersion' is missing";
constexpr const char msg_api_version_syntax[] =
    "Syntax error in apiVersion '%2$s'. apiVersion must be in format [0-9]*.[0-9] and be "
    "maximally 1024 characters long.";
constexpr const char msg_api_version_unsupported[] =
    "Unsupported API version '%2$s'. Supported version: 1.1";
constexpr const char msg_unknown_method[] = "JSON semantic error: Unknown method '%2$s'";
constexpr const char msg_params[] = "JSON semantic error in object 'params': %2$s";
constexpr const char msg_id_syntax[] =
    "Syntax error in 'id': %2$s. 'name' can only contain characters [*?A-Za-z0-9_-] and be "
    "maximally 1024 characters long.";
constexpr const char msg_version_syntax[] =
    "Syntax error in version '%2$s'. version must be in format [0-9]*.[0-9] and be maximally "
    "1024 characters long.";

// Only the text before the first "." is negotiated; an empty value has no such text.
bool is_supported_version(const char *api_version)
{
    // "1.7" splits into "1" and "7" and is accepted on its "1"; "2.1" is refused. validate_string
    // lets an empty value through, so an empty apiVersion is turned away here.
    GStrvPtr pieces(g_strsplit(api_version, ".", 0));
    return pieces.get()[0] != nullptr &&
           strcmp(pieces.get()[0], service_constants.supported_major_version) == 0;
}

// A validated value passed the length test, so the cut only bounds the copy.
GStr copy_or_empty(const char *value)
{
    return GStr(value ? g_strndup(value, max_string_bytes) : g_strdup(""));
}

// Takes "params" apart for getApiList and fills params_id and params_version.
bool parse_params(json_t *params, ApiRequest *request, WsErrorPtr *ws_error)
{
    const char *context = request->context.get();
    if (!params) {
        request->params_id = copy_or_empty(nullptr);
        request->params_version = copy_or_empty(nullptr);
        return true;
    }

    json_error_t error;
    // An optional member that is missing leaves its pointer untouched, so both must start as null
    // to tell "not given" apart.
    const char *id = nullptr;
    const char *version = nullptr;
    // JSON_STRICT refuses members other than these two, unlike the envelope's unpack in
    // parse_request, which ignores extra ones. A "params" that is not an object also fails here.
    if (json_unpack_ex(params, &error, JSON_STRICT, "{\ns?s,\n s?s\n}", "id", &id, "version",
                       &version) != 0) {
        *ws_error = create_ws_error(msg_params, 0, error.text, error_invalid_request, context);
        return false;
    }
    if (id &&
        !validate_string(id, id_pattern, msg_id_syntax, error_invalid_request, context, ws_error))
        return false;
    request->params_id = copy_or_empty(id);
    if (version && !validate_string(version, version_pattern, msg_version_syntax,
                                    error_invalid_request, context, ws_error))
        return false;
    request->params_version = copy_or_empty(version);
    return true;
}

// The tests after the envelope, in their fixed order. Strings still point into the document.
bool parse_method(const char *method, const char *api_version, json_t *params, ApiRequest *request,
                  WsErrorPtr *ws_error)
{
    const char *context = request->context.get();

    // Tested first because this method alone forbids apiVersion. Its "params" are never looked at,
    // whatever they hold.
    if (strcmp(method, service_constants.method_get_supported_versions) == 0) {
        if (api_version) {
            *ws_error = create_ws_error(msg_api_version_forbidden, 0, nullptr,
                                        error_invalid_request, context);
            return false;
        }
        request->handler = get_supported_versions;
        return true;
    }

    if (!api_version) {
        *ws_error =
            create_ws_error(msg_api_version_missing, 0, nullptr, error_invalid_request, context);
        return false;
    }
    if (!validate_string(api_version, version_pattern, msg_api_version_syntax, error_api_version,
                         context, ws_error))
        return false;
    if (!is_supported_version(api_version)) {
        *ws_error = create_ws_error(msg_api_version_unsupported, 0, api_version, error_api_version,
                                    context);
        return false;
    }
    // Copied because api_version points into the document, which parse_request releases when it
    // returns.
    request->apiVersion = GStr(g_strdup(api_version));

    // The method name is judged only after the version: an unknown method without apiVersion is
    // answered with 4002 for the missing version, and with 2004 only once the version has passed.
    if (strcmp(method, service_constants.method_get_api_list) != 0) {
        *ws_error = create_ws_error(msg_unknown_method, 0, method, error_unknown_method, context);
        return false;
    }
    request->handler = call_sd_bus_method;
    return parse_params(params, request, ws_error);
}

} // namespace

// Reached through ApiRequestDeleter, which unique_ptr never calls for null, so request is
// dereferenced unchecked. The delete has to stay last, as the resets use the record.
void free_request(ApiRequest *request)
{
    request->context.reset();
    request->params_id.reset();
    request->params_version.reset();
    request->apiVersion.reset();
    delete request;
}

bool validate_string(const char *value, const char *pattern, const char *template_, int32_t code,
                     const char *context, WsErrorPtr *ws_error)
{
    GRegexPtr regex(g_regex_new(pattern, static_cast<GRegexCompileFlags>(0),
                                static_cast<GRegexMatchFlags>(0), nullptr));
    // An absent or empty value passes without being matched, so callers that need text must test
    // for it themselves.
    if (!value || !*value)
        return true;
    // The length is tested first, so a value of 1025 bytes is refused without running the pattern.
    // A pattern that failed to compile leaves regex null, and then every non-empty value is
    // refused.
    bool ok = strlen(value) <= max_string_bytes && regex &&
              g_regex_match(regex.get(), value, static_cast<GRegexMatchFlags>(0), nullptr);
    if (!ok)
        *ws_error = create_ws_error(template_, 0, value, code, context);
    return ok;
}

ApiRequestPtr parse_request(const char *text, WsErrorPtr *ws_error)
{
    json_error_t error;
    // A missing text fails here too, as line -1.
    JsonPtr root(json_loads(text, 0, &error));
    if (!root) {
        *ws_error =
            create_ws_error(msg_json_syntax, error.line, error.text, error_bad_request, nullptr);
        return nullptr;
    }

    ApiRequestPtr request(new ApiRequest{});
    // These pointers borrow from root and stay valid only while it lives; whatever the request
    // keeps has to be copied.
    const char *api_version = nullptr;
    const char *context = nullptr;
    const char *method = nullptr;
    json_t *params_ref = nullptr;
    // Only "method" is required. "O" takes a new reference to "params" and accepts any JSON type,
    // leaving the check of its shape to parse_params.
    int unpacked =
        json_unpack_ex(root.get(), &error, 0, "{s?s, s?s, s:s, s?O}", "apiVersion", &api_version,
                       "context", &context, "method", &method, "params", &params_ref);
    // Adopted before the result is tested, so that a reference taken by the unpacking is released
    // on the failure path too.
    JsonPtr params(params_ref);
    if (unpacked != 0) {
        *ws_error = create_ws_error(msg_json_format, error.line, error.text, error_invalid_request,
                                    nullptr);
        return nullptr;
    }

    // Stored before parse_method runs, since the error records made there take their context from
    // the request.
    if (context)
        request->context = GStr(g_strndup(context, max_string_bytes));
    if (!parse_method(method, api_version, params.get(), request.get(), ws_error))
        return nullptr;
    return request;
}
