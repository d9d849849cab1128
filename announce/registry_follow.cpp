// The registry's list followed into its token.
#include <cerrno>
#include <cstring>

#include <vector>

#include "log.h"
#include "pacing.h"
#include "registry_follow.h"
#include "registry_names.h"
#include "token.h"

namespace
{

int send_read(RegistryFollow &f);

// The answer as the registry sent it; a negative errno when it is not an aa{ss}.
int read_answer(sd_bus_message *reply, std::vector<ApiEntries> &ret_list)
{
    // Filled aside, so that ret_list stays untouched when the answer breaks off with an error.
    std::vector<ApiEntries> list;
    int r = sd_bus_message_enter_container(reply, 'a', "a{ss}");
    while (r > 0) {
        r = sd_bus_message_enter_container(reply, 'a', "{ss}");
        // Zero is the end of the outer array and goes on to close it; a negative errno is returned
        // after the loop.
        if (r <= 0)
            break;
        ApiEntries entries;
        const char *key = nullptr, *value = nullptr;
        while ((r = sd_bus_message_read(reply, "{ss}", &key, &value)) > 0)
            entries.emplace_back(key, value);
        if (r < 0)
            return r;
        r = sd_bus_message_exit_container(reply);
        if (r >= 0) {
            list.push_back(std::move(entries));
            // Leaving a container may give any non-negative value, but the loop goes on only above
            // zero; without this a 0 would end it after the first API.
            r = 1;
        }
    }
    if (r < 0)
        return r;
    r = sd_bus_message_exit_container(reply);
    if (r < 0)
        return r;
    ret_list = std::move(list);
    return 0;
}

int timer_retry(sd_event_source *, uint64_t, void *userdata)
{
    RegistryFollow &f = *static_cast<RegistryFollow *>(userdata);
    f.retry.reset();
    (void)send_read(f);
    return 0;
}

// A failed read: logged when its cause is new, tried again after a growing wait.
void read_failed(RegistryFollow &f, const std::string &cause)
{
    if (f.failed_for != cause) {
        f.failed_for = cause;
        log_line(LOG_WARNING, "cannot read the API list: %s; %s", cause.c_str(),
                 f.have_token ? "announcing the token last read" : "announcing no token yet");
    }
    // The wait is at its maximum from the 8th failure on, so the cap changes no delay and only
    // keeps the count from wrapping round to zero.
    if (f.failures < 1000)
        f.failures++;
    if (f.retry)
        return;
    int r = sd_event_add_time_relative(f.event, out_ptr(f.retry), CLOCK_MONOTONIC,
                                       retry_delay_usec(f.failures), 0, timer_retry, &f);
    if (r < 0) {
        log_line(LOG_ERR, "cannot wait to read the API list again: %s", strerror(-r));
        (void)sd_event_exit(f.event, 1);
    }
}

void read_succeeded(RegistryFollow &f, const std::vector<ApiEntries> &list)
{
    std::string token;
    // A token that cannot be computed counts as a failed read: the old one stays, and the list is
    // asked for again after the wait.
    if (!api_list_token(list, token)) {
        read_failed(f, "cannot compute the token");
        return;
    }
    if (!f.failed_for.empty())
        log_line(LOG_INFO, "the API list is read again");
    f.failures = 0;
    f.failed_for.clear();
    // The first read is reported whatever its token, as have_token is still false; a later one
    // that gives the same token ends here without a callback.
    if (f.have_token && token == f.token)
        return;
    log_line(LOG_INFO, "%zu API(s), token %s", list.size(), token.c_str());
    f.have_token = true;
    f.token = std::move(token);
    if (f.token_changed)
        f.token_changed(f.userdata);
}

int reply_api_list(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    RegistryFollow &f = *static_cast<RegistryFollow *>(userdata);
    // Released first: while pending is held, the send_read below would only set again and send
    // nothing.
    f.pending.reset();
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    std::vector<ApiEntries> list;
    if (error) {
        read_failed(f, std::string(error->name) + ": " + (error->message ? error->message : ""));
    } else if (int r = read_answer(reply, list); r < 0) {
        read_failed(f, std::string("an answer not of type ") + TESSARIN_GET_API_LIST_OUT + ": " +
                           strerror(-r));
    } else {
        read_succeeded(f, list);
    }
    // Runs after a failure too: read_failed has just armed a wait, say 500 ms after the second
    // failure, and send_read drops it and asks at once, with the failures still counted.
    if (f.again) {
        f.again = false;
        (void)send_read(f);
    }
    return 0;
}

// Sends GetApiList("*", ""), which D-Bus activation answers by starting the registry; a read
// already in flight is followed by one more instead.
int send_read(RegistryFollow &f)
{
    if (f.pending) {
        f.again = true;
        return 0;
    }
    // A signal may bring this read while a retry still waits; dropping the timer keeps it from
    // sending a second one.
    f.retry.reset();
    int r = sd_bus_call_method_async(
        f.bus, out_ptr(f.pending), TESSARIN_BUS_NAME, TESSARIN_OBJECT_PATH, TESSARIN_INTERFACE,
        TESSARIN_GET_API_LIST, reply_api_list, &f, TESSARIN_GET_API_LIST_IN, "*", "");
    // A failure to send is handled here by arming the retry, which is why callers may ignore the
    // result.
    if (r < 0)
        read_failed(f, std::string("cannot send ") + TESSARIN_GET_API_LIST + ": " + strerror(-r));
    return r;
}

int signal_owner_changed(sd_bus_message *signal, void *userdata, sd_bus_error *)
{
    RegistryFollow &f = *static_cast<RegistryFollow *>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0)
        return 0;
    // An empty new owner means the name was given up. No read is sent here, since the call would
    // have activation start the registry again.
    if (new_owner[0] == '\0') {
        log_line(LOG_INFO, "the registry left the bus; keeping token %s",
                 f.have_token ? f.token.c_str() : "(none)");
        return 0;
    }
    // A new registry: what it lists is read at once, not after the wait of earlier failures.
    f.failures = 0;
    (void)send_read(f);
    return 0;
}

int signal_list_changed(sd_bus_message *, void *userdata, sd_bus_error *)
{
    (void)send_read(*static_cast<RegistryFollow *>(userdata));
    return 0;
}

} // namespace

// The matches, the call and the timer all keep the address of f, so it must stay in place while
// they live, with bus and event set beforehand.
int registry_follow_start(RegistryFollow &f)
{
    // Subscribed before the first read, so that no change between the two goes unseen.
    int r = sd_bus_add_match(f.bus, out_ptr(f.owner_match),
                             "type='signal',sender='org.freedesktop.DBus',"
                             "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                             "member='NameOwnerChanged',arg0='" TESSARIN_BUS_NAME "'",
                             signal_owner_changed, &f);
    if (r >= 0)
        r = sd_bus_match_signal(f.bus, out_ptr(f.changed_match), TESSARIN_BUS_NAME,
                                TESSARIN_OBJECT_PATH, TESSARIN_INTERFACE, TESSARIN_API_LIST_CHANGED,
                                signal_list_changed, &f);
    if (r < 0)
        return r;
    (void)send_read(f);
    // Zero even when the first read could not be sent: send_read has already handed that to
    // read_failed, which waits and tries again.
    return 0;
}
