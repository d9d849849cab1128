// What the registry, the publisher and the announcer run on: an event loop that SIGTERM and
// SIGINT end and SIGHUP reaches, and the system bus attached to it. Each step that fails logs
// its line. No program's objects, names or matches: each adds its own.
#pragma once

#include <cstdio>
#include <getopt.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "sd_handles.h"

// The options every one of them takes, as getopt_long's, and what they do.
enum { option_help = 'h', option_version = 'v' };
#define DAEMON_OPTIONS                                                                             \
    {"help", no_argument, nullptr, option_help},                                                   \
    {                                                                                              \
        "version", no_argument, nullptr, option_version                                            \
    }
// Answers --help (usage on standard output) and --version ("PROGRAM VERSION"), and any other
// option as a wrong one (usage on standard error); returns the exit status.
int daemon_option(int opt, const char *program, const char *version, void (*usage)(FILE *));

// A new event loop; SIGTERM and SIGINT call stop, SIGHUP calls hangup, with userdata.
int daemon_event(SdEventPtr *ret_event, sd_event_signal_handler_t stop,
                 sd_event_signal_handler_t hangup, void *userdata);
// The system bus, dispatched by event; the loop ends when the bus goes away.
int daemon_bus(sd_event *event, SdBusPtr *ret_bus);
// Logs the signal that stops the program and ends the loop with 0.
int daemon_stopped(sd_event_source *source, const struct signalfd_siginfo *info);
// Runs the loop; returns the program's exit status.
int daemon_run(sd_event *event);
