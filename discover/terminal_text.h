// Text from the network made safe for a terminal: what a device sends (instance names, API
// fields, error messages) must not move the cursor, clear the screen, set the clipboard or
// reorder what follows it. Also the width a terminal gives the result, for aligned columns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// text with every control character (C0, DEL, C1), line and paragraph separator and
// bidirectional control written as a visible escape: \xHH below U+0080, \uHHHH above, each
// byte that is not part of valid UTF-8 as \xHH, and a backslash as \\ so the escapes cannot
// be forged. Anything else, wide characters too, is kept.
std::string terminal_text(std::string_view text);

// The columns that text, as terminal_text returns it, takes on a terminal: two for East Asian
// wide and emoji characters, none for combining marks, one for the rest.
size_t display_width(std::string_view text);

// The code point at text[at], advancing at past it; -1, with at past one byte, when the bytes
// there are not a shortest, valid UTF-8 sequence of a scalar value.
long next_code_point(std::string_view text, size_t &at);
