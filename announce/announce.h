// tessarin-announce: what it does, for its main.
#pragma once

#include <string>
#include <vector>

#include "config.h"

// The TXT announced: txtvers=1, path=PATH and, once the list has been read, token=TOKEN.
std::vector<std::string> announced_txt(const std::string &path, const std::string &token);

// Announces the device on the link with config until SIGTERM or SIGINT, following the
// registry's list into the TXT's token. Returns the exit status: 1 when the bus or the event
// loop fails.
int run_announce(const AnnounceConfig &config);
