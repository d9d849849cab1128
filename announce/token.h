// The token of the API list: a short digest of what GetApiList("*", "") answers, announced in
// the TXT record so that a client sees a change of the list without asking for it. The same
// answer gives the same token on every device and every start; any byte changed gives
// another.
#pragma once

#include <string>
#include <utility>
#include <vector>

// One dictionary of the answer, its entries in the order the registry sent them.
using ApiEntries = std::vector<std::pair<std::string, std::string>>;

// Hex digits of the SHA-256 kept as the token: 64 bits.
inline constexpr size_t token_digits = 16;

// The bytes the digest is taken over: the number of dictionaries, then for each its number of
// entries and each key and value, every number 4 bytes big-endian and every string prefixed
// by its length, so that no two answers encode alike.
std::string api_list_encoding(const std::vector<ApiEntries> &list);
// The token of list: the first token_digits lowercase hex digits of the SHA-256 of its
// encoding; false when libcrypto fails.
bool api_list_token(const std::vector<ApiEntries> &list, std::string &ret_token);
