// The reader of GetApiList answers against answers of any signature. The input is a
// signature, a NUL, then the bytes that the values are drawn from. Any text is made into
// a valid signature, so every answer can be built and sealed on a bus that is never
// connected; the reader must then write exactly the dictionaries of the leading aa{ss}
// arguments, in order, with the five keys and nothing else, in the bytes that json_dumps
// writes for the same entries made into Jansson values.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "api_entries.h"
#include "api_list.h"
#include "fuzz_support.h"
#include "glib_handles.h"
#include "handles.h"
#include "offline_bus.h"
#include "sdbus_api.h"

namespace
{

constexpr size_t max_signature_input = 64;
constexpr int max_depth = 8;
constexpr int max_variant_depth = 3;
constexpr int value_budget = 4096;
constexpr unsigned max_elements = 16;

// Texts that one byte selects, so that the five keys and their near misses come up often.
constexpr const char *const words[] = {"id",   "version", "status", "docLink",
                                       "name", "ID",      "colour", ""};
constexpr unsigned first_word = 256 - sizeof words / sizeof words[0];

// Contents of a variant, chosen by one byte.
constexpr const char *const variant_types[] = {"s", "aa{ss}", "a{ss}", "as", "i", "(ss)", "v", "g"};

sd_bus *answer_bus = nullptr;
int spare_fd = -1;

struct Source {
    const uint8_t *data;
    size_t size;
    size_t pos;
    int budget; // values left; arrays are empty once it runs out
};

uint8_t next_byte(Source *src)
{
    return src->pos < src->size ? src->data[src->pos++] : 0;
}

template <typename T> T next_number(Source *src)
{
    T value{};
    size_t n = std::min(sizeof value, src->size - src->pos);
    if (n > 0)
        memcpy(&value, src->data + src->pos, n);
    src->pos += n;
    return value;
}

// sd-bus refuses the noncharacters in strings, which UTF-8 itself allows.
bool is_noncharacter(gunichar c)
{
    return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// A D-Bus string: UTF-8 without NUL and without noncharacters.
GStr next_text(Source *src)
{
    unsigned n = next_byte(src);
    if (n >= first_word)
        return GStr(g_strdup(words[n - first_word]));
    size_t take = std::min<size_t>(n, src->size - src->pos);
    const char *start = reinterpret_cast<const char *>(src->data + src->pos);
    src->pos += take;
    GStr valid(g_utf8_make_valid(start, static_cast<gssize>(strnlen(start, take))));
    GStringPtr text(g_string_sized_new(take));
    for (const char *p = valid.get(); *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (!is_noncharacter(c))
            (void)g_string_append_unichar(text.get(), c);
    }
    return take_gstring(std::move(text));
}

bool is_basic(char c)
{
    return c != '\0' && strchr("ybnqiuxtdsogh", c) != nullptr;
}

void read_type(const std::string_view in, size_t *pos, int depth, std::string *out);

void read_dict_entry(const std::string_view in, size_t *pos, int depth, std::string *out)
{
    *out += '{';
    char key = 's';
    while (*pos < in.size() && in[*pos] != ')' && in[*pos] != '}') {
        char c = in[(*pos)++];
        if (is_basic(c)) {
            key = c;
            break;
        }
    }
    *out += key;
    read_type(in, pos, depth, out);
    if (*pos < in.size() && in[*pos] == '}')
        ++*pos;
    *out += '}';
}

void read_struct(const std::string_view in, size_t *pos, int depth, std::string *out)
{
    *out += '(';
    size_t members = 0;
    while (*pos < in.size()) {
        if (in[*pos] == ')') {
            ++*pos;
            break;
        }
        if (in[*pos] == '}') {
            ++*pos;
            continue;
        }
        read_type(in, pos, depth, out);
        members++;
    }
    if (members == 0)
        *out += 'y';
    *out += ')';
}

// Appends one complete type read leniently from in at *pos: characters that cannot start
// a type are skipped, and where a type is missing it is 's'.
void read_type(const std::string_view in, size_t *pos, int depth, std::string *out)
{
    while (*pos < in.size() && in[*pos] != ')' && in[*pos] != '}') {
        char c = in[(*pos)++];
        if (is_basic(c) || c == 'v') {
            *out += c;
            return;
        }
        if (depth >= max_depth)
            continue;
        if (c == 'a') {
            *out += 'a';
            if (*pos < in.size() && in[*pos] == '{') {
                ++*pos;
                read_dict_entry(in, pos, depth + 1, out);
            } else {
                read_type(in, pos, depth + 1, out);
            }
            return;
        }
        if (c == '(') {
            read_struct(in, pos, depth + 1, out);
            return;
        }
    }
    *out += 's';
}

std::string make_signature(const std::string_view in)
{
    std::string out;
    size_t pos = 0;
    while (pos < in.size()) {
        if (in[pos] == ')' || in[pos] == '}')
            pos++;
        else
            read_type(in, &pos, 0, &out);
    }
    return out;
}

// Length of the complete type at the start of a signature that make_signature made.
size_t type_length(const std::string_view sig)
{
    if (sig[0] == 'a')
        return 1 + type_length(sig.substr(1));
    if (sig[0] != '(' && sig[0] != '{')
        return 1;
    size_t n = 1;
    while (sig[n] != ')' && sig[n] != '}')
        n += type_length(sig.substr(n));
    return n + 1;
}

int append_value(sd_bus_message *m, std::string_view type, Source *src, int variant_depth);

int append_members(sd_bus_message *m, char kind, std::string_view type, Source *src,
                   int variant_depth)
{
    const std::string contents(type.substr(1, type.size() - 2));
    int r = sd_bus_message_open_container(m, kind, contents.c_str());
    for (size_t pos = 0; r >= 0 && pos < contents.size();) {
        size_t n = type_length(std::string_view(contents).substr(pos));
        r = append_value(m, std::string_view(contents).substr(pos, n), src, variant_depth);
        pos += n;
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

int append_array(sd_bus_message *m, std::string_view type, Source *src, int variant_depth)
{
    const std::string contents(type.substr(1));
    int r = sd_bus_message_open_container(m, 'a', contents.c_str());
    unsigned count = next_byte(src) % max_elements;
    for (unsigned i = 0; r >= 0 && i < count && src->budget > 0; i++)
        r = append_value(m, contents, src, variant_depth);
    return r < 0 ? r : sd_bus_message_close_container(m);
}

int append_variant(sd_bus_message *m, Source *src, int variant_depth)
{
    unsigned pick = next_byte(src) % (sizeof variant_types / sizeof variant_types[0]);
    const char *contents = variant_depth < max_variant_depth ? variant_types[pick] : "s";
    int r = sd_bus_message_open_container(m, 'v', contents);
    if (r >= 0)
        r = append_value(m, contents, src, variant_depth + 1);
    return r < 0 ? r : sd_bus_message_close_container(m);
}

int append_object_path(sd_bus_message *m, Source *src)
{
    GStr text = next_text(src);
    std::string path = "/";
    for (const char *p = text.get(); *p; p++) {
        bool word = g_ascii_isalnum(*p) || *p == '_';
        if (word || (*p == '/' && path.back() != '/'))
            path += word ? *p : '/';
    }
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return sd_bus_message_append_basic(m, 'o', path.c_str());
}

int append_basic(sd_bus_message *m, char type, Source *src)
{
    switch (type) {
    case 'y': {
        uint8_t v = next_byte(src);
        return sd_bus_message_append_basic(m, type, &v);
    }
    case 'b': {
        int v = next_byte(src) & 1;
        return sd_bus_message_append_basic(m, type, &v);
    }
    case 'n':
    case 'q': {
        uint16_t v = next_number<uint16_t>(src);
        return sd_bus_message_append_basic(m, type, &v);
    }
    case 'i':
    case 'u': {
        uint32_t v = next_number<uint32_t>(src);
        return sd_bus_message_append_basic(m, type, &v);
    }
    case 'x':
    case 't': {
        uint64_t v = next_number<uint64_t>(src);
        return sd_bus_message_append_basic(m, type, &v);
    }
    case 'd': {
        double v = next_number<double>(src);
        return sd_bus_message_append_basic(m, type, &v);
    }
    case 'h':
        return sd_bus_message_append_basic(m, type, &spare_fd);
    case 'o':
        return append_object_path(m, src);
    case 'g': {
        GStr text = next_text(src);
        std::string sig = make_signature(text.get());
        return sd_bus_message_append_basic(m, type, sig.size() <= 255 ? sig.c_str() : "");
    }
    default: {
        GStr text = next_text(src);
        return sd_bus_message_append_basic(m, 's', text.get());
    }
    }
}

int append_value(sd_bus_message *m, std::string_view type, Source *src, int variant_depth)
{
    src->budget--;
    switch (type[0]) {
    case 'a':
        return append_array(m, type, src, variant_depth);
    case '(':
        return append_members(m, 'r', type, src, variant_depth);
    case '{':
        return append_members(m, 'e', type, src, variant_depth);
    case 'v':
        return append_variant(m, src, variant_depth);
    default:
        return append_basic(m, type[0], src);
    }
}

void expect_key(json_t *entry, const char *key, const char *value)
{
    for (const char *known : entry_keys)
        if (strcmp(key, known) == 0)
            (void)json_object_set_new(entry, key, json_string(value));
}

// One aa{ss} argument, and the entries the reader must make of it.
int append_api_list(sd_bus_message *m, Source *src, json_t *expected)
{
    int r = sd_bus_message_open_container(m, 'a', "a{ss}");
    unsigned dicts = next_byte(src) % max_elements;
    for (unsigned i = 0; r >= 0 && i < dicts && src->budget > 0; i++) {
        src->budget--;
        JsonPtr entry(json_object());
        r = sd_bus_message_open_container(m, 'a', "{ss}");
        unsigned pairs = next_byte(src) % max_elements;
        for (unsigned j = 0; r >= 0 && j < pairs && src->budget > 0; j++) {
            src->budget -= 2;
            GStr key = next_text(src);
            GStr value = next_text(src);
            r = sd_bus_message_append(m, "{ss}", key.get(), value.get());
            expect_key(entry.get(), key.get(), value.get());
        }
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        (void)json_array_append_new(expected, entry.release());
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

// Builds the answer; fails the run when sd-bus refuses it, since every answer built here
// is valid.
BusMessagePtr build_answer(const std::string &sig, Source *src, json_t *expected)
{
    const SdBusApi *api = sd_bus_api(nullptr);
    BusMessagePtr answer(nullptr, BusMessageDeleter{api});
    int r = sd_bus_message_new(answer_bus, out_ptr(answer), SD_BUS_MESSAGE_METHOD_RETURN);
    bool leading = true;
    for (size_t pos = 0; r >= 0 && pos < sig.size();) {
        size_t n = type_length(std::string_view(sig).substr(pos));
        std::string_view type = std::string_view(sig).substr(pos, n);
        leading = leading && type == "aa{ss}";
        r = leading ? append_api_list(answer.get(), src, expected)
                    : append_value(answer.get(), type, src, 0);
        pos += n;
    }
    if (r >= 0)
        r = sd_bus_message_seal(answer.get(), 1, 0);
    if (r >= 0)
        r = sd_bus_message_rewind(answer.get(), 1);
    if (r < 0) {
        std::string why =
            "building the answer failed: " + std::string(strerror(-r)) + ", signature " + sig;
        fuzz_fail(why.c_str(), "");
    }
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_logs();
    // Messages need a bus that has started; this one never connects. It lives as long as
    // the process.
    static OfflineBus offline;
    if (!offline.bus)
        fuzz_fail("no bus to build answers on", "");
    answer_bus = offline.bus.get();
    spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare_fd < 0)
        fuzz_fail("cannot open /dev/null", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *nul =
        static_cast<const uint8_t *>(size > 0 ? memchr(data, '\0', size) : nullptr);
    size_t sig_size = nul ? static_cast<size_t>(nul - data) : size;
    if (sig_size > max_signature_input)
        return -1;
    std::string sig =
        make_signature(std::string_view(reinterpret_cast<const char *>(data), sig_size));
    if (sig.size() > 255)
        return -1;
    size_t rest = nul ? sig_size + 1 : size;
    Source src{data + rest, size - rest, 0, value_budget};

    JsonPtr expected(json_array());
    BusMessagePtr answer = build_answer(sig, &src, expected.get());
    ApiListText list;
    if (read_api_list(sd_bus_api(nullptr), answer.get(), &list) != 0 || list.failed)
        fuzz_fail(("the reader failed on a valid answer of signature " + sig).c_str(), "");
    // The reader writes the list's text itself: byte for byte what json_dumps makes of it.
    std::string got = "[" + std::string(list.text.get() ? list.text.get() : "", list.length) + "]";
    CStr want(json_dumps(expected.get(), 0));
    if (!want || got != want.get()) {
        std::string what =
            "signature " + sig + ": expected " + (want ? want.get() : "?") + ", read " + got;
        fuzz_fail("the reader's list differs from the answer's leading aa{ss}", what);
    }
    return 0;
}
