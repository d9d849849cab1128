// The getSupportedVersions handler; it answers from our own constants.
#include "method_supported_versions.h"
#include "handles.h"
#include "records.h"
#include "reply.h"

int get_supported_versions(ApiRequestPtr request)
{
    // A failed pack gives null, which add_context tolerates and send_json_reply answers with the
    // fallback text.
    JsonPtr reply(json_pack("{ s:s, s:{ s:[s] } }", "method",
                            service_constants.method_get_supported_versions, "data", "apiVersions",
                            service_constants.reply_api_version));
    // Must come before the reset: the context belongs to the request, and add_context gives the
    // reply its own copy.
    add_context(reply.get(), request->context.get());
    request.reset();
    return send_json_reply(std::move(reply));
}
