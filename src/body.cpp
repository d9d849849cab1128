// A server that hands the CGI its body while it runs (Apache's mod_cgid through a socket,
// fcgiwrap, BusyBox httpd) fails or cuts the reply short when the CGI exits with some of the
// body unread, and a client that sends it slowly holds the CGI for as long as it likes.
#include "body.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace
{

void on_alarm(int) {}

void set_alarm_action(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    (void)sigaction(SIGALRM, &action, nullptr);
}

// How much is left to read: the declared length when it is a whole decimal number, as the
// capture reads it, otherwise up to the end of input. -1: more than we would read.
long long drain_length(const char *value)
{
    if (!value || !*value)
        return drain_limit_bytes;
    char *end = nullptr;
    long long n = strtoll(value, &end, 10);
    if (end == value || *end != '\0' || n < 0)
        return drain_limit_bytes;
    return n <= drain_limit_bytes ? n : -1;
}

} // namespace

void start_body_wait()
{
    // Whatever the server left: an ignored alarm would bound nothing.
    set_alarm_action(SIG_DFL);
    (void)alarm(body_wait_seconds);
}

void end_body_wait()
{
    (void)alarm(0);
}

void drain_request_body()
{
    // The reply is written: the end of the wait now only interrupts the reading (a handler
    // without SA_RESTART), and the reply leaves as the process ends.
    set_alarm_action(on_alarm);
    // Reading less than all of it would not spare the server its failure.
    long long left = drain_length(getenv("CONTENT_LENGTH"));
    char buffer[16384];
    while (left > 0) {
        size_t want = left < static_cast<long long>(sizeof buffer) ? static_cast<size_t>(left)
                                                                   : sizeof buffer;
        ssize_t n = read(STDIN_FILENO, buffer, want);
        if (n <= 0)
            break;
        left -= n;
    }
    end_body_wait();
}
