// Owning wrappers for the C handles used across the project: one deleter and
// one alias per handle type, so no path frees by hand.
#pragma once

#include <memory>

#include <glib.h>
#include <jansson.h>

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

struct JsonDeleter {
    void operator()(json_t *j) const { json_decref(j); }
};
// One owned reference to a Jansson value; adopt new references only.
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

struct CFreeDeleter {
    void operator()(void *p) const { free(p); }
};
// Memory from the C library's malloc, such as json_dumps' text.
using CStr = std::unique_ptr<char, CFreeDeleter>;
