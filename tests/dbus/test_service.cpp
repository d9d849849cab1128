// A stand-in registry for the CGI's D-Bus tests: owns the registry's name and answers
// GetApiList as the scenario file given on the command line says, then records the two
// strings it received. Prints "ready" once the name is owned.
//
// Scenario (JSON): {"reply": KIND, ...} where KIND is
//   "list"   with "dicts": [[[key, value], ...], ...]   one aa{ss}, keys in the given order
//   "two"    with "first" and "second", each like "dicts" two aa{ss} arguments
//   "string" with "value"                               one s
//   "dict"   with "pairs": [[key, value], ...]          one a{ss}
//   "none"                                              no argument
//   "error"  with "name" and "message"                  a D-Bus error
//   "late"   with "seconds" and "dicts"                 the list, after a pause
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <glib.h>
#include <systemd/sd-bus.h>

#include "handles.h"
#include "registry_names.h"
#include "sd_handles.h"

namespace
{

struct Scenario {
    JsonPtr root;
    const char *record_path;
};

// One a{ss}, keys in the order given, repeats included.
int append_pairs(sd_bus_message *m, json_t *pairs)
{
    int r = sd_bus_message_open_container(m, 'a', "{ss}");
    size_t j;
    json_t *pair;
    json_array_foreach(pairs, j, pair)
    {
        if (r >= 0)
            r = sd_bus_message_append(m, "{ss}", json_string_value(json_array_get(pair, 0)),
                                      json_string_value(json_array_get(pair, 1)));
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

// One aa{ss}.
int append_dicts(sd_bus_message *m, json_t *dicts)
{
    int r = sd_bus_message_open_container(m, 'a', "a{ss}");
    size_t i;
    json_t *dict;
    json_array_foreach(dicts, i, dict)
    {
        if (r >= 0)
            r = append_pairs(m, dict);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

void record(const char *path, const char *id, const char *version)
{
    JsonPtr got(json_pack("{s:s, s:s}", "id", id, "version", version));
    if (json_dump_file(got.get(), path, 0) != 0)
        fprintf(stderr, "test-service: cannot write %s\n", path);
}

int on_get_api_list(sd_bus_message *call, void *userdata, sd_bus_error *error)
{
    const Scenario *scenario = static_cast<const Scenario *>(userdata);
    const char *id = nullptr;
    const char *version = nullptr;
    int r = sd_bus_message_read(call, "ss", &id, &version);
    if (r < 0)
        return r;
    record(scenario->record_path, id, version);

    json_t *s = scenario->root.get();
    const char *kind = json_string_value(json_object_get(s, "reply"));
    if (g_strcmp0(kind, "error") == 0) {
        (void)sd_bus_error_set(error, json_string_value(json_object_get(s, "name")),
                               json_string_value(json_object_get(s, "message")));
        return 0;
    }
    if (g_strcmp0(kind, "late") == 0)
        (void)sleep(static_cast<unsigned>(json_integer_value(json_object_get(s, "seconds"))));

    SdBusMessagePtr answer;
    r = sd_bus_message_new_method_return(call, out_ptr(answer));
    if (r < 0)
        return r;
    sd_bus_message *m = answer.get();
    if (g_strcmp0(kind, "list") == 0 || g_strcmp0(kind, "late") == 0)
        r = append_dicts(m, json_object_get(s, "dicts"));
    else if (g_strcmp0(kind, "two") == 0) {
        r = append_dicts(m, json_object_get(s, "first"));
        if (r >= 0)
            r = append_dicts(m, json_object_get(s, "second"));
    } else if (g_strcmp0(kind, "string") == 0)
        r = sd_bus_message_append(m, "s", json_string_value(json_object_get(s, "value")));
    else if (g_strcmp0(kind, "dict") == 0)
        r = append_pairs(m, json_object_get(s, "pairs"));
    else if (g_strcmp0(kind, "none") != 0)
        r = -EINVAL;
    if (r < 0)
        return r;
    return sd_bus_send(nullptr, m, nullptr);
}

// A plain object callback rather than a vtable: sd-bus would check a vtable method's
// answers against its declared signature and refuse the wrong shapes that tests ask for.
int on_message(sd_bus_message *m, void *userdata, sd_bus_error *error)
{
    if (!sd_bus_message_is_method_call(m, TESSARIN_INTERFACE, TESSARIN_GET_API_LIST))
        return 0;
    int r = on_get_api_list(m, userdata, error);
    if (r < 0 || sd_bus_error_is_set(error))
        return sd_bus_reply_method_errorf(m, error->name ? error->name : SD_BUS_ERROR_FAILED, "%s",
                                          error->message ? error->message : strerror(-r));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s SCENARIO.json RECORD.json\n", argv[0]);
        return 2;
    }
    json_error_t jerr;
    Scenario scenario{JsonPtr(json_load_file(argv[1], 0, &jerr)), argv[2]};
    if (!scenario.root) {
        fprintf(stderr, "test-service: %s: %s\n", argv[1], jerr.text);
        return 2;
    }

    SdBusPtr bus;
    SdBusSlotPtr slot;
    int r = sd_bus_open_system(out_ptr(bus));
    if (r >= 0)
        r = sd_bus_add_object(bus.get(), out_ptr(slot), TESSARIN_OBJECT_PATH, on_message,
                              &scenario);
    if (r >= 0)
        r = sd_bus_request_name(bus.get(), TESSARIN_BUS_NAME, 0);
    if (r < 0) {
        fprintf(stderr, "test-service: cannot serve: %s\n", strerror(-r));
        return 1;
    }
    printf("ready\n");
    (void)fflush(stdout);

    for (;;) {
        r = sd_bus_process(bus.get(), nullptr);
        if (r < 0)
            break;
        if (r == 0 && sd_bus_wait(bus.get(), UINT64_MAX) < 0)
            break;
    }
    return 0;
}
