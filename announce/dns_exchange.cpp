/*
 * Sends one signed DNS update over UDP and waits for its answer, either in the event loop or
 * blocking. dns_exchange_start sends and sets up a socket source and a timer; whichever settles
 * the matter goes through finish, which ends the exchange and calls done. dns_exchange_wait does
 * the same with poll and returns the result. Both use send_update and read_answers, and both begin
 * with no_answer as the result that stands if time runs out.
 */
#include "dns_exchange.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

namespace
{

// No UDP datagram is larger than this, so an answer is not cut short by the buffer.
constexpr size_t max_answer_bytes = 65535;
// Datagrams read per wake-up, so that a flood from the server's address cannot hold the loop.
constexpr int max_reads = 64;

// Serves errors from sending and from receiving alike, since a connected UDP socket can report an
// ICMP error on either.
ExchangeResult errno_result(int e)
{
    ExchangeResult r;
    switch (e) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
        r.cause = DnsCause::unreachable;
        break;
    case ECONNREFUSED:
        r.cause = DnsCause::no_server;
        break;
    default:
        r.cause = DnsCause::local;
    }
    r.detail = strerror(e);
    return r;
}

ExchangeResult waiting()
{
    ExchangeResult r;
    r.cause = DnsCause::no_answer;
    return r;
}

// A socket connected to the server with update sent on it; negative errno.
int send_update(const ServerAddress &server, const DnsUpdate &update, FdPtr &ret)
{
    FdPtr fd(socket(server.address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return -errno;
    // Connecting a UDP socket makes the kernel drop datagrams from other addresses and ports, and
    // lets it report ICMP errors on this socket.
    if (connect(fd.get().fd, reinterpret_cast<const sockaddr *>(&server.address), server.size) < 0)
        return -errno;
    ssize_t n;
    do
        n = send(fd.get().fd, update.wire.data(), update.wire.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -errno;
    if (static_cast<size_t>(n) != update.wire.size())
        return -EMSGSIZE;
    // Handed over only on success; on the earlier returns fd closes the socket and ret stays as it
    // was.
    ret = std::move(fd);
    return 0;
}

// Reads what has come on fd: true once the result is known, in result; an unsigned answer
// only replaces the cause while the wait goes on.
bool read_answers(int fd, const DnsUpdate &update, const TsigKey &key, ExchangeResult &result)
{
    std::vector<uint8_t> buf(max_answer_bytes);
    for (int i = 0; i < max_reads; i++) {
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // Nothing more to read for now: the caller goes on waiting, with result as the datagrams
        // so far have left it.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (n < 0) {
            // The kernel's report of an ICMP error: port or host unreachable.
            result = errno_result(errno);
            return true;
        }
        DnsAnswer a = read_update_answer(buf.data(), static_cast<size_t>(n), update, key);
        if (a.kind == AnswerKind::ignored)
            continue;
        result.ok = a.ok;
        result.cause = a.cause;
        result.detail = a.detail;
        // An unverified answer does not end the wait, as a signed one may still follow and replace
        // it. If none does, the time-out reports unverified instead of no_answer.
        if (a.kind != AnswerKind::unverified)
            return true;
    }
    return false;
}

void finish(DnsExchange &x)
{
    // Everything needed is taken out of x before the cancel, and x is not touched after done is
    // called, so done may start the next exchange on the same x.
    ExchangeResult result = std::move(x.result);
    ExchangeDone done = x.done;
    void *userdata = x.userdata;
    dns_exchange_cancel(x);
    done(result, userdata);
}

int on_readable(sd_event_source *, int fd, uint32_t, void *userdata)
{
    auto *x = static_cast<DnsExchange *>(userdata);
    if (read_answers(fd, x->update, *x->key, x->result))
        finish(*x);
    return 0;
}

int on_timeout(sd_event_source *, uint64_t, void *userdata)
{
    // Whatever result holds by now is final: no_answer, unverified, or the send error that
    // dns_exchange_start reports through a zero time-out.
    finish(*static_cast<DnsExchange *>(userdata));
    return 0;
}

uint64_t now_msec()
{
    // The monotonic clock keeps the deadline right when the system's time is set meanwhile.
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

} // namespace

bool parse_server_address(const std::string &literal, uint16_t port, ServerAddress &ret,
                          std::string &why)
{
    addrinfo hints{};
    // Numeric only, so getaddrinfo does no lookup that could block; a host name is an error.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    if (port == 0 || literal.empty() ||
        getaddrinfo(literal.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
        why = "the server \"" + literal + "\" port " + service +
              " is not an IPv4 or IPv6 address and a port";
        return false;
    }
    ServerAddress s;
    memcpy(&s.address, found->ai_addr, found->ai_addrlen);
    s.size = found->ai_addrlen;
    bool v6 = found->ai_family == AF_INET6;
    freeaddrinfo(found);
    // An IPv6 literal gets brackets, to set its own colons apart from the one before the port.
    s.text = (v6 ? "[" + literal + "]" : literal) + ":" + service;
    ret = std::move(s);
    return true;
}

int dns_exchange_start(sd_event *event, DnsExchange &x, const ServerAddress &server,
                       DnsUpdate update, const TsigKey &key, uint64_t timeout_usec,
                       ExchangeDone done, void *userdata)
{
    dns_exchange_cancel(x);
    x.update = std::move(update);
    // Only the pointer is kept, so key must outlive the exchange. x must stay in place too, as
    // both sources hold its address; server is used only during this call.
    x.key = &key;
    x.done = done;
    x.userdata = userdata;
    x.result = waiting();
    int r = send_update(server, x.update, x.socket);
    if (r < 0) {
        // Reported from the loop, as every other result.
        x.result = errno_result(-r);
        // The timer then fires on the loop's next turn, so done is not called from within this
        // function. A negative return means a source could not be added, and done will not be
        // called.
        timeout_usec = 0;
    } else {
        r = sd_event_add_io(event, out_ptr(x.io), x.socket.get().fd, EPOLLIN, on_readable, &x);
        if (r < 0) {
            dns_exchange_cancel(x);
            return r;
        }
    }
    r = sd_event_add_time_relative(event, out_ptr(x.timer), CLOCK_MONOTONIC, timeout_usec, 1000,
                                   on_timeout, &x);
    if (r < 0)
        dns_exchange_cancel(x);
    return r < 0 ? r : 0;
}

void dns_exchange_cancel(DnsExchange &x)
{
    // The sources go before the socket they watch. done is not called, and an exchange that has
    // already ended is left as it is.
    x.io.reset();
    x.timer.reset();
    x.socket.reset();
}

ExchangeResult dns_exchange_wait(const ServerAddress &server, const DnsUpdate &update,
                                 const TsigKey &key, int timeout_ms)
{
    FdPtr fd;
    int r = send_update(server, update, fd);
    if (r < 0)
        return errno_result(-r);
    ExchangeResult result = waiting();
    // A timeout of zero or less makes the deadline now: the update is sent and the result is
    // no_answer at once.
    const uint64_t deadline = now_msec() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        uint64_t now = now_msec();
        if (now >= deadline)
            return result;
        pollfd p{fd.get().fd, POLLIN, 0};
        // The time left is worked out anew each round, so signals and unsigned answers do not
        // lengthen the wait: of 2000 ms, an interruption after 300 leaves 1700.
        int n = poll(&p, 1, static_cast<int>(deadline - now));
        if (n < 0 && errno != EINTR)
            return errno_result(errno);
        // revents is not looked at: on an error poll returns too, and recv in read_answers then
        // gives the cause.
        if (n > 0 && read_answers(fd.get().fd, update, key, result))
            return result;
    }
}
