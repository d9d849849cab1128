// Owning wrappers for the GLib values that the CGI holds, in the form of the common ones
// (handles.h): one deleter and one alias per type.
#pragma once

#include <memory>

#include <glib.h>

struct GFreeDeleter {
    void operator()(void *p) const { g_free(p); }
};
// A string from GLib's allocator.
using GStr = std::unique_ptr<char, GFreeDeleter>;

struct GStrvDeleter {
    void operator()(char **v) const { g_strfreev(v); }
};
// A NULL-terminated string vector from g_strsplit and friends.
using GStrvPtr = std::unique_ptr<char *, GStrvDeleter>;

struct GRegexDeleter {
    void operator()(GRegex *r) const { g_regex_unref(r); }
};
using GRegexPtr = std::unique_ptr<GRegex, GRegexDeleter>;

struct GStringDeleter {
    void operator()(GString *s) const { g_string_free(s, TRUE); }
};
// A growing GLib string; hand its text on with take_gstring.
using GStringPtr = std::unique_ptr<GString, GStringDeleter>;

inline GStr take_gstring(GStringPtr s)
{
    return GStr(g_string_free(s.release(), FALSE));
}
