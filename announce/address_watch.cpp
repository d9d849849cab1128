/*
 * Turns bursts of address messages into single callbacks. readable drains the socket and, when
 * address_messages_matter finds a change that counts, has restart_settle push the one-shot timer
 * back; settled calls changed once that timer runs out. Both event sources carry the AddressWatch
 * as their userdata.
 */
#include "address_watch.h"

#include <cerrno>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace
{

int settled(sd_event_source *, uint64_t, void *userdata)
{
    auto *w = static_cast<AddressWatch *>(userdata);
    w->changed(w->userdata);
    return 0;
}

// (Re)starts the quiet time.
int restart_settle(AddressWatch &w)
{
    // The timer is made at the first change and then kept. Once fired, a one-shot source is
    // disabled, so a new time alone would not arm it again.
    if (w.settle) {
        int r = sd_event_source_set_time_relative(w.settle.get(), address_settle_usec);
        if (r < 0)
            return r;
        return sd_event_source_set_enabled(w.settle.get(), SD_EVENT_ONESHOT);
    }
    sd_event *event = sd_event_source_get_event(w.io.get());
    return sd_event_add_time_relative(event, out_ptr(w.settle), CLOCK_MONOTONIC,
                                      address_settle_usec, 10 * 1000, settled, &w);
}

int readable(sd_event_source *, int fd, uint32_t, void *userdata)
{
    auto *w = static_cast<AddressWatch *>(userdata);
    char buf[8192];
    bool any = false;
    // Bounded, so that a flood of changes cannot hold the loop.
    for (int i = 0; i < 256; i++) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n >= 0) {
            // Once a change is known, later datagrams are still received, to empty the socket, but
            // no longer parsed.
            any = any || address_messages_matter(buf, static_cast<size_t>(n));
            continue;
        }
        if (errno == ENOBUFS) {
            // Messages lost: one of them may have mattered.
            any = true;
            continue;
        }
        if (errno == EINTR)
            continue;
        break;
    }
    if (any)
        (void)restart_settle(*w);
    return 0;
}

} // namespace

bool address_messages_matter(const void *data, size_t size)
{
    auto *h = static_cast<const nlmsghdr *>(data);
    // The netlink macros count left down as they step, so it is a signed int here.
    int left = size > 65536 ? 65536 : static_cast<int>(size);
    if (!NLMSG_OK(h, left))
        return true;
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != RTM_NEWADDR && h->nlmsg_type != RTM_DELADDR)
            continue;
        // Too short to hold an ifaddrmsg: the scope cannot be read, so the message counts as a
        // change.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
            return true;
        const auto *a = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
        if (a->ifa_scope != RT_SCOPE_LINK && a->ifa_scope != RT_SCOPE_HOST)
            return true;
    }
    return false;
}

int address_watch_start(sd_event *event, AddressWatch &w, AddressChanged changed, void *userdata)
{
    w.changed = changed;
    w.userdata = userdata;
    w.socket.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!w.socket)
        return -errno;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(w.socket.get().fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0)
        return -errno;
    return sd_event_add_io(event, out_ptr(w.io), w.socket.get().fd, EPOLLIN, readable, &w);
}

void address_watch_stop(AddressWatch &w)
{
    // The sources go first, so that the loop no longer watches the descriptor when it is closed.
    w.settle.reset();
    w.io.reset();
    w.socket.reset();
}
