/* The floor of getApiList: the one GetApiList call over the system bus, in C with sd-bus,
 * reading every string of the answer and writing nothing. Started by a web server (which
 * sets GATEWAY_INTERFACE) it writes a fixed reply instead, so that it can stand as the
 * floor of a getApiList request through the server.
 *
 * With -n COUNT [ID...] it is the registry's latency probe: on one connection it makes COUNT
 * rounds of one call per ID (default "*"), so that the ids are timed side by side, and prints
 * for each ID, in order, the number of APIs in its answer and the median and least time of one
 * call in microseconds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <systemd/sd-bus.h>

#include "registry_names.h"

static int call(sd_bus *bus, const char *id, sd_bus_message **reply)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r =
        sd_bus_call_method(bus, TESSARIN_BUS_NAME, TESSARIN_OBJECT_PATH, TESSARIN_INTERFACE,
                           TESSARIN_GET_API_LIST, &error, reply, TESSARIN_GET_API_LIST_IN, id, "");
    if (r < 0)
        fprintf(stderr, "floor_bus: GetApiList: %s\n",
                error.message ? error.message : strerror(-r));
    sd_bus_error_free(&error);
    return r;
}

/* Reads the answer's aa{ss}; returns the number of dictionaries, or a negative errno. */
static int read_answer(sd_bus_message *reply)
{
    int n = 0;
    int r = sd_bus_message_enter_container(reply, 'a', "a{ss}");
    while (r > 0 && (r = sd_bus_message_enter_container(reply, 'a', "{ss}")) > 0) {
        const char *key, *value;
        while ((r = sd_bus_message_read(reply, "{ss}", &key, &value)) > 0)
            ;
        if (r < 0 || (r = sd_bus_message_exit_container(reply)) < 0)
            return r;
        n++;
        r = 1;
    }
    return r < 0 ? r : n;
}

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static int probe(sd_bus *bus, int count, char **ids, int n_ids)
{
    double *times = calloc((size_t)count * (size_t)n_ids, sizeof *times);
    int *apis = calloc((size_t)n_ids, sizeof *apis);
    int status = !times || !apis;
    for (int i = 0; i < count && !status; i++) {
        for (int k = 0; k < n_ids && !status; k++) {
            sd_bus_message *reply = NULL;
            double start = now_us();
            int r = call(bus, ids[k], &reply);
            times[k * count + i] = now_us() - start;
            if (r >= 0 && i == 0)
                r = apis[k] = read_answer(reply);
            sd_bus_message_unref(reply);
            status = r < 0;
        }
    }
    for (int k = 0; k < n_ids && !status; k++) {
        double *t = times + k * count;
        qsort(t, (size_t)count, sizeof *t, by_value);
        printf("apis %d median_us %.1f min_us %.1f\n", apis[k], t[count / 2], t[0]);
    }
    free(times);
    free(apis);
    return status;
}

static int once(sd_bus *bus)
{
    sd_bus_message *reply = NULL;
    int r = call(bus, "*", &reply);
    if (r >= 0)
        r = read_answer(reply);
    sd_bus_message_unref(reply);
    if (r < 0)
        return 1;
    if (getenv("GATEWAY_INTERFACE"))
        return fputs("Content-Type: application/json;charset=utf8\n\n{\"apiList\": []}\n", stdout) <
               0;
    return 0;
}

int main(int argc, char **argv)
{
    static char *all[] = {"*"};
    int count = 0;
    if (argc >= 3 && strcmp(argv[1], "-n") == 0)
        count = atoi(argv[2]);
    if (argc != 1 && count <= 0) {
        fprintf(stderr, "usage: floor_bus [-n COUNT [ID...]]\n");
        return 2;
    }
    char **ids = argc > 3 ? argv + 3 : all;
    int n_ids = argc > 3 ? argc - 3 : 1;

    sd_bus *bus = NULL;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        fprintf(stderr, "floor_bus: system bus: %s\n", strerror(-r));
        return 1;
    }
    int status = count > 0 ? probe(bus, count, ids, n_ids) : once(bus);
    sd_bus_flush_close_unref(bus);
    return status;
}
