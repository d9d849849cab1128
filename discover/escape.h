// Text from the network made safe to show: what a device sends may hold control characters,
// invalid UTF-8 or bidirectional controls meant to rewrite what a person sees.
#pragma once

#include <string>
#include <string_view>

// text with every C0 control and DEL as \xHH, each byte of invalid UTF-8 as \xHH, the C1
// controls and the bidirectional ones (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069) as \uHHHH, and the backslash as \\, so an escape shown is never the device's own.
// Valid UTF-8 otherwise kept as it is.
std::string escape_text(std::string_view text);
