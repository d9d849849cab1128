// Error records and replies (reply.cpp): the one writer of standard output.
#pragma once

#include <cstdint>

#include "api_list.h"
#include "glib_handles.h"
#include "handles.h"
#include "records.h"

// template_ with its %d made number and its %s or %2$s made string ("(null)" when absent).
GStr format_message(const char *template_, int number, const char *string);
// The error record of a message made by format_message, code, and context cut to 1024 bytes.
WsErrorPtr create_ws_error(const char *template_, int number, const char *string, int32_t code,
                           const char *context);
// Writes the error reply of ws_error, which it takes over; returns the exit status.
int generate_http_error_reply(WsErrorPtr ws_error);
// Writes the header and reply as one line of JSON, or the fallback text when there is no reply
// or it cannot be written; returns the exit status.
int send_json_reply(JsonPtr reply);
// Writes the getApiList reply: the members of head, then "data" with the text of list as its
// "apiList", then the members of tail, as send_json_reply would write one object holding
// them all. Without head or tail, or when the list ran out of memory, it writes the header
// and the fallback text.
int send_api_list_reply(JsonPtr head, const ApiListText &list, JsonPtr tail);
// Adds "context" as the last member of reply, unless context is absent or not UTF-8.
void add_context(json_t *reply, const char *context);
