// The event loop and the bus of a program that runs until a signal ends it.
#include <csignal>
#include <cstring>

#include "daemon.h"
#include "log.h"

// Exit status 0 is for an option that was asked for and answered, 2 for wrong usage.
int daemon_option(int opt, const char *program, const char *version, void (*usage)(FILE *))
{
    switch (opt) {
    case option_help:
        usage(stdout);
        return 0;
    case option_version:
        (void)printf("%s %s\n", program, version);
        return 0;
    default:
        usage(stderr);
        return 2;
    }
}

int daemon_event(SdEventPtr *ret_event, sd_event_signal_handler_t stop,
                 sd_event_signal_handler_t hangup, void *userdata)
{
    // Held locally until all three signals are set up; on failure it is released and *ret_event
    // stays untouched.
    SdEventPtr event;
    int r = sd_event_new(out_ptr(event));
    if (r < 0) {
        log_line(LOG_ERR, "cannot make the event loop: %s", strerror(-r));
        return r;
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // With no source asked for, the loop itself owns it and keeps it as long as it lives. The
        // flag has sd-event block the signal, which must not be delivered the ordinary way if the
        // loop is to receive it.
        r = sd_event_add_signal(event.get(), nullptr, sig | SD_EVENT_SIGNAL_PROCMASK,
                                sig == SIGHUP ? hangup : stop, userdata);
        if (r < 0) {
            log_line(LOG_ERR, "cannot handle %s: %s", strsignal(sig), strerror(-r));
            return r;
        }
    }
    *ret_event = std::move(event);
    return 0;
}

int daemon_bus(sd_event *event, SdBusPtr *ret_bus)
{
    SdBusPtr bus;
    int r = sd_bus_open_system(out_ptr(bus));
    if (r < 0) {
        log_line(LOG_ERR, "cannot connect to the system bus: %s", strerror(-r));
        return r;
    }
    r = sd_bus_attach_event(bus.get(), event, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) {
        log_line(LOG_ERR, "cannot attach the bus to the event loop: %s", strerror(-r));
        return r;
    }
    // Works through the loop attached above: a lost connection makes it exit with a failure
    // status.
    r = sd_bus_set_exit_on_disconnect(bus.get(), 1);
    if (r < 0) {
        log_line(LOG_ERR, "cannot end with the bus: %s", strerror(-r));
        return r;
    }
    *ret_bus = std::move(bus);
    return 0;
}

int daemon_stopped(sd_event_source *source, const struct signalfd_siginfo *info)
{
    log_line(LOG_INFO, "stopping on %s", strsignal(static_cast<int>(info->ssi_signo)));
    // Only requests the exit; the loop returns the 0 once this handler is done.
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

int daemon_run(sd_event *event)
{
    // Returns the code given to sd_event_exit, or a negative errno when the loop itself fails,
    // which becomes status 1.
    int r = sd_event_loop(event);
    if (r < 0) {
        log_line(LOG_ERR, "event loop failed: %s", strerror(-r));
        return 1;
    }
    return r;
}
