// A DNS question over UDP, then TCP when the answer is truncated. Each question has a socket
// of its own, connected to the server, so the kernel picks a random source port for each and
// drops datagrams from anyone else; the id is random too, and the answer must repeat the
// question.
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include "dns_exchange.h"

namespace
{

using clock_type = std::chrono::steady_clock;

// The size offered to the server in the query. step_udp reads into a buffer of 65536 bytes, so a
// datagram of this size is never cut short on arrival.
constexpr uint16_t edns_payload = 4096;
constexpr int udp_tries = 3;
constexpr auto udp_wait = std::chrono::milliseconds(1000); // per try
constexpr auto tcp_wait = std::chrono::milliseconds(3000);

bool open_socket(DnsExchange &exchange, const DnsServer &server, int type, std::string &why)
{
    int fd = socket(server.address.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("cannot open a socket: ") + strerror(errno);
        return false;
    }
    // The exchange owns the descriptor before connect can fail, so an early return leaks nothing.
    // On the switch to TCP this also replaces the UDP socket, so the descriptor to poll changes
    // during an exchange.
    exchange.socket.reset(fd);
    // A non-blocking TCP connect normally reports EINPROGRESS; whether it succeeded shows up
    // later, in step_tcp's send or recv.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&server.address), server.size) < 0 &&
        errno != EINPROGRESS) {
        why = std::string("cannot reach the DNS server ") + server.text + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Serves the first send and every resend. Socket and id stay the same, so a late answer to an
// earlier try is still accepted. A full send buffer (EAGAIN) counts as a lost datagram: the
// deadline passes and the next try covers it.
bool send_udp(DnsExchange &exchange, std::string &why)
{
    exchange.tries++;
    exchange.deadline = clock_type::now() + udp_wait;
    if (send(exchange.socket.get().fd, exchange.query.data(), exchange.query.size(), 0) < 0 &&
        errno != EAGAIN) {
        why = std::string("cannot send to the DNS server: ") + strerror(errno);
        return false;
    }
    return true;
}

// Whether answer answers the query: its id, and the question asked.
bool answers(const DnsExchange &exchange, const ldns_pkt *answer)
{
    // The QR bit must be set, or a query echoed back would pass, having the same id and question.
    if (ldns_pkt_id(answer) != exchange.id || !ldns_pkt_qr(answer))
        return false;
    const ldns_rr_list *question = ldns_pkt_question(answer);
    if (ldns_rr_list_rr_count(question) != 1)
        return false;
    const ldns_rr *q = ldns_rr_list_rr(question, 0);
    return ldns_rr_get_type(q) == exchange.type &&
           ldns_dname_compare(ldns_rr_owner(q), exchange.name.get()) == 0;
}

// Goes over to TCP: the same query, its length in front.
bool start_tcp(DnsExchange &exchange, const DnsServer &server, std::string &why)
{
    exchange.tcp = true;
    // Taken before the insert below changes the size. A query of 300 bytes gets the prefix 0x01
    // 0x2c, high byte first.
    uint16_t size = static_cast<uint16_t>(exchange.query.size());
    exchange.query.insert(exchange.query.begin(),
                          {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xff)});
    exchange.written = 0;
    exchange.got.clear();
    // One deadline for connecting, writing and reading together; step_tcp neither renews it nor
    // tries again.
    exchange.deadline = clock_type::now() + tcp_wait;
    return open_socket(exchange, server, SOCK_STREAM, why);
}

// Empties the socket first and looks at the clock only then, so an answer already received wins
// over an expired deadline. The caller must also step when the deadline passes, not just when the
// socket is readable, or nothing is sent again.
DnsStep step_udp(DnsExchange &exchange, const DnsServer &server, LdnsPktPtr &answer,
                 std::string &why)
{
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = recv(exchange.socket.get().fd, buffer, sizeof buffer, 0);
        // On a connected UDP socket the kernel reports the ICMP port-unreachable message as this
        // error, so the exchange fails at once without using up its tries.
        if (n < 0 && errno == ECONNREFUSED) {
            why = "the DNS server " + server.text + " refused (nothing listens there)";
            return DnsStep::failed;
        }
        if (n < 0)
            break;
        LdnsPktPtr got;
        ldns_status status = ldns_wire2pkt(out_ptr(got), buffer, static_cast<size_t>(n));
        if (status != LDNS_STATUS_OK || !answers(exchange, got.get()))
            continue; // not ours, or not DNS: the real answer may still come
        if (ldns_pkt_tc(got.get()))
            return start_tcp(exchange, server, why) ? DnsStep::waiting : DnsStep::failed;
        answer = std::move(got);
        return DnsStep::answered;
    }
    if (clock_type::now() < exchange.deadline)
        return DnsStep::waiting;
    // start_exchange's send made tries 1. With a silent server, the query goes out again after
    // about 1 and 2 seconds, and the exchange fails after about 3.
    if (exchange.tries >= udp_tries) {
        why = "no answer from the DNS server " + server.text;
        return DnsStep::failed;
    }
    return send_udp(exchange, why) ? DnsStep::waiting : DnsStep::failed;
}

// Can be resumed: written and got keep the progress between calls, so each step goes on where the
// last one stopped.
DnsStep step_tcp(DnsExchange &exchange, const DnsServer &server, LdnsPktPtr &answer,
                 std::string &why)
{
    int fd = exchange.socket.get().fd;
    while (exchange.written < exchange.query.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE,
        // which by default ends the process.
        ssize_t n = send(fd, exchange.query.data() + exchange.written,
                         exchange.query.size() - exchange.written, MSG_NOSIGNAL);
        // Still connecting, or the send buffer is full. Control falls through to the read loop,
        // whose deadline check thus covers a stuck write too.
        if (n < 0 && (errno == EAGAIN || errno == EINPROGRESS || errno == ENOTCONN))
            break;
        if (n < 0) {
            why = "the DNS server " + server.text + " over TCP: " + strerror(errno);
            return DnsStep::failed;
        }
        exchange.written += static_cast<size_t>(n);
    }
    for (;;) {
        // The two length bytes come first, then the message they announce: 0x01 0x2c gives 2 + 300
        // = 302 bytes in all.
        size_t want = exchange.got.size() < 2
                          ? 2
                          : 2 + (static_cast<size_t>(exchange.got[0]) << 8 | exchange.got[1]);
        // A length of zero makes want 2, which is already read; the second test keeps that empty
        // message from being parsed.
        if (exchange.got.size() == want && want > 2)
            break;
        uint8_t buffer[16384];
        // Never asks for more than is missing, so got cannot grow past want and the equality test
        // above is enough.
        ssize_t n = recv(fd, buffer, std::min(sizeof buffer, want - exchange.got.size()), 0);
        if (n < 0 && (errno == EAGAIN || errno == ENOTCONN)) {
            if (clock_type::now() < exchange.deadline)
                return DnsStep::waiting;
            why = "no answer from the DNS server " + server.text + " over TCP";
            return DnsStep::failed;
        }
        if (n <= 0) {
            why = "the DNS server " + server.text +
                  " over TCP: " + (n == 0 ? std::string("closed") : std::string(strerror(errno)));
            return DnsStep::failed;
        }
        exchange.got.insert(exchange.got.end(), buffer, buffer + n);
    }
    LdnsPktPtr got;
    ldns_status status =
        ldns_wire2pkt(out_ptr(got), exchange.got.data() + 2, exchange.got.size() - 2);
    // Unlike over UDP, a wrong message is not skipped: this connection carried one query, so the
    // exchange fails.
    if (status != LDNS_STATUS_OK || !answers(exchange, got.get())) {
        why = "the DNS server " + server.text + " sent no answer to the question over TCP";
        return DnsStep::failed;
    }
    answer = std::move(got);
    return DnsStep::answered;
}

} // namespace

// Expects a fresh DnsExchange, since tries and tcp are not reset here. It takes over name and
// keeps it for answers() to compare with each reply.
bool start_exchange(DnsExchange &exchange, const DnsServer &server, LdnsRdfPtr name,
                    ldns_rr_type type, std::string &why)
{
    exchange.name = std::move(name);
    exchange.type = type;
    if (getrandom(&exchange.id, sizeof exchange.id, 0) != sizeof exchange.id) {
        why = "no random id";
        return false;
    }
    // The packet frees its question's name along with itself, hence the clone.
    LdnsPktPtr query(
        ldns_pkt_query_new(ldns_rdf_clone(exchange.name.get()), type, LDNS_RR_CLASS_IN, LDNS_RD));
    if (!query) {
        why = "out of memory";
        return false;
    }
    ldns_pkt_set_id(query.get(), exchange.id);
    ldns_pkt_set_edns_udp_size(query.get(), edns_payload);
    uint8_t *wire = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&wire, query.get(), &size) != LDNS_STATUS_OK) {
        why = "cannot write the query";
        return false;
    }
    LdnsWirePtr owned(wire);
    exchange.query.assign(wire, wire + size);
    return open_socket(exchange, server, SOCK_DGRAM, why) && send_udp(exchange, why);
}

DnsStep step_exchange(DnsExchange &exchange, const DnsServer &server, LdnsPktPtr &answer,
                      std::string &why)
{
    return exchange.tcp ? step_tcp(exchange, server, answer, why)
                        : step_udp(exchange, server, answer, why);
}

short exchange_events(const DnsExchange &exchange)
{
    // While TCP is connecting, written is still 0, and POLLOUT wakes the loop when the connection
    // is made or fails. Once the query is out, POLLOUT would be ready nearly all the time and make
    // the loop spin.
    return exchange.tcp && exchange.written < exchange.query.size() ? POLLOUT : POLLIN;
}

bool dns_server_of(const std::string &text, DnsServer &server, std::string &message)
{
    LdnsRdfPtr address;
    uint16_t port = 53;
    if (text.empty()) {
        LdnsResolverPtr resolver;
        ldns_status status = ldns_resolver_new_frm_file(out_ptr(resolver), nullptr);
        if (status != LDNS_STATUS_OK || ldns_resolver_nameserver_count(resolver.get()) == 0) {
            message = "no DNS server in /etc/resolv.conf: give one with --dns-server";
            return false;
        }
        // Cloned because the resolver frees its own nameservers at the end of this block.
        address.reset(ldns_rdf_clone(ldns_resolver_nameservers(resolver.get())[0]));
    } else {
        size_t hash = text.find('#');
        std::string host = text.substr(0, hash);
        if (hash != std::string::npos) {
            char *end = nullptr;
            unsigned long value = strtoul(text.c_str() + hash + 1, &end, 10);
            // Refuses an empty port, trailing characters ("53x"), 0 and anything above 65535; the
            // last also catches overflow, where strtoul returns ULONG_MAX.
            if (hash + 1 == text.size() || *end != '\0' || value == 0 || value > 65535) {
                message = "bad port in --dns-server: " + text;
                return false;
            }
            port = static_cast<uint16_t>(value);
        }
        ldns_rdf *rdf = nullptr;
        if (ldns_str2rdf_a(&rdf, host.c_str()) != LDNS_STATUS_OK &&
            ldns_str2rdf_aaaa(&rdf, host.c_str()) != LDNS_STATUS_OK) {
            message = "--dns-server takes an IPv4 or IPv6 address: " + text;
            return false;
        }
        address.reset(rdf);
    }
    size_t size = 0;
    LdnsSockaddrPtr native(ldns_rdf2native_sockaddr_storage(address.get(), port, &size));
    if (!native) {
        message = "cannot use the DNS server's address";
        return false;
    }
    server.address = *native;
    server.size = static_cast<socklen_t>(size);
    // Built from the parsed address, so messages show the port even when none was given: ADDRESS
    // becomes ADDRESS#53.
    CStr shown(ldns_rdf2str(address.get()));
    server.text = std::string(shown ? shown.get() : "?") + "#" + std::to_string(port);
    return true;
}
