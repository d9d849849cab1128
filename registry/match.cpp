// What GetApiList's id and version select.
#include "match.h"

Selection make_selection(const char *id, const char *version)
{
    // id and version are views of the caller's strings, which must live as long as the selection
    // is used.
    Selection s;
    s.id = id;
    s.version = version;
    if (s.id.empty() || s.id == "*")
        s.id_kind = Selection::Id::all;
    else if (s.id.find_first_of("*?") == std::string_view::npos)
        s.id_kind = Selection::Id::exact;
    else if (compile_glob(s.id, &s.glob))
        s.id_kind = Selection::Id::glob;
    else
        s.id_kind = Selection::Id::none;
    if (s.version.empty())
        s.version_kind = Selection::Version::all;
    else if (s.version.find('.') == std::string_view::npos)
        s.version_kind = Selection::Version::major;
    else
        s.version_kind = Selection::Version::exact;
    return s;
}

// Position i of the collapsed pattern is bit i; bit `positions` is the end of the pattern.
// A '*' at position i keeps its state on any byte and, being able to match nothing, also
// reaches position i + 1 at once.
bool compile_glob(std::string_view pattern, Glob *glob)
{
    *glob = Glob{};
    size_t i = 0;
    // Positions of '?', merged into every byte's row once at the end instead of 256 rows being
    // written for each '?'.
    uint64_t any[Glob::max_words] = {};
    for (size_t p = 0; p < pattern.size(); p++) {
        char c = pattern[p];
        // Skips a '*' whose previous position is a '*' already, so "a**b" compiles to the three
        // positions of "a*b".
        if (c == '*' && i > 0 && (glob->stars[(i - 1) / 64] >> ((i - 1) % 64) & 1))
            continue;
        if (c != '*' && ++glob->literals > max_id_bytes)
            return false;
        uint64_t bit = uint64_t{1} << (i % 64);
        if (c == '*')
            glob->stars[i / 64] |= bit;
        else if (c == '?')
            any[i / 64] |= bit;
        else
            glob->takes[static_cast<unsigned char>(c)][i / 64] |= bit;
        i++;
    }
    glob->positions = i;
    // The end bit needs room as well: 64 positions fill word 0, and the end is bit 0 of word 1,
    // hence two words.
    glob->words = i / 64 + 1;
    for (auto &takes : glob->takes)
        for (size_t w = 0; w < glob->words; w++)
            takes[w] |= any[w];
    return true;
}

namespace
{

// Adds the positions that a '*' in states reaches without taking a byte. Runs of '*' are one,
// so one step is enough.
void skip_stars(const Glob &glob, uint64_t *states)
{
    uint64_t carry = 0;
    for (size_t w = 0; w < glob.words; w++) {
        uint64_t at_star = states[w] & glob.stars[w];
        // Each state on a '*' also sets the next position. A '*' at bit 63 hands over to bit 0 of
        // the next word through carry.
        states[w] |= at_star << 1 | carry;
        carry = at_star >> 63;
    }
}

} // namespace

// Trace of "a*" on "ab": the start is bit 0. 'a' moves it to bit 1, the '*', and skip_stars adds
// bit 2, the end. 'b' leaves only bit 1, held by the '*', and skip_stars adds bit 2 again, so the
// text matches.
bool glob_matches(const Glob &glob, std::string_view text)
{
    if (text.size() < glob.literals)
        return false;
    uint64_t states[Glob::max_words] = {1};
    skip_stars(glob, states);
    for (char c : text) {
        const uint64_t *takes = glob.takes[static_cast<unsigned char>(c)];
        uint64_t carry = 0, live = 0;
        for (size_t w = 0; w < glob.words; w++) {
            uint64_t moved = states[w] & takes[w];
            // A position that takes the byte moves on by one and a '*' stays. The end bit does
            // neither, so a match that ends before the text does is dropped.
            states[w] = moved << 1 | carry | (states[w] & glob.stars[w]);
            carry = moved >> 63;
            live |= states[w];
        }
        // No state is left, and none can come back, so the rest of the text cannot matter.
        if (live == 0)
            return false;
        skip_stars(glob, states);
    }
    return states[glob.positions / 64] >> (glob.positions % 64) & 1;
}

bool glob_match(std::string_view pattern, std::string_view text)
{
    Glob glob;
    return compile_glob(pattern, &glob) && glob_matches(glob, text);
}

bool selects(const Selection &selection, const Api &api)
{
    std::string_view id = api.id;
    switch (selection.id_kind) {
    case Selection::Id::all:
        break;
    case Selection::Id::glob:
        if (!glob_matches(selection.glob, id))
            return false;
        break;
    case Selection::Id::exact:
        if (id != selection.id)
            return false;
        break;
    case Selection::Id::none:
        return false;
    }
    std::string_view version = api.version;
    switch (selection.version_kind) {
    case Selection::Version::all:
        return true;
    case Selection::Version::major:
        // Compares the whole part before the dot, so "1" selects "1.0" but not "12.0".
        return version.substr(0, version.find('.')) == selection.version;
    case Selection::Version::exact:
        return version == selection.version;
    }
    return false;
}
