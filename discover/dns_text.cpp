// Names in DNS presentation form and an instance's TXT strings.
#include <cctype>

#include "discover.h"
#include "dns_text.h"

namespace
{

// Turns escaped DNS names into plain label bytes and picks values out of TXT strings. On the name
// side, labels_of cuts at unescaped dots and hands each piece to unescape_presentation; the
// first-label, key and comparison functions build on that list. On the TXT side, txt_wire_strings
// splits raw record data, txt_value finds an entry by key, and the token and path readers check
// the form of what it returns. Both sides fold case with ascii_lower, which changes only A to Z
// and so does not vary with the locale as tolower may. No state is kept between calls.
char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The labels of a name in presentation form, each as bytes; false when badly escaped. The
// root's final dot makes no empty label.
bool labels_of(std::string_view name, std::vector<std::string> &labels)
{
    labels.clear();
    std::string_view rest = name;
    while (!rest.empty()) {
        size_t at = 0;
        // A backslash takes the next character with it, so an escaped dot does not end the label:
        // a\.b.c gives the labels "a.b" and "c". A lone backslash at the end counts as one and is
        // then refused by unescape_presentation.
        while (at < rest.size() && rest[at] != '.')
            at += rest[at] == '\\' && at + 1 < rest.size() ? 2 : 1;
        std::string label;
        if (!unescape_presentation(rest.substr(0, at), label) || label.empty())
            return false;
        labels.push_back(std::move(label));
        // Steps over the dot too when there is one. After "test." nothing is left and the loop
        // ends, while in "a..b" the second round starts on a dot and fails with an empty label.
        rest.remove_prefix(at < rest.size() ? at + 1 : at);
    }
    return true;
}

} // namespace

bool unescape_presentation(std::string_view text, std::string &bytes)
{
    bytes.clear();
    for (size_t at = 0; at < text.size(); at++) {
        if (text[at] != '\\') {
            bytes += text[at];
            continue;
        }
        if (++at == text.size())
            return false;
        if (!isdigit(static_cast<unsigned char>(text[at]))) {
            bytes += text[at];
            continue;
        }
        // Three digits are required once the first is a digit. In \032 they give 0 + 30 + 2 = 32,
        // a space; at then moves on by two and the loop's own step passes the last digit.
        if (at + 2 >= text.size() || !isdigit(static_cast<unsigned char>(text[at + 1])) ||
            !isdigit(static_cast<unsigned char>(text[at + 2])))
            return false;
        int value = (text[at] - '0') * 100 + (text[at + 1] - '0') * 10 + (text[at + 2] - '0');
        if (value > 255)
            return false;
        bytes += static_cast<char>(value);
        at += 2;
    }
    return true;
}

bool first_label(std::string_view name, std::string &label)
{
    std::vector<std::string> labels;
    if (!labels_of(name, labels) || labels.empty())
        return false;
    label = std::move(labels.front());
    return true;
}

std::string dns_name_key(std::string_view name)
{
    std::vector<std::string> labels;
    if (!labels_of(name, labels))
        return "\n" + std::string(name); // no name's key: a length is never a line feed
    std::string key;
    // The length in front keeps label borders in the key: a\.b is one label of 3 bytes, a.b two
    // labels of 1 byte, and joining the bare bytes with dots would make them equal.
    for (const std::string &label : labels) {
        key += static_cast<char>(label.size());
        for (char c : label)
            key += ascii_lower(c);
    }
    return key;
}

bool same_dns_name(std::string_view a, std::string_view b)
{
    std::vector<std::string> la, lb;
    // Checked before the keys are compared, so a badly escaped name equals nothing, not even
    // itself.
    if (!labels_of(a, la) || !labels_of(b, lb))
        return false;
    return dns_name_key(a) == dns_name_key(b);
}

std::vector<std::string> txt_wire_strings(const unsigned char *data, size_t size)
{
    std::vector<std::string> strings;
    // The second test keeps each string within size. With the six bytes 3 a b c 5 x, "abc" is
    // taken and at becomes 4; 4 + 1 + 5 is past 6, so the loop stops. A zero length byte gives an
    // empty string and still moves on by one.
    for (size_t at = 0; at < size && at + 1 + data[at] <= size; at += 1 + data[at])
        strings.emplace_back(reinterpret_cast<const char *>(data) + at + 1, data[at]);
    return strings;
}

bool txt_value(const std::vector<std::string> &txt, std::string_view key, std::string &value)
{
    for (const std::string &entry : txt) {
        std::string_view e = entry;
        size_t eq = e.find('=');
        // Without an equals sign eq is npos and substr takes the whole entry as the key, which
        // then matches with an empty value.
        std::string_view k = e.substr(0, eq);
        if (k.size() != key.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < k.size() && same; i++)
            same = ascii_lower(k[i]) == ascii_lower(key[i]);
        if (!same)
            continue;
        value = eq == std::string_view::npos ? std::string() : std::string(e.substr(eq + 1));
        return true;
    }
    return false;
}

std::string txt_token(const std::vector<std::string> &txt)
{
    std::string value;
    // Only the first token entry is looked at, so a malformed one is not made up for by a good one
    // after it. Lowering the digits below makes tokens that differ only in case come out as the
    // same string.
    if (!txt_value(txt, "token", value) || value.size() != 16)
        return {};
    for (char &c : value) {
        if (!isxdigit(static_cast<unsigned char>(c)))
            return {};
        c = ascii_lower(c);
    }
    return value;
}

std::string txt_endpoint_path(const std::vector<std::string> &txt)
{
    std::string value;
    if (txt_value(txt, "path", value) && !value.empty() && value[0] == '/')
        return value;
    return discover_default_path;
}
