// tessarin-registry: the API-registry service, or with --check the checker of its descriptors.
#include <cstdio>
#include <getopt.h>

#include "check.h"
#include "daemon.h"
#include "log.h"
#include "registry_names.h"
#include "service.h"

namespace
{

// Takes the stream as a parameter so that the same text can go to standard error after a usage
// mistake; daemon_option is handed this function too.
void usage(FILE *out)
{
    (void)fprintf(out,
                  "Usage: tessarin-registry [--vendor-dir=DIR] [--admin-dir=DIR]\n"
                  "       tessarin-registry --check [PATH...]\n"
                  "\n"
                  "Serves " TESSARIN_GET_API_LIST " on the system bus as " TESSARIN_BUS_NAME
                  ", from the API\n"
                  "descriptor files (*.json) of the vendor folder and the administrator's\n"
                  "folder; an administrator's file replaces the vendor file of the same name.\n"
                  "SIGHUP, or a change in a folder, reloads them.\n"
                  "\n"
                  "  --vendor-dir=DIR  vendor folder (default %s)\n"
                  "  --admin-dir=DIR   administrator's folder (default %s)\n"
                  "  --check [PATH...] check descriptor files and folders, later ones replacing\n"
                  "                    earlier ones by file name (default: the two folders);\n"
                  "                    print each fault and exit 1 if there is any\n"
                  "  --help            show this text\n"
                  "  --version         show the version\n",
                  TESSARIN_VENDOR_DIR, TESSARIN_ADMIN_DIR);
}

} // namespace

int main(int argc, char **argv)
{
    log_init("tessarin-registry");
    // Starts at 1 to keep the values clear of 0, which getopt_long returns for options that set a
    // flag, and of -1, which ends the loop.
    enum { opt_vendor = 1, opt_admin, opt_check };
    static const struct option options[] = {
        {"vendor-dir", required_argument, nullptr, opt_vendor},
        {"admin-dir", required_argument, nullptr, opt_admin},
        {"check", no_argument, nullptr, opt_check},
        DAEMON_OPTIONS,
        {nullptr, 0, nullptr, 0},
    };
    Folders folders{TESSARIN_VENDOR_DIR, TESSARIN_ADMIN_DIR};
    bool check = false;
    int opt;
    // The empty string means that there are no short options. A repeated folder option overrides
    // the one before it.
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
        case opt_vendor:
            folders.vendor = optarg;
            break;
        case opt_admin:
            folders.admin = optarg;
            break;
        case opt_check:
            check = true;
            break;
        default:
            // Gets the DAEMON_OPTIONS entries and also the '?' that getopt_long returns for an
            // unknown option or a missing argument; in each case its result ends the program.
            return daemon_option(opt, "tessarin-registry", TESSARIN_VERSION, usage);
        }
    }
    // getopt_long has moved the operands behind the options, so everything from optind on is a
    // PATH, even one written before --check.
    std::vector<std::string> paths(argv + optind, argv + argc);
    if (check)
        return run_check(paths, folders);
    // Only --check takes operands. A stray one stops the start with status 2 instead of being
    // ignored.
    if (!paths.empty()) {
        usage(stderr);
        return 2;
    }
    return run_service(folders);
}
