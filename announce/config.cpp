// The configuration file's reader: one table of keys, each with its check.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <iterator>
#include <map>

#include "config.h"
#include "handles.h"
#include "utf8.h"

namespace
{

// Lines of the file at most; anything longer is not a configuration.
constexpr size_t max_config_bytes = 64 * 1024;
// The message in set_ttl spells out both limits as text, so a change here needs one there.
constexpr uint32_t min_ttl = 10;
constexpr uint32_t max_ttl = 86400;

// The cast matters where char is signed: a byte of 0x80 or more would be negative there, and every
// non-ASCII name would seem to hold a control character.
bool has_control(const std::string &text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Whether text is UTF-8, as DNS-SD's instance names are: no stray continuation bytes, no
// overlong forms, no surrogates, nothing beyond U+10FFFF.
bool valid_utf8(const std::string &text)
{
    // next_code_point moves at past the character it reads, which is what ends this loop.
    for (size_t at = 0; at < text.size();) {
        const long point = next_code_point(text, &at);
        if (point < 0 || (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff)
            return false;
    }
    return true;
}

// A decimal number in [low, high], digits only.
bool parse_number(const std::string &text, uint64_t low, uint64_t high, uint64_t &ret)
{
    // Ten digits at most, so that n cannot overflow: 9999999999 fits easily in 64 bits. Leading
    // zeros are accepted but count towards the ten, so "0080" reads as 80.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n < low || n > high)
        return false;
    ret = n;
    return true;
}

// One DNS label of letters, digits and inner hyphens.
bool valid_label(const std::string &label)
{
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

// Checks label by label. An empty label fails, so an empty domain, two dots in a row and a
// trailing dot are all refused; set_domain lets the empty value through before it asks here.
bool valid_domain(const std::string &domain)
{
    if (domain.size() > 253)
        return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = domain.find('.', start);
        // For the last label dot is npos, and npos - start is still larger than what is left, so
        // substr takes the rest. In "plant.example" the labels are read from 0 and from 6.
        if (!valid_label(domain.substr(start, dot - start)))
            return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

bool valid_address(const std::string &text)
{
    // Sixteen bytes hold either family; the converted address is thrown away, as only the text is
    // kept. inet_pton takes numeric forms alone, so a host name is refused.
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// The template with each "%h" replaced by host, the rest as written.
std::string expanded(const std::string &name_template, const std::string &host)
{
    std::string out;
    for (size_t i = 0; i < name_template.size(); i++) {
        // At the last character compare sees only one byte, so a lone "%" at the end is copied as
        // it is. Only the template is scanned: a "%h" inside host would not be replaced again.
        if (name_template.compare(i, 2, "%h") == 0) {
            out += host;
            i++;
        } else {
            out.push_back(name_template[i]);
        }
    }
    return out;
}

// Each key's check and where it goes; false with why.
using Setter = bool (*)(const std::string &value, AnnounceConfig &config, std::string &why);

bool set_name(const std::string &v, AnnounceConfig &c, std::string &why)
{
    if (v.empty() || has_control(v) || !valid_utf8(v)) {
        why = "name must be a template of printable UTF-8 text";
        return false;
    }
    // With an empty host only the fixed text is measured: "Tessarin on %h" counts 12 bytes. What
    // the real host adds is not known to fit yet, and instance_name cuts it if need be.
    if (expanded(v, "").size() > max_instance_bytes) {
        why = "name is longer than an instance name may be (63 bytes besides %h)";
        return false;
    }
    c.name = v;
    return true;
}

bool set_port(const std::string &v, AnnounceConfig &c, std::string &why)
{
    uint64_t n = 0;
    if (!parse_number(v, 1, 65535, n)) {
        why = "port must be a number from 1 to 65535";
        return false;
    }
    // parse_number has held n to 65535, so the cast loses nothing.
    c.port = static_cast<uint16_t>(n);
    return true;
}

bool set_path(const std::string &v, AnnounceConfig &c, std::string &why)
{
    // v is tested for empty before v[0] is read. has_control covers tabs and line breaks but not
    // the space, which is looked for separately.
    if (v.empty() || v[0] != '/' || v.size() > max_path_bytes || has_control(v) ||
        v.find(' ') != std::string::npos) {
        why = "path must start with / and be at most 250 bytes without spaces";
        return false;
    }
    c.path = v;
    return true;
}

bool set_domain(const std::string &v, AnnounceConfig &c, std::string &why)
{
    // Empty is a valid value: it leaves the site's DNS part off, and site_dns_complete then asks
    // for no server or key.
    if (!v.empty() && !valid_domain(v)) {
        why = "domain must be a DNS name, as plant.example, or empty";
        return false;
    }
    c.site_dns.domain = v;
    return true;
}

bool set_server(const std::string &v, AnnounceConfig &c, std::string &why)
{
    if (!v.empty() && !valid_address(v)) {
        why = "server must be an IPv4 or IPv6 address";
        return false;
    }
    c.site_dns.server = v;
    return true;
}

bool set_server_port(const std::string &v, AnnounceConfig &c, std::string &why)
{
    uint64_t n = 0;
    if (!parse_number(v, 1, 65535, n)) {
        why = "server-port must be a number from 1 to 65535";
        return false;
    }
    c.site_dns.server_port = static_cast<uint16_t>(n);
    return true;
}

bool set_key_file(const std::string &v, AnnounceConfig &c, std::string &why)
{
    if (!v.empty() && (v[0] != '/' || has_control(v))) {
        why = "key-file must be an absolute path";
        return false;
    }
    c.site_dns.key_file = v;
    return true;
}

bool set_host(const std::string &v, AnnounceConfig &c, std::string &why)
{
    // An empty host passes here and is filled in by parse_config once all lines are read.
    if (!v.empty() && !valid_label(v)) {
        why = "host must be one DNS label of letters, digits and hyphens";
        return false;
    }
    c.site_dns.host = v;
    return true;
}

bool set_ttl(const std::string &v, AnnounceConfig &c, std::string &why)
{
    uint64_t n = 0;
    if (!parse_number(v, min_ttl, max_ttl, n)) {
        why = "ttl must be a number of seconds from 10 to 86400";
        return false;
    }
    c.site_dns.ttl = static_cast<uint32_t>(n);
    return true;
}

struct Key {
    const char *name;
    Setter set;
};
// A new key needs its setter and a row here; find_setter searches the table in order and gives
// null for a name it does not hold.
const Key keys[] = {
    {"name", set_name},         {"port", set_port},     {"path", set_path},
    {"domain", set_domain},     {"server", set_server}, {"server-port", set_server_port},
    {"key-file", set_key_file}, {"host", set_host},     {"ttl", set_ttl},
};

Setter find_setter(const std::string &key)
{
    const Key *found = std::find_if(std::begin(keys), std::end(keys),
                                    [&key](const Key &k) { return key == k.name; });
    return found == std::end(keys) ? nullptr : found->set;
}

// "\r" is trimmed too, so files with CRLF line ends read the same as those with LF.
std::string trimmed(const std::string &text)
{
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos)
        return "";
    return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

std::string at(const char *file, size_t line, const std::string &why)
{
    return std::string(file) + ":" + std::to_string(line) + ": " + why;
}

// The DNS keys hang together: a domain needs the server and the key to update it with.
bool site_dns_complete(const SiteDnsConfig &dns, std::string &why)
{
    // Only a set domain makes the others necessary; a server or key file without a domain is
    // accepted and not complained of.
    if (dns.domain.empty())
        return true;
    if (dns.server.empty())
        why = "domain is set but server is not";
    else if (dns.key_file.empty())
        why = "domain is set but key-file is not";
    // The result is read off why, so the caller must pass it in empty.
    return why.empty();
}

} // namespace

std::string instance_name(const std::string &name_template, const std::string &host)
{
    std::string out = expanded(name_template, host);
    // A long host name cuts the name at a character's start rather than make it one avahi
    // refuses.
    if (out.size() > max_instance_bytes) {
        // Continuation bytes have 10 as their top bits. If a three-byte character fills bytes 62
        // to 64, out[63] is a continuation byte, so cut steps back to 62, the character's first
        // byte, and the whole character goes. out[cut] exists at the start because out is longer
        // than 63.
        size_t cut = max_instance_bytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80)
            cut--;
        out.resize(cut);
    }
    return out;
}

bool parse_config(const std::string &text, const char *file, const std::string &default_host,
                  AnnounceConfig &config, std::string &message)
{
    // The setters write to this copy, so a fault on a later line leaves config as the caller had
    // it.
    AnnounceConfig parsed = config;
    std::map<std::string, size_t> seen;
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        // The last line may lack its newline: end is then the text's size, and start moves past it
        // and ends the loop.
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        number++;
        // Skipped lines have been counted already, so messages give the line number an editor
        // shows. A "#" counts only at a line's start; after a value it is part of the value.
        if (line.empty() || line[0] == '#')
            continue;
        // A std::string can hold a NUL, but whatever reads the value through c_str, as inet_pton
        // does, would stop at it.
        if (line.find('\0') != std::string::npos) {
            message = at(file, number, "not text");
            return false;
        }
        // The first "=" splits the line, so a value may contain more of them: "path = /a?b=c"
        // gives "/a?b=c".
        const size_t eq = line.find('=');
        const std::string key = eq == std::string::npos ? "" : trimmed(line.substr(0, eq));
        if (key.empty()) {
            message = at(file, number, "expected KEY = VALUE");
            return false;
        }
        Setter set = find_setter(key);
        if (!set) {
            message = at(file, number, "unknown key " + key);
            return false;
        }
        // emplace leaves an existing entry alone, so it->second is still the line of the first
        // setting. A key counts as seen even when its value is empty.
        if (auto [it, added] = seen.emplace(key, number); !added) {
            message = at(file, number,
                         key + " is set again (first on line " + std::to_string(it->second) + ")");
            return false;
        }
        std::string why;
        if (!set(trimmed(line.substr(eq + 1)), parsed, why)) {
            message = at(file, number, why);
            return false;
        }
    }
    // Done after the loop, so that an absent host and one set to nothing are treated alike.
    if (parsed.site_dns.host.empty())
        parsed.site_dns.host = default_host;
    std::string why;
    if (!site_dns_complete(parsed.site_dns, why)) {
        message = std::string(file) + ": " + why;
        return false;
    }
    config = std::move(parsed);
    return true;
}

bool load_config(const char *path, const std::string &default_host, AnnounceConfig &ret_config,
                 std::string &message)
{
    // "e" opens the file close-on-exec, so a program started from this one does not inherit it.
    FilePtr f(fopen(path, "re"));
    if (!f) {
        message = std::string(path) + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f.get())) > 0) {
        text.append(buffer, n);
        // Checked after each block, so an oversized or endless file is given up at most one buffer
        // past the limit. Exactly 64 KiB still passes.
        if (text.size() > max_config_bytes) {
            message = std::string(path) + ": larger than 64 KiB";
            return false;
        }
    }
    // fread returns 0 at the end and on an error alike. Without this check a failed read would
    // pass for a shorter file.
    if (ferror(f.get())) {
        message = std::string(path) + ": " + strerror(errno);
        return false;
    }
    AnnounceConfig config;
    if (!parse_config(text, path, default_host, config, message))
        return false;
    ret_config = std::move(config);
    return true;
}
