// The registry's bounds on what one API and one GetApiList answer may hold, which the
// registry enforces and tessarin-discover holds a device's reply to: an answer within them is
// one a real device can give.
#pragma once

#include <cstddef>

// Longest id, and longest name, status or docLink, that a descriptor may hold.
inline constexpr size_t max_id_bytes = 255;
inline constexpr size_t max_text_bytes = 1024;
// Longest version: MAJOR.MINOR, each of at most 9 digits.
inline constexpr size_t max_version_bytes = 9 + 1 + 9;
// Largest answer to GetApiList that the table may make, as the bus marshals it: an eighth of
// the bus's default 32 MiB message limit, and within what the CGI can hold in memory on the
// device while it turns the answer into JSON (about 5 times its size at peak).
inline constexpr size_t max_answer_bytes = 4 << 20;

// The most that one API with text_bytes of id, version, name, status and docLink together
// takes in GetApiList's answer: its five key and value strings, each with its length and NUL,
// the dictionary's length and the padding of each entry.
constexpr size_t entry_answer_bytes(size_t text_bytes)
{
    constexpr size_t per_api = 4 + 7 + 5 * (7 + 4 + 1 + 3 + 4 + 1) + 26;
    return per_api + text_bytes;
}
