// The TSIG key that signs the device's updates, from a file in the form tsig-keygen writes:
//     key "NAME" { algorithm hmac-sha256; secret "BASE64"; };
// One key a file; comments (#, //, /* */) and any white space between the words. It does not
// read the rest of a name server's configuration language.
#pragma once

#include <string>

struct TsigKey {
    std::string name;      // the key's name as written, a DNS name ("dev0.plant.example")
    std::string algorithm; // ldns's name of the algorithm, as "hmac-sha256."
    std::string secret;    // base64, as written
};

// Reads the key from text, file naming it in messages; false with "FILE:LINE: why" in message.
bool parse_tsig_key(const std::string &text, const char *file, TsigKey &ret, std::string &message);
// Opens path and reads its key: false with message when it cannot be read, is not a regular
// file, or group or others may read or write it (the key is its user's alone, as ssh holds
// private keys), or when parse_tsig_key refuses it.
bool read_tsig_key(const char *path, TsigKey &ret, std::string &message);
