/*
 * Judges the output of one pass and turns any broken expectation into an abort. check_reply works
 * from the outside in: exit status, header, fallback text, line shape, JSON syntax, and last the
 * members, which check_members inspects. Each step relies on the ones before it. The first failure
 * goes to fuzz_fail, which does not return, so the code after a failed check never runs.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <glib.h>

namespace
{

constexpr char header[] = "Content-Type: application/json;charset=utf8\n\n";
// Not valid JSON, since its keys are unquoted, so check_reply compares it byte for byte before it
// tries to parse anything.
constexpr char fallback[] =
    "{\n"
    "  apiVersion: \"1.1\",\n"
    "  error: {\n"
    "    code: INTERNAL_ERROR,\n"
    "    message: \"Fatal Internal Error: Failed to generate specific error message \"\n"
    "  }\n"
    "}\n";

constexpr json_int_t error_codes[] = {error_http_method,     error_api_version,
                                      error_unknown_method,  error_bad_request,
                                      error_invalid_request, error_internal};

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

bool is_error_code(json_int_t code)
{
    return std::find(std::begin(error_codes), std::end(error_codes), code) != std::end(error_codes);
}

// The members a reply may have, by its kind; returns what is wrong, or nullptr.
const char *check_members(json_t *reply)
{
    // Borrowed references: they stay valid only while the caller holds reply.
    json_t *error = json_object_get(reply, "error");
    json_t *context = json_object_get(reply, "context");
    if (context && (!json_is_string(context) || json_string_length(context) > max_string_bytes))
        return "context is not a string of at most 1024 bytes";
    // Counts the members accounted for, so that a surplus one shows up in the size without being
    // named: an error reply with a context must have 1 + 2 = 3.
    size_t expected = context ? 1 : 0;
    if (error) {
        if (g_strcmp0(json_string_value(json_object_get(reply, "apiVersion")), "1.1") != 0)
            return "error reply without apiVersion 1.1";
        if (!is_error_code(json_integer_value(json_object_get(error, "code"))) ||
            !json_is_string(json_object_get(error, "message")) || json_object_size(error) != 2)
            return "error member is not a known code and a message";
        expected += 2;
    } else {
        // Without a bus, getSupportedVersions is the only method that succeeds.
        const char *method = json_string_value(json_object_get(reply, "method"));
        if (g_strcmp0(method, service_constants.method_get_supported_versions) != 0)
            return "reply is neither an error nor getSupportedVersions";
        JsonPtr data(json_pack("{s:[s]}", "apiVersions", service_constants.reply_api_version));
        if (!json_equal(json_object_get(reply, "data"), data.get()))
            return "getSupportedVersions data differs";
        expected += 2;
    }
    if (json_object_size(reply) != expected)
        return "reply has members it should not have";
    return nullptr;
}

} // namespace

void fuzz_quiet_logs()
{
    // Errors and criticals stay out of the mask, so their text is still printed before GLib
    // aborts.
    unsigned dropped = G_LOG_LEVEL_MASK & ~(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL);
    (void)g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(dropped), drop_log, nullptr);
    (void)g_log_set_always_fatal(G_LOG_LEVEL_CRITICAL);
}

void fuzz_fail(const char *what, const std::string &output)
{
    (void)fprintf(stderr, "fuzz check failed: %s\n", what);
    if (!output.empty())
        (void)fprintf(stderr, "output (%zu bytes):\n%.*s\n", output.size(),
                      static_cast<int>(output.size() > 4096 ? 4096 : output.size()), output.data());
    abort();
}

void check_reply(const std::string &output, int result)
{
    if (result != 0)
        fuzz_fail("exit status is not 0 after a reply", output);
    if (output.compare(0, strlen(header), header) != 0)
        fuzz_fail("output does not start with the header and the empty line", output);
    std::string body = output.substr(strlen(header));
    if (body == fallback)
        return;
    // The first line break must also be the last byte: "{}\n" has it at 2 of 3 bytes and passes,
    // "{}\n\n" has 4 bytes and fails.
    if (body.empty() || body.back() != '\n' || body.find('\n') != body.size() - 1)
        fuzz_fail("reply is not exactly one line", output);
    body.pop_back();
    json_error_t error;
    // Without the flag jansson keeps the last of two equal keys, and the member count could not
    // reveal the repeat.
    JsonPtr reply(json_loads(body.c_str(), JSON_REJECT_DUPLICATES, &error));
    if (!json_is_object(reply.get()))
        fuzz_fail("reply is not a JSON object", output);
    const char *wrong = check_members(reply.get());
    if (wrong)
        fuzz_fail(wrong, output);
}
