// tessarin-announce's configuration, /etc/tessarin/announce.conf: "key = value" lines, blank
// lines and lines starting with '#' ignored. What is announced on the link (name, port, path)
// and where the device registers in the site's DNS (the SiteDnsConfig of site_dns.h).
#pragma once

#include <cstdint>
#include <string>

#include "site_dns.h"

struct AnnounceConfig {
    std::string name = "Tessarin on %h"; // the instance's template; %h is avahi's host name
    uint16_t port = 80;
    std::string path = "/api/discovery";
    SiteDnsConfig site_dns;
};

// Longest instance name DNS-SD allows, in bytes: one DNS label.
inline constexpr size_t max_instance_bytes = 63;
// Longest path: "path=" and it fill one TXT string of 255 bytes.
inline constexpr size_t max_path_bytes = 250;

// Reads the configuration in text, from file (named in messages); keys not set keep config's
// values, an empty host becomes default_host. False with message, "FILE:LINE: why" (or
// "FILE: why" for what no one line says), at the first fault; config is then untouched.
bool parse_config(const std::string &text, const char *file, const std::string &default_host,
                  AnnounceConfig &config, std::string &message);
// Reads the file at path as parse_config does, from the defaults; false with message when it
// cannot be read or is faulty.
bool load_config(const char *path, const std::string &default_host, AnnounceConfig &ret_config,
                 std::string &message);

// The instance name of template for host: each "%h" replaced by host, the rest as written,
// cut to max_instance_bytes at a character's start.
std::string instance_name(const std::string &name_template, const std::string &host);
