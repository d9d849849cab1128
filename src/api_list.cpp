// The apiList's JSON text, written as the answer is read.
#include "api_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{

// Enough for a few entries; the text doubles from there.
constexpr size_t first_capacity = 4096;

// Makes room for more bytes and the NUL after them. The text moves to a block twice as
// large when it must grow; realloc would be one more symbol for every start to bind.
bool reserve(ApiListText *list, size_t more)
{
    if (list->failed)
        return false;
    if (list->capacity - list->length >= more)
        return true;
    size_t capacity = list->capacity ? list->capacity : first_capacity;
    while (capacity - list->length < more) {
        if (capacity > SIZE_MAX / 4) {
            list->failed = true;
            return false;
        }
        capacity *= 2;
    }
    CStr grown(static_cast<char *>(malloc(capacity + 1)));
    if (!grown) {
        list->failed = true;
        return false;
    }
    if (list->length > 0)
        memcpy(grown.get(), list->text.get(), list->length);
    list->text = std::move(grown);
    list->capacity = capacity;
    return true;
}

void append(ApiListText *list, const char *bytes, size_t n)
{
    if (n == 0 || !reserve(list, n))
        return;
    memcpy(list->text.get() + list->length, bytes, n);
    list->length += n;
    list->text.get()[list->length] = '\0';
}

template <size_t N> void append_literal(ApiListText *list, const char (&text)[N])
{
    append(list, text, N - 1);
}

// Jansson's escape of one character that it does not write as it is: a control character,
// the quotation mark or the backslash.
void append_escape(ApiListText *list, unsigned char c)
{
    switch (c) {
    case '"':
        return append_literal(list, "\\\"");
    case '\\':
        return append_literal(list, "\\\\");
    case '\b':
        return append_literal(list, "\\b");
    case '\f':
        return append_literal(list, "\\f");
    case '\n':
        return append_literal(list, "\\n");
    case '\r':
        return append_literal(list, "\\r");
    case '\t':
        return append_literal(list, "\\t");
    default: {
        constexpr char hex[] = "0123456789ABCDEF";
        const char sequence[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        return append(list, sequence, sizeof sequence);
    }
    }
}

} // namespace

void set_entry_key(ApiEntry *entry, const char *key, const char *value)
{
    for (size_t k = 0; k < entry_key_count; k++) {
        if (strcmp(key, entry_keys[k]) != 0)
            continue;
        if (!entry->values[k])
            entry->order[entry->count++] = static_cast<unsigned char>(k);
        entry->values[k] = value;
        return;
    }
}

void append_json_string(ApiListText *list, const char *s)
{
    append_literal(list, "\"");
    const char *run = s;
    for (const char *p = s;; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        append(list, run, static_cast<size_t>(p - run));
        if (c == '\0')
            break;
        append_escape(list, c);
        run = p + 1;
    }
    append_literal(list, "\"");
}

void append_entry(ApiListText *list, const ApiEntry &entry)
{
    if (list->entries++ > 0)
        append_literal(list, ", ");
    append_literal(list, "{");
    for (size_t i = 0; i < entry.count; i++) {
        const char *key = entry_keys[entry.order[i]];
        if (i > 0)
            append_literal(list, ", ");
        // The keys are our own ASCII names, which need no escape.
        append_literal(list, "\"");
        append(list, key, strlen(key));
        append_literal(list, "\": ");
        append_json_string(list, entry.values[entry.order[i]]);
    }
    append_literal(list, "}");
}
