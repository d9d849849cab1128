// One API descriptor file: read, and each API in it checked. Folders and the merging of files
// are files.h's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"

// Reads one descriptor file into *apis. An empty file, or a link to /dev/null, lists nothing
// (it masks a file of the same name in an earlier folder); *empty tells the empty regular file,
// when given. Returns false with *reason set when the file cannot be read or is not a valid
// descriptor; *apis is then untouched.
bool load_descriptor(const char *path, std::vector<Api> *apis, std::string *reason,
                     bool *empty = nullptr);
// Checks one API's values; returns false with *reason set when one is out of bounds.
bool valid_api(const Api &api, std::string *reason);
// Reads a valid MAJOR.MINOR version's two numbers.
bool parse_version(std::string_view version, uint32_t *major, uint32_t *minor);
// Returns false with *reason set, naming both positions ("apis[N]"), when apis lists an id and
// version twice.
bool no_duplicates(const std::vector<Api> &apis, std::string *reason);
