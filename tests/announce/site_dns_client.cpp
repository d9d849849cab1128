// The site DNS part in an event loop of its own, driven line by line from standard input, for
// test_site_dns.py:
//     service INSTANCE<TAB>PORT[<TAB>TXT...]   site_dns_set_service
//     withdraw TIMEOUT_MS                      site_dns_withdraw, then the end
// Each command is answered on standard output ("started", "set", "withdrawn"); the part's
// log lines go to standard error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>
#include <unistd.h>

#include "log.h"
#include "sd_handles.h"
#include "site_dns.h"

namespace
{

// The state that main shares with the input callback: readable receives a pointer to it as
// userdata, so it must outlive the run of the event loop. The loop pointer is borrowed from main's
// SdEventPtr, while dns is owned here. Because main declares the Client after that pointer, the
// DNS part is destroyed before main drops its reference to the loop.
struct Client {
    sd_event *event = nullptr;
    SiteDnsPtr dns;
    // Bytes read but not yet ended by a newline; a command split over several reads waits here
    // until it is whole.
    std::string input;
};

// Standard output is block-buffered on a pipe, so without the flush a program waiting for the
// answer would not see it.
void answer(const char *text)
{
    (void)printf("%s\n", text);
    (void)fflush(stdout);
}

// Keeps empty fields and returns at least one element even for empty text, which command relies on
// when it takes f[0].
std::vector<std::string> split_tabs(const std::string &text)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = text.find('\t', start);
        // With no tab left, tab is npos, and npos - start is still at least the length of the
        // rest, so substr takes everything to the end.
        fields.push_back(text.substr(start, tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

void command(Client &c, const std::string &line)
{
    // A search from the back limited to position 0 can match only at the start, so this is a
    // prefix test.
    if (line.rfind("service ", 0) == 0) {
        std::vector<std::string> f = split_tabs(line.substr(8));
        SiteService service;
        service.instance = f[0];
        service.port = static_cast<uint16_t>(f.size() > 1 ? atoi(f[1].c_str()) : 80);
        // The third field and those after it become one TXT string each.
        for (size_t i = 2; i < f.size(); i++)
            service.txt.push_back(f[i]);
        site_dns_set_service(*c.dns, service);
        answer("set");
    } else if (line.rfind("withdraw ", 0) == 0) {
        site_dns_withdraw(*c.dns, atoi(line.c_str() + 9));
        answer("withdrawn");
        (void)sd_event_exit(c.event, 0);
    } else {
        answer("unknown command");
    }
}

int readable(sd_event_source *, int fd, uint32_t, void *userdata)
{
    auto &c = *static_cast<Client *>(userdata);
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0 && errno != EAGAIN && errno != EINTR)
        return sd_event_exit(c.event, 0);
    c.input.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
    size_t newline;
    // One read may hold several commands and part of another: "service a\nwith" runs the first
    // line and keeps "with" for the next read.
    while ((newline = c.input.find('\n')) != std::string::npos) {
        std::string line = c.input.substr(0, newline);
        c.input.erase(0, newline + 1);
        command(c, line);
    }
    return 0;
}

void usage()
{
    (void)fprintf(stderr, "usage: tessarin-test-site-dns --domain D --server ADDR --port N "
                          "--key FILE --host H [--ttl S]\n");
}

} // namespace

int main(int argc, char **argv)
{
    log_init("tessarin-test-site-dns");
    SiteDnsConfig config;
    static const option options[] = {
        {"domain", required_argument, nullptr, 'd'},
        {"server", required_argument, nullptr, 's'},
        {"port", required_argument, nullptr, 'p'},
        {"key", required_argument, nullptr, 'k'},
        {"host", required_argument, nullptr, 'H'},
        {"ttl", required_argument, nullptr, 't'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
        case 'd':
            config.domain = optarg;
            break;
        case 's':
            config.server = optarg;
            break;
        case 'p':
            config.server_port = static_cast<uint16_t>(atoi(optarg));
            break;
        case 'k':
            config.key_file = optarg;
            break;
        case 'H':
            config.host = optarg;
            break;
        case 't':
            config.ttl = static_cast<uint32_t>(atol(optarg));
            break;
        default:
            usage();
            return 2;
        }
    }
    SdEventPtr event;
    int r = sd_event_default(out_ptr(event));
    if (r < 0) {
        log_line(LOG_ERR, "cannot make the event loop: %s", strerror(-r));
        return 1;
    }
    Client c;
    c.event = event.get();
    std::string message;
    if (!site_dns_start(event.get(), config, c.dns, message)) {
        log_line(LOG_ERR, "%s", message.c_str());
        return 1;
    }
    SdEventSourcePtr input;
    r = sd_event_add_io(event.get(), out_ptr(input), STDIN_FILENO, EPOLLIN, readable, &c);
    if (r < 0) {
        log_line(LOG_ERR, "cannot read commands: %s", strerror(-r));
        return 1;
    }
    // Answered only once standard input is being watched and the DNS part has started.
    answer("started");
    r = sd_event_loop(event.get());
    return r < 0 ? 1 : 0;
}
