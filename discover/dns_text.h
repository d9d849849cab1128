// The texts of unicast DNS-SD that need no network: names in DNS presentation form (as ldns
// writes them, "Tessarin\032on\032dev0._tessarin._tcp.site.test."), compared as DNS compares
// them, and the TXT strings of an instance.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A name's bytes from its presentation form: \DDD (decimal) and \X give the byte itself;
// false when an escape is cut short or above 255. Label dots stay as they are: use it on one
// label.
bool unescape_presentation(std::string_view text, std::string &bytes);
// The first label of a name in presentation form, as bytes: the instance's own name of a
// PTR's target. false when it is empty or badly escaped.
bool first_label(std::string_view name, std::string &label);
// Whether two names in presentation form are the same name: label by label, byte for byte
// but for ASCII case (servers may lower a name they hand on), however each was escaped.
bool same_dns_name(std::string_view a, std::string_view b);
// The name in one form for every spelling of it: its labels' bytes, ASCII lowered, each label
// after its length, as map keys take it.
std::string dns_name_key(std::string_view name);

// The strings of a TXT record's data as it is on the wire, each after its length byte; one
// cut short ends them.
std::vector<std::string> txt_wire_strings(const unsigned char *data, size_t size);
// The value of key in an instance's TXT strings (key=value), the key matched without regard
// to ASCII case, the first one counting; false when none has it.
bool txt_value(const std::vector<std::string> &txt, std::string_view key, std::string &value);
// The change token of the device's API list: token= followed by exactly 16 hex digits, lowered;
// empty when there is none or it is not of that form (devices announced by the old service
// file have none).
std::string txt_token(const std::vector<std::string> &txt);
// The endpoint's path: path= when it starts with a slash, else the default.
std::string txt_endpoint_path(const std::vector<std::string> &txt);
