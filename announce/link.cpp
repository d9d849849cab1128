// The link's announcement through avahi-daemon's D-Bus interface.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "config.h"
#include "link.h"
#include "log.h"

namespace
{

constexpr const char *avahi_name = "org.freedesktop.Avahi";
constexpr const char *server_interface = "org.freedesktop.Avahi.Server";
constexpr const char *group_interface = "org.freedesktop.Avahi.EntryGroup";
constexpr const char *collision_error = "org.freedesktop.Avahi.CollisionError";
constexpr const char *service_type = "_tessarin._tcp";

// avahi-daemon's server and entry-group states.
enum { server_registering = 1, server_running = 2, server_collision = 3, server_failure = 4 };
enum { group_established = 2, group_collision = 3, group_failure = 4 };
// Any interface, any protocol.
constexpr int32_t avahi_any = -1;

uint64_t now_usec(sd_event *event)
{
    uint64_t now = 0;
    (void)sd_event_now(event, CLOCK_MONOTONIC, &now);
    return now;
}

// A step that failed: logged when its cause is new.
void log_failure(LinkAnnounce &l, const std::string &cause)
{
    // Only the latest cause is remembered, and establishing the group clears it: a failure
    // repeated at each retry is logged once, while two causes taking turns are logged each time.
    if (l.failed_for == cause)
        return;
    l.failed_for = cause;
    log_line(LOG_WARNING, "cannot announce on the link: %s", cause.c_str());
}

// Sends call and waits for its answer; on failure a negative errno and, in cause, why.
int finish_call(LinkAnnounce &l, sd_bus_message *call, SdBusMessagePtr *ret_reply,
                std::string &cause)
{
    SdBusError error;
    SdBusMessagePtr reply;
    // This blocks the event loop until avahi-daemon answers or avahi_timeout_usec passes.
    int r = sd_bus_call(l.bus, call, avahi_timeout_usec, &error.error, out_ptr(reply));
    if (r < 0) {
        cause = std::string(sd_bus_message_get_member(call)) + ": " +
                (error.error.message ? error.error.message : strerror(-r));
        // A taken name gets an errno of its own because publish answers it by renaming rather than
        // by waiting and trying again.
        if (sd_bus_error_has_name(&error.error, collision_error))
            return -EADDRINUSE;
        return r;
    }
    if (ret_reply)
        *ret_reply = std::move(reply);
    return 0;
}

int new_call(LinkAnnounce &l, const char *path, const char *interface, const char *member,
             SdBusMessagePtr &ret_call, std::string &cause)
{
    int r = sd_bus_message_new_method_call(l.bus, out_ptr(ret_call), avahi_name, path, interface,
                                           member);
    if (r < 0)
        cause = std::string(member) + ": " + strerror(-r);
    return r;
}

// A call of no arguments whose answer is nothing.
int simple_call(LinkAnnounce &l, const char *path, const char *interface, const char *member,
                std::string &cause)
{
    SdBusMessagePtr call;
    int r = new_call(l, path, interface, member, call, cause);
    if (r >= 0)
        r = finish_call(l, call.get(), nullptr, cause);
    return r;
}

// A call of the server with no arguments whose answer is one value of type, in ret_reply to
// be read from.
int server_query(LinkAnnounce &l, const char *member, const char *type, SdBusMessagePtr &ret_reply,
                 std::string &cause)
{
    SdBusMessagePtr call, reply;
    int r = new_call(l, "/", server_interface, member, call, cause);
    if (r >= 0)
        r = finish_call(l, call.get(), &reply, cause);
    if (r < 0)
        return r;
    // Checking the type here spares the callers that test, and a wrong answer leaves ret_reply
    // untouched. Strings read from the reply live only as long as it does.
    if (!sd_bus_message_has_signature(reply.get(), type)) {
        cause = std::string(member) + ": an answer of another type";
        return -EBADMSG;
    }
    ret_reply = std::move(reply);
    return 0;
}

int append_txt(sd_bus_message *call, const std::vector<std::string> &txt)
{
    // Writes an array of byte arrays, so the strings may hold any bytes; with no strings an empty
    // array still goes out, since the call needs that argument.
    int r = sd_bus_message_open_container(call, 'a', "ay");
    for (size_t i = 0; r >= 0 && i < txt.size(); i++)
        r = sd_bus_message_append_array(call, 'y', txt[i].data(), txt[i].size());
    if (r >= 0)
        r = sd_bus_message_close_container(call);
    return r;
}

int add_service(LinkAnnounce &l, std::string &cause)
{
    SdBusMessagePtr call;
    int r = new_call(l, l.group.c_str(), group_interface, "AddService", call, cause);
    if (r < 0)
        return r;
    r = sd_bus_message_append(call.get(), "iiussssq", avahi_any, avahi_any, 0u, l.instance.c_str(),
                              service_type, "", "", l.port);
    if (r >= 0)
        r = append_txt(call.get(), l.txt);
    if (r < 0) {
        cause = std::string("AddService: ") + strerror(-r);
        return r;
    }
    return finish_call(l, call.get(), nullptr, cause);
}

int signal_group_state(sd_bus_message *signal, void *userdata, sd_bus_error *);
void publish(LinkAnnounce &l);

int timer_retry(sd_event_source *, uint64_t, void *userdata)
{
    LinkAnnounce &l = *static_cast<LinkAnnounce *>(userdata);
    l.retry.reset();
    publish(l);
    return 0;
}

void schedule_retry(LinkAnnounce &l)
{
    // The cap keeps the counter from growing without end. A failure while a retry is already
    // waiting is counted but does not move that retry's time.
    if (l.failures < 1000)
        l.failures++;
    if (l.retry)
        return;
    int r = sd_event_add_time_relative(l.event, out_ptr(l.retry), CLOCK_MONOTONIC,
                                       retry_delay_usec(l.failures), 0, timer_retry, &l);
    if (r < 0) {
        log_line(LOG_ERR, "cannot wait to announce again: %s", strerror(-r));
        (void)sd_event_exit(l.event, 1);
    }
}

// The entry group to add to: a new one, followed, or the one held, emptied.
int ready_group(LinkAnnounce &l, std::string &cause)
{
    // A group already held is reused, since its signals are followed already; Reset removes the
    // old service so that AddService starts from an empty group.
    if (!l.group.empty())
        return simple_call(l, l.group.c_str(), group_interface, "Reset", cause);
    SdBusMessagePtr call, reply;
    int r = new_call(l, "/", server_interface, "EntryGroupNew", call, cause);
    if (r >= 0)
        r = finish_call(l, call.get(), &reply, cause);
    const char *path = nullptr;
    if (r >= 0 && sd_bus_message_read(reply.get(), "o", &path) <= 0) {
        cause = "EntryGroupNew: an answer of another type";
        r = -EBADMSG;
    }
    if (r < 0)
        return r;
    // The match is in place before anything is added, so no state change that follows is missed.
    // l.group is set only once it succeeded: otherwise a later publish would reuse a group whose
    // signals are not followed.
    r = sd_bus_match_signal(l.bus, out_ptr(l.group_match), avahi_name, path, group_interface,
                            "StateChanged", signal_group_state, &l);
    if (r < 0) {
        cause = std::string("cannot follow the entry group: ") + strerror(-r);
        return r;
    }
    l.group = path;
    return 0;
}

// The instance named from avahi's host name, unless avahi renamed it for the same host.
int name_instance(LinkAnnounce &l, std::string &cause)
{
    SdBusMessagePtr reply;
    const char *host = nullptr;
    int r = server_query(l, "GetHostName", "s", reply, cause);
    if (r >= 0)
        r = sd_bus_message_read(reply.get(), "s", &host);
    if (r < 0)
        return r;
    // Keeping the name while the host stays the same preserves what rename_instance chose;
    // rebuilding it each time would bring back the taken name and collide again. A new host name,
    // or a name cleared by forget_group, starts from the template once more.
    if (l.instance.empty() || l.host != host) {
        l.host = host;
        l.instance = instance_name(l.name_template, l.host);
    }
    return 0;
}

int rename_instance(LinkAnnounce &l, std::string &cause)
{
    SdBusMessagePtr call, reply;
    int r = new_call(l, "/", server_interface, "GetAlternativeServiceName", call, cause);
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "s", l.instance.c_str());
    if (r >= 0)
        r = finish_call(l, call.get(), &reply, cause);
    const char *name = nullptr;
    if (r >= 0 && sd_bus_message_read(reply.get(), "s", &name) <= 0) {
        cause = "GetAlternativeServiceName: an answer of another type";
        r = -EBADMSG;
    }
    if (r < 0)
        return r;
    log_line(LOG_NOTICE, "the instance name \"%s\" is taken on the link; now \"%s\"",
             l.instance.c_str(), name);
    l.instance = name;
    return 0;
}

// Adds the service to an empty group and commits it; renamed first when the name is already
// taken on this host.
void publish(LinkAnnounce &l)
{
    // Signals and flush_txt lead here too, not just the timer, so a retry still waiting is
    // dropped. added stays false unless all the steps succeed.
    l.retry.reset();
    l.added = false;
    std::string cause;
    int r = ready_group(l, cause);
    if (r >= 0)
        r = name_instance(l, cause);
    if (r >= 0)
        r = add_service(l, cause);
    // If the first two names are taken, two rounds reach a free third one. The bound allows at
    // most 17 AddService calls in all, after which the failure goes to the retry timer like
    // others.
    for (int renames = 0; r == -EADDRINUSE && renames < 16; renames++) {
        r = rename_instance(l, cause);
        if (r >= 0)
            r = add_service(l, cause);
    }
    // Commit only starts the claim on the name; whether it was won arrives later in
    // signal_group_state. So added means committed, not yet established.
    if (r >= 0)
        r = simple_call(l, l.group.c_str(), group_interface, "Commit", cause);
    if (r < 0) {
        log_failure(l, cause);
        schedule_retry(l);
        return;
    }
    l.added = true;
    l.txt_held = l.txt;
    txt_update_sent(l.pace, now_usec(l.event));
}

// avahi-daemon went away, or is new: nothing it held is ours any more.
void forget_group(LinkAnnounce &l)
{
    // The instance name goes too, so the next publish tries the template's name again. Clearing
    // established makes that announcement logged and reported through instance_changed even under
    // the same name.
    l.group.clear();
    l.group_match.reset();
    l.added = false;
    l.instance.clear();
    l.established.clear();
}

int signal_group_state(sd_bus_message *signal, void *userdata, sd_bus_error *)
{
    LinkAnnounce &l = *static_cast<LinkAnnounce *>(userdata);
    int32_t state = 0;
    const char *error = nullptr;
    if (sd_bus_message_read(signal, "is", &state, &error) < 0)
        return 0;
    std::string cause;
    switch (state) {
    case group_established:
        // Cleared here and not after Commit: a group that commits and then fails each time would
        // otherwise start from the first delay at every retry.
        l.failures = 0;
        l.failed_for.clear();
        if (l.established != l.instance) {
            l.established = l.instance;
            log_line(LOG_INFO, "announced on the link as \"%s\"", l.instance.c_str());
            if (l.instance_changed)
                l.instance_changed(l.userdata);
        }
        break;
    case group_collision:
        if (rename_instance(l, cause) < 0) {
            log_failure(l, cause);
            schedule_retry(l);
            break;
        }
        // No wait is needed with a new name: ready_group empties the group, and name_instance
        // keeps the name while the host is unchanged.
        publish(l);
        break;
    case group_failure:
        log_failure(l, std::string("the entry group failed: ") + error);
        schedule_retry(l);
        break;
    default:
        break;
    }
    return 0;
}

// What the server's state asks of the group: add it once running; a host-name collision or a
// new registration of the host empties it until it runs again.
void server_state(LinkAnnounce &l, int32_t state)
{
    std::string cause;
    switch (state) {
    case server_running:
        // The running state can be reported twice, by check_server and by a signal, and added
        // stops a second publish. A waiting retry keeps its own time.
        if (!l.added && !l.retry)
            publish(l);
        break;
    case server_collision:
    case server_registering:
        if (!l.group.empty() &&
            simple_call(l, l.group.c_str(), group_interface, "Reset", cause) < 0)
            log_failure(l, cause);
        // This is what lets the next running state publish again, where name_instance picks up a
        // changed host name.
        l.added = false;
        break;
    case server_failure:
        log_failure(l, "avahi-daemon's server failed");
        l.added = false;
        break;
    default:
        break;
    }
}

int signal_server_state(sd_bus_message *signal, void *userdata, sd_bus_error *)
{
    int32_t state = 0;
    const char *error = nullptr;
    if (sd_bus_message_read(signal, "is", &state, &error) >= 0)
        server_state(*static_cast<LinkAnnounce *>(userdata), state);
    return 0;
}

// Asks avahi-daemon for its state; it may not be on the bus yet.
void check_server(LinkAnnounce &l)
{
    std::string cause;
    SdBusMessagePtr reply;
    int32_t state = 0;
    int r = server_query(l, "GetState", "i", reply, cause);
    if (r >= 0 && sd_bus_message_read(reply.get(), "i", &state) < 0)
        r = -EBADMSG;
    if (r < 0) {
        // No timer is set for this: signal_owner_changed runs check_server again when the daemon
        // takes its bus name, and a signal of the running state leads to publish too.
        log_failure(l, cause + "; announcing once avahi-daemon is on the bus");
        return;
    }
    server_state(l, state);
}

int signal_owner_changed(sd_bus_message *signal, void *userdata, sd_bus_error *)
{
    LinkAnnounce &l = *static_cast<LinkAnnounce *>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0)
        return 0;
    // Done for each change of owner, also a direct handover to a new process, since the old one's
    // group paths mean nothing to the new one.
    forget_group(l);
    // A waiting retry was paced for the old daemon; the new one is asked as soon as it appears,
    // with failures counted from zero.
    l.retry.reset();
    l.failures = 0;
    if (new_owner[0] == '\0') {
        log_line(LOG_INFO, "avahi-daemon left the bus; announcing again when it returns");
        return 0;
    }
    check_server(l);
    return 0;
}

void flush_txt(LinkAnnounce &l);

int timer_txt(sd_event_source *, uint64_t, void *userdata)
{
    LinkAnnounce &l = *static_cast<LinkAnnounce *>(userdata);
    // Must come before flush_txt, which returns at once while txt_timer is set.
    l.txt_timer.reset();
    flush_txt(l);
    return 0;
}

// Sends the newest TXT if the group holds another and the last update is a second old;
// otherwise waits for that second to pass.
void flush_txt(LinkAnnounce &l)
{
    // Before the group is committed there is nothing to update, and publish will send l.txt
    // itself. A waiting timer sends whatever l.txt holds when it fires, so of three changes within
    // the second after an update only the last goes out.
    if (!l.added || l.txt == l.txt_held || l.txt_timer)
        return;
    const uint64_t now = now_usec(l.event);
    const uint64_t at = txt_update_at(l.pace, now);
    if (at != 0) {
        int r =
            sd_event_add_time(l.event, out_ptr(l.txt_timer), CLOCK_MONOTONIC, at, 0, timer_txt, &l);
        if (r < 0) {
            log_line(LOG_ERR, "cannot wait to update the TXT: %s", strerror(-r));
            (void)sd_event_exit(l.event, 1);
        }
        return;
    }
    std::string cause;
    SdBusMessagePtr call;
    // This changes the committed service in place, so neither a Commit nor a new claim on the name
    // follows.
    int r = new_call(l, l.group.c_str(), group_interface, "UpdateServiceTxt", call, cause);
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "iiusss", avahi_any, avahi_any, 0u,
                                  l.instance.c_str(), service_type, "");
    if (r >= 0)
        r = append_txt(call.get(), l.txt);
    if (r >= 0)
        r = finish_call(l, call.get(), nullptr, cause);
    // Counted before the result is looked at, so a failed call also uses up its turn.
    txt_update_sent(l.pace, now);
    if (r < 0) {
        // The group is added again, with the newest TXT.
        log_failure(l, cause);
        publish(l);
        return;
    }
    l.txt_held = l.txt;
}

} // namespace

int link_start(LinkAnnounce &l)
{
    int r = sd_bus_add_match(l.bus, out_ptr(l.owner_match),
                             "type='signal',sender='org.freedesktop.DBus',"
                             "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                             "member='NameOwnerChanged',arg0='org.freedesktop.Avahi'",
                             signal_owner_changed, &l);
    if (r >= 0)
        r = sd_bus_match_signal(l.bus, out_ptr(l.server_match), avahi_name, "/", server_interface,
                                "StateChanged", signal_server_state, &l);
    if (r < 0)
        return r;
    // Asked only after both matches are in place, so a change that comes after the daemon's answer
    // still arrives as a signal. A daemon not yet on the bus does not make link_start fail.
    check_server(l);
    return 0;
}

void link_set_txt(LinkAnnounce &l, const std::vector<std::string> &txt)
{
    // May be called before anything is announced: the TXT is then only kept, and publish sends it.
    l.txt = txt;
    flush_txt(l);
}

void link_withdraw(LinkAnnounce &l)
{
    std::string cause;
    if (!l.group.empty() && simple_call(l, l.group.c_str(), group_interface, "Free", cause) < 0)
        log_line(LOG_WARNING, "cannot withdraw the announcement: %s", cause.c_str());
    // Done even if Free failed, so that a later publish asks for a new group.
    forget_group(l);
}
