// The CGI's one pass (entry.cpp): logging, the method and size gates, capture, parse and
// dispatch.
#pragma once

#include <cstdint>

#include "records.h"

// Answers what parse_request gave: the request through its handler, or the error record.
int dispatch(ApiRequestPtr request, WsErrorPtr ws_error);
// CONTENT_LENGTH as a number, saturated to 32 bits.
int32_t read_content_length(const char *value);
// The whole pass; returns the exit status.
int tessarin_main();
