// tessarin-announce: announces the device's endpoint on the link, with the token of its API
// list, or with --check only checks its configuration.
#include <cstdio>
#include <getopt.h>
#include <unistd.h>

#include <string>

#include "announce.h"
#include "config.h"
#include "daemon.h"
#include "log.h"
#include "tsig_key.h"

namespace
{

void usage(FILE *out)
{
    (void)fprintf(out,
                  "Usage: tessarin-announce [--config=FILE] [--check]\n"
                  "\n"
                  "Announces the API-discovery endpoint on the link by DNS-SD through\n"
                  "avahi-daemon, as _tessarin._tcp with txtvers=1, path= and token=, the\n"
                  "token of the registry's API list, updated when the list changes.\n"
                  "\n"
                  "  --config=FILE  configuration file (default %s)\n"
                  "  --check        check the configuration file and exit: 0 when it is\n"
                  "                 good, 1 with its fault\n"
                  "  --help         show this text\n"
                  "  --version      show the version\n",
                  TESSARIN_ANNOUNCE_CONFIG);
}

// The machine's host name, its first label: what the site's DNS names it by default.
std::string machine_host()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    std::string host = name;
    return host.substr(0, host.find('.'));
}

} // namespace

int main(int argc, char **argv)
{
    log_init("tessarin-announce");
    enum { opt_config = 1, opt_check };
    static const struct option options[] = {
        {"config", required_argument, nullptr, opt_config},
        {"check", no_argument, nullptr, opt_check},
        DAEMON_OPTIONS,
        {nullptr, 0, nullptr, 0},
    };
    const char *path = TESSARIN_ANNOUNCE_CONFIG;
    bool check = false;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
        case opt_config:
            path = optarg;
            break;
        case opt_check:
            check = true;
            break;
        default:
            return daemon_option(opt, "tessarin-announce", TESSARIN_VERSION, usage);
        }
    }
    if (optind != argc) {
        usage(stderr);
        return 2;
    }
    AnnounceConfig config;
    std::string message;
    if (!load_config(path, machine_host(), config, message)) {
        log_line(LOG_ERR, "%s", message.c_str());
        return 1;
    }
    if (!check)
        return run_announce(config);
    // The key as well: one that others may read, or that does not parse, is refused before
    // the service starts (its unit runs --check first).
    TsigKey key;
    if (!config.site_dns.domain.empty() &&
        !read_tsig_key(config.site_dns.key_file.c_str(), key, message)) {
        log_line(LOG_ERR, "%s", message.c_str());
        return 1;
    }
    return 0;
}
