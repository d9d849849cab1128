// Reading and checking one API descriptor file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "descriptor.h"
#include "handles.h"
#include "utf8.h"

namespace
{

bool is_id_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Parses one decimal number of a version: 1 to 9 digits, no leading zero unless it is "0".
bool parse_number(std::string_view text, uint32_t *ret)
{
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0'))
        return false;
    uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    *ret = n;
    return true;
}

// A text value: at most max_text_bytes, no control characters, not empty unless allowed, and
// nothing that sd-bus refuses to put in a message: besides malformed UTF-8, it refuses
// surrogates, code points beyond U+10FFFF and the noncharacters U+FDD0..U+FDEF and
// U+nFFFE, U+nFFFF of every plane.
bool valid_text(const char *key, const std::string &value, bool may_be_empty, std::string *reason)
{
    if (value.empty() && !may_be_empty) {
        *reason = std::string(key) + " must not be empty";
        return false;
    }
    if (value.size() > max_text_bytes) {
        *reason = std::string(key) + " is longer than " + std::to_string(max_text_bytes) + " bytes";
        return false;
    }
    for (size_t at = 0; at < value.size();) {
        const size_t start = at;
        const long point = next_code_point(value, &at);
        if (point < 0) {
            *reason = std::string(key) + " is not valid UTF-8 at byte " + std::to_string(start);
            return false;
        }
        if (point < 0x20 || point == 0x7f) {
            *reason = std::string(key) + " holds a control character";
            return false;
        }
        const bool surrogate = point >= 0xd800 && point <= 0xdfff;
        const bool noncharacter =
            (point >= 0xfdd0 && point <= 0xfdef) || (point & 0xfffe) == 0xfffe;
        if (surrogate || noncharacter || point > 0x10ffff) {
            char code[24];
            (void)snprintf(code, sizeof code, "U+%04lX", static_cast<unsigned long>(point));
            *reason = std::string(key) + " holds " + code + " at byte " + std::to_string(start) +
                      ", which cannot be sent on the bus";
            return false;
        }
    }
    return true;
}

bool parse_api(json_t *item, Api *api, std::string *reason)
{
    json_error_t error;
    const char *id = nullptr, *version = nullptr, *name = nullptr, *status = nullptr,
               *doc_link = nullptr;
    if (json_unpack_ex(item, &error, JSON_STRICT, "{s:s, s:s, s:s, s:s, s:s}", "id", &id, "version",
                       &version, "name", &name, "status", &status, "docLink", &doc_link) != 0) {
        *reason = error.text;
        return false;
    }
    api->id = id;
    api->version = version;
    api->name = name;
    api->status = status;
    api->doc_link = doc_link;
    if (!valid_api(*api, reason))
        return false;
    (void)parse_version(api->version, &api->major, &api->minor);
    return true;
}

// The "apis" array of a parsed descriptor; *apis is set only when every API is valid.
bool parse_apis(json_t *root, std::vector<Api> *apis, std::string *reason)
{
    json_error_t error;
    json_t *list = nullptr;
    if (json_unpack_ex(root, &error, JSON_STRICT, "{s:o}", "apis", &list) != 0) {
        *reason = error.text;
        return false;
    }
    if (!json_is_array(list)) {
        *reason = "'apis' must be an array";
        return false;
    }
    std::vector<Api> parsed(json_array_size(list));
    size_t i;
    json_t *item;
    json_array_foreach(list, i, item)
    {
        if (!parse_api(item, &parsed[i], reason)) {
            *reason = position(i) + ": " + *reason;
            return false;
        }
    }
    if (!no_duplicates(parsed, reason))
        return false;
    *apis = std::move(parsed);
    return true;
}

bool is_dev_null(const struct stat &st)
{
    return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

} // namespace

bool parse_version(std::string_view version, uint32_t *major, uint32_t *minor)
{
    size_t dot = version.find('.');
    if (dot == std::string_view::npos)
        return false;
    return parse_number(version.substr(0, dot), major) &&
           parse_number(version.substr(dot + 1), minor);
}

bool no_duplicates(const std::vector<Api> &apis, std::string *reason)
{
    std::vector<Repeat> repeats;
    (void)api_order(
        apis.size(), [&apis](size_t i) -> const Api & { return apis[i]; }, &repeats);
    if (repeats.empty())
        return true;
    // The first in api_less order, where the second listing follows the first.
    const Repeat &repeat = repeats.front();
    *reason = position(repeat.again) + ": " + api_label(apis[repeat.again]) +
              " is already listed at " + position(repeat.first);
    return false;
}

bool valid_api(const Api &api, std::string *reason)
{
    if (api.id.empty() || api.id.size() > max_id_bytes ||
        !std::all_of(api.id.begin(), api.id.end(), is_id_char)) {
        *reason = "id '" + api.id + "' must be 1 to " + std::to_string(max_id_bytes) +
                  " letters, digits, '-' or '_'";
        return false;
    }
    uint32_t major, minor;
    if (!parse_version(api.version, &major, &minor)) {
        *reason = "version '" + api.version +
                  "' must be MAJOR.MINOR: two numbers of 1 to 9 digits, no leading zeros";
        return false;
    }
    return valid_text("name", api.name, false, reason) &&
           valid_text("status", api.status, false, reason) &&
           valid_text("docLink", api.doc_link, true, reason);
}

bool load_descriptor(const char *path, std::vector<Api> *apis, std::string *reason, bool *empty)
{
    // Non-blocking, so that a FIFO left in a folder cannot stall the service.
    FdPtr file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) {
        *reason = strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(file.get().fd, &st) < 0) {
        *reason = strerror(errno);
        return false;
    }
    if (is_dev_null(st)) {
        if (empty)
            *empty = false;
        apis->clear();
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        return false;
    }
    if (st.st_size > max_descriptor_bytes) {
        *reason = "larger than " + std::to_string(max_descriptor_bytes) + " bytes";
        return false;
    }
    // Read to the end whatever the size says: a /proc-like file tells 0 and still has content.
    // Read whole, then parse: Jansson reads a descriptor byte by byte from a file descriptor,
    // one system call per byte. One byte beyond the limit tells a file that grew apart.
    const size_t capacity = static_cast<size_t>(max_descriptor_bytes) + 1;
    std::unique_ptr<char[]> text(new char[capacity]);
    size_t got = 0;
    while (got < capacity) {
        ssize_t n = read(file.get().fd, text.get() + got, capacity - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > static_cast<size_t>(max_descriptor_bytes)) {
        *reason = "larger than " + std::to_string(max_descriptor_bytes) + " bytes";
        return false;
    }
    if (empty)
        *empty = got == 0;
    if (got == 0) {
        apis->clear();
        return true;
    }
    json_error_t error;
    JsonPtr root(json_loadb(text.get(), got, JSON_REJECT_DUPLICATES, &error));
    if (!root) {
        *reason = "line " + std::to_string(error.line) + ", column " +
                  std::to_string(error.column) + ": " + error.text;
        return false;
    }
    return parse_apis(root.get(), apis, reason);
}
