// Error records and the one writer of standard output.
#include <cstdio>
#include <cstring>

#include "api_list.h"
#include "glib_handles.h"
#include "handles.h"
#include "records.h"
#include "reply.h"

namespace
{

constexpr const char content_type_header[] = "Content-Type: application/json;charset=utf8\n";

// Written when no JSON text can be produced; deliberately not JSON.
constexpr const char fallback_text[] =
    "{\n"
    "  apiVersion: \"1.1\",\n"
    "  error: {\n"
    "    code: INTERNAL_ERROR,\n"
    "    message: \"Fatal Internal Error: Failed to generate specific error message \"\n"
    "  }\n"
    "}";

// What stands around the list's text, as json_dumps writes an object's members with flags 0.
constexpr const char data_opening[] = ", \"data\": {\"apiList\": [";
constexpr const char data_closing[] = "]}";

} // namespace

// Our templates are printf formats over (int number, const char *string), where a template
// may name the string alone as %2$s. A fortified printf aborts on such a template, so the
// three conversions are expanded here; anything else is copied as it stands.
GStr format_message(const char *template_, int number, const char *string)
{
    GStringPtr out(g_string_sized_new(strlen(template_) + 64));
    const char *text = string ? string : "(null)";
    for (const char *p = template_; *p;) {
        if (p[0] == '%' && p[1] == 'd') {
            g_string_append_printf(out.get(), "%d", number);
            p += 2;
        } else if (p[0] == '%' && p[1] == 's') {
            g_string_append(out.get(), text);
            p += 2;
        } else if (strncmp(p, "%2$s", 4) == 0) {
            g_string_append(out.get(), text);
            p += 4;
        } else if (p[0] == '%' && p[1] == '%') {
            g_string_append_c(out.get(), '%');
            p += 2;
        } else {
            g_string_append_c(out.get(), *p);
            p++;
        }
    }
    return take_gstring(std::move(out));
}

WsErrorPtr create_ws_error(const char *template_, int number, const char *string, int32_t code,
                           const char *context)
{
    WsErrorPtr ws_error(new WsError{});
    ws_error->message = format_message(template_, number, string);
    ws_error->code = code;
    ws_error->context = GStr(g_strndup(context, max_string_bytes));
    return ws_error;
}

// Adds "context" as the last member. Text that is not valid UTF-8 (a cut inside a
// multi-byte character) makes no JSON string, and the member is then left out.
void add_context(json_t *reply, const char *context)
{
    if (!context)
        return;
    JsonPtr value(json_string(context));
    if (reply)
        (void)json_object_set_new(reply, "context", value.release());
}

int generate_http_error_reply(WsErrorPtr ws_error)
{
    TESSARIN_ASSERT_NONNULL(ws_error);

    JsonPtr reply(json_pack("{ s:s, s: { s:i, s:s} }", "apiVersion",
                            service_constants.reply_api_version, "error", "code",
                            static_cast<int>(ws_error->code), "message", ws_error->message.get()));
    add_context(reply.get(), ws_error->context.get());
    ws_error.reset();
    return send_json_reply(std::move(reply));
}

int send_json_reply(JsonPtr reply)
{
    if (reply) {
        CStr text(json_dumps(reply.get(), 0));
        reply.reset();
        (void)puts(content_type_header);
        if (text) {
            (void)puts(text.get());
            return 0;
        }
    } else {
        (void)puts(content_type_header);
    }
    (void)puts(fallback_text);
    return 0;
}

int send_api_list_reply(JsonPtr head, const ApiListText &list, JsonPtr tail)
{
    if (!head || !tail || list.failed)
        return send_json_reply(nullptr);
    // JSON_EMBED leaves out an object's braces: the members alone, to be written around "data".
    CStr before(json_dumps(head.get(), JSON_EMBED));
    head.reset();
    CStr after(json_dumps(tail.get(), JSON_EMBED));
    tail.reset();
    (void)puts(content_type_header);
    if (!before || !after) {
        (void)puts(fallback_text);
        return 0;
    }
    (void)fputs("{", stdout);
    (void)fputs(before.get(), stdout);
    (void)fputs(data_opening, stdout);
    if (list.length > 0)
        (void)fputs(list.text.get(), stdout);
    (void)fputs(data_closing, stdout);
    if (after.get()[0] != '\0') {
        (void)fputs(", ", stdout);
        (void)fputs(after.get(), stdout);
    }
    (void)puts("}");
    return 0;
}
