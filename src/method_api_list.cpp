// The getApiList handler: one GetApiList call to the registry over the system bus.
#include <cerrno>

#include "api_list.h"
#include "handles.h"
#include "log_detail.h"
#include "method_api_list.h"
#include "records.h"
#include "registry_names.h"
#include "reply.h"
#include "sdbus_api.h"

namespace
{

constexpr const char msg_dbus_failed[] = "DBus call failed: %2$s";

const char *or_null_text(const char *s)
{
    return s ? s : "(null)";
}

// Checks the result of one call step. A failure fills error from the errno and logs the step's
// detail line, which names the source line of the step's call (the default argument takes the
// caller's line; both GCC and Clang have the builtin, unlike std::source_location).
int check_step(const SdBusApi *api, int r, sd_bus_error *error, int line = __builtin_LINE())
{
    if (r >= 0)
        return r;
    int set = api->error_set_errno(error, r);
    if (set == -EINVAL)
        log_detail("%sError was already set in sd_bus_error structure when one of the "
                   "error-setting functions was called. Failed on line: %d",
                   "", line);
    else if (set == -ENOMEM)
        log_detail("%sMemory allocation failed on line: %d", "", line);
    else
        log_detail("%ssd_bus_error name; %s, message: %s, on line: %d", "",
                   or_null_text(error->name), or_null_text(error->message), line);
    return r;
}

// After a failed call: logs the warning and answers error 8000 with the bus error's message.
int reply_call_failed(ApiRequestPtr request, const char *message)
{
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%scall_dbus_method_failed %s", "", or_null_text(message));
    WsErrorPtr ws_error =
        create_ws_error(msg_dbus_failed, 0, message, error_internal, request->context.get());
    request.reset();
    return generate_http_error_reply(std::move(ws_error));
}

int log_read_failure(const char *format, int r)
{
    log_detail(format, "", r);
    return -1;
}

// The {ss} entries of one dictionary; those with one of the five keys fill entry, and a key
// that occurs again replaces the value in the place of its first occurrence. The values are
// borrowed from the answer, which outlives the list; sd-bus checked each for UTF-8 and NUL
// as it read it, which is all that the list needs to write them without a second check.
int read_entries(const SdBusApi *api, sd_bus_message *reply, ApiEntry *entry)
{
    while (api->message_enter_container(reply, 'e', "ss") > 0) {
        const char *key = nullptr;
        const char *value = nullptr;
        int r = api->message_read_basic(reply, 's', &key);
        if (r < 0)
            return log_read_failure("%sFailed to read message entry: %d", r);
        r = api->message_read_basic(reply, 's', &value);
        if (r < 0)
            return log_read_failure("%sFailed to read message entry: %d", r);
        set_entry_key(entry, key, value);
        r = api->message_exit_container(reply);
        if (r < 0)
            return log_read_failure("%sFailed to create reply message: %d", r);
    }
    return 0;
}

// The dictionaries of one aa{ss} argument, each becoming one entry of list, even when none of
// its keys is one of the five: the entry is then an empty object. An entry is written once
// its dictionary has been read whole, since its last key may replace an earlier value.
int read_dictionaries(const SdBusApi *api, sd_bus_message *reply, ApiListText *list)
{
    while (api->message_enter_container(reply, 'a', "{ss}") > 0) {
        ApiEntry entry{};
        if (read_entries(api, reply, &entry) < 0)
            return -1;
        append_entry(list, entry);
        int r = api->message_exit_container(reply);
        if (r < 0)
            return log_read_failure("%sFailed to create reply message: %d", r);
    }
    return 0;
}

} // namespace

// Every leading aa{ss} argument; the first argument of another type ends the list, and so
// does a failure to enter one, as an empty list would. A failure to read a string or to leave
// a container is logged and ends the reading at once with -1: the list is then not sent.
//
// The call's steps below name their own source lines in their detail lines, which readers
// of the device's logs rely on: an edit above them keeps them on the lines they are on.
int read_api_list(const SdBusApi *api, sd_bus_message *reply, ApiListText *list)
{
    while (api->message_enter_container(reply, 'a', "a{ss}") > 0) {
        if (read_dictionaries(api, reply, list) < 0)
            return -1;
        int r = api->message_exit_container(reply);
        if (r < 0)
            return log_read_failure("%sFailed to create reply message: %d", r);
    }
    return 0;
}

int call_sd_bus_method(ApiRequestPtr request)
{
    const char *params_id = request->params_id.get();
    const char *params_version = request->params_version.get();
    TESSARIN_ASSERT_NONNULL(params_id);
    TESSARIN_ASSERT_NONNULL(params_version);

    const char *why = nullptr;
    const SdBusApi *api = sd_bus_api(&why);
    if (!api)
        return reply_call_failed(std::move(request), why);

    BusError error(api);
    sd_bus_error *e = &error.error;
    const ServiceConstants &c = service_constants;
    BusPtr bus(nullptr, BusDeleter{api});

    // Each step's sd-bus call stays on the line of its check_step(): its detail line names it.
    // clang-format off
    if (check_step(api, api->open_system(out_ptr(bus)), e) < 0)
        return reply_call_failed(std::move(request), e->message);

    BusMessagePtr call(nullptr, BusMessageDeleter{api});
    if (check_step(api, api->message_new_method_call(bus.get(), out_ptr(call), c.dbus_destination,
                                                     c.dbus_object_path, c.dbus_interface,
                                                     TESSARIN_GET_API_LIST),
                   e) < 0)
        return reply_call_failed(std::move(request), e->message);

    if (check_step(api, api->message_append_basic(call.get(), 's', params_id), e) < 0)
        return reply_call_failed(std::move(request), e->message);
    if (check_step(api, api->message_append_basic(call.get(), 's', params_version), e) < 0)
        return reply_call_failed(std::move(request), e->message);
    BusMessagePtr reply(nullptr, BusMessageDeleter{api});
    if (check_step(api, api->call(nullptr, call.get(), 0, e, out_ptr(reply)), e) < 0)
        return reply_call_failed(std::move(request), e->message);
    // clang-format on
    if (!reply)
        return reply_call_failed(std::move(request), e->message);

    ApiListText list;
    if (read_api_list(api, reply.get(), &list) < 0)
        return -1;

    // The reply's members before "data" and after it; its writer puts the list between.
    JsonPtr head(json_pack("{ s:s, s:s }", "method", c.method_get_api_list, "apiVersion",
                           c.reply_api_version));
    JsonPtr tail(json_pack("{}"));
    add_context(tail.get(), request->context.get());
    request.reset();
    return send_api_list_reply(std::move(head), list, std::move(tail));
}
