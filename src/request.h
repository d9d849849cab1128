// Request parsing (request.cpp): the request text to an ApiRequest, or to the error record of
// the first test it fails.
#pragma once

#include <cstdint>

#include "records.h"

// Whether value, unless absent or empty, is at most 1024 bytes and matches pattern; if not,
// *ws_error is the error of template_ with value, code and context.
bool validate_string(const char *value, const char *pattern, const char *template_, int32_t code,
                     const char *context, WsErrorPtr *ws_error);
// The request with its handler set, or nullptr with *ws_error set.
ApiRequestPtr parse_request(const char *text, WsErrorPtr *ws_error);
