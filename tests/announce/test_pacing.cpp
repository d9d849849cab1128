// The announcer's pacing: TXT updates at most once a second, and the growing retry wait.
#include <vector>

#include <gtest/gtest.h>

#include "pacing.h"

namespace
{

// One second in microseconds, the unit of the times below.
constexpr uint64_t s = 1000 * 1000;

// Updates asked for at the times given: when each may go out (0: at once, and then sent).
std::vector<uint64_t> paced(const std::vector<uint64_t> &at)
{
    TxtPace pace;
    std::vector<uint64_t> next;
    for (uint64_t now : at) {
        next.push_back(txt_update_at(pace, now));
        // Only an update that may go out at once is noted as sent; one told to wait leaves the
        // pace as it was. After sends at 5 s and 6 s + 100, a request at 6 s + 200 is therefore
        // told 7 s + 100.
        if (next.back() == 0)
            txt_update_sent(pace, now);
    }
    return next;
}

TEST(Pacing, TxtUpdatesAtMostOncePerSecond)
{
    // The case at time 0 needs "nothing sent yet" to differ from "sent at time 0".
    struct Case {
        const char *what;
        std::vector<uint64_t> at;
        std::vector<uint64_t> expected;
    } cases[] = {
        {"the first at once, even at time 0", {0}, {0}},
        {"a second apart, each at once", {5 * s, 6 * s, 7 * s}, {0, 0, 0}},
        {"a burst: the rest wait for the second's end",
         {5 * s, 5 * s + 1, 5 * s + 500000, 6 * s - 1},
         {0, 6 * s, 6 * s, 6 * s}},
        {"at the second's end, at once", {5 * s, 6 * s - 1, 6 * s}, {0, 6 * s, 0}},
        {"long quiet, then at once", {5 * s, 100 * s}, {0, 0}},
        {"a wait counts from the last sent, not the last asked",
         {5 * s, 5 * s + 900000, 6 * s + 100, 6 * s + 200},
         {0, 6 * s, 0, 7 * s + 100}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(paced(c.at), c.expected) << c.what;
}

TEST(Pacing, RetryWaitDoublesUpToItsBound)
{
    // From the first failure on, the wait is the first one times two to the power of failures - 1:
    // seven failures give 2^6 = 64 times. No failure counts like one.
    EXPECT_EQ(retry_delay_usec(0), first_retry_usec);
    EXPECT_EQ(retry_delay_usec(1), first_retry_usec);
    EXPECT_EQ(retry_delay_usec(2), 2 * first_retry_usec);
    EXPECT_EQ(retry_delay_usec(3), 4 * first_retry_usec);
    EXPECT_EQ(retry_delay_usec(7), 64 * first_retry_usec);
    EXPECT_EQ(retry_delay_usec(8), max_retry_usec) << "128 times the first is beyond the bound";
    EXPECT_EQ(retry_delay_usec(1000), max_retry_usec);
    EXPECT_EQ(retry_delay_usec(~0u), max_retry_usec) << "no overflow however many failures";
}

} // namespace
