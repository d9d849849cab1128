// The "apiList" of the getApiList reply as JSON text, written entry by entry while the answer
// is read (api_list.cpp), in the bytes json_dumps would write for the same entries as Jansson
// values. Jansson's dumper checks every character again and costs more per API than sd-bus
// reading it; sd-bus hands out only valid UTF-8 without NUL, so the text is written at once.
#pragma once

#include <cstddef>
#include <iterator>

#include "api_entries.h"
#include "handles.h"

// The list's elements, each entry an object, separated by ", " and without the brackets.
struct ApiListText {
    CStr text; // NUL-terminated once anything is written; null before
    size_t length = 0;
    size_t capacity = 0;
    size_t entries = 0;
    bool failed = false; // memory ran out: the text is incomplete and must not be sent
};

// One dictionary's values of the entry keys, borrowed from the answer, and the keys' order
// of first occurrence; start it empty (ApiEntry entry{}).
struct ApiEntry {
    const char *values[entry_key_count]; // by index in entry_keys; null when absent
    unsigned char order[entry_key_count];
    size_t count;
};

// Sets the value of key when it is one of the entry keys, compared byte for byte; a key that
// occurs again takes the new value and keeps the place of its first occurrence, as
// json_object_set_new does. Any other key is dropped.
void set_entry_key(ApiEntry *entry, const char *key, const char *value);
// Appends entry to list as one JSON object, its members in the order of first occurrence.
void append_entry(ApiListText *list, const ApiEntry &entry);
// Appends s as a JSON string, escaped as json_dumps escapes with flags 0; s is valid UTF-8.
void append_json_string(ApiListText *list, const char *s);
