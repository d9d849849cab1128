// GetApiList's id patterns against API ids, with fnmatch(3) as the judge: for ids of letters,
// digits, '-' and '_' and patterns of those and '*' and '?', fnmatch without flags means
// exactly what the registry's glob means. The input is a pattern, then ids, separated by NUL
// bytes; a byte outside the alphabet stands for one of its characters, so '[' and '\' never
// reach fnmatch. One selection serves every id, as one call serves every API.
#include <cstdint>
#include <cstring>
#include <string>

#include <fnmatch.h>

#include "fuzz_support.h"
#include "match.h"

namespace
{

constexpr char id_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t id_alphabet = sizeof id_chars - 1;

char id_char(uint8_t byte)
{
    return memchr(id_chars, byte, id_alphabet) ? static_cast<char>(byte)
                                               : id_chars[byte % id_alphabet];
}

char pattern_char(uint8_t byte)
{
    return byte == '*' || byte == '?' ? static_cast<char>(byte) : id_char(byte);
}

// The text of data from *pos to the next NUL or the end, each byte mapped; *pos moves past
// the NUL.
template <typename Map>
std::string next_field(const uint8_t *data, size_t size, size_t *pos, Map map)
{
    std::string field;
    while (*pos < size && data[*pos] != 0)
        field += map(data[(*pos)++]);
    ++*pos;
    return field;
}

[[noreturn]] void mismatch(const char *what, const std::string &pattern, const std::string &id,
                           bool expected)
{
    fuzz_fail(what, "pattern '" + pattern + "', id '" + id + "': fnmatch says " +
                        (expected ? "match" : "no match"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t pos = 0;
    const std::string pattern = next_field(data, size, &pos, pattern_char);
    const Selection selection = make_selection(pattern.c_str(), "");
    while (pos < size) {
        const Api api{next_field(data, size, &pos, id_char), "1.0", "Name", "released", "", 1, 0};
        // Loaded ids are at most this long; the matcher may rely on it.
        if (api.id.size() > max_id_bytes)
            continue;
        const bool expected = fnmatch(pattern.c_str(), api.id.c_str(), 0) == 0;
        if (glob_match(pattern, api.id) != expected)
            mismatch("glob_match differs from fnmatch", pattern, api.id, expected);
        // An empty id selects every API.
        if (selects(selection, api) != (pattern.empty() || expected))
            mismatch("the selection differs from fnmatch", pattern, api.id, expected);
    }
    return 0;
}
