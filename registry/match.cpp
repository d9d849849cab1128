// What GetApiList's id and version select.
#include "registry.h"

Selection make_selection(const char *id, const char *version)
{
    Selection s;
    s.id = id;
    s.version = version;
    if (s.id.empty() || s.id == "*")
        s.id_kind = Selection::Id::all;
    else if (s.id.find_first_of("*?") != std::string_view::npos)
        s.id_kind = Selection::Id::glob;
    else
        s.id_kind = Selection::Id::exact;
    if (s.version.empty())
        s.version_kind = Selection::Version::all;
    else if (s.version.find('.') == std::string_view::npos)
        s.version_kind = Selection::Version::major;
    else
        s.version_kind = Selection::Version::exact;
    return s;
}

// Iterative, remembering only the last '*': on a mismatch that '*' takes one byte more. Each
// '*' ends the backtracking of the ones before it, so the cost stays within the product of the
// two lengths and nothing is allocated.
bool glob_match(std::string_view pattern, std::string_view text)
{
    size_t p = 0, t = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            p++;
            t++;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        p++;
    return p == pattern.size();
}

bool selects(const Selection &selection, const Api &api)
{
    std::string_view id = api.id;
    switch (selection.id_kind) {
    case Selection::Id::all:
        break;
    case Selection::Id::glob:
        if (!glob_match(selection.id, id))
            return false;
        break;
    case Selection::Id::exact:
        if (id != selection.id)
            return false;
        break;
    }
    std::string_view version = api.version;
    switch (selection.version_kind) {
    case Selection::Version::all:
        return true;
    case Selection::Version::major:
        return version.substr(0, version.find('.')) == selection.version;
    case Selection::Version::exact:
        return version == selection.version;
    }
    return false;
}
