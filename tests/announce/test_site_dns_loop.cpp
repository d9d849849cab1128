// The site DNS part in its event loop, against a stand-in server on 127.0.0.1 that holds its
// answers, leaves them unsigned or gives none: orders no real server can be made to keep.
// What a real server does with the updates is test_site_dns.py's, against knotd.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "handles.h"
#include "ldns_handles.h"
#include "sd_handles.h"
#include "site_dns.h"

namespace
{

const char *const key_name = "dev0.plant.example";
const char *const secret = "T0pDAf6ypAl1C1Rzlt+xiPTmxtlwsWZ/qCJqvQ1H3DI=";

using Clock = std::chrono::steady_clock;

// What the stand-in does with each update as it comes.
enum class Reply { signed_ok, hold, unsigned_ok, none };

struct Received {
    std::vector<uint8_t> wire;
    sockaddr_in peer{};
    Clock::time_point at;
    bool answered = false;
};

// A UDP server on 127.0.0.1 in a thread of its own, so that it answers while the part waits
// blocking (the withdrawal).
class StandIn
{
  public:
    std::atomic<Reply> reply{Reply::signed_ok};

    StandIn()
    {
        fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_.get().fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t size = sizeof a;
        EXPECT_EQ(getsockname(fd_.get().fd, reinterpret_cast<sockaddr *>(&a), &size), 0);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StandIn()
    {
        stop_ = true;
        thread_.join();
    }
    uint16_t port = 0;

    std::vector<Received> received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Answers, signed with NOERROR, every update held so far.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Received &r : received_)
            if (!r.answered)
                answer(r, true);
    }

  private:
    FdPtr fd_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Received> received_;

    void serve()
    {
        while (!stop_) {
            pollfd p{fd_.get().fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            Received r;
            uint8_t buf[65536];
            socklen_t size = sizeof r.peer;
            ssize_t n = recvfrom(fd_.get().fd, buf, sizeof buf, 0,
                                 reinterpret_cast<sockaddr *>(&r.peer), &size);
            if (n <= 0)
                continue;
            r.wire.assign(buf, buf + n);
            r.at = Clock::now();
            std::lock_guard<std::mutex> lock(mutex_);
            Reply how = reply;
            if (how == Reply::signed_ok || how == Reply::unsigned_ok)
                answer(r, how == Reply::signed_ok);
            received_.push_back(r);
        }
    }

    void answer(Received &r, bool sign)
    {
        r.answered = true;
        LdnsPktPtr request;
        ldns_status s = ldns_wire2pkt(out_ptr(request), r.wire.data(), r.wire.size());
        if (s != LDNS_STATUS_OK || !ldns_pkt_tsig(request.get()))
            return;
        LdnsPktPtr pkt(ldns_pkt_new());
        ldns_pkt_set_id(pkt.get(), ldns_pkt_id(request.get()));
        ldns_pkt_set_qr(pkt.get(), true);
        ldns_pkt_set_opcode(pkt.get(), LDNS_PACKET_UPDATE);
        if (sign)
            (void)ldns_pkt_tsig_sign(pkt.get(), key_name, secret, 300, "hmac-sha256.",
                                     ldns_rr_rdf(ldns_pkt_tsig(request.get()), 3));
        uint8_t *raw = nullptr;
        size_t size = 0;
        if (ldns_pkt2wire(&raw, pkt.get(), &size) != LDNS_STATUS_OK)
            return;
        LdnsWirePtr wire(raw);
        (void)sendto(fd_.get().fd, wire.get(), size, 0, reinterpret_cast<sockaddr *>(&r.peer),
                     sizeof r.peer);
    }
};

// The TXT strings an update adds, "" when it adds none.
std::string added_txt(const Received &r)
{
    LdnsPktPtr pkt;
    ldns_status s = ldns_wire2pkt(out_ptr(pkt), r.wire.data(), r.wire.size());
    if (s != LDNS_STATUS_OK)
        return "(unreadable)";
    ldns_rr_list *updates = ldns_pkt_authority(pkt.get());
    for (size_t i = 0; i < ldns_rr_list_rr_count(updates); i++) {
        ldns_rr *rr = ldns_rr_list_rr(updates, i);
        if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_TXT && ldns_rr_get_class(rr) == LDNS_RR_CLASS_IN) {
            std::string out;
            for (size_t k = 0; k < ldns_rr_rd_count(rr); k++) {
                CStr text(ldns_rdf2str(ldns_rr_rdf(rr, k)));
                out += (k ? " " : "") + std::string(text.get());
            }
            return out;
        }
    }
    return "";
}

bool deletes_a_ptr_record(const Received &r)
{
    LdnsPktPtr pkt;
    ldns_status s = ldns_wire2pkt(out_ptr(pkt), r.wire.data(), r.wire.size());
    ldns_rr_list *updates = s == LDNS_STATUS_OK ? ldns_pkt_authority(pkt.get()) : nullptr;
    for (size_t i = 0; updates && i < ldns_rr_list_rr_count(updates); i++) {
        ldns_rr *rr = ldns_rr_list_rr(updates, i);
        if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_PTR && ldns_rr_get_class(rr) == LDNS_RR_CLASS_NONE)
            return true;
    }
    return false;
}

class SiteDnsLoop : public ::testing::Test
{
  protected:
    StandIn server;
    SdEventPtr event;
    SiteDnsPtr dns;
    std::string key_path;

    void SetUp() override
    {
        std::string path = ::testing::TempDir() + "tessarin-loop-key-XXXXXX";
        int fd = mkstemp(path.data());
        ASSERT_GE(fd, 0);
        key_path = path;
        std::string text = std::string("key \"") + key_name + "\" { algorithm hmac-sha256; " +
                           "secret \"" + secret + "\"; };\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        ASSERT_EQ(sd_event_new(out_ptr(event)), 0);
        SiteDnsConfig config{"plant.example", "127.0.0.1", server.port, key_path, "dev0", 120};
        std::string message;
        ASSERT_TRUE(site_dns_start(event.get(), config, dns, message)) << message;
    }
    void TearDown() override
    {
        dns.reset();
        unlink(key_path.c_str());
    }
    // Runs the loop until done() or the time is up; whether done() held.
    bool run_until(const std::function<bool()> &done, int ms)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (Clock::now() >= deadline)
                return false;
            (void)sd_event_run(event.get(), 10 * 1000);
        }
        return true;
    }
    size_t count() { return server.received().size(); }
    void set(const char *token)
    {
        site_dns_set_service(*dns, SiteService{"Tessarin on dev0", 80, {"txtvers=1", token}});
    }
};

TEST_F(SiteDnsLoop, OneUpdateAtATimeAndTheNewestAfterIt)
{
    server.reply = Reply::hold;
    set("token=1");
    ASSERT_TRUE(run_until([&] { return count() == 1; }, 2000));
    set("token=2");
    set("token=3");
    // Nothing more goes out while the first waits for its answer.
    EXPECT_FALSE(run_until([&] { return count() > 1; }, 300));
    server.reply = Reply::signed_ok;
    server.release();
    ASSERT_TRUE(run_until([&] { return count() == 2; }, 2000));
    std::vector<Received> got = server.received();
    EXPECT_EQ(added_txt(got[0]), "\"txtvers=1\" \"token=1\"");
    // The second holds the newest TXT: token=2 never went out.
    EXPECT_EQ(added_txt(got[1]), "\"txtvers=1\" \"token=3\"");
    // Taken, and nothing changed: nothing more until the refresh at half the TTL.
    EXPECT_FALSE(run_until([&] { return count() > 2; }, 300));
    // The same service again is no change.
    set("token=3");
    EXPECT_FALSE(run_until([&] { return count() > 2; }, 200));
}

TEST_F(SiteDnsLoop, AnUnsignedAnswerIsNotTakenAndTheUpdateGoesAgain)
{
    server.reply = Reply::unsigned_ok;
    set("token=1");
    ASSERT_TRUE(run_until([&] { return count() == 1; }, 2000));
    server.reply = Reply::signed_ok;
    // The unsigned answer is not taken: after the 2 s wait for a signed one, the first retry
    // 0.75 to 1 s later.
    ASSERT_TRUE(run_until([&] { return count() == 2; }, 5000));
    std::vector<Received> got = server.received();
    double gap = std::chrono::duration<double>(got[1].at - got[0].at).count();
    EXPECT_GT(gap, 2.5);
    EXPECT_LT(gap, 3.9);
    EXPECT_NE(got[0].peer.sin_port, got[1].peer.sin_port) << "a new socket, a new source port";
    EXPECT_FALSE(run_until([&] { return count() > 2; }, 300)) << "taken once signed";
}

TEST_F(SiteDnsLoop, WithdrawalWaitsForItsAnswerAtMostItsBound)
{
    set("token=1");
    ASSERT_TRUE(run_until([&] { return count() == 1; }, 2000));
    (void)run_until([&] { return false; }, 100); // the answer read
    server.reply = Reply::none;
    auto start = Clock::now();
    site_dns_withdraw(*dns, 300);
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(waited, 0.29);
    EXPECT_LT(waited, 1.0);
    std::vector<Received> got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(deletes_a_ptr_record(got[1]));
    // Once withdrawn, the part sends nothing more.
    set("token=2");
    EXPECT_FALSE(run_until([&] { return count() > 2; }, 300));
}

TEST_F(SiteDnsLoop, WithdrawalAnsweredReturnsAtOnce)
{
    set("token=1");
    ASSERT_TRUE(run_until([&] { return count() == 1; }, 2000));
    (void)run_until([&] { return false; }, 100); // the answer read
    auto start = Clock::now();
    site_dns_withdraw(*dns, 2000);
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(waited, 1.0);
    EXPECT_EQ(count(), 2u);
}

TEST_F(SiteDnsLoop, NothingToWithdrawWhenNothingWasSent)
{
    auto start = Clock::now();
    site_dns_withdraw(*dns, 2000);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.1);
    EXPECT_EQ(count(), 0u);
}

} // namespace
