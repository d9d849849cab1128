// tessarin-publish: registers the APIs of descriptor files with the registry and holds them
// for as long as it runs, for services that do not speak to the bus themselves.
#include <cstdio>
#include <getopt.h>

#include "daemon.h"
#include "log.h"
#include "publish.h"
#include "registry_names.h"

namespace
{

// Takes the stream as a parameter because main prints to stderr when no file is named and also
// hands the function itself to daemon_option.
void usage(FILE *out)
{
    (void)fputs("Usage: tessarin-publish FILE...\n"
                "       tessarin-publish --help | --version\n"
                "\n"
                "Registers the APIs of the descriptor files with " TESSARIN_BUS_NAME " on the\n"
                "system bus and holds them for as long as it runs: they are listed while it\n"
                "runs and gone when it ends, however it ends. It registers them again when\n"
                "the registry restarts, and after a refusal for a conflict or a bound, once the\n"
                "registry's table changes, after a random wait that grows with each refusal.\n"
                "More APIs than one registration holds end it with 1. SIGHUP reads the files\n"
                "again; SIGTERM or SIGINT withdraws the APIs and ends it.\n"
                "\n"
                "  --help     show this text\n"
                "  --version  show the version\n",
                out);
}

} // namespace

int main(int argc, char **argv)
{
    // Set up before anything can log: load_files reports a faulty descriptor through log_line.
    log_init("tessarin-publish");
    static const struct option options[] = {
        DAEMON_OPTIONS,
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    // Asked once, not in a loop: the first option found, even an unrecognised one ('?'), decides
    // the exit status, and no file is then read.
    if ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1)
        return daemon_option(opt, "tessarin-publish", TESSARIN_VERSION, usage);
    // optind now indexes the first operand: for "tessarin-publish a b" it is 1, giving {a, b}.
    std::vector<std::string> paths(argv + optind, argv + argc);
    if (paths.empty()) {
        usage(stderr);
        // Distinct from the 1 that run_publish returns for failures.
        return 2;
    }
    // Blocks until the event loop ends; a descriptor that load_files rejects returns 1 before the
    // bus is opened.
    return run_publish(paths);
}
