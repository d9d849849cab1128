// The getSupportedVersions handler; it answers from our own constants.
#include "methods.h"
#include "handles.h"
#include "reply.h"
#include "tessarin.h"

int get_supported_versions(ApiRequestPtr request)
{
    JsonPtr reply(json_pack("{ s:s, s:{ s:[s] } }", "method",
                            service_constants.method_get_supported_versions, "data", "apiVersions",
                            service_constants.reply_api_version));
    // add_context puts its own copy of the context into the reply, so the request can be freed
    // before writing. A null reply ends as the fallback text.
    add_context(reply.get(), request->context.get());
    request.reset();
    return send_json_reply(std::move(reply));
}
